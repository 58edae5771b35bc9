// Entries the local disk cannot hold: names equal but for case in one
// folder, and names or paths the file system refuses. They stay in the
// database and the listings but are kept off the disk (made virtual); no
// entry is ever renamed to resolve a conflict. Also the report of a disk
// that contradicts the database, which makes the Space scan itself.

#include "sync/FSDBOperations.h"

#include "core/Space.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// "." and "..": never a name of its own on disk, and a path through them
// leaves its folder.
bool fsdbNameConflictsIsDotName(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..");
}

} // namespace

bool CFSDBOperations::insertNameConflictLog(
    int logType, const CDBLog &causeLog, const CDBFile &given, const CDBFile &flagged)
{
    // Only a change read from the Space's log with its own entry is
    // recorded: the members see the conflict once, from the change that made it.
    if (!m_Event.isValid() || !m_Event.m_Header.isLogEvent() || !causeLog.isValid(true))
        return true;
    CDBLog entry;
    entry.setType(CDBLogType::LogType(logType));
    entry.setTimestampDouble(causeLog.getTimestampDouble());
    entry.setFlags(causeLog.getFlags() & CDBLogFlags::LF_Synchronized);
    entry.setSpaceID(causeLog.getSpaceID());
    entry.setUserID(causeLog.getUserID());
    entry.setDeviceID(causeLog.getDeviceID());
    entry.setAddressID(causeLog.getAddressID());
    entry.setParentLogID(causeLog.getID());
    entry.addMeta(CDBLogMetaType::LMT_FileID, given.getID());
    if (logType == CDBLogType::LT_FileNameConflict)
        entry.addMeta(CDBLogMetaType::LMT_ConflictedFileID, flagged.getID());
    entry.setDetailString(0, flagged.getPath());
    entry.setDetailString(1, flagged.getName());
    return entry.insert();
}

bool CFSDBOperations::checkAndHandleNameConflict(CDBFile &entry, const CDBLog &causeLog)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!entry.isValid(false)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The entry's folder, and in it the visible, untrashed entries of the
    // same name when case is ignored (the entry itself among them).
    CPath place(entry.getPath());
    place.append(CPath(entry.getName()));
    const CPath folder = place.parent();
    bool ok = true;
    CDBFileList found = CDBFile::listEntriesAsc(entry.getSpaceID(), folder.dbPathAndName(), QString(),
        CDBFileFlag::VisibleEntriesNotTrashed, false, CDBFile::FC_None, entry.getName(), CDBGlobal::Exact,
        Qt::CaseInsensitive, &ok);
    if (!ok)
        found.clear();
    if (found.isEmpty())
        KM_FSDB_RETURN(Skip);

    if (found.size() == 1) {
        // No conflict, or it is gone.
        CDBFile only = found.first();
        if (!clearNameConflict(only, true, causeLog))
            return false;
        if (only.getID() == entry.getID())
            entry = only;
        KM_FSDB_RETURN(Success);
    }

    KM_WARNING << "name conflict detected:" << entry.toString();
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    CDBFileList changed;
    for (CDBFile &other : found) {
        const CDBFile before = other;
        if (!setNameConflict(other, other.getID() != entry.getID()))
            return false;
        if (other.getID() == entry.getID())
            entry = other;
        if (other.getFlags() != before.getFlags()) {
            changed.append(other);
            const bool logged = insertNameConflictLog(CDBLogType::LT_FileNameConflict, causeLog, entry, other);
            if (!logged) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
        }
    }
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    signalFilesChanged(changed, Store);

    // One of the group stays on disk.
    CDBFile chosen = getDevirtualizeCandidate(found);
    if (!chosen.isValid(false)) {
        kmPrintAssert("toDevirtualize.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!virtualizeOrDevirtualize(chosen, false))
        return false;
    if (chosen.getID() == entry.getID())
        entry = chosen;
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::setNameConflict(CDBFile &entry, bool virtualize)
{
    if (!entry.isValid(false)) {
        kmPrintAssert("path.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!entry.testFlag(CDBFileFlag::NameConflict)) {
        entry.setFlag(CDBFileFlag::NameConflict, true);
        if (!CDBFileFlag().isValid(entry.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(path.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!entry.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
    }
    if (virtualize && !entry.testFlag(CDBFileFlag::Virtual))
        return virtualizeOrDevirtualize(entry, true);
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::clearNameConflict(CDBFile &entry, bool devirtualize, const CDBLog &causeLog)
{
    if (!entry.isValid(false)) {
        kmPrintAssert("path.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (entry.testFlag(CDBFileFlag::NameConflict)) {
        entry.setFlag(CDBFileFlag::NameConflict, false);
        if (!CDBFileFlag().isValid(entry.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(path.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!entry.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!insertNameConflictLog(CDBLogType::LT_FileNameConflictResolved, causeLog, entry, entry)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        signalPathChanged(entry, Store);
    }
    if (devirtualize)
        return virtualizeOrDevirtualize(entry, false);
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::isPathTooLong(const QString &path, const QString &name, bool isDirectory) const
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return true;
    }
    CPath place = m_Space->getSpaceRoot();
    place.append(CPath(path));
    place.append(CPath(name));
    return place.isTooLong(isDirectory);
}

bool CFSDBOperations::isPathOrFileNameInvalid(const QString &path, const QString &name)
{
    // The Space root itself.
    if (path.isEmpty() && name == QLatin1String("/"))
        return false;
    if (name.isEmpty() || fsdbNameConflictsIsDotName(name))
        return true;
    // On the text as given: a CPath would already have resolved them.
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (fsdbNameConflictsIsDotName(component))
            return true;
    }
    return CPath(path).isInvalid(false) || CPath::isFileNameInvalid(name, false);
}

void CFSDBOperations::checkAndCorrectPathInvalid(CDBFile &entry)
{
    CDBFileFlag::Flags flags = entry.getFlags();
    if (flags.testFlag(CDBFileFlag::Trashed)) {
        flags &= ~CDBFileFlag::Flags(CDBFileFlag::NameConflict | CDBFileFlag::Virtual | CDBFileFlag::InvalidPathName);
    } else if (isPathTooLong(entry.getPath(), entry.getName(), entry.isDirectory())
        || isPathOrFileNameInvalid(entry.getPath(), entry.getName())) {
        flags |= CDBFileFlag::Flags(CDBFileFlag::InvalidPathName | CDBFileFlag::Virtual);
    } else {
        // Virtual stays until the entry is made real again.
        flags &= ~CDBFileFlag::Flags(CDBFileFlag::InvalidPathName);
    }
    if (flags != entry.getFlags())
        entry.setFlags(flags);
}

bool CFSDBOperations::checkPathInvalidAndUpdateDB(CDBFile &entry)
{
    if (!entry.isValid(false)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    checkAndCorrectPathInvalid(entry);
    if (entry.getID() != 0) {
        // Not on disk any more.
        if (entry.testFlag(CDBFileFlag::InvalidPathName))
            entry.setCurrentVersionIDInFS(0);
        if (!entry.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        signalPathChanged(entry, Store);
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::setRescanErrorAndTriggerScan(const CPath &path, CRescanErrorInfo::Error error)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!m_Task) {
        kmPrintAssert("m_Task", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const QByteArray hash = m_Event.isValid() ? m_Event.hashEvent() : QByteArray();
    m_Space->setRescanError(CRescanErrorInfo(path, hash, error, m_Task));
    // The caller ends its own operation with Rescan or Delay.
    KM_FSDB_RETURN(Success);
}
