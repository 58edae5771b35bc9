#pragma once

#include <QString>

#include "misc/Optional.h"
#include "transfer/Transfer.h"

class CTransferUrl;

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

    // The answer of the following newSpace() calls; the title of the last
    // call is kept. For tests.
    static void setNewSpaceAnswerForTesting(ATransfer::HostServerErrorCode code, const QString &reply);
    static QString lastNewSpaceTitleForTesting();
};
