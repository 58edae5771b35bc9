// The JSON functions on folder inboxes. Members create, change, delete and
// read inboxes (createInbox, updateInbox and deleteInbox generate events
// and answer once the agent processed them); the public side, served by an
// agent running as the inbox user, lets a visitor log in to one inbox, read
// its public data and attach comments to the upload. The public functions
// are reachable by anyone who can reach the port: a login opens a session
// only for a live inbox, wrong passwords are throttled per inbox and
// peer, and the comments of a session are bounded. Main thread.

#include "api/JsonApi.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <QCoreApplication>
#include <QHash>
#include <QMetaEnum>
#include <QVector>

#include "api/FileView.h"
#include "api/LoginThrottle.h"
#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Cont.h"
#include "platform/qhttp/QHttpRequest.h"
#include "sync/GenerateEvent.h"

namespace {

// Wrong passwords tolerated per inbox and peer within the window (the
// router's CLoginThrottle slows every guess down on top of this).
constexpr int kInboxLoginMaxFailures = 5;
constexpr qint64 kInboxLoginWindowMs = 10 * 60 * 1000;
// Above this many throttle entries the stale ones are dropped at once.
constexpr int kInboxLoginPruneAbove = 4096;
// The comments one inbox session may hold.
constexpr int kInboxMaxComments = 100;
constexpr int kInboxMaxCommentLength = 10000;

QString jsonInboxTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// Times of the recent wrong passwords, per inbox global ID and
// peer (an address or a local uid). Main thread only, like the handlers.
QHash<QString, QVector<qint64>> &jsonInboxFailures()
{
    static QHash<QString, QVector<qint64>> failures;
    return failures;
}

QString jsonInboxFailureKey(const QByteArray &globalID, const QString &remote)
{
    return QString::fromLatin1(globalID) + QLatin1Char('\n') + remote;
}

qint64 jsonInboxNowMs()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

void jsonInboxDropStale(QVector<qint64> &times, qint64 now)
{
    times.erase(std::remove_if(times.begin(), times.end(),
                    [now](qint64 t) { return t > now || now - t >= kInboxLoginWindowMs; }),
        times.end());
}

// True while this peer used up its wrong passwords for the inbox.
bool jsonInboxLoginBlocked(const QString &key, qint64 now)
{
    QHash<QString, QVector<qint64>> &failures = jsonInboxFailures();
    const auto it = failures.find(key);
    if (it == failures.end())
        return false;
    jsonInboxDropStale(*it, now);
    if (it->isEmpty()) {
        failures.erase(it);
        return false;
    }
    return it->size() >= kInboxLoginMaxFailures;
}

void jsonInboxLoginFailed(const QString &key, qint64 now)
{
    QHash<QString, QVector<qint64>> &failures = jsonInboxFailures();
    if (failures.size() > kInboxLoginPruneAbove) {
        for (auto it = failures.begin(); it != failures.end();) {
            jsonInboxDropStale(*it, now);
            it = it->isEmpty() ? failures.erase(it) : std::next(it);
        }
    }
    failures[key].append(now);
}

bool jsonInboxExpired(const CDBInbox &inbox)
{
    const QDateTime expiry = inbox.getExpiryTime();
    return expiry.isValid() && expiry <= CClock::instance()->now();
}

bool jsonInboxDeleted(const CDBInbox &inbox)
{
    return inbox.getDeleterID() != 0 || inbox.isDeleted();
}

// A deleted or expired inbox's refusal text; empty for a live inbox.
QString jsonInboxClosedReason(const CDBInbox &inbox)
{
    if (jsonInboxDeleted(inbox))
        return jsonInboxTr("Inbox has been deleted");
    if (jsonInboxExpired(inbox))
        return jsonInboxTr("Inbox expired");
    return QString();
}

// The limit parameters shared by createInbox and updateInbox; an absent
// one stays unset.
struct JsonInboxLimits
{
    COptional<QDateTime> expiryTime;
    COptional<QString> password;
    COptional<QString> description;
    COptional<unsigned int> maxFileCount;
    COptional<CDateTimeHelper::DateInterval> maxFileCountInterval;
    COptional<qint64> maxFileSize;
    COptional<qint64> maxSize;
};

// False, with the refusal in `error`, for an unknown interval key; false
// with the error object in `unreadable` for a date or number that cannot
// be read or that its field cannot hold (an empty expiry text stays "no
// end").
bool jsonInboxLimits(CJsonApi *api, JsonInboxLimits *limits, QString *error, QVariantMap *unreadable)
{
    if (api->isUnreadableDateParameter(QStringLiteral("expiryTime"))) {
        *unreadable = api->invalidParameterError(QStringLiteral("expiryTime"));
        return false;
    }
    // What each limit's field holds: beyond it a number would be read as 0,
    // no limit. A negative number stays no limit (the inbox view shows -1
    // for one); null is not given and an empty text no limit.
    const QList<QPair<QString, quint64>> numbers {
        {QStringLiteral("maxFileCount"), quint64(std::numeric_limits<quint32>::max())},
        {QStringLiteral("maxFileSize"), quint64(std::numeric_limits<qint64>::max())},
        {QStringLiteral("maxSize"), quint64(std::numeric_limits<qint64>::max())}};
    for (const QPair<QString, quint64> &number : numbers) {
        if (api->isUnfitNumberParameter(number.first, std::numeric_limits<qint64>::min(), number.second)) {
            *unreadable = api->invalidParameterError(number.first);
            return false;
        }
    }
    const COptional<QString> interval = api->getParameter<QString>(QStringLiteral("maxFileCountInterval"));
    if (interval) {
        // Keys match exactly, letter case included.
        const QMetaEnum keys = QMetaEnum::fromType<CDateTimeHelper::DateInterval>();
        for (int i = 0; i < keys.keyCount(); ++i) {
            if (*interval == QLatin1String(keys.key(i)))
                limits->maxFileCountInterval = CDateTimeHelper::DateInterval(keys.value(i));
        }
        if (!limits->maxFileCountInterval) {
            *error = jsonInboxTr("Unknown interval: '%1'").arg(*interval);
            return false;
        }
    }
    limits->expiryTime = api->getDateTimeParameter(QStringLiteral("expiryTime"));
    limits->password = api->getParameter<QString>(QStringLiteral("password"));
    limits->description = api->getParameter<QString>(QStringLiteral("description"));
    limits->maxFileCount = api->getParameter<unsigned int>(QStringLiteral("maxFileCount"));
    limits->maxFileSize = api->getParameter<qint64>(QStringLiteral("maxFileSize"));
    limits->maxSize = api->getParameter<qint64>(QStringLiteral("maxSize"));
    return true;
}

} // namespace

