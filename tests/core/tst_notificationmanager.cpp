/*
 * Tests which log entries lead to notification e-mails, what the mails say, and when immediate
 * mails and the daily report go out. The tests of whole runs write log rows to a fixture database,
 * load them into the shared activity cache, and then drive a manager of their own by direct slot
 * calls or by signals of the switch board. A recording sender takes the place of the process-wide
 * one, so mails can be compared while their rows still reach the queue table. Besides the mails,
 * the results are read from log flags, queue rows, send requests and the stored time of the last
 * daily report.
 */
#include <QtTest>

#include <memory>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/SendMessage.h"
#include "RegServerCom/SendMessageTask.h"
#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityID.h"
#include "core/NotificationManager.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/ActivityTextTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// 2026-03-01, the day of the log rows.
constexpr qint64 s_NotifyDay = 2461101;

// Times are built in UTC, so the expected values do not shift with the time zone of the machine
// that runs the tests.
qint64 notifyMsecs(const QDate &date, const QTime &time)
{
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

// Records the e-mails the manager queues, queues them for real, and fails a
// chosen call: by refusing it, or by rolling back the run's transaction
// behind a reported success (the commit then fails).
class CNotifyRecordingSender : public CSendMessage
{
public:
    // One mail the base class accepted. A mail stays in the list even when its call then rolls the
    // transaction back, so the list can hold mails whose queue rows are gone; queuedRows() tells
    // what is really stored.
    struct Mail
    {
        int type = 0;
        quint32 spaceID = 0;
        QString subject;
        QString body;
        QStringList receivers;
    };

    // Installs itself as the process-wide sender and keeps the one it replaces, which the
    // destructor puts back. The sender must therefore live for as long as a manager may send.
    CNotifyRecordingSender() { m_Previous = CSendMessage::setInstanceForTesting(this); }
    ~CNotifyRecordingSender() override { CSendMessage::setInstanceForTesting(m_Previous); }

    bool sendEmail(NotificationType type, quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID,
        const QString &subject, const QString &body, const QStringList &receivers, bool sendNow) override
    {
        // Numbers the calls from 0 and counts refused ones too. With refuseCall = 1 the first mail
        // is queued and the second is refused.
        const int call = m_Calls++;
        if (call == refuseCall)
            return false;
        // The base class does the real queuing inside the run's transaction. Without it there
        // would be no rows whose rollback a test could check.
        if (!CSendMessage::sendEmail(
                type, spaceID, fileID, versionID, commentID, subject, body, receivers, sendNow))
            return false;
        mails.append(Mail {int(type), spaceID, subject, body, receivers});
        if (call == rollBackCall) {
            // Left uncommitted: rolls the whole transaction back.
            CDBTransactionGuard inner;
            inner.begin();
        }
        return true;
    }

    QList<Mail> mails;
    // Both numbers are compared with the zero-based call count. As that count starts at 0 and only
    // grows, -1 selects no call.
    int refuseCall = -1;
    int rollBackCall = -1;

private:
    // Runs on for the life of the sender. A second run in the same test continues the numbering
    // and does not start at 0 again, so a repeated run needs both selectors set back to -1.
    int m_Calls = 0;
    CSendMessage *m_Previous = nullptr;
};

// A manager of the test's own, with its protected slots reachable.
class CNotifyTestManager : public CNotificationManager
{
public:
    using CNotificationManager::init;
    using CNotificationManager::onCollectionTimeout;
    using CNotificationManager::onCurrentDateChanged;
    using CNotificationManager::onDailyReportCheck;
    using CNotificationManager::onSystemTimeChanged;
};

// Builds a row by hand, for tests of the text alone that need no database. activityTime is the
// time of the whole activity and is the same for its heading and details, while time belongs to
// the single row and is what the text prints in brackets.
CActivities::Row notifyRow(CDBLogType::LogType type, unsigned int logID, quint32 userID, const QDate &date,
    const QTime &activityTime, const QTime &time, const QString &message)
{
    CActivities::Row row;
    // Rows of one activity share type, day and user and differ in the log ID. The arguments 7 and
    // 1 are the same for all rows built here, so they never separate two activities.
    row.insert(CActivities::AR_ActivityID,
        QVariant::fromValue(CActivityID(type, 7, date.toJulianDay(), 1, userID, logID)));
    row.insert(CActivities::AR_Time, QDateTime(date, time, Qt::UTC));
    row.insert(CActivities::AR_ActivityTime, QDateTime(date, activityTime, Qt::UTC));
    // The text takes this string as it stands, so hand-made rows show 2026-03-01, where rows
    // loaded from the database show a long date.
    row.insert(CActivities::AR_LocalDate, date.toString(Qt::ISODate));
    row.insert(CActivities::AR_LocalTime, time.toString(QStringLiteral("HH:mm")));
    row.insert(CActivities::AR_SpaceName, QStringLiteral("Team"));
    row.insert(CActivities::AR_Message, message);
    // Log ID 0 marks the heading of an activity; any other ID makes the row one of its details.
    row.insert(CActivities::AR_IsDetail, logID != 0);
    return row;
}

} // namespace

