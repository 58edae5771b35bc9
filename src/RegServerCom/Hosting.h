#pragma once

#include <QString>

#include "misc/Optional.h"
#include "transfer/Transfer.h"

class CTransferUrl;
class CXMLReader;

// The client of a server's hosting service, which makes Spaces on Host
// Servers that do not take the encrypted "newspace" command. Called by the
// KM2 protocol on its task thread; answers before it returns.
// PENDING(RegServerCom): hosting request; answers what a test set, else "service not available"
class CHosting
{
public:
    // Asks for a new Space; 0 with the reply's XML text (which names the
    // Space's URL in "spaceurl") in `reply`, or the service's error code.
    static ATransfer::HostServerErrorCode newSpace(quint64 deviceId, CTransferUrl url, unsigned int repositoryId,
        QString contract, QString password, QString title, unsigned int sizeEstimate, QString hostingAccess,
        QString userName, QString email, QString language, unsigned int userId, bool hdrp, QString *reply,
        COptional<QString> option);

    // Asks the hosting service of `url` for its server name and the
    // statistics of the user's Spaces ("GetSpaceStatistik"); fills the
    // server name, the reply document and the result; 0 on success, else a
    // negative error code.
    // PENDING(RegServerCom): the statistics request; answers what a test set, else -1 with a protocol error
    static int getSpaceStatistic(quint64 deviceId, QString &serverName, CTransferUrl url, const QString &first,
        const QString &second, CXMLReader &reply, ATransfer &result);
    // The answer of the following getSpaceStatistic() calls (the code, the
    // server name and the reply text), and how many calls came. For tests.
    static void setSpaceStatisticAnswerForTesting(int code, const QString &serverName, const QString &reply);
    static int spaceStatisticCallsForTesting();

    // The answer of the following newSpace() calls; the title of the last
    // call is kept. For tests.
    static void setNewSpaceAnswerForTesting(ATransfer::HostServerErrorCode code, const QString &reply);
    static QString lastNewSpaceTitleForTesting();
};
