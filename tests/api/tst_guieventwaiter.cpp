/*
 * Checks that a JSON request waiting for a group of GUI events is answered once, and that the
 * waiter object behind it goes away afterwards. In most slots a probe function queues an event and
 * leaves its request pending; the test then takes the place of whoever applies the events, and the
 * reply reaches the client. One slot drives a waiter directly through the switchboard signal.
 * Signals and deletions may sit in the event queue, so it is flushed before live waiters are
 * counted, and the count must be back at 0 after each slot.
 */
#include <functional>
#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "core/Task.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"

namespace {

// Every queued event of the Space taken and completed with the result.
int guieventwaiterApplyAll(const QSharedPointer<CSpace> &space, bool result)
{
    int applied = 0;
    // An event of type ET_EndOfStream stands for the empty queue and is neither completed nor
    // counted. With one folder creation queued, the result is 1.
    for (CEvent event = space->getGuiEventManager()->getNext(); event.getEventType() != CEventType::ET_EndOfStream;
         event = space->getGuiEventManager()->getNext()) {
        space->getGuiEventManager()->complete(event, result);
        ++applied;
    }
    return applied;
}

// Queued calls go first, because they may schedule deletions themselves. Deferred deletions need
// their own call: Qt does not carry them out in a plain processEvents() at the same loop level.
void guieventwaiterDeliverQueued()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestGuiEventWaiter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Written by the probe function while it runs, so it belongs to the current request once
    // start() has returned true.
    QByteArray m_Group;
    bool m_Ran = false;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    // A JSON function that creates a folder, queues the event and replies
    // with the group ID once the group has been processed.
    void installFolderFunction(bool collect = true)
    {
        // The test object lives through all slots; a true left by an earlier one would end the
        // wait in start() at once.
        m_Ran = false;
        CJsonApi::setFunctionForTesting(QStringLiteral("probeWait"), CJsonApi::FA_None, [this, collect](CJsonApi *api) {
            CGenerateEvent generator;
            // Without this the generator stays empty, which is the failure that nothingCollected
            // provokes.
            if (collect)
                generator.createDirectory(m_Space->getSpaceID(), CPath(QStringLiteral("/made")), false);
            // Stored before the wait begins, so a test can signal or compare the group while the
            // request is still pending.
            m_Group = generator.getEventGroupGlobalID();
            m_Ran = true;
            // The lambda after >>= runs when the wait succeeds and turns the group ID into the
            // reply. On a timeout or a failure to queue, the client gets an error reply instead.
            return api->queueEventsAndWait(generator) >>= [](QByteArray group) {
                return pure(QVariant(QVariantMap{{"group", QString::fromLatin1(group)}}));
            };
        });
    }

