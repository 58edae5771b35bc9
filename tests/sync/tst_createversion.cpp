/*
 * Runs CFSDBOperations::createFileVersion over a fixture Space and checks the status, rows, log
 * entries and outgoing events it leaves behind. init() builds the Space, a tree builder, a task,
 * the operations object, an archive that reports its copies and a working cache that can be
 * filled; cleanup() takes them down in reverse. A typical slot sets up rows and disk content that
 * agree or differ in one chosen way, calls archive() to turn the disk file into records and pass
 * them on, then rereads the database through the createVersion helpers. Two slots instead let a
 * child process die at a chosen point and inspect the database it left.
 */
#include <QtTest>

#include <memory>

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FSInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "support/ArchiveStandIn.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "sync/WorkingCacheManager.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// Decodes the outgoing events in ID order, so a test can compare them as a sequence. A failed
// query gives an empty list and a row that doesn't load is left out, which is why the tests that
// expect no event at all count the rows of tbl_eventout instead.
QList<CEvent> createVersionEventsOut()
{
    QList<CEvent> events;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventout ORDER BY ID"));
    if (!query.execute())
        return events;
    while (query.next()) {
        CEvent event;
        if (event.loadEvent(query.value(0).toByteArray()))
            events << event;
    }
    return events;
}

// Plain ints let one QCOMPARE against a list check number, order and kind of the events together,
// so an extra event fails a test as surely as a wrong one.
QList<int> createVersionEventTypes()
{
    QList<int> types;
    for (const CEvent &event : createVersionEventsOut())
        types << int(event.getEventType());
    return types;
}

// Reads the log in ID order, so first() is the oldest entry. The tests that use it start with an
// empty log, and can therefore check that one operation wrote exactly one entry.
QList<CDBLog> createVersionLogs()
{
    QList<CDBLog> logs;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_log ORDER BY ID"));
    if (!query.execute())
        return logs;
    while (query.next()) {
        CDBLog log;
        if (log.fromQuery(query, false))
            logs << log;
    }
    return logs;
}

// Collects the metas of one log entry by type. The map keeps its keys sorted, so keys() can be
// compared with a list in ascending type order; if a type occurred twice, the later row read would
// replace the earlier one.
QMap<int, quint64> createVersionMetas(quint32 logID)
{
    QMap<int, quint64> metas;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT Type, Value FROM tbl_logmeta WHERE LogID = %1").arg(logID));
    if (!query.execute())
        return metas;
    while (query.next())
        metas.insert(query.value(0).toInt(), query.value(1).toULongLong());
    return metas;
}

// Replaces the whole content, and a short write counts as failure. The file closes when the
// function returns, so a caller that needs a certain modification time has to set it after this
// call, since the write moves it.
bool createVersionWrite(const QString &path, const QByteArray &content)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size();
}

// Gives the first column of the first row. The marker for failure equals neither "0" nor "ok", so
// a broken query can't pass for an expected count or integrity result. The query object ends with
// the function and doesn't hold on to a handle the caller is about to close.
QByteArray createVersionScalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement) || !query.next())
        return QByteArray("<failed>");
    return query.value(0).toByteArray();
}

// Runs the create-version probe in a child until it blocks, kills it and
// hands back what it printed.
bool createVersionRunProbe(const QString &tempPath, const QString &mode, QMap<QByteArray, QByteArray> &facts)
{
    QString error;
    // The probe gets the mode as its one argument and reports through facts; the callers read the
    // child's database path from the "DB" entry.
    if (killProbeWhenBlocked(
            QStringLiteral("createversionprobe"), {mode}, tempPath, facts, &error, 60000))
        return true;
    qWarning() << error;
    return false;
}

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, also for
// each row of a _data slot. No rows, files or counts are meant to pass from one test to the next.
class TestCreateVersion : public QObject
{
    Q_OBJECT

private:
    // Owns the database and the Space the other members work on, so it is made first and released
    // last.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // m_Ops is given the raw pointer out of this, so the reference has to be held for as long as
    // m_Ops exists.
    QSharedPointer<CSpace> m_Space;
    // Writes a file on disk together with its rows, and finds the IDs again by Space path.
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    // Handed to m_Ops as a raw pointer; it has to outlive the operations object.
    std::unique_ptr<CProbeSpaceTask> m_Task;
    // The object under test. Its m_Status tells apart outcomes that the bool result alone doesn't:
    // a skipped file and a stored one both return true, a delay and an abort both return false.
    std::unique_ptr<CFSDBOperations> m_Ops;
    // Takes the place of the real content copy. calls() shows whether content was imported at all,
    // and onCopy lets a test look at the database at the moment of the copy.
    std::unique_ptr<CArchiveStandIn> m_Archive;
    // fill() makes the next import fail for lack of cache room, drain() lets imports through
    // again.
    std::unique_ptr<CScopedWorkingCache> m_Cache;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Turns a path inside the Space, such as "/a.txt", into the absolute path on disk.
    QString disk(const QString &path) const
    {
        return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName();
    }

