/*
 * Drives a Space's snapshot task through the join road and checks what each pass leaves behind. A
 * test binds a Space, puts it into a from-snapshot phase, seeds snapshot records and perhaps a
 * cached package, then performs the task one or more times. Results are read back from the Space's
 * phase and log position, the database tables, the recorded download requests and the task's
 * failure counts. The helpers share the bound Space and its task, so bind() has to come before
 * those that touch either. Packages are put into the version cache by the tests themselves, since
 * a recorded download request delivers nothing here.
 */
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <memory>

#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/Snapshot.h"
#include "sync/SnapshotTask.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SnapshotFixture.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "transfer/Transfer.h"
#include "transfer/TransferManager.h"
#include "db/TransferTypes.h"
#include "support/TestMain.h"

namespace {

// Creator ID for the seeded snapshot records. It differs from the JOININGDEVICE ID that two tests
// give the local device, so there the snapshot counts as another device's work.
const QByteArray kJoinLoadCreator = "PEERDEVICE0000000000000000000001";

} // namespace

// Qt Test calls init() before and cleanup() after each test function and each of its data rows, so
// every row starts with a new fixture and no bound Space.
class TestJoinLoad : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Borrowed from the bound Space and not deleted here. It is null until bind() runs, and
    // cleanup() clears it before letting go of the Space.
    CSnapshotTask *m_Task = nullptr;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Sets the phase in the live object and in its database row, because writing the object's data
    // directly does not touch the table. Changing just one would let code that reads the object
    // and code that queries tbl_space disagree.
    void enterPhase(CSpace::Phase phase)
    {
        CSpaceTestAccess::data(*m_Space).m_Phase = phase;
        // By default a failed check in a helper returns from the helper alone: the failure is
        // recorded, but the calling test carries on.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_space SET Phase = %1 WHERE ID = %2").arg(int(phase)).arg(spaceID())));
    }

    // Makes the Space the one the other helpers work on. They dereference it without a null check,
    // so this goes first in a test, before enterPhase(), addSynced() or run().
    void bind(const QSharedPointer<CSpace> &space)
    {
        m_Space = space;
        SnapshotTaskTest::makeRunnable(*m_Space);
        m_Task = SnapshotTaskTest::task(*m_Space);
    }

    // The package a finished download leaves in the Space's version cache:
    // a zip with the one entry, where the archive keeps the Space's packages.
    void putPackage(const QByteArray &resourceID, const QByteArray &globalID, const QByteArray &content)
    {
        // The cache path is built from upper-case IDs, with the first two characters of the
        // resource ID as a subfolder: RESSNAPA ends up at RE/RESSNAPA below the Space's folder.
        const QString id = QString::fromLatin1(resourceID.toUpper());
        const QString folder = CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName() + "/"
            + QString::fromLatin1(m_Space->getGlobalSpaceID().toUpper()) + "/" + id.left(2);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/" + id;
        {
            QuaZip zip(path);
            QVERIFY(zip.open(QuaZip::mdCreate));
            QuaZipFile entry(&zip);
            // The zip file is named after the resource ID, but the entry inside it carries the
            // snapshot's global ID. The two must not be swapped.
            QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromLatin1(globalID))));
            QCOMPARE(entry.write(content), qint64(content.size()));
            entry.close();
            // Errors are asked for after closing, since closing the entry, and then the zip, still
            // writes data that can fail.
            QCOMPARE(entry.getZipError(), 0);
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        // The Size stored here is that of the finished zip on disk, so the zip has to be closed
        // first. It is not the Size of the snapshot record, which counts the bytes of the content.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
                    {{QStringLiteral("SpaceID"), spaceID()}, {QStringLiteral("ResourceID"), resourceID},
                        {QStringLiteral("Size"), QFileInfo(path).size()}})
            != 0);
    }

    bool packageThere(const QByteArray &resourceID)
    {
        // Asks the archive manager rather than looking for the file, so the answer is the one the
        // program itself would get.
        return CArchiveManager::instance()->packageExists(spaceID(), resourceID);
    }

    // A Synced snapshot whose record matches `content`.
    void addSynced(const QByteArray &globalID, const QByteArray &content, const QString &position = QStringLiteral("5_10"))
    {
        // Size and Fingerprint are computed from the unpacked content, and the content itself is
        // not stored; a test that wants it available must also call putPackage(). The resource ID
        // is RES plus the global ID, so SNAPA needs a package named RESSNAPA.
        QVERIFY(m_Fixture->db().addSnapshot(spaceID(),
                    {{QStringLiteral("GlobalID"), globalID}, {QStringLiteral("ResourceID"), QByteArray("RES" + globalID)},
                        {QStringLiteral("Size"), content.size()},
                        {QStringLiteral("Fingerprint"), QCryptographicHash::hash(content, QCryptographicHash::Md5)},
                        {QStringLiteral("SnapshotPhase"), int(CSnapshot::Synced)},
                        {QStringLiteral("SpaceLogPosition"), position},
                        {QStringLiteral("CreatorGlobalID"), kJoinLoadCreator},
                        {QStringLiteral("CreateTime"), 1893456000000.0}, {QStringLiteral("DatabaseVersion"), 51}})
            != 0);
    }

    // An unknown ID gives a default-constructed record instead of a failure, so callers then see
    // default values.
    CDBSnapshot row(const QByteArray &globalID)
    {
        bool ok = false;
        const CDBSnapshot s = CDBSnapshot::getEntryByGlobalID(globalID, &ok);
        return ok ? s : CDBSnapshot();
    }

    // What the Space's snapshot folder holds.
    QStringList snapshotFolder() const
    {
        // Hidden and system files are listed too, so a leftover temporary file of that kind is
        // noticed. A folder that does not exist gives an empty list as well.
        return QDir(CSnapshot::getTempSnapshotPathForSpace(m_Space->getGlobalSpaceID()).absolutePathAndName())
            .entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Gives an empty string when the Space has no message log position, so a cleared position can
    // be compared like a set one.
    QString messagePosition() const
    {
        const ATransferProtocol::CLogPosPtr position = m_Space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
        return position ? position->toString() : QString();
    }

    // Performs one pass of the task and then demands an empty snapshot folder. This holds for each
    // outcome tested through it, whether the pass asks for a download, fails to load or loads
    // completely.
    void run()
    {
        SnapshotTaskTest::perform(m_Task);
        QVERIFY(snapshotFolder().isEmpty());
    }

    QStringList fileGlobalIDs() const { return globalIDs(QStringLiteral("tbl_file")); }

    // The Space's members by their address-book user name, and their devices.
    QStringList members() const
    {
        // Each entry reads name/email/rights. The query sets no order, hence the sort before lists
        // are compared. A failed query gives an empty list, so a caller comparing two results
        // should first make sure that one of them has entries.
        QStringList names;
        CDBQuery q = CDBQuery::mkQuery(
            QStringLiteral("SELECT a.UserRegName, a.RegEmail, u.UserRights FROM tbl_user u "
                           "JOIN tbl_addressbook a ON a.ID = u.AddressID WHERE u.UserSpaceID = %1")
                .arg(spaceID()));
        if (q.execute()) {
            while (q.next())
                names << q.valueAsString(0, nullptr, true) + "/" + q.valueAsString(1, nullptr, true) + "/"
                        + q.valueAsString(2, nullptr, true);
        }
        names.sort();
        return names;
    }

    // The Space's global IDs in the table, sorted.
    QStringList globalIDs(const QString &table) const
    {
        // Sorted by the query so that two databases can be compared whatever order their rows were
        // inserted in. The table name goes straight into the SQL text and the table needs GlobalID
        // and SpaceID columns. A failed query looks like an empty table.
        QStringList ids;
        CDBQuery q = CDBQuery::mkQuery(
            QStringLiteral("SELECT GlobalID FROM %1 WHERE SpaceID = %2 ORDER BY GlobalID").arg(table).arg(spaceID()));
        if (q.execute()) {
            while (q.next())
                ids << q.valueAsString(0, nullptr, true);
        }
        return ids;
    }

private slots:
    void init()
    {
        // Clock and task manager are created before the fixture, and cleanup() destroys them in
        // the reverse order, so both outlive the Spaces.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        SnapshotTaskTest::resetStandIns();
    }

    void cleanup()
    {
        // The damage hook and the settings are global and would otherwise reach into the next
        // test. They are reset here rather than at the end of a test because cleanup() also runs
        // after a test that failed half-way.
        CArchiveManager::setCopyFromArchiveDamageForTesting(nullptr);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, "true");
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, "default");
        SnapshotTaskTest::resetStandIns();
        // The task pointer goes first, then the Space that it came from, then the fixture.
        m_Task = nullptr;
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void endsWithoutASnapshot_data()
    {
        QTest::addColumn<bool>("loadingOn");
        QTest::addColumn<int>("phase");
        // With loading off, a Synced snapshot is on offer and must be ignored. The last row is the
        // opposite case: loading is on, but no snapshot is in the Synced phase.
        QTest::newRow("loading off") << false << int(CSpace::P_JOINING_FROM_SNAPSHOT);
        QTest::newRow("loading off, recovering") << false << int(CSpace::P_RECOVERING_FROM_SNAPSHOT);
        QTest::newRow("no synced snapshot") << true << int(CSpace::P_JOINING_FROM_SNAPSHOT);
    }

    void endsWithoutASnapshot()
    {
        QFETCH(bool, loadingOn);
        QFETCH(int, phase);
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::Phase(phase));
        // A marker for the old position. Ending the phase without a snapshot has to move the
        // message log away from 4_4; the test leaves open what the new start is.
        QVERIFY(m_Space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("4_4"), true, nullptr));
        CKernel::sSettings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, loadingOn ? "true" : "false");
        addSynced("SNAPA", "content");
        if (loadingOn) {
            // The update has no WHERE clause and changes every snapshot row, so it must run before
            // SNAPB is added. Afterwards SNAPA is Uploaded and SNAPB is Deleting, and neither can
            // be loaded.
            QVERIFY(execSql(QStringLiteral("UPDATE tbl_snapshot SET SnapshotPhase = %1").arg(int(CSnapshot::Uploaded))));
            m_Fixture->db().addSnapshot(spaceID(), {{QStringLiteral("GlobalID"), QByteArray("SNAPB")},
                                                       {QStringLiteral("SnapshotPhase"), int(CSnapshot::Deleting)}});
        }
        run();
        // Each from-snapshot phase ends in its own plain counterpart: joining goes on to
        // P_JOINING, recovering to P_RECOVERING.
        QCOMPARE(int(m_Space->getPhase()),
            phase == CSpace::P_JOINING_FROM_SNAPSHOT ? int(CSpace::P_JOINING) : int(CSpace::P_RECOVERING));
        const QString start = messagePosition();
        QVERIFY(start != QStringLiteral("4_4"));
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    void missingPackageIsDownloaded()
    {
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        // There is a record but no package, so the task has to ask for the download. The 300
        // expected in the request below is the record's Size.
        addSynced("SNAPA", QByteArray(300, 'x'));
        run();
        const QList<CRecordingTransferManager::DownloadRequest> requests = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().resourceID, QByteArray("RESSNAPA"));
        QCOMPARE(requests.first().size, qint64(300));
        QCOMPARE(int(requests.first().type), 3);
        // Waiting for a download schedules the next pass at 60000, against 10000 after a failed
        // copy or load in the tests below.
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(60000));
        // Asking for the download must not end the phase, or the later pass would no longer load
        // the package.
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING_FROM_SNAPSHOT);
    }

    void logCheckSetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("checked");
        // The values default and true both switch the check on; false alone switches it off.
        QTest::newRow("default") << QStringLiteral("default") << true;
        QTest::newRow("true") << QStringLiteral("true") << true;
        QTest::newRow("false") << QStringLiteral("false") << false;
    }

    void logCheckSetting()
    {
        QFETCH(QString, setting);
        QFETCH(bool, checked);
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        // Makes sure the Space itself is compatible, so that the setting alone decides between the
        // rows.
        QVERIFY(m_Space->isKMPv3Compatible());
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, setting);
        addSynced("SNAPA", QByteArray(300, 'x'), QStringLiteral("7_3"));
        run();
        // The check reads one pass of the message log.
        QCOMPARE(SnapshotTaskTest::logPasses(CTransferTypes::DB_TRANSFERIN_MESSAGE), checked ? 1 : 0);
        // The checked pass leaves the message log at the snapshot's own SpaceLogPosition, here
        // 7_3. With the check off, nothing is claimed about the position.
        if (checked)
            QCOMPARE(messagePosition(), QStringLiteral("7_3"));
        // Either way the road goes on to the download.
        QCOMPARE(CRecordingTransferManager::installed()->getDownloadRequests().size(), 1);
    }

    void serverNeedsClientRecovery()
    {
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        QVERIFY(m_Space->isKMPv3Compatible());
        addSynced("SNAPA", QByteArray(300, 'x'));
        // With the package in the cache no download is needed, and its removal can be proved
        // afterwards: the count of tbl_package rows goes from 1 to 0.
        putPackage("RESSNAPA", "SNAPA", QByteArray(300, 'x'));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package")), 1);
        // The snapshot log is read first and ends; then the message log's
        // check meets the server's answer.
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), true, ATransfer());
        // The scripted answers are used in the order they are queued. Swapping these two calls
        // would hand the error to the reading of the snapshot log instead.
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), false,
            ATransfer::makeHostServerError(true, ATransfer::eGetLog, ATransfer::eHostServerErrorClientRecoveryRequired,
                QString(), CHTTPImpl::CStatus()));
        run();
        QCOMPARE(row("SNAPA").getPhase(), CSnapshot::Deleting);
        // The blob deletion, then the message carrying the delete event.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout"), QStringLiteral("Type = 8")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout"), QStringLiteral("Type = 4")), 1);
        // The lower ID was queued first. The two counts above also make sure that both rows exist,
        // so neither minimum comes from an empty result.
        QVERIFY(sqlScalar(QStringLiteral("SELECT MIN(ID) FROM tbl_transferout WHERE Type = 8")).toUInt()
            < sqlScalar(QStringLiteral("SELECT MIN(ID) FROM tbl_transferout WHERE Type = 4")).toUInt());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package")), 0);
        // The given-up snapshot was the only one, so the same pass also ends the phase, without
        // asking for another download.
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING);
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    void badCopy_data()
    {
        QTest::addColumn<bool>("shorten");
        // A copy of 499 bytes already differs in size. The changed copy keeps its 500 bytes, so
        // its length matches and the fingerprint has to give it away.
        QTest::newRow("one byte short") << true;
        QTest::newRow("one byte changed") << false;
    }

    // A package that does not match its record is dropped and fetched
    // again; the second bad copy gives the snapshot up.
    void badCopy()
    {
        QFETCH(bool, shorten);
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        const QByteArray content(500, 'c');
        addSynced("SNAPA", content);
        putPackage("RESSNAPA", "SNAPA", content);
        // The hook damages the bytes as they are copied out of the archive; the package and its
        // record stay correct. It captures by value because it stays installed until cleanup(),
        // after this function's locals are gone.
        CArchiveManager::setCopyFromArchiveDamageForTesting([shorten](const QByteArray &bytes) {
            QByteArray damaged = bytes;
            if (shorten)
                damaged.chop(1);
            else
                damaged[10] = char(damaged.at(10) ^ 0x01);
            return damaged;
        });
        CLogCapture log;
        run();
        QVERIFY(log.assertConditions().contains(QStringLiteral("isValid")));
        // After the first bad copy the package and its row are gone and one failure is counted,
        // but the snapshot stays Synced so that it can be tried again.
        QVERIFY(!packageThere("RESSNAPA"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package")), 0);
        QCOMPARE(m_Task->getLoadFailures().value("SNAPA"), 1);
        QCOMPARE(row("SNAPA").getPhase(), CSnapshot::Synced);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(10000));

        // The next run fetches the package anew.
        run();
        QCOMPARE(CRecordingTransferManager::installed()->getDownloadRequests().size(), 1);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(60000));

        // Stands for the finished download. The content is correct again, but the hook is still
        // active, so this copy is bad too and brings the second failure.
        putPackage("RESSNAPA", "SNAPA", content);
        run();
        QCOMPARE(row("SNAPA").getPhase(), CSnapshot::LoadFailed);
        // Giving a snapshot up also removes its failure count. The phase stays as it was until the
        // next pass finds nothing Synced.
        QVERIFY(m_Task->getLoadFailures().isEmpty());
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING_FROM_SNAPSHOT);

        // Nothing else to offer: the phase ends without a snapshot.
        run();
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING);
    }

    // A copy that matches its record but does not load: two tries, then
    // LoadFailed with the Space's loaded rows gone; the next Synced
    // snapshot is offered afterwards.
    void failsToLoadTwice()
    {
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        // The record is computed from these same bytes, so size and fingerprint match and the
        // failure can come only from loading them.
        const QByteArray garbage(700, '\x7f');
        addSynced("SNAPA", garbage, QStringLiteral("6_0"));
        // SNAPB has the same CreateTime but a lower log position, 3_0 against 6_0, and the first
        // two passes work on SNAPA. It has no package, so its turn shows up as a download request.
        addSynced("SNAPB", QByteArray(100, 'b'), QStringLiteral("3_0"));
        putPackage("RESSNAPA", "SNAPA", garbage);
        const int filesBefore = CDBFixture::count(QStringLiteral("tbl_file"));

        run();
        QCOMPARE(m_Task->getLoadFailures().value("SNAPA"), 1);
        QCOMPARE(row("SNAPA").getPhase(), CSnapshot::Synced);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(10000));
        // Unlike a bad copy, a failed load keeps the package: the bytes matched their record, and
        // the second try uses them again without a download.
        QVERIFY(packageThere("RESSNAPA"));

        run();
        QCOMPARE(row("SNAPA").getPhase(), CSnapshot::LoadFailed);
        QVERIFY(m_Task->getLoadFailures().isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file")), filesBefore);

        // The third run offers the older Synced snapshot.
        run();
        const QList<CRecordingTransferManager::DownloadRequest> requests = CRecordingTransferManager::installed()->getDownloadRequests();
        // The single request also proves that SNAPA was not asked for in any of the three passes.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().resourceID, QByteArray("RESSNAPB"));
    }

    // A load that breaks off half-way leaves rows behind; once the snapshot
    // is given up they are gone, as before the load.
    void partialLoadIsRemoved()
    {
        const CSnapshotFixtureSpace source = SnapshotFixture::build(*m_Fixture, QStringLiteral("Snap"));
        QVERIFY(source.spaceID != 0);
        bind(source.space);
        CSnapshotTestTask writerTask;
        CSnapshot writer(m_Space.data(), &writerTask);
        QVERIFY(writer.store());
        const QByteArray globalID = writer.getSnapshotGlobalID();
        // The content must be read before the snapshot folder is cleaned below. The cleaning is
        // needed in turn because run() demands an empty folder.
        QByteArray content = SnapshotFixture::readFile(writer.getSnapshotFileName());
        QVERIFY(content.size() > 100);
        QVERIFY(CSnapshot::cleanupSnapshotDir(m_Space->getGlobalSpaceID(), false));
        // Cut inside the records, so the load stops after inserting some.
        content.truncate(content.size() * 3 / 4);

        // Clears away snapshot fragments of this Space. This has to happen before the row counts
        // are taken, since those serve as the state to return to.
        QVERIFY(CDBAPI().cleanUpSnapshotFragments(spaceID(), false, false, true));
        const quint32 device = m_Fixture->localMember(spaceID()).deviceIDs.value(0);
        // The snapshot was written by this same local device, so the device needs another global
        // ID to act as a separate joining one.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_device SET DeviceGlobalID = 'JOININGDEVICE00000000000000000001' "
                                       "WHERE ID = %1")
                            .arg(device)));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        const QStringList tables {QStringLiteral("tbl_file"), QStringLiteral("tbl_version"),
            QStringLiteral("tbl_comment"), QStringLiteral("tbl_device"), QStringLiteral("tbl_user"),
            QStringLiteral("tbl_log"), QStringLiteral("tbl_inbox"), QStringLiteral("tbl_spacemeta")};
        QMap<QString, int> before;
        // The counts cover whole tables, not just this Space's rows, so a stray row left under
        // another Space would show as well.
        for (const QString &table : tables)
            before.insert(table, CDBFixture::count(table));

        QVERIFY(m_Fixture->db().addSnapshot(spaceID(),
                    {{QStringLiteral("GlobalID"), globalID}, {QStringLiteral("ResourceID"), QByteArray("RESPART")},
                        {QStringLiteral("Size"), content.size()},
                        {QStringLiteral("Fingerprint"), QCryptographicHash::hash(content, QCryptographicHash::Md5)},
                        {QStringLiteral("SnapshotPhase"), int(CSnapshot::Synced)},
                        {QStringLiteral("SpaceLogPosition"), QStringLiteral("9_21")},
                        {QStringLiteral("CreatorGlobalID"), kJoinLoadCreator},
                        {QStringLiteral("CreateTime"), 1893456000000.0}, {QStringLiteral("DatabaseVersion"), 51}})
            != 0);
        putPackage("RESPART", globalID, content);

        run();
        // No counts are compared after the first failure. Rows have to be gone once the snapshot
        // is given up, which happens in the second pass.
        QCOMPARE(m_Task->getLoadFailures().value(globalID), 1);
        run();
        QCOMPARE(row(globalID).getPhase(), CSnapshot::LoadFailed);
        // Pairing each count with its table name ties a mismatch to the table it belongs to.
        for (const QString &table : tables)
            QCOMPARE(qMakePair(table, CDBFixture::count(table)), qMakePair(table, before.value(table)));

        // Nothing else to offer: the phase ends, still without those rows.
        run();
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING);
        for (const QString &table : tables)
            QCOMPARE(qMakePair(table, CDBFixture::count(table)), qMakePair(table, before.value(table)));
    }

    // End to end over two data folders: a member's snapshot of its Space,
    // written on the first, is handed to the joining side's archive as a
    // finished download would; the join road on the second loads it.
    void loadsAMembersSnapshot()
    {
        // These values are all that crosses from the first data folder to the second, so they are
        // declared outside the block below.
        QByteArray content;
        QByteArray globalID;
        QByteArray spaceGlobalID;
        QStringList files;
        QStringList versions;
        QStringList comments;
        QStringList people;
        {
            // The block ends the lives of the source Space, the writer and its task before the
            // first fixture is destroyed; the writer holds a plain pointer to the Space.
            const CSnapshotFixtureSpace source = SnapshotFixture::build(*m_Fixture, QStringLiteral("Snap"));
            QVERIFY(source.spaceID != 0);
            m_Space = source.space;
            files = fileGlobalIDs();
            QVERIFY(!files.isEmpty());
            versions = globalIDs(QStringLiteral("tbl_version"));
            comments = globalIDs(QStringLiteral("tbl_comment"));
            people = members();
            // Without these checks the comparisons at the end could pass on empty lists. More than
            // one member is required so that somebody besides the local user has to come across.
            QVERIFY(!versions.isEmpty() && !comments.isEmpty() && people.size() > 1);
            CSnapshotTestTask writerTask;
            CSnapshot writer(source.space.data(), &writerTask);
            QVERIFY(writer.store());
            globalID = writer.getSnapshotGlobalID();
            content = SnapshotFixture::readFile(writer.getSnapshotFileName());
            QVERIFY(!content.isEmpty());
            spaceGlobalID = source.space->getGlobalSpaceID();
            m_Space.reset();
        }
        // The second data folder: a device joining that Space.
        m_Fixture.reset();
        // The old fixture was destroyed in a step of its own because reset(new ...) builds the new
        // object before deleting the old one, and the two would exist side by side.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Snap");
        options.phase = CSpace::P_JOINING_FROM_SNAPSHOT;
        // The joining Space takes the source's global ID, since it is the same Space seen from
        // another device. putPackage() also builds the cache path from it.
        options.columns.insert(QStringLiteral("GlobalID"), spaceGlobalID);
        bind(m_Fixture->addSpace(options));
        QVERIFY(m_Space);
        QCOMPARE(m_Space->getGlobalSpaceID(), spaceGlobalID);
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        // A device of its own: the fixture numbers devices alike in both folders.
        const quint32 device = m_Fixture->localMember(spaceID()).deviceIDs.value(0);
        // The lookup gives 0 when the member has no device, and the update below would then match
        // no row and go unnoticed.
        QVERIFY(device != 0);
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_device SET DeviceGlobalID = 'JOININGDEVICE00000000000000000001' "
                                       "WHERE ID = %1")
                            .arg(device)));

        QVERIFY(m_Fixture->db().addSnapshot(spaceID(),
                    {{QStringLiteral("GlobalID"), globalID}, {QStringLiteral("ResourceID"), QByteArray("RESLOAD")},
                        {QStringLiteral("Size"), content.size()},
                        {QStringLiteral("Fingerprint"), QCryptographicHash::hash(content, QCryptographicHash::Md5)},
                        {QStringLiteral("SnapshotPhase"), int(CSnapshot::Synced)},
                        {QStringLiteral("SpaceLogPosition"), QStringLiteral("9_21")},
                        {QStringLiteral("CreatorGlobalID"), kJoinLoadCreator},
                        {QStringLiteral("CreateTime"), 1893456000000.0}, {QStringLiteral("DatabaseVersion"), 51}})
            != 0);
        putPackage("RESLOAD", globalID, content);

        run();
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING);
        // The position comes from the snapshot's record, not from the Space that wrote it, so 9_21
        // shows that the record was applied.
        QCOMPARE(messagePosition(), QStringLiteral("9_21"));
        QCOMPARE(fileGlobalIDs(), files);
        QCOMPARE(globalIDs(QStringLiteral("tbl_version")), versions);
        QCOMPARE(globalIDs(QStringLiteral("tbl_comment")), comments);
        QCOMPARE(members(), people);
        QVERIFY(m_Task->getLoadFailures().isEmpty());
        // Both marks serve the load in progress and must be gone once the phase has ended.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                     QStringLiteral("SpaceMetaName IN ('snapshot-loaded', 'snapshot-load-mark')")),
            0);
        // The copy made for loading is gone (checked by run()), and a run in
        // the new phase loads nothing again.
        const int filesNow = CDBFixture::count(QStringLiteral("tbl_file"));
        SnapshotTaskTest::perform(m_Task);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file")), filesNow);
    }

    // A load that completed while the phase could not end is never loaded
    // over its own rows: the next run only ends the phase.
    void completedLoadIsNotLoadedAgain()
    {
        bind(m_Fixture->addSpace(QStringLiteral("Join")));
        enterPhase(CSpace::P_JOINING_FROM_SNAPSHOT);
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        // No package is provided, so an attempt to load SNAPA again would need a download, and the
        // empty request list below rules that out.
        addSynced("SNAPA", QByteArray(300, 'x'), QStringLiteral("8_1"));
        // Recreates the state after a complete load whose phase did not end: the mark names the
        // snapshot that is already in the tables.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                    {{QStringLiteral("SpaceID"), spaceID()}, {QStringLiteral("SpaceMetaName"), "snapshot-loaded"},
                        {QStringLiteral("SpaceMetaValue"), "SNAPA"}, {QStringLiteral("Type"), 0}})
            != 0);
        run();
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
        QCOMPARE(m_Space->getPhase(), CSpace::P_JOINING);
        // Ending the phase still sets the message log to the loaded snapshot's position, and the
        // mark is removed with it.
        QCOMPARE(messagePosition(), QStringLiteral("8_1"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"), QStringLiteral("SpaceMetaName = 'snapshot-loaded'")),
            0);
    }
};

// The test class is declared in a source file, so the moc output for its Q_OBJECT has to be
// included at the end, after the class.
KM_TEST_MAIN(TestJoinLoad)
#include "tst_joinload.moc"
