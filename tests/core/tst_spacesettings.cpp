/*
 * Exercises how a CSpace takes a shared setting, whether it is changed on this device, comes from
 * another member or is read back from the host, and what that leaves in memory, in tbl_space, in
 * the event queue and in the activity log. The tests get a Space from addSpace() on a fixture
 * rebuilt for every test run, and CFakeHostCalls records and answers the host calls. The second
 * argument of setSpaceSetting() picks the direction: true publishes a local change, false applies
 * a record from outside without publishing it. The helpers in the namespace build records with a
 * fixed time stamp and read back the one queued event and the one log entry. Functions ending in
 * _data supply the rows for the test of the same name.
 */
#include <QtTest>

#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/Task.h"
#include "core/TaskQueue.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBHost.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using SpaceSettingsMetas = QMap<int, quint64>;
// The notification bits the activity log adds to a stored entry.
constexpr int kSpaceSettingsNotificationFlags = 4 | 8 | 16;

// One fixed moment for all records, so that the time stamp of a log entry can be compared exactly
// with that of the setting that caused it.
const QDateTime kSpaceSettingsStamp = QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC);

// A record as another device made it.
CKMPv3SpaceSetting spaceSettingsBy(CKMPv3SpaceSetting setting, const QString &user, quint64 device)
{
    // The author is the pair of user name and device. authorTable() shows that both count: the own
    // name with another device's ID can be refused.
    setting.setUserName(user);
    setting.setDeviceID(device);
    setting.setTimeStamp(kSpaceSettingsStamp);
    return setting;
}

// A record as this device changes it: only the time stamp is set here, and user name and device
// stay as the factory function left them. The tests pass it with true as second argument of
// setSpaceSetting().
CKMPv3SpaceSetting spaceSettingsLocal(CKMPv3SpaceSetting setting)
{
    setting.setTimeStamp(kSpaceSettingsStamp);
    return setting;
}

// Reads the table directly, so that a test can check the stored value apart from what the CSpace
// object holds in memory. The column name goes into the SQL text as it is, so pass only literal
// column names.
QVariant spaceSettingsColumn(quint32 spaceID, const char *column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = %2").arg(QLatin1String(column)).arg(spaceID));
}

// Gives a default-constructed event unless exactly one row is queued. With none or two, the type
// and value checks in the caller therefore do not see a real event, and no separate count is
// needed there.
CEvent spaceSettingsQueuedEvent()
{
    CEvent event;
    if (CDBFixture::count(QStringLiteral("tbl_eventout")) == 1)
        event.loadEvent(sqlScalar(QStringLiteral("SELECT Event FROM tbl_eventout")).toByteArray());
    return event;
}

// Follows the same rule as spaceSettingsQueuedEvent(): exactly one row in tbl_log, or a
// default-constructed entry.
CDBLog spaceSettingsOnlyEntry()
{
    if (CDBFixture::count(QStringLiteral("tbl_log")) != 1)
        return CDBLog();
    return CDBLog::getEntryByID(sqlScalar(QStringLiteral("SELECT ID FROM tbl_log")).toUInt(), true);
}

// Keyed by meta type, so that comparisons do not depend on the order of the metas. If a type
// occurred twice, only its last value would remain.
SpaceSettingsMetas spaceSettingsMetas(const CDBLog &entry)
{
    SpaceSettingsMetas metas;
    for (const CDBLogMeta &meta : entry.getMetas())
        metas.insert(int(meta.getType()), meta.getValue());
    return metas;
}

// The record as the server lists it: its XML encrypted with the Space key.
ATransfer::CSpaceMetaData spaceSettingsOnServer(const CKMPv3SpaceSetting &setting, const CKeyAES &key)
{
    // The record itself gets no author. Name and device have to be put into the setting with
    // spaceSettingsBy() before it comes here, because the XML is made from the setting as it is at
    // this point.
    ATransfer::CSpaceMetaData record;
    record.mGid = setting.getID();
    record.mType = CKMPv3SpaceMeta::SpaceSettings;
    record.mMetaID = 3;
    record.mModified = kSpaceSettingsStamp;
    CSAESWrapper::encryptWithKey([] { return true; }, 2, CSAES::CryptType(0), setting.toXML(), key, &record.mData);
    return record;
}

} // namespace

// QtTest runs the private slots as tests, with init() and cleanup() around each data row. The
// helpers stay outside the slots section so that they are not run as tests.
class TestSpaceSettings : public QObject
{
    Q_OBJECT

private:
    // Created before the fixture and released after it, so that the fixture spends its whole life
    // under the fake clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // The agent type found by init(). The settings object is shared by all tests, and
    // webAccessOffOnWebPortalAgentMovesPhase() changes this value, so cleanup() writes it back.
    QString m_PreviousAgentType;

