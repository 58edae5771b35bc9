/*
 * Checks who owns a network access manager and how long it lives: engines without a proxy of their
 * own share one manager per thread, while an engine given a proxy configuration gets a manager for
 * itself. The tests compare pointers to see sharing and watch destruction through QPointer or the
 * destroyed signal. The application state and the factory provider are shared by the whole
 * program, so the tests that change them put them back before they end.
 */
#include <QtTest>

#include <atomic>
#include <future>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QThread>

#include "core/Task.h"
#include "core/SwitchBoard.h"
#include "transfer/HTTPImpl.h"
#include "transfer/NAMPool.h"
#include "transfer/ProxyCredentials.h"
#include "db/TransferUrl.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Runs `work` on a thread of its own and hands its result back.
template<typename T>
T nampoolOnThread(const std::function<T()> &work)
{
    // Blocks the caller without running its event loop, so `work` must not depend on events of the
    // calling thread. The value arrives before the thread has ended; wait() then joins it, which
    // keeps `result` and `work` alive for the lambda and lets clean-up at thread end finish before
    // the caller looks at its effects.
    std::promise<T> result;
    std::future<T> future = result.get_future();
    QThread *thread = QThread::create([&result, &work] { result.set_value(work()); });
    thread->start();
    const T value = future.get();
    thread->wait();
    delete thread;
    return value;
}

// Puts the application back into "running" however the test ends.
class NampoolStateGuard
{
public:
    // Done in a destructor because a failing QVERIFY or QCOMPARE returns from the test at once; a
    // plain statement at the end would be skipped and later tests would run in the stopping state.
    ~NampoolStateGuard() { CTask::setApplicationState(CTask::AppStateRunning); }
};

// The factory the network settings would hand out for an auto-config file.
class NampoolFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &) override
    {
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }
};

QString g_NampoolPacLocation;
// Kept just to compare addresses. The manager that receives the factory owns and deletes it, as
// QNetworkAccessManager does with its proxy factory.
NampoolFactory *g_NampoolFactory = nullptr;

QNetworkProxyFactory *nampoolPacFactory(const QString &pacLocation)
{
    // Notes what the engine asked for, so that the test can check that the location was passed on
    // unchanged.
    g_NampoolPacLocation = pacLocation;
    g_NampoolFactory = new NampoolFactory;
    return g_NampoolFactory;
}

} // namespace

