/*
 * Tests how CTransferManager keeps its in-memory upload and download lists in step with the
 * tbl_transferout and tbl_transferload rows. A test typically writes rows through the record
 * classes, then calls manager(), which loads them, and then drives hand-out, completion, update or
 * reload. Results are read back three ways: through the manager's own calls, through ListsAccess,
 * which looks at the internal lists and lookups, and through plain SQL on the tables. Rows must
 * therefore be written before the first manager() call, unless the test registers them through the
 * manager or reloads with initialize(). Signal spies are attached after the hand-outs or loads a
 * test does not want to count.
 */
#include <QtTest>

#include <QFile>
#include <QMutex>
#include <QSignalSpy>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/Space.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "kernel/Kernel.h"
#include "sync/Snapshot.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "sync/VersionCache.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using ListsAccess = CTransferManagerTestAccess;

// A manager of the test's own, installed for its life.
class TransferListsManager : public CTransferManager
{
public:
    TransferListsManager() = default;
    ~TransferListsManager() override = default;
};

// A tbl_transferout row written through its record; with an ID the row
// takes that ID. Returns the row ID, 0 on failure.
quint32 listsUpload(quint32 spaceID, quint32 id, CTransferTypes::Type type, const QByteArray &globalID,
    qint64 size = 10, CDBTransferOutFlag::Flags flags = CDBTransferOutFlag::Flags())
{
    // The version ID list is left empty here; a test that expects version IDs on a loaded entry
    // adds a version row and lets the manager find them.
    CUploadResource upload(
        id, globalID, spaceID, QVector<unsigned int>(), size, type, flags, QByteArray("md5"), QByteArray());
    // An explicit ID needs CommitInsert, since the row does not exist yet under that ID. With ID
    // 0, CommitAuto stores the row and the record then carries the ID it was given.
    if (!upload.commitDB(id ? CUploadResource::CommitInsert : CUploadResource::CommitAuto))
        return 0;
    return upload.getID();
}

// Writes a tbl_transferload row through its record and returns the row ID, or 0 when the commit
// fails. Callers wrap it in QVERIFY, so a failed write stops the test at that point rather than
// showing up later as an absent entry.
quint32 listsDownload(quint32 spaceID, CTransferTypes::Type type, const QByteArray &resourceID, qint64 size,
    CDBTransferLoadFlag::Flags flags = CDBTransferLoadFlag::Flags())
{
    CDownloadResource download;
    download.setSpaceID(spaceID);
    download.setType(type);
    download.setGlobalID(resourceID);
    download.setSize(size);
    download.setFlags(flags);
    if (!download.commitDB(CDownloadResource::CommitAuto))
        return 0;
    return download.getID();
}

// Builds a record that is not stored: its ID is 0 until uploadMessageAndBlobs() writes it. The
// tests use that 0 to tell whether a registration has filled in the caller's list.
CUploadResource listsRecord(quint32 spaceID, CTransferTypes::Type type, const QByteArray &globalID)
{
    return CUploadResource(0, globalID, spaceID, QVector<unsigned int>(), 10, type, CDBTransferOutFlag::Flags(),
        QByteArray("md5"), QByteArray());
}

// Returns the first column of the first row. The value -100 stands for both a failed query and an
// empty result; it lies outside the sizes, phases and statuses the tests compare with, where -1
// would clash with a size used in the rows.
qint64 listsColumn(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    if (!query.execute() || !query.first())
        return -100;
    return query.value(0).toLongLong();
}

// Runs a statement past the manager, so its lists know nothing of the change until initialize() is
// called.
bool listsExec(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    return query.execute();
}

// Reads the row IDs of one Space in ascending order, which lets callers compare them with a list
// written out in the order of insertion.
QList<quint32> listsRowIDs(quint32 spaceID)
{
    QList<quint32> ids;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT ID FROM tbl_transferout WHERE SpaceID = %1 ORDER BY ID").arg(spaceID));
    // A failed query gives a list holding 0 instead of an empty one; otherwise the tests that
    // expect no rows would pass on a broken query.
    if (!query.execute())
        return {0};
    while (query.next())
        ids << query.value(0).toUInt();
    return ids;
}

// Keeps the order of the list, so that a comparison checks the sorting as well as the content.
QList<QByteArray> listsGlobalIDs(const QList<CDownloadResource> &downloads)
{
    QList<QByteArray> ids;
    for (const CDownloadResource &download : downloads)
        ids << download.getGlobalID();
    return ids;
}

// Sets just the three values that the sortOrder rows vary; the other fields stay equal in both
// records and cannot influence the comparison.
CDownloadResource listsSortRecord(bool requested, int retries, qint64 size)
{
    CDownloadResource download;
    download.setFlag(CDBTransferLoadFlag::UserRequested, requested);
    download.setRetryCount(retries);
    download.setSize(size);
    return download;
}

} // namespace

// QTest runs the private slots as tests and feeds a slot from the slot of the same name ending in
// _data. The helpers sit in the plain private section so that they are not run as tests
// themselves.
class TestTransferLists : public QObject
{
    Q_OBJECT

private:
    // The declaration order matters: members are destroyed in reverse, so the installed scope goes
    // before the manager it points to, and the manager before the fixture with its database.
    // cleanup() follows the same order.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<TransferListsManager> m_Manager;
    std::unique_ptr<CTransferManager::CScopedInstanceForTesting> m_Installed;

    // Adds a Space and turns its transfers on. The result can be null when the fixture fails, so
    // callers check it before asking for the Space ID.
    QSharedPointer<CSpace> addSpace(const QString &name, QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.flags = flags;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setTransferEnabled(true);
        return space;
    }

    // The manager reads the rows written so far.
    TransferListsManager &manager()
    {
        // Creation is put off until the first call, which gives the test time to write its rows.
        // Later calls return the same manager and read nothing anew.
        if (!m_Manager) {
            m_Manager.reset(new TransferListsManager);
            m_Installed.reset(new CTransferManager::CScopedInstanceForTesting(m_Manager.get()));
        }
        return *m_Manager;
    }

