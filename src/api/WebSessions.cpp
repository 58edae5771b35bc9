/*
 * Keeps login state in one in-memory hash and decides, for a request's cookie text, which session
 * it names and whether that session still holds. A lookup starts in currentSession(), which parses
 * the text, takes in the database's login cookies and returns a copy; validateSession() then tests
 * realm and time limits and stores the copy back. New sessions pass through insert(), which first
 * clears out lapsed ones and applies the caps. Invalidation, pruning and eviction all report to
 * the hooks, whereas remove() drops an entry silently. The login cookies must be loaded before
 * contains(), value() or remove() is called.
 */
#include "api/WebSessions.h"

#include <QDebug>
#include <QGlobalStatic>
#include <QNetworkCookie>

#include "RegServerCom/RegServer.h"
#include "api/HttpResponse.h"
#include "cryptography/Hash.h"
#include "cryptography/HashMd5.h"
#include "cryptography/HashSha256.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

Q_GLOBAL_STATIC(CWebSessionsSingleton, kmWebSessions)

namespace {

// Guards the two hook variables below and nothing else; the sessions have a mutex of their own.
QMutex g_WebSessionsHookMutex;
CWebSessions::SessionEndedHook g_WebSessionsEndedHook;
QList<CWebSessions::SessionEndedHook> g_WebSessionsMoreHooks;

// Every hook, copied under the lock.
QList<CWebSessions::SessionEndedHook> webSessionsHooks()
{
    QMutexLocker locker(&g_WebSessionsHookMutex);
    QList<CWebSessions::SessionEndedHook> hooks = g_WebSessionsMoreHooks;
    // An unset std::function tests false and throws when called, so it is left out. The single
    // hook runs ahead of the added ones.
    if (g_WebSessionsEndedHook)
        hooks.prepend(g_WebSessionsEndedHook);
    return hooks;
}

} // namespace

namespace {

// Mixed into every realm hash; realm hashes are recomputed at each start, so
// it only has to stay the same within one build.
const char kWebSessionsSalt[] = "k7#Vq2!mRz9&Lp4";
// sizeof counts the terminating zero as well: 15 characters + 1 = 16.
static_assert(sizeof(kWebSessionsSalt) == 16, "the salt has 15 characters");

// A session may stay idle this long.
const qint64 kWebSessionsIdleSecs = 900;
// A login session ends this long after its creation, however busy.
const qint64 kWebSessionsAbsoluteSecs = 36000;

// currentSession() looks at these two names only; a session created under another name is stored
// but cannot be found again from a cookie text.
const QByteArray kWebSessionsSessionCookie = QByteArrayLiteral("SessionID");
const QByteArray kWebSessionsInboxCookie = QByteArrayLiteral("InboxSessionID");

// Stored login cookies are known only by their SHA-256 digest; their value
// form starts with a character no issued cookie value (URL-safe Base64) has,
// so that a presented value can never name a stored digest directly.
const char kWebSessionsDigestMark = '#';

// Gives a raw digest the shape of a cookie value: the bytes ab 01 become "#ab01".
// webSessionsKeyOf() turns that back into the same bytes.
QByteArray webSessionsDigestKey(const QByteArray &digest)
{
    return kWebSessionsDigestMark + digest.toHex();
}

// The key of the store: the SHA-256 digest of a cookie value (a stored login
// cookie's value form carries its digest). Lookups compare digests, never
// the secret values themselves.
QByteArray webSessionsKeyOf(const QByteArray &cookieValue)
{
    // A marked value is decoded, not hashed again. A login cookie's plain value, hashed below,
    // therefore arrives at the same key as the entry loaded from the database under its digest.
    if (cookieValue.startsWith(kWebSessionsDigestMark))
        return QByteArray::fromHex(cookieValue.mid(1));
    return CHashSha256::hash(cookieValue);
}

// Random bytes of an issued cookie value.
const int kWebSessionsIdBytes = 16;
// User-Agent bytes a session keeps (and logs).
const int kWebSessionsMaxAgentBytes = 256;
// Sessions held at once, per peer and in total; beyond, the one idle
// longest goes.
const int kWebSessionsMaxPerPeer = 64;
const int kWebSessionsMaxTotal = 1024;

// The limit counts UTF-8 bytes, not characters: 200 letters of two bytes each are 400 bytes, of
// which the first 128 letters stay.
QString webSessionsCutAgent(const QString &agent)
{
    const QByteArray bytes = agent.toUtf8();
    if (bytes.size() <= kWebSessionsMaxAgentBytes)
        return agent;
    return QString::fromUtf8(bytes.left(kWebSessionsMaxAgentBytes));
}

QDateTime webSessionsNow()
{
    return CClock::instance()->now();
}

// Only the agent's own pages may send a session cookie along (Qt 5 has no
// attribute for it).
QString webSessionsRawForm(const QNetworkCookie &cookie)
{
    return QString::fromUtf8(cookie.toRawForm(QNetworkCookie::Full)) + QStringLiteral("; SameSite=Strict");
}

QString webSessionsDeletingCookie(const QByteArray &name)
{
    QNetworkCookie cookie(name, QByteArray());
    cookie.setExpirationDate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
    cookie.setHttpOnly(true);
    return webSessionsRawForm(cookie);
}

} // namespace

