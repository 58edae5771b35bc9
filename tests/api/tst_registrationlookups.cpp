#include <memory>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DeviceMessageFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A hang guard for each step; every one ends long before on a loaded machine.
const int kRegistrationLookupsWaitMs = 120000;
// Carol's one device at the double.
const quint64 kRegistrationLookupsCarolDevice = 60;
// The reply of a dropped request.
const char kRegistrationLookupsDropped[] = "Dropped the answer of a request whose client left.";

// The functions that ask the registration server who someone is:
//   "invite address"  inviteMember of an address-book entry known only by
//                     e-mail (carol@example.org, which Carol has);
//   "invite name"     inviteMember of a name that is an e-mail address
//                     nobody has (dora@example.org), found by no search;
//   "add name"        addAddressbook of a name the address book lacks (Carol).
// Each asks the double "search" once for that question.
struct RegistrationLookupsCall
{
    QString function;
    QByteArray body;
};

} // namespace

// The registration-server lookups that API requests make, over the HTTP API
// against the registration double: inviteMember for an invitee known only by
// e-mail and addAddressbook for a name the address book lacks ask the server
// in the registration's line, never on the main thread (the test program
// fails a function whose request starts a nested event loop there) and never
// inside the queue's database transaction. Another client is answered while
// the double holds the lookup; then the request answers as it always did. A
// client that leaves while its lookup is under way gets nothing, and what it
// asked for is done all the same; one that leaves before its turn has nothing
// asked or done.
class TestRegistrationLookups : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CDeviceMessageFixture m_Fix;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;
    // Address-book entry known only by Carol's e-mail address.
    quint32 m_CarolByEmail = 0;

    static CRegServer *regServer() { return CKernel::sRegServer(); }
    static CUserManager *users() { return CUserManager::instance(); }

    RegistrationLookupsCall call(const QString &kind) const
    {
        if (kind == QLatin1String("invite address"))
            return {QStringLiteral("inviteMember"),
                QStringLiteral("[{\"spaceId\":%1,\"addressId\":%2,\"permissionLevel\":\"read\",\"password\":\"pw\"}]")
                    .arg(m_SpaceID)
                    .arg(m_CarolByEmail)
                    .toUtf8()};
        if (kind == QLatin1String("invite name"))
            return {QStringLiteral("inviteMember"),
                QStringLiteral("[{\"spaceId\":%1,\"name\":\"dora@example.org\",\"password\":\"pw\"}]")
                    .arg(m_SpaceID)
                    .toUtf8()};
        return {QStringLiteral("addAddressbook"), QByteArrayLiteral("{\"name\":\"carol\"}")};
    }

    // The invitee search of "invite name" goes first (the lookup task's,
    // answered at once); the lookup the request itself makes is the next.
    static int searchesBefore(const QString &kind) { return kind == QLatin1String("invite name") ? 1 : 0; }

    bool send(CRawHttpClient *connection, const RegistrationLookupsCall &request) const
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        connection->send("POST /api/" + request.function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(request.body.size())
            + "\r\n\r\n" + request.body);
        return true;
    }

    // Runs the invitee lookup task here for every search an inviteMember
    // queues (the engine's task threads do not run), until `done` holds.
    static bool serveSearchesUntil(const std::function<bool()> &done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > kRegistrationLookupsWaitMs)
                return false;
            QString value;
            if (regServer()->getSearchValue(value)) {
                CTask &task = *regServer()->inviteUserLookupTask();
                task.prepareTask();
                const QSharedPointer<CTaskReference> reference = task.enterPerform();
                task.performTask();
                task.exitPerform();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    int held() { return m_Fix.reg().state().value(QStringLiteral("held")).toInt(); }

    int searches()
    {
        int count = 0;
        for (const QString &command : m_Fix.serviceCommands())
            count += command == QLatin1String("search") ? 1 : 0;
        return count;
    }

    // The queued invitations as "<user name>|<e-mail>|<users found>".
    static QStringList invitations()
    {
        QStringList list;
        for (const QSharedPointer<CRegServerMessage> &message : regServer()->queuedMessagesForTesting()) {
            const auto *invitation = dynamic_cast<const CInvitationMessage *>(message.data());
            list << (invitation ? QStringLiteral("%1|%2|%3")
                                      .arg(invitation->invUserName, invitation->invUserEMail)
                                      .arg(invitation->invFoundUsers)
                                : QStringLiteral("not an invitation"));
        }
        return list;
    }

    static quint32 carolEntry() { return users()->getAddress(QStringLiteral("carol")).getAddressID(); }

    // What the request asked for, done: the one invitation, or Carol's entry.
    static bool done(const QString &kind)
    {
        if (kind == QLatin1String("invite address"))
            return invitations() == QStringList {QStringLiteral("carol|carol@example.org|1")};
        if (kind == QLatin1String("invite name"))
            return invitations() == QStringList {QStringLiteral("|dora@example.org|0")};
        return carolEntry() != 0;
    }

    static bool nothingDone() { return invitations().isEmpty() && carolEntry() == 0; }

    static QVariantMap expectedReply(const QString &kind)
    {
        QVariantMap reply {{QStringLiteral("result"), true}};
        if (kind == QLatin1String("add name"))
            reply.insert(QStringLiteral("id"), carolEntry());
        return reply;
    }

    static QVariantMap replyOf(const CRawHttpReply &raw)
    {
        bool ok = false;
        return QtJson::parse(raw.body, ok).toMap();
    }

    static void rows()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"invite address", "invite name", "add name"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError()));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
    }

    void cleanupTestCase() { m_Fix.stop(); }

    void init()
    {
        m_Tasks.reset(new CScopedTaskManager);
        resetTaskGates();
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Fix.addRemoteUser(QStringLiteral("carol"), {kRegistrationLookupsCarolDevice}),
            qPrintable(m_Fix.lastError()));
        LoginTestUtil::logInRegistration(m_Fix.spaces().registrationID());
        regServer()->setRegServerDeviceID(CDeviceMessageFixture::s_OwnDevice);
        regServer()->clearQueuedMessagesForTesting();
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        m_SpaceID = space->getSpaceID();
        bool changed = false;
        QVERIFY(users()->updateAddressBook(QString(), QLatin1String(CDeviceMessageFixture::s_Server),
            QStringLiteral("carol@example.org"), QString(), CUserAddress::VP_MakeVisible, m_CarolByEmail, changed,
            false, false, QString()));
        QVERIFY(m_CarolByEmail != 0);
        QCOMPARE(carolEntry(), 0u);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        QVERIFY(m_Fix.reg().clearJournal());
    }

    void cleanup()
    {
        m_Fix.reg().control(QStringLiteral("release"));
        m_Fix.reg().clearFaults();
        // Nothing of this function's requests waits on into the next.
        QTRY_VERIFY_WITH_TIMEOUT(!CRegExchangeTurn::instance()->isTaken()
                && CRegExchangeTurn::instance()->queuedCount() == 0,
            kRegistrationLookupsWaitMs);
        regServer()->clearQueuedMessagesForTesting();
        m_Client.reset();
        m_Fix.tearDown();
        m_Tasks.reset();
    }

    // The double keeps the lookup: another client's request is answered
    // meanwhile and nothing is done yet; once the double answers, the
    // request answers as it always did and what it asked for is done.
    void lookupWaitsInTheLine_data() { rows(); }

    void lookupWaitsInTheLine()
    {
        QFETCH(QString, kind);
        QVERIFY(m_Fix.reg().addFault({{QStringLiteral("command"), QStringLiteral("search")},
                    {QStringLiteral("action"), QStringLiteral("hold")}, {QStringLiteral("skip"), searchesBefore(kind)}})
            >= 0);
        CRawHttpClient connection;
        QVERIFY(send(&connection, call(kind)));
        QVERIFY(serveSearchesUntil([this] { return held() == 1; }));

        const CApiTestReply other = m_Client->get(QStringLiteral("getAddressbookIds"));
        QCOMPARE(other.status, 200);
        QVERIFY(other.json.toList().contains(QVariant(m_CarolByEmail)));
        QCOMPARE(held(), 1);
        QVERIFY(connection.receivedCount() == 0);
        QVERIFY(nothingDone());

        m_Fix.reg().control(QStringLiteral("release"));
        CRawHttpReply reply;
        QVERIFY(connection.readReply(&reply, kRegistrationLookupsWaitMs));
        QCOMPARE(reply.status, 200);
        QVERIFY(done(kind));
        QCOMPARE(replyOf(reply), expectedReply(kind));
        QCOMPARE(searches(), searchesBefore(kind) + 1);
    }

    // A client that leaves while its lookup is under way gets nothing: the
    // answer is dropped with one line, and what it asked for is done all
    // the same (the invitation goes out, the entry is stored), as a user who
    // asked and closed the page expects. One that leaves while it waits for
    // its turn behind another exchange has nothing asked and nothing done.
    void clientLeaves_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("beforeItsTurn");
        for (const char *kind : {"invite address", "invite name", "add name"}) {
            QTest::addRow("%s, during the lookup", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, before its turn", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void clientLeaves()
    {
        QFETCH(QString, kind);
        QFETCH(bool, beforeItsTurn);
        CRegServerDouble &reg = m_Fix.reg();
        CRawHttpClient waiting;
        if (beforeItsTurn) {
            // Another request's exchange holds the line.
            QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("sendPasswd")},
                        {QStringLiteral("action"), QStringLiteral("hold")}})
                >= 0);
            QVERIFY(waiting.connectTcp(CApiTestClient::port()));
            const QByteArray json
                = QtJson::serialize(QVariantMap {{QStringLiteral("username"), regServer()->getRegUserName()}});
            waiting.send("POST /api/requestResetPassword HTTP/1.1\r\nHost: 127.0.0.1:"
                + QByteArray::number(CApiTestClient::port())
                + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
                + "\r\n\r\n" + json);
            QTRY_VERIFY_WITH_TIMEOUT(held() == 1, kRegistrationLookupsWaitMs);
        } else {
            QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("search")},
                        {QStringLiteral("action"), QStringLiteral("hold")},
                        {QStringLiteral("skip"), searchesBefore(kind)}})
                >= 0);
        }
        CLogCapture log;
        qhttp::server::QHttpServer *http = CHttpApi::instance()->httpServer();
        QVERIFY(http);
        CRawHttpClient connection;
        QVERIFY(send(&connection, call(kind)));
        if (beforeItsTurn)
            QVERIFY(serveSearchesUntil([] { return CRegExchangeTurn::instance()->queuedCount() == 1; }));
        else
            QVERIFY(serveSearchesUntil([this] { return held() == 1; }));
        const int open = http->connectionCount();
        connection.abort();
        QTRY_VERIFY_WITH_TIMEOUT(http->connectionCount() < open, kRegistrationLookupsWaitMs);
        reg.control(QStringLiteral("release"));

        if (beforeItsTurn) {
            CRawHttpReply reset;
            QVERIFY(waiting.readReply(&reset, kRegistrationLookupsWaitMs));
            QCOMPARE(reset.status, 200);
            QTRY_VERIFY_WITH_TIMEOUT(!CRegExchangeTurn::instance()->isTaken()
                    && CRegExchangeTurn::instance()->queuedCount() == 0,
                kRegistrationLookupsWaitMs);
            QVERIFY(nothingDone());
            QCOMPARE(searches(), searchesBefore(kind));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                log.contains(QLatin1String(kRegistrationLookupsDropped)), kRegistrationLookupsWaitMs);
            QVERIFY(done(kind));
            int dropped = 0;
            for (const QString &text : log.texts())
                dropped += text.contains(QLatin1String(kRegistrationLookupsDropped)) ? 1 : 0;
            QCOMPARE(dropped, 1);
        }

        // The agent goes on answering.
        const CApiTestReply next = m_Client->get(QStringLiteral("getAddressbookIds"));
        QCOMPARE(next.status, 200);
        QCOMPARE(next.json.type(), QVariant::List);
    }

    // The lookup's failures answer as they always did: an address whose
    // lookup failed is invited by e-mail, one that two users share is no
    // invitation, and a name the servers do not answer is not added.
    void lookupFails_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("queued");
        QTest::newRow("invite, lookup refused")
            << "invite address" << "refused" << QString() << QStringList {QStringLiteral("|carol@example.org|-1")};
        QTest::newRow("invite, address of two users")
            << "invite address" << "shared" << QStringLiteral("1 Failed to invite member") << QStringList();
        QTest::newRow("add, lookup refused") << "add name" << "refused" << QString() << QStringList();
    }

    void lookupFails()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QFETCH(QStringList, queued);
        if (fault == QLatin1String("refused"))
            QVERIFY(m_Fix.reg().failNext(QStringLiteral("search"), -1013) >= 0);
        else
            QVERIFY(m_Fix.reg().addUser(
                {{"name", QStringLiteral("carola")}, {"email", QStringLiteral("carol@example.org")}}));
        const RegistrationLookupsCall request = call(kind);
        const CApiTestReply reply = m_Client->postJson(request.function, request.body);
        QVERIFY(reply.received);
        if (!error.isEmpty()) {
            QCOMPARE(QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage()), error);
        } else {
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), kind != QLatin1String("add name")}}));
        }
        QCOMPARE(invitations(), queued);
        QCOMPARE(carolEntry(), 0u);
        QCOMPARE(searches(), 1);
    }
};

KM_TEST_MAIN(TestRegistrationLookups)
#include "tst_registrationlookups.moc"
