/*
 * Handles two kinds of event that change properties of an existing file row: one sets attributes
 * and permissions, the other the document date and delete blocker. Both handlers look the row up
 * by its global ID, change it in memory, then write the row, an activity entry for changes not
 * made here, and the forwarded event inside one transaction. Only the first touches the folder
 * copy. The outcome travels in m_Status next to the bool result, so after a failed lookup a
 * handler must read m_Status to tell a skipped event from an error.
 */
#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// Properties of an entry that leave its versions alone: attributes and
// permissions (also given to the folder copy, before the database, so that
// a copy that cannot take them leaves the row as it was), and the document
// date and delete blocker of Spaces with data retention.

namespace {

// Drops the incoming user bits and derives them from the owner bits, one hex digit lower; group
// and other bits stay. For example 0x6144 becomes 0x6044 | 0x0600 = 0x6644.
QFileDevice::Permissions synchronizerFileDataPermissions(QFileDevice::Permissions permissions)
{
    const int value = int(permissions);
    return QFileDevice::Permissions((value & 0x7077) | ((value >> 4) & 0x700));
}

// Clears the user bits, which are only derived from the owner bits, so that they never count as a
// change: 0x6644 and 0x6044 both give 0x6044.
QFileDevice::Permissions synchronizerFileDataMasked(QFileDevice::Permissions permissions)
{
    return QFileDevice::Permissions(int(permissions) & 0x7077);
}

} // namespace

