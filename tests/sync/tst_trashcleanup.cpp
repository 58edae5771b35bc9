/*
 * Exercises CFSDBOperations::deleteFromTrash, and with table rows the static calculateDeletePath,
 * against a database made by the fixture and a fake clock set in June 2030. The clean-up tests
 * build a space, fill it with trashed files and folders, run the clean-up and then count flagged
 * versions, log entries, queued events, signals and commits. deleteFromTrash works in one of two
 * modes: by time, given a date and an empty path, or by path, given a null date and a folder. One
 * test works on the database of a child process that was killed part-way, first reading it
 * directly and then finishing the job from its rows. The members are rebuilt around each test, and
 * the operations object points into the space and the task, so it has to go before them.
 */
#include <QtTest>

#include <memory>

#include <QProcess>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Log.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "sync/FSDBOperations.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-06-15 12:00 UTC: "today" of every test.
const qint64 s_TrashCleanupToday = 1907668800000;
// Trashed at 2030-01-01 (the tree builder's default).
const double s_TrashCleanupTrashTime = 1893456000000.0;

const quint32 s_Trashed = CDBFileFlag::Trashed;

int trashCleanupCount(const QString &table, const QString &where = QString())
{
    return CDBFixture::count(table, where);
}

CDBFile trashCleanupRow(quint32 id)
{
    bool ok = false;
    return CDBFile::getEntryByID(id, &ok);
}

// A deleted version stays in tbl_version as a row with bit 128 set in Flags, so deletions are
// counted through that bit. In SQLite & binds tighter than AND, so the filter needs no brackets.
int trashCleanupDeleting(quint32 fileID)
{
    return trashCleanupCount(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1 AND Flags & 128").arg(fileID));
}

// Records the transfer cancellations.
class CTrashCleanupTransfers : public CTransferManager
{
public:
    // Only the length of the list is kept, so one entry stands for one call and the order of
    // entries is the order of calls.
    void cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override
    {
        Q_UNUSED(spaceID)
        uploads.append(resourceIDs.size());
    }
    void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override
    {
        Q_UNUSED(spaceID)
        downloads.append(resourceIDs.size());
    }
    QList<int> uploads;
    QList<int> downloads;
};

// SQLite hands back the pointer that was registered with the hook, here the address of the
// counter's commits member.
int trashCleanupCountCommit(void *counter)
{
    ++*static_cast<int *>(counter);
    return 0; // let it commit
}

// Counts the commits of the test thread's connection while it lives.
class CTrashCleanupCommitCounter
{
public:
    // For the QSQLITE driver the handle variant holds a sqlite3 pointer, and constData() points at
    // that pointer, hence the cast to a pointer to pointer. Writes outside an explicit transaction
    // commit on their own and count too, so create the counter only after the test data is in
    // place.
    CTrashCleanupCommitCounter()
    {
        CDBConnection *connection = CDBConnection::aquire();
        if (connection && (connection->isOpen() || connection->openConnection()))
            m_Handle = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
        if (m_Handle)
            sqlite3_commit_hook(m_Handle, &trashCleanupCountCommit, &commits);
    }
    // The hook holds the address of a member of this object, so it must be removed before the
    // object goes away. A connection has just one commit hook, and passing null clears it.
    ~CTrashCleanupCommitCounter()
    {
        if (m_Handle)
            sqlite3_commit_hook(m_Handle, nullptr, nullptr);
    }
    // Check this before trusting commits: without a handle no hook is set and the count stays 0.
    bool isValid() const { return m_Handle != nullptr; }
    int commits = 0;

private:
    sqlite3 *m_Handle = nullptr;
};

// Returns the first column of the first row as bytes, so a count arrives as text such as "4000". A
// failed statement or an empty result gives an empty array plus a warning, which then fails the
// caller's comparison with a non-empty value.
QByteArray trashCleanupScalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (query.exec(statement) && query.next())
        return query.value(0).toByteArray();
    qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
    return QByteArray();
}

} // namespace

