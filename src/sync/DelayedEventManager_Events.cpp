/*
 * Holds back incoming Space events that touch a file or place already waiting, and lets them go
 * again. hasToBeDelayed answers from the delay model; add moves an event from the incoming queue
 * to the delayed rows, one row per delay group; update refreshes the shown reason and place;
 * remove deletes an event's rows and gives its group references back. add and remove change the
 * database in a transaction first and the model only after the commit, so a failed commit leaves
 * the model's references untouched. The model is reached under m_Mutex, taken after the database
 * lock or the start of the transaction.
 */
#include "sync/DelayedEventManager.h"

#include <algorithm>

#include <QDateTime>
#include <QMutexLocker>

#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/ReadWriteLock.h"
#include "sync/DelayedEventManagerPrivate.h"

// Which keys an event touches, by type (the same rules for all four
// operations):
//
//   6, 7  file global ID, event key             "Unable to create file/version"
//   8     file global ID (source key), target   "Unable to move file"
//   9, 10 file of the version                   "Unable to delete file version" /
//                                               "Unable to set current file version"
//   11    file global ID                        "Unable to set permissions/attributes"
//   13    event key                             "Unable to create directory"
//   14    source key, target key                "Unable to move directory"
//
// The key of a file global ID is its row's place when the row is valid,
// else the place its delay group remembers.

namespace {

// Builds what the user is told for an event type. add and update call it after their own switch
// has turned away other types, so the default branch, with an empty reason, is not reached from
// them. refCount stays 0 here, since the references are kept by the model.
CDelayInfo delayedEventsInfo(CEventType::EventType type)
{
    CDelayInfo info;
    switch (type) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion:
        info.reason = QStringLiteral("Unable to create file/version");
        break;
    case CEventType::ET_MoveFile:
        info.reason = QStringLiteral("Unable to move file");
        break;
    case CEventType::ET_DeleteFileVersion:
        info.reason = QStringLiteral("Unable to delete file version");
        break;
    case CEventType::ET_SetCurrentFileVersion:
        info.reason = QStringLiteral("Unable to set current file version");
        break;
    case CEventType::ET_SetFileData:
        info.reason = QStringLiteral("Unable to set permissions/attributes");
        break;
    case CEventType::ET_CreateDirectory:
        info.isDir = true;
        info.reason = QStringLiteral("Unable to create directory");
        break;
    case CEventType::ET_MoveDirectory:
        info.isDir = true;
        info.reason = QStringLiteral("Unable to move directory");
        break;
    default:
        break;
    }
    return info;
}

// The trash flag is part of the key, so a trashed row and a live one with the same path and name
// give different keys.
CPathKey delayedEventsRowKey(const CDBFile &file)
{
    return CPathKey(file.getPath(), file.getName(), file.isTrashed());
}

// The row's key when the row is valid, else the key of the file's group.
CPathKey delayedEventsFileKey(
    const CDelayedEventManagerPrivate &d, const CDBFile &file, const QByteArray &fileGlobalID)
{
    // The row wins because it shows where the file is now. A file whose creation is still held
    // back has no valid row, and then the place kept with its delay group is the one to use.
    if (file.isValid(true))
        return delayedEventsRowKey(file);
    return d.getPathKeyByGlobalID(fileGlobalID);
}

// An empty new path or name keeps the source's.
CPathKey delayedEventsTargetKey(const CPathKey &source, const QString &newPath, const QString &newName, bool trashed)
{
    // The trash flag comes from the caller and is not inherited from the source. With source (/a,
    // x, not trashed), a new path /b and an empty name give (/b, x). With both empty and trashed
    // true the result is (/a, x, trashed), which is a different place from the source.
    return CPathKey(newPath.isEmpty() ? source.path : newPath, newName.isEmpty() ? source.name : newName, trashed);
}

