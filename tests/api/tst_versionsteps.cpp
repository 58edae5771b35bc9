/*
 * Tests the version and comment steps of CJsonApi by calling them directly with record objects
 * instead of going through a request's parameters. A test builds files with m_Tree, reads them
 * back through the item cache and passes a step to run(), which has the queued events applied by
 * the synchronizer or failed on purpose. It then checks both the reply and the events kept in
 * m_Events. Synchronizer and Space are set up and torn down around each test, and the item cache
 * is emptied each time. Working on objects also allows cases that a lookup by ID would turn away
 * earlier, such as a version whose Space is gone.
 */
#include <functional>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFlags.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiStepRunner.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {

using VersionstepsStep = std::function<Cont<QVariant>(CJsonApi *)>;

// The same fixed value is given to setUpSynchronizer() before each test, so that runs do not
// differ by the current time.
constexpr qint64 kVersionstepsNow = 1930996800000LL;

} // namespace

// QObject has to stay the first base class, as moc requires it.
class TestVersionSteps : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    // Deletes the directory when destroyed. As it is declared before the runner, it outlives it.
    QTemporaryDir m_Home;
    CApiStepRunner m_Runner;
    // Holds the events of the latest run() only.
    QList<CEvent> m_Events;

    // Runs the step in a request; queued events are applied by the
    // synchronizer (apply) or completed as failed, then the reply is read.
    QVariantMap run(const VersionstepsStep &step, int *status = nullptr, bool apply = true)
    {
        // With apply false the handler returns false before process() is reached, so the event
        // counts as failed and nothing is written for it.
        const QVariantMap reply = m_Runner.run(step, m_Space,
            [this, apply](CEvent &ev) { return apply && m_Synchronizer->process(ev); }, QByteArray(), status);
        // Replaced on each run, so after a second request an empty list means that this request
        // generated nothing, whatever the first one did.
        m_Events = m_Runner.events();
        return reply;
    }

    static QString errorOf(const QVariantMap &reply) { return CApiStepRunner::errorOf(reply); }

    // These two read through the item cache. After a column has been written directly to the
    // database, the cache has to be emptied first, or the old values may come back.
    static CDBVersion version(quint32 id) { return CGuiItemCache::instance()->getVersion(id, true); }
    static CDBFile file(quint32 id) { return CGuiItemCache::instance()->getFile(id, true); }

    // A copy of the list as it is now: members added later are not in it, and the shared pointers
    // keep the users alive while a step runs.
    QList<QSharedPointer<CSpaceUser>> members() const { return m_Space->getUsers().values(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Called only so that the switchboard exists before the API starts; the result is not
        // needed.
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        setUpSynchronizer(kVersionstepsNow, QStringLiteral("Versions"), RecordTransfers);
        // Records cached by an earlier test could otherwise be returned for rows of this one that
        // have the same IDs.
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeStep"));
        tearDownSynchronizer();
        // Queued calls are delivered first, as they may themselves schedule deletions; the
        // deferred deletions follow. Both have to be sent by hand because no event loop runs at
        // this point.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CGuiItemCache::instance()->squeeze(0);
        // Checked last, when the pending deletions are done: a waiter still alive now was left
        // behind by the test.
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    void getVersionIsTheBareObject()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/g.txt"), "g");
        // A file keeps only the ID of its current version, so the record takes a second lookup.
        const CDBVersion v = version(file(id).getCurrentVersionID());
        const QVariantMap reply = run([v](CJsonApi *api) { return api->getVersionStep(v); });
        QCOMPARE(reply.value(QStringLiteral("versionId")).toUInt(), v.getID());
        QCOMPARE(reply.value(QStringLiteral("fileId")).toUInt(), id);
        QVERIFY(!reply.contains(QStringLiteral("result")));
    }

    void deleteVersion()
    {
        CSpaceTreeOptions two;
        // The current version can't be deleted, so a second, older one is needed as the target.
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/d.txt"), "d", two);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/d.txt"));
        const CDBVersion old = version(versions.first());
        const QVariantMap reply = run([old](CJsonApi *api) { return api->deleteVersionStep(old); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        // Exactly one event, and of the deleting type; run() has applied it before the reply is
        // looked at.
        QCOMPARE(m_Events.size(), 1);
        QCOMPARE(m_Events.first().getEventType(), CEventType::ET_DeleteFileVersion);
        QCOMPARE(reply.value(QStringLiteral("version")).toMap().value(QStringLiteral("deleted")), QVariant(true));
        Q_UNUSED(id)

        // Already deleted: at once, nothing generated.
        QVERIFY(SynchronizerTestUtil::setColumn(
            QStringLiteral("tbl_version"), versions.first(), QStringLiteral("Flags"), int(CDBVersionFlag::Deleted)));
        // The flags were written past the cache. Without this the lookup below could return the
        // record from before, and the step would not see a version that is already deleted.
        CGuiItemCache::instance()->squeeze(0);
        const CDBVersion deleted = version(versions.first());
        QVERIFY(deleted.getFlags().testFlag(CDBVersionFlag::Deleted));
        const QVariantMap again = run([deleted](CJsonApi *api) { return api->deleteVersionStep(deleted); });
        QCOMPARE(again.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(again.value(QStringLiteral("version")).toMap().value(QStringLiteral("versionId")).toUInt(), versions.first());
        // Refers to the second run alone, as m_Events no longer holds the event of the first.
        QVERIFY(m_Events.isEmpty());
    }

    void deleteVersionRefusals_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("error");
        QTest::newRow("current version") << "current" << "30 This version is the current version.";
        QTest::newRow("in the file system only") << "infs" << "30 This version is the current version.";
        // The last two rows concern records that no longer fit together: the version names a Space
        // or a file that can't be found.
        QTest::newRow("Space gone") << "gone" << "40 Unknown Space";
        QTest::newRow("file gone") << "nofile" << "1 Invalid file";
    }

    void deleteVersionRefusals()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, error);
        CSpaceTreeOptions two;
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/r.txt"), "r", two);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/r.txt"));
        // Only the column for the file system is pointed at the older version; the current version
        // stays the newest. The refusal thus depends on this column alone.
        if (scenario == QLatin1String("infs"))
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), id, QStringLiteral("CurrentVersionIDInFS"),
                versions.first()));
        CGuiItemCache::instance()->squeeze(0);
        CDBVersion target = version(scenario == QLatin1String("current") ? versions.last() : versions.first());
        // Changed on the local object that is passed to the step. The tree still has its valid
        // Space, so only the lookup made by the step fails.
        if (scenario == QLatin1String("gone"))
            target.setSpaceID(4711);
        if (scenario == QLatin1String("nofile"))
            target.setFileID(4711);
        // Has to exist before the run in order to record the assertion that the missing file sets
        // off.
        CLogCapture log;
        const QVariantMap reply = run([target](CJsonApi *api) { return api->deleteVersionStep(target); });
        QCOMPARE(errorOf(reply), error);
        QVERIFY(m_Events.isEmpty());
        // A version without its file is reported in the log as well as to the client, so here the
        // failed condition is expected.
        if (scenario == QLatin1String("nofile"))
            QVERIFY(log.assertConditions().contains(QStringLiteral("!file.isEmpty()")));
    }

    void setCurrentVersion_data()
    {
        QTest::addColumn<bool>("resolve");
        QTest::addColumn<int>("events");
        // Both rows use the file's only version, which is the current one. The switch alone
        // decides whether an event is generated.
        QTest::newRow("setCurrentVersion on the current version") << false << 0;
        QTest::newRow("resolveVersionConflict on the current version") << true << 1;
    }

    void setCurrentVersion()
    {
        QFETCH(bool, resolve);
        QFETCH(int, events);
        const quint32 id = m_Tree->file(QStringLiteral("/c.txt"), "c");
        const CDBVersion current = version(file(id).getCurrentVersionID());
        // Both API functions are covered by this one implementation, with the switch telling them
        // apart.
        const QVariantMap reply
            = run([current, resolve](CJsonApi *api) { return api->setCurrentVersionImpl(resolve, current); });
        QCOMPARE(m_Events.size(), events);
        // Guarded because first() must not be called on an empty list, which is what the row
        // without events leaves.
        if (events)
            QCOMPARE(m_Events.first().getEventType(), CEventType::ET_SetCurrentFileVersion);
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("version")).toMap().value(QStringLiteral("versionId")).toUInt(), current.getID());
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
    }

    void setOlderVersionCurrent()
    {
        CSpaceTreeOptions two;
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/o.txt"), "o", two);
        const CDBVersion older = version(m_Tree->versionIDs(QStringLiteral("/o.txt")).first());
        const QVariantMap reply = run([older](CJsonApi *api) { return api->setCurrentVersionImpl(false, older); });
        // The same call with false generated nothing for the current version in
        // setCurrentVersion(); an older version makes the difference.
        QCOMPARE(m_Events.size(), 1);
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
    }

    void setCurrentVersionSpaceGone_data()
    {
        QTest::addColumn<bool>("resolve");
        QTest::newRow("setCurrentVersion") << false;
        QTest::newRow("resolveVersionConflict") << true;
    }

    // A version whose Space has gone is answered before anything is generated.
    void setCurrentVersionSpaceGone()
    {
        QFETCH(bool, resolve);
        // An older version is used because it would normally lead to an event for either value of
        // the switch. With the current version and false, an empty event list would prove nothing.
        CSpaceTreeOptions two;
        two.versions = 2;
        m_Tree->file(QStringLiteral("/s.txt"), "s", two);
        CDBVersion older = version(m_Tree->versionIDs(QStringLiteral("/s.txt")).first());
        older.setSpaceID(4711);
        const QVariantMap reply
            = run([older, resolve](CJsonApi *api) { return api->setCurrentVersionImpl(resolve, older); });
        QCOMPARE(errorOf(reply), QStringLiteral("40 Unknown Space"));
        QVERIFY(m_Events.isEmpty());
    }

    void addCommentOnFileWithoutVersion()
    {
        // Adds only the file row, without a version, which is a state that the tree helper's files
        // are not in.
        const quint32 id = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("nov.txt"),
            {{"CreatorID", m_Me.deviceIDs.first()}, {"GlobalID", QByteArray("nov-file")}});
        const CDBFile f = file(id);
        // Makes sure that the file itself is accepted, so that the error below can only be about
        // the version.
        QVERIFY(f.isValid(true));
        const QVariantMap reply = run([f](CJsonApi *api) { return api->addCommentOnFileStep(f); });
        QCOMPARE(errorOf(reply), QStringLiteral("1 Invalid version"));
    }

    void addCommentNotifiesOthers_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::addColumn<bool>("withPeer");
        QTest::addColumn<QStringList>("notified");
        // Without other members the list is empty even though notifying was asked for: the local
        // user is not told of their own comment.
        QTest::newRow("notify, alone") << true << false << QStringList();
        QTest::newRow("notify, with bob") << true << true << QStringList{QStringLiteral("bob")};
        QTest::newRow("no notification") << false << true << QStringList();
    }

    void addCommentNotifiesOthers()
    {
        QFETCH(bool, notify);
        QFETCH(bool, withPeer);
        QFETCH(QStringList, notified);
        // Bob has to join before members() is called below, since that takes a copy of the list.
        if (withPeer) {
            CSpaceFixture::MemberOptions bob;
            bob.userName = QStringLiteral("bob");
            bob.devices << CSpaceFixture::DeviceOptions();
            QVERIFY(m_Fixture->addMember(spaceID(), bob).userID != 0);
        }
        const quint32 id = m_Tree->file(QStringLiteral("/n.txt"), "n");
        const quint32 versionID = file(id).getCurrentVersionID();
        const quint32 space = spaceID();
        const QList<QSharedPointer<CSpaceUser>> users = members();
        const QVariantMap reply = run([space, versionID, notify, users](CJsonApi *api) {
            return api->addCommentStep(space, versionID, QStringLiteral("nice"), notify, users);
        });
        QCOMPARE(m_Events.size(), 1);
        // The names are read from the generated event itself, as the reply does not show who is
        // notified.
        QCOMPARE(m_Events.first().m_SetCommentDataEvent.getEmailUsers(), notified);
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        // Applied: the row is there and the reply carries it.
        QCOMPARE(reply.value(QStringLiteral("comment")).toMap().value(QStringLiteral("text")).toString(), QStringLiteral("nice"));
    }

    // A comment whose event fails is still answered with success, but without the "comment" entry,
    // since there is no row to read it from.
    void addCommentWithoutRow()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/w.txt"), "w");
        const quint32 versionID = file(id).getCurrentVersionID();
        const quint32 space = spaceID();
        // Completed as failed: no comment row, no "comment".
        const QVariantMap reply = run([space, versionID](CJsonApi *api) {
            return api->addCommentStep(space, versionID, QStringLiteral("lost"), false, {});
        }, nullptr, false);
        // The event was generated; it only failed to be applied.
        QCOMPARE(m_Events.size(), 1);
        // The whole map is compared, so an additional entry, even an empty "comment", would fail
        // the test.
        QCOMPARE(reply, (QVariantMap{{"result", true}}));
    }
};

// As the class is defined in a source file, its moc file is included right after it.
KM_TEST_MAIN(TestVersionSteps)

#include "tst_versionsteps.moc"
