#include "sync/FileDigestCache.h"

#include <QGlobalStatic>
#include <QMutexLocker>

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
    if (entry == space->constEnd() || !entry->stat.sameIdentity(stat) || entry->digest.isEmpty())
        return false;
    digest = entry->digest;
    return true;
}

void CFileDigestCache::store(quint32 spaceID, const CFileRecordStat &stat, const QByteArray &digest)
{
    if (spaceID == 0 || digest.isEmpty())
        return;
    QMutexLocker locker(&m_Mutex);
    Entry &entry = m_Spaces[spaceID][FileKey(stat.device, stat.inode)];
    entry.stat = stat;
    entry.digest = digest;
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
    return m_Spaces.value(spaceID).size();
}