class TestNAMPool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The credential handlers of the managers connect to the hub.
        CSwitchBoard::instance();
    }

    void oneManagerPerThread()
    {
        CHTTPImpl first;
        CHTTPImpl second;
        QNetworkAccessManager *mainManager = first.manager();
        QVERIFY(mainManager);
        QCOMPARE(second.manager(), mainManager);
        QCOMPARE(mainManager->thread(), QThread::currentThread());
        // The handler of proxy challenges sits under the manager.
        QVERIFY(mainManager->findChild<CProxyCredentials *>());

        // Atomic because the other thread writes it while its manager is destroyed and this thread
        // reads it.
        std::atomic<bool> otherGone {false};
        const std::function<bool()> work = [mainManager, &otherGone] {
            CHTTPImpl a;
            CHTTPImpl b;
            QNetworkAccessManager *manager = a.manager();
            // Connected without a context object, so the lambda runs directly in the thread that
            // destroys the manager and needs no event loop there.
            if (manager)
                QObject::connect(manager, &QObject::destroyed, [&otherGone] { otherGone.store(true); });
            return manager && manager == b.manager() && manager != mainManager
                && manager->thread() == QThread::currentThread();
        };
        QVERIFY(nampoolOnThread(work));
        // A thread that ended took its manager along.
        QVERIFY(otherGone.load());
    }

    void releasedPoolGivesNothing()
    {
        CNAMPool pool;
        QNetworkAccessManager *mainManager = pool.aquire();
        QVERIFY(mainManager);
        QCOMPARE(pool.aquire(), mainManager);
        QPointer<QNetworkAccessManager> watched(mainManager);

        pool.releaseAll();
        QVERIFY(pool.isReleased());
        QVERIFY(!pool.aquire());
        // This thread never had a manager from the pool, so null here shows that the release holds
        // for new threads too.
        const std::function<bool()> work = [&pool] { return pool.aquire() == nullptr; };
        QVERIFY(nampoolOnThread(work));
        // A deferred deletion takes effect when its event is delivered. Sending it by hand does
        // that now, without returning to an event loop, so the QPointer can be checked next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(watched.isNull());
        QVERIFY(!pool.aquire());
    }

    void releasedThreadGetsANewManager()
    {
        CNAMPool pool;
        QPointer<QNetworkAccessManager> first(pool.aquire());
        QVERIFY(first);
        // Unlike releaseAll(), this leaves the pool usable: the next aquire() makes a new manager
        // and isReleased() stays false.
        pool.release();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());
        QVERIFY(pool.aquire());
        QVERIFY(!pool.isReleased());
    }

    void noManagerWhileStopping()
    {
        NampoolStateGuard guard;
        CNAMPool pool;
        CHTTPImpl engine;
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::ENoProxy;
        engine.setProxy(config);
        QNetworkAccessManager *own = engine.manager();
        QVERIFY(own);
        QCOMPARE(own->parent(), &engine);
        QCOMPARE(own->proxy().type(), QNetworkProxy::NoProxy);

        // Stopping withholds managers but does not destroy them: both calls give null, and back in
        // the running state the engine returns the same pointer as before.
        CTask::setApplicationState(CTask::AppStateStopping);
        QVERIFY(!engine.manager());
        QVERIFY(!pool.aquire());
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(engine.manager(), own);
        QVERIFY(pool.aquire());
    }

    void ownManagerPerProxyConfiguration_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("proxyType");
        QTest::newRow("manual") << int(CIniFileSettings::EManualProxy) << int(QNetworkProxy::HttpProxy);
        QTest::newRow("none") << int(CIniFileSettings::ENoProxy) << int(QNetworkProxy::NoProxy);
        // No factory is bound in this program: the application's setting.
        QTest::newRow("auto-config without factory") << int(CIniFileSettings::EPacFile) << int(QNetworkProxy::DefaultProxy);
    }

    void ownManagerPerProxyConfiguration()
    {
        QFETCH(int, kind);
        QFETCH(int, proxyType);
        CHTTPImpl engine;
        // Taken before setProxy() so that the comparison below shows the engine leaving the shared
        // manager for one of its own.
        QNetworkAccessManager *pooled = engine.manager();
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::TProxySettings(kind);
        if (kind == CIniFileSettings::EManualProxy)
            config.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128,
                QStringLiteral("user"), QStringLiteral("secret"));
        config.pacFile = QStringLiteral("http://127.0.0.1:1/proxy.pac");
        CLogCapture log;
        engine.setProxy(config);
        QNetworkAccessManager *own = engine.manager();
        QVERIFY(own && own != pooled);
        QCOMPARE(int(own->proxy().type()), proxyType);
        QVERIFY(own->findChild<CProxyCredentials *>());
        QVERIFY(!log.contains(QStringLiteral("secret")));
        // Each configuration gets a manager of its own.
        engine.setProxy(config);
        QVERIFY(engine.manager() != own);
    }

    void autoConfigFactoryFromProvider()
    {
        CHTTPImpl::setPacFactoryProvider(&nampoolPacFactory);
        CHTTPImpl engine;
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::EPacFile;
        config.pacFile = QStringLiteral("http://127.0.0.1:1/office.pac");
        engine.setProxy(config);
        // Reset before the checks, since a failing check returns at once and would leave the
        // provider set for later tests.
        CHTTPImpl::setPacFactoryProvider(nullptr);
        QCOMPARE(g_NampoolPacLocation, config.pacFile);
        QVERIFY(g_NampoolFactory);
        QVERIFY(engine.manager());
        QCOMPARE(engine.manager()->proxyFactory(), static_cast<QNetworkProxyFactory *>(g_NampoolFactory));
    }

    void destroyedManagerEndsRequest()
    {
        CHttpTestServer server;
        // The stalled reply keeps the request running, so the manager is released while a request
        // is active on it.
        server.enqueue(CHttpTestServer::Reply::stalled());
        CHTTPImpl idle;
        CHTTPImpl busy;
        QVERIFY(busy.manager());
        // Both engines hang on the manager about to be released; otherwise the silence of the idle
        // one would prove nothing.
        QCOMPARE(idle.manager(), busy.manager());
        busy.setRequestURL(CTransferUrl::fromEncoded(server.url(QStringLiteral("/stall")).toUtf8()));
        QSignalSpy busyFinished(&busy, &CHTTPImpl::requestFinished);
        QSignalSpy idleFinished(&idle, &CHTTPImpl::requestFinished);
        busy.get();
        QVERIFY(server.waitForRequests(1));

        CLogCapture log;
        CHTTPImpl::releaseThreadNAM();
        QVERIFY(busyFinished.wait(120000));
        // Gives a second finish signal, or one from the idle engine, the chance to arrive before
        // they are counted.
        QCoreApplication::processEvents();
        QCOMPARE(busyFinished.count(), 1);
        // The signal's argument is true for a request that ended in an error; the good request at
        // the end gives false.
        QCOMPARE(busyFinished.first().first().toBool(), true);
        QCOMPARE(busy.error(), QNetworkReply::UnknownNetworkError);
        QCOMPARE(busy.getLastStatus().error(), QNetworkReply::UnknownNetworkError);
        QCOMPARE(busy.errorString(), QStringLiteral("Unknown Network Error"));
        QVERIFY(log.contains(QStringLiteral("deleting active request")));
        // An engine with nothing running has nothing to report.
        QCOMPARE(idleFinished.count(), 0);

        // The thread gets a fresh manager for the next engine.
        CHttpTestServer next;
        CHTTPImpl fresh;
        fresh.setRequestURL(CTransferUrl::fromEncoded(next.url(QStringLiteral("/again")).toUtf8()));
        QSignalSpy freshFinished(&fresh, &CHTTPImpl::requestFinished);
        fresh.get();
        QVERIFY(freshFinished.wait(120000));
        QCOMPARE(freshFinished.first().first().toBool(), false);
    }
};

KM_TEST_MAIN(TestNAMPool)
#include "tst_nampool.moc"
