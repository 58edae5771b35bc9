/*
 * Checks the record kept for one registration server: its URL lists, name, version, validity and
 * sent-key mark, and how its parameters are parsed and written to an ini file. Apart from the last
 * one, the tests work on records, strings or temporary files of their own, so they do not depend
 * on each other. Table-driven tests take their rows from the slot with the same name plus "_data".
 * The last test differs: it goes through the process-wide network state and asks CRegistrationData
 * instead of a record.
 */
#include <tuple>

#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "RegServerCom/RegServerData.h"
#include "RegServerCom/RegistrationData.h"
#include "core/NetworkState.h"
#include "support/TestMain.h"

using CServerRecordVersion = std::tuple<int, int, int>;

class TestServerRecord : public QObject
{
    Q_OBJECT

private slots:
    void emptyRecord()
    {
        CRegServerData record;
        for (int list = 0; list < CRegServerData::UL_Count; ++list) {
            QCOMPARE(record.getSelectedIndex(CRegServerData::UrlList(list)), 0u);
            QVERIFY(record.getUrls(CRegServerData::UrlList(list)).isEmpty());
        }
        QVERIFY(record.getRegServerName().isEmpty());
        QVERIFY(record.getVersionNumber() == CServerRecordVersion(0, 0, 0));
        QVERIFY(!record.getSentPublicKey());
        QCOMPARE(record.getRegServerUrlCount(), 0);
        QCOMPARE(record.getRegServerUrlList(), QString());
        // No URL to hand out; the counter moves on all the same.
        QVERIFY(record.getRegServerUrl().isEmpty());
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_RegServer), 1u);
        QVERIFY(!record.isValid());
    }

    void parameterKeys()
    {
        // The position in this list is the numeric value of the UrlList entry, because the loop
        // below looks keys up with at(list). A new entry before UL_Count needs its key here at the
        // same position, or at() runs past the end.
        const QStringList keys{QStringLiteral("reg-server-url"), QStringLiteral("notification-url"),
            QStringLiteral("update-program-url"), QStringLiteral("log-upload-url"), QStringLiteral("redirector-url"),
            QStringLiteral("ping-url")};
        for (int list = 0; list < CRegServerData::UL_Count; ++list)
            QCOMPARE(CRegServerData::parameterKey(CRegServerData::UrlList(list)), keys.at(list));
        QCOMPARE(CRegServerData::versionKey(), QStringLiteral("reg-ver"));
    }

    void sameVersionTwiceIsNoChange()
    {
        CRegServerData record;
        // The return value tells whether the number changed, not whether it was accepted: 0.0.0 to
        // 2.5.1 gives true, 2.5.1 again gives false, and 2.6.0 gives true.
        QVERIFY(record.setServerVersionNumber(CServerRecordVersion(2, 5, 1)));
        QVERIFY(record.getVersionNumber() == CServerRecordVersion(2, 5, 1));
        QVERIFY(!record.setServerVersionNumber(CServerRecordVersion(2, 5, 1)));
        QVERIFY(record.getVersionNumber() == CServerRecordVersion(2, 5, 1));
        QVERIFY(record.setServerVersionNumber(CServerRecordVersion(2, 6, 0)));
        QVERIFY(record.getVersionNumber() == CServerRecordVersion(2, 6, 0));
        // Back to unknown is a change too.
        QVERIFY(record.setServerVersionNumber(CServerRecordVersion(0, 0, 0)));
    }

    void validity_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("urls");
        // "validFlag" is what goes into setValid(), "valid" is what isValid() must answer. They
        // differ in the rows without a name or a URL, since the flag alone does not make a record
        // valid.
        QTest::addColumn<bool>("validFlag");
        QTest::addColumn<bool>("valid");

        const QStringList one{QStringLiteral("https://127.0.0.1/reg")};
        QTest::newRow("name, URL, flag") << "reg1" << one << true << true;
        QTest::newRow("no name") << "" << one << true << false;
        QTest::newRow("no URL") << "reg1" << QStringList() << true << false;
        QTest::newRow("flag cleared") << "reg1" << one << false << false;
    }

    void validity()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, urls);
        QFETCH(bool, validFlag);
        QFETCH(bool, valid);

        CRegServerData record;
        record.setRegServerName(name);
        record.setUrls(CRegServerData::UL_RegServer, urls);
        record.setValid(validFlag);
        QCOMPARE(record.isValid(), valid);
    }

    void setParameter_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("taken");

        QTest::newRow("plain URL") << "https://127.0.0.1:8443/reg" << true;
        // A taken value must arrive unchanged, so the blank is expected back as a blank and not as
        // "%20".
        QTest::newRow("tolerated blank") << "http://127.0.0.1/a b" << true;
        QTest::newRow("open IPv6 bracket") << "http://[::1/reg" << false;
        QTest::newRow("empty") << "" << false;
    }

    void setParameter()
    {
        QFETCH(QString, value);
        QFETCH(bool, taken);

        // The target starts with a recognisable URL so that a refused value can be seen to leave
        // it alone. The flag starts as true, so the refused rows also prove that it gets cleared.
        QString target = QStringLiteral("http://127.0.0.1/before");
        bool ok = true;
        QCOMPARE(CRegServerData::setParameter(target, value, &ok), taken);
        QCOMPARE(ok, taken);
        QCOMPARE(target, taken ? value : QStringLiteral("http://127.0.0.1/before"));
        // Without a flag to clear.
        QString other;
        QCOMPARE(CRegServerData::setParameter(other, value, nullptr), taken);
        QCOMPARE(other, taken ? value : QString());
    }

    void saveParameterWritesAndRemoves()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const CPath path(dir.filePath(QStringLiteral("servers.ini")));
        {
            // Each CIniFile lives in its own scope and is gone before the next one opens the path,
            // so the later checks read what reached the disk and not what an earlier object held
            // in memory.
            CIniFile ini(false, path, false, false);
            ini.beginGroup(QStringLiteral("reg1"));
            CRegServerData::saveParameter(ini, QStringLiteral("reg-server-url"),
                QStringLiteral("https://127.0.0.1/a|https://127.0.0.1/b"));
            CRegServerData::saveParameter(ini, QStringLiteral("ping-url"), QStringLiteral("http://127.0.0.1/p"));
            CRegServerData::saveParameter(ini, QStringLiteral("reg-ver"), QStringLiteral("1.2.3"));
            QVERIFY(ini.sync());
        }
        {
            CIniFile ini(true, path, false, false);
            ini.beginGroup(QStringLiteral("reg1"));
            QCOMPARE(ini.getValue(QStringLiteral("reg-server-url")),
                QStringLiteral("https://127.0.0.1/a|https://127.0.0.1/b"));
            QCOMPARE(ini.getValue(QStringLiteral("ping-url")), QStringLiteral("http://127.0.0.1/p"));
            // An empty value removes the key. "ping-url" exists at this point and must go;
            // "notification-url" was never written, and removing it must neither fail nor leave an
            // empty entry behind.
            CRegServerData::saveParameter(ini, QStringLiteral("ping-url"), QString());
            CRegServerData::saveParameter(ini, QStringLiteral("notification-url"), QString());
            QVERIFY(ini.sync());
        }
        CIniFile ini(true, path, false, false);
        QCOMPARE(ini.getGroupList(), QStringList{QStringLiteral("reg1")});
        QStringList keys;
        for (const CIniValue &value : ini.getValueList(QStringLiteral("reg1")))
            keys << value.m_Key;
        // Comparing whole lists also fixes the order: the two keys left stand in the order in
        // which they were first written.
        QCOMPARE(keys, (QStringList{QStringLiteral("reg-server-url"), QStringLiteral("reg-ver")}));
    }

    void urlsInTurn()
    {
        CRegServerData record;
        record.setUrls(CRegServerData::UL_RegServer,
            {QStringLiteral("https://127.0.0.1/u0"), QStringLiteral("https://127.0.0.1/u1"),
                QStringLiteral("https://127.0.0.1/u2")});
        // The index is a running counter and is not reduced to the list size. The URL is picked
        // with the counter modulo 3 before the counter moves on: 7 gives u1, 8 gives u2, 9 gives
        // u0, 10 gives u1, and 11 is left.
        record.setSelectedIndex(CRegServerData::UL_RegServer, 7);
        QCOMPARE(record.getRegServerUrlCount(), 3);
        QCOMPARE(record.getRegServerUrlList(),
            QStringLiteral("https://127.0.0.1/u0|https://127.0.0.1/u1|https://127.0.0.1/u2"));
        QStringList seen;
        for (int i = 0; i < 4; ++i)
            seen << record.getRegServerUrl().getUrl().toString();
        QCOMPARE(seen,
            (QStringList{QStringLiteral("https://127.0.0.1/u1"), QStringLiteral("https://127.0.0.1/u2"),
                QStringLiteral("https://127.0.0.1/u0"), QStringLiteral("https://127.0.0.1/u1")}));
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_RegServer), 11u);
        // A copy goes on from where the original stood.
        CRegServerData copy = record;
        QCOMPARE(copy.getRegServerUrl().getUrl().toString(), QStringLiteral("https://127.0.0.1/u2"));
        // The copy used 11, which is u2 (11 modulo 3 is 2), and advanced its own counter; the
        // original must still stand at 11.
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_RegServer), 11u);
    }

    // The common last check of the registration-server tasks.
    void tasksNeedTheServerReachable()
    {
        // This object is shared by the whole process, so the state set last, online, stays in
        // force after the test.
        CNetworkState *state = CNetworkState::instance();
        state->setRegServerState(CNetworkState::NS_Offline);
        QVERIFY(!CRegistrationData::isRegServerReachable());
        state->setRegServerState(CNetworkState::NS_Online);
        QVERIFY(CRegistrationData::isRegServerReachable());
    }
};

KM_TEST_MAIN(TestServerRecord)
#include "tst_serverrecord.moc"
