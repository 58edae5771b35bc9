/*
 * Runs CRegistration against a server double and checks the numeric result, the output arguments
 * and the request body as the double received it. The fixture starts once; the double is then
 * reset before each test function and each data row, so a test must put its own replies, users,
 * settings or faults in place before it makes the call. Answers come either from the double's
 * state, filled through setSettings and addUser, or from markup handed over through script().
 * Expected bodies are joined at run time from the running client's version, language and
 * distributor, so they hold for differing builds and locales.
 */
#include <QFile>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "system/Translations.h"
#include "core/Server.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

// The version element as the production code writes it. Because expected bodies reuse it, a
// comparison pins down where the element stands in a request, not what it contains.
QString accountTestVersion()
{
    return QString::fromUtf8(CRegistration::versionTag(QStringLiteral("clientversion")));
}

// Without a translations object the code is empty, and the expected bodies then carry an empty
// language element instead of the test crashing on a null pointer.
QString accountTestLanguage()
{
    CTranslations *translations = CTranslations::instance();
    return translations ? translations->currentAppLanguageCode() : QString();
}

// The distributor from the client's settings. Bodies of sendPassword, getPreLoginSettings and
// authenticate are expected to carry it as clientdist, although their callers pass no such value.
QString accountTestDistributor()
{
    return CKernel::sSettings()->getDistributorCode();
}

} // namespace

// Tests that need a CRegistration build their own, so a binding made in one test can't reach the
// next. Shared between tests are the fixture with its double and the kernel's settings; whoever
// changes a kernel setting has to put it back.
class TestAccountRequests : public QObject
{
    Q_OBJECT

private:
    // One fixture serves the whole run, since setting it up for each test isn't needed once init()
    // resets the double.
    CRegRequestFixture m_Fixture;

    CRegServerDouble &server() { return m_Fixture.server(); }

    // The next answer of the command, written as given.
    void script(const QString &command, const QString &markup, const QString &trailer = QString())
    {
        // Starts as false, so a control call that doesn't report success counts as a failure.
        bool ok = false;
        server().control(QStringLiteral("reply"),
            {{QStringLiteral("command"), command}, {QStringLiteral("markup"), markup},
                {QStringLiteral("trailer"), trailer}},
            &ok);
        // A failed check here returns from this helper only. The calling test goes on, but is
        // already recorded as failed.
        QVERIFY(ok);
    }

private slots:
    void initTestCase()
    {
        // Skipping inside initTestCase makes Qt Test skip all the test functions, so none of them
        // has to look for the key itself.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        // If the setup fails, Qt Test runs none of the test functions, and the fixture's error
        // text is the only hint at the cause.
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
    }

