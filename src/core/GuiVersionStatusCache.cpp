/*
 * Answers from memory which versions have comments and which are published. Two nested maps, by
 * Space, file and version, hold comment IDs and publication records; a third map sorts
 * publications by expiry time. Switchboard signals apply single changes, while a modified Space is
 * reloaded from the database. Publication queries first drop what has expired, so they take the
 * write lock, and comment queries only read. One lock guards the three maps; methods holding it
 * for writing call others that lock it again, so it must be recursive for writing. The database
 * lock is taken before it.
 */
#include "core/GuiVersionStatusCache.h"

#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/MainThread.h"
#include "misc/Clock.h"

// Built on the first call of instance(), by one thread only, and destroyed at program exit. After
// that instance() returns null.
Q_GLOBAL_STATIC(CGuiVersionStatusCacheSingleton, kmGuiVersionStatusCache)

namespace {

// Holds a CReadWriteLock for reading while it lives.
class CVersionStatusCacheReadLocker
{
    Q_DISABLE_COPY(CVersionStatusCacheReadLocker)

public:
    explicit CVersionStatusCacheReadLocker(const CReadWriteLock *lock)
        : m_Lock(lock)
    {
        // Takes a pointer to const so that const queries can lock through their own const member.
        m_Lock->lockForRead();
    }
    ~CVersionStatusCacheReadLocker() { m_Lock->unlock(); }

private:
    const CReadWriteLock *m_Lock;
};

} // namespace

CGuiVersionStatusCache *CGuiVersionStatusCache::instance()
{
    return kmGuiVersionStatusCache();
}

bool CGuiVersionStatusCache::exists()
{
    // Does not create the cache: false before the first instance() call and again after
    // destruction. Callers can therefore ask without setting off the initial load.
    return kmGuiVersionStatusCache.exists() && !kmGuiVersionStatusCache.isDestroyed();
}

bool CGuiVersionStatusCache::isDestroyed()
{
    return kmGuiVersionStatusCache.isDestroyed();
}

CGuiVersionStatusCache::CGuiVersionStatusCache()
{
    // With Qt's default connection type the receiver's thread decides whether a slot runs directly
    // or is queued, so this determines where the slots below run.
    kmMoveToMainThread(this);

    CSwitchBoard *hub = CSwitchBoard::instance();
    bool connect_result = true;
    // The results are combined with &=, which does not short-circuit: one failed connection does
    // not keep the later ones from being made, and a single assertion covers the lot.
    connect_result &= bool(connect(
        hub, &CSwitchBoard::doSpaceModified, this, &CGuiVersionStatusCache::onSpaceChanged));
    connect_result &= bool(connect(hub, &CSwitchBoard::fileVersionCommented, this,
        &CGuiVersionStatusCache::onFileVersionCommented));
    connect_result &= bool(connect(hub, &CSwitchBoard::fileVersionUncommented, this,
        &CGuiVersionStatusCache::onFileVersionUncomment));
    connect_result &= bool(connect(hub, &CSwitchBoard::fileCommentsDeleted, this,
        &CGuiVersionStatusCache::onFileCommentsDeleted));
    connect_result &= bool(connect(
        hub, &CSwitchBoard::spaceCommented, this, &CGuiVersionStatusCache::onSpaceCommented));
    connect_result &= bool(connect(
        hub, &CSwitchBoard::spaceUncommented, this, &CGuiVersionStatusCache::onSpaceUncommented));
    connect_result &= bool(connect(hub, &CSwitchBoard::spaceCommentsDeleted, this,
        &CGuiVersionStatusCache::onSpaceCommentsDeleted));
    connect_result &= bool(connect(hub, &CSwitchBoard::fileVersionPublished, this,
        &CGuiVersionStatusCache::onFileVersionPublished));
    connect_result &= bool(connect(hub, &CSwitchBoard::fileVersionPublishMetaChanged, this,
        &CGuiVersionStatusCache::onFileVersionPublishMetaChanged));
    // The signal carries three values but the slot needs four. The added true makes the slot
    // remove the expiry entry too, which is still present when a publication is withdrawn by
    // signal.
    connect_result &= bool(connect(hub, &CSwitchBoard::fileVersionUnpublished, this,
        [this](quint32 spaceID, quint32 fileID, quint32 versionID) {
            onFileVersionUnpublished(spaceID, fileID, versionID, true);
        }));
    KM_ASSERT(connect_result);

    // Loading after connecting means that a change signalled during the load still reaches a slot.
    // Without a Space manager the cache starts empty and fills through signals.
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        refreshPublishedAndCommentedInfos(manager->getAllSpaceIDs());
}

CGuiVersionStatusCache::~CGuiVersionStatusCache() = default;

// ---- Queries ----------------------------------------------------------------

