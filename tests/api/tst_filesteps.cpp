/*
 * Runs single API steps against Spaces of a test fixture and checks the JSON reply, the HTTP
 * status and the events a step queued. A test prepares entries in the database, wraps one call on
 * CJsonApi in a lambda and hands it to run(), which has the step runner execute it and the
 * synchronizer process what was queued. The outcome stays in m_Events and m_Applied until the next
 * run() overwrites it, so it has to be read right after the call. The API is started once, while
 * the synchronizer setup is renewed around each test function and data row.
 */
#include <functional>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "api/FileView.h"
#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/GuiItemCache.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBFlags.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiStepRunner.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {

using FilestepsStep = std::function<Cont<QVariant>(CJsonApi *)>;

// 2031-03-10 12:00 UTC
constexpr qint64 kFilestepsNow = 1930996800000LL;

} // namespace

// The private part holds the helpers, the slots below it are the tests. A slot ending in _data
// fills the rows for the slot of the same name without that ending, and QtTest calls init() and
// cleanup() around each row, so rows do not build on one another.
class TestFileSteps : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    // Home of the API for the whole run. As a member it lives as long as the test object, so the
    // directory is not removed while tests still use it.
    QTemporaryDir m_Home;
    CApiStepRunner m_Runner;
    // Number of events handed to the synchronizer in the last run(), whatever process() answered
    // for them. It stays 0 when run() was called with apply false, even if events were queued;
    // m_Events shows those.
    int m_Applied = 0;
    // Copy of what the runner collected in the last run(), kept so that tests can look at type and
    // content of the events after the reply was read.
    QList<CEvent> m_Events;

    // Runs the step in a request; the events it queued in the Space's queue
    // (this test's Space unless given) are applied by the synchronizer, or
    // with apply false completed as failed, before the reply is read.
    QVariantMap run(const FilestepsStep &step, const QByteArray &query = QByteArray(), int *status = nullptr,
        bool apply = true, QSharedPointer<CSpace> queueSpace = QSharedPointer<CSpace>())
    {
        // With apply false the && ends before process() is reached, so the event gets the answer
        // false and the synchronizer never sees it. A step that works on another Space needs that
        // Space as queueSpace, because its events are in that Space's queue and not in the one of
        // m_Space.
        const QVariantMap reply = m_Runner.run(step, queueSpace ? queueSpace : m_Space,
            [this, apply](CEvent &ev) { return apply && m_Synchronizer->process(ev); }, query, status);
        m_Events = m_Runner.events();
        m_Applied = apply ? m_Events.size() : 0;
        return reply;
    }

    // Gives code and message as one string, such as "21 File not found", so that a single
    // comparison covers both.
    static QString errorOf(const QVariantMap &reply) { return CApiStepRunner::errorOf(reply); }

    // Looks the record up through the shared CGuiItemCache, which init(), cleanup() and
    // failureTable() squeeze to 0 so that a record is not left over from earlier contents of the
    // database.
    CDBFile file(quint32 id) const { return CGuiItemCache::instance()->getFile(id, true); }

    // A second Space of the fixture.
    QSharedPointer<CSpace> otherSpace(const CSpaceFixture::SpaceOptions &options)
    {
        // A null result is passed on to the caller. QVERIFY cannot be used here, as it leaves the
        // function with a plain return and this one returns a value, so the tests check the
        // pointer themselves before they use it.
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

private slots:
    void initTestCase()
    {
        // Must hold before the path is given to startApi(). When a check fails here, QtTest runs
        // none of the test functions.
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        // Sets the test time to kFilestepsNow. The retention tests count their months back from
        // March 2031, so their expected results depend on this value and not on the day the tests
        // are run.
        setUpSynchronizer(kFilestepsNow, QStringLiteral("Steps"), WithPeer | RecordTransfers);
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        // QtTest calls cleanup() after a failed test as well, so the function registered under
        // this name does not stay behind for the next test.
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeStep"));
        tearDownSynchronizer();
        // Queued slot calls are delivered first, as they may call deleteLater() on further
        // objects. The next line then carries out the deferred deletions, which would otherwise
        // wait for an event loop. In the reverse order, objects released by those calls would
        // still be alive at the count below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CGuiItemCache::instance()->squeeze(0);
        // A waiter that is still alive here was left behind by the step of this test. Checking
        // after each test ties the leftover to the test that caused it.
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    void createFolder()
    {
        // The step gets the Space and the path as one key. The lambda captures this for spaceID(),
        // which is fine because run() has finished with the step when it returns.
        const QVariantMap reply = run([this](CJsonApi *api) {
            return api->createFolderStep(CSpacePathKey(spaceID(), CPath(QStringLiteral("/fresh")), false));
        });
        QCOMPARE(m_Applied, 1);
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        const QVariantMap folder = reply.value(QStringLiteral("file")).toMap();
        QCOMPARE(folder.value(QStringLiteral("name")).toString(), QStringLiteral("fresh"));
        QCOMPARE(folder.value(QStringLiteral("isDir")), QVariant(true));
        // The ID comes from the reply and the flags from the database, so the reply has to name
        // the folder that was really created.
        QVERIFY(SynchronizerTestUtil::file(folder.value(QStringLiteral("id")).toUInt()).getFlags().testFlag(CDBFileFlag::Directory));
    }

    void createFolderRefusedNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        // The path is only the root, so no name is left for the new folder.
        QTest::newRow("empty") << "/" << "Filename is empty.";
        // The C++ literal stands for /a\b, a name with one backslash in it.
        QTest::newRow("invalid") << "/a\\b" << "Filename is invalid.";
        // One slash and 300 letters make a path of 301 characters with a single name of 300.
        QTest::newRow("too long") << QStringLiteral("/") + QString(300, QLatin1Char('x')) << "Filename/Path too long.";
        QTest::newRow("folder exists") << "/there" << "Directory already exists.";
        QTest::newRow("file exists") << "/there.txt" << "File already exists.";
    }

    void createFolderRefusedNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        // Both entries are created for each row, including those that do not collide with them, so
        // the rows differ in nothing but the path. "/there" then meets the folder and "/there.txt"
        // the file, which have different messages.
        QVERIFY(m_Tree->folder(QStringLiteral("/there")) != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/there.txt"), "x") != 0);
        int status = 0;
        const QVariantMap reply = run([this, path](CJsonApi *api) {
            return api->createFolderStep(CSpacePathKey(spaceID(), CPath(path), false));
        }, QByteArray(), &status);
        // The refusals share code 43 and status 404 and are told apart by the message alone. None
        // of them may leave an event for the synchronizer.
        QCOMPARE(errorOf(reply), QStringLiteral("43 ") + message);
        QCOMPARE(status, 404);
        QCOMPARE(m_Applied, 0);
    }

    void moveFileByPath_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("error");
        // The number of entries found under the path decides: 0 is not found, 1 is taken as the
        // file to move, and 2 cannot be resolved to one file. Each case has its own error code, so
        // a mix-up shows.
        QTest::newRow("none") << 0 << "21 File not found";
        // One entry goes on to moveFileImpl, which finds no new name.
        QTest::newRow("one") << 1 << "43 Filename is empty.";
        QTest::newRow("two") << 2 << "3 Name conflict";
    }

    void moveFileByPath()
    {
        QFETCH(int, entries);
        QFETCH(QString, error);
        for (int i = 0; i < entries; ++i) {
            CSpaceTreeOptions o;
            o.inFS = false;
            o.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("twin-") + QByteArray::number(i));
            // The rows share folder and name but have different GlobalID values, twin-0 and
            // twin-1, so for the last data row two distinct files stand at the same path. They are
            // written straight to the database, as the step is to find this state and not to
            // create it.
            QVERIFY(m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("twin.txt"),
                        {{"GlobalID", QByteArray("twin-") + QByteArray::number(i)}, {"CreatorID", m_Me.deviceIDs.first()}})
                != 0);
        }
        // The request has no query, so no new name is given. That lets the row with one entry get
        // past the lookup and fail at the name.
        const QVariantMap reply = run([this](CJsonApi *api) {
            return api->moveFileByPathStep(CSpacePathKey(spaceID(), CPath(QStringLiteral("/twin.txt")), false));
        });
        QCOMPARE(errorOf(reply), error);
    }

    void setTrashedWithoutInTrashRestores()
    {
        CSpaceTreeOptions trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        trashed.inFS = false;
        const quint32 id = m_Tree->file(QStringLiteral("/bin.txt"), "bin", trashed);
        QVERIFY(id != 0);
        // Taken while the file is in the trash, and captured by value, so the step gets the record
        // as it was before the restore.
        const CDBFile before = file(id);
        // The query is left empty on purpose: without the parameter the step takes the file out of
        // the trash instead of putting it there.
        const QVariantMap reply = run([before](CJsonApi *api) { return api->setTrashedStep(before); });
        // Compares the whole map, so a further key in the reply would fail the test as well.
        QCOMPARE(reply, (QVariantMap{{"result", true}}));
        QCOMPARE(m_Applied, 1);
        // Reads the record again after the event was applied, since the copy in before still has
        // the old flag.
        QVERIFY(!SynchronizerTestUtil::file(id).getFlags().testFlag(CDBFileFlag::Trashed));
    }

    void lockAndUnlock()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/lock.txt"), "lock");
        // The same copy of the record is used for the five calls below. The answers nevertheless
        // change from call to call, so the step has to take the lock state from elsewhere than
        // this record.
        const CDBFile f = file(id);
        QVariantMap reply = run([f](CJsonApi *api) { return api->fileLockStep(f, true); });
        // The result tells whether the call changed the lock, and isLockedByMe tells the state
        // after it. Through lock, lock, unlock, unlock, lock the result is true, false, true,
        // false, true.
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("isLockedByMe")), QVariant(true));
        // The lock took hold although the runner reported no event for the synchronizer.
        QCOMPARE(m_Applied, 0);
        // Locked already by the local user: false, and the file says so.
        reply = run([f](CJsonApi *api) { return api->fileLockStep(f, true); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(false));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("isLockedByMe")), QVariant(true));
        reply = run([f](CJsonApi *api) { return api->fileLockStep(f, false); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("isLockedByMe")), QVariant(false));
        // No lock: false, nothing generated.
        reply = run([f](CJsonApi *api) { return api->fileLockStep(f, false); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(false));
        QCOMPARE(m_Applied, 0);
        // A withdrawn lock does not stand in the way of a new one.
        reply = run([f](CJsonApi *api) { return api->fileLockStep(f, true); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
    }

    void failureTable_data()
    {
        // The first word of a scenario selects the step, a second one the setup, the record or the
        // query. Words are compared whole, so "trash" does not match "setTrashed". A scenario
        // whose first word has no branch of its own, here "trash", reaches the end of the step
        // lambda, where the application is stopping.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("createFolder without right") << "createFolder norights" << 400 << "30 Insufficient rights";
        QTest::newRow("setTrashed without right") << "setTrashed norights" << 400 << "30 Insufficient rights";
        QTest::newRow("deleteFileFromTrash inside retention")
            << "delete guard" << 400 << "30 File can't be deleted due to data retention settings";
        QTest::newRow("deleteFileFromTrash without right") << "delete norights" << 400 << "30 Insufficient rights";
        QTest::newRow("deleteFileFromTrash, Space gone") << "delete gone" << 404 << "40 Unknown Space";
        QTest::newRow("emptyTrash without right") << "emptytrash readwrite" << 400 << "30 Insufficient rights";
        QTest::newRow("unpublish without right") << "unpublish norights" << 400 << "30 Insufficient rights";
        QTest::newRow("unpublish version not published")
            << "unpublish version" << 400 << "21 This file version is not published";
        QTest::newRow("unpublish file not published") << "unpublish" << 400 << "21 This file is not published";
        QTest::newRow("lockFile, Space gone") << "lock gone" << 404 << "40 Unknown Space";
        QTest::newRow("lockFile without right") << "lock norights" << 400 << "30 Insufficient rights";
        QTest::newRow("lockFile on a folder") << "lock folder" << 400 << "21 Invalid parameter";
        QTest::newRow("retention without right") << "retention norights" << 400 << "30 Insufficient rights";
        QTest::newRow("retention off") << "retention off" << 400 << "21 data-retention is not enabled for this Space";
        QTest::newRow("autoDelete retention off") << "autodelete off" << 400 << "21 data-retention is not enabled for this Space";
        QTest::newRow("start time too old")
            << "retention old" << 400 << "21 Invalid startTime, must not be older than the retention period";
        QTest::newRow("imported entry missing") << "imported" << 500 << "1 importLocalFile():getEntries()2";
        QTest::newRow("nothing queued") << "trash stopping" << 500 << "1 Failed to queue events";
    }

    void failureTable()
    {
        QFETCH(QString, scenario);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QStringList words = scenario.split(QLatin1Char(' '));
        // Rows without one of the setup words below stay with the fixture's own Space. It gets no
        // retention period here, which is what the "off" rows rely on.
        QSharedPointer<CSpace> space = m_Space;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other");
        if (words.contains(QLatin1String("norights"))) {
            // Read only, and not the owner (who counts as administrator).
            options.localRights = 0x1;
            options.localOwner = false;
            space = otherSpace(options);
        } else if (words.contains(QLatin1String("readwrite"))) {
            // Read-write, not the owner: nothing is deleted finally.
            options.localRights = 0x541;
            options.localOwner = false;
            // Both words need a Space that keeps files for 6 months. The file below is dated
            // February 2031 and the test time is in March 2031, so it is about one month old and
            // the deletion must be refused.
            space = otherSpace(options);
        } else if (words.contains(QLatin1String("guard")) || words.contains(QLatin1String("old"))) {
            options.columns.insert(QStringLiteral("DataRetentionPeriod"), 6);
            options.columns.insert(QStringLiteral("DataRetentionType"), 1);
            options.flags |= CSpace::SF_DataRetentionDeleteGuard;
            space = otherSpace(options);
        }
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID());
        CSpaceTreeOptions o;
        o.inFS = false;
        // The entry is in the trash for every row, since the delete rows need that and the other
        // refusals do not depend on it. One setup can so serve the whole table.
        o.extraFlags = CDBFileFlag::Trashed;
        o.fileColumns.insert(QStringLiteral("DocumentMonth"), 2);
        o.fileColumns.insert(QStringLiteral("DocumentYear"), 2031);
        const quint32 id = words.contains(QLatin1String("folder")) ? tree.folder(QStringLiteral("/dir"), o)
                                                                  : tree.file(QStringLiteral("/f.txt"), "f", o);
        QVERIFY(id != 0);
        // Has to come after the entry was written and before file() looks it up, so that the
        // lookup is not answered from older cache contents.
        CGuiItemCache::instance()->squeeze(0);
        CDBFile f = file(id);
        QVERIFY(f.isValid(true));
        // The record names a Space that is no longer there.
        if (words.contains(QLatin1String("gone")))
            f.setSpaceID(4711);

        const QString what = words.first();
        const QSharedPointer<CSpace> target = space;
        // The lambda keeps copies of the record and the Space pointer. Changes to f, such as the
        // Space ID for the "gone" rows, therefore have to be made above this point.
        const FilestepsStep step = [what, f, target, words](CJsonApi *api) -> Cont<QVariant> {
            if (what == QLatin1String("createFolder"))
                return api->createFolderStep(CSpacePathKey(target->getSpaceID(), CPath(QStringLiteral("/new")), false));
            if (what == QLatin1String("setTrashed"))
                return api->setTrashedStep(f);
            if (what == QLatin1String("delete"))
                return api->deleteFileFromTrashStep(f);
            if (what == QLatin1String("emptytrash"))
                return api->emptyTrashStep(target);
            if (what == QLatin1String("unpublish"))
                return api->unpublishFileStep(f);
            if (what == QLatin1String("lock"))
                return api->fileLockStep(f, true);
            // Eight months before March 2031 is July 2030, which lies outside the period of 6
            // months. The other retention rows use one month, so that their refusal cannot come
            // from the start time.
            if (what == QLatin1String("retention"))
                return api->setRetentionStartTimeStep(target, f.getID(),
                    QDateTime::fromMSecsSinceEpoch(kFilestepsNow, Qt::UTC).addMonths(words.contains(QLatin1String("old")) ? -8 : -1));
            if (what == QLatin1String("autodelete"))
                return api->setAutoDeleteStep(target, f.getID(), true);
            // The setup creates only /f.txt or /dir, so no entry can be found at this path.
            if (what == QLatin1String("imported"))
                return api->importedStep(target->getSpaceID(), CPath(QStringLiteral("/nothing.txt")));
            // While the application stops nothing is generated or queued.
            CTask::setApplicationState(CTask::AppStateStopping);
            // The state applies to the whole process. It is set just for this call and put back
            // before the result is returned, so the rest of the request and the following tests
            // run in the normal state.
            Cont<QVariant> stopped = api->setTrashedStep(f);
            CTask::setApplicationState(CTask::AppStateRunning);
            return stopped;
        };
        // Has to exist before run(), because the checks at the end look for messages logged while
        // the step was working.
        CLogCapture log;
        int replyStatus = 0;
        // Only one row names a version. The same unpublish step without this query asks about the
        // file as a whole and gets the other message.
        const QVariantMap reply = run(step, words.contains(QLatin1String("version")) ? QByteArray("versionId=4711") : QByteArray(),
            &replyStatus);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(replyStatus, status);
        QCOMPARE(m_Applied, 0);
        if (words.contains(QLatin1String("readwrite"))) {
            // Refused before the engine was asked: nothing queued, no report.
            QVERIFY(m_Events.isEmpty());
            QCOMPARE(log.assertConditions(), QStringList());
            // The entry was created in the trash, so finding it there still shows that the refused
            // call did not touch it.
            QVERIFY(file(id).isTrashed());
        }
        // The reply for a missing Space is the same for lock and delete. For the lock row the log
        // is checked too.
        if (scenario == QLatin1String("lock gone"))
            QVERIFY(log.contains(QStringLiteral("Failed to get space with SpaceID")));
    }

    // Counterpart of the "delete guard" row: period, type and guard flag are the same, only the
    // date of the file differs, so the date alone turns the refusal into a deletion.
    void deleteFromTrashAfterRetention()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Kept");
        options.columns.insert(QStringLiteral("DataRetentionPeriod"), 6);
        options.columns.insert(QStringLiteral("DataRetentionType"), 1);
        options.flags |= CSpace::SF_DataRetentionDeleteGuard;
        QSharedPointer<CSpace> kept = otherSpace(options);
        QVERIFY(kept);
        CSpaceTreeBuilder tree(m_Fixture->db(), kept->getSpaceID());
        CSpaceTreeOptions o;
        o.inFS = false;
        o.extraFlags = CDBFileFlag::Trashed;
        // January 2030 plus 6 months ends in the middle of 2030, well before the test time in
        // March 2031.
        o.fileColumns.insert(QStringLiteral("DocumentMonth"), 1);
        o.fileColumns.insert(QStringLiteral("DocumentYear"), 2030);
        const quint32 id = tree.file(QStringLiteral("/old.txt"), "old", o);
        const CDBFile f = file(id);
        // Checks the setup itself. If the period had not run out, a refusal below would say
        // nothing about the step.
        QVERIFY(kept->hasExceededDataRetentionPeriod(f));
        // The event is completed as failed, and still the reply is expected to be true. The result
        // therefore reports that the deletion was queued, not that it was carried out. The Space
        // is passed as well, since the event is in its queue.
        const QVariantMap reply = run([f](CJsonApi *api) { return api->deleteFileFromTrashStep(f); }, QByteArray(),
            nullptr, false, kept);
        QCOMPARE(reply, (QVariantMap{{"result", true}}));
        QCOMPARE(m_Events.size(), 1);
        QCOMPARE(m_Events.first().getEventType(), CEventType::ET_DeleteFileVersion);
    }

    void retentionLimits_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("monthsBack");
        QTest::addColumn<bool>("accepted");
        // The limit itself is accepted: 6 months back from March 2031 is September 2030. Going 8
        // back reaches July 2030 and is refused, while a period of 24 months allows 20 back, July
        // 2029.
        QTest::newRow("6 months, 6 back") << 6 << 6 << true;
        QTest::newRow("6 months, 8 back") << 6 << 8 << false;
        QTest::newRow("24 months, 20 back") << 24 << 20 << true;
    }

    void retentionLimits()
    {
        QFETCH(int, period);
        QFETCH(int, monthsBack);
        QFETCH(bool, accepted);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Period");
        // Unlike in failureTable(), only the period is set, without type or guard flag. That is
        // enough for the step to treat retention as enabled.
        options.columns.insert(QStringLiteral("DataRetentionPeriod"), period);
        QSharedPointer<CSpace> space = otherSpace(options);
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID());
        CSpaceTreeOptions o;
        o.inFS = false;
        const quint32 id = tree.file(QStringLiteral("/r.txt"), "r", o);
        // Derived from the same constant as the test clock, so the distance to the limit is
        // exactly the number of months in the row.
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(kFilestepsNow, Qt::UTC).addMonths(-monthsBack);
        const QVariantMap reply = run([space, id, start](CJsonApi *api) {
            return api->setRetentionStartTimeStep(space, id, start);
        }, QByteArray(), nullptr, false, space);
        if (accepted) {
            QCOMPARE(reply, (QVariantMap{{"result", true}}));
            QCOMPARE(m_Events.size(), 1);
            QCOMPARE(m_Events.first().getEventType(), CEventType::ET_SetFileLifeCycleData);
            const CSetFileLifeCycleDataEvent &data = m_Events.first().m_SetFileLifeCycleDataEvent;
            // The month only while the period is 11 months or less.
            QCOMPARE(data.hasDocumentMonth(), period <= 11);
            // The value is read only where the event has it. For period 6 the event carries month
            // 9 and year 2030, for period 24 just the year 2029.
            if (period <= 11)
                QCOMPARE(int(data.getDocumentMonth()), start.date().month());
            QVERIFY(data.hasDocumentYear());
            QCOMPARE(int(data.getDocumentYear()), start.date().year());
            // This step must leave the blocker out altogether. autoDelete() checks the opposite
            // case, so the two settings can be changed without overwriting each other.
            QVERIFY(!data.hasDeleteBlocker());
        } else {
            QCOMPARE(errorOf(reply), QStringLiteral("21 Invalid startTime, must not be older than the retention period"));
            // The Space was passed as queueSpace, so this looks at the queue where the event would
            // have been.
            QVERIFY(m_Events.isEmpty());
        }
    }

    void autoDelete_data()
    {
        QTest::addColumn<bool>("autoDelete");
        QTest::newRow("auto delete clears the blocker") << true;
        QTest::newRow("no auto delete sets it") << false;
    }

    void autoDelete()
    {
        QFETCH(bool, autoDelete);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Auto");
        options.columns.insert(QStringLiteral("DataRetentionPeriod"), 6);
        QSharedPointer<CSpace> space = otherSpace(options);
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID());
        CSpaceTreeOptions o;
        o.inFS = false;
        const quint32 id = tree.file(QStringLiteral("/a.txt"), "a", o);
        const QVariantMap reply = run([space, id, autoDelete](CJsonApi *api) {
            return api->setAutoDeleteStep(space, id, autoDelete);
        }, QByteArray(), nullptr, false, space);
        QCOMPARE(reply, (QVariantMap{{"result", true}}));
        QCOMPARE(m_Events.size(), 1);
        const CSetFileLifeCycleDataEvent &data = m_Events.first().m_SetFileLifeCycleDataEvent;
        // The field has to be present even when its value is false. Otherwise clearing the blocker
        // could not be told from leaving it alone.
        QVERIFY(data.hasDeleteBlocker());
        // The event stores the reverse of the request: autoDelete true gives a blocker of false,
        // and false gives true.
        QCOMPARE(data.getDeleteBlocker(), !autoDelete);
        QVERIFY(!data.hasDocumentMonth());
        QVERIFY(!data.hasDocumentYear());
    }

    void publishedReply()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/p.txt"), "p");
        // A version that was published already: only its meta data changed.
        const QVariantMap reply = run([id](CJsonApi *api) { return api->publishedStep(id, QString()); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("publicUrl")), QVariant(QString()));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
        const QVariantMap withUrl = run([id](CJsonApi *api) {
            return api->publishedStep(id, QStringLiteral("https://pub.example/p"));
        });
        QCOMPARE(withUrl.value(QStringLiteral("publicUrl")).toString(), QStringLiteral("https://pub.example/p"));
    }

    void importedReply()
    {
        CSpaceTreeOptions two;
        // With two versions the step has to pick one, and the check on newVersionId would notice
        // the wrong choice. With a single version it could not go wrong.
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/in/imp.txt"), "imp", two);
        const QVariantMap reply = run([this](CJsonApi *api) {
            return api->importedStep(spaceID(), CPath(QStringLiteral("/in/imp.txt")));
        });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
        QCOMPARE(reply.value(QStringLiteral("newVersionId")).toUInt(), m_Tree->versionID(QStringLiteral("/in/imp.txt")));
    }

    void emptyTrash()
    {
        CSpaceTreeOptions trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        QVERIFY(m_Tree->file(QStringLiteral("/gone.txt"), "gone", trashed) != 0);
        const QSharedPointer<CSpace> space = m_Space;
        const QVariantMap reply = run([space](CJsonApi *api) { return api->emptyTrashStep(space); });
        QCOMPARE(reply, (QVariantMap{{"result", true}}));
        QCOMPARE(m_Events.size(), 1);
        // The trash holds one file, yet the event is the deletion of a directory and not of a file
        // version, as in deleteFromTrashAfterRetention().
        QCOMPARE(m_Events.first().getEventType(), CEventType::ET_DeleteDirectory);
    }
};

// The include below has to come after the class: Q_OBJECT in a .cpp file needs its generated
// meta-object code in the same file.
KM_TEST_MAIN(TestFileSteps)

#include "tst_filesteps.moc"
