/*
 * Checks how the registration client judges names, passwords and server replies, and which
 * numbered phrase it gives as the reason. Most tests are table-driven: a _data function fills the
 * columns, and the test of the same name runs once per row and compares the client's answer with
 * it. Settings, the CRegServer object and the network state are shared by the whole process, so
 * tests that change the name rule, the login record or the ping address put them back before they
 * end. The settings must first be pointed at a temporary folder, which initTestCase does. Only the
 * connection check needs a server, a local double.
 */
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/NetworkState.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/RegServerDouble.h"
#include "support/TestMain.h"
#include "transfer/Transfer.h"

// Lets addColumn and QFETCH carry the enum inside a QVariant. The macro has to stand outside any
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(CRegServer::PasswordType)

namespace {

// Past the network state's throttle of registration-server checks.
const qint64 kPasswordRulesClockStep = CNetworkState::RegServerCheckThrottleMs + 1000;

// Nine groups of six letters or digits: 54 characters.
QString passwordRulesSuperPin()
{
    // With its eight dashes the text is 62 characters long, so a test for 54 has to leave the
    // separators out of the count.
    return QStringLiteral("ABCDEF-123456-GHIJKL-789012-MNOPQR-345678-STUVWX-901234-YZABCD");
}

} // namespace

class TestPasswordRules : public QObject
{
    Q_OBJECT

private:
    // Holds the settings of the test run. The folder is deleted with the test object, which is
    // after cleanupTestCase has run.
    QTemporaryDir m_Root;

