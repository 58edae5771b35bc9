#include "core/Activities.h"

#include <QFile>
#include <QGlobalStatic>

#include "core/RightMap.h"
#include "core/SpaceManager.h"

namespace {

// Gives the global static access to the protected constructor.
class CActivitiesSingleton : public CActivities
{
public:
    CActivitiesSingleton() = default;
};

} // namespace

Q_GLOBAL_STATIC(CActivitiesSingleton, kmActivities)

CActivities *CActivities::instance()
{
    return kmActivities();
}

bool CActivities::exists()
{
    return kmActivities.exists() && !kmActivities.isDestroyed();
}

bool CActivities::isDestroyed()
{
    return kmActivities.isDestroyed();
}

void CActivities::invalidateLocalDateStrings()
{
    // Nothing is cached yet.
}

void CActivities::accumulateChangedActivityRange(unsigned int spaceID, long long julianDay)
{
    QMutexLocker locker(&m_Mutex);
    m_ChangedRanges.insert(qMakePair(spaceID, julianDay));
}

void CActivities::accumulateChangedActivityRange(unsigned int spaceID, const QSet<long long> &julianDays)
{
    if (julianDays.isEmpty())
        return;
    QMutexLocker locker(&m_Mutex);
    for (const long long day : julianDays)
        m_ChangedRanges.insert(qMakePair(spaceID, day));
    m_RangeHandOvers.append(spaceID);
}

QList<unsigned int> CActivities::takeRangeHandOversForTesting()
{
    QMutexLocker locker(&m_Mutex);
    QList<unsigned int> handOvers;
    handOvers.swap(m_RangeHandOvers);
    return handOvers;
}

QSet<QPair<unsigned int, long long>> CActivities::takeChangedActivityRanges()
{
    QMutexLocker locker(&m_Mutex);
    QSet<QPair<unsigned int, long long>> ranges;
    ranges.swap(m_ChangedRanges);
    return ranges;
}

void CActivities::invalidateCache(unsigned int spaceID)
{
    QMutexLocker locker(&m_Mutex);
    m_InvalidatedSpaces.append(spaceID);
}

QList<unsigned int> CActivities::takeInvalidatedSpacesForTesting()
{
    QMutexLocker locker(&m_Mutex);
    QList<unsigned int> spaces;
    spaces.swap(m_InvalidatedSpaces);
    return spaces;
}

bool CActivities::mayExportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays) const
{
    if (spaceID == 0 || (julianDays.first == 0 && julianDays.second == 0))
        return false;
    QFlags<CRightMap::ERightFlag> rights;
    CSpaceManager *manager = CSpaceManager::instance();
    return manager && manager->getLocalUserRights(spaceID, rights, true) && CRightMap::isAdmin(rights);
}

bool CActivities::exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, QIODevice *device)
{
    if (!device || !mayExportSpaceActivities(spaceID, julianDays))
        return false;
    QMutexLocker locker(&m_ExportMutex);
    const QByteArray header = QByteArrayLiteral("Date,Time,User,Activity,Details\r\n");
    return device->write(header) == header.size();
}

bool CActivities::exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, const QString &filePath)
{
    // Refused before the file is touched.
    if (filePath.isEmpty() || !mayExportSpaceActivities(spaceID, julianDays))
        return false;
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = exportSpaceActivities(spaceID, julianDays, &file);
    file.close();
    if (!written)
        file.remove();
    return written;
}
