/*
 * Checks how a CSpace stores, deletes and announces name/value pairs, and how it trades KMPv3
 * records with the server. Each test gets a new fixture with one Space and a fake clock, calls the
 * Space, and then looks at the traces left behind: the stored row, the queued event, the activity
 * log entry and the change signal. Server calls are answered by CFakeHostCalls, where a reply or
 * failure has to be queued before the call it is meant for, and whose journal shows what was sent.
 * The last tests follow the trash task's time and log position into the Space's statistics and the
 * database.
 */
#include <QtTest>

#include <QSignalSpy>

#include "core/KMPv3SpaceMeta.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/Space.h"
#include "core/SpaceStatistics.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBSpaceMeta.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "core/SwitchBoard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "transfer/KM2Protocol.h"
#include "support/TestMain.h"

namespace {

using MetaType = CDBSpaceMetaType::Type;

// refusedArguments spells this name out again in its SQL condition, so both have to change
// together, or its row count would be 0 for the wrong reason.
const QString kMetaValuesName = QStringLiteral("colour");
// The notification bits the activity log adds to a stored entry.
constexpr int kMetaValuesNotificationFlags = 4 | 8 | 16;

// The stored pair of a name: (type, value); (-2, "") when there is none.
QPair<int, QString> metaValuesRow(quint32 spaceID, const QString &name)
{
    // The deletion tests look at the first half only: -2 there means that the row is gone.
    const CDBSpaceMeta row = CDBSpaceMeta::getEntryByName(spaceID, name);
    if (row.isEmpty())
        return qMakePair(-2, QString());
    return qMakePair(int(row.getType()), row.getMetaValueString());
}

// The one queued event; an ET_EndOfStream event when there is not exactly one.
CEvent metaValuesQueuedEvent()
{
    CEvent event;
    // The query below has no condition, so it is meaningful only with a single row in the table.
    // With none or several, the caller gets the default event and its checks on type or content
    // fail.
    if (CDBFixture::count(QStringLiteral("tbl_eventout")) != 1)
        return event;
    event.loadEvent(sqlScalar(QStringLiteral("SELECT Event FROM tbl_eventout")).toByteArray());
    return event;
}

CDBLog metaValuesOnlyLogEntry()
{
    // Same rule as for the queued event: with no entry or more than one, an empty CDBLog is
    // returned instead of an arbitrary entry.
    if (CDBFixture::count(QStringLiteral("tbl_log")) != 1)
        return CDBLog();
    const unsigned id = sqlScalar(QStringLiteral("SELECT ID FROM tbl_log")).toUInt();
    return CDBLog::getEntryByID(id, true);
}

// An ET_SetSpaceMetaData event as read from the Space log.
CEvent metaValuesIncoming(const QString &deviceGlobalID, const QDateTime &time, const QString &name,
    const QString &value, bool deleted)
{
    CEvent event(CEventType::ET_SetSpaceMetaData);
    // The header and the view below hold no event of their own. They write through the pointer, so
    // all they set ends up in the event that is returned.
    CEventHeader header(&event);
    // This ID decides who the sender is, not the user name below: ownReadBackWritesNoEntry passes
    // the local device's ID, and the event counts as our own although it says "bob".
    header.setUserGlobalID(deviceGlobalID.toLatin1());
    header.setUserName(QStringLiteral("bob"));
    header.setEventTimeStamp(time);
    header.setEventOrigin(CEventType::EO_Log);
    CSetSpaceMetaDataEvent view(&event);
    view.setSpaceMetaData(name, value);
    // Sets one of the two marks, as a change is announced either as created or as deleted.
    if (deleted)
        view.setMetaDeleted(true);
    else
        view.setMetaCreated(true);
    return event;
}

// Plays the record a server sends back after storing. The modification time is what the trash
// tests look for, so they pass one that differs from the time in the record they send.
ATransfer::CSpaceMetaData metaValuesStored(qint64 modifiedMSecs)
{
    ATransfer::CSpaceMetaData stored;
    stored.mMetaID = 17;
    stored.mGid = QStringLiteral("SpaceTrashTask");
    stored.mModified = QDateTime::fromMSecsSinceEpoch(modifiedMSecs, Qt::UTC);
    stored.mCreated = stored.mModified;
    stored.mType = CKMPv3SpaceMeta::TaskSynchronizations;
    return stored;
}

// The log position is the value of the record, while the time is kept beside it as the
// modification time. setKMPV3TaskSynchronization takes its two statistics from these.
CKMPv3TaskSynchronization metaValuesTrashRecord(const QString &position, qint64 modifiedMSecs)
{
    CKMPv3TaskSynchronization record(CKMPv3TaskSynchronization::SpaceTrashTask, position);
    record.setMetaModified(QDateTime::fromMSecsSinceEpoch(modifiedMSecs, Qt::UTC));
    return record;
}

} // namespace