Cont<QVariant> CJsonApi::createInbox()
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const unsigned int folderID = getParameter<unsigned int>(QStringLiteral("folderId")).valueOr(0);
    const CDBFile folder = cache && folderID ? cache->getFile(folderID, true) : CDBFile();
    if (!folder.isValid(true))
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, QString());
    const unsigned int spaceID = folder.getSpaceID();
    QString reason;
    if (!CIsAllowed::setInbox(CSpaceActionValidator(spaceID), &reason))
        return jsonErrorCont<QVariant>(AE_UnknownError, reason);

    CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
    const bool confirmed = alerts && alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, spaceID)
        == CDontShowAgainAlerts::Yes;
    const CSettings *settings = CKernel::sSettings();
    if (!confirmed && settings && settings->getSettingAsBool(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS))
        return featureUpgradeResponseCont(CDontShowAgainAlerts::Inbox, spaceID);

    JsonInboxLimits limits;
    QString error;
    QVariantMap unreadable;
    if (!jsonInboxLimits(this, &limits, &error, &unreadable))
        return unreadable.isEmpty() ? jsonErrorCont<QVariant>(AE_InvalidParameter, error)
                                    : writtenErrorCont<QVariant>(unreadable);
    CGenerateEvent generator;
    const QByteArray globalID = generator.createInbox(folder.getID(), limits.expiryTime, limits.password,
        limits.description, limits.maxFileCount, limits.maxFileCountInterval, limits.maxFileSize, limits.maxSize);
    return queueEventsAndWait(generator) >>= [this, globalID](QByteArray) { return createInboxStep(globalID); };
}

