/*
 * Runs CServerTest against test servers and checks the outcome it reports for an encrypted ping
 * and for a WebDAV run. Most tests build a URL, hand it to servertestRun, which waits for
 * testFinished, and then read the status, the phrase number and the result text from the object.
 * One CHostServerDouble serves the whole class; init clears its faults before each test, and tests
 * script the next answer by adding one. Answers the double cannot give come from a small HTTP
 * server or a real Apache.
 */
#include <QtTest>

#include <QTcpServer>

#include "cryptography/SAES.h"
#include "kernel/Phrase.h"
#include "transfer/ServerTest.h"
#include "support/ApacheDavHarness.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

// init sets this password on the double. A URL with the same one gets a ping through, and any
// other leaves the server unable to decrypt it.
const char kServertestPassword[] = "kmps-secret";
// Generous: a WebDAV run is 28 requests on a loaded machine.
const int kServertestDeadline = 120000;

// Runs the test to its report; the number of reports.
int servertestRun(CServerTest &test, const CTransferUrl &url, bool acceptDecryptionFailure)
{
    // The spy is connected before the start, so a report sent from within startTest is counted
    // too.
    QSignalSpy finished(&test, &CServerTest::testFinished);
    test.startTest(url, acceptDecryptionFailure);
    // QSignalSpy::wait waits for a new signal. If the report has already come, waiting would last
    // until the deadline.
    if (finished.isEmpty())
        finished.wait(kServertestDeadline);
    // A second report would come from the same turn of the event loop.
    QCoreApplication::processEvents();
    // Callers expect exactly 1: 0 means the deadline passed without a report, 2 or more that the
    // test reported twice.
    return finished.size();
}

// Lets the tests compare a result text with the phrase table by number, so the wording is pinned
// in phrases() only.
QString servertestPhrase(int id)
{
    return CPhrase(quint32(id)).toString();
}

} // namespace

class TestServerTest : public QObject
{
    Q_OBJECT

private:
    // Owned by the class: made once in initTestCase, deleted in cleanupTestCase, and used by the
    // tests in between through hostUrl and the fault calls.
    CHostServerDouble *m_Host = nullptr;

    // The double's address with login data filled in. Scheme and password are left to the caller,
    // since these are what the tests vary.
    CTransferUrl hostUrl(const QString &scheme, const QString &password) const
    {
        CTransferUrl url = CTransferUrl::fromEncoded(m_Host->serverUrl(scheme).toUtf8());
        url.setUserName(QStringLiteral("ping"));
        url.setPassword(password);
        return url;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        m_Host = new CHostServerDouble;
        QVERIFY2(m_Host->start(), qPrintable(m_Host->lastError()));
    }

    void cleanupTestCase()
    {
        delete m_Host;
        m_Host = nullptr;
    }

    // Runs before every test and data row. A fault that an earlier test scripted but did not use
    // up would otherwise answer the next ping.
    void init()
    {
        QVERIFY(m_Host->clearFaults());
        QVERIFY(m_Host->setKmpsPassword(QString::fromLatin1(kServertestPassword)));
    }

    void phrases()
    {
        // The texts the outcome shows, from the phrase table.
        QVERIFY(servertestPhrase(208).startsWith(QStringLiteral("Possible reasons for failure: no internet connection")));
        QVERIFY(servertestPhrase(209).startsWith(QStringLiteral("Server response is empty.")));
        QVERIFY(servertestPhrase(210).startsWith(QStringLiteral("Error: failed to decrypt request from the KMPS server")));
        QVERIFY(servertestPhrase(211).startsWith(QStringLiteral("Encryption Error: failed to encrypt request")));
    }

    // The starting values matter to other tests: phrase number 0 means "no phrase", and NotStarted
    // must still stand after a URL that cannot be tested.
    void newObject()
    {
        CServerTest test;
        QCOMPARE(test.m_Status, CServerTest::NotStarted);
        QVERIFY(test.m_ResultText.isEmpty());
        QCOMPARE(test.m_PhraseID, 0);
    }

    // ---- The encrypted ping -----------------------------------------------------

