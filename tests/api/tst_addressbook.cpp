/*
 * Drives the address-book calls of the local HTTP API and compares their replies with the user
 * manager living in the same process. Each test starts from an emptied user manager, a new login
 * and a new client session. It then either writes entries straight into the user manager or
 * scripts the answer of a registration-server lookup, sends a request, and checks status, error
 * text and JSON. The private helpers turn replies into plain ID lists and strings so that the
 * tests can compare whole results at once.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "support/ApiTestClient.h"
#include "support/TestMain.h"

namespace {

// Code 0 with a single candidate stands for a successful lookup. A default-made script is used
// instead where the name is to stay unknown.
CRegLookupPhrase::Script addressBookScript(const QString &name, const QString &email)
{
    CRegLookupPhrase::Script script;
    script.code = 0;
    CInviteMember member;
    member.memberUserName = name;
    member.memberEMail = email;
    member.memberRegServerName = QStringLiteral("Alpha");
    script.candidates << member;
    return script;
}

} // namespace

// The address-book functions over loopback with a real "api" session on a
// database of their own; the registration server's lookups are answered by
// the lookup seam.
class TestAddressBook : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;
    std::unique_ptr<CApiTestClient> m_Client;

    static CUserManager *users() { return CUserManager::instance(); }

    // The ID goes in as 0 and is filled in by updateAddressBook(), so a returned 0 means that no
    // entry was made. Tests check for that before they use the ID.
    static quint32 addEntry(const QString &name, const QString &email)
    {
        quint32 id = 0;
        bool changed = false;
        users()->updateAddressBook(name, QStringLiteral("Alpha"), email, QString(), CUserAddress::VP_MakeVisible, id,
            changed, false, false, QString());
        return id;
    }

    // Joins code and message so that one data column can hold both, for example "20 Missing
    // Parameter: 'id'". Error 0 gives an empty string, which matches the QString() of the success
    // rows.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // Keeps the order of the reply, since one test checks that the IDs arrive sorted. A reply that
    // is no JSON array ends up as an empty list.
    QList<quint32> ids() const
    {
        QList<quint32> list;
        for (const QVariant &id : m_Client->get(QStringLiteral("getAddressbookIds")).json.toList())
            list << id.toUInt();
        return list;
    }

    // Addresses are appended in the same order as the IDs; a list passed in is not cleared first.
    QList<quint32> fullIds(QStringList *emails = nullptr) const
    {
        QList<quint32> list;
        for (const QVariant &view : m_Client->get(QStringLiteral("getFullAddressbook")).json.toList()) {
            list << view.toMap().value(QStringLiteral("id")).toUInt();
            if (emails)
                emails->append(view.toMap().value(QStringLiteral("email")).toString());
        }
        return list;
    }

private slots:
    void initTestCase()
    {
        // A failed QVERIFY leaves the function, so the agent is not started on an unusable folder.
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        // Clearing comes before the login, so that nothing the login fixture sets up is wiped
        // again.
        users()->clearForTesting();
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CRegLookupPhrase::resetForTesting();
    }

    // Runs after a failed test too, so a lookup script cannot leak into the next one. Releasing
    // client and login here also means the old objects are gone before init() builds new ones;
    // reset(new ...) alone would construct the new object while the old one still lived.
    void cleanup()
    {
        CRegLookupPhrase::resetForTesting();
        m_Client.reset();
        m_Login.reset();
        users()->clearForTesting();
    }

    // The IDs are not known yet when the rows are built, so {kim} and {hidden} are placeholders
    // that the test fills in. A missing, zero or non-numeric ID expects error 20; a well-formed ID
    // without a visible entry expects 42, with the same wording for unknown and invisible entries.
    void getAddressbook_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("error");
        QTest::newRow("absent") << QByteArray() << QStringLiteral("20 Missing Parameter: 'id'");
        QTest::newRow("zero") << QByteArray("id=0") << QStringLiteral("20 Missing Parameter: 'id'");
        QTest::newRow("not a number") << QByteArray("id=abc") << QStringLiteral("20 Missing Parameter: 'id'");
        QTest::newRow("unknown") << QByteArray("id=99999") << QStringLiteral("42 Invalid Parameter: 'id' = 99999");
        QTest::newRow("invisible") << QByteArray("id={hidden}") << QStringLiteral("42 Invalid Parameter: 'id' = {hidden}");
        QTest::newRow("visible") << QByteArray("id={kim}") << QString();
    }

    void getAddressbook()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, error);
        const quint32 kim = addEntry(QStringLiteral("kim"), QStringLiteral("kim@example.org"));
        const quint32 hidden = addEntry(QStringLiteral("hal"), QStringLiteral("hal@example.org"));
        QVERIFY(kim != 0 && hidden != 0);
        users()->updateAddressFlag(hidden, CUserAddress::A_Invisible, true);
        // If hal's entry got ID 7, "id={hidden}" becomes "id=7" and the expected text ends in "=
        // 7". Rows without placeholders pass through unchanged.
        query.replace("{kim}", QByteArray::number(kim)).replace("{hidden}", QByteArray::number(hidden));
        error.replace(QStringLiteral("{hidden}"), QString::number(hidden));
        const CApiTestReply reply = m_Client->get(QStringLiteral("getAddressbook"), query);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        if (!error.isEmpty()) {
            QVERIFY(reply.status >= 400);
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("id")).toUInt(), kim);
        QCOMPARE(reply.map().value(QStringLiteral("email")).toString(), QStringLiteral("kim@example.org"));
    }

    // Both lists hold the same visible entries in ascending ID order; an
    // entry made invisible leaves both.
    void listsHideInvisibleEntries()
    {
        QList<quint32> added;
        for (const char *name : {"kim", "lee", "mo"})
            added << addEntry(QString::fromLatin1(name), QString::fromLatin1(name) + QStringLiteral("@example.org"));
        QVERIFY(!added.contains(0u));
        // Later checks compare with this list rather than with the three added IDs, so other
        // visible entries would not disturb them.
        const QList<quint32> before = ids();
        for (const quint32 id : qAsConst(added))
            QVERIFY(before.contains(id));
        QVERIFY(std::is_sorted(before.begin(), before.end()));
        QCOMPARE(fullIds(), before);

        // Hides the middle entry: with added IDs 1, 2 and 3, both lists must lose 2 and keep 1 and
        // 3 in order.
        users()->updateAddressFlag(added.at(1), CUserAddress::A_Invisible, true);
        QList<quint32> expected = before;
        expected.removeAll(added.at(1));
        QCOMPARE(ids(), expected);
        QStringList emails;
        QCOMPARE(fullIds(&emails), expected);
        QVERIFY(!emails.contains(QStringLiteral("lee@example.org")));
        // Shows that addresses were collected at all; otherwise the check before it would also
        // pass on an empty list.
        QVERIFY(emails.contains(QStringLiteral("mo@example.org")));
        QCOMPARE(errorOf(m_Client->get(QStringLiteral("getAddressbook"), "id=" + QByteArray::number(added.at(1)))),
            QStringLiteral("42 Invalid Parameter: 'id' = %1").arg(added.at(1)));
    }

    // A name the server does not know is no error: the call succeeds with "result" false. Only a
    // missing or empty name is refused.
    void addAddressbook_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("result");
        QTest::newRow("without name") << QByteArray("{}") << false << QStringLiteral("20 Missing Parameter: 'name'")
                                      << false;
        QTest::newRow("empty name") << QByteArray("{\"name\":\"\"}") << false
                                    << QStringLiteral("20 Missing Parameter: 'name'") << false;
        QTest::newRow("unknown to the server") << QByteArray("{\"name\":\"nobody\"}") << false << QString() << false;
        QTest::newRow("found") << QByteArray("{\"name\":\"bob\"}") << true << QString() << true;
    }

    void addAddressbook()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, known);
        QFETCH(QString, error);
        QFETCH(bool, result);
        // Must be set before the request, because the lookup made while the request is handled
        // takes its answer from this script.
        CRegLookupPhrase::setScriptForTesting(known ? addressBookScript(QStringLiteral("bob"), QStringLiteral("bob@example.org"))
                                                    : CRegLookupPhrase::Script());
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("addAddressbook"), body);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        if (!error.isEmpty())
            return;
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("result")).toBool(), result);
        if (!result) {
            QVERIFY(!reply.map().contains(QStringLiteral("id")));
            return;
        }
        const quint32 id = reply.map().value(QStringLiteral("id")).toUInt();
        QVERIFY(id != 0);
        // Checks the new entry on both sides: directly in the user manager and through the visible
        // ID list of the API.
        QCOMPARE(users()->getAddress(id).getUserRegName(), QStringLiteral("bob"));
        QVERIFY(ids().contains(id));
    }

    // The web API offers no addAddressbook.
    void addAddressbookNotOnTheWebApi()
    {
        // The count is compared with its value before the call, so that an unchanged number proves
        // the refused request never reached the lookup.
        const int lookups = CRegLookupPhrase::lookupCountForTesting();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("addAddressbook"), QByteArray("{\"name\":\"bob\"}"), QByteArray(),
                CApiTestClient::WebRoot);
        QCOMPARE(reply.error(), 3);
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), lookups);
    }
};

KM_TEST_MAIN(TestAddressBook)
#include "tst_addressbook.moc"