bool CGuiVersionStatusCache::hasSpaceComments(quint32 spaceID) const
{
    // Comments on the Space itself are kept under file 0 and version 0, so the general lookup
    // serves them too.
    return isVersionCommented(spaceID, 0, 0);
}

bool CGuiVersionStatusCache::hasCommentedVersion(quint32 spaceID, quint32 fileID) const
{
    CVersionStatusCacheReadLocker locker(&m_Lock);
    const auto space = m_Comments.constFind(spaceID);
    if (space == m_Comments.constEnd())
        return false;
    const auto file = space->constFind(fileID);
    if (file == space->constEnd())
        return false;
    // Tests the sets rather than the mere presence of the file, so an empty set would not count as
    // a comment.
    for (const QSet<quint32> &comments : *file) {
        if (!comments.isEmpty())
            return true;
    }
    return false;
}

bool CGuiVersionStatusCache::isVersionCommented(
    quint32 spaceID, quint32 fileID, quint32 versionID) const
{
    CVersionStatusCacheReadLocker locker(&m_Lock);
    const auto space = m_Comments.constFind(spaceID);
    if (space == m_Comments.constEnd())
        return false;
    const auto file = space->constFind(fileID);
    if (file == space->constEnd())
        return false;
    const auto version = file->constFind(versionID);
    return version != file->constEnd() && !version->isEmpty();
}

bool CGuiVersionStatusCache::hasPublishedVersions(quint32 spaceID)
{
    // A write lock although this is a query, because dropping expired publications changes the
    // maps. checkPublishExpiryTimes() locks again on the same thread.
    CWriteLocker locker(&m_Lock);
    checkPublishExpiryTimes();
    const auto space = m_Published.constFind(spaceID);
    if (space == m_Published.constEnd())
        return false;
    for (const CVersionPublications &versions : *space) {
        if (!versions.isEmpty())
            return true;
    }
    return false;
}

bool CGuiVersionStatusCache::hasPublishedVersion(quint32 spaceID, quint32 fileID)
{
    return getPublishedVersionCount(spaceID, fileID) > 0;
}

int CGuiVersionStatusCache::getPublishedVersionCount(quint32 spaceID, quint32 fileID)
{
    CWriteLocker locker(&m_Lock);
    checkPublishExpiryTimes();
    const auto space = m_Published.constFind(spaceID);
    if (space == m_Published.constEnd())
        return 0;
    const auto file = space->constFind(fileID);
    // Expired versions were removed just above, so the size counts the publications still running.
    return file == space->constEnd() ? 0 : file->size();
}

bool CGuiVersionStatusCache::isVersionPublished(quint32 spaceID, quint32 fileID, quint32 versionID)
{
    // getPublishedVersionInfo() answers an unknown version with a default record, and that is what
    // isEmpty() detects here.
    return !getPublishedVersionInfo(spaceID, fileID, versionID).isEmpty();
}

CDBPublishedVersion CGuiVersionStatusCache::getPublishedVersionInfo(
    quint32 spaceID, quint32 fileID, quint32 versionID)
{
    CWriteLocker locker(&m_Lock);
    checkPublishExpiryTimes();
    const auto space = m_Published.constFind(spaceID);
    if (space == m_Published.constEnd())
        return CDBPublishedVersion();
    const auto file = space->constFind(fileID);
    if (file == space->constEnd())
        return CDBPublishedVersion();
    // value() gives a default record for an unknown version. The result is a copy made under the
    // lock, so the caller holds no reference into the map.
    return file->value(versionID);
}

// ---- Maintenance ------------------------------------------------------------