    void pingSucceeds_data()
    {
        // The km2 row shows that an unexpected scheme does not stop the ping; it only adds a line
        // to the log.
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("warning");
        QTest::newRow("kmp") << "kmp" << false;
        QTest::newRow("km2 all the same") << "km2" << true;
    }

    void pingSucceeds()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, warning);
        CServerTest test;
        CLogCapture log;
        QCOMPARE(servertestRun(test, hostUrl(scheme, QString::fromLatin1(kServertestPassword)), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Succeeded);
        QVERIFY(test.m_ResultText.isEmpty());
        // Compared with the column rather than just verified, so the kmp row also proves that the
        // line is absent.
        QCOMPARE(log.contains(QStringLiteral("wrong type for kmps test:")), warning);
        // The separator keeps a match from being pieced together from the end of one line and the
        // start of the next.
        QVERIFY(!log.texts().join('|').contains(QString::fromLatin1(kServertestPassword)));
    }

    // The server could not decrypt the ping (another password): a status
    // reply with -25104.
    void serverCannotDecrypt_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("status");
        QTest::newRow("refused") << false << int(CServerTest::Failed);
        QTest::newRow("accepted without decryption") << true << int(CServerTest::Succeeded);
    }

    // The server's reply is the same in both rows. Only the flag given to startTest decides
    // whether it counts as a failure.
    void serverCannotDecrypt()
    {
        QFETCH(bool, accept);
        QFETCH(int, status);
        CServerTest test;
        QCOMPARE(servertestRun(test, hostUrl(QStringLiteral("kmp"), QStringLiteral("another password")), accept), 1);
        QCOMPARE(int(test.m_Status), status);
        if (status == int(CServerTest::Failed)) {
            const ATransfer::PhraseIDAndText phrase
                = ATransfer::hostServerErrorCodeToPhraseID(ATransfer::eHostServerErrorAESDecryptionFailed);
            QCOMPARE(test.m_PhraseID, phrase.first);
            // 0 is what a new object holds, so an expected phrase of 0 would make the comparison
            // above pass without any phrase being set.
            QVERIFY(phrase.first != 0);
            QCOMPARE(test.m_ResultText, servertestPhrase(phrase.first));
        }
    }

    void answerDoesNotDecrypt()
    {
        // A plain status reply without an error: not the encrypted answer.
        QVERIFY(m_Host->failNextWithCode(QStringLiteral("kmps"), 0) >= 0);
        CServerTest test;
        QCOMPARE(servertestRun(test, hostUrl(QStringLiteral("kmp"), QString::fromLatin1(kServertestPassword)), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        QCOMPARE(test.m_PhraseID, 210);
        QCOMPARE(test.m_ResultText, servertestPhrase(210));
    }

    void emptyAnswer()
    {
        // The double always answers with a body; a scripted server does not.
        CHttpTestServer server;
        // A reply made from the status alone: 200 with no body, so the failure can only come from
        // the missing content.
        server.setDefaultReply(CHttpTestServer::Reply(200));
        CTransferUrl url(CTransferUrl::eKMP, server.url(QStringLiteral("/srv")));
        url.setPassword(QString::fromLatin1(kServertestPassword));
        CServerTest test;
        QCOMPARE(servertestRun(test, url, false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        QCOMPARE(test.m_PhraseID, 209);
        QCOMPARE(test.m_ResultText, servertestPhrase(209));
        // A single request, so an empty answer is not tried again. The next two checks show that
        // this request really carried a ping.
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(!server.requests().first().body.isEmpty());
        QVERIFY(server.requests().first().hasQueryItem(QStringLiteral("hv-id")));
    }

    void networkFailure()
    {
        // A port nobody listens on: the engine's own error text.
        QTcpServer probe;
        // Port 0 lets the system pick a free one. The number must be read before close(), after
        // which the probe has no port, and then nothing accepts connections there.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        CTransferUrl url(CTransferUrl::eKMP, QStringLiteral("http://127.0.0.1:%1/srv").arg(port));
        url.setPassword(QString::fromLatin1(kServertestPassword));
        CServerTest test;
        QCOMPARE(servertestRun(test, url, false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        // The text must say something, but not the general list of reasons in phrase 208, which
        // would hide the actual network error.
        QVERIFY(!test.m_ResultText.isEmpty());
        QVERIFY(test.m_ResultText != servertestPhrase(208));
    }

    void htmlPage()
    {
        // An HTML page with status 200: no Host Server code, so the text is
        // the engine's own.
        QVERIFY(m_Host->addFault({{"kind", "kmps"}, {"action", "html"}}) >= 0);
        CServerTest test;
        QCOMPARE(servertestRun(test, hostUrl(QStringLiteral("kmp"), QString::fromLatin1(kServertestPassword)), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        // No phrase number, yet a text: whoever shows the result must not rely on the number
        // alone.
        QCOMPARE(test.m_PhraseID, 0);
        QVERIFY(!test.m_ResultText.isEmpty());
    }

    void statusFlagsGiveTheirPhrase()
    {
        // The reply is well-formed XML that sets a status flag. The expected number is taken from
        // the mapping for OutOfDiskSpace, so it may change in the table without breaking this
        // test.
        QVERIFY(m_Host->addFault({{"kind", "kmps"}, {"action", "xml"}, {"flags", 0x10}}) >= 0);
        CServerTest test;
        QCOMPARE(servertestRun(test, hostUrl(QStringLiteral("kmp"), QString::fromLatin1(kServertestPassword)), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        const ATransfer::PhraseIDAndText phrase
            = ATransfer::hostServerStatusToPhraseID(ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace));
        QCOMPARE(test.m_PhraseID, phrase.first);
    }

    // A plain HTTP URL is neither a ping nor a WebDAV address. This test does not use
    // servertestRun, which would wait out the full deadline for a report that must not come.
    void otherUrlStartsNothing()
    {
        CServerTest test;
        QSignalSpy finished(&test, &CServerTest::testFinished);
        // Catches the assertion that startTest raises, so it can be compared as text; it has to be
        // in place before the call.
        CLogCapture log;
        test.startTest(CTransferUrl::fromEncoded("http://127.0.0.1:1/x"), false);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("false")});
        QCOMPARE(test.m_Status, CServerTest::NotStarted);
        // Gives a queued report the chance to arrive before the spy is checked.
        QCoreApplication::processEvents();
        QVERIFY(finished.isEmpty());
    }

    // ---- WebDAV -------------------------------------------------------------------

    void webdavApache()
    {
        // Fails instead of skipping when Apache is not installed, so the run against a real WebDAV
        // server cannot drop out unnoticed.
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        CApacheDavHarness dav(QStringLiteral("erin"), QStringLiteral("dav:pw"));
        QVERIFY2(dav.start(), qPrintable(dav.log()));
        CServerTest test;
        // The login data travels inside the URL that the harness returns; nothing else passes it
        // to the test.
        QCOMPARE(servertestRun(test, CTransferUrl::fromEncoded(dav.url(QStringLiteral("/")).toUtf8()), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Succeeded);
        QVERIFY(test.m_ResultText.isEmpty());
    }

    // The counterpart to the Apache run: a server that answers every request is not enough, its
    // answers must also make sense.
    void webdavFailing()
    {
        CHttpTestServer server;
        // A server that moves onto a taken name: every MOVE answers 201.
        server.setDefaultReply(CHttpTestServer::Reply(201));
        CServerTest test;
        CLogCapture log;
        QCOMPARE(servertestRun(test, CTransferUrl(CTransferUrl::eDAV, server.url(QStringLiteral("/dav/"))), false), 1);
        QCOMPARE(test.m_Status, CServerTest::Failed);
        QCOMPARE(test.m_PhraseID, 208);
        // Here the general phrase 208 is the right text, unlike after a network error; the
        // specific reason goes to the log.
        QCOMPARE(test.m_ResultText, servertestPhrase(208));
        QVERIFY(log.contains(QStringLiteral("Server incompatible!")));
    }
};

KM_TEST_MAIN(TestServerTest)
#include "tst_servertest.moc"