class TestSpaceMetaValues : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Valid from init() to cleanup(); spaceID() and addBob() depend on it.
    QSharedPointer<CSpace> m_Space;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Gives bob one device with default options, so first() on his device lists is the device that
    // his events come from.
    CSpaceFixture::Member addBob()
    {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        return m_Fixture->addMember(spaceID(), bob);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        // Called for its effect alone, before the clock and the fixture are made.
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        // A failed check in init() makes Qt Test skip the test function, so the tests may use
        // m_Space without looking at it first.
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Meta"));
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the Space before the fixture that made it,
        // and the clock last.
        m_Space.reset();
        m_Fixture.reset();
        m_Clock.reset();
    }

    void sameValueAndTypeWritesNothing()
    {
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Local, false, nullptr));
        // Spy and recorder start after the first write, so what they see belongs to the repeated
        // call alone. That call must still return true.
        QSignalSpy changed(m_Space.data(), &CSpace::spaceMetaDataChanged);
        CDBStatementRecorder recorder;
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Local, false, nullptr));
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("INSERT")).isEmpty());
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void typeRules_data()
    {
        QTest::addColumn<int>("oldType");
        QTest::addColumn<int>("newType");
        QTest::addColumn<QString>("newValue");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("storedType");
        QTest::addColumn<QString>("storedValue");
        QTest::addColumn<bool>("critical");
        // The one refused case: with an unchanged value, a Local pair may not take the place of a
        // Global one. Stored (Global, "teal") plus a call with (Local, "teal") gives false, a
        // critical line and the old row.
        QTest::newRow("Local over Global, same value") << int(CDBSpaceMetaType::Global) << int(CDBSpaceMetaType::Local)
                                                       << "teal" << false << int(CDBSpaceMetaType::Global) << "teal" << true;
        // The other direction is allowed, so a pair can become Global without a new value.
        QTest::newRow("Global over Local, same value") << int(CDBSpaceMetaType::Local) << int(CDBSpaceMetaType::Global)
                                                       << "teal" << true << int(CDBSpaceMetaType::Global) << "teal" << false;
        // Once the value differs, the type of the call wins in both directions: (Global, "teal")
        // becomes (Local, "plum") without complaint.
        QTest::newRow("Local over Global, new value") << int(CDBSpaceMetaType::Global) << int(CDBSpaceMetaType::Local)
                                                      << "plum" << true << int(CDBSpaceMetaType::Local) << "plum" << false;
        QTest::newRow("Global over Local, new value") << int(CDBSpaceMetaType::Local) << int(CDBSpaceMetaType::Global)
                                                      << "plum" << true << int(CDBSpaceMetaType::Global) << "plum" << false;
        QTest::newRow("Local, new value") << int(CDBSpaceMetaType::Local) << int(CDBSpaceMetaType::Local) << "plum"
                                          << true << int(CDBSpaceMetaType::Local) << "plum" << false;
    }

    void typeRules()
    {
        QFETCH(int, oldType);
        QFETCH(int, newType);
        QFETCH(QString, newValue);
        QFETCH(bool, result);
        QFETCH(int, storedType);
        QFETCH(QString, storedValue);
        QFETCH(bool, critical);
        // Stores the old pair before the spy and the log capture exist, so neither counts this
        // first write.
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), MetaType(oldType), false, nullptr));
        QSignalSpy changed(m_Space.data(), &CSpace::spaceMetaDataChanged);
        CLogCapture log;
        QCOMPARE(m_Space->setSpaceMetaData(kMetaValuesName, newValue, MetaType(newType), false, nullptr), result);
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName), qMakePair(storedType, storedValue));
        // Compared in both directions: the line must be there in the refused row and absent in the
        // others.
        QCOMPARE(log.contains(QStringLiteral("A space meta name/value pair of different type already exists")),
            critical);
        // The signal goes with the result, so a refused call must not announce a change.
        QCOMPARE(changed.count(), result ? 1 : 0);
        // Without an event nobody is logged.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void refusedArguments()
    {
        CEvent event = metaValuesIncoming(QStringLiteral("dev"), m_Clock->now(), kMetaValuesName,
            QStringLiteral("teal"), false);
        CLogCapture log;
        // Each of the five calls breaks one precondition, and the list below names the assertions
        // in the order of the calls.
        QVERIFY(!m_Space->setSpaceMetaData(QString(), QStringLiteral("teal"), CDBSpaceMetaType::Global, false, nullptr));
        QVERIFY(!m_Space->setSpaceMetaData(kMetaValuesName, QString(), CDBSpaceMetaType::Global, false, nullptr));
        // Sending an event and handing one in exclude each other: a change either starts here and
        // is sent, or it has arrived with an event.
        QVERIFY(!m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Global, true, &event));
        QVERIFY(!m_Space->deleteSpaceMetaData(QString(), false, nullptr));
        QVERIFY(!m_Space->deleteSpaceMetaData(kMetaValuesName, true, &event));
        QCOMPARE(log.assertConditions(),
            QStringList({"!metaName.isEmpty()", "!metaValue.isEmpty()", "!(sendEvent && event)",
                "!metaName.isEmpty()", "!(sendEvent && event)"}));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"), QStringLiteral("SpaceMetaName = 'colour'")), 0);
    }

    void localGlobalChangeQueuesEventWithEntry()
    {
        // Stored without sending, so the queue is still empty and metaValuesQueuedEvent() can
        // count on one event after the next call.
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Local, false, nullptr));
        QSignalSpy changed(m_Space.data(), &CSpace::spaceMetaDataChanged);
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("plum"), CDBSpaceMetaType::Global, true, nullptr));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().toUInt(), spaceID());

        CEvent event = metaValuesQueuedEvent();
        QCOMPARE(event.getEventType(), CEventType::ET_SetSpaceMetaData);
        CSetSpaceMetaDataEvent view(&event);
        QCOMPARE(view.getMetaName(), kMetaValuesName);
        QCOMPARE(view.getMetaValue(), QStringLiteral("plum"));
        // Created is also the mark for a changed pair. The name existed before, as "teal", and the
        // event still does not say more than "set".
        QVERIFY(view.isMetaCreated());
        QVERIFY(!view.isMetaDeleted());

        const CDBLog entry = metaValuesOnlyLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceMetaDataChanged));
        QCOMPARE(int(entry.getFlags()) & ~kMetaValuesNotificationFlags, int(CDBLogFlags::LF_None));
        // Event and log entry are tied together by the entry's ID in the header, and both carry
        // the same time.
        QCOMPARE(CEventHeader(&event).getLogID(), entry.getID());
        QCOMPARE(entry.getTimestamp(), CEventHeader(&event).getEventTimeStamp());
        const CSpaceFixture::Member local = m_Fixture->localMember(spaceID());
        // No event was handed in, so the entry names the local member and its device as the
        // author.
        QCOMPARE(entry.getUserID(), local.userID);
        QCOMPARE(entry.getDeviceID(), local.deviceIDs.first());
        QCOMPARE(entry.getAddressID(), local.addressID);
        // The details of a change are, by index, the name, the old value and the new value.
        QCOMPARE(entry.getDetail(0).getDetail(), kMetaValuesName);
        QCOMPARE(entry.getDetail(1).getDetail(), QStringLiteral("teal"));
        QCOMPARE(entry.getDetail(2).getDetail(), QStringLiteral("plum"));
    }

    void localChangeOfLocalPairRaisesNoEvent()
    {
        // Asks for an event, but Local pairs are not shared with other members, so neither an
        // event nor a log entry may appear.
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Local, true, nullptr));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void foreignEventWritesSynchronizedEntry()
    {
        // Bob must be a member before his event is applied, because the sender is looked up by
        // device. The test after this one shows the refusal when that lookup fails.
        const CSpaceFixture::Member bob = addBob();
        QVERIFY(bob.userID != 0);
        const QDateTime sent = QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC);
        CEvent event = metaValuesIncoming(bob.deviceGlobalIDs.first(), sent, kMetaValuesName, QStringLiteral("plum"), false);
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("plum"), CDBSpaceMetaType::Global, false, &event));
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName), qMakePair(int(CDBSpaceMetaType::Global), QStringLiteral("plum")));
        // A change that came in as an event must not be queued again.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        const CDBLog entry = metaValuesOnlyLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceMetaDataChanged));
        QCOMPARE(int(entry.getFlags()) & ~kMetaValuesNotificationFlags, int(CDBLogFlags::LF_Synchronized));
        // The entry takes its time from the event's header, and its user, device and address from
        // the sender's membership.
        QCOMPARE(entry.getTimestamp(), sent);
        QCOMPARE(entry.getUserID(), bob.userID);
        QCOMPARE(entry.getDeviceID(), bob.deviceIDs.first());
        QCOMPARE(entry.getAddressID(), bob.addressID);
        // There was no pair of this name before, so the old value is empty.
        QCOMPARE(entry.getDetail(1).getDetail(), QString());
        QCOMPARE(entry.getDetail(2).getDetail(), QStringLiteral("plum"));
    }

    void foreignEventOfUnknownDeviceIsRefused()
    {
        CEvent event = metaValuesIncoming(QStringLiteral("unknown-device"), m_Clock->now(), kMetaValuesName,
            QStringLiteral("plum"), false);
        CLogCapture log;
        QVERIFY(!m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("plum"), CDBSpaceMetaType::Global, false, &event));
        QCOMPARE(log.assertConditions(), QStringList {"ok"});
        // The refusal must come without a trace in the table, even though name and value were
        // fine.
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName).first, -2);
    }

    void ownReadBackWritesNoEntry()
    {
        // An event carrying the local device's own ID is our own change read back from the Space
        // log. The pair is stored and signalled, but no log entry is written for it.
        CEvent event = metaValuesIncoming(m_Space->getLocalDeviceGlobalID(), m_Clock->now(), kMetaValuesName,
            QStringLiteral("plum"), false);
        QSignalSpy changed(m_Space.data(), &CSpace::spaceMetaDataChanged);
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("plum"), CDBSpaceMetaType::Global, false, &event));
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName).second, QStringLiteral("plum"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(changed.count(), 1);
    }

    void deleteMissingNameWithForeignEvent()
    {
        const CSpaceFixture::Member bob = addBob();
        CEvent event = metaValuesIncoming(bob.deviceGlobalIDs.first(), m_Clock->now(), kMetaValuesName, QString(), true);
        QSignalSpy changed(m_Space.data(), &CSpace::spaceMetaDataChanged);
        // Deleting a name that is not stored counts as success when a member's event asks for it.
        // It is still signalled and logged under the sender's name.
        QVERIFY(m_Space->deleteSpaceMetaData(kMetaValuesName, false, &event));
        QCOMPARE(changed.count(), 1);
        const CDBLog entry = metaValuesOnlyLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceMetaDataDeleted));
        QCOMPARE(int(entry.getFlags()) & ~kMetaValuesNotificationFlags, int(CDBLogFlags::LF_Synchronized));
        QCOMPARE(entry.getUserID(), bob.userID);
        QCOMPARE(entry.getDetail(0).getDetail(), kMetaValuesName);
    }

    void deleteLocalPairWithSendEventRaisesNoEvent()
    {
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Local, false, nullptr));
        // The type of the stored pair decides: asking for an event has no effect on a Local pair,
        // which just disappears from the table.
        QVERIFY(m_Space->deleteSpaceMetaData(kMetaValuesName, true, nullptr));
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName).first, -2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void deleteGlobalPairWithSendEventQueuesEvent()
    {
        // Stored without sending, so the one event in the queue is that of the deletion.
        QVERIFY(m_Space->setSpaceMetaData(kMetaValuesName, QStringLiteral("teal"), CDBSpaceMetaType::Global, false, nullptr));
        QVERIFY(m_Space->deleteSpaceMetaData(kMetaValuesName, true, nullptr));
        QCOMPARE(metaValuesRow(spaceID(), kMetaValuesName).first, -2);
        CEvent event = metaValuesQueuedEvent();
        CSetSpaceMetaDataEvent view(&event);
        QVERIFY(view.isMetaDeleted());
        QCOMPARE(view.getMetaName(), kMetaValuesName);
        // The event gives the name without a value. The value that was deleted is kept in the log
        // entry, as detail 1.
        QCOMPARE(view.getMetaValue(), QString());
        const CDBLog entry = metaValuesOnlyLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceMetaDataDeleted));
        QCOMPARE(CEventHeader(&event).getLogID(), entry.getID());
        QCOMPARE(entry.getDetail(1).getDetail(), QStringLiteral("teal"));
    }

    void kmpv3MetaByMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("call");
        // The number is cast to CreationMode, and the text is the host call it must lead to.
        QTest::newRow("create") << 0 << "newMeta";
        QTest::newRow("add") << 1 << "addMeta";
        QTest::newRow("put") << 2 << "putMeta";
        // Fits none of the three modes, so the empty name stands for "no host call and a result of
        // false".
        QTest::newRow("other") << 3 << QString();
    }

    void kmpv3MetaByMode()
    {
        QFETCH(int, mode);
        QFETCH(QString, call);
        CFakeHostCalls fake;
        // The time of the queued reply differs from the 0 in the record, and the reply's meta ID
        // must reach the caller through result.
        ATransfer::CSpaceMetaData stored = metaValuesStored(1800000000000);
        if (!call.isEmpty())
            fake.queueMetaReply(call, true, {stored});
        const CKMPv3TaskSynchronization record = metaValuesTrashRecord(QStringLiteral("3_120"), 0);
        const QByteArray xml = record.toXML();
        QList<ATransfer::CSpaceMetaData> result;
        const bool ok = m_Space->setKMPv3MetaData(record.getID(), xml, CKMPv3SpaceMeta::TaskSynchronizations, result,
            CKMPv3SpaceMeta::CreationMode(mode), [] { return true; });
        QCOMPARE(ok, !call.isEmpty());
        if (call.isEmpty()) {
            QVERIFY(fake.journal().isEmpty());
            return;
        }
        QCOMPARE(fake.callNames(), QStringList {call});
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.first().mMetaID, stored.mMetaID);
        const QVariantList args = fake.journal().first().args;
        // spaceID, URL, flags, restore ID, id, data, type
        QCOMPARE(args.at(0).toUInt(), spaceID());
        QCOMPARE(args.at(1).toString(), m_Space->getSpaceURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        // Index 4 holds the record's ID, 5 its data and 6 its type, in the order listed above.
        QCOMPARE(args.at(4).toString(), CKMPv3TaskSynchronization::SpaceTrashTask);
        QCOMPARE(args.at(6).toInt(), int(CKMPv3SpaceMeta::TaskSynchronizations));
        const QByteArray sent = args.at(5).toByteArray();
        QVERIFY(!sent.isEmpty());
        // The document must not leave in plain text. What was sent differs from the XML and gives
        // the same XML again when decrypted with the Space's key.
        QVERIFY(sent != xml);
        QByteArray plain;
        QVERIFY(CSAESWrapper::decryptWithKey([] { return true; }, sent, m_Space->getSpaceKeyBytes(), &plain));
        QCOMPARE(plain, xml);
    }

    void kmpv3MetaServerFailure()
    {
        CFakeHostCalls fake;
        fake.queueFailure(QStringLiteral("putMeta"));
        QList<ATransfer::CSpaceMetaData> result;
        QVERIFY(!m_Space->setKMPv3MetaData(QStringLiteral("x"), QByteArrayLiteral("<setting/>"),
            CKMPv3SpaceMeta::SoftLocks, result, CKMPv3SpaceMeta::Put, [] { return true; }));
        // The failure comes from the server and not from an earlier check: the call was made,
        // once.
        QCOMPARE(fake.callNames(), QStringList {"putMeta"});
    }

    void deleteKMPv3MetaData()
    {
        CFakeHostCalls fake;
        CLogCapture log;
        // Records of type SpaceSettings cannot be deleted this way. The assertion stops the call
        // before the server is asked, hence the empty journal.
        QVERIFY(!m_Space->deleteKMPv3MetaData(QStringLiteral("web-access"), CKMPv3SpaceMeta::SpaceSettings));
        QCOMPARE(log.assertConditions(), QStringList {"mType != CKMPv3SpaceMeta::SpaceSettings"});
        QVERIFY(fake.journal().isEmpty());

        // Nothing is queued for delMeta here, so the fake answers with success by itself.
        QVERIFY(m_Space->deleteKMPv3MetaData(QStringLiteral("GxFileLock"), CKMPv3SpaceMeta::SoftLocks));
        QCOMPARE(fake.callNames(), QStringList {"delMeta"});
        QCOMPARE(fake.journal().first().args.at(4).toString(), QStringLiteral("GxFileLock"));
        // Queued after the first deletion, so it hits the second one, which must pass the failure
        // on.
        fake.queueFailure(QStringLiteral("delMeta"));
        QVERIFY(!m_Space->deleteKMPv3MetaData(QStringLiteral("GxFileLock"), CKMPv3SpaceMeta::SoftLocks));
    }

    void trashRecordAtStoredPositionStaysLocal()
    {
        // The same position as in the record below. With nothing new to tell, the server is left
        // out even though the second argument is true, and the record's own time is stored.
        QVERIFY(m_Space->setLastTrashTaskLogPos(QStringLiteral("3_120")));
        CFakeHostCalls fake;
        QVERIFY(m_Space->setKMPV3TaskSynchronization(metaValuesTrashRecord(QStringLiteral("3_120"), 1800000000000), true));
        QVERIFY(fake.journal().isEmpty());
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(1800000000000));
        QCOMPARE(m_Space->getLastTrashTaskLogPos()->toString(), QStringLiteral("3_120"));
    }

    void trashRecordAtNewPositionGoesToServer()
    {
        QVERIFY(m_Space->setLastTrashTaskLogPos(QStringLiteral("3_120")));
        CFakeHostCalls fake;
        // The reply is 5000 ms later than the record, so the checks below can tell which of the
        // two times was kept.
        fake.queueMetaReply(QStringLiteral("putMeta"), true, {metaValuesStored(1800000005000)});
        QVERIFY(m_Space->setKMPV3TaskSynchronization(metaValuesTrashRecord(QStringLiteral("4_0"), 1800000000000), true));
        QCOMPARE(fake.callNames(), QStringList {"putMeta"});
        QCOMPARE(fake.journal().first().args.at(6).toInt(), int(CKMPv3SpaceMeta::TaskSynchronizations));
        // The server's modification time is stored, in the database too.
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(1800000005000));
        // Both statistics are stored as pairs of type Local, under the names that nameForType()
        // gives. They thus share tbl_spacemeta with the pairs of the earlier tests.
        QCOMPARE(metaValuesRow(spaceID(), CSpaceStatistics::nameForType(CSpaceStatistics::LastTrashTaskTime)),
            qMakePair(int(CDBSpaceMetaType::Local), QStringLiteral("1800000005000")));
        QCOMPARE(metaValuesRow(spaceID(), CSpaceStatistics::nameForType(CSpaceStatistics::LastTrashTaskLogPosition)),
            qMakePair(int(CDBSpaceMetaType::Local), QStringLiteral("4_0")));
    }

    void foreignTrashRecordIsStoredWithoutServer()
    {
        CFakeHostCalls fake;
        // With false as second argument the record is taken as it is, with its own time, even
        // though its position is new. Compare the previous test, where true sends a new position
        // to the server.
        QVERIFY(m_Space->setKMPV3TaskSynchronization(metaValuesTrashRecord(QStringLiteral("5_7"), 1800000000000), false));
        QVERIFY(fake.journal().isEmpty());
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(1800000000000));
        QCOMPARE(m_Space->getLastTrashTaskLogPos()->toString(), QStringLiteral("5_7"));
    }

    void trashRecordWithTwoStoredRecordsFails()
    {
        CFakeHostCalls fake;
        // Two records in answer to one put. The call itself succeeds, so it is the size check on
        // the result that must fail, and the time has to stay at 0.
        fake.queueMetaReply(QStringLiteral("putMeta"), true,
            {metaValuesStored(1800000005000), metaValuesStored(1800000006000)});
        CLogCapture log;
        QVERIFY(!m_Space->setKMPV3TaskSynchronization(metaValuesTrashRecord(QStringLiteral("4_0"), 1800000000000), true));
        QCOMPARE(log.assertConditions(), QStringList {"result.size() == 1"});
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(0));
    }

    void trashRecordRefusedByServerStoresNothing()
    {
        CFakeHostCalls fake;
        fake.queueFailure(QStringLiteral("putMeta"));
        QVERIFY(!m_Space->setKMPV3TaskSynchronization(metaValuesTrashRecord(QStringLiteral("4_0"), 1800000000000), true));
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(0));
        // The expected text is that of a position built from an empty string, so the refused "4_0"
        // must not have been stored before the server answered.
        QCOMPARE(m_Space->getLastTrashTaskLogPos()->toString(), CKM2Protocol::CKM2LogPos(QString()).toString());
    }

    void unknownTaskIsRefused()
    {
        CFakeHostCalls fake;
        CKMPv3TaskSynchronization record;
        // The task is told by the ID alone: the value is a position like those accepted above, and
        // the record is still refused before the server is called.
        record.setID(QStringLiteral("OtherTask"));
        record.setValue(QStringLiteral("4_0"));
        QVERIFY(!m_Space->setKMPV3TaskSynchronization(record, true));
        QVERIFY(fake.journal().isEmpty());
    }

    void trashTaskTimeAndPosition()
    {
        // A time that was never set reads as 0, which the failure tests above rely on.
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(0));
        QVERIFY(m_Space->setLastTrashTaskTime(1234));
        QCOMPARE(m_Space->getLastTrashTaskTime(), qint64(1234));
        // Started after the first write, so a count of 0 means that setting the same time again
        // reaches the database with no statement at all.
        CDBStatementRecorder recorder;
        QVERIFY(m_Space->setLastTrashTaskTime(1234));
        QCOMPARE(recorder.count(), 0);
        QVERIFY(m_Space->setLastTrashTaskLogPos(QStringLiteral("2_5")));
        QCOMPARE(m_Space->getLastTrashTaskLogPos()->toString(), QStringLiteral("2_5"));
        // Both survive a reload of the Space's statistics.
        CSpaceStatistics reloaded(spaceID());
        // Reads the pairs into a second object, so the values must come from the database and not
        // from memory. The defaults given to get() differ from the expected values and would give
        // away a missing pair.
        QVERIFY(reloaded.initFromDB());
        QCOMPARE(reloaded.get<long long>(CSpaceStatistics::LastTrashTaskTime, 0LL), 1234LL);
        QCOMPARE(reloaded.get<QString>(CSpaceStatistics::LastTrashTaskLogPosition, QString()), QStringLiteral("2_5"));
    }
};

KM_TEST_MAIN(TestSpaceMetaValues)
#include "tst_spacemetavalues.moc"
