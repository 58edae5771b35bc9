#pragma once

#include <QObject>

// The states of a package in a Space's version cache, as tbl_package stores
// them. Kept apart from CVersionCache so the database layer can name them;
// CVersionCache inherits this, so CVersionCache::S_NEW stays the name
// everywhere.
class CVersionCacheEnums
{
    Q_GADGET

public:
    // The Status column.
    enum Status {
        S_UNUSED = 0,
        S_CURRENT_AND_IN_FS = 1,
        S_OLD_OR_TRASHED = 2,
        S_META = 3,
        S_UPLOADED = 4,
        S_NEW = 5,
        S_DOWNLOADED = 6,
        S_OFFLINE_AVAILABLE = 7,
        S_ON_SERVER = 8,
    };
    Q_ENUM(Status)

    // Why reading a package failed (the ErrorStatus column).
    enum ErrorStatus {
        ES_None = 0,
        ES_ResourceNotFound = 1,
        ES_DecryptionFailed = 2,
    };
    Q_ENUM(ErrorStatus)
};