    // What the archiver hands over for a file on disk.
    bool fromDisk(const QString &path, CDBFile &file, CDBVersion &version) const
    {
        CFileInfo info(CPath(disk(path)), false);
        // The record is built anew on each call, so a second archive() of the same path works from
        // the file as it is then, not from what the first call saw.
        const CFileRecord record(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
        return m_Ops->fileFromFS(record, file, version);
    }

    // One pass of the archiver over one file. The out parameters are filled even when
    // createFileVersion fails, because failedLateImportDelays needs the file ID after a false
    // result; they stay untouched when fromDisk already fails.
    bool archive(const QString &path, bool delayed, CDBFile *fileOut = nullptr, CDBVersion *versionOut = nullptr)
    {
        CDBFile file;
        CDBVersion version;
        if (!fromDisk(path, file, version))
            return false;
        // An inbox without data and two empty strings mark the ordinary case: the content comes
        // from the file's own place in the Space. importIntoAFolderInbox passes a real inbox and a
        // source path instead.
        CDBInbox none;
        const bool result = m_Ops->createFileVersion(file, version, none, delayed, QString(), QString());
        if (fileOut)
            *fileOut = file;
        if (versionOut)
            *versionOut = version;
        return result;
    }

    // An existing file row whose version on disk was written by this device.
    void treeFile(const QString &path, const QByteArray &content, int versions = 1, quint32 permissions = 0)
    {
        // The local device is named as creator of both rows because the outcome depends on who
        // wrote the version: sameSecondEditIsNeverFiledUnderTheDiskVersion changes just the
        // version's creator and expects a differing row to be left alone.
        const quint32 device = m_Fixture->localMember(spaceID()).deviceIDs.value(0);
        CSpaceTreeBuilder::Options options;
        options.versions = versions;
        options.permissions = permissions;
        options.fileColumns = {{"CreatorID", device}};
        options.versionColumns = {{"CreatorID", device}};
        // A failing check in this helper marks the test as failed but returns only from the
        // helper; the calling slot runs on.
        QVERIFY(m_Tree->file(path, content, options) != 0);
        // The stored FSID is the inode, as the archiver would have stored it.
        struct stat st;
        // lstat describes the entry itself, so for a symbolic link this would be the link's inode
        // and not that of its target.
        QCOMPARE(::lstat(QFile::encodeName(disk(path)).constData(), &st), 0);
        // SQLite integers are signed 64-bit, hence the cast of the unsigned inode number.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_file SET FSID = %1 WHERE ID = %2")
                                      .arg(qint64(st.st_ino))
                                      .arg(m_Tree->fileID(path)))
                    .execute());
    }

    // Gives a file its size without writing the content, so a 50 MiB file is made at once and
    // takes hardly any room where the file system supports holes. The gap reads as zero bytes, so
    // two files of equal size made this way have equal content and equal fingerprints.
    void makeSparse(const QString &path, qint64 size)
    {
        QFile out(disk(path));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(out.resize(size));
        out.close();
    }

