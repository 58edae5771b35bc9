#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "IniFile/XMLReader.h"
#include "misc/RegResult.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBHost.h"
#include "transfer/DownloadResource.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/ApacheDavHarness.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/RecordingMessageSink.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostTransfer.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferManager.h"

namespace {

const QString kFacadeSpace = QStringLiteral("FACADE1");
const QString kFacadeKey = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kFacadeBlob = QStringLiteral("0123456789abcdef0123456789ABCDEF");
const CTransferTypes::Type kFacadeLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;

// A task thread: a QThread of its own for each piece of work, on which the
// facade runs as it does under a task (its waits turn event loops there).
// The work is handed over by starting the thread, which ThreadSanitizer sees
// as ordering everything the test wrote before; a call posted through Qt's
// event queue into a running loop would hide that order from it.
class FacadeThread
{
public:
    FacadeThread() = default;
    ~FacadeThread()
    {
        if (m_Thread)
            m_Thread->wait();
    }
    FacadeThread(const FacadeThread &) = delete;
    FacadeThread &operator=(const FacadeThread &) = delete;

    // Starts `work` on a new thread; done() tells when it has ended.
    void start(const std::function<void()> &work)
    {
        if (m_Thread)
            m_Thread->wait();
        m_Done = false;
        m_Thread.reset(QThread::create([this, work]() {
            work();
            m_Done = true;
        }));
        m_Thread->start();
    }
    bool done() const { return m_Done; }
    // Runs `work` there and waits (the main loop turning) until it ended.
    bool run(const std::function<void()> &work)
    {
        start(work);
        return QTest::qWaitFor([this]() { return done(); }, 180000);
    }
    // The thread of the last start().
    QThread &thread() { return *m_Thread; }

private:
    std::unique_ptr<QThread> m_Thread;
    std::atomic<bool> m_Done {false};
};

// Makes the facades' KMPv3 clients while it lives and counts them.
class FacadeClientCounter
{
public:
    FacadeClientCounter()
        : m_Guard([this](std::tuple<int, int, int> version, qint64 offset, QObject *parent) {
            ++m_Made;
            m_Version = version;
            return new CHostServerProtocolV3(version, offset, parent);
        })
    {
    }
    std::atomic<int> m_Made {0};
    std::tuple<int, int, int> m_Version {0, 0, 0};

private:
    CHostTransfer::CScopedKMPv3ClientFactory m_Guard;
};

// Takes abort() calls in place of a protocol.
class FacadeAbortProbe : public QObject
{
    Q_OBJECT

public:
    std::atomic<int> aborts {0};

public slots:
    void abort() { ++aborts; }
};

CProgressReference facadeReference()
{
    return CProgressReference(CTransferTypes::Download, 3, 9, QByteArray("blob-9"));
}

} // namespace

