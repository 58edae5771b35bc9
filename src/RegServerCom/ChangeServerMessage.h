#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "RegServerCom/RegServerMessage.h"

// A queued notice to one member that the storage server of his Spaces has
// new access data: made by CServer::sendServerChangeToUsers, one per member
// address, and queued with CRegServer::addInvitationJob. Its Space ID is
// always 0. send() (the invitation sender's thread) tells the member's
// devices and records one activity per local Space it names.
class CChangeServerMessage : public QObject, public CRegServerMessage
{
    Q_OBJECT
    Q_DISABLE_COPY(CChangeServerMessage)

public:
    CChangeServerMessage(quint32 spaceID, quint32 messageID)
        : CRegServerMessage(MT_ChangeServer, spaceID, messageID)
    {
    }
    ~CChangeServerMessage() override;

    bool prepare() override;
    bool send() override;
    void serialize(CEncryptedXMLWriter &writer) override;
    void deserialize(const CEncryptedXMLReader &reader) override;

    // The storage server's global ID.
    QString svrServerGlobalID;
    // The address-book ID of the member to tell.
    quint32 svrAddressID = 0;
    // The server URL in its logical protocol form, all components.
    QString srvUrl;
    quint32 srvPageSize = 0;
    // The global IDs of this agent's Spaces on the server.
    QStringList globalSpaceIds;
};