    // Adds a file in the root folder and one version of it that refers to the given resource ID.
    // The file name is built from the resource ID, so versions of different resources in one Space
    // do not collide on their names.
    quint32 addVersionOf(quint32 spaceID, const QByteArray &resourceID, const QVariantMap &columns = {})
    {
        const quint32 file = m_Fixture->db().addFile(spaceID, QStringLiteral("/"),
            QStringLiteral("f-%1").arg(QString::fromLatin1(resourceID)));
        QVariantMap all = columns;
        // Inserted after the copy, so the argument wins over a ResourceID the caller may have put
        // in the columns.
        all.insert(QStringLiteral("ResourceID"), resourceID);
        return m_Fixture->db().addVersion(spaceID, file, 1, all);
    }

private slots:
    // Runs before each test and before each data row, so no rows, Spaces or manager carry over
    // from the one before.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // QTest calls this after a failed test too. Tests that never ask for a manager, such as
    // sortOrder, leave the first two pointers null, and resetting those does nothing.
    void cleanup()
    {
        // The installed scope was given a raw pointer to the manager, so it has to end while the
        // manager still exists. The fixture goes last, after the manager and the users that worked
        // on it.
        m_Installed.reset();
        m_Manager.reset();
        CKernel::sUserManager()->clearForTesting();
        m_Fixture.reset();
    }

    // ---- start-up --------------------------------------------------------------

    void startUpHandsOutBlobsFirst()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The rows are inserted as 5, 7, 3, with a message holding the middle ID. Insertion order
        // would give 5, 7, 3 and plain ID order 3, 5, 7, so the expected 3, 7, 5 can come only
        // from putting blobs first and sorting by ID within a type.
        QCOMPARE(listsUpload(id, 5, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG5"), 5u);
        QCOMPARE(listsUpload(id, 7, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB7"), 7u);
        QCOMPARE(listsUpload(id, 3, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB3"), 3u);
        const quint32 version = addVersionOf(id, "BLOB7");
        QVERIFY(version);

        TransferListsManager &m = manager();
        QCOMPARE(ListsAccess::uploadIDs(m, id), QList<quint32>({3, 7, 5}));
        // Index 1 is BLOB7. Its version was found through the resource ID, which equals the
        // upload's global ID.
        QCOMPARE(ListsAccess::uploads(m, id).at(1).getVersionIDs(), QVector<unsigned int>({version}));
        // The lookup maps a row ID to its index in the list. Row 7 is checked because its index is
        // 1: value() would return 0 for an absent key too, so index 0 would prove nothing.
        QCOMPARE(ListsAccess::uploadLookup(m, id).value(7), 1);
        QCOMPARE(ListsAccess::blobUploadLookup(m, id).values("BLOB3"), QList<quint32>({3}));
        QVERIFY(!ListsAccess::blobUploadLookup(m, id).contains("MSG5"));

        // Four calls for three rows: the last one returns an empty record, whose ID is 0.
        QList<quint32> handedOut;
        for (int i = 0; i < 4; ++i)
            handedOut << m.getNextUpload(id).getID();
        QCOMPARE(handedOut, QList<quint32>({3, 7, 5, 0}));
        QVERIFY(m.activeTransfers());
        // All three uploads are handed out, but the message is not counted among the active blobs,
        // which leaves 2.
        QCOMPARE(ListsAccess::activeBlobUploads(m, id).size(), 2);

        // A reload queues the handed-out entries again.
        m.initialize();
        QVERIFY(!m.activeTransfers());
        QCOMPARE(m.getNextUpload(id).getID(), 3u);
    }

    void startUpLoadsDownloadsWithVersions()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 version = addVersionOf(id, "KNOWN");
        QVERIFY(version);
        // KNOWN has a version and is loaded; ORPHAN has none and is left out. SNAP has none
        // either, yet its snapshot blob type is loaded all the same. ORPHAN is given the smallest
        // size so that it would head the list if it were loaded by mistake.
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "KNOWN", 30));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "ORPHAN", 1));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAP", 20));
        QVERIFY(m_Fixture->db().addPackage(id, "BROKEN", 8,
            {{"ErrorStatus", 2}, {"StatusUpdateTime", 1700000000000.0}}));

        TransferListsManager &m = manager();
        const QList<CDownloadResource> downloads = ListsAccess::downloads(m, id);
        // Neither entry is user requested or retried, so the size decides: SNAP with 20 comes
        // before KNOWN with 30, although KNOWN was written first.
        QCOMPARE(listsGlobalIDs(downloads), QList<QByteArray>({"SNAP", "KNOWN"}));
        QCOMPARE(downloads.at(1).getVersionIDs(), QVector<unsigned int>({version}));
        const auto errors = ListsAccess::errors(m, id);
        QCOMPARE(errors.size(), 1);
        // The package's ErrorStatus of 2 comes back as ES_DecryptionFailed, and its
        // StatusUpdateTime is read as milliseconds since the epoch. The entry is keyed by the
        // package's global ID.
        QCOMPARE(errors.value("BROKEN").first, CVersionCache::ES_DecryptionFailed);
        QCOMPARE(errors.value("BROKEN").second.toMSecsSinceEpoch(), qint64(1700000000000));
    }