Cont<QVariant> CJsonApi::updateInbox()
{
    const CDBInbox inbox
        = CDBInbox::getEntryByID(getParameter<unsigned int>(QStringLiteral("id")).valueOr(0));
    if (inbox.isEmpty() || !inbox.isValid(true))
        return jsonErrorCont<QVariant>(AE_ResourceNotFound, jsonInboxTr("Unknown inbox ID"));
    // A deleted inbox (also one that a newer inbox of its folder replaced)
    // takes no changes: its visitors' link is gone for good.
    if (jsonInboxDeleted(inbox))
        return jsonErrorCont<QVariant>(AE_ResourceNotFound, jsonInboxTr("Inbox has been deleted"));
    QString reason;
    if (!CIsAllowed::setInbox(CSpaceActionValidator(inbox.getSpaceID()), &reason))
        return jsonErrorCont<QVariant>(AE_UnknownError, reason);
    JsonInboxLimits limits;
    QString error;
    QVariantMap unreadable;
    if (!jsonInboxLimits(this, &limits, &error, &unreadable))
        return unreadable.isEmpty() ? jsonErrorCont<QVariant>(AE_InvalidParameter, error)
                                    : writtenErrorCont<QVariant>(unreadable);
    CGenerateEvent generator;
    generator.changeInbox(inbox.getID(), limits.expiryTime, limits.password, limits.description, limits.maxFileCount,
        limits.maxFileCountInterval, limits.maxFileSize, limits.maxSize);
    return queueEventsAndWait(generator) >>= [this](QByteArray) { return inboxChangedStep(); };
}

Cont<QVariant> CJsonApi::deleteInbox()
{
    const CDBInbox inbox
        = CDBInbox::getEntryByID(getParameter<unsigned int>(QStringLiteral("id")).valueOr(0));
    if (inbox.isEmpty() || !inbox.isValid(true))
        return jsonErrorCont<QVariant>(AE_ResourceNotFound, jsonInboxTr("Unknown inbox ID"));
    // A deleted inbox (also one that a newer inbox of its folder replaced)
    // takes no changes: its visitors' link is gone for good.
    if (jsonInboxDeleted(inbox))
        return jsonErrorCont<QVariant>(AE_ResourceNotFound, jsonInboxTr("Inbox has been deleted"));
    QString reason;
    if (!CIsAllowed::setInbox(CSpaceActionValidator(inbox.getSpaceID()), &reason))
        return jsonErrorCont<QVariant>(AE_UnknownError, reason);
    CGenerateEvent generator;
    generator.deleteInbox(inbox.getID());
    return queueEventsAndWait(generator) >>= [this](QByteArray) { return inboxChangedStep(); };
}

QVariant CJsonApi::getInbox()
{
    const CDBInbox inbox
        = CDBInbox::getEntryByID(getParameter<unsigned int>(QStringLiteral("id")).valueOr(0));
    if (inbox.isEmpty())
        return jsonError(AE_UnknownError, jsonInboxTr("Inbox not found"));
    if (!inbox.isValid(true))
        return jsonError(AE_InternalError, jsonInboxTr("Invalid inbox"));
    if (jsonInboxDeleted(inbox))
        return jsonError(AE_UnknownError, jsonInboxTr("Inbox has been deleted"));
    return inboxToVariant(inbox, false);
}