// Logs why a session fails, except for a plain idle lapse of a SessionCookie, which is silent.
bool CWebSessions::CWebSession::checkTimeOut(const QDateTime &now) const
{
    if (m_Invalid) {
        KM_INFO << "session management: invalid" << *this;
        return false;
    }
    // Both limits bind here. A session created at 08:00 and busy all day still fails after 18:00,
    // 36,000 s later. The comparisons are strict, so exactly 900 s of idling still passes.
    if (m_CookieType == SessionCookie) {
        if (m_LastActivity.addSecs(kWebSessionsIdleSecs) < now)
            return false;
        if (m_CreationTime.addSecs(kWebSessionsAbsoluteSecs) < now) {
            KM_INFO << "session management: absolute timeout reached" << *this;
            return false;
        }
        return true;
    }
    // For a login cookie one condition is enough: it lapses only when it is more than a month old
    // and also idle for more than 900 s. One that is 40 days old but was used ten minutes ago
    // still holds.
    if (!(m_CreationTime.addMonths(1) < now))
        return true;
    if (!(m_LastActivity.addSecs(kWebSessionsIdleSecs) < now))
        return true;
    KM_INFO << "session management: persistent cookie no longer valid" << *this;
    return false;
}

// Repeats the limits checkTimeOut() sets for a SessionCookie. A change has to be made in both, or
// pruning would drop sessions that validation still accepts, or keep ones it refuses.
bool CWebSessions::CWebSession::isOver(const QDateTime &now) const
{
    if (m_Invalid)
        return true;
    if (m_CookieType == SessionCookie)
        return m_LastActivity.addSecs(kWebSessionsIdleSecs) < now
            || m_CreationTime.addSecs(kWebSessionsAbsoluteSecs) < now;
    // A stored login cookie lives in the database too; its lapse is
    // handled (and the row removed) when it is presented.
    return false;
}

// For a SessionCookie the second test adds nothing, as checkTimeOut() covers idling. It matters
// for a login cookie, which can be valid for weeks without being in use.
bool CWebSessions::CWebSession::checkLastActivity(const QDateTime &now) const
{
    return checkTimeOut(now) && !(m_LastActivity.addSecs(kWebSessionsIdleSecs) < now);
}

QString CWebSessions::CWebSession::toString() const
{
    // Hashes agent and value together, so log lines of one session can be matched with each other,
    // while the text differs from the store's key, which is the digest of the value alone.
    const QByteArray digest = CHashSha256::hash(m_UserAgent.toUtf8() + m_CookieValue).toHex();
    return QStringLiteral("CWebSession(%1,%2,%3)")
        .arg(m_UserAgent, QString::fromLatin1(digest),
             m_CookieType == PersistentCookie ? QStringLiteral("persistent") : QStringLiteral("session"));
}

QDebug operator<<(QDebug debug, const CWebSessions::CWebSession &session)
{
    // Puts the caller's stream settings back at the end, so noquote() affects this one text only.
    QDebugStateSaver saver(debug);
    debug.noquote() << session.toString();
    return debug;
}

// The first call builds the store. After the static's destruction at exit this returns null, so a
// caller that can run that late has to test the pointer.
CWebSessions *CWebSessions::instance()
{
    return kmWebSessions();
}

