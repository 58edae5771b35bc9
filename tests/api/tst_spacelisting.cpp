#include <algorithm>
#include <memory>

#include <QChildEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"

namespace {

constexpr unsigned int kSpacelistingInvitationBit = 0x80000000u;

// Watches the objects the next JSON request hangs on its response object:
// the wait of a request is such an object, with its deadline timer.
class SpacelistingRequestWatch : public QObject
{
public:
    SpacelistingRequestWatch()
    {
        connect(CHttpApi::instance(), &CHttpApi::requestRouted, this, [this](QObject *handler) {
            CJsonApi *api = qobject_cast<CJsonApi *>(handler);
            if (!api || m_Response)
                return;
            QObject *response = api->response();
            m_Response = response;
            for (QObject *child : response->children())
                m_Children << child;
            response->installEventFilter(this);
        });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_Response && event->type() == QEvent::ChildAdded)
            m_Children << static_cast<QChildEvent *>(event)->child();
        return false;
    }

    // A wait hangs on the response: an object with a timer.
    bool waitSetUp() const
    {
        for (const QPointer<QObject> &child : m_Children) {
            if (child && !child->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly).isEmpty())
                return true;
        }
        return false;
    }
    bool sawChildren() const { return !m_Children.isEmpty(); }
    bool responseGone() const { return m_Response.isNull(); }
    // Every object ever hung on the response is gone.
    bool childrenGone() const
    {
        for (const QPointer<QObject> &child : m_Children) {
            if (child)
                return false;
        }
        return true;
    }

    // Spins the event loop until `done` holds or a generous deadline passes.
    static bool spinUntil(const std::function<bool()> &done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > CRawHttpClient::kWaitMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return true;
    }

private:
    QPointer<QObject> m_Response;
    QList<QPointer<QObject>> m_Children;
};

