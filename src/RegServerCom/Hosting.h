#pragma once

// The hosting requests of Host Servers, in the envelope of the registration
// server: "newspace" (a Space for a user), "getServerName" and the Space
// statistics ("getSpaceStatistic" on KM2 hosts, the plain
// "GetSpaceStatistik" on KMPS hosts). Static operations, called on the task
// thread of the transfer layer (Space creation of the KM2 protocol, the
// statistics of a host); each makes its own transport object for one
// request and blocks until the reply or the time-out. Nothing is shared
// between calls but the key store.

#include <QByteArray>
#include <QString>

#include "misc/Optional.h"
#include "misc/RegResult.h"

class ATransfer;
class CTransferUrl;
class CXMLReader;

class CHosting
{
public:
    // The hosting service below a KM2 host's URL.
    static const char s_HostingPath[]; // "/hvas/p1_as/p1a/"

    // Encrypted to the Host Server's key (stored under `serverKeyName`,
    // fetched from "serverkey.htm" when missing), to "service.htm" below the
    // URL; the reply decrypted with `passPhrase`. The transport's transfer
    // result goes into `transfer` when given.
    static CRegResult::Code sendRequest(CTransferUrl url, const QString &serverKeyName, const char *command,
        QByteArray &request, QString passPhrase, QString *reply, CXMLReader *reader, int timeout,
        ATransfer *transfer);
    // Unencrypted to the page below the URL (an empty page: the URL itself).
    static CRegResult::Code sendPlainRequest(CTransferUrl url, QString page, const char *command,
        QByteArray &request, QString *reply, CXMLReader *reader, int timeout, ATransfer *transfer);

    // "newspace" with the user, the device's public key (of the given
    // registration server, else the registration's), the repository and the
    // Space; 5000 ms. The reply text (its `spaceurl` names the new Space) in
    // `reply`. A device key that cannot be exported: its code, nothing sent.
    static CRegResult::Code newSpace(unsigned long long deviceId, CTransferUrl url, unsigned int repositoryId,
        const QString &contract, const QString &password, const QString &title, unsigned int sizeEstimate,
        const QString &serverKeyName, const QString &userName, const QString &email, const QString &language,
        unsigned int userId, bool hdrp, QString *reply, COptional<QString> regServerName);

    // The statistics of the listed Spaces into `reader`: KMPS hosts by the
    // plain "GetSpaceStatistik" at the root, KM2 hosts by the encrypted
    // "getSpaceStatistic" below the hosting path, asking "getServerName"
    // first while `serverName` is empty (and filling it); -1006 for an
    // unexpected name reply, -2004 when the device key cannot be exported.
    // Other protocols: 0, nothing sent.
    static CRegResult::Code getSpaceStatistic(unsigned long long deviceId, QString &serverName, CTransferUrl url,
        const QString &list, const QString &meta, CXMLReader &reader, ATransfer &transfer);

    // The time-out the last request handed to the transport.
    static int lastTimeoutForTesting();
};