// Asks without building the store, unlike instance().
bool CWebSessions::exists()
{
    return kmWebSessions.exists() && !kmWebSessions.isDestroyed();
}

bool CWebSessions::isDestroyed()
{
    return kmWebSessions.isDestroyed();
}

// The same realm gives the same text, so realms are compared by recomputing this hash and testing
// for equality, as validateSession() does.
QString CWebSessions::realmHash(const QString &realm)
{
    return QString::fromLatin1(CHashMd5::hash((realm + QLatin1String(kWebSessionsSalt)).toUtf8()).toHex());
}

QString CWebSessions::createSession(const QString &remoteAddress, const QString &userAgent, CookieType type,
                                    QString realm, QByteArray cookieName)
{
    CWebSession session;
    session.m_RealmHash = realmHash(realm);
    session.m_CreationTime = webSessionsNow();
    session.m_CookieValue = newCookieValue();
    // Counting from creation gives a new session its full 900 s before the first request.
    session.m_LastActivity = session.m_CreationTime;
    session.m_RemoteAddress = remoteAddress;
    session.m_UserAgent = webSessionsCutAgent(userAgent);
    session.m_CookieName = cookieName;
    session.m_CookieType = type;
    if (userAgent.isEmpty())
        KM_INFO << "creating session without user-agent" << session;
    else
        KM_INFO << "creating session" << session;

    // No expiration date is set, so a browser keeps the cookie only for its own session; the time
    // limits are enforced on this side. HttpOnly hides it from page scripts, and the path "/"
    // sends it along to every route.
    QNetworkCookie cookie(cookieName, session.m_CookieValue);
    cookie.setHttpOnly(true);
    cookie.setPath(QStringLiteral("/"));
    // May end other sessions to make room; their hooks then run on this thread before the cookie
    // text is returned.
    insert(session.m_CookieValue, session);
    return webSessionsRawForm(cookie);
}

