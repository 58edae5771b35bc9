// Change signals: each function keeps the process-wide item cache in step
// with a changed row and emits the matching signal, which the constructor
// relays to the hub. While the Space is in a phase in which nothing is
// shown, both are held back.

#include "sync/FSDBOperations.h"

#include <algorithm>
#include <vector>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"

namespace {

// The Spaces whose cached items this thread's running transaction changed.
thread_local std::vector<unsigned int> t_FsdbSignalsCachedSpaces;

// The item cache takes a changed row at once, before the transaction that
// wrote it commits (the API reads it meanwhile). Should that transaction be
// rolled back (a group of the archiver refused whole), the cache would keep
// rows that were never written: the Space's cached items are dropped then,
// and read again from the database when next asked for.
void fsdbSignalsForgetOnRollback(unsigned int spaceID)
{
    // Space ID 0 stands for no Space, so there are no cached items to drop.
    if (spaceID == 0)
        return;
    // Without a running transaction there is no rollback to wait for, so nothing is noted.
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !connection->isTransactionRunning())
        return;
    std::vector<unsigned int> &spaces = t_FsdbSignalsCachedSpaces;
    if (std::find(spaces.begin(), spaces.end(), spaceID) != spaces.end())
        return;
    // Only the first Space noted registers the two callbacks, and they cover those added later.
    // Changes in Spaces 3, 3 and 5 leave the list at 3 and 5 with one pair of callbacks. Both
    // callbacks empty the list, so the next transaction registers its own.
    const bool first = spaces.empty();
    spaces.push_back(spaceID);
    if (!first)
        return;
    // The lambda reads the thread's own list, so it has to run on the thread that registered it.
    // Swapping first leaves that list empty before the cache is called.
    connection->onRollback([] {
        std::vector<unsigned int> dropped;
        dropped.swap(t_FsdbSignalsCachedSpaces);
        if (CGuiItemCache *cache = CGuiItemCache::instance()) {
            for (unsigned int id : dropped)
                cache->invalidateSpace(id);
        }
    });
    // After a commit the cached rows match the database, so the Spaces are just forgotten.
    connection->onCommit([] { t_FsdbSignalsCachedSpaces.clear(); });
}

} // namespace

// The active phases plus the two unpurging ones, in which changes to files and inboxes are already
// reported. Reads m_Space without a check, so callers test it first.
bool CFSDBOperations::inListingPhase() const
{
    const CSpace::Phase phase = m_Space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS
        || phase == CSpace::P_UNPURGING_SPACE_IN_FS || phase == CSpace::P_UNPURGING_SPACE_FROM_BACKUP;
}

// Narrower than inListingPhase: versions, new file versions and purge signals are held back while
// a Space is being unpurged. Here too the caller must have checked m_Space.
bool CFSDBOperations::inActivePhase() const
{
    const CSpace::Phase phase = m_Space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// Updates the cache first and emits second, so a listener that turns to the cache does not meet
// the old row. The phase is tested before the entry, so an invalid entry is reported only in a
// listing phase.
void CFSDBOperations::signalPathChanged(const CDBFile &entry, ChangeInItemCache change)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inListingPhase())
        return;
    if (!entry.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // Without a cache the signal still goes out. Store hands over the row itself, while dropping
    // an item needs only its ID.
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        if (change == Store)
            cache->maybeStoreFile(entry);
        else
            cache->invalidateFile(entry.getID());
        // Needed for both kinds of change, because a dropped item may be read into the cache again
        // before the transaction ends.
        fsdbSignalsForgetOnRollback(m_Space->getSpaceID());
    }
    emit fileEntryChanged(entry);
}

// The list form of signalPathChanged, for a group of rows changed together, such as the entries of
// a name conflict.
void CFSDBOperations::signalFilesChanged(const CDBFileList &entries, ChangeInItemCache change)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inListingPhase())
        return;
    // One cache step for the whole list, then one signal per entry.
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        if (change == Store)
            cache->maybeStoreFiles(entries);
        else
            cache->invalidateFiles(entries);
        fsdbSignalsForgetOnRollback(m_Space->getSpaceID());
    }
    for (const CDBFile &f : entries) {
        // An invalid entry ends the loop. With the second of three invalid, one signal is sent,
        // though the cache was given the whole list.
        if (!f.isValid(true)) {
            kmPrintAssert("f.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        emit fileEntryChanged(f);
    }
}

// Works like signalPathChanged, but only in the active phases.
void CFSDBOperations::signalVersionChanged(const CDBVersion &version, ChangeInItemCache change)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inActivePhase())
        return;
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        if (change == Store)
            cache->maybeStoreVersion(version);
        else
            cache->invalidateVersion(version.getID());
        fsdbSignalsForgetOnRollback(m_Space->getSpaceID());
    }
    emit versionEntryChanged(version);
}