private slots:
    // The order follows the dependencies: the tree builder needs the fixture's database and the
    // Space, and the operations object needs the Space and the task.
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskArchiver, spaceID(), QStringLiteral("CVersionProbe")));
        m_Task->setRunnable(true);
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
        m_Archive.reset(new CArchiveStandIn);
        m_Cache.reset(new CScopedWorkingCache);
    }

    // Releases in the reverse order of init(), so that m_Ops goes before the task and Space it
    // points to, and the fixture goes last. The log is one object for the whole process, so its
    // level is put back here, or a level set during one test would carry over into the next.
    void cleanup()
    {
        m_Cache.reset();
        m_Archive.reset();
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // The ten bytes lie far below s_LateImportSize, so this takes the early path: content first,
    // then file, version and event rows.
    void newSmallFile()
    {
        // A case twin already there: the name-conflict check must see it.
        treeFile(QStringLiteral("/A.TXT"), "other");
        QVERIFY(createVersionWrite(disk(QStringLiteral("/a.txt")), "0123456789"));
        // Started only after the setup; otherwise the INSERTs of treeFile would show up in the
        // list taken at the copy.
        CDBStatementRecorder recorder;
        QStringList atImport;
        // The content is taken before any row is written.
        m_Archive->onCopy = [&] { atImport = recorder.statements(); };
        CDBFile file;
        CDBVersion version;
        QVERIFY(archive(QStringLiteral("/a.txt"), false, &file, &version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(m_Archive->calls(), 1);
        // With neither a BEGIN nor an INSERT before the copy, a slow or failing copy holds no
        // database lock and leaves no rows to undo.
        QVERIFY(!atImport.contains(QStringLiteral("BEGIN")));
        QCOMPARE(atImport.filter(QStringLiteral("INSERT")).size(), 0);

        const QList<CDBFile> rows = CDBFile::getEntries(
            spaceID(), QStringLiteral("/"), QStringLiteral("a.txt"), CDBFileFlag::AllEntries);
        // One row means the new file got its own entry and the lookup by "a.txt" doesn't also
        // return "/A.TXT".
        QCOMPARE(rows.size(), 1);
        const QList<CDBVersion> versions = CDBVersion::getEntries(rows.first().getID(), CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 1);
        // The file was read from disk, so the version just made is also the one the disk holds.
        QCOMPARE(rows.first().getCurrentVersionIDInFS(), versions.first().getID());
        QVERIFY(!versions.first().getResourceID().isEmpty());
        QCOMPARE(versions.first().getFingerprint(), QCryptographicHash::hash("0123456789", QCryptographicHash::Md5));
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
        QVERIFY(m_Ops->m_EventsSent);
        // The check ran: the two names equal but for case are a conflict now.
        const CDBFile twin = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/A.TXT")));
        // Which of the two rows carries the flag is left open; the conflict just has to be
        // recorded on one of them.
        QVERIFY(twin.testFlag(CDBFileFlag::NameConflict) || rows.first().testFlag(CDBFileFlag::NameConflict));
    }

    // Pins the limit from both sides. At 50 MiB, which is 52428800 bytes, the import is late; at
    // 52428799 it is still early. The limit itself therefore belongs to the late side.
    void newFileAtTheLateImportSize_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("late");
        QTest::newRow("one byte below") << CFSDBOperations::s_LateImportSize - 1 << false;
        QTest::newRow("exactly 50 MiB") << CFSDBOperations::s_LateImportSize << true;
    }
    // Tells the two paths apart by what the database has seen when the copy starts. The end result
    // has to be the same for both: one version with content, one event and the version marked as
    // the one on disk.
    void newFileAtTheLateImportSize()
    {
        QFETCH(qint64, size);
        QFETCH(bool, late);
        m_Archive->setMode(CArchiveStandIn::Hash);
        makeSparse(QStringLiteral("/big.bin"), size);
        CDBStatementRecorder recorder;
        QStringList atImport;
        // Begins at -1 so that the comparison with 0 below fails if the callback never ran.
        int eventsAtImport = -1;
        m_Archive->onCopy = [&] {
            atImport = recorder.statements();
            eventsAtImport = CDBFixture::count(QStringLiteral("tbl_eventout"));
        };
        CDBFile file;
        CDBVersion version;
        QVERIFY(archive(QStringLiteral("/big.bin"), false, &file, &version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(m_Archive->calls(), 1);
        // A version row inserted before the copy is the mark of the late path; on the early path
        // the copy comes first and this list is still empty.
        const bool versionWrittenFirst = !atImport.filter(QStringLiteral("INSERT INTO tbl_version")).isEmpty();
        QCOMPARE(versionWrittenFirst, late);
        if (late)
            QVERIFY(atImport.contains(QStringLiteral("COMMIT")));
        // On either path no event exists yet during the copy, so members can't be told of a
        // version whose content isn't stored.
        QCOMPARE(eventsAtImport, 0);
        const CDBVersion stored = CDBVersion::getEntryByID(version.getID());
        QCOMPARE(stored.getSize(), size);
        QVERIFY(!stored.getResourceID().isEmpty());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
        QCOMPARE(CDBFile::getEntryByID(file.getID()).getCurrentVersionIDInFS(), version.getID());
    }

    // Two passes over one file. The first, with delayed set, writes the rows but takes no content
    // and sends nothing; the second must finish that same version rather than add another.
    void delayedThenCompleted()
    {
        QVERIFY(createVersionWrite(disk(QStringLiteral("/w.txt")), "half"));
        CDBFile file;
        CDBVersion version;
        QVERIFY(archive(QStringLiteral("/w.txt"), true, &file, &version));
        QCOMPARE(m_Archive->calls(), 0);
        CDBVersion stored = CDBVersion::getEntryByID(version.getID());
        // An empty resource ID is how a version without stored content is recognised throughout
        // these tests.
        QVERIFY(stored.getResourceID().isEmpty());
        // Even without content the delayed version counts as the one on disk, which lets the next
        // pass find it.
        QCOMPARE(CDBFile::getEntryByID(file.getID()).getCurrentVersionIDInFS(), version.getID());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);

        QVERIFY(createVersionWrite(disk(QStringLiteral("/w.txt")), "half and the rest"));
        // Capturing starts after the first pass, so the message can come only from the second.
        CLogCapture log;
        QVERIFY(archive(QStringLiteral("/w.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(log.contains(QStringLiteral("delayed file version detected")));
        const QList<CDBVersion> versions = CDBVersion::getEntries(file.getID(), CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 1);
        // The ID is unchanged, and the row now describes the later content: "half" had 4 bytes,
        // "half and the rest" has 17. Size and fingerprint are thus taken again on completion, not
        // kept from the first pass.
        QCOMPARE(versions.first().getID(), version.getID());
        QVERIFY(!versions.first().getResourceID().isEmpty());
        QCOMPARE(versions.first().getSize(), qint64(17));
        QCOMPARE(versions.first().getFingerprint(),
            QCryptographicHash::hash("half and the rest", QCryptographicHash::Md5));
        // The delayed version was the only one: the members learn of a new file.
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
    }

    // The same two passes over a file that already has a finished version. The delayed row becomes
    // its child, and since members know the file, completing it announces a new version and not a
    // new file.
    void delayedVersionOfAnExistingFile()
    {
        treeFile(QStringLiteral("/e.txt"), "first");
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/e.txt"));
        const quint32 first = m_Tree->versionID(QStringLiteral("/e.txt"));
        QVERIFY(createVersionWrite(disk(QStringLiteral("/e.txt")), "second, half"));
        CDBVersion delayedVersion;
        QVERIFY(archive(QStringLiteral("/e.txt"), true, nullptr, &delayedVersion));
        // The parent is set as early as the delayed pass; the check after completion makes sure it
        // survives and the version doesn't become its own parent.
        QCOMPARE(CDBVersion::getEntryByID(delayedVersion.getID()).getParentVersionID(), first);
        QVERIFY(createVersionWrite(disk(QStringLiteral("/e.txt")), "second, whole"));
        QVERIFY(archive(QStringLiteral("/e.txt"), false));
        const QList<CDBVersion> versions = CDBVersion::getEntries(fileID, CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 2);
        QCOMPARE(versions.last().getID(), delayedVersion.getID());
        QVERIFY(!versions.last().getResourceID().isEmpty());
        QCOMPARE(versions.last().getParentVersionID(), first);
        QCOMPARE(CDBFile::getEntryByID(fileID).getCurrentVersionIDInFS(), delayedVersion.getID());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_NewFileVersion)});
    }

    // Content that matches a stored version isn't stored again. The disk pointer moves back to
    // that version and members are told to make it current.
    void contentRevertedToAnOlderVersion()
    {
        // Versions "doc-v1" then "doc"; the disk goes back to the first.
        treeFile(QStringLiteral("/r.txt"), "doc", 2);
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/r.txt"));
        QVERIFY(createVersionWrite(disk(QStringLiteral("/r.txt")), "doc-v1"));
        QVERIFY(archive(QStringLiteral("/r.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // No copy is needed, because the archive holds "doc-v1" already.
        QCOMPARE(m_Archive->calls(), 0);
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/r.txt")));
        // The two pointers part here. The one for the disk goes to the first version, while the
        // Space's current version is still the last one after this call, although the event to
        // change it is already written.
        QCOMPARE(row.getCurrentVersionIDInFS(), ids.first());
        QCOMPARE(row.getCurrentVersionID(), ids.last());
        QCOMPARE(CDBVersion::getEntries(row.getID(), CDBVersionFlag::AllVersions).size(), 2);
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_SetCurrentFileVersion)});
        const QList<CDBLog> logs = createVersionLogs();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs.first().getType(), CDBLogType::LT_FileCurrentVersionChanged);
        const QMap<int, quint64> metas = createVersionMetas(logs.first().getID());
        // The entry names both ends of the change: LMT_VersionID is the version gone back to,
        // LMT_CurrentVersionID the one that was current until then.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_VersionID), quint64(ids.first()));
        QCOMPARE(metas.value(CDBLogMetaType::LMT_CurrentVersionID), quint64(ids.last()));
        // The event carries the ID of the log entry, so the two can be matched later.
        QCOMPARE(createVersionEventsOut().first().m_Header.getLogID(), logs.first().getID());
    }

    // Looks like contentRevertedToAnOlderVersion on disk, but must end the opposite way. What
    // differs is the stored disk pointer: here it already names "doc-v1", so the user changed
    // nothing and the disk is merely behind.
    void newerCurrentVersionNotYetOnDiskStays()
    {
        // Versions "doc-v1" then "doc"; another member made "doc" current
        // while the disk still holds "doc-v1", the version written there.
        treeFile(QStringLiteral("/n.txt"), "doc", 2);
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/n.txt"));
        QVERIFY(createVersionWrite(disk(QStringLiteral("/n.txt")), "doc-v1"));
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = %1 WHERE ID = %2")
                                      .arg(ids.first())
                                      .arg(m_Tree->fileID(QStringLiteral("/n.txt"))))
                    .execute());
        QVERIFY(archive(QStringLiteral("/n.txt"), false));
        // Either status will do. What matters is what must not happen: no pointer moves, and no
        // event or log entry asks the members to go back to the older version.
        QVERIFY2(m_Ops->m_Status == CFSDBOperations::Skip || m_Ops->m_Status == CFSDBOperations::Success,
            qPrintable(QString::number(int(m_Ops->m_Status))));
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/n.txt")));
        QCOMPARE(row.getCurrentVersionID(), ids.last());
        QCOMPARE(row.getCurrentVersionIDInFS(), ids.first());
        QVERIFY(!createVersionEventTypes().contains(int(CEventType::ET_SetCurrentFileVersion)));
        for (const CDBLog &log : createVersionLogs())
            QVERIFY(log.getType() != CDBLogType::LT_FileCurrentVersionChanged);
        QCOMPARE(m_Archive->calls(), 0);
    }

    // With size, time, content and permissions as stored, a pass may read but must not write.
    void unchangedFileSkips()
    {
        treeFile(QStringLiteral("/u.txt"), "same");
        // The disk's modify time as the version stores it.
        CFSInfo(CPath(disk(QStringLiteral("/u.txt"))))
            .setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime());
        // Started after the setup, whose own INSERT and UPDATE statements would otherwise count as
        // writes.
        CDBStatementRecorder recorder;
        QVERIFY(archive(QStringLiteral("/u.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        // The pattern is anchored at the start, so SELECTs don't match whatever words they
        // contain. BEGIN is included because an unchanged file shouldn't even open a transaction.
        const QStringList writes = recorder.statements().filter(
            QRegularExpression(QStringLiteral("^(INSERT|UPDATE|DELETE|BEGIN)")));
        QVERIFY2(writes.isEmpty(), qPrintable(writes.join('\n')));
        QCOMPARE(m_Archive->calls(), 0);
    }

    // Content and time stay the same and only the mode changes, so the file row is updated and
    // announced as changed file data, without a new version.
    void onlyThePermissionsChanged()
    {
        // The value is in Qt's permission bits: read and write for owner (0x6000) and user
        // (0x0600), read for group (0x0040) and others (0x0004).
        treeFile(QStringLiteral("/p.txt"), "perm", 1, 0x6644);
        CFSInfo(CPath(disk(QStringLiteral("/p.txt"))))
            .setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime());
        QVERIFY(QFile::setPermissions(disk(QStringLiteral("/p.txt")), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(archive(QStringLiteral("/p.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/p.txt")));
        // Qt's user bits, 0x0700, describe the current user and may repeat the owner's, so the
        // mask leaves them out. Owner read and write alone may read back as 0x6600, and 0x6600 &
        // 0x7077 is 0x6000; a group read bit left over would give 0x6040 and fail.
        QCOMPARE(int(row.getPermissions()) & 0x7077, 0x6000);
        QCOMPARE(CDBVersion::getEntries(row.getID(), CDBVersionFlag::AllVersions).size(), 1);
        const QList<CEvent> events = createVersionEventsOut();
        QCOMPARE(events.size(), 1);
        QCOMPARE(int(events.first().getEventType()), int(CEventType::ET_SetFileData));
        CEvent event = events.first();
        // No mask here: the event has to carry exactly 0x6000, without the user bits, as these
        // mean something only on the machine that read them.
        QCOMPARE(int(event.m_SetFileDataEvent.getPermissions()), 0x6000);
        QCOMPARE(event.m_SetFileDataEvent.getFileGlobalID(), row.getGlobalID());
        const QList<CDBLog> logs = createVersionLogs();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs.first().getType(), CDBLogType::LT_FileChanged);
        const QMap<int, quint64> metas = createVersionMetas(logs.first().getID());
        // The keys are compared as a whole, so a size or time logged as changed would fail the
        // test too.
        QCOMPARE(metas.keys(), (QList<int> {CDBLogMetaType::LMT_FileID, CDBLogMetaType::LMT_FilePermissions}));
        QCOMPARE(metas.value(CDBLogMetaType::LMT_FilePermissions), quint64(0x6000));
    }

    // Here the row is at fault, not the file: creator, size and modification time all agree with
    // the disk and only the stored fingerprint differs. The version is then corrected in place,
    // with no new version, no copy and no event.
    void staleFingerprintIsCorrected()
    {
        treeFile(QStringLiteral("/s.txt"), "12345");
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/s.txt"));
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_version SET Fingerprint = X'00112233445566778899AABBCCDDEEFF' "
                                                 "WHERE ID = %1").arg(versionID))
                    .execute());
        // Puts the modification time at the one the version stores; without this the file would
        // look edited after the version was taken.
        CFSInfo(CPath(disk(QStringLiteral("/s.txt"))))
            .setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime());
        QVERIFY(archive(QStringLiteral("/s.txt"), false));
        const CDBVersion corrected = CDBVersion::getEntryByID(versionID);
        QCOMPARE(corrected.getFingerprint(), QCryptographicHash::hash("12345", QCryptographicHash::Md5));
        QCOMPARE(corrected.getSize(), qint64(5));
        QCOMPARE(CDBVersion::getEntries(m_Tree->fileID(QStringLiteral("/s.txt")), CDBVersionFlag::AllVersions).size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(m_Archive->calls(), 0);
    }

    // Cases where a differing fingerprint must not be corrected in place. The stored "bob's" has 5
    // bytes, "alice" also 5, "alice wins? round 3" 19 and "edited within the second" 24. The
    // fourth combination, own version with the same size, is what staleFingerprintIsCorrected
    // covers.
    void sameSecondEditIsNeverFiledUnderTheDiskVersion_data()
    {
        QTest::addColumn<bool>("othersVersion");
        QTest::addColumn<QByteArray>("onDisk");
        // Another member's version that the database takes for the disk's
        // (a write of the same second): its row describes that member's
        // bytes and must keep them.
        QTest::newRow("another member's version, other size") << true << QByteArray("alice wins? round 3");
        QTest::newRow("another member's version, same size") << true << QByteArray("alice");
        // This device's own version: content of another size is new
        // content, not a stale row.
        QTest::newRow("own version, other size") << false << QByteArray("edited within the second");
    }

    // Whatever the row, the stored version has to keep its size and fingerprint, and the disk's
    // content has to become a child version with its own event.
    void sameSecondEditIsNeverFiledUnderTheDiskVersion()
    {
        QFETCH(bool, othersVersion);
        QFETCH(QByteArray, onDisk);
        treeFile(QStringLiteral("/c.txt"), "bob's");
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/c.txt"));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/c.txt"));
        if (othersVersion) {
            // A version's creator is a device and not a user, so the second member needs at least
            // one device whose ID can be put into the row.
            CSpaceFixture::MemberOptions bob;
            bob.userName = QStringLiteral("bob");
            bob.devices << CSpaceFixture::DeviceOptions();
            const CSpaceFixture::Member added = m_Fixture->addMember(spaceID(), bob);
            QCOMPARE(added.deviceIDs.size(), 1);
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_version SET CreatorID = %1 WHERE ID = %2")
                                          .arg(added.deviceIDs.first())
                                          .arg(versionID))
                        .execute());
        }
        // Written in the second the version was taken, without milliseconds.
        QVERIFY(createVersionWrite(disk(QStringLiteral("/c.txt")), onDisk));
        // Comes after the write, which would set the time to now and make this an ordinary later
        // edit.
        CFSInfo(CPath(disk(QStringLiteral("/c.txt"))))
            .setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime());
        CLogCapture log;
        QVERIFY(archive(QStringLiteral("/c.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Shows that the path taken was not the correction, which would have put the disk's
        // fingerprint on bob's version.
        QVERIFY(!log.contains(QStringLiteral("corrected the stored fingerprint")));
        const CDBVersion kept = CDBVersion::getEntryByID(versionID);
        QCOMPARE(kept.getSize(), qint64(5));
        QCOMPARE(kept.getFingerprint(), QCryptographicHash::hash("bob's", QCryptographicHash::Md5));
        // The disk's content is a version of its own, a child of the other.
        const QList<CDBVersion> versions = CDBVersion::getEntries(fileID, CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 2);
        // Picks the new version by ID, so the test doesn't depend on the order getEntries returns.
        const CDBVersion added = versions.first().getID() == versionID ? versions.last() : versions.first();
        QCOMPARE(added.getFingerprint(), QCryptographicHash::hash(onDisk, QCryptographicHash::Md5));
        QCOMPARE(added.getSize(), qint64(onDisk.size()));
        QCOMPARE(added.getParentVersionID(), versionID);
        QCOMPARE(CDBFile::getEntryByID(fileID).getCurrentVersionIDInFS(), added.getID());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_NewFileVersion)});
    }

    void rewriteWithinTheSecondIsANewVersion()
    {
        // The version was taken at 00:00:00.250; the file was written again
        // with other content at 00:00:00.700, in the same second.
        treeFile(QStringLiteral("/r.txt"), "first");
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/r.txt"));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/r.txt"));
        // The stored time gets a millisecond part, unlike in the tests above, so that the two
        // writes differ only below the second.
        const QDateTime taken = CSpaceTreeBuilder::defaultModified().addMSecs(250);
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_version SET CreateTime = %1 WHERE ID = %2")
                                      .arg(taken.toMSecsSinceEpoch())
                                      .arg(versionID))
                    .execute());
        QVERIFY(createVersionWrite(disk(QStringLiteral("/r.txt")), "second, longer"));
        {
            // Milliseconds as the disk keeps them.
            QFile file(disk(QStringLiteral("/r.txt")));
            // ReadWrite opens the file without truncating it, and the handle has to be open for
            // setFileTime. The block closes it before the archive pass reads the file.
            QVERIFY(file.open(QIODevice::ReadWrite));
            // 250 plus 450 gives the 700 milliseconds checked next.
            QVERIFY(file.setFileTime(taken.addMSecs(450), QFileDevice::FileModificationTime));
        }
        // Guards the premise: on a file system that drops milliseconds the test stops here instead
        // of going on with a time that never had them.
        QCOMPARE(QFileInfo(disk(QStringLiteral("/r.txt"))).lastModified().toMSecsSinceEpoch() % 1000, qint64(700));
        QVERIFY(archive(QStringLiteral("/r.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // The version the archive holds keeps its own description.
        const CDBVersion first = CDBVersion::getEntryByID(versionID);
        QCOMPARE(first.getSize(), qint64(5));
        QCOMPARE(first.getFingerprint(), QCryptographicHash::hash("first", QCryptographicHash::Md5));
        const QList<CDBVersion> versions = CDBVersion::getEntries(fileID, CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 2);
        const CDBVersion second = versions.first().getID() == versionID ? versions.last() : versions.first();
        QCOMPARE(second.getFingerprint(), QCryptographicHash::hash("second, longer", QCryptographicHash::Md5));
        QCOMPARE(second.getParentVersionID(), versionID);
        QVERIFY(!second.getResourceID().isEmpty());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_NewFileVersion)});
    }

    // Imports a file from elsewhere into a folder that has an inbox. Beside the usual rows, the
    // inbox totals have to grow and fileVersionImported has to report the result.
    void importIntoAFolderInbox()
    {
        m_Tree->folder(QStringLiteral("/in"));
        const quint32 device = m_Fixture->localMember(spaceID()).deviceIDs.value(0);
        // Starting totals other than zero show that the upload is added to them and doesn't
        // overwrite them: 2 uploads and 100 bytes become 3 and 109 with the 9 bytes of
        // "uploaded!".
        const quint32 inboxID = m_Fixture->db().addInbox(spaceID(), device, QStringLiteral("/in/"),
            {{"UploadCount", 2u}, {"UploadSize", 100}});
        QVERIFY(inboxID != 0);
        CDBInbox inbox = CDBInbox::getEntryByID(inboxID);
        QVERIFY(inbox.isValid(true));

        const QString outside = m_Fixture->homePath().append(CPath(QStringLiteral("upload.txt"))).absolutePathAndName();
        QVERIFY(createVersionWrite(outside, "uploaded!"));
        // Both records are filled by hand, because fromDisk describes a file at its place in the
        // Space and this one has not been put there. The size has to match the 9 bytes written.
        CDBFile target;
        target.setSpaceID(spaceID());
        target.setPath(QStringLiteral("/in/"));
        target.setName(QStringLiteral("upload.txt"));
        target.setGlobalID("import-file-global-id-0000000001");
        target.setFlags(CDBFileFlag::Flags(CDBFileFlag::Visible));
        target.setCreatorID(device);
        target.setCreateTimeDouble(1700000000000.0);
        target.setPermissions(QFileDevice::Permissions(0x6644));
        CDBVersion version;
        version.setSpaceID(spaceID());
        version.setGlobalID("import-version-global-id-000001");
        version.setCreatorID(device);
        version.setCreateTimeDouble(1700000000000.0);
        version.setSize(9);

        // The defaults are the opposite of what is expected, so if the signal never came, the
        // checks on transaction and upload size would fail rather than pass by chance.
        struct Seen
        {
            quint32 fileID = 0;
            QString name;
            QString source;
            bool inTransaction = true;
            qint64 uploadSize = -1;
        } seen;
        // Sender and receiver live in the same thread, so the slot runs inside the emit and sees
        // the database as it is at that moment. It captures locals by reference, which holds
        // because the signal is raised during the call below.
        connect(m_Ops.get(), &CFSDBOperations::fileVersionImported, this,
            [&](quint32 fileID, QString name, QString source) {
                seen.fileID = fileID;
                seen.name = name;
                seen.source = source;
                seen.inTransaction = CDBConnection::aquire()->isTransactionRunning();
                seen.uploadSize = CDBInbox::getEntryByID(inboxID).getUploadSize();
            });
        bool delayed = false;
        QVERIFY(m_Ops->createFileVersion(target, version, inbox, delayed, outside, QString()));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // The content is read from the path given, not from the target's place in the Space.
        QCOMPARE(m_Archive->sources(), QList<CPath> {CPath(outside)});
        const CDBInbox stored = CDBInbox::getEntryByID(inboxID);
        QCOMPARE(stored.getUploadCount(), 3u);
        QCOMPARE(stored.getUploadSize(), qint64(109));
        QCOMPARE(seen.fileID, target.getID());
        QCOMPARE(seen.name, QStringLiteral("upload.txt"));
        QCOMPARE(seen.source, outside);
        // The signal has to come after the commit, with the new totals already readable, so a
        // receiver can query or write without landing in the open transaction.
        QVERIFY(!seen.inTransaction);
        QCOMPARE(seen.uploadSize, qint64(109));
        QVERIFY(m_Ops->m_ScheduleOfflineAvailableTask);
        // An import names the Space's current version, not the one on disk.
        const CDBFile row = CDBFile::getEntryByID(target.getID());
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
        QVERIFY(!CDBVersion::getEntryByID(version.getID()).getResourceID().isEmpty());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
    }

    // Two ways for a late import to fail, before the copy and during it. Both must leave the same
    // state.
    void failedLateImportDelays_data()
    {
        QTest::addColumn<bool>("cacheRefuses");
        QTest::newRow("working cache refused") << true;
        QTest::newRow("copy failed") << false;
    }
    // On the late path the rows are committed before the content is taken, so a failure can't undo
    // them. It ends as a delayed version that a later pass completes.
    void failedLateImportDelays()
    {
        QFETCH(bool, cacheRefuses);
        makeSparse(QStringLiteral("/huge.bin"), CFSDBOperations::s_LateImportSize);
        if (cacheRefuses)
            QVERIFY(m_Cache->fill());
        else
            m_Archive->setMode(CArchiveStandIn::Refuse);
        CDBFile file;
        CDBVersion version;
        QVERIFY(!archive(QStringLiteral("/huge.bin"), false, &file, &version));
        // The call returns false, but Delay rather than Abort says the work is to be taken up
        // again.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        // The file ID is valid in spite of the false result, since the row was already written.
        const QList<CDBVersion> versions = CDBVersion::getEntries(file.getID(), CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 1);
        QVERIFY(versions.first().getResourceID().isEmpty());
        QCOMPARE(CDBFile::getEntryByID(file.getID()).getCurrentVersionIDInFS(), versions.first().getID());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);

        // The next run completes the delayed version.
        m_Cache->drain();
        // Cache and archive are both put back, whichever of them the row had made fail.
        m_Archive->setMode(CArchiveStandIn::Hash);
        QVERIFY(archive(QStringLiteral("/huge.bin"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Looked up by the ID from the failed pass: the same version gets its content, and only
        // now is the file announced.
        QVERIFY(!CDBVersion::getEntryByID(versions.first().getID()).getResourceID().isEmpty());
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
    }

    // The counterpart for a small file. Its content is taken before any row is written, so a
    // refused import ends in Abort with nothing left to complete.
    void earlyImportFailureWritesNothing()
    {
        QVERIFY(createVersionWrite(disk(QStringLiteral("/n.txt")), "nothing"));
        QVERIFY(m_Cache->fill());
        QVERIFY(!archive(QStringLiteral("/n.txt"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Abort);
        QVERIFY(CDBFile::getEntries(spaceID(), QStringLiteral("/"), QStringLiteral("n.txt"), CDBFileFlag::AllEntries)
                    .isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), 0);
    }

    // The event is written in the same transaction as the file, version and log rows, so if it
    // can't be stored, none of them may stay.
    void failingEventRollsEverythingBack()
    {
        QVERIFY(createVersionWrite(disk(QStringLiteral("/f.txt")), "fails"));
        // The smallest 64-bit integer has no positive counterpart, so abs() raises an overflow
        // error in SQLite and each insert into tbl_eventout fails. As a TEMP trigger it belongs to
        // this connection and isn't stored in the database file.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TEMP TRIGGER createversion_fail BEFORE INSERT ON tbl_eventout "
                                                 "BEGIN SELECT abs(-9223372036854775808); END"))
                    .execute());
        QVERIFY(!archive(QStringLiteral("/f.txt"), false));
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER createversion_fail")).execute());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Name = 'f.txt'")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    // The child dies with its transaction open. On the next open SQLite must discard the
    // unfinished work, leaving an intact database without any of the rows.
    void killedInsideTheTransaction()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QVERIFY(createVersionRunProbe(temp.path(), QStringLiteral("transaction"), facts));
        QByteArray integrity, files, versions, logs, events;
        {
            // A connection name of its own keeps the test's default connection in place. The block
            // matters too: Qt wants all QSqlDatabase copies and queries gone before
            // removeDatabase, so the results are carried out as byte arrays.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("createVersionCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            integrity = createVersionScalar(db, QStringLiteral("PRAGMA integrity_check"));
            files = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE Name = 'new.txt'"));
            versions = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_version"));
            logs = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_log"));
            events = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_eventout"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("createVersionCrash"));
        QCOMPARE(integrity, QByteArray("ok"));
        QCOMPARE(files, QByteArray("0"));
        QCOMPARE(versions, QByteArray("0"));
        QCOMPARE(logs, QByteArray("0"));
        QCOMPARE(events, QByteArray("0"));
    }

    // Here the child dies between the commit of the rows and the copy of the content. The first
    // half checks what is left, the second that a normal pass can finish it.
    void killedBeforeTheLateImport()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QVERIFY(createVersionRunProbe(temp.path(), QStringLiteral("late"), facts));
        const QByteArray database = facts.value("DB");
        QVERIFY(!database.isEmpty());
        QByteArray versions, content, events;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("createVersionLate"));
            db.setDatabaseName(QString::fromLocal8Bit(database));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // Three counts describe the state: how many versions there are, how many of them have
            // content, and how many events were written.
            versions = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_version"));
            content = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_version WHERE "
                                                             "length(ResourceID) > 0"));
            events = createVersionScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_eventout"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("createVersionLate"));
        // A delayed version: committed, without content, no event.
        QCOMPARE(versions, QByteArray("1"));
        QCOMPARE(content, QByteArray("0"));
        QCOMPARE(events, QByteArray("0"));

        // The next run over what the child left. The child made its Space,
        // member and device in the same order as this test, so its rows
        // carry the same IDs here; the file on disk is made the same way.
        CDBQuery attach = CDBQuery::mkPrepared(QStringLiteral("ATTACH DATABASE ? AS child"));
        // The path is bound as a value, so a quote in it can't break the statement.
        attach.bindValue(0, QString::fromLocal8Bit(database));
        QVERIFY(attach.execute());
        // The test's own rows are deleted first so the child's IDs don't collide with them. SELECT
        // * copies by column position, which works because both databases have the same tables.
        for (const char *table : {"tbl_file", "tbl_version", "tbl_log", "tbl_logdetail", "tbl_logmeta", "tbl_eventout"}) {
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("DELETE FROM main.%1").arg(table)).execute());
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("INSERT INTO main.%1 SELECT * FROM child.%1").arg(table)).execute());
        }
        // Detached before the pass, so that it runs on the test's own database alone.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DETACH DATABASE child")).execute());
        makeSparse(QStringLiteral("/large.bin"), CFSDBOperations::s_LateImportSize);
        CFSInfo(CPath(disk(QStringLiteral("/large.bin"))))
            .setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime());
        m_Archive->setMode(CArchiveStandIn::Hash);
        CLogCapture log;
        QVERIFY(archive(QStringLiteral("/large.bin"), false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(log.contains(QStringLiteral("delayed file version detected")));
        // Still one version: the row the child left was given its content, and no second one was
        // added.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("length(ResourceID) > 0")), 1);
        QCOMPARE(createVersionEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// its meta-object code needs to see that definition.
KM_TEST_MAIN(TestCreateVersion)
#include "tst_createversion.moc"
