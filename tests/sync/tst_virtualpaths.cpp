/*
 * Tests how CFSDBOperations turns entries virtual and real again, and how it picks the one entry
 * to make real among several with the same role. The tests build a small tree, load a row as a
 * CDBFile and pass it to virtualizeOrDevirtualize(), which updates the table, the passed entry,
 * m_Status and m_ScheduleOfflineAvailableTask and emits fileEntryChanged for the rows it changes.
 * The flags are then read from the table again, so a change made only in memory would be noticed.
 * The candidate choice works on records that are never stored.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

bool virtualPathsExec(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

// Runs a new SELECT on each call, so it shows the stored state at that moment. A failed query
// yields a default-constructed entry.
CDBFile virtualPathsRow(quint32 id)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_file WHERE ID = %1").arg(id));
    bool ok = false;
    return query.execute() ? CDBFile::getEntry(query, &ok) : CDBFile();
}

quint32 virtualPathsFlags(quint32 id)
{
    return quint32(virtualPathsRow(id).getFlags());
}

// Builds an entry in memory only. The candidate rows vary just the ID, the global ID, the flags
// and the creation time; the ID serves to recognise the chosen entry.
CDBFile virtualPathsRecord(quint32 id, const QByteArray &globalID, quint32 flags, double createTime)
{
    CDBFile file;
    file.setID(id);
    file.setSpaceID(1);
    file.setPath(QStringLiteral("/"));
    file.setName(QStringLiteral("e%1").arg(id));
    file.setGlobalID(globalID);
    file.setFlags(CDBFileFlag::Flags(int(flags)));
    file.setCreateTimeDouble(createTime);
    return file;
}

} // namespace

// Qt Test passes table columns through QVariant, so the list type must be registered before
// addColumn and QFETCH use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(CDBFileList)

class TestVirtualPaths : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;

    static const quint32 Virtual = CDBFileFlag::Virtual;

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        // The operations object is built from raw pointers to the Space and the task, so both must
        // be created before it and outlive it.
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
    }

    void cleanup()
    {
        // Tears down in the reverse order of init(), so that no object outlives one it was built
        // from.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        // The log level belongs to the shared CLog instance and not to the fixture, so it has to
        // be set back separately.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    void virtualizeAFolder()
    {
        CSpaceTreeBuilder::Options virtualOne;
        virtualOne.extraFlags = Virtual;
        m_Tree->folder("/d");
        m_Tree->file("/d/a", "a");
        m_Tree->file("/d/b", "b");
        m_Tree->file("/d/c", "c");
        m_Tree->folder("/d/v", virtualOne);
        // Taken before the call, because /d/v is already virtual and its whole flag value, not
        // just one bit, must come out unchanged.
        const quint32 subFlags = virtualPathsFlags(m_Tree->fileID("/d/v"));
        QSignalSpy changed(m_Ops.get(), &CFSDBOperations::fileEntryChanged);
        CDBFile target = virtualPathsRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->virtualizeOrDevirtualize(target, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(m_Ops->m_ScheduleOfflineAvailableTask);
        for (const char *path : {"/d", "/d/a", "/d/b", "/d/c"})
            QVERIFY2(virtualPathsFlags(m_Tree->fileID(path)) & Virtual, path);
        QCOMPARE(virtualPathsFlags(m_Tree->fileID("/d/v")), subFlags);
        // Four rows changed, four signals in a listing phase.
        QCOMPARE(changed.size(), 4);
        // The entry is passed by reference and updated along with the table, so the caller can go
        // on using it without loading it again.
        QCOMPARE(target.getID(), m_Tree->fileID("/d"));
        QVERIFY(target.testFlag(CDBFileFlag::Virtual));
    }

    void devirtualizeAFolder()
    {
        CSpaceTreeBuilder::Options virtualOne;
        virtualOne.extraFlags = Virtual;
        m_Tree->folder("/d", virtualOne);
        m_Tree->folder("/d/s", virtualOne);
        m_Tree->file("/d/s/x", "x", virtualOne);
        m_Tree->file("/d/a", "a", virtualOne);
        // The only real entry in the folder. It needs no change, so it must not show up among the
        // signals below.
        m_Tree->file("/d/real", "r");
        QSignalSpy changed(m_Ops.get(), &CFSDBOperations::fileEntryChanged);
        CDBFile target = virtualPathsRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->virtualizeOrDevirtualize(target, false));
        // The folder first, then its virtual content in ascending order.
        QStringList order;
        // The path part ends in a slash, so "/d/" and "a" give "/d/a". Five entries exist, but
        // only the four virtual ones are reported.
        for (const QList<QVariant> &args : qAsConst(changed)) {
            const CDBFile e = args.at(0).value<CDBFile>();
            order << e.getPath() + e.getName();
        }
        // The folder has to come first: an entry below a folder that is still virtual can't be
        // made real, as entryBelowAVirtualFolderIsSkipped() shows.
        QCOMPARE(order, (QStringList {"/d", "/d/a", "/d/s", "/d/s/x"}));
        QCOMPARE(target.getID(), m_Tree->fileID("/d"));
        QVERIFY(!target.testFlag(CDBFileFlag::Virtual));
        for (const char *path : {"/d", "/d/a", "/d/s", "/d/s/x", "/d/real"})
            QVERIFY2(!(virtualPathsFlags(m_Tree->fileID(path)) & Virtual), path);
    }

    void entryBelowAVirtualFolderIsSkipped()
    {
        CSpaceTreeBuilder::Options virtualOne;
        virtualOne.extraFlags = Virtual;
        m_Tree->folder("/d", virtualOne);
        m_Tree->file("/d/x", "x", virtualOne);
        CDBFile entry = virtualPathsRow(m_Tree->fileID("/d/x"));
        QVERIFY(m_Ops->isPathVirtual(entry));
        // Making /d/x real would put it below a folder that is itself virtual. The call leaves it
        // alone and returns true with the status Skip, so callers that need to know whether
        // anything changed must look at m_Status.
        QVERIFY(m_Ops->virtualizeOrDevirtualize(entry, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(virtualPathsFlags(m_Tree->fileID("/d/x")) & Virtual);
    }

    void trashedEntries()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        m_Tree->file("/t", "t", trashed);
        CDBFile entry = virtualPathsRow(m_Tree->fileID("/t"));
        CLogCapture log;
        // The two directions differ for a trashed entry: making it virtual is a caller's mistake
        // and asserts, while making it real is skipped and returns true.
        QVERIFY(!m_Ops->virtualizeOrDevirtualize(entry, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!target.isTrashed()")});
        QVERIFY(m_Ops->virtualizeOrDevirtualize(entry, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
    }

    void devirtualizeCandidate_data()
    {
        QTest::addColumn<CDBFileList>("paths");
        QTest::addColumn<quint32>("chosen");
        QTest::addColumn<int>("asserts");
        const quint32 dir = CDBFileFlag::Directory | CDBFileFlag::Visible | Virtual;
        const quint32 file = quint32(CDBFileFlag::Visible) | Virtual;
        const quint32 real = CDBFileFlag::Visible;
        // The folder wins over both files, although it is the oldest (1 against 5) and has the
        // lowest global ID.
        QTest::newRow("files and a folder")
            << CDBFileList {virtualPathsRecord(1, "b", file, 5), virtualPathsRecord(2, "z", file, 5),
                   virtualPathsRecord(3, "a", dir, 1)}
            << 3u << 0;
        // With equal creation times, the file with the higher global ID wins: "gid-c" over
        // "gid-b".
        QTest::newRow("two files") << CDBFileList {virtualPathsRecord(1, "gid-b", file, 5),
            virtualPathsRecord(2, "gid-c", file, 5)} << 2u << 0;
        // An entry that is already real is chosen at once, even though its global ID "a" would
        // lose against the other files.
        QTest::newRow("one real") << CDBFileList {virtualPathsRecord(1, "b", file, 5),
            virtualPathsRecord(2, "a", real, 5), virtualPathsRecord(3, "z", file, 5)} << 2u << 0;
        // Among folders the newest wins, so 9 beats 5. The tie between "a" and "c" goes to the
        // lower global ID, the opposite of the rule for files.
        QTest::newRow("newest folder") << CDBFileList {virtualPathsRecord(1, "b", dir, 5),
            virtualPathsRecord(2, "a", dir, 9), virtualPathsRecord(3, "c", dir, 9)} << 2u << 0;
        // At most one real entry is allowed. Two of them trigger the assertion, and the returned
        // entry has the ID 0, meaning no candidate.
        QTest::newRow("two real") << CDBFileList {virtualPathsRecord(1, "b", real, 5),
            virtualPathsRecord(2, "a", real, 5)} << 0u << 1;
    }

    void devirtualizeCandidate()
    {
        QFETCH(CDBFileList, paths);
        QFETCH(quint32, chosen);
        QFETCH(int, asserts);
        CLogCapture log;
        const CDBFile candidate = m_Ops->getDevirtualizeCandidate(paths);
        QCOMPARE(candidate.getID(), chosen);
        QCOMPARE(log.assertConditions().size(), asserts);
        if (asserts)
            QCOMPARE(log.assertConditions().first(), QStringLiteral("(nonVirtualPaths.size() <= 1)"));
    }

    void failingThirdCommitChangesNothing()
    {
        m_Tree->folder("/d");
        m_Tree->file("/d/a", "a");
        m_Tree->file("/d/b", "b");
        m_Tree->file("/d/c", "c");
        // The work list: a, b, c (one folder level, names ascending), then
        // the folder; the third commit is refused.
        QVERIFY(virtualPathsExec(QStringLiteral("CREATE TEMP TRIGGER virtualPathsFail BEFORE UPDATE ON tbl_file "
                                                "WHEN NEW.ID = %1 AND NEW.Flags != OLD.Flags BEGIN "
                                                "SELECT RAISE(ABORT, 'refused'); END")
                                     .arg(m_Tree->fileID("/d/c"))));
        CDBFile target = virtualPathsRow(m_Tree->fileID("/d"));
        const CDBFile before = target;
        QVERIFY(!m_Ops->virtualizeOrDevirtualize(target, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        for (const char *path : {"/d", "/d/a", "/d/b", "/d/c"})
            QVERIFY2(!(virtualPathsFlags(m_Tree->fileID(path)) & Virtual), path);
        // On failure the caller's entry must also keep its old flags, otherwise it would disagree
        // with the table.
        QCOMPARE(target.getFlags(), before.getFlags());
        QVERIFY(!m_Ops->m_ScheduleOfflineAvailableTask);
        // A temporary trigger lasts as long as the database connection, so it is dropped
        // explicitly.
        virtualPathsExec(QStringLiteral("DROP TRIGGER virtualPathsFail"));
    }

    void duplicateParentRowsStopTheDevirtualisation()
    {
        CSpaceTreeBuilder::Options virtualOne;
        virtualOne.extraFlags = Virtual;
        // The folder is real, so only the duplicate row added below can keep /d/x from becoming
        // real.
        m_Tree->folder("/d");
        m_Tree->file("/d/x", "x", virtualOne);
        // A second visible row for the folder "/d".
        QVERIFY(m_Fixture->db().addFolder(m_Space->getSpaceID(), QStringLiteral("/"), QStringLiteral("d")) != 0);
        CDBFile entry = virtualPathsRow(m_Tree->fileID("/d/x"));
        CLogCapture log;
        // False has two meanings here: the path is not virtual, or it could not be decided. Only
        // m_Status tells them apart, so a caller that ignores it would go on to make the entry
        // real.
        QVERIFY(!m_Ops->isPathVirtual(entry));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("(ok && (paths.size() <= 1))")});

        // Clears the Error left by the direct call, so that the Error checked next must come from
        // virtualizeOrDevirtualize() itself.
        m_Ops->m_Status = CFSDBOperations::Success;
        QVERIFY(!m_Ops->virtualizeOrDevirtualize(entry, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QVERIFY(virtualPathsFlags(m_Tree->fileID("/d/x")) & Virtual);
        QVERIFY(!m_Ops->m_ScheduleOfflineAvailableTask);
    }
};

KM_TEST_MAIN(TestVirtualPaths)
#include "tst_virtualpaths.moc"
