// File versions: recording a file's state as a version (createFileVersion),
// rows made from disk entries, the permission check of rows from other
// members, and the test for a legacy spreadsheet that another program holds
// open and has changed.
//
// createFileVersion in short:
//
//   find the row --none--> new file + new version
//        |
//   walk its versions, newest first: parent, version on disk, delayed
//   version (no content yet), the newest one whose content is the file's
//        |
//   content known  -> current version moves (or Skip when nothing changed)
//   content new    -> new version, or the delayed version completed
//        |
//   import (< 50 MiB) -> transaction: rows, log entries, events -> commit
//   -> import (>= 50 MiB) -> create event; a failed late import: Delay

#include "sync/FSDBOperations.h"

#include <QFileInfo>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "fs/OleCompoundFile.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/FileRecord.h"

namespace {

// The present-on-disk marker of a folder row.
const unsigned int kVersionsDirInFSMarker = 0xFFFFFFFFu;

QString versionsHex4(QFileDevice::Permissions p)
{
    return QStringLiteral("%1").arg(int(p), 4, 16, QLatin1Char(' '));
}

QFileDevice::Permissions versionsMasked(QFileDevice::Permissions p)
{
    return QFileDevice::Permissions(int(p) & 0x7077);
}

// Whole seconds cannot tell a version row with a stale size and fingerprint
// from a file written again within the second its version was taken (save,
// then save again at once). Where both times carry milliseconds and these
// differ, the file was written again: its content is new, and the version
// row, which describes what the archive holds, must not be overwritten.
bool versionsRewrittenWithinTheSecond(const CFileRecord &disk, const CFileRecord &database)
{
    const qint64 onDisk = disk.getModifyTime().toMSecsSinceEpoch();
    const qint64 stored = database.getModifyTime().toMSecsSinceEpoch();
    return onDisk % 1000 != 0 && stored % 1000 != 0 && onDisk != stored;
}

// Whether a version row whose fingerprint differs from the disk's may take
// the disk's (a stale row) rather than the disk holding new content. Only
// a version this device made: another member's row describes the bytes
// that member uploaded, and the local disk may hold an edit made in the
// same second (taking it would file one member's bytes under the other's
// version, served and spread as that). And only when the size agrees: the
// time stamp alone tells nothing, and content of another size is another
// content.
bool versionsMayCorrect(const CDBVersion &v, const CFileRecord &disk, const CFileRecord &database, quint32 localDevice)
{
    return localDevice != 0 && v.getCreatorID() == localDevice && disk.getSize() == database.getSize();
}

// The log entry every step of createFileVersion writes: the local member
// as actor, the file as subject.
CDBLog versionsLogEntry(CDBLogType::LogType type, const QDateTime &time, quint32 spaceID, const CMember &member,
    quint32 parentLogID, const CDBFile &file)
{
    CDBLog log;
    log.setType(type);
    log.setTimestamp(time);
    log.setSpaceID(spaceID);
    log.setUserID(member.m_UserID);
    log.setDeviceID(member.m_DeviceID);
    log.setAddressID(member.m_AddressID);
    log.setParentLogID(parentLogID);
    log.setDetailString(0, file.getPath());
    log.setDetailString(1, file.getName());
    return log;
}

} // namespace

bool CFSDBOperations::entryFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version, CSpace *space)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBFileFlag::Flags flags = CDBFileFlag::Flags(CDBFileFlag::Visible) | CDBFileFlag::OfflineAvailable;
    if (record.isDirectory())
        flags |= CDBFileFlag::Directory;
    file.setFlags(flags);
    double modified = record.getModifyTimeDouble();
    if (modified == 0)
        modified = double(CClock::instance()->currentMSecsSinceEpoch());
    const double created = record.getCreateTimeDouble() != 0 ? record.getCreateTimeDouble() : modified;
    file.setCreateTimeDouble(created);
    file.setSpaceID(space->getSpaceID());
    file.setCreatorID(space->getLocalDeviceID());
    file.setName(record.getName());
    file.setPath(record.getPath());
    file.setAttributes(record.getAttributes());
    file.setPermissions(CFileRecord::mapPermissions(record.getPermissions()));
    file.setFSID(record.getFSID());
    if (record.isDirectory()) {
        file.setCurrentVersionIDInFS(kVersionsDirInFSMarker);
        return true;
    }
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    if (!generator)
        return false;
    file.setGlobalID(generator->createGlobalID());
    version.setFlags(CDBVersionFlag::Flags());
    version.setSpaceID(space->getSpaceID());
    version.setGlobalID(generator->createGlobalID());
    version.setCreateTimeDouble(modified);
    version.setCreatorID(space->getLocalDeviceID());
    version.setSize(record.getSize());
    version.setFingerprint(record.getFingerprint());
    return true;
}

