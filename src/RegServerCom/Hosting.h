#pragma once

#include <QString>

#include "RegServerCom/RegResult.h"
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

    // The statistics of the listed Spaces (remote IDs joined with ",") and
    // of the host, read into `reader`; `transfer` receives the transport's
    // result. A KMPv3 host is asked with "GetSpaceStatistik" at its root;
    // other hosts send nothing and give 0 with an empty reader.
    // PENDING(RegServerCom): the KM2 route ("getServerName", then the encrypted "getSpaceStatistic")
    static CRegResult::Code getSpaceStatistic(quint64 deviceId, QString &serverName, CTransferUrl url,
        const QString &list, const QString &meta, CXMLReader &reader, ATransfer &transfer);

    // The answer of the following newSpace() calls; the title of the last
    // call is kept. For tests.
    static void setNewSpaceAnswerForTesting(ATransfer::HostServerErrorCode code, const QString &reply);
    static QString lastNewSpaceTitleForTesting();
};
