/*
 * Runs the task that sends queued messages against a local double of the registration server, and
 * checks what leaves the queue, in which order, and when the task wants to run next. A test puts
 * rows into tbl_regservermessage through the queue helpers and performs the task once on its own
 * thread. It then compares three traces: the rows left over, the activities in tbl_log and the
 * look-ups in the double's journal. The double and the home directory last for the whole class,
 * while init() builds the clock, the task manager and the Space fixture anew for each test.
 */
#include <memory>

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InvitationSenderTask.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RejectMessage.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/HVPG.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// One name is used for the double, for its section in the server list and inside the queued
// messages; they must agree or a message would not lead to the double.
const char *const s_SenderTaskServer = "reg.example";
const char *const s_SenderTaskAuthCode = "auth-sendertask-42";
// Stands both in the registration and in the double's device entry, and starts the ID of the
// device's key ("42::" and the own server's name).
const quint64 s_SenderTaskDevice = 42;

// Callback for the key imports and the encryption; its answer is constant, so their outcome never
// depends on it.
bool senderTaskGoOn()
{
    return true;
}

// One run on the calling thread, as a task thread performs it.
void senderTaskRunOnce(CTask &task)
{
    // The order is fixed: prepare, enter, perform, exit. No scheduler takes part, so a run happens
    // even if the task is not scheduled or not runnable.
    task.prepareTask();
    // Kept in a named variable so that it lives until the function returns; an unnamed temporary
    // would be gone before performTask() starts.
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

// A sender whose runnable check always passes, so that a run reaches the
// reachability check behind it.
class CSenderTaskAlwaysRunnable : public CInvitationSenderTask
{
public:
    explicit CSenderTaskAlwaysRunnable(CRegServer *owner)
        : CInvitationSenderTask(owner)
    {
    }
    // Both arguments are ignored; the network state alone then decides how far a run gets.
    bool isRunnable(bool, bool) const override { return true; }
};

} // namespace

// Besides its members the class works on process-wide state: the network state, the switch that
// lets tasks start and the transport for device messages. A test that changes one of these relies
// on init() and cleanup() to put it back.
class TestSenderTask : public QObject
{
    Q_OBJECT

private:
    // HOME points here for the whole class. As the first member it is destroyed last, after the
    // objects that may still have files in it.
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fix;
    CRegServerDouble m_Reg;
    // Not reset in init(), and shared by queueReject() and queueChangeServer(), so names and
    // global Space IDs do not repeat from one test to the next.
    int m_Serial = 0;

    CRegServer *regServer() const { return CKernel::sRegServer(); }
    // Asked for at each call and not stored, so the class keeps no task pointer from one test to
    // the next.
    CInvitationSenderTask *task() const { return regServer()->invitationSenderTask(); }

    // The double as "reg.example" in the server list, its key installed,
    // and this device known there as a device of the own server.
    void setUpRegServer()
    {
        QVERIFY2(m_Reg.reset(), qPrintable(m_Reg.lastError()));
        const QString server = QLatin1String(s_SenderTaskServer);
        // The section name is the server's name, and the URL is the double's current base URL. The
        // text is parsed from memory; the bracketed path is just a label.
        CIniFile list(("[" + server + "]\nreg-server-url=" + m_Reg.baseUrl() + "\n").toUtf8(),
            CPath(QStringLiteral("[Reg Server List]")), true, false);
        QVERIFY(regServer()->loadRegServerListFromIniFile(list, server, true));
        regServer()->setSentPublicKey(server, true);
        // Must equal the "authcode" of the device entry given to the double below.
        regServer()->setAuthenticationCode(QLatin1String(s_SenderTaskAuthCode));
        HVPG hvpg;
        // Both public keys of the double go under this one ID, here "regserver::reg.example".
        const QString serverKeyID = QStringLiteral("regserver::") + server;
        QVERIFY(hvpg.importKey(&senderTaskGoOn, serverKeyID, m_Reg.publicKey().toUtf8()));
        QVERIFY(hvpg.importKey(&senderTaskGoOn, serverKeyID, m_Reg.publicKey2().toUtf8()));
        QString publicKey;
        QString publicKey2;
        // Makes the device's own keys and fills both public halves, which the double needs in the
        // next step.
        QVERIFY(CRegRequestFixture::makeKey(
            QStringLiteral("%1::%2").arg(s_SenderTaskDevice).arg(regServer()->getRegServerName()), publicKey,
            publicKey2));
        // The double's view of this device: ID, home server, code and keys repeat what was set on
        // the client side above. A difference in one of them would make the two sides disagree
        // about who is calling.
        QVERIFY2(m_Reg.addDevice({{"id", s_SenderTaskDevice}, {"home", regServer()->getRegServerName()},
                     {"authcode", QLatin1String(s_SenderTaskAuthCode)}, {"publickey", publicKey},
                     {"publickey2", publicKey2}}),
            qPrintable(m_Reg.lastError()));
        // Comes last, because refused() reads the whole journal and may find only what the test
        // itself caused.
        QVERIFY(m_Reg.clearJournal());
    }

