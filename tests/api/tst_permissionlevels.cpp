/*
 * Checks the getSpacePermissionLevels reply in three ways: byte for byte against a text built
 * here, against the flags CRightMap gives for each id, and with a custom right in place that must
 * not show up. The agent is started once, while each run gets a new login and then a new client.
 * The helper functions rebuild the reply's spacing and order, so a change in how the API writes
 * JSON fails here even if the data stays the same.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "db/RightMap.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/TestMain.h"

namespace {

// The ten right keys in the order the reply writes them.
const char *const kPermissionLevelsKeys[] = {"fileChange", "fileDeleteOnServer", "filePublish", "fileRename",
    "fileRestoreFromTrash", "memberInvite", "memberKick", "memberSetRights", "spaceDeleteOnServer", "spaceRename"};

// One level object as the reply writes it: keys in ascending order.
QByteArray permissionLevelsObject(const char *id, const char *name, const QList<QByteArray> &granted)
{
    // Writes all ten keys, granted or not, since the reply lists refused rights as false. The
    // spaces around the colons matter because the result is compared as bytes.
    QByteArray rights;
    for (const char *key : kPermissionLevelsKeys) {
        if (!rights.isEmpty())
            rights += ", ";
        rights += '"' + QByteArray(key) + "\" : " + (granted.contains(key) ? "true" : "false");
    }
    return QByteArray("{ \"id\" : \"") + id + "\", \"name\" : \"" + name + "\", \"rights\" : { " + rights + " } }";
}

QByteArray permissionLevelsExpected()
{
    // The two highest levels hold every right, so their list is taken from the key array and
    // follows it when a key is added.
    QList<QByteArray> all;
    for (const char *key : kPermissionLevelsKeys)
        all << QByteArray(key);
    // The order of the levels is part of the expected answer, but the order of the rights inside a
    // list is not: permissionLevelsObject() walks its own key array and only asks whether each key
    // is contained. A misspelled name would therefore be written as false without any error.
    const QList<QByteArray> levels {
        permissionLevelsObject("masterUser", "Master-User", all),
        permissionLevelsObject("administrator", "Administrator", all),
        permissionLevelsObject("superuser", "Superuser",
            {"memberInvite", "spaceRename", "filePublish", "fileRename", "fileRestoreFromTrash", "fileChange"}),
        permissionLevelsObject("readWrite", "Read/Write", {"filePublish", "fileRename", "fileChange"}),
        permissionLevelsObject("read", "Read", {}),
        permissionLevelsObject("none", "Read (Anonymous)", {}),
    };
    QByteArray list;
    for (const QByteArray &level : levels) {
        if (!list.isEmpty())
            list += ", ";
        list += level;
    }
    return "[ " + list + " ]";
}

} // namespace

// The list of permission levels over loopback with a real "api" session.
class TestPermissionLevels : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the login and the client. The directory is
    // deleted with this object.
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;
    std::unique_ptr<CApiTestClient> m_Client;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        // The login has to be in place before the client, which is expected to have a session at
        // once; cleanup() releases them in the opposite order.
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Client.reset();
        m_Login.reset();
    }

    void exactAnswer_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("GET") << QByteArray("GET");
        QTest::newRow("POST") << QByteArray("POST");
    }

    void exactAnswer()
    {
        QFETCH(QByteArray, method);
        // Both methods must give the same bytes; the POST request sends an empty parameter object.
        const CApiTestReply reply = method == "GET" ? m_Client->get(QStringLiteral("getSpacePermissionLevels"))
                                                    : m_Client->postJson(QStringLiteral("getSpacePermissionLevels"),
                                                        QVariantMap());
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, permissionLevelsExpected());
        // Parses the same reply as JSON, which shows that the text is well formed and that the
        // list runs from "masterUser" to "none".
        const QVariantList levels = reply.json.toList();
        QCOMPARE(levels.size(), 6);
        QCOMPARE(levels.first().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("masterUser"));
        QCOMPARE(levels.last().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("none"));
    }

    // Every level's id is a level the member functions take, standing for
    // the flags whose keys the level lists.
    void idsAreLevelsOfTheirRights()
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpacePermissionLevels"));
        QCOMPARE(reply.status, 200);
        const QVariantList levels = reply.json.toList();
        QCOMPARE(levels.size(), 6);
        for (const QVariant &value : levels) {
            const QVariantMap level = value.toMap();
            const COptional<CRightMap::ERightFlags> flags
                = CRightMap::permissionLevelToRightFlags(level.value(QStringLiteral("id")).toString());
            // An id that CRightMap does not know leaves the optional unset, so this check has to
            // come before get().
            QVERIFY(flags.isSet());
            const QVariantMap rights = level.value(QStringLiteral("rights")).toMap();
            QCOMPARE(rights.size(), 10);
            // Compares two of the ten keys with their flag bits. In the expected answer both are
            // true for "masterUser" and "administrator" and false for the other four levels, so
            // each bit is seen set and unset.
            QCOMPARE(rights.value(QStringLiteral("memberKick")).toBool(), flags.get().testFlag(CRightMap::ERightFlag(0x4)));
            QCOMPARE(rights.value(QStringLiteral("fileDeleteOnServer")).toBool(),
                flags.get().testFlag(CRightMap::ERightFlag(0x80)));
        }
    }

    // A custom right is a choice of the agent's user, not a level a member
    // can be given.
    void customRightNotListed()
    {
        CRightMap *map = CRightMap::instance();
        // Keeps the stored text so that the setting can be put back exactly as it was.
        const QString before = CKernel::sSettings()->getSettingAsString(CSetting::CUSTOM_USER_RIGHTS);
        map->addCustomRight(QStringLiteral("Reviewer"), CRightMap::ERightFlags(0x401));
        QVERIFY(map->writeRightSettings());
        // Proves that the custom right was really stored; otherwise its absence from the reply
        // would show nothing.
        QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::CUSTOM_USER_RIGHTS).contains(QStringLiteral("Reviewer")));
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpacePermissionLevels"));
        // The right is removed and the setting restored before the reply is checked. A failing
        // QCOMPARE returns at once, and cleanup after it would be skipped and leave the right to
        // later tests.
        map->deleteCustomRight(QStringLiteral("Reviewer"));
        CKernel::sSettings()->setSetting(CSetting::CUSTOM_USER_RIGHTS, before);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, permissionLevelsExpected());
        QVERIFY(!reply.body.contains("Reviewer"));
    }
};

KM_TEST_MAIN(TestPermissionLevels)
#include "tst_permissionlevels.moc"