// 16 bytes make 24 Base64 characters ending in "=="; without the padding 22 remain. The URL-safe
// alphabet has no '#', on which findKey() relies.
QByteArray CWebSessions::newCookieValue()
{
    return CHash::getRandomData(kWebSessionsIdBytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Nothing is inserted, so currentSession() will not find the value. Name, length and attributes
// match those of createSession(), so the form does not tell the two apart.
QString CWebSessions::unstoredSessionCookie(const QByteArray &cookieName)
{
    QNetworkCookie cookie(cookieName, newCookieValue());
    cookie.setHttpOnly(true);
    cookie.setPath(QStringLiteral("/"));
    return webSessionsRawForm(cookie);
}

bool CWebSessions::loadPersistentCookies()
{
    // Held during the whole load, so that two threads cannot both run it. insert() locks again on
    // this thread, which the recursive mutex allows.
    QMutexLocker locker(&m_Mutex);
    if (m_PersistentCookiesLoaded)
        return true;
    CDBAPI api;
    // On failure nothing is loaded and the flag stays false, so the next lookup tries again.
    if (!api.removeInvalidCookies()) {
        KM_CRITICAL << "failed to remove invald cookies";
        return false;
    }
    CRegServer *regServer = CKernel::sRegServer();
    const quint32 registrationID = regServer ? regServer->getRegistrationID() : 0;
    const QString apiRealm = realmHash(QStringLiteral("api"));
    CDBQuery query = api.getCookies(registrationID);
    while (query.next()) {
        CWebSession session;
        // Only the digest is known here, so the marked form stands in for the cookie value. The
        // cookie's name is not known either; currentSession() fills it in from the request.
        session.m_CookieValue = webSessionsDigestKey(query.value(QStringLiteral("Key")).toByteArray());
        session.m_CreationTime = CQDateTimeConverter::convertDoubleToQDateTime(
            query.value(QStringLiteral("CreateTime")).toDouble(), CQDateTimeConverter::ZeroIsEpoch);
        // Use before this start is not known, so the cookie counts as idle since its creation.
        // During its first month that does not matter to checkTimeOut().
        session.m_LastActivity = session.m_CreationTime;
        session.m_CookieType = PersistentCookie;
        session.m_Stored = true;
        session.m_CookieID = query.value(QStringLiteral("ID")).toUInt();
        // Login cookies validate for the realm "api" only; validateSession() refuses them for any
        // other.
        session.m_RealmHash = apiRealm;
        insert(session.m_CookieValue, session);
    }
    m_PersistentCookiesLoaded = true;
    return true;
}

QByteArray CWebSessions::findKey(const QByteArray &presented)
{
    // The marker test keeps a presented text out of the digest branch of webSessionsKeyOf(). An
    // empty, marked or unknown value gives a null array, which the caller tests for.
    if (presented.isEmpty() || presented.startsWith(kWebSessionsDigestMark))
        return QByteArray();
    return contains(presented) ? presented : QByteArray();
}

CWebSessions::CWebSession CWebSessions::currentSession(QString cookieText)
{
    const QMap<QByteArray, QByteArray> cookies = parseCookieString(cookieText.toUtf8());
    // Must precede findKey(), because contains() reports an assertion while the cookies are not
    // loaded. If the load fails, sessions already in memory are still searched.
    loadPersistentCookies();
    CWebSession result;
    // At most two cookies take part, "InboxSessionID" before "SessionID", as QMap walks its keys
    // in order.
    for (auto it = cookies.constBegin(); it != cookies.constEnd(); ++it) {
        if (it.key() != kWebSessionsSessionCookie && it.key() != kWebSessionsInboxCookie)
            continue;
        const QByteArray key = findKey(it.value());
        if (key.isNull())
            continue;
        CWebSession found = value(key);
        // A stored login cookie is deleted under the name it came with.
        if (found.m_CookieName.isEmpty())
            found.m_CookieName = it.key();
        if (result.isNull()) {
            result = found;
            continue;
        }
        KM_CRITICAL << "More than one matching session, invalidating all but the most recent one";
        // When both cookies name a session, the later creation time wins: an inbox session from
        // 10:00 gives way to a login from 10:05. With equal times the one found first stays.
        CWebSession older = found;
        if (found.m_CreationTime > result.m_CreationTime) {
            older = result;
            result = found;
        }
        invalidateSession(older);
        // Has to follow invalidateSession(), which writes the ended copy back; the other way round
        // the entry would return to the store.
        remove(older.m_CookieValue);
    }
    return result;
}

QPair<bool, QString> CWebSessions::validateSession(QString cookieText, QString realm, bool checkTimeOut,
                                                   bool updateActivity)
{
    CWebSession session = currentSession(cookieText);
    if (session.isNull())
        return qMakePair(false, QString());
    // A session of another realm may still be good there, so it is left untouched and no deleting
    // cookie is returned.
    if (session.m_RealmHash != realmHash(realm))
        return qMakePair(false, QString());
    const QDateTime now = webSessionsNow();
    // An ended session never validates again, time-outs checked or not.
    if ((checkTimeOut || session.m_Invalid) && !session.checkTimeOut(now))
        return qMakePair(false, invalidateSession(session));
    // The web-socket checks pass false, so a page that merely listens does not keep an idle
    // session alive.
    if (updateActivity)
        session.m_LastActivity = now;
    // Needed even without new activity: it also keeps a cookie name that currentSession() filled
    // in.
    insert(session.m_CookieValue, session);
    return qMakePair(true, QString());
}

void CWebSessions::setSessionEndedHook(SessionEndedHook hook)
{
    QMutexLocker locker(&g_WebSessionsHookMutex);
    g_WebSessionsEndedHook = std::move(hook);
}

void CWebSessions::addSessionEndedHook(SessionEndedHook hook)
{
    QMutexLocker locker(&g_WebSessionsHookMutex);
    // The hook must be callable; webSessionsHooks() filters out an empty single hook but not an
    // empty one in this list.
    g_WebSessionsMoreHooks.append(std::move(hook));
}

QString CWebSessions::invalidateSession(CWebSession &session)
{
    // A session that has already ended can come through again, when its cookie is presented once
    // more; the hooks then do not run a second time.
    const bool wasValid = !session.m_Invalid;
    session.m_Invalid = true;
    // Without this the login cookie would be loaded again at the next start. If the row cannot be
    // removed, that is logged and the session still ends in memory.
    if (session.m_CookieType == PersistentCookie) {
        CDBAPI api;
        if (!api.removeCookie(session.m_CookieID))
            KM_ERROR << "Failed to remove stored cookie." << "Session:" << session;
    }
    // The ended session stays in the store, so its cookie is still recognised and answered with a
    // deleting text until pruneLocked() erases the entry.
    insert(session.m_CookieValue, session);
    if (wasValid) {
        for (const SessionEndedHook &hook : webSessionsHooks())
            hook(session);
    }
    return webSessionsDeletingCookie(session.m_CookieName);
}

QString CWebSessions::invalidateCurrentSession(const QString &cookieText)
{
    CWebSession session = currentSession(cookieText);
    if (session.isNull())
        return QString();
    return invalidateSession(session);
}

// Tests neither realm nor time limits nor the ended flag, so a value returned does not prove the
// session valid. A null QVariant means no session or no such field.
QVariant CWebSessions::getSessionValue(QString cookieText, SessionField field)
{
    const CWebSession session = currentSession(cookieText);
    if (session.isNull())
        return QVariant();
    return session.m_Values.value(field);
}

void CWebSessions::setSessionValue(QString cookieText, SessionField field, QVariant value)
{
    CWebSession session = currentSession(cookieText);
    if (session.isNull()) {
        kmPrintAssert("!session.isNull()", __FILE__, __LINE__, nullptr);
        return;
    }
    session.m_Values.insert(field, value);
    // The field was set on a copy; without this the change would be lost.
    insert(session.m_CookieValue, session);
}

// A login cookie that is merely still valid does not count, only one used within the last 900 s.
// Cookies in the database are not loaded for this question.
bool CWebSessions::hasActiveSessions()
{
    QMutexLocker locker(&m_Mutex);
    const QDateTime now = webSessionsNow();
    for (const CWebSession &session : qAsConst(m_Sessions)) {
        if (session.checkLastActivity(now))
            return true;
    }
    return false;
}

int CWebSessions::count()
{
    QMutexLocker locker(&m_Mutex);
    return m_Sessions.size();
}

void CWebSessions::insert(const QByteArray &cookieValue, const CWebSession &session)
{
    QList<CWebSession> evicted;
    {
        QMutexLocker locker(&m_Mutex);
        const QByteArray key = webSessionsKeyOf(cookieValue);
        auto it = m_Sessions.find(key);
        if (it != m_Sessions.end()) {
            // An update may not move a session to another realm, which would turn an inbox session
            // into an API login, say. The stored one stays as it was.
            if (it->m_RealmHash != session.m_RealmHash) {
                KM_CRITICAL << "Session update would have changed the resourceId!";
                return;
            }
            // An update ends here, without pruning or caps, so only new sessions can push out
            // others.
            it.value() = session;
            return;
        }
        // A new one: what has ended goes first, then, at a cap, the
        // session idle longest.
        evicted = pruneLocked(webSessionsNow());
        // One place fewer is kept to make room: a peer holding 64 goes down to 63, and the new
        // session makes 64 again. The peer's own cap comes first, so it gives up one of its own
        // before the total is considered. An empty address skips that step, because
        // evictOldestLocked() takes an empty peer to mean all.
        if (session.m_CookieType == SessionCookie) {
            if (!session.m_RemoteAddress.isEmpty())
                evictOldestLocked(session.m_RemoteAddress, kWebSessionsMaxPerPeer - 1, &evicted);
            evictOldestLocked(QString(), kWebSessionsMaxTotal - 1, &evicted);
        }
        m_Sessions.insert(key, session);
    }
    announceEnded(evicted);
}

QList<CWebSessions::CWebSession> CWebSessions::pruneLocked(const QDateTime &now)
{
    QList<CWebSession> ended;
    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
        if (it->isOver(now)) {
            // Sessions ended earlier had their hooks run by invalidateSession(); only those
            // lapsing now are handed back, so no end is announced twice.
            if (!it->m_Invalid)
                ended.append(it.value());
            // erase() makes the old iterator unusable and returns the next entry, so only the
            // other branch advances.
            it = m_Sessions.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void CWebSessions::evictOldestLocked(const QString &peer, int keep, QList<CWebSession> *evicted)
{
    // Each round counts afresh, drops one session and starts over, because the erase invalidates
    // the iterators. With 66 held and 63 to keep, it takes three rounds and returns in the fourth.
    // Login cookies are neither counted nor dropped.
    for (;;) {
        int held = 0;
        auto oldest = m_Sessions.end();
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
            if (it->m_CookieType != SessionCookie || (!peer.isEmpty() && it->m_RemoteAddress != peer))
                continue;
            ++held;
            if (oldest == m_Sessions.end() || it->m_LastActivity < oldest->m_LastActivity)
                oldest = it;
        }
        if (held <= keep || oldest == m_Sessions.end())
            return;
        KM_INFO << "Ended the session idle longest, too many held." << "Session:" << oldest.value()
                << "Held:" << held;
        // Copied out first, as the entry is gone after the erase.
        evicted->append(oldest.value());
        m_Sessions.erase(oldest);
    }
}

void CWebSessions::announceEnded(const QList<CWebSession> &ended)
{
    if (ended.isEmpty())
        return;
    const QList<SessionEndedHook> hooks = webSessionsHooks();
    for (CWebSession session : ended) {
        // Pruned and evicted sessions still carry the valid mark. It is set on the copy, so that a
        // hook sees the same state as after invalidateSession().
        session.m_Invalid = true;
        for (const SessionEndedHook &hook : hooks)
            hook(session);
    }
}

int CWebSessions::pruneEnded()
{
    QList<CWebSession> ended;
    int removed = 0;
    {
        QMutexLocker locker(&m_Mutex);
        // The count comes from the sizes, not from `ended`: if five entries go and two of them had
        // been ended before, the result is 5 while the hooks run for 3.
        const int before = m_Sessions.size();
        ended = pruneLocked(webSessionsNow());
        removed = before - m_Sessions.size();
    }
    announceEnded(ended);
    return removed;
}

void CWebSessions::invalidateRealmExcept(const QString &realm, const QString &keptCookieText)
{
    // This also loads the database's login cookies, so those not used since the start are ended
    // too. If the text names no session, none in the realm is spared.
    const CWebSession kept = currentSession(keptCookieText);
    const QString hash = realmHash(realm);
    QList<CWebSession> targets;
    {
        // Only collected here and ended below, because invalidateSession() writes to the hash
        // being walked and runs hooks.
        QMutexLocker locker(&m_Mutex);
        for (const CWebSession &session : qAsConst(m_Sessions)) {
            if (session.m_RealmHash == hash && !session.m_Invalid
                && (kept.isNull() || session.m_CookieValue != kept.m_CookieValue))
                targets.append(session);
        }
    }
    for (CWebSession &session : targets)
        invalidateSession(session);
    if (!targets.isEmpty())
        KM_INFO << "Ended the other sessions after a password change. Count:" << targets.size();
}

// Erases the entry only: no hook runs and a login cookie's database row stays, so a session that
// should end goes through invalidateSession() first.
void CWebSessions::remove(const QByteArray &cookieValue)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_PersistentCookiesLoaded)
        kmPrintAssert("m_PersistentCookiesLoaded", __FILE__, __LINE__, nullptr);
    m_Sessions.remove(webSessionsKeyOf(cookieValue));
}

// Before the load a miss would prove nothing, since the cookie might still be in the database;
// hence the assertion.
bool CWebSessions::contains(const QByteArray &cookieValue)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_PersistentCookiesLoaded)
        kmPrintAssert("m_PersistentCookiesLoaded", __FILE__, __LINE__, nullptr);
    return m_Sessions.contains(webSessionsKeyOf(cookieValue));
}

// An unknown value gives a default session, whose isNull() is true.
CWebSessions::CWebSession CWebSessions::value(const QByteArray &cookieValue)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_PersistentCookiesLoaded)
        kmPrintAssert("m_PersistentCookiesLoaded", __FILE__, __LINE__, nullptr);
    return m_Sessions.value(webSessionsKeyOf(cookieValue));
}

QMap<QByteArray, QByteArray> CWebSessions::parseCookieString(const QByteArray &text)
{
    QMap<QByteArray, QByteArray> cookies;
    QByteArray rest = text;
    while (!rest.isEmpty()) {
        const int before = rest.size();
        const QPair<QByteArray, QByteArray> pair = parseCookieNameValue(rest);
        // A pair without a name is dropped, and a later pair of the same name replaces the earlier
        // one.
        if (!pair.first.isEmpty())
            cookies.insert(pair.first, pair.second);
        // Every step takes at least one byte; a guard against a stall all the same.
        if (rest.size() >= before)
            break;
    }
    return cookies;
}
