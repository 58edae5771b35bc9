#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "db/RegServerMessageEnums.h"
#include "kernel/Kernel.h"

class CEncryptedXMLReader;
class CEncryptedXMLWriter;

// A message queued for the registration server (tbl_regservermessage): an
// invitation, a change-server notice or the refusal of an invitation. Queued
// by CRegServer::addInvitationJob (which calls prepare() and serialize()
// inside its database transaction), read back afresh for every attempt by
// CRegServer::getCurrentInvitationJob and sent by the invitation sender's
// thread through send(); a true send() lets the row go. Held through
// QSharedPointer<CRegServerMessage>; one thread uses an object at a time.
//
// The document in MessageText (encrypted with the local-data crypter):
//
//     <?xml version="1.0" encoding="UTF-8"?>
//     <RegServerMessage><invUserEMail>ann@example.org</invUserEMail>...</RegServerMessage>
//
// Type and IDs live in the row, not in the document.
class CRegServerMessage : public CKernel, public CRegServerMessageEnums
{
public:
    // `spaceID` 0 for none; `messageID` the queue row's ID, 0 for a message
    // that was not read back from the queue.
    CRegServerMessage(MessageType type, quint32 spaceID, quint32 messageID)
        : m_MessageType(type)
        , m_SpaceID(spaceID)
        , m_MessageID(messageID)
    {
    }
    virtual ~CRegServerMessage() = default;

    // Called once while the message is queued, inside the queue's
    // transaction; false keeps it out of the queue.
    virtual bool prepare() = 0;
    // True: the message is finished and its row may go; false: it stays
    // queued for a later attempt.
    virtual bool send() = 0;
    // The whole document: declaration, root and the fields.
    virtual void serialize(CEncryptedXMLWriter &writer);
    virtual void deserialize(const CEncryptedXMLReader &reader) = 0;
    virtual void beginSerialization(CEncryptedXMLWriter &writer);
    virtual void endSerialization(CEncryptedXMLWriter &writer);

    MessageType getMessageType() const { return m_MessageType; }
    quint32 getSpaceID() const { return m_SpaceID; }
    quint32 getMessageID() const { return m_MessageID; }

protected:
    // The element encodings shared by the messages: booleans "0"/"1" (only
    // 1 reads true), times in milliseconds since 1970 UTC ("0" for a null
    // time, which also reads back null).
    static void writeBool(CEncryptedXMLWriter &writer, const QString &name, bool value);
    static bool readBool(const CEncryptedXMLReader &reader, const QString &name);
    static void writeTime(CEncryptedXMLWriter &writer, const QString &name, const QDateTime &value);
    static QDateTime readTime(const CEncryptedXMLReader &reader, const QString &name);
    // The element's text; empty when it is missing.
    static QString readText(const CEncryptedXMLReader &reader, const QString &name);

private:
    MessageType m_MessageType = MT_Invitation;
    quint32 m_SpaceID = 0;
    quint32 m_MessageID = 0;
};