QVariant CJsonApi::loginToInbox()
{
    const QByteArray globalID = getParameter<QString>(QStringLiteral("id")).valueOr(QString()).toLatin1();
    const QString password = getParameter<QString>(QStringLiteral("password")).valueOr(QString());
    const CDBInbox inbox = globalID.isEmpty() ? CDBInbox() : CDBInbox::getEntryByGlobalID(globalID);
    if (inbox.isEmpty())
        return jsonError(AE_InvalidParameter, jsonInboxTr("Unknown inbox"));
    if (!inbox.isValid(true))
        return jsonError(AE_InternalError, jsonInboxTr("Invalid inbox"));

    if (!inbox.getPasswordHash().isEmpty()) {
        const QString peer = request()->peer().key();
        const quint64 check = CLoginThrottle::instance()->checkOf(peer, response());
        const QString target = CLoginThrottle::target(CLoginThrottle::InboxPassword, QString::fromLatin1(globalID));
        const QString key = jsonInboxFailureKey(globalID, CLoginThrottle::peerKey(peer));
        const qint64 now = jsonInboxNowMs();
        // A throttled peer gets the same answer as a wrong password, without
        // a comparison that could tell it the right one.
        if (jsonInboxLoginBlocked(key, now)) {
            // Still a guess: it counts, so that the agent-wide wait grows.
            CLoginThrottle::instance()->recordFailure(peer, target, check);
            return jsonError(AE_InvalidLogin, jsonInboxTr("Wrong password"));
        }
        if (!inbox.passwordMatches(password)) {
            jsonInboxLoginFailed(key, now);
            CLoginThrottle::instance()->recordFailure(peer, target, check);
            KM_INFO << "Refused inbox login. Reason: \"wrong password\"";
            return jsonError(AE_InvalidLogin, jsonInboxTr("Wrong password"));
        }
        jsonInboxFailures().remove(key);
        CLoginThrottle::instance()->recordSuccess(peer, target, check);
    }
    // No session for an inbox that takes no uploads any more.
    const QString closed = jsonInboxClosedReason(inbox);
    if (!closed.isEmpty())
        return jsonError(AE_UnknownError, closed);
    createInboxSession(inbox);
    return boolToVariant(true);
}

QVariant CJsonApi::getInboxInfo()
{
    const QByteArray globalID = getParameter<QString>(QStringLiteral("id")).valueOr(QString()).toLatin1();
    const CDBInbox inbox = globalID.isEmpty() ? CDBInbox() : CDBInbox::getEntryByGlobalID(globalID);
    if (inbox.isEmpty()) {
        const QString spaceGlobalID = getParameter<QString>(QStringLiteral("spaceId")).valueOr(QString());
        CSpaceManager *manager = sSpaceManager();
        quint32 spaceID = 0;
        if (!manager || spaceGlobalID.isEmpty() || !manager->getSpaceIDByGlobalID(spaceGlobalID, spaceID))
            return QVariantMap {{QStringLiteral("status"), QStringLiteral("waitingForSpace")}};
        if (CDBAPI().isEventCountZero(spaceID, CDBAPI::EventTables(31)))
            return jsonError(AE_UnknownError, jsonInboxTr("Inbox not found"));
        return QVariantMap {{QStringLiteral("status"), QStringLiteral("synchronizing")}};
    }
    if (!inbox.isValid(true))
        return jsonError(AE_InternalError, jsonInboxTr("Invalid inbox"));
    const QString closed = jsonInboxClosedReason(inbox);
    if (!closed.isEmpty())
        return jsonError(AE_UnknownError, closed);
    if (!validateInboxSession(inbox))
        return jsonError(AE_MissingSession, QString());
    QVariantMap map = inboxToVariant(inbox, true);
    map.insert(QStringLiteral("status"), QStringLiteral("ok"));
    map.insert(QStringLiteral("uploadedFiles"), getSessionValue(CWebSessions::InboxUploadedFiles).toList());
    return map;
}

QVariant CJsonApi::setInboxComment()
{
    const QByteArray globalID = getParameter<QString>(QStringLiteral("id")).valueOr(QString()).toLatin1();
    const QString comment = getParameter<QString>(QStringLiteral("comment")).valueOr(QString());
    const CDBInbox inbox = globalID.isEmpty() ? CDBInbox() : CDBInbox::getEntryByGlobalID(globalID);
    // An unknown inbox gets no session opened for it.
    if (inbox.isEmpty() || !inbox.isValid(true) || !validateInboxSession(inbox))
        return jsonError(AE_MissingSession, QString());
    if (comment.isEmpty())
        return -1;
    const int last = getSessionValue(CWebSessions::InboxCommentCounter).toInt();
    if (comment.size() > kInboxMaxCommentLength || last >= kInboxMaxComments)
        return jsonError(AE_InvalidParameter, jsonInboxTr("Invalid Parameter: '%1'").arg(QStringLiteral("comment")));
    const int number = last + 1;
    QVariantMap comments = getSessionValue(CWebSessions::InboxComments).toMap();
    comments.insert(QString::number(number), comment);
    setSessionValue(CWebSessions::InboxComments, comments);
    setSessionValue(CWebSessions::InboxCommentCounter, number);
    return number;
}