    // Sizes below 1 come from the transfer-out file, or for a published
    // version from the version, and are written back.
    void startUpFillsMissingSizes_data()
    {
        // The type column holds the numeric value of a CTransferTypes::Type. In fileBytes and
        // versionSize, -1 means that no file or no version is created, whereas 0 bytes creates an
        // empty file.
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("rowSize");
        QTest::addColumn<int>("fileBytes");
        QTest::addColumn<qint64>("versionSize");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("blob from its file") << 1 << qint64(0) << 123 << qint64(-1) << qint64(123);
        QTest::newRow("blob without file") << 1 << qint64(0) << -1 << qint64(-1) << qint64(0);
        QTest::newRow("blob of known size") << 1 << qint64(9) << 123 << qint64(-1) << qint64(9);
        QTest::newRow("message from its file") << 2 << qint64(-1) << 77 << qint64(-1) << qint64(77);
        // File and version disagree on purpose, 55 against 456, to show that the file wins. The
        // next row drops the file, and the version's 456 is used.
        QTest::newRow("published version from its file") << 5 << qint64(0) << 55 << qint64(456) << qint64(55);
        QTest::newRow("published version without file") << 5 << qint64(-1) << -1 << qint64(456) << qint64(456);
        // A 40-byte file exists here, but for this type it is not consulted and the size stays 0.
        QTest::newRow("publish meta data never") << 6 << qint64(0) << 40 << qint64(-1) << qint64(0);
        QTest::newRow("empty file keeps the size") << 2 << qint64(0) << 0 << qint64(-1) << qint64(0);
    }

    void startUpFillsMissingSizes()
    {
        QFETCH(int, type);
        QFETCH(qint64, rowSize);
        QFETCH(int, fileBytes);
        QFETCH(qint64, versionSize);
        QFETCH(qint64, expected);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const QByteArray globalID("SIZEDGLOBALID");
        // The version gets the upload's global ID but a different resource ID, so a published
        // version can be matched by its global ID alone.
        if (versionSize >= 0)
            QVERIFY(addVersionOf(id, "PACKAGE", {{"GlobalID", globalID}, {"Size", versionSize}}));
        // The file object lives in this block so that it is closed, and its buffered bytes are
        // written out, before the manager looks at the file's size.
        if (fileBytes >= 0) {
            QFile file(space->getTransferOutPath(QString::fromLatin1(globalID)).toNative());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(QByteArray(fileBytes, 'x')), qint64(fileBytes));
        }
        const quint32 row = listsUpload(id, 0, CTransferTypes::Type(type), globalID, rowSize);
        QVERIFY(row);

