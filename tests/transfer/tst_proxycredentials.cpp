/*
 * Tests how proxy credentials are kept in the settings and how the HTTP engine uses them.
 * CProxyCredentials maps host and port to user and password, serializes the map, encrypts it and
 * stores it as base64 in one setting. The first tests check that chain from both ends, down to the
 * bytes and the settings file. The later ones send a request through a proxy, a real tinyproxy or
 * a scripted server, and watch whether the engine answers the challenge from the store or asks the
 * user through the switchboard. The setting is shared by the whole process, so init empties it
 * before each test.
 */
#include <QtTest>

#include <QAuthenticator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "core/NetworkState.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/ProxyCredentials.h"
#include "db/TransferUrl.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "support/TinyproxyHarness.h"

namespace {

QNetworkProxy proxycredentialsProxy(const QString &host, quint16 port)
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, host, port);
}

// The setting as it is stored: base64 of the encrypted map, or an empty text when nothing is
// stored.
QString proxycredentialsStored()
{
    return CKernel::sSettings()->getSettingAsString(CSetting::PROXY_CREDENTIALS);
}

// QDataStream's string form, written out by hand: byte length, then UTF-16
// code units, big-endian.
QByteArray proxycredentialsString(const QString &text)
{
    QByteArray bytes;
    // The length counts bytes, not characters: "pw" gives 00000004, followed by 0070 and 0077.
    const quint32 length = quint32(text.size() * 2);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((length >> shift) & 0xff));
    for (const QChar c : text) {
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xff));
    }
    return bytes;
}

// One engine with its own manual proxy configuration, its request and the
// hub's questions to the user.
struct ProxycredentialsRun
{
    // The spies are connected before run starts the request, so no signal of it is missed.
    ProxycredentialsRun(quint16 proxyPort, const QString &target)
        : finished(&engine, &CHTTPImpl::requestFinished)
        , asked(CSwitchBoard::instance(), &CSwitchBoard::doProxyAuthenticationRequired)
    {
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::EManualProxy;
        config.proxy = proxycredentialsProxy(QStringLiteral("127.0.0.1"), proxyPort);
        engine.setProxy(config);
        engine.setRequestURL(CTransferUrl::fromEncoded(target.toUtf8()));
    }

    // Answers false only when the engine has not finished within 120 seconds, and then leaves
    // *error alone. Otherwise *error is the first argument of requestFinished.
    bool run(bool *error)
    {
        engine.get();
        if (!finished.wait(120000))
            return false;
        *error = finished.first().first().toBool();
        return true;
    }

    // Members are initialized in the order of declaration, and the spy on requestFinished takes
    // the engine's address, so the engine stays first.
    CHTTPImpl engine;
    QSignalSpy finished;
    // Listens to the switchboard, which the whole process shares, so it counts questions whichever
    // engine caused them.
    QSignalSpy asked;
};

} // namespace