    // Writes the message into the queue as the service does, without its
    // checks: the row's ID.
    quint32 queue(CRegServerMessage &message)
    {
        // The bytes are made by the message's own serializer and the local crypter, so the task
        // reads back a genuine row.
        CEncryptedXMLWriter writer;
        message.serialize(writer);
        QByteArray bytes;
        CLocalCrypter crypter;
        if (!writer.writeEncrypted(&senderTaskGoOn, bytes, crypter))
            return 0;
        // Space ID and type are handed over beside the encrypted bytes. That is why a test can
        // call queueBytes() directly with a type and content that do not fit together.
        return queueBytes(message.getSpaceID(), message.getMessageType(), bytes);
    }

    quint32 queueBytes(quint32 spaceID, CRegServerMessage::MessageType type, const QByteArray &bytes)
    {
        CDBAPI db;
        if (!db.insertRegServerMessage(regServer()->getRegistrationID(), spaceID, type, bytes))
            return 0;
        // The insert reports only success, so the new ID is read back: rows() sorts ascending and
        // the newest row is the last. With rows 4 and 5 present, the new one is 6. 0 means failure
        // here and in all queue helpers.
        const QList<quint32> ids = rows();
        return ids.isEmpty() ? 0 : ids.last();
    }

    quint32 queueReject(const QString &inviter)
    {
        CRejectMessage message;
        message.rejectUserName = inviter;
        message.rejectRegServerName = QLatin1String(s_SenderTaskServer);
        message.rejectSpaceName = QStringLiteral("Declined");
        // Gives each refusal its own global Space ID, such as GLOBAL-DECLINED-1 and then
        // GLOBAL-DECLINED-2.
        message.rejectGlobalSpaceID = QByteArray("GLOBAL-DECLINED-") + QByteArray::number(++m_Serial);
        return queue(message);
    }

    quint32 queueInvitation(quint32 spaceID)
    {
        // The Space ID is taken as given, without looking the Space up; tests use this to queue
        // invitations for Space 0 or for a Space that does not exist.
        CInvitationMessage message(spaceID, 0);
        message.invUserName = QStringLiteral("ivy");
        message.invRegServerName = QLatin1String(s_SenderTaskServer);
        message.invUserRights = CRightMap::ERightFlags(0x541);
        // A constant time, independent of the fake clock.
        message.invInviteTime = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        return queue(message);
    }

    // A change-server notice to a member of a Space of this device.
    quint32 queueChangeServer()
    {
        // The Space and its member must really exist, as the notice refers to both. If either
        // cannot be created the helper returns 0 and queues nothing.
        const QSharedPointer<CSpace> space = m_Fix->addSpace(QStringLiteral("Served%1").arg(++m_Serial));
        if (!space)
            return 0;
        CSpaceFixture::MemberOptions member;
        member.userName = QStringLiteral("member%1").arg(m_Serial);
        member.regServerName = QLatin1String(s_SenderTaskServer);
        const CSpaceFixture::Member added = m_Fix->addMember(space->getSpaceID(), member);
        if (added.addressID == 0)
            return 0;
        // The message itself carries Space ID 0. Its Space is named only through globalSpaceIds,
        // its receiver through the address ID of the member just added.
        CChangeServerMessage message(0, 0);
        message.svrServerGlobalID = QStringLiteral("SERVER-1");
        message.svrAddressID = added.addressID;
        message.srvUrl = QStringLiteral("kmp://127.0.0.1:8443/");
        message.globalSpaceIds = QStringList {QString::fromLatin1(space->getGlobalSpaceID())};
        return queue(message);
    }