// QtTest calls init() and cleanup() around each test function and around each data row of it, so
// the members below are new for every row and no row sees the Spaces or mails of another.
class TestNotificationManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CNotifyRecordingSender> m_Sender;
    std::unique_ptr<CNotifyTestManager> m_Manager;
    unsigned int m_Team = 0;
    unsigned int m_Docs = 0;
    // The process-wide value found before the test, which cleanup() puts back.
    bool m_TasksMayStart = false;

    // Sets the category masks of the three kinds of notification. A mask is a sum of the values in
    // displayTexts_data(): 4 is files and versions, 20 is 4 + 16, 63 is all six. The return type
    // has to be void because QVERIFY leaves the function with a plain return.
    static void setKinds(int desktop, int immediate, int daily)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NOTIFICATION_TYPES, desktop));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, immediate));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, daily));
    }

    // Milliseconds since the epoch. The tests read 0 as "no daily check has stored anything yet",
    // which holds because cleanup() removes the setting.
    static qint64 lastDaily()
    {
        return CKernel::sSettings()->getSettingAsInt(CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME);
    }

    unsigned int addSpace(const QString &name, CSpace::Phase phase = CSpace::P_ACTIVE)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.columns.insert(QStringLiteral("LastViewTime"), 1.0);
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // A Space that could not be created gives ID 0. As 0 also stands for entries outside any
        // Space, callers that depend on the Space check the ID first.
        return space ? space->getSpaceID() : 0u;
    }

    // A file added by the local user at 10:00 UTC of the day, its path as
    // detail 1.
    unsigned int addFileEntry(unsigned int spaceID, const QString &path, qint64 day = s_NotifyDay,
        unsigned int timeMs = 36000000u)
    {
        const CSpaceFixture::Member local = m_Fixture->localMember(spaceID);
        // The path goes to the details of the log first, and the row refers to it by the ID this
        // returns. The default time of 36000000 ms is 10 * 3600 * 1000, the "[10:00]" in the
        // expected texts.
        QVariantMap columns {{QStringLiteral("Type"), int(CDBLogType::LT_FileAdded)},
            {QStringLiteral("Date"), day}, {QStringLiteral("Time"), timeMs},
            {QStringLiteral("DetailID1"), m_Fixture->db().addLogDetail(spaceID, path)}};
        // An entry of Space 0 has no member to refer to, so its user, address and device columns
        // are left out. The expected texts still name the registered user for it.
        if (spaceID) {
            columns.insert(QStringLiteral("UserID"), local.userID);
            columns.insert(QStringLiteral("AddressID"), local.addressID);
            columns.insert(QStringLiteral("DeviceID"), local.deviceIDs.value(0));
        }
        return m_Fixture->db().addLog(spaceID, columns);
    }

    static bool hasFlag(unsigned int logID, unsigned int flag)
    {
        // True only if the row exists and has all bits of flag set. The immediate run sets 8 and
        // the daily run sets 16, so the same entry can be done for one kind and still be due for
        // the other.
        return CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("ID = %1 AND Flags & %2 = %2").arg(logID).arg(flag))
            == 1;
    }

    static void loadNotifications(const QSet<unsigned int> &spaceIDs)
    {
        // Space 0 is always added; otherwise entries outside any Space would be missing from the
        // caches and from the mails.
        CActivities::instance()->initNotifications(spaceIDs + QSet<unsigned int> {0});
    }

    static int queuedRows() { return CDBFixture::count(QStringLiteral("tbl_notificationmessage")); }

    // The tests compare this count with a value read before the run, not with a fixed number,
    // because it belongs to the server object of the kernel and not to the test.
    static int sendRequests() { return CKernel::sRegServer()->sendMessageTask()->asapRequestsForTesting(); }

    static QString footer(bool administrators, const QStringList &kinds)
    {
        // Each part after the version starts with its own line break, so the version string needs
        // none. The kinds arrive as finished text, such as "Comments -- immediately", in the order
        // in which the mail lists them.
        QString text = QStringLiteral("-- \nThis message was sent by Kavrimond\n") + CVersionNumber().toGuiString(true);
        if (administrators)
            text += QStringLiteral("\nFrom user: ") + CKernel::sRegServer()->getRegUserName();
        text += QStringLiteral("\nFrom device: ") + CRegServer::getDeviceName();
        text += QStringLiteral("\n\nYou are currently receiving notifications for:");
        for (const QString &kind : kinds)
            text += QStringLiteral("\n * ") + kind;
        text += administrators
            ? QStringLiteral("\n\nbecause the sender configured to notify all administrators of that Space.\n"
                             "To stop receiving this type of message, please contact the sender to disable this "
                             "option.")
            : QStringLiteral("\n\nTo disable or configure this type of message, edit the email notification "
                             "settings in your Kavrimond client.");
        return text;
    }

