/*
 * Checks how single settings of a Space are read and changed through the API: which rights,
 * endpoint and value each key needs, what is stored, and which server calls result. A request goes
 * out through set(), and its outcome is checked three ways: in the reply, in a later read(), and
 * on the CSpace object or in the journal of the fake server. The agent starts once for the class,
 * while init() builds a new fixture, login, fake server and client for each test row, so rows
 * don't depend on each other. State that outlives a row, such as the alert setting, the feature
 * choices and the inbox flag, is put back in cleanup().
 */
#include <memory>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "db/RightMap.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBFlags.h"
#include "db/DBHost.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/FakeHostCalls.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"

namespace {

// Has all of the eleven lowest bits set, so it includes the bits of the two masks below.
// addSpace() compares with exactly this value to decide on ownership.
constexpr quint32 kApiSpaceSettingsAdmin = 0x7FF;
// Read/Write: no administrator, no right to delete finally (0x80).
constexpr quint32 kApiSpaceSettingsReadWrite = 0x541;
// Added to the Read/Write mask this gives 0x5C1: the right to delete finally, but still no
// administrator.
constexpr quint32 kApiSpaceSettingsDeleteFinally = 0x080;

// The keys getSpaceSettings answers for a Space without data retention.
const QStringList kApiSpaceSettingsLocalKeys {
    "scanInterval", "active", "webAccessEnabled", "availableOffline", "fsLockingEnabled"};
// Answered on both endpoints, whereas the local keys above are left out on the web.
const QStringList kApiSpaceSettingsSharedKeys {"serverVersionCount", "snapshotsEnabled", "snapshotFrequency",
    "snapshotMaxAge", "trashExpiry", "enableReadConfirmations", "readConfirmationMaxAge", "readConfirmationMode",
    "defaultJoinMode"};
// Present in the answer only when the Space has data retention; otherwise the keys are missing,
// not empty.
const QStringList kApiSpaceSettingsRetentionKeys {
    "dataRetentionPeriod", "dataRetentionAutoTrash", "dataRetentionDeleteGuard"};

// Joins code and message so that one comparison checks both: code 30 with its text becomes "30
// Insufficient rights". A reply without an error gives an empty string, which is what the tables
// use for success.
QString apiSpaceSettingsErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

// QVariantMap::keys() comes in ascending order, so an expected list must be sorted before it is
// compared. The list is taken by value, which leaves the shared constants as they are.
QStringList apiSpaceSettingsSorted(QStringList keys)
{
    keys.sort();
    return keys;
}

} // namespace

// getSpaceSettings and setSpaceSetting over loopback with a real "api"
// session, on Spaces of a real database whose local user holds chosen
// rights; the server calls of shared settings go to a recording fake.
class TestApiSpaceSettings : public QObject
{
    Q_OBJECT

private:
    // A member, so that the directory the agent is started in stays until all slots have run.
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Records the server calls in a journal and can be told to fail a coming one; tests use the
    // journal to prove that a refused request never got that far.
    std::unique_ptr<CFakeHostCalls> m_Server;
    std::unique_ptr<CApiTestClient> m_Client;

    CSettings *settings() const { return CKernel::sSettings(); }