bool CFSDBOperations::fileFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version) const
{
    if (record.isDirectory()) {
        kmPrintAssert("!rec.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return entryFromFS(record, file, version, m_Space);
}

bool CFSDBOperations::dirFromFS(const CFileRecord &record, CDBFile &dir) const
{
    if (!record.isDirectory()) {
        kmPrintAssert("rec.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBVersion scratch;
    return entryFromFS(record, dir, scratch, m_Space);
}

void CFSDBOperations::checkAndCorrectPermissions(CDBFile &file)
{
    const QFileDevice::Permissions masked = QFileDevice::Permissions(int(file.getPermissions()) & 0x7077);
    if (CFile::permissionsSupported(masked, file.isDirectory()))
        return;
    const QFileDevice::Permissions fallback = QFileDevice::Permissions(
        int(file.isDirectory() ? CFile::defaultDirPermissions() : CFile::defaultFilePermissions()) & 0x7077);
    KM_WARNING << qPrintable(QStringLiteral("unsupported permissions received/found: %1, defaulting to: %2")
                                 .arg(versionsHex4(masked), versionsHex4(fallback)));
    file.setPermissions(CFileRecord::mapPermissions(fallback));
}

bool CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(const CPath &filePathAndName)
{
    if (filePathAndName.isEmpty()) {
        kmPrintAssert("!filePathAndName.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (filePathAndName.completeSuffix().toLower() != QLatin1String("xls"))
        return false;
    COleCompoundFile document(filePathAndName);
    if (!document.exists())
        return false;
    // Nobody else has it open: Excel saves whole files, so nothing is pending.
    if (document.checkLockExclusive())
        return false;
    if (!document.load(false))
        return false;
    const QDateTime rootModified = document.getRootDirModificationTimeStamp();
    const QDateTime lastSave = document.getSummaryInformationLastSaveTimeStamp();
    if (!rootModified.isValid() || !lastSave.isValid())
        return false;
    const QDateTime modified = QFileInfo(filePathAndName.absolutePathAndName()).lastModified().toUTC();
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    KM_INFO << qPrintable(QStringLiteral("%1 rootMT: %2  lastSave: %3 mt: %4")
                              .arg(filePathAndName.absolutePathAndName(), rootModified.toString(format),
                                  lastSave.toString(format), modified.toString(format)));
    const qint64 saved = lastSave.toSecsSinceEpoch();
    return rootModified.toSecsSinceEpoch() > saved || modified.toSecsSinceEpoch() > saved;
}

namespace {

CPath versionsSpaceSource(const CPath &spaceRoot, const CDBFile &file)
{
    return CPath(spaceRoot).append(CPath(file.getPath())).append(CPath(file.getName()));
}

} // namespace

bool CFSDBOperations::createFileVersion(CDBFile &targetFile, CDBVersion &version, CDBInbox &inbox, bool &delayed,
    const QString &importPathAndName, const QString &comment)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (targetFile.isDirectory()) {
        kmPrintAssert("!targetFile.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!inbox.isEmpty() && !inbox.isValid(true)) {
        kmPrintAssert("inbox.isEmpty() || inbox.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const bool importing = !importPathAndName.isEmpty();
    const CPath spaceRoot = m_Space->getSpaceRoot();

    // The existing row.
    bool ok = false;
    CDBFile existingFile;
    if (targetFile.getID() != 0) {
        existingFile = CDBFile::getEntryByID(targetFile.getID(), &ok);
    } else if (importing && !targetFile.getGlobalID().isEmpty()) {
        existingFile = CDBFile::getEntryByGlobalID(targetFile.getGlobalID(), &ok);
    } else {
        const QList<CDBFile> rows = CDBFile::getEntries(targetFile.getSpaceID(), targetFile.getPath(),
            targetFile.getName(),
            targetFile.isTrashed() ? CDBFileFlag::VisibleTrashedFiles : CDBFileFlag::VisibleFilesNotTrashedNotVirtual,
            &ok);
        if (!rows.isEmpty())
            existingFile = rows.first();
    }
    const bool found = existingFile.getID() != 0;
    if (!ok || (found && !existingFile.isValid(true))) {
        kmPrintAssert("ok && (existingFile.isEmpty() || existingFile.isValid())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    bool isNewFile = false;
    bool isNewVersion = false;
    bool isDelayedFile = false;
    bool currentVersionInFSChanged = false;
    bool currentVersionChanged = false;
    bool permissionsChanged = false;
    bool attributesChanged = false;
    bool delayedOnlyVersion = false;
    CDBVersion parentVersion;

    if (!found) {
        isNewFile = true;
        isNewVersion = true;
        targetFile.setID(0);
    } else {
        if (!existingFile.testFlag(CDBFileFlag::Visible)) {
            kmPrintAssert("existingFile.isVisible()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (existingFile.testFlag(CDBFileFlag::Virtual)) {
            kmPrintAssert("!existingFile.isVirtual()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        const QSharedPointer<const CFSVolumeInfo> volume = m_Space->getVolumeInfo();
        CFileRecord disk;
        if (importing) {
            CFileInfo info(CPath(importPathAndName), false);
            disk = CFileRecord(info, volume.data());
        } else {
            CFileInfo info(
                CPath(spaceRoot).append(CPath(existingFile.getPath())).append(CPath(existingFile.getName())), false);
            disk = CFileRecord(info, spaceRoot, volume.data());
        }

        QList<CDBVersion> versions
            = CDBVersion::getEntriesDesc(existingFile.getID(), CDBVersionFlag::VersionsNotDeleted, &ok);
        if (!ok || versions.isEmpty()) {
            kmPrintAssert("(ok && versions.size() >= 1)", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }

        CDBVersion currentVersionInFS;
        CDBVersion currentVersion;
        CDBVersion delayedVersion;
        CDBVersion checkVersion;
        bool identic = false;
        for (int i = 0; i < versions.size(); ++i) {
            CDBVersion v = versions.at(i);
            if (parentVersion.getID() == 0)
                parentVersion = v;
            if (v.getID() == existingFile.getCurrentVersionIDInFS()) {
                parentVersion = v;
                currentVersionInFS = v;
            }
            if (v.getID() == existingFile.getCurrentVersionID()) {
                currentVersion = v;
                if (existingFile.getCurrentVersionIDInFS() == 0)
                    parentVersion = v;
            }
            if (delayedVersion.getID() != 0 && v.getID() == delayedVersion.getParentVersionID())
                parentVersion = v;
            if (v.getResourceID().isEmpty()) {
                if (delayedVersion.getID() != 0)
                    kmPrintAssert("delayedVersion.isEmpty()", __FILE__, __LINE__, nullptr);
                if (v.getID() != currentVersionInFS.getID())
                    kmPrintAssert("v.getID() == currentVersionInFS.getID()", __FILE__, __LINE__, nullptr);
                delayedVersion = v;
                continue;
            }
            // The version the disk holds (or the delayed one's parent) is
            // always looked at: a stale fingerprint shows only there.
            const bool onDiskOrParent = !importing
                && ((currentVersionInFS.getID() != 0 && v.getID() == currentVersionInFS.getID())
                    || (delayedVersion.getID() != 0 && v.getID() == delayedVersion.getParentVersionID()));
            if (checkVersion.getID() != 0 && !onDiskOrParent)
                continue;
            CFileRecord database = CFileRecord::fromDB(existingFile, v, volume.data());
            const bool equal = CFileRecord::isEqualContent(disk, database, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                if (delayed)
                    KM_FSDB_RETURN(Delay);
                KM_FSDB_RETURN(Error);
            }
            if (!equal) {
                if (!onDiskOrParent)
                    continue;
                const bool sameTime = CFileRecord::isEqualTimeStamp(disk, database, false, &ok);
                if (!ok) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                if (!sameTime || versionsRewrittenWithinTheSecond(disk, database)
                    || !versionsMayCorrect(v, disk, database, m_Space->getLocalDeviceID()))
                    continue;
                // Unchanged since the version was written: its stored
                // fingerprint is what is wrong.
                v.setSize(disk.getSize());
                v.setFingerprint(disk.getFingerprint(&ok));
                if (!ok || !v.commitDB(CDBVersion::CommitAuto))
                    KM_FSDB_RETURN(Error);
                KM_WARNING << "corrected the stored fingerprint of version" << v.getID() << "| Path:"
                           << existingFile.getPath() << existingFile.getName();
                signalVersionChanged(v, Store);
                versions[i] = v;
                if (parentVersion.getID() == v.getID())
                    parentVersion = v;
                if (currentVersionInFS.getID() == v.getID())
                    currentVersionInFS = v;
                if (currentVersion.getID() == v.getID())
                    currentVersion = v;
                database = CFileRecord::fromDB(existingFile, v, volume.data());
            }
            checkVersion = v;
            identic = CFileRecord::isIdentic(disk, database, true, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
        }

        if (checkVersion.getID() != 0) {
            version = checkVersion;
            if (delayedVersion.getID() != 0
                && !deleteDelayedFileVersion(existingFile, delayedVersion, versions.size() == 1, false))
                return false;
            currentVersionInFSChanged = existingFile.getCurrentVersionIDInFS() != version.getID();
            // The disk still holding the version last written there is no
            // change of the file: a newer current version from another member
            // may not have reached the folder yet, and making the disk's
            // version current again would undo that member's edit.
            currentVersionChanged = existingFile.getCurrentVersionID() != version.getID()
                && (importing || currentVersionInFSChanged);
            if (!currentVersionInFSChanged && !currentVersionChanged && identic) {
                targetFile = existingFile;
                KM_FSDB_RETURN(Skip);
            }
            isNewVersion = false;
        } else {
            isNewVersion = true;
            currentVersionInFSChanged = false;
            currentVersionChanged = false;
        }

        if (delayedVersion.getID() != 0 && checkVersion.getID() == 0) {
            // This call completes the version that waited for its content.
            version = delayedVersion;
            version.setCreateTimeDouble(disk.getModifyTimeDouble());
            version.setSize(disk.getSize());
            KM_WARNING << "delayed file version detected" << version.getID() << "| Path:" << existingFile.getPath()
                       << existingFile.getName();
            if (delayedVersion.getParentVersionID() != 0
                && parentVersion.getID() != delayedVersion.getParentVersionID()) {
                parentVersion = CDBVersion::getEntryByID(delayedVersion.getParentVersionID(), &ok);
                if (!ok) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
            }
            isDelayedFile = true;
            isNewVersion = false;
            delayedOnlyVersion = versions.size() == 1;
        }
        if (!delayedOnlyVersion) {
            if (!isDelayedFile && !isNewFile && parentVersion.getID() == 0) {
                kmPrintAssert("isDelayedFile || isNewFile || !parentVersion.isEmpty()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            if (isNewVersion && !isDelayedFile)
                version.setParentVersionID(parentVersion.getID());
        }

        // The row takes what the disk (or the import) says of the file.
        permissionsChanged = versionsMasked(existingFile.getPermissions()) != versionsMasked(targetFile.getPermissions());
        existingFile.setPermissions(CFileRecord::mapPermissions(versionsMasked(targetFile.getPermissions())));
        attributesChanged = existingFile.getAttributes() != targetFile.getAttributes();
        existingFile.setAttributes(targetFile.getAttributes());
        if (!importing && !existingFile.isTrashed())
            existingFile.setFSID(targetFile.getFSID());
        targetFile = existingFile;
        isNewFile = false;
    }

    // Content below the threshold enters the version cache before the
    // transaction, so that no copy runs while it is open.
    const bool wasArchived = version.testFlag(CDBVersionFlag::Archived);
    bool imported = false;
    if (!delayed) {
        if (importing) {
            if (isNewVersion || isDelayedFile) {
                if (!importBlob(targetFile, version, CPath(importPathAndName)))
                    return false;
                imported = true;
            }
        } else if ((isNewVersion && version.getSize() < s_LateImportSize) || isDelayedFile
            || (isNewVersion && hasUsableStagedImport(versionsSpaceSource(spaceRoot, targetFile)))) {
            // (Content its archiver group copied already is taken here too,
            // whatever its size: the version then gets the entry's name.)
            const CPath source = versionsSpaceSource(spaceRoot, targetFile);
            if (!importBlob(targetFile, version, source))
                return false;
            imported = true;
        }
    }

    CMember member;
    if (!m_Space->getLocalMember(member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 spaceID = m_Space->getSpaceID();

    CDBLog log;
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (importing && !forcePath(targetFile, false, false))
        return false;
    if (isNewFile) {
        if (!targetFile.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        version.setFileID(targetFile.getID());
        if (importing && targetFile.testFlag(CDBFileFlag::InvalidPathName)) {
            if (!m_Event.m_Header.isGuiOrApiEvent()) {
                kmPrintAssert("m_Event.header.isGuiOrApiEvent()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            CDBLog invalid = versionsLogEntry(
                CDBLogType::LT_FilePathInvalid, m_Event.getEventTimeStamp(), spaceID, member, 0, targetFile);
            invalid.setFlags(m_Event.m_Header.isLogEvent() ? CDBLogFlags::LogFlags(CDBLogFlags::LF_Synchronized)
                                                           : CDBLogFlags::LogFlags(CDBLogFlags::LF_None));
            invalid.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
            if (!invalid.insert()) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            log = invalid;
        }
    }

    if (isDelayedFile || isNewVersion) {
        version.setFileID(targetFile.getID());
        if (delayed || !imported) {
            // Without content: a delayed version, completed by a later call.
            if (!version.commitDB(CDBVersion::CommitAuto))
                KM_FSDB_RETURN(Error);
        } else if (!sendCreateFileVersionEvent(
                       isNewFile || delayedOnlyVersion, targetFile, version, parentVersion, log, comment, {})) {
            return false;
        }
        if (isNewVersion && !importing)
            targetFile.setCurrentVersionIDInFS(version.getID());
    } else if (currentVersionInFSChanged || currentVersionChanged) {
        const quint32 oldCurrentVersionID = targetFile.getCurrentVersionID();
        if (!importing)
            targetFile.setCurrentVersionIDInFS(version.getID());
        else
            targetFile.setCurrentVersionID(version.getID());
        CEvent event = makeSetCurrentFileVersionEvent(version, getEventGroupGlobalID(), {});
        CDBLog changed = versionsLogEntry(CDBLogType::LT_FileCurrentVersionChanged, event.getEventTimeStamp(),
            spaceID, member, log.getID(), targetFile);
        changed.addMeta(CDBLogMetaType::LMT_FileID, version.getFileID());
        changed.addMeta(CDBLogMetaType::LMT_VersionID, version.getID());
        changed.addMeta(CDBLogMetaType::LMT_CurrentVersionID, oldCurrentVersionID);
        if (!changed.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        log = changed;
        event.m_Header.setLogID(log.getID());
        if (!insertEventOut(event))
            return false;
    }

    if (permissionsChanged || attributesChanged) {
        CEvent event(CEventType::ET_SetFileData);
        event.m_Header.initHeader(targetFile.getSpaceID());
        event.m_Header.setEventGroupGlobalID(getEventGroupGlobalID());
        CSetFileDataEvent &view = event.m_SetFileDataEvent;
        view.setFileGlobalID(targetFile.getGlobalID());
        view.setAttributes(targetFile.getAttributes());
        view.setPermissions(versionsMasked(targetFile.getPermissions()));
        CDBLog changed = versionsLogEntry(
            CDBLogType::LT_FileChanged, event.getEventTimeStamp(), spaceID, member, log.getID(), targetFile);
        changed.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
        if (attributesChanged)
            changed.addMeta(CDBLogMetaType::LMT_FileAttributes, quint64(int(targetFile.getAttributes())));
        if (permissionsChanged)
            changed.addMeta(CDBLogMetaType::LMT_FilePermissions, quint64(int(versionsMasked(targetFile.getPermissions()))));
        if (!changed.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        log = changed;
        event.m_Header.setLogID(log.getID());
        if (!insertEventOut(event))
            return false;
    }

    if (!targetFile.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    if (isNewFile && !targetFile.isTrashed() && !checkAndHandleNameConflict(targetFile, log))
        return false;
    if (!inbox.isEmpty()) {
        inbox.setUploadCount(inbox.getUploadCount() + 1);
        inbox.setUploadSize(inbox.getUploadSize() + version.getSize());
        if (!inbox.commitDB(CDBInbox::CommitAuto))
            KM_FSDB_RETURN(Error);
    }
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);

    signalPathChanged(targetFile, Store);
    if (version.testFlag(CDBVersionFlag::Archived) == wasArchived)
        signalVersionChanged(version, Store);
    else
        signalVersionArchivedChanged(version);
    if (importing) {
        if (isDelayedFile || isNewVersion)
            m_ScheduleOfflineAvailableTask = true;
        emit fileVersionImported(targetFile.getID(), targetFile.getName(), importPathAndName);
    }

    if (!importing && isNewVersion && !delayed && !imported) {
        // The late import of large content, outside the transaction. When
        // it fails the committed version stays without content: the file is
        // delayed, and the archiver's delayed pass completes it.
        const CPath source = CPath(spaceRoot).append(CPath(targetFile.getPath())).append(CPath(targetFile.getName()));
        const bool archivedBefore = version.testFlag(CDBVersionFlag::Archived);
        CDBVersion withContent = version;
        if (!importBlob(targetFile, withContent, source)) {
            KM_WARNING << "Failed to import a large version; it stays delayed. Version:" << version.getID()
                       << "| Path:" << targetFile.getPath() << targetFile.getName();
            KM_FSDB_RETURN(Delay);
        }
        if (!sendCreateFileVersionEvent(isNewFile, targetFile, withContent, parentVersion, log, comment, {}))
            return false;
        version = withContent;
        if (version.testFlag(CDBVersionFlag::Archived) == archivedBefore)
            signalVersionChanged(version, Store);
        else
            signalVersionArchivedChanged(version);
    }
    KM_FSDB_RETURN(Success);
}
