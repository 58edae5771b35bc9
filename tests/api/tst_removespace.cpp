#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/InvitationTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

QString removespaceOptional(const COptional<bool> &value)
{
    if (!value.isSet())
        return QStringLiteral("unset");
    return value.get() ? QStringLiteral("true") : QStringLiteral("false");
}

// Records the restore a request hands on, in place of the space manager.
class RemovespaceRestoreRecorder
{
public:
    RemovespaceRestoreRecorder()
    {
        CJsonApi::setJoinSpaceForTesting([this](CJsonApi::JoinSpaceCall &call) {
            calls << QStringLiteral("%1 %2 name=%3 path=%4 backup=%5 fs=%6 mount=%7 full=%8 snapshot=%9")
                         .arg(call.invitation ? QStringLiteral("accept") : QStringLiteral("restore"))
                         .arg(call.id)
                         .arg(call.name, call.path.absolutePathAndName(false, false),
                             call.backupPath.absolutePathAndName(false, false), removespaceOptional(call.fileSystem),
                             removespaceOptional(call.mountVirtual))
                         .arg(int(call.fullRestore))
                         .arg(call.snapshotID);
            return true;
        });
    }
    ~RemovespaceRestoreRecorder() { CJsonApi::setJoinSpaceForTesting(CJsonApi::JoinSpaceHook()); }
    Q_DISABLE_COPY(RemovespaceRestoreRecorder)

    QStringList calls;
};

} // namespace

