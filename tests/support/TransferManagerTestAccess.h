#pragma once

#include <QHash>
#include <QList>
#include <QMutexLocker>
#include <QPair>
#include <QSet>

#include "transfer/TransferManager.h"

// Copies of the transfer manager's lists, lookups and handed-out sets, taken
// under its mutex, for tests that check them against the rows.
class CTransferManagerTestAccess
{
public:
    static QList<CUploadResource> uploads(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_UploadResources.value(spaceID);
    }
    static QList<quint32> uploadIDs(CTransferManager &m, quint32 spaceID)
    {
        QList<quint32> ids;
        for (const CUploadResource &upload : uploads(m, spaceID))
            ids << upload.getID();
        return ids;
    }
    static QList<CDownloadResource> downloads(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_DownloadResources.value(spaceID);
    }
    static QSet<quint32> activeUploads(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_ActiveUploads.value(spaceID);
    }
    static QHash<QByteArray, quint32> activeBlobUploads(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_ActiveBlobUploads.value(spaceID);
    }
    static QSet<QByteArray> activeDownloads(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_ActiveDownloads.value(spaceID);
    }
    static QHash<quint32, int> uploadLookup(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_UploadResourceLookup.value(spaceID);
    }
    static QMultiHash<QByteArray, quint32> blobUploadLookup(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_BlobUploadLookup.value(spaceID);
    }
    static QHash<QByteArray, QPair<CVersionCache::ErrorStatus, QDateTime>> errors(
        CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_ErrorResources.value(spaceID);
    }
    // (done, total) of the direction; (-1, -1) when the Space has none.
    static QPair<qint64, qint64> pastProgress(CTransferManager &m, quint32 spaceID, CTransferTypes::Direction d)
    {
        QMutexLocker locker(&m);
        return m.m_PastProgress.value(spaceID).value(int(d), qMakePair(qint64(-1), qint64(-1)));
    }
    // Whether any hash of the manager still has a key for the Space.
    static bool hasAnyKey(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_DownloadResources.contains(spaceID) || m.m_DownloadResourceLookup.contains(spaceID)
            || m.m_ActiveDownloads.contains(spaceID) || m.m_UploadResources.contains(spaceID)
            || m.m_UploadResourceLookup.contains(spaceID) || m.m_ActiveUploads.contains(spaceID)
            || m.m_ActiveBlobUploads.contains(spaceID) || m.m_BlobUploadLookup.contains(spaceID)
            || m.m_PastProgress.contains(spaceID) || m.m_GroupTotals.contains(spaceID);
    }
    // Makes the next progress report sum the list again, as every report
    // did before the manager kept the sum.
    static void dropGroupTotals(CTransferManager &m, quint32 spaceID, CTransferTypes::Direction d)
    {
        QMutexLocker locker(&m);
        m.dropGroupTotals(spaceID, d);
    }
    static bool hasErrorKey(CTransferManager &m, quint32 spaceID)
    {
        QMutexLocker locker(&m);
        return m.m_ErrorResources.contains(spaceID);
    }
    static void setErrors(CTransferManager &m, quint32 spaceID, const QByteArray &resourceID)
    {
        QMutexLocker locker(&m);
        m.m_ErrorResources[spaceID].insert(resourceID, qMakePair(CVersionCache::ES_DecryptionFailed, QDateTime()));
    }
    // Enters a failed download in the Space's error list.
    static void setError(CTransferManager &m, quint32 spaceID, const QByteArray &resourceID,
        CVersionCache::ErrorStatus status, const QDateTime &time)
    {
        QMutexLocker locker(&m);
        m.m_ErrorResources[spaceID].insert(resourceID, qMakePair(status, time));
    }
    static void setPastProgress(
        CTransferManager &m, quint32 spaceID, CTransferTypes::Direction d, qint64 done, qint64 total)
    {
        QMutexLocker locker(&m);
        m.m_PastProgress[spaceID][int(d)] = qMakePair(done, total);
    }
    // Puts a transfer on the entry as the tasks do when they start one.
    static void setUploadTransfer(CTransferManager &m, quint32 spaceID, quint32 uploadID, CHostTransfer *transfer)
    {
        QMutexLocker locker(&m);
        const int index = m.m_UploadResourceLookup.value(spaceID).value(uploadID, -1);
        if (index >= 0)
            m.m_UploadResources[spaceID][index].setHostTransfer(transfer);
    }
    static void setDownloadTransfer(
        CTransferManager &m, quint32 spaceID, const QByteArray &resourceID, CHostTransfer *transfer)
    {
        QMutexLocker locker(&m);
        const int index = m.m_DownloadResourceLookup.value(spaceID).value(resourceID, -1);
        if (index >= 0)
            m.m_DownloadResources[spaceID][index].setHostTransfer(transfer);
    }
    // Adds to the entry's bytes as a running transfer would report them.
    static void setProgress(CTransferManager &m, quint32 spaceID, quint32 uploadID, qint64 done, qint64 total)
    {
        QMutexLocker locker(&m);
        const int index = m.m_UploadResourceLookup.value(spaceID).value(uploadID, -1);
        if (index < 0)
            return;
        m.m_UploadResources[spaceID][index].setTransferredBytes(done);
        m.m_UploadResources[spaceID][index].setTransferSize(total);
        // The kept group sum no longer matches the entry.
        m.dropGroupTotals(spaceID, CTransferTypes::Upload);
    }
};