    static QList<quint32> rows()
    {
        QList<quint32> ids;
        CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_regservermessage ORDER BY ID"));
        // A failed query gives the same empty list as an empty table.
        if (!query.execute())
            return ids;
        while (query.next())
            ids.append(query.value(0).toUInt());
        return ids;
    }

    // The kinds of finished messages in the order their activities were
    // written: "reject" and "server" (sent or not).
    static QStringList finished()
    {
        QStringList kinds;
        // Ordered by ID, so the list shows the order of writing across all runs of a test, not
        // just the last one.
        CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Type FROM tbl_log WHERE Type IN (%1, %2, %3) ORDER BY ID")
                                               .arg(int(CDBLogType::LT_InvitationDeclined))
                                               .arg(int(CDBLogType::LT_ServerAccessSent))
                                               .arg(int(CDBLogType::LT_ServerAccessFailedToSend)));
        if (!query.execute())
            return kinds;
        // The query lets three types through and two of them belong to the change-server notice,
        // so whatever is not a declined invitation is "server".
        while (query.next())
            kinds.append(query.value(0).toInt() == int(CDBLogType::LT_InvitationDeclined) ? QStringLiteral("reject")
                                                                                           : QStringLiteral("server"));
        return kinds;
    }

    // The inviters the refusals went to, in order (the device look-ups the
    // double received).
    QStringList refused()
    {
        QStringList names;
        for (const QVariant &entry : m_Reg.journal()) {
            const QVariantMap map = entry.toMap();
            // Other commands in the journal are passed over; each look-up contributes one name.
            if (map.value(QStringLiteral("command")).toString() != QLatin1String("getdeviceid"))
                continue;
            const QString request = map.value(QStringLiteral("request")).toString();
            // Cuts out the text between the tags. For "<username>first</username>" at position 0,
            // from is 10, the closing tag starts at 15, and mid(10, 5) gives "first".
            const int from = request.indexOf(QLatin1String("<username>")) + int(qstrlen("<username>"));
            names.append(request.mid(from, request.indexOf(QLatin1String("</username>")) - from));
        }
        return names;
    }

    // The delay of the task's next run from the fake clock's now: 0 as soon
    // as possible, -1 not scheduled.
    qint64 nextRun(CTask *which)
    {
        const CScheduleInfo info = which->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        // An execution time of 0 is a marker, not a time, and must be caught before the
        // subtraction below.
        if (info.getExecTime() == 0)
            return 0;
        // Turns the absolute time into a delay. A task due at now + 30000 gives 30000, provided
        // the clock has not been advanced since it was scheduled.
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Set before the double starts and before init() creates the first fixture, so that they
        // already see the temporary home.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        // Has to be in place before init() creates and imports keys.
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        CNetworkState::instance();
        // Started once for all tests; setUpRegServer() only resets it.
        QVERIFY2(m_Reg.start(QLatin1String(s_SenderTaskServer)), qPrintable(m_Reg.lastError()));
    }

    void cleanupTestCase() { m_Reg.stop(); }

    void init()
    {
        // Member notices answer as a delivered send: the refusals counted here
        // are the queue's own.
        CRegServer::setDeviceMessageTransportForTesting(
            [](const CRegServer::DeviceMessageRequest &) { return CRegResult::Success; });
        // Created first and released last in cleanup(), so the task manager and the fixture live
        // entirely within the clock's lifetime. cleanup() left the pointer empty, so no older
        // clock is around while the new one is constructed.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        // Nothing is scheduled while the state is put back.
        CTask::setTasksMayStart(false);
        m_Fix.reset(new CSpaceFixture);
        QVERIFY(m_Fix->isValid());
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        regServer()->setRegServerDeviceID(s_SenderTaskDevice);
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        setUpRegServer();
        resetTaskGates();
        // The steps above may have scheduled the task. Without this, a test expecting -1 from
        // nextRun() could see a leftover schedule.
        task()->unschedule();
        // Checked again at the end because the server list, the keys and the device were changed
        // after the status was set.
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        // The tests compare the complete row list, so they need to start from an empty table.
        QVERIFY(rows().isEmpty());
    }

    void cleanup()
    {
        // Done while the task manager still exists, which is released a few lines below.
        task()->unschedule();
        // Also covers a test that switched it off and then ended early at a failed check.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Tasks.reset();
        m_Fix.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
        CRegServer::setDeviceMessageTransportForTesting(nullptr);
    }

    void emptyQueueIsNotRescheduled()
    {
        senderTaskRunOnce(*task());
        // The baseline for the other tests: a run that finds nothing asks for no further one.
        QCOMPARE(nextRun(task()), qint64(-1));
        QVERIFY(refused().isEmpty());
    }

    // Sent in queue order, each row removed, and one more run at once for
    // the rows queued meanwhile.
    void messagesSentInQueueOrder()
    {
        QVERIFY(queueReject(QStringLiteral("first")) != 0);
        QVERIFY(queueReject(QStringLiteral("second")) != 0);
        QVERIFY(queueReject(QStringLiteral("third")) != 0);
        CLogCapture log;
        senderTaskRunOnce(*task());
        // The journal proves that the double was really asked; the activities checked next prove
        // that the sends were also recorded on this side.
        QCOMPARE(refused(), (QStringList {"first", "second", "third"}));
        QCOMPARE(finished(), (QStringList {"reject", "reject", "reject"}));
        QVERIFY(rows().isEmpty());
        QCOMPARE(nextRun(task()), qint64(0));
    }

    // The invitation waits for its Space's owner while the notices behind
    // it go; once nothing else is sent the task comes back after 30 s.
    void invitationWithoutOwnerWaits()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Ownerless");
        // Without a local owner the Space reports owner 0, which is checked below, as the whole
        // test depends on it.
        options.localOwner = false;
        const QSharedPointer<CSpace> ownerless = m_Fix->addSpace(options);
        QVERIFY(ownerless);
        QCOMPARE(ownerless->getSpaceOwner(), 0u);
        // Queued first on purpose: were the task to stop at a waiting message, the two behind it
        // would not go out.
        const quint32 invitation = queueInvitation(ownerless->getSpaceID());
        QVERIFY(invitation != 0);
        QVERIFY(queueChangeServer() != 0);
        QVERIFY(queueReject(QStringLiteral("inviter")) != 0);

        senderTaskRunOnce(*task());
        QCOMPARE(finished(), (QStringList {"server", "reject"}));
        QCOMPARE(refused(), QStringList {"inviter"});
        QCOMPARE(rows(), QList<quint32> {invitation});
        // The successful sends ask for one more run at once.
        QCOMPARE(nextRun(task()), qint64(0));

        // Runs directly, with no change to the clock. Now only the invitation is left, nothing is
        // sent, and the count of finished messages stays at 2.
        senderTaskRunOnce(*task());
        QCOMPARE(rows(), QList<quint32> {invitation});
        QCOMPARE(finished().size(), 2);
        QCOMPARE(nextRun(task()), qint64(30000));
    }

    void unreachableServerSendsNothing()
    {
        QVERIFY(queueReject(QStringLiteral("waiting")) != 0);
        // A separate task object, as the kernel's own one would apply its real runnable check and
        // might end the run before the server state is looked at.
        std::unique_ptr<CSenderTaskAlwaysRunnable, CTaskDeleter> sender(new CSenderTaskAlwaysRunnable(regServer()));
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Offline);
        senderTaskRunOnce(*sender);
        // Put back before the checks, so that a failing check cannot leave the state offline.
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        QVERIFY(refused().isEmpty());
        QCOMPARE(rows().size(), 1);
        // Unlike a run over an empty queue, this one comes back by itself, after 10 s.
        QCOMPARE(nextRun(sender.get()), qint64(10000));
        // The task is taken off the schedule before the pointer deletes it at the end of the
        // scope.
        sender->unschedule();
    }

    // A failed send ends the run; 5 min later the failed message goes
    // first.
    void failedSendRetriedFirst()
    {
        QVERIFY(queueReject(QStringLiteral("before")) != 0);
        // Sits between two refusals, so the test sees both what was sent before the failure and
        // what was held back after it.
        const quint32 failing = queueChangeServer();
        QVERIFY(failing != 0);
        const quint32 behind = queueReject(QStringLiteral("behind"));
        QVERIFY(behind != 0);
        // The notice's activity cannot be written: its send fails.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER senderTaskBlock BEFORE INSERT ON tbl_log WHEN NEW.Type IN "
                                                 "(%1, %2) BEGIN SELECT RAISE(ABORT, 'blocked'); END")
                                      .arg(int(CDBLogType::LT_ServerAccessSent))
                                      .arg(int(CDBLogType::LT_ServerAccessFailedToSend)))
                    .execute());
        senderTaskRunOnce(*task());
        QCOMPARE(refused(), QStringList {"before"});
        QCOMPARE(rows(), (QList<quint32> {failing, behind}));
        // "before" was sent in this run, yet the failure decides the delay: 5 min, not an
        // immediate run.
        QCOMPARE(nextRun(task()), qint64(300000));

        // With the trigger gone the same row can go through; nothing else about the message
        // changes.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER senderTaskBlock")).execute());
        task()->unschedule();
        // Moves the clock by exactly the delay checked above, so the failed message is due again.
        m_Clock->advance(300000);
        senderTaskRunOnce(*task());
        // Covers both runs: the first entry comes from the first run, the notice and "behind" from
        // the second.
        QCOMPARE(finished(), (QStringList {"reject", "server", "reject"}));
        QCOMPARE(refused(), (QStringList {"before", "behind"}));
        QVERIFY(rows().isEmpty());
    }

    // Invitations that can never be sent go even in a run that may send
    // nothing.
    void impossibleInvitationsRemovedWhileNotRunnable()
    {
        const QSharedPointer<CSpace> deleted = m_Fix->addSpace(QStringLiteral("Deleted"));
        QVERIFY(deleted);
        // Lies 1000 above the ID of the Space just added, so no Space has it. The added Space
        // itself stays in place.
        const quint32 missingID = deleted->getSpaceID() + 1000;
        QVERIFY(queueInvitation(missingID) != 0);
        // The second kind of impossible invitation: one that names no Space at all.
        QVERIFY(queueInvitation(0) != 0);
        const quint32 kept = queueReject(QStringLiteral("kept"));
        QVERIFY(kept != 0);
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        // Confirms the precondition. The run below still takes place because senderTaskRunOnce()
        // performs the task without asking.
        QVERIFY(!task()->isRunnable(false, false));

        CLogCapture log;
        senderTaskRunOnce(*task());
        QVERIFY(log.contains(QStringLiteral("Failed to get space with SpaceID. Space: %1").arg(missingID)));
        QVERIFY(log.contains(QStringLiteral("Missing SpaceID in invitation message")));
        // The refusal could still be sent later, so it stays, in contrast to both invitations.
        QCOMPARE(rows(), QList<quint32> {kept});
        QVERIFY(refused().isEmpty());
        // A row is left but no run is planned, as opposed to the offline case with its 10 s.
        QCOMPARE(nextRun(task()), qint64(-1));
    }

    // A row that cannot be read stays in the table; the rows on both sides
    // of it are sent.
    void unreadableRowIsPassedOver_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("bytes");
        // Here the type is a real one and only the bytes are unreadable.
        QTest::newRow("not encrypted") << int(CRegServerMessage::MT_Reject) << QByteArray("not a message");
        // The empty bytes are a marker: the test replaces them with a properly encrypted message,
        // so that only the type is wrong.
        QTest::newRow("unknown type") << 7 << QByteArray();
    }

    void unreadableRowIsPassedOver()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, bytes);
        // Encrypted here and not in the data function, because Qt Test calls the data function
        // before init() has set up the fixture.
        if (bytes.isEmpty()) {
            CRejectMessage message;
            message.rejectUserName = QStringLiteral("nobody");
            CEncryptedXMLWriter writer;
            message.serialize(writer);
            CLocalCrypter crypter;
            QVERIFY(writer.writeEncrypted(&senderTaskGoOn, bytes, crypter));
        }
        QVERIFY(queueReject(QStringLiteral("left")) != 0);
        // Goes past queue(), which would take the type from the message; the cast lets the value 7
        // through as well.
        const quint32 unreadable = queueBytes(0, CRegServerMessage::MessageType(type), bytes);
        QVERIFY(unreadable != 0);
        QVERIFY(queueReject(QStringLiteral("right")) != 0);

        CLogCapture log;
        senderTaskRunOnce(*task());
        QCOMPARE(refused(), (QStringList {"left", "right"}));
        QCOMPARE(rows(), QList<quint32> {unreadable});
        int reports = 0;
        // Counts the matching entries instead of just searching for one, so a second report of the
        // same row in a run would fail the test.
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            reports += entry.text.contains(QStringLiteral("Left unreadable RegServerMessage in the queue. ID: %1")
                                               .arg(unreadable))
                ? 1
                : 0;
        QCOMPARE(reports, 1);
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a source
// file; without it the meta-object code would be missing.
KM_TEST_MAIN(TestSenderTask)
#include "tst_sendertask.moc"