    // Asked for on each call and not kept in a member, because the test object is built before
    // initTestCase sets the settings up.
    CSettings *settings() { return CKernel::sSettings(); }
    CRegServer *regServer() { return CRegServer::instance(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
    }

    // Takes back the program directory while m_Root still exists, so the process is not left
    // pointing at a deleted folder.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Phrase 0 with an empty argument means that no reason was given, which is what the allowed
    // rows expect. The same name can get a different phrase under another rule: "a b" gives 71
    // under basic-ascii and 72 under non-space-ascii.
    void regNameRules_data()
    {
        QTest::addColumn<QString>("complexity");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<QString>("argument");

        QTest::newRow("basic: letters, digits, . _ -") << "basic-ascii" << "a.B_9-z" << true << 0 << QString();
        QTest::newRow("basic: blank") << "basic-ascii" << "a b" << false << 71 << QString();
        QTest::newRow("basic: empty") << "basic-ascii" << "" << false << 71 << QString();
        QTest::newRow("non-space: blank") << "non-space-ascii" << "a b" << false << 72 << QString();
        // The two UTF-8 bytes decode to one accented letter, so the row tests a single character
        // outside ASCII.
        QTest::newRow("non-space: accented") << "non-space-ascii" << QString::fromUtf8("caf\xc3\xa9") << false << 73
                                             << QString();
        QTest::newRow("non-space: dollar") << "non-space-ascii" << "a$b" << false << 76 << QString();
        // The argument names the offending character by its code: 9 for the tab here, and 200b, in
        // hexadecimal, for the zero-width space in the next row.
        QTest::newRow("printable: tab") << "printable-unicode" << "a\tb" << false << 74 << "9";
        QTest::newRow("printable: unprintable") << "printable-unicode" << QString(QChar(0x200b)) << false << 75
                                                << "200b";
        QTest::newRow("printable: accented") << "printable-unicode" << QString::fromUtf8("caf\xc3\xa9") << true << 0
                                             << QString();
        QTest::newRow("all: comma") << "all-unicode" << "a,b" << false << 76 << QString();
        QTest::newRow("all: semicolon") << "all-unicode" << "a;b" << false << 76 << QString();
        // An empty name passes here but is refused with 71 under basic-ascii, so emptiness is a
        // matter of the chosen rule.
        QTest::newRow("all: empty") << "all-unicode" << "" << true << 0 << QString();
        // The magic rule accepts this name with its leading dollar, although a dollar is refused
        // under non-space-ascii. A name that is not of the magic form is refused with the phrase
        // of basic-ascii, as the next row shows.
        QTest::newRow("magic: generated name") << "basic-ascii-or-magic" << "$ABCD-12345" << true << 0
                                               << QString();
        QTest::newRow("magic: blank") << "basic-ascii-or-magic" << "a b" << false << 71 << QString();
    }

    void regNameRules()
    {
        QFETCH(QString, complexity);
        QFETCH(QString, name);
        QFETCH(bool, allowed);
        QFETCH(int, phrase);
        QFETCH(QString, argument);

        // isRegNameAllowed takes no rule as a parameter, so the rule has to be in the settings
        // before the call.
        QVERIFY(settings()->setSetting(CSetting::REG_NAME_COMPLEXITY, complexity));
        // A new object for each row, so that a phrase left by a refused name cannot show up in an
        // allowed row.
        CPhrase reason;
        QCOMPARE(CRegServer::isRegNameAllowed(name, reason), allowed);
        QCOMPARE(int(reason.phraseID), phrase);
        QCOMPARE(reason.argument, argument);
        // Each row sets its own rule at the start, so this line serves the tests that run
        // afterwards.
        settings()->setSetting(CSetting::REG_NAME_COMPLEXITY, QStringLiteral("basic-ascii"));
    }

    // Both hashes put the salt behind the password, but they differ in form: getMD6Hash returns 32
    // lower-case hex digits as text, getSHA256Hash the 32 raw digest bytes.
    void passwordHashes()
    {
        // MD5 of the untrimmed password and the shared salt.
        QCOMPARE(regServer()->getMD6Hash(QStringLiteral("secret"), nullptr),
            QString::fromLatin1(QCryptographicHash::hash("secretqorimexilu", QCryptographicHash::Md5).toHex()));
        // The blanks around the password are part of the hashed bytes. Trimming here would change
        // the hash and so the outcome of a later login.
        QCOMPARE(regServer()->getMD6Hash(QStringLiteral(" secret "), nullptr),
            QString::fromLatin1(QCryptographicHash::hash(" secret qorimexilu", QCryptographicHash::Md5).toHex()));
        QCOMPARE(CRegServer::getSHA256Hash(QStringLiteral("secret")),
            QCryptographicHash::hash("secretqorimexilu", QCryptographicHash::Sha256));
    }

    // The rows fix the order of the decision. A temporary password that looks like a super PIN
    // counts as one, any other non-empty temporary password comes next, and the main password is
    // judged only when the temporary one is empty.
    void passwordType_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("temporary");
        QTest::addColumn<CRegServer::PasswordType>("type");

        QTest::newRow("password") << "secret" << "" << CRegServer::PT_Password;
        QTest::newRow("super PIN of 54 characters") << passwordRulesSuperPin() << "" << CRegServer::PT_SuperPin;
        // Blanks may take the place of the dashes, and blanks at both ends do no harm.
        QTest::newRow("super PIN with blanks")
            << QStringLiteral(" ABCDEF 123456 GHIJKL 789012 MNOPQR 345678 STUVWX 901234 YZABCD ") << ""
            << CRegServer::PT_SuperPin;
        // The code is recognised inside other text, so the user may paste a whole phrase around
        // it.
        QTest::newRow("recovery code") << "my R-12-AB34-CD56 code" << "" << CRegServer::PT_RecoveryCode;
        // The password alone would be a super PIN, yet the filled temporary password decides.
        QTest::newRow("temporary password") << passwordRulesSuperPin() << "temp" << CRegServer::PT_TemporaryPassword;
        QTest::newRow("super PIN as temporary password")
            << "secret" << passwordRulesSuperPin() << CRegServer::PT_SuperPin;
    }

    void passwordType()
    {
        QFETCH(QString, password);
        QFETCH(QString, temporary);
        QFETCH(CRegServer::PasswordType, type);

        QCOMPARE(CRegServer::getPasswordType(password, temporary), type);
    }

    // An empty "logged" column means that no [Critical] line may appear; otherwise the text has to
    // occur somewhere in the log.
    void replyResult_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("logged");

