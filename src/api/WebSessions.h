#pragma once

// CWebSessions: the process-wide store of the web sessions of the HTTP API.
// A browser or API client that logs in gets a random cookie ("SessionID";
// "InboxSessionID" for visitors of a folder inbox) naming a session here;
// the response base (CHttpResponse) creates, finds, validates and ends them
// through the wrappers it offers, and the idle shut-down asks
// hasActiveSessions() (through the hook main installs). Login cookies stored
// in the database (tbl_cookie, by the SHA-256 digest of the cookie only) are
// taken over as persistent sessions at the first lookup.
//
// Used from the main thread and from the idle task's thread: the primitive
// operations hold the recursive mutex; the composite ones work on copies of
// sessions and write them back with insert(). Every time comes from CClock.
// No cookie value is ever logged: the log form of a session shows a digest.

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QVariant>

class QDebug;

class CWebSessions
{
    Q_DISABLE_COPY(CWebSessions)

public:
    enum CookieType : qint32 {
        PersistentCookie = 0,
        SessionCookie = 1,
    };

    enum SessionField : qint32 {
        InboxComments = 0,
        InboxCommentCounter = 1,
        InboxUploadedFiles = 2,
        ZipProgress = 3,
        AccessProtectionSettings = 4,
    };

    // One session, a value: the store hands out copies.
    class CWebSession
    {
    public:
        bool isNull() const { return m_CookieValue.isNull(); }
        // Valid at `now`: not ended, and within its idle and absolute limits.
        bool checkTimeOut(const QDateTime &now) const;
        // Ended, or past its idle or absolute limit (quietly; a stored
        // login cookie only when ended).
        bool isOver(const QDateTime &now) const;
        // Valid and active within the last 900 s.
        bool checkLastActivity(const QDateTime &now) const;
        // "CWebSession(<user agent>,<digest>,session|persistent)".
        QString toString() const;

        QByteArray m_CookieValue;
        QByteArray m_CookieName;
        QDateTime m_LastActivity;
        QDateTime m_CreationTime;
        QString m_RemoteAddress;
        QString m_UserAgent;
        bool m_Invalid = false;
        CookieType m_CookieType = SessionCookie;
        QString m_RealmHash;
        bool m_Stored = false;
        quint32 m_CookieID = 0;
        QMap<SessionField, QVariant> m_Values;
    };

    static CWebSessions *instance();
    static bool exists();
    static bool isDestroyed();

    // Creates and stores a session; returns its "Set-Cookie" text.
    // `remoteAddress` names the peer (a qhttp::TPeer key) for the per-peer
    // cap; the User-Agent is kept cut to 256 bytes.
    QString createSession(const QString &remoteAddress, const QString &userAgent, CookieType type, QString realm,
                          QByteArray cookieName);
    // The session a cookie text names, or the null session.
    CWebSession currentSession(QString cookieText);
    // (valid, "Set-Cookie" text that deletes a session found expired).
    QPair<bool, QString> validateSession(QString cookieText, QString realm, bool checkTimeOut, bool updateActivity);
    // Ends a session; returns the "Set-Cookie" text that deletes its cookie.
    QString invalidateSession(CWebSession &session);
    QString invalidateCurrentSession(const QString &cookieText);
    // Ends every valid session of `realm` but the one the cookie text names
    // (a password change).
    void invalidateRealmExcept(const QString &realm, const QString &keptCookieText);
    // Removes ended and lapsed sessions now (also done before each new one
    // is stored); returns how many went.
    int pruneEnded();
    // A "Set-Cookie" text of a fresh value that names no stored session.
    static QString unstoredSessionCookie(const QByteArray &cookieName);
    QVariant getSessionValue(QString cookieText, SessionField field);
    void setSessionValue(QString cookieText, SessionField field, QVariant value);
    bool hasActiveSessions();

    void insert(const QByteArray &cookieValue, const CWebSession &session);
    void remove(const QByteArray &cookieValue);
    bool contains(const QByteArray &cookieValue);
    CWebSession value(const QByteArray &cookieValue);
    // The sessions held, ended ones included until they are removed. At
    // most 64 per peer and 1,024 in all (login cookies from the database
    // aside): a new one beyond ends the one idle longest.
    int count();

    static QMap<QByteArray, QByteArray> parseCookieString(const QByteArray &text);
    bool loadPersistentCookies();

    // Lower-case hex MD5 of the realm and the build's salt.
    static QString realmHash(const QString &realm);

    // Called with a copy of each session that invalidateSession() ends (on
    // the caller's thread, no lock held), so that what a session keeps alive
    // (its zip jobs) ends with it. One hook; null for none.
    using SessionEndedHook = std::function<void(const CWebSession &)>;
    static void setSessionEndedHook(SessionEndedHook hook);
    // A further hook beside that one, kept for the life of the process.
    static void addSessionEndedHook(SessionEndedHook hook);

protected:
    CWebSessions() = default;
    virtual ~CWebSessions() = default;

private:
    // The key under which a presented cookie value is stored: the value
    // itself, or for a stored login cookie the digest form.
    QByteArray findKey(const QByteArray &presented);
    static QByteArray newCookieValue();
    // Hold m_Mutex. Removes what has ended; returns the sessions that were
    // still valid, for announceEnded().
    QList<CWebSession> pruneLocked(const QDateTime &now);
    // Ends the sessions idle longest (of `peer`, or of all for an empty
    // one) until at most `keep` remain.
    void evictOldestLocked(const QString &peer, int keep, QList<CWebSession> *evicted);
    // The session-ended hook for each; no lock held.
    static void announceEnded(const QList<CWebSession> &ended);

    QRecursiveMutex m_Mutex;
    // By the SHA-256 digest of the cookie value.
    QHash<QByteArray, CWebSession> m_Sessions;
    bool m_PersistentCookiesLoaded = false;
};

QDebug operator<<(QDebug debug, const CWebSessions::CWebSession &session);

// The type kept in the process-wide holder; adds nothing.
class CWebSessionsSingleton : public CWebSessions
{
public:
    CWebSessionsSingleton() = default;
    ~CWebSessionsSingleton() override = default;
};