        TransferListsManager &m = manager();
        QCOMPARE(ListsAccess::uploads(m, id).value(0).getSize(), expected);
        // Only a size above 0 is written back. For the row sized -1 with a 77-byte file the table
        // must then hold 77; for a blob without a file the expected size is 0 and the row keeps
        // what it was written with.
        const qint64 stored = expected > 0 ? expected : rowSize;
        QCOMPARE(listsColumn(QStringLiteral("SELECT Size FROM tbl_transferout WHERE ID = %1").arg(row)), stored);
    }

    // Reloading after a Space's rows have gone leaves no index of that Space.
    void reloadLeavesNoStaleLookup()
    {
        const QSharedPointer<CSpace> gone = addSpace(QStringLiteral("Gone"));
        const QSharedPointer<CSpace> kept = addSpace(QStringLiteral("Kept"));
        QVERIFY(gone && kept);
        const quint32 a = gone->getSpaceID();
        const quint32 b = kept->getSpaceID();
        QVERIFY(listsUpload(a, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "A1"));
        QVERIFY(listsUpload(a, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "A2"));
        // The download needs this version, because a blob download without one is not loaded and
        // the Space would have no download list to clear.
        QVERIFY(addVersionOf(a, "AD"));
        QVERIFY(listsDownload(a, CTransferTypes::DB_TRANSFEROUT_BLOB, "AD", 5));
        QVERIFY(listsUpload(b, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "B1"));

        TransferListsManager &m = manager();
        // This part fills as much state for the first Space as it can: a completed upload with
        // past progress, a second one still queued, and a download that is handed out. The reload
        // has to drop all of it.
        const CUploadResource first = m.getNextUpload(a);
        QVERIFY(first.getID());
        ListsAccess::setProgress(m, a, first.getID(), 4, 8);
        QVERIFY(m.uploadComplete(a, CTransferTypes::DB_TRANSFEROUT_BLOB, first.getID(), first.getGlobalID()));
        // The reported 4 of 8 is carried over as it stands, because A2 is still queued. The row
        // size of 10 plays no part once a total is reported.
        QCOMPARE(ListsAccess::pastProgress(m, a, CTransferTypes::Upload), qMakePair(qint64(4), qint64(8)));
        QVERIFY(m.getNextDownload(a).getID());

        QVERIFY(listsExec(QStringLiteral("DELETE FROM tbl_transferout WHERE SpaceID = %1").arg(a)));
        QVERIFY(listsExec(QStringLiteral("DELETE FROM tbl_transferload WHERE SpaceID = %1").arg(a)));
        // The second reload starts from the lists the first one left behind, so the outcome must
        // hold from a filled state and from an already cleared one.
        m.initialize();
        m.initialize();
        QVERIFY(!ListsAccess::hasAnyKey(m, a));
        QVERIFY(!m.activeTransfers());
        // The second Space is untouched by the deletion, so its list and lookup must both still
        // hold the one message.
        QCOMPARE(ListsAccess::uploads(m, b).size(), 1);
        QCOMPARE(ListsAccess::uploadLookup(m, b).size(), 1);
    }

    // A stopping application reads no rows: a reload then keeps the lists.
    void reloadWhileStoppingKeepsTheLists()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG");
        TransferListsManager &m = manager();
        QCOMPARE(m.getNextUpload(id).getID(), row);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        // The stopping state covers just the reload. It is set back before the comparisons because
        // a failing QCOMPARE returns from the test at once, and the state would then stay set for
        // the tests that follow.
        CTask::setApplicationState(CTask::AppStateStopping);
        m.initialize();
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(ListsAccess::uploadIDs(m, id), QList<quint32>({row}));
        // The upload is still marked as handed out. A reload that reads the rows would have queued
        // it again, as startUpHandsOutBlobsFirst shows.
        QCOMPARE(ListsAccess::activeUploads(m, id), QSet<quint32>({row}));
        QCOMPARE(active.size(), 0);
    }

    // ---- hand-out ----------------------------------------------------------------

    void pausedSpacesGetNothing_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("download");
        // The flags are CSpace::SpaceFlag values given as numbers. 0x20 stops uploads, 0x10 stops
        // downloads, and 0x30 is the two combined.
        QTest::newRow("uploads paused") << 0x20 << false << true;
        QTest::newRow("downloads paused") << 0x10 << true << false;
        QTest::newRow("both paused") << 0x30 << false << false;
        QTest::newRow("neither") << 0 << true << true;
    }

    void pausedSpacesGetNothing()
    {
        QFETCH(int, flags);
        QFETCH(bool, upload);
        QFETCH(bool, download);
        const QSharedPointer<CSpace> space
            = addSpace(QStringLiteral("Docs"), QFlags<CSpace::SpaceFlag>(QFlag(flags)));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP"));
        QVERIFY(addVersionOf(id, "DOWN"));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "DOWN", 3));
        TransferListsManager &m = manager();
        // The second argument asks whether favourite Spaces are to be taken into account. There is
        // no favourite here, so both forms must give the same answer.
        QCOMPARE(m.hasNextUpload(id, true), upload);
        QCOMPARE(m.hasNextUpload(id, false), upload);
        // A paused Space gets an empty record, whose global ID is empty, although its row is
        // loaded and waiting.
        QCOMPARE(m.getNextUpload(id).getGlobalID(), upload ? QByteArray("UP") : QByteArray());
        QCOMPARE(m.hasNextDownload(id, false), download);
        QCOMPARE(m.getNextDownload(id).getGlobalID(), download ? QByteArray("DOWN") : QByteArray());
    }

    void delayedUploadsArePassedOver()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The two delayed blobs have the lower row IDs and would be handed out first if their
        // flags were ignored.
        QVERIFY(listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "DELAYED", 1, CDBTransferOutFlag::Delayed));
        QVERIFY(listsUpload(
            id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "USERDELAYED", 1, CDBTransferOutFlag::UserDelayed));
        const quint32 plain = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "PLAIN");
        const quint32 message = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MESSAGE");
        TransferListsManager &m = manager();

        // Looking does not take.
        QCOMPARE(m.getNextUpload(id, false, true).getID(), plain);
        QCOMPARE(m.getNextUpload(id, false, true).getID(), plain);
        QVERIFY(ListsAccess::activeUploads(m, id).isEmpty());

        QCOMPARE(m.getNextUpload(id).getID(), plain);
        QCOMPARE(m.getNextUpload(id).getID(), message);
        QCOMPARE(m.getNextUpload(id).getID(), 0u);
        // Both delayed entries are still in the list at this point, yet the Space counts as having
        // nothing to hand out.
        QVERIFY(m.getNextUpload(id) == CUploadResource());
        QVERIFY(!m.hasNextUpload(id, false));
        QCOMPARE(ListsAccess::activeUploads(m, id), QSet<quint32>({plain, message}));
        // Only blobs count as active transfers.
        QCOMPARE(ListsAccess::activeBlobUploads(m, id).value("PLAIN"), plain);
        QCOMPARE(ListsAccess::activeBlobUploads(m, id).size(), 1);
    }

    void parallelTakersNeverShareAnUpload()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QList<quint32> rows;
        for (int i = 0; i < 60; ++i) {
            // Every third row is a message: 20 messages and 40 blobs. Both kinds are needed so
            // that the threads also contend where the hand-out moves from blobs to messages.
            const CTransferTypes::Type type
                = i % 3 ? CTransferTypes::DB_TRANSFEROUT_BLOB : CTransferTypes::DB_TRANSFEROUT_MESSAGE;
            rows << listsUpload(id, 0, type, QByteArray("G") + QByteArray::number(i));
            QVERIFY(rows.last());
        }
        TransferListsManager &m = manager();

        // Guards only the list of results. It is not held during getNextUpload(), since that would
        // serialise the very calls whose locking is under test.
        QMutex takenMutex;
        QList<quint32> taken;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda refers to locals of this function, so the threads have to be waited for
            // before it returns. Each thread ends when it is handed ID 0, meaning that the queue
            // is drained.
            threads.emplace_back(QThread::create([&m, &takenMutex, &taken, id] {
                for (;;) {
                    const quint32 upload = m.getNextUpload(id).getID();
                    if (!upload)
                        return;
                    QMutexLocker locker(&takenMutex);
                    taken << upload;
                }
            }));
        }
        // The threads are started after all of them have been created, so that their loops overlap
        // as much as possible.
        for (auto &thread : threads)
            thread->start();
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));
        // Blobs leave before messages and the threads interleave, so the order taken differs from
        // the row order. After sorting, one comparison covers both errors: an upload taken twice
        // makes the list too long, a lost one makes it too short.
        std::sort(taken.begin(), taken.end());
        QCOMPARE(taken, rows);
        QCOMPARE(ListsAccess::activeUploads(m, id).size(), rows.size());
    }

    // While a favourite Space has an upload to start, other Spaces get none.
    void favouriteSpacesGoFirst()
    {
        const QSharedPointer<CSpace> favourite = addSpace(QStringLiteral("Fav"), CSpace::SF_Favorite);
        const QSharedPointer<CSpace> other = addSpace(QStringLiteral("Other"));
        QVERIFY(favourite && other);
        const quint32 f = favourite->getSpaceID();
        const quint32 o = other->getSpaceID();
        QVERIFY(listsUpload(f, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "FAV"));
        QVERIFY(listsUpload(o, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "OTHER"));
        QVERIFY(addVersionOf(f, "FAVDOWN"));
        QVERIFY(addVersionOf(o, "OTHERDOWN"));
        QVERIFY(listsDownload(f, CTransferTypes::DB_TRANSFEROUT_BLOB, "FAVDOWN", 1));
        QVERIFY(listsDownload(o, CTransferTypes::DB_TRANSFEROUT_BLOB, "OTHERDOWN", 1));
        TransferListsManager &m = manager();

        QVERIFY(m.hasFavoriteSpaceUpload());
        // The other Space has an upload waiting but gets an empty record while the favourite's is
        // not handed out. The two calls below show the difference: with true the favourite's claim
        // counts, with false the Space is judged by its own queue.
        QVERIFY(m.getNextUpload(o) == CUploadResource());
        QVERIFY(!m.hasNextUpload(o, true));
        QVERIFY(m.hasNextUpload(o, false));
        QVERIFY(m.hasFavoriteSpaceDownload());
        QVERIFY(m.getNextDownload(o) == CDownloadResource());
        QVERIFY(m.hasNextDownload(o, false));

        // Handing out is enough to release the other Spaces; the favourite's transfers need not be
        // complete. Entries already handed out no longer count as waiting.
        QCOMPARE(m.getNextUpload(f).getGlobalID(), QByteArray("FAV"));
        QCOMPARE(m.getNextDownload(f).getGlobalID(), QByteArray("FAVDOWN"));
        QVERIFY(!m.hasFavoriteSpaceUpload());
        QVERIFY(!m.hasFavoriteSpaceDownload());
        QCOMPARE(m.getNextUpload(o).getGlobalID(), QByteArray("OTHER"));
        QCOMPARE(m.getNextDownload(o).getGlobalID(), QByteArray("OTHERDOWN"));
    }

    // Without a download network only what the user asked for and snapshot
    // blobs are fetched.
    void downloadNetworkConnection_data()
    {
        QTest::addColumn<int>("connection");
        QTest::addColumn<QList<QByteArray>>("order");
        // ASKED has 10 bytes but leads because the user requested it; PLAIN with 1 then comes
        // before SNAP with 5. LATER is user delayed and is absent from all three rows, even though
        // its size of 2 would place it between PLAIN and SNAP.
        QTest::newRow("none") << int(CNetworkState::NC_None) << QList<QByteArray>({"ASKED", "SNAP"});
        QTest::newRow("any") << int(CNetworkState::NC_Any) << QList<QByteArray>({"ASKED", "PLAIN", "SNAP"});
        QTest::newRow("wifi") << int(CNetworkState::NC_Wifi) << QList<QByteArray>({"ASKED", "PLAIN", "SNAP"});
    }

    void downloadNetworkConnection()
    {
        QFETCH(int, connection);
        QFETCH(QList<QByteArray>, order);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NetworkConnection(connection)));
        QVERIFY(addVersionOf(id, "PLAIN"));
        QVERIFY(addVersionOf(id, "ASKED"));
        QVERIFY(addVersionOf(id, "LATER"));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "PLAIN", 1));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAP", 5));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "ASKED", 10, CDBTransferLoadFlag::UserRequested));
        QVERIFY(listsDownload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "LATER", 2, CDBTransferLoadFlag::UserDelayed));
        TransferListsManager &m = manager();
        QList<QByteArray> taken;
        // The loop ends because a handed-out entry is not offered again; once no eligible entry is
        // left, the manager returns a record equal to a default one.
        for (CDownloadResource d = m.getNextDownload(id); d != CDownloadResource(); d = m.getNextDownload(id))
            taken << d.getGlobalID();
        QCOMPARE(taken, order);
        QCOMPARE(ListsAccess::activeDownloads(m, id).size(), order.size());
        QVERIFY(m.activeTransfers());
    }

    void sortOrder_data()
    {
        // (user requested, retries, size) of a and of b.
        QTest::addColumn<QList<int>>("a");
        QTest::addColumn<QList<int>>("b");
        QTest::addColumn<bool>("aFirst");
        QTest::addColumn<bool>("bFirst");
        // The first record loses on both other counts, with 2 retries against 0 and size 10
        // against 1, so the user's request alone must decide.
        QTest::newRow("user requested before a smaller one")
            << QList<int>({1, 2, 10}) << QList<int>({0, 0, 1}) << true << false;
        QTest::newRow("fewer retries first") << QList<int>({0, 0, 10}) << QList<int>({0, 1, 1}) << true << false;
        // Both are user requested, so the retries come next: 0 beats 1 although its size is 10
        // against 1.
        QTest::newRow("retries within user requested")
            << QList<int>({1, 1, 1}) << QList<int>({1, 0, 10}) << false << true;
        QTest::newRow("smaller first") << QList<int>({0, 0, 1}) << QList<int>({0, 0, 10}) << true << false;
        // Equal records must give false both ways. A sort needs a strict ordering, and a
        // comparison that says true for equal elements breaks std::sort.
        QTest::newRow("equal: neither") << QList<int>({0, 1, 7}) << QList<int>({0, 1, 7}) << false << false;
    }

    // Calls the comparison function directly and needs no rows and no manager. Both directions are
    // checked, since a function that returned true each time would pass the first check in most
    // rows.
    void sortOrder()
    {
        QFETCH(QList<int>, a);
        QFETCH(QList<int>, b);
        QFETCH(bool, aFirst);
        QFETCH(bool, bFirst);
        const CDownloadResource first = listsSortRecord(a.at(0) != 0, a.at(1), a.at(2));
        const CDownloadResource second = listsSortRecord(b.at(0) != 0, b.at(1), b.at(2));
        QCOMPARE(downloadSortOrder(first, second), aFirst);
        QCOMPARE(downloadSortOrder(second, first), bFirst);
    }

    // ---- registration ---------------------------------------------------------------

    void registrationMovesSnapshotToUploading()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The snapshot is tied to the upload by its ResourceID, which equals the global ID of the
        // snapshot blob registered below.
        const quint32 snapshot = m_Fixture->db().addSnapshot(id, {{"ResourceID", QByteArray("SNAPBLOB")}});
        QVERIFY(snapshot);
        TransferListsManager &m = manager();
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);

        QList<CUploadResource> records {listsRecord(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAPBLOB"),
            listsRecord(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE, "SNAPMSG")};
        // The list is passed to be changed: on success its records carry the new row IDs, and the
        // checks below use those to compare table and list.
        QVERIFY(m.uploadMessageAndBlobs(id, records));
        QVERIFY(records.at(0).getID() && records.at(1).getID());
        QCOMPARE(listsRowIDs(id), QList<quint32>({records.at(0).getID(), records.at(1).getID()}));
        QCOMPARE(ListsAccess::uploadIDs(m, id), QList<quint32>({records.at(0).getID(), records.at(1).getID()}));
        // The registration itself moves the phase, before any upload has been handed out.
        QCOMPARE(listsColumn(QStringLiteral("SELECT SnapshotPhase FROM tbl_snapshot WHERE ID = %1").arg(snapshot)),
            qint64(CSnapshot::Uploading));
        // Two records make one count signal. Nothing has started yet, so the active transfers are
        // not announced.
        QCOMPARE(count.size(), 1);
        QCOMPARE(active.size(), 0);
    }

    void registrationWithoutSnapshotStoresNothing()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        TransferListsManager &m = manager();
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        CLogCapture capture;
        // The plain blob would be acceptable alone. It stands first so that the failure of the
        // second record, which has no snapshot, has to undo work already done for it.
        QList<CUploadResource> records {listsRecord(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB"),
            listsRecord(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "NOSNAPSHOT")};
        QVERIFY(!m.uploadMessageAndBlobs(id, records));
        // The captured conditions are compared with the source text of the manager's assertions,
        // here and in the tests below, so rewording such an assertion means changing the string
        // here too.
        QCOMPARE(capture.assertConditions(), QStringList({QStringLiteral("ok && s.isValid()")}));
        // The caller's records must not keep an ID from the abandoned write, since no row with
        // that ID exists.
        QCOMPARE(records.at(0).getID(), 0u);
        QVERIFY(listsRowIDs(id).isEmpty());
        QVERIFY(ListsAccess::uploads(m, id).isEmpty());
        QVERIFY(!ListsAccess::hasAnyKey(m, id));
        QCOMPARE(count.size(), 0);

        QList<CUploadResource> none;
        QVERIFY(!m.uploadMessageAndBlobs(id, none));
        // The capture still holds the condition from the first call, so this looks for the new one
        // rather than comparing the whole list.
        QVERIFY(capture.assertConditions().contains(QStringLiteral("!list.isEmpty()")));
    }

    // Inside a caller's transaction the entries appear only once it has
    // committed; its rollback leaves neither rows nor entries.
    void registrationFollowsTheOuterTransaction_data()
    {
        QTest::addColumn<bool>("commit");
        QTest::newRow("outer commit") << true;
        QTest::newRow("outer rollback") << false;
    }

    void registrationFollowsTheOuterTransaction()
    {
        QFETCH(bool, commit);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        TransferListsManager &m = manager();
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QList<CUploadResource> records {listsRecord(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG"),
            listsRecord(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB")};
        {
            // The guard's scope ends the transaction. When commit is false the block is left
            // without a commit, and the guard rolls back as it is destroyed.
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            // A true result means here that the rows are written, not that they are committed.
            QVERIFY(m.uploadMessageAndBlobs(id, records));
            // The rows are visible inside the open transaction while the lists, the hand-out and
            // the signal are held back. Otherwise an upload could be handed out for a row that a
            // rollback then removes.
            QCOMPARE(listsRowIDs(id).size(), 2);
            QVERIFY(ListsAccess::uploads(m, id).isEmpty());
            QVERIFY(!m.hasNextUpload(id, false));
            QCOMPARE(count.size(), 0);
            if (commit)
                QVERIFY(outer.commit());
        }
        if (commit) {
            // The entries appear in the order in which the records were registered, which is also
            // the order of their row IDs. The count signal comes once for the pair, after the
            // commit.
            QCOMPARE(ListsAccess::uploadIDs(m, id), listsRowIDs(id));
            QCOMPARE(ListsAccess::uploadIDs(m, id), QList<quint32>({records.at(0).getID(), records.at(1).getID()}));
            QCOMPARE(ListsAccess::blobUploadLookup(m, id).values("BLOB"), QList<quint32>({records.at(1).getID()}));
            QCOMPARE(count.size(), 1);
        } else {
            // Rolling back drops the pending entries along with the rows, so nothing is announced.
            QVERIFY(listsRowIDs(id).isEmpty());
            QVERIFY(!ListsAccess::hasAnyKey(m, id));
            QCOMPARE(count.size(), 0);
        }
        QCOMPARE(active.size(), 0);
    }

    // ---- completion -------------------------------------------------------------------

    void blobCompletionMarksThePackage()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The package shares its global ID with the upload, and that is how the completion finds
        // the status to change from S_ON_SERVER to S_UPLOADED.
        const quint32 package = m_Fixture->db().addPackage(id, "BLOB", int(CVersionCache::S_ON_SERVER));
        QVERIFY(package);
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB");
        TransferListsManager &m = manager();
        QCOMPARE(m.getNextUpload(id).getID(), row);
        QVERIFY(m.activeTransfers());
        // The spies are created after the hand-out, so the single signals expected below belong to
        // the completion.
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, row, "BLOB"));
        QCOMPARE(listsColumn(QStringLiteral("SELECT Status FROM tbl_package WHERE ID = %1").arg(package)),
            qint64(CVersionCache::S_UPLOADED));
        QVERIFY(listsRowIDs(id).isEmpty());
        // This was the Space's last upload, so the completion must also clear what is kept under
        // its ID.
        QVERIFY(!ListsAccess::hasAnyKey(m, id));
        QVERIFY(!m.activeTransfers());
        QCOMPARE(count.size(), 1);
        QCOMPARE(active.size(), 1);
    }

    void snapshotCompletionMovesThePhase_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // Completion keeps what the snapshot had already reached: an uploading one becomes
        // uploaded, while a synced one becomes both instead of losing its synced state.
        QTest::newRow("uploading") << int(CSnapshot::Uploading) << int(CSnapshot::Uploaded);
        QTest::newRow("synced") << int(CSnapshot::Synced) << int(CSnapshot::Uploaded_And_Synced);
    }

    void snapshotCompletionMovesThePhase()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 snapshot
            = m_Fixture->db().addSnapshot(id, {{"ResourceID", QByteArray("SNAPBLOB")}, {"SnapshotPhase", before}});
        QVERIFY(snapshot);
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAPBLOB");
        TransferListsManager &m = manager();
        QCOMPARE(m.getNextUpload(id).getID(), row);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, row, "SNAPBLOB"));
        // The phase is read from the table, since the completion has to store it and not merely
        // update an object in memory.
        QCOMPARE(listsColumn(QStringLiteral("SELECT SnapshotPhase FROM tbl_snapshot WHERE ID = %1").arg(snapshot)),
            qint64(after));
        QVERIFY(ListsAccess::uploads(m, id).isEmpty());
        // Only blobs and published blobs announce their completion.
        QCOMPARE(count.size(), 0);
        QCOMPARE(active.size(), 0);
    }

    // Past progress counts finished blobs while more blobs are queued.
    void pastProgressFollowsQueuedBlobs()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // THIRD has a higher row ID than SECOND but is handed out before it, because plain blobs
        // go before published ones.
        const quint32 first = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "FIRST", 100);
        const quint32 second = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, "SECOND", 20);
        const quint32 third = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "THIRD", 30);
        QVERIFY(listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG"));
        QVERIFY(addVersionOf(id, "PUBLISHED", {{"GlobalID", QByteArray("SECOND")}}));
        TransferListsManager &m = manager();
        // The pair of -1 values is what the access helper returns when a Space has no past
        // progress.
        const QPair<qint64, qint64> none(-1, -1);

        QCOMPARE(m.getNextUpload(id).getID(), first);
        ListsAccess::setProgress(m, id, first, 100, 104);
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, first, "FIRST"));
        // The reported values are used rather than the row size: 100 of 104, not 100 of 100. They
        // are kept because two blobs are still queued.
        QCOMPARE(ListsAccess::pastProgress(m, id, CTransferTypes::Upload), qMakePair(qint64(100), qint64(104)));

        QCOMPARE(m.getNextUpload(id).getID(), third);
        // No total reported: the size counts.
        ListsAccess::setProgress(m, id, third, 12, -1);
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, third, "THIRD"));
        // THIRD adds 12 bytes done and, having no total, its size of 30. That makes 100 + 12 = 112
        // done out of 104 + 30 = 134.
        QCOMPARE(ListsAccess::pastProgress(m, id, CTransferTypes::Upload), qMakePair(qint64(112), qint64(134)));

        QCOMPARE(m.getNextUpload(id).getID(), second);
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, second, "SECOND"));
        // No blob left: the message alone keeps no past progress.
        QCOMPARE(ListsAccess::pastProgress(m, id, CTransferTypes::Upload), none);
        QCOMPARE(ListsAccess::uploads(m, id).size(), 1);
    }

    // A row that cannot be removed keeps its entry, handed back.
    void failedCompletionKeepsTheEntry()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 package = m_Fixture->db().addPackage(id, "BLOB", int(CVersionCache::S_ON_SERVER));
        const quint32 blob = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 50);
        const quint32 message = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG");
        QVERIFY(package && blob && message);
        // A statement error inside the trigger fails the DELETE.
        QVERIFY(listsExec(QStringLiteral("CREATE TRIGGER transfer_lists_refuse BEFORE DELETE ON tbl_transferout "
                                         "BEGIN SELECT abs(-9223372036854775808); END")));
        TransferListsManager &m = manager();
        // Taken before the hand-out, to prove that the failed completion leaves the entry at its
        // old position and not at the end of the list.
        const QList<quint32> loaded = ListsAccess::uploadIDs(m, id);
        QCOMPARE(m.getNextUpload(id).getID(), blob);
        ListsAccess::setProgress(m, id, blob, 50, 50);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);

        // The DELETE fails, so the completion has to take everything back: the entry is queued
        // again, it is no longer active, and its progress of 50 of 50 does not enter the past
        // progress.
        QVERIFY(!m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, blob, "BLOB"));
        QCOMPARE(ListsAccess::uploadIDs(m, id), loaded);
        QVERIFY(ListsAccess::activeUploads(m, id).isEmpty());
        QVERIFY(!m.activeTransfers());
        QCOMPARE(ListsAccess::pastProgress(m, id, CTransferTypes::Upload), qMakePair(qint64(-1), qint64(-1)));
        QCOMPARE(listsRowIDs(id), QList<quint32>({blob, message}));
        // The status must not read as uploaded while the transfer row still exists, so the package
        // change may not outlive the failed deletion.
        QCOMPARE(listsColumn(QStringLiteral("SELECT Status FROM tbl_package WHERE ID = %1").arg(package)),
            qint64(CVersionCache::S_ON_SERVER));
        QCOMPARE(count.size(), 0);
        // Handed out again, and a reload finds the same list.
        QCOMPARE(m.getNextUpload(id).getID(), blob);
        m.initialize();
        QCOMPARE(ListsAccess::uploadIDs(m, id), loaded);
    }

    void completionOfAnUnknownUpload()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG");
        TransferListsManager &m = manager();
        CLogCapture capture;
        // There is a single upload row, so row + 1 is an ID the manager does not know. The
        // completion is refused and the assertion is logged.
        QVERIFY(!m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, row + 1, "OTHER"));
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("m_UploadResourceLookup.value(spaceID).contains(transferID)")}));
        capture.clear();
        // Not handed out: reported, and completed all the same.
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, row, "MSG"));
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("m_ActiveUploads.value(spaceID).contains(transferID)")}));
        QVERIFY(listsRowIDs(id).isEmpty());
    }

    // ---- updates and signals ----------------------------------------------------------

    void updateWritesRowAndEntry()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 5);
        TransferListsManager &m = manager();
        // The test works on a copy of the entry; changing it has no effect on the list or the row
        // until updateUploadResource() is called.
        CUploadResource upload = m.getNextUpload(id);
        QCOMPARE(upload.getID(), row);
        upload.setSize(4096);
        upload.setBlobMD5("new-md5");
        QVERIFY(m.updateUploadResource(upload));
        QCOMPARE(ListsAccess::uploads(m, id).at(0).getSize(), qint64(4096));
        QCOMPARE(listsColumn(QStringLiteral("SELECT Size FROM tbl_transferout WHERE ID = %1").arg(row)),
            qint64(4096));

        CLogCapture capture;
        // Each of the three refused records is copied from the one just accepted and differs in a
        // single field, so that field is the cause. The captured conditions must appear in the
        // order of the calls.
        CUploadResource noSpace = upload;
        noSpace.setSpaceID(0);
        QVERIFY(!m.updateUploadResource(noSpace));
        CUploadResource noID = upload;
        noID.setID(0);
        QVERIFY(!m.updateUploadResource(noID));
        CUploadResource unknown = upload;
        unknown.setID(row + 1);
        QVERIFY(!m.updateUploadResource(unknown));
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("u.getSpaceID()"), QStringLiteral("u.getID()"),
                QStringLiteral("m_UploadResourceLookup.value(u.getSpaceID()).contains(u.getID())")}));
    }

    // Walks one manager through a sequence of operations and counts both signals after each step.
    // The steps build on one another, so moving or removing one changes the counts expected later.
    void signalsOfEachOperation()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 blob = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB");
        const quint32 message = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG");
        // The spies are attached once the manager exists, so its first load is not counted; the
        // explicit reload below is the first step measured.
        TransferListsManager &m = manager();
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        // Takes the expected numbers of count signals and of active signals. Both spies are
        // cleared on each call, so a step is judged only by what was sent since the previous
        // check.
        const auto expect = [&](int counted, int activated) {
            const bool same = count.size() == counted && active.size() == activated;
            count.clear();
            active.clear();
            return same;
        };

        m.initialize();
        QVERIFY(expect(1, 1));
        // Taking an upload and asking about the queue are silent. The activity is announced by the
        // uploadInProgress() call that follows.
        CUploadResource upload = m.getNextUpload(id);
        QCOMPARE(upload.getID(), blob);
        QVERIFY(m.hasNextUpload(id, true));
        QVERIFY(m.hasFavoriteSpaceUpload() == false);
        QVERIFY(expect(0, 0));
        m.uploadInProgress(id, blob, nullptr);
        QVERIFY(expect(0, 1));
        // Stopping puts the blob back in the queue, which is why the next hand-out returns the
        // same record for the update.
        m.uploadStopped(id, blob);
        QVERIFY(expect(0, 1));
        QVERIFY(!m.activeTransfers());
        upload = m.getNextUpload(id);
        upload.setSize(77);
        // An update sends both signals, even though the number of entries stays the same.
        QVERIFY(m.updateUploadResource(upload));
        QVERIFY(expect(1, 1));
        QCOMPARE(m.getNextUpload(id).getID(), message);
        // Completing a message is silent, while completing the blob two lines below sends one of
        // each signal.
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, message, "MSG"));
        QVERIFY(expect(0, 0));
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, blob, "BLOB"));
        QVERIFY(expect(1, 1));
        // Registering a delete record changes the count, but nothing starts, so the active signal
        // is absent.
        QList<CUploadResource> records {listsRecord(id, CTransferTypes::DB_TRANSFERDEL_BLOB, "GONE")};
        QVERIFY(m.uploadMessageAndBlobs(id, records));
        QVERIFY(expect(1, 0));
        // A reload after the last list went empty and came back.
        QVERIFY(listsExec(QStringLiteral("DELETE FROM tbl_transferout")));
        // The lists still hold the entry registered above while the table is now empty. This
        // reload therefore changes the lists and sends both signals.
        m.initialize();
        QVERIFY(expect(1, 1));
        // The lists were empty before this reload and are empty after it, so the count is not
        // announced. The active signal is sent regardless.
        m.initialize();
        QVERIFY(expect(0, 1));
    }

    void reportsOnUnknownUploads()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = listsUpload(id, 0, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB");
        TransferListsManager &m = manager();
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        CLogCapture capture;
        // An ID the manager does not know is logged and sends no signal, whether it is reported as
        // running or as stopped.
        m.uploadInProgress(id, row + 1, nullptr);
        m.uploadStopped(id, row + 1);
        QCOMPARE(active.size(), 0);
        // This upload is known but was not handed out. The report is logged as well, but it still
        // takes effect and sends the one signal counted at the end.
        m.uploadInProgress(id, row, nullptr);
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("m_UploadResourceLookup.value(spaceID).contains(transferID)"),
                QStringLiteral("m_UploadResourceLookup.value(spaceID).contains(transferID)"),
                QStringLiteral("m_ActiveUploads.value(spaceID).contains(transferID)")}));
        QCOMPARE(active.size(), 1);
    }
};

// The class uses Q_OBJECT in a .cpp file, so the generated moc code has to be included here, after
// the class is complete; without it the test would not link.
KM_TEST_MAIN(TestTransferLists)
#include "tst_transferlists.moc"