    // Sends the request and waits until the function has run.
    bool start(CRawHttpClient &client)
    {
        if (!client.connectTcp(port()))
            return false;
        client.send("GET /api/probeWait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QElapsedTimer timer;
        timer.start();
        // Blocking here would keep this thread's event loop from delivering the request, so events
        // are pumped in slices of up to 50 ms until the function has run or the time is over.
        while (!m_Ran && timer.elapsed() < CRawHttpClient::kWaitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return m_Ran;
    }

    static QVariantMap json(const CRawHttpReply &reply)
    {
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Waiting"));
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        // The order counts. The function, whose lambda holds this object, goes first, and queued
        // events are dropped while the Space still exists. The pointer to the Space is released
        // before the fixture that made it, and the second flush handles what that teardown has
        // posted.
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeWait"));
        CGuiEventWaiter::setDefaultTimeoutForTesting(0);
        if (m_Space)
            m_Space->getGuiEventManager()->removeAll();
        guieventwaiterDeliverQueued();
        m_Space.clear();
        m_Fixture.reset();
        guieventwaiterDeliverQueued();
        // A failure in cleanup() counts against the slot that just ran, so a waiter left behind is
        // reported where it arose.
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    // The continuation is run first; the group finishes later.
    void deliversOnceTheGroupFinished()
    {
        installFolderFunction();
        CRawHttpClient client;
        QVERIFY(start(client));
        QCOMPARE(CGuiEventWaiter::liveCount(), 1);
        // Another group's completion is ignored.
        emit CSwitchBoard::instance()->doGuiEventGroupProcessingFinished(QByteArray("00000000000000000000000000000000"), true);
        // The group's own ID cut to 31 characters: a mere prefix must not count as a match.
        emit CSwitchBoard::instance()->doGuiEventGroupProcessingFinished(m_Group.left(31), true);
        guieventwaiterDeliverQueued();
        // Nothing received within 200 ms, together with the waiter still alive, shows that the
        // request is pending.
        QVERIFY(!client.waitForReceived(1, 200));
        QCOMPARE(CGuiEventWaiter::liveCount(), 1);
        // Applied (here: failed, which continues all the same).
        QCOMPARE(guieventwaiterApplyAll(m_Space, false), 1);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(json(reply).value(QStringLiteral("group")).toString(), QString::fromLatin1(m_Group));
        guieventwaiterDeliverQueued();
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    // The waiter on its own: signal before the continuation runs, a second
    // signal after delivery, result false.
    void finishedBeforeTheContinuationRuns_data()
    {
        QTest::addColumn<bool>("result");
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
    }

    void finishedBeforeTheContinuationRuns()
    {
        QFETCH(bool, result);
        const QByteArray group("0123456789abcdef0123456789abcdef");
        // The QPointer becomes null when the waiter is deleted, so the test can watch an object
        // that deletes itself.
        QPointer<CGuiEventWaiter> waiter = new CGuiEventWaiter(group);
        // No continuation exists yet, so the waiter has to remember the signal. It delivers inside
        // runCont1(): the list is compared without any event processing in between.
        emit CSwitchBoard::instance()->doGuiEventGroupProcessingFinished(group, result);
        QList<QByteArray> delivered;
        QObject guard;
        const Cont<QByteArray> cont = waiter->getCont(&guard);
        cont.runCont1([&delivered](QByteArray id) { delivered << id; });
        QCOMPARE(delivered, QList<QByteArray>{group});
        // A second signal before the deferred deletion calls nothing, and
        // running the continuation again delivers nothing.
        emit CSwitchBoard::instance()->doGuiEventGroupProcessingFinished(group, true);
        cont.runCont1([&delivered](QByteArray id) { delivered << id; });
        QCOMPARE(delivered.size(), 1);
        // Delivery schedules the deletion but does not carry it out; the flush does.
        QVERIFY(waiter);
        guieventwaiterDeliverQueued();
        QVERIFY(!waiter);
    }

    void nothingCollected()
    {
        // With nothing queued no group could ever finish, so the request must fail right away. A
        // plain blocking get() will do here, as the reply needs no events applied.
        installFolderFunction(false);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), "/api/probeWait", &reply));
        QVERIFY(m_Ran);
        QCOMPARE(reply.status, 500);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 1);
        QCOMPARE(json(reply).value(QStringLiteral("error_message")).toString(), QStringLiteral("Failed to queue events"));
        guieventwaiterDeliverQueued();
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    void groupThatNeverFinishesTimesOut()
    {
        // Set before the request, because the waiter is created while the request is handled.
        CGuiEventWaiter::setDefaultTimeoutForTesting(300);
        installFolderFunction();
        CLogCapture log;
        CRawHttpClient client;
        QVERIFY(start(client));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 503);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 60);
        QCOMPARE(json(reply).value(QStringLiteral("error_message")).toString(),
            QStringLiteral("Timed out waiting for the change to be applied"));
        QVERIFY(log.contains(QStringLiteral("Timed out waiting for event group")));
        guieventwaiterDeliverQueued();
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
        // The group finishing late changes nothing: no second reply.
        const qint64 received = client.receivedCount();
        QCOMPARE(guieventwaiterApplyAll(m_Space, true), 1);
        guieventwaiterDeliverQueued();
        // One byte more than the count taken after the first reply would already be a second
        // answer.
        QVERIFY(!client.waitForReceived(received + 1, 200));
        QVERIFY(!log.contains(QStringLiteral("callback function will not be called")));
    }

    void clientGoneWhileWaiting()
    {
        installFolderFunction();
        {
            CRawHttpClient client;
            QVERIFY(start(client));
            client.abort();
        }
        // Let the server see the connection go.
        QTRY_VERIFY_WITH_TIMEOUT(CGuiEventWaiter::liveCount() == 1, 60000);
        // At most 20 rounds of 20 ms, about 400 ms in all, for the disconnect to arrive.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The group finishes with nobody left to answer. The waiter must still take the signal and
        // be deleted.
        QCOMPARE(guieventwaiterApplyAll(m_Space, true), 1);
        guieventwaiterDeliverQueued();
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }
};

KM_TEST_MAIN(TestGuiEventWaiter)

#include "tst_guieventwaiter.moc"
