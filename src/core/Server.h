#pragma once

#include <QFlags>

// A storage server (depot) of a registration, kept in tbl_server.
// PENDING(core): server record; only the stored flag bits exist
class CServer
{
public:
    enum FlagsEnum {
        IsCompanyServer = 1,
        IsMyCloudServer = 2,
        UseHttpsForPublish = 4,
        HttpsUsedByClients = 8,
        PITSnapshots = 16,
        IsRegServerDepot = 32,
        IsDefaultDepot = 64,
        IsGroupDepot = 128,
        IsAccountDepot = 256,
    };
    Q_DECLARE_FLAGS(Flags, FlagsEnum)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CServer::Flags)