// The file a version event concerns: the row that holds the version, else
// the one the version lookup names (a version whose creation is held back).
// False after the assertion "ok" when a query failed.
bool delayedEventsVersionFile(const CDelayedEventManagerPrivate &d, const QByteArray &versionGlobalID,
    QByteArray &fileGlobalID, CPathKey &key)
{
    // True means that the queries worked, not that a file was found. When neither a row nor a
    // lookup knows the version, fileGlobalID comes back empty and key is invalid, and the caller
    // has to cope with both.
    bool ok = false;
    CDBFile file = CDBFile::getEntryByVersionGlobalID(versionGlobalID, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (file.isValid(true)) {
        fileGlobalID = file.getGlobalID();
        key = delayedEventsRowKey(file);
        return true;
    }
    // The lookup gives only the file's ID. Its row is then queried as well, because the file may
    // exist with older versions while just this version is held back; in that case the row's place
    // is used before the group's.
    fileGlobalID = d.getFileGlobalID(versionGlobalID);
    if (!fileGlobalID.isEmpty()) {
        file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    key = fileGlobalID.isEmpty() ? CPathKey() : delayedEventsFileKey(d, file, fileGlobalID);
    return true;
}

QByteArray delayedEventsVersionGlobalID(CEvent &ev)
{
    // Call this for the two version event types only: whatever is not a deletion is read as a
    // set-current event. The callers reach it from the case labels of those two types.
    return ev.getEventType() == CEventType::ET_DeleteFileVersion
        ? ev.m_DeleteFileVersionEvent.getVersionGlobalID()
        : ev.m_SetCurrentFileVersionEvent.getVersionGlobalID();
}

bool delayedEventsCheck(CEvent &ev, bool global)
{
    // With global set, the type must also be a global event type. hasToBeDelayed, add and update
    // ask for that; remove does not, so it accepts a valid event of another type too.
    if (!ev.isValid()) {
        KM_CRITICAL << "invalid event" << CEventType::eventTypeToString(ev.getEventType());
        return false;
    }
    if (global && !CEventType::isGlobalEventType(ev.getEventType())) {
        kmPrintAssert("ev.isGlobalEventType(ev.getEventType())", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

void delayedEventsUnexpected(CEvent &ev)
{
    // Only reports. It does not stop the caller, which must return by itself afterwards.
    KM_CRITICAL << "unexpected event type" << CEventType::eventTypeToString(ev.getEventType());
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
}

} // namespace

// ---- hasToBeDelayed ---------------------------------------------------------

bool CDelayedEventManager::hasToBeDelayed(CEvent &ev)
{
    // A rejected event gives the same false as one that need not wait; only the log tells them
    // apart.
    if (!delayedEventsCheck(ev, true))
        return false;
    // The database lock first, as everywhere: a reset holds it when it
    // comes here.
    CWriteLocker database(&CDBConnection::databaseLock());
    QMutexLocker locker(&m_Mutex);
    bool ok = false;

    switch (ev.getEventType()) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion: {
        const CCreateFileVersionEvent &e = ev.m_CreateFileVersionEvent;
        // Either match is enough. With event 7 held for F at /a/x, a further version of F waits by
        // its global ID even under another path, and a different file created at /a/x waits by the
        // place.
        return d->isDelayed(e.getFileGlobalID(), nullptr)
            || d->isDelayed(CPathKey(e.getPath(), e.getName(), e.isTrashed()), nullptr);
    }
    case CEventType::ET_MoveFile: {
        const CMoveFileEvent &e = ev.m_MoveFileEvent;
        // A file whose earlier events are held back waits without its row:
        // the row may not exist before they are applied.
        if (d->isDelayed(e.getFileGlobalID(), nullptr))
            return true;
        // From here on the file has no held events, so its row is expected to exist; it supplies
        // the path or name that the event leaves empty.
        const CDBFile fileEntry = CDBFile::getEntryByGlobalID(e.getFileGlobalID(), &ok);
        if (!(ok && fileEntry.isValid(true))) {
            kmPrintAssert("(ok && fileEntry.isValid())", __FILE__, __LINE__, nullptr);
            return false;
        }
        // Only the target is tested as a place, the source side having been covered by the file's
        // global ID. If F at /a/x moves to path /b with no new name, the key tested is (/b, x).
        return d->isDelayed(
            delayedEventsTargetKey(delayedEventsRowKey(fileEntry), e.getNewPath(), e.getNewName(), e.isTargetTrashed()),
            nullptr);
    }
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion: {
        const QByteArray versionGlobalID = delayedEventsVersionGlobalID(ev);
        const CDBFile file = CDBFile::getEntryByVersionGlobalID(versionGlobalID, &ok);
        // A valid row settles the answer by its file alone, and the version lookup below is not
        // consulted.
        if (ok && file.isValid(true))
            return d->isDelayed(file.getGlobalID(), nullptr);
        // A version whose creation is held back has no row yet, only the
        // lookup its creation left.
        if (ok && !versionGlobalID.isEmpty()) {
            const QByteArray fileGlobalID = d->m_VersionLookUps.value(versionGlobalID);
            if (!fileGlobalID.isEmpty() && d->isDelayed(fileGlobalID, nullptr))
                return true;
        }
        // An unknown version is reported only for a set-current event. For a deletion the answer
        // is a quiet false.
        if (ev.getEventType() == CEventType::ET_SetCurrentFileVersion)
            kmPrintAssert("(ok && file.isValid())", __FILE__, __LINE__, nullptr);
        return false;
    }
    case CEventType::ET_SetFileData:
        return d->isDelayed(ev.m_SetFileDataEvent.getFileGlobalID(), nullptr);
    case CEventType::ET_CreateDirectory: {
        const CCreateDirectoryEvent &e = ev.m_CreateDirectoryEvent;
        return d->isDelayed(CPathKey(e.getPath(), e.getName(), e.isTrashed()), nullptr);
    }
    case CEventType::ET_MoveDirectory: {
        const CMoveDirectoryEvent &e = ev.m_MoveDirectoryEvent;
        // Both ends count: a directory cannot be moved while events wait on its source place, nor
        // onto a target place that has events waiting.
        const CPathKey source(e.getPath(), e.getName(), e.isSourceTrashed());
        return d->isDelayed(source, nullptr)
            || d->isDelayed(
                delayedEventsTargetKey(source, e.getNewPath(), e.getNewName(), e.isTargetTrashed()), nullptr);
    }
    // These types are logged as unexpected, while other types without a case get false without a
    // message.
    case CEventType::ET_SetVersionData:
    case CEventType::ET_CreateSnapshot:
    case CEventType::ET_DeleteSnapshot:
        delayedEventsUnexpected(ev);
        return false;
    default:
        return false;
    }
}

// ---- add --------------------------------------------------------------------

bool CDelayedEventManager::add(CEvent &ev)
{
    if (!delayedEventsCheck(ev, true))
        return false;
    const unsigned int eventID = ev.m_Header.getEventID();
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    QMutexLocker locker(&m_Mutex);
    CDBAPI api;

    // Looks for rows that already hold this event, by the ID it had in the incoming queue. Adding
    // it a second time would insert its rows again and count its references twice, so a repeat
    // only loses its incoming copy and leaves the model alone.
    CDBQuery held = api.getEventDelayedByOriginalEventIDAsc(eventID);
    if (!held.isActive())
        return false;
    if (held.getRows() > 0) {
        KM_CRITICAL << "event is already delayed" << ev.toString();
        // The incoming copy goes; a deletion that did not happen is not
        // reported as done, so the caller tries again.
        if (!api.deleteEventIn(eventID)) {
            KM_CRITICAL << "deleteEventIn failed";
            return false;
        }
        return guard.commit();
    }

    // The groups are only collected here, keyed by file and by place, and reach the model after
    // the commit. QHash::insert replaces an equal key, so a directory move whose source and target
    // are the same place ends with one entry and one reference.
    QHash<QByteArray, CGlobalIDGroup> globalIDGroups;
    QHash<CPathKey, CPathGroup> pathGroups;
    QHash<QByteArray, QByteArray> versionLookUps;
    // The key is passed by reference because getGlobalIDGroup may set it to the place of the
    // stored group. Callers that still need their own key afterwards must pass a copy. An invalid
    // group is left out, and the result says so.
    const auto takeGlobalIDGroup = [&](const QByteArray &fileGlobalID, CPathKey &key) {
        const CGlobalIDGroup group = d->getGlobalIDGroup(fileGlobalID, key);
        if (group.isValid())
            globalIDGroups.insert(fileGlobalID, group);
        return group.isValid();
    };
    const auto takePathGroup = [&](const CPathKey &key) {
        const CPathGroup group = d->getPathGroup(key);
        if (group.isValid())
            pathGroups.insert(key, group);
    };
    bool ok = false;

    switch (ev.getEventType()) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion: {
        const CCreateFileVersionEvent &e = ev.m_CreateFileVersionEvent;
        const QByteArray fileGlobalID = e.getFileGlobalID();
        CPathKey key(e.getPath(), e.getName(), e.isTrashed());
        // The lookup lets a later event on this version find its file while the version has no
        // row: hasToBeDelayed and delayedEventsVersionFile both fall back on it. It is recorded
        // only together with a valid group for the file.
        if (takeGlobalIDGroup(fileGlobalID, key))
            versionLookUps.insert(e.getVersionGlobalID(), fileGlobalID);
        // Runs after takeGlobalIDGroup on purpose or not at all: the path group is taken for the
        // key as that call leaves it.
        takePathGroup(key);
        break;
    }
    case CEventType::ET_MoveFile: {
        const CMoveFileEvent &e = ev.m_MoveFileEvent;
        const QByteArray fileGlobalID = e.getFileGlobalID();
        const CDBFile file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        const CPathKey source = delayedEventsFileKey(*d, file, fileGlobalID);
        // A copy, because takeGlobalIDGroup may change the key it is given, and the target below
        // must be built from the source as found.
        CPathKey groupKey = source;
        takeGlobalIDGroup(fileGlobalID, groupKey);
        takePathGroup(delayedEventsTargetKey(source, e.getNewPath(), e.getNewName(), e.isTargetTrashed()));
        break;
    }
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion: {
        const QByteArray versionGlobalID = delayedEventsVersionGlobalID(ev);
        QByteArray fileGlobalID;
        CPathKey key;
        // Only a failed query ends here. A version whose file is unknown goes on with an empty ID,
        // and if that yields no valid group the empty list check further down refuses the event.
        if (!delayedEventsVersionFile(*d, versionGlobalID, fileGlobalID, key))
            return false;
        if (takeGlobalIDGroup(fileGlobalID, key))
            versionLookUps.insert(versionGlobalID, fileGlobalID);
        break;
    }
    case CEventType::ET_SetFileData: {
        const QByteArray fileGlobalID = ev.m_SetFileDataEvent.getFileGlobalID();
        const CDBFile file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        CPathKey key = delayedEventsFileKey(*d, file, fileGlobalID);
        takeGlobalIDGroup(fileGlobalID, key);
        break;
    }
    case CEventType::ET_CreateDirectory: {
        const CCreateDirectoryEvent &e = ev.m_CreateDirectoryEvent;
        takePathGroup(CPathKey(e.getPath(), e.getName(), e.isTrashed()));
        break;
    }
    case CEventType::ET_MoveDirectory: {
        const CMoveDirectoryEvent &e = ev.m_MoveDirectoryEvent;
        const CPathKey source(e.getPath(), e.getName(), e.isSourceTrashed());
        // Directories have no global ID group in this model, so the move is tied to its two
        // places. remove later gives both references back through the stored group IDs.
        takePathGroup(source);
        takePathGroup(delayedEventsTargetKey(source, e.getNewPath(), e.getNewName(), e.isTargetTrashed()));
        break;
    }
    default:
        delayedEventsUnexpected(ev);
        return false;
    }
    const CDelayInfo info = delayedEventsInfo(ev.getEventType());

    // Merges both kinds of group into one ascending list without repeats, so that each group gets
    // exactly one row. Event 9 of the model's example joins groups 1 and 3 and therefore gets two
    // rows.
    QList<unsigned int> delayGroupIDs;
    for (const CGlobalIDGroup &group : qAsConst(globalIDGroups))
        delayGroupIDs << group.delayGroupID;
    for (const CPathGroup &group : qAsConst(pathGroups))
        delayGroupIDs << group.delayGroupID;
    std::sort(delayGroupIDs.begin(), delayGroupIDs.end());
    delayGroupIDs.erase(std::unique(delayGroupIDs.begin(), delayGroupIDs.end()), delayGroupIDs.end());
    if (delayGroupIDs.isEmpty()) {
        kmPrintAssert("!delayGroupIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        // Without a group the event would leave the incoming queue for
        // nowhere: it stays where it is.
        return false;
    }

    // Serialized once: every row carries the same bytes and the same original event ID, and
    // differs in its delay group. That shared ID is how remove finds all the rows from any one of
    // them.
    const QByteArray stored = ev.storeForDB();
    for (const unsigned int delayGroupID : qAsConst(delayGroupIDs)) {
        unsigned int rowID = 0;
        if (!api.insertEventDelayed(d->m_SpaceID, stored, eventID, delayGroupID, rowID)) {
            KM_CRITICAL << "insertEventDelayed failed";
            return false;
        }
    }
    // Belongs to the same transaction as the inserts, so the event moves from one queue to the
    // other as a whole.
    if (!api.deleteEventIn(eventID)) {
        KM_CRITICAL << "deleteEventIn failed";
        return false;
    }
    // The model follows only after the commit, since it must not count references for rows that
    // were not stored. m_Mutex is held until the return, so no other call that takes it can see
    // the rows without their references.
    if (!guard.commit())
        return false;

    // Both calls run before either result is tested, so a failure among the files does not keep
    // the places from being referenced. A false from here on comes with the rows already
    // committed.
    const bool globalIDsReferenced = d->refGlobalIDGroups(globalIDGroups, versionLookUps, info);
    const bool pathsReferenced = d->refPathGroups(pathGroups, info);
    if (!globalIDsReferenced || !pathsReferenced) {
        KM_CRITICAL << "failed to delay event" << ev.toString();
        return false;
    }
    return true;
}

// ---- update -----------------------------------------------------------------

bool CDelayedEventManager::update(CEvent &ev)
{
    if (!delayedEventsCheck(ev, true))
        return false;
    // No transaction is used, as only the model changes here. The database lock is still taken,
    // and before the mutex, because the file rows are read below.
    CWriteLocker database(&CDBConnection::databaseLock());
    QMutexLocker locker(&m_Mutex);

    QList<QPair<QByteArray, CPathKey>> files;
    QList<CPathKey> places;
    bool ok = false;

    switch (ev.getEventType()) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion: {
        const CCreateFileVersionEvent &e = ev.m_CreateFileVersionEvent;
        const QByteArray fileGlobalID = e.getFileGlobalID();
        const CDBFile file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // Without a valid row the place comes from the event itself, not from the group as for the
        // other file events: a creation names its own place.
        files << qMakePair(fileGlobalID,
            file.isValid(true) ? delayedEventsRowKey(file) : CPathKey(e.getPath(), e.getName(), e.isTrashed()));
        break;
    }
    case CEventType::ET_MoveFile: {
        const CMoveFileEvent &e = ev.m_MoveFileEvent;
        const QByteArray fileGlobalID = e.getFileGlobalID();
        const CDBFile file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        const CPathKey source = delayedEventsFileKey(*d, file, fileGlobalID);
        // The file entry refreshes the group at the source, and the target is refreshed as a place
        // of its own, matching the two groups that add takes for a move.
        files << qMakePair(fileGlobalID, source);
        places << delayedEventsTargetKey(source, e.getNewPath(), e.getNewName(), e.isTargetTrashed());
        break;
    }
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion: {
        QByteArray fileGlobalID;
        CPathKey key;
        if (!delayedEventsVersionFile(*d, delayedEventsVersionGlobalID(ev), fileGlobalID, key))
            return false;
        files << qMakePair(fileGlobalID, key);
        break;
    }
    case CEventType::ET_SetFileData: {
        const QByteArray fileGlobalID = ev.m_SetFileDataEvent.getFileGlobalID();
        const CDBFile file = CDBFile::getEntryByGlobalID(fileGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        files << qMakePair(fileGlobalID, delayedEventsFileKey(*d, file, fileGlobalID));
        break;
    }
    case CEventType::ET_CreateDirectory: {
        const CCreateDirectoryEvent &e = ev.m_CreateDirectoryEvent;
        places << CPathKey(e.getPath(), e.getName(), e.isTrashed());
        break;
    }
    case CEventType::ET_MoveDirectory: {
        const CMoveDirectoryEvent &e = ev.m_MoveDirectoryEvent;
        const CPathKey source(e.getPath(), e.getName(), e.isSourceTrashed());
        places << source << delayedEventsTargetKey(source, e.getNewPath(), e.getNewName(), e.isTargetTrashed());
        break;
    }
    default:
        delayedEventsUnexpected(ev);
        return false;
    }
    const CDelayInfo info = delayedEventsInfo(ev.getEventType());

    // The call stands before "&& all" so that it is always made. Written the other way round, the
    // first failure would short-circuit the rest and leave their infos stale.
    bool all = true;
    for (const auto &file : qAsConst(files))
        all = d->updateGlobalIDGroup(file.first, file.second, info) && all;
    for (const CPathKey &place : qAsConst(places))
        all = d->updateDelayInfo(place, info) && all;
    if (!all) {
        KM_CRITICAL << "failed to update delayed event infos" << ev.toString();
        return false;
    }
    return true;
}

// ---- remove -----------------------------------------------------------------

bool CDelayedEventManager::remove(CEvent &ev, QSet<long long> &changedDays)
{
    if (!delayedEventsCheck(ev, false))
        return false;
    // Checked before anything is begun, so a Space that has gone leaves both the rows and the
    // model as they were.
    if (!d->m_Space.isAttached()) {
        kmPrintAssert("d->m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = d->m_SpaceID;
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    QMutexLocker locker(&m_Mutex);
    CDBAPI api;

    // Days are handed out only once the transaction stands.
    QSet<long long> days;
    const unsigned int logID = ev.m_Header.getLogID();
    // Log entries are touched only when the event has a log ID and is this Space's own event read
    // back; for others days stays empty.
    if (logID != 0 && ev.m_Header.isOwnReadBackEvent(spaceID)) {
        bool ok = false;
        // Read before updateLogSynchronized, so the days below are taken from the timestamps as
        // they stood before that call.
        const QList<CDBLog> entries = CDBLog::getEntriesByIDOrParentID(logID, &ok);
        if (!ok)
            return false;
        // Date and time are both taken in UTC, the date as a Julian day and the time as
        // milliseconds since midnight: 00:10 gives 600000. An invalid time gives 0.
        const QDateTime stamp = ev.getEventTimeStamp().toUTC();
        const long long date = stamp.date().toJulianDay();
        const unsigned int time = stamp.time().isValid() ? uint(stamp.time().msecsSinceStartOfDay()) : 0;
        if (!api.updateLogSynchronized(logID, date, time))
            return false;
        for (const CDBLog &entry : entries) {
            // Collects the days, in UTC, on which entries stood apart from the event's own day. An
            // entry at 23:50 on day N with an event at 00:10 on day N+1 adds N. The event's day
            // itself is not reported.
            const long long day = entry.getTimestamp().toUTC().date().toJulianDay();
            if (day != date)
                days.insert(day);
        }
    }

    // Here the header's ID is that of a delayed row, not the incoming ID that add stored. The row
    // is read to get from the one to the other.
    const unsigned int eventID = ev.m_Header.getEventID();
    CDBQuery row = api.getEventDelayed(eventID);
    if (!row.isActive())
        return false;
    if (!row.checkRows(CDBQuery::ZeroOrOne)) {
        kmPrintAssert("query.checkRows(CDBQuery::ZeroOrOne)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!row.next()) {
        KM_CRITICAL << "delayed event not found" << ev.toString();
        return false;
    }
    const unsigned int originalEventID = row.valueAsUInt(QStringLiteral("OriginalEventID"), nullptr, true);
    if (originalEventID == 0) {
        kmPrintAssert("(originalEventID > 0)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Must come before the deletion, since the rows are the only record used here of which groups
    // the event joined.
    const QList<unsigned int> delayGroupIDs = api.getDelayGroupIDsByOriginalEventIDAsc(originalEventID);
    if (delayGroupIDs.isEmpty()) {
        kmPrintAssert("!delayGroupIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Deletes the event's rows in every group, not just the one looked up. For event 9 the rows of
    // groups 1 and 3 go together.
    if (!api.deleteEventDelayedByOriginalEventID(originalEventID)) {
        KM_CRITICAL << "deleteEventDelayedByOriginalEventID failed." << originalEventID;
        KM_CRITICAL << ev.toString();
        return false;
    }
    if (!guard.commit())
        return false;
    changedDays.unite(days);

    // Gives back one reference per group listed, and by the model's rules a place is announced
    // undelayed when its last one goes. In the model's example, removing event 9 leaves /a/x with
    // two references and /b/y with none, so only /b/y is released.
    if (!d->derefDelayGroups(delayGroupIDs)) {
        KM_CRITICAL << "failed to undelay event" << ev.toString();
        return false;
    }
    return true;
}
