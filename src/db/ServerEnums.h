#pragma once

#include <QFlags>
#include <QObject>

// The flags of a Host Server row. Kept apart from CServer so the database
// layer can name them; CServer inherits this, so CServer::IsCompanyServer
// stays the name everywhere.
class CServerEnums
{
    Q_GADGET

public:
    enum FlagsEnum {
        // Read from a server access file only the master crypter could read;
        // exported with the master crypter again.
        IsCompanyServer = 1,
        IsMyCloudServer = 2,
        UseHttpsForPublish = 4,
        HttpsUsedByClients = 8,
        PITSnapshots = 16,
        // Provided through the registration server.
        IsRegServerDepot = 32,
        IsDefaultDepot = 64,
        IsGroupDepot = 128,
        IsAccountDepot = 256,
    };
    Q_DECLARE_FLAGS(Flags, FlagsEnum)
    Q_FLAG(Flags)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CServerEnums::Flags)