private slots:
    void init()
    {
        // The state and the permission to start tasks are process-wide, so they are set before any
        // object of the test exists.
        CTask::setApplicationState(CTask::AppStateRunning);
        m_TasksMayStart = CTask::getTasksMayStart();
        CTask::setTasksMayStart(true);
        m_Environment.reset(new CActivityTextEnvironment);
        // 2026-03-02 12:00 UTC, the day after the log rows.
        m_Clock.reset(new CFakeClock(notifyMsecs(QDate(2026, 3, 2), QTime(12, 0))));
        // The fixture comes after the clock, so the Spaces and everything built later already see
        // the fake time.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Team is created before Docs and so comes first in the expected mails and in the daily
        // report, which orders the Spaces by ID. Swapping the two lines would break the golden
        // texts.
        m_Team = addSpace(QStringLiteral("Team"));
        m_Docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Team && m_Docs);
        setKinds(0, 0, 0);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LAST_ACTIVITY_VIEW_TIME, 1));
        {
            // The activity cache is shared by the whole process. Entries left by an earlier test
            // would turn up in the mails of this one, so it is emptied under the mutex of the
            // activities.
            QMutexLocker locker(CActivities::instance()->getMutex());
            CActivities::instance()->getDataCache()->clear();
        }
        // The sender is in place before the manager exists, and cleanup() removes them the other
        // way round, so this manager never runs without the recorder.
        m_Sender.reset(new CNotifyRecordingSender);
        m_Manager.reset(new CNotifyTestManager);
        // 0 means no override: sendingDelay() runs with it and gets the delay computed from the
        // account and device data.
        CNotificationManager::setEmailDelaySumForTesting(0);
    }

    void cleanup()
    {
        // The manager goes first, while the sender, the Spaces and the clock it works with still
        // exist. The rest is taken down in the reverse order of init().
        m_Manager.reset();
        m_Sender.reset();
        {
            QMutexLocker locker(CActivities::instance()->getMutex());
            CActivities::instance()->getDataCache()->clear();
        }
        // Settings outlive the test objects. A stored time of the last report, for example, would
        // make the next test's first daily check send a report where it should only store
        // midnight.
        for (const CSetting::ID id : {CSetting::NOTIFICATION_TYPES, CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES,
                 CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME,
                 CSetting::ADMIN_EMAIL_NOTIFICATION, CSetting::LAST_ACTIVITY_VIEW_TIME, CSetting::MASTER_USER,
                 CSetting::INBOX_USER})
            CKernel::sSettings()->removeSetting(id);
        CNotificationManager::setEmailDelaySumForTesting(0);
        m_Fixture.reset();
        m_Clock.reset();
        m_Environment.reset();
        CTask::setTasksMayStart(m_TasksMayStart);
    }

    // ---- Which entries notify ---------------------------------------------------

    void ignoreFamily_data()
    {
        // Only the mask of the chosen kind is set from the "kinds" column; the test sets the other
        // two to 0.
        QTest::addColumn<int>("kind"); // 0 desktop, 1 immediate, 2 daily
        QTest::addColumn<int>("kinds");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("where"); // "zero", "null", "id", "pointer"
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("ignored");
        const int file = int(CDBLogType::LT_FileAdded);
        const int active = int(CSpace::P_ACTIVE);
        for (int kind = 0; kind < 3; ++kind) {
            const QString k = QString::number(kind);
            QTest::newRow(qPrintable(k + ": category chosen")) << kind << 4 << file << "id" << active << false;
            // 59 is 63 - 4, so every category but files and versions is chosen and a file entry
            // must be ignored.
            QTest::newRow(qPrintable(k + ": category not chosen")) << kind << 59 << file << "id" << active << true;
            // A log type that belongs to no category is ignored even with all categories chosen.
            QTest::newRow(qPrintable(k + ": type without category"))
                << kind << 63 << int(CDBLogType::LT_EmailNotificationSent) << "id" << active << true;
            QTest::newRow(qPrintable(k + ": Space 0")) << kind << 4 << file << "zero" << active << false;
            QTest::newRow(qPrintable(k + ": Space 0, not chosen")) << kind << 8 << file << "zero" << active << true;
            // A null Space pointer is treated like Space 0: the entry is judged by its category
            // alone.
            QTest::newRow(qPrintable(k + ": null Space")) << kind << 4 << file << "null" << active << false;
            QTest::newRow(qPrintable(k + ": Space object")) << kind << 4 << file << "pointer" << active << false;
        }
        // In these phases a Space does not notify, whatever the masks say; all rows use 63 so that
        // only the phase can be the reason. The overload by ID is tried with the immediate kind
        // and the one by object with the daily kind.
        for (const CSpace::Phase phase : {CSpace::P_INIT_JOIN, CSpace::P_INIT_RECOVER, CSpace::P_JOINING,
                 CSpace::P_RECOVERING, CSpace::P_JOINING_FROM_SNAPSHOT, CSpace::P_RECOVERING_FROM_SNAPSHOT,
                 CSpace::P_ARCHIVED, CSpace::P_PIT_RECOVERED}) {
            const QString p = QString::number(int(phase));
            QTest::newRow(qPrintable("phase " + p + " by ID")) << 1 << 63 << file << "id" << int(phase) << true;
            QTest::newRow(qPrintable("phase " + p + " by object")) << 2 << 63 << file << "pointer" << int(phase)
                                                                   << true;
        }
        // The counterpart to the phases above: a Space in this phase still notifies.
        QTest::newRow("cancel joining notifies") << 1 << 63 << file << "id" << int(CSpace::P_CANCEL_JOINING) << false;
    }

    void ignoreFamily()
    {
        QFETCH(int, kind);
        QFETCH(int, kinds);
        QFETCH(int, type);
        QFETCH(QString, where);
        QFETCH(int, phase);
        QFETCH(bool, ignored);
        setKinds(kind == 0 ? kinds : 0, kind == 1 ? kinds : 0, kind == 2 ? kinds : 0);
        // The "null" rows create a Space as well but never use it, since their pointer stays empty
        // and the call goes through the pointer overloads.
        const unsigned int spaceID = where == QLatin1String("zero")
            ? 0u
            : addSpace(QStringLiteral("Phase%1").arg(phase), CSpace::Phase(phase));
        QSharedPointer<CSpace> space;
        if (where == QLatin1String("pointer")) {
            space = KM_GET_SPACE(m_Fixture->manager(), spaceID, CSpace::LK_None);
            QVERIFY(space);
            QCOMPARE(int(space->getPhase()), phase);
        }
        const auto logType = CDBLogType::LogType(type);
        const bool byPointer = where == QLatin1String("pointer") || where == QLatin1String("null");
        // All three functions are asked in every row, in the order of the "kind" column. This
        // shows that a mask affects its own kind only and does not leak into the other two.
        bool answers[3];
        if (byPointer) {
            answers[0] = CNotificationManager::ignoreNotification(space.data(), logType);
            answers[1] = CNotificationManager::ignoreImmediateEmailNotification(space.data(), logType);
            answers[2] = CNotificationManager::ignoreDailyEmailNotification(space.data(), logType);
        } else {
            answers[0] = CNotificationManager::ignoreNotification(spaceID, logType);
            answers[1] = CNotificationManager::ignoreImmediateEmailNotification(spaceID, logType);
            answers[2] = CNotificationManager::ignoreDailyEmailNotification(spaceID, logType);
        }
        // The other two kinds are set to None: they ignore everything.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(answers[i], i == kind ? ignored : true);
    }

    void notificationEnabledSpace()
    {
        CLogCapture capture;
        QVERIFY(CNotificationManager::isNotificationEnabledSpace(m_Team));
        // An unknown ID is an ordinary "no" without an assertion, while 0 is a wrong argument: the
        // answer is also false, but the condition is logged.
        QVERIFY(!CNotificationManager::isNotificationEnabledSpace(987654));
        QVERIFY(capture.assertConditions().isEmpty());
        QVERIFY(!CNotificationManager::isNotificationEnabledSpace(0));
        QCOMPARE(capture.assertConditions(),
            QStringList {QStringLiteral("spaceID && CKernel().isSpaceManagerInitialized()")});
        // The space manager lists the same Spaces.
        const unsigned int archived = addSpace(QStringLiteral("Old"), CSpace::P_ARCHIVED);
        QVERIFY(archived);
        QCOMPARE(m_Fixture->manager()->getNotificationEnabledSpaceIDs(), (QSet<quint32> {m_Team, m_Docs}));
    }

    void displayTexts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("None") << 0 << "None";
        QTest::newRow("ConflictsAndErrors") << 1 << "Conflicts and Errors";
        QTest::newRow("InvitationsAndMembers") << 2 << "Invitations and Members";
        QTest::newRow("FilesAndVersions") << 4 << "Files and Versions";
        QTest::newRow("Comments") << 8 << "Comments";
        QTest::newRow("PublishedFiles") << 16 << "Published Files";
        QTest::newRow("LockedFiles") << 32 << "Locked Files";
        // 63 is a combination and not a single category, so there is no text for it: the result is
        // empty and an assertion is logged.
        QTest::newRow("All") << 63 << "";
    }

    void displayTexts()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        CLogCapture capture;
        QCOMPARE(CNotificationManager::displayTextByType(CNotificationManager::NotificationType(type)), text);
        QCOMPARE(capture.assertConditions(),
            type == 63 ? QStringList {QStringLiteral("false")} : QStringList());
        // Reachable through the meta-object as well.
        QString invoked;
        // A call by name works only for methods known to the meta-object and with a matching
        // return type, so this fails if the method stops being invokable.
        QVERIFY(QMetaObject::invokeMethod(m_Manager.get(), "getMinEmailSendTimeString", Q_RETURN_ARG(QString, invoked)));
        QCOMPARE(invoked, CNotificationManager::getMinEmailSendTimeString());
    }

    void metaObjectInterface()
    {
        QCOMPARE(QMetaType::type("CNotificationManager::NotificationTypes"),
            qMetaTypeId<CNotificationManager::NotificationTypes>());
        const QMetaObject *meta = m_Manager->metaObject();
        // indexOfMethod() compares normalized signatures as text and returns -1 if nothing
        // matches. Renaming a slot or changing a parameter type breaks this list even though
        // direct calls still compile.
        for (const char *name : {"onNewNotifications(JulianDayRange)", "onCollectionTimeout()",
                 "onDailyReportCheck()", "onCurrentDateChanged(QDate)", "onSystemTimeChanged()", "init()",
                 "supportsNotificationCenter()", "supportsTrayMessages()", "supportsEmailNotification()",
                 "displayTextByType(NotificationType)", "getMaxEmailSendTimeString()"})
            QVERIFY2(meta->indexOfMethod(name) >= 0, name);
        QVERIFY(!m_Manager->supportsNotificationCenter());
        QVERIFY(!m_Manager->supportsTrayMessages());
        QVERIFY(m_Manager->supportsEmailNotification());
        QCOMPARE(meta->enumerator(meta->indexOfEnumerator("NotificationTypes")).keyToValue("All"), 63);
    }

    // ---- Collection --------------------------------------------------------------

    void burstGivesOneCollection()
    {
        setKinds(0, 63, 0);
        const unsigned int entry = addFileEntry(m_Team, QStringLiteral("/a.txt"));
        CSwitchBoard *hub = CSwitchBoard::instance();
        emit hub->newNotifications(JulianDayRange(5, 5));
        // QTRY_COMPARE lets the event loop run until the value fits, so the test does not depend
        // on the signal being delivered at once.
        QTRY_COMPARE(m_Manager->collectedRangeForTesting(), JulianDayRange(5, 5));
        QVERIFY(m_Manager->collectionTimerForTesting().isActive());
        QVERIFY(m_Manager->collectionTimerForTesting().isSingleShot());
        QCOMPARE(m_Manager->collectionTimerForTesting().interval(), 10000);
        const int timerID = m_Manager->collectionTimerForTesting().timerId();
        // Ranges are joined by their outer ends: 5-5 with 3-4 gives 3-5, and with 6-9 it gives
        // 3-9. The later signals must only widen the range, because restarting the 10 second timer
        // each time would put the mail off for as long as signals keep coming.
        emit hub->newNotifications(JulianDayRange(3, 4));
        emit hub->newNotifications(JulianDayRange(6, 9));
        QTRY_COMPARE(m_Manager->collectedRangeForTesting(), JulianDayRange(3, 9));
        // The running timer was not restarted.
        QCOMPARE(m_Manager->collectionTimerForTesting().timerId(), timerID);

        // Loading signals new activities too; the collection is taken before
        // that signal is delivered.
        loadNotifications({m_Team});
        const int requests = sendRequests();
        // Called directly to save the wait of 10 seconds. The range is 3-9 and the entry has day
        // 2461101, yet it is mailed: the collected days do not limit what an immediate run sends.
        m_Manager->onCollectionTimeout();
        QCOMPARE(m_Manager->collectedRangeForTesting(), JulianDayRange(0, 0));
        QCOMPARE(m_Sender->mails.size(), 1);
        QCOMPARE(m_Sender->mails.at(0).subject, QStringLiteral("Kavrimond Notification for Space: Team"));
        QCOMPARE(m_Sender->mails.at(0).type, 3);
        QCOMPARE(m_Sender->mails.at(0).receivers, QStringList {m_Fixture->userName()});
        // One run asks the sending task to start once.
        QCOMPARE(sendRequests(), requests + 1);
        QVERIFY(hasFlag(entry, 8));
        // Nothing is due any more, and an empty collection does nothing.
        m_Manager->onCollectionTimeout();
        m_Manager->onNewNotifications(JulianDayRange(3, 9));
        m_Manager->onCollectionTimeout();
        QCOMPARE(m_Sender->mails.size(), 1);
    }

    void noKindsSendNothing()
    {
        addFileEntry(m_Team, QStringLiteral("/a.txt"));
        loadNotifications({m_Team});
        m_Manager->onNewNotifications(JulianDayRange(s_NotifyDay, s_NotifyDay));
        m_Manager->onCollectionTimeout();
        // The range is emptied even if no kind is chosen, so old days do not pile up until a kind
        // is switched on.
        QCOMPARE(m_Manager->collectedRangeForTesting(), JulianDayRange(0, 0));
        QVERIFY(m_Sender->mails.isEmpty());
        QCOMPARE(queuedRows(), 0);
        // With an empty daily mask the check does not even store midnight, although the collected
        // day lies before the current one.
        QCOMPARE(lastDaily(), qint64(0));
    }

    void collectionOfEarlierDaysTriesTheDailyReport()
    {
        setKinds(0, 0, 63);
        // The fake clock stands at 2026-03-02, so this range holds only the current day, which the
        // daily report does not cover yet. The check is skipped and nothing is stored.
        m_Manager->onNewNotifications(JulianDayRange(QDate(2026, 3, 2).toJulianDay(), QDate(2026, 3, 2).toJulianDay()));
        m_Manager->onCollectionTimeout();
        QCOMPARE(lastDaily(), qint64(0));
        m_Manager->onNewNotifications(JulianDayRange(s_NotifyDay, s_NotifyDay));
        m_Manager->onCollectionTimeout();
        // The first daily check only stores today's midnight.
        QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 2), QTime(0, 0)));
    }

    // ---- The texts ---------------------------------------------------------------

    void detailsStopAtFifty()
    {
        const QDate day(2026, 3, 1);
        QList<CActivities::Row> rows;
        rows << notifyRow(CDBLogType::LT_FileAdded, 0, 1, day, QTime(11, 0), QTime(11, 0), QStringLiteral("Many"));
        // Sixty details, each one second older than the last: d0 at 10:59:00, d1 at 10:58:59, down
        // to d59 at 10:58:01. The seconds give a definite order even though the text shows only
        // hours and minutes.
        for (int i = 0; i < 60; ++i)
            rows << notifyRow(CDBLogType::LT_FileAdded, 100 + i, 1, day, QTime(11, 0), QTime(10, 59, 0).addSecs(-i),
                QStringLiteral("d%1").arg(i));
        // A second activity, older than the first by its activity time. It shows that the limit
        // counts per activity, as its two details appear in full after the sixty of the first.
        rows << notifyRow(CDBLogType::LT_FileDeleted, 0, 1, day, QTime(9, 0), QTime(9, 0), QStringLiteral("Few"));
        rows << notifyRow(CDBLogType::LT_FileDeleted, 300, 1, day, QTime(9, 0), QTime(9, 0), QStringLiteral("e0"));
        rows << notifyRow(CDBLogType::LT_FileDeleted, 301, 1, day, QTime(9, 0), QTime(8, 0), QStringLiteral("e1"));
        // The order handed in does not matter.
        std::reverse(rows.begin(), rows.end());
        const QStringList lines = CNotificationManager::emailTextForSpace(rows).split(QLatin1Char('\n'));
        // Blocks are ordered newest first, each with its heading before its details. Here "Many"
        // at 11:00 comes before "Few" at 09:00.
        QStringList expected {QStringLiteral("====="), QStringLiteral("Activities in Space 'Team':"),
            QStringLiteral("====="), QString(), QStringLiteral("  2026-03-01"), QString(), QStringLiteral("- Many")};
        for (int i = 0; i < 50; ++i)
            expected << QStringLiteral("[%1] d%2").arg(QTime(10, 59).addSecs(-i).toString(QStringLiteral("HH:mm"))).arg(i);
        // The dots take the place of the ten details d50 to d59.
        expected << QStringLiteral("...") << QString() << QStringLiteral("- Few") << QStringLiteral("[09:00] e0")
                 << QStringLiteral("[08:00] e1");
        QCOMPARE(lines, expected);
    }

    void secondLinesAndDates()
    {
        QList<CActivities::Row> rows;
        const QDate first(2026, 3, 1);
        const QDate second(2026, 3, 2);
        rows << notifyRow(CDBLogType::LT_FileAdded, 0, 1, first, QTime(10, 0), QTime(10, 0), QStringLiteral("Old"));
        CActivities::Row detail
            = notifyRow(CDBLogType::LT_FileAdded, 5, 1, first, QTime(10, 0), QTime(10, 0), QStringLiteral("a.txt"));
        // A sub-message gets a line of its own, indented by eight blanks. That is the width of
        // "[10:00] ", so it starts below the message.
        detail.insert(CActivities::AR_HasSubMessage, true);
        detail.insert(CActivities::AR_SubMessage, QStringLiteral("in /Reports"));
        rows << detail;
        rows << notifyRow(CDBLogType::LT_FileAdded, 0, 1, second, QTime(9, 0), QTime(9, 0), QStringLiteral("New"));
        // Replaces the name "Team" that notifyRow() put in. The older rows keep theirs, so the
        // heading shows which row was asked for the name.
        rows.last().insert(CActivities::AR_SpaceName, QString());
        const QString text = CNotificationManager::emailTextForSpace(rows);
        // The newest day first; the name comes from the first row after
        // sorting, which has none here.
        QCOMPARE(text,
            QStringLiteral("=====\nGeneral Activities:\n=====\n\n  2026-03-02\n\n- New\n\n  2026-03-01\n\n- Old\n"
                           "[10:00] a.txt\n        in /Reports"));
    }

    // ---- Runs ----------------------------------------------------------------------

    void goldenImmediateEmail()
    {
        setKinds(0, 63, 0);
        // One entry for each of two Spaces and one outside any Space, which must give three
        // separate mails.
        const QList<unsigned int> entries {addFileEntry(m_Team, QStringLiteral("/plan.txt")),
            addFileEntry(m_Docs, QStringLiteral("/notes.txt")), addFileEntry(0, QStringLiteral("/outside.txt"))};
        loadNotifications({m_Team, m_Docs});
        m_Manager->processImmediateEmailNotifications();
        QCOMPARE(m_Sender->mails.size(), 3);
        // The mask 63 also holds 32, Locked Files, but the expected footer lists only these five
        // categories.
        const QStringList all {QStringLiteral("Conflicts and Errors -- immediately"),
            QStringLiteral("Invitations and Members -- immediately"), QStringLiteral("Files and Versions -- immediately"),
            QStringLiteral("Comments -- immediately"), QStringLiteral("Published Files -- immediately")};
        const auto block = [](const QString &header, const QString &path) {
            // arg() with several strings fills all places in one pass, so a "%" followed by a
            // digit inside a user name or path is not taken for a place holder.
            return QStringLiteral("=====\n%1\n=====\n\n  Sunday, 1 March 2026\n\n- %2 added 1 file(s).\n[10:00] %3")
                .arg(header, CKernel::sRegServer()->getRegUserName(), path);
        };
        const QString tail = QStringLiteral("\n\n") + footer(false, all);
        // An immediate run sends the Spaces first and the general activities last, while the daily
        // report starts with the general ones.
        QCOMPARE(m_Sender->mails.at(0).subject, QStringLiteral("Kavrimond Notification for Space: Team"));
        QCOMPARE(m_Sender->mails.at(0).spaceID, quint32(m_Team));
        QCOMPARE(m_Sender->mails.at(0).body, block(QStringLiteral("Activities in Space 'Team':"), "/plan.txt") + tail);
        QCOMPARE(m_Sender->mails.at(1).subject, QStringLiteral("Kavrimond Notification for Space: Docs"));
        QCOMPARE(m_Sender->mails.at(1).spaceID, quint32(m_Docs));
        QCOMPARE(m_Sender->mails.at(1).body, block(QStringLiteral("Activities in Space 'Docs':"), "/notes.txt") + tail);
        QCOMPARE(m_Sender->mails.at(2).subject, QStringLiteral("Kavrimond Notification"));
        QCOMPARE(m_Sender->mails.at(2).spaceID, 0u);
        QCOMPARE(m_Sender->mails.at(2).body, block(QStringLiteral("General Activities:"), "/outside.txt") + tail);
        for (const auto &mail : m_Sender->mails)
            QCOMPARE(mail.receivers, QStringList {m_Fixture->userName()});
        for (const unsigned int entry : entries)
            QVERIFY(hasFlag(entry, 8));
        // arg() replaces only the "%1" in "%%1%", which leaves the user name between two SQL
        // wildcards. This checks the stored row, while the lines above check what was handed to
        // the sender.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_notificationmessage"),
                     QStringLiteral("Subject = 'Kavrimond Notification for Space: Team' AND Receivers LIKE '%%1%'")
                         .arg(m_Fixture->userName())),
            1);
    }

    void goldenDailyReport()
    {
        // 20 is 4 + 16, files and versions plus published files, and exactly these two appear in
        // the footer.
        setKinds(0, 0, 20);
        const QList<unsigned int> entries {addFileEntry(m_Team, QStringLiteral("/plan.txt")),
            addFileEntry(m_Docs, QStringLiteral("/notes.txt")), addFileEntry(0, QStringLiteral("/outside.txt"))};
        loadNotifications({m_Team, m_Docs});
        // A report is due only if the last one lies on an earlier date. With 2026-03-01 stored and
        // the clock at 2026-03-02 the first call sends; without a stored value it would only store
        // midnight.
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME, notifyMsecs(QDate(2026, 3, 1), QTime(0, 30))));
        m_Manager->processDailyEmailNotifications();
        QCOMPARE(m_Sender->mails.size(), 1);
        // The block of Space 0 first, then the Spaces by ID.
        const QString user = CKernel::sRegServer()->getRegUserName();
        QCOMPARE(m_Sender->mails.at(0).subject, QStringLiteral("Kavrimond Activity Report"));
        QCOMPARE(m_Sender->mails.at(0).spaceID, 0u);
        QCOMPARE(m_Sender->mails.at(0).body,
            QStringLiteral("=====\nGeneral Activities:\n=====\n\n  Sunday, 1 March 2026\n\n- %1 added 1 file(s).\n"
                           "[10:00] /outside.txt\n\n"
                           "=====\nActivities in Space 'Team':\n=====\n\n  Sunday, 1 March 2026\n\n- %1 added 1 "
                           "file(s).\n[10:00] /plan.txt\n\n"
                           "=====\nActivities in Space 'Docs':\n=====\n\n  Sunday, 1 March 2026\n\n- %1 added 1 "
                           "file(s).\n[10:00] /notes.txt\n\n")
                    .arg(user)
                + footer(false,
                    {QStringLiteral("Files and Versions -- once a day"), QStringLiteral("Published Files -- once a day")}));
        for (const unsigned int entry : entries)
            QVERIFY(hasFlag(entry, 16));
        // After a report the exact time is stored, here 12:00 of the day, and not midnight as
        // after the first check.
        QCOMPARE(lastDaily(), m_Clock->currentMSecsSinceEpoch());
    }

    void dailyReportOncePerDate()
    {
        setKinds(0, 0, 63);
        const unsigned int entry = addFileEntry(m_Team, QStringLiteral("/a.txt"));
        loadNotifications({m_Team});
        // The first call only stores today's midnight.
        m_Manager->processDailyEmailNotifications();
        QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 2), QTime(0, 0)));
        QVERIFY(m_Sender->mails.isEmpty());
        // The stored midnight has the same date as the clock, so this call finds nothing to do and
        // the entry stays due.
        m_Manager->processDailyEmailNotifications();
        QVERIFY(m_Sender->mails.isEmpty());
        QVERIFY(!hasFlag(entry, 16));
        // The next day the report goes out, once.
        m_Clock->advance(24 * 3600 * 1000);
        m_Manager->processDailyEmailNotifications();
        QCOMPARE(m_Sender->mails.size(), 1);
        QCOMPARE(m_Sender->mails.at(0).subject, QStringLiteral("Kavrimond Activity Report"));
        QCOMPARE(lastDaily(), m_Clock->currentMSecsSinceEpoch());
        QVERIFY(hasFlag(entry, 16));
        // This entry of 2026-03-02 is due and loaded, but a report has already gone out on the
        // current date, so it has to wait.
        addFileEntry(m_Team, QStringLiteral("/b.txt"), s_NotifyDay + 1);
        loadNotifications({m_Team});
        m_Manager->processDailyEmailNotifications();
        QCOMPARE(m_Sender->mails.size(), 1);
    }

    void dateChange_data()
    {
        QTest::addColumn<quint64>("delaySum");
        QTest::addColumn<QDate>("old");
        QTest::addColumn<int>("timerMs"); // -1: processed at once
        // The clock is set to 00:00:05, so 1800 s of delay leave 1795 s, or 1795000 ms.
        QTest::newRow("delay 1800") << quint64(1800) << QDate(2026, 3, 2) << 1795000;
        // The sum is reduced modulo 3601: 3601 + 1800 gives 1800 again and thus the same timer.
        QTest::newRow("delay 1800, by the sum") << quint64(3601 + 1800) << QDate(2026, 3, 2) << 1795000;
        // Three seconds have already passed at 00:00:05. With five seconds nothing is left to wait
        // for, so both rows run the check at once.
        QTest::newRow("delay 3") << quint64(3) << QDate(2026, 3, 2) << -1;
        QTest::newRow("delay 5") << quint64(5) << QDate(2026, 3, 2) << -1;
        // The delay applies only to a step from the day before. Here the old date is two days
        // back, and in the next row it equals the new one; both run the check at once.
        QTest::newRow("two days") << quint64(1800) << QDate(2026, 3, 1) << -1;
        QTest::newRow("same day") << quint64(1800) << QDate(2026, 3, 3) << -1;
    }

    void dateChange()
    {
        QFETCH(quint64, delaySum);
        QFETCH(QDate, old);
        QFETCH(int, timerMs);
        setKinds(0, 0, 63);
        CNotificationManager::setEmailDelaySumForTesting(delaySum);
        // Advances from 2026-03-02 12:00 by 12 hours and 5 seconds. The slot gets only the old
        // date and takes the new one from the clock.
        m_Clock->advance(notifyMsecs(QDate(2026, 3, 3), QTime(0, 0, 5)) - m_Clock->currentMSecsSinceEpoch());
        m_Manager->onCurrentDateChanged(old);
        const QTimer &timer = m_Manager->dailyReportTimerForTesting();
        QCOMPARE(timer.isActive(), timerMs >= 0);
        if (timerMs >= 0) {
            QVERIFY(timer.isSingleShot());
            QCOMPARE(timer.interval(), timerMs);
            // While the timer runs nothing may be stored, as the check itself is still to come.
            QCOMPARE(lastDaily(), qint64(0));
        } else {
            // No earlier time was stored, so the check that ran only leaves the midnight of the
            // new date.
            QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 3), QTime(0, 0)));
        }
    }

    void clockChanges()
    {
        setKinds(0, 0, 63);
        CNotificationManager::setEmailDelaySumForTesting(1800);
        const QTimer &timer = m_Manager->dailyReportTimerForTesting();
        // Without a running timer a clock change does nothing.
        m_Manager->onSystemTimeChanged();
        QVERIFY(!timer.isActive());
        QCOMPARE(lastDaily(), qint64(0));

        m_Clock->advance(notifyMsecs(QDate(2026, 3, 3), QTime(0, 0, 5)) - m_Clock->currentMSecsSinceEpoch());
        m_Manager->onCurrentDateChanged(QDate(2026, 3, 2));
        QCOMPARE(timer.interval(), 1795000);
        // The clock now shows 00:16:45, that is 1005 s after midnight. 1800 - 1005 = 795 s remain,
        // so the timer is set again for the new rest.
        m_Clock->advance(1000 * 1000);
        m_Manager->onSystemTimeChanged();
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 795000);
        QCOMPARE(lastDaily(), qint64(0));
        // 00:30:05 is past the delay of 1800 s, so the change of the clock makes the check run at
        // once.
        m_Clock->advance(800 * 1000);
        m_Manager->onSystemTimeChanged();
        QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 3), QTime(0, 0)));

        // The clock went back past a date: the timer stops and the check runs.
        CKernel::sSettings()->removeSetting(CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME);
        m_Manager->onCurrentDateChanged(QDate(2026, 3, 2));
        QVERIFY(timer.isActive());
        m_Manager->onCurrentDateChanged(QDate(2026, 3, 4));
        QVERIFY(!timer.isActive());
        QCOMPARE(timer.interval(), 0);
        QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 3), QTime(0, 0)));
    }

    void dailyTimerChecksTheKinds()
    {
        // init() has set all masks to 0. The slot looks at the daily mask when it runs and not
        // when a timer was started, so it does nothing until a category is chosen.
        m_Manager->onDailyReportCheck();
        QCOMPARE(lastDaily(), qint64(0));
        setKinds(0, 0, 4);
        m_Manager->onDailyReportCheck();
        QCOMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 2), QTime(0, 0)));
    }

    void sendingDelay()
    {
        CRegServer *server = CKernel::sRegServer();
        // Works out the expected sum from the same strings. As single bytes are added up, the
        // order of the strings does not affect the result.
        const QByteArray text = (server->getLocalUserPasswordMD5() + server->getRegEmail()
            + QString::number(server->getRegServerDeviceID()) + CRegServer::getDeviceName()
            + server->getUserKeyGlobalID() + server->getRegistrationSession())
                                    .toUtf8();
        quint64 sum = 0;
        // Bytes count as signed: "A" adds 65, while 0xC3, which occurs in UTF-8 text, adds -61. A
        // negative value wraps around in the unsigned 64-bit sum, which can change the remainder,
        // so the casts have to stay in this order.
        for (int i = 0; i < text.size(); ++i)
            sum += quint64(qint64(qint8(text.at(i))));
        QCOMPARE(CNotificationManager::emailDelayInSeconds(), qint64(sum % 3601));
        // The remainder of a division by 3601 lies between 0 and 3600, so the delay is at most one
        // hour.
        QVERIFY(CNotificationManager::emailDelayInSeconds() <= 3600);
    }

    void initLoadsAndListens()
    {
        setKinds(0, 63, 0);
        const unsigned int entry = addFileEntry(m_Team, QStringLiteral("/a.txt"));
        // The archived Space has an entry as well, to show that init() loads only Spaces that may
        // notify.
        const unsigned int archived = addSpace(QStringLiteral("Old"), CSpace::P_ARCHIVED);
        const unsigned int old = addFileEntry(archived, QStringLiteral("/old.txt"));
        // A direct connection: the notification caches are loaded when the
        // signal returns.
        emit CSwitchBoard::instance()->initializeDataModels();
        m_Manager->processImmediateEmailNotifications();
        QCOMPARE(m_Sender->mails.size(), 1);
        QVERIFY(hasFlag(entry, 8));
        QVERIFY(!hasFlag(old, 8));
        // The date signals are connected now.
        CNotificationManager::setEmailDelaySumForTesting(1);
        emit CSwitchBoard::instance()->currentDateChanged(QDate(2026, 3, 1));
        QTRY_COMPARE(lastDaily(), notifyMsecs(QDate(2026, 3, 2), QTime(0, 0)));
    }

    void administrators_data()
    {
        // The rights of the second member and whether that member owns the Space are set apart
        // from each other, as the owner gets the mail even with the rights of a plain member.
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<QString>("role"); // "", "master", "inbox"
        QTest::addColumn<bool>("daily");
        QTest::addColumn<bool>("mailed");
        QTest::newRow("owner") << quint32(0x541) << true << "" << false << true;
        QTest::newRow("owner, daily") << quint32(0x541) << true << "" << true << true;
        // The Master-User and the inbox user get no administrator mail, whatever their ownership
        // or rights.
        QTest::newRow("owner who is the Master-User") << quint32(0x541) << true << "master" << false << false;
        QTest::newRow("administrator") << quint32(0x7FF) << false << "" << false << true;
        QTest::newRow("inbox member with all rights") << quint32(0x7FF) << false << "inbox" << false << false;
        QTest::newRow("member") << quint32(0x541) << false << "" << false << false;
        QTest::newRow("member, daily") << quint32(0x541) << false << "" << true << false;
    }

    void administrators()
    {
        QFETCH(quint32, rights);
        QFETCH(bool, owner);
        QFETCH(QString, role);
        QFETCH(bool, daily);
        QFETCH(bool, mailed);
        setKinds(0, daily ? 0 : 63, daily ? 63 : 0);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ADMIN_EMAIL_NOTIFICATION, true));
        CSpaceFixture::MemberOptions options;
        options.userName = QStringLiteral("olivia");
        options.rights = rights;
        options.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fixture->addMember(m_Team, options);
        QVERIFY(member.userID);
        if (owner) {
            // The owner is changed before the log entry is added and loaded, so the run already
            // finds the new owner.
            const QSharedPointer<CSpace> team = KM_GET_SPACE(m_Fixture->manager(), m_Team, CSpace::LK_None);
            QVERIFY(team && team->setSpaceOwnerInDB(member.userID, false));
        }
        if (role == QLatin1String("master"))
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::MASTER_USER, QStringLiteral("olivia")));
        if (role == QLatin1String("inbox"))
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_USER, QStringLiteral("olivia")));
        addFileEntry(m_Team, QStringLiteral("/a.txt"));
        loadNotifications({m_Team});
        // Makes a daily report due at once. The immediate rows set it too but do not depend on it.
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME, notifyMsecs(QDate(2026, 3, 1), QTime(0, 30))));
        if (daily)
            m_Manager->processDailyEmailNotifications();
        else
            m_Manager->processImmediateEmailNotifications();
        QStringList subjects;
        for (const auto &mail : m_Sender->mails)
            subjects << mail.subject;
        QStringList expected;
        // The administrator mail goes out before the user's own. It is made per Space in the daily
        // case too, while the user's own report covers all Spaces in one mail.
        if (mailed)
            expected << (daily ? QStringLiteral("Kavrimond Administrator Activity Report for Space: Team")
                               : QStringLiteral("Kavrimond Administrator Notification for Space: Team"));
        expected << (daily ? QStringLiteral("Kavrimond Activity Report") : QStringLiteral("Kavrimond Notification for Space: Team"));
        QCOMPARE(subjects, expected);
        if (mailed) {
            // Only the other administrator receives this mail; the local user gets the ordinary
            // one.
            QCOMPARE(m_Sender->mails.at(0).receivers, QStringList {QStringLiteral("olivia")});
            QVERIFY(m_Sender->mails.at(0).body.contains(
                QStringLiteral("\nFrom user: ") + m_Fixture->userName() + QLatin1Char('\n')));
            QVERIFY(m_Sender->mails.at(0).body.contains(QStringLiteral("notify all administrators")));
            // The user's own mail is the second one and does not name the sender.
            QVERIFY(!m_Sender->mails.at(1).body.contains(QStringLiteral("From user: ")));
        }
        QCOMPARE(m_Sender->mails.last().receivers, QStringList {m_Fixture->userName()});
    }

    void failedRunLeavesNothing_data()
    {
        QTest::addColumn<bool>("daily");
        QTest::addColumn<int>("refuseCall");
        QTest::addColumn<int>("rollBackCall");
        // The immediate run sends two mails, Team as call 0 and Docs as call 1. Refusing call 1
        // shows that the Team mail already queued is withdrawn as well.
        QTest::newRow("second send fails") << false << 1 << -1;
        QTest::newRow("first send fails") << false << 0 << -1;
        // Rolls back after the last of the two mails, so both sends report success and only the
        // commit can fail.
        QTest::newRow("commit fails") << false << -1 << 1;
        // The daily run sends a single mail for both Spaces, so its only call is 0.
        QTest::newRow("daily send fails") << true << 0 << -1;
        QTest::newRow("daily commit fails") << true << -1 << 0;
    }

    void failedRunLeavesNothing()
    {
        QFETCH(bool, daily);
        QFETCH(int, refuseCall);
        QFETCH(int, rollBackCall);
        setKinds(0, daily ? 0 : 63, daily ? 63 : 0);
        const QList<unsigned int> entries {
            addFileEntry(m_Team, QStringLiteral("/a.txt")), addFileEntry(m_Docs, QStringLiteral("/b.txt"))};
        loadNotifications({m_Team, m_Docs});
        // Lies on the day before the clock's date, so the daily rows are due. The value must
        // survive the failed run: if the current time were stored, the second run would count as
        // done for this date.
        const qint64 last = notifyMsecs(QDate(2026, 3, 1), QTime(0, 30));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME, last));
        const int requests = sendRequests();
        const unsigned int flag = daily ? 16 : 8;
        m_Sender->refuseCall = refuseCall;
        m_Sender->rollBackCall = rollBackCall;
        if (daily)
            m_Manager->processDailyEmailNotifications();
        else
            m_Manager->processImmediateEmailNotifications();
        // All effects of a run stand or fall together: queue rows, flags and the stored time go
        // with the transaction, and sending is not requested for a run that failed.
        QCOMPARE(queuedRows(), 0);
        QCOMPARE(sendRequests(), requests);
        QCOMPARE(lastDaily(), last);
        for (const unsigned int entry : entries)
            QVERIFY(!hasFlag(entry, flag));

        // The activities stay due: the next run sends them.
        m_Sender->refuseCall = -1;
        m_Sender->rollBackCall = -1;
        // The failed run may have recorded mails, which would otherwise mix with those of the
        // second run.
        m_Sender->mails.clear();
        if (daily)
            m_Manager->processDailyEmailNotifications();
        else
            m_Manager->processImmediateEmailNotifications();
        // One report for both Spaces, or one immediate mail for each. In both cases sending is
        // requested once per run and not once per mail.
        QCOMPARE(queuedRows(), daily ? 1 : 2);
        QCOMPARE(sendRequests(), requests + 1);
        for (const unsigned int entry : entries)
            QVERIFY(hasFlag(entry, flag));
    }

    void sendRefusesEmptyInput_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("receivers");
        QTest::addColumn<QString>("assertion");
        // Each row leaves out exactly one argument, so exactly one assertion is expected, and its
        // text must match the condition in the code.
        QTest::newRow("no title") << "" << "m" << QStringList {"u"} << "!title.isEmpty()";
        QTest::newRow("no message") << "t" << "" << QStringList {"u"} << "!msg.isEmpty()";
        QTest::newRow("no receivers") << "t" << "m" << QStringList() << "!receivers.isEmpty()";
    }

    void sendRefusesEmptyInput()
    {
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QStringList, receivers);
        QFETCH(QString, assertion);
        CLogCapture capture;
        // The footer is given here, so an empty one cannot be the reason for the refusal.
        QVERIFY(!m_Manager->sendEmailNotification(m_Team, title, message, QStringLiteral("f"), receivers));
        QCOMPARE(capture.assertConditions(), QStringList {assertion});
        QVERIFY(m_Sender->mails.isEmpty());
        // Without a footer the message is the whole body.
        QVERIFY(m_Manager->sendEmailNotification(m_Team, QStringLiteral("t"), QStringLiteral("m"), QString(),
            QStringList {QStringLiteral("u")}));
        QCOMPARE(m_Sender->mails.at(0).body, QStringLiteral("m"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc file has to be included below, after the
// full class definition.
KM_TEST_MAIN(TestNotificationManager)
#include "tst_notificationmanager.moc"
