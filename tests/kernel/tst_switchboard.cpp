/*
 * Exercises the process-wide hub behind CSwitchBoard::instance(): creation raced from several
 * threads, the metatypes known once it exists, its signals-only interface, and its state during
 * process exit. The delivery tests build a raiser on a short-lived worker thread and emit there;
 * queued connections turn each emit into an event for the hub's thread, where a listener or spy
 * sees it once the main event loop runs. All slots share one hub, and the first needs a process in
 * which none exists yet, so slot order matters.
 */
#include <vector>

#include <QMetaMethod>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include "kernel/Global.h"
#include "kernel/Phrase.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// Raises program-wide events the way every component does: its own signals,
// relayed to the hub's signals of the same signature, queued.
class CTestRaiser : public QObject
{
    Q_OBJECT

public:
    // The connections are made by whichever thread constructs the object, and the object belongs
    // to that thread. SIGNAL text is matched at run time, so a signature that differs from the
    // hub's compiles and shows up only as a failed connect.
    CTestRaiser()
    {
        relay(SIGNAL(doRegEmailChanged(QString)), SIGNAL(doRegEmailChanged(QString)));
        relay(SIGNAL(doSpaceTrafficOrUsageNearMaximum(quint32, quint64, quint64, quint64, quint64)),
              SIGNAL(doSpaceTrafficOrUsageNearMaximum(quint32, quint64, quint64, quint64, quint64)));
        relay(SIGNAL(newNotifications(JulianDayRange)), SIGNAL(newNotifications(JulianDayRange)));
        relay(SIGNAL(readConfirmationsChanged(quint32, CVersionIDList)),
              SIGNAL(readConfirmationsChanged(quint32, CVersionIDList)));
        relay(SIGNAL(doProxyAuthenticationRequired(QNetworkProxy, QString)),
              SIGNAL(doProxyAuthenticationRequired(QNetworkProxy, QString)));
        relay(SIGNAL(currentDateChanged(QDate)), SIGNAL(currentDateChanged(QDate)));
        relay(SIGNAL(incomingUrlReceived(QUrl)), SIGNAL(incomingUrlReceived(QUrl)));
        relay(SIGNAL(doGuiEventProcessingFinished(QByteArray, quint32, bool)),
              SIGNAL(doGuiEventProcessingFinished(QByteArray, quint32, bool)));
    }

    // Meant to be read after the constructor is done; one failed relay is enough to make it false.
    bool allConnected() const { return m_AllConnected; }

signals:
    void doRegEmailChanged(QString);
    void doSpaceTrafficOrUsageNearMaximum(quint32 spaceID, quint64 dtrafl, quint64 dtrafu,
                                          quint64 ddiscl, quint64 ddiscu);
    void newNotifications(JulianDayRange range);
    void readConfirmationsChanged(quint32 spaceID, CVersionIDList versionIDs);
    void doProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);
    void currentDateChanged(QDate old);
    void incomingUrlReceived(QUrl url);
    void doGuiEventProcessingFinished(QByteArray eventGroupGlobalID, quint32 guiEventID, bool result);

    // Registered types no hub signal carries yet.
    void carryPhrase(CPhrase phrase);
    void carryCursorShape(Qt::CursorShape shape);
    void carryPath(CPath path);

private:
    // Chains signal to signal: the hub emits its own signal when the queued event is handled in
    // its thread, with the argument values copied at the time of the original emit.
    void relay(const char *own, const char *hub)
    {
        // Asking for a queued connection outright makes connect() itself reject argument types the
        // metatype system doesn't know. An automatic connection would succeed here and fail at the
        // emit instead.
        const bool connected = connect(this, own, CSwitchBoard::instance(), hub, Qt::QueuedConnection);
        KM_ASSERT(connected);
        // The old value is and-ed in so that a later success can't hide an earlier failure.
        m_AllConnected = m_AllConnected && connected;
    }

    bool m_AllConnected = true;
};

