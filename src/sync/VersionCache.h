#pragma once

#include <atomic>

#include <QObject>

class CSpace;

// The version cache of one Space: the packages that hold its versions'
// contents. One per Space, owned by the Space's private data; opened and
// closed by the Space.
// PENDING(sync): the per-Space version cache; only the package states that the package rows store
// and opening and closing exist
class CVersionCache
{
    Q_GADGET

public:
    explicit CVersionCache(CSpace *space);
    ~CVersionCache();

    // Opens the cache (recovering an interrupted package).
    void initVersionCache();
    void closeCache();
    // Read by task threads while the Space opens or closes it.
    bool isOpen() const { return m_Open.load(); }

    // State of a package in a Space's version cache (the Status column of
    // tbl_package).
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

    // Why reading a package failed (the ErrorStatus column of tbl_package).
    enum ErrorStatus {
        ES_None = 0,
        ES_ResourceNotFound = 1,
        ES_DecryptionFailed = 2,
    };
    Q_ENUM(ErrorStatus)

private:
    Q_DISABLE_COPY(CVersionCache)

    CSpace *m_Space;
    std::atomic<bool> m_Open {false};
};
