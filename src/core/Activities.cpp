#include "core/Activities.h"

#include <QGlobalStatic>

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

QSet<QPair<unsigned int, long long>> CActivities::takeChangedActivityRanges()
{
    QMutexLocker locker(&m_Mutex);
    QSet<QPair<unsigned int, long long>> ranges;
    ranges.swap(m_ChangedRanges);
    return ranges;
}
