/*
 * Remembers file digests in memory per space, keyed by device and inode. store saves the file's
 * size and times beside the digest, and lookup and matches use an entry only while sameIdentity
 * accepts the caller's stat. One mutex guards the map in every method that touches it.
 */
#include "sync/FileDigestCache.h"

#include <cstring>

#include <QGlobalStatic>
#include <QMutexLocker>

// Built on first use, thread-safely; the accessor returns null once it is destroyed at exit.
Q_GLOBAL_STATIC(CFileDigestCache, kmFileDigestCache)

CFileDigestCache *CFileDigestCache::instance()
{
    return kmFileDigestCache();
}

bool CFileDigestCache::lookup(quint32 spaceID, const CFileRecordStat &stat, QByteArray &digest) const
{
    QMutexLocker locker(&m_Mutex);
    const auto space = m_Spaces.constFind(spaceID);
    if (space == m_Spaces.constEnd())
        return false;
    const auto entry = space->constFind(FileKey(stat.device, stat.inode));
    if (entry == space->constEnd() || !entry->sameIdentity(stat) || entry->length == 0)
        return false;
    // Copies the bytes under the lock, so the result outlives a later store or clear.
    digest = QByteArray(entry->digest, entry->length);
    return true;
}

bool CFileDigestCache::matches(quint32 spaceID, const CFileRecordStat &stat, const char *digest, int length) const
{
    QMutexLocker locker(&m_Mutex);
    const auto space = m_Spaces.constFind(spaceID);
    if (space == m_Spaces.constEnd())
        return false;
    const auto entry = space->constFind(FileKey(stat.device, stat.inode));
    // The lengths must agree before memcmp runs, which keeps it within the stored digest.
    return entry != space->constEnd() && entry->sameIdentity(stat) && entry->length != 0
        && entry->length == length && std::memcmp(entry->digest, digest, size_t(length)) == 0;
}

void CFileDigestCache::store(quint32 spaceID, const CFileRecordStat &stat, const QByteArray &digest)
{
    // Space 0 means all spaces in clear, and MaxDigest bounds the memcpy below.
    if (spaceID == 0 || digest.isEmpty() || digest.size() > MaxDigest)
        return;
    QMutexLocker locker(&m_Mutex);
    Entry &entry = m_Spaces[spaceID][FileKey(stat.device, stat.inode)];
    entry.size = stat.size;
    entry.modifyNs = stat.modifyNs;
    entry.changeNs = stat.changeNs;
    entry.length = digest.size();
    std::memcpy(entry.digest, digest.constData(), size_t(digest.size()));
}

void CFileDigestCache::clear(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    if (spaceID == 0)
        m_Spaces.clear();
    else
        m_Spaces.remove(spaceID);
}

int CFileDigestCache::count(quint32 spaceID) const
{
    QMutexLocker locker(&m_Mutex);
    // An unknown space yields an empty default, hence 0, without being inserted.
    return m_Spaces.value(spaceID).size();
}
