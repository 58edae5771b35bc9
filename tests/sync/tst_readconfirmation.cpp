/*
 * Runs the read-confirmation task of one Space against a fixture database and a fake host, then
 * checks the rows, open times, Space settings, host calls, change signals and schedule requests it
 * leaves behind. A test usually stores versions and confirmations, queues host replies or a
 * pending setting, performs the task on its own thread and compares the outcome. Before each test
 * init() builds the clock, task manager, Space and fake host anew, and cleanup() takes them down
 * in reverse. Change signals arrive through the event queue, so deliverSignals() has to run
 * between the task and a look at the spy.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QSignalSpy>

#include "core/GlobalIDGenerator.h"
#include "core/KMPv3SpaceMeta.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBTransactionGuard.h"
#include "core/SwitchBoard.h"
#include "misc/Optional.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/ReadConfirmationTask.h"
#include "transfer/Transfer.h"
#include "support/TestMain.h"

namespace {

// The qint64 type keeps the products in 64 bits: 30 * 24 * 3600000 is 2592000000, more than a
// 32-bit int holds.
constexpr qint64 kReadConfirmationHourMs = 3600 * 1000;
// One day: the maximum age the Space starts with.
constexpr qint64 kReadConfirmationMaxAge = 86400;
// The key under which a pending read-confirmation setting is looked up; it has to match the name
// that CKMPv3SpaceSetting::readConfirmationEnabled() gives its settings.
const QString kReadConfirmationSettingName = QStringLiteral("readConfirmationEnabled");

// The read-confirmation task with its schedule requests recorded, run on the
// test's thread as a task thread runs it.
class CReadConfirmationProbe : public CReadConfirmationTask
{
public:
    using CReadConfirmationTask::CReadConfirmationTask;

    // Notes the delay and then passes it on, so the base class still does its own scheduling. The
    // cast to qint64 lets the tests compare with plain signed lists.
    void schedule(quint64 delayMs) override
    {
        requests << qint64(delayMs);
        CReadConfirmationTask::schedule(delayMs);
    }

    // One complete run of the task. The list is emptied first, so after a second run on the same
    // probe it holds that run's requests alone.
    void performHere()
    {
        requests.clear();
        inPerform([this]() { performTask(); });
    }

    // Brackets the work with the steps of a perform window: prepare, enter, work, exit. The
    // reference returned by enterPerform() is held in a local, so it is released only after
    // exitPerform() has returned.
    void inPerform(const std::function<void()> &work)
    {
        prepareTask();
        const QSharedPointer<CTaskReference> reference = enterPerform();
        work();
        exitPerform();
    }

    // Delays in milliseconds, in the order the last run asked for them. An empty list means that
    // the run asked for no further one.
    QList<qint64> requests;
};

// The expected name of a record: MD5 over the UTF-8 bytes, as upper-case hex. The case matters,
// since QCOMPARE on strings is case-sensitive.
QString readConfirmationMd5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

// Builds the encrypted body of a server record. The key has to be the Space key, because the task
// is expected to read the result back as plain text.
QByteArray readConfirmationEncrypt(const QByteArray &plain, const CKeyAES &key)
{
    QByteArray blob;
    CSAESWrapper::encryptWithKey([]() { return true; }, 2, CSAES::CryptType(0), plain, key, &blob);
    return blob;
}

} // namespace

// Holds the environment of a single test. The members are declared in the order init() creates
// them, so implicit destruction would also release the Space before the fixture and the clock
// last.
class TestReadConfirmation : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostCalls> m_Host;
    QSharedPointer<CSpace> m_Space;
    CSpaceFixture::Member m_Bob;
    // The network state is a process-wide singleton, so the value found by init() is kept here and
    // put back by cleanup(). Otherwise the offline test would leak SS_Off into later ones.
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;
    // Start time of the setting in force, 30 days before the test's clock. The oldest row a test
    // stores is 28 days old and so lies after it.
    QDateTime m_Start;
    // Counts on across the tests and is not reset by init(); it only has to keep file names
    // distinct within a Space.
    int m_Serial = 0;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Milliseconds since the epoch from the program's own clock object. Several checks compare two
    // separate calls for equality, which works only because the clock stands still until a test
    // advances it.
    qint64 now() const { return CClock::instance()->currentMSecsSinceEpoch(); }
    quint32 localUserID() const { return m_Fixture->localMember(spaceID()).userID; }
    QString userName() const { return m_Fixture->userName(); }
    // The tests rely on an ID of 32 bytes without a space: the record text is cut at that fixed
    // position.
    static QByteArray newGlobalID() { return CGlobalIDGenerator::instance()->createGlobalID(); }

    // A file with one version; the version's ID.
    quint32 addVersion(const QByteArray &globalID, double openTime, quint32 space = 0)
    {
        // A space argument of 0 stands for the test's own Space. An openTime of 0.0 makes a
        // version that the local user has not opened.
        const quint32 target = space ? space : spaceID();
        const quint32 file = m_Fixture->db().addFile(target, QStringLiteral("/"), QStringLiteral("f%1.txt").arg(++m_Serial));
        return m_Fixture->db().addVersion(target, file, 1, {{"GlobalID", globalID}, {"OpenTime", openTime}});
    }

    quint32 fileOf(quint32 versionID) const
    {
        return sqlScalar(QStringLiteral("SELECT FileID FROM tbl_version WHERE ID = %1").arg(versionID)).toUInt();
    }

    // A stored confirmation with its local IDs known (versionID 0: only the
    // global ID and the name, as one fetched from the server).
    quint32 addConfirmation(quint32 versionID, const QByteArray &globalID, quint32 userID, const QString &name,
        quint32 remoteID, double time, quint32 space = 0)
    {
        // With versionID 0 the FileID is stored as 0 too, so that such a row has no link to a
        // local file until a run resolves its global ID.
        return CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
            {{"SpaceID", space ? space : spaceID()}, {"FileID", versionID ? fileOf(versionID) : 0},
                {"VersionID", versionID}, {"UserID", userID}, {"RemoteID", remoteID},
                {"ConfirmationTime", time}, {"VersionGlobalID", globalID}, {"UserRegName", name}});
    }

    // Milliseconds since the epoch, 0.0 for not opened. A double holds such values exactly, since
    // they are far below 2^53, so the tests may compare without a tolerance.
    double openTime(quint32 versionID) const
    {
        return sqlScalar(QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(versionID)).toDouble();
    }

    // Counts the rows of one Space only, 0 meaning the test's own, which lets a test show that
    // another Space's rows were left alone.
    int confirmations(quint32 space = 0) const
    {
        return CDBFixture::count(
            QStringLiteral("tbl_readconfirmation"), QStringLiteral("SpaceID = %1").arg(space ? space : spaceID()));
    }

    // The sort order makes the result independent of the order of insertion, so it can be compared
    // with a literal list.
    QStringList remoteIDs() const
    {
        return sqlColumn(QStringLiteral("SELECT RemoteID FROM tbl_readconfirmation WHERE SpaceID = %1 ORDER BY "
                                        "RemoteID")
                             .arg(spaceID()));
    }

    // A record as the server lists it.
    ATransfer::CSpaceMetaData record(qint64 id, const QByteArray &plain, qint64 created) const
    {
        // mCreated matters most here: the task stores it as the ConfirmationTime. mModified gets
        // the same value and appears in the log line for a record that can't be read.
        ATransfer::CSpaceMetaData data;
        data.mMetaID = id;
        data.mGid = readConfirmationMd5(QString::fromUtf8(plain));
        data.mCreated = QDateTime::fromMSecsSinceEpoch(created, Qt::UTC);
        data.mModified = data.mCreated;
        data.mType = CKMPv3SpaceMeta::ReadConfirmations;
        data.mData = readConfirmationEncrypt(plain, m_Space->getSpaceKeyBytes());
        return data;
    }

    // Composes the text form of a confirmation: the version's global ID, one space, then the user
    // name in UTF-8.
    ATransfer::CSpaceMetaData record(qint64 id, const QByteArray &globalID, const QString &name, qint64 created) const
    {
        return record(id, globalID + ' ' + name.toUtf8(), created);
    }

    // Leaves a setting for the next run to process. This differs from setSpaceSetting(), which the
    // tests use to put a value in force at once; here the Space keeps its old values until the
    // task has run.
    void setPending(bool enabled, qint64 maxAge, uint mode, const QDateTime &start)
    {
        m_Space->setKMPv3SpaceSetting(
            CKMPv3SpaceSetting::readConfirmationEnabled(enabled, maxAge, mode, start), true, false);
    }

    // True from setPending() until a run has used the setting up, and true again after a run that
    // failed and handed it back.
    bool hasPending() const { return m_Space->getKMPv3SpaceSetting(kReadConfirmationSettingName, false).isSet(); }

    // The hub's queued deliveries of this thread.
    static void deliverSignals() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }

    // The order of the IDs in the signal is not part of what is tested, so they are sorted before
    // the comparison.
    static CVersionIDList sortedIDs(const QVariant &ids)
    {
        CVersionIDList list = ids.value<CVersionIDList>();
        std::sort(list.begin(), list.end());
        return list;
    }

    // The journalled host calls of one kind, in the order made. Arguments are addressed by
    // position in the checks.
    QList<CFakeHostCalls::Call> calls(const char *name) const { return m_Host->calls(QLatin1String(name)); }

private slots:
    void init()
    {
        // The clock comes first, because everything built after it may read the time, and the task
        // manager exists before a Space is added.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Host.reset(new CFakeHostCalls);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Confirmed");
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // The Space has to be enabled, compatible and provided with statistics before the task
        // counts as runnable; the QVERIFY calls at the end of init() confirm that the preparation
        // was enough.
        m_Space->setEnabled(true);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        m_Bob = m_Fixture->addMember(spaceID(), bob);
        QVERIFY(m_Bob.userID != 0);
        // After the member's reload, which reads the statistics again.
        CSpacePrivate &p = CSpaceTestAccess::data(*m_Space);
        p.m_KMPv3Compatible = true;
        p.m_ServerStatistics.setSetTime(1);

        CNetworkState *network = CNetworkState::instance();
        // The old state is read before it is overwritten, as cleanup() needs it.
        m_PreviousSyncState = network->getSyncState();
        network->setSyncState(CNetworkState::SS_On);

        m_Start = QDateTime::fromMSecsSinceEpoch(now() - 30 * 24 * kReadConfirmationHourMs, Qt::UTC);
        // Puts the setting in force directly, with mode 0 and no remembered remote ID. The first
        // getMeta of a test therefore asks from 0 unless the test sets an ID itself.
        QVERIFY(m_Space->setSpaceSetting(
            CKMPv3SpaceSetting::readConfirmationEnabled(true, kReadConfirmationMaxAge, 0, m_Start), false,
            COptional<quint64>()));
        QVERIFY(m_Space->isReadConfirmationEnabled());
        QVERIFY(m_Space->isReadConfirmationRunnable());
        QCOMPARE(m_Space->getLocalUser(), localUserID());
        // Drops whatever the setup recorded, so that a test can demand an empty journal after its
        // run.
        m_Host->clearJournal();
    }

    void cleanup()
    {
        // Asks exists() first, so that cleaning up does not bring a new instance to life just to
        // set its state.
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        // Signals still queued are delivered while their test's objects are alive; left in the
        // queue, they could reach the spy of the next test.
        deliverSignals();
        // The test's own reference to the Space goes before the fixture it came from. The clock
        // goes last, so the objects before it can still ask for the time while they shut down.
        m_Space.reset();
        m_Host.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // Pins the values by which the task is known elsewhere. The name carries the Space ID, so the
    // tasks of two Spaces have different names.
    void identity()
    {
        CReadConfirmationTask task(spaceID());
        QCOMPARE(int(task.getTaskType()), 31);
        QCOMPARE(task.getTaskName(), QStringLiteral("CReadConfirmationTask-%1").arg(spaceID()));
        QCOMPARE(task.getDescription(), QString());
        QCOMPARE(task.getExpiry(), qint64(-1));
    }

    // A pending setting that turns the feature off deletes the confirmations of all users in the
    // Space, not just the local user's, and resets the open times. The setting itself is used up.
    void disabledSettingWipesEverything()
    {
        const QByteArray opened = newGlobalID();
        const QByteArray other = newGlobalID();
        const quint32 v1 = addVersion(opened, double(now() - kReadConfirmationHourMs));
        const quint32 v2 = addVersion(other, 0.0);
        addConfirmation(v1, opened, localUserID(), userName(), 3, double(now() - kReadConfirmationHourMs));
        addConfirmation(v2, other, m_Bob.userID, QStringLiteral("bob"), 4, double(now() - kReadConfirmationHourMs));
        // Another Space keeps its own.
        const QSharedPointer<CSpace> second = m_Fixture->addSpace(QStringLiteral("Second"));
        QVERIFY(second);
        const QByteArray foreign = newGlobalID();
        const double foreignOpen = double(now() - kReadConfirmationHourMs);
        const quint32 v3 = addVersion(foreign, foreignOpen, second->getSpaceID());
        addConfirmation(v3, foreign, 1, QStringLiteral("carol"), 9, foreignOpen, second->getSpaceID());

        setPending(false, 0, 0, QDateTime());
        // The spy is connected before the run. The count of 0 below is meaningful only because
        // deliverSignals() has flushed the queue: the wipe is not announced through this signal.
        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        QCOMPARE(confirmations(), 0);
        QCOMPARE(openTime(v1), 0.0);
        QCOMPARE(openTime(v2), 0.0);
        QCOMPARE(confirmations(second->getSpaceID()), 1);
        QCOMPARE(openTime(v3), foreignOpen);
        QVERIFY(!m_Space->isReadConfirmationEnabled());
        QVERIFY(!hasPending());
        QCOMPARE(changes.count(), 0);
        // Disabled: no server call, and the task is no longer runnable.
        QCOMPARE(m_Host->journal().size(), 0);
        // A run that ends disabled asks for no successor, in contrast to the 300000 ms that follow
        // a normal run.
        QCOMPARE(task.requests, QList<qint64>());
    }

    // The two rows differ only in the rights of the member who sent the setting, which alone
    // decides whether it takes effect.
    void settingOfAnotherMember_data()
    {
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("applied");
        QTest::newRow("member without the right") << 0x541u << false;
        QTest::newRow("administrator") << 0x7FFu << true;
    }

    void settingOfAnotherMember()
    {
        QFETCH(quint32, rights);
        QFETCH(bool, applied);
        CSpaceFixture::MemberOptions carol;
        carol.userName = QStringLiteral("carol");
        carol.rights = rights;
        carol.devices << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Fixture->addMember(spaceID(), carol).userID != 0);
        CSpacePrivate &p = CSpaceTestAccess::data(*m_Space);
        // Adding carol reloads the Space's members as adding bob did in init(), so both values
        // have to be set again or the task would not be runnable.
        p.m_KMPv3Compatible = true;
        p.m_ServerStatistics.setSetTime(1);
        const QByteArray opened = newGlobalID();
        const double openedAt = double(now() - kReadConfirmationHourMs);
        const quint32 version = addVersion(opened, openedAt);
        addConfirmation(version, opened, localUserID(), userName(), 3, openedAt);
        // The user name marks the setting as sent by carol instead of by the local user, which
        // makes her rights count.
        CKMPv3SpaceSetting off = CKMPv3SpaceSetting::readConfirmationEnabled(false, 0, 0, QDateTime());
        off.setUserName(QStringLiteral("carol"));
        off.setDeviceID(4711);
        m_Space->setKMPv3SpaceSetting(off, true, false);

        CReadConfirmationProbe task(spaceID());
        task.performHere();

        // Used up in both cases: a setting from a member without the right is discarded and does
        // not wait for another run.
        QVERIFY(!hasPending());
        QCOMPARE(m_Space->isReadConfirmationEnabled(), !applied);
        QCOMPARE(confirmations(), applied ? 0 : 1);
        QCOMPARE(openTime(version), applied ? 0.0 : openedAt);
        // Ignored, the run goes on as without a setting.
        QCOMPARE(calls("getMeta").size(), applied ? 0 : 1);
    }

    // A setting whose value is a plain string instead of a map can't be applied. The run reports
    // the failed condition, discards the setting and continues with the values in force, as the
    // regular 300000 ms request shows.
    void settingWithoutValuesIsDropped()
    {
        const QByteArray opened = newGlobalID();
        const double openedAt = double(now() - kReadConfirmationHourMs);
        const quint32 version = addVersion(opened, openedAt);
        addConfirmation(version, opened, localUserID(), userName(), 3, openedAt);
        // As a record with a single "value" reads back from the server.
        CKMPv3SpaceSetting single = CKMPv3SpaceSetting::readConfirmationEnabled(false, 0, 0, QDateTime());
        single.setValue(QStringLiteral("false"));
        m_Space->setKMPv3SpaceSetting(single, true, false);

        // The capture has to exist before the run, since it is to collect what the run logs.
        CLogCapture log;
        CReadConfirmationProbe task(spaceID());
        task.performHere();

        QCOMPARE(log.assertConditions(),
            QStringList{"(QMetaType::Type)m_ToProcess->value.type() == QMetaType::QVariantMap"});
        QVERIFY(!hasPending());
        QVERIFY(m_Space->isReadConfirmationEnabled());
        QCOMPARE(confirmations(), 1);
        QCOMPARE(openTime(version), openedAt);
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    void startTime_data()
    {
        QTest::addColumn<bool>("otherStart");
        QTest::newRow("same start time") << false;
        QTest::newRow("other start time") << true;
    }

    // A pending setting with a new start time begins a new period: confirmations and open times of
    // the old one are dropped. With an equal start time the same setting leaves both untouched.
    void startTime()
    {
        QFETCH(bool, otherStart);
        // Stores 4 as the remembered remote ID, which the fetch below has to start from.
        QVERIFY(m_Space->setSpaceSetting(
            CKMPv3SpaceSetting::readConfirmationEnabled(true, kReadConfirmationMaxAge, 0, m_Start), false,
            COptional<quint64>(4)));
        const QByteArray opened = newGlobalID();
        const double openedAt = double(now() - kReadConfirmationHourMs);
        const quint32 version = addVersion(opened, openedAt);
        addConfirmation(version, opened, localUserID(), userName(), 3, openedAt);
        // A row of another user is there to show that a new start time clears more than the local
        // user's data.
        addConfirmation(version, opened, m_Bob.userID, QStringLiteral("bob"), 4, openedAt);

        const QDateTime start = otherStart ? m_Start.addDays(1) : m_Start;
        setPending(true, kReadConfirmationMaxAge, 0, start);
        CReadConfirmationProbe task(spaceID());
        task.performHere();

        QCOMPARE(confirmations(), otherStart ? 0 : 2);
        QCOMPARE(openTime(version), otherStart ? 0.0 : openedAt);
        QCOMPARE(m_Space->getReadConfirmationStartTime().toMSecsSinceEpoch(), start.toMSecsSinceEpoch());
        // The normal exchange follows in both cases, from the remembered ID.
        const QList<CFakeHostCalls::Call> fetches = calls("getMeta");
        QCOMPARE(fetches.size(), 1);
        QCOMPARE(fetches.first().args.value(7).toLongLong(), 4LL);
        // Nothing is sent for either row, for different reasons: with the same start the local
        // user's confirmation is already stored, with another start the open time is back at 0.
        QCOMPARE(calls("addMeta").size(), 0);
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    // A positive maximum age expires what is older; 0 (the default, as
    // enabling read confirmations stores it) sets no age limit at all.
    void expiryAfterMaximumAge_data()
    {
        QTest::addColumn<qint64>("maxAge");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<bool>("oldOpenTimeKept");
        QTest::newRow("one day") << kReadConfirmationMaxAge << QStringList {"6", "7"} << false;
        QTest::newRow("no limit") << qint64(0) << QStringList {"3", "4", "5", "6", "7"} << true;
    }

    // Ages confirmations and open times around the limit. The maximum age is in seconds while the
    // stored times are in milliseconds: 86400 s are 86400000 ms, so 25 hours (90000000 ms) are
    // over the limit and 23 hours (82800000 ms) are within it.
    void expiryAfterMaximumAge()
    {
        QFETCH(qint64, maxAge);
        QFETCH(QStringList, kept);
        QFETCH(bool, oldOpenTimeKept);
        QVERIFY(m_Space->setSpaceSetting(
            CKMPv3SpaceSetting::readConfirmationEnabled(true, maxAge, 0, m_Start), false, COptional<quint64>()));
        QCOMPARE(m_Space->getReadConfirmationMaxAge(), maxAge);
        const QByteArray ancientID = newGlobalID();
        const QByteArray oldID = newGlobalID();
        const QByteArray youngID = newGlobalID();
        const double ancient = double(now() - 28 * 24 * kReadConfirmationHourMs);
        const double old = double(now() - 25 * kReadConfirmationHourMs);
        const double young = double(now() - 23 * kReadConfirmationHourMs);
        // Not opened by the local user. When bob's confirmation of it expires, no local open time
        // changes, so this version must be missing from the signal's list.
        const quint32 ancientVersion = addVersion(ancientID, 0.0);
        const quint32 oldVersion = addVersion(oldID, old);
        const quint32 youngVersion = addVersion(youngID, young);
        // Another member's confirmation of four weeks ago.
        addConfirmation(ancientVersion, ancientID, m_Bob.userID, QStringLiteral("bob"), 3, ancient);
        // The local user's own confirmation of the old version: nothing to send.
        addConfirmation(oldVersion, oldID, localUserID(), userName(), 4, old);
        addConfirmation(oldVersion, oldID, m_Bob.userID, QStringLiteral("bob"), 5, old);
        addConfirmation(youngVersion, youngID, localUserID(), userName(), 6, young);
        addConfirmation(youngVersion, youngID, m_Bob.userID, QStringLiteral("bob"), 7, young);

        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        QCOMPARE(remoteIDs(), kept);
        QCOMPARE(openTime(oldVersion), oldOpenTimeKept ? old : 0.0);
        QCOMPARE(openTime(youngVersion), young);
        // With a limit the old open time has been reset, without one the local user's confirmation
        // with remote ID 4 is still there; so neither row leaves anything to send.
        QCOMPARE(calls("addMeta").size(), 0);
        // The run must not replace the stored value; 0 in particular has to stay 0.
        QCOMPARE(m_Space->getReadConfirmationMaxAge(), maxAge);
        QCOMPARE(task.requests, QList<qint64>{300000});
        QCOMPARE(changes.count(), oldOpenTimeKept ? 0 : 1);
        if (!oldOpenTimeKept) {
            QCOMPARE(changes.first().at(0).toUInt(), spaceID());
            QCOMPARE(sortedIDs(changes.first().at(1)), CVersionIDList{oldVersion});
        }
    }

    // Without an age limit every version the local user opened and has not
    // confirmed is sent, however long ago it was opened.
    void noAgeLimitSendsEveryOpenedVersion()
    {
        QVERIFY(m_Space->setSpaceSetting(
            CKMPv3SpaceSetting::readConfirmationEnabled(true, 0, 0, m_Start), false, COptional<quint64>()));
        const QByteArray openedID = newGlobalID();
        const double opened = double(now() - 20 * 24 * kReadConfirmationHourMs);
        const quint32 openedVersion = addVersion(openedID, opened);
        // The host's answer to addMeta: one record whose mMetaID becomes the RemoteID of the new
        // local row. No body is needed in it, since the task knows what it sent.
        ATransfer::CSpaceMetaData stored;
        stored.mMetaID = 78;
        stored.mCreated = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC);
        stored.mType = CKMPv3SpaceMeta::ReadConfirmations;
        m_Host->queueMetaReply(QStringLiteral("addMeta"), true, {stored});

        CReadConfirmationProbe task(spaceID());
        task.performHere();

        const QList<CFakeHostCalls::Call> sent = calls("addMeta");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().args.value(4).toString(),
            readConfirmationMd5(QString::fromLatin1(openedID) + QLatin1Char(' ') + userName()));
        QCOMPARE(remoteIDs(), QStringList{"78"});
        // Sending a confirmation leaves the open time as it was.
        QCOMPARE(openTime(openedVersion), opened);
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    // A fetch that returns as many records as were asked for is followed by another; a shorter
    // page ends the loop. With 1000 and then 999 records there must be exactly two calls.
    void fullPageAsksForTheNext()
    {
        // Pages of 1000 and 999 records; most rows are stored already, so
        // that the run writes only a few.
        QList<ATransfer::CSpaceMetaData> first;
        QList<ATransfer::CSpaceMetaData> second;
        const double created = double(now() - kReadConfirmationHourMs);
        {
            // One transaction around the 1995 inserts avoids a commit for each of them.
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            for (int i = 0; i < 1999; ++i) {
                // The IDs run from 101 to 2099: the first page ends at 1100 and the second begins
                // at 1101.
                const qint64 id = 101 + i;
                const QByteArray globalID = newGlobalID();
                (i < 1000 ? first : second) << record(id, globalID, QStringLiteral("bob"), qint64(created));
                // The first and last record of each page are left out of the database. The run has
                // to write just these four, which shows that neither edge of a page is lost.
                const bool pageEdge = i == 0 || i == 999 || i == 1000 || i == 1998;
                if (!pageEdge)
                    QVERIFY(addConfirmation(0, globalID, 0, QStringLiteral("bob"), quint32(id), created) != 0);
            }
            QVERIFY(transaction.commit());
        }
        // Queued replies are handed out in order, one for each getMeta call.
        m_Host->queueMetaReply(QStringLiteral("getMeta"), true, first);
        m_Host->queueMetaReply(QStringLiteral("getMeta"), true, second);

        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        const QList<CFakeHostCalls::Call> fetches = calls("getMeta");
        QCOMPARE(fetches.size(), 2);
        QCOMPARE(fetches.at(0).args.value(7).toLongLong(), 0LL);
        // The next page is asked for by the last ID received, here 1100.
        QCOMPARE(fetches.at(1).args.value(7).toLongLong(), first.last().mMetaID);
        for (const CFakeHostCalls::Call &fetch : fetches) {
            // Space target, no name, restore ID 0, type 1000, 1000 records.
            QCOMPARE(fetch.args.value(0).toInt(), 1);
            QCOMPARE(fetch.args.value(1).toUInt(), spaceID());
            QCOMPARE(fetch.args.value(3).toString(), QString());
            QCOMPARE(fetch.args.value(5).toULongLong(), 0ULL);
            QCOMPARE(fetch.args.value(6).toInt(), 1000);
            QCOMPARE(fetch.args.value(8).toLongLong(), 1000LL);
        }
        // The 1995 rows stored beforehand plus the four written by the run. A duplicate of a
        // stored row would raise the count.
        QCOMPARE(confirmations(), 1999);
        QCOMPARE(m_Space->getLastReadConfirmationRemoteID(), quint64(second.last().mMetaID));
        // New rows, but no version changed locally: an empty list.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(sortedIDs(changes.first().at(1)), CVersionIDList());
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    // The received record has remote ID 7; each row says how the stored one deviates from it.
    void receivedRecordAgainstStoredRow_data()
    {
        QTest::addColumn<qint64>("storedRemoteID");
        QTest::addColumn<qint64>("storedTimeOffset");
        QTest::addColumn<bool>("changed");
        QTest::newRow("equal") << qint64(7) << qint64(0) << false;
        QTest::newRow("other time") << qint64(7) << qint64(-1000) << true;
        QTest::newRow("other remote ID") << qint64(6) << qint64(0) << true;
    }

    // A received confirmation is matched with a stored row by global ID and user name, since the
    // stored row has no local IDs. A match is updated in place, and a signal follows only if
    // something differed.
    void receivedRecordAgainstStoredRow()
    {
        QFETCH(qint64, storedRemoteID);
        QFETCH(qint64, storedTimeOffset);
        QFETCH(bool, changed);
        const QByteArray globalID = newGlobalID();
        const qint64 created = now() - kReadConfirmationHourMs;
        // For "other time" the row starts one second too early, at created - 1000, and has to end
        // at created.
        const quint32 row = addConfirmation(
            0, globalID, 0, QStringLiteral("bob"), quint32(storedRemoteID), double(created + storedTimeOffset));
        m_Host->queueMetaReply(QStringLiteral("getMeta"), true, {record(7, globalID, QStringLiteral("bob"), created)});

        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        QCOMPARE(confirmations(), 1);
        // The same row ID proves an update instead of a delete and insert. The query needs no
        // condition because this is the only row in the table.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT ID FROM tbl_readconfirmation")).toUInt(), row);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT RemoteID FROM tbl_readconfirmation")).toLongLong(), 7LL);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT ConfirmationTime FROM tbl_readconfirmation")).toDouble(),
            double(created));
        // The remembered ID moves on to 7 even when the record brought nothing new, so it isn't
        // fetched again.
        QCOMPARE(m_Space->getLastReadConfirmationRemoteID(), quint64(7));
        QCOMPARE(changes.count(), changed ? 1 : 0);
    }

    // Each row breaks one rule of the record text: a 32-byte ID without foreign characters, a
    // space, then a name that isn't empty. Rows marked as not encrypted put their bytes into the
    // record as they are.
    void unreadableRecordIsSkipped_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<bool>("encrypted");
        const QByteArray id = newGlobalID();
        QTest::newRow("does not decrypt") << QByteArray("not an encrypted blob at all") << false;
        // Decrypts, but is too short to hold even the ID.
        QTest::newRow("20 bytes") << id.left(20) << true;
        // The lengths are right, 10 + 1 + 21 = 32 bytes of ID and 8 for the space and name, so
        // only the slash can be the reason for the refusal.
        QTest::newRow("40 bytes, a slash in the ID")
            << QByteArray(id.left(10) + "/" + id.mid(11, 21) + " bobbobb") << true;
        // ID and separator are there, but nothing follows as a name.
        QTest::newRow("33 bytes") << QByteArray(id + " ") << true;
        // The name ends at the first NUL, so it is empty here although more bytes follow.
        QTest::newRow("no name before the NUL") << QByteArray(id + ' ' + '\0' + "bob") << true;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void unreadableRecordIsSkipped()
    {
        QFETCH(QByteArray, plain);
        QFETCH(bool, encrypted);
        const qint64 created = now() - kReadConfirmationHourMs;
        const QByteArray readable = newGlobalID();
        ATransfer::CSpaceMetaData bad = record(11, plain, created);
        if (!encrypted)
            bad.mData = plain;
        // A fixed name in place of the digest makes the expected log line easy to build and to
        // tell apart from others.
        bad.mGid = QStringLiteral("BADRECORD");
        // The readable record comes first with the lower ID, so the remembered ID can show whether
        // the run moved past the bad one.
        m_Host->queueMetaReply(QStringLiteral("getMeta"), true,
            {record(10, readable, QStringLiteral("bob"), created), bad});

        CLogCapture log;
        CReadConfirmationProbe task(spaceID());
        task.performHere();

        // Only the lines about undecryptable records are compared; other critical entries don't
        // disturb the test.
        QStringList lines;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]"))) {
            if (entry.text.startsWith(QLatin1String("Unable to decrypt meta data")))
                lines << entry.text;
        }
        // The message is the same whether decryption or the reading of the text failed. It shows
        // the size of the stored body, at most its first 20 bytes in hex, or "-" for an empty one.
        const QString expected = QStringLiteral("Unable to decrypt meta data BADRECORD size: %1 hex: %2 time: %3 type 1000")
                                     .arg(bad.mData.size())
                                     .arg(bad.mData.isEmpty() ? QStringLiteral("-")
                                                              : QString::fromLatin1(bad.mData.left(20).toHex()))
                                     .arg(bad.mModified.toString(Qt::ISODate));
        QCOMPARE(lines, QStringList{expected});
        // Only the readable record is stored, and the remembered ID stays on it.
        QCOMPARE(remoteIDs(), QStringList{"10"});
        QCOMPARE(sqlScalar(QStringLiteral("SELECT VersionGlobalID FROM tbl_readconfirmation")).toByteArray(), readable);
        QCOMPARE(m_Space->getLastReadConfirmationRemoteID(), quint64(10));
        // An unreadable record does not make the run a failed one: the regular delay is requested.
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    // Without a connection the run still does its local part: it applies the pending setting,
    // expires old rows and links fetched confirmations to local versions. Only the exchange with
    // the host is left out.
    void offlineRunStaysLocal()
    {
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        const QByteArray oldID = newGlobalID();
        const QByteArray markedID = newGlobalID();
        const QByteArray openedID = newGlobalID();
        const double old = double(now() - 25 * kReadConfirmationHourMs);
        const double elsewhere = double(now() - 2 * kReadConfirmationHourMs);
        const double opened = double(now() - kReadConfirmationHourMs);
        const quint32 oldVersion = addVersion(oldID, 0.0);
        const quint32 marked = addVersion(markedID, 0.0);
        // Opened and not yet confirmed, so an online run would send it. Offline its open time has
        // to survive for a later run.
        const quint32 openedVersion = addVersion(openedID, opened);
        addConfirmation(oldVersion, oldID, m_Bob.userID, QStringLiteral("bob"), 5, old);
        // The local user on another device: only names, as fetched earlier.
        addConfirmation(0, markedID, 0, userName(), 6, elsewhere);
        setPending(true, kReadConfirmationMaxAge, 1, m_Start);

        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        QCOMPARE(m_Host->journal().size(), 0);
        QCOMPARE(remoteIDs(), QStringList{"6"});
        // The local user's confirmation from another device marks the version as opened here, with
        // the time of that confirmation.
        QCOMPARE(openTime(marked), elsewhere);
        QCOMPARE(openTime(openedVersion), opened);
        // The row was stored with UserID 0; the run has filled in the ID belonging to the name. It
        // is the only row left, because the one with remote ID 5 has expired.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT UserID FROM tbl_readconfirmation")).toUInt(), localUserID());
        QCOMPARE(int(m_Space->getReadConfirmationMode()), 1);
        QVERIFY(!hasPending());
        QCOMPARE(changes.count(), 1);
        // The version of the expired row is missing from the list, as its open time was 0 before
        // and after.
        QCOMPARE(sortedIDs(changes.first().at(1)), CVersionIDList{marked});
    }

    // Follows an opened version through sending and storing, and shows that the stored row keeps
    // later runs from sending it again.
    void openedVersionsAreSentOnce()
    {
        const QByteArray beforeID = newGlobalID();
        const QByteArray withinID = newGlobalID();
        // Opened 25 hours ago with a limit of one day: instead of being confirmed, its open time
        // is reset to 0.
        const quint32 before = addVersion(beforeID, double(now() - 25 * kReadConfirmationHourMs));
        const quint32 within = addVersion(withinID, double(now() - kReadConfirmationHourMs));
        ATransfer::CSpaceMetaData stored;
        stored.mMetaID = 77;
        stored.mCreated = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC);
        stored.mType = CKMPv3SpaceMeta::ReadConfirmations;
        m_Host->queueMetaReply(QStringLiteral("addMeta"), true, {stored});

        QSignalSpy changes(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        CReadConfirmationProbe task(spaceID());
        task.performHere();
        deliverSignals();

        const QList<CFakeHostCalls::Call> sent = calls("addMeta");
        QCOMPARE(sent.size(), 1);
        const QString text = QString::fromLatin1(withinID) + QLatin1Char(' ') + userName();
        // Space, URL, host flags, restore ID, name, data, type.
        QCOMPARE(sent.first().args.value(0).toUInt(), spaceID());
        QCOMPARE(sent.first().args.value(4).toString(), readConfirmationMd5(text));
        QCOMPARE(sent.first().args.value(6).toInt(), 1000);
        // The body is decrypted with the Space key, since its encrypted bytes are not compared
        // directly; the plain text has to be the one the record's name was derived from.
        QByteArray plain;
        QVERIFY(CSAESWrapper::decryptWithKey(
            []() { return true; }, sent.first().args.value(5).toByteArray(), m_Space->getSpaceKeyBytes(), &plain));
        QCOMPARE(QString::fromUtf8(plain), text);

        QCOMPARE(confirmations(), 1);
        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_readconfirmation"));
        QVERIFY(row.execute() && row.next());
        QCOMPARE(row.valueAsUInt(QStringLiteral("RemoteID"), nullptr, true), 77u);
        QCOMPARE(row.valueAsUInt(QStringLiteral("VersionID"), nullptr, true), within);
        QCOMPARE(row.valueAsUInt(QStringLiteral("FileID"), nullptr, true), fileOf(within));
        QCOMPARE(row.valueAsUInt(QStringLiteral("UserID"), nullptr, true), localUserID());
        QCOMPARE(row.valueAsString(QStringLiteral("UserRegName"), nullptr, true), userName());
        QCOMPARE(row.valueAsByteArray(QStringLiteral("VersionGlobalID"), nullptr, true), withinID);
        // The reply's mCreated was set to the current fake time, and the clock has not moved
        // since.
        QCOMPARE(row.value(QStringLiteral("ConfirmationTime")).toDouble(), double(now()));
        QCOMPARE(openTime(before), 0.0);
        QCOMPARE(changes.count(), 1);
        // Only the version whose open time was reset is announced. The one just confirmed kept its
        // open time and is not listed.
        QCOMPARE(sortedIDs(changes.first().at(1)), CVersionIDList{before});

        // Later windows find the row.
        m_Clock->advance(60000);
        task.performHere();
        QCOMPARE(calls("addMeta").size(), 1);
        QCOMPARE(confirmations(), 1);
        // Holds a single entry after two runs, because performHere() clears the list at its start.
        QCOMPARE(task.requests, QList<qint64>{300000});
    }

    // The run succeeds only if the host answers addMeta with exactly one record. After a failure
    // the task asks to run again in 60000 ms instead of 300000.
    void failedRunHandsTheSettingBack_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("answers");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<qint64>("next");
        QTest::newRow("one record") << QString() << 1 << true << qint64(300000);
        QTest::newRow("no record") << QString() << 0 << false << qint64(60000);
        QTest::newRow("two records") << QString() << 2 << false << qint64(60000);
        QTest::newRow("getMeta fails") << QStringLiteral("getMeta") << 1 << false << qint64(60000);
        QTest::newRow("addMeta fails") << QStringLiteral("addMeta") << 1 << false << qint64(60000);
    }

    // A run that fails during the exchange must not leave a half-applied state: the mode in force
    // stays 0, no row is stored for the version, and the pending setting with mode 1 is there
    // again for the next run.
    void failedRunHandsTheSettingBack()
    {
        QFETCH(QString, failure);
        QFETCH(int, answers);
        QFETCH(bool, succeeds);
        QFETCH(qint64, next);
        // Something has to be waiting to be sent, otherwise the rows about addMeta would not reach
        // that call.
        const quint32 within = addVersion(newGlobalID(), double(now() - kReadConfirmationHourMs));
        QList<ATransfer::CSpaceMetaData> stored;
        for (int i = 0; i < answers; ++i) {
            ATransfer::CSpaceMetaData one;
            one.mMetaID = 80 + i;
            one.mCreated = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC);
            stored << one;
        }
        // A reply is queued only when no failure is named; for the two rows with a named failure
        // the number of answers has no effect.
        if (failure.isEmpty())
            m_Host->queueMetaReply(QStringLiteral("addMeta"), true, stored);
        else
            m_Host->queueFailure(failure);
        setPending(true, kReadConfirmationMaxAge, 1, m_Start);

        CLogCapture log;
        CReadConfirmationProbe task(spaceID());
        task.performHere();

        QCOMPARE(task.requests, QList<qint64>{next});
        // The condition on the number of records is reported for 0 and 2 answers. When the call
        // itself fails, no answer is there to be counted and the condition must not appear.
        QCOMPARE(log.assertConditions().contains(QStringLiteral("result.size() == 1")),
            failure.isEmpty() && answers != 1);
        // A failed run leaves the setting to the next one.
        QCOMPARE(hasPending(), !succeeds);
        QCOMPARE(int(m_Space->getReadConfirmationMode()), succeeds ? 1 : 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation"), QStringLiteral("VersionID = %1").arg(within)),
            succeeds ? 1 : 0);
        if (!succeeds) {
            // Being set again is not enough: the returned setting still has to carry the mode it
            // was given.
            const COptional<CKMPv3SpaceSetting> back = m_Space->getKMPv3SpaceSetting(kReadConfirmationSettingName, false);
            QVERIFY(back.isSet());
            QCOMPARE((*back).getValue().toMap().value(QStringLiteral("mode")).toUInt(), 1u);
        }
    }

    // The rows go from one byte for a character in UTF-8 up to four, so hashing the text in
    // another encoding would give another name.
    void recordName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        // Digests of the UTF-8 bytes, computed outside the program.
        QTest::newRow("ASCII") << QStringLiteral("ABCDEFGHJKMNPQRSTUVWXYZ012345678 alice")
                               << QStringLiteral("50DD7C7F4FEED526F568CFDCC0B908FE");
        QTest::newRow("umlauts") << QStringLiteral("0123456789ABCDEFGHXJKYMNZPQRSTUV J\u00fcrgen M\u00fcller")
                                 << QStringLiteral("2F8513A1F2BE2E55E04D3F348709FFFC");
        QTest::newRow("CJK") << QStringLiteral("0123456789ABCDEFGHXJKYMNZPQRSTUV \u5c71\u7530\u592a\u90ce")
                             << QStringLiteral("BE71C352BDFC7FAC561017931820C3E4");
        // The emoji lies outside the 16-bit range and takes two QString units, so it also tests
        // the conversion of a surrogate pair.
        QTest::newRow("Greek and an emoji")
            << (QStringLiteral("0123456789ABCDEFGHXJKYMNZPQRSTUV \u03a9\u03bc\u03ad\u03b3\u03b1 ")
                   + QString::fromUcs4(U"\U0001F600"))
            << QStringLiteral("0BD92BF65EB6A8124482BBE79CEA8CD6");
    }

    // Checks the record's name against fixed digests and reads the same text back into its parts.
    void recordName()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(CReadConfirmationTask::recordName(text), name);
        // Read back, the text gives the ID and the whole name.
        QByteArray versionGlobalID;
        QString userName;
        // The appended NUL and "rest" must not show up in the name, since reading stops at the
        // NUL.
        QVERIFY(CReadConfirmationTask::readRecordText(text.toUtf8() + '\0' + "rest", versionGlobalID, userName));
        QCOMPARE(QString::fromLatin1(versionGlobalID), text.left(32));
        // Position 33 skips the 32 characters of the ID and the space. Counting in QString units
        // works here because the ID is plain ASCII.
        QCOMPARE(userName, text.mid(33));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included
// here, after the class definition.
KM_TEST_MAIN(TestReadConfirmation)
#include "tst_readconfirmation.moc"
