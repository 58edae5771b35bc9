/*
 * Stands in for the real transfer manager: an upload is passed to the base class or refused and
 * then logged with its answer, while a download request is only checked and logged. One mutex
 * guards both logs and both fail switches, and the getters return copies taken under it. Logs and
 * switches keep their state between calls, so tests that share the recorder of installed() have to
 * clear what an earlier test left.
 */
#include "support/RecordingTransferManager.h"

#include <QSet>

#include "core/SpaceManager.h"
#include "kernel/Global.h"

CRecordingTransferManager *CRecordingTransferManager::installed()
{
    static CRecordingTransferManager recorder;
    // Checked on each call, not just when the static is made, so the recorder comes back with its
    // old logs and switches.
    if (CTransferManager::instance() != &recorder)
        CTransferManager::setInstanceForTesting(&recorder);
    return &recorder;
}

// The lock is released while the base class works and taken again to log, so a long upload does
// not block the getters. Concurrent calls are therefore logged in the order they finish.
bool CRecordingTransferManager::uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources)
{
    bool fails = false;
    {
        QMutexLocker locker(&m_RecordMutex);
        fails = m_UploadFails;
    }
    bool stored = false;
    if (fails) {
        // The refused path does not reach the base class, so an empty list is reported here.
        if (resources.isEmpty())
            kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
    } else {
        stored = CTransferManager::uploadMessageAndBlobs(spaceID, resources);
    }
    QMutexLocker locker(&m_RecordMutex);
    // Logged last because the base class may change the list through the reference; a refused call
    // is logged as well.
    m_UploadCalls.append(UploadCall {spaceID, resources, stored});
    return stored;
}

QList<CRecordingTransferManager::UploadCall> CRecordingTransferManager::getUploadCalls() const
{
    QMutexLocker locker(&m_RecordMutex);
    return m_UploadCalls;
}

void CRecordingTransferManager::clearUploadCallsForTesting()
{
    QMutexLocker locker(&m_RecordMutex);
    m_UploadCalls.clear();
}

void CRecordingTransferManager::setUploadFailsForTesting(bool fails)
{
    QMutexLocker locker(&m_RecordMutex);
    m_UploadFails = fails;
}

bool CRecordingTransferManager::downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &blobs,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleDownloader, bool *committed)
{
    // Cleared first, so that each early return below leaves it false.
    if (committed)
        *committed = false;
    {
        QMutexLocker locker(&m_RecordMutex);
        if (m_DownloadFails || spaceID == 0)
            return false;
        QSet<QByteArray> seen;
        for (const auto &blob : blobs) {
            if (blob.first.isEmpty())
                return false;
            // For the IDs a, b, a two requests are logged, and the first a decides the size.
            if (seen.contains(blob.first))
                continue;
            seen.insert(blob.first);
            DownloadRequest request;
            request.spaceID = spaceID;
            request.resourceID = blob.first;
            request.size = blob.second;
            request.type = type;
            request.flags = flags;
            request.scheduleNow = scheduleDownloader;
            m_DownloadRequests.append(request);
        }
    }
    if (committed)
        *committed = true;
    // Runs after the lock's scope has ended: the mutex is not recursive, so a scheduler that
    // called back into the recorder would otherwise deadlock. An empty list succeeds but schedules
    // nothing.
    if (scheduleDownloader && !blobs.isEmpty()) {
        if (CSpaceManager *spaces = CKernel::sSpaceManager())
            spaces->scheduleDownloaderAsap(spaceID);
    }
    return true;
}

QList<CRecordingTransferManager::DownloadRequest> CRecordingTransferManager::getDownloadRequests() const
{
    QMutexLocker locker(&m_RecordMutex);
    return m_DownloadRequests;
}

void CRecordingTransferManager::clearDownloadRequestsForTesting()
{
    QMutexLocker locker(&m_RecordMutex);
    m_DownloadRequests.clear();
}

void CRecordingTransferManager::setDownloadBlobFailsForTesting(bool fails)
{
    QMutexLocker locker(&m_RecordMutex);
    m_DownloadFails = fails;
}