    // Qt Test calls this before each data row too, so a reply, user or fault left by one row
    // doesn't change the next one.
    void init() { QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError())); }

    // This runs even after a skip or a failed setup, so tearDown() must cope with a fixture that
    // never came up.
    void cleanupTestCase() { m_Fixture.tearDown(); }

    // An unbound object sends nothing successfully.
    void unboundObjectFails()
    {
        // An empty server name leaves the object without a binding. The ID getters still answer,
        // and the device ID keeps its separator: 17 gives "17::".
        CRegistration registration{QString()};
        QVERIFY(registration.getName().isEmpty());
        QVERIFY(registration.getRegServerHvpgID().isEmpty());
        QCOMPARE(registration.getDeviceHvpgID(17), QStringLiteral("17::"));
        // Starts as success, so the -1009 below proves that getinfo wrote the code itself.
        CRegResult::Code code = CRegResult::Success;
        QVERIFY(registration.getinfo(code, nullptr).isEmpty());
        QCOMPARE(int(code), -1009);
        // The ping reports the same state with -2000 instead of -1009, so callers can't test for
        // one single code.
        QCOMPARE(int(registration.pingRegServer()), -2000);
        // The failures above must come from the client itself: an empty journal shows that no
        // request reached the double.
        QVERIFY(server().journal().isEmpty());
    }

    void binding()
    {
        // Covers the three ways to bind: a known name, an unknown or empty name with a phrase
        // holder, and an unknown name without one.
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(registration.getRegServerHvpgID(), QStringLiteral("regserver::Alpha"));
        QCOMPARE(registration.getDeviceHvpgID(17), QStringLiteral("17::Alpha"));
        QCOMPARE(registration.getURL().toString(), server().baseUrl());

        CPhrase phrase;
        // With a phrase holder an unknown name is refused: phrase 146 carries the name as its
        // argument, while an empty name gives 145 further down.
        QVERIFY(!registration.setName(QStringLiteral("Gamma"), &phrase));
        QCOMPARE(int(phrase.phraseID), 146);
        QCOMPARE(phrase.argument, QStringLiteral("Gamma"));
        // The previous binding stays.
        QCOMPARE(registration.getName(), QStringLiteral("Alpha"));
        QVERIFY(!registration.setName(QString(), &phrase));
        QCOMPARE(int(phrase.phraseID), 145);

        // Without a phrase holder the binding goes on.
        CLogCapture capture;
        // The same unknown name is accepted when the phrase pointer is null. The only sign of
        // trouble is the log line, and the name does change.
        QVERIFY(registration.setName(QStringLiteral("Gamma"), nullptr));
        QCOMPARE(registration.getName(), QStringLiteral("Gamma"));
        QVERIFY(capture.contains(QStringLiteral("Invalid URL, or Reg Server name found")));
        QString url;
        QString name;
        // A name bound this way has no usable address, so a request ends with -1009, the code
        // getinfo gives on an unbound object.
        QCOMPARE(int(registration.sendPassword(QStringLiteral("anna"), QString(), url, name)), -1009);

        // setURL keeps the name and the key ID.
        registration.setURL(CTransferUrl::fromEncoded(server().baseUrl().toUtf8()));
        QCOMPARE(registration.getRegServerHvpgID(), QStringLiteral("regserver::Gamma"));
    }

    void httpsSettingApplied()
    {
        // The scheme is decided when an object is bound, so each half of the test changes the
        // setting first and builds a new CRegistration after it.
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::ENABLE_HTTPS_REGSERVER, QStringLiteral("true")));
        CRegistration secure(QStringLiteral("Alpha"));
        QCOMPARE(secure.getURL().getScheme(), QStringLiteral("https"));
        // Puts the kernel's setting back, which the tests that follow depend on, and shows that
        // the default value leads to http.
        QVERIFY(settings->setSetting(CSetting::ENABLE_HTTPS_REGSERVER, QStringLiteral("default")));
        CRegistration plain(QStringLiteral("Alpha"));
        QCOMPARE(plain.getURL().getScheme(), QStringLiteral("http"));
    }

    // The bodies as the double received them (decrypted).
    void goldenBodies_data()
    {
        // The first column selects a case in goldenBodies() and isn't always a protocol command:
        // connect-bare and register-cap are variants that are sent as connect and register.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        // These come from the running client, so the bodies below stay exact without fixing a
        // version, a locale or a distributor.
        const QString v = accountTestVersion();
        const QString l = accountTestLanguage();
        const QString d = accountTestDistributor();
        // The call passes four empty strings besides the values seen here, and none of them leaves
        // an element in the body.
        QTest::newRow("connect") << "connect"
                                 << "<enduser><username>anna</username><md5password>0123abcd</md5password>"
                                    "<devicename>laptop</devicename><distributor>acme</distributor>"
                                    "<clientdist>acme</clientdist><removedevice>false</removedevice>"
                + v + "<platform>LinU2</platform><language>" + l + "</language></enduser>";
        // Empty arguments drop their elements, down to the password and the platform. The
        // removedevice flag and the client's language are written all the same.
        QTest::newRow("connect without passwords")
            << "connect-bare"
            << "<enduser><username>anna</username><removedevice>true</removedevice>" + v + "<language>" + l
                + "</language></enduser>";
        // The element order differs from connect, and the language is the caller's "de", not the
        // client's own. The capability passed is 0 and has no element.
        QTest::newRow("register") << "register"
                                  << "<enduser><email>newbie@example.org</email><emailsearchable>false"
                                     "</emailsearchable><md5password>0123abcd</md5password><username>newbie"
                                     "</username><devicename>laptop</devicename><distributor>acme</distributor>"
                + v + "<language>de</language><session>sess-1</session><clientdist>acme</clientdist>"
                      "<platform>LinU2</platform></enduser>";
        // A capability of 4 does get an element. The emailsearchable flag is written even without
        // an address, but an empty language argument is left out here, unlike in connect.
        QTest::newRow("register with capability")
            << "register-cap"
            << "<enduser><emailsearchable>true</emailsearchable><username>newbie</username>" + v
                + "<capability>4</capability></enduser>";
        // The empty newpassword element is written on purpose of the format: an empty plain
        // password doesn't drop it. The package stands after the enduser element, not inside it.
        QTest::newRow("setpassword") << "setpassword"
                                     << "<enduser><newmd5password>fedc9876</newmd5password><newpassword>"
                                        "</newpassword>"
                + v + "</enduser><superpinpackage>PKG-1</superpinpackage>";
        // The testsuperpin element follows the closed enduser element, and the version stands
        // first inside it.
        QTest::newRow("sendPasswd") << "sendPasswd"
                                    << "<enduser>" + v + "<username>anna</username><clientdist>" + d
                + "</clientdist><language>" + l + "</language></enduser><testsuperpin>true</testsuperpin>";
        // Here the version comes before enduser. The userdist value is the caller's distributor
        // "mine", while clientdist comes from the client's settings.
        QTest::newRow("prelogin") << "prelogin"
                                  << v + "<enduser><userdist>mine</userdist><clientdist>" + d
                + "</clientdist><language>" + l + "</language></enduser>";
    }

    void goldenBodies()
    {
        // Each branch makes one call and checks its outputs; the body comparison at the end is
        // common to all of them.
        QFETCH(QString, command);
        QFETCH(QString, expected);
        CRegistration registration(QStringLiteral("Alpha"));
        CXMLReader reader;
        // The name under which the double files the request. It equals the case name except for
        // the two variants, which overwrite it.
        QString wire = command;
        if (command == QLatin1String("connect")) {
            // No user was added beforehand and the double answers with -3. That is enough here,
            // because the body has been sent by then.
            QCOMPARE(int(registration.tryConnect(QStringLiteral("anna"), QStringLiteral("0123abcd"), QString(),
                         QString(), QStringLiteral("laptop"), QStringLiteral("acme"), QStringLiteral("acme"),
                         QString(), QStringLiteral("LinU2"), false, QString(), reader)),
                -3);
        } else if (command == QLatin1String("connect-bare")) {
            // The result of this variant isn't checked; only the elements that remain in the body
            // count.
            wire = QStringLiteral("connect");
            registration.tryConnect(QStringLiteral("anna"), QString(), QString(), QString(), QString(), QString(),
                QString(), QString(), QString(), true, QString(), reader);
        } else if (command == QLatin1String("register")) {
            QCOMPARE(int(registration.tryRegistration(QStringLiteral("laptop"), QStringLiteral("acme"),
                         QStringLiteral("newbie"), QStringLiteral("0123abcd"), QString(),
                         QStringLiteral("newbie@example.org"), false, QStringLiteral("de"), QStringLiteral("sess-1"),
                         QStringLiteral("acme"), QString(), QStringLiteral("LinU2"), QString(), 0, reader)),
                0);
            // The reader passed in holds the parsed reply afterwards, so callers can fetch further
            // values from it.
            QCOMPARE(reader.getStringValue(QStringLiteral("username")), QStringLiteral("newbie"));
        } else if (command == QLatin1String("register-cap")) {
            wire = QStringLiteral("register");
            QCOMPARE(int(registration.tryRegistration(QString(), QString(), QStringLiteral("newbie"), QString(),
                         QString(), QString(), true, QString(), QString(), QString(), QString(), QString(), QString(),
                         4, reader)),
                0);
        } else if (command == QLatin1String("setpassword")) {
            QString shadow;
            // The reply is expected to set the capability to 0, so the variable starts at 99 to
            // make that write visible.
            quint64 capability = 99;
            // The package goes in as well as out: it is sent as superpinpackage and must still
            // read PKG-1 after the call.
            QString package = QStringLiteral("PKG-1");
            QCOMPARE(int(registration.changePassword(
                         QStringLiteral("fedc9876"), QString(), shadow, capability, package, nullptr)),
                0);
            QCOMPARE(shadow, QLatin1String(CRegRequestFixture::s_ShadowKey));
            QCOMPARE(capability, quint64(0));
            QCOMPARE(package, QStringLiteral("PKG-1"));
        } else if (command == QLatin1String("sendPasswd")) {
            // On plain success the address and the name stay untouched. They are filled when the
            // reply names another server, as sendPasswordNamesOtherServer() shows.
            QString url = QStringLiteral("kept");
            QString name = QStringLiteral("kept");
            QCOMPARE(int(registration.sendPassword(QStringLiteral("anna"), QString(), url, name)), 0);
            QCOMPARE(url, QStringLiteral("kept"));
            QCOMPARE(name, QStringLiteral("kept"));
        } else if (command == QLatin1String("prelogin")) {
            QString distributor = QStringLiteral("mine");
            QString settings;
            QString name;
            QByteArray list;
            QString url;
            // Without a redirect the result is 0, the server name is empty and the address is that
            // of the server asked.
            QCOMPARE(int(registration.getPreLoginSettings(distributor, settings, name, list, url)), 0);
            QCOMPARE(name, QString());
            QCOMPARE(url, server().baseUrl());
        }
        // Compares the whole body, so a moved, added or missing element fails the row.
        QCOMPARE(m_Fixture.lastBody(wire), expected);
    }

    void authenticate_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("filled");
        // All rows share these outputs, so the status element alone decides whether they are taken
        // over.
        const QString outputs = QStringLiteral("<username>zoe</username><md5password>M-SECRET-1</md5password>"
                                               "<shadowkey>S-SECRET-1</shadowkey><url>http://127.0.0.1:9/z/</url>");
        QTest::newRow("status 0") << "<status>0</status>" + outputs << 0 << true;
        // A negative status is handed on as the result and the outputs are still filled, so
        // callers must look at the code before using them.
        QTest::newRow("status -5") << "<status>-5</status>" + outputs << -5 << true;
        // A status that isn't a number gives -1006 and a missing one -2000. In both cases the
        // caller's variables keep their old values.
        QTest::newRow("status a word") << "<status>okay</status>" + outputs << -1006 << false;
        QTest::newRow("no status") << outputs << -2000 << false;
    }

    void authenticate()
    {
        QFETCH(QString, markup);
        QFETCH(int, result);
        QFETCH(bool, filled);
        script(QStringLiteral("authenticate"), markup);
        // Capturing begins before the request is made, so whatever the call logs while handling
        // the reply is included.
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        // The word "before" marks all four outputs, so an untouched variable can be told from one
        // that was set to empty.
        QString user = QStringLiteral("before");
        QString hash = QStringLiteral("before");
        QString shadow = QStringLiteral("before");
        QString url = QStringLiteral("before");
        QCOMPARE(int(registration.authenticate(QStringLiteral("token-1"), QStringLiteral("acme"), 4, user, hash,
                     shadow, url)),
            result);
        QCOMPARE(user, filled ? QStringLiteral("zoe") : QStringLiteral("before"));
        QCOMPARE(hash, filled ? QStringLiteral("M-SECRET-1") : QStringLiteral("before"));
        QCOMPARE(shadow, filled ? QStringLiteral("S-SECRET-1") : QStringLiteral("before"));
        QCOMPARE(url, filled ? QStringLiteral("http://127.0.0.1:9/z/") : QStringLiteral("before"));
        // The caller supplies only the token, the distributor and the capability. The version,
        // clientdist and language are added by the client.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("authenticate")),
            accountTestVersion() + "<enduser><authtoken>token-1</authtoken><distributor>acme</distributor><clientdist>"
                + accountTestDistributor() + "</clientdist><language>" + accountTestLanguage()
                + "</language><capability>4</capability></enduser>");
        // The reply's credentials never reach the log.
        for (const QString &text : capture.texts()) {
            QVERIFY2(!text.contains(QLatin1String("M-SECRET-1")), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1String("S-SECRET-1")), qPrintable(text));
        }
    }

    void preLoginRedirect()
    {
        // The double is told to redirect to Beta and to answer with an empty distributor, which
        // makes it visible whether an empty value replaces the caller's "mine".
        QVERIFY(server().setSettings({{"preloginRedirect", true},
            {"other", QVariantMap {{"name", "Beta"}, {"url", "http://127.0.0.2:9/reg/"}}},
            {"replyDistributor", ""}, {"regserverlist", "LIST-TEXT"}}));
        CRegistration registration(QStringLiteral("Alpha"));
        QString distributor = QStringLiteral("mine");
        QString settings = QStringLiteral("kept");
        QString name;
        QByteArray list;
        QString url;
        // -13 is the result for "another server is responsible", as in
        // sendPasswordNamesOtherServer(). The name and address outputs are valid along with it.
        QCOMPARE(int(registration.getPreLoginSettings(distributor, settings, name, list, url)), -13);
        QCOMPARE(name, QStringLiteral("Beta"));
        // The distributor is both input and output, and an empty value in the reply does overwrite
        // it. The settings text is left as it was.
        QCOMPARE(distributor, QString());
        QCOMPARE(settings, QStringLiteral("kept"));
        QCOMPARE(list, QByteArray("LIST-TEXT"));
        QCOMPARE(url, QStringLiteral("http://127.0.0.2:9/reg/"));
    }

    void preLoginWithoutResult()
    {
        // The reply has a server name but no result element, so it must be treated as failed
        // although part of it could be read.
        script(QStringLiteral("prelogin"), QStringLiteral("<servername>Beta</servername>"));
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        QString distributor = QStringLiteral("mine");
        QString settings;
        QString name;
        QByteArray list;
        QString url;
        QCOMPARE(int(registration.getPreLoginSettings(distributor, settings, name, list, url)), -2000);
        // Without a result the caller's distributor isn't overwritten.
        QCOMPARE(distributor, QStringLiteral("mine"));
        QVERIFY(capture.contains(QStringLiteral("ERROR authenticate XML")));
        // The log entry may name the problem but must not quote the reply.
        QVERIFY(!capture.contains(QStringLiteral("Beta")));
    }

    // A user of another registration server: the reply names it.
    void sendPasswordNamesOtherServer()
    {
        // The second double listens on another loopback address, so its URL can't be confused with
        // that of the fixture's server.
        CRegServerDouble other;
        QVERIFY2(other.start(QStringLiteral("Beta"), QStringLiteral("127.0.0.2")), qPrintable(other.lastError()));
        // Gives the first server the name and address it has to pass on for a user whose home is
        // Beta; without this entry it couldn't supply the address.
        QVERIFY(server().setSettings({{"other", QVariantMap {{"name", "Beta"}, {"url", other.baseUrl()}}}}));
        QVERIFY(server().addUser({{"name", "anna"}, {"home", "Beta"}}));
        CRegistration registration(QStringLiteral("Alpha"));
        QString url;
        QString name;
        QCOMPARE(int(registration.sendPassword(QStringLiteral("anna"), QString(), url, name)), -13);
        QCOMPARE(name, QStringLiteral("Beta"));
        QCOMPARE(url, other.baseUrl());
        QVERIFY(url.contains(QLatin1String("127.0.0.2")));
        // Cleared so that the next call has to write the name itself; otherwise the value left by
        // sendPassword would satisfy the check.
        url.clear();
        name.clear();
        QCOMPARE(int(registration.testSuperPin(QStringLiteral("anna"), QString(), url, name)), -13);
        QCOMPARE(name, QStringLiteral("Beta"));
        // Unlike sendPasswd this request carries neither clientdist nor language.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("testsuperpin")),
            "<enduser>" + accountTestVersion() + "<username>anna</username></enduser>");
        // This double isn't part of the fixture, so the test stops it itself.
        other.stop();
    }

    void isActivated_data()
    {
        QTest::addColumn<QString>("intresult");
        QTest::addColumn<int>("result");
        // Only 1 means "not activated" and becomes -1000; 0, 2 and text that isn't a number all
        // give 0. This differs from the rule in intResultRule_data().
        QTest::newRow("not activated") << "1" << -1000;
        QTest::newRow("activated") << "0" << 0;
        QTest::newRow("two") << "2" << 0;
        QTest::newRow("letters") << "abc" << 0;
    }

    void isActivated()
    {
        QFETCH(QString, intresult);
        QFETCH(int, result);
        // All rows get the same outputs, so the checks below hold for the "not activated" row too:
        // the values are handed over even when the result is -1000.
        script(QStringLiteral("isActivated"),
            "<intresult>" + intresult
                + "</intresult><shadowkey>S-SECRET-2</shadowkey><capability>5</capability>"
                  "<superpinpackage>P-SECRET-2</superpinpackage><recoverydata>R-SECRET-2</recoverydata>");
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        QString shadow;
        quint64 capability = 0;
        QString package;
        QString recovery;
        QCOMPARE(int(registration.isActivatedbyLink(shadow, capability, package, recovery, nullptr)), result);
        QCOMPARE(shadow, QStringLiteral("S-SECRET-2"));
        QCOMPARE(capability, quint64(5));
        QCOMPARE(package, QStringLiteral("P-SECRET-2"));
        QCOMPARE(recovery, QStringLiteral("R-SECRET-2"));
        // The device's key elements follow the version.
        const QString body = m_Fixture.lastBody(QStringLiteral("isActivated"));
        // Only the start is compared, because the key elements that follow hold this device's own
        // key.
        QVERIFY(body.startsWith(accountTestVersion() + "<publickey>"));
        for (const QString &text : capture.texts()) {
            QVERIFY(!text.contains(QLatin1String("S-SECRET-2")));
            QVERIFY(!text.contains(QLatin1String("P-SECRET-2")));
            QVERIFY(!text.contains(QLatin1String("R-SECRET-2")));
        }
    }

    void queryCapabilityWithoutServerCap()
    {
        // The reply has a capability but no server capability.
        script(QStringLiteral("querycapability"), QStringLiteral("<intresult>0</intresult><capability>9</capability>"));
        CRegistration registration(QStringLiteral("Alpha"));
        quint64 value = 0;
        // Starts at 77 to show that the missing server capability is written as 0 rather than left
        // alone.
        quint64 servercap = 77;
        QCOMPARE(int(registration.queryCapability(QStringLiteral("set"), 3, &value, &servercap)), 0);
        QCOMPARE(value, quint64(9));
        QCOMPARE(servercap, quint64(0));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("querycapability")),
            accountTestVersion() + "<action>set</action><capability>3</capability>");

        script(QStringLiteral("querycapability"), QStringLiteral("<intresult>0</intresult>"));
        CLogCapture capture;
        // Null pointers mean that the caller doesn't want the values, yet a reply without the
        // capability is still an error: the result is -2000 despite an intresult of 0.
        QCOMPARE(int(registration.queryCapability(QStringLiteral("set"), 3, nullptr, nullptr)), -2000);
        QVERIFY(capture.contains(QStringLiteral("ERROR in XML. Expected <capability>-value is missing:")));
    }

    void superPinExchange()
    {
        // The stored package, capability and recovery data belong to the user and have to come
        // back unchanged through the exchange.
        QVERIFY(server().addUser({{"name", "anna"}, {"capability", 6}, {"superpinpackage", "STORED"},
            {"recoverydata", "RD"}}));
        CRegistration registration(QStringLiteral("Alpha"));
        QString package;
        quint64 capability = 0;
        QString recovery;
        QCOMPARE(int(registration.superpinexchange(QStringLiteral("H-1"), package, capability, recovery, nullptr)), 0);
        QCOMPARE(package, QStringLiteral("STORED"));
        QCOMPARE(capability, quint64(6));
        QCOMPARE(recovery, QStringLiteral("RD"));
        // The package variable is empty on the way in and is sent as an empty element; the same
        // variable then receives the stored package.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("superpinexchange")),
            accountTestVersion() + "<hash>H-1</hash><package></package>");
    }

    void getDepot_data()
    {
        QTest::addColumn<QVariantMap>("depot");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("flags");
        // The flag the caller starts with. It must survive, because getDepot adds its flags to the
        // given set instead of replacing it.
        const int initial = CServer::IsCompanyServer;
        // The depot travels as Base64 and is returned decoded. Each attribute set to true adds one
        // flag, on top of the one that marks a depot from the registration server.
        QTest::newRow("depot with flags")
            << QVariantMap {{"depot", QString::fromLatin1(QByteArray("DEPOT-BYTES").toBase64())}, {"iscloud", true}, {"isgroup", true}}
            << QByteArray("DEPOT-BYTES")
            << (initial | CServer::IsRegServerDepot | CServer::IsMyCloudServer | CServer::IsGroupDepot);
        QTest::newRow("default and account")
            << QVariantMap {{"depot", QString::fromLatin1(QByteArray("D2").toBase64())}, {"isdefault", true}, {"isaccount", true}}
            << QByteArray("D2")
            << (initial | CServer::IsRegServerDepot | CServer::IsDefaultDepot | CServer::IsAccountDepot);
        // With no depot bytes the iscloud attribute is ignored and the flags stay as they were. An
        // empty depot is still a success, so callers must test the bytes, not the code.
        QTest::newRow("empty depot") << QVariantMap {{"depot", ""}, {"iscloud", true}} << QByteArray() << initial;
    }

    void getDepot()
    {
        QFETCH(QVariantMap, depot);
        QFETCH(QByteArray, bytes);
        QFETCH(int, flags);
        QVERIFY(server().setSettings({{"depot", depot}}));
        CRegistration registration(QStringLiteral("Alpha"));
        // Starts as failed, so the 0 below must have been written by the call.
        CRegResult::Code code = CRegResult::Failed;
        QFlags<CServer::FlagsEnum> serverFlags(CServer::IsCompanyServer);
        QCOMPARE(registration.getDepot(code, serverFlags), bytes);
        QCOMPARE(int(code), 0);
        QCOMPARE(int(serverFlags), flags);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getrepository")),
            accountTestVersion() + "<sendalldepots>true</sendalldepots>");
    }

    void balanceServerCutAfterRoot()
    {
        // The trailer puts a comment behind the closing root tag, which the returned text must no
        // longer contain.
        script(QStringLiteral("getBalanceServer"),
            QStringLiteral("<intresult>0</intresult><url>http://127.0.0.1:9/b/</url><distributor>d</distributor>"),
            QStringLiteral("<!-- after the root -->"));
        CRegistration registration(QStringLiteral("Alpha"));
        CRegResult::Code code = CRegResult::Failed;
        const QString text = registration.getBalanceServer(code);
        QCOMPARE(int(code), 0);
        // The text returned is the reply document itself, up to and including the closing root
        // tag.
        QVERIFY(text.endsWith(QLatin1String("<distributor>d</distributor></kavrimond>")));
        QVERIFY(!text.contains(QLatin1String("after the root")));

        QVERIFY(server().setSettings({{"regserverlist", "LIST-2"}}));
        // The list also comes back as reply markup around the value, which is why the test
        // searches for the element and not for equality.
        const QString list = registration.getRegServerList(code);
        QCOMPARE(int(code), 0);
        QVERIFY(list.contains(QLatin1String("<list>LIST-2</list>")));
    }

    void getinfoAndAccountCommands()
    {
        // Runs the commands in sequence on one object; removing the device comes last, after the
        // calls made for that device.
        CRegistration registration(QStringLiteral("Alpha"));
        CRegResult::Code code = CRegResult::Failed;
        const QString info = registration.getinfo(code, nullptr);
        QCOMPARE(int(code), 0);
        QVERIFY(info.contains(QLatin1String("<username>anna</username>")));
        // An empty hardware ID is still written as an element.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getinfo")),
            accountTestVersion() + "<deviceid>7</deviceid><clienttype>" + CKernel::sSettings()->getClientType()
                + "</clienttype><hardwareid></hardwareid>");
        QCOMPARE(int(registration.relogin(nullptr)), 0);
        QCOMPARE(int(registration.getActivationMail()), 0);
        QCOMPARE(int(registration.changeEmail(QStringLiteral("new@example.org"))), 0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("changeEmail")),
            accountTestVersion() + "<email>new@example.org</email>");
        // The double keeps the new address as pending, so a successful changeEmail doesn't yet
        // mean that the address is in use.
        QCOMPARE(server().state().value(QStringLiteral("users")).toMap().value(QStringLiteral("anna")).toMap().value(
                     QStringLiteral("pendingEmail")),
            QVariant(QStringLiteral("new@example.org")));
        QCOMPARE(int(registration.pingRegServer()), 0);
        QCOMPARE(int(registration.removeDevice(nullptr)), 0);
        // Checks the order as well as the names. The ping made above is missing from the list
        // because it carries no command, see pingResults().
        QCOMPARE(m_Fixture.serviceCommands(),
            QStringList({"getinfo", "relogin", "getactivation", "changeEmail", "remove"}));
    }

    void passwordByTemporaryPassword()
    {
        // The temporary password must be known to the double first; the call then sets a new
        // password with it and returns the shadow key.
        QVERIFY(server().addUser({{"name", "anna"}, {"tmppassword", "TMP-1"}}));
        CRegistration registration(QStringLiteral("Alpha"));
        QString shadow;
        QCOMPARE(int(registration.changePasswordByTmpPassword(
                     QStringLiteral("anna"), QStringLiteral("abcd"), QString(), QStringLiteral("TMP-1"), shadow)),
            0);
        QCOMPARE(shadow, QLatin1String(CRegRequestFixture::s_ShadowKey));
        // The version follows the user's elements here, and the empty newpassword element is
        // written as in setpassword.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("setpasswordbytmp")),
            "<enduser><username>anna</username><newmd5password>abcd</newmd5password><newpassword></newpassword>"
            "<tmppassword>TMP-1</tmppassword>"
                + accountTestVersion() + "</enduser><testsuperpin>true</testsuperpin>");
    }

    void pingResults_data()
    {
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<int>("result");
        // An empty map stands for "no fault"; pingResults() then adds none.
        QTest::newRow("answered") << QVariantMap() << 0;
        // A negative result of the server passes through unchanged. An exception, a dropped
        // connection and a reply that isn't XML all become -2000, so the server's -30000 doesn't
        // reach the caller.
        QTest::newRow("negative intresult") << QVariantMap {{"action", "intresult"}, {"value", -21}} << -21;
        QTest::newRow("server exception") << QVariantMap {{"action", "exception"}, {"primary", -30000}} << -2000;
        QTest::newRow("dropped") << QVariantMap {{"action", "drop"}, {"count", 5}} << -2000;
        QTest::newRow("not XML") << QVariantMap {{"action", "notxml"}} << -2000;
    }

    void pingResults()
    {
        QFETCH(QVariantMap, fault);
        QFETCH(int, result);
        if (!fault.isEmpty()) {
            // The rows leave the command out, and it is added here so that the fault applies to
            // the ping.
            fault.insert(QStringLiteral("command"), QStringLiteral("ping"));
            QVERIFY(server().addFault(fault) >= 0);
        }
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.pingRegServer()), result);
        const QVariantList journal = server().journal();
        QVERIFY(!journal.isEmpty());
        // The ping is a bare request: it has no page and no command element in its text.
        QCOMPARE(journal.first().toMap().value(QStringLiteral("page")).toString(), QString());
        QVERIFY(!journal.first().toMap().value(QStringLiteral("request")).toString().contains(
            QLatin1String("<command>")));
        QVERIFY(server().clearFaults());
    }

    // Sound form: an address with markup reaches the server as one text.
    void emailWithMarkupEscaped()
    {
        const QString email = QStringLiteral("a<b>@example.org");
        CRegistration registration(QStringLiteral("Alpha"));
        CXMLReader reader;
        QCOMPARE(int(registration.tryRegistration(QString(), QString(), QStringLiteral("newbie"), QString(),
                     QString(), email, true, QString(), QString(), QString(), QString(), QString(), QString(), 0,
                     reader)),
            0);
        // The address holds characters with a meaning in XML, so it is wrapped in CDATA, while the
        // ordinary values in the golden bodies are written plainly.
        QVERIFY(m_Fixture.lastBody(QStringLiteral("register"))
                    .startsWith(QLatin1String("<enduser><email><![CDATA[a<b>@example.org]]></email>")));
        // Reads the user back from the double: after parsing, the address must be one text again,
        // with its angle brackets.
        const QVariantMap user
            = server().state().value(QStringLiteral("users")).toMap().value(QStringLiteral("newbie")).toMap();
        QCOMPARE(user.value(QStringLiteral("email")).toString(), email);
    }

    // Sound form: a reply without its result is reported by command, never
    // with its text.
    void missingResultLogsNoReply()
    {
        script(QStringLiteral("changeEmail"), QStringLiteral("<md5password>LEAKED-HASH-3</md5password>"));
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.changeEmail(QStringLiteral("x@example.org"))), -2000);
        QVERIFY(capture.contains(QStringLiteral("ERROR in XML. Expected <intresult>-value is missing:")));
        // The command name is what makes the entry useful, since the text of the reply may not
        // appear in it.
        QVERIFY(capture.contains(QStringLiteral("changeEmail")));
        QVERIFY(!capture.contains(QStringLiteral("LEAKED-HASH-3")));
    }

    void intResultRule_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<int>("result");
        // Only negative numbers reach the caller: -30 stays -30, while 12 becomes 0. Letters read
        // as 0 and therefore count as success, but an empty element counts as missing and gives
        // -2000.
        QTest::newRow("zero") << "<intresult>0</intresult>" << 0;
        QTest::newRow("positive") << "<intresult>12</intresult>" << 0;
        QTest::newRow("negative") << "<intresult>-30</intresult>" << -30;
        QTest::newRow("letters") << "<intresult>xy</intresult>" << 0;
        QTest::newRow("empty") << "<intresult></intresult>" << -2000;
    }

    void intResultRule()
    {
        QFETCH(QString, markup);
        QFETCH(int, result);
        // getActivationMail() serves as the example of a command that requires a result.
        script(QStringLiteral("getactivation"), markup);
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.getActivationMail()), result);
        // Without a value pointer a missing result is success.
        script(QStringLiteral("relogin"), QString());
        QCOMPARE(int(registration.relogin(nullptr)), 0);
    }

    // The built-in pass phrases are settings that stay out of every text
    // form of the settings.
    void passPhraseSettings()
    {
        const QString data = CRegistration::publicUserDataPassPhrase();
        // 85 characters but 86 bytes means that exactly one character takes two bytes in UTF-8, so
        // the phrase has to be turned into bytes as UTF-8 to stay the same key.
        QCOMPARE(data.size(), 85);
        QCOMPARE(data.toUtf8().size(), 86);
        QCOMPARE(CRegistration::userBlobPassPhrase().size(), 87);
        QVERIFY(CSetting::isSecret(CSetting::PUBLIC_USER_DATA_PASS_PHRASE));
        QVERIFY(CSetting::isSecret(CSetting::USER_BLOB_PASS_PHRASE));
        // Being secret doesn't settle where a value may come from: the user blob phrase is refused
        // from the settings file, while the public data phrase is accepted from the distributor
        // file.
        QVERIFY(!CSettings::isAcceptedFrom(CSetting::USER_BLOB_PASS_PHRASE, CSetting::SettingsFile));
        QVERIFY(CSettings::isAcceptedFrom(CSetting::PUBLIC_USER_DATA_PASS_PHRASE, CSetting::DistributorFile));
    }

    void intValueFromXml()
    {
        CXMLReader reader;
        QVERIFY(reader.loadInXMLByString(
            QStringLiteral("<kavrimond><a>17</a><b></b><c>word</c><d>-4</d></kavrimond>")));
        // The last argument is the default. It is used for a missing or empty element, but text
        // that isn't a number gives 0 instead, so a caller can't detect such text through the
        // default.
        QCOMPARE(CRegistration::getIntValueFromXML(&reader, "a", 3), 17);
        QCOMPARE(CRegistration::getIntValueFromXML(&reader, "b", 3), 3);
        QCOMPARE(CRegistration::getIntValueFromXML(&reader, "c", 3), 0);
        QCOMPARE(CRegistration::getIntValueFromXML(&reader, "d", 3), -4);
        QCOMPARE(CRegistration::getIntValueFromXML(&reader, "missing", 3), 3);
    }
};

// The moc output is included after this line because the Q_OBJECT class is declared in this source
// file and not in a header.
KM_TEST_MAIN(TestAccountRequests)
#include "tst_accountrequests.moc"