void CGuiVersionStatusCache::refreshPublishedAndCommentedInfos(const QSet<quint32> &spaceIDs)
{
    if (!CTask::isApplicationRunning() || spaceIDs.isEmpty())
        return;
    // Locked and unlocked by hand: a return added between here and unlockDatabase() would leave
    // the database locked. The inner block ends the cache lock first.
    CDBConnection::lockDatabase();
    {
        // Held from the removal to the last insert, so other threads see either the old state or
        // the new one and never a Space that is half loaded.
        CWriteLocker locker(&m_Lock);
        for (quint32 spaceID : spaceIDs) {
            m_Comments.remove(spaceID);
            // take() removes the publications but hands them back, as their expiry times are
            // needed to find their entries in the expiry map. A leftover entry would do harm: if
            // an expiry moved from Monday to Friday, the old one would drop the renewed
            // publication on Monday.
            const CFilePublications files = m_Published.take(spaceID);
            for (const CVersionPublications &versions : files) {
                for (const CDBPublishedVersion &published : versions) {
                    if (published.getExpiryTime().isValid()) {
                        removeFromPublishExpiryTimes(published.getSpaceID(), published.getFileID(),
                            published.getVersionID(), published.getExpiryTime());
                    }
                }
            }
        }

        const QList<unsigned int> ids(spaceIDs.begin(), spaceIDs.end());
        CDBAPI api;
        CDBQuery comments = api.getCommentsBySpaceIDs(ids, 0, 0);
        while (comments.next()) {
            // Rows with a nonzero DeleterID are skipped, so they do not make a version count as
            // commented.
            if (comments.valueAsUInt(QStringLiteral("DeleterID"), nullptr, true) != 0)
                continue;
            // The subscripts create missing levels. Rows with FileID and VersionID 0 land where
            // hasSpaceComments() looks.
            m_Comments[comments.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true)]
                      [comments.valueAsUInt(QStringLiteral("FileID"), nullptr, true)]
                      [comments.valueAsUInt(QStringLiteral("VersionID"), nullptr, true)]
                          .insert(comments.valueAsUInt(QStringLiteral("ID"), nullptr, true));
        }

        const QString userName
            = CKernel::sRegServer() ? CKernel::sRegServer()->getRegUserName() : QString();
        const QList<CDBPublishedVersion> publications
            = CDBPublishedVersion::getList(api.getPublishBySpaceIDs(ids, 0, 0));
        for (const CDBPublishedVersion &published : publications) {
            // Decrypted once here; the cached copy keeps the plain values.
            published.getPlainKey(userName);
            // Has to run before the insert below, which copies the record.
            published.getPlainShortUrlPath(userName);
            m_Published[published.getSpaceID()][published.getFileID()].insert(
                published.getVersionID(), published);
            addExpiryTime(published);
        }
    }
    CDBConnection::unlockDatabase();
}

void CGuiVersionStatusCache::checkPublishExpiryTimes()
{
    CWriteLocker locker(&m_Lock);
    const QDateTime now = CClock::instance()->now();
    // The map is sorted by time, so the loop stops at the first entry later than now. An expiry
    // equal to now has passed: with entries at 10:00, 11:00 and 12:00 and the clock at 11:00, the
    // first two go.
    while (!m_PublishExpiryTimes.isEmpty() && !(m_PublishExpiryTimes.firstKey() > now)) {
        const auto first = m_PublishExpiryTimes.begin();
        // Copied before the erase, which invalidates the iterator. The entry is gone by the time
        // the publication is dropped, hence the false in the call below.
        const CSpaceFileVersionID id = first.value();
        m_PublishExpiryTimes.erase(first);
        onFileVersionUnpublished(id.spaceID, id.fileID, id.versionID, false);
    }
}

void CGuiVersionStatusCache::removeFromPublishExpiryTimes(
    quint32 spaceID, quint32 fileID, quint32 versionID, const QDateTime &expiryTime)
{
    CWriteLocker locker(&m_Lock);
    const CSpaceFileVersionID id {spaceID, fileID, versionID};
    // Several publications can share one expiry time. find() goes to the first entry with that
    // key, and the loop walks the equal keys until the IDs match, leaving the others alone. If
    // none matches, nothing changes.
    for (auto it = m_PublishExpiryTimes.find(expiryTime);
         it != m_PublishExpiryTimes.end() && !(it.key() > expiryTime); ++it) {
        if (it.value() == id) {
            // The return must follow at once, because the iterator is no longer valid for the
            // loop's increment.
            m_PublishExpiryTimes.erase(it);
            return;
        }
    }
}

void CGuiVersionStatusCache::addExpiryTime(const CDBPublishedVersion &publishedVersion)
{
    // Does not lock: callers hold the write lock. A publication without a valid expiry time gets
    // no entry, so checkPublishExpiryTimes() does not remove it.
    const QDateTime expiry = publishedVersion.getExpiryTime();
    if (expiry.isValid()) {
        // Keys are stored in UTC. QDateTime compares points in time, so a lookup with the same
        // instant in another time zone finds the entry.
        m_PublishExpiryTimes.insert(expiry.toUTC(),
            CSpaceFileVersionID {publishedVersion.getSpaceID(), publishedVersion.getFileID(),
                publishedVersion.getVersionID()});
    }
}

// ---- Slots ------------------------------------------------------------------

void CGuiVersionStatusCache::onSpaceChanged(quint32 spaceID)
{
    refreshPublishedAndCommentedInfos({spaceID});
}

void CGuiVersionStatusCache::onFileVersionCommented(
    quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID)
{
    CWriteLocker locker(&m_Lock);
    // Missing levels are created on the way. The innermost set absorbs a comment ID that is
    // signalled twice or was already loaded by a refresh.
    m_Comments[spaceID][fileID][versionID].insert(commentID);
}