    // The columns are raw tbl_space values, such as {"TrashExpiry", 30}, and let a test start from
    // a stored state without going through the setters. The result can be null, so callers check
    // it before use. The version matters to checkAndUpdateGates(), where 3.6.1 and 3.6.2 give
    // different results.
    QSharedPointer<CSpace> addSpace(const QVariantMap &columns = {}, CSpace::Phase phase = CSpace::P_ACTIVE,
        const QString &version = QStringLiteral("3.7.5"))
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Shared");
        options.columns = columns;
        options.phase = phase;
        options.hostServerVersion = version;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space) {
            space->setEnabled(true);
            // The fixture's entry carries the host's URL; only the version changes.
            CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
            host.setServerVersion(version);
            m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
        }
        return space;
    }

    // Values placed straight into the Space's private data should be set after this call, as
    // checkAndUpdateAppliesThreeKinds() does with the statistics time, because adding a member
    // reloads the Space.
    CSpaceFixture::Member addMember(const QSharedPointer<CSpace> &space, const QString &name, quint32 rights)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.rights = rights;
        // One device with default options is enough: serverVersionCountAuthors() takes the first
        // device's global ID as the author of an event.
        options.devices << CSpaceFixture::DeviceOptions();
        return m_Fixture->addMember(space->getSpaceID(), options);
    }

    // Together with the fixture's user name, this ID marks a record as made by this very device.
    static quint64 regDevice() { return CKernel::sRegServer()->getRegServerDeviceID(); }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
        // Registration lets QSignalSpy and queued connections copy the type when it appears as a
        // signal argument.
        qRegisterMetaType<CKMPv3SpaceSetting>();
        // A web-portal agent is a daemon; a plain client stays one through
        // the agent type.
        CKernel::sSettings()->setIsDaemon();
    }

    void init()
    {
        // Called only for its effect, before the fixture and its Spaces exist; the result is not
        // needed.
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_PreviousAgentType = CKernel::sSettings()->getSettingAsString(CSetting::AGENT_TYPE);
    }

    // QtTest calls this after a failed test too, so the agent type does not leak into the next
    // one. The setting is written back while the fixture still exists, and the clock goes last
    // because it was created first.
    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::AGENT_TYPE, m_PreviousAgentType);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Value forms ------------------------------------------------------------

    void valueForms_data()
    {
        // Numbers may come as a number or as text, but the whole text has to be one: "30" passes
        // and "30d" does not. The sign depends on the setting: "-1" is refused for web access, yet
        // it is a valid join mode, standing for none.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("valid");
        QTest::newRow("web access number") << "webAccessEnabled" << QVariant(2u) << true;
        QTest::newRow("web access text") << "webAccessEnabled" << QVariant("1") << true;
        QTest::newRow("web access no number") << "webAccessEnabled" << QVariant("on") << false;
        QTest::newRow("web access negative") << "webAccessEnabled" << QVariant("-1") << false;
        QTest::newRow("trash number") << "automaticTrashCleanupEnabled" << QVariant("30") << true;
        QTest::newRow("trash no number") << "automaticTrashCleanupEnabled" << QVariant("30d") << false;
        QTest::newRow("join mode 3") << "defaultJoinMode" << QVariant("3") << true;
        QTest::newRow("join mode none") << "defaultJoinMode" << QVariant("-1") << true;
        QTest::newRow("join mode no number") << "defaultJoinMode" << QVariant("x") << false;
        // A complete map. Each bad row below starts from a copy and breaks a single entry, so that
        // the refusal can only come from that entry.
        const QVariantMap readConfirmations {{"enabled", "true"}, {"maxAge", "86400000"}, {"mode", "1"},
            {"startTime", "1800000000000"}};
        QTest::newRow("read confirmations") << "readConfirmationEnabled" << QVariant(readConfirmations) << true;
        QVariantMap noMode = readConfirmations;
        noMode.remove(QStringLiteral("mode"));
        QTest::newRow("read confirmations without mode") << "readConfirmationEnabled" << QVariant(noMode) << false;
        QVariantMap badAge = readConfirmations;
        badAge.insert(QStringLiteral("maxAge"), QStringLiteral("soon"));
        QTest::newRow("read confirmations bad age") << "readConfirmationEnabled" << QVariant(badAge) << false;
        // A bare "true" is refused even though the setting can be switched on, because this
        // setting is only accepted as a map. The empty map in the next row has the right form but
        // none of the entries.
        QTest::newRow("read confirmations no map") << "readConfirmationEnabled" << QVariant("true") << false;
        QTest::newRow("read confirmations empty map") << "readConfirmationEnabled" << QVariant(QVariantMap()) << false;
        // The retention map is tested the same way: one copy gets a period that is no number,
        // another loses its type. The plain number 12 fails for not being a map.
        const QVariantMap retention {{"autoTrash", "false"}, {"deleteGuard", "true"}, {"type", "1"}, {"period", "12"}};
        QTest::newRow("retention") << "dataRetentionEnabled" << QVariant(retention) << true;
        QVariantMap badPeriod = retention;
        badPeriod.insert(QStringLiteral("period"), QStringLiteral("a year"));
        QTest::newRow("retention bad period") << "dataRetentionEnabled" << QVariant(badPeriod) << false;
        QVariantMap noType = retention;
        noType.remove(QStringLiteral("type"));
        QTest::newRow("retention without type") << "dataRetentionEnabled" << QVariant(noType) << false;
        QTest::newRow("retention no map") << "dataRetentionEnabled" << QVariant(12) << false;
    }

    // A refused value shows up twice: the call returns false, and exactly one assertion with the
    // condition "ok" is logged. Neither outcome may lead to a host call, since the record counts
    // as coming from outside.
    void valueForms()
    {
        QFETCH(QString, id);
        QFETCH(QVariant, value);
        QFETCH(bool, valid);
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        CKMPv3SpaceSetting setting;
        setting.setID(id);
        setting.setValue(value);
        // The author is this user on this device, so the outcome depends on the value alone and
        // not on the author's rights.
        setting = spaceSettingsBy(setting, m_Fixture->userName(), regDevice());
        // Created after the Space is set up, so that it holds only what setSpaceSetting() logs.
        CLogCapture log;
        QCOMPARE(space->setSpaceSetting(setting, false, {}), valid);
        QCOMPARE(log.assertConditions(), valid ? QStringList() : QStringList {"ok"});
        QVERIFY(fake.journal().isEmpty());
    }

    // One assertion guards both cases. The first setting has a valid value but an unknown ID, the
    // second a known ID but no value, so each breaks a different half of the condition and the
    // same text is logged twice.
    void unknownOrEmptySettingIsRefused()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CKMPv3SpaceSetting unknown;
        unknown.setID(QStringLiteral("colour"));
        unknown.setValue(QStringLiteral("teal"));
        CKMPv3SpaceSetting empty = CKMPv3SpaceSetting::webAccessEnabled(1);
        // A default QVariant is invalid, which is not the same as a valid variant holding an empty
        // string.
        empty.setValue(QVariant());
        CLogCapture log;
        QVERIFY(!space->setSpaceSetting(unknown, true, {}));
        QVERIFY(!space->setSpaceSetting(empty, true, {}));
        const QString condition
            = QStringLiteral("setting.value.isValid() && CKMPv3SpaceSetting::isKnownSetting(setting.id)");
        QCOMPARE(log.assertConditions(), (QStringList {condition, condition}));
    }

    // ---- Local changes -------------------------------------------------------------

    void localWebAccessPublishesStoresAndRaisesEvent()
    {
        // Follows a local change all the way: one putMeta to the host, the new value in memory and
        // in tbl_space, one signal, one queued event and one log entry.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        QSignalSpy changed(space.data(), &CSpace::spaceSettingsChanged);
        QVERIFY(space->setSpaceSetting(spaceSettingsLocal(CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Disabled)),
            true, {}));
        QCOMPARE(fake.callNames(), QStringList {"putMeta"});
        // For putMeta the record kind is argument 6, as it is for getMeta in
        // checkAndUpdateGates(). For optMeta it is argument 3, see switchingReadConfirmationsOn().
        QCOMPARE(fake.journal().first().args.at(6).toInt(), int(CKMPv3SpaceMeta::SpaceSettings));
        QCOMPARE(space->getWebAccess(), CSpace::WA_Disabled);
        // Web access occupies the two Flags bits under the mask 0xC. Disabled is stored as 0x8,
        // although the log entry below shows the same state as 1; shifting that 1 into place would
        // give 0x4, so the column needs its own mapping.
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "Flags").toInt() & 0xC, 0x8);
        QCOMPARE(changed.count(), 1);

        CEvent event = spaceSettingsQueuedEvent();
        QCOMPARE(event.getEventType(), CEventType::ET_SetWebAccess);
        QCOMPARE(CSetWebAccessEvent(&event).getWebAccess(), unsigned(CSpace::WA_Disabled));
        QVERIFY(!CEventHeader(&event).getEventGroupGlobalID().isEmpty());
        const CDBLog entry = spaceSettingsOnlyEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_WebAccessChanged));
        // The event header carries the ID of the log entry, which ties the queued change to its
        // line in the activity log.
        QCOMPARE(CEventHeader(&event).getLogID(), entry.getID());
        // The entry takes its time from the setting and not from the moment it is written.
        QCOMPARE(entry.getTimestamp(), kSpaceSettingsStamp);
        QCOMPARE(spaceSettingsMetas(entry),
            (SpaceSettingsMetas {{CDBLogMetaType::LMT_WebAccess, 0}, {CDBLogMetaType::LMT_NewWebAccess, 1}}));

        // The same value again: nothing published, nothing written.
        fake.clearJournal();
        QVERIFY(space->setSpaceSetting(spaceSettingsLocal(CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Disabled)),
            true, {}));
        QVERIFY(fake.journal().isEmpty());
        // The count is still the one event from the first change.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 1);
    }

    void failedPublicationLeavesLocalState()
    {
        // Shows that publishing comes before storing. If the order were reversed, a failed putMeta
        // would leave this Space on JM_Virtual while the host knew nothing of it, and an event and
        // a log entry might already be on their way.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        fake.queueFailure(QStringLiteral("putMeta"));
        QVERIFY(!space->setSpaceSetting(spaceSettingsLocal(CKMPv3SpaceSetting::defaultJoinMode(CSpace::JM_Virtual)),
            true, {}));
        QCOMPARE(space->getDefaultJoinMode(), CSpace::JM_None);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void joiningSpacePublishesAndStoresWithoutEvent()
    {
        // While the Space is still being joined, the setting goes to the host and into tbl_space
        // as usual, but no event is queued and no log entry written. Compare
        // localWebAccessPublishesStoresAndRaisesEvent(), where the Space is active.
        QSharedPointer<CSpace> space = addSpace({}, CSpace::P_JOINING);
        QVERIFY(space);
        CFakeHostCalls fake;
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::defaultJoinMode(CSpace::JM_OfflineAvailable)), true, {}));
        QCOMPARE(fake.callNames(), QStringList {"putMeta"});
        QCOMPARE(space->getDefaultJoinMode(), CSpace::JM_OfflineAvailable);
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "DefaultJoinMode").toInt(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void defaultJoinModeEntryLogsNoneAsZero()
    {
        // No join mode is -1 as a setting value, but metas are unsigned 64-bit numbers, where -1
        // would turn into 18446744073709551615. The entry must therefore show the old value as 0,
        // and the new mode JM_Virtual as 3.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        QVERIFY(space->setSpaceSetting(spaceSettingsLocal(CKMPv3SpaceSetting::defaultJoinMode(CSpace::JM_Virtual)),
            true, {}));
        CEvent event = spaceSettingsQueuedEvent();
        QCOMPARE(CSetDefaultJoinModeEvent(&event).getDefaultJoinMode(), 3u);
        QCOMPARE(spaceSettingsMetas(spaceSettingsOnlyEntry()),
            (SpaceSettingsMetas {{CDBLogMetaType::LMT_DefaultJoinMode, 0}, {CDBLogMetaType::LMT_NewDefaultJoinMode, 3}}));
    }

    // ---- Read confirmations -----------------------------------------------------------

    void switchingReadConfirmationsOn()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(1790000000000, Qt::UTC);
        // The last argument, 7, is the remote ID that has to end up as the last read confirmation
        // ID in memory and in the table.
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::readConfirmationEnabled(true, 86400000, CSpace::RM_Manual, start)),
            true, COptional<quint64>(7)));
        // Switching on sends the options first and then adds the record, so a failure of the first
        // call stops everything, see readConfirmationOptionsFailing(). Switching off sends the
        // record first and the options second.
        QCOMPARE(fake.callNames(), (QStringList {"optMeta", "addMeta"}));
        const QVariantList options = fake.journal().first().args;
        // In the optMeta call, argument 3 is the record kind, 4 the on or off state, 5 the maximum
        // age and 6 the user name.
        QCOMPARE(options.at(3).toInt(), int(CKMPv3SpaceMeta::ReadConfirmations));
        QCOMPARE(options.at(4).toBool(), true);
        QCOMPARE(options.at(5).toLongLong(), 86400000LL);
        QCOMPARE(options.at(6).toString(), m_Fixture->userName());

        QVERIFY(space->isReadConfirmationEnabled());
        QCOMPARE(space->getReadConfirmationStartTime(), start);
        QCOMPARE(space->getReadConfirmationMaxAge(), 86400000LL);
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Manual);
        QCOMPARE(space->getLastReadConfirmationRemoteID(), quint64(7));
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "LastReadConfirmationRemoteID").toULongLong(), 7ULL);
        // The start time is stored in milliseconds and read as a double. Whole numbers up to 2^53
        // fit exactly, so 1790000000000 loses nothing.
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "ReadConfirmationStartTime").toDouble(), 1790000000000.0);
        QVERIFY(space->getKMPv3SpaceSetting(QStringLiteral("readConfirmationEnabled"), false));

        CEvent event = spaceSettingsQueuedEvent();
        CSetReadConfirmationEvent view(&event);
        QVERIFY(!view.isDisabled());
        QCOMPARE(view.getStartTime(), start);
        QCOMPARE(view.getMaxAge(), 86400000LL);
        const CDBLog entry = spaceSettingsOnlyEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_ReadConfirmationsEnabled));
        // The entry holds old and new values side by side. Read confirmations were off before, so
        // the old age and mode are 0; RM_Manual appears as 1.
        QCOMPARE(spaceSettingsMetas(entry),
            (SpaceSettingsMetas {{CDBLogMetaType::LMT_ReadConfirmationMaxAge, 0},
                {CDBLogMetaType::LMT_ReadConfirmationNewMaxAge, 86400000}, {CDBLogMetaType::LMT_ReadConfirmationMode, 0},
                {CDBLogMetaType::LMT_ReadConfirmationNewMode, 1}}));
    }

    void switchingReadConfirmationsOff()
    {
        // Starts with read confirmations already on: 0x40 is their bit in Flags, and the other
        // columns get values other than zero so that the test can see each of them being cleared.
        QSharedPointer<CSpace> space = addSpace({{"Flags", 0x40}, {"ReadConfirmationMaxAge", 1000},
            {"ReadConfirmationMode", 1}, {"ReadConfirmationStartTime", 1790000000000.0},
            {"LastReadConfirmationRemoteID", 5}});
        QVERIFY(space);
        QVERIFY(space->isReadConfirmationEnabled());
        CFakeHostCalls fake;
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::readConfirmationEnabled(false, 0, 0, QDateTime())), true, {}));
        QCOMPARE(fake.callNames(), (QStringList {"putMeta", "optMeta"}));
        QVERIFY(!space->isReadConfirmationEnabled());
        QVERIFY(space->getReadConfirmationStartTime().isNull());
        QCOMPARE(space->getReadConfirmationMaxAge(), 0LL);
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Automatic);
        // The remote ID drops from 5 to 0 although the call passed none, so switching off clears
        // it together with the other values.
        QCOMPARE(space->getLastReadConfirmationRemoteID(), quint64(0));
        const quint32 id = space->getSpaceID();
        QCOMPARE(spaceSettingsColumn(id, "Flags").toInt() & 0x40, 0);
        QCOMPARE(spaceSettingsColumn(id, "ReadConfirmationMaxAge").toLongLong(), 0LL);
        QCOMPARE(spaceSettingsColumn(id, "ReadConfirmationMode").toInt(), 0);
        QCOMPARE(spaceSettingsColumn(id, "ReadConfirmationStartTime").toDouble(), 0.0);
        QCOMPARE(spaceSettingsColumn(id, "LastReadConfirmationRemoteID").toLongLong(), 0LL);

        const CDBLog entry = spaceSettingsOnlyEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_ReadConfirmationsDisabled));
        // A switch-off entry carries no old or new values; its type says it all.
        QVERIFY(spaceSettingsMetas(entry).isEmpty());
        CEvent event = spaceSettingsQueuedEvent();
        QVERIFY(CSetReadConfirmationEvent(&event).isDisabled());
    }

    void readConfirmationOptionsFailing()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        fake.queueFailure(QStringLiteral("optMeta"));
        QVERIFY(!space->setSpaceSetting(spaceSettingsLocal(CKMPv3SpaceSetting::readConfirmationEnabled(
                                            true, 1000, 0, QDateTime())),
            true, {}));
        // Switching on asks for the options first: nothing else happened.
        QCOMPARE(fake.callNames(), QStringList {"optMeta"});
        QVERIFY(!space->isReadConfirmationEnabled());
    }

    void remoteIDAloneIsAChange()
    {
        // The Space starts with remote ID 5. Sending the same options without a remote ID is no
        // change and raises no signal, so an empty optional is not treated as ID 0. Sending them
        // with 9 is a change, even though all the options are equal.
        QSharedPointer<CSpace> space = addSpace({{"Flags", 0x40}, {"ReadConfirmationMaxAge", 1000},
            {"LastReadConfirmationRemoteID", 5}});
        QVERIFY(space);
        CKMPv3SpaceSetting same = spaceSettingsBy(
            CKMPv3SpaceSetting::readConfirmationEnabled(true, 1000, 0, QDateTime()), m_Fixture->userName(), regDevice());
        QSignalSpy changed(space.data(), &CSpace::spaceSettingsChanged);
        QVERIFY(space->setSpaceSetting(same, false, {}));
        QCOMPARE(changed.count(), 0);
        QVERIFY(space->setSpaceSetting(same, false, COptional<quint64>(9)));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(space->getLastReadConfirmationRemoteID(), quint64(9));
    }

    // ---- Data retention -----------------------------------------------------------------

    void smallerPeriodWithOtherDeleteGuard()
    {
        // Starts with legal retention and a period of 24. A smaller period alone is accepted with
        // true but changes nothing.
        QSharedPointer<CSpace> space = addSpace({{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}});
        QVERIFY(space);
        CFakeHostCalls fake;
        // The same flags and a smaller period: no change.
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::dataRetentionEnabled(CSpace::DR_Legal, 12, false, false)), true, {}));
        QVERIFY(fake.journal().isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);

        // The delete guard differs now, so the setting is published and takes effect. The period
        // in it does not: the Space and its column keep 24, while the event and the log entry
        // carry the 12 from the setting and the entry also names the old 24.
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::dataRetentionEnabled(CSpace::DR_Legal, 12, false, true)), true, {}));
        QCOMPARE(fake.callNames(), QStringList {"putMeta"});
        QCOMPARE(space->getDataRetentionPeriod(), 24u);
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "DataRetentionPeriod").toUInt(), 24u);
        QVERIFY(space->isDataRetentionDeleteGuardEnabled());
        QVERIFY(!space->isDataRetentionAutoTrashEnabled());
        CEvent event = spaceSettingsQueuedEvent();
        QCOMPARE(CSetDataRetentionEvent(&event).getDataRetentionPeriod(), 12u);
        QVERIFY(CSetDataRetentionEvent(&event).isDataRetentionDeleteGuardEnabled());
        const SpaceSettingsMetas metas = spaceSettingsMetas(spaceSettingsOnlyEntry());
        // Only some of the metas are compared. QMap gives 0 for a key it does not hold, and all
        // four expected values are above 0, so an absent meta would still be noticed.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_DataRetentionNewPeriod), 12ULL);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_DataRetentionPeriod), 24ULL);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_DataRetentionType), 1ULL);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_DataRetentionDeleteGuard), 1ULL);
    }

    void noneAgainstLegalChangesNothing()
    {
        // A Space under legal retention does not go back to none. The longer period of 120 and
        // both flags in the same setting are dropped with it, and the call still returns true.
        QSharedPointer<CSpace> space = addSpace({{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}});
        QVERIFY(space);
        CFakeHostCalls fake;
        // Created after the Space is stored, so that the fixture's own statements are not counted.
        // Looking at the SQL also catches a write that puts back the same values, which comparing
        // the columns would not show.
        CDBStatementRecorder recorder;
        QVERIFY(space->setSpaceSetting(
            spaceSettingsLocal(CKMPv3SpaceSetting::dataRetentionEnabled(CSpace::DR_None, 120, true, true)), true, {}));
        QVERIFY(fake.journal().isEmpty());
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("INSERT")).isEmpty());
        QCOMPARE(space->getDataRetentionType(), CSpace::DR_Legal);
        QCOMPARE(space->getDataRetentionPeriod(), 24u);
    }

    void retentionAllowsOnlyAllVersions()
    {
        // With retention on, the number of versions kept on the server may only be the value for
        // all versions. That is -1 converted to quint32, which is 4294967295; the limit of 10 is
        // refused with an assertion.
        QSharedPointer<CSpace> space = addSpace({{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}});
        QVERIFY(space);
        QVERIFY(space->isDataRetentionEnabled());
        CLogCapture log;
        QVERIFY(!space->setServerVersionCount(10, true, nullptr));
        QCOMPARE(log.assertConditions(), QStringList {"!isDataRetentionEnabled() || (value == (quint32)-1L)"});
        QVERIFY(space->setServerVersionCount(4294967295u, true, nullptr));
        QCOMPARE(space->getServerVersionCount(), 4294967295u);
    }

    // ---- Trash interval ------------------------------------------------------------------

    void trashIntervalReceivedEqualKeepsSign()
    {
        // The sign in the TrashExpiry column tells where the interval came from: 30 is a local
        // value, -60 a shared one of 60. Receiving 30 when 30 is already set is no change, so the
        // sign stays positive. Receiving 60 stores -60, while getTrashExpiry() returns 60 and
        // reports it as shared.
        QSharedPointer<CSpace> space = addSpace({{"TrashExpiry", 30}});
        QVERIFY(space);
        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::automaticTrashCleanupEnabled(30), m_Fixture->userName(), 1), false, {}));
        // Starts as true, so the check below only passes if getTrashExpiry() really writes false.
        bool shared = true;
        QCOMPARE(space->getTrashExpiry(&shared), 30u);
        QVERIFY(!shared);
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "TrashExpiry").toInt(), 30);

        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::automaticTrashCleanupEnabled(60), m_Fixture->userName(), 1), false, {}));
        QCOMPARE(space->getTrashExpiry(&shared), 60u);
        QVERIFY(shared);
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "TrashExpiry").toInt(), -60);
    }

    // ---- Settings from outside ---------------------------------------------------------------

    void foreignSettingNeverPublishes()
    {
        // The author is the local user on another device. It is accepted here, but refused in
        // authorTable(), which first lowers this user's rights and makes other members creator and
        // owner.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(!space->settingsRetrievedFromServer());
        CFakeHostCalls fake;
        // No change at all still counts as retrieved.
        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Default), m_Fixture->userName(), 1), false, {}));
        QVERIFY(space->settingsRetrievedFromServer());
        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Enabled), m_Fixture->userName(), 1), false, {}));
        QCOMPARE(space->getWebAccess(), CSpace::WA_Enabled);
        QVERIFY(fake.journal().isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void authorTable_data()
    {
        // The author is a member's user name, except for the two "self" rows, which authorTable()
        // turns into the local user. The name "stranger" is not added to the Space at all.
        QTest::addColumn<QString>("author");
        QTest::addColumn<bool>("applied");
        QTest::newRow("administrator") << "admin" << true;
        QTest::newRow("creator") << "creator" << true;
        QTest::newRow("owner with 0x541") << "owner" << true;
        QTest::newRow("plain member") << "member" << false;
        QTest::newRow("kicked administrator") << "kicked" << false;
        QTest::newRow("non-member") << "stranger" << false;
        QTest::newRow("this device") << "self" << true;
        QTest::newRow("own name, other device") << "self-other-device" << false;
    }

    void authorTable()
    {
        QFETCH(QString, author);
        QFETCH(bool, applied);
        // The Space starts without an owner, so that the roles in the table come only from the
        // calls below. Owner and plain member get the same rights, 0x541, so only ownership
        // separates them. The kicked member has the administrator's 0x7FF, so only the status can
        // be the reason for the refusal.
        QSharedPointer<CSpace> space = addSpace({{"SpaceOwner", 0}});
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        CSpaceFixture::Member admin = addMember(space, QStringLiteral("admin"), 0x7FF);
        CSpaceFixture::Member creator = addMember(space, QStringLiteral("creator"), 0x001);
        CSpaceFixture::Member owner = addMember(space, QStringLiteral("owner"), 0x541);
        addMember(space, QStringLiteral("member"), 0x541);
        // Added directly through the fixture, because addMember() has no way to set a status.
        CSpaceFixture::MemberOptions kicked;
        kicked.userName = QStringLiteral("kicked");
        kicked.rights = 0x7FF;
        kicked.status = CSpaceUser::U_KICKED;
        m_Fixture->addMember(spaceID, kicked);
        QVERIFY(admin.userID && creator.userID && owner.userID);
        QVERIFY(space->setSpaceCreatorInDB(creator.userID));
        QVERIFY(space->setSpaceOwnerInDB(owner.userID, false));
        // The local user is a plain member here.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_user SET UserRights = 1 WHERE ID = %1")
                            .arg(m_Fixture->localMember(spaceID).userID)));
        // The rights were changed by SQL behind the back of the CSpace object, so it has to read
        // them again before they count.
        QVERIFY(space->reinitFromDB());

        QString name = author;
        quint64 device = 77;
        // Both "self" rows use the local user's name and differ only in the device: the first gets
        // this device's ID, the second that ID plus one. All other authors get 77.
        if (author.startsWith(QLatin1String("self"))) {
            name = m_Fixture->userName();
            device = author == QLatin1String("self") ? regDevice() : regDevice() + 1;
        }
        CLogCapture log;
        // An author without the right is not an error: the call returns true, the value stays as
        // it was and a log line tells that the setting was ignored. The settings still count as
        // retrieved.
        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::defaultJoinMode(CSpace::JM_Virtual), name, device), false, {}));
        QCOMPARE(space->getDefaultJoinMode(), applied ? CSpace::JM_Virtual : CSpace::JM_None);
        QCOMPARE(log.contains(QStringLiteral("Ignored a shared setting")), !applied);
        QVERIFY(space->settingsRetrievedFromServer());
    }

    void serverVersionCountAuthors_data()
    {
        // Applied and logged are separate columns because of the last row: a change that this
        // device made itself and now reads back is applied but gets no log entry.
        QTest::addColumn<QString>("author");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<bool>("logged");
        QTest::newRow("administrator") << "admin" << true << true;
        QTest::newRow("plain member") << "member" << false << false;
        QTest::newRow("own read-back") << "self" << true << false;
    }

    void serverVersionCountAuthors()
    {
        QFETCH(QString, author);
        QFETCH(bool, applied);
        QFETCH(bool, logged);
        // The stored count is 5 and the event brings 9. The owner is 0 here, and the updates below
        // also clear the creator and lower the local user's rights, so the "self" row can only be
        // accepted because the event comes from this device.
        QSharedPointer<CSpace> space = addSpace({{"SpaceOwner", 0}, {"ServerVersionCount", 5}});
        QVERIFY(space);
        const CSpaceFixture::Member admin = addMember(space, QStringLiteral("admin"), 0x7FF);
        const CSpaceFixture::Member member = addMember(space, QStringLiteral("member"), 0x541);
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_user SET UserRights = 1 WHERE ID = %1")
                            .arg(m_Fixture->localMember(space->getSpaceID()).userID)));
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_space SET SpaceCreator = 0 WHERE ID = %1").arg(space->getSpaceID())));
        QVERIFY(space->reinitFromDB());
        // The "self" row keeps this default. Events name their author by the global ID of a
        // device, not by user name as the settings records do.
        QString device = space->getLocalDeviceGlobalID();
        if (author == QLatin1String("admin"))
            device = admin.deviceGlobalIDs.first();
        else if (author == QLatin1String("member"))
            device = member.deviceGlobalIDs.first();

        CEvent event(CEventType::ET_SetServerVersionCount);
        // The wrappers work on the event they are given and do not stand alone, so values set
        // through them are in the event when it is passed on below.
        CEventHeader header(&event);
        header.setUserGlobalID(device.toLatin1());
        header.setEventTimeStamp(kSpaceSettingsStamp);
        header.setEventOrigin(CEventType::EO_Log);
        CSetServerVersionCountEvent(&event).setServerVersionCount(9);
        // With false and an event, this is the receiving side. As with settings, a refused author
        // still gives true, and only the unchanged count of 5 shows the refusal.
        QVERIFY(space->setServerVersionCount(9, false, &event));
        QCOMPARE(space->getServerVersionCount(), applied ? 9u : 5u);
        QCOMPARE(spaceSettingsColumn(space->getSpaceID(), "ServerVersionCount").toUInt(), applied ? 9u : 5u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), logged ? 1 : 0);
        if (logged) {
            const CDBLog entry = spaceSettingsOnlyEntry();
            // The notification bits, 4 + 8 + 16 = 28, are masked out, because only the remaining
            // flags matter here. A received change leaves LF_Synchronized; a local one leaves
            // LF_None, see localServerVersionCountQueuesEvent().
            QCOMPARE(int(entry.getFlags()) & ~kSpaceSettingsNotificationFlags, int(CDBLogFlags::LF_Synchronized));
            QCOMPARE(entry.getUserID(), admin.userID);
            QCOMPARE(spaceSettingsMetas(entry),
                (SpaceSettingsMetas {{CDBLogMetaType::LMT_SpaceMaxVersionsOnServer, 5},
                    {CDBLogMetaType::LMT_NewSpaceMaxVersionsOnServer, 9}}));
        }
        // A received change must not be queued again, or devices would keep sending it back and
        // forth.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    void localServerVersionCountQueuesEvent()
    {
        // The sending side passes true and no event. One event and one log entry result, linked by
        // the entry's ID, and setting 12 a second time adds nothing to the queue.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setServerVersionCount(12, true, nullptr));
        CEvent event = spaceSettingsQueuedEvent();
        QCOMPARE(event.getEventType(), CEventType::ET_SetServerVersionCount);
        QCOMPARE(CSetServerVersionCountEvent(&event).getServerVersionCount(), 12u);
        const CDBLog entry = spaceSettingsOnlyEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceMaxVersionsOnServerChanged));
        QCOMPARE(CEventHeader(&event).getLogID(), entry.getID());
        QCOMPARE(int(entry.getFlags()) & ~kSpaceSettingsNotificationFlags, int(CDBLogFlags::LF_None));
        QVERIFY(space->setServerVersionCount(12, true, nullptr));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 1);
        CLogCapture log;
        // A change is either sent from here or taken from a received event. Asking for both at
        // once is refused with an assertion.
        QVERIFY(!space->setServerVersionCount(13, true, &event));
        QCOMPARE(log.assertConditions(), QStringList {"!(sendEvent && event)"});
    }

    // ---- Reading back from the server ----------------------------------------------------------

    void checkAndUpdateGates_data()
    {
        // The phase travels as an int and is cast back in the test. An active Space asks the host
        // only when it is KMPv3 compatible, the host has at least 3.6.2 and the statistics are in,
        // while archived and joining Spaces do not need the statistics. The status bits 0x4 and
        // 0x400, or the deleted phase, stop it too.
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<bool>("statistics");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("asks");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << "3.7.5" << true << true << 0 << true;
        QTest::newRow("active without statistics") << int(CSpace::P_ACTIVE) << "3.7.5" << true << false << 0 << false;
        QTest::newRow("3.6.1") << int(CSpace::P_ACTIVE) << "3.6.1" << true << true << 0 << false;
        QTest::newRow("3.6.2") << int(CSpace::P_ACTIVE) << "3.6.2" << true << true << 0 << true;
        QTest::newRow("not KMPv3") << int(CSpace::P_ACTIVE) << "3.7.5" << false << true << 0 << false;
        QTest::newRow("archived without statistics") << int(CSpace::P_ARCHIVED) << "3.7.5" << true << false << 0 << true;
        QTest::newRow("init join") << int(CSpace::P_INIT_JOIN) << "3.7.5" << true << false << 0 << true;
        QTest::newRow("deleted") << int(CSpace::P_DELETED) << "3.7.5" << true << true << 0 << false;
        QTest::newRow("deleted on server") << int(CSpace::P_ACTIVE) << "3.7.5" << true << true << 0x4 << false;
        QTest::newRow("host missing") << int(CSpace::P_ACTIVE) << "3.7.5" << true << true << 0x400 << false;
    }

    void checkAndUpdateGates()
    {
        QFETCH(int, phase);
        QFETCH(QString, version);
        QFETCH(bool, kmpv3);
        QFETCH(bool, statistics);
        QFETCH(int, status);
        QFETCH(bool, asks);
        QSharedPointer<CSpace> space = addSpace({}, CSpace::Phase(phase), version);
        QVERIFY(space);
        // Writes the private data directly, so that each gate can be closed on its own without a
        // server reply. A set time of 1 counts as statistics received, 0 as not yet.
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_KMPv3Compatible = kmpv3;
        data.m_ServerStatistics.setSetTime(statistics ? 1 : 0);
        data.m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>(status);
        CFakeHostCalls fake;
        // Having nothing to ask is no failure, so the call returns true in every row.
        QVERIFY(space->checkAndUpdateSettings());
        QCOMPARE(fake.callNames(), asks ? QStringList {"getMeta"} : QStringList());
        if (asks) {
            const QVariantList args = fake.journal().first().args;
            QCOMPARE(args.at(0).toInt(), int(KMID::Space));
            QCOMPARE(args.at(1).toUInt(), space->getSpaceID());
            QCOMPARE(args.at(6).toInt(), int(CKMPv3SpaceMeta::SpaceSettings));
        }
        // Retrieved: after an answer, or with nothing to ask once the
        // statistics are in; never while the server may hold the answer.
        const bool retrieved = asks || (status == 0 && space->hasStatisticsRetrievedFromServer());
        // For "3.6.1" nothing is asked, but the status is 0 and the statistics are in, so the
        // settings count as retrieved. For "active without statistics" they do not, as the
        // question may still come. For "deleted on server" the status is 0x4, so they do not
        // either.
        QCOMPARE(space->settingsRetrievedFromServer(), retrieved);
    }

    void checkAndUpdateAppliesThreeKinds()
    {
        QSharedPointer<CSpace> space = addSpace({{"SpaceOwner", 0}, {"TrashExpiry", 7}});
        QVERIFY(space);
        const CSpaceFixture::Member admin = addMember(space, QStringLiteral("admin"), 0x7FF);
        QVERIFY(admin.userID);
        // After the member's reload: the statistics arrived.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        // The records have to be encrypted with this Space's own key, or none of them could be
        // read.
        const CKeyAES key = space->getSpaceKeyBytes();
        QList<ATransfer::CSpaceMetaData> records {
            spaceSettingsOnServer(spaceSettingsBy(CKMPv3SpaceSetting::webAccessEnabled(2), "admin", 1), key),
            spaceSettingsOnServer(
                spaceSettingsBy(CKMPv3SpaceSetting::dataRetentionEnabled(1, 12, true, false), "admin", 1), key),
            spaceSettingsOnServer(spaceSettingsBy(CKMPv3SpaceSetting::defaultJoinMode(2), "admin", 1), key),
            spaceSettingsOnServer(spaceSettingsBy(CKMPv3SpaceSetting::automaticTrashCleanupEnabled(90), "admin", 1), key),
        };
        // A copy of the web access record with data that cannot be decrypted. The call still
        // returns true and the readable records are applied, so one bad record does not spoil the
        // list.
        ATransfer::CSpaceMetaData garbage = records.first();
        garbage.mData = QByteArrayLiteral("not encrypted at all");
        records << garbage;
        CFakeHostCalls fake;
        fake.queueMetaReply(QStringLiteral("getMeta"), true, records);
        QVERIFY(space->checkAndUpdateSettings());
        QCOMPARE(space->getWebAccess(), CSpace::WA_Enabled);
        QCOMPARE(space->getDataRetentionType(), CSpace::DR_Legal);
        QCOMPARE(space->getDataRetentionPeriod(), 12u);
        QVERIFY(space->isDataRetentionAutoTrashEnabled());
        QCOMPARE(space->getDefaultJoinMode(), CSpace::JM_NonOfflineAvailable);
        // The trash record is not applied here.
        QCOMPARE(space->getTrashExpiry(nullptr), 7u);
        QVERIFY(space->settingsRetrievedFromServer());
        QCOMPARE(fake.callNames(), QStringList {"getMeta"});
    }

    void archivedFailures_data()
    {
        // For an archived Space, the error that says it is disabled counts as an answer, while
        // another error makes the call fail and leaves the settings unretrieved. An active Space
        // gets past that same error with true and counts as retrieved.
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("retrieved");
        QTest::newRow("archived, disabled") << int(CSpace::P_ARCHIVED) << int(ATransfer::eHostServerErrorSpaceDisabled)
                                            << true << true;
        QTest::newRow("archived, other") << int(CSpace::P_ARCHIVED)
                                         << int(ATransfer::eHostServerErrorSpaceDoesNotExist) << false << false;
        QTest::newRow("active, other") << int(CSpace::P_ACTIVE) << int(ATransfer::eHostServerErrorSpaceDoesNotExist)
                                       << true << true;
    }

    void archivedFailures()
    {
        QFETCH(int, phase);
        QFETCH(int, code);
        QFETCH(bool, result);
        QFETCH(bool, retrieved);
        QSharedPointer<CSpace> space = addSpace({}, CSpace::Phase(phase));
        QVERIFY(space);
        // Without statistics the active row would not ask the host at all, and the queued reply
        // would go unused.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        CFakeHostCalls fake;
        CFakeHostCalls::Reply reply;
        // The call fails but has a result: the transfer itself worked, with HTTP status 200, and
        // the host answered with an error code. This is not the same as an unreachable host.
        reply.ok = false;
        reply.hasResult = true;
        reply.result = ATransfer(true, ATransfer::eGetMeta, true, ATransfer::HostServerStatus(ATransfer::SpaceDisabledByOwner),
            ATransfer::HostServerErrorCode(code), QString(), ATransfer::eProtocolNoError, CHTTPImpl::CStatus(QNetworkReply::NoError, 200));
        fake.queue(QStringLiteral("getMeta"), reply);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QCOMPARE(space->checkAndUpdateSettings(), result);
        QCOMPARE(space->settingsRetrievedFromServer(), retrieved);
        // Every reply carries the flag SpaceDisabledByOwner, but the Space takes it over, and
        // signals a change, only when it is archived and the error code says disabled.
        const bool statusSet = phase == CSpace::P_ARCHIVED && code == ATransfer::eHostServerErrorSpaceDisabled;
        QCOMPARE(bool(space->getSpaceStatus(CSpace::SST_HostServer) & ATransfer::SpaceDisabledByOwner), statusSet);
        QCOMPARE(modified.count() > 0, statusSet);
    }

    void webAccessOffOnWebPortalAgentMovesPhase()
    {
        // On a web portal agent, a Space whose web access is switched off must not stay there. The
        // setting comes from outside, and instead of only being stored it moves the Space into a
        // phase that leaves it.
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::AGENT_TYPE, "webportal"));
        QVERIFY(settings->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, false));
        QVERIFY(settings->isWebportalAgent());
        CScopedTaskManager tasks;
        tasks->resetQueues();
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CTask *phaseTask = m_Fixture->manager()->getPhaseTask();
        QVERIFY(phaseTask);
        // Taken out of its queue first, so that finding it in a queue at the end proves that the
        // setting scheduled it.
        phaseTask->unschedule();
        CFakeHostCalls fake;
        QVERIFY(space->setSpaceSetting(
            spaceSettingsBy(CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Disabled), m_Fixture->userName(), 1),
            false, {}));
        QCOMPARE(space->getPhase(), CSpace::P_USER_LEFT_DELETE_DELINFS);
        QVERIFY(phaseTask->getCurrentScheduleInfo().getQueue() != nullptr);
    }

    void sharedSettingsMap()
    {
        // The map keeps one setting per ID. A second set with false does not replace the first
        // value, so 1 stays; with true it does, giving 2. Reading with true hands out the setting
        // and removes it, which is why the next read finds nothing.
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        const CKMPv3SpaceSetting first = CKMPv3SpaceSetting::webAccessEnabled(1);
        CKMPv3SpaceSetting second = CKMPv3SpaceSetting::webAccessEnabled(2);
        space->setKMPv3SpaceSetting(first, false, false);
        space->setKMPv3SpaceSetting(second, false, false);
        QCOMPARE(space->getKMPv3SpaceSetting(first.getID(), false)->getValue().toUInt(), 1u);
        space->setKMPv3SpaceSetting(second, true, false);
        QCOMPARE(space->getKMPv3SpaceSetting(first.getID(), true)->getValue().toUInt(), 2u);
        QVERIFY(!space->getKMPv3SpaceSetting(first.getID(), false));
        // Replaces the whole map, so passing an empty one clears it.
        space->setKMPV3SpaceSettings({{first.getID(), first}});
        QVERIFY(space->getKMPv3SpaceSetting(first.getID(), false));
        space->setKMPV3SpaceSettings({});
        QVERIFY(!space->getKMPv3SpaceSetting(first.getID(), false));
    }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so its generated
// meta-object code has to be included below; without it the program would not link.
KM_TEST_MAIN(TestSpaceSettings)
#include "tst_spacesettings.moc"
