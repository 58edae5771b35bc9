/*
 * Tests the API calls for version information, quitting, backups and support requests against an
 * agent running in the test process. Seams take the place of steps that would end the process,
 * fail on demand or need precise timing: a quit handler, a backup function and a hook in the zip
 * step. Each test gets its own space fixture, login, client and upload server, while the start-up
 * controller lives for the whole run. Replies are checked together with side effects, such as the
 * login state, the requests received by the upload server, live support-request objects and files
 * left in the send folder. Many waits keep the event loop running, because the agent needs it to
 * make progress.
 */
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/Backup.h"
#include "core/FileWork.h"
#include "core/SendLogFiles.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPinCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/HttpTestServer.h"
#include "support/LoginTestUtil.h"
#include "support/MultipartTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Generous: uploads and shut-down timers on a loaded machine.
const int kAgentFunctionsWaitMs = 60000;

// What the quit seam saw: how often quit() ran, and the registration's
// current login when it first did.
int g_AgentFunctionsQuitCalls = 0;
// 0 is both the reset value and the value for "logged out", so it means something only once the
// call counter has reached 1.
quint32 g_AgentFunctionsLoginAtQuit = 0;

// Reports failure and leaves the path argument untouched, so createBackupFails() can check that
// the reply carries no path.
bool agentFunctionsFailingBackup(bool, const CParcelList &, CPath *)
{
    return false;
}

// The seam of the support request's zip step: the step tells it arrived
// (and whether on the main thread) and waits for the test's release.
QSemaphore g_AgentFunctionsZipEntered;
// Two semaphores give one signal in each direction: the step reports its arrival on the first and
// waits on this one.
QSemaphore g_AgentFunctionsZipRelease;
// Atomic because the hook may write it on a worker thread while the test reads it on the main
// thread.
std::atomic<bool> g_AgentFunctionsZipOnMain {false};

void agentFunctionsHoldZip()
{
    // The flag is stored before the arrival is signalled, so a test that has seen the signal reads
    // the value of this run.
    g_AgentFunctionsZipOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    g_AgentFunctionsZipEntered.release();
    // Bounded: a step that never gets its release fails the test, not hangs it.
    g_AgentFunctionsZipRelease.tryAcquire(1, kAgentFunctionsWaitMs);
}

QString agentFunctionsError(const CApiTestReply &reply)
{
    return QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

} // namespace