class TestFacade : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    CHostServerDouble m_Server;
    CApacheDavHarness *m_Dav = nullptr;
    QString m_EnableKmpv3;

    CTransferUrl km2Url() const
    {
        return CTransferUrl::fromEncoded(const_cast<CHostServerDouble &>(m_Server).spaceUrl(kFacadeSpace).toUtf8());
    }

    QSharedPointer<CSpace> addSpace(const QString &url, const QString &version = QStringLiteral("3.7.5"),
        const QString &name = QStringLiteral("Facade"))
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = url;
        options.hostServerVersion = version;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space) {
            space->setLogPosition(kFacadeLog, QStringLiteral("0_0"), true, nullptr);
        }
        return space;
    }

    // A host record of a server without any Space.
    void addHost(const CTransferUrl &url, const QString &version)
    {
        const QString user = CKernel::sRegServer() ? CKernel::sRegServer()->getRegUserName() : QString();
        CDBHost host;
        host.setUrl(url, user);
        host.setServerVersion(version);
        m_Fixture->manager()->setHostInfoForTesting(
            url.asString(CTransferUrl::UrlComponents(0x1C), true, CTransferUrl::Unencoded), host);
    }

    static QString positionOf(const QSharedPointer<CSpace> &space)
    {
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kFacadeLog);
        return position ? position->toString() : QString();
    }

    // Waits until the double's journal holds a request of the kind.
    bool waitForRequest(const QString &kind)
    {
        return QTest::qWaitFor(
            [&]() {
                for (const QVariant &entry : m_Server.requests()) {
                    if (entry.toMap().value(QStringLiteral("kind")).toString() == kind)
                        return true;
                }
                return false;
            },
            120000);
    }

    // putLog, then getLog from the start, on a task thread; the messages the sink took.
    void roundTrip(const CTransferUrl &url, const QSharedPointer<CSpace> &space, const QByteArray &id)
    {
        CRecordingMessageSink sink;
        FacadeThread thread;
        bool put = false;
        bool got = false;
        ATransfer putResult;
        ATransfer getResult;
        const ATransferProtocol::CLogPosPtr start = CHostTransfer::getLogPosition(url, QString(), 10);
        QVERIFY(thread.run([&]() {
            CHostTransfer writer;
            ATransferProtocol::CLogPosPtr next;
            put = writer.putLog(id, "facade message", url, start, {}, space->getSpaceID(), kFacadeLog, next);
            putResult = writer.getResult();
            CHostTransfer reader;
            got = reader.getLog(space, start, url, CPath(m_Root.filePath(QStringLiteral("log.tmp"))), kFacadeLog,
                space->getSpaceID(), true);
            getResult = reader.getResult();
        }));
        QVERIFY2(put, qPrintable(putResult.toString()));
        QVERIFY2(got, qPrintable(getResult.toString()));
        QCOMPARE(sink.m_Calls.size(), 1);
        QVERIFY(sink.m_Calls.first().messageId.startsWith(id));
        QCOMPARE(sink.m_Calls.first().data, QByteArray("facade message"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CSwitchBoard::instance();
        CSAES::aes_sead_openssl(0);
        QVERIFY2(m_Server.start(), qPrintable(m_Server.lastError()));
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        m_Dav = new CApacheDavHarness(QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
        m_EnableKmpv3 = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_KMPV3);
    }

    void cleanupTestCase()
    {
        delete m_Dav;
        m_Dav = nullptr;
        m_Server.stop();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        QVERIFY(m_Server.reset());
        QVERIFY(m_Server.createSpace(kFacadeSpace, kFacadeKey));
    }

    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, m_EnableKmpv3);
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // ---- Choosing the protocol ------------------------------------------------------

    void kmpv3ForTheLog_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("kmpv3ByDefault");
        QTest::addColumn<bool>("client");
        QTest::newRow("default, not by default") << "default" << false << false;
        QTest::newRow("default, by default") << "default" << true << true;
        QTest::newRow("true, not by default") << "true" << false << true;
        QTest::newRow("false, by default") << "false" << true << false;
    }

    // The Space is KMPv3-compatible in every row; the setting and the
    // caller's wish decide.
    void kmpv3ForTheLog()
    {
        QFETCH(QString, setting);
        QFETCH(bool, kmpv3ByDefault);
        QFETCH(bool, client);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, setting);
        const QSharedPointer<CSpace> space = addSpace(km2Url().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        QVERIFY(space);
        space->setKMPv3SpaceIsCompatible(true);
        QVERIFY(space->isKMPv3Compatible());
        QVERIFY(m_Server.writeFile(
            kFacadeSpace, QStringLiteral("protolog/0.log"), CLogMessage::serialize("M1", "from the log")));
        CRecordingMessageSink sink;
        FacadeClientCounter clients;
        FacadeThread thread;
        bool ok = false;
        ATransfer result;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            ok = facade.getLog(space, CHostTransfer::getLogPosition(km2Url(), QStringLiteral("0_0"), 0), km2Url(),
                CPath(m_Root.filePath(QStringLiteral("log.tmp"))), kFacadeLog, space->getSpaceID(), kmpv3ByDefault);
            result = facade.getResult();
        }));
        QCOMPARE(clients.m_Made.load(), client ? 1 : 0);
        QCOMPARE(result.isKMPv3Result(), client);
        QCOMPARE(result.getJob(), ATransfer::eGetLog);
        if (!client) {
            // The KM2 protocol read the log.
            QVERIFY2(ok, qPrintable(result.toString()));
            QCOMPARE(sink.m_Calls.size(), 1);
            QCOMPARE(sink.m_Calls.first().data, QByteArray("from the log"));
        } else {
            QCOMPARE(std::get<0>(clients.m_Version), 3);
            QCOMPARE(std::get<1>(clients.m_Version), 7);
            QCOMPARE(std::get<2>(clients.m_Version), 5);
        }
    }

    void hostVersionWithoutSpace_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("client");
        QTest::newRow("3.5.4") << "3.5.4" << true;
        QTest::newRow("3.5.3") << "3.5.3" << false;
    }

    void hostVersionWithoutSpace()
    {
        QFETCH(QString, version);
        QFETCH(bool, client);
        // Nothing listens on port 1: the client's request fails at once.
        const CTransferUrl url = CTransferUrl::fromEncoded("km2s://INV1:00ff@127.0.0.1:1/srv");
        addHost(url, version);
        FacadeClientCounter clients;
        CHostTransfer facade;
        QList<ATransfer::CSpaceMetaData> records;
        facade.getMeta(KMID(KMID::Invitation, 4), url, QString(), {}, 0, 1, records, {}, {});
        QCOMPARE(clients.m_Made.load(), client ? 1 : 0);
        QCOMPARE(facade.getResult().isKMPv3Result(), client);
        if (!client)
            QCOMPARE(facade.getResult(), ATransfer());
    }

    // A Host Server that takes KMPv3 still makes Spaces through KM2: the
    // hosting service of the registration-server transport is asked (here it
    // stops at the missing device key, before anything is sent).
    void createSpaceThroughKm2()
    {
        const CTransferUrl server = CTransferUrl::fromEncoded("km2://admin:00ff@127.0.0.1:1/srv");
        addHost(server, QStringLiteral("3.7.5"));
        FacadeClientCounter clients;
        FacadeThread thread;
        bool ok = true;
        CTransferUrl created;
        ATransfer result;
        CLogCapture log;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            ok = facade.createSpace(7, server, {}, 1, QStringLiteral("C-1"), QStringLiteral("Hosted"), 0,
                QStringLiteral("key"), QStringLiteral("user"), QString(), QStringLiteral("en"), 5, false, created);
            result = facade.getResult();
        }));
        QVERIFY(!ok);
        QCOMPARE(clients.m_Made.load(), 0);
        QVERIFY(!result.isKMPv3Result());
        QCOMPARE(result.getJob(), ATransfer::eCreateSpace);
        QCOMPARE(int(result.getErrorCode()), int(CRegResult::NoDeviceKey));
        QVERIFY(log.contains(QStringLiteral("Error creating space")));
        QVERIFY(!created.isValid());
    }

    void createSpaceOnDav()
    {
        FacadeThread thread;
        bool ok = false;
        CTransferUrl created;
        ATransfer result;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            ok = facade.createSpace(7, CTransferUrl::fromEncoded(m_Dav->url(QStringLiteral("/")).toUtf8()), {}, 1,
                QStringLiteral("contract"), QStringLiteral("Made"), 0, QString(), QString(), QString(), QString(), 0,
                false, created);
            result = facade.getResult();
        }));
        QVERIFY2(ok, qPrintable(result.toString()));
        QVERIFY(created.getPath().toString().contains(QStringLiteral("Made")));
        QVERIFY(QDir(m_Dav->root() + QStringLiteral("/Made/log")).exists());
    }

    // The first operation's protocol stays for the facade's life.
    void secondOperationKeepsTheProtocol()
    {
        CHostTransfer facade;
        facade.deleteBlob(km2Url(), kFacadeBlob, {}, 0);
        QCOMPARE(facade.findChildren<CKM2Protocol *>().size(), 1);
        facade.deleteBlob(CTransferUrl::fromEncoded(m_Dav->url(QStringLiteral("/none/")).toUtf8()), kFacadeBlob, {}, 0);
        QCOMPARE(facade.findChildren<ATransferProtocol *>().size(), 1);
        QCOMPARE(facade.findChildren<CKM2Protocol *>().size(), 1);
    }

    void pingOnDavSendsNothing()
    {
        QVERIFY(m_Server.clearRequests());
        CHostTransfer facade;
        CXMLReader reply;
        QVERIFY(!facade.pingServer(
            CTransferUrl::fromEncoded(QStringLiteral("dav://127.0.0.1:%1/srv").arg(m_Server.port()).toUtf8()), {},
            reply));
        QVERIFY(m_Server.requests().isEmpty());
    }

    void pingLoadsTheDocument()
    {
        FacadeThread thread;
        bool ok = false;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            CXMLReader reply;
            ok = facade.pingServer(CTransferUrl::fromEncoded(m_Server.serverUrl().toUtf8()), {}, reply);
        }));
        QVERIFY(ok);
        bool pinged = false;
        for (const QVariant &entry : m_Server.requests()) {
            const QVariantMap request = entry.toMap();
            pinged = pinged || request.value(QStringLiteral("path")).toString() == QLatin1String("/hvas/p1_as/p1a/ping.xml");
        }
        QVERIFY(pinged);
    }

    // ---- Progress and the KMPv3-only commands ---------------------------------------

    void progress_data()
    {
        QTest::addColumn<bool>("reference");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("reports");
        QTest::newRow("no total") << true << qint64(5) << qint64(0) << 0;
        QTest::newRow("done above total") << true << qint64(11) << qint64(10) << 0;
        QTest::newRow("no reference") << false << qint64(5) << qint64(10) << 0;
        QTest::newRow("reported") << true << qint64(5) << qint64(10) << 1;
    }

    void progress()
    {
        QFETCH(bool, reference);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, reports);
        // A download handed out by a manager of the test's own.
        m_Fixture.reset();
        CTransferManagerFixture transfers;
        QVERIFY(transfers.isValid());
        const QSharedPointer<CSpace> space = transfers.addSpace(QStringLiteral("Progress"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = CTransferTestRows::blobDownload(transfers.db(), id, "DOWN", 100);
        QVERIFY(row);
        CTransferManager &manager = transfers.manager();
        QCOMPARE(manager.getNextDownload(id).getID(), row);
        QSignalSpy changed(&manager, &CTransferManager::doProgressChanged);
        CLogCapture log;
        CHostTransfer facade;
        FacadeAbortProbe probe;
        facade.setProtocols(nullptr, &probe);
        // Not a transfer protocol: the operation ends at once, its reference set.
        const CProgressReference ref
            = reference ? CProgressReference(CTransferTypes::Download, id, row, "DOWN") : CProgressReference();
        QVERIFY(!facade.getBlob(ref, kFacadeBlob, km2Url(), CPath(m_Root.path()), {}, 0));
        facade.onProgress(done, total);
        QCOMPARE(changed.size(), reports);
        const QList<CDownloadResource> entries = CTransferManagerTestAccess::downloads(manager, id);
        QCOMPARE(entries.size(), 1);
        if (reports) {
            QCOMPARE(changed.first().at(4).toLongLong(), done);
            QCOMPARE(changed.first().at(5).toLongLong(), total);
            QCOMPARE(entries.first().getTransferredBytes(), done);
            QCOMPARE(entries.first().getTransferSize(), total);
        } else {
            QVERIFY(entries.first().getTransferredBytes() != done);
        }
        QVERIFY(log.assertConditions().isEmpty());
        QCOMPARE(probe.aborts.load(), 0);
    }

    // An interruption request of the thread: the next report aborts, directly.
    void interruptionAbortsAtTheNextReport()
    {
        FacadeThread thread;
        FacadeAbortProbe kmpv3;
        FacadeAbortProbe transfer;
        int kmpv3Aborts = -1;
        int transferAborts = -1;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            facade.setProtocols(&kmpv3, &transfer);
            QThread::currentThread()->requestInterruption();
            facade.onProgress(5, 10);
            // Counted before any event turns: the calls were direct.
            kmpv3Aborts = kmpv3.aborts;
            transferAborts = transfer.aborts;
        }));
        QCOMPARE(kmpv3Aborts, 1);
        QCOMPARE(transferAborts, 1);
    }

    void kmpv3OnlyWithoutClient_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("asserted");
        QTest::newRow("newMeta") << "newMeta" << false;
        QTest::newRow("listSnap") << "listSnap" << false;
        QTest::newRow("setPublicMeta") << "setPublicMeta" << true;
        QTest::newRow("pubUrl") << "pubUrl" << true;
        QTest::newRow("getShortUrl") << "getShortUrl" << true;
    }

    void kmpv3OnlyWithoutClient()
    {
        QFETCH(QString, command);
        QFETCH(bool, asserted);
        const QSharedPointer<CSpace> space = addSpace(km2Url().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        QVERIFY(space);
        space->setKMPv3SpaceIsCompatible(false);
        QVERIFY(!space->isKMPv3Compatible());
        const quint32 id = space->getSpaceID();
        CHostTransfer facade;
        CXMLReader reader;
        QString serverName;
        // A KMPS host's statistics need no registration: a known earlier result.
        const CTransferUrl kmps
            = CTransferUrl::fromEncoded(QStringLiteral("kmp://1:k@127.0.0.1:%1/srv").arg(m_Server.port()).toUtf8());
        QCOMPARE(facade.getStatistics(kmps, serverName, {}, QStringLiteral("1"), QString(), reader), 0);
        const ATransfer before = facade.getResult();
        QCOMPARE(before.getJob(), ATransfer::eStatistic);
        CLogCapture log;
        bool ok = true;
        if (command == QLatin1String("newMeta")) {
            QList<ATransfer::CSpaceMetaData> stored;
            ok = facade.newMeta(id, km2Url(), QStringLiteral("G"), "x", {}, 0, 1, stored);
        } else if (command == QLatin1String("listSnap")) {
            QList<ATransfer::CSpacePITSnapshotData> snapshots;
            ok = facade.listSnap(id, km2Url(), {}, 0, snapshots);
        } else if (command == QLatin1String("setPublicMeta")) {
            ok = facade.setPublicMeta(id, km2Url(), "B1", QStringLiteral("n"), {}, {}, {}, 0);
        } else if (command == QLatin1String("pubUrl")) {
            QString path;
            ok = facade.pubUrl(id, km2Url(), "B1", QStringLiteral("n"), {}, {}, {}, 0, path);
        } else {
            ok = !facade.getShortUrl(km2Url(), QStringLiteral("s"), CTransferUrl::Unencoded, {}, id).isEmpty();
        }
        QVERIFY(!ok);
        QCOMPARE(facade.getResult(), before);
        QCOMPARE(log.assertConditions(), asserted ? QStringList {QStringLiteral("m_KMPv3")} : QStringList());
    }

    void statisticsWithoutProtocol()
    {
        CHostTransfer facade;
        CXMLReader reader;
        QString serverName;
        QVERIFY(m_Server.clearRequests());
        QCOMPARE(facade.getStatistics(CTransferUrl::fromEncoded("https://127.0.0.1:1/x"), serverName, {}, QString(),
                     QString(), reader),
            -2000);
        QCOMPARE(facade.getResult().getJob(), ATransfer::eStatistic);
        QVERIFY(m_Server.requests().isEmpty());
    }

    // A KMPv3 blob name becomes a local file name: "../x" is refused before any request.
    void kmpv3BlobNameRefused()
    {
        CHostServerProtocolV3 client(std::make_tuple(3, 7, 5), 0);
        CHostTransfer facade;
        facade.setProtocols(&client, nullptr);
        QVERIFY(m_Server.clearRequests());
        const QString folder = m_Root.filePath(QStringLiteral("refused/in"));
        QVERIFY(!facade.getBlob(facadeReference(), QStringLiteral("../x"), km2Url(), CPath(folder), {}, 3));
        QVERIFY(facade.getResult().isKMPv3Result());
        QCOMPARE(facade.getResult().getJob(), ATransfer::eGetBlob);
        QVERIFY(facade.getResult().getProtocolError() != ATransfer::eProtocolNoError);
        QVERIFY(m_Server.requests().isEmpty());
        QVERIFY(!QFile::exists(m_Root.filePath(QStringLiteral("refused/x"))));
    }

    // ---- End to end -------------------------------------------------------------------

    void logRoundTripKm2()
    {
        const QSharedPointer<CSpace> space = addSpace(km2Url().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        QVERIFY(space);
        // The KM2 protocol carries the log of a Space that is not KMPv3-compatible.
        space->setKMPv3SpaceIsCompatible(false);
        roundTrip(km2Url(), space, "KM2MESSAGE0123456789abcdef012345");
    }

    void logRoundTripDav()
    {
        FacadeThread thread;
        bool made = false;
        CTransferUrl url;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            made = facade.createSpace(0, CTransferUrl::fromEncoded(m_Dav->url(QStringLiteral("/")).toUtf8()), {}, 0,
                QString(), QStringLiteral("Logs"), 0, QString(), QString(), QString(), QString(), 0, false, url);
        }));
        QVERIFY(made);
        const QSharedPointer<CSpace> space = addSpace(url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)),
            QStringLiteral("3.7.5"), QStringLiteral("DavLogs"));
        QVERIFY(space);
        roundTrip(url, space, "DAVMESSAGE0123456789abcdef012345");
    }

    void blobRoundTrip()
    {
        const QString local = m_Root.filePath(QStringLiteral("up/") + kFacadeBlob);
        QVERIFY(QDir().mkpath(m_Root.filePath(QStringLiteral("up"))));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray content(70000, 'b');
        QVERIFY(file.write(content) == content.size());
        file.close();
        const QString down = m_Root.filePath(QStringLiteral("down"));
        FacadeThread thread;
        bool put = false;
        bool got = false;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
            put = facade.putBlob(facadeReference(), CPath(local), km2Url(), QByteArray(), {}, 0, false);
            got = facade.getBlob(facadeReference(), kFacadeBlob, km2Url(), CPath(down), {}, 0);
        }));
        QVERIFY(put);
        QVERIFY(got);
        QCOMPARE(m_Server.readFile(kFacadeSpace, QStringLiteral("data/") + kFacadeBlob), content);
        QFile back(down + QLatin1Char('/') + kFacadeBlob);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), content);
    }

    // ---- Ending a wait -------------------------------------------------------------------

    void abortFromAnotherThread()
    {
        QVERIFY(m_Server.writeFile(kFacadeSpace, QStringLiteral("data/") + kFacadeBlob, QByteArray(100, 'x')));
        QVERIFY(m_Server.stall(QStringLiteral("getblob"), 10) > 0);
        FacadeThread thread;
        std::atomic<CHostTransfer *> running {nullptr};
        bool ok = true;
        ATransfer result;
        // Asked here: the double's object belongs to this thread, which
        // polls its journal while the work runs.
        const CTransferUrl url = km2Url();
        thread.start([&]() {
            CHostTransfer facade;
            running = &facade;
            ok = facade.getBlob(facadeReference(), kFacadeBlob, url, CPath(m_Root.filePath(QStringLiteral("stalled"))), {}, 0);
            running = nullptr;
            result = facade.getResult();
        });
        QVERIFY(waitForRequest(QStringLiteral("getblob")));
        std::thread aborter([&running]() {
            if (CHostTransfer *facade = running.load())
                facade->abort();
        });
        aborter.join();
        QVERIFY(QTest::qWaitFor([&]() { return thread.done(); }, 120000));
        QVERIFY(!ok);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        QVERIFY(m_Server.clearFaults());
    }

    // Aborts from another thread while the facade chooses its protocol
    // objects: the pointers are read and written under one mutex (a data
    // race here shows under ThreadSanitizer), and the stalled read ends.
    void abortWhileTheProtocolIsChosen()
    {
        QVERIFY(m_Server.writeFile(kFacadeSpace, QStringLiteral("data/") + kFacadeBlob, QByteArray(100, 'x')));
        QVERIFY(m_Server.stall(QStringLiteral("getblob"), 10) > 0);
        FacadeThread thread;
        std::mutex guard;
        CHostTransfer *running = nullptr;
        std::atomic<bool> stop {false};
        std::atomic<int> aborts {0};
        bool ok = true;
        const CTransferUrl url = km2Url();
        std::thread aborter([&]() {
            while (!stop.load()) {
                {
                    std::lock_guard<std::mutex> locker(guard);
                    if (running) {
                        running->abort();
                        ++aborts;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        thread.start([&]() {
            CHostTransfer facade;
            {
                std::lock_guard<std::mutex> locker(guard);
                running = &facade;
            }
            ok = facade.getBlob(facadeReference(), kFacadeBlob, url, CPath(m_Root.filePath(QStringLiteral("raced"))), {}, 0);
            std::lock_guard<std::mutex> locker(guard);
            running = nullptr;
        });
        const bool ended = QTest::qWaitFor([&]() { return thread.done(); }, 120000);
        stop = true;
        aborter.join();
        QVERIFY(ended);
        QVERIFY(!ok);
        QVERIFY(aborts.load() > 0);
        QVERIFY(m_Server.clearFaults());
    }

    void quitDuringTheWait()
    {
        QVERIFY(m_Server.writeFile(kFacadeSpace, QStringLiteral("data/") + kFacadeBlob, QByteArray(100, 'x')));
        QVERIFY(m_Server.stall(QStringLiteral("getblob"), 10) > 0);
        FacadeThread thread;
        bool ok = true;
        ATransfer result;
        const CTransferUrl url = km2Url();
        thread.start([&]() {
            CHostTransfer facade;
            ok = facade.getBlob(facadeReference(), kFacadeBlob, url, CPath(m_Root.filePath(QStringLiteral("quit"))), {}, 0);
            result = facade.getResult();
        });
        QVERIFY(waitForRequest(QStringLiteral("getblob")));
        thread.thread().quit();
        QVERIFY(QTest::qWaitFor([&]() { return thread.done(); }, 120000));
        QVERIFY(!ok);
        // The result stays as it was: the wait ended without one.
        QCOMPARE(result, ATransfer());
        QVERIFY(m_Server.clearFaults());
    }
};

KM_TEST_MAIN(TestFacade)
#include "tst_facade.moc"
