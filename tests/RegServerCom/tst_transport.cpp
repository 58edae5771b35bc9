/*
 * Tests encrypted request exchanges with a registration server by running CRegServerAccess against
 * a local double. A test normally signs a DISTRIBUTOR file that pins the double's key, sets up an
 * access object, sends a command, then compares the result code with the double's journal of what
 * really arrived. The server key, the settings and the registration singleton are shared by the
 * whole run, so a test that needs a fresh key fetch must drop the stored key first. Faults queued
 * in the double produce the failures: busy replies, swapped keys, stalls and broken envelopes.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "core/NetworkState.h"
#include "misc/ReadWriteLock.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegServerDouble.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TaskTestUtil.h"
#include "support/TestCertificate.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/TestMain.h"
#include "transfer/HTTPImpl.h"

namespace {

// The ID under which the server key is stored, pinned and named in the log. Each access object
// here uses it, so a key left by one test is found by the next.
const char kTransportServerKeyID[] = "regserver::Alpha";
// The credentials are needed on both sides: initTestCase() gives them to the client and init()
// gives the user's to the double. logHoldsNoSecrets() also searches the log for them, so they must
// be strings that would not turn up there by chance.
const char kTransportPassword[] = "pw-Transport-1";
const char kTransportShadowKey[] = "shadow-Transport-77";
const char kTransportAuthCode[] = "authcode-Transport-55";

// Callback for making and exporting keys; it returns true on each call, so neither is asked to
// stop.
bool transportGoOn()
{
    return true;
}

// A small key pair for a device (Diffie-Hellman and RSA 1024): made once
// per run, its public blocks handed to the double.
bool transportMakeKey(const QString &keyID, QString &publicKey, QString &publicKey2)
{
    // Both pairs go under one key ID, and the export then yields two blocks for it. The output
    // strings are assigned only after the last step has succeeded, so a failure leaves them as
    // they were.
    HVPG hvpg;
    const QByteArray pass = HVPG::defaultKeyPassPhrase();
    if (!hvpg.generateAKey(&transportGoOn, CSAsymKey::KT_DH, 256, keyID, pass)
        || !hvpg.generateAKey(&transportGoOn, CSAsymKey::KT_RSA, 1024, keyID, pass))
        return false;
    QByteArray first;
    QByteArray second;
    if (!hvpg.exportPublicKey(&transportGoOn, keyID, pass, first, second))
        return false;
    publicKey = QString::fromLatin1(first);
    publicKey2 = QString::fromLatin1(second);
    return true;
}

// The stored blocks of a key ID: equal while the key is unchanged.
QByteArray transportStoredKey(const QString &keyID)
{
    // The result of the export is not looked at. A caller has to check that its first snapshot is
    // not empty, as two empty results would compare equal as well.
    HVPG hvpg;
    QByteArray first;
    QByteArray newest;
    hvpg.exportPrivateKey(keyID, first, newest);
    return first + newest;
}

// Body of a "getinfo" request for the given device. The client version must come first, because
// getinfoWithPinnedKey() expects it directly behind the authorization block.
QByteArray transportGetinfoBody(quint64 device)
{
    QByteArray body = CRegistration::versionTag(QStringLiteral("clientversion"));
    CRegistration::uintTag(body, QStringLiteral("deviceid"), device);
    CRegistration::dataTag(body, QStringLiteral("clienttype"), QStringLiteral("agent"));
    CRegistration::dataTag(body, QStringLiteral("hardwareid"), QString());
    return body;
}

// The pages in the order of the journal, repeats included, so that comparing the list checks order
// and number of the requests at once.
QStringList transportPages(const QVariantList &journal)
{
    QStringList pages;
    for (const QVariant &entry : journal)
        pages.append(entry.toMap().value(QStringLiteral("page")).toString());
    return pages;
}

// Requests without a command: the pings and the server-key fetches.
int transportUnnamedRequests(const QVariantList &journal)
{
    // An entry without a "command" value gives an empty string and is counted too.
    int count = 0;
    for (const QVariant &entry : journal) {
        if (entry.toMap().value(QStringLiteral("command")).toString().isEmpty())
            ++count;
    }
    return count;
}

// The text between the requesttime tags, or an empty string when the request has none. Two missing
// times would compare equal, so retryOnBusy() checks first that the time is not empty.
QString transportRequestTime(const QString &request)
{
    const QRegularExpression re(QStringLiteral("<requesttime>([^<]*)</requesttime>"));
    return re.match(request).captured(1);
}

} // namespace

// Holds what the tests share. QtTest calls initTestCase() once, init() before each test and each
// data row, and cleanupTestCase() at the end; the private helpers switch pins, drop the key and
// point an access object at a server.
class TestTransport : public QObject
{
    Q_OBJECT

private:
    // Declared first and therefore destroyed last: settings, the DISTRIBUTOR file and the TLS
    // files lie in it.
    QTemporaryDir m_Root;
    QString m_Home;
    QScopedPointer<CDBFixture> m_Db;
    CRegServerDouble m_Double;
    // The public blocks of device 7, made once in initTestCase(), as making keys is slow. init()
    // registers them with the double again after each reset.
    QString m_DevicePublicKey;
    QString m_DevicePublicKey2;

    CRegServer *regServer() { return CRegServer::instance(); }

    // The pin is the SHA-256 of both key texts joined without a separator, in hexadecimal: 32
    // bytes give 64 digits. Swapping the two blocks would give another pin.
    QString pinOf(const QString &publicKey, const QString &publicKey2)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash((publicKey + publicKey2).toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    // Settings read anew from a DISTRIBUTOR file signed at run time, with
    // or without pins of server keys.
    bool useDistributor(const QString &pins)
    {
        // Without pins the whole line is left out, rather than written with an empty value.
        QByteArray ini = "code=acme\nreg-server-name=Alpha\n";
        if (!pins.isEmpty())
            ini += "server-key-pins=" + pins.toUtf8() + "\n";
        const QByteArray signedFile = signDistributorWithDevKey(ini, m_Root.path());
        if (signedFile.isEmpty())
            return false;
        // Truncating matters, as the file is written again by each test and a shorter one must not
        // keep the tail of a longer one. The directory has to exist already; initTestCase() makes
        // it.
        QFile file(m_Root.filePath(QStringLiteral("program/DISTRIBUTOR")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(signedFile) != signedFile.size())
            return false;
        // Closed before the settings are read, so that no signed bytes are still waiting in the
        // buffer.
        file.close();
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Home});
        // Shows that the file was accepted and the pin parsed: the callers pass either nothing,
        // which must give 0 pins, or a single "keyID=hash" entry, which must give 1. Passing
        // several entries would need another check.
        return CKernel::sSettings()->getDistributorData().serverKeyPins.size() == (pins.isEmpty() ? 0 : 1);
    }

    // The pin is computed from the keys the double has at this moment, so the double must be
    // running.
    bool pinDouble() { return useDistributor(QStringLiteral("%1=%2").arg(QLatin1String(kTransportServerKeyID), pinOf(m_Double.publicKey(), m_Double.publicKey2()))); }

    // Makes the next exchange fetch the server key again. The result is ignored, so it may be
    // called when no key is stored.
    void dropServerKey()
    {
        HVPG hvpg;
        hvpg.deleteKey(QLatin1String(kTransportServerKeyID));
    }

    // Only the URL differs between tests. Name and key ID stay the same, so the plain, the HTTPS
    // and the invalid URL all work with the same stored key.
    void setupAccess(CRegServerAccess &access, const CTransferUrl &url)
    {
        access.setup(QStringLiteral("Alpha"), QLatin1String(kTransportServerKeyID), url,
            QString::fromLatin1(HVPG::defaultKeyPassPhrase()));
    }

    CTransferUrl doubleUrl(CRegServerDouble &server) { return CTransferUrl::fromEncoded(server.baseUrl().toUtf8()); }

    // The journal without the key fetches. It selects by page, so a ping sent to "service.htm"
    // would be kept too; failedPostPings() therefore counts requests without a command instead.
    QVariantList serviceRequests()
    {
        QVariantList found;
        for (const QVariant &entry : m_Double.journal()) {
            if (entry.toMap().value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
                found.append(entry);
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        m_Home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!m_Home.isEmpty());
        // useDistributor() opens its file in here, and QFile does not create missing directories.
        QVERIFY(QDir().mkpath(m_Root.filePath(QStringLiteral("program"))));
        // useDistributor() has to sign with this key. A skip in initTestCase() leaves out all the
        // tests, as nearly all of them depend on a signed file.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        // The key ID is made of the device number and the name of its home server, so it has to
        // agree with the device ID 7 and the server name "Alpha" set below. The foreign device
        // further down follows the same form with "8::Home".
        QVERIFY(transportMakeKey(QStringLiteral("7::Alpha"), m_DevicePublicKey, m_DevicePublicKey2));

        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CRegServer *rs = regServer();
        rs->setRegServerName(QStringLiteral("Alpha"));
        rs->setRegUserName(QStringLiteral("anna"));
        rs->setRegServerDeviceID(7);
        // The client keeps a hash of the password, while init() gives the double the plain text;
        // both come from the same constant.
        QVERIFY(rs->setLocalUserPasswordMD5(rs->getMD6Hash(QLatin1String(kTransportPassword), nullptr), nullptr));
        rs->setShadowKey(QLatin1String(kTransportShadowKey));
        rs->setAuthenticationCode(QLatin1String(kTransportAuthCode));
    }

    // Gives each test and each data row a double that knows only the user "anna" and device 7. The
    // key stored on the client side is not touched, so a test cannot assume that it is absent.
    void init()
    {
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.addUser({{"name", "anna"}, {"password", QLatin1String(kTransportPassword)},
            {"email", "anna@example.org"}, {"shadowkey", QLatin1String(kTransportShadowKey)}}));
        QVERIFY(m_Double.addDevice(7, QStringLiteral("anna"), m_DevicePublicKey, m_DevicePublicKey2));
        // Cleared after the set-up, so that a test reads only its own requests.
        QVERIFY(m_Double.clearJournal());
        // The returned list is dropped on purpose: taking it removes calls recorded by earlier
        // tests, and invalidUrlRestores() compares the whole list.
        regServer()->takeRestoreRegServerUrlCallsForTesting();
    }

    // The singletons and the program directory belong to the process rather than to this object,
    // so they are put back by hand.
    void cleanupTestCase()
    {
        m_Double.stop();
        m_Db.reset();
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // The double decrypts the request; the server key is fetched once, as
    // the signed DISTRIBUTOR file pins it, and used afterwards.
    void getinfoWithPinnedKey()
    {
        // Pinned and then dropped: the pin allows the fetch over plain HTTP, and the missing key
        // forces it.
        QVERIFY(pinDouble());
        dropServerKey();
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        QString text;
        CXMLReader reader;
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), &text, &reader, 5000, nullptr)),
            0);
        QCOMPARE(reader.getStringValue(QStringLiteral("username")), QStringLiteral("anna"));
        QVERIFY(text.contains(QStringLiteral("<username>anna</username>")));

        const QVariantList journal = m_Double.journal();
        // The order is the point: the key must be there before the request can be encrypted, so
        // its fetch comes first.
        QCOMPARE(transportPages(journal), QStringList({"serverkey.htm", "service.htm"}));
        const QVariantMap request = journal.at(1).toMap();
        QCOMPARE(request.value(QStringLiteral("encrypted")).toBool(), true);
        QCOMPARE(request.value(QStringLiteral("decrypted")).toBool(), true);
        QCOMPARE(request.value(QStringLiteral("command")).toString(), QStringLiteral("getinfo"));
        QCOMPARE(request.value(QStringLiteral("authKind")).toString(), QStringLiteral("device"));
        // The checks below fix the layout of the envelope: version, command, request time,
        // authorization, and only then the body of the caller.
        const QString document = request.value(QStringLiteral("request")).toString();
        QVERIFY(document.startsWith(QStringLiteral("<?xml version='1.0' encoding='UTF-8' ?><kavrimond><version>1000"
                                                   "</version><command>getinfo</command><requesttime>")));
        // Only the length is compared, as the time itself differs from run to run.
        QCOMPARE(transportRequestTime(document).size(), 22);
        QVERIFY(document.contains(QStringLiteral("</requesttime><authorization><deviceid>7</deviceid><md5password>")));
        QVERIFY(document.contains(QStringLiteral("</authorization><clientversion>")));
        HVPG hvpg;
        QVERIFY(hvpg.keyExist(QLatin1String(kTransportServerKeyID), 2));

        // The stored key serves the next requests.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
        // The journal was not cleared in between, so the list grows from two entries to three, and
        // no second "serverkey.htm" may show up.
        QCOMPARE(transportPages(m_Double.journal()), QStringList({"serverkey.htm", "service.htm", "service.htm"}));
    }

    // Sound form: a key from a plain page without a pin is refused, and
    // nothing reaches "service.htm".
    void unpinnedPlainKeyRefused_data()
    {
        // Both rows must end alike: having no pin is no better than having one that does not fit.
        QTest::addColumn<bool>("wrongPin");
        QTest::newRow("no pin") << false;
        QTest::newRow("pin of another key") << true;
    }

    void unpinnedPlainKeyRefused()
    {
        QFETCH(bool, wrongPin);
        // The wrong pin has 64 characters, as many as a real one, so it is refused for its value
        // and not for its form.
        QVERIFY(wrongPin ? useDistributor(QStringLiteral("%1=%2").arg(QLatin1String(kTransportServerKeyID),
                                              QString(64, QLatin1Char('a'))))
                         : useDistributor(QString()));
        dropServerKey();
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        CLogCapture capture;
        // The refusal ends the request as a whole. The same code comes back from
        // installServerKey() in swappedKeyRefused().
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            -1002);
        QCOMPARE(transportPages(m_Double.journal()), QStringList({"serverkey.htm"}));
        QVERIFY(capture.contains(QStringLiteral("Refused unauthenticated server key. Key ID: regserver::Alpha")));
        // The log may name the key ID but must not show the key; the first 60 characters are
        // enough to recognise it.
        QVERIFY(!capture.contains(m_Double.publicKey2().left(60)));
        HVPG hvpg;
        // A refused key must not stay in the store either, or the next request would find it and
        // use it.
        QVERIFY(!hvpg.keyExist(QLatin1String(kTransportServerKeyID), 0));
    }

    // A pinned server that starts handing out another key keeps the
    // installed one, which still serves.
    void swappedKeyRefused()
    {
        QVERIFY(pinDouble());
        dropServerKey();
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        QCOMPARE(int(access.installServerKey()), 0);
        // Snapshot of the stored blocks, compared after the refused swap. The check for an empty
        // array keeps the comparison from passing with nothing stored at all.
        const QByteArray installed = transportStoredKey(QLatin1String(kTransportServerKeyID));
        QVERIFY(!installed.isEmpty());

        // addFault() and failNext() return a number, and the tests take 0 or more as a sign that
        // the fault was accepted.
        QVERIFY(m_Double.addFault({{"command", "serverkey"}, {"action", "swapkey"}}) >= 0);
        CLogCapture capture;
        // installServerKey() asks the server again although a key is stored; otherwise it would
        // not meet the swapped key and could not return -1002.
        QCOMPARE(int(access.installServerKey()), -1002);
        QVERIFY(capture.contains(QStringLiteral("Refused unauthenticated server key.")));
        QCOMPARE(transportStoredKey(QLatin1String(kTransportServerKeyID)), installed);
        // The refused fetch did no harm: the request still goes out under the key installed before
        // and is answered.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
    }

    // Over HTTPS with certificate checks the key needs no pin.
    void httpsKeyAccepted()
    {
        // No pins here, so the accepted key can only rest on the TLS connection.
        QVERIFY(useDistributor(QString()));
        dropServerKey();
        // Made for the address under which the double is reached, as the certificate check
        // compares the host name too.
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("127.0.0.1"));
        QVERIFY(certificate.isValid());
        const QString certFile = m_Root.filePath(QStringLiteral("tls-cert.pem"));
        const QString keyFile = m_Root.filePath(QStringLiteral("tls-key.pem"));
        for (const auto &pair : {qMakePair(certFile, certificate.certificate().toPem()),
                 qMakePair(keyFile, certificate.key().toPem())}) {
            // The file object ends with each turn of the loop, which closes it, so both files are
            // complete before the double reads them.
            QFile file(pair.first);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(pair.second), qint64(pair.second.size()));
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration previous = tls;
        // The test certificate becomes a trusted authority in the default configuration. This has
        // to happen before the first connection is made, since the checks are to stay on and still
        // succeed.
        tls.addCaCertificate(certificate.certificate());
        QSslConfiguration::setDefaultConfiguration(tls);

        {
            // The inner block ends both the HTTPS double and the access object before the network
            // manager is released below.
            CRegServerDouble secure;
            secure.setTls(certFile, keyFile);
            QVERIFY2(secure.start(), qPrintable(secure.lastError()));
            QVERIFY(secure.addUser({{"name", "anna"}, {"password", QLatin1String(kTransportPassword)}}));
            QVERIFY(secure.addDevice(7, QStringLiteral("anna"), m_DevicePublicKey, m_DevicePublicKey2));
            CRegServerAccess access;
            setupAccess(access, doubleUrl(secure));
            QCOMPARE(access.getURL().getScheme(), QStringLiteral("https"));
            QCOMPARE(int(access.sendAuthorizedRequest(
                         "getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
                0);
            QCOMPARE(transportPages(secure.journal()), QStringList({"serverkey.htm", "service.htm"}));
        }
        // The thread's manager keeps the TLS connection (and Qt's TLS state
        // on its network thread) until it goes; no engine of this thread
        // uses it any more.
        CHTTPImpl::releaseThreadNAM();
        // Deletes objects waiting in deleteLater() now instead of at some later turn of the event
        // loop, before the old TLS configuration returns.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QSslConfiguration::setDefaultConfiguration(previous);
        // The stored key is that of the HTTPS double but has the ID the other tests use. Left in
        // place, it would be taken for the key of the plain double, which could not read the
        // requests.
        dropServerKey();
    }

    // -1007 is answered by sending the same envelope again, three times in all.
    void retryOnBusy_data()
    {
        // The "busy" column is how often the double refuses before it answers. With 2, the sends
        // go busy, busy, answered: result 0 after 3 requests. With 3, the third send is refused
        // too and no fourth follows, so -1007 is returned, also after 3 requests.
        QTest::addColumn<int>("busy");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("requests");
        QTest::newRow("twice busy") << 2 << 0 << 3;
        QTest::newRow("three times busy") << 3 << -1007 << 3;
        QTest::newRow("once busy") << 1 << 0 << 2;
    }

    void retryOnBusy()
    {
        QFETCH(int, busy);
        QFETCH(int, result);
        QFETCH(int, requests);

        QVERIFY(pinDouble());
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        // A first exchange makes sure the server key is installed, so that the journal cleared
        // next will hold nothing but the sends under test.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
        QVERIFY(m_Double.clearJournal());
        // The server's code is -12555; the client turns it into -1007, which is the code that
        // leads to another send.
        QVERIFY(m_Double.failNext(QStringLiteral("getinfo"), -12555, busy) >= 0);
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            result);
        const QVariantList sent = serviceRequests();
        QCOMPARE(sent.size(), requests);
        // The same request time in each send shows that the envelope was built once and repeated,
        // not built anew.
        const QString time = transportRequestTime(sent.first().toMap().value(QStringLiteral("request")).toString());
        QVERIFY(!time.isEmpty());
        for (const QVariant &entry : sent)
            QCOMPARE(transportRequestTime(entry.toMap().value(QStringLiteral("request")).toString()), time);
        QVERIFY(m_Double.clearFaults());
    }

    // An invalid URL asks the registration service to restore its list,
    // except while that list is being fetched.
    void invalidUrlRestores_data()
    {
        // The "restores" column is the exact list of server names asked for, so a second request
        // for the same restore would fail the row as well.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<QStringList>("restores");
        QTest::newRow("getinfo") << QByteArray("getinfo") << false << QStringList({"Alpha"});
        QTest::newRow("getRegServerList") << QByteArray("getRegServerList") << false << QStringList();
        QTest::newRow("plain getinfo") << QByteArray("getinfo") << true << QStringList({"Alpha"});
        QTest::newRow("plain getRegServerList") << QByteArray("getRegServerList") << true << QStringList();
        // A plain request may have no command at all; then no restore is asked for either.
        QTest::newRow("plain without command") << QByteArray() << true << QStringList();
    }

    void invalidUrlRestores()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, plain);
        QFETCH(QStringList, restores);

        QVERIFY(pinDouble());
        {
            // The key comes from the working URL beforehand. The access object under test has no
            // valid URL to fetch it from, and a missing key could hide the error that is to be
            // seen.
            CRegServerAccess fetch;
            setupAccess(fetch, doubleUrl(m_Double));
            HVPG hvpg;
            if (!hvpg.keyExist(QLatin1String(kTransportServerKeyID), 2))
                QCOMPARE(int(fetch.installServerKey()), 0);
        }
        CRegServerAccess access;
        setupAccess(access, CTransferUrl());
        // An empty command is passed as a null pointer. Otherwise the pointer leads into
        // "command", which lives until the end of the test.
        const char *name = command.isEmpty() ? nullptr : command.constData();
        const QByteArray body = CRegistration::versionTag(QStringLiteral("clientversion"));
        const CRegResult::Code code = plain ? access.sendPlainRequest(QString(), name, body, nullptr, nullptr, 5000)
                                            : access.sendRequest(name, body, nullptr, nullptr, 5000);
        QCOMPARE(int(code), -1009);
        QCOMPARE(regServer()->takeRestoreRegServerUrlCallsForTesting(), restores);
    }

    // A foreign server gets the device key with the first successful
    // request only.
    void foreignServerGetsDeviceKeyOnce()
    {
        QVERIFY(pinDouble());
        QString key;
        QString key2;
        HVPG hvpg;
        // The public blocks in "key" and "key2" are not given to the double. It must learn the key
        // from the request itself.
        if (!hvpg.keyExist(QStringLiteral("8::Home"), 0))
            QVERIFY(transportMakeKey(QStringLiteral("8::Home"), key, key2));
        // The device is registered with its home server and authentication code but without a key,
        // which makes the check of the double's "keys" at the end meaningful.
        QVERIFY(m_Double.addDevice({{"id", 8}, {"home", "Home"}, {"authcode", QLatin1String(kTransportAuthCode)}}));
        CRegistrationData data;
        data.setRegServerName(QStringLiteral("Home"));
        data.setRegServerDeviceID(8);
        data.setAuthenticationCode(QLatin1String(kTransportAuthCode));
        data.setListedRegServerForTesting(QStringLiteral("Alpha"));

        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        const QByteArray body = CRegistration::versionTag(QStringLiteral("clientversion"));
        // A failed request leaves the flag alone.
        QVERIFY(m_Double.failNext(QStringLiteral("getBalanceServer"), -30000) >= 0);
        // The server's -30000 reaches the caller as -1013. The flag must stay unset, as a failed
        // request does not prove that the server kept the key.
        QCOMPARE(int(access.sendAuthorizedRequest("getBalanceServer", body, nullptr, nullptr, 5000, &data)), -1013);
        QVERIFY(!data.haveSentPublicKey(QStringLiteral("Alpha")));

        QCOMPARE(int(access.sendAuthorizedRequest("getBalanceServer", body, nullptr, nullptr, 5000, &data)), 0);
        QVERIFY(data.haveSentPublicKey(QStringLiteral("Alpha")));
        QCOMPARE(int(access.sendAuthorizedRequest("getBalanceServer", body, nullptr, nullptr, 5000, &data)), 0);

        const QVariantList sent = serviceRequests();
        QCOMPARE(sent.size(), 3);
        for (int i = 0; i < sent.size(); ++i) {
            const QVariantMap entry = sent.at(i).toMap();
            QCOMPARE(entry.value(QStringLiteral("authKind")).toString(), QStringLiteral("foreign"));
            // Request 0 failed and request 1 is the first to succeed, so both carry the key;
            // request 2 follows the success and leaves it out.
            QCOMPARE(entry.value(QStringLiteral("request")).toString().contains(QStringLiteral("<publickey2>")), i < 2);
        }
        QVERIFY(m_Double.state().value(QStringLiteral("keys")).toMap().contains(QStringLiteral("8::Home")));
    }

    // Without credentials for the own server nothing is sent.
    void missingCredentialsSendNothing()
    {
        QVERIFY(pinDouble());
        CRegistrationData data;
        // The data object names the access object's own server but has neither password nor shadow
        // key, which gives -3. Renamed to "Home" below, the same data counts as foreign and lacks
        // an authentication code, which gives -2003.
        data.setRegServerName(QStringLiteral("Alpha"));
        data.setRegServerDeviceID(7);
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, &data)),
            -3);
        data.setRegServerName(QStringLiteral("Home"));
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, &data)),
            -2003);
        // The whole journal is checked rather than serviceRequests(), so that a key fetch would
        // count as something sent too.
        QVERIFY(m_Double.journal().isEmpty());
    }

    void replyChecks_data()
    {
        // The "fault" column names what the double does to the reply, and "result" is the client's
        // code for it. An empty reply and a dropped connection both end as -2000, while readable
        // text of the wrong kind gives -1006.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("text");
        QTest::newRow("reply to another key") << "wrongkey" << -1004 << false;
        QTest::newRow("not XML") << "notxml" << -1006 << false;
        QTest::newRow("another root") << "badroot" << -1006 << false;
        QTest::newRow("empty reply") << "empty" << -2000 << false;
        QTest::newRow("plain XML reply") << "plain" << -1006 << false;
        // An exception with the primary code 0 is reported as success, yet there is no text to
        // hand over.
        QTest::newRow("exception 0") << "exception0" << 0 << false;
        QTest::newRow("connection dropped") << "drop" << -2000 << false;
    }

    void replyChecks()
    {
        QFETCH(QString, fault);
        QFETCH(int, result);
        QFETCH(bool, text);

        QVERIFY(pinDouble());
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        // Done before the fault is set, so that the key is in place and the fault meets an
        // ordinary request.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
        // The count of 5 is more than the three sends a busy reply can cause, so the fault would
        // outlast such repeats.
        QVariantMap spec {{"command", "getinfo"}, {"action", fault}, {"count", 5}};
        // An exception needs its primary code, so this row replaces the whole specification.
        if (fault == QLatin1String("exception0"))
            spec = {{"command", "getinfo"}, {"action", "exception"}, {"primary", 0}};
        QVERIFY(m_Double.addFault(spec) >= 0);
        QString replyText;
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), &replyText, nullptr, 5000, nullptr)),
            result);
        QCOMPARE(!replyText.isEmpty(), text);
        if (text)
            QVERIFY(replyText.contains(QStringLiteral("<username>anna</username>")));
        QVERIFY(m_Double.clearFaults());
    }

    // A server may refuse a typed credential in plain, as its exception or
    // in the "status" by which a login-type command reports its outcome. A
    // credential check takes such a refusal, marked as unattested; every
    // other exchange, every code that is no refusal of a credential, and a
    // plain success stay refused.
    void plainRefusalOfACredentialCheck_data()
    {
        // "inStatus" chooses where the code stands, "plain" whether the reply comes unencrypted,
        // and "check" whether the access object was told that it checks a credential. "result" and
        // "plainRefusal" are what the caller must see.
        QTest::addColumn<bool>("inStatus");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("check");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("plainRefusal");
        // The server's exception: its primary code.
        QTest::newRow("wrong password, plain, check") << false << -30101 << true << true << -3 << true;
        // Compare with the rows around it: the same -30101 gives -3 with the mark when plain and
        // checked, -1006 when plain and unchecked, and -3 without the mark when armoured. Only the
        // plain form depends on the check.
        QTest::newRow("wrong password, plain, no check") << false << -30101 << true << false << -1006 << false;
        QTest::newRow("wrong password, armoured, check") << false << -30101 << false << true << -3 << false;
        QTest::newRow("wrong password, armoured, no check") << false << -30101 << false << false << -3 << false;
        QTest::newRow("unknown user, plain, check") << false << -30100 << true << true << -2 << true;
        QTest::newRow("not activated, plain, check") << false << -30102 << true << true << -1000 << true;
        QTest::newRow("disabled, plain, check") << false << -30119 << true << true << -14 << true;
        QTest::newRow("version expired, plain, check") << false << -11 << true << true << -11 << true;
        QTest::newRow("login expired, plain, check") << false << -30126 << true << true << -25 << true;
        QTest::newRow("login expired, plain, no check") << false << -30126 << true << false << -1006 << false;
        QTest::newRow("device reset, plain, check") << false << -24913 << true << true << -1006 << false;
        // A device checked by its shadow key (an app's): unknown or removed.
        QTest::newRow("device removed, plain, check") << false << -24903 << true << true << -1008 << true;
        QTest::newRow("device unknown, plain, check") << false << -24915 << true << true << -10 << true;
        QTest::newRow("device unknown, plain, no check") << false << -24915 << true << false << -1006 << false;
        // The one plain and checked row that returns a code of its own, -19, without the mark: the
        // request could not be read, which says nothing about the credential.
        QTest::newRow("unreadable request, plain, check") << false << -30003 << true << true << -19 << false;
        // The reply's status: the agent's own code.
        QTest::newRow("status unknown user, plain, check") << true << -2 << true << true << -2 << true;
        QTest::newRow("status wrong password, plain, check") << true << -3 << true << true << -3 << true;
        QTest::newRow("status disabled, plain, check") << true << -14 << true << true << -14 << true;
        QTest::newRow("status unknown user, plain, no check") << true << -2 << true << false << -1006 << false;
        QTest::newRow("status success, plain, check") << true << 0 << true << true << -1006 << false;
        QTest::newRow("status other server, plain, check") << true << -13 << true << true << -1006 << false;
        QTest::newRow("status duplicate, plain, check") << true << -29 << true << true << -1006 << false;
        // Armoured, the caller reads the status itself.
        QTest::newRow("status unknown user, armoured, check") << true << -2 << false << true << 0 << false;
    }

    void plainRefusalOfACredentialCheck()
    {
        QFETCH(bool, inStatus);
        QFETCH(int, code);
        QFETCH(bool, plain);
        QFETCH(bool, check);
        QFETCH(int, result);
        QFETCH(bool, plainRefusal);
        QVERIFY(pinDouble());
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        // Set on the access object, so it holds for the second exchange at the end of the test as
        // well.
        access.setCredentialCheck(check);
        if (inStatus) {
            // The reply is set as a name and value pair. The "plain" fault then changes only how
            // that reply is sent, not what it says.
            QVERIFY(m_Double.setReply(QStringLiteral("getinfo"), {QVariant(QVariantList {QStringLiteral("status"), code})}));
            if (plain)
                QVERIFY(m_Double.addFault({{"command", "getinfo"}, {"action", "plain"}}) >= 0);
        } else {
            // Given no count, the fault is used up by one request; the second exchange below
            // relies on that to return 0.
            QVERIFY(m_Double.addFault({{"command", "getinfo"}, {"action", "exception"}, {"primary", code},
                        {"plain", plain}})
                >= 0);
        }
        CXMLReader reader;
        QString replyText;
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), &replyText, &reader, 5000,
                     nullptr)),
            result);
        // The mark is separate from the code, because -3 can come from an encrypted reply or from
        // a plain one, and the caller has to tell them apart.
        QCOMPARE(access.wasPlainRefusal(), plainRefusal);
        // A plain reply reaches neither the reader nor the text.
        QCOMPARE(replyText.isEmpty(), result != 0);
        if (plain)
            QVERIFY(!reader.hasValue(QStringLiteral("primarycode")) && !reader.hasValue(QStringLiteral("status")));
        // The next exchange starts unmarked.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), &replyText, nullptr, 5000,
                     nullptr)),
            0);
        // The mark belongs to the last exchange only, so a caller must read it before sending
        // again.
        QVERIFY(!access.wasPlainRefusal());
        QVERIFY(m_Double.clearFaults());
    }

    // A connection to the own server that times out pings it through the
    // network state, unless the ping URL is the server's own URL.
    void failedPostPings_data()
    {
        // The ping is there to find out whether the server can be reached by another URL. Asking
        // the URL that has just timed out would add nothing, so that row expects 0.
        QTest::addColumn<bool>("ownPingUrl");
        QTest::addColumn<int>("pings");
        QTest::newRow("other ping URL") << false << 1;
        QTest::newRow("ping URL is this URL") << true << 0;
    }

    void failedPostPings()
    {
        QFETCH(bool, ownPingUrl);
        QFETCH(int, pings);

        QVERIFY(pinDouble());
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
        // The result is not needed; the call is made so that the network state exists before the
        // request fails.
        CNetworkState::instance();
        CNetworkState::setRegistrationBootedForTesting(1);
        // Another path of the double: its journal shows the ping.
        regServer()->setPingUrlForTesting(
            ownPingUrl ? m_Double.baseUrl() : m_Double.baseUrl() + QStringLiteral("service.htm"));
        // The clock value is static so that it moves on from row to row. With T for the throttle,
        // the first row runs at start + T + 1000 and the second at start + 2T + 2000. Without the
        // step, the second row could see 0 pings merely because the throttle held them back.
        static qint64 s_Now = 1893456000000;
        s_Now += CNetworkState::RegServerCheckThrottleMs + 1000;
        CFakeClock clock(s_Now);
        QVERIFY(m_Double.clearJournal());
        // The count of 10 keeps the stall in place should the request be sent more than once; the
        // short limit of 400 on the request keeps the test quick.
        QVERIFY(m_Double.addFault({{"command", "getinfo"}, {"action", "stall"}, {"count", 10}}) >= 0);
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 400, nullptr)),
            -2000);
        QCOMPARE(access.getLastTransfer().hasError(), true);
        // The exchange only asks for the ping, which the network state sends
        // later on the registration exchange thread.
        QVERIFY(ExchangeThreadTestUtil::drain());
        // The stalled request has a command and is not counted, so what remains is the pings.
        QCOMPARE(transportUnnamedRequests(m_Double.journal()), pings);
        QVERIFY(m_Double.clearFaults());
        // Both settings live in singletons and would otherwise carry over into the next row and
        // the later tests.
        regServer()->setPingUrlForTesting(QString());
        CNetworkState::setRegistrationBootedForTesting(-1);
    }

    // A server that takes the request for its key and never answers: the
    // fetch holds no database lock while it waits, and ends at its own
    // time-out, not at the engine's far longer ones (made huge here).
    void stalledServerKeyFetchHoldsNoLock()
    {
        QVERIFY(pinDouble());
        // Three limits are at work: 5000 for the request, 120000 for the safety net and 900000 for
        // the engine. Only a fetch that obeys the first one ends before the net steps in.
        CScopedHttpTimeout engineWait(900000);
        CRegServerAccess access;
        setupAccess(access, doubleUrl(m_Double));
        // An exchange first, as an agent in use has had one: the fetch then
        // goes over the kept-alive connection.
        QCOMPARE(int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr)),
            0);
        // Dropped after the first exchange, so that the next one must fetch the key again and runs
        // into the stall.
        dropServerKey();
        QVERIFY(m_Double.clearJournal());
        QVERIFY(m_Double.addFault({{"command", "serverkey"}, {"action", "stall"}}) >= 0);
        // Looks at the lock while the exchange waits in its event loop.
        bool lockHeld = false;
        // The timer belongs to this thread and can fire only while the exchange runs an event
        // loop. It fires every 20 ms, which gives many looks during the wait.
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&lockHeld] {
            // Once set, the flag stays set, so a lock held for a single look is enough to fail the
            // test. Only this thread counts as holder; another thread may write meanwhile.
            lockHeld |= CDBConnection::databaseLock().getWriter() == QThread::currentThread();
        });
        probe.start(20);
        // A safety net only: ends a fetch that outlives any sensible wait.
        bool gaveUp = false;
        QTimer safetyNet;
        safetyNet.setSingleShot(true);
        // Aborting makes a hanging call return, and the flag then fails the test instead of
        // leaving the run stuck.
        connect(&safetyNet, &QTimer::timeout, [&gaveUp, &access] {
            gaveUp = true;
            access.abort();
        });
        safetyNet.start(120000);
        const int code
            = int(access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr));
        safetyNet.stop();
        probe.stop();
        QVERIFY(!gaveUp);
        QCOMPARE(code, -2000);
        QVERIFY(!lockHeld);
        // Looked at once more after the return, as the error path must not leave the lock behind.
        QVERIFY(CDBConnection::databaseLock().getWriter() != QThread::currentThread());
        // The general code -2000 also stands for dropped connections; the status of the transfer
        // shows that it was the time-out.
        QCOMPARE(access.getLastTransfer().getStatus().error(), QNetworkReply::TimeoutError);
        // Without a server key there is nothing to encrypt with, so "getinfo" itself must not have
        // been sent.
        QCOMPARE(transportPages(m_Double.journal()), QStringList({"serverkey.htm"}));
        QVERIFY(m_Double.clearFaults());
    }

    // Nothing of the credentials, the client code or the pass phrases
    // reaches the log, whatever the outcome.
    void logHoldsNoSecrets()
    {
        QVERIFY(pinDouble());
        // With the key dropped, the first exchange logs the key fetch as well.
        dropServerKey();
        CLogCapture capture;
        {
            // The results are ignored here. The calls serve to pass through many outcomes:
            // success, wrong password, wrong root, a reply to another key, a different command and
            // a foreign server.
            CRegServerAccess access;
            setupAccess(access, doubleUrl(m_Double));
            access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr);
            m_Double.failNext(QStringLiteral("getinfo"), -30101);
            access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr);
            m_Double.addFault({{"command", "getinfo"}, {"action", "badroot"}});
            access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr);
            m_Double.addFault({{"command", "getinfo"}, {"action", "wrongkey"}});
            access.sendAuthorizedRequest("getinfo", transportGetinfoBody(7), nullptr, nullptr, 5000, nullptr);
            access.sendAuthorizedRequest("prelogin", QByteArray(), nullptr, nullptr, 5000, nullptr);
            // Brings the authentication code into play, which is used for a server other than the
            // device's own.
            CRegistrationData foreign;
            foreign.setRegServerName(QStringLiteral("Home"));
            foreign.setRegServerDeviceID(8);
            foreign.setAuthenticationCode(QLatin1String(kTransportAuthCode));
            access.sendAuthorizedRequest("getBalanceServer", QByteArray(), nullptr, nullptr, 5000, &foreign);
        }
        QVERIFY(m_Double.clearFaults());
        // The list mixes what the client sends, such as the password hash, with what it keeps to
        // itself, such as the pass phrases. A new kind of secret has to be added here to be
        // covered.
        const QStringList secrets = {regServer()->getLocalUserPasswordMD5(), QLatin1String(kTransportShadowKey),
            QLatin1String(kTransportAuthCode), QLatin1String(kTransportPassword),
            CKernel::sSettings()->getSettingAsString(CSetting::REGSERVER_CLIENT_CODE),
            QString::fromLatin1(HVPG::defaultKeyPassPhrase()), QString::fromLatin1(HVPG::applicationPassPhrase())};
        // With nothing captured, the loop below would pass without having checked anything.
        QVERIFY(capture.texts().size() > 0);
        for (const QString &text : capture.texts()) {
            // The message gives only the position in the list, so that a failure does not print
            // the secret itself. An empty entry is contained in any text, so an unset value fails
            // the test rather than being passed over.
            for (int i = 0; i < secrets.size(); ++i)
                QVERIFY2(!text.contains(secrets.at(i)), qPrintable(QStringLiteral("secret %1 logged").arg(i)));
        }
    }
};

// The class with Q_OBJECT is declared in a source file, so its moc file has to be included here,
// after the class.
KM_TEST_MAIN(TestTransport)
#include "tst_transport.moc"