// deleteSpace, setSpacePath and setSpaceSyncEnabled over loopback with a
// real "api" session on the Space test fixture: the operation each request
// starts (read back from the Space's phase, folder and switch), and the
// requests refused before anything changes.
class TestRemoveSpace : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    QTemporaryDir m_T;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    QSharedPointer<CSpace> m_Space;

    static CRegServer *regServer() { return CKernel::sRegServer(); }
    QString t() const { return QDir::cleanPath(m_T.path()); }

    QSharedPointer<CSpace> addSpace(quint32 rights, bool owner)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.flags = CSpace::SF_OfflineAvailable;
        options.localRights = rights;
        options.localOwner = owner;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(m_T.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Space = addSpace(0x7FF, true);
        QVERIFY(m_Space);
        regServer()->setInvitationsForTesting({});
        regServer()->takeCallsForTesting();
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Client.reset();
        regServer()->setInvitationsForTesting({});
        m_Space.clear();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Fixture.reset();
    }

    // ---- deleteSpace ----------------------------------------------------------

    // The operation each combination starts, read back from the phase it
    // chose; "delInFs" rides along to each.
    void deleteSpaceTable_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QVariantMap>("flags");
        QTest::addColumn<int>("phase");

        auto row = [](const char *name, const QVariantMap &flags, CSpace::Phase phase) {
            QTest::newRow(name) << false << flags << int(phase);
        };
        // Deleted on the server and then here.
        row("server and database", {{"delOnServer", true}, {"delInDB", true}}, CSpace::P_DELETE_SERVER);
        row("server and database, folder too", {{"delOnServer", true}, {"delInDB", true}, {"delInFs", true}},
            CSpace::P_DELETE_SERVER_DELINFS);
        // Left, after the check of the right to delete finally.
        row("server only", {{"delOnServer", true}}, CSpace::P_USER_LEAVING_ARC);
        row("server only, folder too", {{"delOnServer", true}, {"delInFs", true}}, CSpace::P_USER_LEAVING_ARC_DELINFS);
        // Deleted here only; the user stays a member.
        row("database only", {{"delInDB", true}}, CSpace::P_USER_LEFT_DELETE);
        row("database only, folder too", {{"delInDB", true}, {"delInFs", true}}, CSpace::P_USER_LEFT_DELETE_DELINFS);
        // Left, the folder kept.
        row("only the ID", QVariantMap(), CSpace::P_USER_LEAVING_ARC);
        row("only the folder", {{"delInFs", true}}, CSpace::P_USER_LEAVING_ARC_DELINFS);
        // The web API deletes the Space here with its folder, whatever is asked.
        QTest::newRow("web API, only the ID") << true << QVariantMap() << int(CSpace::P_USER_LEFT_DELETE_DELINFS);
        QTest::newRow("web API, flags ignored")
            << true << QVariantMap {{"delInDB", false}, {"delInFs", false}} << int(CSpace::P_USER_LEFT_DELETE_DELINFS);
        QTest::newRow("web API, on the server")
            << true << QVariantMap {{"delOnServer", true}} << int(CSpace::P_DELETE_SERVER_DELINFS);
    }

    void deleteSpaceTable()
    {
        QFETCH(bool, web);
        QFETCH(QVariantMap, flags);
        QFETCH(int, phase);
        flags.insert(QStringLiteral("id"), m_Space->getSpaceID());
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("deleteSpace"), flags, web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(int(m_Space->getPhase()), phase);
    }

    // "delOnServer" needs the right to delete the Space finally, also when
    // it only leaves.
    void deleteOnServerWithoutTheRight_data()
    {
        QTest::addColumn<bool>("delInDB");
        QTest::newRow("delete on the server") << true;
        QTest::newRow("leave") << false;
    }

    void deleteOnServerWithoutTheRight()
    {
        QFETCH(bool, delInDB);
        const QSharedPointer<CSpace> member = addSpace(0x541, false);
        QVERIFY(member);
        const CSpace::Phase phase = member->getPhase();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("deleteSpace"),
            QVariantMap {{"id", member->getSpaceID()}, {"delOnServer", true}, {"delInDB", delInDB}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 30);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Insufficient rights"));
        QCOMPARE(member->getPhase(), phase);
    }

    // An ID with the top bit rejects the invitation; the flags play no part.
    void deleteRejectsAnInvitation()
    {
        QSharedPointer<CInvitation> inv = InvitationTestUtil::invitation(
            QStringLiteral("km2://5001:pw@127.0.0.1:8080/space"), QString::fromLatin1(QByteArray(32, 'k').toBase64()),
            QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QStringLiteral("REMOVESPACE5")},
                {QStringLiteral("SpaceName"), QStringLiteral("Invited")}},
            5);
        QVERIFY(inv);
        regServer()->setInvitationsForTesting({inv});
        const CSpace::Phase phase = m_Space->getPhase();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("deleteSpace"),
            QVariantMap {{"id", 0x80000005u}, {"delOnServer", true}, {"delInDB", true}, {"delInFs", true}});
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!regServer()->getInvitationByID(5));
        QVERIFY(regServer()->takeCallsForTesting().contains(QStringLiteral("removeInvitation 5 0")));
        QCOMPARE(m_Space->getPhase(), phase);

        // Gone now: nothing to reject.
        const CApiTestReply again
            = m_Client->postJson(QStringLiteral("deleteSpace"), QVariantMap {{"id", 0x80000005u}});
        QVERIFY(again.received);
        QCOMPARE(again.map(), (QVariantMap {{"result", false}}));
    }

    // An unknown Space is no error here: the operation reports false.
    void deleteUnknownSpace_data()
    {
        QTest::addColumn<QVariantMap>("flags");
        QTest::newRow("leave") << QVariantMap();
        QTest::newRow("delete here") << QVariantMap {{"delInDB", true}};
    }

    void deleteUnknownSpace()
    {
        QFETCH(QVariantMap, flags);
        flags.insert(QStringLiteral("id"), 99);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("deleteSpace"), flags);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}}));
    }

    // A Space whose deletion has ended is gone: a repeat answers as for an
    // unknown Space and sets nothing going again.
    void deleteAlreadyDeletedSpace_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QVariantMap>("flags");
        QTest::newRow("leave") << false << QVariantMap();
        QTest::newRow("delete here") << false << QVariantMap {{"delInDB", true}, {"delInFs", true}};
        QTest::newRow("web API") << true << QVariantMap();
        QTest::newRow("server and database") << false << QVariantMap {{"delOnServer", true}, {"delInDB", true}};
    }

    void deleteAlreadyDeletedSpace()
    {
        QFETCH(bool, web);
        QFETCH(QVariantMap, flags);
        const quint32 id = m_Space->getSpaceID();
        // The end of a deletion, as the phase task closes it.
        QVERIFY(CKernel::sSpaceManager()->deleteSpace(id, false, false, true, false));
        QCOMPARE(m_Space->getPhase(), CSpace::P_DELETED);
        regServer()->takeCallsForTesting();

        flags.insert(QStringLiteral("id"), id);
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("deleteSpace"), flags, web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}}));
        QCOMPARE(m_Space->getPhase(), CSpace::P_DELETED);
        QCOMPARE(regServer()->takeCallsForTesting(), QStringList());
    }

    // A deletion requested and not carried out yet: the repeat answers true
    // and changes nothing.
    void deleteRequestedTwice_data()
    {
        QTest::addColumn<QVariantMap>("flags");
        QTest::addColumn<int>("phase");
        QTest::newRow("server and database")
            << QVariantMap {{"delOnServer", true}, {"delInDB", true}} << int(CSpace::P_DELETE_SERVER);
        QTest::newRow("database only") << QVariantMap {{"delInDB", true}} << int(CSpace::P_USER_LEFT_DELETE);
    }

    void deleteRequestedTwice()
    {
        QFETCH(QVariantMap, flags);
        QFETCH(int, phase);
        flags.insert(QStringLiteral("id"), m_Space->getSpaceID());
        for (int round = 0; round < 2; ++round) {
            const CApiTestReply reply = m_Client->postJson(QStringLiteral("deleteSpace"), flags);
            QVERIFY(reply.received);
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
            QCOMPARE(int(m_Space->getPhase()), phase);
        }
    }

    // ---- setSpacePath -----------------------------------------------------------

    // A Space whose folder has gone gets the new one, and nothing else.
    void setSpacePathRelinks()
    {
        RemovespaceRestoreRecorder recorder;
        QVERIFY(m_Space->setSpaceError(CSpace::E_PathNotFound, false));
        const QString folder = t() + QStringLiteral("/Found/Docs");
        QVERIFY(QDir().mkpath(folder));
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("setSpacePath"), QVariantMap {{"id", m_Space->getSpaceID()}, {"path", folder}});
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(m_Space->getSpaceRoot().absolutePathAndName(false, false), folder);
        QVERIFY(recorder.calls.isEmpty());
    }

    // A healthy Space moves by a restore into the new folder, taking the
    // files of its current folder.
    void setSpacePathRestores()
    {
        RemovespaceRestoreRecorder recorder;
        const QString oldRoot = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setSpacePath"),
            QVariantMap {{"id", m_Space->getSpaceID()}, {"path", t() + QStringLiteral("/data/Team")}});
        QVERIFY(reply.received);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.map().value(QStringLiteral("space")).toMap().value(QStringLiteral("id")).toUInt(),
            m_Space->getSpaceID());
        QCOMPARE(recorder.calls,
            QStringList {QStringLiteral("restore %1 name=Team path=%2/data backup=%3 fs=unset mount=unset full=0 "
                                        "snapshot=0")
                             .arg(m_Space->getSpaceID())
                             .arg(t(), oldRoot)});
    }

    // Folders neither a relink (a Space whose folder has gone) nor a
    // restore (a healthy Space) takes: the relink is refused here with the
    // validator's text, the restore by the engine's own check; nothing
    // changes. (Rows of the API security table.)
    void setSpacePathRefusedFolders_data()
    {
        QTest::addColumn<bool>("relink");
        QTest::addColumn<QString>("folder");
        QTest::newRow("relink: missing folder") << true << "@T/Missing";
        QTest::newRow("relink: data folder") << true << "@data";
        QTest::newRow("relink: home folder") << true << "@home";
        QTest::newRow("relink: inside another Space") << true << "@other/inner";
        QTest::newRow("restore: data folder") << false << "@data/Team";
        QTest::newRow("restore: home folder") << false << "@home/Team";
        QTest::newRow("restore: inside another Space") << false << "@other/inner/Team";
        QTest::newRow("restore: another Space's folder") << false << "@other";
    }

    void setSpacePathRefusedFolders()
    {
        QFETCH(bool, relink);
        QFETCH(QString, folder);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other");
        const QSharedPointer<CSpace> other = m_Fixture->addSpace(options);
        QVERIFY(other);
        const QString otherRoot = other->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QDir().mkpath(otherRoot + QStringLiteral("/inner")));
        folder.replace(QStringLiteral("@data"), m_Fixture->dataPath().absolutePathAndName(false, false))
            .replace(QStringLiteral("@home"), m_Fixture->homePath().absolutePathAndName(false, false))
            .replace(QStringLiteral("@other"), otherRoot)
            .replace(QStringLiteral("@T"), t());
        if (relink)
            QVERIFY(m_Space->setSpaceError(CSpace::E_PathNotFound, false));

        const QString root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        const CSpace::Phase phase = m_Space->getPhase();
        const int rows = CDBFixture::count(QStringLiteral("tbl_space"));
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("setSpacePath"), QVariantMap {{"id", m_Space->getSpaceID()}, {"path", folder}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 21);
        const QString prefix = relink ? QStringLiteral("Invalid path: '") : QStringLiteral("'");
        QVERIFY2(reply.errorMessage().startsWith(prefix + QDir::cleanPath(folder)), qPrintable(reply.errorMessage()));
        QCOMPARE(m_Space->getSpaceRoot().absolutePathAndName(false, false), root);
        QCOMPARE(m_Space->getPhase(), phase);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space")), rows);
    }

    void setSpacePathRefused_data()
    {
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("no ID") << QVariantMap {{"path", "/x/Team"}} << 20 << QStringLiteral("Missing Parameter: 'id'");
        QTest::newRow("unknown Space") << QVariantMap {{"id", 99}, {"path", "/x/Team"}} << 40
                                       << QStringLiteral("Unknown Space: 99");
        QTest::newRow("relative path") << QVariantMap {{"id", "@id"}, {"path", "data/Team"}} << 20
                                       << QStringLiteral("Invalid parameters");
    }

    void setSpacePathRefused()
    {
        QFETCH(QVariantMap, body);
        QFETCH(int, error);
        QFETCH(QString, message);
        if (body.value(QStringLiteral("id")) == QVariant(QStringLiteral("@id")))
            body.insert(QStringLiteral("id"), m_Space->getSpaceID());
        RemovespaceRestoreRecorder recorder;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setSpacePath"), body);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        QCOMPARE(reply.errorMessage(), message);
        QVERIFY(recorder.calls.isEmpty());
    }

    // ---- setSpaceSyncEnabled ----------------------------------------------------

    void setSpaceSyncEnabled_data()
    {
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("without \"enabled\" switches off") << QVariantMap() << false;
        QTest::newRow("off") << QVariantMap {{"enabled", false}} << false;
        QTest::newRow("on") << QVariantMap {{"enabled", true}} << true;
    }

    void setSpaceSyncEnabled()
    {
        QFETCH(QVariantMap, body);
        QFETCH(bool, enabled);
        QVERIFY(m_Space->setTransferStateInDB(!enabled));
        QCOMPARE(m_Space->getTransferEnabled(false), !enabled);
        body.insert(QStringLiteral("id"), m_Space->getSpaceID());
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setSpaceSyncEnabled"), body);
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(m_Space->getTransferEnabled(false), enabled);
    }

    void setSpaceSyncEnabledRefused_data()
    {
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("no ID") << QVariantMap {{"enabled", true}} << 20 << QStringLiteral("Missing Parameter: 'id'");
        QTest::newRow("unknown Space") << QVariantMap {{"id", 99}, {"enabled", true}} << 40
                                       << QStringLiteral("Unknown Space: 99");
    }

    void setSpaceSyncEnabledRefused()
    {
        QFETCH(QVariantMap, body);
        QFETCH(int, error);
        QFETCH(QString, message);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setSpaceSyncEnabled"), body);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        QCOMPARE(reply.errorMessage(), message);
    }
};

KM_TEST_MAIN(TestRemoveSpace)
#include "tst_removespace.moc"