class TestTrashCleanup : public QObject
{
    Q_OBJECT

private:
    // Created first and destroyed last, so that the fixture and everything built on it live
    // entirely under the fake time.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    // Built from raw pointers to m_Space and m_Task, so cleanup() resets it before either of them.
    std::unique_ptr<CFSDBOperations> m_Ops;

    // Has to run before a test uses m_Tree or m_Ops, since init() creates only the clock and the
    // fixture. Options that matter to the test must be in place at this call, because the space is
    // created from them.
    void makeSpace(const CSpaceFixture::SpaceOptions &options)
    {
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
    }

    // The period is given in months. The guard flag makes the retention period count for a
    // deletion by path as well; without it only the clean-up by time respects the period.
    CSpaceFixture::SpaceOptions retention(quint32 months, bool guard)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.columns.insert("DataRetentionType", 1u);
        options.columns.insert("DataRetentionPeriod", months);
        if (guard)
            options.flags |= CSpace::SF_DataRetentionDeleteGuard;
        return options;
    }

    // A documentYear of 0 leaves both document date columns out, so the builder's own values
    // apply. Retention tests pass a year and month, because the document date and not the trash
    // time decides there whether a file is kept.
    CSpaceTreeBuilder::Options trashedFile(int versions, int documentYear = 0, int documentMonth = 0) const
    {
        CSpaceTreeBuilder::Options o;
        o.extraFlags = s_Trashed;
        o.inFS = false;
        o.versions = versions;
        if (documentYear) {
            o.fileColumns.insert("DocumentYear", documentYear);
            o.fileColumns.insert("DocumentMonth", documentMonth);
        }
        return o;
    }

    CSpaceTreeBuilder::Options trashedFolder() const
    {
        CSpaceTreeBuilder::Options o;
        o.extraFlags = s_Trashed;
        o.inFS = false;
        return o;
    }

    // The same instant as the fake clock. Used as the time limit it lies months after the default
    // trash time, so everything the builder trashed qualifies.
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(s_TrashCleanupToday, Qt::UTC); }

    // count trashed files with one version each, each in a single package,
    // in one transaction.
    void bulkTrashedFiles(int count, int lastFileVersions = 1)
    {
        // One transaction around all rows spares a commit per insert, which matters with thousands
        // of files.
        CDBTransactionGuard guard;
        QVERIFY(guard.begin());
        CDBFixture &db = m_Fixture->db();
        const quint32 spaceID = m_Space->getSpaceID();
        for (int i = 0; i < count; ++i) {
            // The number is padded to five digits, so names sort in creation order: 7 becomes
            // "f00007" and 3999 becomes "f03999".
            const quint32 fileID = db.addFile(spaceID, "/", QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')),
                {{"Flags", 6u}, {"TrashTime", s_TrashCleanupTrashTime}, {"TrasherID", 1u},
                    {"GlobalID", QByteArray("bulk-file-") + QByteArray::number(i)}});
            QVERIFY(fileID != 0);
            // Only the last file gets the extra versions. With count 4000 and lastFileVersions 2,
            // files 0 to 3998 have one version and file 3999 has two, 4001 versions in total.
            const int versions = i == count - 1 ? lastFileVersions : 1;
            for (int v = 1; v <= versions; ++v) {
                // File number and version together make the resource unique, for example
                // "bulk-res-3999-2", so no two versions share a package.
                const QByteArray resource = "bulk-res-" + QByteArray::number(i) + "-" + QByteArray::number(v);
                QVERIFY(db.addVersion(spaceID, fileID, quint32(v), {{"ResourceID", resource}}) != 0);
                QVERIFY(db.addPackage(spaceID, resource, 5) != 0);
            }
        }
        QVERIFY(guard.commit());
    }