// Stands in for the hub where it has no signal for a registered type yet:
// lives in the main thread and re-emits what a raiser relays to it.
class CTypeRelay : public QObject
{
    Q_OBJECT

signals:
    void carryPhrase(CPhrase phrase);
    void carryCursorShape(Qt::CursorShape shape);
    void carryPath(CPath path);
};

// Runs `raise` on a new thread and waits for that thread to end.
template<typename F>
bool raiseOnWorker(F raise)
{
    // The callable may capture the caller's locals by reference, because the caller is blocked in
    // wait() while the thread runs.
    QThread *worker = QThread::create(raise);
    worker->start();
    // Waiting for the thread to end means everything it emitted is already posted when the caller
    // goes on. Those events belong to the receiver's thread, so they outlast the worker.
    const bool finished = worker->wait(60000);
    delete worker;
    return finished;
}

} // namespace

// Qt Test runs the slots in declaration order. Later ones call instance() themselves, so they can
// also be run singly.
class TestSwitchBoard : public QObject
{
    Q_OBJECT

private slots:
    // First in the file: nothing has created the hub yet.
    void firstInstanceFromManyThreads()
    {
        // Two flags tell three states apart: neither set before creation, exists alone while the
        // hub lives, and isDestroyed alone after it is gone.
        QVERIFY(!CSwitchBoard::exists());
        QVERIFY(!CSwitchBoard::isDestroyed());
        // Looking a type up by name doesn't register it. These names must be unknown here and
        // known in registeredTypeNames(), which ties their registration to the creation of the
        // hub.
        QCOMPARE(QMetaType::type("JulianDayRange"), int(QMetaType::UnknownType));
        QCOMPARE(QMetaType::type("CVersionIDList"), int(QMetaType::UnknownType));
        QCOMPARE(QMetaType::type("CSoftLock"), int(QMetaType::UnknownType));

        const int count = 8;
        // Starts with no permits, so threads that arrive early block in acquire(). Releasing 8 at
        // once lets the instance() calls overlap; a thread that arrives late still finds its
        // permit.
        QSemaphore gate;
        // Sized before any thread starts and not resized afterwards, so each thread can write its
        // own element without a lock.
        std::vector<CSwitchBoard *> seen(count, nullptr);
        std::vector<QThread *> threads;
        for (int i = 0; i < count; ++i) {
            // The index is captured by value because the loop changes it while earlier threads may
            // still be waiting at the gate.
            threads.push_back(QThread::create([&gate, &seen, i] {
                gate.acquire();
                seen[i] = CSwitchBoard::instance();
            }));
            threads.back()->start();
        }
        gate.release(count);
        // Joining also makes the workers' writes to the vector visible to this thread before they
        // are read.
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }

