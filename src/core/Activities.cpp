#include "core/Activities.h"

#include <QDate>
#include <QFile>
#include <QGlobalStatic>

#include "core/ActivityDataCache.h"
#include "core/RightMap.h"
#include "core/SpaceManager.h"
#include "core/Task.h"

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

CActivities::CActivities()
    : QObject(nullptr)
    , m_DataCache(new CActivityDataCache(0))
{
}

CActivities::~CActivities()
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->clear();
    delete m_DataCache;
    m_DataCache = nullptr;
}

void CActivities::invalidateLocalDateStrings()
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->invalidateLocalDateStrings(QSet<qint64>());
}

void CActivities::setSearchTerm(const QString &term)
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setSearchTerm(term);
}

void CActivities::setSearchFilterOptions(CActivities::Filters filters, unsigned int fileID)
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setSearchFilterOptions(filters, fileID);
}

void CActivities::setUserFilterOptions(
    CActivities::UserFilter filter, unsigned int userID, unsigned int addressID)
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setUserFilterOptions(filter, userID, addressID);
}

QString CActivities::getSearchTerm() const
{
    return m_DataCache->getSearchTerm();
}

CActivities::Filters CActivities::getSearchFilter() const
{
    return m_DataCache->getSearchFilter();
}

CActivities::UserFilter CActivities::getUserFilter() const
{
    return m_DataCache->getUserFilter();
}

unsigned int CActivities::getUserFilterUserID() const
{
    return m_DataCache->getUserFilterUserID();
}

unsigned int CActivities::getUserFilterAddressID() const
{
    return m_DataCache->getUserFilterAddressID();
}

unsigned int CActivities::getFileFilterID() const
{
    return m_DataCache->getFileFilterID();
}

bool CActivities::isSearch() const
{
    return m_DataCache->isSearch();
}

bool CActivities::isSearchDirty() const
{
    return m_DataCache->isSearchDirty();
}

void CActivities::resetSearchDirty()
{
    m_DataCache->setSearchDirty(false);
}

QString CActivities::getLocalDateString(const QDate &date) const
{
    return m_DataCache->getLocalDateString(date);
}

bool CActivities::isRunnable()
{
    return CTask::isApplicationRunning();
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
    QMutexLocker locker(&m_DataMutex);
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