        // A positive status is logged as an error but returned as 0, while a negative one such as
        // -2 is returned unchanged.
        QTest::newRow("status 5") << "<r><status>5</status></r>" << 0 << "Received error status from Reg Server:";
        QTest::newRow("status -2") << "<r><status>-2</status></r>" << -2 << "Received error status from Reg Server:";
        QTest::newRow("status 0") << "<r><status>0</status></r>" << 0 << QString();
        QTest::newRow("no status") << "<r><other>1</other></r>" << -1001 << "Received empty status from Reg Server:";
        // The primary code takes precedence: the status of 0 in the same reply does not turn the
        // exception into a success.
        QTest::newRow("exception") << "<r><primarycode>-13</primarycode><status>0</status></r>" << -13
                                   << "SERVER EXCEPTION";
        // A mistyped password or an unknown user is the user's, not the
        // agent's fault: an [Info] line without the server's text.
        QTest::newRow("wrong password")
            << "<r><primarycode>-30101</primarycode><message>wrong password</message></r>" << -3
            << "Registration server refused the credentials. Code: -30101";
        // The long server code is mapped to a short client code, here -30100 to -2, as -30101
        // becomes -3 in the row above. The log line keeps the long one.
        QTest::newRow("unknown user")
            << "<r><primarycode>-30100</primarycode><message>unknown user</message></r>" << -2
            << "Registration server refused the credentials. Code: -30100";
    }

    void replyResult()
    {
        QFETCH(QString, reply);
        QFETCH(int, code);
        QFETCH(QString, logged);

        CXMLReader reader;
        QVERIFY(reader.loadInXMLByString(reply));
        // Has to exist before checkAndLogError runs, since its lines are what the row examines.
        CLogCapture log;
        QCOMPARE(int(CRegServer::checkAndLogError(reader)), code);
        if (logged.isEmpty())
            QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
        else
            QVERIFY2(log.contains(logged), qPrintable(log.texts().join(QLatin1Char('\n'))));
        // The code alone is not enough to pick the refused logins: the "status -2" row also
        // returns -2 but has no primary code, and the "exception" row has a primary code but
        // returns -13.
        if (reply.contains(QLatin1String("primarycode")) && (code == -3 || code == -2)) {
            QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
            QVERIFY(!log.withTag(QStringLiteral("[Info]")).isEmpty());
            QVERIFY(!log.contains(QStringLiteral("wrong password")) && !log.contains(QStringLiteral("unknown user")));
        }
    }

    // One reason object serves the whole test and keeps its last phrase, so the phrase is compared
    // right after each refusal.
    void inputChecks()
    {
        CPhrase reason;
        QVERIFY(!CRegServer::checkPassword(QString(), reason, false));
        QCOMPARE(int(reason.phraseID), 147);
        // The last parameter switches the minimum length on. Seven characters are refused with 8
        // as the argument, pass when it is false, and eight pass when it is true.
        QVERIFY(!CRegServer::checkPassword(QStringLiteral("1234567"), reason, true));
        QCOMPARE(int(reason.phraseID), 148);
        QCOMPARE(reason.argument, QStringLiteral("8"));
        QVERIFY(CRegServer::checkPassword(QStringLiteral("1234567"), reason, false));
        QVERIFY(CRegServer::checkPassword(QStringLiteral("12345678"), reason, true));

        QVERIFY(!CRegServer::verifyPassword(QString(), QStringLiteral("a"), reason));
        QCOMPARE(int(reason.phraseID), 149);
        // The comparison of the two entries respects case, so "A" and "a" count as different.
        QVERIFY(!CRegServer::verifyPassword(QStringLiteral("A"), QStringLiteral("a"), reason));
        QCOMPARE(int(reason.phraseID), 150);
        QVERIFY(CRegServer::verifyPassword(QStringLiteral("a"), QStringLiteral("a"), reason));

        QVERIFY(!CRegServer::checkTemporaryPassword(QString(), reason));
        QCOMPARE(int(reason.phraseID), 151);
        // Three characters are too short for a temporary password and four are enough, a lower
        // limit than the eight above.
        QVERIFY(!CRegServer::checkTemporaryPassword(QStringLiteral("abc"), reason));
        QCOMPARE(int(reason.phraseID), 152);
        QVERIFY(CRegServer::checkTemporaryPassword(QStringLiteral("abcd"), reason));
    }

    void translateServerStatus_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<QString>("argument");

        // Pairs of a status code and its phrase, for codes whose phrase does not depend on the
        // text or the password type. Several codes may share a phrase, as -1006, -1007, -2000 and
        // -2005 do with 119.
        const QList<QPair<int, int>> plain = {{-2, 84}, {-4, 85}, {-7, 88}, {-8, 89}, {-9, 95}, {-10, 96},
            {-11, 107}, {-12, 97}, {-14, 101}, {-15, 102}, {-16, 103}, {-17, 106}, {-18, 100}, {-19, 104},
            {-20, 105}, {-21, 139}, {-22, 140}, {-23, 141}, {-25, 155}, {-26, 90}, {-28, 92}, {-29, 93},
            {-30, 58}, {-31, 94}, {-100, 108}, {-101, 109}, {-102, 110}, {-103, 111}, {-104, 112}, {-1000, 113},
            {-1001, 114}, {-1002, 115}, {-1003, 116}, {-1004, 117}, {-1005, 118}, {-1006, 119}, {-1007, 119},
            {-2000, 119}, {-2005, 119}, {-1008, 121}, {-1009, 120}, {-1013, 129}, {-1014, 128}, {-1015, 126},
            {-1016, 127}, {-1017, 125}, {-1018, 134}, {-1019, 135}, {-1020, 136}, {-1021, 137}, {-2001, 130},
            {-2002, 131}, {-2003, 132}, {-2004, 133}, {-24957, 143}};
        for (const auto &row : plain) {
            // The text is filled on purpose while the expected argument is empty: these codes must
            // not pass the text on to the user.
            QTest::addRow("%d", row.first) << row.first << "ignored" << 0 << row.second << QString();
        }
        QTest::newRow("0") << 0 << "" << 0 << 0 << QString();
        // Some codes have two phrases, one that quotes the text and one for when there is none: -1
        // gives 83 with "anna" as argument, but 82 with an empty text.
        QTest::newRow("-1 with a name") << -1 << "anna" << 0 << 83 << "anna";
        QTest::newRow("-1 without") << -1 << "" << 0 << 82 << QString();
        QTest::newRow("-13 with a name") << -13 << "anna" << 0 << 99 << "anna";
        QTest::newRow("-13 without") << -13 << "" << 0 << 98 << QString();
        QTest::newRow("-1011 with an address") << -1011 << "a@example.org" << 0 << 123 << "a@example.org";
        QTest::newRow("-1011 without") << -1011 << "" << 0 << 124 << QString();
        QTest::newRow("-1022 with a code") << -1022 << "PROMO" << 0 << 138 << "PROMO";
        // Code -3 takes its phrase from the type of password the user entered. A type that matches
        // none of the four gives phrase 0.
        QTest::newRow("-3 password") << -3 << "" << int(CRegServer::PT_Password) << 53 << QString();
        QTest::newRow("-3 temporary") << -3 << "" << int(CRegServer::PT_TemporaryPassword) << 54 << QString();
        QTest::newRow("-3 super PIN") << -3 << "" << int(CRegServer::PT_SuperPin) << 56 << QString();
        QTest::newRow("-3 recovery code") << -3 << "" << int(CRegServer::PT_RecoveryCode) << 57 << QString();
        QTest::newRow("-3 other type") << -3 << "" << 7 << 0 << QString();
        QTest::newRow("-1012 unknown") << -1012 << "" << 0 << 144 << "-1012";
        // For an unknown code the argument is the code itself, so the text "x" does not appear in
        // the result.
        QTest::newRow("-5 unknown") << -5 << "x" << 0 << 144 << "-5";
    }

    void translateServerStatus()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(int, type);
        QFETCH(int, phrase);
        QFETCH(QString, argument);

        // The columns hold plain numbers, so the casts let a row pass values such as type 7 that
        // have to be treated as unknown.
        const CPhrase got
            = CRegServer::translateServerStatus(CRegResult::Code(code), text, CRegServer::PasswordType(type));
        QCOMPARE(int(got.phraseID), phrase);
        QCOMPARE(got.argument, argument);
    }

    // The expected phrase comes from the transfer code, not from a number written here, so both
    // places have to agree. Code -24957 is left out because it has its own phrase, 143, in the
    // table above.
    void hostServerCodesTakeTheTransferPhrases()
    {
        for (const int code : {-25202, -25201, -25106, -25101, -25020, -25010, -24958, -24956, -24950, -24814,
                 -22000, -14020, -14014, -14006}) {
            const CPhrase got = CRegServer::translateServerStatus(CRegResult::Code(code), QStringLiteral("x"),
                CRegServer::PT_Password);
            QCOMPARE(int(got.phraseID),
                ATransfer::hostServerErrorCodeToPhraseID(ATransfer::HostServerErrorCode(code)).first);
            // The "x" handed in must not become the argument. isNull is stricter than isEmpty and
            // accepts only a string that was never set.
            QVERIFY(got.argument.isNull());
        }
    }

    // The user name ignores case while the password does not, because "Secret" and "secret" have
    // different hashes.
    void loginCheck_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ok");

        QTest::newRow("user name") << "anna" << "secret" << true;
        QTest::newRow("user name in other case") << "ANNA" << "secret" << true;
        QTest::newRow("wrong password") << "anna" << "Secret" << false;
        QTest::newRow("other user") << "bob" << "secret" << false;
    }

    void loginCheck()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(bool, ok);

        CLoginSharedData block;
        block.m_RegUserName = QStringLiteral("anna");
        block.m_RegEmail = QStringLiteral("anna@example.org");
        // Stored in upper case although getMD6Hash returns lower case, so the login passes only if
        // the hashes are compared without regard to case.
        block.m_LocalUserPasswordMD5 = regServer()->getMD6Hash(QStringLiteral("secret"), nullptr).toUpper();
        regServer()->setRecordForTesting(block);
        QCOMPARE(regServer()->checkLoginNameAndPassword(name, password), ok);
        // The record lives in the shared CRegServer object, so an empty one is put back for the
        // tests that follow.
        regServer()->setRecordForTesting(CLoginSharedData());
    }

    // Through the network state's ping of the registration server.
    void connectionCheck_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<bool>("reachable");

        QTest::newRow("reachable") << false << true;
        QTest::newRow("unreachable") << true << false;
    }

    void connectionCheck()
    {
        QFETCH(bool, dropped);
        QFETCH(bool, reachable);

        CSAES::aes_sead_openssl(0);
        CRegServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        // The double runs in both rows and only its answer differs. The fault has to be set before
        // the check sends its ping.
        if (dropped)
            QVERIFY(server.addFault({{"command", "ping"}, {"action", "drop"}, {"count", 5}}) >= 0);
        regServer()->setPingUrlForTesting(server.baseUrl());
        resetTaskGates();
        CTask::setApplicationState(CTask::AppStateRunning);
        CNetworkState::setRegistrationBootedForTesting(1);
        // Starts from offline, so that a reachable result has to come from this row's check and
        // not from an earlier state.
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Offline);
        // Each row well past the check of the row before.
        static qint64 s_Start = 1893456000000;
        // The static start keeps growing from row to row: the first row runs 100 steps after the
        // base time and the second 200. One step is already longer than the throttle, so the
        // second check is not held back by the first.
        s_Start += 100 * kPasswordRulesClockStep;
        CFakeClock clock(s_Start);
        // A successful ping is remembered in the shared object. After the reachable row the flag
        // is set, and the dropped ping of the next row must not clear it; if that row runs alone,
        // the flag has to stay as it was.
        const bool wasDone = regServer()->isPingDone();
        QCOMPARE(regServer()->checkConnectionToRegServer(QStringLiteral("anna")), reachable);
        QCOMPARE(regServer()->isPingDone(), wasDone || reachable);
        // Shows that a ping did arrive at the double, so the unreachable result stems from the
        // dropped answer and not from a check that was skipped.
        QVERIFY(!server.journal().isEmpty());
        CNetworkState::setRegistrationBootedForTesting(-1);
        // Clears the address before the double goes out of scope, so no later ping is sent to a
        // server that has gone.
        regServer()->setPingUrlForTesting(QString());
        resetTaskGates();
    }
};

// The class is declared in a .cpp file, so its moc output has to be included below it, where the
// full class is known.
KM_TEST_MAIN(TestPasswordRules)
#include "tst_passwordrules.moc"
