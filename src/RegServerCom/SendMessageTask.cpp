/*
 * Works through the queued notification e-mails: performTask() reads the rows, sorts each row's
 * receivers into two groups by registration server and passes each group to
 * sendNotificationEMail(). That method makes the request first, then writes the activity entries
 * in one transaction, and updates the quota flag and the failed address set only after the commit.
 * Its result decides the row's fate: a finished group leaves the row, an unfinished one stays in
 * it for a later run. The quota flag also decides how long the task waits before that run.
 */
#include "RegServerCom/SendMessageTask.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRegularExpression>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/RegResult.h"

namespace {

// A kept message is tried again after 10 minutes, after an hour while the
// server's daily e-mail quota is used up.
constexpr qint64 kSendMessageRetryMs = 600000;
constexpr qint64 kSendMessageQuotaRetryMs = 3600000;

// Results of the notification service.
constexpr int kSendMessageSomeRefused = -2;
// With this result and the one above, the receivers missing from the failure list still count as
// sent, and the group is not tried again.
constexpr int kSendMessageDailyQuota = -8;

// One queued row as read at the start of a run.
struct SendMessageRow
{
    unsigned int id = 0;
    unsigned int spaceID = 0;
    unsigned int fileID = 0;
    unsigned int versionID = 0;
    unsigned int commentID = 0;
    unsigned int notificationType = 0;
    unsigned int type = 0;
    QString subject;
    QString message;
    QString receivers;
};

// The receiver keys the service names as refused. The list is split into
// whole keys so that a refused "bobby" does not mark "bob" as well.
QSet<QString> sendMessageRefusedKeys(const QString &failureList)
{
    // A run of separators counts as one, and empty parts at the ends are skipped: "bob, carol;"
    // gives "bob" and "carol". The expression is static, so it is built once and not at each
    // request.
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    const QStringList keys = failureList.split(separators, Qt::SkipEmptyParts);
    return QSet<QString>(keys.begin(), keys.end());
}

} // namespace

CSendMessageTask::CSendMessageTask(CRegServer *owner)
    : CRegServerTask(TaskSendMessage, QStringLiteral("CSendMessageTask"), owner)
{
    // The signal is emitted on the task's thread; the queued connection lets the slot run in the
    // thread the switchboard lives in. A failed connection is only reported, and the task works on
    // without it.
    const bool connect_result = connect(this, &CSendMessageTask::dailyEmailQuotaExceeded, CSwitchBoard::instance(),
        &CSwitchBoard::dailyEmailQuotaExceeded, Qt::QueuedConnection);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CSendMessageTask::~CSendMessageTask() = default;

bool CSendMessageTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!CTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!getOwner()) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Asked last, because the owner pointer must have been checked before it is used.
    return getOwner()->isSendMessageRunnable();
}

QSet<unsigned int> CSendMessageTask::failedAddressesForTesting() const
{
    QMutexLocker locker(&m_FailedMutex);
    return m_FailedAddresses;
}

void CSendMessageTask::scheduleNextRun(qint64 delayMs)
{
    m_LastDelayMs.store(delayMs);
    schedule(quint64(delayMs));
}

QStringList CSendMessageTask::regEmailAdressesfromAddressList(const QList<CUserAddress> &receivers)
{
    // The list must keep the order and length of the receivers, even where an address is empty:
    // sendNotificationEMail() pairs keys.at(i) with receivers.at(i).
    QStringList emails;
    for (const CUserAddress &entry : receivers)
        emails.append(entry.getRegEmail());
    return emails;
}

QStringList CSendMessageTask::userNamesfromAddressList(const QList<CUserAddress> &receivers)
{
    QStringList names;
    for (const CUserAddress &entry : receivers)
        names.append(entry.getUserRegName());
    return names;
}