    // A Space whose local user holds `rights`; the owner (an administrator
    // whatever the rights) when `rights` is the administrator mask.
    QSharedPointer<CSpace> addSpace(quint32 rights, const QVariantMap &columns = {}, const QString &name = "Team")
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.localRights = rights;
        // Exact equality on purpose: a mask with extra rights such as 0x5C1 doesn't make the local
        // user the owner.
        options.localOwner = rights == kApiSpaceSettingsAdmin;
        // Sets database columns directly, which gives a test a starting state the API refuses to
        // create, such as data retention.
        options.columns = columns;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // A Space that could not be added is returned as null, so callers check the pointer before
        // they use it.
        if (space)
            space->setEnabled(true);
        return space;
    }

    // Posts one change and returns the raw reply, errors included. `root` chooses between the
    // agent's own API and the web endpoint.
    CApiTestReply set(quint32 spaceID, const QString &key, const QVariant &value,
        CApiTestClient::Root root = CApiTestClient::ApiRoot) const
    {
        QVariantMap parameters {{"id", spaceID}, {"key", key}};
        // An invalid QVariant leaves "value" out of the request altogether. That is a different
        // case from an empty string, which is sent.
        if (value.isValid())
            parameters.insert(QStringLiteral("value"), value);
        return m_Client->postJson(QStringLiteral("setSpaceSetting"), parameters, root);
    }

    QVariantMap read(quint32 spaceID, CApiTestClient::Root root = CApiTestClient::ApiRoot) const
    {
        const CApiTestReply reply
            = m_Client->get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(spaceID), root);
        // A failed read turns into a map with the body under "failed", so it can't pass for an
        // empty answer and the text shows up in the failing comparison.
        return reply.status == 200 ? reply.map() : QVariantMap {{"failed", reply.body}};
    }

    // Feature questions are asked only while this setting is on. cleanup() removes it again, so a
    // test that needs the questions must turn them on itself.
    void setFeatureAlerts(bool on) { QVERIFY(settings()->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, on)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // Runs before each row. The order matters: the login needs the registration the fixture has
    // created, and the client is checked for its session once the login is in place. The alerts
    // belong to the whole process, so answers of an earlier row are cleared here.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Server.reset(new CFakeHostCalls);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CDontShowAgainAlerts::instance()->clear();
    }

    // Runs after failed tests as well, so a test that stops half way doesn't pass its settings on.
    // The objects go in the reverse order of init(), the fixture last because the others were set
    // up on top of it.
    void cleanup()
    {
        settings()->removeSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS);
        CDontShowAgainAlerts::instance()->clear();
        LoginTestUtil::setInboxUser(false);
        m_Client.reset();
        m_Server.reset();
        m_Fixture.reset();
    }

    // ---- Key x rights x endpoint ---------------------------------------------------------

    void setSpaceSetting_data()
    {
        // A row is one request on a new Space. The expected value in "after" for a refused row is
        // thus the value of an untouched Space, such as 0 or "default".
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("web");
        // Empty: answered {"result": true}.
        QTest::addColumn<QString>("error");
        // What getSpaceSettings answers for the key afterwards (invalid: not read).
        QTest::addColumn<QVariant>("after");

        const quint32 admin = kApiSpaceSettingsAdmin;
        const quint32 readWrite = kApiSpaceSettingsReadWrite;
        const QString rights = QStringLiteral("30 Insufficient rights");

        // The value may come as text or as a number, and the answer is a number either way. 60 is
        // the shortest interval and 59 is refused, yet 0 is accepted, as it stands for automatic
        // scanning and not for a period.
        QTest::newRow("scanInterval 60") << "scanInterval" << QVariant("60") << readWrite << false << "" << QVariant(60);
        QTest::newRow("scanInterval 600 as number")
            << "scanInterval" << QVariant(600) << readWrite << false << "" << QVariant(600);
        QTest::newRow("scanInterval 0") << "scanInterval" << QVariant("0") << readWrite << false << "" << QVariant(0);
        QTest::newRow("scanInterval 59") << "scanInterval" << QVariant("59") << admin << false
                                         << "21 Invalid value 59s. Minimum is one minute" << QVariant(0);
        QTest::newRow("scanInterval text") << "scanInterval" << QVariant("often") << admin << false
                                           << "21 Invalid Parameter: 'value' = often" << QVariant(0);

        QTest::newRow("serverVersionCount 5")
            << "serverVersionCount" << QVariant("5") << admin << false << "" << QVariant(5);
        QTest::newRow("serverVersionCount 7 on the web")
            << "serverVersionCount" << QVariant("7") << admin << true << "" << QVariant(7);
        // The refused rows read 0, the answer for a Space without a version count of its own;
        // storedValues() shows what lies behind that 0.
        QTest::newRow("serverVersionCount by Read/Write")
            << "serverVersionCount" << QVariant("5") << readWrite << false << rights << QVariant(0);
        QTest::newRow("serverVersionCount text") << "serverVersionCount" << QVariant("many") << admin << false
                                                 << "21 Invalid Parameter: 'value' = many" << QVariant(0);

        QTest::newRow("active false") << "active" << QVariant(false) << readWrite << false << "" << QVariant();
        // The value isn't sent at all here, so the error text ends after the equals sign.
        QTest::newRow("active missing")
            << "active" << QVariant() << readWrite << false << "21 Invalid Parameter: 'value' = " << QVariant();

        QTest::newRow("webAccessEnabled true")
            << "webAccessEnabled" << QVariant("true") << admin << false << "" << QVariant("true");
        QTest::newRow("webAccessEnabled false")
            << "webAccessEnabled" << QVariant("false") << admin << false << "" << QVariant("false");
        // The answer has three states, "true", "false" and "default". The last is what a Space
        // answers before a choice was made, and a refused value must leave it there.
        QTest::newRow("webAccessEnabled maybe") << "webAccessEnabled" << QVariant("maybe") << admin << false
                                                << "21 Invalid Parameter: 'value' = maybe" << QVariant("default");
        QTest::newRow("webAccessEnabled by Read/Write")
            << "webAccessEnabled" << QVariant("true") << readWrite << false << rights << QVariant("default");

        QTest::newRow("defaultJoinMode virtual")
            << "defaultJoinMode" << QVariant("virtual") << admin << true << "" << QVariant("virtual");
        // The empty text is what getSpaceSettings answers while no mode is set, but it is not
        // accepted as a new value. Values are also compared with their case, as the next row
        // shows.
        QTest::newRow("defaultJoinMode empty") << "defaultJoinMode" << QVariant("") << admin << false
                                               << "21 Invalid Parameter: 'value' = " << QVariant("");
        QTest::newRow("defaultJoinMode Virtual") << "defaultJoinMode" << QVariant("Virtual") << admin << false
                                                 << "21 Invalid Parameter: 'value' = Virtual" << QVariant("");
        QTest::newRow("defaultJoinMode by Read/Write")
            << "defaultJoinMode" << QVariant("virtual") << readWrite << false << rights << QVariant("");

        const QString noSnapshots = QStringLiteral("3 Point-in-time snapshots are disabled on the server");
        QTest::newRow("snapshotsEnabled, no snapshots on the server")
            << "snapshotsEnabled" << QVariant(true) << admin << false << noSnapshots << QVariant(false);
        QTest::newRow("snapshotMaxAge, no snapshots on the server")
            << "snapshotMaxAge" << QVariant("86400") << admin << true << noSnapshots << QVariant();
        // Rights come before the abilities of the server: the same kind of server answers an
        // administrator with error 3, but this user gets error 30.
        QTest::newRow("snapshotFrequency by Read/Write")
            << "snapshotFrequency" << QVariant("3600") << readWrite << false << rights << QVariant();

        QTest::newRow("trashExpiry 30") << "trashExpiry" << QVariant("30") << admin << true << "" << QVariant(30);
        // Either right is enough for the trash: the administrator passes in the row above, and
        // 0x541 | 0x080 = 0x5C1 passes here without being one. Plain Read/Write fails in the next
        // row.
        QTest::newRow("trashExpiry with 0x80") << "trashExpiry" << QVariant(14)
                                               << (readWrite | kApiSpaceSettingsDeleteFinally) << false << ""
                                               << QVariant(14);
        QTest::newRow("trashExpiry without 0x80")
            << "trashExpiry" << QVariant("30") << readWrite << false << rights << QVariant(0);

        // These two settings concern the local agent alone, so Read/Write is enough.
        QTest::newRow("availableOffline true")
            << "availableOffline" << QVariant(true) << readWrite << false << "" << QVariant(true);
        QTest::newRow("fsLockingEnabled true")
            << "fsLockingEnabled" << QVariant(true) << readWrite << false << "" << QVariant(true);

        // On the web a local key gets the same answer as a key that doesn't exist, not a complaint
        // about rights. The rows use an administrator so that missing rights can't be the cause.
        for (const QString &key : kApiSpaceSettingsLocalKeys) {
            QTest::addRow("%s on the web", qPrintable(key))
                << key << QVariant("true") << admin << true
                << QStringLiteral("21 Invalid Parameter: 'key' = %1").arg(key) << QVariant();
        }
        QTest::newRow("unknown key")
            << "colour" << QVariant("blue") << admin << false << "21 Invalid Parameter: 'key' = colour" << QVariant();
        // Keys are matched with their case, so a capital letter makes a known key an unknown one.
        QTest::newRow("key case") << "ScanInterval" << QVariant("60") << admin << false
                                  << "21 Invalid Parameter: 'key' = ScanInterval" << QVariant();
        const QString noRetention
            = QStringLiteral("21 Data Retention can't be enabled after the Space has been created");
        QTest::newRow("dataRetentionPeriod without retention")
            << "dataRetentionPeriod" << QVariant("12") << admin << false << noRetention << QVariant();
        // A Read/Write user gets the retention text here and not error 30, so the check for
        // retention comes before the check of rights. dataRetention() shows the rights error once
        // the Space has retention.
        QTest::newRow("dataRetentionAutoTrash without retention")
            << "dataRetentionAutoTrash" << QVariant(true) << readWrite << true << noRetention << QVariant();
        QTest::newRow("spaceUrl by Read/Write")
            << "spaceUrl" << QVariant("km2://127.0.0.1:9/") << readWrite << false << rights << QVariant();
    }

    void setSpaceSetting()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(quint32, rights);
        QFETCH(bool, web);
        QFETCH(QString, error);
        QFETCH(QVariant, after);
        const QSharedPointer<CSpace> space = addSpace(rights);
        QVERIFY(space);
        const CApiTestClient::Root root = web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot;
        // Read through the API endpoint even in web rows, since the local keys are answered only
        // there and a change to one of them would otherwise go unnoticed.
        const QVariantMap before = read(space->getSpaceID());
        const CApiTestReply reply = set(space->getSpaceID(), key, value, root);
        QVERIFY(reply.received);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), error);
        if (error.isEmpty()) {
            QCOMPARE(reply.status, 200);
            // Compares the whole answer, so an additional field beside "result" fails too.
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        } else {
            QVERIFY(reply.status >= 400);
            // A refused request changes nothing.
            QCOMPARE(read(space->getSpaceID()), before);
        }
        // Runs for refused rows as well: the comparison above shows that nothing changed, this one
        // that the value is the one named in the table.
        if (after.isValid())
            QCOMPARE(read(space->getSpaceID()).value(key), after);
    }

    // The stored values behind the answers.
    void storedValues()
    {
        // The steps build on one another on a single Space, so that each refusal and each reset
        // starts from a value that differs from the default.
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();

        QCOMPARE(set(id, "scanInterval", "60").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getScanMode(), CSpace::SM_Periodic);
        // The API counts in seconds and the Space in milliseconds: 60 becomes 60 * 1000 = 60000.
        QCOMPARE(space->getScanInterval(), quint64(60000));
        // Tried while 60 is stored: if the refused 59 had reset the interval or been stored, the
        // next two lines would show it.
        QCOMPARE(apiSpaceSettingsErrorOf(set(id, "scanInterval", "59")),
            QStringLiteral("21 Invalid value 59s. Minimum is one minute"));
        QCOMPARE(space->getScanInterval(), quint64(60000));
        QCOMPARE(read(id).value("scanInterval"), QVariant(60));
        QCOMPARE(set(id, "scanInterval", "0").map(), (QVariantMap {{"result", true}}));
        // The 0 changes the scan mode instead of storing an interval of no length.
        QCOMPARE(space->getScanMode(), CSpace::SM_Automatic);
        QCOMPARE(read(id).value("scanInterval"), QVariant(0));

        QCOMPARE(set(id, "serverVersionCount", "9").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getServerVersionCount(), 9u);
        QCOMPARE(set(id, "serverVersionCount", "0").map(), (QVariantMap {{"result", true}}));
        // A count of 0 is stored as the largest 32-bit number and turned back into 0 when read.
        // Code that uses the stored count must not take it for a real number of versions.
        QCOMPARE(space->getServerVersionCount(), 0xFFFFFFFFu);
        QCOMPARE(read(id).value("serverVersionCount"), QVariant(0));

        QCOMPARE(set(id, "availableOffline", true).map(), (QVariantMap {{"result", true}}));
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
        // A missing value switches this setting off, whereas "active" refuses a request without
        // one. The flag is set first so that the change can be seen.
        QCOMPARE(set(id, "availableOffline", QVariant()).map(), (QVariantMap {{"result", true}}));
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
        QCOMPARE(set(id, "fsLockingEnabled", true).map(), (QVariantMap {{"result", true}}));
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_FsLocking));
        QCOMPARE(set(id, "fsLockingEnabled", false).map(), (QVariantMap {{"result", true}}));
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_FsLocking));

        // Shared settings went to the server as records.
        QCOMPARE(set(id, "webAccessEnabled", "true").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getWebAccess(), CSpace::WA_Enabled);
        // One record for the whole test: the local settings and the version count before it caused
        // no putMeta.
        QCOMPARE(m_Server->calls(QStringLiteral("putMeta")).size(), 1);
    }

    // "id", else "spaceId"; invitations and unknown IDs.
    void spaceIds()
    {
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        // Posted directly because set() sends no "spaceId". An "id" of 0 counts as not given, so
        // the request falls through to the second name.
        CApiTestReply reply = m_Client->postJson(QStringLiteral("setSpaceSetting"),
            QVariantMap {{"id", 0}, {"spaceId", space->getSpaceID()}, {"key", "fsLockingEnabled"}, {"value", true}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_FsLocking));

        // With neither name usable, the 0 is reported as a missing parameter (20) and not as an
        // unknown Space (40).
        reply = set(0, "fsLockingEnabled", true);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), QStringLiteral("20 Missing Parameter: 'id'"));
        reply = set(4711, "fsLockingEnabled", true);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), QStringLiteral("40 Unknown Space: 4711"));
        // 2147483650 is 2^31 + 2, so its highest bit is set. It is refused as an invalid ID, with
        // the same code as an unknown Space but another text.
        reply = set(2147483650u, "fsLockingEnabled", true);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), QStringLiteral("40 Invalid Parameter: 'id' = 2147483650"));

        CApiTestReply settingsReply = m_Client->get(QStringLiteral("getSpaceSettings"), "id=2147483650");
        // Reading treats the same ID differently: success with an empty object. The raw body is
        // compared, because an empty map could also come from a body that doesn't parse.
        QCOMPARE(settingsReply.status, 200);
        QCOMPARE(settingsReply.body.trimmed(), QByteArray("{}"));
        settingsReply = m_Client->get(QStringLiteral("getSpaceSettings"));
        QCOMPARE(apiSpaceSettingsErrorOf(settingsReply), QStringLiteral("20 Missing Parameter: 'id'"));
        settingsReply = m_Client->get(QStringLiteral("getSpaceSettings"), "id=4711");
        QCOMPARE(apiSpaceSettingsErrorOf(settingsReply), QStringLiteral("40 Unknown Space: 4711"));
    }

    // ---- getSpaceSettings ------------------------------------------------------------------

    void getSpaceSettingsKeys_data()
    {
        // The four rows cross endpoint and retention. The API answers 5 local and 9 shared keys,
        // 14 in all, the web only the 9; retention adds 3 to each, giving 17 and 12.
        QTest::addColumn<bool>("web");
        QTest::addColumn<bool>("retention");
        QTest::addColumn<QStringList>("keys");
        const QStringList shared = kApiSpaceSettingsSharedKeys;
        const QStringList local = kApiSpaceSettingsLocalKeys + shared;
        QTest::newRow("api") << false << false << apiSpaceSettingsSorted(local);
        QTest::newRow("web") << true << false << apiSpaceSettingsSorted(shared);
        QTest::newRow("api, retention") << false << true << apiSpaceSettingsSorted(local + kApiSpaceSettingsRetentionKeys);
        QTest::newRow("web, retention") << true << true << apiSpaceSettingsSorted(shared + kApiSpaceSettingsRetentionKeys);
    }

    void getSpaceSettingsKeys()
    {
        QFETCH(bool, web);
        QFETCH(bool, retention);
        QFETCH(QStringList, keys);
        QVariantMap columns;
        // These columns are what the retention checks below read back: the period 24, the
        // automatic trash on and the delete guard off.
        if (retention)
            columns = {{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}, {"Flags", 0x400}};
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin, columns);
        QVERIFY(space);
        // Makes sure that the columns had their effect, since otherwise the key list would be
        // compared for the wrong kind of Space.
        QCOMPARE(space->isDataRetentionEnabled(), retention);
        const QVariantMap answer = read(space->getSpaceID(), web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        // Compares the complete list, so a key that is added to the answer must be added to the
        // constants at the top too.
        QCOMPARE(answer.keys(), keys);
        QCOMPARE(answer.value("defaultJoinMode"), QVariant(QString()));
        QCOMPARE(answer.value("serverVersionCount"), QVariant(0));
        if (retention) {
            QCOMPARE(answer.value("dataRetentionPeriod"), QVariant(24));
            QCOMPARE(answer.value("dataRetentionAutoTrash"), QVariant(true));
            QCOMPARE(answer.value("dataRetentionDeleteGuard"), QVariant(false));
        }
        // Both keys are missing from the web answer, where value() would give an invalid QVariant.
        if (!web) {
            QCOMPARE(answer.value("webAccessEnabled"), QVariant("default"));
            QCOMPARE(answer.value("availableOffline"), QVariant(false));
        }
    }

    // ---- Data retention ---------------------------------------------------------------------

    void dataRetention()
    {
        const QSharedPointer<CSpace> space
            = addSpace(kApiSpaceSettingsAdmin, {{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}});
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QCOMPARE(set(id, "dataRetentionPeriod", "36").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getDataRetentionPeriod(), 36u);
        QCOMPARE(set(id, "dataRetentionAutoTrash", true).map(), (QVariantMap {{"result", true}}));
        QVERIFY(space->isDataRetentionAutoTrashEnabled());
        // The automatic trash and the period are stored separately, so changing the one must keep
        // the 36 set just before.
        QCOMPARE(space->getDataRetentionPeriod(), 36u);

        // The version count stays the server's while retention holds: the
        // setter says no, which is an answer, not an error.
        const CApiTestReply refused = set(id, "serverVersionCount", "5");
        // Three outcomes have to be told apart by a client: an error, {"result": false} for a
        // setter that declines, and {"result": true}.
        QCOMPARE(apiSpaceSettingsErrorOf(refused), QString());
        QCOMPARE(refused.map(), (QVariantMap {{"result", false}}));
        QCOMPARE(space->getServerVersionCount(), 0xFFFFFFFFu);

        // The name differs because both Spaces exist side by side in the same fixture. This one
        // has retention, so the request gets as far as the check of rights.
        const QSharedPointer<CSpace> member
            = addSpace(kApiSpaceSettingsReadWrite, {{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}}, "Other");
        QVERIFY(member);
        QCOMPARE(apiSpaceSettingsErrorOf(set(member->getSpaceID(), "dataRetentionPeriod", "36")),
            QStringLiteral("30 Insufficient rights"));
        QCOMPARE(member->getDataRetentionPeriod(), 24u);
    }

    // A shorter retention period is refused with a text: the period only
    // grows, and an answer of success would keep the old one silently.
    void dataRetentionOnlyGrows()
    {
        const QSharedPointer<CSpace> space
            = addSpace(kApiSpaceSettingsAdmin, {{"DataRetentionType", 1}, {"DataRetentionPeriod", 12}});
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const CApiTestReply shorter = set(id, "dataRetentionPeriod", "2");
        // The text names the period in force, 12, so the caller learns the lowest value that is
        // accepted.
        QCOMPARE(apiSpaceSettingsErrorOf(shorter), QStringLiteral("21 The data retention period can only be extended (now 12)"));
        QCOMPARE(shorter.status, 400);
        QCOMPARE(space->getDataRetentionPeriod(), 12u);
        QCOMPARE(read(id).value("dataRetentionPeriod"), QVariant(12));
        // The refusal happens in the agent, before any call to the server.
        QVERIFY(m_Server->journal().isEmpty());
        // The same period changes nothing and says so by success.
        QCOMPARE(set(id, "dataRetentionPeriod", "12").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getDataRetentionPeriod(), 12u);
    }

    // A value that is no number is refused for every numeric key, before
    // anything is sent: it would otherwise be stored or sent as 0.
    void unreadableNumberRefused_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("snapshotFrequency often") << "snapshotFrequency" << QVariant("often");
        QTest::newRow("snapshotMaxAge old") << "snapshotMaxAge" << QVariant("old");
        QTest::newRow("snapshotMaxAge empty") << "snapshotMaxAge" << QVariant("");
        // A boolean is refused although QVariant could turn it into 1; the error repeats it as
        // "true".
        QTest::newRow("snapshotFrequency boolean") << "snapshotFrequency" << QVariant(true);
        QTest::newRow("trashExpiry soon") << "trashExpiry" << QVariant("soon");
        QTest::newRow("readConfirmationMaxAge long") << "readConfirmationMaxAge" << QVariant("long");
        QTest::newRow("readConfirmationMode strict") << "readConfirmationMode" << QVariant("strict");
        QTest::newRow("dataRetentionPeriod ever") << "dataRetentionPeriod" << QVariant("ever");
        // A number, but the period can't be negative, and it gets the same refusal as a word.
        QTest::newRow("dataRetentionPeriod negative") << "dataRetentionPeriod" << QVariant("-3");
    }

    void unreadableNumberRefused()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        // Rights, retention and server support are all given here, so the value is the one reason
        // left for a refusal.
        const QSharedPointer<CSpace> space
            = addSpace(kApiSpaceSettingsAdmin, {{"DataRetentionType", 1}, {"DataRetentionPeriod", 24}});
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // A Space whose server would take each of them.
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = true;
        const QString server = space->getEncodedServerString();
        // `host` is a local object, so the flag takes effect only after it is handed back to the
        // manager.
        CDBHost host = m_Fixture->manager()->getHostInfo(server);
        host.setFlag(CDBHostFlag::PITSnapshots, true);
        m_Fixture->manager()->setHostInfoForTesting(server, host);
        // A counter-check: a readable number gets through with this setup. Without it, the
        // snapshot rows could be refused for another reason and no one would notice. It also
        // leaves 3600 behind, so a wrongly stored 0 would show.
        QCOMPARE(set(id, "snapshotFrequency", "3600").map(), (QVariantMap {{"result", true}}));
        // The accepted request above was recorded, and the last check needs an empty journal.
        m_Server->clearJournal();
        const QVariantMap before = read(id);

        const CApiTestReply reply = set(id, key, value);
        // The error repeats the value as text: "often" gives "21 Invalid Parameter: 'value' =
        // often".
        QCOMPARE(apiSpaceSettingsErrorOf(reply),
            QStringLiteral("21 Invalid Parameter: 'value' = %1").arg(value.toString()));
        QCOMPARE(reply.status, 400);
        QCOMPARE(read(id), before);
        QVERIFY(m_Server->journal().isEmpty());
    }

    // A shared setting the server does not take is not applied.
    void sharedSettingNotStored()
    {
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        // One queued failure serves one call, so it is queued again before the second request.
        m_Server->queueFailure(QStringLiteral("putMeta"));
        const CApiTestReply trash = set(space->getSpaceID(), "trashExpiry", "30");
        // The same failure reaches the client in two ways: the trash expiry reports error 3, while
        // web access answers {"result": false} without an error. Both must leave the stored value
        // alone.
        QCOMPARE(apiSpaceSettingsErrorOf(trash), QStringLiteral("3 Unknown error"));
        QCOMPARE(space->getTrashExpiry(nullptr), 0u);
        m_Server->queueFailure(QStringLiteral("putMeta"));
        const CApiTestReply web = set(space->getSpaceID(), "webAccessEnabled", "true");
        QCOMPARE(apiSpaceSettingsErrorOf(web), QString());
        QCOMPARE(web.map(), (QVariantMap {{"result", false}}));
        QCOMPARE(space->getWebAccess(), CSpace::WA_Default);
    }

    // Snapshot settings are a server command, sent once the snapshot check
    // lets them through.
    void snapshotSettings()
    {
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = true;
        const QString server = space->getEncodedServerString();
        CDBHost host = m_Fixture->manager()->getHostInfo(server);
        // The server lacks the snapshot flag here, so the agent refuses by itself, and the journal
        // shows that no modiSnap was sent.
        QCOMPARE(apiSpaceSettingsErrorOf(set(id, "snapshotsEnabled", true)),
            QStringLiteral("3 Point-in-time snapshots are disabled on the server"));
        QVERIFY(m_Server->calls(QStringLiteral("modiSnap")).isEmpty());

        // Uses the host entry read above, now with the flag, so the same request passes.
        host.setFlag(CDBHostFlag::PITSnapshots, true);
        m_Fixture->manager()->setHostInfoForTesting(server, host);
        QCOMPARE(set(id, "snapshotsEnabled", true).map(), (QVariantMap {{"result", true}}));
        QCOMPARE(set(id, "snapshotFrequency", "3600").map(), (QVariantMap {{"result", true}}));
        // One command per accepted setting; the refused first attempt doesn't count.
        QCOMPARE(m_Server->calls(QStringLiteral("modiSnap")).size(), 2);
        const QVariantMap answer = read(id);
        QCOMPARE(answer.value("snapshotsEnabled"), QVariant(true));
        QCOMPARE(answer.value("snapshotFrequency"), QVariant(3600));

        // The server refuses: an error, nothing stored.
        m_Server->queueFailure(QStringLiteral("modiSnap"));
        QCOMPARE(apiSpaceSettingsErrorOf(set(id, "snapshotMaxAge", "86400")), QStringLiteral("3 Unknown error"));
        // Checks that the refused value wasn't taken over, without fixing what the default is.
        QVERIFY(space->getPITRecoverySnapshotMaxAge() != 86400);
    }

    // ---- Feature questions -----------------------------------------------------------------

    void featureQuestion_data()
    {
        // The feature is kept as an int because the answer carries it as the number "featureId".
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("feature");
        QTest::newRow("defaultJoinMode") << "defaultJoinMode" << "offline-available"
                                         << int(CDontShowAgainAlerts::DefaultJoinMode);
        QTest::newRow("webAccessEnabled") << "webAccessEnabled" << "true" << int(CDontShowAgainAlerts::WebAccess);
        QTest::newRow("trashExpiry") << "trashExpiry" << "30" << int(CDontShowAgainAlerts::AutomaticTrashCleanup);
    }

    void featureQuestion()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, feature);
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const QVariantMap before = read(id);

        // With the alerts on, the user is asked first and nothing changes.
        setFeatureAlerts(true);
        CApiTestReply reply = set(id, key, value);
        // Error 70 is a question and not a refusal. Its body holds what a dialog needs: the
        // feature, the Space, the text, and whether there is an old behaviour to keep.
        QCOMPARE(reply.error(), 70);
        QCOMPARE(reply.map().value("featureId").toInt(), feature);
        QCOMPARE(reply.map().value("featureSpaceId").toUInt(), id);
        QVERIFY(!reply.map().value("featureQuestion").toString().isEmpty());
        QVERIFY(reply.map().contains("featureHasOldBehaviour"));
        QCOMPARE(read(id), before);
        // The question comes before any server call, so a user who never answers has changed
        // nothing on the server either.
        QVERIFY(m_Server->journal().isEmpty());

        // The user said no: still asked.
        QCOMPARE(m_Client->postJson(QStringLiteral("setFeatureChoice"),
                     QVariantMap {{"featureId", feature}, {"spaceId", id}, {"useNewFeature", false}})
                     .map(),
            (QVariantMap {{"result", true}}));
        // A no is not kept as a lasting refusal, and it doesn't apply the change in some older way
        // either.
        QCOMPARE(set(id, key, value).error(), 70);

        // The user said yes: applied.
        QCOMPARE(m_Client->postJson(QStringLiteral("setFeatureChoice"),
                     QVariantMap {{"featureId", feature}, {"spaceId", id}, {"useNewFeature", true}})
                     .map(),
            (QVariantMap {{"result", true}}));
        // The request is the same as the first one, so the stored yes alone makes the difference.
        reply = set(id, key, value);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Compared as text because the answers differ in type: the trash expiry comes back as the
        // number 30, the other two as strings.
        QCOMPARE(read(id).value(key).toString(), value);
    }

    // Without alerts the change applies at once; a Space that already has
    // a join mode is not asked again.
    void featureQuestionSkipped()
    {
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // Must run before the alerts are turned on: as featureQuestion() shows, a Space without a
        // join mode would then answer with error 70.
        QCOMPARE(set(id, "defaultJoinMode", "offline-available").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getDefaultJoinMode(), CSpace::JM_OfflineAvailable);
        setFeatureAlerts(true);
        // The alerts are on now, but the mode set above makes this a change of an existing choice,
        // which needs no question.
        QCOMPARE(set(id, "defaultJoinMode", "virtual").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getDefaultJoinMode(), CSpace::JM_Virtual);
        QCOMPARE(read(id).value("defaultJoinMode"), QVariant("virtual"));
    }

    // ---- Read confirmations -----------------------------------------------------------------

    void readConfirmations_data()
    {
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<QString>("hostVersion");
        QTest::addColumn<QString>("error");
        QTest::newRow("administrator") << kApiSpaceSettingsAdmin << "3.7.5" << "";
        // Missing rights are reported with code 3 for this key, where the other settings use 30. A
        // client that goes by the code alone can't tell this row from the next.
        QTest::newRow("Read/Write") << kApiSpaceSettingsReadWrite << "3.7.5" << "3 Insufficient rights";
        QTest::newRow("old server")
            << kApiSpaceSettingsAdmin << "3.7.1" << "3 Space does not support read-confirmations";
    }

    void readConfirmations()
    {
        QFETCH(quint32, rights);
        QFETCH(QString, hostVersion);
        QFETCH(QString, error);
        // Filled in here because addSpace() has no parameter for the server version; the rule for
        // the owner and the enabling are therefore repeated.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Confirmed");
        options.localRights = rights;
        options.localOwner = rights == kApiSpaceSettingsAdmin;
        options.hostServerVersion = hostVersion;
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        // Set by hand so that the version in the row, and not a missing protocol ability, decides
        // about the old server.
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = true;
        QVERIFY(space->isKMPv3Compatible());
        const quint32 id = space->getSpaceID();

        // The question comes first, whoever asks.
        setFeatureAlerts(true);
        // All three rows get the question, even those that are refused afterwards, so the user may
        // be asked about something that then fails.
        QCOMPARE(set(id, "enableReadConfirmations", true).error(), 70);
        // Answers the question directly on the shared alerts object; the way through
        // setFeatureChoice is covered by featureQuestion().
        CDontShowAgainAlerts::instance()->setFeatureUpgradeAction(
            CDontShowAgainAlerts::ReadConfirmation, id, CDontShowAgainAlerts::Yes);

        const CApiTestReply reply = set(id, "enableReadConfirmations", true);
        QCOMPARE(apiSpaceSettingsErrorOf(reply), error);
        if (!error.isEmpty()) {
            QVERIFY(!space->isReadConfirmationEnabled());
            QVERIFY(m_Server->journal().isEmpty());
            // The remaining steps need confirmations to be enabled, which only the administrator
            // row reaches.
            return;
        }
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(space->isReadConfirmationEnabled());
        // Only the named item changes.
        QCOMPARE(set(id, "readConfirmationMode", "1").map(), (QVariantMap {{"result", true}}));
        // The number 1 stands for RM_Manual. Mode, age and the switch itself are sent one by one,
        // so each step also checks that the earlier ones survived.
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Manual);
        QVERIFY(space->isReadConfirmationEnabled());
        QCOMPARE(set(id, "readConfirmationMaxAge", "86400000").map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space->getReadConfirmationMaxAge(), qint64(86400000));
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Manual);
        const QVariantMap answer = read(id);
        QCOMPARE(answer.value("enableReadConfirmations"), QVariant(true));
        QCOMPARE(answer.value("readConfirmationMode"), QVariant(1));
        QCOMPARE(answer.value("readConfirmationMaxAge"), QVariant(86400000));
    }

    // ---- Local keys ----------------------------------------------------------------------

    // An inbox user's agent keeps no Space offline.
    void availableOfflineInboxUser()
    {
        // The flag is set from the start, as the check below confirms. A request that was merely
        // ignored would leave it set and fail the test.
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin, {{"Flags", 0x1}});
        QVERIFY(space);
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
        QVERIFY(LoginTestUtil::setInboxUser(true));
        QVERIFY(CKernel::sRegServer()->iAmInboxUser());
        const CApiTestReply reply = set(space->getSpaceID(), "availableOffline", true);
        // The client asked for true and is told it worked, although the flag is now off; it has to
        // read the setting again to learn the real state.
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
    }

    void scanIntervalReadOnlySpace()
    {
        const QSharedPointer<CSpace> space = addSpace(kApiSpaceSettingsAdmin);
        QVERIFY(space);
        // An administrator with a valid interval of 120 seconds is still refused, so the read-only
        // state weighs more than the rights. The scan mode stays automatic.
        space->setIsReadOnlySpace(true, false);
        QCOMPARE(apiSpaceSettingsErrorOf(set(space->getSpaceID(), "scanInterval", "120")),
            QStringLiteral("30 Insufficient rights"));
        QCOMPARE(space->getScanMode(), CSpace::SM_Automatic);
    }

    // ---- Server address ------------------------------------------------------------------------

    // The address of every Space on that server changes: the local user
    // must administer each of them, and the server must answer there.
    void spaceUrl_data()
    {
        // {closed} and {silent} stand for ports that are known only at run time; spaceUrl() fills
        // them in. An error of a single digit means that the code alone is compared, because the
        // text of a failed connection can vary.
        QTest::addColumn<quint32>("otherRights");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::newRow("administrator of one of two")
            << kApiSpaceSettingsReadWrite << "km2://admin:pw@127.0.0.1:{closed}/" << "30 Insufficient rights";
        QTest::newRow("no URL") << kApiSpaceSettingsAdmin << "" << "21 Invalid Parameter: 'value' = ";
        QTest::newRow("server test fails") << kApiSpaceSettingsAdmin << "km2://admin:pw@127.0.0.1:{closed}/" << "3";
        QTest::newRow("server never answers")
            << kApiSpaceSettingsAdmin << "km2://admin:pw@127.0.0.1:{silent}/" << "3 The server did not answer in time.";
    }

    void spaceUrl()
    {
        QFETCH(quint32, otherRights);
        QFETCH(QString, url);
        QFETCH(QString, error);
        // The same DepotGlobalID puts both Spaces on one server. The count of 2 below makes sure
        // the manager sees it that way, or the rights on the second Space would play no part.
        const QVariantMap server {{"DepotGlobalID", QByteArray("depot-of-both")}};
        const QSharedPointer<CSpace> mine = addSpace(kApiSpaceSettingsAdmin, server, "Mine");
        const QSharedPointer<CSpace> other = addSpace(otherRights, server, "Other");
        QVERIFY(mine && other);
        // Confirms that the row's rights really make the user an administrator of the other Space,
        // or not.
        QCOMPARE(CRightMap::isAdmin(other->getLocalUserRights(true)), otherRights == kApiSpaceSettingsAdmin);
        const QString mineBefore = mine->getURL();
        const QString otherBefore = other->getURL();
        QCOMPARE(m_Fixture->manager()->getSpaceIDsByServerGlobalID(QStringLiteral("depot-of-both")).size(), 2);

        // A port nobody listens on.
        quint16 closedPort = 0;
        {
            // Port 0 lets the system choose a free one. The probe stops listening at the end of
            // the block, which leaves a number where connections are refused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        // A port that takes connections and never answers: the wait for
        // the server test ends at its deadline.
        QTcpServer silent;
        // Must stay alive until the reply is in, since closing it would turn the silence into a
        // failed connection.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // Shortens the wait so that the silent row ends quickly. The value is set back right after
        // the request and before the first check, because a failing check leaves the function at
        // once.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_ServerTest, 2000);
        const CApiTestReply reply
            = set(mine->getSpaceID(), "spaceUrl",
                QString(url)
                    .replace(QStringLiteral("{closed}"), QString::number(closedPort))
                    .replace(QStringLiteral("{silent}"), QString::number(silent.serverPort())));
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_ServerTest, 0);
        QVERIFY(reply.received);
        if (error.size() == 1) {
            QCOMPARE(reply.error(), error.toInt());
            QVERIFY(!reply.errorMessage().isEmpty());
        } else {
            QCOMPARE(apiSpaceSettingsErrorOf(reply), error);
        }
        // Each row is expected to fail, so neither address may change, including that of the Space
        // the request didn't name.
        QCOMPARE(mine->getURL(), mineBefore);
        QCOMPARE(other->getURL(), otherBefore);
    }
};

// As the test class is defined in a .cpp file, its moc output is included here, below the class.
KM_TEST_MAIN(TestApiSpaceSettings)
#include "tst_spacesettings.moc"
