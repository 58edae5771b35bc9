#include "support/RecordingTransferManager.h"

#include "kernel/Global.h"

CRecordingTransferManager *CRecordingTransferManager::installed()
{
    static CRecordingTransferManager recorder;
    if (CTransferManager::instance() != &recorder)
        CTransferManager::setInstanceForTesting(&recorder);
    return &recorder;
}

bool CRecordingTransferManager::uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources)
{
    bool fails = false;
    {
        QMutexLocker locker(&m_RecordMutex);
        fails = m_UploadFails;
    }
    bool stored = false;
    if (fails) {
        if (resources.isEmpty())
            kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
    } else {
        stored = CTransferManager::uploadMessageAndBlobs(spaceID, resources);
    }
    QMutexLocker locker(&m_RecordMutex);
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