void CFSDBOperations::signalVersionsChanged(const QList<CDBVersion> &versions, ChangeInItemCache change)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inActivePhase())
        return;
    // Only Store is provided for lists; any other change leaves the cache untouched.
    if (change == Store) {
        if (CGuiItemCache *cache = CGuiItemCache::instance()) {
            cache->maybeStoreVersions(versions);
            fsdbSignalsForgetOnRollback(m_Space->getSpaceID());
        }
    } else {
        // No caller drops a list of versions; the signals still go out.
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    }
    for (const CDBVersion &v : versions) {
        // As with files, the first invalid version ends the signals; those before it have been
        // sent.
        if (!v.isValid(true)) {
            kmPrintAssert("v.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        emit versionEntryChanged(v);
    }
}

// Needs no m_Space and tests no phase: the Space ID for the rollback note comes from the version
// itself. Two signals follow, the general one for a changed version and the one for its archived
// state.
void CFSDBOperations::signalVersionArchivedChanged(CDBVersion version)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        cache->maybeStoreVersion(version);
        fsdbSignalsForgetOnRollback(version.getSpaceID());
    }
    emit versionEntryChanged(version);
    emit versionArchivedChanged(version);
}

// Only announces the version and leaves the cache alone, so the changed rows have to be signalled
// through the other functions.
void CFSDBOperations::signalNewFileVersionReceived(const CDBFile &file, const CDBVersion &version)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inActivePhase())
        return;
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    emit newFileVersionReceived(file, version);
}

void CFSDBOperations::signalInboxChanged(
    const CDBInbox &inbox, const CDBFile &inboxDir, ChangeInItemCache change)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inListingPhase())
        return;
    if (!inbox.isValid(true)) {
        kmPrintAssert("inbox.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The inbox is cached and signalled together with its folder, so both must be valid before
    // either step.
    if (!inboxDir.isValid(true) || !inboxDir.isDirectory()) {
        kmPrintAssert("file.isValid() && file.isDirectory()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        if (change == Store)
            cache->maybeStoreInbox(inbox, inboxDir);
        else
            cache->invalidateInbox(inbox, inboxDir);
        fsdbSignalsForgetOnRollback(m_Space->getSpaceID());
    }
    emit inboxEntryChanged(inbox, inboxDir);
}

// Takes the row before and after a change, with CDBFile::s_Empty for a side that does not exist. A
// rename outside the trash has equal trash states and sends nothing; trashing a file, or a new row
// compared with s_Empty, does.
void CFSDBOperations::signalTrashContentChanged(const CDBFile &before, const CDBFile &after)
{
    // An entry that appeared or vanished, or entered or left the trash.
    const bool changed = before == CDBFile::s_Empty || after == CDBFile::s_Empty
        || before.isTrashed() != after.isTrashed();
    if (!changed)
        return;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!inListingPhase())
        return;
    emit trashContentChanged(m_Space->getSpaceID());
}

// Makes the shared checks for the two purge signals and builds the full path. On false, path is
// left as it was and the caller must not emit.
bool CFSDBOperations::purgeSignalPath(const CDBFile &entry, bool virtualRoot, CPath &path) const
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!inActivePhase())
        return false;
    if (!entry.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    path = virtualRoot ? m_Space->getVirtualSpaceRoot() : m_Space->getSpaceRoot();
    path.append(CPath(entry.getPath()));
    path.append(CPath(entry.getName()));
    return true;
}

// Reports the place below the real Space root, where the purged file was.
void CFSDBOperations::signalFilePurged(const CDBFile &entry)
{
    CPath path;
    if (purgeSignalPath(entry, false, path))
        emit filePurged(entry, path);
}

// Uses the virtual root, unlike signalFilePurged, so the two signals for one entry can carry
// different paths.
void CFSDBOperations::signalFileUnpurged(const CDBFile &entry)
{
    CPath path;
    if (purgeSignalPath(entry, true, path))
        emit fileUnpurged(entry, path);
}

// This and the two functions below pass on the given Space ID without looking at m_Space or the
// phase, so they also work on an object that has no Space set.
void CFSDBOperations::signalFileDelayed(quint32 spaceID, QString path, QString name, bool isDir,
    bool trashed, CDelayedEventManager::FileDelayType delayType)
{
    emit fileDelayed(spaceID, path, name, isDir, trashed, delayType);
}

void CFSDBOperations::signalFileUndelayed(quint32 spaceID, QString path, QString name, bool isDir,
    bool trashed, CDelayedEventManager::FileDelayType delayType)
{
    emit fileUndelayed(spaceID, path, name, isDir, trashed, delayType);
}

// One signal covers the whole Space for the given delay type; cleanupFSEvents uses it once the
// stored events are deleted.
void CFSDBOperations::signalFileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType)
{
    emit fileAllUndelayed(spaceID, delayType);
}
