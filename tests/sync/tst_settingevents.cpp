/*
 * Feeds setting events, as if read from the log, to a synchronizer and checks what they leave in
 * the database. A data row names a kind of event, settingEvent builds it on the header made by
 * logEvent, process applies it, and the test then counts rows and compares metas. Who sent the
 * event decides the outcome: a change by Bob is written to the history, while one read back from
 * this device is not written again. The old values in the entries come from the Space's data,
 * which init fills with known numbers.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBSpaceMeta.h"
#include "events/Event.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "support/TestMain.h"

namespace {

// 2030-06-10 12:00 UTC.
const qint64 s_SettingEventsNow = 1907409600000;

// The metas of the only entry of the type, as an entry keeps them (by
// type), as
// "type=value" separated by commas.
QString settingEventsMetas(CDBLogType::LogType type)
{
    // The query does not limit itself to one entry: with two entries of the type, their metas
    // would run together in one string. historyEntries therefore checks first that there is
    // exactly one.
    QStringList metas;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT m.Type, m.Value FROM tbl_logmeta m JOIN tbl_log l "
                                                      "ON l.ID = m.LogID WHERE l.Type = %1 ORDER BY m.ID")
                                           .arg(int(type)));
    // Returns a text that no expectation contains, so a failing query cannot pass for an entry
    // without metas.
    if (!query.execute())
        return QStringLiteral("<query failed>");
    while (query.next())
        metas << QStringLiteral("%1=%2").arg(query.value(0).toInt()).arg(query.value(1).toULongLong());
    return metas.join(QLatin1Char(','));
}

// Tests compare this count before and after processing instead of with a fixed number, because
// setting up the Space and its members may leave entries too.
int settingEventsEntries(const QString &where = QString())
{
    return CDBFixture::count(QStringLiteral("tbl_log"), where);
}

} // namespace

class TestSettingEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    // Is given bare pointers to the Space and the task, so both have to outlive it.
    std::unique_ptr<CSynchronizer> m_Synchronizer;
    CSpaceFixture::Member m_Me;
    CSpaceFixture::Member m_Bob;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // A setting event read from the log, sent by Bob (or this device).
    CEvent logEvent(CEventType::EventType type, bool own = false) const
    {
        CEvent ev(type);
        ev.m_Header.initHeader(spaceID());
        // The sender is recognised by the ID of a device, not by the name set below. The first
        // device of the member is used, so a member without devices would leave the event without
        // a sender; init checks this for Bob.
        ev.setUserGlobalID((own ? m_Me : m_Bob).deviceGlobalIDs.value(0).toLatin1());
        ev.setUserName(own ? m_Fixture->userName() : QStringLiteral("bob"));
        ev.setEventTimeStamp(QDateTime(QDate(2030, 6, 10), QTime(11, 30), Qt::UTC));
        // The log origin together with this device's own ID is what makes an event an own
        // read-back, which ownReadBackWritesNothing verifies before relying on it.
        ev.m_Header.setEventOrigin(CEventType::EO_Log);
        return ev;
    }

    // Picks the event by the words in kind. A text that matches none of the tests ends up as the
    // join mode event at the bottom, so a new kind needs its own branch above that.
    CEvent settingEvent(const QString &kind, bool own = false) const
    {
        if (kind == QLatin1String("web access")) {
            CEvent ev = logEvent(CEventType::ET_SetWebAccess, own);
            ev.m_SetWebAccessEvent.setWebAccess(2);
            return ev;
        }
        if (kind.startsWith(QLatin1String("read confirmation"))) {
            CEvent ev = logEvent(CEventType::ET_SetReadConfirmation, own);
            // A reference into the event, so the setters below change ev itself.
            CSetReadConfirmationEvent &view = ev.m_SetReadConfirmationEvent;
            // The three variants share one branch and differ in their last word: "disabled" sets
            // the flag, "enabled" adds a start time, and "changed" does neither.
            view.setDisabled(kind.endsWith(QLatin1String("disabled")));
            // One day in milliseconds; init gives the Space one hour, 3600000, as the old value.
            view.setMaxAge(86400000);
            view.setMode(2);
            // The start time is the only difference between the "enabled" and the "changed" event,
            // so it alone decides which type of entry is written. "disabled" does not end in
            // "enabled" and is not caught here.
            if (kind.endsWith(QLatin1String("enabled")))
                view.setStartTime(QDateTime(QDate(2030, 6, 1), QTime(0, 0), Qt::UTC));
            return ev;
        }
        if (kind == QLatin1String("data retention")) {
            CEvent ev = logEvent(CEventType::ET_SetDataRetention, own);
            CSetDataRetentionEvent &view = ev.m_SetDataRetentionEvent;
            view.setDataRetentionType(1);
            view.setDataRetentionPeriod(24);
            view.setDataRetentionAutoTrash(true);
            view.setDataRetentionDeleteGuard(true);
            return ev;
        }
        if (kind == QLatin1String("trash clean-up")) {
            CEvent ev = logEvent(CEventType::ET_SetAutomaticTrashCleanup, own);
            ev.m_SetAutomaticTrashCleanupEvent.setTrashExpiry(30);
            return ev;
        }
        // The remaining kind, "join mode", has no test of its own.
        CEvent ev = logEvent(CEventType::ET_SetDefaultJoinMode, own);
        ev.m_SetDefaultJoinModeEvent.setDefaultJoinMode(2);
        return ev;
    }

private slots:
    // Runs before each data row, so each event meets a fresh log and the same old values.
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock(s_SettingEventsNow));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Settings"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Me = m_Fixture->localMember(spaceID());
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.rights = 0x7FF;
        // One device with default options. Bob needs it because logEvent takes the sender from his
        // first device, and the history entry names that device as well.
        bob.devices << CSpaceFixture::DeviceOptions();
        m_Bob = m_Fixture->addMember(spaceID(), bob);
        QVERIFY(!m_Bob.deviceGlobalIDs.isEmpty());
        // A probe takes the place of the Space's own synchronizer task, so the test decides
        // whether it is runnable and calls process directly.
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, spaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Synchronizer.reset(new CSynchronizer(m_Space.data(), m_Task.get()));
        // The Space's current values, named in the entries as the old ones.
        CSpacePrivate &data = CSpaceTestAccess::data(*m_Space);
        // Written straight into the data, without the setters. The numbers differ from those in
        // settingEvent, 3600000 against 86400000, 12 against 24 and 14 against 30, so an entry
        // that mixed up old and new would be noticed.
        data.m_ReadConfirmationMaxAge = 3600000;
        data.m_ReadConfirmationMode = CSpace::RM_Automatic;
        data.m_DataRetentionPeriod = 12;
        data.m_TrashExpiry = -14;
    }

    // Releases in the reverse order of init: the synchronizer goes before the task and the Space
    // it points to, and the clock goes last.
    void cleanup()
    {
        m_Synchronizer.reset();
        m_Task.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // Each event leaves one entry of its type, by Bob, with the old and the
    // new values; the setting itself is not changed here.
    void historyEntries_data()
    {
        // The expected metas are put together from the enum values, so they stay right if the meta
        // types are renumbered. Their order matters, since the text is compared as a whole.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("logType");
        QTest::addColumn<QString>("metas");
        // The old value is the Space's default web access, which init leaves alone; the new one is
        // the 2 from settingEvent.
        const QString webAccess = QStringLiteral("%1=%2,%3=2")
                                      .arg(int(CDBLogMetaType::LMT_WebAccess))
                                      .arg(int(CSpace::WA_Default))
                                      .arg(int(CDBLogMetaType::LMT_NewWebAccess));
        QTest::newRow("web access") << "web access" << int(CDBLogType::LT_WebAccessChanged) << webAccess;
        // Old and new maximum age, then old and new mode. The enabled and the changed row share
        // this text and differ only in the type of the entry.
        const QString readConfirmation = QStringLiteral("%1=3600000,%2=86400000,%3=%4,%5=2")
                                             .arg(int(CDBLogMetaType::LMT_ReadConfirmationMaxAge))
                                             .arg(int(CDBLogMetaType::LMT_ReadConfirmationNewMaxAge))
                                             .arg(int(CDBLogMetaType::LMT_ReadConfirmationMode))
                                             .arg(int(CSpace::RM_Automatic))
                                             .arg(int(CDBLogMetaType::LMT_ReadConfirmationNewMode));
        QTest::newRow("read confirmations enabled")
            << "read confirmation enabled" << int(CDBLogType::LT_ReadConfirmationsEnabled) << readConfirmation;
        QTest::newRow("read confirmations changed")
            << "read confirmation changed" << int(CDBLogType::LT_ReadConfirmationsChanged) << readConfirmation;
        QTest::newRow("read confirmations disabled")
            << "read confirmation disabled" << int(CDBLogType::LT_ReadConfirmationsDisabled) << QString();
        // The period and the auto-trash setting appear as old and new, 12 to 24 and 0 to 1. The
        // delete guard and the type appear once, with the 1 that the event carries.
        QTest::newRow("data retention") << "data retention" << int(CDBLogType::LT_DataRetentionChanged)
                                        << QStringLiteral("%1=12,%2=24,%3=0,%4=1,%5=1,%6=1")
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionPeriod))
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionNewPeriod))
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionAutoTrash))
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionNewAutoTrash))
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionDeleteGuard))
                                               .arg(int(CDBLogMetaType::LMT_DataRetentionType));
        // The shared interval is stored negative; the entry holds the days.
        QTest::newRow("trash clean-up") << "trash clean-up" << int(CDBLogType::LT_AutomaticTrashCleanupChanged)
                                        << QStringLiteral("%1=14,%2=30")
                                               .arg(int(CDBLogMetaType::LMT_AutomaticTrashCleanupInterval))
                                               .arg(int(CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval));
        // "None" is recorded as 0.
        QTest::newRow("default join mode, none before")
            << "join mode" << int(CDBLogType::LT_DefaultJoinModeChanged)
            << QStringLiteral("%1=0,%2=2")
                   .arg(int(CDBLogMetaType::LMT_DefaultJoinMode))
                   .arg(int(CDBLogMetaType::LMT_NewDefaultJoinMode));
    }

    void historyEntries()
    {
        QFETCH(QString, kind);
        QFETCH(int, logType);
        QFETCH(QString, metas);
        // The join mode row expects 0 as its old value, so the Space must start without a default
        // mode.
        QCOMPARE(m_Space->getDefaultJoinMode(), CSpace::JM_None);
        const CSpace::WebAccess webAccessBefore = m_Space->getWebAccess();
        const int entriesBefore = settingEventsEntries();
        CEvent ev = settingEvent(kind);
        // process reports success through its return value and through m_Status; tests check both,
        // since the status also names the kind of failure.
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // Counts the whole log, so an additional entry of any other type would be caught here.
        QCOMPARE(settingEventsEntries(), entriesBefore + 1);
        // The entry must name Bob's user, device and address, not those of the local member. The
        // flag is tested with a mask, so other flags may be set beside it.
        QCOMPARE(settingEventsEntries(QStringLiteral("Type = %1 AND SpaceID = %2 AND UserID = %3 AND DeviceID = %4 "
                                                     "AND AddressID = %5 AND (Flags & %6) != 0")
                                          .arg(logType)
                                          .arg(spaceID())
                                          .arg(m_Bob.userID)
                                          .arg(m_Bob.deviceIDs.value(0))
                                          .arg(m_Bob.addressID)
                                          .arg(int(CDBLogFlags::LF_Synchronized))),
            1);
        QCOMPARE(settingEventsMetas(CDBLogType::LogType(logType)), metas);
        // These checks run for every kind, not only for the one that belongs to the setting, so an
        // event that touched another of these values would show up too.
        QCOMPARE(m_Space->getDefaultJoinMode(), CSpace::JM_None);
        QCOMPARE(m_Space->getWebAccess(), webAccessBefore);
        QCOMPARE(m_Space->getDataRetentionPeriod(), quint32(12));
        QCOMPARE(m_Space->getTrashExpiryValue(), -14);
    }

    // The change was recorded when this device made it.
    void ownReadBackWritesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        // The kind doubles as the name of the row. One variant of the read confirmation event is
        // enough here, because all three are built in the same branch of settingEvent.
        for (const char *kind : {"web access", "read confirmation enabled", "data retention", "trash clean-up", "join mode"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void ownReadBackWritesNothing()
    {
        QFETCH(QString, kind);
        const int entriesBefore = settingEventsEntries();
        CEvent ev = settingEvent(kind, true);
        // Checks the set-up: if the event did not count as an own read-back, an unchanged log
        // would have a different cause from the one tested.
        QVERIFY(ev.m_Header.isOwnReadBackEvent(spaceID()));
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The event is still processed successfully; it merely adds no entry of any type.
        QCOMPARE(settingEventsEntries(), entriesBefore);
    }

    // The entry cannot be written: Error, so the task keeps the event; the
    // same event succeeds once the database takes it.
    void failedEntryIsAnError()
    {
        // RAISE(ABORT) makes the insert fail and undoes what the statement did. A TEMP trigger
        // exists only on the connection that created it, so this works because process writes
        // through that same connection.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TEMP TRIGGER settingevents_refuse BEFORE INSERT ON tbl_log "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"))
                    .execute());
        CEvent ev = settingEvent(QStringLiteral("web access"));
        {
            // The capture ends with this block, so the later successful attempt is not part of it.
            CLogCapture log;
            QVERIFY(!m_Synchronizer->process(ev));
            QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Error);
            // The failed write also trips an assertion in the code under test. The capture
            // collects its condition, whose text is "ok".
            QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        }
        // Nothing may be left behind by the failed attempt, or the repeated event would lead to
        // two entries.
        QCOMPARE(settingEventsEntries(QStringLiteral("Type = %1").arg(int(CDBLogType::LT_WebAccessChanged))), 0);
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER settingevents_refuse")).execute());
        // Built anew with the same content, so the second attempt does not depend on anything the
        // first one did to its event.
        CEvent again = settingEvent(QStringLiteral("web access"));
        QVERIFY(m_Synchronizer->process(again));
        QCOMPARE(settingEventsEntries(QStringLiteral("Type = %1").arg(int(CDBLogType::LT_WebAccessChanged))), 1);
    }

    void spaceMetaData()
    {
        // Counts the rows with this name in this Space, and only those of the Global type, so an
        // entry stored under another type would not count.
        const auto stored = [this](const QString &name) {
            return CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                QStringLiteral("SpaceID = %1 AND SpaceMetaName = '%2' AND Type = %3")
                    .arg(spaceID())
                    .arg(name)
                    .arg(int(CDBSpaceMetaType::Global)));
        };
        CEvent created = logEvent(CEventType::ET_SetSpaceMetaData);
        // The created and deleted flags decide what is done with the name and value; the event
        // type is the same in all three parts of the test.
        created.m_SetSpaceMetaDataEvent.setMetaCreated(true);
        created.m_SetSpaceMetaDataEvent.setSpaceMetaData(QStringLiteral("colour"), QStringLiteral("teal"));
        QVERIFY(m_Synchronizer->process(created));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(stored(QStringLiteral("colour")), 1);
        // Starts as false, so the check after the lookup passes only if the lookup itself reported
        // success.
        bool ok = false;
        QCOMPARE(CDBSpaceMeta::getEntryByName(spaceID(), QStringLiteral("colour"), &ok).getMetaValue(), QStringLiteral("teal"));
        QVERIFY(ok);

        // Neither created nor deleted: nothing changes.
        CEvent neither = logEvent(CEventType::ET_SetSpaceMetaData);
        // Another value than the stored one: if the event were applied after all, the lookup below
        // would return "red" and not "teal".
        neither.m_SetSpaceMetaDataEvent.setSpaceMetaData(QStringLiteral("colour"), QStringLiteral("red"));
        QVERIFY(m_Synchronizer->process(neither));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBSpaceMeta::getEntryByName(spaceID(), QStringLiteral("colour"), &ok).getMetaValue(), QStringLiteral("teal"));

        CEvent deleted = logEvent(CEventType::ET_SetSpaceMetaData);
        deleted.m_SetSpaceMetaDataEvent.setMetaDeleted(true);
        // The name is enough to find the entry to delete; no value is passed.
        deleted.m_SetSpaceMetaDataEvent.setSpaceMetaData(QStringLiteral("colour"), QString());
        QVERIFY(m_Synchronizer->process(deleted));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(stored(QStringLiteral("colour")), 0);
        // Applied without an event of its own.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    // Read back from the log, this device's own limit deletes the versions
    // beyond it in the whole Space; another member's only sets the count.
    void serverVersionCount_data()
    {
        // The deleting column holds the number of versions expected to be marked in the whole
        // Space, not per file.
        QTest::addColumn<bool>("own");
        QTest::addColumn<int>("deleting");
        QTest::newRow("own read-back") << true << 4;
        QTest::newRow("another member") << false << 0;
    }

    void serverVersionCount()
    {
        QFETCH(bool, own);
        QFETCH(int, deleting);
        // A limit below "all" is refused under data retention.
        CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = 0;
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        // Both files get the same options, four versions each, so the limit of 2 set further down
        // leaves two to delete per file.
        CSpaceTreeBuilder::Options o;
        o.versions = 4;
        o.inFS = false;
        // One file in the root and one in a folder, to show that the limit reaches the whole
        // Space: 2 files x (4 - 2) versions = 4 in the row of the own event.
        const quint32 a = tree.file(QStringLiteral("/a.txt"), "content a", o);
        const quint32 b = tree.file(QStringLiteral("/docs/b.txt"), "content b", o);
        QVERIFY(a && b);
        CEvent ev = logEvent(CEventType::ET_SetServerVersionCount, own);
        ev.m_SetServerVersionCountEvent.setServerVersionCount(2);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // Holds for both rows: the new count is taken over whoever sent the event, and only the
        // marking of versions differs.
        QCOMPARE(m_Space->getServerVersionCount(), quint32(2));
        // DeleteInProgress: two of each file's four versions.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("(Flags & 128) != 0")), deleting);
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in this source file.
KM_TEST_MAIN(TestSettingEvents)
#include "tst_settingevents.moc"