class TestProxyCredentials : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    QString m_SettingsFile;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        // The agent seeds it at start-up; the master crypter needs it.
        CSAES::aes_sead_openssl(0);
        // No registration: a queued online check pings nothing.
        CNetworkState::setRegistrationBootedForTesting(0);
        m_SettingsFile = m_Home.filePath(QStringLiteral("kavrimond.settings"));
        // Settings are written to the temporary home, where settingsFileHoldsNoPassword reads the
        // raw file.
        CKernel::sSettings()->saved()->setFile(CPath(m_SettingsFile));
        // The answers to proxy challenges are logged as [Log].
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
    }

    void init()
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::PROXY_CREDENTIALS, QString()));
    }

    void storedMapRoundTrips()
    {
        CProxyCredentials store(nullptr);
        QVERIFY(store.read().isEmpty());
        const QNetworkProxy office = proxycredentialsProxy(QStringLiteral("proxy.example"), 8080);
        // Same host as the office proxy with another port, which makes it a different key.
        const QNetworkProxy other = proxycredentialsProxy(QStringLiteral("proxy.example"), 3128);
        const QNetworkProxy noPassword = proxycredentialsProxy(QStringLiteral("bürö.example"), 1080);
        store.setCredentials(office, QStringLiteral("Jürgen Ødegård"), QStringLiteral("пароль-密码"));
        QVERIFY(!proxycredentialsStored().isEmpty());

        // Port 3128 of the same host has nothing yet.
        QVERIFY(store.getCredentials(other).isNull());
        store.setCredentials(other, QStringLiteral("second"), QStringLiteral("pw2"));
        store.setCredentials(noPassword, QStringLiteral("only-user"), QString());

        // A new object reads the map, so the entries must come from the setting and not from
        // something the first object remembers.
        const CProxyCredentials::TMap map = CProxyCredentials(nullptr).read();
        QCOMPARE(map.size(), 3);
        QCOMPARE(map.value(CProxyCredentials::TKey(QStringLiteral("proxy.example"), 8080)),
            CProxyCredentials::TValue(QStringLiteral("Jürgen Ødegård"), QStringLiteral("пароль-密码")));
        QCOMPARE(map.value(CProxyCredentials::TKey(QStringLiteral("proxy.example"), 3128)),
            CProxyCredentials::TValue(QStringLiteral("second"), QStringLiteral("pw2")));
        // Stored as given, but never offered.
        QCOMPARE(map.value(CProxyCredentials::TKey(QStringLiteral("bürö.example"), 1080)),
            CProxyCredentials::TValue(QStringLiteral("only-user"), QString()));
        // An entry without a password gives a null authenticator, the same answer as for a proxy
        // that has no entry.
        QVERIFY(store.getCredentials(noPassword).isNull());

        const QAuthenticator first = store.getCredentials(office);
        QCOMPARE(first.user(), QStringLiteral("Jürgen Ødegård"));
        QCOMPARE(first.password(), QStringLiteral("пароль-密码"));
        const QAuthenticator second = store.getCredentials(other);
        QCOMPARE(second.user(), QStringLiteral("second"));
        QCOMPARE(second.password(), QStringLiteral("pw2"));

        // A later store replaces the entry of its key only.
        store.setCredentials(office, QStringLiteral("new"), QStringLiteral("pw3"));
        QCOMPARE(store.getCredentials(office).user(), QStringLiteral("new"));
        QCOMPARE(store.getCredentials(other).user(), QStringLiteral("second"));
    }

    void goldenBytes()
    {
        CProxyCredentials::TMap map;
        map.insert(CProxyCredentials::TKey(QStringLiteral("proxy"), 8080),
            CProxyCredentials::TValue(QStringLiteral("u"), QStringLiteral("pw")));
        // The layout is a 32-bit count, then for each entry the host, a 16-bit port, the user and
        // the password. Port 8080 is 1f90.
        const QByteArray expected = QByteArray::fromHex("00000001") + proxycredentialsString(QStringLiteral("proxy"))
            + QByteArray::fromHex("1f90") + proxycredentialsString(QStringLiteral("u"))
            + proxycredentialsString(QStringLiteral("pw"));
        // Checks the handwritten helper against literal digits first, so that an error in it
        // cannot agree with the same error in serialize. The five letters of "proxy" take 0a
        // bytes.
        QCOMPARE(expected.toHex(),
            QByteArray("00000001"
                       "0000000a00700072006f00780079"
                       "1f90"
                       "000000020075"
                       "0000000400700077"));
        QCOMPARE(CProxyCredentials::serialize(map).toHex(), expected.toHex());

        // What the setting holds is exactly these bytes under the master crypter.
        CProxyCredentials(nullptr).setCredentials(
            proxycredentialsProxy(QStringLiteral("proxy"), 8080), QStringLiteral("u"), QStringLiteral("pw"));
        QByteArray plain;
        // Undoes the steps of storing in reverse order: base64 first, then the decryption.
        QVERIFY(CStaticMasterCrypter().decrypt(
            &CTask::isApplicationRunning, QByteArray::fromBase64(proxycredentialsStored().toLatin1()), plain));
        QCOMPARE(plain.toHex(), expected.toHex());
    }

    // Entries are written from the greatest key down, compared by host and then by port: (b, 1),
    // (a, 2), (a, 1). The order in which they were inserted has no influence.
    void entriesFromGreatestKey()
    {
        CProxyCredentials::TMap map;
        map.insert(CProxyCredentials::TKey(QStringLiteral("a"), 2), CProxyCredentials::TValue());
        map.insert(CProxyCredentials::TKey(QStringLiteral("b"), 1), CProxyCredentials::TValue());
        map.insert(CProxyCredentials::TKey(QStringLiteral("a"), 1), CProxyCredentials::TValue());
        // QDataStream writes a null string as the length ffffffff with no data, while an empty one
        // has the length 0. A default TValue holds two null strings.
        const QByteArray nullString = QByteArray::fromHex("ffffffff");
        QByteArray expected = QByteArray::fromHex("00000003");
        const QList<QPair<QString, int>> order = {{"b", 1}, {"a", 2}, {"a", 1}};
        for (const auto &key : order)
            expected += proxycredentialsString(key.first) + QByteArray::fromHex(key.second == 1 ? "0001" : "0002")
                + nullString + nullString;
        QCOMPARE(CProxyCredentials::serialize(map).toHex(), expected.toHex());
        CProxyCredentials::TMap back;
        QVERIFY(CProxyCredentials::deserialize(expected, &back));
        QCOMPARE(back, map);
        // The missing byte belongs to the last null marker. Data that is cut short has to be
        // reported with false, even though the entries before it are complete.
        QVERIFY(!CProxyCredentials::deserialize(expected.left(expected.size() - 1), &back));
    }

    void undecryptableValueIsWiped()
    {
        // Valid base64 around something the crypter did not produce, so the decoding works and the
        // decryption is the step that fails.
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::PROXY_CREDENTIALS, QString::fromLatin1(QByteArray("not a sealed map").toBase64())));
        CLogCapture log;
        CProxyCredentials store(nullptr);
        QVERIFY(store.read().isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to decrypt proxy credentials")));
        // Reading has also emptied the setting, so the unusable value does not fail again on the
        // next read.
        QCOMPARE(proxycredentialsStored(), QString());
        // A store afterwards starts from an empty map.
        store.setCredentials(proxycredentialsProxy(QStringLiteral("h"), 1), QStringLiteral("u"), QStringLiteral("p"));
        QCOMPARE(store.read().size(), 1);
    }

    void settingsFileHoldsNoPassword()
    {
        const QString password = QStringLiteral("Sehr-Geheim-Pässwort-42");
        CProxyCredentials(nullptr).setCredentials(
            proxycredentialsProxy(QStringLiteral("proxy.example"), 8080), QStringLiteral("user"), password);
        // Settings may still be held in memory. Without the sync the file could lack the entry.
        CKernel::sSettings()->saved()->sync();
        QFile file(m_SettingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Shows that the entry has reached the file. Without this check the searches below would
        // also succeed on an empty file.
        QVERIFY(bytes.contains("proxy-credentials"));
        // The "ä" takes two bytes in UTF-8 and one in Latin-1, so each form has to be searched for
        // on its own.
        QVERIFY(!bytes.contains(password.toUtf8()));
        QVERIFY(!bytes.contains(password.toLatin1()));
        // mid(4) drops the length prefix and leaves the bare UTF-16 bytes, which would be found if
        // the serialized map were stored unencrypted.
        QVERIFY(!bytes.contains(proxycredentialsString(password).mid(4)));
        QVERIFY(!bytes.contains(proxycredentialsString(password).mid(4).toBase64()));
        QVERIFY(!bytes.contains(password.toUtf8().toBase64()));
        // Masks the two read bits, so the comparison fails as soon as the group or others may read
        // the file.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    }

    void throughProxy_data()
    {
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<bool>("asked");
        // An empty user means that the test stores nothing, so the engine has no answer to the
        // challenge and the user is asked.
        QTest::newRow("nothing stored") << QString() << QString() << false << true;
        // The same user and password the harness is started with in throughProxy.
        QTest::newRow("right credentials") << "kmuser" << "km-Pa55" << true << false;
        // tinyproxy answers refused credentials with 401, a server's
        // challenge, which no proxy handler sees.
        QTest::newRow("wrong credentials") << "kmuser" << "not-it" << false << false;
    }

    void throughProxy()
    {
        QFETCH(QString, storedUser);
        QFETCH(QString, storedPassword);
        QFETCH(bool, passes);
        QFETCH(bool, asked);
        QVERIFY2(CTinyproxyHarness::isInstalled(), "tinyproxy is installed by scripts/install-deps");
        CTinyproxyHarness proxy(QStringLiteral("kmuser"), QStringLiteral("km-Pa55"));
        QVERIFY2(proxy.start(), qPrintable(proxy.log()));
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(200, "through the proxy"));
        // Stored under the host and port that the engine is configured with below. The lookup goes
        // by both, so another spelling of the host would find nothing.
        if (!storedUser.isEmpty())
            CProxyCredentials(nullptr).setCredentials(
                proxycredentialsProxy(QStringLiteral("127.0.0.1"), proxy.port()), storedUser, storedPassword);

        // Starts after the credentials are stored, so the checks at the end look at what the
        // request itself logs.
        CLogCapture log;
        ProxycredentialsRun run(proxy.port(), server.url(QStringLiteral("/target")));
        bool error = !passes;
        QVERIFY(run.run(&error));
        if (passes) {
            QVERIFY2(!error, qPrintable(run.engine.errorString()));
            QCOMPARE(run.engine.getData(), QByteArray("through the proxy"));
            // The challenge is settled between the engine and the proxy, so the server sees a
            // single request.
            QCOMPARE(server.requestCount(), 1);
            // tinyproxy takes the proxy's authorization off the request.
            QVERIFY(!server.requests().first().hasHeader("Proxy-Authorization"));
        } else {
            QVERIFY(error);
            // A refused request ends at the proxy and must not reach the server.
            QCOMPARE(server.requestCount(), 0);
        }
        if (asked) {
            QCOMPARE(run.engine.error(), QNetworkReply::ProxyAuthenticationRequiredError);
            // The hub's signal is queued to the main thread's loop.
            QVERIFY(run.asked.count() == 1 || run.asked.wait(120000));
            // The first argument names the proxy the credentials are for. Its port shows that the
            // question is about this proxy.
            QCOMPARE(run.asked.first().first().value<QNetworkProxy>().port(), proxy.port());
            QVERIFY(log.contains(QStringLiteral("requesting proxy credentials")));
            QVERIFY(log.contains(QStringLiteral("127.0.0.1:%1").arg(proxy.port())));
        }
        // Delivers signals that are still queued. Otherwise a question in the cases that expect
        // none, or a second one, could go unnoticed.
        QCoreApplication::processEvents();
        QCOMPARE(run.asked.count(), asked ? 1 : 0);
        // Neither the right nor the wrong password may show up in the log, even at debug level.
        QVERIFY(!log.contains(QStringLiteral("km-Pa55")));
        QVERIFY(!log.contains(QStringLiteral("not-it")));
    }

    // A proxy that refuses the stored credentials with its own challenge
    // (the scripted server standing in as the proxy): they are offered once,
    // then the user is asked.
    void refusedCredentialsOfferedOnce()
    {
        CHttpTestServer proxy;
        const CHttpTestServer::Reply challenge =
            CHttpTestServer::Reply(407, "who?").header("Proxy-Authenticate", "Basic realm=\"office\"");
        // One more challenge than the engine should need: if it offered the credentials a second
        // time, a third request would be answered and counted.
        proxy.enqueue(challenge);
        proxy.enqueue(challenge);
        proxy.enqueue(challenge);
        CProxyCredentials(nullptr).setCredentials(
            proxycredentialsProxy(QStringLiteral("127.0.0.1"), proxy.port()), QStringLiteral("kmuser"),
            QStringLiteral("not-it"));

        CLogCapture log;
        // An HTTP request through a proxy goes to the proxy's address, so nothing has to listen at
        // the target.
        ProxycredentialsRun run(proxy.port(), QStringLiteral("http://127.0.0.1:9/target"));
        bool error = false;
        QVERIFY(run.run(&error));
        QVERIFY(error);
        QCOMPARE(run.engine.error(), QNetworkReply::ProxyAuthenticationRequiredError);
        const QList<CHttpTestServer::Request> requests = proxy.requests();
        // The first request goes out without credentials and draws the challenge. The second
        // carries the stored ones, and after its refusal no other follows.
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests.at(0).hasHeader("Proxy-Authorization"));
        // Basic authentication sends user and password joined by a colon, in base64.
        QCOMPARE(requests.at(1).header("Proxy-Authorization"),
            QByteArray("Basic ") + QByteArray("kmuser:not-it").toBase64());
        QVERIFY(run.asked.count() == 1 || run.asked.wait(120000));
        // The wait ends with the first question, so the loop runs once more before the count to
        // let a second one show up.
        QCoreApplication::processEvents();
        QCOMPARE(run.asked.count(), 1);
        // The second argument is the realm from the proxy's challenge.
        QCOMPARE(run.asked.first().at(1).toString(), QStringLiteral("office"));
        QVERIFY(log.contains(QStringLiteral("wrong proxy credentials supplied")));
        QVERIFY(!log.contains(QStringLiteral("not-it")));
    }
};

KM_TEST_MAIN(TestProxyCredentials)
#include "tst_proxycredentials.moc"
