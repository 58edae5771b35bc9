/*
 * Tests run a queued notification e-mail from the message table through a send task to a local
 * registration server double, then check the requests, the activity log and the rows left. Before
 * each test, init() builds a fresh Space fixture and registers the agent with the double; a test
 * then queues messages, sets the double's answers or faults and calls runOnce() on its own thread.
 * The outcome is read from three places: the double's state and journal, tbl_log through
 * notificationMailEntries(), and tbl_notificationmessage. The double and the settings last for the
 * whole test run, while the fixture, clock, task manager and task are replaced for each test. The
 * fixture must exist before the agent is set up, and the task is built last on the registration
 * server.
 */
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "IniFile/IniFile.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/SendMessage.h"
#include "RegServerCom/SendMessageTask.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// The Space fixture's own registration server, played by the double.
const char kNotificationMailServer[] = "fixture-regserver";
// User name, password and shadow key go to the double, and the last two also to the local
// registration server, so both sides must use these same constants.
const char kNotificationMailUser[] = "fixture-user";
const char kNotificationMailPassword[] = "pw-Notify-1";
const char kNotificationMailShadowKey[] = "shadow-Notify-9";
// Also part of the device key's name, which setUpAgent() builds as "7::fixture-regserver".
constexpr quint64 kNotificationMailDevice = 7;

// One stored activity entry as this test reads it back.
struct NotificationMailEntry
{
    unsigned int type = 0;
    unsigned int flags = 0;
    unsigned int spaceID = 0;
    unsigned int addressID = 0;
    unsigned int userID = 0;
    unsigned int deviceID = 0;
    // Keyed by the meta type as an int. A meta that was not stored has no key here, so tests use
    // contains() to tell "absent" from a stored 0.
    QMap<int, unsigned long long> metas;
    // Details 0 and 1 of the log entry; for a sent notification these are the receiver's name and
    // e-mail address.
    QString detail1;
    QString detail2;
};

// Returns the entries of one log type in ascending ID order, so at(0) is the lowest ID. A query
// that fails gives an empty list, which the size and address comparisons of the callers then
// report.
QList<NotificationMailEntry> notificationMailEntries(unsigned int type)
{
    QList<NotificationMailEntry> entries;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_log WHERE Type = %1 ORDER BY ID").arg(type));
    QList<unsigned int> ids;
    if (query.execute()) {
        while (query.next())
            ids.append(query.value(0).toUInt());
    }
    // The IDs are collected first and the entries loaded afterwards, so no entry is loaded while
    // the loop is still stepping through the query.
    for (unsigned int id : ids) {
        const CDBLog log = CDBLog::getEntryByID(id, true);
        NotificationMailEntry entry;
        entry.type = uint(log.getType());
        entry.flags = uint(int(log.getFlags()));
        entry.spaceID = log.getSpaceID();
        entry.addressID = log.getAddressID();
        entry.userID = log.getUserID();
        entry.deviceID = log.getDeviceID();
        for (auto it = log.getMetas().cbegin(); it != log.getMetas().cend(); ++it)
            entry.metas.insert(int(it.key()), it.value().getValue());
        entry.detail1 = log.getDetail(0).getDetail();
        entry.detail2 = log.getDetail(1).getDetail();
        entries.append(entry);
    }
    return entries;
}

} // namespace

