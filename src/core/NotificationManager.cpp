/*
 * Turns logged activities into e-mails, sent soon after they happen or as a report once a day.
 * Change notices from the signal hub widen a range of days until the collection timer fires; its
 * handler then starts the kinds of output that the settings enable. Daily reports are also started
 * by date and clock changes, delayed by an offset computed for the installation. Both kinds of
 * e-mail meet in processEmailNotification(), which selects the rows, queues the messages in one
 * database transaction and marks the rows after the commit.
 */
#include "core/NotificationManager.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QGlobalStatic>
#include <QTime>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/SendMessage.h"
#include "core/Activities.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/SwitchBoard.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/MainThread.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/DateTimeHelper.h"

Q_GLOBAL_STATIC(CNotificationManagerSingleton, kmNotificationManager)

namespace {

// The notification type of an activity e-mail in the message queue.
const CSendMessage::NotificationType s_NotificationManagerActivityEmail = CSendMessage::NT_Activity;
// Details listed per activity before "...".
constexpr int s_NotificationManagerMaxDetails = 50;
// The daily sending window is one hour; the delay spreads the reports of
// all installations over it.
constexpr quint64 s_NotificationManagerDelayModulus = 3601;

// Written on the main thread only; 0 until computed.
quint64 notificationManagerDelaySum = 0;

CNotificationManager::NotificationTypes notificationManagerSetting(CSetting::ID id)
{
    // Without a settings object nothing counts as enabled.
    const CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CNotificationManager::None;
    return CNotificationManager::NotificationTypes(int(settings->getSettingAsInt(id)));
}

QString notificationManagerTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CNotificationManager", text, disambiguation);
}

QDateTime notificationManagerLocalNow()
{
    // Taken from CClock, the source of the stored send time too, so the date comparisons of the
    // daily report rest on one clock.
    return QDateTime::fromMSecsSinceEpoch(CClock::instance()->currentMSecsSinceEpoch(), Qt::LocalTime);
}

qint64 notificationManagerSecondsSinceMidnight()
{
    const QTime time = notificationManagerLocalNow().time();
    // Whole seconds of local wall-clock time, cut off and not rounded: 00:30:15.900 gives 1815.
    return time.isValid() ? qint64(time.msecsSinceStartOfDay() / 1000) : 0;
}

QString notificationManagerRegUserName()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegUserName() : QString();
}

} // namespace

