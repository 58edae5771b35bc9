/*
 * Tests CSpace against a fixture database and a fake clock: how a stored row becomes fields, how
 * flag and URL changes reach the database, and which tasks, cancellations and signals follow. A
 * typical test inserts a row with addSpace, loads it through spaceObjectLoad, acts on the object,
 * then compares its getters, the stored row and what the recorders saw. The hub, the managers and
 * the registration server are process-wide instances, so state can outlive a single test. Hub
 * signals are queued, so they must be flushed before a spy is made and the event loop must run
 * before one is counted.
 */
#include <QtTest>

#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/TaskQueue.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferOutTask.h"
#include "support/TestMain.h"

namespace {

// Records the downloads cancelled per Space; installed while it lives.
class CSpaceObjectTransfers : public CTransferManager
{
public:
    // The instance pointer refers to a stack object in the test, so the destructor has to clear it
    // before that storage goes away.
    CSpaceObjectTransfers() { CTransferManager::setInstanceForTesting(this); }
    ~CSpaceObjectTransfers() override { CTransferManager::setInstanceForTesting(nullptr); }
    // An empty resource list is the expected form of the call. One call with a non-empty list
    // turns allResources false for good, because each result is ANDed with the earlier ones; with
    // no calls at all it stays true.
    void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override
    {
        cancelled.append(spaceID);
        allResources = allResources && resourceIDs.isEmpty();
    }
    // Space IDs in call order with duplicates kept, so a second cancellation of the same Space
    // breaks a comparison with a one-entry list.
    QList<quint32> cancelled;
    bool allResources = true;
};

// Records the archive clean-ups asked for; installed while it lives.
class CSpaceObjectArchive : public CArchiveManager
{
public:
    CSpaceObjectArchive() { CArchiveManager::setInstanceForTesting(this); }
    ~CSpaceObjectArchive() override { CArchiveManager::setInstanceForTesting(nullptr); }
    // Only a call with all three arguments false counts in cleanups. Any true argument moves the
    // call to otherCleanups, so a test can tell a wrong kind of clean-up from a missing one.
    void cleanupArchive(bool versions, bool caches, bool packages) override
    {
        if (!versions && !caches && !packages)
            ++cleanups;
        else
            ++otherCleanups;
    }
    int cleanups = 0;
    int otherCleanups = 0;
};

// Puts a value into the form the URL and SpaceKey columns hold, so that loading the row has to
// decrypt it.
QByteArray spaceObjectEncrypted(const QByteArray &plain)
{
    QByteArray out;
    CSpace::encryptDatabaseField(plain, out);
    return out;
}

// A member with the rights, made the local user of the Space.
void spaceObjectAddLocalUser(unsigned int spaceID, unsigned int rights)
{
    // The address book row comes first because the tbl_user row needs its ID.
    const unsigned int address = CDBFixture::insertRow(
        QStringLiteral("tbl_addressbook"), {{"UserRegName", QStringLiteral("me")}});
    const unsigned int user = CDBFixture::insertRow(QStringLiteral("tbl_user"),
        {{"UserSpaceID", spaceID}, {"AddressID", address}, {"UserStatus", 0},
            {"UserRights", rights}});
    // This link makes the member the local user. The caller adds it before loading the Space, so
    // that the loaded row already carries it.
    CDBAPI().updateSpaceValueUInt(spaceID, QStringLiteral("LocalUser"), user);
}

// Delivers the hub's queued signals, so that a spy made next sees only what
// follows.
void spaceObjectFlushSignals()
{
    // Without arguments this delivers the events posted to every receiver in the current thread,
    // and does so without entering an event loop.
    QCoreApplication::sendPostedEvents();
}

// Loads a Space from its row, or returns a null pointer when the row does not exist. Signals
// raised while loading are delivered before returning, so a spy made by the caller does not count
// them.
QSharedPointer<CSpace> spaceObjectLoad(unsigned int spaceID)
{
    QSharedPointer<CSpace> space(new CSpace(spaceID));
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return {};
    space->setSpaceDetails(row);
    spaceObjectFlushSignals();
    return space;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. init and cleanup run around every data row, not just around every test function, so
// each row gets its own database and clock.
class TestSpaceObject : public QObject
{
    Q_OBJECT

private:
    // Created after the clock and destroyed before it, so the fake clock is present for the whole
    // life of the database.
    std::unique_ptr<CDBFixture> m_Db;
    std::unique_ptr<CFakeClock> m_Clock;

    // Inserts an active Space with a readable URL and key, and returns its ID. Entries in extra
    // replace defaults of the same name, since inserting an existing key into the map overwrites
    // its value; a test therefore names only the columns it cares about.
    unsigned int addSpace(const QVariantMap &extra)
    {
        QVariantMap columns {{"Phase", 5}, {"OriginalName", QStringLiteral("Original")},
            {"URL", spaceObjectEncrypted("km2://1234@127.0.0.1:8080/space")},
            {"SpaceKey", spaceObjectEncrypted(QByteArray(32, 'k').toBase64())},
            {"CreationTime", 5000.0}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            columns.insert(it.key(), it.value());
        return m_Db->addSpace(columns);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        // Makes sure the hub exists, then delivers what an earlier test left queued before this
        // test gets its own clock and database.
        CSwitchBoard::instance();
        spaceObjectFlushSignals();
        m_Clock.reset(new CFakeClock);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // Reverse order of init: the database goes while the fake clock is still there.
        m_Db.reset();
        m_Clock.reset();
    }

    void fieldEncryption_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<bool>("encrypts");
        QTest::addColumn<QByteArray>("encrypted");
        QTest::addColumn<bool>("decrypts");
        // Empty input and the "-" placeholder pass through encryption unchanged and still count as
        // success, but decrypting either one reports failure.
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << false;
        QTest::newRow("placeholder") << QByteArray("-") << true << QByteArray("-") << false;
    }

    void fieldEncryption()
    {
        QFETCH(QByteArray, in);
        QFETCH(bool, encrypts);
        QFETCH(QByteArray, encrypted);
        QFETCH(bool, decrypts);
        // Starts non-empty, so that the "empty" row shows the output really being overwritten
        // rather than left alone.
        QByteArray out("x");
        QCOMPARE(CSpace::encryptDatabaseField(in, out), encrypts);
        QCOMPARE(out, encrypted);
        QCOMPARE(CSpace::decryptDatabaseField(in, out), decrypts);
    }

    // Compares the blob only for being different from the plain text; the exact check is made on
    // the value after decryption.
    void fieldEncryptionRoundTrip()
    {
        QByteArray blob;
        QVERIFY(CSpace::encryptDatabaseField("kmp://h/s", blob));
        QVERIFY(blob != "kmp://h/s");
        QByteArray plain;
        QVERIFY(CSpace::decryptDatabaseField(blob, plain));
        QCOMPARE(plain, QByteArray("kmp://h/s"));
    }

    void rowToFields()
    {
        // SpaceCreator is 0 while SpaceOwner is 7, and three of the times are 0, to reach the
        // fallbacks used on loading. The times are milliseconds since the epoch, so 4000.0 is four
        // seconds after it.
        const unsigned int id = addSpace({{"SpaceCreator", 0}, {"SpaceOwner", 7},
            {"CreationTime", 0.0}, {"PointInTimeSnapshotCreateTime", 0.0}, {"LastViewTime", 0.0},
            {"RecentActivityTime", 4000.0}, {"SpaceRoot", QStringLiteral("/home/u/Projects")}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QCOMPARE(space->getSpaceCreator(), 7u);
        // The creator taken from the owner is also written back to the row, not just held in
        // memory.
        QCOMPARE(
            CDBFixture::count(QStringLiteral("tbl_space"), QStringLiteral("SpaceCreator = 7")), 1);
        // A stored 0 is read differently per column: no creation time, the epoch itself for the
        // snapshot time, and the current time for the last view.
        QVERIFY(space->getCreationTime().isNull());
        QCOMPARE(
            space->getPointInTimeSnapshotCreateTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        // An exact comparison is possible because the time comes from the fake clock.
        QCOMPARE(space->getLastViewTime(), m_Clock->now());
        QCOMPARE(space->getRecentActivityTime(), QDateTime::fromMSecsSinceEpoch(4000, Qt::UTC));
        // The last part of the root path, "/home/u/Projects", gives the name and takes precedence
        // over the original name.
        QCOMPARE(space->getSpaceName(), QStringLiteral("Projects"));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getRemoteSpaceID(), quint64(1234));
        QCOMPARE(space->getSpaceKeyAscii(), QString::fromLatin1(QByteArray(32, 'k').toBase64()));
        QVERIFY(!space->hasSpaceError(CSpace::E_KeyUnreadable));
        QCOMPARE(space->getEncodedServerString(), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(space->getURL(), QStringLiteral("127.0.0.1:8080/space"));
    }

    void placeholderUrlIsUnreadable()
    {
        // Only the URL is unreadable here; the key column still holds the valid default. The key
        // nevertheless comes back empty, so one undecryptable field leaves both unset.
        const unsigned int id = addSpace({{"URL", QByteArray("-")}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QVERIFY(space->hasSpaceError(CSpace::E_KeyUnreadable));
        QVERIFY(space->getSpaceKeyAscii().isEmpty());
        QVERIFY(space->getSpaceURL().isEmpty());
        QCOMPARE(space->getRemoteSpaceID(), quint64(0));
        // An empty root names the Space by its original name.
        QCOMPARE(space->getSpaceName(), QStringLiteral("Original"));
    }

    void localUserRights_data()
    {
        QTest::addColumn<unsigned int>("rights");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<int>("trashExpiry");
        // Two rights bits are tested independently. 0x7FF without 0x400 is 0x3FF and makes the
        // Space read-only; 0x7FF without 0x80 is 0x77F and makes the trash expiry read as 0.
        QTest::newRow("administrator") << 0x7FFu << false << 30;
        QTest::newRow("without 0x400") << 0x3FFu << true << 30;
        QTest::newRow("without 0x80") << 0x77Fu << false << 0;
        QTest::newRow("not loaded") << 0u << true << 0;
    }

    void localUserRights()
    {
        QFETCH(unsigned int, rights);
        QFETCH(bool, readOnly);
        QFETCH(int, trashExpiry);
        // The row stores 30 in every case, so an expiry of 0 comes from the rights and not from
        // the column.
        const unsigned int id = addSpace({{"TrashExpiry", 30}});
        // Zero stands for a Space without a local user: no member is inserted, and the Space is
        // then read-only with no trash expiry.
        if (rights != 0)
            spaceObjectAddLocalUser(id, rights);
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QCOMPARE(space->isReadOnlySpace(), readOnly);
        QCOMPARE(space->getTrashExpiryValue(), trashExpiry);
    }

    void unchangedFlagsWriteNothing()
    {
        // 0x201 is the two flags set below combined, so the new value equals the stored one. The
        // setter still reports success.
        const unsigned int id = addSpace({{"Flags", 0x201}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        // Made after loading, so the statements of the load are not recorded.
        CDBStatementRecorder recorder;
        QVERIFY(space->setSpaceFlags(CSpace::SF_OfflineAvailable | CSpace::SF_Favorite));
        QVERIFY(recorder.statements().isEmpty());
    }

    void spaceFlags_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("options");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("oldFlags");
        QTest::addColumn<int>("newFlags");
        QTest::addColumn<bool>("filesOn");
        QTest::addColumn<bool>("filesOff");
        QTest::addColumn<bool>("downloadsCancelled");
        QTest::addColumn<bool>("cleanup");
        QTest::addColumn<bool>("offlineTask");

        // In the rows below, the bit is 0x1, offline-available. 0x200 is the favorite flag; it
        // changes along where 0x1 stays the same, since equal old and new flags would write
        // nothing.
        const int active = CSpace::P_ACTIVE;
        const int exported = CSpace::PF_Export;
        const int archived = CSpace::M_Archived;
        // phase, options, mode, old, new: files on, files off, cancelled, cleanup, task
        QTest::newRow("active, bit set")
            << active << 0 << 0 << 0x200 << 0x201 << true << false << false << false << true;
        // Clearing the bit has the widest effect: file and version flags are cleared, downloads
        // cancelled, the archive cleaned up and the task queued.
        QTest::newRow("active, bit cleared")
            << active << 0 << 0 << 0x201 << 0x200 << false << true << true << true << true;
        // The bit was already set, yet the files are flagged again and the task is queued.
        QTest::newRow("active, bit stays set")
            << active << 0 << 0 << 0x1 << 0x201 << true << false << false << false << true;
        // With the bit clear before and after, the archive clean-up is the only consequence.
        QTest::newRow("active, bit stays clear")
            << active << 0 << 0 << 0x0 << 0x200 << false << false << false << true << false;
        // The export option outweighs the bit: the files are switched on even though the flag is
        // being cleared, and nothing is cancelled or cleaned up.
        QTest::newRow("exported, bit cleared")
            << active << exported << 0 << 0x1 << 0x0 << true << false << false << false << true;
        QTest::newRow("exported, bit set")
            << active << exported << 0 << 0x0 << 0x1 << true << false << false << false << true;
        // Archived here is the Mode column, with the phase still active; the last row uses the
        // archived phase instead. In this mode neither files nor tasks are touched, and clearing
        // the bit only asks for a clean-up.
        QTest::newRow("archived, bit set")
            << active << 0 << archived << 0x0 << 0x1 << false << false << false << false << false;
        QTest::newRow("archived, bit cleared")
            << active << 0 << archived << 0x1 << 0x0 << false << false << false << true << false;
        // This phase behaves like the active one.
        QTest::newRow("point-in-time recovered, bit cleared")
            << int(CSpace::P_PIT_RECOVERED) << 0 << 0 << 0x1 << 0x0 << false << true << true << true
            << true;
        // In this phase only the flags of the Space itself are stored.
        QTest::newRow("not active, bit cleared") << int(CSpace::P_ARCHIVED) << 0 << 0 << 0x1 << 0x0
                                                 << false << false << false << false << false;
    }

    // The offline-available consequences of a flag change, seen in the
    // statements run, the recording managers and the offline-available queue.
    void spaceFlags()
    {
        QFETCH(int, phase);
        QFETCH(int, options);
        QFETCH(int, mode);
        QFETCH(int, oldFlags);
        QFETCH(int, newFlags);
        QFETCH(bool, filesOn);
        QFETCH(bool, filesOff);
        QFETCH(bool, downloadsCancelled);
        QFETCH(bool, cleanup);
        QFETCH(bool, offlineTask);

        // The recorders are installed before the Space is loaded and, being declared first, are
        // removed after the test's pointer to it is released.
        CScopedTaskManager tasks;
        CSpaceObjectTransfers transfers;
        CSpaceObjectArchive archive;
        unsigned int stored = 0;
        // Phase and options share one integer in the Phase column, so they have to be packed
        // before the row is written.
        CSpace::encodePhase(CSpace::Phase(phase), QFlags<CSpace::PhaseOption>(options), stored);
        const unsigned int id = addSpace({{"Phase", stored}, {"Mode", mode}, {"Flags", oldFlags}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        // Enabled, so that the offline-available task may run.
        space->setEnabled(true);
        QSignalSpy modified(CSwitchBoard::instance(), &CSwitchBoard::doSpaceModified);

        CDBStatementRecorder recorder;
        QVERIFY(space->setSpaceFlags(QFlags<CSpace::SpaceFlag>(newFlags)));

        const QStringList fileUpdates
            = recorder.statementsStartingWith(QStringLiteral("UPDATE tbl_file"));
        // Switching on and switching off exclude each other, and either is done by a single
        // statement.
        QCOMPARE(fileUpdates.size(), (filesOn || filesOff) ? 1 : 0);
        // The SQL text tells the two directions apart: OR sets bits, AND with the complement
        // clears them, and both keep the other bits of the file.
        if (filesOn)
            QVERIFY(fileUpdates.first().contains(QLatin1String("Flags = (Flags |")));
        if (filesOff)
            QVERIFY(fileUpdates.first().contains(QLatin1String("Flags = (Flags & ~")));
        // Versions are updated only when the files are switched off.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE tbl_version")).size(),
            filesOff ? 1 : 0);
        // The flags of the Space are written once in every case, with one commit however many
        // tables are updated.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE tbl_space")).size(), 1);
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("COMMIT")).size(), 1);
        QCOMPARE(transfers.cancelled, downloadsCancelled ? QList<quint32> {id} : QList<quint32> {});
        QVERIFY(transfers.allResources);
        QCOMPARE(archive.cleanups, cleanup ? 1 : 0);
        QCOMPARE(archive.otherCleanups, 0);
        QCOMPARE(tasks->offlineAvailableAsapQ()->taskCount(), offlineTask ? 1 : 0);

        // The new flags must be both in memory and in the row.
        QCOMPARE(int(space->getSpaceFlags()), newFlags);
        QCOMPARE(CDBFixture::count(
                     QStringLiteral("tbl_space"), QStringLiteral("Flags = %1").arg(newFlags)),
            1);
        // The signal is queued, so this runs the event loop until it arrives or the wait times
        // out.
        QTRY_COMPARE(modified.count(), 1);
    }

    void serverVersions_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("is37");
        QTest::addColumn<bool>("is372");
        // 3.7.0 meets the first limit but not the second, which starts at 3.7.2.
        QTest::newRow("3.7.0") << QStringLiteral("3.7.0") << true << false;
        QTest::newRow("3.6.9") << QStringLiteral("3.6.9") << false << false;
        // Minor number 0 is below 7, so this row fails if the parts are compared without regard to
        // the major number.
        QTest::newRow("4.0.0") << QStringLiteral("4.0.0") << true << true;
        QTest::newRow("3.7.2") << QStringLiteral("3.7.2") << true << true;
        // Patch number 0 is below 2, yet the higher minor number decides.
        QTest::newRow("3.8.0") << QStringLiteral("3.8.0") << true << true;
        QTest::newRow("unknown server") << QString() << false << false;
    }

    void serverVersions()
    {
        QFETCH(QString, version);
        QFETCH(bool, is37);
        QFETCH(bool, is372);
        const unsigned int id = addSpace({});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        // Host information is looked up by this string, so the entry has to be stored under
        // exactly the form the Space reports.
        const QString server = space->getEncodedServerString();
        CDBHost host;
        host.setServerVersion(version);
        host.setFlags(CDBHostFlag::PITSnapshots);
        // An unknown server has no entry at all.
        CSpaceManager::instance()->setHostInfoForTesting(
            server, version.isEmpty() ? CDBHost() : host);
        QCOMPARE(space->isServer37orLater(), is37);
        QCOMPARE(space->isServer372orLater(), is372);
        // The flag is set only on the host used for known versions, so it must be absent for the
        // default-constructed one.
        QCOMPARE(
            space->getSpaceServerFlags().testFlag(CDBHostFlag::PITSnapshots), !version.isEmpty());
        // Takes the first character as the major number, which suits the one-digit majors in the
        // table.
        if (!version.isEmpty())
            QCOMPARE(space->getServerVersion().getMajorNo(), uint(version.left(1).toUInt()));
    }

    void thirteenTasks()
    {
        // An ID is enough to construct a Space with its tasks; no row is inserted for it. The ID
        // also ends the task name, as in "CTransferOutTask-9".
        CSpace space(9);
        CTransferOutTask *upload = space.getTransferOutTask();
        QVERIFY(upload);
        QCOMPARE(upload->getTaskType(), CTask::TaskTransferOut);
        QCOMPARE(upload->getTaskName(), QStringLiteral("CTransferOutTask-9"));
        QCOMPARE(upload->getSpaceID(), 9u);
        QVERIFY(space.getSyncCoordinator());
    }

    void offlineTaskGoesToItsQueue()
    {
        CScopedTaskManager tasks;
        CSpace space(11);
        // An enabled Space: the task may run.
        space.setEnabled(true);
        space.scheduleOfflineAvailableSpaceTaskAsap();
        QCOMPARE(tasks->offlineAvailableAsapQ()->taskCount(), 1);
        // The task must not also land in the general queue.
        QCOMPARE(tasks->asapQ()->taskCount(), 0);
        CTask *task = takeNext(tasks->offlineAvailableAsapQ());
        QVERIFY(task);
        QCOMPARE(task->getTaskType(), CTask::TaskOfflineAvailableSpace);
        QCOMPARE(task->getTaskName(), QStringLiteral("COfflineAvailableSpaceTask-11"));
    }

    void newCommentsCountedSinceLastView()
    {
        // The last view lies 60 seconds back, between the two comments: the one from 1 second ago
        // counts as new, the one from 120 seconds ago does not.
        const unsigned int id
            = addSpace({{"LastViewTime", double(m_Clock->now().toMSecsSinceEpoch() - 60000)}});
        const double recent = double(m_Clock->now().toMSecsSinceEpoch() - 1000);
        const double old = double(m_Clock->now().toMSecsSinceEpoch() - 120000);
        CDBFixture::insertRow(QStringLiteral("tbl_comment"),
            {{"SpaceID", id}, {"FileID", 0}, {"VersionID", 0}, {"CreatorID", 1},
                {"CreateTime", recent}, {"GlobalID", "comment-new"}, {"Comment", "new"}});
        CDBFixture::insertRow(QStringLiteral("tbl_comment"),
            {{"SpaceID", id}, {"FileID", 0}, {"VersionID", 0}, {"CreatorID", 1},
                {"CreateTime", old}, {"GlobalID", "comment-old"}, {"Comment", "old"}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QCOMPARE(space->getNewCommentsCount(), 1u);
    }

    // Checks which values survive a reload from the database, which are reset, and that a failed
    // reload leaves the object as it was.
    void reinitKeepsValuesAndFailsForGoneRow()
    {
        const unsigned int id = addSpace({});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space->setHostID(42));
        // Sets values directly in the private data, so that what the reload does to them can be
        // seen.
        CSpacePrivate &before = CSpaceTestAccess::data(*space);
        before.m_KMPv3Compatible = false;
        ATransfer::CSpacePITSnapshotData snapshot;
        snapshot.mSnapshotID = 77;
        snapshot.mLogPosition = QStringLiteral("3:14");
        before.m_PointInTimeSnapshots.insert(77, snapshot);
        before.m_ServerStatistics.set(
            CSpaceStatistics::SpaceDisk, QVariant(quint64(5)), false, false);
        before.m_SnapshotRequested = true;

        QVERIFY(space->reinitFromDB());
        QCOMPARE(space->getHostID(), 42u);
        QVERIFY(space->isEnabled());
        // Fetched again instead of reusing the earlier reference, so that the checks read the data
        // the Space holds after the reload.
        CSpacePrivate &after = CSpaceTestAccess::data(*space);
        QVERIFY(!after.m_KMPv3Compatible);
        QCOMPARE(after.m_PointInTimeSnapshots.keys(), QList<quint64> {77});
        QCOMPARE(after.m_PointInTimeSnapshots.value(77).mLogPosition, QStringLiteral("3:14"));
        QCOMPARE(
            after.m_ServerStatistics.get<unsigned long long>(CSpaceStatistics::SpaceDisk, 0), 5ull);
        // Fed back through the database.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                     QStringLiteral(
                         "SpaceMetaName = 'com.kavrimond.space-disk' AND SpaceMetaValue = '5'")),
            1);
        // The statistic keeps its value of 5, but its set time is 0 and a new request is marked as
        // due at once.
        QCOMPARE(after.m_ServerStatistics.getSetTime(), qint64(0));
        QVERIFY(after.m_ServerStatistics.isRequestedAsap());
        // Everything else starts afresh.
        QVERIFY(!after.m_SnapshotRequested);
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_space")) == 1);
        // With the row gone the reload returns false, and the host ID and name from before must
        // still be there.
        CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_space")).execute();
        QVERIFY(!space->reinitFromDB());
        QCOMPARE(space->getHostID(), 42u);
        QCOMPARE(space->getSpaceName(), QStringLiteral("Original"));
    }

    void urlWrittenEncrypted()
    {
        const unsigned int id = addSpace({});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        CTransferUrl next;
        // Differs from the default URL in remote ID, port and path, so a leftover part of the old
        // one would show.
        next.setEncodedUrl("km2://99@127.0.0.1:9090/other");
        QSignalSpy modified(CSwitchBoard::instance(), &CSwitchBoard::doSpaceModified);
        QVERIFY(space->setSpaceURLInDB(next, true, false));
        QCOMPARE(space->getRemoteSpaceID(), quint64(99));
        QTRY_COMPARE(modified.count(), 1);
        CDBQuery row = CDBAPI().getOneSpace(id, 0);
        QVERIFY(row.next());
        QByteArray plain;
        // The column has to be decrypted before comparing; the full URL is stored, including
        // scheme and remote ID.
        QVERIFY(CSpace::decryptDatabaseField(row.valueAsByteArray(QStringLiteral("URL")), plain));
        QCOMPARE(plain, QByteArray("km2://99@127.0.0.1:9090/other"));
        // A successful URL change also leaves a content update for the registration server, keyed
        // by the global ID.
        const CParcelChangeMap changes = CRegServer::instance()->getParcelChanges();
        QVERIFY(changes.contains(globalID));
        QCOMPARE(changes.value(globalID).action, PA_UpdateContent);
    }

    // A trigger that refuses the update: the old URL stays in memory and in
    // the row, and nothing follows.
    void refusedUrlKeepsOldUrl()
    {
        // Uses a global ID of its own because parcel changes are held by a process-wide instance,
        // where an entry left by another test under the same ID would upset the check below.
        const unsigned int id = addSpace({{"GlobalID", QByteArray("refused-url-space")}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        // Called on the spot. The lambda ends the query's life before the trigger is created, and
        // keeps the stored bytes for the comparison after the refusal.
        const QByteArray storedBefore = [id] {
            CDBQuery row = CDBAPI().getOneSpace(id, 0);
            return row.next() ? row.valueAsByteArray(QStringLiteral("URL")) : QByteArray();
        }();
        // The trigger fires only for updates that name the URL column. RAISE(ABORT) makes such a
        // statement fail and undoes its changes.
        QVERIFY(CDBQuery::mkQuery(
            QStringLiteral("CREATE TRIGGER spaceobject_refuse_url BEFORE UPDATE OF URL ON "
                           "tbl_space BEGIN SELECT RAISE(ABORT, 'refused'); END"))
                    .execute());
        CTransferUrl next;
        next.setEncodedUrl("km2://99@127.0.0.1:9090/other");
        QSignalSpy modified(CSwitchBoard::instance(), &CSwitchBoard::doSpaceModified);

        QVERIFY(!space->setSpaceURLInDB(next, true, false));

        // Still the remote ID of the default URL, not the 99 of the refused one.
        QCOMPARE(space->getRemoteSpaceID(), quint64(1234));
        QCOMPARE(space->getURL(), QStringLiteral("127.0.0.1:8080/space"));
        CDBQuery row = CDBAPI().getOneSpace(id, 0);
        QVERIFY(row.next());
        QCOMPARE(row.valueAsByteArray(QStringLiteral("URL")), storedBefore);
        QVERIFY(!CRegServer::instance()->getParcelChanges().contains(globalID));
        // Delivers anything queued first; without this a count of zero would prove nothing, as a
        // signal could still be waiting.
        QCoreApplication::processEvents();
        QCOMPARE(modified.count(), 0);
    }

    // Emits each signal on the Space and expects exactly one arrival on the hub, so both a missing
    // and a doubled connection fail.
    void signalsArriveOnceOnHub()
    {
        CSpace space(9);
        // Clears whatever constructing the Space queued, before the spies are attached.
        spaceObjectFlushSignals();
        CSwitchBoard *hub = CSwitchBoard::instance();
        QSignalSpy modified(hub, &CSwitchBoard::doSpaceModified);
        QSignalSpy activities(hub, &CSwitchBoard::doNewActivities);
        QSignalSpy requested(hub, &CSwitchBoard::snapshotRequested);
        QSignalSpy inProgress(hub, &CSwitchBoard::snapshotInProgress);
        QSignalSpy recover(hub, &CSwitchBoard::recoverToPointInTimeSnapshotRequested);
        QSignalSpy metaData(hub, &CSwitchBoard::spaceMetaDataChanged);
        QSignalSpy nearMaximum(hub, &CSwitchBoard::doSpaceTrafficOrUsageNearMaximum);
        QSignalSpy delayed(hub, &CSwitchBoard::delayedVersionCountChanged);
        QSignalSpy snapshots(hub, &CSwitchBoard::pointInTimeRecoverySnapshotsChanged);
        QSignalSpy settings(hub, &CSwitchBoard::spaceSettingsChanged);
        QSignalSpy confirmations(hub, &CSwitchBoard::readConfirmationsChanged);
        QSignalSpy virtualSpace(hub, &CSwitchBoard::virtualSpaceChanged);
        emit space.doSpaceModified(9);
        emit space.doNewActivities(9);
        emit space.snapshotRequested(true);
        emit space.snapshotInProgress(true);
        emit space.recoverToPointInTimeSnapshotRequested(false);
        emit space.spaceMetaDataChanged(9);
        emit space.doSpaceTrafficOrUsageNearMaximum(9, 1, 2, 3, 4);
        emit space.delayedVersionCountChanged(9, 3);
        emit space.pointInTimeRecoverySnapshotsChanged(9);
        emit space.spaceSettingsChanged();
        emit space.readConfirmationsChanged(9, {1, 2});
        emit space.virtualSpaceChanged(9, true);
        // Queued: nothing arrives before the event loop runs.
        QCOMPARE(modified.count(), 0);
        // This signal was emitted last, and events queued for one receiver are delivered in order,
        // so once it has arrived the others have too.
        QTRY_COMPARE(virtualSpace.count(), 1);
        for (QSignalSpy *spy : {&modified, &activities, &requested, &inProgress, &recover,
                 &metaData, &nearMaximum, &delayed, &snapshots, &settings, &confirmations})
            QCOMPARE(spy->count(), 1);
        // Argument 0 is the Space ID, so index 4 is the last of the five values emitted; this
        // shows that the arguments are passed on in place.
        QCOMPARE(nearMaximum.at(0).at(4).toULongLong(), quint64(4));
        QCOMPARE(delayed.at(0).at(1).toUInt(), 3u);
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments.
        QCOMPARE(confirmations.at(0).at(1).value<CVersionIDList>(), (CVersionIDList {1, 2}));
    }
};

KM_TEST_MAIN(TestSpaceObject)
#include "tst_spaceobject.moc"
