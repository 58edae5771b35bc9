/*
 * Checks how lists of registration servers are read, completed, rotated and saved, both for one
 * server's record (CRegServerData) and for the registration that holds the records
 * (CRegistrationData). Ini texts are parsed from memory, loaded, and read back by server name. For
 * this, initTestCase() installs a distributor whose server is "Alpha" and puts a predictable
 * source in place of the random start of the URL counters. Each test builds its own records; the
 * counter source, the distributor and the settings are shared, and cleanup() resets the scheme
 * setting after each test.
 */
#include <atomic>
#include <tuple>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "kernel/DistributorData.h"
#include "RegServerCom/RegServerData.h"
#include "RegServerCom/RegistrationData.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

// The counters' random source: the value a test sets, then one more each.
std::atomic<quint32> g_ServerListNextRandom {0};

// Returns the value from before the increment: after store(0) the calls yield 0, 1, 2 and so on.
quint32 serverListRandom()
{
    return g_ServerListNextRandom.fetch_add(1);
}

// The text itself is the content; the bracketed path is a label and not a file to be read.
CIniFile serverListIni(const QByteArray &text)
{
    return CIniFile(text, CPath(QStringLiteral("[Reg Server List]")), true, false);
}

// Compares URLs in encoded form as plain text, so port, path and query count too. An empty URL
// becomes an empty text.
QString serverListText(const CTransferUrl &url)
{
    return QString::fromUtf8(url.getUrl().toEncoded());
}

} // namespace

