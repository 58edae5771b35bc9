/*
 * Checks the XML text that a client builds for a registration server, and how it turns an
 * exception in a reply into a client result code. The tests call the builders directly and compare
 * bytes or child tag lists, so no server is contacted. initTestCase must run first: it sets up the
 * settings, the database and the device key "7::Home" that later tests export. Each authorization
 * test fills a CRegistrationData, names the target server through setup and then calls
 * buildAuthorization. The encryption status in CSuperPIN and the stored keys are shared between
 * tests, so one test can affect the next.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LoginTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Passed by address to generateAKey as its callback. The answer is the same on every call, so key
// generation here depends on no outside state.
bool envelopeTestGoOn()
{
    return true;
}

// A small device key (the tests only need its form): Diffie-Hellman and
// RSA 1024, as the key store keeps them.
bool envelopeMakeDeviceKey(const QString &keyID)
{
    HVPG hvpg;
    // Both keys are stored under the same ID and differ only in type. The RSA key is tried only
    // once the Diffie-Hellman key has succeeded, so true means that both forms exist.
    return hvpg.generateAKey(&envelopeTestGoOn, CSAsymKey::KT_DH, 256, keyID, HVPG::defaultKeyPassPhrase())
        && hvpg.generateAKey(&envelopeTestGoOn, CSAsymKey::KT_RSA, 1024, keyID, HVPG::defaultKeyPassPhrase());
}

// The texts of every element of that name in the document, in order.
QStringList envelopeElements(const QByteArray &xml, const QString &tag)
{
    QStringList texts;
    // The lazy match stops at the first closing tag, so two elements of one name give two texts
    // instead of one long one. The dot must also match line breaks, because key texts can span
    // lines. The tag goes into the pattern unescaped and without attributes, so pass plain names
    // only.
    const QRegularExpression re(QStringLiteral("<%1>(.*?)</%1>").arg(tag),
        QRegularExpression::DotMatchesEverythingOption);
    auto it = re.globalMatch(QString::fromUtf8(xml));
    while (it.hasNext())
        texts.append(it.next().captured(1));
    return texts;
}

// The tags of the element's children, in order (contents skipped).
QStringList envelopeChildTags(const QByteArray &element)
{
    CXMLReader reader;
    // Unreadable input gives a marker entry instead of an empty list, which would look like an
    // element without children. A failed comparison then shows the cause.
    if (!reader.loadInXMLByByteArray(element))
        return {QStringLiteral("(not XML)")};
    QStringList tags;
    // Only direct children of the root are listed. A caller with several sibling elements has to
    // wrap them in one root first, as publicKeyElements does with "<r>".
    for (QDomNode n = reader.getDocument().documentElement().firstChild(); !n.isNull(); n = n.nextSibling())
        tags.append(n.nodeName());
    return tags;
}

} // namespace

class TestEnvelope : public QObject
{
    Q_OBJECT

private:
    // Holds the settings for the run. The directory is deleted with its content when the test
    // object goes, which is after m_Db because members are destroyed in reverse order.
    QTemporaryDir m_Root;
    // Created only in initTestCase, once the settings point into m_Root, and released explicitly
    // in cleanupTestCase while those settings are still in place.
    QScopedPointer<CDBFixture> m_Db;

    // A registration of server "Home" with device 7.
    void fillRegistration(CRegistrationData &data, const QString &hash, const QString &shadow, const QString &code)
    {
        // The server name and the device ID together match the key ID "7::Home" made in
        // initTestCase. Change one of them and the key made there must change too, or the foreign
        // server test has no device key to export.
        data.setRegServerName(QStringLiteral("Home"));
        data.setRegServerDeviceID(7);
        // An empty hash, shadow key or code stands for a value the registration lacks; the
        // authorization tests use this to drop single elements.
        data.setLocalUserPasswordMD5(hash, nullptr);
        data.setShadowKey(shadow);
        data.setAuthenticationCode(code);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        // An empty result means that the settings could not be set up. This comes before the
        // database and the keys are made.
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // Qt Test runs no test function after a failure in initTestCase, so the tests below can
        // rely on this key being there.
        QVERIFY(envelopeMakeDeviceKey(QStringLiteral("7::Home")));
    }

    void cleanupTestCase()
    {
        // The database goes first, while the settings still point to the temporary directory. The
        // two calls after it reset state that outlives this object.
        m_Db.reset();
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // Hundredths are cut, not rounded; the time is local.
    void timeNowCutsHundredths()
    {
        // With rounding, 999 ms would carry over and give 09:05:08.00; cutting gives .99. The
        // one-digit month, day and hour also check the padding with zeros.
        const QDateTime local(QDate(2030, 3, 4), QTime(9, 5, 7, 999), Qt::LocalTime);
        // The instant is computed from a local time, so the expected text is the same in whatever
        // time zone the test runs.
        CFakeClock clock(local.toMSecsSinceEpoch());
        QCOMPARE(CRegServerAccess::timeNow(), QStringLiteral("2030-03-04 09:05:07.99"));
        // Ten characters of date, a space, eight of time and three for the point and hundredths
        // make 22.
        QCOMPARE(CRegServerAccess::timeNow().size(), 22);
    }

    void envelopeBytes_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray head = "<?xml version='1.0' encoding='UTF-8' ?><kavrimond><version>1000</version>";
        const QByteArray time = "<requesttime>2030-03-04 14:07:09.12</requesttime>";
        // Fixes the order of version, command, time and body. The body is expected byte for byte,
        // so its markup must already be complete when it is passed in.
        QTest::newRow("command and body") << QByteArray("getinfo") << QByteArray("<a>1</a>")
                                          << head + "<command>getinfo</command>" + time + "<a>1</a></kavrimond>";
        // A null array, not just an empty one, marks the missing command; the whole command
        // element is then left out.
        QTest::newRow("no command") << QByteArray() << QByteArray("<a>1</a>") << head + time + "<a>1</a></kavrimond>";
        QTest::newRow("empty body") << QByteArray("ping") << QByteArray()
                                    << head + "<command>ping</command>" + time + "</kavrimond>";
        QTest::newRow("neither") << QByteArray() << QByteArray() << head + time + "</kavrimond>";
    }

    void envelopeBytes()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);

        // 128 ms has to appear as .12 in the request time.
        const QDateTime local(QDate(2030, 3, 4), QTime(14, 7, 9, 128), Qt::LocalTime);
        CFakeClock clock(local.toMSecsSinceEpoch());
        CRegServerAccess access;
        // Starts with content to show that buildMessage appends to the message and does not
        // replace it.
        QByteArray message = "x";
        // constData() of a null array still points to an empty string, so the missing command has
        // to be turned into nullptr here.
        access.buildMessage(command.isNull() ? nullptr : command.constData(), body, message);
        QCOMPARE(message, QByteArray("x") + expected);
    }

    void dataTagForms_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("expected");

        // A value with a markup character is wrapped whole in CDATA, which keeps its text
        // unchanged.
        QTest::newRow("less-than: CDATA") << "a<b" << QByteArray("<t><![CDATA[a<b]]></t>");
        // The value contains "]]>", which would close a CDATA section early. Such a value is
        // written with entities instead: ">" becomes "&gt;" and "<" becomes "&lt;".
        QTest::newRow("CDATA end: entities") << "]]><x" << QByteArray("<t>]]&gt;&lt;x</t>");
        QTest::newRow("all five with CDATA end")
            << "]]>&\"'" << QByteArray("<t>]]&gt;&amp;&quot;&#39;</t>");
        QTest::newRow("ampersand: CDATA") << "a&b" << QByteArray("<t><![CDATA[a&b]]></t>");
        QTest::newRow("apostrophe: CDATA") << "it's" << QByteArray("<t><![CDATA[it's]]></t>");
        QTest::newRow("plain letters") << "anna" << QByteArray("<t>anna</t>");
        QTest::newRow("empty") << "" << QByteArray("<t></t>");
        // Letters outside ASCII go out as their UTF-8 bytes, with neither CDATA nor character
        // references.
        QTest::newRow("UTF-8") << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << QByteArray("<t>\xc3\xa9t\xc3\xa9</t>");
    }

    void dataTagForms()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, expected);

        QByteArray out;
        CRegistration::dataTag(out, QStringLiteral("t"), value);
        QCOMPARE(out, expected);
        // What a reader gets back is the value itself.
        CXMLReader reader;
        QVERIFY(reader.loadInXMLByByteArray(out));
        QCOMPARE(reader.getStringValue(QStringLiteral("t")), value);
    }

    void otherTags()
    {
        QByteArray out;
        // Every tag is appended to the same array, so the one comparison below also proves their
        // order and that nothing is put between them.
        CRegistration::openTag(out, QStringLiteral("enduser"));
        CRegistration::booleanTag(out, QStringLiteral("b"), true);
        CRegistration::booleanTag(out, QStringLiteral("b"), false);
        CRegistration::intTag(out, QStringLiteral("i"), -5);
        // The largest 64-bit value would come out wrong if it passed through a signed type on the
        // way.
        CRegistration::uintTag(out, QStringLiteral("u"), std::numeric_limits<quint64>::max());
        // The length is given because the data starts with a zero byte, where a plain C string
        // would end. The bytes 00 FF 3F split into the six-bit values 0, 15, 60 and 63, which
        // Base64 writes as "AP8/".
        CRegistration::dataTagBase64(out, QStringLiteral("d"), QByteArray("\x00\xff?", 3));
        CRegistration::closeTag(out, QStringLiteral("enduser"));
        QCOMPARE(out, QByteArray("<enduser><b>true</b><b>false</b><i>-5</i><u>18446744073709551615</u>"
                                 "<d>AP8/</d></enduser>"));
        // The expected text comes from CVersionNumber itself, so a new version needs no change
        // here. The pattern below checks the form on its own: four parts with points between them,
        // of which the third may hold letters.
        QCOMPARE(CRegistration::versionTag(QStringLiteral("clientversion")),
            "<clientversion>" + CVersionNumber().toExtendedKernelString().toUtf8() + "</clientversion>");
        QVERIFY(QRegularExpression(QStringLiteral("^<v>\\d+\\.\\d+\\.\\w+\\.\\d+</v>$"))
                    .match(QString::fromUtf8(CRegistration::versionTag(QStringLiteral("v"))))
                    .hasMatch());
    }

    void exceptionCodes_data()
    {
        QTest::addColumn<QString>("primary");
        QTest::addColumn<int>("expected");

        // Each entry lists server codes that share one client code; for example -30137 and -24923
        // both become -28.
        const QList<QPair<QList<int>, int>> table = {
            {{-30137, -24923}, -28},
            {{-30126, -24922}, -25},
            {{-30119, -24912}, -14},
            {{-30117, -30116, -30115, -30110, -30109, -30108, -30003, -24911, -24908, -24905, -24904}, -19},
            {{-30114, -30004, -24917}, -21},
            {{-30106}, -4},
            {{-30105}, -1015},
            {{-30104}, -1},
            {{-30103, -30102, -24901}, -1000},
            {{-30101, -24902}, -3},
            {{-30100}, -2},
            {{-30002, -30001, -10004}, -1014},
            {{-30000, -24921, -24916, -24910, -24909, -24907}, -1013},
            {{-24924}, -30},
            {{-24920}, -1020},
            {{-24919}, -1021},
            {{-24918}, -1019},
            {{-24915}, -10},
            {{-24914}, -1016},
            {{-24913}, -17},
            {{-24906}, -1005},
            {{-24903}, -1008},
            {{-12555}, -1007},
        };
        for (const auto &row : table) {
            // Gives every server code its own row, so a failure names the exact code. newRow
            // copies the name, so the temporary string may go afterwards.
            for (int server : row.first)
                QTest::newRow(qPrintable(QStringLiteral("server %1").arg(server))) << QString::number(server)
                                                                                << row.second;
        }
        // Client codes pass unchanged, at the ends of each range.
        const QList<int> passed = {-1, -29, -100, -104, -1000, -1011, -1013, -1022, -2000, -2005, -14006, -14014,
            -14020, -22000, -24814, -24950, -24958, -25010, -25020, -25101, -25106, -25201, -25202};
        // The same number stands as input and as expected result, since these codes must come
        // through untranslated.
        for (int code : passed)
            QTest::newRow(qPrintable(QStringLiteral("passed %1").arg(code))) << QString::number(code) << code;
        // Codes that are neither in the table nor in a passed range all become -1001. The rows
        // after this one probe values close to the passed ones.
        QTest::newRow("unknown -99999") << "-99999" << -1001;
        QTest::newRow("-1012 is no client code") << "-1012" << -1001;
        // A server can cause -30 only through -24924 in the table above; sent directly, it counts
        // as unknown.
        QTest::newRow("-30 is outside the passed range") << "-30" << -1001;
        QTest::newRow("-24949 between Host Server codes") << "-24949" << -1001;
        QTest::newRow("positive") << "5" << -1001;
        QTest::newRow("zero") << "0" << 0;
        // Text that is no number reads as 0, as in the row before. hasException still returns true
        // for both, so a caller has to test the return value and not just the code.
        QTest::newRow("not a number") << "busy" << 0;
    }

    void exceptionCodes()
    {
        QFETCH(QString, primary);
        QFETCH(int, expected);

        CXMLReader reader;
        // The secondary code and the message are the same in all rows; the result has to follow
        // from the primary code alone.
        QVERIFY(reader.loadInXMLByString(
            QStringLiteral("<kavrimond><exception><primarycode>%1</primarycode><secondarycode>3</secondarycode>"
                           "<message>m</message></exception></kavrimond>")
                .arg(primary)));
        CRegResult::Code code = CRegResult::Success;
        QVERIFY(CRegServerAccess::hasException(&reader, code));
        QCOMPARE(int(code), expected);
    }

    void noException()
    {
        CXMLReader reader;
        // A primary code outside an exception element does not make the reply an exception.
        QVERIFY(reader.loadInXMLByString(QStringLiteral("<kavrimond><intresult>0</intresult><primarycode></primarycode>"
                                                        "</kavrimond>")));
        // A start value other than success shows that the code is left untouched when there is no
        // exception.
        CRegResult::Code code = CRegResult::InvalidReply;
        QVERIFY(!CRegServerAccess::hasException(&reader, code));
        QCOMPARE(int(code), int(CRegResult::InvalidReply));
        // A null reader is accepted and counts as no exception.
        QVERIFY(!CRegServerAccess::hasException(nullptr, code));
    }

    void authorizationOwnServer_data()
    {
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("shadow");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("hash and shadow key")
            << "h1" << "s1" << 0
            << QByteArray("<authorization><deviceid>7</deviceid><md5password>h1</md5password>"
                          "<shadowkey>s1</shadowkey></authorization>");
        QTest::newRow("hash only") << "h1" << "" << 0
                                   << QByteArray("<authorization><deviceid>7</deviceid><md5password>h1</md5password>"
                                                 "</authorization>");
        QTest::newRow("shadow key only") << "" << "s1" << 0
                                         << QByteArray("<authorization><deviceid>7</deviceid><shadowkey>s1</shadowkey>"
                                                       "</authorization>");
        // With neither secret the call fails with -3 and appends nothing, not even an opened
        // authorization element.
        QTest::newRow("neither") << "" << "" << -3 << QByteArray();
    }

    void authorizationOwnServer()
    {
        QFETCH(QString, hash);
        QFETCH(QString, shadow);
        QFETCH(int, result);
        QFETCH(QByteArray, expected);

        // The status sits in an object shared by all tests, so it is set here and not assumed.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CRegistrationData data;
        // The code "c0de" is filled in but is missing from every expected text: the device's own
        // server gets the ID with the hash or shadow key, not the code.
        fillRegistration(data, hash, shadow, QStringLiteral("c0de"));
        // Named like the registration's server, and unnamed (a hosting
        // server): both speak to the device's own server.
        for (const QString &name : {QStringLiteral("Home"), QString()}) {
            CRegServerAccess access;
            access.setup(name, QStringLiteral("regserver::Home"), CTransferUrl(), QString());
            QByteArray out;
            // Starts as true, so the check below proves that the call itself clears it.
            bool keySent = true;
            QCOMPARE(int(access.buildAuthorization("getinfo", data, out, &keySent)), result);
            QCOMPARE(out, expected);
            QVERIFY(!keySent);
        }
    }

    // The device key goes to a foreign server until it has been sent once.
    void authorizationForeignServer()
    {
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CRegistrationData data;
        fillRegistration(data, QStringLiteral("h1"), QStringLiteral("s1"), QStringLiteral("c0de"));
        data.setListedRegServerForTesting(QStringLiteral("Alpha"));
        CRegServerAccess access;
        access.setup(QStringLiteral("Alpha"), QStringLiteral("regserver::Alpha"), CTransferUrl(), QString());

        QByteArray first;
        // Starts as false, so the true checked below has to come from the call.
        bool keySent = false;
        QCOMPARE(int(access.buildAuthorization("getinfo", data, first, &keySent)), 0);
        QVERIFY(keySent);
        // The regserver element names the registration's own server, Home, and not Alpha, to which
        // the request goes.
        QCOMPARE(envelopeChildTags(first),
            QStringList({"deviceid", "regserver", "code", "publickey", "publickey2"}));
        QVERIFY(first.startsWith("<authorization><deviceid>7</deviceid><regserver>Home</regserver><code>c0de</code>"
                                 "<publickey>-----BEGIN "));
        // Hash and shadow key are both set in the registration, yet a foreign server must not
        // receive them.
        QVERIFY(!first.contains("md5password"));
        QVERIFY(!first.contains("shadowkey"));

        // Marks the key as sent to Alpha. The next block for that server then carries just ID,
        // server and code, and keySent goes from true back to false.
        data.setSentPublicKey(QStringLiteral("Alpha"), true);
        QByteArray second;
        QCOMPARE(int(access.buildAuthorization("getinfo", data, second, &keySent)), 0);
        QVERIFY(!keySent);
        QCOMPARE(second,
            QByteArray("<authorization><deviceid>7</deviceid><regserver>Home</regserver><code>c0de</code>"
                       "</authorization>"));

        // An unlisted server counts as one the key was sent to.
        CRegServerAccess other;
        other.setup(QStringLiteral("Gamma"), QStringLiteral("regserver::Gamma"), CTransferUrl(), QString());
        QByteArray third;
        QCOMPARE(int(other.buildAuthorization("getinfo", data, third, &keySent)), 0);
        QVERIFY(!keySent);

        // Without an authentication code nothing can be said to it.
        data.setAuthenticationCode(QString());
        QByteArray none;
        // The failure is reported as -2003 and the output stays empty.
        QCOMPARE(int(access.buildAuthorization("getinfo", data, none, &keySent)), -2003);
        QVERIFY(none.isEmpty());
        data.setListedRegServerForTesting(QString());
    }

    // A device without an ID, and the pre-login and authentication
    // requests, present the fixed client code and the temporary key.
    void authorizationClientCode_data()
    {
        QTest::addColumn<quint64>("device");
        QTest::addColumn<QByteArray>("command");
        // The other two rows keep device 7, to show that there the command alone decides.
        QTest::newRow("device 0") << quint64(0) << QByteArray("getinfo");
        QTest::newRow("prelogin") << quint64(7) << QByteArray("prelogin");
        QTest::newRow("authenticate") << quint64(7) << QByteArray("authenticate");
    }

    void authorizationClientCode()
    {
        QFETCH(quint64, device);
        QFETCH(QByteArray, command);

        CRegistrationData data;
        fillRegistration(data, QStringLiteral("h1"), QStringLiteral("s1"), QStringLiteral("c0de"));
        data.setRegServerDeviceID(device);
        CRegServerAccess access;
        access.setup(QStringLiteral("Home"), QStringLiteral("regserver::Home"), CTransferUrl(), QString());
        QByteArray out;
        // The last argument may be nullptr when the caller does not need to know whether the
        // device key was included.
        QCOMPARE(int(access.buildAuthorization(command.constData(), data, out, nullptr)), 0);
        // No deviceid is expected, even in the rows where the registration has ID 7.
        QCOMPARE(envelopeChildTags(out), QStringList({"regserver", "code", "publickey", "publickey2"}));
        const QString clientCode = CKernel::sSettings()->getSettingAsString(CSetting::REGSERVER_CLIENT_CODE);
        // Checked first, so that the comparison below cannot succeed with an empty setting.
        QCOMPARE(clientCode.size(), 40);
        // Compared without printing it.
        QVERIFY(envelopeElements(out, QStringLiteral("code")) == QStringList(clientCode));
        QVERIFY(!out.contains("md5password"));
        // value(0) gives an empty string when the element is missing, so the check fails cleanly
        // instead of reading past the list.
        QVERIFY(envelopeElements(out, QStringLiteral("publickey")).value(0).startsWith(QStringLiteral("-----BEGIN ")));
        QVERIFY(envelopeElements(out, QStringLiteral("publickey2")).value(0).startsWith(QStringLiteral("-----BEGIN ")));
    }

    void authorizationTemporaryKey_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("encryption");
        QTest::addColumn<bool>("withKey");
        // Command and encryption status decide together: isActivated carries the key at status 0
        // and 1 but not at 2, setpassword carries it at 3, and getinfo does without it at 1.
        QTest::newRow("isActivated, status 1") << QByteArray("isActivated") << 1 << true;
        QTest::newRow("isActivated, status 0") << QByteArray("isActivated") << 0 << true;
        QTest::newRow("isActivated, status 2") << QByteArray("isActivated") << 2 << false;
        QTest::newRow("superpinexchange, status 1") << QByteArray("superpinexchange") << 1 << true;
        QTest::newRow("superpinexchange, status 3") << QByteArray("superpinexchange") << 3 << false;
        QTest::newRow("setpassword, status 3") << QByteArray("setpassword") << 3 << true;
        QTest::newRow("getinfo, status 1") << QByteArray("getinfo") << 1 << false;
    }

    void authorizationTemporaryKey()
    {
        QFETCH(QByteArray, command);
        QFETCH(int, encryption);
        QFETCH(bool, withKey);

        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::EncryptionStatus(encryption));
        CRegistrationData data;
        // Without a shadow key the basic block has just two elements, so whatever follows them
        // must be the temporary key.
        fillRegistration(data, QStringLiteral("h1"), QString(), QStringLiteral("c0de"));
        CRegServerAccess access;
        access.setup(QStringLiteral("Home"), QStringLiteral("regserver::Home"), CTransferUrl(), QString());
        QByteArray out;
        QCOMPARE(int(access.buildAuthorization(command.constData(), data, out, nullptr)), 0);
        QStringList tags = {"deviceid", "md5password"};
        if (withKey)
            tags << "publickey" << "publickey2";
        QCOMPARE(envelopeChildTags(out), tags);
        // Puts the shared status back, so that the value of the last row does not reach the next
        // test.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    }

    // The temporary key is made once and then exported as it is.
    void publicKeyElements()
    {
        QByteArray both;
        // With false as second argument both key elements are written; with true, as below, only
        // publickey2.
        QCOMPARE(int(CRegServerAccess::getTemporaryPublicAsTag(both, false)), 0);
        // The elements come without a common parent, so they are wrapped in one to be read as XML.
        QCOMPARE(envelopeChildTags("<r>" + both + "</r>"), QStringList({"publickey", "publickey2"}));
        QByteArray second;
        QCOMPARE(int(CRegServerAccess::getTemporaryPublicAsTag(second, true)), 0);
        QCOMPARE(envelopeChildTags("<r>" + second + "</r>"), QStringList({"publickey2"}));
        HVPG hvpg;
        QVERIFY(hvpg.keyExist(QStringLiteral("$temporary-key$"), 1000));

        // A device key is never made here.
        QByteArray none;
        // No key was made for device 99, so the call returns -2004 and leaves the output empty.
        QCOMPARE(int(CRegServerAccess::getPublicAsTagByDeviceID(99, none, false, QStringLiteral("Home"))), -2004);
        QVERIFY(none.isEmpty());
        QByteArray device;
        QCOMPARE(int(CRegServerAccess::getPublicAsTagByDeviceID(7, device, false, QStringLiteral("Home"))), 0);
        QCOMPARE(envelopeChildTags("<r>" + device + "</r>"), QStringList({"publickey", "publickey2"}));

        // A key with only its first form, without generation: that form alone.
        HVPG dh;
        // Only the Diffie-Hellman form is made for this ID, which also shows that publickey is the
        // element that carries it.
        QVERIFY(dh.generateAKey(
            &envelopeTestGoOn, CSAsymKey::KT_DH, 256, QStringLiteral("8::Home"), HVPG::defaultKeyPassPhrase()));
        QByteArray first;
        QCOMPARE(int(CRegServerAccess::getPublicAsTag(QStringLiteral("8::Home"), first, false, true)), 0);
        QCOMPARE(envelopeChildTags("<r>" + first + "</r>"), QStringList({"publickey"}));
    }
};

KM_TEST_MAIN(TestEnvelope)
#include "tst_envelope.moc"
