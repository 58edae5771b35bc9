/*
 * Runs the client's pre-login, its redirects, the temporary password request and the super PIN
 * test against two local server doubles, Alpha and Beta. The set-up of the test case starts both
 * servers and installs a distributor, signed with the development key, that names Alpha and pins
 * the keys of both. Before each data row the servers, the registration table, the record in memory
 * and the server list go back to one known state, because the client object is a singleton. A case
 * then scripts the servers with settings, users or faults, makes one client call, and checks the
 * client's state together with the commands each server saw.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegServerDouble.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"
#include "transfer/HTTPImpl.h"

// Qt Test runs init() before every data row, not just before every function, so an expected
// command count of 1 or 2 covers that row alone.
class TestPreLogin : public QObject
{
    Q_OBJECT

private:
    // Holds the settings, the program directory, the distributor and the certificate files, and is
    // deleted with this object.
    QTemporaryDir m_Root;
    // One database serves all cases. It is created once in initTestCase(), so init() has to delete
    // the registration rows itself.
    QScopedPointer<CDBFixture> m_Db;
    // The distributor names this server, so calls start here. Beta sees a command only when Alpha
    // redirects to it.
    CRegServerDouble m_Alpha;
    CRegServerDouble m_Beta;

    // A singleton: whatever a case sets in it stays until init() overwrites it.
    static CRegServer *regServer() { return CRegServer::instance(); }

    // The list both servers hand out: Alpha and Beta.
    QString serverListText() const
    {
        // The URLs are asked from the doubles at every call, so the servers have to be running
        // before this text is built.
        return QStringLiteral("[Alpha]\nreg-server-url=%1\n[Beta]\nreg-server-url=%2\n")
            .arg(m_Alpha.baseUrl(), m_Beta.baseUrl());
    }

    // Used to show that a call without a registration leaves the table empty instead of creating a
    // row.
    static int sqlRowCount() { return CDBFixture::count(QStringLiteral("tbl_registration")); }

    static int commands(CRegServerDouble &server, const QString &command)
    {
        // An entry without a "command" key reads as an empty string and is not counted.
        int count = 0;
        for (const QVariant &entry : server.journal()) {
            if (entry.toMap().value(QStringLiteral("command")).toString() == command)
                ++count;
        }
        return count;
    }

    // Each server names the other as the one responsible when it redirects.
    bool prepare(CRegServerDouble &server, CRegServerDouble &other, const QString &otherName)
    {
        // The chain stops at the first step that fails. Clearing the journal comes last, so counts
        // start at zero whatever the earlier steps left in it. "acme" is the code the server
        // answers with unless a case replaces it.
        return server.reset()
            && server.setSettings({{"regserverlist", serverListText()}, {"replyDistributor", "acme"},
                {"other", QVariantMap {{"name", otherName}, {"url", other.baseUrl()}}}})
            && server.clearJournal();
    }

    // A user of one server, known to the other as living there.
    bool addUser(const QString &name, const QString &home, const QString &email = QString())
    {
        // An empty home means the user lives on the server that holds the entry. For home "Beta",
        // Alpha stores "Beta" and so redirects, while Beta stores an empty home and handles the
        // user itself.
        return m_Alpha.addUser({{"name", name}, {"email", email}, {"home", home == "Alpha" ? "" : home}})
            && m_Beta.addUser({{"name", name}, {"email", email}, {"home", home == "Beta" ? "" : home}});
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        QVERIFY(QDir().mkpath(m_Root.filePath(QStringLiteral("program"))));
        // The server list and the distributor have to be signed with this key. A skip inside
        // initTestCase() skips every test function of the class.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // Both servers have to run before the distributor text is put together, since it contains
        // Alpha's URL and the public keys of both.
        QVERIFY2(m_Alpha.start(), qPrintable(m_Alpha.lastError()));
        QVERIFY2(m_Beta.start(QStringLiteral("Beta")), qPrintable(m_Beta.lastError()));
        // A pin is the key ID, an equals sign and the SHA-256 of both public keys joined in this
        // order, as 64 lower-case hex digits. Swapping the two keys would give another hash and
        // the pin would no longer match.
        const auto pin = [](CRegServerDouble &server, const char *keyID) {
            return QStringLiteral("%1=%2").arg(QLatin1String(keyID),
                QString::fromLatin1(QCryptographicHash::hash(
                    (server.publicKey() + server.publicKey2()).toUtf8(), QCryptographicHash::Sha256)
                                        .toHex()));
        };
        // Beta is pinned as well, although only Alpha is named as the server, because the redirect
        // cases go on to talk to Beta.
        const QByteArray ini = "code=acme\nreg-server-name=Alpha\nreg-server-url=" + m_Alpha.baseUrl().toUtf8()
            + "\nserver-key-pins=" + pin(m_Alpha, "regserver::Alpha").toUtf8() + ","
            + pin(m_Beta, "regserver::Beta").toUtf8() + "\n";
        QVERIFY(installDistributorWithDevKey(ini, m_Root.path()));
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    }

    void cleanupTestCase()
    {
        m_Alpha.stop();
        m_Beta.stop();
        m_Db.reset();
        // The program directory is set for the whole process. The empty path replaces the one
        // under m_Root, which is about to disappear.
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void init()
    {
        // The two calls mirror each other: Alpha names Beta as the other server, and Beta names
        // Alpha.
        QVERIFY(prepare(m_Alpha, m_Beta, QStringLiteral("Beta")));
        QVERIFY(prepare(m_Beta, m_Alpha, QStringLiteral("Alpha")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        // A default record removes the name, password state and flags that an earlier row left in
        // the singleton.
        regServer()->setRecordForTesting(CLoginSharedData());
        LoginTestUtil::dropRegistration();
        // Both servers listed, and kept as the pre-login list of Alpha, which
        // every return to the pre-login state loads again.
        const QByteArray list = serverListText().toUtf8();
        regServer()->setListedRegServerForTesting(QString());
        // This call takes the bare text for immediate use, while setPreLoginRegData() below is
        // given the signed form, which is the one loaded again later.
        QVERIFY(regServer()->unpackRegServerList(list, QString(), QStringLiteral("test"), false, false));
        regServer()->setPreLoginRegData(
            QString(), QString(), signWithDevKey(list), QStringLiteral("Alpha"), QStringLiteral("test"));
        QVERIFY(!regServer()->getPreLoginRegServerList().isEmpty());
        // Dropped a second time, now that the pre-login data is set, so the case starts from a
        // pre-login state that had this list to load.
        LoginTestUtil::dropRegistration();
        regServer()->clearStandInsForTesting();
        // The result is ignored on purpose: the call only discards what the set-up recorded.
        regServer()->takeCallsForTesting();
        // Settings outlive a case too. callUnknownUser() switches e-mail login off, and several
        // cases change the name rule, so both are put back here.
        CKernel::sSettings()->setSetting(CSetting::ALLOW_EMAIL_LOGIN, true);
        CKernel::sSettings()->removeSetting(CSetting::REG_NAME_COMPLEXITY);
        // With the setting removed the default shows through. The cases that expect a change rely
        // on this starting value.
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::REG_NAME_COMPLEXITY), QStringLiteral("basic-ascii"));
    }

    // ---- The pre-login ---------------------------------------------------------

    void settingsApplied()
    {
        // The settings table decides what the pre-login may set: the name
        // rule, not the poll interval.
        QVERIFY(m_Alpha.setSettings({{"clientsettings", "reg-name-complexity=all-unicode\npoll-interval=120"}}));
        // The table is checked before the call, so a wrong entry there fails here and is not
        // mistaken for an error in the pre-login.
        QVERIFY(CSettings::isAcceptedFrom(CSetting::REG_NAME_COMPLEXITY, CSetting::PreLoginSettings));
        QVERIFY(!CSettings::isAcceptedFrom(CSetting::POLL_INTERVAL, CSetting::PreLoginSettings));
        bool changed = false;
        QString url;
        CPhrase phrase;
        QVERIFY(regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase));
        QVERIFY(changed);
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::REG_NAME_COMPLEXITY), QStringLiteral("all-unicode"));
        // The reply asked for 120, but the value stays at 60 because this setting is not accepted
        // from a pre-login.
        QCOMPARE(CKernel::sSettings()->getSettingAsInt(CSetting::POLL_INTERVAL), qint64(60));
        QVERIFY(regServer()->getPreLoginDone());
        QVERIFY(regServer()->getPingDone());
        QCOMPARE(regServer()->getPreLoginDistCode(), QStringLiteral("acme"));
        QCOMPARE(regServer()->getPreLoginServerName(), QStringLiteral("Alpha"));
        // The text is kept as the server sent it, with the poll interval line. Filtering happens
        // when the settings are applied, not when they are stored.
        QCOMPARE(regServer()->getPreLoginSettings(), QStringLiteral("reg-name-complexity=all-unicode\npoll-interval=120"));
        // Without a registration row the list is kept as the pre-login list.
        QVERIFY(!regServer()->getPreLoginRegServerList().isEmpty());
        // Beta can still be found by name, so the pre-login did not cost the client the other
        // listed server.
        QVERIFY(regServer()->getRegServerByName(QStringLiteral("Beta")).getRegServerUrlCount() > 0);
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 1);
    }

    // Certificate and scheme checks are never weakened by a server: the
    // pre-login and the getinfo client settings drop such a setting with one
    // warning naming it, and a later HTTPS connection still checks the
    // certificate.
    void transportSettingsRefused_data()
    {
        // The two ways by which a server's settings text reaches the client. Both have to refuse
        // the line, and the checks after the branch are shared.
        QTest::addColumn<bool>("preLogin");
        QTest::newRow("pre-login reply") << true;
        QTest::newRow("getinfo client settings") << false;
    }

    void transportSettingsRefused()
    {
        QFETCH(bool, preLogin);
        CSettings *settings = CKernel::sSettings();
        QCOMPARE(settings->getSettingAsBool(CSetting::IGNORE_SSL_ERRORS), false);
        // One refused and one harmless line in the same text, to show that refusing the first does
        // not throw away the second.
        const QString text = QStringLiteral("ignore-ssl-errors=true\nreg-name-complexity=all-unicode");
        // Created before either branch, so warnings from storing and from applying the text are
        // both captured.
        CLogCapture log;
        if (preLogin) {
            QVERIFY(m_Alpha.setSettings({{"clientsettings", text}}));
            bool changed = false;
            QString url;
            CPhrase phrase;
            QVERIFY(regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase));
            QCOMPARE(settings->getSettingAsString(CSetting::REG_NAME_COMPLEXITY), QStringLiteral("all-unicode"));
        } else {
            // Unlike the pre-login text, this one loses the refused line when it is stored.
            // Applying it afterwards therefore gives no second warning, and the count of one below
            // holds for both steps together.
            regServer()->setClientSettings(text);
            // Kept without the refused line, applied without it at every load.
            QCOMPARE(regServer()->getClientSettings(), QStringLiteral("reg-name-complexity=all-unicode"));
            regServer()->setRegistrationSettings();
        }
        QCOMPARE(settings->getSettingAsBool(CSetting::IGNORE_SSL_ERRORS), false);
        int warnings = 0;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]"))) {
            if (entry.text.contains(QLatin1String("ignore-ssl-errors"))) {
                ++warnings;
                QVERIFY(entry.text.contains(QLatin1String("Refused a transport security setting")));
                // The warning names the setting but does not repeat the value the server sent.
                QVERIFY(!entry.text.contains(QLatin1String("true")));
            }
        }
        // Exactly one: zero would mean a silent refusal, and two would mean the line was met again
        // when the settings were applied.
        QCOMPARE(warnings, 1);

        // A server with a self-signed certificate is still refused.
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("127.0.0.1"));
        QVERIFY(certificate.isValid());
        const QString certFile = m_Root.filePath(QStringLiteral("untrusted-cert.pem"));
        const QString keyFile = m_Root.filePath(QStringLiteral("untrusted-key.pem"));
        // Each file is closed when its QFile goes out of scope at the end of the pass, so the
        // contents are complete on disk before the server is given the paths.
        for (const auto &pair : {qMakePair(certFile, certificate.certificate().toPem()),
                 qMakePair(keyFile, certificate.key().toPem())}) {
            QFile file(pair.first);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Comparing the byte count catches a short write, which would otherwise show up later
            // as a confusing TLS failure.
            QCOMPARE(file.write(pair.second), qint64(pair.second.size()));
        }
        {
            // The inner scope ends the server and the access object before the thread's network
            // manager is released below.
            CRegServerDouble secure;
            secure.setTls(certFile, keyFile);
            QVERIFY2(secure.start(QStringLiteral("Secure")), qPrintable(secure.lastError()));
            CRegServerAccess access;
            access.setup(QStringLiteral("Secure"), QStringLiteral("regserver::Secure"), CTransferUrl::fromEncoded(secure.baseUrl().toUtf8()),
                QString());
            QCOMPARE(int(access.sendPlainRequest(QString(), nullptr, QByteArray(), nullptr, nullptr, 5000)),
                int(CRegResult::ConnectionFailed));
            // The result code alone could have other causes. The empty journal shows that no
            // request reached the server over the untrusted connection.
            QVERIFY(secure.journal().isEmpty());
        }
        CHTTPImpl::releaseThreadNAM();
        // Objects given to deleteLater() are normally deleted by an event loop, and none is
        // running at this point, so their deletion is forced here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Leaves no client settings behind for the row that follows.
        regServer()->setClientSettings(QString());
    }

    // A list from the server counts only with the maker's signature: an
    // unsigned one is refused and the list in use stays.
    void unsignedServerListRefused()
    {
        const QString before = regServer()->getRegServerUrlList(QStringLiteral("Beta"));
        QVERIFY(!before.isEmpty());
        // The forged list gives Beta a different address, so accepting it would change the text
        // compared with "before".
        QVERIFY(m_Alpha.setUnsignedServerList(
            QStringLiteral("[Alpha]\nreg-server-url=%1\n[Beta]\nreg-server-url=http://127.0.0.1:9/forged/\n")
                .arg(m_Alpha.baseUrl())));
        CLogCapture log;
        bool changed = false;
        QString url;
        CPhrase phrase;
        // The return value is not checked, as this case is only about the list. The log line
        // proves that the unsigned list arrived and was turned down.
        regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase);
        QVERIFY(log.contains(QStringLiteral("Refused a registration server list without a valid signature.")));
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Beta")), before);
        // The same rule holds when a list is handed in directly: it returns false and Beta's
        // address stays.
        QVERIFY(!regServer()->newRegServerList(
            QStringLiteral("[Alpha]\nreg-server-url=http://127.0.0.1:9/x/\n").toUtf8(), QStringLiteral("Alpha"),
            QStringLiteral("test")));
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Beta")), before);
    }

    void answers_data()
    {
        // "code" is the fault the server is told to answer with, 0 for none. "stored" is the
        // distributor code expected afterwards, where "untouched" is the value set before the
        // call. A "phrase" of -1 means the phrase is not checked, and 0 means it has to be empty.
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("answered");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("phrase");
        QTest::newRow("empty code, none answered") << "" << "" << 0 << true << "" << -1;
        QTest::newRow("code answered") << "acme" << "acme" << 0 << true << "acme" << -1;
        // A code was given but the server names none in its answer. That counts as an unknown
        // code: the call fails and the stored code stays.
        QTest::newRow("unknown code") << "promo7" << "" << 0 << false << "untouched" << -1;
        // This error counts as success: the given code is stored although the server did not
        // confirm it, and the phrase is cleared.
        QTest::newRow("no pre-login on the server") << "acme" << "" << -1014 << true << "acme" << 0;
        // Any data in a failed answer must not be stored, so the earlier code remains even though
        // "acme" was given.
        QTest::newRow("server fails") << "acme" << "acme" << -1001 << false << "untouched" << -1;
    }

    void answers()
    {
        QFETCH(QString, given);
        QFETCH(QString, answered);
        QFETCH(int, code);
        QFETCH(bool, result);
        QFETCH(QString, stored);
        QFETCH(int, phrase);
        // Seeds a recognisable code, so the rows can tell "not written" from "written as empty".
        regServer()->setPreLoginRegData(
            QStringLiteral("untouched"), QStringLiteral("#"), QByteArray(), QStringLiteral("Alpha"), QString());
        QVERIFY(m_Alpha.setSettings({{"replyDistributor", answered}}));
        if (code != 0)
            QVERIFY(m_Alpha.addFault({{"command", "prelogin"}, {"action", "intresult"}, {"value", code}}) >= 0);
        // Starts as true, so the check below proves that the call itself sets it to false, in the
        // failing rows as well.
        bool changed = true;
        QString url;
        // Starts with a non-zero ID for the same reason: the row expecting 0 passes only if the
        // call resets the phrase.
        CPhrase text(42);
        QCOMPARE(regServer()->preLogin(given, changed, url, text), result);
        QVERIFY(!changed);
        QCOMPARE(regServer()->getPreLoginDistCode(), stored);
        if (phrase == 0)
            QCOMPARE(int(text.phraseID), 0);
        if (given == QLatin1String("promo7")) {
            // The expected phrase is taken from the client's own translation, so the test does not
            // depend on the phrase number. Only the argument, the code that was typed in, is
            // compared directly.
            const CPhrase unknown = CRegServer::translateServerStatus(
                CRegResult::UnknownPromotion, given, CRegServer::PT_Password);
            QCOMPARE(int(text.phraseID), int(unknown.phraseID));
            QCOMPARE(text.argument, given);
        }
    }

    void noSettingsStoresHash()
    {
        // Old settings are stored first, so the case can see them replaced.
        regServer()->setPreLoginRegData(QString(), QStringLiteral("old=1"), QByteArray(), QString(), QString());
        bool changed = true;
        QString url;
        CPhrase phrase;
        QVERIFY(regServer()->preLogin(QString(), changed, url, phrase));
        // Dropping the old text is not reported as a change: the flag goes from true to false
        // although the stored text goes from "old=1" to "#".
        QVERIFY(!changed);
        // The hash sign marks that a pre-login took place and brought no settings, which an empty
        // text would not tell apart from no pre-login at all.
        QCOMPARE(regServer()->getPreLoginSettings(), QStringLiteral("#"));
        QVERIFY(regServer()->getPreLoginDone());
        QVERIFY(regServer()->getPingDone());
    }

    void processSettingsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("changed");
        QTest::newRow("none") << "" << false;
        QTest::newRow("hash") << "#" << false;
        // A text with a group and no other line still counts as changed, so the flag tells that
        // there was a text to process, not that the name rule was altered.
        QTest::newRow("only groups") << "[group]\nkey=1\n" << true;
        QTest::newRow("a value") << "reg-name-complexity=non-space-ascii\n" << true;
    }

    void processSettingsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, changed);
        bool flag = false;
        regServer()->processPreLoginSettings(flag, text, false);
        QCOMPARE(flag, changed);
        // Marked as done even for the empty text and the hash sign, where nothing is applied.
        QVERIFY(regServer()->getPreLoginDone());
        if (text.startsWith(QLatin1String("reg-name")))
            QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::REG_NAME_COMPLEXITY),
                QStringLiteral("non-space-ascii"));
    }

    void redirectFollowedOnce()
    {
        // Alpha's answer points to the "other" server from prepare(), which is Beta.
        QVERIFY(m_Alpha.setSettings({{"preloginRedirect", true}}));
        QVERIFY(m_Beta.setSettings({{"clientsettings", "reg-name-complexity=printable-unicode"}}));
        bool changed = false;
        QString url;
        CPhrase phrase;
        QVERIFY(regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase));
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 1);
        QCOMPARE(commands(m_Beta, QStringLiteral("prelogin")), 1);
        // The client has moved over: the server name kept from the pre-login and the current one
        // are both Beta, and the name rule comes from Beta's settings.
        QCOMPARE(regServer()->getPreLoginServerName(), QStringLiteral("Beta"));
        QCOMPARE(regServer()->getRegServerName(), QStringLiteral("Beta"));
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::REG_NAME_COMPLEXITY),
            QStringLiteral("printable-unicode"));
    }

    void secondRedirectEnds()
    {
        QVERIFY(m_Alpha.setSettings({{"preloginRedirect", true}}));
        // Beta points back to Alpha. Without a limit the two would send the client back and forth
        // for ever.
        QVERIFY(m_Beta.setSettings({{"preloginRedirect", true}}));
        bool changed = false;
        QString url;
        CPhrase phrase;
        QVERIFY(!regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase));
        // Still 1: the redirect back to Alpha is not followed.
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 1);
        QCOMPARE(commands(m_Beta, QStringLiteral("prelogin")), 1);
        // A failed pre-login leaves the values from init(), Alpha and an empty code, although Beta
        // was contacted on the way.
        QCOMPARE(regServer()->getPreLoginServerName(), QStringLiteral("Alpha"));
        QCOMPARE(regServer()->getPreLoginDistCode(), QString());
    }

    void redirectToUnlistedServer()
    {
        // Omega carries Beta's working URL, so only its name is wrong. The zero count on Beta then
        // shows that the client refused the redirect itself, and not that a connection failed.
        QVERIFY(m_Alpha.setSettings({{"preloginRedirect", true},
            {"other", QVariantMap {{"name", "Omega"}, {"url", m_Beta.baseUrl()}}}}));
        bool changed = false;
        QString url;
        CPhrase phrase;
        QVERIFY(!regServer()->preLogin(QStringLiteral("acme"), changed, url, phrase));
        QCOMPARE(int(phrase.phraseID), 64);
        QCOMPARE(commands(m_Beta, QStringLiteral("prelogin")), 0);
    }

    void updateWithoutRow()
    {
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        // With registration ID 0 there is nothing to refresh. This is reported as success, without
        // a request.
        QVERIFY(regServer()->updatePreLoginSettings());
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 0);
    }

    // The poller saw a wrong password: only a pre-login that succeeded marks it.
    void refreshAfterWrongPassword_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("pre-login succeeds") << false;
        QTest::newRow("pre-login fails") << true;
    }

    void refreshAfterWrongPassword()
    {
        QFETCH(bool, fails);
        CRegServer *rs = regServer();
        // Builds a complete registration and stores it. refreshWithoutRow() shows that the refresh
        // sends nothing when there is no row.
        rs->setRegServerName(QStringLiteral("Alpha"));
        rs->setRegUserName(QStringLiteral("anna"));
        rs->setRegServerDeviceID(7);
        rs->setAccountActive(true);
        QVERIFY(rs->setLocalUserPasswordMD5(rs->getMD6Hash(QStringLiteral("pw-Anna-1"), nullptr), nullptr));
        // Set so that the test can see it go: marking the password wrong also clears this key.
        rs->setShadowKey(QStringLiteral("shadow-1"));
        QVERIFY(LoginTestUtil::storeCurrentRegistration() != 0);
        if (fails)
            QVERIFY(m_Alpha.addFault({{"command", "prelogin"}, {"action", "intresult"}, {"value", -1001}}) >= 0);
        // Created after the registration is stored, so signals from the set-up are not counted.
        QSignalSpy status(rs, &CRegServer::doRegistrationStatusChanged);
        // Asked for on the main thread: queued in the registration's line,
        // nothing sent before the line moves.
        rs->getPreLoginSettingsForChangedRegistrationStatus();
        QCOMPARE(CRegExchangeTurn::instance()->queuedCount(), 1);
        // It may mark the stored password wrong: a login decided on this
        // device waits for it, as for an API request's exchange.
        QVERIFY(CRegExchangeTurn::instance()->isPasswordChangeUnderWay());
        QVERIFY(CRegExchangeTurn::instance()->isRequestUnderWay());
        // Lets the queued exchange run to its end. The results below may only be read after this.
        QVERIFY(ExchangeThreadTestUtil::settleLine());
        QVERIFY(!CRegExchangeTurn::instance()->isPasswordChangeUnderWay());
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 1);
        // The three results go together. When the pre-login fails, the password is not marked, the
        // shadow key stays and no signal is sent, so a server error cannot invalidate a good
        // password.
        QCOMPARE(rs->isPasswordWrong(), !fails);
        QCOMPARE(rs->getShadowKey().isEmpty(), !fails);
        QCOMPARE(status.count() > 0, !fails);
    }

    void refreshWithoutRow()
    {
        QSignalSpy status(regServer(), &CRegServer::doRegistrationStatusChanged);
        regServer()->getPreLoginSettingsForChangedRegistrationStatus();
        // The line is settled here as well, so a request that had been queued would have been sent
        // before the checks.
        QVERIFY(ExchangeThreadTestUtil::settleLine());
        QVERIFY(!regServer()->isPasswordWrong());
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        QCOMPARE(sqlRowCount(), 0);
        QCOMPARE(status.count(), 0);
        QCOMPARE(commands(m_Alpha, QStringLiteral("prelogin")), 0);
    }

    void resetKeepsProfile()
    {
        CRegServer *rs = regServer();
        rs->setPreLoginRegData(QStringLiteral("acme"), QStringLiteral("#"), QByteArray(), QStringLiteral("Alpha"),
            QString());
        rs->setRegUserName(QStringLiteral("anna"));
        rs->setRegServerDeviceID(7);
        rs->setFullName(QStringLiteral("Anna Example"), true);
        rs->setShadowKey(QStringLiteral("shadow-1"));
        rs->setRegEmail(QStringLiteral("anna@example.org"));
        // Clears what belongs to the account and device, but keeps the full name. Distributor and
        // server name match the pre-login data set above.
        rs->resetPreLoginRegData();
        QCOMPARE(rs->getFullName(), QStringLiteral("Anna Example"));
        QVERIFY(rs->getShadowKey().isEmpty());
        QVERIFY(rs->getRegUserName().isEmpty());
        QCOMPARE(rs->getRegServerDeviceID(), quint64(0));
        QVERIFY(rs->getRegEmail().isEmpty());
        QCOMPARE(rs->getDistributor(), QStringLiteral("acme"));
        QCOMPARE(rs->getRegServerName(), QStringLiteral("Alpha"));
    }

    // ---- Temporary password and super PIN test ------------------------------------

    void callRedirectedBack()
    {
        // Each server takes zoe for a user of the other one.
        QVERIFY(m_Alpha.addUser({{"name", "zoe"}, {"home", "Beta"}}));
        // The addUser() helper cannot build this state, as it leaves the home empty on one of the
        // servers.
        QVERIFY(m_Beta.addUser({{"name", "zoe"}, {"home", "Alpha"}}));
        QString url;
        CPhrase phrase;
        // The call goes from Alpha to Beta, and Beta's redirect back ends it with an error. One
        // command on each server shows that there was no third attempt.
        QCOMPARE(int(regServer()->requestTemporarPassword(QStringLiteral("zoe"), url, phrase, nullptr)), -13);
        QCOMPARE(commands(m_Alpha, QStringLiteral("sendPasswd")), 1);
        QCOMPARE(commands(m_Beta, QStringLiteral("sendPasswd")), 1);
    }

    void callFollowsRedirect()
    {
        QVERIFY(addUser(QStringLiteral("zoe"), QStringLiteral("Beta")));
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->requestTemporarPassword(QStringLiteral("zoe"), url, phrase, nullptr)), 0);
        QCOMPARE(commands(m_Beta, QStringLiteral("sendPasswd")), 1);
        // The message is recorded at Beta, so the user's home server did the work and did not just
        // answer the redirect.
        QCOMPARE(m_Beta.state().value("emails").toList().size(), 1);
    }

    void callWithEmailOfOneUser()
    {
        QVERIFY(addUser(QStringLiteral("anna"), QStringLiteral("Alpha"), QStringLiteral("anna@example.org")));
        // Sets the answer the user lookup will give for the address: exactly one name, so the
        // client can go on without asking.
        regServer()->queueUserListForTesting({QStringLiteral("anna")});
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->requestTemporarPassword(QStringLiteral("anna@example.org"), url, phrase, nullptr)),
            0);
        // Two commands: the first carries the e-mail address, which is not a user name, and the
        // second the name "anna" that the lookup returned. Only the second leads to a message.
        QCOMPARE(commands(m_Alpha, QStringLiteral("sendPasswd")), 2);
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), 1);
        const QVariantList emails = m_Alpha.state().value("emails").toList();
        QCOMPARE(emails.size(), 1);
        QCOMPARE(emails.first().toMap().value("username").toString(), QStringLiteral("anna"));
    }

    void callUnknownUser_data()
    {
        QTest::addColumn<bool>("emailLogin");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("withList");
        QTest::addColumn<int>("result");
        // With e-mail login off, or with no match, the unknown-user result is passed on. With
        // several matches the result depends on the caller: one that passes a list gets the names
        // to choose from, one that passes none gets a different error.
        QTest::newRow("e-mail login off") << false << QStringList() << false << -2;
        QTest::newRow("nobody") << true << QStringList() << false << -2;
        QTest::newRow("several, list") << true << QStringList {"a1", "a2"} << true << -1011;
        QTest::newRow("several, no list") << true << QStringList {"a1", "a2"} << false << -1017;
    }

    void callUnknownUser()
    {
        QFETCH(bool, emailLogin);
        QFETCH(QStringList, names);
        QFETCH(bool, withList);
        QFETCH(int, result);
        CKernel::sSettings()->setSetting(CSetting::ALLOW_EMAIL_LOGIN, emailLogin);
        regServer()->queueUserListForTesting(names);
        QString url;
        CPhrase phrase;
        QStringList users;
        QCOMPARE(int(regServer()->testForSuperPin(
                     QStringLiteral("who@example.org"), url, phrase, withList ? &users : nullptr)),
            result);
        // The list is filled only when one was passed, and for the rows without names it stays
        // empty.
        QCOMPARE(users, withList ? names : QStringList());
        // A single command: without exactly one matching name there is nothing to repeat the
        // request with.
        QCOMPARE(commands(m_Alpha, QStringLiteral("testsuperpin")), 1);
    }

    void superPinTest_data()
    {
        QTest::addColumn<QString>("superPinHash");
        QTest::addColumn<int>("result");
        // The outcome is carried by the return value: 0 when the user has no super PIN hash on the
        // server, and a negative result when there is one.
        QTest::newRow("no super PIN") << "" << 0;
        QTest::newRow("super PIN set") << "~spin#~abc" << -30;
    }

    void superPinTest()
    {
        QFETCH(QString, superPinHash);
        QFETCH(int, result);
        QVERIFY(m_Alpha.addUser({{"name", "anna"}, {"superpinhash", superPinHash}}));
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->testForSuperPin(QStringLiteral("anna"), url, phrase, nullptr)), result);
        QCOMPARE(commands(m_Alpha, QStringLiteral("testsuperpin")), 1);
    }
};

// The .moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
KM_TEST_MAIN(TestPreLogin)
#include "tst_prelogin.moc"