class TestNotificationMail : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME for the whole run, so it is a member and not a local of initTestCase().
    QTemporaryDir m_Home;
    CRegServerDouble m_Reg;
    std::unique_ptr<CSpaceFixture> m_Fix;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Manager;
    // Needs its own deleter, CTaskDeleter, and has to be released before the manager, the clock
    // and the fixture; see dropRunParts().
    std::unique_ptr<CSendMessageTask, CTaskDeleter> m_Task;
    // Address book IDs by user name, filled by setUpAgent(), so that tests can compare log entries
    // with "bob" and not with a fixed number.
    QMap<QString, quint32> m_Addresses;
    // The step setUpAgent() stopped at.
    QString m_SetUpStep;

    static CRegServer *regServer() { return CKernel::sRegServer(); }
    static CUserManager *users() { return CKernel::sUserManager(); }
    // Derives the notification URL from the double's base URL by swapping the path part "/reg/"
    // for "/notification/". The double's journal then shows "/notification/" as the base of such a
    // request, which notificationBases() reads.
    QString notificationUrl() const
    {
        return QString(m_Reg.baseUrl()).replace(QStringLiteral("/reg/"), QStringLiteral("/notification/"));
    }

    // The registration of the current fixture as a device of the double
    // (device key, password, shadow key), its server list with the
    // notification URL and another server "Beta", the double's key, and the
    // address book: bob, bobby and carol on the own server, dave on Beta.
    bool setUpAgent()
    {
        // The label is set before each step, so an early return leaves the name of the step that
        // failed for the QVERIFY2 message of the caller.
        m_SetUpStep = QStringLiteral("login data");
        CRegServer *rs = regServer();
        rs->setRegServerDeviceID(kNotificationMailDevice);
        // The local side stores a hash of the password, while the double is given the plain text
        // further down.
        if (!rs->setLocalUserPasswordMD5(rs->getMD6Hash(QLatin1String(kNotificationMailPassword), nullptr), nullptr))
            return false;
        rs->setShadowKey(QLatin1String(kNotificationMailShadowKey));
        const QString server = QLatin1String(kNotificationMailServer);
        // Two sections: the own server with both URLs, and Beta with a registration URL alone. A
        // notification for dave on Beta therefore has to go through the own server's notification
        // URL.
        CIniFile list(("[" + server + "]\nreg-server-url=" + m_Reg.baseUrl() + "\nnotification-url="
                          + notificationUrl() + "\n[Beta]\nreg-server-url=http://127.0.0.2:9/reg/\n")
                          .toUtf8(),
            CPath(QStringLiteral("[Reg Server List]")), true, false);
        m_SetUpStep = QStringLiteral("server list");
        if (!rs->loadRegServerListFromIniFile(list, server, true))
            return false;
        m_SetUpStep = QStringLiteral("keys");
        // Both public keys of the double are imported under the same key ID, "regserver::" plus
        // the server name.
        HVPG hvpg;
        const QString serverKeyID = QStringLiteral("regserver::") + server;
        if (!hvpg.importKey([] { return true; }, serverKeyID, m_Reg.publicKey().toUtf8())
            || !hvpg.importKey([] { return true; }, serverKeyID, m_Reg.publicKey2().toUtf8())) {
            m_SetUpStep += QStringLiteral(" (server key: %1)").arg(QString::fromUtf8(hvpg.getError()->getMessage()));
            return false;
        }
        // Creates the device's key locally and hands back its two public parts, which addDevice()
        // then registers with the double. The key must be made before the double is filled.
        QString publicKey;
        QString publicKey2;
        if (!CRegRequestFixture::makeKey(
                QStringLiteral("%1::%2").arg(kNotificationMailDevice).arg(server), publicKey, publicKey2))
            return false;
        m_SetUpStep = QStringLiteral("double");
        // The reset comes before the user and the device, so nothing from the previous test mixes
        // with them. The user has to be added before the device that names it.
        if (!m_Reg.reset()
            || !m_Reg.addUser({{"name", QLatin1String(kNotificationMailUser)},
                {"password", QLatin1String(kNotificationMailPassword)}, {"email", "fixture@example.org"},
                {"shadowkey", QLatin1String(kNotificationMailShadowKey)}})
            || !m_Reg.addDevice(kNotificationMailDevice, QLatin1String(kNotificationMailUser), publicKey, publicKey2))
            return false;
        m_SetUpStep = QStringLiteral("registration row");
        // Writes the registration and the server list to the fixture's database; a later reopening
        // of the same folder can then work without running this setup again.
        if (!rs->saveRegistrationData(false) || !rs->saveRegServerList())
            return false;
        m_SetUpStep = QStringLiteral("address book");
        users()->initAddressBook();
        m_Addresses.clear();
        // The names are chosen for the tests: "bob" is the beginning of "bobby", which exposes
        // partial name matching, and dave alone belongs to another server.
        const struct {
            const char *name;
            const char *server;
            const char *email;
        } people[] = {
            {"bob", kNotificationMailServer, "bob@example.org"},
            {"bobby", kNotificationMailServer, "bobby@example.org"},
            {"carol", kNotificationMailServer, "carol@example.org"},
            {"dave", "Beta", "dave@beta.example"},
        };
        for (const auto &person : people) {
            quint32 id = 0;
            bool changed = false;
            // An ID of 0 counts as a failure even when the call returns true, because the tests
            // use 0 as "no address".
            if (!users()->updateAddressBook(QLatin1String(person.name), QLatin1String(person.server),
                    QLatin1String(person.email), QString(), CUserAddress::VP_MakeVisible, id, changed, false,
                    false, QString())
                || id == 0)
                return false;
            m_Addresses.insert(QLatin1String(person.name), id);
        }
        m_SetUpStep = QStringLiteral("journal");
        // Clearing the journal last keeps requests made during the setup out of what the test
        // reads.
        return m_Reg.clearJournal();
    }

    // One run on this thread, as a task thread performs it; the delay of
    // the next run (-1: not rescheduled).
    qint64 runOnce()
    {
        // Some tests run the task several times. Without this reset, a run that does not
        // reschedule could still show the delay of the run before it.
        m_Task->resetLastDelayForTesting();
        m_Task->prepareTask();
        // The reference is held until the function returns, so it covers both performTask() and
        // exitPerform().
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        m_Task->performTask();
        m_Task->exitPerform();
        return m_Task->lastDelayForTesting();
    }

    // Queues a message with fixed texts and with file, version and comment ID 0. By default it
    // does not ask for an immediate run, since the tests perform the run themselves through
    // runOnce().
    static bool queue(CSendMessage::NotificationType type, const QStringList &receivers, quint32 spaceID = 0,
        bool now = false)
    {
        return CSendMessage::instance()->sendEmail(
            type, spaceID, 0, 0, 0, QStringLiteral("Subject"), QStringLiteral("Message"), receivers, now);
    }

    // Counts the whole table, so 0 means that no message of any kind is waiting.
    static int queuedRows() { return CDBFixture::count(QStringLiteral("tbl_notificationmessage")); }
    // Reads the first row found, without an order, so it is meaningful when exactly one message is
    // queued. A failed query or an empty table gives "<no row>", which makes a failed comparison
    // readable.
    static QString onlyReceivers()
    {
        CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Receivers FROM tbl_notificationmessage"));
        return query.execute() && query.next() ? query.value(0).toString() : QStringLiteral("<no row>");
    }

    // The receivers of each notification request the double received, in order.
    QList<QStringList> sentReceivers()
    {
        QList<QStringList> sent;
        for (const QVariant &entry : m_Reg.state().value(QStringLiteral("notifications")).toList())
            sent.append(entry.toMap().value(QStringLiteral("receivers")).toStringList());
        return sent;
    }
    // The base path of each sendNotification request in journal order; other commands in the
    // journal are skipped.
    QStringList notificationBases()
    {
        QStringList bases;
        for (const QVariant &entry : m_Reg.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString() == QLatin1String("sendNotification"))
                bases.append(map.value(QStringLiteral("base")).toString());
        }
        return bases;
    }

    // Takes the receiver's address from the meta data. The addressID field of an entry is
    // something else: it holds the own address of the sending side. An entry without the meta
    // yields 0.
    static QList<quint32> addressesOf(const QList<NotificationMailEntry> &entries)
    {
        QList<quint32> ids;
        for (const NotificationMailEntry &entry : entries)
            ids.append(quint32(entry.metas.value(CDBLogMetaType::LMT_AddressID)));
        return ids;
    }

    // Releases the parts in reverse order of their creation: the task goes first because it works
    // on the registration server and the database, and the fixture goes last. Resetting an empty
    // pointer does nothing, so init() can call this before the first test.
    void dropRunParts()
    {
        m_Task.reset();
        m_Manager.reset();
        m_Clock.reset();
        m_Fix.reset();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // HOME is redirected before the first fixture is created, so paths derived from it lead
        // into the temporary directory.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY2(m_Reg.start(QLatin1String(kNotificationMailServer)), qPrintable(m_Reg.lastError()));
        // Failed notifications are e-mailed immediately and daily: the
        // activity log then sets no notification bit of its own on them.
        CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, 63);
        CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, 63);
    }

    // Undoes the process-wide changes of initTestCase(): both settings, the double and the
    // encryption status.
    void cleanupTestCase()
    {
        CKernel::sSettings()->removeSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
        m_Reg.stop();
        CSuperPIN::instance()->resetForTesting();
    }

    // The order matters: the fixture comes first, setUpAgent() then writes into its database, and
    // the task is created last from the registration server that was just set up.
    void init()
    {
        dropRunParts();
        m_Fix.reset(new CSpaceFixture);
        QVERIFY(m_Fix->isValid());
        m_Clock.reset(new CFakeClock);
        m_Manager.reset(new CScopedTaskManager);
        resetTaskGates();
        QVERIFY2(setUpAgent(), qPrintable(m_SetUpStep + QLatin1Char(' ') + m_Reg.lastError()));
        m_Task.reset(new CSendMessageTask(regServer()));
    }

    void cleanup() { dropRunParts(); }

    // A task without a server must answer "not runnable" and log one failed condition. With a
    // server, the answer is compared with the server's own and not with a fixed value, so the test
    // holds for either state. The task type number is pinned as well.
    void isRunnableAsksTheService()
    {
        std::unique_ptr<CSendMessageTask, CTaskDeleter> orphan(new CSendMessageTask(nullptr));
        CLogCapture capture;
        QVERIFY(!orphan->isRunnable(false, false));
        QCOMPARE(capture.assertConditions(), QStringList {"m_RegServer"});
        QCOMPARE(m_Task->isRunnable(false, false), regServer()->isSendMessageRunnable());
        QCOMPARE(int(m_Task->getTaskType()), 14);
    }

    // ---- Queueing ----------------------------------------------------------

    void emptySubjectOrMessageQueuesNothing_data()
    {
        // Each row leaves one text empty and fills the other, so the expected assertion shows
        // which of the two checks refused the message.
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("no subject") << "" << "m" << "!subject.isEmpty()";
        QTest::newRow("no message") << "s" << "" << "!message.isEmpty()";
    }

    void emptySubjectOrMessageQueuesNothing()
    {
        QFETCH(QString, subject);
        QFETCH(QString, message);
        QFETCH(QString, assertion);
        CLogCapture capture;
        // Immediate sending is requested on purpose: even then the call must return false and
        // leave no row.
        QVERIFY(!CSendMessage::instance()->sendEmail(
            CSendMessage::NT_Comment, 0, 0, 0, 0, subject, message, {QStringLiteral("bob")}, true));
        QCOMPARE(capture.assertConditions(), QStringList {assertion});
        QCOMPARE(queuedRows(), 0);
    }

    void queuedRowAndScheduling_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("now");
        QTest::newRow("comment, sent at once") << int(CSendMessage::NT_Comment) << true;
        QTest::newRow("activity, scheduled later") << int(CSendMessage::NT_Activity) << false;
    }

    // Checks the two effects of sendEmail(): the stored row, and whether a run is requested at
    // once.
    void queuedRowAndScheduling()
    {
        QFETCH(int, type);
        QFETCH(bool, now);
        // The counter belongs to the registration server's own send task, not to m_Task. It may
        // already be above zero, so the difference is compared.
        const int before = regServer()->sendMessageTask()->asapRequestsForTesting();
        QVERIFY(CSendMessage::instance()->sendEmail(CSendMessage::NotificationType(type), 0, 4, 5, 6,
            QStringLiteral("S"), QStringLiteral("M"), {QStringLiteral("bob"), QStringLiteral("carol")}, now));
        QCOMPARE(regServer()->sendMessageTask()->asapRequestsForTesting() - before, now ? 1 : 0);
        // The values 4, 5 and 6 differ so that swapped columns would be noticed. Receivers are
        // stored with the prefix ":.:" and joined by ";,;", so bob and carol become
        // ":.:bob;,;carol".
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_notificationmessage"),
                     QStringLiteral("RegistrationID = %1 AND NotificationType = %2 AND Type = 1 AND FileID = 4 "
                                    "AND VersionID = 5 AND CommentID = 6 AND Receivers = ':.:bob;,;carol'")
                         .arg(m_Fix->registrationID())
                         .arg(type)),
            1);
    }

    void receiversTextBothForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("receivers");
        // After the prefix, the text splits at ";,;" into " bob ", an empty part and "carol".
        // Blanks are trimmed and the empty part is dropped, which leaves two names.
        QTest::newRow("prefixed") << ":.: bob ;,;;,;carol" << QStringList {"bob", "carol"};
        // Without the prefix a single semicolon separates the names.
        QTest::newRow("plain, one semicolon") << "bob;carol" << QStringList {"bob", "carol"};
        QTest::newRow("plain with blanks and an empty part") << " bob ;;carol " << QStringList {"bob", "carol"};
        // The prefix alone must give an empty list, not a list holding one empty name.
        QTest::newRow("prefix only") << ":.:" << QStringList();
    }

    void receiversTextBothForms()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, receivers);
        QCOMPARE(CSendMessage::splitReceivers(text), receivers);
    }

    // ---- Sending -----------------------------------------------------------

    void unknownReceiverIsDropped()
    {
        // "ghost" is not in the address book. It must neither appear in the request nor in a log
        // entry, and it must not keep the row in the queue.
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "ghost", "carol"}));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(sentReceivers(), (QList<QStringList> {{"bob", "carol"}}));
        QCOMPARE(notificationBases(), QStringList {"/notification/"});
        const QList<NotificationMailEntry> sent = notificationMailEntries(CDBLogType::LT_EmailNotificationSent);
        QCOMPARE(addressesOf(sent), (QList<quint32> {m_Addresses["bob"], m_Addresses["carol"]}));
        QCOMPARE(sent.at(0).detail1, QStringLiteral("bob"));
        QCOMPARE(sent.at(0).detail2, QStringLiteral("bob@example.org"));
        QCOMPARE(sent.at(0).metas.value(CDBLogMetaType::LMT_NotificationMessageType), 1ull);
        // The message was queued with file ID 0, and a zero ID is not stored as a meta.
        QVERIFY(!sent.at(0).metas.contains(CDBLogMetaType::LMT_FileID));
        // Without a Space: the own entry, no user or device.
        QCOMPARE(sent.at(0).addressID, users()->getSelf().getAddressID());
        QVERIFY(sent.at(0).addressID != 0);
        QCOMPARE(sent.at(0).userID, 0u);
        QCOMPARE(sent.at(0).flags & 2u, 2u);
        // These two lines use the stored type numbers instead of the enum names: 59 matches the
        // two sent entries above, and 60 must not occur.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = 59")), 2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = 60")), 0);
        QCOMPARE(queuedRows(), 0);
    }

    void otherServerByEmailThenOwnServerByName()
    {
        // The names are queued as bob, dave, carol, but the task groups them by server. The other
        // server's group goes first, addressed by e-mail; the own server's group follows by user
        // name and keeps its queued order.
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "dave", "carol"}));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(sentReceivers(), (QList<QStringList> {{"dave@beta.example"}, {"bob", "carol"}}));
        // Both requests go to the own server's notification URL, including the one for dave.
        QCOMPARE(notificationBases(), (QStringList {"/notification/", "/notification/"}));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = 59")), 3);
        QCOMPARE(queuedRows(), 0);
    }

    void plainReceiversTextIsRead()
    {
        // The row is written directly because sendEmail() would store the prefixed form. This
        // shows that a row in the plain form "bob;carol" is sent as well.
        QVERIFY(CDBAPI().insertMessage(m_Fix->registrationID(), CSendMessage::NT_Comment, 0, 0, 0, 0,
            CSendMessage::T_Notification, QStringLiteral("S"), QStringLiteral("M"), QStringLiteral("bob;carol")));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(sentReceivers(), (QList<QStringList> {{"bob", "carol"}}));
        QCOMPARE(queuedRows(), 0);
    }

    void failedOwnServerGroupStaysQueued()
    {
        // dave's group is requested first and succeeds. With "skip" 1 the fault spares that
        // request and hits the one for bob.
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "dave"}));
        // The second request (the own server's group) meets a dropped connection.
        QVERIFY(m_Reg.addFault({{"command", "sendNotification"}, {"action", "drop"}, {"skip", 1}, {"count", 5}})
            > 0);
        CLogCapture capture;
        // A receiver left in the queue makes the task ask for another run after 600000, where a
        // finished queue gives -1.
        QCOMPARE(runOnce(), qint64(600000));
        QVERIFY(capture.contains(QStringLiteral("Notification failed for: ")));
        // The row is rewritten with the receivers still open. Leaving dave in it would mail him
        // again on the next run.
        QCOMPARE(onlyReceivers(), QStringLiteral(":.:bob"));
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationSent)),
            QList<quint32> {m_Addresses["dave"]});
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend)),
            QList<quint32> {m_Addresses["bob"]});

        // The next run serves the rest.
        QVERIFY(m_Reg.clearFaults());
        QCOMPARE(runOnce(), qint64(-1));
        // The last request names bob alone, which confirms that the shortened row was used.
        QCOMPARE(sentReceivers().last(), QStringList {"bob"});
        QCOMPARE(queuedRows(), 0);
    }

    void dailyQuotaIsReportedOnce()
    {
        // The task and the switchboard each have a signal for the quota. Both are watched, since
        // the switchboard's may arrive later than the task's.
        QSignalSpy taskSpy(m_Task.get(), &CSendMessageTask::dailyEmailQuotaExceeded);
        QSignalSpy hubSpy(CSwitchBoard::instance(), &CSwitchBoard::dailyEmailQuotaExceeded);
        QVERIFY(queue(CSendMessage::NT_Activity, {"dave", "bob", "carol"}));
        // dave's request fails; bob and carol are over the quota.
        QVERIFY(m_Reg.addFault({{"command", "sendNotification"}, {"action", "exception"}, {"primary", -1001}}) > 0);
        // The answer -8 reports the exceeded quota, and the list names the receivers it applies
        // to.
        QVERIFY(m_Reg.setSettings({{"notificationResult", -8}, {"failurelist", QStringList {"bob", "carol"}}}));
        // The quota leads to a longer delay, 3600000, than the 600000 of an ordinary failure,
        // although dave's failure happened in the same run.
        QCOMPARE(runOnce(), qint64(3600000));
        QVERIFY(m_Task->isDailyQuotaExceeded());

        const QList<NotificationMailEntry> failed
            = notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend);
        // The entries follow the order of the requests: dave's group first, then the own server's
        // group.
        QCOMPARE(addressesOf(failed), (QList<quint32> {m_Addresses["dave"], m_Addresses["bob"], m_Addresses["carol"]}));
        // Over the quota, tracked failures count as notified already.
        QCOMPARE(failed.at(0).flags & 8u, 0u);
        QCOMPARE(failed.at(1).flags & 8u, 8u);
        QCOMPARE(failed.at(2).flags & 8u, 8u);
        const QList<NotificationMailEntry> quota = notificationMailEntries(CDBLogType::LT_DailyEmailQuotaExceeded);
        QCOMPARE(quota.size(), 1);
        QCOMPARE(quota.at(0).flags & 8u, 8u);
        // The quota entry describes the whole run, so it carries no receiver or message meta.
        QVERIFY(quota.at(0).metas.isEmpty());
        QCOMPARE(taskSpy.count(), 1);
        // The count is tested first because wait() looks for a further signal and would time out
        // if the one expected had already arrived.
        QVERIFY(hubSpy.count() == 1 || hubSpy.wait(60000));
        // bob and carol leave the queue although they got no mail; dave, whose request failed with
        // an exception, stays for the next run.
        QCOMPARE(onlyReceivers(), QStringLiteral(":.:dave"));

        // Still over the quota: no second report.
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(notificationMailEntries(CDBLogType::LT_DailyEmailQuotaExceeded).size(), 1);
        QCOMPARE(taskSpy.count(), 1);
        // An answer other than -8 clears the flag.
        QVERIFY(m_Reg.setSettings({{"notificationResult", 0}, {"failurelist", QString()}}));
        // The queue is empty by now, so a new message is needed to get another answer from the
        // double.
        QVERIFY(queue(CSendMessage::NT_Activity, {"bob"}));
        QCOMPARE(runOnce(), qint64(-1));
        QVERIFY(!m_Task->isDailyQuotaExceeded());
    }

    void repeatedFailureOfAnActivityNotification_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<unsigned int>("secondFlag");
        // The second failure for the same address is marked with bit 8 for an activity message,
        // but not for a comment.
        QTest::newRow("activity") << int(CSendMessage::NT_Activity) << 8u;
        QTest::newRow("comment") << int(CSendMessage::NT_Comment) << 0u;
    }

    void repeatedFailureOfAnActivityNotification()
    {
        QFETCH(int, type);
        QFETCH(unsigned int, secondFlag);
        QVERIFY(queue(CSendMessage::NotificationType(type), {"bob"}));
        // A "count" of 2 covers both runs below, so bob's request fails twice in a row.
        QVERIFY(m_Reg.addFault({{"command", "sendNotification"}, {"action", "exception"}, {"primary", -1001},
                    {"count", 2}})
            > 0);
        QCOMPARE(runOnce(), qint64(600000));
        QCOMPARE(runOnce(), qint64(600000));
        const QList<NotificationMailEntry> failed
            = notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend);
        QCOMPARE(failed.size(), 2);
        // For an activity message, the first run finds bob untracked and logs the failure without
        // bit 8, then remembers his address. The second run finds it there and sets the bit. For a
        // comment the address is not remembered, so both entries stay without it.
        QCOMPARE(failed.at(0).flags & 8u, 0u);
        QCOMPARE(failed.at(1).flags & 8u, secondFlag);
        QCOMPARE(failed.at(1).metas.value(CDBLogMetaType::LMT_NotificationMessageType), quint64(type));
        QCOMPARE(m_Task->failedAddressesForTesting().contains(m_Addresses["bob"]),
            type == CSendMessage::NT_Activity);
    }

    void accessDeniedCountsAsNotified()
    {
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "carol"}));
        // The result comes without a failure list, yet it applies to both receivers of the
        // request.
        QVERIFY(m_Reg.setSettings({{"notificationResult", -1013}}));
        QCOMPARE(runOnce(), qint64(-1));
        const QList<NotificationMailEntry> failed
            = notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend);
        QCOMPARE(failed.size(), 2);
        // The mask 24 is 16 + 8, so both bits must be set on each entry.
        for (const NotificationMailEntry &entry : failed)
            QCOMPARE(entry.flags & 24u, 24u);
        // A denied notification is final: the row is removed and the run gives -1, unlike a
        // dropped connection, which keeps its receivers queued.
        QCOMPARE(queuedRows(), 0);
    }

    // A refused "bobby" does not make "bob" refused.
    void refusedKeysAreWholeNames()
    {
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "bobby"}));
        // The failure list is a plain text here. Searching it for "bob" as a substring would also
        // hit "bobby", so the names have to be compared as a whole.
        QVERIFY(m_Reg.setSettings({{"notificationResult", -2}, {"failurelist", "bobby"}}));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationSent)),
            QList<quint32> {m_Addresses["bob"]});
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend)),
            QList<quint32> {m_Addresses["bobby"]});
        QCOMPARE(queuedRows(), 0);
    }

    void refusedKeysAreSplitAtCommasSemicolonsAndBlanks()
    {
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob", "bobby", "carol"}));
        // The text mixes the separators and splits into carol, bobby and x. The last one matches
        // no receiver and has no effect.
        QVERIFY(m_Reg.setSettings({{"notificationResult", -2}, {"failurelist", "carol; bobby ,x"}}));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationSent)),
            QList<quint32> {m_Addresses["bob"]});
        // The failed entries follow the order of the message's receivers, bobby before carol, and
        // not the order of the failure list.
        QCOMPARE(addressesOf(notificationMailEntries(CDBLogType::LT_EmailNotificationFailedToSend)),
            (QList<quint32> {m_Addresses["bobby"], m_Addresses["carol"]}));
    }

    void entriesOfASpaceMessage()
    {
        const QSharedPointer<CSpace> docs = m_Fix->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        const quint32 spaceID = docs->getSpaceID();
        // Name, server and e-mail repeat bob's address book entry, so the new member should share
        // that address. The comparison after addMember() confirms it; otherwise the user ID check
        // at the end would concern someone else.
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QLatin1String(kNotificationMailServer);
        bob.email = QStringLiteral("bob@example.org");
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fix->addMember(spaceID, bob);
        QCOMPARE(member.addressID, m_Addresses["bob"]);
        // The IDs 11, 12 and 13 differ so that a mix-up of file, version and comment in the meta
        // data would show.
        QVERIFY(CSendMessage::instance()->sendEmail(CSendMessage::NT_Comment, spaceID, 11, 12, 13,
            QStringLiteral("S"), QStringLiteral("M"), {QStringLiteral("bob"), QStringLiteral("carol")}, false));
        QCOMPARE(runOnce(), qint64(-1));

        // With a Space, the entry names the local member's address, user and first device as its
        // origin. Without one, unknownReceiverIsDropped() expects the own address and user 0.
        const CSpaceFixture::Member local = m_Fix->localMember(spaceID);
        const QList<NotificationMailEntry> sent = notificationMailEntries(CDBLogType::LT_EmailNotificationSent);
        QCOMPARE(sent.size(), 2);
        for (const NotificationMailEntry &entry : sent) {
            QCOMPARE(entry.spaceID, spaceID);
            QCOMPARE(entry.addressID, local.addressID);
            QCOMPARE(entry.userID, local.userID);
            QCOMPARE(entry.deviceID, local.deviceIDs.value(0));
            QCOMPARE(entry.metas.value(CDBLogMetaType::LMT_FileID), 11ull);
            QCOMPARE(entry.metas.value(CDBLogMetaType::LMT_VersionID), 12ull);
            QCOMPARE(entry.metas.value(CDBLogMetaType::LMT_CommentID), 13ull);
        }
        // bob is a member of the Space, carol is not.
        QCOMPARE(sent.at(0).metas.value(CDBLogMetaType::LMT_UserID), quint64(member.userID));
        QVERIFY(!sent.at(1).metas.contains(CDBLogMetaType::LMT_UserID));
        QCOMPARE(sent.at(1).detail1, QStringLiteral("carol"));
    }

    // A message whose Space is gone is dropped with one line, before any
    // request; the messages after it go on.
    void messageOfAVanishedSpaceIsDropped()
    {
        // No Space has the ID 4711. This message is queued before carol's, so the test shows that
        // dropping it does not stop the run.
        QVERIFY(queue(CSendMessage::NT_Comment, {"bob"}, 4711));
        QVERIFY(queue(CSendMessage::NT_Activity, {"carol"}));
        CLogCapture capture;
        QCOMPARE(runOnce(), qint64(-1));
        // A vanished Space is an expected case and must not trip an assertion.
        QVERIFY2(capture.assertConditions().isEmpty(), qPrintable(capture.assertConditions().join(',')));
        QCOMPARE(capture.texts()
                     .filter(QStringLiteral("Dropped a queued notification e-mail: its Space is gone."))
                     .size(),
            1);
        // The text was found once in the whole log. Finding it once under the info tag as well
        // proves that this one line has that level.
        int infoLines = 0;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Info]")))
            infoLines += entry.text.contains(QStringLiteral("its Space is gone")) ? 1 : 0;
        QCOMPARE(infoLines, 1);
        QCOMPARE(sentReceivers(), (QList<QStringList> {{"carol"}}));
        QCOMPARE(queuedRows(), 0);
        // Dropping the message leaves no trace in the activity log either, neither as sent nor as
        // failed.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("SpaceID = 4711")), 0);
    }

    // Killed after the requests, before the row is updated: the restarted
    // agent still has every receiver queued (one may be mailed twice).
    void crashBeforeTheRowUpdateLosesNoReceiver()
    {
        // Holds the database folder that the test, the child process and the reopened fixture use
        // one after the other.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString folder = root.filePath(QStringLiteral("agent"));
        // One database per thread at a time: the test's own goes first.
        m_Task.reset();
        m_Fix.reset();
        // A fixture on a named folder leaves its files in place when it is released, so the child
        // can take over the queued message.
        m_Fix.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fix->isValid());
        // The new folder has an empty database, so the registration and the address book from
        // init() have to be set up again. This also resets the double.
        QVERIFY2(setUpAgent(), qPrintable(m_SetUpStep + QLatin1Char(' ') + m_Reg.lastError()));
        QVERIFY(queue(CSendMessage::NT_Activity, {"bob", "dave", "carol"}));
        // Closes the database before the child process opens it.
        m_Fix.reset();

        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The child opens the database and makes two requests before it blocks.
        QVERIFY2(killProbeWhenBlocked(
                     QStringLiteral("notificationmailprobe"), {folder}, root.path(), facts, &error, 180000),
            qPrintable(error));
        QVERIFY(facts.value("ROW").toUInt() != 0);
        // Both requests reached the double before the child was killed, so the mails count as sent
        // although the row does not show it.
        QCOMPARE(sentReceivers(), (QList<QStringList> {{"dave@beta.example"}, {"bob", "carol"}}));

        m_Fix.reset(new CSpaceFixture(folder));
        // Makes sure that the existing database was opened and not a new one created, which would
        // make the receiver check below meaningless.
        QVERIFY(m_Fix->isReopened());
        // The address book is loaded from the database again. Calling setUpAgent() here would
        // reset the double and lose the two requests recorded so far.
        users()->initAddressBook();
        // The row still holds the full list in its queued order, because receivers are removed
        // after the requests and not before.
        QCOMPARE(CSendMessage::splitReceivers(onlyReceivers()), (QStringList {"bob", "dave", "carol"}));
        m_Task.reset(new CSendMessageTask(regServer()));
        QCOMPARE(runOnce(), qint64(-1));
        QCOMPARE(queuedRows(), 0);
        // Two requests came from the child and two from this run, so in this case each receiver is
        // mailed twice and none is lost.
        QCOMPARE(sentReceivers().size(), 4);
        // The kept folder goes with this function.
        m_Task.reset();
        m_Fix.reset();
    }
};

// The .moc include that follows is required because the Q_OBJECT class is declared in a .cpp file.
KM_TEST_MAIN(TestNotificationMail)
#include "tst_notificationmail.moc"
