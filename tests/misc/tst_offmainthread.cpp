#include <atomic>
#include <memory>

#include <QThread>
#include <QtTest>

#include "misc/LifeGuard.h"
#include "misc/OffMainThread.h"
#include "support/TestMain.h"

// runOffMainThread: the work runs on the exchange thread while the main
// thread goes on, and its value comes back on the main thread; a guard gone
// before the start skips the work, one gone meanwhile drops the value.
class TestOffMainThread : public QObject
{
    Q_OBJECT

private slots:
    void valueComesBackOnTheMainThread_data()
    {
        QTest::addColumn<QString>("guard");
        QTest::newRow("lives") << "lives";
        QTest::newRow("gone before the start") << "gone first";
        QTest::newRow("gone while the work runs") << "gone meanwhile";
    }

    void valueComesBackOnTheMainThread()
    {
        QFETCH(QString, guard);
        auto handler = std::make_unique<CLifeGuard>();
        if (guard == QLatin1String("gone first"))
            handler->markGone();
        const auto started = std::make_shared<std::atomic<bool>>(false);
        const auto release = std::make_shared<std::atomic<bool>>(false);
        const auto workThread = std::make_shared<std::atomic<QThread *>>(nullptr);
        int delivered = -1;
        QThread *deliveredOn = nullptr;
        int dropped = -1;
        bool skipped = false;
        runOffMainThread<int>(
            handler.get(),
            [started, release, workThread] {
                workThread->store(QThread::currentThread());
                started->store(true);
                // Held until the main thread, still serving its own loop,
                // lets it go: a wait on the main thread would never get here.
                while (!release->load())
                    QThread::yieldCurrentThread();
                return 42;
            },
            [&skipped] { skipped = true; },
            [&dropped](const int &value) { dropped = value; })
            .runCont1([&](int value) {
                delivered = value;
                deliveredOn = QThread::currentThread();
            });

        if (guard == QLatin1String("gone first")) {
            QVERIFY(skipped);
            QCoreApplication::processEvents();
            QVERIFY(!started->load());
            QCOMPARE(delivered, -1);
            return;
        }
        // The call returned at once, the work runs elsewhere.
        QTRY_VERIFY_WITH_TIMEOUT(started->load(), 60000);
        QVERIFY(workThread->load() != QThread::currentThread());
        if (guard == QLatin1String("gone meanwhile"))
            handler->markGone();
        release->store(true);
        if (guard == QLatin1String("gone meanwhile")) {
            QTRY_COMPARE_WITH_TIMEOUT(dropped, 42, 60000);
            QCOMPARE(delivered, -1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(delivered, 42, 60000);
            QCOMPARE(deliveredOn, QThread::currentThread());
            QCOMPARE(dropped, -1);
        }
        QVERIFY(!skipped);
    }
};

KM_TEST_MAIN(TestOffMainThread)
#include "tst_offmainthread.moc"