// Fills file from the row with this global ID. False means the caller must stop, for two different
// reasons: a failed query or an invalid row ends in Error, a missing row in Skip.
bool CSynchronizer::loadEventFile(const QByteArray &globalID, CDBFile &file, const char *invalidAssertion)
{
    bool ok = false;
    file = CDBFile::getEntryByGlobalID(globalID, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file == CDBFile::s_Empty) {
        // Skip is set by hand because the result must still be false here: the caller has no file
        // to work on. Callers turn it into their own result with m_Status == Skip.
        const CContext context(__FILE__, __func__, __LINE__);
        exitProcessing(Skip, context);
        return false;
    }
    if (!file.isValid(true)) {
        kmPrintAssert(invalidAssertion, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return true;
}

// Last step of both handlers; expects a begun transaction that already holds the row and its
// activity entry. The event is forwarded before the commit, so a failure there leaves the change
// uncommitted, and the path is signalled only once the new values are committed.
bool CSynchronizer::finishFileEvent(CDBTransactionGuard &transaction, const CDBFile &file)
{
    if (!forwardEvent())
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    signalPathChanged(file, Store);
    KM_FSDB_RETURN(Success);
}

// Same contract as loadEventFile, for a version row: false with Skip when there is none, false
// with Error when the query fails or the row is invalid.
bool CSynchronizer::loadEventVersion(const QByteArray &globalID, CDBVersion &version, const char *invalidAssertion)
{
    bool ok = false;
    version = CDBVersion::getEntryByGlobalID(globalID, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (version == CDBVersion::s_Empty) {
        const CContext context(__FILE__, __func__, __LINE__);
        exitProcessing(Skip, context);
        return false;
    }
    if (!version.isValid(true)) {
        kmPrintAssert(invalidAssertion, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return true;
}

bool CSynchronizer::processSetFileData()
{
    if (!enterHandler())
        return false;
    CSetFileDataEvent &view = m_Event.m_SetFileDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CDBFile targetFile;
    // An event for a file without a row here returns true as skipped; an Error returns false.
    if (!loadEventFile(view.getFileGlobalID(), targetFile))
        return m_Status == Skip;

    // Taken before the setters overwrite them: both the folder copy step and the activity entry
    // below need the old values.
    const CFSInfo::Attributes oldAttributes = targetFile.getAttributes();
    const QFileDevice::Permissions oldPermissions = synchronizerFileDataMasked(targetFile.getPermissions());
    targetFile.setAttributes(view.getAttributes());
    targetFile.setPermissions(synchronizerFileDataPermissions(view.getPermissions()));
    checkAndCorrectPermissions(targetFile);
    // The folder copy first: when it cannot take the values the row keeps
    // the old ones and the event comes again (Delay) or the Space is
    // scanned (Rescan).
    if (!handlePermissionAndAttributeChange(targetFile, oldPermissions, oldAttributes))
        return false;

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!targetFile.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    CMember member;
    // A change made on this device got its activity entry when it was made, so its read-back only
    // stores the row again.
    if (!m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID())) {
        if (!findEventSender(member))
            return false;
        CDBLog entry;
        entry.setType(CDBLogType::LT_FileChanged);
        entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
        // The entry names only what differs, with the new value. When neither differs it is still
        // written, with the file ID, path and name.
        if (targetFile.getAttributes() != oldAttributes)
            entry.addMeta(CDBLogMetaType::LMT_FileAttributes, quint64(int(targetFile.getAttributes())));
        // Read from the row object, not the event, so that the entry shows the permissions as
        // stored after checkAndCorrectPermissions.
        const QFileDevice::Permissions newPermissions = synchronizerFileDataMasked(targetFile.getPermissions());
        if (newPermissions != oldPermissions)
            entry.addMeta(CDBLogMetaType::LMT_FilePermissions, quint64(int(newPermissions)));
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        if (!insertEventActivity(entry, member))
            return false;
    }
    return finishFileEvent(transaction, targetFile);
}

bool CSynchronizer::processSetFileLifeCycle()
{
    if (!enterHandler())
        return false;
    CSpace *space = m_SynchronizerSpace;
    if (!space->isDataRetentionEnabled()) {
        kmPrintAssert("m_Space->isDataRetentionEnabled()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    CSetFileLifeCycleDataEvent &view = m_Event.m_SetFileLifeCycleDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CDBFile targetFile;
    if (!loadEventFile(view.getFileGlobalID(), targetFile))
        return m_Status == Skip;

    // Kept for the activity entry, which records old and new values side by side.
    const unsigned int oldMonth = targetFile.getDocumentMonth();
    const unsigned int oldYear = targetFile.getDocumentYear();
    const bool oldBlocker = targetFile.testFlag(CDBFileFlag::DeleteBlocker);
    // Each value is optional; one the event does not carry keeps its stored value.
    const bool hasMonth = view.hasDocumentMonth();
    const bool hasYear = view.hasDocumentYear();
    const bool hasBlocker = view.hasDeleteBlocker();
    // A month needs a year, while a year may come alone. With a retention period of 6, month 3 and
    // year 2024 are both stored; with 24 the same event is skipped whole, its year included,
    // because nothing has been written yet.
    if (hasMonth) {
        if (!hasYear) {
            kmPrintAssert("ev.hasDocumentYear()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // Long retention periods keep years only.
        if (space->getDataRetentionPeriod() >= 12) {
            kmPrintAssert("m_Space->getDataRetentionPeriod() < 12", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Skip);
        }
        targetFile.setDocumentMonth(view.getDocumentMonth());
    }
    if (hasYear)
        targetFile.setDocumentYear(view.getDocumentYear());
    if (hasBlocker)
        targetFile.setFlag(CDBFileFlag::DeleteBlocker, view.getDeleteBlocker());
    if (!hasMonth && !hasYear && !hasBlocker) {
        kmPrintAssert("documentMonth || documentYear || deleteBlocker", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!targetFile.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    if (!m_Event.m_Header.isOwnReadBackEvent(space->getSpaceID())) {
        CMember member;
        if (!findEventSender(member))
            return false;
        CDBLog entry;
        entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
        // An entry has a single type: a delete blocker in the event decides it, and dates are
        // recorded only without one. A date going from 5/2023 to 3/2024 is logged as months 5 and
        // 3, years 2023 and 2024.
        if (hasBlocker) {
            entry.setType(CDBLogType::LT_FileDeleteBlockerChanged);
            entry.addMeta(CDBLogMetaType::LMT_FileDeleteBlocker, oldBlocker ? 1 : 0);
            entry.addMeta(CDBLogMetaType::LMT_NewFileDeleteBlocker, view.getDeleteBlocker() ? 1 : 0);
        } else {
            entry.setType(CDBLogType::LT_FileDocumentDateChanged);
            if (hasMonth) {
                entry.addMeta(CDBLogMetaType::LMT_FileDocumentMonth, oldMonth);
                entry.addMeta(CDBLogMetaType::LMT_NewFileDocumentMonth, view.getDocumentMonth());
            }
            if (hasYear) {
                entry.addMeta(CDBLogMetaType::LMT_FileDocumentYear, oldYear);
                entry.addMeta(CDBLogMetaType::LMT_NewFileDocumentYear, view.getDocumentYear());
            }
        }
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        if (!insertEventActivity(entry, member))
            return false;
    }
    return finishFileEvent(transaction, targetFile);
}