private slots:
    // Qt Test calls this before each test function and again for each data row, so no state passes
    // from one row to the next.
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock(s_TrashCleanupToday));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Runs after a failed test too. The members are reset in the reverse order of their creation,
    // users before the things they use.
    void cleanup()
    {
        // The replacement manager is a local variable of the test and is already destroyed here,
        // so its pointer must be dropped before the teardown goes on.
        CTransferManager::setInstanceForTesting(nullptr);
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    void automaticWithoutRetentionDeletesEveryVersion()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        m_Tree->folder("/t", trashedFolder());
        m_Tree->file("/t/a.txt", "a", trashedFile(2));
        // Without a retention period the DeleteBlocker flag does not hold a file back: its single
        // version is expected among the deleted ones.
        CSpaceTreeBuilder::Options blocked = trashedFile(1);
        blocked.extraFlags |= CDBFileFlag::DeleteBlocker;
        m_Tree->file("/b.txt", "b", blocked);
        m_Tree->file("/kept.txt", "k");
        QSignalSpy versions(m_Ops.get(), &CFSDBOperations::versionEntryChanged);
        QSignalSpy trash(m_Ops.get(), &CFSDBOperations::trashContentChanged);

        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(worked);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/t/a.txt")), 2);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/b.txt")), 1);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/kept.txt")), 0);
        // A deleted folder keeps its row and only loses the Visible flag, so the test checks the
        // flag and not whether the row exists.
        QVERIFY(!trashCleanupRow(m_Tree->fileID("/t")).testFlag(CDBFileFlag::Visible));
        // One entry and one queued event per version and folder.
        QCOMPARE(trashCleanupCount("tbl_log", QStringLiteral("Type = %1").arg(CDBLogType::LT_VersionDeleted)), 3);
        // Two versions of a.txt, one of b.txt and the folder /t make three version entries, one
        // folder entry and four events.
        QCOMPARE(trashCleanupCount("tbl_log", QStringLiteral("Type = %1").arg(CDBLogType::LT_FolderDeleted)), 1);
        QCOMPARE(trashCleanupCount("tbl_eventout"), 4);
        QVERIFY(m_Ops->m_EventsSent);
        const CSpaceFixture::Member me = m_Fixture->localMember(m_Space->getSpaceID());
        // The time is formatted with 'f' and no decimals to give 1907668800000. The default format
        // would shorten it to 1.90767e+12, which matches no row.
        QCOMPARE(trashCleanupCount("tbl_version",
                     QStringLiteral("Flags & 128 AND DeleterID = %1 AND DeleteTime = %2")
                         .arg(me.deviceIDs.value(0))
                         .arg(double(s_TrashCleanupToday), 0, 'f', 0)),
            3);
        QCOMPARE(versions.size(), 3);
        // Versions are signalled one by one, but the trash as a whole just once per run.
        QCOMPARE(trash.size(), 1);
    }

    void automaticKeepsFilesTrashedAfterTheTime()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        m_Tree->file("/a.txt", "a", trashedFile(1));
        bool worked = true;
        // The limit lies one second before the trash time, so the file was trashed too late to be
        // taken.
        QVERIFY(m_Ops->deleteFromTrash(QDateTime::fromMSecsSinceEpoch(qint64(s_TrashCleanupTrashTime) - 1000, Qt::UTC),
            QString(), worked));
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/a.txt")), 0);
        QCOMPARE(trashCleanupCount("tbl_eventout"), 0);
    }

    // A kept file holds on to its whole chain of parents: recent.txt keeps /t/u and /t. The folder
    // /gone holds nothing and is removed even though the space has a retention period.
    void sixMonthsOfRetentionKeepsARecentDocumentAndItsFolders()
    {
        makeSpace(retention(6, false));
        m_Tree->folder("/t", trashedFolder());
        m_Tree->folder("/t/u", trashedFolder());
        m_Tree->folder("/gone", trashedFolder());
        // 2030-01: five months back; 2029-11: seven months back.
        m_Tree->file("/t/u/recent.txt", "r", trashedFile(1, 2030, 1));
        m_Tree->file("/old.txt", "o", trashedFile(1, 2029, 11));
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/t/u/recent.txt")), 0);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/old.txt")), 1);
        QVERIFY(trashCleanupRow(m_Tree->fileID("/t")).testFlag(CDBFileFlag::Visible));
        QVERIFY(trashCleanupRow(m_Tree->fileID("/t/u")).testFlag(CDBFileFlag::Visible));
        QVERIFY(!trashCleanupRow(m_Tree->fileID("/gone")).testFlag(CDBFileFlag::Visible));
    }

    // Worked through: 24 months are 2 years, so 2030 - 2 = 2028 is the oldest year kept. 30 months
    // are 2.5 years, rounded up to 3, so 2027 is still kept.
    void yearlyRetention_data()
    {
        QTest::addColumn<quint32>("months");
        QTest::addColumn<int>("oldestKept");
        // Y = 2030. Whole years only; a period that is no whole number of
        // years is rounded up, so nothing goes before its period ran out.
        QTest::newRow("24 months") << 24u << 2028;
        QTest::newRow("30 months") << 30u << 2027;
    }

    void yearlyRetention()
    {
        QFETCH(quint32, months);
        QFETCH(int, oldestKept);
        makeSpace(retention(months, false));
        // The years lie on both sides of each expected limit, so a limit that is off by one year
        // in either direction fails a row.
        const int years[] = {2029, 2028, 2027, 2026, 2025};
        for (int year : years)
            m_Tree->file(QStringLiteral("/y%1.txt").arg(year), "a", trashedFile(1, year, 12));
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        for (int year : years) {
            QCOMPARE(trashCleanupDeleting(m_Tree->fileID(QStringLiteral("/y%1.txt").arg(year))),
                year >= oldestKept ? 0 : 1);
        }
    }

    // A null date with a path selects the deletion by path. The six-month period is ignored since
    // the guard is off, and /other.txt stays despite its age because it lies outside /t.
    void manualWithTheGuardOffDeletesEverythingBelow()
    {
        makeSpace(retention(6, false));
        m_Tree->folder("/t", trashedFolder());
        m_Tree->folder("/t/u", trashedFolder());
        m_Tree->file("/t/u/recent.txt", "r", trashedFile(2, 2030, 5));
        m_Tree->file("/other.txt", "o", trashedFile(1, 2020, 1));
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(QDateTime(), QStringLiteral("/t"), worked));
        QVERIFY(worked);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/t/u/recent.txt")), 2);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/other.txt")), 0);
        QVERIFY(!trashCleanupRow(m_Tree->fileID("/t/u")).testFlag(CDBFileFlag::Visible));
        // The folder itself is left to the caller.
        QVERIFY(trashCleanupRow(m_Tree->fileID("/t")).testFlag(CDBFileFlag::Visible));
    }

    // The same deletion by path, now with the guard on. A document of 2030-05 is one month old and
    // stays together with its folder /t/u, while one of 2029-01 is seventeen months old and goes.
    void manualWithTheGuardOnKeepsRetainedFiles()
    {
        makeSpace(retention(6, true));
        m_Tree->folder("/t", trashedFolder());
        m_Tree->folder("/t/u", trashedFolder());
        m_Tree->file("/t/u/recent.txt", "r", trashedFile(1, 2030, 5));
        m_Tree->file("/t/old.txt", "o", trashedFile(1, 2029, 1));
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(QDateTime(), QStringLiteral("/t"), worked));
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/t/u/recent.txt")), 0);
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/t/old.txt")), 1);
        QVERIFY(trashCleanupRow(m_Tree->fileID("/t/u")).testFlag(CDBFileFlag::Visible));
    }

    void anEmptyTrash()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        m_Tree->file("/kept.txt", "k");
        // Starts as true so that the check below proves the call itself sets it to false when
        // there was nothing to do. An empty trash is a success, not an error.
        bool worked = true;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!worked);
        QCOMPARE(trashCleanupCount("tbl_eventout"), 0);
    }

    // The mode check wants exactly one of date and path. With both given it compares false with
    // false, with neither true with true, and either way the condition fails. The row without the
    // right passes a date only, so that the rights check is the one that fails.
    void refusedBeforeAnythingIsRead_data()
    {
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("byTime");
        QTest::addColumn<bool>("byPath");
        QTest::addColumn<QString>("assertion");
        // These strings are compared with the logged assertion conditions as text, so they must
        // follow any change to the conditions in deleteFromTrash.
        const QString oneMode("olderThan.isNull() != path.isEmpty()");
        const QString right("(m_Space->getLocalUserRights() & CRightMap::eFileDeleteFinally)");
        QTest::newRow("missing right") << (0x7FFu & ~0x80u) << true << false << right;
        QTest::newRow("both modes") << 0x7FFu << true << true << oneMode;
        QTest::newRow("no mode") << 0x7FFu << false << false << oneMode;
    }

    void refusedBeforeAnythingIsRead()
    {
        QFETCH(quint32, rights);
        QFETCH(bool, byTime);
        QFETCH(bool, byPath);
        QFETCH(QString, assertion);
        CSpaceFixture::SpaceOptions options;
        options.localRights = rights;
        makeSpace(options);
        // The owner counts as administrator: nobody owns it.
        QVERIFY(CDBAPI().updateSpaceValueUInt(m_Space->getSpaceID(), QStringLiteral("SpaceOwner"), 0u));
        // The owner was changed in the database only, so the space object has to read its values
        // again before the call.
        QVERIFY(m_Space->reinitFromDB());
        m_Tree->file("/a.txt", "a", trashedFile(1));
        CLogCapture log;
        bool worked = true;
        QVERIFY(!m_Ops->deleteFromTrash(byTime ? now() : QDateTime(), byPath ? QStringLiteral("/t") : QString(), worked));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QVERIFY(!worked);
        QCOMPARE(log.assertConditions(), QStringList{assertion});
        // Together with the untouched version below, this shows that the refusal comes before the
        // work starts.
        QVERIFY(!log.contains("processing"));
        QCOMPARE(trashCleanupDeleting(m_Tree->fileID("/a.txt")), 0);
    }

    // keep.txt holds /a/b and, through it, /a. The empty folders /a/b/c and /a/d are not on its
    // path and go, although their parents stay.
    void aFolderWithAnUndeletableFileStaysWithItsParents()
    {
        makeSpace(retention(6, false));
        m_Tree->folder("/a", trashedFolder());
        m_Tree->folder("/a/b", trashedFolder());
        m_Tree->folder("/a/b/c", trashedFolder());
        m_Tree->folder("/a/d", trashedFolder());
        m_Tree->file("/a/b/keep.txt", "k", trashedFile(1, 2030, 6));
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QVERIFY(trashCleanupRow(m_Tree->fileID("/a")).testFlag(CDBFileFlag::Visible));
        QVERIFY(trashCleanupRow(m_Tree->fileID("/a/b")).testFlag(CDBFileFlag::Visible));
        QVERIFY(!trashCleanupRow(m_Tree->fileID("/a/b/c")).testFlag(CDBFileFlag::Visible));
        QVERIFY(!trashCleanupRow(m_Tree->fileID("/a/d")).testFlag(CDBFileFlag::Visible));
    }

    void twoBatchesWithTheirCancellations()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        // One file more than the 4000 versions that fit in a batch, so the second batch holds a
        // single version.
        bulkTrashedFiles(4001);
        CTrashCleanupTransfers transfers;
        CTransferManager::setInstanceForTesting(&transfers);
        QSignalSpy versions(m_Ops.get(), &CFSDBOperations::versionEntryChanged);
        bool worked = false;
        // Created after the bulk insert, whose own commit would otherwise be counted.
        CTrashCleanupCommitCounter counter;
        QVERIFY(counter.isValid());
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        // One commit per batch; no folders, so no commit of the folder step.
        QCOMPARE(counter.commits, 2);
        QVERIFY(worked);
        QCOMPARE(trashCleanupCount("tbl_version", "Flags & 128"), 4001);
        // After each commit, with every resource gathered so far.
        QCOMPARE(transfers.uploads, (QList<int>{4000, 4001}));
        QCOMPARE(transfers.downloads, (QList<int>{4000, 4001}));
        QCOMPARE(versions.size(), 4001);
    }

    void versionsStraddlingTheBatchBoundaryWaitForTheNextRun()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        // 3999 files of one version, then one of two: the batch ends inside it.
        bulkTrashedFiles(4000, 2);
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QCOMPARE(trashCleanupCount("tbl_version", "Flags & 128"), 4000);
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QVERIFY(worked);
        QCOMPARE(trashCleanupCount("tbl_version", "Flags & 128"), 4001);
    }

    void manyTrashedFolders()
    {
        makeSpace(CSpaceFixture::SpaceOptions());
        {
            // The inner scope ends the guard before the clean-up starts and opens its own
            // transactions.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 2500; ++i) {
                QVERIFY(m_Fixture->db().addFolder(m_Space->getSpaceID(), "/", QStringLiteral("d%1").arg(i),
                            {{"Flags", 7u}, {"TrashTime", s_TrashCleanupTrashTime}, {"TrasherID", 1u}})
                    != 0);
            }
            QVERIFY(guard.commit());
        }
        bool worked = false;
        CTrashCleanupCommitCounter counter;
        QVERIFY(counter.isValid());
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        // After 1000 and 2000 folders, and at the end.
        QCOMPARE(counter.commits, 3);
        QVERIFY(worked);
        // The folders were added with flags 7, so 3 means the run cleared the bit of value 4 and
        // left the other two as they were.
        QCOMPARE(trashCleanupCount("tbl_file", "Flags = 3"), 2500);
        QCOMPARE(trashCleanupCount("tbl_eventout"), 2500);
    }

    // Shows that a batch is all or nothing: its versions, log entries and events are committed
    // together, so a process killed in the second batch leaves exactly the first one behind.
    void aKilledCleanUpKeepsItsCommittedBatch()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QString error;
        QVERIFY2(killProbeWhenBlocked(
                     QStringLiteral("trashcleanupprobe"), {}, temp.path(), facts, &error, 120000),
            qPrintable(error));
        const QByteArray database = facts.value("DB");
        QVERIFY(!database.isEmpty());

        QByteArray integrity, deleting, logs, events;
        {
            // A named connection of its own keeps these reads apart from the connection the
            // fixture uses.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("trashCleanupCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(database));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            integrity = trashCleanupScalar(db, QStringLiteral("PRAGMA integrity_check"));
            deleting = trashCleanupScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_version WHERE Flags & 128"));
            logs = trashCleanupScalar(db,
                QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1").arg(CDBLogType::LT_VersionDeleted));
            events = trashCleanupScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_eventout"));
            db.close();
        }
        // Must come after the block above: Qt warns that a connection is still in use if it is
        // removed while a QSqlDatabase object for it exists.
        QSqlDatabase::removeDatabase(QStringLiteral("trashCleanupCrash"));
        QCOMPARE(integrity, QByteArray("ok"));
        // The first batch with its entries and events, nothing of the second.
        QCOMPARE(deleting, QByteArray("4000"));
        QCOMPARE(logs, QByteArray("4000"));
        QCOMPARE(events, QByteArray("4000"));

        // A new run on what the child left finishes the clean-up. The child's
        // fixture made its Space, members and devices in the same order as
        // this one, so its rows carry the same IDs here.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        makeSpace(options);
        CDBQuery attach = CDBQuery::mkPrepared(QStringLiteral("ATTACH DATABASE ? AS child"));
        attach.bindValue(0, QString::fromLocal8Bit(database));
        QVERIFY(attach.execute());
        // The tables that hold the files and the traces of the clean-up. Space, member and device
        // rows are not copied, which is why the IDs have to agree.
        const char *tables[] = {"tbl_file", "tbl_version", "tbl_log", "tbl_logdetail", "tbl_logmeta", "tbl_eventout"};
        for (const char *table : tables) {
            // Emptying the table first keeps this fixture's own rows from clashing with the
            // child's keys or adding to the counts. Table names cannot be bound as parameters, so
            // they are put into the text, and SELECT * relies on both databases having the same
            // column order.
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("DELETE FROM main.%1").arg(table)).execute());
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("INSERT INTO main.%1 SELECT * FROM child.%1").arg(table)).execute());
        }
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DETACH DATABASE child")).execute());
        bool worked = false;
        QVERIFY(m_Ops->deleteFromTrash(now(), QString(), worked));
        QVERIFY(worked);
        // 4000 versions from the child's batch and 4001 from this run. Log entries and events
        // reach the same total, so nothing was skipped or recorded twice.
        QCOMPARE(trashCleanupCount("tbl_version", "Flags & 128"), 8001);
        QCOMPARE(trashCleanupCount("tbl_log", QStringLiteral("Type = %1").arg(CDBLogType::LT_VersionDeleted)), 8001);
        QCOMPARE(trashCleanupCount("tbl_eventout"), 8001);
    }

    // For a file the expected path is its folder, for a folder the folder itself. The depth is the
    // number of names in that path: "/" gives 0, "/r" gives 1 and "/r/a/b" gives 3.
    void calculateDeletePath_data()
    {
        QTest::addColumn<QString>("targetPath");
        QTest::addColumn<QString>("targetName");
        QTest::addColumn<bool>("targetIsDir");
        QTest::addColumn<QString>("rootPath");
        QTest::addColumn<QString>("rootName");
        QTest::addColumn<QString>("deletePath");
        QTest::addColumn<unsigned>("depth");
        QTest::addColumn<bool>("asserts");
        QTest::newRow("file in the root") << "/r/" << "x.txt" << false << "/" << "r" << "/r" << 1u << false;
        QTest::newRow("folder below the root") << "/r/a/" << "b" << true << "/" << "r" << "/r/a/b" << 3u << false;
        QTest::newRow("bare root") << "/" << "x.txt" << false << "" << "/" << "/" << 0u << false;
        // A target outside the root still yields a path and a true result, but also logs an
        // assertion.
        QTest::newRow("outside the root") << "/s/" << "x.txt" << false << "/" << "r" << "/s" << 1u << true;
    }

    void calculateDeletePath()
    {
        QFETCH(QString, targetPath);
        QFETCH(QString, targetName);
        QFETCH(bool, targetIsDir);
        QFETCH(QString, rootPath);
        QFETCH(QString, rootName);
        QFETCH(QString, deletePath);
        QFETCH(unsigned, depth);
        QFETCH(bool, asserts);
        CDBFile target;
        target.setID(10);
        target.setSpaceID(1);
        target.setCreatorID(1);
        target.setPath(targetPath);
        target.setName(targetName);
        // Files get a global ID and folders an empty one, to go with the Directory flag set below.
        target.setGlobalID(targetIsDir ? QByteArray() : QByteArray("g"));
        target.setFlags(CDBFileFlag::Flags(int(CDBFileFlag::Visible) | (targetIsDir ? int(CDBFileFlag::Directory) : 0)));
        CDBFile root;
        root.setID(11);
        root.setSpaceID(1);
        root.setCreatorID(1);
        root.setPath(rootPath);
        root.setName(rootName);
        root.setFlags(CDBFileFlag::Flags(CDBFileFlag::Visible | CDBFileFlag::Directory));
        CLogCapture log;
        CPath path;
        // No row expects 99, so a count the function never wrote would show up.
        unsigned count = 99;
        QVERIFY(CFSDBOperations::calculateDeletePath(target, root, path, count));
        QCOMPARE(path.absolutePathAndName(false, false), deletePath);
        QCOMPARE(count, depth);
        // The condition is logged as the literal text "false". Comparing with the column also
        // makes the other rows check that no such assertion appears.
        QCOMPARE(log.assertConditions().contains("false"), asserts);
        if (asserts) {
            // The message has to name both the target's folder and the root, so that the mismatch
            // can be found from the log alone.
            QVERIFY(log.contains("/s"));
            QVERIFY(log.contains("/r"));
        }
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it for
// its meta-object code to be built.
KM_TEST_MAIN(TestTrashCleanup)
#include "tst_trashcleanup.moc"