QList<unsigned int> spacelistingIds(const QVariant &json)
{
    QList<unsigned int> ids;
    for (const QVariant &value : json.toList())
        ids << value.toUInt();
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

// The Space and invitation lists and the statistics of one Space over
// loopback with a real "api" session, on real Spaces of a real database,
// with received invitations as the registration client holds them.
class TestSpaceListing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;

    static CRegServer *regServer() { return CKernel::sRegServer(); }

    QSharedPointer<CSpace> addSpace(const QString &name, quint32 id = 0, const QString &url = QString())
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = url;
        if (id != 0)
            options.columns.insert(QStringLiteral("ID"), id);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setTransferEnabled(true);
        return space;
    }

    static QSharedPointer<CInvitation> invitation(unsigned int id, const QString &name,
        const InvitationTestUtil::Elements &more = InvitationTestUtil::Elements())
    {
        InvitationTestUtil::Elements elements {{QStringLiteral("SpaceName"), name}};
        elements << more;
        return InvitationTestUtil::invitation(QStringLiteral("kmp://1@127.0.0.1:9/x"), QStringLiteral("a2V5"),
            QStringLiteral("1345"), elements, id);
    }

    // The key repository may run, is enabled and has not worked yet.
    static void keyRepositoryPending()
    {
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        regServer()->setLastWorkTime(0);
        QVERIFY(regServer()->isRegRepoRunnable());
        QVERIFY(regServer()->isRegRepoEnabled());
        QVERIFY(!regServer()->isRegRepoWorkDone());
    }

    bool sendGetSpaces(CRawHttpClient *connection, const QByteArray &query)
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        connection->send("GET /api/getSpaces?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
            + m_Client->cookie() + "\r\n\r\n");
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_KeyRepository, 0);
        regServer()->setInvitationsForTesting({});
        if (!regServer()->isRegRepoEnabled())
            regServer()->enabledRegRepo(true);
        regServer()->setLastWorkTime(0);
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        m_Client.reset();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Fixture.reset();
    }

    void spaceIdsWithInvitations()
    {
        QVERIFY(addSpace(QStringLiteral("Three"), 3));
        QVERIFY(addSpace(QStringLiteral("Seven"), 7));
        const QSharedPointer<CInvitation> two = invitation(2, QStringLiteral("Invited"));
        QVERIFY(two);
        regServer()->setInvitationsForTesting({two});
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaceIds"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json.userType(), int(QMetaType::QVariantList));
        QCOMPARE(spacelistingIds(reply.json), (QList<unsigned int> {3u, 7u, 2147483650u}));
    }

    void spaceIdsEmpty()
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaceIds"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body.trimmed(), QByteArray("[]"));
        const CApiTestReply spaces = m_Client->get(QStringLiteral("getSpaces"));
        QCOMPARE(spaces.body.trimmed(), QByteArray("[]"));
    }

    // Spaces first, invitations after them; "sync" false never waits, even
    // while the key repository has work pending.
    void spacesBeforeInvitations()
    {
        keyRepositoryPending();
        QVERIFY(addSpace(QStringLiteral("One")));
        QVERIFY(addSpace(QStringLiteral("Two")));
        QVERIFY(addSpace(QStringLiteral("Three")));
        const QSharedPointer<CInvitation> five = invitation(5, QStringLiteral("Five"));
        const QSharedPointer<CInvitation> six = invitation(6, QStringLiteral("Six"));
        QVERIFY(five && six);
        regServer()->setInvitationsForTesting({five, six});
        for (const QByteArray &query : {QByteArray(), QByteArray("sync=false")}) {
            const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaces"), query);
            QCOMPARE(reply.status, 200);
            const QVariantList list = reply.json.toList();
            QCOMPARE(list.size(), 5);
            for (int i = 0; i < 3; ++i)
                QVERIFY((list.at(i).toMap().value(QStringLiteral("id")).toUInt() & kSpacelistingInvitationBit) == 0);
            QSet<unsigned int> invitations;
            for (int i = 3; i < 5; ++i)
                invitations << list.at(i).toMap().value(QStringLiteral("id")).toUInt();
            QCOMPARE(invitations,
                (QSet<unsigned int> {kSpacelistingInvitationBit + 5, kSpacelistingInvitationBit + 6}));
        }
    }

    void syncWaitsForKeyRepository()
    {
        keyRepositoryPending();
        QVERIFY(addSpace(QStringLiteral("Docs")));
        SpacelistingRequestWatch watch;
        CRawHttpClient connection;
        QVERIFY(sendGetSpaces(&connection, "sync=true"));
        QVERIFY(SpacelistingRequestWatch::spinUntil([&] { return watch.waitSetUp(); }));
        QCoreApplication::processEvents();
        QCOMPARE(connection.receivedCount(), qint64(0));

        // The key repository's pass ends on a task thread.
        QThread *other = QThread::create([] { emit CKernel::sRegServer()->regRepoWorkDone(); });
        other->start();
        QVERIFY(other->wait(CRawHttpClient::kWaitMs));
        delete other;
        CRawHttpReply raw;
        QVERIFY(connection.readReply(&raw));
        QCOMPARE(raw.status, 200);
        bool ok = false;
        const QVariantList list = QtJson::parse(raw.body, ok).toList();
        QVERIFY(ok);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Docs"));
        QVERIFY(SpacelistingRequestWatch::spinUntil([&] { return watch.childrenGone(); }));
    }

    // Answered without a wait: a wrongly waiting request would keep the
    // reply back past the client's deadline (the wait's own is longer).
    void syncAnsweredAtOnce_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("disabled") << QStringLiteral("disabled");
        QTest::newRow("cannot run: synchronisation off") << QStringLiteral("sync off");
        QTest::newRow("cannot run: server offline") << QStringLiteral("offline");
        QTest::newRow("work done") << QStringLiteral("done");
    }

    void syncAnsweredAtOnce()
    {
        QFETCH(QString, state);
        keyRepositoryPending();
        if (state == QLatin1String("disabled")) {
            QVERIFY(regServer()->enabledRegRepo(false));
            QVERIFY(!regServer()->isRegRepoEnabled());
        } else if (state == QLatin1String("sync off")) {
            CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        } else if (state == QLatin1String("offline")) {
            CNetworkState::instance()->setRegServerState(CNetworkState::NS_Offline);
        } else {
            regServer()->setLastWorkTime(1700000000000ull);
        }
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_KeyRepository, 10 * CRawHttpClient::kWaitMs);
        QVERIFY(addSpace(QStringLiteral("Docs")));
        SpacelistingRequestWatch watch;
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaces"), "sync=true");
        QVERIFY(reply.received);
        QCOMPARE(reply.json.toList().size(), 1);
        QVERIFY(!watch.waitSetUp());
    }

    // At the deadline the list is answered as it stands, with a warning,
    // and the wait's objects are gone.
    void deadlineAnswersList()
    {
        keyRepositoryPending();
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_KeyRepository, 1);
        QVERIFY(addSpace(QStringLiteral("Docs")));
        CLogCapture log;
        SpacelistingRequestWatch watch;
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaces"), "sync=true");
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json.toList().size(), 1);
        QVERIFY(log.contains(QStringLiteral("Answered the Space list before the key repository's work was done")));
        QVERIFY(watch.sawChildren());
        QVERIFY(SpacelistingRequestWatch::spinUntil([&] { return watch.childrenGone(); }));
        // A late end of the work reaches no one.
        emit regServer()->regRepoWorkDone();
        QCoreApplication::processEvents();
    }

    void disconnectWhileWaiting()
    {
        keyRepositoryPending();
        QVERIFY(addSpace(QStringLiteral("Docs")));
        SpacelistingRequestWatch watch;
        {
            CRawHttpClient connection;
            QVERIFY(sendGetSpaces(&connection, "sync=true"));
            QVERIFY(SpacelistingRequestWatch::spinUntil([&] { return watch.waitSetUp(); }));
            connection.abort();
        }
        QVERIFY(SpacelistingRequestWatch::spinUntil([&] { return watch.responseGone() && watch.childrenGone(); }));
        emit regServer()->regRepoWorkDone();
        QCoreApplication::processEvents();
    }

    void getSpace_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("name");
        QTest::newRow("a Space") << QByteArray("id=@space") << 0 << QString() << QStringLiteral("Docs");
        QTest::newRow("an invitation") << QByteArray("id=2147483650") << 0 << QString() << QStringLiteral("Invited");
        QTest::newRow("id 0") << QByteArray("id=0") << 20 << QStringLiteral("Missing Parameter: 'id'") << QString();
        QTest::newRow("no id") << QByteArray() << 20 << QStringLiteral("Missing Parameter: 'id'") << QString();
        QTest::newRow("unknown Space") << QByteArray("id=999") << 40 << QStringLiteral("Unknown Space: 999")
                                       << QString();
        QTest::newRow("unknown invitation") << QByteArray("id=2147483651") << 40
                                            << QStringLiteral("Unknown Space: 2147483651") << QString();
    }

    void getSpace()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, error);
        QFETCH(QString, message);
        QFETCH(QString, name);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const QSharedPointer<CInvitation> two = invitation(2, QStringLiteral("Invited"));
        QVERIFY(two);
        regServer()->setInvitationsForTesting({two});
        query.replace("@space", QByteArray::number(space->getSpaceID()));
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpace"), query);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (error != 0) {
            QCOMPARE(reply.errorMessage(), message);
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("name")).toString(), name);
    }

    void invitationStatistics()
    {
        const QSharedPointer<CInvitation> two = invitation(
            2, QStringLiteral("Invited"), {{QStringLiteral("FileCount"), "12"}, {QStringLiteral("TotalSize"), "3456"}});
        QVERIFY(two);
        regServer()->setInvitationsForTesting({two});
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaceStatistics"), "id=2147483650");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{"totalFileCount", 12}, {"totalSize", 3456}}));
        const CApiTestReply unknown = m_Client->get(QStringLiteral("getSpaceStatistics"), "id=2147483653");
        QCOMPARE(unknown.error(), 40);
        QCOMPARE(unknown.errorMessage(), QStringLiteral("Unknown Space: 2147483653"));
    }

    void spaceStatistics_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("serverUrl");
        QTest::addColumn<QVariant>("idOnServer");
        QTest::newRow("Host Server, local API")
            << false << QStringLiteral("kmp://4711:secret@127.0.0.1:8443/srv/a") << QStringLiteral("http://127.0.0.1:8443/srv/a")
            << QVariant(QStringLiteral("4711"));
        QTest::newRow("Host Server, web API")
            << true << QStringLiteral("kmp://4711:secret@127.0.0.1:8443/srv/a") << QStringLiteral("http://127.0.0.1:8443/srv/a")
            << QVariant(QStringLiteral("4711"));
        QTest::newRow("WebDAV") << false << QStringLiteral("davs://dora:pa55@dav.example.org/remote.php/Team")
                                << QStringLiteral("https://dav.example.org/remote.php/Team") << QVariant();
    }

    // Counts from the database, recounted on the call; the URL without
    // user name and password.
    void spaceStatistics()
    {
        QFETCH(bool, web);
        QFETCH(QString, url);
        QFETCH(QString, serverUrl);
        QFETCH(QVariant, idOnServer);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), 0, url);
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID(), space->getSpaceRoot());
        CSpaceTreeOptions trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        QVERIFY(tree.file(QStringLiteral("/a.txt"), QByteArray(10, 'a')) != 0);
        QVERIFY(tree.file(QStringLiteral("/b.txt"), QByteArray(20, 'b')) != 0);
        QVERIFY(tree.file(QStringLiteral("/gone.txt"), QByteArray(7, 'g'), trashed) != 0);
        const QString query = QStringLiteral("id=%1").arg(space->getSpaceID());
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaceStatistics"), query.toUtf8(),
            web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        QCOMPARE(reply.status, 200);
        const QVariantMap map = reply.map();
        QCOMPARE(map.value(QStringLiteral("serverUrl")).toString(), serverUrl);
        QVERIFY(!reply.body.contains("secret") && !reply.body.contains("pa55"));
        QCOMPARE(map.contains(QStringLiteral("idOnServer")), true);
        QCOMPARE(map.value(QStringLiteral("idOnServer")), idOnServer);
        QCOMPARE(map.value(QStringLiteral("trashedFileCount")).toULongLong(), 1ull);
        QCOMPARE(map.value(QStringLiteral("trashedSize")).toULongLong(), 7ull);
        QVERIFY(map.value(QStringLiteral("totalFileCount")).toULongLong() >= 2);
        QCOMPARE(map.value(QStringLiteral("depotUsed")).toULongLong(), 0ull);
        QCOMPARE(map.value(QStringLiteral("depotLimit")).toULongLong(), 0ull);
        QCOMPARE(map.contains(QStringLiteral("localFileCount")), !web);
        QCOMPARE(map.contains(QStringLiteral("localSize")), !web);
        const QStringList keys {"depotLimit", "depotUsed", "idOnServer", "pointInTimeSnapshotCount",
            "pointInTimeSnapshotSize", "serverUrl", "totalFileCount", "totalSize", "trashedFileCount",
            "trashedSize"};
        QStringList expected = keys;
        if (!web)
            expected << QStringLiteral("localFileCount") << QStringLiteral("localSize");
        expected.sort();
        QCOMPARE(map.keys(), expected);

        // A later call counts again.
        QVERIFY(tree.file(QStringLiteral("/gone2.txt"), QByteArray(5, 'h'), trashed) != 0);
        const QVariantMap again = m_Client->get(QStringLiteral("getSpaceStatistics"), query.toUtf8()).map();
        QCOMPARE(again.value(QStringLiteral("trashedFileCount")).toULongLong(), 2ull);
        QCOMPARE(again.value(QStringLiteral("trashedSize")).toULongLong(), 12ull);
    }

    void spaceListLeavesOutInactive()
    {
        const QSharedPointer<CSpace> active = addSpace(QStringLiteral("Active"));
        const QSharedPointer<CSpace> off = addSpace(QStringLiteral("Off"));
        QVERIFY(active && off);
        off->setTransferEnabled(false);
        CSpaceFixture::SpaceOptions archived;
        archived.name = QStringLiteral("Archived");
        archived.phase = CSpace::P_ARCHIVED;
        const QSharedPointer<CSpace> inactive = m_Fixture->addSpace(archived);
        QVERIFY(inactive);
        inactive->setTransferEnabled(true);
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpaceList"));
        QCOMPARE(reply.status, 200);
        const QVariantList list = reply.json.toList();
        QCOMPARE(list.size(), 1);
        const QVariantMap entry = list.first().toMap();
        QCOMPARE(entry.value(QStringLiteral("id")).toUInt(), active->getSpaceID());
        QCOMPARE(entry.value(QStringLiteral("spaceRoot")).toString(), active->getSpaceRoot().toNative(false));
        QCOMPARE(entry.keys(), (QStringList {QStringLiteral("id"), QStringLiteral("spaceRoot")}));
        // Not offered on the web API.
        QVERIFY(m_Client->get(QStringLiteral("getSpaceList"), QByteArray(), CApiTestClient::WebRoot).error() != 0);
    }
};

KM_TEST_MAIN(TestSpaceListing)
#include "tst_spacelisting.moc"
