/*
 * Checks how CFSDBOperations marks files whose names clash when letter case is ignored, whose path
 * or name is not usable, or that need a rescan after an error. A test builds rows through m_Tree,
 * reads one back as a CDBFile, hands it to m_Ops, and then compares three things: the status left
 * in m_Ops, the flags on the passed object, and the rows stored in tbl_file and tbl_log. The
 * in-memory object and the row can differ, so the helpers read the database anew. init() and
 * cleanup() surround each test, and m_Ops works on the Space and task built before it.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

bool nameConflictsExec(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

// Gives a default CDBFile when the query fails, so a wrong ID or a broken statement shows up later
// as failed flag checks. The ok result of getEntry() is not looked at.
CDBFile nameConflictsRow(quint32 id)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_file WHERE ID = %1").arg(id));
    bool ok = false;
    return query.execute() ? CDBFile::getEntry(query, &ok) : CDBFile();
}

// Goes to the database again at each call, so the result is what was stored and not what a CDBFile
// in the test still holds. The cast to quint32 lets callers mask it with the constants of the test
// class.
quint32 nameConflictsFlags(quint32 id)
{
    return quint32(nameConflictsRow(id).getFlags());
}

// Counts over the whole tbl_log, not per Space or file. This works because init() builds a fresh
// fixture for each test.
int nameConflictsLogCount(int type)
{
    return CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(type));
}

} // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each data row
// too. The class is declared in a .cpp file, so the .moc include at the end is what brings in its
// meta-object code.
class TestNameConflicts : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Writes file and folder rows for a path and gives their IDs back through fileID(), so tests
    // can name rows by path.
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;
    // Stays a default entry unless asLogEvent() fills it in. Tests for a local change pass their
    // own CDBLog() instead.
    CDBLog m_Cause;

    // Plain quint32 copies of the flags, so that they combine with | and & on the values of
    // nameConflictsFlags() without casts.
    static const quint32 NameConflict = CDBFileFlag::NameConflict;
    static const quint32 Virtual = CDBFileFlag::Virtual;
    static const quint32 Invalid = CDBFileFlag::InvalidPathName;

    // The event being processed came from the Space's log, with its own
    // log entry as the cause.
    void asLogEvent()
    {
        // The event is written straight into m_Ops, so the check under test sees it as the one
        // being processed. It has to happen before the call, and origin and cause belong together:
        // the origin is set to the log, and m_Cause is the entry that new log rows can point to.
        m_Ops->m_Event = CEvent(CEventType::ET_CreateFileVersion);
        m_Ops->m_Event.m_Header.setEventOrigin(CEventType::EO_Log);
        m_Cause = CDBLog();
        m_Cause.setSpaceID(m_Space->getSpaceID());
        m_Cause.setType(CDBLogType::LT_FileAdded);
        m_Cause.setUserID(3);
        m_Cause.setDeviceID(4);
        m_Cause.setAddressID(5);
        m_Cause.setTimestampDouble(1893456000000.0);
        // The entry must be stored before it is used as a cause, since conflictFromTheServerLog()
        // looks for its ID in ParentLogID. QVERIFY here returns from asLogEvent() only; the
        // calling test goes on, although it is recorded as failed.
        QVERIFY(m_Cause.insert(CDBLogFlags::LF_Synchronized));
    }

private slots:
    void init()
    {
        resetTaskGates();
        // Opens the log to debug level while a test runs, so that CLogCapture has lines to look
        // at. cleanup() sets the level to Warning.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        // m_Ops gets plain pointers to the Space and the task and owns neither, so both must be
        // there first and outlive it.
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
        m_Cause = CDBLog();
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): m_Ops before the task and Space it points to,
        // and the fixture with the database last.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // Both names sit in the same folder and differ in letter case alone: b.txt and b.TXT. The
    // entry handed in stays a real file with the conflict flag, while the older one gets the
    // conflict flag and turns virtual.
    void conflictFromTheServerLog()
    {
        m_Tree->folder("/f");
        m_Tree->file("/f/b.txt", "old");
        m_Tree->file("/f/b.TXT", "new");
        asLogEvent();
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/f/b.TXT"));
        // Starts after the tree is built and the cause is stored, so the single warning expected
        // below comes from the check itself.
        CLogCapture log;
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, m_Cause));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const quint32 mine = nameConflictsFlags(m_Tree->fileID("/f/b.TXT"));
        const quint32 other = nameConflictsFlags(m_Tree->fileID("/f/b.txt"));
        QVERIFY(mine & NameConflict);
        QVERIFY(other & NameConflict);
        QVERIFY(!(mine & Virtual));
        QVERIFY(other & Virtual);
        // The passed object must carry the same flags as its row. A caller that goes on with a
        // stale entry could write the old flags back.
        QCOMPARE(entry.getFlags(), CDBFileFlag::Flags(int(mine)));
        QCOMPARE(log.withTag(QStringLiteral("[Warning]")).size(), 1);
        QVERIFY(log.withTag(QStringLiteral("[Warning]")).first().text.startsWith(QLatin1String("name conflict detected:")));
        // One conflict has two sides, so two log rows are expected, and the next check finds both
        // with m_Cause as their parent.
        QCOMPARE(nameConflictsLogCount(CDBLogType::LT_FileNameConflict), 2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1 AND ParentLogID = %2").arg(int(CDBLogType::LT_FileNameConflict)).arg(m_Cause.getID())),
            2);
        // The check also asks for a later pass over offline-available files, here left as a mark
        // in m_Ops.
        QVERIFY(m_Ops->m_ScheduleOfflineAvailableTask);
    }

    void conflictFromALocalChange()
    {
        m_Tree->file("/b.txt", "old");
        m_Tree->file("/B.txt", "new");
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/B.txt"));
        // With a default CDBLog as cause and an event that was not marked as coming from the log,
        // the flags are set just the same, but no conflict entry is written to tbl_log.
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, CDBLog()));
        QVERIFY(nameConflictsFlags(m_Tree->fileID("/b.txt")) & Virtual);
        QVERIFY(nameConflictsFlags(m_Tree->fileID("/B.txt")) & NameConflict);
        QCOMPARE(nameConflictsLogCount(CDBLogType::LT_FileNameConflict), 0);
    }

    void conflictResolvedWhenTheOtherIsGone()
    {
        m_Tree->file("/b.txt", "old");
        m_Tree->file("/B.txt", "new");
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/B.txt"));
        // Sets up the conflict first. entry is updated by this call and is used again below, so
        // the second call starts from an object that has the conflict flag.
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, CDBLog()));
        // The other one is trashed.
        CDBFile other = nameConflictsRow(m_Tree->fileID("/b.txt"));
        // Replaces the whole flag set, so the conflict and virtual flags of the first call go from
        // this row as well. What is left is a visible, trashed file that no longer competes for
        // the name.
        other.setFlags(CDBFileFlag::Flags(int(CDBFileFlag::Visible | CDBFileFlag::Trashed)));
        QVERIFY(other.commitDB(CDBFile::CommitAuto));
        asLogEvent();
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, m_Cause));
        QVERIFY(!(nameConflictsFlags(m_Tree->fileID("/B.txt")) & NameConflict));
        QVERIFY(!(nameConflictsFlags(m_Tree->fileID("/B.txt")) & Virtual));
        // Just one entry, for the file that got its name back; the trashed one adds none.
        QCOMPARE(nameConflictsLogCount(CDBLogType::LT_FileNameConflictResolved), 1);
    }

    void trashedEntryIsSkipped()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        m_Tree->file("/t.txt", "t", trashed);
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/t.txt"));
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, CDBLog()));
        // Skip goes together with a return value of true: a trashed entry is no error, but the
        // caller is told through m_Status to leave it alone.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
    }

    // A folder and a file share one set of names, so /Same and /same clash although their kinds
    // differ. Both rows have to show the conflict.
    void folderAgainstFile()
    {
        m_Tree->folder("/Same");
        m_Tree->file("/same", "f");
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/same"));
        QVERIFY(m_Ops->checkAndHandleNameConflict(entry, CDBLog()));
        QVERIFY(nameConflictsFlags(m_Tree->fileID("/Same")) & NameConflict);
        QVERIFY(nameConflictsFlags(m_Tree->fileID("/same")) & NameConflict);
    }

    void invalidPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("invalid");
        QTest::newRow("300-byte name") << "/" << QString(300, QLatin1Char('n')) << true;
        // QString::arg() fills in every %1, so each folder name has 250 characters. That is
        // shorter than the 300 of the row above, which leaves the length of the whole path as the
        // reason for the refusal.
        QTest::newRow("4097-byte path") << QStringLiteral("/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/%1/")
                                               .arg(QString(250, QLatin1Char('p')))
                                        << "x" << true;
        // The literal is split because b is a hex digit: written in one piece, \x01b would be read
        // as a single escape.
        QTest::newRow("control character") << "/" << QStringLiteral("a\x01" "b") << true;
        QTest::newRow("dot") << "/" << "." << true;
        QTest::newRow("dot dot") << "/" << ".." << true;
        // The name itself is fine here; the bad component sits in the folder part, so both parts
        // have to be checked.
        QTest::newRow("dot dot component") << "/a/../" << "x" << true;
        QTest::newRow("plain") << "/a/" << "x.txt" << false;
        // The root is stored with an empty path and the name "/". It must pass although a slash
        // would be odd in any other name.
        QTest::newRow("root") << "" << "/" << false;
    }

    void invalidPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(bool, invalid);
        CDBFile entry;
        entry.setSpaceID(m_Space->getSpaceID());
        entry.setPath(path);
        entry.setName(name);
        entry.setFlags(CDBFileFlag::Flags(int(CDBFileFlag::Visible)));
        // The entry has no row, and this call works on the object alone. It sets flags and returns
        // nothing that is checked here.
        m_Ops->checkAndCorrectPathInvalid(entry);
        QCOMPARE(bool(quint32(entry.getFlags()) & Invalid), invalid);
        // Virtual has to follow Invalid: a name that cannot be written to disk leaves an entry
        // without a file.
        QCOMPARE(bool(quint32(entry.getFlags()) & Virtual), invalid);
    }

    void renameClearsOnlyTheInvalidFlag()
    {
        const QString longName(300, QLatin1Char('n'));
        m_Tree->file("/short", "s");
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/short"));
        entry.setName(longName);
        m_Ops->checkAndCorrectPathInvalid(entry);
        QCOMPARE(quint32(entry.getFlags()) & (Invalid | Virtual), Invalid | Virtual);
        entry.setName(QStringLiteral("short"));
        m_Ops->checkAndCorrectPathInvalid(entry);
        // The good name takes Invalid away but leaves Virtual set, because a shorter name does not
        // by itself bring a file onto the disk.
        QCOMPARE(quint32(entry.getFlags()) & (Invalid | Virtual), Virtual);
        // A trashed entry loses all three.
        entry.setFlags(entry.getFlags() | CDBFileFlag::Flags(int(quint32(CDBFileFlag::Trashed) | NameConflict | Invalid)));
        m_Ops->checkAndCorrectPathInvalid(entry);
        QCOMPARE(quint32(entry.getFlags()) & 0x70u, 0u);
    }

    void pathCheckWithoutARowStaysInMemory()
    {
        CDBFile entry;
        entry.setSpaceID(m_Space->getSpaceID());
        entry.setPath(QStringLiteral("/"));
        entry.setName(QString(300, QLatin1Char('n')));
        entry.setFlags(CDBFileFlag::Flags(int(CDBFileFlag::Directory | CDBFileFlag::Visible)));
        entry.setGlobalID(QByteArray("new-folder"));
        entry.setCreatorID(1);
        CLogCapture log;
        // Counted before the call, so the comparison below shows that an entry without an ID is
        // flagged in memory and not inserted.
        const int rows = CDBFixture::count(QStringLiteral("tbl_file"));
        // On failure the captured log lines become the message, which tells why the call returned
        // false.
        QVERIFY2(m_Ops->checkPathInvalidAndUpdateDB(entry), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(quint32(entry.getFlags()) & Invalid);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file")), rows);

        // With a row: stored, and no longer on disk.
        m_Tree->file("/ok", "o");
        CDBFile stored = nameConflictsRow(m_Tree->fileID("/ok"));
        // Changes the loaded object only. The object still has the ID of /ok, so the call below
        // has a row to update.
        stored.setName(QString(300, QLatin1Char('n')));
        QVERIFY(m_Ops->checkPathInvalidAndUpdateDB(stored));
        const CDBFile row = nameConflictsRow(m_Tree->fileID("/ok"));
        QVERIFY(quint32(row.getFlags()) & Invalid);
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
    }

    void rescanErrorStartsOneScan()
    {
        // The Space is enabled and writable before the error is reported, so that neither state
        // stands in the way of the scan.
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        CScopedTaskManager tasks;
        // Empties the queues, so that a task left there by the setup does not mix with the scan
        // started here.
        tasks->resetQueues();
        m_Ops->m_Event = CEvent(CEventType::ET_CreateFileVersion);
        m_Ops->m_Event.setUserGlobalID(QByteArray("user-1"));
        m_Ops->m_Event.setUserName(QStringLiteral("user"));
        // Taken after the user fields are filled in, so that it belongs to the event as the next
        // call sees it. hasRescanError() looks the error up by this hash.
        const QByteArray hash = m_Ops->m_Event.hashEvent();
        QVERIFY(m_Ops->setRescanErrorAndTriggerScan(CPath("/a"), CRescanErrorInfo::FileExists));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(m_Space->hasRescanError(m_Task.get(), hash));
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Error);
        // Acts as if the scan were running. The second error for the same path and event must then
        // not line up another scan, which is why the next job has to be null. exitPerformScan()
        // ends the pretended scan.
        m_Space->enterPerformScan();
        QVERIFY(m_Ops->setRescanErrorAndTriggerScan(CPath("/a"), CRescanErrorInfo::NotAFile));
        QVERIFY(m_Space->getNextScanJob().isNull());
        m_Space->exitPerformScan();
    }

    void failingLogInsertLeavesNoFlag()
    {
        m_Tree->file("/b.txt", "old");
        m_Tree->file("/B.txt", "new");
        asLogEvent();
        // Makes SQLite refuse conflict entries and nothing else. RAISE(ABORT) undoes only the
        // failing INSERT and keeps an open transaction, so the code under test must itself undo
        // the flags it had set before. Both rows are read again below to prove that.
        QVERIFY(nameConflictsExec(QStringLiteral("CREATE TEMP TRIGGER nameConflictsFail BEFORE INSERT ON tbl_log "
                                                "WHEN NEW.Type = %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                     .arg(int(CDBLogType::LT_FileNameConflict))));
        CDBFile entry = nameConflictsRow(m_Tree->fileID("/B.txt"));
        QVERIFY(!m_Ops->checkAndHandleNameConflict(entry, m_Cause));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(nameConflictsFlags(m_Tree->fileID("/b.txt")) & (NameConflict | Virtual), 0u);
        QCOMPARE(nameConflictsFlags(m_Tree->fileID("/B.txt")) & (NameConflict | Virtual), 0u);
        nameConflictsExec(QStringLiteral("DROP TRIGGER nameConflictsFail"));
    }
};

KM_TEST_MAIN(TestNameConflicts)
#include "tst_nameconflicts.moc"