        // The main thread asks only after the workers have ended, so one of them had to create the
        // hub. Asking earlier would defeat the thread check below.
        CSwitchBoard *hub = CSwitchBoard::instance();
        QVERIFY(hub);
        for (CSwitchBoard *other : seen)
            QCOMPARE(other, hub);
        QVERIFY(CSwitchBoard::exists());
        QVERIFY(!CSwitchBoard::isDestroyed());
        // Created on a task thread, it still re-emits in the main event loop.
        QCOMPARE(hub->thread(), QCoreApplication::instance()->thread());
        QVERIFY(hub->initialize());
    }

    void registeredTypeNames_data()
    {
        // The names must match the spelling used in SIGNAL signatures, scope included as in
        // Qt::CursorShape, since string-based queued connections look types up by name.
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("CDBFile") << QByteArray("CDBFile");
        QTest::newRow("CDBVersion") << QByteArray("CDBVersion");
        QTest::newRow("CDBInbox") << QByteArray("CDBInbox");
        QTest::newRow("CDBPublishedVersion") << QByteArray("CDBPublishedVersion");
        QTest::newRow("QNetworkProxy") << QByteArray("QNetworkProxy");
        QTest::newRow("CPhrase") << QByteArray("CPhrase");
        QTest::newRow("Qt::CursorShape") << QByteArray("Qt::CursorShape");
        QTest::newRow("CPath") << QByteArray("CPath");
        QTest::newRow("JulianDayRange") << QByteArray("JulianDayRange");
        QTest::newRow("CSoftLock") << QByteArray("CSoftLock");
        QTest::newRow("CVersionIDList") << QByteArray("CVersionIDList");
    }

    void registeredTypeNames()
    {
        QFETCH(QByteArray, name);
        QVERIFY(CSwitchBoard::instance());
        QVERIFY(QMetaType::type(name.constData()) != QMetaType::UnknownType);
    }

    void versionIDListIsSequential()
    {
        QVERIFY(CSwitchBoard::instance());
        const QVariant ids = QVariant::fromValue(CVersionIDList{3, 1, 2});
        // The id taken from the C++ type and the id found by name must agree, or a value sent
        // under the name couldn't be read back as this type.
        QCOMPARE(ids.userType(), QMetaType::type("CVersionIDList"));
        QVERIFY(ids.canConvert<QVariantList>());
        QCOMPARE(ids.value<QSequentialIterable>().size(), 3);
    }

    void hubDeclaresOnlySignals()
    {
        const QMetaObject &meta = CSwitchBoard::staticMetaObject;
        // Without this check a hub that declared no methods at all would pass the loop below
        // unexamined. Starting at methodOffset() leaves out what QObject contributes, which
        // includes slots.
        QVERIFY(meta.methodCount() > meta.methodOffset());
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            QVERIFY2(meta.method(i).methodType() == QMetaMethod::Signal, meta.method(i).methodSignature().constData());
    }

    void workerSignalReachesMainListenerThroughEventLoop()
    {
        CSwitchBoard *hub = CSwitchBoard::instance();
        QStringList received;
        QList<QThread *> threads;
        // With this object as context the lambda runs in the main thread. It holds references to
        // local lists, hence the explicit disconnect at the end: the hub outlives this slot.
        const QMetaObject::Connection listener =
            connect(hub, &CSwitchBoard::doRegEmailChanged, this, [&](const QString &email) {
                received << email;
                threads << QThread::currentThread();
            });

        // Has to exist before the raiser, whose constructor runs the assertions in relay().
        CLogCapture capture;
        CTestRaiser *raiser = nullptr;
        QVERIFY(raiseOnWorker([&raiser] {
            raiser = new CTestRaiser;
            emit raiser->doRegEmailChanged(QStringLiteral("first@example.org"));
            emit raiser->doRegEmailChanged(QStringLiteral("second@example.org"));
        }));
        QVERIFY2(raiser->allConnected(), qPrintable(capture.texts().join("\n")));
        QVERIFY(capture.withTag("[Assert]").isEmpty());

        // The raiser has finished without waiting; nothing arrived before the
        // main event loop ran.
        QVERIFY(received.isEmpty());
        // Spins the event loop until both events are in or the timeout passes. Events posted to
        // one receiver keep their order, so the list can then be compared as a sequence.
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received, QStringList({"first@example.org", "second@example.org"}));
        QCOMPARE(threads.first(), QThread::currentThread());
        QCOMPARE(threads.last(), QThread::currentThread());

        disconnect(listener);
        delete raiser;
    }

    void valuesSurviveTheRelay()
    {
        CSwitchBoard *hub = CSwitchBoard::instance();
        // The spies must be attached before the event loop runs, since a spy records only what is
        // emitted during its lifetime.
        QSignalSpy traffic(hub, SIGNAL(doSpaceTrafficOrUsageNearMaximum(quint32, quint64, quint64, quint64, quint64)));
        QSignalSpy days(hub, SIGNAL(newNotifications(JulianDayRange)));
        QSignalSpy confirmations(hub, SIGNAL(readConfirmationsChanged(quint32, CVersionIDList)));
        QSignalSpy proxyAuth(hub, SIGNAL(doProxyAuthenticationRequired(QNetworkProxy, QString)));
        QSignalSpy date(hub, SIGNAL(currentDateChanged(QDate)));
        QSignalSpy url(hub, SIGNAL(incomingUrlReceived(QUrl)));
        QSignalSpy guiEvent(hub, SIGNAL(doGuiEventProcessingFinished(QByteArray, quint32, bool)));
        QVERIFY(traffic.isValid() && days.isValid() && confirmations.isValid() && proxyAuth.isValid()
                && date.isValid() && url.isValid() && guiEvent.isValid());

        QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.org"), 3128,
                            QStringLiteral("user"), QStringLiteral("secret"));
        // Chosen to expose narrowing: cut to 32 bits it becomes 1, and passed through a double it
        // loses its lowest bit. Likewise big - 1 would be cut to 0.
        const quint64 big = Q_UINT64_C(0xFFFFFFFF00000001);
        const QUrl link(QStringLiteral("https://user@example.org:8443/a%20b?y=1#frag"));
        // The explicit length counts four letters, a zero byte and 0xFF. Built from the bare
        // literal, the array would stop at the zero with 4 bytes.
        const QByteArray groupID("N4QZ\x00\xff", 6);

        CTestRaiser *raiser = nullptr;
        QVERIFY(raiseOnWorker([&] {
            raiser = new CTestRaiser;
            emit raiser->doSpaceTrafficOrUsageNearMaximum(7u, big, 1u, 0u, big - 1);
            emit raiser->newNotifications(JulianDayRange(2460000, 2460031));
            // Both large numbers exceed the signed 32-bit maximum of 2147483647, and the repeated
            // 5 shows that the list keeps duplicates and order.
            emit raiser->readConfirmationsChanged(4000000000u, CVersionIDList{5, 4000000001u, 5});
            emit raiser->doProxyAuthenticationRequired(proxy, QStringLiteral("Realm \u00e4"));
            emit raiser->currentDateChanged(QDate(2030, 12, 31));
            emit raiser->incomingUrlReceived(link);
            emit raiser->doGuiEventProcessingFinished(groupID, 42u, true);
        }));
        QVERIFY(raiser->allConnected());

        // This signal is emitted last and the hub handles its events in posting order, so once it
        // has arrived the other six are in and can be compared without waiting.
        QTRY_COMPARE(guiEvent.size(), 1);
        QCOMPARE(traffic.size(), 1);
        QCOMPARE(traffic.first().at(0).toUInt(), 7u);
        QCOMPARE(traffic.first().at(1).toULongLong(), big);
        QCOMPARE(traffic.first().at(4).toULongLong(), big - 1);

        QCOMPARE(days.size(), 1);
        QCOMPARE(qvariant_cast<JulianDayRange>(days.first().at(0)), JulianDayRange(2460000, 2460031));

        QCOMPARE(confirmations.size(), 1);
        QCOMPARE(confirmations.first().at(0).toUInt(), 4000000000u);
        QCOMPARE(qvariant_cast<CVersionIDList>(confirmations.first().at(1)), CVersionIDList({5, 4000000001u, 5}));

        QCOMPARE(proxyAuth.size(), 1);
        const QNetworkProxy relayed = qvariant_cast<QNetworkProxy>(proxyAuth.first().at(0));
        QCOMPARE(relayed, proxy);
        QCOMPARE(relayed.password(), QStringLiteral("secret"));
        QCOMPARE(proxyAuth.first().at(1).toString(), QStringLiteral("Realm \u00e4"));

        QCOMPARE(date.size(), 1);
        QCOMPARE(date.first().at(0).toDate(), QDate(2030, 12, 31));
        QCOMPARE(url.size(), 1);
        QCOMPARE(url.first().at(0).toUrl(), link);
        QCOMPARE(guiEvent.first().at(0).toByteArray(), groupID);
        QCOMPARE(guiEvent.first().at(1).toUInt(), 42u);
        QCOMPARE(guiEvent.first().at(2).toBool(), true);

        delete raiser;
    }

    void registeredTypesWithoutHubSignalQueue()
    {
        QVERIFY(CSwitchBoard::instance());
        // Created in the main thread, so what the worker queues to it waits for the main event
        // loop, just as with the hub.
        CTypeRelay relay;
        CPhrase phrase(46, QStringLiteral("J\u00fcrgen"));
        phrase.count = 3;
        phrase.noFullStop = false;
        CPhrase received;
        // Starts at a value other than the one sent, so the wait below has a change to detect.
        Qt::CursorShape shape = Qt::ArrowCursor;
        const CPath path(QStringLiteral("/home/u/Space \u00e4/sub dir/file.txt"));
        CPath receivedPath;
        connect(&relay, &CTypeRelay::carryPath, this, [&](const CPath &p) { receivedPath = p; });
        connect(&relay, &CTypeRelay::carryPhrase, this, [&](const CPhrase &p) { received = p; });
        connect(&relay, &CTypeRelay::carryCursorShape, this, [&](Qt::CursorShape s) { shape = s; });

        CTestRaiser *raiser = nullptr;
        bool connected = false;
        QVERIFY(raiseOnWorker([&] {
            raiser = new CTestRaiser;
            // The chain stops at the first failed connect, so the flag is true only if all three
            // succeeded.
            connected = connect(raiser, SIGNAL(carryPhrase(CPhrase)), &relay, SIGNAL(carryPhrase(CPhrase)),
                                Qt::QueuedConnection)
                        && connect(raiser, SIGNAL(carryCursorShape(Qt::CursorShape)), &relay,
                                   SIGNAL(carryCursorShape(Qt::CursorShape)), Qt::QueuedConnection)
                        && connect(raiser, SIGNAL(carryPath(CPath)), &relay, SIGNAL(carryPath(CPath)),
                                   Qt::QueuedConnection);
            emit raiser->carryPhrase(phrase);
            emit raiser->carryPath(path);
            // Emitted last on purpose: the wait for the shape then covers the phrase and the path
            // too.
            emit raiser->carryCursorShape(Qt::BusyCursor);
        }));
        QVERIFY(connected);
        QTRY_COMPARE(shape, Qt::BusyCursor);
        QCOMPARE(receivedPath, path);
        QCOMPARE(receivedPath.dbPathAndName(), path.dbPathAndName());
        QCOMPARE(quint32(received.phraseID), 46u);
        QCOMPARE(received.argument, phrase.argument);
        QCOMPARE(received.count, 3);
        QCOMPARE(received.noFullStop, false);
        QCOMPARE(received.toString(), QStringLiteral("User \"J\u00fcrgen\" is unknown."));
        delete raiser;
    }

    void holderStatesUntilExit()
    {
        // A separate process is needed because the last state arises while the process is exiting,
        // when no test slot could check it.
        QProcess child;
        child.start(testHelperPath(QStringLiteral("switchboardexit")), QStringList());
        QVERIFY(child.waitForFinished(20000));
        // A crash during shutdown is reported here, even if the expected text had already been
        // printed.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The three literals join into one byte array that is compared with the whole of standard
        // output, so a missing, extra or reordered line fails.
        const QByteArray expected = "before: exists=0 destroyed=0\n"
                                    "alive: exists=1 destroyed=0\n"
                                    "exit: exists=0 destroyed=1 null=1\n";
        QCOMPARE(child.readAllStandardOutput(), expected);
    }
};

// The generated moc code is included after this because the Q_OBJECT classes are defined in this
// source file rather than in a header.
KM_TEST_MAIN(TestSwitchBoard)
#include "tst_switchboard.moc"
