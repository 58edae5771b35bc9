/*
 * Checks the shared table of callbacks through which an event learns the local device's ID and the
 * matching user name. The tests swap the callbacks in that one table, call initHeader with a space
 * ID and compare the header, the log and the stored record. A table copy held by a guard object is
 * written back when a test ends, so that one test's lambdas don't answer in the next.
 */
#include <QtTest>

#include "events/Event.h"
#include "events/EventHooks.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Puts the hook table back as the engine registered it, whatever a test did.
class EventHooksRestorer
{
public:
    // The table is copied by value, so create the guard before the first change; otherwise it
    // would save and restore the test's own hooks.
    EventHooksRestorer()
        : m_Saved(CEventHooks::get())
    {
    }
    ~EventHooksRestorer() { CEventHooks::get() = m_Saved; }

private:
    CEventHooks m_Saved;
};
} // namespace

class TestEventHooks : public QObject
{
    Q_OBJECT

private slots:
    void engineRegistersBothAnswers()
    {
        // The engine library fills the table when it loads.
        QVERIFY(bool(CEventHooks::get().localDeviceGlobalID));
        QVERIFY(bool(CEventHooks::get().userNameByGlobalDeviceID));
    }

    void headerTakesTheRegisteredAuthor()
    {
        EventHooksRestorer restorer;
        QList<quint32> asked;
        CEventHooks::get().localDeviceGlobalID = [&asked](quint32 spaceID) {
            asked.append(spaceID);
            return QStringLiteral("DEV-%1").arg(spaceID);
        };
        CEventHooks::get().userNameByGlobalDeviceID
            = [](quint32 spaceID, const QString &deviceGlobalID, QString &name) {
                  name = QStringLiteral("%1 in %2").arg(deviceGlobalID).arg(spaceID);
                  return true;
              };

        CLogCapture capture;
        CEvent event(CEventType::ET_MoveFile);
        event.m_Header.initHeader(12);
        QVERIFY(capture.withTag("[Assert]").isEmpty());
        QCOMPARE(event.getUserGlobalID(), QByteArray("DEV-12"));
        QCOMPARE(event.getUserName(), QStringLiteral("DEV-12 in 12"));
        QVERIFY(event.m_Header.isOwnEvent(12));
        QVERIFY(!event.m_Header.isOwnEvent(13));
        // initHeader(12) asks once, and each isOwnEvent call asks again for the space it is given,
        // which makes 12, 12, 13. Reading the stored ID and name asks nothing.
        QCOMPARE(asked, (QList<quint32> {12, 12, 13}));
    }

    void unknownUserIsReported()
    {
        EventHooksRestorer restorer;
        CEventHooks::get().localDeviceGlobalID = [](quint32) { return QStringLiteral("DEV"); };
        CEventHooks::get().userNameByGlobalDeviceID
            = [](quint32, const QString &, QString &) { return false; };

        CLogCapture capture;
        CEvent event(CEventType::ET_MoveFile);
        event.m_Header.initHeader(3);
        // A failed name lookup logs one assert, whose condition text is "ok", but the device ID
        // obtained before it stays in the header.
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("ok")});
        QCOMPARE(event.getUserGlobalID(), QByteArray("DEV"));
        QVERIFY(event.getUserName().isEmpty());
        // Without a name the record cannot be written.
        QVERIFY(event.storeForDB().isEmpty());
    }

    void unsetTableAnswersAsAMissingService()
    {
        EventHooksRestorer restorer;
        CEventHooks::get() = CEventHooks();

        QVERIFY(CEventHooks::get().getLocalDeviceGlobalID(1).isEmpty());
        QString name = QStringLiteral("kept");
        QVERIFY(!CEventHooks::get().getUserNameByGlobalDeviceID(1, QStringLiteral("DEV"), name));
        QCOMPARE(name, QStringLiteral("kept"));

        CLogCapture capture;
        CEvent event(CEventType::ET_MoveFile);
        event.m_Header.initHeader(1);
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("ok")});
        QVERIFY(event.getUserGlobalID().isEmpty());
        QVERIFY(event.storeForDB().isEmpty());
    }
};

KM_TEST_MAIN(TestEventHooks)
#include "tst_eventhooks.moc"
