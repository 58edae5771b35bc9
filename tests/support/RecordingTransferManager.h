#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QMutex>

#include "transfer/UploadResource.h"
#include "transfer/TransferManager.h"

// A transfer manager that records every uploadMessageAndBlobs() call and
// forwards it to the real operation (its own lists), or, while switched to
// fail, refuses it with nothing stored. Download requests (downloadBlobs()
// and downloadBlob()) are only recorded, one request per blob, so tests of
// their callers see what was asked without a download queue. Tests install one through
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

    // One recorded download request.
    struct DownloadRequest
    {
        quint32 spaceID = 0;
        QByteArray resourceID;
        qint64 size = 0;
        CTransferTypes::Type type = CTransferTypes::DB_TRANSFER_NONE;
        CDBTransferLoadFlag::Flags flags;
        bool scheduleNow = false;
    };

    CRecordingTransferManager() = default;
    ~CRecordingTransferManager() override = default;

    // One recorder for the whole test program, installed as the transfer
    // manager on the first call and whenever another one replaced it.
    static CRecordingTransferManager *installed();

    bool uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources) override;

    // Records each blob once (none while switched to fail) and, when asked,
    // schedules the Space's downloader; no row and no entry.
    bool downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &blobs, CTransferTypes::Type type,
        CDBTransferLoadFlag::Flags flags, bool scheduleDownloader, bool *committed = nullptr) override;
    QList<DownloadRequest> getDownloadRequests() const;
    void clearDownloadRequestsForTesting();
    // Makes every following download request fail (until set back).
    void setDownloadBlobFailsForTesting(bool fails);

    QList<UploadCall> getUploadCalls() const;
    void clearUploadCallsForTesting();
    // Makes every following call fail with nothing stored (until set back).
    void setUploadFailsForTesting(bool fails);

private:
    mutable QMutex m_RecordMutex;
    // Guarded by m_RecordMutex:
    QList<UploadCall> m_UploadCalls;
    bool m_UploadFails = false;
    QList<DownloadRequest> m_DownloadRequests;
    bool m_DownloadFails = false;
};
