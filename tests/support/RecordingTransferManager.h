#pragma once

#include <QList>
#include <QMutex>

#include "db/UploadResource.h"
#include "transfer/TransferManager.h"

// A transfer manager that records every uploadMessageAndBlobs() call and
// forwards it to the real operation (its own lists), or, while switched to
// fail, refuses it with nothing stored. Tests install one through
// CTransferManager::CScopedInstanceForTesting, or take the process-wide one
// of installed().
class CRecordingTransferManager : public CTransferManager
{
public:
    // One recorded call: the resources as handed in (stored ones with their
    // new IDs) and the answer.
    struct UploadCall
    {
        quint32 spaceID = 0;
        QList<CUploadResource> resources;
        bool stored = false;
    };

    CRecordingTransferManager() = default;
    ~CRecordingTransferManager() override = default;

    // One recorder for the whole test program, installed as the transfer
    // manager on the first call and whenever another one replaced it.
    static CRecordingTransferManager *installed();

    bool uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources) override;

    QList<UploadCall> getUploadCalls() const;
    void clearUploadCallsForTesting();
    // Makes every following call fail with nothing stored (until set back).
    void setUploadFailsForTesting(bool fails);

private:
    mutable QMutex m_RecordMutex;
    // Guarded by m_RecordMutex:
    QList<UploadCall> m_UploadCalls;
    bool m_UploadFails = false;
};