// The about, quit, backup and support functions over loopback with a real
// "api" session; the log upload goes to a scripted HTTP server set as the
// registration data's log-upload address.
class TestAgentFunctions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    // Created once in initTestCase() and released in cleanupTestCase(); the three members after it
    // are renewed for each test.
    std::unique_ptr<CStartUp> m_Controller;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CHttpTestServer> m_Upload;

    static CRegServer *regServer() { return CKernel::sRegServer(); }
    QString sendFolder() const { return CKernel::sSettings()->localLogsForSend().absolutePathAndName(); }
    // Counts plain files only, and gives 0 when the folder does not exist.
    int zipFilesLeft() const { return QDir(sendFolder()).entryList(QDir::Files).size(); }

    // Parsing needs the Content-Type header as well as the body, since the header names the
    // multipart boundary. Without a request the result is a default-made body, so tests check the
    // request count or the valid flag first.
    CMultipartTestBody lastForm() const
    {
        const QList<CHttpTestServer::Request> requests = m_Upload->requests();
        if (requests.isEmpty())
            return CMultipartTestBody();
        return CMultipartTestBody::parse(requests.last().header("Content-Type"), requests.last().body);
    }

    // Deferred deletions run, then the test of what is left.
    static bool settled(const std::function<bool()> &test)
    {
        // processEvents() alone may leave deferred deletions pending when called from a test
        // function, so they are sent explicitly in each pass. The condition is tested after at
        // least one pass, and the result is false if it does not hold within the time limit.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kAgentFunctionsWaitMs) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (test())
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSAES::aes_sead_openssl(0);
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        m_Controller.reset(new CStartUp);
        // The handler only counts and records, so the tests after a quit can still run. The first
        // call sees 0 and stores the login; a second one would see 1 and leave the stored value
        // alone.
        CStartUp::setQuitHandlerForTesting([] {
            if (g_AgentFunctionsQuitCalls++ == 0)
                g_AgentFunctionsLoginAtQuit = CKernel::sRegServer()->getCurrentLoginID();
        });
    }

    void cleanupTestCase()
    {
        // The handler is removed before the controller goes, so it is not left installed beyond
        // the tests.
        CStartUp::setQuitHandlerForTesting(nullptr);
        m_Controller.reset();
    }

    void init()
    {
        // The fixture comes first because the login uses its registration. The login ID must not
        // be 0, or the quit tests could not tell a logged-in registration from a logged-out one.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        QVERIFY(regServer()->getCurrentLoginID() != 0);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // A new server for each test starts with no requests, which lets the tests compare
        // requestCount() with fixed numbers such as 0 and 1.
        m_Upload.reset(new CHttpTestServer);
        QVERIFY(m_Upload->isListening());
        m_Upload->setDefaultReply(CHttpTestServer::Reply(200, "ok"));
        regServer()->setServiceUrlsForTesting(QString(), m_Upload->url(QStringLiteral("/logs/upload.php")));
        const QString logs = CKernel::sSettings()->localLogsFolder().absolutePathAndName();
        QVERIFY(QDir().mkpath(logs));
        // Gives the log folder some content to pack. Truncating keeps the file at one line however
        // many tests ran before.
        QFile log(QDir(logs).filePath(QStringLiteral("palvorine.log")));
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(log.write("a log line\n") > 0);
        log.close();
        // Puts backups below the fixture's home folder; createBackup() checks that its path lies
        // there.
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::BACKUP_PATH, m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/backups")));
        g_AgentFunctionsQuitCalls = 0;
        g_AgentFunctionsLoginAtQuit = 0;
    }

    // Undoes the settings made on objects that outlive a test, even if the test failed halfway.
    // The upload address is withdrawn before the server behind it is destroyed, and the fixture
    // goes last because login and client were built on it.
    void cleanup()
    {
        CBackup::setBackupSpacesAndServersForTesting(nullptr);
        regServer()->setUpdateAvailable(0);
        regServer()->setServiceUrlsForTesting(QString(), QString());
        m_Client.reset();
        m_Upload.reset();
        m_Fixture.reset();
    }

    // "about" answers the version and the update flag; a TCP request is no
    // request of the shell extension's listener, so no import folder.
    void about()
    {
        CApiTestReply reply = m_Client->get(QStringLiteral("about"));
        QCOMPARE(reply.status, 200);
        QVariantMap map = reply.map();
        // Compares the complete key set, so an additional key fails the test. QVariantMap returns
        // its keys sorted, hence the alphabetical order of the list.
        QCOMPARE(map.keys(),
            QStringList({QStringLiteral("updateAvailable"), QStringLiteral("version"),
                QStringLiteral("versionNumber")}));
        QCOMPARE(map.value(QStringLiteral("version")).toString(), CVersionNumber().toGuiString(true));
        QCOMPARE(map.value(QStringLiteral("versionNumber")).toString(), CVersionNumber().toExtendedKernelString());
        QCOMPARE(map.value(QStringLiteral("updateAvailable")), QVariant(false));

        // No session needed; a newer version announced shows.
        m_Client->setSendSession(false);
        regServer()->setUpdateAvailable(2);
        reply = m_Client->get(QStringLiteral("about"));
        QCOMPARE(reply.status, 200);
        // The announced value 2 appears in the reply as a plain true.
        QCOMPARE(reply.map().value(QStringLiteral("updateAvailable")), QVariant(true));
        QVERIFY(!reply.map().contains(QStringLiteral("ImportVersionsPath")));
    }

    // The reply comes first, the shut-down 100 ms later; with "logout" the
    // registration is logged out before that.
    void quitApplication_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("loggedOut");
        QTest::newRow("no logout") << QByteArray("{}") << false;
        QTest::newRow("logout false") << QByteArray("{\"logout\": false}") << false;
        QTest::newRow("logout true") << QByteArray("{\"logout\": true}") << true;
    }
    void quitApplication()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, loggedOut);
        // Taken before the request, because with "logout" true the current login is already 0 when
        // the reply arrives.
        const quint32 loginID = regServer()->getCurrentLoginID();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("quitApplication"), body);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json, QVariant(QVariantMap({{"result", true}})));
        // Still 0 here: the reply has reached the client before the shut-down ran.
        QCOMPARE(g_AgentFunctionsQuitCalls, 0);
        QCOMPARE(regServer()->getCurrentLoginID(), loggedOut ? 0u : loginID);
        // Polls with the event loop running, which the delayed shut-down needs in order to fire.
        QTRY_COMPARE_WITH_TIMEOUT(g_AgentFunctionsQuitCalls, 1, kAgentFunctionsWaitMs);
        QCOMPARE(g_AgentFunctionsLoginAtQuit, loggedOut ? 0u : loginID);
    }

    // Refused requests schedule nothing: the one accepted afterwards is the
    // only shut-down (its timer would come after theirs).
    void quitApplicationRefused()
    {
        // The two refusals differ: a GET is turned down for its method with status 405, while the
        // web API does not know the function at all.
        const CApiTestReply get = m_Client->get(QStringLiteral("quitApplication"));
        QCOMPARE(get.status, 405);
        QCOMPARE(agentFunctionsError(get), QStringLiteral("2 HTTP method not allowed"));
        const CApiTestReply web
            = m_Client->postJson(QStringLiteral("quitApplication"), QByteArray("{}"), QByteArray(), CApiTestClient::WebRoot);
        QCOMPARE(agentFunctionsError(web), QStringLiteral("3 Unknown function"));
        const CApiTestReply accepted = m_Client->postJson(QStringLiteral("quitApplication"), QByteArray("{}"));
        QCOMPARE(accepted.status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(g_AgentFunctionsQuitCalls, 1, kAgentFunctionsWaitMs);
        QCOMPARE(g_AgentFunctionsQuitCalls, 1);
    }

    // "path" names the backup file this call wrote, one the super-PIN
    // crypter reads back.
    void createBackup()
    {
        // The counter is compared with its earlier value, so backups made by other tests do not
        // matter.
        const int calls = CBackup::getBackupSpacesAndServersCount();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("createBackup"), QByteArray("{}"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), calls + 1);
        const QVariantMap map = reply.map();
        QCOMPARE(map.value(QStringLiteral("result")), QVariant(true));
        const QString path = map.value(QStringLiteral("path")).toString();
        QCOMPARE(path, CBackup::getLastBackupForTesting().absolutePathAndName());
        // The closing slash makes sure the file lies inside the folder; a sibling such as
        // "/backups2" would not match.
        QVERIFY(path.startsWith(m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/backups/")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        CSuperPinCrypter crypter;
        QByteArray plain;
        QVERIFY(crypter.decrypt(nullptr, file.readAll(), plain));
        // Looks for known content as well, since a successful decrypt() alone would not show that
        // the file holds a space list.
        QVERIFY(plain.contains("SpaceList"));
    }

    void createBackupFails()
    {
        // cleanup() removes this replacement again, also when one of the checks below fails.
        CBackup::setBackupSpacesAndServersForTesting(&agentFunctionsFailingBackup);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("createBackup"), QByteArray("{}"));
        QCOMPARE(agentFunctionsError(reply), QStringLiteral("3 Failed to create backup"));
        QVERIFY(!reply.map().contains(QStringLiteral("path")));
    }

    // Without logs only the fields go, and the reply follows the upload.
    void supportRequestFieldsOnly()
    {
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("sendSupportRequest"),
            QVariantMap({{"sendLogs", false}, {"contactName", "Ann"}, {"contactTel", "555"}}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json, QVariant(QVariantMap({{"result", true}})));
        QCOMPARE(m_Upload->requestCount(), 1);
        const CMultipartTestBody form = lastForm();
        QVERIFY(form.valid);
        QCOMPARE(form.fileCount(), 0);
        // The request's "contactName" travels to the upload server under the field name
        // "contactPerson".
        QCOMPARE(form.field(QStringLiteral("contactPerson")), QStringLiteral("Ann"));
        QCOMPARE(form.field(QStringLiteral("contactTel")), QStringLiteral("555"));
        // No e-mail was given in the request, so the field reads as empty.
        QCOMPARE(form.field(QStringLiteral("contactEmail")), QStringLiteral(""));
        QCOMPARE(form.field(QStringLiteral("sentByKMClient")), QStringLiteral("yes"));
        // The request's object may outlive the reply for a moment, so its end is waited for rather
        // than checked at once.
        QVERIFY(settled([] { return CSendLogFiles::liveCountForTesting() == 0; }));
        QCOMPARE(zipFilesLeft(), 0);
    }

    void supportRequestUploadFails()
    {
        // The upload server answers with status 500, which must reach the API client as error 1
        // with a reason after the fixed prefix.
        m_Upload->setDefaultReply(CHttpTestServer::Reply(500, "broken"));
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("sendSupportRequest"), QVariantMap());
        QCOMPARE(reply.error(), 1);
        QVERIFY2(reply.errorMessage().startsWith(QStringLiteral("Failed to upload: ")), qPrintable(reply.errorMessage()));
        // Longer than the prefix alone means that some reason text follows it.
        QVERIFY(reply.errorMessage().size() > QStringLiteral("Failed to upload: ").size());
        // At least one request, so a repeated upload attempt would be accepted too.
        QVERIFY(m_Upload->requestCount() >= 1);
        QVERIFY(settled([this] { return CSendLogFiles::liveCountForTesting() == 0 && zipFilesLeft() == 0; }));
    }

    void supportRequestRefusedByGet()
    {
        // The GET is refused before any work starts: nothing reaches the upload server and no
        // request object is left alive.
        const CApiTestReply reply = m_Client->get(QStringLiteral("sendSupportRequest"));
        QCOMPARE(reply.status, 405);
        QCOMPARE(m_Upload->requestCount(), 0);
        QCOMPARE(CSendLogFiles::liveCountForTesting(), 0);
    }

    // The zip of the log folder (larger than the main thread may read in
    // one event) runs in the file line: while the step is held there,
    // another client's call is answered and nothing is uploaded; then the
    // request answers, or, when its client left meanwhile, the request's
    // object goes at once and the step leaves nothing behind.
    void supportRequestZipsOffTheMainThread_data()
    {
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("client stays") << false;
        QTest::newRow("client leaves") << true;
    }
    void supportRequestZipsOffTheMainThread()
    {
        QFETCH(bool, clientLeaves);
        const QString logs = CKernel::sSettings()->localLogsFolder().absolutePathAndName();
        QFile big(QDir(logs).filePath(QStringLiteral("palvorine1.log")));
        QVERIFY(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray line = QByteArray("[Log] Archived version. Path: \"/Reports/q1.pdf\" Size: 48213\n");
        // A line has 60 bytes and the target is 6291456, so the loop writes 104858 lines, 6291480
        // bytes in all.
        for (qint64 written = 0; written < 6 * 1024 * 1024; written += line.size())
            QVERIFY(big.write(line) == line.size());
        big.close();
        // Drains permits left by the previous row. The test only looks at available() and never
        // takes the arrival permit, so without this the second row would find the old one and go
        // on before its own step had arrived.
        g_AgentFunctionsZipEntered.tryAcquire(g_AgentFunctionsZipEntered.available());
        g_AgentFunctionsZipRelease.tryAcquire(g_AgentFunctionsZipRelease.available());
        // Starts as true, so only a hook that really ran on another thread can turn it to false.
        g_AgentFunctionsZipOnMain = true;
        CSendLogFiles::setPrepareHookForTesting(&agentFunctionsHoldZip);

        const QByteArray body = "{\"contactName\": \"Ann\"}";
        // A raw connection lets the test send the request and carry on without waiting for its
        // reply. It borrows the session cookie of m_Client, which stays free for the "about" call.
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/sendSupportRequest HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body);
        // Polling keeps the main thread's event loop alive so that the agent can take in the
        // request; a blocking acquire() here would stop it.
        QTRY_VERIFY_WITH_TIMEOUT(g_AgentFunctionsZipEntered.available() == 1, kAgentFunctionsWaitMs);
        QVERIFY(!g_AgentFunctionsZipOnMain.load());
        // An answer while the step is held shows that the zip work does not block the main thread.
        const CApiTestReply about = m_Client->get(QStringLiteral("about"));
        QCOMPARE(about.status, 200);
        QVERIFY(about.map().contains(QStringLiteral("version")));
        QCOMPARE(m_Upload->requestCount(), 0);
        if (clientLeaves) {
            connection.abort();
            // The request's object goes with its client, the step still held.
            QVERIFY(settled([] { return CSendLogFiles::liveCountForTesting() == 0; }));
        }
        // Needed in both cases: without a release the held step would go on only when its own time
        // limit ran out.
        g_AgentFunctionsZipRelease.release();
        if (!clientLeaves) {
            CRawHttpReply reply;
            QVERIFY(connection.readReply(&reply));
            QCOMPARE(reply.status, 200);
            QCOMPARE(QtJson::parse(QString::fromUtf8(reply.body)), QVariant(QVariantMap({{"result", true}})));
            QCOMPARE(m_Upload->requestCount(), 1);
            const CMultipartTestBody form = lastForm();
            QVERIFY(form.valid);
            QCOMPARE(form.field(QStringLiteral("contactPerson")), QStringLiteral("Ann"));
            // Zip archives with content begin with the bytes "PK". The body did not mention
            // "sendLogs", so logs are included unless the request declines them.
            QVERIFY(form.file(QStringLiteral("fileUpload_1")).data.startsWith("PK"));
        }
        // The file line has to be empty before the hook is removed and the big log deleted, as the
        // step could otherwise still be using them.
        QTRY_VERIFY_WITH_TIMEOUT(kmFileLinePendingCount() == 0, kAgentFunctionsWaitMs);
        CSendLogFiles::setPrepareHookForTesting(nullptr);
        QVERIFY(settled([this] { return CSendLogFiles::liveCountForTesting() == 0 && zipFilesLeft() == 0; }));
        // The step was allowed to finish after its client had left, and still nothing may have
        // been uploaded.
        if (clientLeaves)
            QCOMPARE(m_Upload->requestCount(), 0);
        // Removes the large log so that later support requests do not pack it; init() rewrites
        // only the small one.
        QVERIFY(QFile::remove(QDir(logs).filePath(QStringLiteral("palvorine1.log"))));
    }

    // A client that goes while the upload waits for the server: the support
    // request is aborted, and neither the object nor its zip file stays.
    void supportRequestClientGoes()
    {
        // The server accepts the upload but holds back its answer, which keeps the support request
        // open for as long as the test needs.
        m_Upload->setDefaultReply(CHttpTestServer::Reply::stalled());
        const QByteArray body = "{\"contactName\": \"Ann\"}";
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/sendSupportRequest HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body);
        QTRY_VERIFY_WITH_TIMEOUT(m_Upload->requestCount() >= 1, kAgentFunctionsWaitMs);
        // Object and zip file must exist at this point; otherwise finding neither after the abort
        // would prove nothing.
        QCOMPARE(CSendLogFiles::liveCountForTesting(), 1);
        QCOMPARE(zipFilesLeft(), 1);
        // No reply may have come yet, so the connection is dropped while the request is still
        // unanswered.
        QVERIFY(!connection.waitForReceived(1, 0));
        connection.abort();
        QVERIFY(settled([this] { return CSendLogFiles::liveCountForTesting() == 0 && zipFilesLeft() == 0; }));
    }
};

KM_TEST_MAIN(TestAgentFunctions)
#include "tst_agentfunctions.moc"