namespace {

// Neither loaded nor stored (or stored only as deleted): the Space will not
// come back under this ID.
bool sendMessageSpaceIsGone(unsigned int spaceID)
{
    // A true result makes performTask() delete the message, so doubt counts as "not gone": a
    // failed query or an unreadable phase returns false and the row is kept. Only a missing row or
    // a phase read as P_DELETED returns true.
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (spaces && KM_GET_SPACE(spaces, spaceID, CSpace::LK_None))
        return false;
    bool ok = false;
    CDBQuery query = CDBAPI().getOneSpace(spaceID, 0);
    if (!query.isActive())
        return false;
    if (!query.next())
        return true;
    CSpace::Phase phase = CSpace::P_INIT_JOIN;
    QFlags<CSpace::PhaseOption> options;
    CSpace::decodePhase(query.valueAsUInt(QStringLiteral("Phase"), &ok, true), phase, options);
    return ok && phase == CSpace::P_DELETED;
}

} // namespace

void CSendMessageTask::performTask()
{
    CRegServer *rs = getOwner();
    if (!rs) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return;
    }
    // The rows first, so that no statement reads while the run writes.
    QList<SendMessageRow> rows;
    {
        CDBQuery query = CDBAPI().getAllMessagesAsc(rs->getRegistrationID());
        while (query.next()) {
            SendMessageRow row;
            row.id = query.value(QStringLiteral("ID")).toUInt();
            row.spaceID = query.value(QStringLiteral("SpaceID")).toUInt();
            row.fileID = query.value(QStringLiteral("FileID")).toUInt();
            row.versionID = query.value(QStringLiteral("VersionID")).toUInt();
            row.commentID = query.value(QStringLiteral("CommentID")).toUInt();
            row.notificationType = query.value(QStringLiteral("NotificationType")).toUInt();
            row.type = query.value(QStringLiteral("Type")).toUInt();
            row.subject = query.value(QStringLiteral("Subject")).toString();
            row.message = query.value(QStringLiteral("MessageText")).toString();
            row.receivers = query.value(QStringLiteral("Receivers")).toString();
            rows.append(row);
        }
    }

    bool retry = false;
    const QString ownServer = rs->getRegServerName();
    CUserManager *users = CKernel::sUserManager();
    for (const SendMessageRow &row : qAsConst(rows)) {
        // Leaves the loop but not the method, so rows kept earlier in this run still get their
        // next run scheduled below. Rows not reached yet stay in the queue unchanged.
        if (!isCurrentThreadRunningNotInteruptRequested())
            break;
        // A message about a Space that is gone can never be sent: kept, it
        // would be tried again at every run for ever.
        if (row.spaceID != 0 && sendMessageSpaceIsGone(row.spaceID)) {
            // If the row cannot be deleted it stays queued and is checked again by a later run; it
            // does not ask for a retry by itself.
            if (!CDBAPI().deleteMessage(row.id)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                continue;
            }
            KM_INFO << "Dropped a queued notification e-mail: its Space is gone. Space:" << row.spaceID
                    << "Message:" << row.id;
            continue;
        }
        // Receivers of the own server are addressed by user name, those of other servers by
        // registration e-mail address, so one row can need two requests. If no receiver is known,
        // both lists stay empty, nothing is sent and the row is deleted below.
        QList<CUserAddress> sameServer;
        QList<CUserAddress> otherServer;
        for (const QString &name : CSendMessage::splitReceivers(row.receivers)) {
            const CUserAddress entry = users ? users->getAddress(name) : CUserAddress();
            // Receivers the address book does not know are dropped.
            if (entry.getUserRegName().isEmpty())
                continue;
            if (entry.getRegServerName() == ownServer)
                sameServer.append(entry);
            else
                otherServer.append(entry);
        }

        const auto notificationType = CSendMessage::NotificationType(row.notificationType);
        const auto type = CSendMessage::Type(row.type);
        // Collects whole groups, never single receivers. With bob on the own server and carol on
        // another, a failed connection for carol's group leaves only carol here: the row becomes
        // ":.:carol", and the next run does not mail bob a second time.
        QList<CUserAddress> left;
        if (!otherServer.isEmpty()
            && !sendNotificationEMail(notificationType, type, row.spaceID, row.fileID, row.versionID, row.commentID,
                false, otherServer, row.subject, row.message))
            left += otherServer;
        if (!sameServer.isEmpty()
            && !sendNotificationEMail(notificationType, type, row.spaceID, row.fileID, row.versionID, row.commentID,
                true, sameServer, row.subject, row.message))
            left += sameServer;

        if (m_BeforeRowUpdateHook)
            m_BeforeRowUpdateHook(row.id);
        CDBAPI api;
        if (left.isEmpty()) {
            if (!api.deleteMessage(row.id))
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        // The text is written in the prefixed form even if the row was read in the plain one;
        // splitReceivers() reads both.
        if (!api.updateMessageReceiversByID(row.id, CSendMessage::receiversText(userNamesfromAddressList(left))))
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        retry = true;
    }
    // One delay serves all the kept rows. The quota flag holds the result of the last group whose
    // entries were committed, whichever row it belonged to.
    if (retry)
        scheduleNextRun(m_DailyQuotaExceeded.load() ? kSendMessageQuotaRetryMs : kSendMessageRetryMs);
}