void CGuiVersionStatusCache::onSpaceCommented(quint32 spaceID, quint32 commentID)
{
    onFileVersionCommented(spaceID, 0, 0, commentID);
}

void CGuiVersionStatusCache::onFileVersionUncomment(
    quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID)
{
    // Locked here because removeComment() takes no lock itself.
    CWriteLocker locker(&m_Lock);
    removeComment(spaceID, fileID, versionID, commentID);
}

void CGuiVersionStatusCache::onSpaceUncommented(quint32 spaceID, quint32 commentID)
{
    onFileVersionUncomment(spaceID, 0, 0, commentID);
}

void CGuiVersionStatusCache::onFileCommentsDeleted(quint32 spaceID, quint32 fileID)
{
    CWriteLocker locker(&m_Lock);
    removeFileComments(spaceID, fileID);
}

void CGuiVersionStatusCache::onSpaceCommentsDeleted(quint32 spaceID)
{
    CWriteLocker locker(&m_Lock);
    // File 0 stands for the Space itself, so the comments on its files remain.
    removeFileComments(spaceID, 0);
}

void CGuiVersionStatusCache::removeComment(
    quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID)
{
    // Removes one comment and then prunes upwards as long as a level is empty. If comment 3 is the
    // only one of version 9 in file 7, the version goes, then the file if it has no other version,
    // then the Space. If comment 4 is also there, only the ID goes. An unknown ID on any level
    // ends the call without creating entries, which the subscript operator would do.
    const auto space = m_Comments.find(spaceID);
    if (space == m_Comments.end())
        return;
    const auto file = space->find(fileID);
    if (file == space->end())
        return;
    const auto version = file->find(versionID);
    if (version == file->end())
        return;
    version->remove(commentID);
    if (!version->isEmpty())
        return;
    file->erase(version);
    if (!file->isEmpty())
        return;
    space->erase(file);
    if (space->isEmpty())
        m_Comments.erase(space);
}

void CGuiVersionStatusCache::removeFileComments(quint32 spaceID, quint32 fileID)
{
    const auto space = m_Comments.find(spaceID);
    if (space == m_Comments.end())
        return;
    // Drops the comments of the file's versions in one step. A file without comments is no error.
    space->remove(fileID);
    if (space->isEmpty())
        m_Comments.erase(space);
}

void CGuiVersionStatusCache::onFileVersionPublished(CDBPublishedVersion publishedVersion)
{
    CWriteLocker locker(&m_Lock);
    m_Published[publishedVersion.getSpaceID()][publishedVersion.getFileID()].insert(
        publishedVersion.getVersionID(), publishedVersion);
    addExpiryTime(publishedVersion);
}

void CGuiVersionStatusCache::onFileVersionPublishMetaChanged(CDBPublishedVersion publishedVersion)
{
    CWriteLocker locker(&m_Lock);
    const quint32 spaceID = publishedVersion.getSpaceID();
    const quint32 fileID = publishedVersion.getFileID();
    const quint32 versionID = publishedVersion.getVersionID();
    const auto space = m_Published.find(spaceID);
    if (space != m_Published.end()) {
        const auto file = space->find(fileID);
        if (file != space->end()) {
            const auto version = file->find(versionID);
            if (version != file->end()) {
                // The old expiry time is read before the record is overwritten, as it is the key
                // under which the outdated entry is found. Left in place, that entry would end the
                // publication at its former time.
                const QDateTime expiry = version->getExpiryTime();
                if (expiry.isValid())
                    removeFromPublishExpiryTimes(spaceID, fileID, versionID, expiry.toUTC());
                *version = publishedVersion;
            }
        }
    }
    addExpiryTime(publishedVersion);
}

void CGuiVersionStatusCache::onFileVersionUnpublished(
    quint32 spaceID, quint32 fileID, quint32 versionID, bool removeExpiryTime)
{
    CWriteLocker locker(&m_Lock);
    const auto space = m_Published.find(spaceID);
    if (space == m_Published.end())
        return;
    const auto file = space->find(fileID);
    if (file == space->end())
        return;
    const auto version = file->find(versionID);
    if (version == file->end())
        return;
    // False only when checkPublishExpiryTimes() calls, which has already erased the entry. The
    // expiry time must be read here, before the record holding it is erased below.
    if (removeExpiryTime) {
        const QDateTime expiry = version->getExpiryTime();
        if (expiry.isValid())
            removeFromPublishExpiryTimes(spaceID, fileID, versionID, expiry.toUTC());
    }
    file->erase(version);
    // Empty levels are pruned as in removeComment(), so withdrawn publications leave no empty maps
    // behind.
    if (!file->isEmpty())
        return;
    space->erase(file);
    if (space->isEmpty())
        m_Published.erase(space);
}
