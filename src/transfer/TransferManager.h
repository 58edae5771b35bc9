#pragma once

// The transfer manager: the upload and download lists of all Spaces.

#include <QtGlobal>

// PENDING(transfer): transfer manager; no lists, no transfers
class CTransferManager
{
    Q_DISABLE_COPY(CTransferManager)

public:
    static CTransferManager *instance();
    static bool exists();
    static bool isDestroyed();

    // True once the manager was created.
    static bool isInitialized();
    // Loads the pending uploads and downloads of all Spaces.
    void initialize();
    // Stops the running uploads and downloads of all Spaces.
    void stopCurrentTransfers();

protected:
    CTransferManager() = default;
    virtual ~CTransferManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CTransferManagerSingleton : public CTransferManager
{
public:
    CTransferManagerSingleton() = default;
    ~CTransferManagerSingleton() override = default;
};