QString CNotificationManager::emailTextForSpace(QList<QMap<int, QVariant>> rows)
{
    // Newest first, on the function's own copy of the rows. The sort is stable because the loop
    // below takes a detail row to belong to the activity before it, so rows of equal time must
    // keep their order.
    std::stable_sort(rows.begin(), rows.end(), [](const CActivities::Row &a, const CActivities::Row &b) {
        return CActivities::comparator(a, b, CActivities::AR_Time, Qt::DescendingOrder);
    });
    // The first row after sorting names the Space for the whole text; an empty name, or no rows at
    // all, gives the general header.
    const QString name = rows.isEmpty() ? QString() : rows.first().value(CActivities::AR_SpaceName).toString();
    const QString header = name.isEmpty()
        ? QCoreApplication::translate("CActivities", "General Activities:")
        : QCoreApplication::translate("CActivities", "Activities in Space '%1':", "SPACEFOLDER").arg(name);
    const QString rule = QStringLiteral("=====");
    QStringList lines {rule, header, rule};
    QString currentDate;
    int details = 0;
    for (const CActivities::Row &row : rows) {
        const QString date = row.value(CActivities::AR_LocalDate).toString();
        // currentDate starts empty, so the first row with a date opens a day heading, and later
        // ones do so only when the date changes.
        if (date != currentDate) {
            currentDate = date;
            lines << QString() << QStringLiteral("  ") + date;
        }
        if (row.value(CActivities::AR_IsDetail).toBool()) {
            // `details` counts the detail rows since the last activity: the first 50 are printed,
            // the 51st adds a single "...", and further ones add nothing because the count goes on
            // rising past 50.
            if (details < s_NotificationManagerMaxDetails) {
                const QString time = row.value(CActivities::AR_LocalTime).toString();
                // Both texts go into one arg() call, which fills the places in a single pass, so a
                // "%1" inside a message stays as it is. The brackets and the blank add 3
                // characters to the time: with "12:30" the message starts at column 8, which is
                // the indent of the line below it.
                lines << QStringLiteral("[%1] %2").arg(time, row.value(CActivities::AR_Message).toString());
                // The second line starts under the message.
                if (row.value(CActivities::AR_HasSubMessage).toBool())
                    lines << QString(time.size() + 3, QLatin1Char(' '))
                            + row.value(CActivities::AR_SubMessage).toString();
            } else if (details == s_NotificationManagerMaxDetails) {
                lines << QStringLiteral("...");
            }
            ++details;
        } else {
            lines << QString() << QStringLiteral("- ") + row.value(CActivities::AR_Message).toString();
            details = 0;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

CNotificationManager *CNotificationManager::instance()
{
    return kmNotificationManager();
}

bool CNotificationManager::exists()
{
    // Unlike instance(), this does not create the object.
    return kmNotificationManager.exists() && !kmNotificationManager.isDestroyed();
}

bool CNotificationManager::isDestroyed()
{
    return kmNotificationManager.isDestroyed();
}

CNotificationManager::CNotificationManager()
    : QObject(nullptr)
    , m_CollectionTimer(this)
    , m_DailyReportTimer(this)
{
    // The first instance() may come from a task thread (a log row written
    // there); the timers and the queued slots need the main event loop.
    kmMoveToMainThread(this);
    qRegisterMetaType<NotificationTypes>("CNotificationManager::NotificationTypes");

    m_CollectionTimer.setSingleShot(true);
    m_CollectionTimer.setInterval(m_CollectionInterval);
    m_DailyReportTimer.setSingleShot(true);

    // The results are gathered so that one assertion covers them all; a failed connection is
    // reported but does not stop the construction.
    bool connect_result = true;
    connect_result &= bool(
        connect(&m_CollectionTimer, &QTimer::timeout, this, &CNotificationManager::onCollectionTimeout));
    connect_result &= bool(
        connect(&m_DailyReportTimer, &QTimer::timeout, this, &CNotificationManager::onDailyReportCheck));
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        // Queued, so the slot runs in the main event loop whichever thread emits. m_CollectedRange
        // and the timers have no mutex and rely on that.
        connect_result &= bool(connect(hub, &CSwitchBoard::newNotifications, this,
            &CNotificationManager::onNewNotifications, Qt::QueuedConnection));
        // The date and clock signals are connected only in init(), so they start no daily report
        // before this signal has come.
        connect_result &= bool(connect(hub, &CSwitchBoard::initializeDataModels, this, &CNotificationManager::init));
    } else {
        connect_result = false;
    }
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CNotificationManager::~CNotificationManager() = default;

// ---- Settings and display texts ------------------------------------------------

CNotificationManager::NotificationTypes CNotificationManager::getNotificationTypes()
{
    const CSettings *settings = CKernel::sSettings();
    // A daemon gets None whatever the setting holds, which keeps onCollectionTimeout() off the
    // desktop path. The two e-mail settings below have no such exception.
    if (!settings || settings->isDaemon())
        return None;
    return notificationManagerSetting(CSetting::NOTIFICATION_TYPES);
}

CNotificationManager::NotificationTypes CNotificationManager::getImmediateEmailNotificationTypes()
{
    return notificationManagerSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
}

CNotificationManager::NotificationTypes CNotificationManager::getDailyEmailNotificationTypes()
{
    return notificationManagerSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
}

QString CNotificationManager::getMinEmailSendTimeString()
{
    return CDateTimeHelper::emailSendWindowStartText();
}

QString CNotificationManager::getMaxEmailSendTimeString()
{
    return CDateTimeHelper::emailSendWindowEndText();
}

QString CNotificationManager::displayTextByType(NotificationType type)
{
    switch (type) {
    case None:
        return notificationManagerTr("None");
    case ConflictsAndErrors:
        return notificationManagerTr("Conflicts and Errors");
    case InvitationsAndMembers:
        return notificationManagerTr("Invitations and Members");
    case FilesAndVersions:
        return notificationManagerTr("Files and Versions");
    case Comments:
        return notificationManagerTr("Comments");
    case PublishedFiles:
        return notificationManagerTr("Published Files");
    case LockedFiles:
        return notificationManagerTr("Locked Files");
    // All has no text of its own: like a value outside the enum, it ends in the assertion and an
    // empty string.
    case All:
        break;
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return QString();
}

// ---- Which entries notify ------------------------------------------------------

bool CNotificationManager::isNotificationEnabledPhase(int phase)
{
    // Only the listed phases are silent. A phase added to CSpace later will notify unless it is
    // entered here.
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
    case CSpace::P_ARCHIVED:
    case CSpace::P_PIT_RECOVERED:
        return false;
    default:
        return true;
    }
}

bool CNotificationManager::isNotificationEnabledSpace(unsigned int spaceID)
{
    // ID 0 stands for activities outside any Space and is an error here; callers sort it out
    // first, as ignoreByKind() does.
    if (!spaceID || !CKernel().isSpaceManagerInitialized()) {
        kmPrintAssert("spaceID && CKernel().isSpaceManagerInitialized()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace::Phase phase = CSpace::P_INIT_JOIN;
    // A Space whose phase cannot be found does not notify.
    if (!CKernel::sSpaceManager()->getPhaseForSpace(spaceID, phase))
        return false;
    return isNotificationEnabledPhase(phase);
}

bool CNotificationManager::ignoreByKind(
    NotificationTypes kind, unsigned int spaceID, CSpace *space, bool bySpace, CDBLogType::LogType type)
{
    // Shared by the six ignore methods above and below the settings lookups; true means that the
    // entry is left out. The kind is tested first, so the phase is looked up only for entries
    // whose kind is enabled.
    const CDBLogType::LogCategories categories = CDBLogType::logCategoriesByLogType(type);
    // Log categories and notification kinds use the same bits, and one common bit is enough:
    // categories 6 with kinds 4 pass on to the phase test, categories 6 with kinds 8 are ignored.
    if (!(int(categories) & int(kind)))
        return true;
    // `bySpace` tells which argument carries the Space. A null pointer here, or an ID of 0 below,
    // means an entry outside any Space, which no phase can silence.
    if (bySpace)
        return space ? !isNotificationEnabledPhase(space->getPhase()) : false;
    return spaceID ? !isNotificationEnabledSpace(spaceID) : false;
}

bool CNotificationManager::ignoreNotification(unsigned int spaceID, CDBLogType::LogType type)
{
    return ignoreByKind(getNotificationTypes(), spaceID, nullptr, false, type);
}

bool CNotificationManager::ignoreImmediateEmailNotification(unsigned int spaceID, CDBLogType::LogType type)
{
    return ignoreByKind(getImmediateEmailNotificationTypes(), spaceID, nullptr, false, type);
}

bool CNotificationManager::ignoreDailyEmailNotification(unsigned int spaceID, CDBLogType::LogType type)
{
    return ignoreByKind(getDailyEmailNotificationTypes(), spaceID, nullptr, false, type);
}

bool CNotificationManager::ignoreNotification(CSpace *space, CDBLogType::LogType type)
{
    return ignoreByKind(getNotificationTypes(), 0, space, true, type);
}

bool CNotificationManager::ignoreImmediateEmailNotification(CSpace *space, CDBLogType::LogType type)
{
    return ignoreByKind(getImmediateEmailNotificationTypes(), 0, space, true, type);
}

bool CNotificationManager::ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type)
{
    return ignoreByKind(getDailyEmailNotificationTypes(), 0, space, true, type);
}

// ---- Desktop (not supported) -------------------------------------------------

bool CNotificationManager::supportsNotificationCenter() const
{
    return false;
}

bool CNotificationManager::supportsTrayMessages() const
{
    return false;
}

bool CNotificationManager::supportsEmailNotification() const
{
    return true;
}

void CNotificationManager::showNotification(const QString &, const QString &, const QString &)
{
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
}

void CNotificationManager::processNotifications()
{
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
}

void CNotificationManager::showTrayMessage(const QString &, const QString &)
{
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
}

// ---- Collection and the daily schedule ---------------------------------------

void CNotificationManager::init()
{
    bool connect_result = true;
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        connect_result &= bool(connect(hub, &CSwitchBoard::currentDateChanged, this,
            &CNotificationManager::onCurrentDateChanged, Qt::QueuedConnection));
        connect_result &= bool(connect(hub, &CSwitchBoard::systemTimeChanged, this,
            &CNotificationManager::onSystemTimeChanged, Qt::QueuedConnection));
    } else {
        connect_result = false;
    }
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);

    QSet<unsigned int> spaceIDs;
    // Without a space manager the set holds just the 0 added below, so general activities are
    // still prepared.
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        spaceIDs = manager->getNotificationEnabledSpaceIDs();
    // Activities outside any Space.
    spaceIDs.insert(0);
    CActivities::instance()->initNotifications(spaceIDs);
}

void CNotificationManager::onNewNotifications(JulianDayRange changedRange)
{
    // (0, 0) stands for "nothing collected". It is replaced and not merged, since qMin() with 0
    // would pull the start down to day 0. Otherwise the range grows to cover both: (100, 102) and
    // (98, 101) give (98, 102).
    if (m_CollectedRange == JulianDayRange(0, 0)) {
        m_CollectedRange = changedRange;
    } else {
        m_CollectedRange.first = qMin(m_CollectedRange.first, changedRange.first);
        m_CollectedRange.second = qMax(m_CollectedRange.second, changedRange.second);
    }
    // Not restarted: an e-mail leaves at most about 10 s after the first
    // change of a burst.
    if (!m_CollectionTimer.isActive())
        m_CollectionTimer.start(m_CollectionInterval);
}

void CNotificationManager::onCollectionTimeout()
{
    if (m_CollectedRange == JulianDayRange(0, 0))
        return;
    // A change dated before today may belong in a daily report, so one is tried now.
    // processDailyEmailNotifications() still refuses if the last report dates from today.
    if (getDailyEmailNotificationTypes() != None
        && m_CollectedRange.first < notificationManagerLocalNow().date().toJulianDay())
        processDailyEmailNotifications();
    if (getNotificationTypes() != None)
        processNotifications();
    if (getImmediateEmailNotificationTypes() != None)
        processImmediateEmailNotifications();
    // Cleared whether or not an e-mail went out; whether rows count as processed is settled in
    // processEmailNotification(), not by this range.
    m_CollectedRange = JulianDayRange(0, 0);
}

qint64 CNotificationManager::emailDelayInSeconds()
{
    // Computed once and then kept, so the delay stays the same while the process runs. As 0 also
    // means "not computed", a call without a registration server returns a delay of 0 and leaves
    // the next call to try again.
    if (notificationManagerDelaySum == 0) {
        CRegServer *server = CKernel::sRegServer();
        QString text;
        if (server) {
            text = QStringLiteral("%1%2%3%4%5%6")
                       .arg(server->getLocalUserPasswordMD5(), server->getRegEmail(),
                           QString::number(server->getRegServerDeviceID()), CRegServer::getDeviceName(),
                           server->getUserKeyGlobalID(), server->getRegistrationSession());
        }
        quint64 sum = 0;
        // The bytes are added as signed numbers: "A" counts 65 and the byte 0xC3 counts -61,
        // together 4. A negative total wraps around in the unsigned sum, which is well defined.
        // Adding them as unsigned would shift the delay wherever the text is not plain ASCII.
        for (const char byte : text.toUtf8())
            sum += quint64(qint64(static_cast<signed char>(byte)));
        notificationManagerDelaySum = sum;
    }
    // Gives 0 to 3600 seconds after midnight. A sum of 5000 leaves 1399, so the report is due at
    // 00:23:19.
    return qint64(notificationManagerDelaySum % s_NotificationManagerDelayModulus);
}

void CNotificationManager::setEmailDelaySumForTesting(quint64 sum)
{
    // 0 makes the next emailDelayInSeconds() compute the sum anew; any other value fixes the delay
    // at its remainder by 3601.
    notificationManagerDelaySum = sum;
}

void CNotificationManager::onCurrentDateChanged(QDate old)
{
    const QDate today = notificationManagerLocalNow().date();
    if (old > today) {
        // The clock went back past a date.
        m_DailyReportTimer.stop();
        m_DailyReportTimer.setInterval(0);
        // The stored time of the last report still decides: if it is not before the new date,
        // nothing is sent.
        processDailyEmailNotifications();
        return;
    }
    // Exactly one day further is an ordinary midnight, and the report waits for the installation's
    // offset. With a delay of 1399 s and 10 s gone since midnight, the timer gets 1389000 ms. A
    // longer jump, or an offset already passed, goes straight to the report.
    if (old.addDays(1) == today) {
        const qint64 seconds = notificationManagerSecondsSinceMidnight();
        const qint64 delay = emailDelayInSeconds();
        if (delay > seconds) {
            // The delay is at most 3600 s, so the product stays at or below 3600000 and fits an
            // int.
            m_DailyReportTimer.start(int((delay - seconds) * 1000));
            return;
        }
    }
    processDailyEmailNotifications();
}

void CNotificationManager::onSystemTimeChanged()
{
    // Only a report that is already waiting is moved; without a running timer a clock change has
    // nothing to shift.
    if (!m_DailyReportTimer.isActive())
        return;
    const qint64 seconds = notificationManagerSecondsSinceMidnight();
    const qint64 delay = emailDelayInSeconds();
    // The timer counts elapsed time while the offset is a time of day, so the rest is worked out
    // anew: with an offset of 1399 s and the clock set to 00:20:00, 199 s remain.
    if (delay > seconds)
        m_DailyReportTimer.start(int((delay - seconds) * 1000));
    else
        processDailyEmailNotifications();
}

void CNotificationManager::onDailyReportCheck()
{
    // Asked again here, since the setting may have been switched off while the timer ran.
    if (getDailyEmailNotificationTypes() != None)
        processDailyEmailNotifications();
}

void CNotificationManager::processImmediateEmailNotifications()
{
    processEmailNotification(getImmediateEmailNotificationTypes(), false);
}

void CNotificationManager::processDailyEmailNotifications()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return;
    const qint64 last = settings->getSettingAsInt(CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME);
    const QDate today = notificationManagerLocalNow().date();
    // 0 means that no report time has been stored yet. Storing today's midnight makes the date
    // test below fail until the local date moves on.
    if (last == 0) {
        // The first report goes out on a later day.
        settings->setSetting(CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME,
            QDateTime(today, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
        return;
    }
    // Compares local dates, not elapsed time: after a report at 23:50 the next may go out just
    // past midnight. If no rows are due, the stored time is left alone, so a later call on the
    // same day can try again.
    if (QDateTime::fromMSecsSinceEpoch(last, Qt::LocalTime).date() < today)
        processEmailNotification(getDailyEmailNotificationTypes(), true);
}

// ---- The e-mails -------------------------------------------------------------

void CNotificationManager::processEmailNotification(NotificationTypes types, bool daily)
{
    // Works in three stages: select the rows and build the texts, queue the messages in a
    // transaction, then mark the rows. A return from the first two stages skips the marking.
    CActivities *activities = CActivities::instance();
    CSpaceManager *spaceManager = CKernel::sSpaceManager();
    CSettings *settings = CKernel::sSettings();
    if (!activities || !spaceManager || !settings)
        return;
    // Held from the selection to the marking: nobody changes the
    // notification caches in between.
    QMutexLocker locker(activities->getMutex());
    // The filters share their bit values with the notification types, so the flags are carried
    // over as a plain integer.
    const CActivities::Filters filters = CActivities::Filters(QFlag(int(types)));
    // The key is the Space ID, 0 for entries outside any Space. QMap runs through its keys in
    // rising order, so the general part opens a combined report.
    const QMap<unsigned int, QList<CActivities::Row>> due = daily
        ? activities->getDailyEmailNotifications(filters, true)
        : activities->getImmediateEmailNotifications(filters, true);
    if (due.isEmpty())
        return;
    const bool toAdministrators = settings->getSettingAsBool(CSetting::ADMIN_EMAIL_NOTIFICATION);

    QMap<unsigned int, QString> texts;
    QMap<unsigned int, QStringList> administrators;
    for (auto it = due.constBegin(); it != due.constEnd(); ++it) {
        const unsigned int spaceID = it.key();
        texts.insert(spaceID, emailTextForSpace(it.value()));
        if (!toAdministrators || spaceID == 0)
            continue;
        const QSharedPointer<CSpace> space = KM_GET_SPACE(spaceManager, spaceID, CSpace::LK_None);
        // One Space that cannot be fetched ends the whole run; the transaction has not begun yet,
        // so nothing has to be undone.
        if (!space) {
            kmPrintAssert("space", __FILE__, __LINE__, nullptr);
            return;
        }
        const quint32 localUser = space->getLocalUser();
        const quint32 owner = space->getSpaceOwner();
        QStringList names;
        const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
        for (const QSharedPointer<CSpaceUser> &user : users) {
            if (!user) {
                kmPrintAssert("user", __FILE__, __LINE__, nullptr);
                return;
            }
            // The local user is not listed as an administrator, since that account gets its own
            // message further down.
            if (user->getUserID() == localUser)
                continue;
            // The stored rights are replaced in two cases before the test. The order counts: an
            // inbox user who also owns the Space gets the fixed inbox set, not the owner's, while
            // an owner who is a master user keeps the stored rights.
            CRightMap::ERightFlags rights(int(user->getUserRights()));
            if (user->isInboxUser())
                rights = CRightMap::ERightFlags(0x541);
            else if (user->getUserID() == owner && !user->isMasterUser())
                rights = CRightMap::ERightFlags(0x7FF);
            if (CRightMap::isAdmin(rights))
                names << user->getUserRegName();
        }
        // The list may be empty. The sending loop tests for that, because sendEmailNotification()
        // refuses a message without receivers.
        administrators.insert(spaceID, names);
    }

    CDBTransactionGuard guard;
    // The messages of a run are queued together or not at all. Without the transaction, a failure
    // midway would leave some of them queued while their rows stay unmarked, and a later run would
    // send them a second time.
    if (!guard.begin())
        return;
    const QString userName = notificationManagerRegUserName();
    QString combined;
    // Leaving early rolls the whole run back.
    for (auto it = texts.constBegin(); it != texts.constEnd(); ++it) {
        const unsigned int spaceID = it.key();
        const QString &text = it.value();
        const QStringList admins = administrators.value(spaceID);
        // A daily run joins the texts of all Spaces into one report for the user. An immediate run
        // puts only the general part here, as each Space gets a message of its own below.
        if (daily || spaceID == 0) {
            if (!combined.isEmpty())
                combined += QStringLiteral("\n\n");
            combined += text;
        }
        // The rest of the loop is for messages about a single Space. In a daily run those go to
        // administrators alone, so without any there is nothing left to do for this Space.
        if (spaceID == 0 || (daily && (!toAdministrators || admins.isEmpty())))
            continue;
        bool known = false;
        const QString name = spaceManager->getSpaceNameForSpace(spaceID, &known);
        if (!known) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
        if (toAdministrators && !admins.isEmpty()) {
            const QString subject = daily
                ? notificationManagerTr("Kavrimond Administrator Activity Report for Space: %1", "SPACEFOLDER")
                : notificationManagerTr("Kavrimond Administrator Notification for Space: %1", "SPACEFOLDER");
            if (!sendEmailNotification(spaceID, subject.arg(name), text, generateEmailFooter(true), admins))
                return;
        }
        // The user's own copy goes out whether or not administrators were written to.
        if (!daily) {
            if (!sendEmailNotification(spaceID,
                    notificationManagerTr("Kavrimond Notification for Space: %1", "SPACEFOLDER").arg(name), text,
                    generateEmailFooter(false), QStringList {userName}))
                return;
        }
    }
    // Empty in an immediate run that has no general entries. The message goes out under Space ID
    // 0, as it belongs to no single Space.
    if (!combined.isEmpty()) {
        const QString subject = daily ? notificationManagerTr("Kavrimond Activity Report")
                                      : notificationManagerTr("Kavrimond Notification");
        if (!sendEmailNotification(0, subject, combined, generateEmailFooter(false), QStringList {userName}))
            return;
    }
    if (!guard.commit())
        return;

    // Asked for after the commit, when the queued messages are final; before it a rollback could
    // still remove them.
    if (CRegServer *server = CKernel::sRegServer())
        server->scheduleSendMessageAsap();
    if (daily) {
        // From here on processDailyEmailNotifications() refuses another report until the local
        // date has moved past this one.
        settings->setSetting(
            CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME, CClock::instance()->currentMSecsSinceEpoch());
        // Marking before the commit could drop activities for which no e-mail was ever queued. The
        // activities mutex is still held, so rows added since the selection are not marked by
        // mistake.
        activities->invalidateDailyEmailNotificationsAndMarkAsProcessed(filters);
    } else {
        activities->invalidateImmediateEmailNotificationsAndMarkAsProcessed(filters);
    }
}

QString CNotificationManager::generateEmailFooter(bool toAdministrators)
{
    // "-- " with its trailing blank, alone on a line, is the usual mark by which mail programs
    // recognise a signature, so the blank must stay.
    QString signature = QStringLiteral("-- \n%1\n%2")
                            .arg(notificationManagerTr("This message was sent by Kavrimond"),
                                CVersionNumber().toGuiString(true));
    // An administrator reads this on behalf of someone else's installation and needs the sender's
    // name; the user's own copy does without it.
    if (toAdministrators)
        signature += QLatin1Char('\n') + notificationManagerTr("From user: %1").arg(notificationManagerRegUserName());
    signature += QLatin1Char('\n') + notificationManagerTr("From device: %1").arg(CRegServer::getDeviceName());

    const NotificationTypes immediate = getImmediateEmailNotificationTypes();
    const NotificationTypes daily = getDailyEmailNotificationTypes();
    QStringList kinds {notificationManagerTr("You are currently receiving notifications for:")};
    for (const NotificationType kind :
        {ConflictsAndErrors, InvitationsAndMembers, FilesAndVersions, Comments, PublishedFiles}) {
        QString when;
        // "immediately" is tested first, so a kind enabled in both settings is listed once under
        // it; a kind enabled in neither is left out.
        if (immediate.testFlag(kind))
            when = notificationManagerTr("immediately");
        else if (daily.testFlag(kind))
            when = notificationManagerTr("once a day");
        else
            continue;
        kinds << QStringLiteral(" * %1 -- %2").arg(displayTextByType(kind), when);
    }

    const QString closing = toAdministrators
        ? notificationManagerTr("because the sender configured to notify all administrators of that Space.\n"
                                "To stop receiving this type of message, please contact the sender to disable "
                                "this option.",
            "SPACEFOLDER")
        : notificationManagerTr("To disable or configure this type of message, edit the email notification "
                                "settings in your Kavrimond client.");
    return QStringList {signature, kinds.join(QLatin1Char('\n')), closing}.join(QStringLiteral("\n\n"));
}

bool CNotificationManager::sendEmailNotification(unsigned int spaceID, const QString &title, const QString &msg,
    const QString &footer, const QStringList &receivers)
{
    // Each check that fails reports an assertion and returns false. processEmailNotification()
    // then leaves without a commit, so one incomplete message cancels the whole run.
    if (!supportsEmailNotification()) {
        kmPrintAssert("supportsEmailNotification()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (title.isEmpty()) {
        kmPrintAssert("!title.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (msg.isEmpty()) {
        kmPrintAssert("!msg.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (receivers.isEmpty()) {
        kmPrintAssert("!receivers.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Message and footer are filled in by one arg() call: with two calls, a "%2" inside an
    // activity text would be replaced by the footer.
    const QString body = footer.isEmpty() ? msg : QStringLiteral("%1\n\n%2").arg(msg, footer);
    return CSendMessage::instance()->sendEmail(
        s_NotificationManagerActivityEmail, spaceID, 0, 0, 0, title, body, receivers, false);
}