// The order matters: local member, request, entries, commit, then memory and signal. A false
// result keeps the whole group in the row, so the next run sends the request for it again.
bool CSendMessageTask::sendNotificationEMail(CSendMessage::NotificationType notificationType,
    CSendMessage::Type type, unsigned int spaceID, unsigned int fileID, unsigned int versionID,
    unsigned int commentID, bool useUserNames, const QList<CUserAddress> &receivers, const QString &subject,
    const QString &message)
{
    CRegServer *rs = getOwner();
    if (!rs) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }

    // The local member is settled before the request: a message whose Space
    // is gone stays queued without mailing its receivers on every retry.
    CMember local;
    QSharedPointer<CSpace> space;
    if (spaceID != 0) {
        CSpaceManager *spaces = CKernel::sSpaceManager();
        space = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (space.isNull()) {
            kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!space->getLocalMember(local)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    } else {
        CUserManager *users = CKernel::sUserManager();
        // A message about no Space is logged under the user's own address, with 0 for the user and
        // device IDs, which belong to a Space.
        local = CMember(users ? users->getSelf().getAddressID() : 0, 0, 0);
    }

    const QString ownServer = rs->getRegServerName();
    CRegistration registration(ownServer);
    registration.setURL(rs->getNotificationUrl(ownServer));
    const QDateTime now = CClock::instance()->now();
    // Built in the order of the receivers: the same strings go out in the request and are looked
    // up in the failure list afterwards.
    const QStringList keys
        = useUserNames ? userNamesfromAddressList(receivers) : regEmailAdressesfromAddressList(receivers);
    QString failureList;
    const CRegResult::Code result
        = registration.sendNotification(rs->getDistributor(), uint(type), keys, subject, message, failureList);
    if (result != CRegResult::Success)
        KM_CRITICAL << "Notification failed for: " << failureList << "Code:" << int(result);
    const QSet<QString> refused = sendMessageRefusedKeys(failureList);

    // Both old states are copied before anything is recorded, so the entries below compare this
    // request with earlier ones and not with itself. The mutex is held only for the copy, not
    // during the database work.
    const bool quotaBefore = m_DailyQuotaExceeded.load();
    const bool quotaNow = result == kSendMessageDailyQuota;
    QSet<unsigned int> failedBefore;
    {
        QMutexLocker locker(&m_FailedMutex);
        failedBefore = m_FailedAddresses;
    }
    // Gathers this group's failed addresses apart from m_FailedAddresses, so a transaction that is
    // not committed leaves the shared set as it was.
    QSet<unsigned int> tracked;

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    for (int i = 0; i < receivers.size(); ++i) {
        const CUserAddress &receiver = receivers.at(i);
        const bool named = refused.contains(keys.at(i));
        // With kSendMessageSomeRefused and a failure list of "bob", bob gets a failed entry and
        // carol a sent one. With any result other than success and the two partial ones, such as
        // AccessDenied, the whole group has failed, whatever the list names.
        const bool sent = result == CRegResult::Success
            || ((result == kSendMessageSomeRefused || result == kSendMessageDailyQuota) && !named);
        // Failures are remembered only for activity notifications; a failed comment mail is logged
        // but does not enter the set.
        const bool isTracked = !sent && notificationType == CSendMessage::NT_Activity;
        QFlags<CDBLogFlags::LogFlag> extra;
        // AccessDenied puts both flags on the entry. Otherwise only activity mails get one, when
        // the quota is used up or the address failed before: the first refusal of bob is stored
        // without a flag, a second one with LF_ImmediateNotificationEmailSent.
        if (!sent) {
            if (result == CRegResult::AccessDenied)
                extra = CDBLogFlags::LF_ImmediateNotificationEmailSent | CDBLogFlags::LF_DailyNotificationEmailSent;
            else if (isTracked && (quotaNow || failedBefore.contains(receiver.getAddressID())))
                extra = CDBLogFlags::LF_ImmediateNotificationEmailSent;
        }

        CDBLog entry;
        entry.setSpaceID(spaceID);
        entry.setTimestamp(now);
        entry.setType(sent ? CDBLogType::LT_EmailNotificationSent : CDBLogType::LT_EmailNotificationFailedToSend);
        entry.setFlags(CDBLogFlags::LF_Local);
        entry.setAddressID(local.m_AddressID);
        entry.setUserID(local.m_UserID);
        entry.setDeviceID(local.m_DeviceID);
        // An ID of 0 means the message is about no such row, so the entry carries no meta value
        // for it.
        if (fileID != 0)
            entry.addMeta(CDBLogMetaType::LMT_FileID, fileID);
        if (versionID != 0)
            entry.addMeta(CDBLogMetaType::LMT_VersionID, versionID);
        if (commentID != 0)
            entry.addMeta(CDBLogMetaType::LMT_CommentID, commentID);
        entry.addMeta(CDBLogMetaType::LMT_NotificationMessageType, quint64(notificationType));
        entry.addMeta(CDBLogMetaType::LMT_AddressID, receiver.getAddressID());
        // The receiver may have no user in the Space; the entry then names the address alone.
        if (space) {
            if (const QSharedPointer<CSpaceUser> user = space->getUserByAddressID(receiver.getAddressID()))
                entry.addMeta(CDBLogMetaType::LMT_UserID, user->getUserID());
        }
        entry.setDetailString(0, receiver.getUserRegName());
        entry.setDetailString(1, receiver.getRegEmail());
        if (!entry.insert(extra)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            // Returning before the commit also skips the updates of the quota flag and the failed
            // set, so neither runs ahead of the log.
            return false;
        }
        if (isTracked)
            tracked.insert(receiver.getAddressID());
    }

    // The quota is reported once, by the group that found it used up.
    const bool reportQuota = quotaNow && !quotaBefore;
    if (reportQuota) {
        CDBLog entry;
        entry.setSpaceID(spaceID);
        entry.setTimestamp(now);
        entry.setType(CDBLogType::LT_DailyEmailQuotaExceeded);
        entry.setFlags(CDBLogFlags::LF_Local);
        entry.setAddressID(local.m_AddressID);
        entry.setUserID(local.m_UserID);
        entry.setDeviceID(local.m_DeviceID);
        if (!entry.insert(CDBLogFlags::LF_ImmediateNotificationEmailSent)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    if (!guard.commit())
        return false;

    // Memory follows the committed entries.
    m_DailyQuotaExceeded.store(quotaNow);
    if (!tracked.isEmpty()) {
        QMutexLocker locker(&m_FailedMutex);
        m_FailedAddresses.unite(tracked);
    }
    // Emitted after the commit, so the quota entry is already stored when a receiver of the signal
    // looks for it.
    if (reportQuota)
        emit dailyEmailQuotaExceeded();

    // Refused, over quota and denied groups count as done, since their outcome is in the log and
    // they are not to be sent again. Any other code, such as a failed connection, returns false;
    // its failed entries are committed too, so each retry adds another set.
    return result == CRegResult::Success || result == kSendMessageSomeRefused || result == kSendMessageDailyQuota
        || result == CRegResult::AccessDenied;
}