// No record is kept between tests. What they share lies outside the class, in the settings and in
// the static test hooks of CRegServerData and CSettings.
class TestServerList : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

    CSettings *settings() { return CKernel::sSettings(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        // Settings must exist before the distributor is installed, since the distributor is read
        // back through them.
        const QString home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!home.isEmpty());
        // The distributor below is installed with this key. QSKIP in initTestCase() passes over
        // the whole class, so no test runs without the Alpha record it expects.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        // One URL for each of the six kinds, each with a path of its own, so that a list filled
        // from the wrong key would be noticed.
        const QByteArray ini = "code=acme\nreg-server-name=Alpha\n"
                               "reg-server-url=https://alpha.example/reg/\n"
                               "notification-url=https://alpha.example/notify/\n"
                               "update-program-url=https://alpha.example/update.xml\n"
                               "log-upload-url=https://alpha.example/logs/\n"
                               "redirector-url=https://alpha.example/goto\n"
                               "ping-url=https://alpha.example/ping/\n";
        QVERIFY(installDistributorWithDevKey(ini, m_Root.path()));
        // Shows that the settings really use the installed file; the tests below take "Alpha" for
        // granted.
        QCOMPARE(settings()->getDistributorData().regServerName, QStringLiteral("Alpha"));
        // In force before the first list is loaded, as a loaded record takes its starting counters
        // from this source.
        CRegServerData::setRandomSourceForTesting(&serverListRandom);
    }

    void cleanupTestCase()
    {
        // The hook is static and would otherwise outlive this test object.
        CRegServerData::setRandomSourceForTesting(nullptr);
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void cleanup()
    {
        // Runs after failed tests as well, so a changed scheme rule cannot leak into the next
        // test.
        settings()->setSetting(CSetting::ENABLE_HTTPS_REGSERVER, "default");
    }

    // Two "|" in a row: the empty entry is kept, fails, and the record read
    // from such a text is not valid.
    void emptyEntryInvalidatesRecord()
    {
        QStringList list;
        // Starts as true, so the check below proves that the call itself cleared it.
        bool ok = true;
        QVERIFY(!CRegServerData::setParameter(list, QStringLiteral("http://u0.example/||http://u2.example/"), &ok));
        QVERIFY(!ok);
        // A failed call still fills the list: the empty entry keeps its place between the other
        // two.
        QCOMPARE(list, QStringList({"http://u0.example/", "", "http://u2.example/"}));

        // The same text again, this time through the constructor that reads a record from an ini
        // section.
        CIniFile ini = serverListIni("[Beta]\nreg-server-url=http://u0.example/||http://u2.example/\n");
        const CRegServerData record(QStringLiteral("Beta"), ini);
        QVERIFY(!record.isValid());
        // The count includes the empty entry, although the record is invalid.
        QCOMPARE(record.getRegServerUrlCount(), 3);

        // An empty text clears the list and succeeds.
        QVERIFY(CRegServerData::setParameter(list, QString(), &ok));
        QVERIFY(list.isEmpty());
    }

    // Counter 7 over three URLs: u1, then u2, u0, u1; a copy made before the
    // first selection starts at u1 again.
    void rotationWalksTheList()
    {
        CRegServerData record;
        record.setUrls(CRegServerData::UL_RegServer,
            {QStringLiteral("https://u0.example/"), QStringLiteral("https://u1.example/"),
                QStringLiteral("https://u2.example/")});
        // The counter is taken modulo the list size: 7 % 3 = 1 selects u1, then 8, 9 and 10 give
        // u2, u0 and u1.
        record.setSelectedIndex(CRegServerData::UL_RegServer, 7);
        // Has to be copied before the loop below; it takes the counter value 7 with it.
        const CRegServerData copy = record;
        QStringList seen;
        // Four selections over three URLs, so the walk passes the end of the list and starts
        // again.
        for (int i = 0; i < 4; ++i)
            seen << serverListText(record.getRegServerUrl());
        QCOMPARE(seen, QStringList({"https://u1.example/", "https://u2.example/", "https://u0.example/",
                           "https://u1.example/"}));
        // The four selections on the original left the copy's counter alone.
        QCOMPARE(serverListText(copy.getRegServerUrl()), QStringLiteral("https://u1.example/"));

        // An empty list moves its counter too and yields an empty URL.
        CRegServerData empty;
        QVERIFY(empty.getPingUrl().isEmpty());
        // The counter of a default record starts at 0, so one selection makes it 1, even with
        // nothing to select from.
        QCOMPARE(empty.getSelectedIndex(CRegServerData::UL_Ping), 1u);
        // The largest 32-bit value: 0xffffffff % 1 = 0 still finds the only URL, and adding one
        // wraps the counter to 0 instead of failing.
        quint32 last = 0xffffffffu;
        QVERIFY(CRegServerData::selectURL(QStringList({QStringLiteral("https://w.example/")}), last).isValid());
        QCOMPARE(last, 0u);
    }

    // Each kind has its own counter.
    void redirectorAndPingCountersIndependent()
    {
        CRegServerData record;
        record.setUrls(CRegServerData::UL_Redirector,
            {QStringLiteral("https://r0.example/"), QStringLiteral("https://r1.example/")});
        // Two entries in each list, so a counter shared by both kinds would show up as a wrong
        // start for the second kind.
        record.setUrls(CRegServerData::UL_Ping,
            {QStringLiteral("https://p0.example/"), QStringLiteral("https://p1.example/")});
        QCOMPARE(serverListText(record.getRedirectorUrl()), QStringLiteral("https://r0.example/"));
        QCOMPARE(serverListText(record.getRedirectorUrl()), QStringLiteral("https://r1.example/"));
        // Two redirector selections came before, yet the ping list starts at its first entry.
        QCOMPARE(serverListText(record.getPingUrl()), QStringLiteral("https://p0.example/"));
        // The stored counter is not reduced to the list size: it is 2 with two URLs, which will
        // select r0 again.
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_Redirector), 2u);
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_Ping), 1u);
    }

    // The registration's getters select from a copy: the same URL each
    // time, until a reload makes a new choice.
    void gettersRepeatUntilReload()
    {
        // With two URLs, an even counter selects the first and an odd one the second.
        const QByteArray text = "[Beta]\nreg-server-url=https://b0.example/|https://b1.example/\n"
                                "ping-url=https://bp0.example/|https://bp1.example/\n";
        CRegistrationData data;
        CIniFile ini = serverListIni(text);
        // Every counter of Beta starts at 0 (the six of the record), the
        // distributor's record takes no random value.
        g_ServerListNextRandom.store(0);
        QVERIFY(data.loadRegServerListFromIniFile(ini, QStringLiteral("Beta"), false));
        // The counter started at 0 and the load moved it twice, so it is 2, and 2 % 2 = 0 selects
        // b0.
        const CTransferUrl first = data.getRegServerUrlByName(QStringLiteral("Beta"));
        QCOMPARE(serverListText(first), QStringLiteral("https://b0.example/"));
        // Were the lookup to move the stored counter, this second call would return b1.
        QCOMPARE(data.getRegServerUrlByName(QStringLiteral("Beta")), first);
        // The load's own two checks moved the stored counter; lookups never do.
        QCOMPARE(data.getRegServerByName(QStringLiteral("Beta")).getSelectedIndex(CRegServerData::UL_RegServer), 2u);

        // One higher than before: 1 plus the two moves of the load is 3, and 3 % 2 = 1 selects b1.
        g_ServerListNextRandom.store(1);
        CIniFile again = serverListIni(text);
        QVERIFY(data.loadRegServerListFromIniFile(again, QStringLiteral("Beta"), false));
        QCOMPARE(serverListText(data.getRegServerUrlByName(QStringLiteral("Beta"))),
            QStringLiteral("https://b1.example/"));
        QCOMPARE(data.getRegServerUrlByName(QStringLiteral("Beta")), data.getRegServerUrlByName(QStringLiteral("Beta")));

        // An unlisted server has no URL of any kind.
        QVERIFY(data.getRegServerUrlByName(QStringLiteral("Gamma")).isEmpty());
        QVERIFY(data.getRedirectorUrl(QStringLiteral("Gamma")).isEmpty());
        // Null, not just empty. Later tests use this to ask whether a server is listed at all.
        QVERIFY(data.getRegServerUrlList(QStringLiteral("Gamma")).isNull());
    }

    // A list without the distributor's server gains its record, filled from
    // the DISTRIBUTOR file.
    void distributorRecordCompleted()
    {
        CRegistrationData data;
        CIniFile ini = serverListIni("[Beta]\nreg-server-url=https://beta.example/reg/\n");
        // The empty name means that no particular server is required in the list.
        QVERIFY(data.loadRegServerListFromIniFile(ini, QString(), false));
        // Alpha does not occur in the loaded text, so all that follows can only come from the
        // distributor.
        const CRegServerData alpha = data.getRegServerByName(QStringLiteral("Alpha"));
        QCOMPARE(alpha.getRegServerName(), QStringLiteral("Alpha"));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_RegServer), QStringList({"https://alpha.example/reg/"}));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_Notification), QStringList({"https://alpha.example/notify/"}));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_UpdateProgram), QStringList({"https://alpha.example/update.xml"}));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_LogUpload), QStringList({"https://alpha.example/logs/"}));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_Redirector), QStringList({"https://alpha.example/goto"}));
        QCOMPARE(alpha.getUrls(CRegServerData::UL_Ping), QStringList({"https://alpha.example/ping/"}));
        // The own server's getters (no registration: the configured name).
        QCOMPARE(serverListText(data.getPingUrl()), QStringLiteral("https://alpha.example/ping/"));
        // These getters take no server name; they answer for the own server.
        QCOMPARE(serverListText(data.getUpdateProgramUrl()), QStringLiteral("https://alpha.example/update.xml"));
        QCOMPARE(serverListText(data.getLogUploadrUrl()), QStringLiteral("https://alpha.example/logs/"));
        QCOMPARE(serverListText(data.getNotificationUrl(QStringLiteral("Alpha"))),
            QStringLiteral("https://alpha.example/notify/"));

        // A listed distributor server keeps its own lists; only empty ones
        // are filled.
        CIniFile own = serverListIni("[Alpha]\nreg-server-url=https://alpha2.example/reg/\n");
        // Loads into the same object, to show that a new list takes the place of the old one.
        QVERIFY(data.loadRegServerListFromIniFile(own, QStringLiteral("Alpha"), false));
        const CRegServerData alpha2 = data.getRegServerByName(QStringLiteral("Alpha"));
        QCOMPARE(alpha2.getUrls(CRegServerData::UL_RegServer), QStringList({"https://alpha2.example/reg/"}));
        // The section gave only a registration URL, so the empty ping list was filled from the
        // distributor.
        QCOMPARE(alpha2.getUrls(CRegServerData::UL_Ping), QStringList({"https://alpha.example/ping/"}));
        // Beta went with the first list. An unknown name yields a record with an empty name, not
        // an error.
        QVERIFY(data.getRegServerByName(QStringLiteral("Beta")).getRegServerName().isEmpty());
    }

    // An invalid record: refused without force, taken with it.
    void invalidRecordNeedsForce_data()
    {
        // The flag serves both as argument and as expected result, so one test body covers both
        // rows.
        QTest::addColumn<bool>("force");
        QTest::newRow("not forced") << false;
        QTest::newRow("forced") << true;
    }

    void invalidRecordNeedsForce()
    {
        QFETCH(bool, force);
        CRegistrationData data;
        // A valid list comes first, so the test can tell whether a refused load leaves the old
        // records in place.
        CIniFile before = serverListIni("[Beta]\nreg-server-url=https://beta.example/reg/\n");
        QVERIFY(data.loadRegServerListFromIniFile(before, QString(), false));
        // Its registration URL selects fine; the version does not parse.
        CIniFile bad = serverListIni("[Gamma]\nreg-server-url=https://gamma.example/reg/\nreg-ver=x.y\n");
        // Not forced: the load returns false, Beta stays and Gamma is not listed. Forced: it
        // returns true, Gamma is listed and Beta is gone.
        QCOMPARE(data.loadRegServerListFromIniFile(bad, QString(), force), force);
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Beta")).isNull(), force);
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Gamma")).isNull(), !force);
        // Force takes the record as it is and does not make it valid.
        if (force)
            QVERIFY(!data.getRegServerByName(QStringLiteral("Gamma")).isValid());
    }

    // A valid list without the required server: logged, taken only forced.
    void missingRequiredServer()
    {
        CRegistrationData data;
        CIniFile ini = serverListIni("[Beta]\nreg-server-url=https://beta.example/reg/\n");
        // Starts before the load, so that the message is caught.
        CLogCapture capture;
        QVERIFY(!data.loadRegServerListFromIniFile(ini, QStringLiteral("Delta"), false));
        QVERIFY2(capture.contains(QStringLiteral("Reg Server List does not contain Reg Server Delta false")),
            qPrintable(capture.texts().join(QLatin1Char('\n'))));
        // The registration was empty before, and the refused load added nothing, not even the
        // valid Beta.
        QVERIFY(data.getRegServerUrlList(QStringLiteral("Beta")).isNull());
        // The same ini object is used again, so force is the only difference between the two
        // loads.
        QVERIFY(data.loadRegServerListFromIniFile(ini, QStringLiteral("Delta"), true));
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Beta")), QStringLiteral("https://beta.example/reg/"));
    }

    // A record without a usable registration URL is dropped.
    void recordWithoutRegistrationUrlDropped()
    {
        CRegistrationData data;
        CIniFile ini = serverListIni("[Beta]\nping-url=https://beta.example/ping/\n");
        // Forced on purpose: the load succeeds as a whole, and force does not keep a record that
        // has no registration URL.
        QVERIFY(data.loadRegServerListFromIniFile(ini, QString(), true));
        QVERIFY(data.getRegServerUrlList(QStringLiteral("Beta")).isNull());
    }

    // The scheme rule over the three values of enable-https-regserver.
    void schemeRule_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // Port, path and query are there to show that the rule touches the scheme only; even the
        // port 81 stays the same.
        const QString http = QStringLiteral("http://h.example:81/reg/a?x=1");
        const QString https = QStringLiteral("https://h.example:81/reg/a?x=1");
        // "true" turns http into https and leaves https alone.
        QTest::newRow("true http") << "true" << http << https;
        QTest::newRow("true https") << "true" << https << https;
        // An empty URL stays empty under each rule; no scheme is put in front of it.
        QTest::newRow("true empty") << "true" << QString() << QString();
        // "default" changes neither scheme.
        QTest::newRow("default http") << "default" << http << http;
        QTest::newRow("default https") << "default" << https << https;
        QTest::newRow("default empty") << "default" << QString() << QString();
        QTest::newRow("false http") << "false" << http << http;
        // "false" also works on https URLs, which become http.
        QTest::newRow("false https") << "false" << https << http;
        QTest::newRow("false empty") << "false" << QString() << QString();
    }

    void schemeRule()
    {
        QFETCH(QString, rule);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        // The setting must be stored before settingsAppliedUrl() is called, as the rule is not
        // passed as an argument.
        QVERIFY(settings()->setSetting(CSetting::ENABLE_HTTPS_REGSERVER, rule));
        const CTransferUrl result = settingsAppliedUrl(CTransferUrl::fromEncoded(url.toUtf8()));
        QCOMPARE(serverListText(result), expected);
        // Beyond the text, the protocol the URL object reports must match too. An empty URL is
        // left out of this check.
        if (!expected.isEmpty())
            QCOMPARE(result.logicalProtocol(), CTransferUrl::fromEncoded(expected.toUtf8()).logicalProtocol());
    }

    // The registration's getters apply the rule.
    void gettersApplySchemeRule()
    {
        CRegistrationData data;
        CIniFile ini = serverListIni("[Beta]\nreg-server-url=http://beta.example/reg/\n");
        QVERIFY(data.loadRegServerListFromIniFile(ini, QString(), false));
        // Set after the load, so the https result shows that the rule is applied when the URL is
        // asked for.
        QVERIFY(settings()->setSetting(CSetting::ENABLE_HTTPS_REGSERVER, "true"));
        QCOMPARE(serverListText(data.getRegServerUrlByName(QStringLiteral("Beta"))),
            QStringLiteral("https://beta.example/reg/"));
    }

    // A bare host replaces only the host of the selected URL and drops the
    // alternatives; "|" in a bare text is refused; the stored text is no
    // change.
    void setRegServerUrl()
    {
        CRegServerData record;
        record.setRegServerName(QStringLiteral("Beta"));
        // The first URL carries a port, a path and a query, so that the test sees what survives a
        // change of host.
        record.setUrls(CRegServerData::UL_RegServer,
            {QStringLiteral("https://b0.example:8443/reg/?v=1"), QStringLiteral("https://b1.example/reg/")});
        // Refused as a whole: the checks below find both URLs and the counter as they were.
        QVERIFY(!record.setRegServerUrl(QStringLiteral("x.example|y.example")));
        QCOMPARE(record.getRegServerUrlCount(), 2);
        QCOMPARE(record.getSelectedIndex(CRegServerData::UL_RegServer), 0u);

        // The counter is 0, so b0 is the URL to be changed: its host becomes moved.example, while
        // :8443/reg/?v=1 stays and b1 is dropped.
        QVERIFY(record.setRegServerUrl(QStringLiteral("moved.example")));
        QCOMPARE(record.getUrls(CRegServerData::UL_RegServer), QStringList({"https://moved.example:8443/reg/?v=1"}));
        // False here means that nothing had to change, not that the text was bad.
        QVERIFY(!record.setRegServerUrl(QStringLiteral("https://moved.example:8443/reg/?v=1")));

        // In a text of complete URLs "|" is the separator, and the whole list is replaced.
        QVERIFY(record.setRegServerUrl(QStringLiteral("https://c0.example/reg/|https://c1.example/reg/")));
        QCOMPARE(record.getRegServerUrlList(), QStringLiteral("https://c0.example/reg/|https://c1.example/reg/"));
        // The comparison covers the joined list, so repeating both URLs is no change either.
        QVERIFY(!record.setRegServerUrl(QStringLiteral("https://c0.example/reg/|https://c1.example/reg/")));
    }

    // The ini form: six keys (empty ones removed) and "reg-ver"; read back
    // equal, the sent-key flag not written.
    void saveAndReadBack()
    {
        CRegServerData record;
        record.setRegServerName(QStringLiteral("Beta"));
        record.setUrls(CRegServerData::UL_RegServer,
            {QStringLiteral("https://b0.example/reg/"), QStringLiteral("https://b1.example/reg/")});
        record.setUrls(CRegServerData::UL_Ping, {QStringLiteral("https://b0.example/ping/")});
        record.setServerVersionNumber(std::make_tuple(3, 1, 4));
        // Set so that the last check can show the flag is lost on the way through the ini form.
        record.setSentPublicKey(true);
        CIniFile ini = serverListIni(QByteArray());
        // Put there beforehand: the record has no notification URL, so save() has to remove this
        // key or the old value would come back on reading.
        ini.setValue(QStringLiteral("Beta/notification-url"), QStringLiteral("https://stale.example/"));
        record.save(ini);
        QCOMPARE(ini.getValue(QStringLiteral("Beta/reg-server-url")),
            QStringLiteral("https://b0.example/reg/|https://b1.example/reg/"));
        // Null means that the key is gone, not that it was written with an empty value.
        QVERIFY(ini.getValue(QStringLiteral("Beta/notification-url")).isNull());
        // The three numbers are joined by dots and must be read back as the same tuple.
        QCOMPARE(ini.getValue(QStringLiteral("Beta/reg-ver")), QStringLiteral("3.1.4"));

        // Built from the ini alone, so nothing can be carried over from the first record in
        // memory.
        const CRegServerData read(QStringLiteral("Beta"), ini);
        QVERIFY(read.isValid());
        QCOMPARE(read.getUrls(CRegServerData::UL_RegServer), record.getUrls(CRegServerData::UL_RegServer));
        QCOMPARE(read.getUrls(CRegServerData::UL_Ping), record.getUrls(CRegServerData::UL_Ping));
        QVERIFY(read.getVersionNumber() == std::make_tuple(3, 1, 4));
        QVERIFY(!read.getSentPublicKey());
    }

    // The distributor constructor and the defaults.
    void distributorDefaults()
    {
        CDistributorData distributor;
        distributor.regServerName = QStringLiteral("Alpha");
        // The distributor holds several URLs in one text, divided by "|" like the ini value; the
        // record splits it into two.
        distributor.regServerUrl = QStringLiteral("https://a0.example/|https://a1.example/");
        distributor.pingUrl = QStringLiteral("https://a0.example/ping/");
        const CRegServerData fromDistributor(distributor);
        QVERIFY(fromDistributor.isValid());
        QCOMPARE(fromDistributor.getRegServerUrlCount(), 2);

        CRegServerData record;
        // Set before the defaults are applied, to show that a list that is already filled is kept.
        record.setUrls(CRegServerData::UL_Ping, {QStringLiteral("https://own.example/ping/")});
        // True because something was filled in, namely the name and the registration URLs.
        QVERIFY(record.setDefaultIfRequired(distributor));
        QCOMPARE(record.getRegServerName(), QStringLiteral("Alpha"));
        QCOMPARE(record.getRegServerUrlList(), distributor.regServerUrl);
        QCOMPARE(record.getUrls(CRegServerData::UL_Ping), QStringList({"https://own.example/ping/"}));
        // Nothing is left to fill the second time. The kinds for which the distributor has no URL
        // either do not count as a change.
        QVERIFY(!record.setDefaultIfRequired(distributor));

        // The empty entry between the two "|" makes the record invalid, by the same rule as for a
        // record read from an ini text.
        distributor.regServerUrl = QStringLiteral("https://a0.example/||x");
        const CRegServerData broken(distributor);
        QVERIFY(!broken.isValid());
    }
};

// The class is declared in a source file, so its generated meta-object code has to be included
// right after this line.
KM_TEST_MAIN(TestServerList)
#include "tst_serverlist.moc"
