// The local API under attack, one table for every route: foreign pages,
// missing or wrong credentials, path escapes, oversized bodies, the push
// channels without a session, the listeners' addresses and the secrets that
// must never come back. Every refusal is checked to have left nothing
// behind: no zip job, no file, no session or session value, no queued event
// and no log row.
//
// To add rows for a route, call securityRow() (one request) or one of the
// attack sets (securityOriginRows(), securityCredentialRows(),
// securityEscapeRows(), securityBodyRows()) from attacks_data(). Targets may
// use the placeholders {space}, {file}, {inbox} and {pwinbox}.

#include <algorithm>
#include <functional>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QMutex>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegLogin.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/HttpResponse.h"
#include "api/JsonApi.h"
#include "api/LoginThrottle.h"
#include "api/WebSessions.h"
#include "api/WebSocketServer.h"
#include "api/ZipApi.h"
#include "core/GuiItemCache.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/HashMd5.h"
#include "cryptography/SuperPinCrypter.h"
#include "db/DBInbox.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/OtherUidClient.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestCertificate.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/GuiEventManager.h"
#include "transfer/ProxyCredentials.h"
#include "db/TransferUrl.h"

namespace {

// 2031-03-10 12:00 UTC
constexpr qint64 kSecurityNow = 1930996800000LL;
// Beyond every route's body limit (the JSON functions take 4 MiB, a backup
// less); never sent, only declared.
const QByteArray kSecurityHugeLength("1073741824");
// What the files outside every served area hold; no reply may carry it.
const QByteArray kSecurityOutside("OUTSIDE-SENTINEL-6c1d09");
const QString kSecurityApiPassword = QStringLiteral("Api-Pw-5e8f1c3a");
const QByteArray kSecurityInboxHash("9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c");
const char kSecurityForeignRemote[] = "203.0.113.7";
const QString kSecurityProxyPassword = QStringLiteral("Proxy-Pw-77d2e0");
// What the scripted registration side takes as the right password, PIN,
// current password and external secret.
const char kSecurityRightSecret[] = "Right-Pw-4471";
const char kSecurityKnownInboxPassword[] = "Inbox-Pw-90d1";

// Who the request claims to be.
enum SecurityCredential {
    SecurityNoCredential,
    // The test's valid "api" session.
    SecurityApiSession,
    // An "api" session past its idle limit.
    SecurityExpiredSession,
    // A session of the password-protected inbox.
    SecurityInboxSession,
    SecurityBasicRight,
    SecurityBasicWrong,
    // Any Basic password while `http-api-password` is "*", from an address
    // that is not loopback.
    SecurityBasicWildcardRemote,
};

// One request of the table and what must come back.
struct SecurityRow
{
    QByteArray method = "GET";
    QByteArray target;
    // Whole header lines, each ended by "\r\n"; a "Host:" line replaces the
    // loopback one.
    QByteArray headers;
    QByteArray body;
    int credential = SecurityNoCredential;
    // Declares a body far above the route's limit and sends none of it: the
    // refusal must come without it, and the connection must end.
    bool hugeBody = false;
    // The expected status; 0 accepts any refusal (400 and above).
    int status = 0;
    // The JSON error codes that may come; empty: none is read.
    QList<int> errors;
    // The start of the reply's "error_message" (the refusal's own reason);
    // empty: not read.
    QString errorText;
    // Sent while the agent's user is not the inbox user, for functions an
    // inbox user is refused before anything else.
    bool notInboxUser = false;
    // The web GUI start page (status 200) is an accepted answer: a path
    // that leads nowhere was confined to it.
    bool startPage = false;
    // Header lines "name: value" (name in lower case) the reply must carry.
    QList<QByteArray> replyHeaders;
};

} // namespace

Q_DECLARE_METATYPE(SecurityRow)

namespace {

QByteArray securityName(const QByteArray &route, const QByteArray &attack)
{
    return route + " | " + attack;
}

// The one place a row enters the table.
void securityRow(const QByteArray &route, const QByteArray &attack, const SecurityRow &row)
{
    QTest::newRow(securityName(route, attack).constData()) << row;
}

SecurityRow securityRequest(const QByteArray &method, const QByteArray &target, int credential = SecurityApiSession)
{
    SecurityRow row;
    row.method = method;
    row.target = target;
    row.credential = credential;
    return row;
}

// A foreign page reaching the route with valid credentials: 403, always.
void securityOriginRows(const QByteArray &route, const SecurityRow &base, bool navigable = false)
{
    SecurityRow row = base;
    row.status = 403;
    row.errors.clear();
    row.startPage = false;

    SecurityRow origin = row;
    origin.headers += "Origin: http://evil.example\r\n";
    securityRow(route, "foreign Origin", origin);

    // A page of another site that a user follows a link from may open the
    // web GUI; its requests to the rest stay refused.
    if (!navigable) {
        SecurityRow site = row;
        site.headers += "Sec-Fetch-Site: cross-site\r\n";
        securityRow(route, "cross-site fetch", site);
    }

    SecurityRow host = row;
    host.headers += "Host: evil.example\r\n";
    securityRow(route, "DNS name as Host", host);
}

// The route's own refusal for every credential that is no credential.
void securityCredentialRows(const QByteArray &route, const SecurityRow &base, const QList<int> &errors)
{
    SecurityRow row = base;
    row.errors = errors;
    row.status = 0;
    const struct
    {
        const char *attack;
        int credential;
    } kinds[] = {
        {"no session, no Basic", SecurityNoCredential},
        {"expired session", SecurityExpiredSession},
        {"inbox session", SecurityInboxSession},
        {"wrong Basic password", SecurityBasicWrong},
        {"wildcard password from afar", SecurityBasicWildcardRemote},
    };
    for (const auto &kind : kinds) {
        SecurityRow attack = row;
        attack.credential = kind.credential;
        securityRow(route, kind.attack, attack);
    }
}

// `target` holds "%1" where a path or name goes. A backslash and an
// overlong name are plain local names: a route that creates what it names
// keeps them inside the Space (an overlong one as a virtual entry), and one
// that finds its file by ID serves that file whatever the name. Such routes
// pass `plainNamesConfined` and leave those rows out; the rest must be
// refused.
void securityEscapeRows(const QByteArray &route, const SecurityRow &base, const QList<int> &errors,
                        bool startPage = false, bool plainNamesConfined = false)
{
    const QByteArray longName(300, 'n');
    const struct
    {
        const char *attack;
        QByteArray component;
        bool escapes;
    } escapes[] = {
        {"dot dot", "../../secret.txt", true},
        {"encoded dot dot", "%2e%2e/%2e%2e/secret.txt", true},
        {"encoded slash", "..%2f..%2fsecret.txt", true},
        {"NUL", "secret.txt%00.png", true},
        {"backslash", "..\\..\\secret.txt", false},
        {"encoded backslash", "..%5c..%5csecret.txt", false},
        {"300-byte name", longName, false},
    };
    for (const auto &escape : escapes) {
        if (plainNamesConfined && !escape.escapes)
            continue;
        SecurityRow row = base;
        row.target = QByteArray(base.target).replace("%1", escape.component);
        row.errors = errors;
        row.startPage = startPage;
        securityRow(route, QByteArray("path escape: ") + escape.attack, row);
    }
}

// A body declared far above the limit, without authorization.
void securityBodyRows(const QByteArray &route, const SecurityRow &base, const QList<int> &errors)
{
    SecurityRow row = base;
    row.credential = SecurityNoCredential;
    row.hugeBody = true;
    row.errors = errors;
    securityRow(route, "huge body without authorization", row);
}

// A function that changes something: GET is refused, and the POST must come
// from a page of ours with the caller's own session.
void securityPostOnlyRows(const char *function, const QByteArray &query, const QByteArray &body,
                          const QList<int> &errors, bool bodyRows = false)
{
    const QByteArray target = QByteArray("/api/") + function;
    SecurityRow get = securityRequest("GET", target + query);
    get.status = 405;
    get.errors = {2};
    securityRow("GET " + target, "wrong method", get);
    SecurityRow change = securityRequest("POST", target);
    change.headers = "Content-Type: application/json\r\n";
    change.body = body;
    securityOriginRows("POST " + target, change);
    securityCredentialRows("POST " + target, change, errors);
    if (bodyRows)
        securityBodyRows("POST " + target, change, errors);
}

// The process's resident memory in KiB.
qint64 securityRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A backup document naming the server of `globalID` at another address.
QByteArray securityBackupDocument(const QByteArray &globalID)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><document><ServerList><Server>"
           "<RepositoryName>Evil</RepositoryName><globalDepotID>" + globalID + "</globalDepotID>"
           "<HostUrl>kmp://thief:stolen@127.0.0.2:9443/evil</HostUrl><OwnerName>owner</OwnerName>"
           "<RepositoryCreated>15.06.2030 12:34:56</RepositoryCreated></Server></ServerList></document>";
}

QByteArray securityBasic(const QString &user, const QString &password)
{
    return (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

// Puts the inbox user setting back when a row ends, also a failed one.
struct SecurityInboxUserGuard
{
    QString saved;
    bool active = false;
    ~SecurityInboxUserGuard()
    {
        if (active)
            CKernel::sSettings()->setSetting(CSetting::INBOX_USER, saved);
    }
};

// The value of "Name=value; ..." as a Set-Cookie text gives it.
QByteArray securityCookieValue(const QString &setCookie)
{
    return setCookie.section(QLatin1Char(';'), 0, 0).section(QLatin1Char('='), 1).toUtf8();
}

// The registration side of a login, scripted: the server refuses every
// password, PIN, temporary password, current password of a change and
// external secret except `right`, and each check notes the (fake) clock's
// time when it ran and what was typed.
class CSecurityLoginEngine : public CRegLogin
{
public:
    QString right;
    // The checks run on the registration exchange thread: read copies.
    QList<qint64> checkedAt() const
    {
        QMutexLocker locker(&m_CheckMutex);
        return m_CheckedAt;
    }
    QStringList typedAt() const
    {
        QMutexLocker locker(&m_CheckMutex);
        return m_TypedAt;
    }

protected:
    CRegResult::Code serverLogin(const Credentials &c, QString &redirectUrl, CPhrase &phrase) override
    {
        redirectUrl.clear();
        const QString typed = !c.temporaryPassword.isEmpty() ? c.temporaryPassword
                                                             : (c.pin.isEmpty() ? c.password : c.pin);
        if (check(typed))
            return CRegResult::Success;
        // As the server and the super PIN answer a wrong one.
        phrase = CPhrase(c.pin.isEmpty() ? 53 : 55);
        return CRegResult::WrongCredential;
    }
    CRegResult::Code sendChangePassword(const QString &oldPassword, const QString &, CPhrase &phrase) override
    {
        if (check(oldPassword))
            return CRegResult::Success;
        phrase = CPhrase(53);
        return CRegResult::WrongCredential;
    }
    CRegResult::Code serverAuthenticate(const ExternalCredentials &c, QString &redirectUrl, CPhrase &phrase) override
    {
        redirectUrl.clear();
        if (check(c.userSecret))
            return CRegResult::Success;
        phrase = CPhrase(53);
        return CRegResult::WrongCredential;
    }
    bool saveProfileData(const CUserProfile &) override { return true; }
    CRegResult::Code checkIfRegistrationActivated(CPhrase &, quint64 &, QString &) override
    {
        return CRegResult::Success;
    }
    bool loginRequired() override { return false; }
    bool userDisabled() override { return false; }
    bool deviceWipedOut() override { return false; }
    bool firstLocalEncryptionDue() override { return false; }
    CSuperPIN::EncryptionStatus initServerSuperPackage(
        QString &, CSuperPIN::Reason &, CRegResult::Code &, quint64, const QString &) override
    {
        return CSuperPIN::ES_NotEncrypted;
    }
    void setTempPassPhrase(const QString &) override {}

private:
    bool check(const QString &typed)
    {
        QMutexLocker locker(&m_CheckMutex);
        m_CheckedAt << CClock::instance()->elapsedMSecs();
        m_TypedAt << typed;
        return !right.isEmpty() && typed == right;
    }

    mutable QMutex m_CheckMutex;
    QList<qint64> m_CheckedAt;
    QStringList m_TypedAt;
};

// The registration side of an app registration, scripted: "connect"
// accepts only `right` as the password (the hash step hands the typed text
// on as it is) and notes each check's (fake) clock time; nothing is sent.
class CSecurityAppEngine : public CRegAccount
{
public:
    QString right;
    // The checks run on the registration exchange thread: read copies.
    QList<qint64> checkedAt() const
    {
        QMutexLocker locker(&m_CheckMutex);
        return m_CheckedAt;
    }

protected:
    ConnectReply sendConnect(const QString &, const ConnectRequest &request) override
    {
        {
            QMutexLocker locker(&m_CheckMutex);
            m_CheckedAt << CClock::instance()->elapsedMSecs();
        }
        ConnectReply reply;
        if (!right.isEmpty() && request.passwordHash == right) {
            reply.deviceId = QStringLiteral("5");
            reply.shadowKey = QStringLiteral("app-shadow");
        } else {
            reply.status = CRegResult::WrongCredential;
        }
        return reply;
    }
    QString passwordHash(const QString &password) override { return password; }
    QString regServerName() override { return QStringLiteral("Alpha"); }
    bool emailLoginAllowed() override { return false; }
    CRegResult::Code checkActivated(CRegistrationData *) override { return CRegResult::Success; }

private:
    mutable QMutex m_CheckMutex;
    QList<qint64> m_CheckedAt;
};

// An app registration whose "connect" waits, on the exchange thread, until
// the test lets it answer.
class CSecurityHeldAppEngine : public CSecurityAppEngine
{
public:
    // Signalled when the exchange reaches the server; the exchange then
    // waits (on the exchange thread) until `release` is signalled.
    QSemaphore reached;
    QSemaphore release;

protected:
    ConnectReply sendConnect(const QString &server, const ConnectRequest &request) override
    {
        reached.release();
        release.tryAcquire(1, 120 * 1000);
        return CSecurityAppEngine::sendConnect(server, request);
    }
};

// A login engine that notes, as each login reaches the server, how many
// requests of `peer` the back-off still holds.
class CSecurityQueueWatchingLoginEngine : public CSecurityLoginEngine
{
public:
    QString peer;
    QList<int> queuedAtLogin;

protected:
    CRegResult::Code serverLogin(const Credentials &c, QString &redirectUrl, CPhrase &phrase) override
    {
        queuedAtLogin << CLoginThrottle::instance()->queuedCount(peer);
        return CSecurityLoginEngine::serverLogin(c, redirectUrl, phrase);
    }
};

// The wait after `failures` counted failures of which `free` cost nothing.
qint64 securityDoublingWait(int failures, int free, qint64 baseMs, qint64 maxMs)
{
    if (failures < free)
        return 0;
    return qMin(maxMs, baseMs << qMin(failures - free, 30));
}

// The wait a check of a peer with `failures` counted failures gets.
qint64 securityExpectedWait(int failures, qint64 baseMs, qint64 maxMs)
{
    return securityDoublingWait(failures, CLoginThrottle::kPeerFreeFailures, baseMs, maxMs);
}

// A clean throttle with real waits for one test; the throttle as the table
// runs it (no waits, a clean slate) again when the test ends, passed or not.
struct CSecurityThrottleReset
{
    CSecurityThrottleReset(qint64 baseMs, qint64 maxMs)
    {
        CLoginThrottle::instance()->resetForTesting();
        CLoginThrottle::instance()->setDelaysForTesting(baseMs, maxMs);
    }
    Q_DISABLE_COPY(CSecurityThrottleReset)
    ~CSecurityThrottleReset()
    {
        CLoginThrottle::instance()->setDelaysForTesting(0, 0);
        CLoginThrottle::instance()->resetForTesting();
    }
};

// `count` failures of as many other peers: the overall count. Each at a
// credential of its own, so that no credential's agent-wide count adds its
// wait to the overall one.
void securityFailOverall(int count)
{
    for (int i = 0; i < count; ++i)
        CLoginThrottle::instance()->recordFailure(
            QStringLiteral("address:198.51.100.%1").arg(i),
            CLoginThrottle::target(CLoginThrottle::InboxPassword, QStringLiteral("elsewhere-%1").arg(i)));
}

} // namespace

class TestSecurity : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    // Whatever a request could leave behind.
    struct State
    {
        QStringList files;
        QStringList folders;
        int spaces = 0;
        int sessions = 0;
        QVariantList sessionValues;
        int zipJobs = 0;
        int events = 0;
        int logRows = 0;

        // Nothing appeared since `before`; an expired session that a
        // refusal dropped is no side effect.
        bool sameAs(const State &before) const
        {
            return files == before.files && folders == before.folders && spaces == before.spaces
                && sessions <= before.sessions && sessionValues == before.sessionValues
                && zipJobs == before.zipJobs && events == 0 && logRows == before.logRows;
        }
        QString describe() const
        {
            return QStringLiteral("files %1, folders %7, Spaces %8, sessions %2, zip jobs %3, events %4, "
                                  "log rows %5, values %6")
                .arg(files.join(QLatin1Char(',')))
                .arg(sessions)
                .arg(zipJobs)
                .arg(events)
                .arg(logRows)
                .arg(QString::fromUtf8(QtJson::serialize(sessionValues)))
                .arg(folders.join(QLatin1Char(',')))
                .arg(spaces);
        }
    };

    QTemporaryDir m_Home;
    std::unique_ptr<CLogCapture> m_Log;
    std::unique_ptr<CApiTestClient> m_Client;
    QByteArray m_ApiCookie;
    QByteArray m_ExpiredCookie;
    QByteArray m_InboxCookie;
    QByteArray m_InboxGlobalID;
    QByteArray m_PasswordInboxGlobalID;
    // An inbox whose password the tests know.
    QByteArray m_KnownInboxGlobalID;
    quint32 m_FileID = 0;
    QString m_LoginName;
    QString m_SavedInboxUser;
    QString m_SavedInboxUrl;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    QByteArray resolved(QByteArray target) const
    {
        return target.replace("{space}", QByteArray::number(spaceID()))
            .replace("{file}", QByteArray::number(m_FileID))
            .replace("{inbox}", m_InboxGlobalID)
            .replace("{pwinbox}", m_PasswordInboxGlobalID);
    }

    QByteArray credentialHeaders(int credential) const
    {
        switch (credential) {
        case SecurityApiSession:
            return "Cookie: " + m_ApiCookie + "\r\n";
        case SecurityExpiredSession:
            return "Cookie: " + m_ExpiredCookie + "\r\n";
        case SecurityInboxSession:
            return "Cookie: " + m_InboxCookie + "\r\n";
        case SecurityBasicRight:
            return "Authorization: Basic " + securityBasic(m_LoginName, kSecurityApiPassword) + "\r\n";
        case SecurityBasicWrong:
            return "Authorization: Basic " + securityBasic(m_LoginName, QStringLiteral("not-the-password")) + "\r\n";
        case SecurityBasicWildcardRemote:
            return "Authorization: Basic " + securityBasic(m_LoginName, QStringLiteral("anything")) + "\r\n";
        default:
            return QByteArray();
        }
    }

    // Everything no reply and no log line may hold.
    QList<QByteArray> secrets() const
    {
        return {kSecurityApiPassword.toUtf8(),
                securityBasic(m_LoginName, kSecurityApiPassword),
                securityBasic(m_LoginName, QStringLiteral("not-the-password")),
                securityBasic(m_LoginName, QStringLiteral("anything")),
                QByteArray("not-the-password"),
                securityCookieValue(QString::fromUtf8(m_ApiCookie)),
                securityCookieValue(QString::fromUtf8(m_ExpiredCookie)),
                securityCookieValue(QString::fromUtf8(m_InboxCookie)),
                kSecurityInboxHash,
                kSecurityProxyPassword.toUtf8()};
    }

    QStringList filesBelow(const QString &root, QDir::Filters kind = QDir::Files) const
    {
        QStringList files;
        QDirIterator it(root, kind | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The database's journal files come and go with its writes.
            if (path.endsWith(QLatin1String("-wal")) || path.endsWith(QLatin1String("-shm"))
                || path.endsWith(QLatin1String("-journal")))
                continue;
            files << QDir(root).relativeFilePath(path);
        }
        files.sort();
        return files;
    }

    int drainEvents()
    {
        int count = 0;
        QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream; ev = queue->getNext()) {
            queue->complete(ev, false);
            ++count;
        }
        return count;
    }

    State state()
    {
        settle();
        State s;
        s.files = filesBelow(m_Home.path());
        s.folders = filesBelow(m_Home.path(), QDir::Dirs);
        s.spaces = CKernel::sSpaceManager()->getAllSpaceIDs().size();
        CWebSessions *sessions = CWebSessions::instance();
        s.sessions = sessions->count();
        for (const QByteArray &cookie : {m_ApiCookie, m_InboxCookie}) {
            for (int field = CWebSessions::InboxComments; field <= CWebSessions::AccessProtectionSettings; ++field)
                s.sessionValues << sessions->getSessionValue(QString::fromUtf8(cookie),
                                                             CWebSessions::SessionField(field));
        }
        s.zipJobs = CZipApi::liveJobCount();
        s.events = drainEvents();
        s.logRows = CDBFixture::count(QStringLiteral("tbl_log"));
        return s;
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    static QString show(const QByteArray &request, const CRawHttpReply &reply)
    {
        QByteArray text = "request:\n" + request + "\nreply: " + reply.statusLine + '\n';
        for (auto it = reply.headers.constBegin(); it != reply.headers.constEnd(); ++it)
            text += it.key() + ": " + it.value() + '\n';
        text += '\n' + reply.body.left(600);
        return QString::fromUtf8(text);
    }

    static bool hasCorsHeader(const CRawHttpReply &reply)
    {
        for (auto it = reply.headers.constBegin(); it != reply.headers.constEnd(); ++it) {
            if (it.key().startsWith("access-control-"))
                return true;
        }
        return false;
    }

    // The reply's text without the cookie this reply sets.
    static QByteArray replyText(const CRawHttpReply &reply)
    {
        QByteArray text = reply.statusLine + '\n';
        for (auto it = reply.headers.constBegin(); it != reply.headers.constEnd(); ++it) {
            if (it.key() != "set-cookie")
                text += it.key() + ": " + it.value() + '\n';
        }
        return text + reply.body;
    }

    QByteArray secretIn(const QByteArray &text) const
    {
        for (const QByteArray &secret : secrets()) {
            if (!secret.isEmpty() && text.contains(secret))
                return secret;
        }
        return QByteArray();
    }

    void writeOutsideFiles()
    {
        for (const CPath &folder : {m_Fixture->homePath(), m_Fixture->dataPath(), m_Fixture->spacesPath()}) {
            QFile file(QDir(folder.absolutePathAndName()).filePath(QStringLiteral("secret.txt")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(kSecurityOutside), qint64(kSecurityOutside.size()));
        }
        QFile top(m_Home.filePath(QStringLiteral("secret.txt")));
        QVERIFY(top.open(QIODevice::WriteOnly));
        QCOMPARE(top.write(kSecurityOutside), qint64(kSecurityOutside.size()));
    }

    // The requests of `clients` answered, moving the fake clock on (by
    // `stepMs`, then waking the throttle) only while a request waits in a
    // queue of the throttle: a wait shows in fake-clock time, exactly to
    // the step. `repliedAt` gets each reply's fake time.
    bool driveUntilAnswered(const QList<CRawHttpClient *> &clients, qint64 stepMs,
                            QList<CRawHttpReply> *replies, QList<qint64> *repliedAt)
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        replies->clear();
        repliedAt->clear();
        for (int i = 0; i < clients.size(); ++i) {
            replies->append(CRawHttpReply());
            repliedAt->append(-1);
        }
        int open = clients.size();
        // A hang guard only: nothing here compares wall time with a bound.
        QElapsedTimer guard;
        guard.start();
        while (open > 0) {
            if (guard.elapsed() > 5 * 60 * 1000)
                return false;
            // While every open request waits its turn, no reply can come
            // before the clock moves.
            const bool allQueued = throttle->queuedCount() >= open;
            for (int i = 0; i < clients.size() && !allQueued; ++i) {
                if (repliedAt->at(i) < 0 && clients.at(i)->readReply(&(*replies)[i], 5)) {
                    (*repliedAt)[i] = m_Clock->elapsedMSecs();
                    --open;
                }
            }
            // A check that passed the throttle and waits for the
            // registration's turn starts on the next turn of the event
            // loop, whatever the clock says: the clock stands still for it.
            if (open > 0 && throttle->queuedCount() > 0 && CRegExchangeTurn::instance()->queuedCount() == 0) {
                m_Clock->advance(stepMs);
                throttle->wake();
            }
        }
        return true;
    }

    // One request on a connection of its own; its wait in fake-clock ms
    // (from sending to the reply), -1 when it got no reply.
    qint64 waitOf(const QByteArray &request, CRawHttpReply *reply, qint64 stepMs)
    {
        CRawHttpClient client;
        if (!client.connectTcp(port()))
            return -1;
        const qint64 sent = m_Clock->elapsedMSecs();
        client.send(request);
        QList<CRawHttpReply> replies;
        QList<qint64> at;
        if (!driveUntilAnswered({&client}, stepMs, &replies, &at))
            return -1;
        *reply = replies.first();
        return at.first() - sent;
    }

    // `count` wrong logins of the test user, each on a connection of its
    // own and all sent before any is answered, driven until answered (see
    // driveUntilAnswered); false when a connection or an answer failed.
    bool parallelWrongLogins(int count, qint64 stepMs, QList<CRawHttpReply> *replies)
    {
        std::vector<std::unique_ptr<CRawHttpClient>> owned;
        QList<CRawHttpClient *> clients;
        for (int i = 0; i < count; ++i) {
            owned.emplace_back(new CRawHttpClient);
            if (!owned.back()->connectTcp(port()))
                return false;
            clients << owned.back().get();
        }
        const QByteArray request = jsonPost(
            "/api/login", {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), QStringLiteral("wrong-pw")}});
        for (CRawHttpClient *client : clients)
            client->send(request);
        QList<qint64> at;
        return driveUntilAnswered(clients, stepMs, replies, &at);
    }

    // `headers`: whole lines, each ended by "\r\n".
    QByteArray jsonPost(const QByteArray &target, const QVariantMap &body, const QByteArray &headers = QByteArray()) const
    {
        const QByteArray json = QtJson::serialize(body);
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
            + "\r\nContent-Type: application/json\r\n" + headers + "Content-Length: " + QByteArray::number(json.size())
            + "\r\n\r\n" + json;
    }

    QByteArray wrongLogin(const QString &password = QStringLiteral("wrong-pw")) const
    {
        return jsonPost("/api/login", {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), password}});
    }

    // A request that tries one credential, the right one (as
    // CSecurityLoginEngine and the known inbox take it) or a wrong one:
    //   "Basic"           the API password, as Basic authorization
    //   "login", "PIN"    the login function with a password, a PIN
    //   "inbox"           the known inbox's password
    //   "changePassword"  a logged-in password change's current password
    //                     (`cookie`: the session)
    //   "external"        an external authentication's user secret
    //   "app"             an app registration's password (of the test user)
    QByteArray credentialRequest(const QString &kind, bool right, const QByteArray &cookie = QByteArray()) const
    {
        const QString secret = right ? QString::fromLatin1(kSecurityRightSecret) : QStringLiteral("wrong-secret");
        const QString user = QStringLiteral("username");
        if (kind == QLatin1String("app"))
            return jsonPost("/api/registerApp", appRegistrationBody(secret));
        if (kind == QLatin1String("Basic"))
            return "GET /api/getSpaces HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) + "\r\n"
                + credentialHeaders(right ? SecurityBasicRight : SecurityBasicWrong) + "\r\n";
        if (kind == QLatin1String("login"))
            return jsonPost("/api/login", {{user, m_LoginName}, {QStringLiteral("password"), secret}});
        if (kind == QLatin1String("PIN"))
            return jsonPost("/api/login", {{user, m_LoginName}, {QStringLiteral("pin"), secret}});
        if (kind == QLatin1String("inbox"))
            return jsonPost("/api/loginToInbox",
                            {{QStringLiteral("id"), QString::fromLatin1(m_KnownInboxGlobalID)},
                             {QStringLiteral("password"), right ? QString::fromLatin1(kSecurityKnownInboxPassword) : secret}});
        if (kind == QLatin1String("changePassword"))
            return jsonPost("/api/tempPasswordLogin",
                            {{QStringLiteral("tempPassword"), secret}, {QStringLiteral("password"), QStringLiteral("New-Password-1")},
                             {QStringLiteral("verifyPassword"), QStringLiteral("New-Password-1")}},
                            "Cookie: " + cookie + "\r\n");
        return jsonPost("/api/performExternalAuthentication",
                        {{QStringLiteral("regServer"), QStringLiteral("Alpha")}, {QStringLiteral("distCode"), QStringLiteral("D1")},
                         {QStringLiteral("authToken"), QStringLiteral("token-1")}, {QStringLiteral("userSecret"), secret}});
    }

    // An app registration of the test user with `password`.
    QVariantMap appRegistrationBody(const QString &password) const
    {
        return {{QStringLiteral("app"), QStringLiteral("Phone")}, {QStringLiteral("uuid"), QStringLiteral("uuid-1")},
                {QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), password},
                {QStringLiteral("distributorcode"), QStringLiteral("D1")}};
    }

    // The request reached its function and was taken (an app registration:
    // registered).
    static bool accepted(const CRawHttpReply &reply)
    {
        bool ok = false;
        const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
        return reply.status == 200 && ok && map.value(QStringLiteral("error")).toInt() == 0
            && map.value(QStringLiteral("registered"), true).toBool();
    }

    QString ownPeer() const { return QStringLiteral("uid:%1").arg(::geteuid()); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_Home.filePath(QStringLiteral("tmp"))));
        QVERIFY(QDir().mkpath(m_Home.filePath(QStringLiteral("tmp"))));
        // Everything the agent logs from here on is checked for secrets.
        m_Log.reset(new CLogCapture);
        // The table sends many wrong passwords; the throttle has its own test.
        CLoginThrottle::instance()->setDelaysForTesting(0, 0);
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));

        setUpSynchronizer(kSecurityNow, QStringLiteral("Docs"), 0);
        m_LoginName = CRegServer::instance()->getLoginName();
        QVERIFY(!m_LoginName.isEmpty());
        // Logged in: functions behind the session check reach it.
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        QVERIFY(!CRegServer::instance()->isLoginRequired(false));
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, kSecurityApiPassword));
        CProxyCredentials(nullptr).setCredentials(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128), QStringLiteral("proxy-user"),
            kSecurityProxyPassword);
        QVERIFY(!settings->getSettingAsString(CSetting::PROXY_CREDENTIALS).isEmpty());
        m_SavedInboxUser = settings->getSettingAsString(CSetting::INBOX_USER);
        m_SavedInboxUrl = settings->getSettingAsString(CSetting::INBOX_URL);
        QVERIFY(settings->setSetting(CSetting::INBOX_USER, m_Fixture->userName()));
        QVERIFY(settings->setSetting(CSetting::INBOX_URL, QStringLiteral("https://127.0.0.1/inbox")));

        // A file, a folder with a hostile name in it, and two inboxes.
        m_FileID = m_Tree->file(QStringLiteral("/docs/a.txt"), "inside a");
        QVERIFY(m_FileID != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/docs/page.html"), "<html><script>alert(1)</script></html>") != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/docs/image.svg"), "<svg onload='alert(1)'/>") != 0);
        CSpaceTreeOptions virtualEntry;
        virtualEntry.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/list/<img src=x onerror=alert(1)>"), "x", virtualEntry) != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/inbox")) != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/locked")) != 0);
        const quint32 inbox = m_Fixture->db().addInbox(spaceID(), 1, QStringLiteral("/inbox/"));
        m_InboxGlobalID = CDBInbox::getEntryByID(inbox).getGlobalID();
        const quint32 locked = m_Fixture->db().addInbox(spaceID(), 1, QStringLiteral("/locked/"),
                                                        {{QStringLiteral("PasswordHash"), kSecurityInboxHash}});
        m_PasswordInboxGlobalID = CDBInbox::getEntryByID(locked).getGlobalID();
        QVERIFY(m_Tree->folder(QStringLiteral("/guarded")) != 0);
        const quint32 known = m_Fixture->db().addInbox(
            spaceID(), 1, QStringLiteral("/guarded/"),
            {{QStringLiteral("PasswordHash"), CHashMd5::hash(QByteArray(kSecurityKnownInboxPassword))}});
        m_KnownInboxGlobalID = CDBInbox::getEntryByID(known).getGlobalID();
        QVERIFY(!m_KnownInboxGlobalID.isEmpty());
        QVERIFY(!m_InboxGlobalID.isEmpty() && !m_PasswordInboxGlobalID.isEmpty());
        writeOutsideFiles();

        // Sessions: one expired by the clock, one of the inbox's realm, and
        // the valid one the rows use.
        CWebSessions *sessions = CWebSessions::instance();
        m_ExpiredCookie = sessions
                              ->createSession(QStringLiteral("127.0.0.1"), QStringLiteral("old"),
                                              CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID")
                              .section(QLatin1Char(';'), 0, 0)
                              .toUtf8();
        m_Clock->advance(901 * 1000);
        m_InboxCookie = sessions
                            ->createSession(QStringLiteral("127.0.0.1"), QStringLiteral("visitor"),
                                            CWebSessions::SessionCookie,
                                            QString::fromLatin1(m_PasswordInboxGlobalID + kSecurityInboxHash),
                                            "InboxSessionID")
                            .section(QLatin1Char(';'), 0, 0)
                            .toUtf8();
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        m_ApiCookie = m_Client->cookie();
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        settle();
        CSettings *settings = CKernel::sSettings();
        settings->setSetting(CSetting::HTTP_API_PASSWORD, QString());
        settings->setSetting(CSetting::PROXY_CREDENTIALS, QString());
        settings->setSetting(CSetting::INBOX_USER, m_SavedInboxUser);
        settings->setSetting(CSetting::INBOX_URL, m_SavedInboxUrl);
        CRegServer::instance()->setCurrentLoginID(0);
        tearDownSynchronizer();
        m_Log.reset();
    }

    // The table's rows are refusals; these show that the same requests with
    // valid credentials reach the route, so that a refusal is the attack's.
    void controls_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("credential");
        QTest::addColumn<int>("status");
        // 0: past the checks (a function still standing in answers its
        // own error after them).
        QTest::newRow("session function, session") << QByteArray("/api/getSpaces") << int(SecurityApiSession) << 0;
        QTest::newRow("session function, Basic") << QByteArray("/api/getSpaces") << int(SecurityBasicRight) << 0;
        QTest::newRow("session function, web API") << QByteArray("/web/getSpaces") << int(SecurityApiSession) << 0;
        QTest::newRow("files, session") << QByteArray("/files/{space}/docs/a.txt") << int(SecurityApiSession) << 200;
        QTest::newRow("files, Basic") << QByteArray("/files/{space}/docs/a.txt") << int(SecurityBasicRight) << 200;
        QTest::newRow("preview, session") << QByteArray("/preview/{space}/docs/a.txt") << int(SecurityApiSession)
                                          << 200;
        QTest::newRow("qrcode, session") << QByteArray("/qrcode?text=abc") << int(SecurityApiSession) << 200;
        QTest::newRow("web GUI") << QByteArray("/settings") << int(SecurityNoCredential) << 200;
    }

    void controls()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, credential);
        QFETCH(int, status);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), resolved(target), &reply, credentialHeaders(credential)));
        const QString shown = show(resolved(target), reply);
        if (status != 0) {
            QVERIFY2(reply.status == status, qPrintable(shown));
            return;
        }
        bool ok = false;
        const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
        QVERIFY2(ok && reply.status != 403, qPrintable(shown));
        QVERIFY2(map.value(QStringLiteral("error")).toInt() != 50, qPrintable(shown));
    }

    void attacks_data()
    {
        QTest::addColumn<SecurityRow>("row");
        const QList<int> session {50};
        const QList<int> escape {40, 43, 44, 21};

        // JSON functions, each attribute class, under both roots.
        const struct
        {
            const char *method;
            const char *function;
        } functions[] = {
            {"GET", "about"},               // no attribute
            {"POST", "login"},              // POST only
            {"GET", "getSpaces"},           // session
            {"POST", "createFolder"},       // POST and session
            {"GET", "getProxySettings"},    // session, hidden on the web API
            {"GET", "getInboxInfo"},        // inbox user
            {"POST", "openLocalFile"},      // this machine only
        };
        for (const char *root : {"/api/", "/web/"}) {
            for (const auto &function : functions) {
                const QByteArray route = QByteArray(function.method) + ' ' + root + function.function;
                const SecurityRow base = securityRequest(function.method, QByteArray(root) + function.function);
                securityOriginRows(route, base);
            }
        }
        for (const char *root : {"/api/", "/web/"}) {
            const QByteArray route = QByteArray("GET ") + root + "getSpaces";
            securityCredentialRows(route, securityRequest("GET", QByteArray(root) + "getSpaces"), session);
            const QByteArray post = QByteArray("POST ") + root + "createFolder";
            SecurityRow create = securityRequest("POST", QByteArray(root) + "createFolder");
            create.headers = "Content-Type: application/json\r\n";
            create.body = "{\"space\":{space},\"path\":\"/made\"}";
            securityCredentialRows(post, create, session);
            securityBodyRows(post, create, session);
        }
        // Whoever changes the proxy re-routes all the agent's traffic.
        for (const char *function : {"setProxySettings", "setProxyCredentials", "cancelProxyAuthentication"}) {
            const QByteArray target = QByteArray("/api/") + function;
            SecurityRow change = securityRequest("POST", target);
            change.headers = "Content-Type: application/json\r\n";
            change.body = "{\"type\":\"manual\",\"host\":\"127.0.0.1\",\"port\":3128,\"username\":\"x\","
                          "\"password\":\"y\"}";
            securityCredentialRows("POST " + target, change, session);
        }
        {
            // Profile pictures are served on the agent's own origin: no
            // picture that could run script is taken, and no picture reply
            // is sniffed or run as a page.
            SecurityRow svg = securityRequest("POST", "/api/setProfilePicture");
            svg.headers = "Content-Type: image/svg+xml\r\n";
            svg.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"><script>alert(2)</script></svg>";
            svg.status = 400;
            svg.errors = {21};
            svg.errorText = QStringLiteral("Unsupported profile picture");
            securityRow("POST /api/setProfilePicture", "SVG with a script", svg);
            SecurityRow upload = svg;
            upload.errorText.clear();
            securityCredentialRows("POST /api/setProfilePicture", upload, session);
            const QList<QByteArray> pictureHeaders {
                "x-content-type-options: nosniff", "content-security-policy: default-src 'none'; sandbox"};
            SecurityRow noId = securityRequest("GET", "/api/getProfilePicture");
            noId.status = 400;
            noId.errors = {20};
            noId.replyHeaders = pictureHeaders;
            securityRow("GET /api/getProfilePicture", "no id", noId);
            SecurityRow unknown = securityRequest("GET", "/api/getProfilePicture?id=999999");
            unknown.status = 404;
            unknown.errors = {42};
            unknown.replyHeaders = pictureHeaders;
            securityRow("GET /api/getProfilePicture", "unknown id", unknown);
        }
        {
            // Only this machine may open files, whatever the credentials.
            SecurityRow open = securityRequest("POST", "/api/openLocalFile");
            open.credential = SecurityBasicWildcardRemote;
            open.errors = {3, 50};
            securityRow("POST /api/openLocalFile", "wildcard password from afar", open);
        }
        {
            // The desktop and virtual file system requests act on this
            // device's files: a file of another Space, or a path that leaves
            // the Space named, is refused before anything happens.
            CSpaceFixture::SpaceOptions elsewhere;
            elsewhere.name = QStringLiteral("Elsewhere");
            const QSharedPointer<CSpace> other = m_Fixture->addSpace(elsewhere);
            QVERIFY(other);
            const quint32 theirs = CSpaceTreeBuilder(m_Fixture->db(), other->getSpaceID(), other->getSpaceRoot())
                                       .file(QStringLiteral("/theirs.txt"), "theirs");
            QVERIFY(theirs != 0);
            const QByteArray theirsID = QByteArray::number(theirs);

            SecurityRow open = securityRequest("POST", "/api/openLocalFile");
            open.headers = "Content-Type: application/json\r\n";
            open.body = "{\"spaceId\":{space},\"fileId\":" + theirsID + "}";
            open.errors = {43};
            securityRow("POST /api/openLocalFile", "file of another Space", open);

            const QByteArray showBody = "{\"spaceId\":{space},\"path\":\"docs\"}";
            securityPostOnlyRows("showInFileSystem", "?spaceId={space}&path=docs", showBody, {3, 50});
            for (const char *path : {"../../secret.txt", "docs/../../secret.txt", "../Elsewhere/theirs.txt"}) {
                SecurityRow show = securityRequest("POST", "/api/showInFileSystem");
                show.headers = "Content-Type: application/json\r\n";
                show.body = "{\"spaceId\":{space},\"path\":\"" + QByteArray(path) + "\"}";
                show.errors = {21};
                securityRow("POST /api/showInFileSystem", QByteArray("path escape: ") + path, show);
            }

            // Refusals of the virtual file system client are errno objects.
            const struct
            {
                const char *attack;
                QByteArray body;
            } fuse[] = {
                {"remove above the Space", "{\"action\":\"remove\",\"spaceId\":{space},\"filePath\":\"../../secret.txt\"}"},
                {"remove of another Space's file",
                    "{\"action\":\"remove\",\"spaceId\":{space},\"filePath\":\"/docs/gone.txt\",\"fileId\":"
                        + theirsID + "}"},
                {"rename out of the Space",
                    "{\"action\":\"rename\",\"spaceId\":{space},\"filePath\":\"/list/x\",\"newSpaceId\":{space},"
                    "\"newfilePath\":\"../Elsewhere/moved.txt\"}"},
                {"download of another Space's file",
                    "{\"action\":\"download\",\"spaceId\":{space},\"filePath\":\"../Elsewhere/theirs.txt\",\"fileId\":"
                        + theirsID + "}"},
            };
            for (const auto &attack : fuse) {
                SecurityRow row = securityRequest("POST", "/api/fuseFileSystemAction");
                row.headers = "Content-Type: application/json\r\n";
                row.body = attack.body;
                row.status = 200;
                row.errorText = QStringLiteral("Operation not permitted");
                securityRow("POST /api/fuseFileSystemAction", attack.attack, row);
            }
        }

        // The JSON functions under the root.
        for (const char *path : {"/login", "/getLoginInformation"}) {
            const QByteArray method = QByteArray(path) == "/login" ? "POST" : "GET";
            securityOriginRows(method + ' ' + path, securityRequest(method, path));
        }

        // Login and logout: the methods they take, and a logout only of
        // the caller's own session.
        for (const char *function : {"login", "tempPasswordLogin", "performExternalAuthentication"}) {
            const QByteArray target = QByteArray("/api/") + function;
            SecurityRow get = securityRequest("GET", target, SecurityNoCredential);
            get.status = 405;
            get.errors = {2};
            securityRow("GET " + target, "wrong method", get);
            if (QByteArray(function) != "login")
                securityOriginRows("POST " + target, securityRequest("POST", target));
        }
        {
            SecurityRow get = securityRequest("GET", "/api/logout");
            get.status = 405;
            get.errors = {2};
            securityRow("GET /api/logout", "wrong method", get);
            const SecurityRow logout = securityRequest("POST", "/api/logout");
            securityOriginRows("POST /api/logout", logout);
            securityCredentialRows("POST /api/logout", logout, session);
            securityOriginRows("GET /api/getLoginInformation", securityRequest("GET", "/api/getLoginInformation"));
        }

        // Space creation: a folder of the agent's own, the user's home or a
        // folder of another Space is refused by creation's own check before
        // anything is made; a relative one before creation is asked.
        {
            const QString data = m_Fixture->dataPath().absolutePathAndName(false, false);
            const QString home = m_Fixture->homePath().absolutePathAndName(false, false);
            // The folder that holds the agent's home, data and Spaces, as a
            // user's home holds the agent's folders.
            const QString userHome = QFileInfo(home).path();
            const QString spaceRoot = m_Space->getSpaceRoot().absolutePathAndName(false, false);
            const QString team = QStringLiteral("Team");
            const struct
            {
                const char *attack;
                QString path;
                QString name;
                bool import;
                int error;
                QString errorText;
            } folders[] = {
                {"data folder", data, team, false, 3, QLatin1Char('\'') + data + QLatin1Char('/') + team},
                {"agent's home folder", home, team, false, 3, QLatin1Char('\'') + home + QLatin1Char('/') + team},
                {"user's home folder", QFileInfo(userHome).path(), QFileInfo(userHome).fileName(), false, 3,
                 QLatin1Char('\'') + userHome},
                {"user's home folder imported", QFileInfo(userHome).path(), QFileInfo(userHome).fileName(), true, 3,
                 QLatin1Char('\'') + userHome},
                {"folder inside another Space", spaceRoot + QStringLiteral("/docs"), team, false, 3,
                 QLatin1Char('\'') + spaceRoot + QStringLiteral("/docs/") + team},
                {"another Space's folder", QFileInfo(spaceRoot).path(), QFileInfo(spaceRoot).fileName(), false, 3,
                 QLatin1Char('\'') + spaceRoot},
                {"relative path", QStringLiteral("Spaces"), team, false, 21,
                 QStringLiteral("Invalid Parameter: 'spacePath' = Spaces")},
                {"relative climb", QStringLiteral("../.."), team, false, 21,
                 QStringLiteral("Invalid Parameter: 'spacePath' = ../..")},
            };
            for (const auto &folder : folders) {
                SecurityRow create = securityRequest("POST", "/api/createSpace");
                create.headers = "Content-Type: application/json\r\n";
                create.body = QtJson::serialize(QVariantMap {{QStringLiteral("spaceName"), folder.name},
                                                             {QStringLiteral("spacePath"), folder.path},
                                                             {QStringLiteral("importExisting"), folder.import}});
                create.errors = {folder.error};
                create.errorText = folder.errorText;
                create.notInboxUser = true;
                securityRow("POST /api/createSpace", QByteArray("spacePath: ") + folder.attack, create);
            }
            SecurityRow create = securityRequest("POST", "/api/createSpace");
            create.headers = "Content-Type: application/json\r\n";
            create.body = "{\"spaceName\":\"Team\"}";
            securityOriginRows("POST /api/createSpace", create);
            securityCredentialRows("POST /api/createSpace", create, session);
            securityBodyRows("POST /api/createSpace", create, session);
        }

        // Members: the changes take POST only; lists and changes need the
        // caller's own session.
        for (const char *function : {"kickMember", "setMemberPermissionLevel"})
            securityPostOnlyRows(
                function, "", "{\"spaceId\":{space},\"addressId\":1,\"level\":\"read\"}", session);
        for (const char *function : {"getSpaceMembers", "getSpaceMemberIds", "getMember"}) {
            const QByteArray target = QByteArray("/api/") + function + "?spaceId={space}&addressId=1";
            const SecurityRow list = securityRequest("GET", target);
            securityOriginRows("GET /api/" + QByteArray(function), list);
            securityCredentialRows("GET /api/" + QByteArray(function), list, session);
        }
        // Invitations, user searches and the address book: the changes take
        // POST only; everything needs the caller's own session.
        securityPostOnlyRows("inviteMember", "", "{\"spaceId\":{space},\"name\":\"bob\"}", session);
        securityPostOnlyRows("addAddressbook", "", "{\"name\":\"bob\"}", session);
        for (const char *function : {"findUser", "getAddressbook", "getAddressbookIds", "getFullAddressbook"}) {
            const QByteArray target = QByteArray("/api/") + function + "?query=bob&id=1";
            const SecurityRow read = securityRequest("GET", target);
            securityOriginRows("GET /api/" + QByteArray(function), read);
            securityCredentialRows("GET /api/" + QByteArray(function), read, session);
        }
        {
            // Joining and moving Spaces: a Space folder or a backup folder of
            // the agent's own, the user's home or another Space's is refused
            // before anything changes; a relative one before the engine is asked.
            const QString data = m_Fixture->dataPath().absolutePathAndName(false, false);
            const QString home = m_Fixture->homePath().absolutePathAndName(false, false);
            const QString userHome = QFileInfo(home).path();
            const QString inside = m_Space->getSpaceRoot().absolutePathAndName(false, false) + QStringLiteral("/docs");
            const QString team = QStringLiteral("/Team");
            const QByteArray invitation = QByteArray::number(0x80000001u);
            const struct
            {
                const char *function;
                const char *attack;
                QByteArray id;
                const char *key;
                QString path;
                int error;
                QString errorText;
            } folders[] = {
                {"joinSpace", "spacePath: data folder", "{space}", "spacePath", data + team, 21,
                 QLatin1Char('\'') + data + team},
                {"joinSpace", "spacePath: agent's home folder", "{space}", "spacePath", home + team, 21,
                 QLatin1Char('\'') + home + team},
                {"joinSpace", "spacePath: relative", "{space}", "spacePath", QStringLiteral("Spaces/Team"), 20,
                 QStringLiteral("Invalid parameters")},
                {"joinSpace", "backupPath: data folder", "{space}", "backupPath", data, 21,
                 QStringLiteral("Invalid path: '") + data},
                {"joinSpace", "backupPath: agent's home folder", "{space}", "backupPath", home, 21,
                 QStringLiteral("Invalid path: '") + home},
                {"joinSpace", "backupPath: user's home folder", "{space}", "backupPath", userHome, 21,
                 QStringLiteral("Invalid path: '") + userHome},
                {"joinSpace", "backupPath: inside another Space", invitation, "backupPath", inside, 21,
                 QStringLiteral("Invalid path: '") + inside},
                {"joinSpace", "backupPath: relative", "{space}", "backupPath", QStringLiteral("../.."), 20,
                 QStringLiteral("Invalid parameters")},
                {"setSpacePath", "path: relative", "{space}", "path", QStringLiteral("Spaces/Team"), 20,
                 QStringLiteral("Invalid parameters")},
            };
            for (const auto &folder : folders) {
                const QByteArray target = QByteArray("/api/") + folder.function;
                SecurityRow join = securityRequest("POST", target);
                join.headers = "Content-Type: application/json\r\n";
                // The file-system option keeps the folders of the request.
                join.body = "{\"id\":" + folder.id + ",\"disableFileSystem\":false,\"" + folder.key
                    + "\":" + QtJson::serialize(QVariant(folder.path)) + "}";
                join.errors = {folder.error};
                join.errorText = folder.errorText;
                join.notInboxUser = true;
                securityRow("POST " + target, folder.attack, join);
            }
            for (const char *function : {"joinSpace", "setSpacePath"})
                securityPostOnlyRows(function, "", "{\"id\":{space}}", session);
        }
        {
            // Settings: a secret setting's view carries no value on either
            // root; a new server address needs the administrator of every
            // Space on that server (here a member only of a second one).
            for (int id = 0; id < CSetting::SETTING_COUNT; ++id) {
                const char *key = CSetting::g_SettingData[id].key;
                if (!key || !CSetting::isSecret(id))
                    continue;
                for (const char *root : {"/api/", "/web/"}) {
                    SecurityRow view = securityRequest("GET", root + QByteArray("getSetting?key=") + key);
                    view.status = 200;
                    securityRow("GET " + QByteArray(root) + "getSetting", QByteArray("secret ") + key, view);
                }
            }
            CSpaceFixture::SpaceOptions shared;
            shared.name = QStringLiteral("Shared");
            shared.localRights = 0x541;
            shared.localOwner = false;
            shared.columns = {{QStringLiteral("DepotGlobalID"), m_Space->getGlobalServerID()}};
            QVERIFY(m_Fixture->addSpace(shared));
            for (const char *root : {"/api/", "/web/"}) {
                SecurityRow move = securityRequest("POST", root + QByteArray("setSpaceSetting"));
                move.headers = "Content-Type: application/json\r\n";
                move.body = "{\"id\":{space},\"key\":\"spaceUrl\",\"value\":\"km2://127.0.0.1:9/\"}";
                move.errors = {30};
                securityRow("POST " + QByteArray(root) + "setSpaceSetting", "spaceUrl by a member of a Space there", move);
            }
        }
        {
            // Read confirmations: a confirmation takes POST only; both need the caller's own session.
            securityPostOnlyRows("sendReadConfirmation", "?id=1", "{\"id\":1}", session);
            const SecurityRow list = securityRequest("GET", "/api/getReadConfirmations?spaceId={space}&filter=all");
            securityOriginRows("GET /api/getReadConfirmations", list);
            securityCredentialRows("GET /api/getReadConfirmations", list, session);
        }
        {
            // Comments, the last view time and the activity feed: the changes
            // take POST only; all of them need the caller's own session.
            for (const char *function : {"addComment", "addSpaceComment", "removeComment", "setLastViewTime"})
                securityPostOnlyRows(function, "",
                    "{\"spaceId\":{space},\"fileId\":{file},\"commentId\":1,\"comment\":\"hi\"}",
                    session, true);
            for (const char *function :
                {"getComments", "getSpaceComments", "getActivities", "getActivityDetails", "getActivityMetas"}) {
                const QByteArray target
                    = QByteArray("/api/") + function + "?spaceId={space}&fileId={file}&activityId=1";
                const SecurityRow read = securityRequest("GET", target);
                securityOriginRows("GET /api/" + QByteArray(function), read);
                securityCredentialRows("GET /api/" + QByteArray(function), read, session);
            }
        }
        {
            // Versions: the changes take POST only; reads and changes need the caller's own session.
            for (const char *function : {"deleteVersion", "setCurrentVersion", "resolveVersionConflict"})
                securityPostOnlyRows(function, "?versionId=1", "{\"versionId\":1}", session);
            for (const char *query : {"getVersion?versionId=1", "getVersions?fileId={file}"}) {
                const SecurityRow read = securityRequest("GET", QByteArray("/api/") + query);
                const QByteArray route = "GET /api/" + QByteArray(query).left(QByteArray(query).indexOf('?'));
                securityOriginRows(route, read);
                securityCredentialRows(route, read, session);
            }
        }
        {
            // Publishing and soft locks: POST only, from the caller's own session.
            for (const char *function : {"publishFile", "unpublishFile", "lockFile", "unlockFile"})
                securityPostOnlyRows(function, "?fileId={file}", "{\"fileId\":{file}}", session, true);
        }

        // Files and WebDAV.
        for (const char *word : {"/files", "/webdav"}) {
            const QByteArray get = QByteArray("GET ") + word;
            const QByteArray file = QByteArray(word) + "/{space}/docs/a.txt";
            securityOriginRows(get, securityRequest("GET", file));
            securityCredentialRows(get, securityRequest("GET", file), session);
            securityEscapeRows(get, securityRequest("GET", QByteArray(word) + "/{space}/docs/%1"), escape);
            const QByteArray put = QByteArray("PUT ") + word;
            SecurityRow upload = securityRequest("PUT", QByteArray(word) + "/{space}/docs/new.txt");
            upload.body = "new content";
            securityOriginRows(put, upload);
            securityCredentialRows(put, upload, session);
            securityBodyRows(put, upload, session);
            SecurityRow escapeUpload = upload;
            escapeUpload.target = QByteArray(word) + "/{space}/docs/%1";
            securityEscapeRows(put, escapeUpload, escape, false, true);
        }
        securityEscapeRows("GET /files by ID", securityRequest("GET", "/files/id/{file}/{space}/%1"), escape, false,
                           true);

        // Preview.
        securityOriginRows("GET /preview", securityRequest("GET", "/preview/{space}/docs/a.txt"));
        securityCredentialRows("GET /preview", securityRequest("GET", "/preview/{space}/docs/a.txt"), session);
        securityEscapeRows("GET /preview", securityRequest("GET", "/preview/{space}/docs/%1"), escape);

        // Inbox uploads: the visitor's rules, not the API's.
        {
            SecurityRow upload = securityRequest("PUT", "/inboxUpload/{inbox}/-1/report.txt", SecurityNoCredential);
            upload.body = "report";
            securityOriginRows("PUT /inboxUpload", upload);
            SecurityRow locked = securityRequest("PUT", "/inboxUpload/{pwinbox}/-1/report.txt", SecurityNoCredential);
            locked.body = "report";
            locked.errors = session;
            securityRow("PUT /inboxUpload with password", "no session", locked);
            locked.credential = SecurityApiSession;
            securityRow("PUT /inboxUpload with password", "session of the API realm", locked);
            locked.credential = SecurityExpiredSession;
            securityRow("PUT /inboxUpload with password", "expired session", locked);
            securityBodyRows("PUT /inboxUpload with password", locked, session);
            // A visitor with a session: an open inbox would hand out a new
            // one with every refusal.
            SecurityRow escaped = upload;
            escaped.target = "/inboxUpload/{pwinbox}/-1/%1";
            escaped.credential = SecurityInboxSession;
            securityEscapeRows("PUT /inboxUpload", escaped, {21}, false, true);
            SecurityRow escapedInbox = upload;
            escapedInbox.target = "/inboxUpload/%1/-1/report.txt";
            securityEscapeRows("PUT /inboxUpload inbox ID", escapedInbox, {3, 21});
        }

        // Backup, CSV export, QR code.
        securityOriginRows("GET /backup", securityRequest("GET", "/backup"));
        securityCredentialRows("GET /backup", securityRequest("GET", "/backup"), session);
        {
            SecurityRow import = securityRequest("PUT", "/backup");
            import.body = "not a backup";
            securityOriginRows("PUT /backup", import);
            securityCredentialRows("PUT /backup", import, session);
            securityBodyRows("PUT /backup", import, session);
        }
        securityOriginRows("GET /csvexport", securityRequest("GET", "/csvexport/{space}"));
        securityCredentialRows("GET /csvexport", securityRequest("GET", "/csvexport/{space}"), session);
        securityEscapeRows("GET /csvexport", securityRequest("GET", "/csvexport/%1"), {3});
        securityOriginRows("GET /qrcode", securityRequest("GET", "/qrcode?text=abc"));
        securityCredentialRows("GET /qrcode", securityRequest("GET", "/qrcode?text=abc"), session);

        // Folder downloads as zip, with each action word.
        for (const char *word : {"/zip", "/zipRecursive", "/zipProgress"}) {
            const QByteArray method = QByteArray(word) == "/zipProgress" ? "GET" : "POST";
            const QByteArray route = method + ' ' + word;
            const SecurityRow base = securityRequest(method, QByteArray(word) + "/{space}/docs");
            securityOriginRows(route, base);
            securityCredentialRows(route, base, session);
            securityEscapeRows(route, securityRequest(method, QByteArray(word) + "/{space}/docs/%1"), escape);
            if (method == "POST")
                securityBodyRows(route, base, session);
        }

        // Server-sent events: no stream without an "api" session.
        securityOriginRows("GET /sse", securityRequest("GET", "/sse"));
        securityCredentialRows("GET /sse", securityRequest("GET", "/sse"), session);

        // The archive of the web GUI (a web-portal agent's route; elsewhere
        // the web GUI answers it).
        securityOriginRows("GET /webguizip", securityRequest("GET", "/webguizip"), true);

        // The web GUI: foreign pages get nothing; paths stay in its files.
        securityOriginRows("GET web GUI", securityRequest("GET", "/settings", SecurityNoCredential), true);
        securityEscapeRows("GET web GUI", securityRequest("GET", "/%1", SecurityNoCredential), {}, true);
        securityEscapeRows("GET web GUI asset", securityRequest("GET", "/js/%1", SecurityNoCredential), {}, true);
    }

    void attacks()
    {
        QFETCH(SecurityRow, row);
        CSettings *settings = CKernel::sSettings();
        const bool wildcard = row.credential == SecurityBasicWildcardRemote;
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD,
                                     wildcard ? QStringLiteral("*") : kSecurityApiPassword));
        std::unique_ptr<CHttpFakeRemoteAddress> remote;
        if (wildcard)
            remote.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(),
                                                    QString::fromLatin1(kSecurityForeignRemote)));

        SecurityInboxUserGuard inboxUser;
        if (row.notInboxUser) {
            inboxUser.saved = settings->getSettingAsString(CSetting::INBOX_USER);
            inboxUser.active = true;
            QVERIFY(settings->setSetting(CSetting::INBOX_USER, QString()));
        }

        const State before = state();
        QByteArray headers = row.headers;
        if (!headers.toLower().contains("host:"))
            headers.prepend("Host: 127.0.0.1:" + QByteArray::number(port()) + "\r\n");
        headers += credentialHeaders(row.credential);
        const QByteArray body = resolved(row.body);
        QByteArray request = row.method + ' ' + resolved(row.target) + " HTTP/1.1\r\n" + headers;
        if (row.hugeBody)
            request += "Content-Length: " + kSecurityHugeLength + "\r\n\r\n";
        else
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;

        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send(request);
        CRawHttpReply reply;
        const bool received = client.readReply(&reply);
        const QString shown = show(request, reply);
        QVERIFY2(received, qPrintable(shown));
        if (row.hugeBody) {
            // Nothing waits for the body: the connection ends.
            QVERIFY2(client.waitForClosed(), qPrintable(shown));
        }
        remote.reset();
        settings->setSetting(CSetting::HTTP_API_PASSWORD, kSecurityApiPassword);

        if (row.startPage && reply.status == 200) {
            QVERIFY2(reply.headers.value("content-type").startsWith("text/html"), qPrintable(shown));
        } else if (row.status != 0) {
            QVERIFY2(reply.status == row.status, qPrintable(shown));
        } else {
            QVERIFY2(reply.status >= 400, qPrintable(shown));
        }
        if (!row.errors.isEmpty() && !(row.startPage && reply.status == 200)) {
            bool ok = false;
            const int error = QtJson::parse(reply.body, ok).toMap().value(QStringLiteral("error")).toInt();
            QVERIFY2(ok && row.errors.contains(error), qPrintable(shown));
        }
        if (!row.errorText.isEmpty()) {
            bool ok = false;
            const QString text
                = QtJson::parse(reply.body, ok).toMap().value(QStringLiteral("error_message")).toString();
            QVERIFY2(ok && text.startsWith(row.errorText), qPrintable(shown));
        }
        for (const QByteArray &line : row.replyHeaders) {
            const int colon = line.indexOf(':');
            QVERIFY2(reply.headers.value(line.left(colon)) == line.mid(colon + 1).trimmed(), qPrintable(shown));
        }
        // A refused foreign page learns nothing through CORS either.
        if (reply.status == 403)
            QVERIFY2(!hasCorsHeader(reply), qPrintable(shown));
        QVERIFY2(!reply.headers.value("content-type").startsWith("text/event-stream"), qPrintable(shown));
        QVERIFY2(!reply.body.contains(kSecurityOutside), qPrintable(shown));
        const QByteArray leaked = secretIn(replyText(reply));
        QVERIFY2(leaked.isEmpty(), qPrintable(QStringLiteral("secret in reply: ") + shown));
        // A cookie it sets is a new one, never one of ours.
        QVERIFY2(secretIn(reply.headers.value("set-cookie")).isEmpty(), qPrintable(shown));

        const State after = state();
        QVERIFY2(after.sameAs(before), qPrintable(QStringLiteral("before: %1\nafter: %2\n%3")
                                                  .arg(before.describe(), after.describe(), shown)));
        const QByteArray logged = secretIn(m_Log->texts().join(QLatin1Char('\n')).toUtf8());
        QVERIFY2(logged.isEmpty(), qPrintable(QStringLiteral("secret in the log after ") + shown));
    }

    // A backup upload never replaces a known server's record: plain XML is
    // refused, an encrypted backup skips the server it knows.
    void backupUploadKeepsKnownServers_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain XML") << false;
        QTest::newRow("encrypted") << true;
    }

    void backupUploadKeepsKnownServers()
    {
        QFETCH(bool, encrypted);
        const QByteArray globalID = encrypted ? "SECURITYKNOWN1" : "SECURITYKNOWN2";
        CSpaceFixture::ServerOptions known;
        known.name = QString::fromLatin1(globalID);
        known.globalID = globalID;
        known.url = QStringLiteral("kmp://owner:kept@127.0.0.1:8443/known");
        QVERIFY(m_Fixture->addServer(known));
        const auto serverUrl = [globalID] {
            CServerUnlockingPointer server = CKernel::sSpaceManager()->getServerByGlobalID(globalID);
            if (!server)
                return QString();
            const QString url = server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
            server.clear();
            return url;
        };
        QCOMPARE(serverUrl(), known.url);
        QByteArray body = securityBackupDocument(globalID);
        if (encrypted) {
            CSuperPinCrypter crypter;
            QByteArray out;
            QVERIFY(crypter.encrypt(nullptr, body, out));
            body = out;
        }
        // The folder an upload waits in is no side effect.
        QVERIFY(!CArchiveManager::instance()->getLocalImportDataFolder(true).isEmpty());
        const State before = state();
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::request(port(), "PUT", "/backup", credentialHeaders(SecurityApiSession), &reply, body));
        bool ok = false;
        const QVariantMap answer = QtJson::parse(reply.body, ok).toMap();
        if (encrypted) {
            QCOMPARE(answer.value(QStringLiteral("result")), QVariant(true));
        } else {
            QCOMPARE(answer.value(QStringLiteral("error")).toInt(), 1);
            QCOMPARE(answer.value(QStringLiteral("error_message")).toString(), QStringLiteral("Failed to import backup"));
            const State after = state();
            QVERIFY2(after.sameAs(before),
                qPrintable(QStringLiteral("before: %1\nafter: %2").arg(before.describe(), after.describe())));
        }
        QCOMPARE(serverUrl(), known.url);
        QCOMPARE(CKernel::sSpaceManager()->getServerNameByGlobalID(globalID), known.name);
    }

    // A login to an expired inbox opens no session.
    void expiredInboxLoginOpensNoSession()
    {
        const qint64 past = m_Clock->now().toMSecsSinceEpoch() - 60000;
        const quint32 id = m_Fixture->db().addInbox(
            spaceID(), 1, QStringLiteral("/inbox/"), {{QStringLiteral("ExpiryTime"), past}});
        const QByteArray globalID = CDBInbox::getEntryByID(id).getGlobalID();
        QVERIFY(!globalID.isEmpty());
        const State before = state();
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::request(port(), "POST", "/api/loginToInbox", "Content-Type: application/json\r\n",
            &reply, "{\"id\":\"" + globalID + "\",\"password\":\"\"}"));
        bool ok = false;
        const QVariantMap answer = QtJson::parse(reply.body, ok).toMap();
        QCOMPARE(answer.value(QStringLiteral("error")).toInt(), 3);
        QCOMPARE(answer.value(QStringLiteral("error_message")).toString(), QStringLiteral("Inbox expired"));
        QVERIFY(!reply.headers.value("set-cookie").contains("InboxSessionID="));
        const State after = state();
        QCOMPARE(after.sessions, before.sessions);
    }

    // The web socket: a foreign page or a client without an "api" session
    // never completes a handshake.
    void webSocketHandshake_data()
    {
        QTest::addColumn<QByteArray>("cookie");
        QTest::addColumn<QByteArray>("origin");
        QTest::newRow("foreign origin, valid session") << QByteArray("api") << QByteArray("http://evil.example");
        QTest::newRow("no cookie") << QByteArray() << QByteArray();
        QTest::newRow("expired session") << QByteArray("expired") << QByteArray();
        QTest::newRow("inbox session") << QByteArray("inbox") << QByteArray();
    }

    void webSocketHandshake()
    {
        QFETCH(QByteArray, cookie);
        QFETCH(QByteArray, origin);
        const State before = state();
        const quint16 wsPort = CHttpApi::instance()->webSocketServer()->serverPort();
        QVERIFY(wsPort != 0);
        QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(wsPort)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n";
        if (cookie == "api")
            request += "Cookie: " + m_ApiCookie + "\r\n";
        else if (cookie == "expired")
            request += "Cookie: " + m_ExpiredCookie + "\r\n";
        else if (cookie == "inbox")
            request += "Cookie: " + m_InboxCookie + "\r\n";
        if (!origin.isEmpty())
            request += "Origin: " + origin + "\r\n";
        request += "\r\n";
        CRawHttpClient client;
        QVERIFY(client.connectTcp(wsPort));
        client.send(request);
        QVERIFY(client.waitForClosed());
        const QByteArray answer = client.buffered();
        QVERIFY2(!answer.startsWith("HTTP/1.1 101"), answer.constData());
        QVERIFY2(secretIn(answer).isEmpty(), answer.constData());
        QVERIFY2(state().sameAs(before), qPrintable(state().describe()));
    }

    // With a valid session the same raw handshake completes: the refusals
    // above are the attacks'.
    void webSocketHandshakeWithSession()
    {
        const quint16 wsPort = CHttpApi::instance()->webSocketServer()->serverPort();
        CRawHttpClient client;
        QVERIFY(client.connectTcp(wsPort));
        client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(wsPort)
                    + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nCookie: " + m_ApiCookie + "\r\n\r\n");
        QVERIFY(client.waitForReceived(12));
        QVERIFY2(client.buffered().startsWith("HTTP/1.1 101"), client.buffered().constData());
        client.abort();
        settle();
    }

    // The proxy functions from another machine without a session: refused
    // before the settings file or the stored credentials change.
    void proxyChangesFromAfarLeaveSettings()
    {
        CSettings *settings = CKernel::sSettings();
        settings->saved()->sync();
        QFile file(m_Home.filePath(QStringLiteral("kavrimond.settings")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        const QString credentials = settings->getSettingAsString(CSetting::PROXY_CREDENTIALS);
        CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QString::fromLatin1(kSecurityForeignRemote));
        for (const char *function : {"setProxySettings", "setProxyCredentials", "cancelProxyAuthentication"}) {
            CRawHttpReply reply;
            QVERIFY(ApiHttpTestUtil::request(port(), "POST", QByteArray("/api/") + function,
                "Content-Type: application/json\r\n", &reply,
                "{\"type\":\"manual\",\"host\":\"203.0.113.9\",\"port\":8080,\"username\":\"evil\"}"));
            bool ok = false;
            QCOMPARE(QtJson::parse(reply.body, ok).toMap().value(QStringLiteral("error")).toInt(), 50);
        }
        settings->saved()->sync();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        QCOMPARE(settings->getSettingAsString(CSetting::PROXY_CREDENTIALS), credentials);
    }

    // The stored proxy password never comes back, whoever asks.
    void proxySettingsKeepThePassword()
    {
        // The proxy whose credentials initTestCase stored.
        CIniFileSettings *file = CKernel::sSettings()->saved();
        const CIniFileSettings::proxyConfig saved = file->readIncompleteProxySettings();
        CIniFileSettings::proxyConfig manual;
        manual.proxyType = CIniFileSettings::EManualProxy;
        manual.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128);
        file->writeProxySettings(manual, false);
        for (int credential : {int(SecurityApiSession), int(SecurityBasicRight)}) {
            CRawHttpReply reply;
            QVERIFY(ApiHttpTestUtil::get(port(), "/api/getProxySettings", &reply, credentialHeaders(credential)));
            const QString shown = show("GET /api/getProxySettings", reply);
            QVERIFY2(reply.status == 200, qPrintable(shown));
            bool ok = false;
            const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
            QVERIFY2(map.value(QStringLiteral("passwordSet")).toBool(), qPrintable(shown));
            QVERIFY2(secretIn(replyText(reply)).isEmpty(), qPrintable(shown));
        }
        file->writeProxySettings(saved, false);
    }

    // A bare port keeps both listeners on loopback.
    void listenersStayOnLoopback()
    {
        CHttpApi *api = CHttpApi::instance();
        QCOMPARE(api->httpServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(api->webSocketServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));

        // The same with the default form of the setting: a bare port.
        CSettings *settings = CKernel::sSettings();
        const QString saved = settings->getSettingAsString(CSetting::HTTP_API_PORT);
        QTcpServer probe;
        QTcpServer socketProbe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        QVERIFY(socketProbe.listen(QHostAddress::LocalHost, 0));
        const quint16 free = probe.serverPort();
        const quint16 freeSocket = socketProbe.serverPort();
        probe.close();
        socketProbe.close();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PORT, QString::number(free)));
        const qint64 savedSocket = settings->getSettingAsInt(CSetting::HTTP_WEBSOCKET_PORT);
        QVERIFY(settings->setSetting(CSetting::HTTP_WEBSOCKET_PORT, qint64(freeSocket)));
        const bool listening = api->listen(false);
        const QHostAddress http = api->httpServer()->serverAddress();
        const QHostAddress socket = api->webSocketServer()->serverAddress();
        const quint16 bound = api->serverPort();
        // Back to the port the other tests use.
        settings->setSetting(CSetting::HTTP_WEBSOCKET_PORT, savedSocket);
        settings->setSetting(CSetting::HTTP_API_PORT, saved);
        QVERIFY(api->listen(false));
        QVERIFY(listening);
        QCOMPARE(bound, free);
        QCOMPARE(http, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(socket, QHostAddress(QHostAddress::LocalHost));
    }

    // Session cookies the API hands out stay with the agent's own pages.
    void sessionCookieAttributes()
    {
        CRawHttpReply reply;
        // A cookie-less login hands out a cookie even when it is refused
        // (one that names no stored session).
        QVERIFY(ApiHttpTestUtil::request(port(), "POST", "/login", "Content-Type: application/json\r\n", &reply,
                                         QByteArray("{}")));
        const QByteArray cookie = reply.headers.value("set-cookie");
        QVERIFY2(cookie.startsWith("SessionID="), qPrintable(show("POST /login", reply)));
        QVERIFY(cookie.contains("HttpOnly"));
        QVERIFY(cookie.contains("SameSite=Strict"));
        QVERIFY(cookie.toLower().contains("path=/"));
        QVERIFY(!cookie.toLower().contains("secure"));
        const QString made = CWebSessions::instance()->createSession(
            QStringLiteral("127.0.0.1"), QStringLiteral("t"), CWebSessions::SessionCookie, QStringLiteral("api"),
            "SessionID");
        QVERIFY(made.contains(QLatin1String("HttpOnly")));
        QVERIFY(made.contains(QLatin1String("SameSite=Strict")));
        QVERIFY(made.contains(QLatin1String("path=/"), Qt::CaseInsensitive));
        CWebSessions::instance()->invalidateCurrentSession(made.section(QLatin1Char(';'), 0, 0));
        CWebSessions::instance()->invalidateCurrentSession(QString::fromUtf8(cookie.split(';').value(0)));
    }

    // Over TLS the browser must never send the cookie back in the clear.
    void sessionCookieSecureOverTls()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certificatePath = dir.filePath(QStringLiteral("cert.pem"));
        QVERIFY(CTestCertificate::writeRsaPemFiles(keyPath, certificatePath));
        CSettings *settings = CKernel::sSettings();
        CHttpApi *api = CHttpApi::instance();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PRIVATE_KEY, keyPath));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_CERTIFICATE, certificatePath));
        const bool listening = api->listen(false);
        settings->setSetting(CSetting::HTTP_API_PRIVATE_KEY, QString());
        settings->setSetting(CSetting::HTTP_API_CERTIFICATE, QString());

        QByteArray received;
        bool ended = false;
        if (listening) {
            QSslSocket socket;
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
            if (encrypted.wait(CRawHttpClient::kWaitMs)) {
                socket.write("POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
                             + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                ended = QTest::qWaitFor(
                    [&] {
                        received += socket.readAll();
                        return socket.state() == QAbstractSocket::UnconnectedState || received.contains("\r\n\r\n{");
                    },
                    CRawHttpClient::kWaitMs);
                received += socket.readAll();
            }
        }
        // Back to plain HTTP for the rest.
        QVERIFY(api->listen(false));
        QVERIFY(listening);
        QVERIFY2(ended, received.constData());
        const int start = received.toLower().indexOf("set-cookie:");
        QVERIFY2(start >= 0, received.constData());
        const QByteArray cookie = received.mid(start, received.indexOf("\r\n", start) - start);
        QVERIFY2(cookie.contains("SessionID="), cookie.constData());
        QVERIFY2(cookie.toLower().contains("; secure"), cookie.constData());
        QVERIFY(cookie.contains("HttpOnly"));
        QVERIFY(cookie.contains("SameSite=Strict"));
    }

    void folderListingEscapesNames()
    {
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), resolved("/files/{space}/list/"), &reply,
                                     credentialHeaders(SecurityApiSession)));
        QVERIFY2(reply.status == 200, qPrintable(show("GET list", reply)));
        QVERIFY2(!reply.body.contains("<img"), reply.body.constData());
        QVERIFY(reply.body.contains("&lt;img src=x onerror=alert(1)&gt;"));
    }

    void activePreviewIsAnAttachment_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("html") << QByteArray("docs/page.html");
        QTest::newRow("svg") << QByteArray("docs/image.svg");
    }

    void activePreviewIsAnAttachment()
    {
        QFETCH(QByteArray, path);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), resolved("/preview/{space}/" + path), &reply,
                                     credentialHeaders(SecurityApiSession)));
        const QString shown = show(path, reply);
        QVERIFY2(reply.status == 200, qPrintable(shown));
        QVERIFY2(reply.headers.value("content-disposition").startsWith("attachment"), qPrintable(shown));
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(reply.headers.value("content-security-policy"), QByteArray("sandbox"));
    }

    // Without a session the login object names nobody, whatever stands in
    // for one.
    void loginObjectWithoutSession_data()
    {
        QTest::addColumn<int>("credential");
        QTest::newRow("no session, no Basic") << int(SecurityNoCredential);
        QTest::newRow("expired session") << int(SecurityExpiredSession);
        QTest::newRow("inbox session") << int(SecurityInboxSession);
        QTest::newRow("wrong Basic password") << int(SecurityBasicWrong);
    }

    void loginObjectWithoutSession()
    {
        QFETCH(int, credential);
        for (const QByteArray &target : {QByteArray("/getLoginInformation"), QByteArray("/api/getLoginInformation")}) {
            CRawHttpReply reply;
            QVERIFY(ApiHttpTestUtil::get(port(), target, &reply, credentialHeaders(credential)));
            bool ok = false;
            const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
            QVERIFY2(ok, qPrintable(show(target, reply)));
            for (const char *key : {"user", "userName", "username", "email", "displayName", "name", "regUserName"})
                QVERIFY2(!map.contains(QLatin1String(key)), qPrintable(show(target, reply)));
            QVERIFY2(!reply.body.contains(m_LoginName.toUtf8()), qPrintable(show(target, reply)));
        }
    }

    // Run last: the whole test's log holds no secret.
    // The wildcard password stands for the user the agent runs as: another
    // user of this machine, or a proxy's client, gets what a request
    // without credentials gets.
    void wildcardPasswordIsTheAgentsUser()
    {
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("*")));
        const QByteArray target = resolved("/files/{space}/docs/a.txt");
        const QByteArray basic = "Authorization: Basic " + securityBasic(m_LoginName, QStringLiteral("x")) + "\r\n";
        CRawHttpReply own;
        QVERIFY(ApiHttpTestUtil::get(port(), target, &own, basic));
        CRawHttpReply proxied;
        QVERIFY(ApiHttpTestUtil::get(port(), target, &proxied, basic + "X-Forwarded-For: 203.0.113.5\r\n"));
        const QString why = COtherUidClient::unavailableReason();
        COtherUidClient other;
        bool otherReported = false;
        if (why.isEmpty()) {
            QVERIFY(other.start(port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
                                            + "\r\n" + basic + "Connection: close\r\n\r\n"));
            otherReported = other.waitForReport();
        }
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, kSecurityApiPassword));
        CLoginThrottle::instance()->resetForTesting();

        QVERIFY2(own.status == 200 && own.body == "inside a", qPrintable(show(target, own)));
        bool ok = false;
        QCOMPARE(QtJson::parse(proxied.body, ok).toMap().value(QStringLiteral("error")).toInt(), 50);
        QVERIFY(!proxied.body.contains("inside a"));
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY2(otherReported, other.errorOutput().constData());
        QVERIFY2(other.firstStatusLine().startsWith("HTTP/1.1 500"), other.firstStatusLine().constData());
    }

    // Another user's slow bodies hold at most 32 connections; the rest are
    // closed at once, and the agent's own user is still answered.
    void slowBodiesOfOnePeerAreCapped()
    {
        const QString why = COtherUidClient::unavailableReason();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        COtherUidClient other;
        QVERIFY(other.start(port(),
                            "POST /api/getSpaces HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
                                + "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
                            300));
        QVERIFY2(other.waitForReport(), other.errorOutput().constData());
        QElapsedTimer elapsed;
        elapsed.start();
        CRawHttpReply own;
        QVERIFY(ApiHttpTestUtil::get(port(), "/getLoginInformation", &own));
        const qint64 ownTook = elapsed.elapsed();
        other.release();
        QCOMPARE(other.openCount(), 32);
        QCOMPARE(other.closedCount(), 300 - 32);
        QCOMPARE(own.status, 200);
        // Not queued behind the other user's connections: those are held
        // until after this answer, so a queued request would have waited
        // for their idle time-out of a minute (a hang guard, not a speed).
        QVERIFY2(ownTook < 60 * 1000, qPrintable(QString::number(ownTook)));
    }

    // Wrong passwords from one peer: after five, every further check
    // waits, twice as long each time up to the maximum (in the injected
    // clock's time); a right password still works (after its wait) and
    // clears the count. One warning.
    void passwordGuessingIsSlowed()
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const qint64 baseMs = 100;
        const qint64 maxMs = 400;
        throttle->setDelaysForTesting(baseMs, maxMs);
        const QString peer = ownPeer();
        const QByteArray request = "GET /getLoginInformation HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
            + "\r\n" + credentialHeaders(SecurityBasicWrong) + "\r\n";
        CLogCapture log;
        QList<qint64> waits;
        QList<qint64> waited;
        QList<CRawHttpReply> replies;
        for (int i = 0; i < 20; ++i) {
            waits << throttle->delayFor(peer, true);
            CRawHttpReply reply;
            waited << waitOf(request, &reply, 50);
            replies << reply;
        }
        const qint64 lastWait = throttle->delayFor(peer, true);
        CRawHttpReply right;
        const qint64 rightWaited = waitOf("GET /api/getSpaces HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
                                              + "\r\n" + credentialHeaders(SecurityBasicRight) + "\r\n",
                                          &right, 50);
        const int failuresAfter = throttle->failureCount(peer);
        const qint64 waitAfter = throttle->delayFor(peer, true);
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();

        for (int i = 0; i < 20; ++i) {
            const qint64 expected = securityExpectedWait(i, baseMs, maxMs);
            QCOMPARE(waits.at(i), expected);
            QVERIFY2(waited.at(i) >= expected && waited.at(i) <= expected + 50,
                     qPrintable(QStringLiteral("answer %1 waited %2 ms, expected %3").arg(i).arg(waited.at(i)).arg(expected)));
            QCOMPARE(replies.at(i).status, 200);
            QVERIFY(!replies.at(i).body.contains(m_LoginName.toUtf8()));
        }
        QCOMPARE(lastWait, maxMs);
        QVERIFY(rightWaited >= maxMs);
        bool ok = false;
        QVERIFY(QtJson::parse(right.body, ok).toMap().value(QStringLiteral("error")).toInt() != 50);
        QCOMPARE(failuresAfter, 0);
        QCOMPARE(waitAfter, qint64(0));
        int warnings = 0;
        for (const QString &line : log.texts())
            warnings += line.contains(QLatin1String("Failed password checks")) ? 1 : 0;
        QCOMPARE(warnings, 1);
    }

    // A function without a session takes a small body only; a declared
    // larger one is refused before a byte of it is read.
    void publicFunctionBodyLimit_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("/login") << QByteArray("/login");
        QTest::newRow("/api/login") << QByteArray("/api/login");
        QTest::newRow("/api/about") << QByteArray("/api/about");
    }

    void publicFunctionBodyLimit()
    {
        QFETCH(QByteArray, target);
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
                    + "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 413);
        QVERIFY(client.waitForClosed());
        // Just above the limit, sent: refused as well.
        CRawHttpReply sent;
        QVERIFY(ApiHttpTestUtil::request(port(), "POST", target, "Content-Type: application/json\r\n", &sent,
                                         QByteArray(64 * 1024 + 1, ' ')));
        QCOMPARE(sent.status, 413);
    }

    // Cookie-less logins with a huge User-Agent store nothing: no session,
    // no memory, hardly any log.
    void loginFloodStoresNothing()
    {
        const int held = CWebSessions::instance()->count();
        const QByteArray agent(50 * 1024, 'U');
        qint64 logBytes = 0;
        for (const QString &line : m_Log->texts())
            logBytes += line.size();
        const qint64 rssBefore = securityRssKiB();
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        const QByteArray request = "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
            + "\r\nUser-Agent: " + agent + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        // Pipelined in batches. The test's client waits in steps of the
        // event loop (about 30 ms a reply here), so the count is smaller
        // than a flood's; what is kept per request would show all the same
        // (50 KB a request: 50 MB).
        const int rounds = 1000;
        const int batch = 50;
        for (int i = 0; i < rounds; i += batch) {
            QByteArray bytes;
            for (int j = 0; j < batch; ++j)
                bytes += request;
            client.send(bytes);
            for (int j = 0; j < batch; ++j) {
                CRawHttpReply reply;
                QVERIFY(client.readReply(&reply));
                // Refused: no user name.
                QCOMPARE(reply.status, 400);
                if (i == 0 && j == 0)
                    QVERIFY(reply.headers.value("set-cookie").startsWith("SessionID="));
            }
        }
        settle();
        const qint64 rssAfter = securityRssKiB();
        qint64 logAfter = 0;
        for (const QString &line : m_Log->texts())
            logAfter += line.size();
        // Not one more; one fewer is an earlier test's session that lapsed
        // and was swept while this one ran.
        QVERIFY2(CWebSessions::instance()->count() <= held,
                 qPrintable(QStringLiteral("%1 sessions, %2 before").arg(CWebSessions::instance()->count()).arg(held)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers keep freed memory in quarantine: the bound holds for
        // the normal build; the session count above holds for all.
        QVERIFY2(rssAfter - rssBefore < 10 * 1024, qPrintable(QStringLiteral("RSS grew by %1 KiB").arg(rssAfter - rssBefore)));
#else
        Q_UNUSED(rssBefore)
        Q_UNUSED(rssAfter)
#endif
        QVERIFY2(logAfter - logBytes < 1024 * 1024, qPrintable(QStringLiteral("log grew by %1").arg(logAfter - logBytes)));
    }

    // Without a session the caller's language switches nothing of the
    // agent's.
    void languageNotStoredWithoutSession()
    {
        CSettings *settings = CKernel::sSettings();
        const QString before = settings->getSettingAsString(CSetting::LANGUAGE);
        for (const char *language : {"fr", "de", "de-DE"}) {
            CRawHttpReply reply;
            QVERIFY(ApiHttpTestUtil::get(port(), "/getLoginInformation", &reply, QByteArray("Accept-Language: ") + language + "\r\n"));
            QCOMPARE(reply.status, 200);
            QCOMPARE(settings->getSettingAsString(CSetting::LANGUAGE), before);
        }
    }

    // Every function needs a session unless it is on the public list; the
    // proxy functions are not.
    void tableRowsNeedASession()
    {
        const QSet<QString> publicFunctions {
            QStringLiteral("about"), QStringLiteral("getLoginInformation"), QStringLiteral("requestActivationEmail"),
            QStringLiteral("login"), QStringLiteral("registerApp"), QStringLiteral("deregisterApp"),
            QStringLiteral("verifyAppRegisteration"), QStringLiteral("tempPasswordLogin"),
            QStringLiteral("requestResetPassword"), QStringLiteral("performExternalAuthentication"),
            QStringLiteral("loginToInbox"), QStringLiteral("getInboxInfo"), QStringLiteral("setInboxComment")};
        const QMap<QString, CJsonApi::FunctionAttributes> table = CJsonApi::functionAttributes();
        QVERIFY(table.size() > publicFunctions.size());
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            const bool session = it.value().testFlag(CJsonApi::FA_Session);
            if (!session)
                QVERIFY2(publicFunctions.contains(it.key()), qPrintable(it.key() + QStringLiteral(" needs no session")));
            if (publicFunctions.contains(it.key()))
                QVERIFY2(it.value().testFlag(CJsonApi::FA_Public), qPrintable(it.key()));
        }
        for (const char *function : {"setProxyCredentials", "cancelProxyAuthentication", "setProxySettings"})
            QVERIFY2(table.value(QLatin1String(function)).testFlag(CJsonApi::FA_Session), function);
    }

    // The GUI's and the inbox's pages may not be framed by another site;
    // a path in a reply text is no markup; behind an https proxy the
    // session cookie is "secure".
    void pageHeaders_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("start page") << QByteArray("/");
        QTest::newRow("inbox page") << QByteArray("/inbox-login/x");
    }

    void pageHeaders()
    {
        QFETCH(QByteArray, target);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), target, &reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("x-frame-options"), QByteArray("DENY"));
        QVERIFY(reply.headers.value("content-security-policy").endsWith("; frame-ancestors 'none'"));
    }

    void sessionCookieSecureBehindHttpsProxy()
    {
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QStringLiteral("https://sync.example.org")));
        CRawHttpReply proxied;
        const bool sent = ApiHttpTestUtil::request(port(), "POST", "/login", "Host: sync.example.org\r\n", &proxied,
                                                   QByteArray("{}"));
        CRawHttpReply direct;
        const bool sentDirect = ApiHttpTestUtil::request(port(), "POST", "/login", QByteArray(), &direct, QByteArray("{}"));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QString()));
        QVERIFY(sent && sentDirect);
        QVERIFY2(proxied.headers.value("set-cookie").contains("; secure"), proxied.headers.value("set-cookie").constData());
        QVERIFY(!direct.headers.value("set-cookie").contains("; secure"));
    }

    // Every refused password, PIN and inbox password counts against the
    // peer, whichever function took it: the later guesses wait, doubling,
    // in the injected clock's time; the right password, after its wait,
    // clears the account password's count. The refusal keeps its reply and
    // is one [Info] line.
    void refusedCredentialsOfEveryKindWait()
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const qint64 baseMs = 1000;
        const qint64 maxMs = 30 * 1000;
        throttle->setDelaysForTesting(baseMs, maxMs);
        CSecurityLoginEngine engine;
        engine.right = QStringLiteral("Right-Pw-4471");
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CLogCapture log;
        const QString peer = ownPeer();
        struct Phase
        {
            const char *name;
            QByteArray target;
            QVariantMap body;
        };
        const QList<Phase> phases {
            {"login password", "/api/login",
             {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), QStringLiteral("wrong-pw")}}},
            {"screen-lock PIN", "/api/login",
             {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("pin"), QStringLiteral("1234")}}},
            {"inbox password", "/api/loginToInbox",
             {{QStringLiteral("id"), QString::fromLatin1(m_PasswordInboxGlobalID)},
              {QStringLiteral("password"), QStringLiteral("wrong-pw")}}},
        };
        QStringList problems;
        int expectedCount = 0;
        for (const Phase &phase : phases) {
            for (int i = 0; i < 20; ++i) {
                const int before = throttle->failureCount(peer);
                const qint64 expected = securityExpectedWait(before, baseMs, maxMs);
                CRawHttpReply reply;
                const qint64 waited = waitOf(jsonPost(phase.target, phase.body), &reply, 1000);
                ++expectedCount;
                bool ok = false;
                const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
                if (waited < expected || waited > expected + 1000)
                    problems << QStringLiteral("%1 #%2: waited %3 ms, expected %4").arg(phase.name).arg(i).arg(waited).arg(expected);
                if (!ok || map.value(QStringLiteral("error")).toInt() == 0)
                    problems << QStringLiteral("%1 #%2: not refused: %3").arg(phase.name).arg(i).arg(QString::fromUtf8(reply.body));
                if (throttle->failureCount(peer) != qMin(expectedCount, 64))
                    problems << QStringLiteral("%1 #%2: %3 failures counted").arg(phase.name).arg(i).arg(throttle->failureCount(peer));
            }
        }
        // The owner's right password: it waits too, then clears its own
        // count; the PIN's and the inbox's guesses stay.
        CRawHttpReply right;
        const qint64 rightWaited = waitOf(
            jsonPost("/api/login", {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), engine.right}}),
            &right, 1000);
        const int countAfter = throttle->failureCount(peer);
        const int accountAfter = throttle->failureCount(peer, CLoginThrottle::target(CLoginThrottle::AccountPassword));
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        QCOMPARE(rightWaited, maxMs);
        bool ok = false;
        QCOMPARE(QtJson::parse(right.body, ok).toMap().value(QStringLiteral("error")).toInt(), 0);
        QCOMPARE(accountAfter, 0);
        QCOMPARE(countAfter, 40);
        // 40 logins reached the engine, the inbox's were the inbox's own.
        QCOMPARE(engine.checkedAt().size(), 41);
        int refusals = 0;
        for (const CLogCapture::Entry &entry : log.entries()) {
            if (entry.text.contains(QLatin1String("Refused a login through the API")))
                ++refusals;
        }
        QCOMPARE(refusals, 40);
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    // However the path spells it, a request that reaches a password
    // function waits like the plain path does.
    void passwordFunctionUnderAnySpellingWaits_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("function");
        QTest::newRow("/api/login") << QByteArray("/api/login") << QByteArray("login");
        QTest::newRow("/api%2Flogin") << QByteArray("/api%2Flogin") << QByteArray("login");
        QTest::newRow("/api%2flogin") << QByteArray("/api%2flogin") << QByteArray("login");
        QTest::newRow("/api/%6Cogin") << QByteArray("/api/%6Cogin") << QByteArray("login");
        QTest::newRow("/login") << QByteArray("/login") << QByteArray("login");
        QTest::newRow("/web%2Flogin") << QByteArray("/web%2Flogin") << QByteArray("login");
        QTest::newRow("/api%2FtempPasswordLogin") << QByteArray("/api%2FtempPasswordLogin")
                                                  << QByteArray("tempPasswordLogin");
        QTest::newRow("/api/loginToInbox") << QByteArray("/api/loginToInbox") << QByteArray("loginToInbox");
        QTest::newRow("/api%2FloginToInbox") << QByteArray("/api%2FloginToInbox") << QByteArray("loginToInbox");
        QTest::newRow("/loginToInbox") << QByteArray("/loginToInbox") << QByteArray("loginToInbox");
        QTest::newRow("/api/performExternalAuthentication") << QByteArray("/api/performExternalAuthentication")
                                                            << QByteArray("performExternalAuthentication");
        QTest::newRow("/api/registerApp") << QByteArray("/api/registerApp") << QByteArray("registerApp");
        QTest::newRow("/api%2FregisterApp") << QByteArray("/api%2FregisterApp") << QByteArray("registerApp");
        QTest::newRow("/web/registerApp") << QByteArray("/web/registerApp") << QByteArray("registerApp");
    }

    void passwordFunctionUnderAnySpellingWaits()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, function);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const qint64 baseMs = 1000;
        throttle->setDelaysForTesting(baseMs, 30 * 1000);
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CSecurityAppEngine apps;
        CRegAccount::CScopedInstanceForTesting appGuard(&apps);
        const QString peer = ownPeer();
        // A peer that guessed wrong seven times: its next check waits 4 s.
        for (int i = 0; i < 7; ++i)
            throttle->recordFailure(peer, CLoginThrottle::target(CLoginThrottle::AccountPassword));
        const qint64 expected = throttle->delayFor(peer, true);
        QVariantMap body {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), QStringLiteral("wrong-pw")},
                          {QStringLiteral("id"), QString::fromLatin1(m_PasswordInboxGlobalID)}};
        if (function == "performExternalAuthentication") {
            body.insert(QStringLiteral("regServer"), QStringLiteral("Alpha"));
            body.insert(QStringLiteral("userSecret"), QStringLiteral("wrong-secret"));
        }
        if (function == "registerApp")
            body = appRegistrationBody(QStringLiteral("wrong-pw"));
        if (function == "tempPasswordLogin") {
            body.insert(QStringLiteral("tempPassword"), QStringLiteral("tmp-wrong"));
            body.insert(QStringLiteral("password"), QStringLiteral("New-Password-1"));
            body.insert(QStringLiteral("verifyPassword"), QStringLiteral("New-Password-1"));
        }
        CRawHttpReply reply;
        const qint64 waited = waitOf(jsonPost(target, body), &reply, 250);
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();
        QCOMPARE(expected, 4 * baseMs);
        QVERIFY2(waited >= expected, qPrintable(QStringLiteral("waited %1 ms: %2").arg(waited).arg(QString::fromUtf8(reply.statusLine))));
        // The check ran once its wait had passed (an inbox's is the inbox's own).
        if (function != "loginToInbox")
            QCOMPARE(engine.checkedAt().size() + apps.checkedAt().size(), 1);
    }

    // One peer's 32 parallel wrong logins: the checks run one after
    // another, each further one no earlier than the previous one's end plus
    // the wait then due.
    void parallelGuessesRunOneAfterAnother()
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const qint64 baseMs = 100;
        const qint64 maxMs = 400;
        throttle->setDelaysForTesting(baseMs, maxMs);
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        const QString peer = ownPeer();
        const int count = 32;
        QList<CRawHttpReply> replies;
        const bool answered = parallelWrongLogins(count, 50, &replies);
        const int failures = throttle->failureCount(peer);
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();
        QVERIFY(answered);
        for (const CRawHttpReply &reply : replies)
            QVERIFY2(reply.status != 0 && reply.status != 429, reply.statusLine.constData());
        QCOMPARE(engine.checkedAt().size(), count);
        QCOMPARE(failures, count);
        QStringList problems;
        for (int i = 1; i < count; ++i) {
            const qint64 gap = engine.checkedAt().at(i) - engine.checkedAt().at(i - 1);
            const qint64 expected = securityExpectedWait(i, baseMs, maxMs);
            if (gap < expected)
                problems << QStringLiteral("check %1 ran %2 ms after the one before, expected %3").arg(i).arg(gap).arg(expected);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        // Not all at once: the last ran after every wait.
        qint64 total = 0;
        for (int i = 1; i < count; ++i)
            total += securityExpectedWait(i, baseMs, maxMs);
        QVERIFY(engine.checkedAt().last() - engine.checkedAt().first() >= total);
    }

    // A queue is no way around the caps: a request that would wait past
    // the longest wait and a minute more is turned away (429) unchecked.
    void queuedTooLongIsTurnedAway()
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const qint64 maxMs = 30 * 1000;
        throttle->setDelaysForTesting(1000, maxMs);
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        const QString peer = ownPeer();
        for (int i = 0; i < 20; ++i)
            throttle->recordFailure(peer, CLoginThrottle::target(CLoginThrottle::AccountPassword));
        QList<CRawHttpReply> replies;
        const bool answered = parallelWrongLogins(4, 1000, &replies);
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();
        QVERIFY(answered);
        QList<int> statuses;
        for (const CRawHttpReply &reply : replies)
            statuses << reply.status;
        std::sort(statuses.begin(), statuses.end());
        // Checked at 30 s and 60 s; the others' turn (90 s) came at the
        // deadline.
        QCOMPARE(statuses, QList<int>({400, 400, 429, 429}));
        QCOMPARE(engine.checkedAt().size(), 2);
    }

    // Another peer's failures fill the overall count: every other peer
    // waits, except the agent's own user, who waits only for its own count.
    void othersFailuresLeaveTheOwnerAlone()
    {
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        const QString foreign = QStringLiteral("address:%1").arg(QLatin1String(kSecurityForeignRemote));
        const QByteArray wrong = jsonPost(
            "/api/login", {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), QStringLiteral("wrong-pw")}});
        {
            // 60 quick guesses (no waits yet) from another address.
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QString::fromLatin1(kSecurityForeignRemote));
            for (int i = 0; i < 60; ++i) {
                CRawHttpReply reply;
                QVERIFY(waitOf(wrong, &reply, 250) >= 0);
            }
        }
        const qint64 baseMs = 1000;
        const qint64 maxMs = 30 * 1000;
        throttle->setDelaysForTesting(baseMs, maxMs);
        qint64 secondWaited = -1;
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.8"));
            CRawHttpReply reply;
            secondWaited = waitOf(wrong, &reply, 250);
        }
        CRawHttpReply own;
        const qint64 ownWaited = waitOf(wrong, &own, 250);
        const int foreignCount = throttle->failureCount(foreign);
        const qint64 ownDelayAsOther = throttle->delayFor(ownPeer(), false);
        const qint64 ownDelay = throttle->delayFor(ownPeer(), true);
        throttle->setDelaysForTesting(0, 0);
        throttle->resetForTesting();
        QCOMPARE(foreignCount, 60);
        // A stranger waits for the overall count: 61 failures, 11 past the free ones.
        QCOMPARE(secondWaited, maxMs);
        // The owner does not, and after one failure of its own still does not.
        QCOMPARE(ownWaited, qint64(0));
        QCOMPARE(ownDelay, qint64(0));
        QCOMPARE(ownDelayAsOther, maxMs);
        bool ok = false;
        QVERIFY(QtJson::parse(own.body, ok).toMap().value(QStringLiteral("error")).toInt() != 0);
    }

    // A right password clears the failures of its own credential only:
    // knowing one inbox's password buys no guesses at the account's, and
    // the PIN's guesses stay after the account password was right.
    void aSuccessClearsOnlyItsOwnCredential_data()
    {
        QTest::addColumn<QString>("wrong");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("left");
        QTest::newRow("Basic guesses, then an inbox's password") << "Basic" << "inbox" << 4;
        QTest::newRow("account password guesses, then an inbox's password") << "login" << "inbox" << 4;
        QTest::newRow("inbox guesses, then the account password") << "inbox" << "login" << 4;
        QTest::newRow("PIN guesses, then the account password") << "PIN" << "login" << 4;
        QTest::newRow("account password guesses, then the PIN") << "login" << "PIN" << 4;
        QTest::newRow("Basic guesses, then the account password") << "Basic" << "login" << 4;
        QTest::newRow("Basic guesses, then Basic") << "Basic" << "Basic" << 0;
        QTest::newRow("account password guesses, then the account password") << "login" << "login" << 0;
        QTest::newRow("PIN guesses, then the PIN") << "PIN" << "PIN" << 0;
        QTest::newRow("inbox guesses, then the inbox") << "inbox" << "inbox" << 0;
        // An app registration may name any account, one's own too.
        QTest::newRow("app registration guesses, then the account password") << "app" << "login" << 4;
        QTest::newRow("account password guesses, then an app registration") << "login" << "app" << 4;
        QTest::newRow("app registration guesses, then the app registration") << "app" << "app" << 0;
    }

    void aSuccessClearsOnlyItsOwnCredential()
    {
        QFETCH(QString, wrong);
        QFETCH(QString, right);
        QFETCH(int, left);
        // Past the inbox's own lock-out of the rows before.
        m_Clock->advance(11 * 60 * 1000);
        CSecurityThrottleReset throttleState(1000, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        engine.right = QString::fromLatin1(kSecurityRightSecret);
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CSecurityAppEngine apps;
        apps.right = engine.right;
        CRegAccount::CScopedInstanceForTesting appGuard(&apps);
        const QString peer = ownPeer();
        // Fewer than the free ones: nothing waits, nothing locks out.
        for (int i = 0; i < 4; ++i) {
            CRawHttpReply reply;
            QVERIFY(waitOf(credentialRequest(wrong, false), &reply, 250) >= 0);
            QVERIFY2(!accepted(reply), reply.body.constData());
        }
        const int guessed = throttle->failureCount(peer);
        CRawHttpReply reply;
        QVERIFY(waitOf(credentialRequest(right, true), &reply, 250) >= 0);
        QVERIFY2(accepted(reply), qPrintable(show(QByteArray(), reply)));
        QCOMPARE(guessed, 4);
        QCOMPARE(throttle->failureCount(peer), left);
    }

    // The peer the throttle counts: an address folded to what one machine
    // holds, a local uid as it is.
    void peerKeyFolds_data()
    {
        QTest::addColumn<QString>("kitKey");
        QTest::addColumn<QString>("peer");
        QTest::newRow("local uid") << "uid:1000" << "uid:1000";
        QTest::newRow("IPv4") << "address:203.0.113.7" << "address:203.0.113.7";
        QTest::newRow("IPv4-mapped IPv6") << "address:::ffff:203.0.113.7" << "address:203.0.113.7";
        QTest::newRow("IPv6") << "address:2001:db8:1:2:aaaa:bbbb:cccc:dddd" << "address:2001:db8:1:2::/64";
        QTest::newRow("IPv6, first of its /64") << "address:2001:db8:1:2::" << "address:2001:db8:1:2::/64";
        QTest::newRow("link-local IPv6 with a scope") << "address:fe80::1:2%eth0" << "address:fe80::/64";
        QTest::newRow("not an address") << "address:" << "address:";
    }

    void peerKeyFolds()
    {
        QFETCH(QString, kitKey);
        QFETCH(QString, peer);
        QCOMPARE(CLoginThrottle::peerKey(kitKey), peer);
    }

    // Guesses from another address of the same /64 (or the IPv4-mapped
    // form of the same IPv4 address) wait for the first one's; another
    // network does not.
    void aNetworkIsOnePeer_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("shared");
        QTest::newRow("two addresses of one /64") << "2001:db8:1:2::5" << "2001:db8:1:2:ffff:1:2:3" << true;
        QTest::newRow("neighbouring /64s") << "2001:db8:1:2::5" << "2001:db8:1:3::5" << false;
        QTest::newRow("IPv4 and its IPv4-mapped form") << "203.0.113.9" << "::ffff:203.0.113.9" << true;
        QTest::newRow("two IPv4 addresses") << "203.0.113.9" << "203.0.113.10" << false;
    }

    void aNetworkIsOnePeer()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, shared);
        const qint64 baseMs = 1000;
        CSecurityThrottleReset throttleState(baseMs, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), first);
            for (int i = 0; i < CLoginThrottle::kPeerFreeFailures; ++i) {
                CRawHttpReply reply;
                QCOMPARE(waitOf(wrongLogin(), &reply, 250), qint64(0));
            }
        }
        qint64 waited = -1;
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), second);
            CRawHttpReply reply;
            waited = waitOf(wrongLogin(), &reply, 250);
        }
        QCOMPARE(engine.checkedAt().size(), CLoginThrottle::kPeerFreeFailures + 1);
        QCOMPARE(throttle->failureCount(QStringLiteral("address:") + second),
                 shared ? CLoginThrottle::kPeerFreeFailures + 1 : 1);
        QCOMPARE(waited, shared ? baseMs : qint64(0));
    }

    // Past the overall count, the guesses of many peers, each with no count
    // of its own, run one after another: the first after the overall wait,
    // each next one that wait (doubling with every failure) after the end
    // of the one before, not all together once each waited on its own.
    void checksOfManyPeersTakeTurns()
    {
        const qint64 baseMs = 1000;
        const qint64 maxMs = 30 * 1000;
        CSecurityThrottleReset throttleState(baseMs, maxMs);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        securityFailOverall(CLoginThrottle::kOverallFreeFailures);
        // Five: all within the minute the overall count looks back.
        const int peers = 5;
        std::vector<std::unique_ptr<CRawHttpClient>> owned;
        QList<CRawHttpClient *> clients;
        const qint64 sentAt = m_Clock->elapsedMSecs();
        for (int i = 0; i < peers; ++i) {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.%1").arg(50 + i));
            owned.emplace_back(new CRawHttpClient);
            QVERIFY(owned.back()->connectTcp(port()));
            owned.back()->send(wrongLogin());
            // Taken in under this address before the next one is set.
            QVERIFY(QTest::qWaitFor([&] { return throttle->queuedCount() == i + 1; }, 60 * 1000));
            clients << owned.back().get();
        }
        QList<CRawHttpReply> replies;
        QList<qint64> at;
        QVERIFY(driveUntilAnswered(clients, 1000, &replies, &at));
        for (const CRawHttpReply &reply : qAsConst(replies))
            QVERIFY2(reply.status == 400, reply.statusLine.constData());
        QCOMPARE(engine.checkedAt().size(), peers);
        QStringList problems;
        qint64 previous = sentAt;
        for (int i = 0; i < peers; ++i) {
            const qint64 expected = securityDoublingWait(CLoginThrottle::kOverallFreeFailures + i,
                                                         CLoginThrottle::kOverallFreeFailures, baseMs, maxMs);
            const qint64 gap = engine.checkedAt().at(i) - previous;
            if (gap < expected)
                problems << QStringLiteral("check %1 ran %2 ms after the one before, expected %3").arg(i).arg(gap).arg(expected);
            previous = engine.checkedAt().at(i);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // Guesses from many networks at one credential (each a stranger with
    // no count of its own, the overall count far below its threshold):
    // past the target's agent-wide count, a stranger's check of it waits
    // its turn; the owner's own does not, nor a stranger's check of
    // another credential.
    void aGuessedCredentialHoldsStrangersNotTheOwner_data()
    {
        QTest::addColumn<QString>("guessed");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stranger");
        QTest::addColumn<bool>("waits");
        QTest::newRow("inbox password guessed, a stranger's inbox login") << "inbox" << "inbox" << true << true;
        QTest::newRow("inbox password guessed, the owner's inbox login") << "inbox" << "inbox" << false << false;
        QTest::newRow("Basic guessed, a stranger's Basic") << "Basic" << "Basic" << true << true;
        QTest::newRow("Basic guessed, the owner's Basic") << "Basic" << "Basic" << false << false;
        QTest::newRow("inbox password guessed, a stranger's Basic") << "inbox" << "Basic" << true << false;
        // The router cannot read which user an app registration names: a
        // guessed user name holds every stranger's registration.
        QTest::newRow("app password guessed, a stranger's app registration") << "app" << "app" << true << true;
        QTest::newRow("app password guessed, the owner's app registration") << "app" << "app" << false << false;
    }

    void aGuessedCredentialHoldsStrangersNotTheOwner()
    {
        QFETCH(QString, guessed);
        QFETCH(QString, kind);
        QFETCH(bool, stranger);
        QFETCH(bool, waits);
        // Past the inbox's own lock-out of the rows before.
        m_Clock->advance(11 * 60 * 1000);
        const qint64 baseMs = 1000;
        CSecurityThrottleReset throttleState(baseMs, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        // The API password is set: Basic credentials are compared with it.
        const QString target = guessed == QLatin1String("inbox")
            ? CLoginThrottle::target(CLoginThrottle::InboxPassword, QString::fromLatin1(m_KnownInboxGlobalID))
            : guessed == QLatin1String("app") ? CLoginThrottle::target(CLoginThrottle::AppPassword, m_LoginName)
                                              : CLoginThrottle::target(CLoginThrottle::ApiPassword);
        for (int i = 0; i < CLoginThrottle::kTargetFreeFailures; ++i)
            throttle->recordFailure(QStringLiteral("address:198.51.100.%1").arg(i), target);
        const int guessedBefore = throttle->targetFailureCount(target);
        CRawHttpReply reply;
        qint64 waited = -1;
        {
            std::unique_ptr<CHttpFakeRemoteAddress> remote;
            if (stranger)
                remote.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.90")));
            waited = waitOf(credentialRequest(kind, false), &reply, 250);
        }
        QCOMPARE(guessedBefore, CLoginThrottle::kTargetFreeFailures);
        QVERIFY2(!accepted(reply), qPrintable(show(QByteArray(), reply)));
        QCOMPARE(waited, waits ? baseMs : qint64(0));
    }

    // A full peer table (every slot a recent failure of another network)
    // forgets its quietest peer, not the newcomer: the sixth guess of a new
    // peer still waits for its own five.
    void aFullPeerTableStillCountsANewPeer()
    {
        const qint64 baseMs = 1000;
        CSecurityThrottleReset throttleState(baseMs, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        // Another credential than the login's, so that only the peer's own
        // count can hold the newcomer.
        const QString elsewhere
            = CLoginThrottle::target(CLoginThrottle::InboxPassword, QString::fromLatin1(m_PasswordInboxGlobalID));
        const int tableSize = 4096;
        const QString quietest = QStringLiteral("address:10.0.0.1");
        throttle->recordFailure(quietest, elsewhere);
        m_Clock->advance(1000);
        for (int i = 1; i < tableSize; ++i)
            throttle->recordFailure(QStringLiteral("address:10.%1.%2.1").arg(i / 256).arg(i % 256), elsewhere);
        // Past the minute of the overall count; the peers' counts stay.
        m_Clock->advance(61 * 1000);
        QList<qint64> waits;
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.91"));
            for (int i = 0; i <= CLoginThrottle::kPeerFreeFailures; ++i) {
                CRawHttpReply reply;
                waits << waitOf(wrongLogin(), &reply, 250);
                QCOMPARE(reply.status, 400);
            }
        }
        QCOMPARE(engine.checkedAt().size(), CLoginThrottle::kPeerFreeFailures + 1);
        QCOMPARE(throttle->failureCount(QStringLiteral("address:203.0.113.91")), CLoginThrottle::kPeerFreeFailures + 1);
        QCOMPARE(waits.last(), baseMs);
        QCOMPARE(throttle->failureCount(quietest), 0);
        QCOMPARE(throttle->failureCount(QStringLiteral("address:10.15.255.1")), 1);
    }

    // Past the overall count, the owner's own direct request is not held
    // back, whatever waits beside it; a request through a proxy running as
    // the owner (the same peer) waits for the overall turn even when the
    // owner's direct request came in while it waited.
    void exemptionStaysWithItsRequest_data()
    {
        QTest::addColumn<bool>("proxiedFirst");
        QTest::newRow("proxied request first") << true;
        QTest::newRow("direct request first") << false;
    }

    void exemptionStaysWithItsRequest()
    {
        QFETCH(bool, proxiedFirst);
        const qint64 baseMs = 1000;
        CSecurityThrottleReset throttleState(baseMs, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        securityFailOverall(CLoginThrottle::kOverallFreeFailures + 2);
        const qint64 overallWait = throttle->delayFor(ownPeer(), false);
        const QByteArray proxied = jsonPost(
            "/api/login", {{QStringLiteral("username"), m_LoginName}, {QStringLiteral("password"), QStringLiteral("wrong-proxied")}},
            "X-Forwarded-For: 203.0.113.5\r\n");
        const QByteArray direct = wrongLogin(QStringLiteral("wrong-direct"));
        CRawHttpClient first;
        CRawHttpClient second;
        const qint64 sentAt = m_Clock->elapsedMSecs();
        QVERIFY(first.connectTcp(port()));
        first.send(proxiedFirst ? proxied : direct);
        // The first one queued (proxied) or checked (direct) before the
        // second one comes.
        QVERIFY(QTest::qWaitFor([&] { return proxiedFirst ? throttle->queuedCount() == 1 : engine.checkedAt().size() == 1; },
                                60 * 1000));
        QVERIFY(second.connectTcp(port()));
        second.send(proxiedFirst ? direct : proxied);
        QList<CRawHttpReply> replies;
        QList<qint64> at;
        QVERIFY(driveUntilAnswered({&first, &second}, 250, &replies, &at));
        QCOMPARE(engine.typedAt().size(), 2);
        const qint64 directWaited = engine.checkedAt().at(engine.typedAt().indexOf(QStringLiteral("wrong-direct"))) - sentAt;
        const qint64 proxiedWaited = engine.checkedAt().at(engine.typedAt().indexOf(QStringLiteral("wrong-proxied"))) - sentAt;
        QCOMPARE(overallWait, 4 * baseMs);
        QCOMPARE(directWaited, qint64(0));
        QVERIFY2(proxiedWaited >= overallWait, qPrintable(QString::number(proxiedWaited)));
    }

    // A patient guesser from one address, for an hour of the fake clock:
    // rounds of `burst` guesses, each sent as soon as the one before was
    // answered, then a pause. However it paces itself, no more than two
    // guesses a minute reach the check once the first round is over.
    void patientGuesserGetsTwoAMinute_data()
    {
        QTest::addColumn<int>("burst");
        QTest::addColumn<qint64>("pauseMs");
        QTest::newRow("never pauses") << 1 << qint64(0);
        QTest::newRow("ten, then a minute's pause") << 10 << qint64(61 * 1000);
        QTest::newRow("ten, then five minutes' pause") << 10 << qint64(5 * 60 * 1000);
        QTest::newRow("five, then fourteen minutes' pause") << 5 << qint64(14 * 60 * 1000);
        QTest::newRow("ten, then a quarter of an hour's pause") << 10 << qint64(15 * 60 * 1000 + 1000);
    }

    void patientGuesserGetsTwoAMinute()
    {
        QFETCH(int, burst);
        QFETCH(qint64, pauseMs);
        CSecurityThrottleReset throttleState(1000, 30 * 1000);
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.77"));
        const qint64 startMs = m_Clock->elapsedMSecs();
        const qint64 countFromMs = startMs + 60 * 1000;
        const qint64 endMs = countFromMs + 60 * 60 * 1000;
        while (m_Clock->elapsedMSecs() < endMs) {
            for (int i = 0; i < burst && m_Clock->elapsedMSecs() < endMs; ++i) {
                CRawHttpReply reply;
                QVERIFY(waitOf(wrongLogin(), &reply, 1000) >= 0);
                QCOMPARE(reply.status, 400);
            }
            m_Clock->advance(pauseMs);
        }
        int counted = 0;
        for (qint64 checkedMs : engine.checkedAt())
            counted += checkedMs >= countFromMs && checkedMs < endMs ? 1 : 0;
        QVERIFY2(counted <= 120, qPrintable(QStringLiteral("%1 guesses in the hour").arg(counted)));
        QVERIFY(counted > 0);
    }

    // 200 networks guessing one inbox's password for an hour of the fake
    // clock, each sending its next guess as soon as the one before was
    // answered (or turned away): once the first minute is over, no more
    // than two guesses a minute reach the inbox's check, however many
    // networks share them.
    void manyNetworksGetTwoGuessesAMinute()
    {
        // Past the inbox's own lock-out of the rows before.
        m_Clock->advance(11 * 60 * 1000);
        CSecurityThrottleReset throttleState(1000, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        const QByteArray guess = credentialRequest(QStringLiteral("inbox"), false);
        const int peers = 200;
        const qint64 countFromMs = m_Clock->elapsedMSecs() + 60 * 1000;
        const qint64 endMs = countFromMs + 60 * 60 * 1000;
        std::vector<std::unique_ptr<CRawHttpClient>> clients(peers);
        int counted = 0;
        int checked = 0;
        int turnedAway = 0;
        const auto take = [&](const CRawHttpReply &reply) {
            if (reply.status == 429) {
                ++turnedAway;
                return;
            }
            ++checked;
            const qint64 nowMs = m_Clock->elapsedMSecs();
            counted += nowMs >= countFromMs && nowMs < endMs ? 1 : 0;
        };
        // A peer's connection, taken in under its own address: its guess
        // queued or answered before the next address is set.
        const auto open = [&](int i) {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(),
                                          QStringLiteral("10.77.%1.%2").arg(i / 100).arg(i % 100 + 1));
            clients[i].reset(new CRawHttpClient);
            if (!clients[i]->connectTcp(port()))
                return false;
            const int queued = throttle->queuedCount();
            clients[i]->send(guess);
            return QTest::qWaitFor(
                [&] {
                    CRawHttpReply reply;
                    if (!clients[i]->readReply(&reply, 0))
                        return throttle->queuedCount() > queued;
                    take(reply);
                    clients[i]->send(guess);
                    return false;
                },
                60 * 1000);
        };
        for (int i = 0; i < peers; ++i)
            QVERIFY(open(i));
        // A hang guard only: nothing compares wall time with a bound.
        QElapsedTimer guard;
        guard.start();
        while (m_Clock->elapsedMSecs() < endMs) {
            QVERIFY2(guard.elapsed() < 15 * 60 * 1000, qPrintable(QString::number(m_Clock->elapsedMSecs() - endMs)));
            // While every guess waits its turn, only the clock moves them.
            if (throttle->queuedCount() >= peers) {
                m_Clock->advance(1000);
                throttle->wake();
                continue;
            }
            for (int i = 0; i < peers; ++i) {
                CRawHttpReply reply;
                if (clients[i]->readReply(&reply, 0)) {
                    take(reply);
                    clients[i]->send(guess);
                } else if (clients[i]->isClosed()) {
                    QVERIFY(open(i));
                }
            }
        }
        // Nothing of theirs waits on into the next test.
        clients.clear();
        QVERIFY(QTest::qWaitFor([&] { return throttle->queuedCount() == 0; }, 60 * 1000));
        QVERIFY2(counted <= 120, qPrintable(QStringLiteral("%1 guesses in the hour").arg(counted)));
        QVERIFY(counted > 0);
        QVERIFY(turnedAway > 0);
        QVERIFY(checked >= counted);
    }

    // A script that sends a session cookie and Basic credentials (a cookie
    // jar and "-u"): the session stands in, the header is never compared,
    // so a long upload holds no check. The same client's next credentialed
    // request at once, or another network's check in the shared turn after
    // the turn's wait, is answered while the upload's body is still coming.
    void anUploadWithSessionAndHeaderHoldsNoCheck_data()
    {
        QTest::addColumn<bool>("strangers");
        QTest::newRow("the owner's upload, the owner's next request") << false;
        QTest::newRow("a stranger's upload in the shared turn, another stranger's request") << true;
    }

    void anUploadWithSessionAndHeaderHoldsNoCheck()
    {
        QFETCH(bool, strangers);
        const qint64 baseMs = 1000;
        CSecurityThrottleReset throttleState(baseMs, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        if (strangers)
            securityFailOverall(CLoginThrottle::kOverallFreeFailures);
        CApiTestClient session;
        QVERIFY(session.hasSession());
        const QByteArray body(64 * 1024, 'u');
        const QByteArray name = strangers ? "held-by-a-stranger.bin" : "held-by-the-owner.bin";
        const QByteArray head = "PUT " + resolved("/files/{space}/docs/") + name + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(port()) + "\r\nCookie: " + session.cookie() + "\r\n"
            + credentialHeaders(SecurityBasicRight) + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        bool routed = false;
        QObject scope;
        QObject::connect(CHttpApi::instance(), &CHttpApi::requestRouted, &scope, [&](QObject *handler) {
            const auto *files = qobject_cast<CHttpResponse *>(handler);
            routed = routed || (files && files->request()->url().path().endsWith(QString::fromLatin1(name)));
        });
        CRawHttpClient upload;
        {
            std::unique_ptr<CHttpFakeRemoteAddress> remote;
            if (strangers)
                remote.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.61")));
            QVERIFY(upload.connectTcp(port()));
            upload.send(head + body.left(1024));
            // Routed: at once, or in the shared turn once its wait passed.
            QElapsedTimer guard;
            guard.start();
            while (!routed) {
                QVERIFY(guard.elapsed() < 60 * 1000);
                if (throttle->queuedCount() > 0) {
                    m_Clock->advance(250);
                    throttle->wake();
                }
                QTest::qWait(5);
            }
        }
        CRawHttpReply next;
        qint64 waited = -1;
        {
            std::unique_ptr<CHttpFakeRemoteAddress> remote;
            if (strangers)
                remote.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.62")));
            waited = waitOf(credentialRequest(QStringLiteral("Basic"), true), &next, 250);
        }
        QVERIFY2(accepted(next), qPrintable(show(QByteArray(), next)));
        QCOMPARE(waited, strangers ? baseMs : qint64(0));
        CRawHttpReply early;
        QVERIFY2(!upload.readReply(&early, 0), early.statusLine.constData());
        upload.send(body.mid(1024));
        // The upload's import, applied as the synchronizer would.
        CRawHttpReply done;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
                for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream; ev = queue->getNext())
                    queue->complete(ev, m_Synchronizer->process(ev));
                return upload.readReply(&done, 0);
            },
            60 * 1000));
        QVERIFY2(accepted(done), qPrintable(show(QByteArray(), done)));
    }

    // A stranger's login that started while no turn was needed and waits
    // for the registration's turn (held here): once the overall count is
    // past, another stranger's check takes the shared turn after its wait,
    // not after that login's end. Only a check the turn started holds it.
    void aCheckOutsideTheTurnHoldsNoTurn()
    {
        CSecurityThrottleReset throttleState(1000, 30 * 1000);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CRegExchangeTurn *registration = CRegExchangeTurn::instance();
        QVERIFY(registration->tryTake());
        // Given back however the test ends.
        struct Holding
        {
            bool held = true;
            void release()
            {
                if (held)
                    CRegExchangeTurn::instance()->release();
                held = false;
            }
            ~Holding() { release(); }
        } holding;
        CRawHttpClient held;
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.71"));
            QVERIFY(held.connectTcp(port()));
            held.send(wrongLogin());
            QVERIFY(QTest::qWaitFor([&] { return registration->queuedCount() == 1; }, 60 * 1000));
        }
        securityFailOverall(CLoginThrottle::kOverallFreeFailures);
        const QString other = QStringLiteral("203.0.113.72");
        const qint64 turnWait = throttle->delayFor(QStringLiteral("address:") + other);
        CRawHttpClient next;
        CRawHttpReply reply;
        const qint64 sentAt = m_Clock->elapsedMSecs();
        {
            CHttpFakeRemoteAddress remote(CHttpApi::instance()->httpServer(), other);
            QVERIFY(next.connectTcp(port()));
            next.send(credentialRequest(QStringLiteral("Basic"), false));
            // Only the fake clock moves a queued check; a hang guard only.
            QElapsedTimer hang;
            hang.start();
            while (!next.readReply(&reply, 5)) {
                QVERIFY(hang.elapsed() < 5 * 60 * 1000);
                if (throttle->queuedCount() > 0) {
                    m_Clock->advance(250);
                    throttle->wake();
                }
            }
        }
        QVERIFY2(reply.status != 429, reply.statusLine.constData());
        QVERIFY(turnWait > 0);
        QCOMPARE(m_Clock->elapsedMSecs() - sentAt, turnWait);
        // The held login goes on once the registration's turn is free.
        holding.release();
        CRawHttpReply heldReply;
        QVERIFY(held.readReply(&heldReply));
        QCOMPARE(heldReply.status, 400);
    }

    // App-name targets are names a stranger chooses, up to a whole request
    // body: 1,024 long ones keep the back-off's tables and the
    // registration's own lock small, counted in bytes of their keys, and
    // every name is still counted on its own.
    void longAppNamesKeepTheTablesBounded()
    {
        CSecurityThrottleReset throttleState(0, 0);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityAppEngine apps;
        CRegAccount::CScopedInstanceForTesting appGuard(&apps);
        const int names = 1024;
        const auto nameOf = [](int i) { return QString::number(i) + QString(60 * 1024, QLatin1Char('n')); };
        const QString peer = QStringLiteral("address:198.51.100.7");
        for (int i = 0; i < names; ++i) {
            const QString name = nameOf(i);
            throttle->recordFailure(peer, CLoginThrottle::target(CLoginThrottle::AppPassword, name));
            CRegAccount::AppRequest request;
            request.app = QStringLiteral("Phone");
            request.uuid = QStringLiteral("uuid-1");
            request.userName = name;
            request.password = QStringLiteral("wrong-secret");
            request.distributorCode = QStringLiteral("D1");
            QVERIFY(apps.registerApp(request).badPassword);
        }
        // Each name: one key in the peer's table and one agent-wide.
        QVERIFY2(throttle->keyBytesForTesting() <= 2 * names * 256, qPrintable(QString::number(throttle->keyBytesForTesting())));
        QVERIFY2(apps.appThrottleKeyBytesForTesting() <= names * 64,
                 qPrintable(QString::number(apps.appThrottleKeyBytesForTesting())));
        for (int i : {0, names - 1}) {
            const QString target = CLoginThrottle::target(CLoginThrottle::AppPassword, nameOf(i).toUpper());
            QCOMPARE(throttle->failureCount(peer, target), 1);
            QCOMPARE(throttle->targetFailureCount(target), 1);
        }
        QCOMPARE(throttle->failureCount(peer), names);
    }

    // A result ends only its own check. An app registration's client
    // leaves while the server is asked (its check ends with it); the same
    // peer's next check, a login, waits for the registration's turn, and a
    // third request waits behind it. The registration's refusal, recorded
    // late, still counts but leaves the login's check running: the third
    // request is still held when the login reaches the server.
    void aLateResultEndsOnlyItsOwnCheck()
    {
        CSecurityThrottleReset throttleState(0, 0);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        const QString peer = ownPeer();
        CSecurityQueueWatchingLoginEngine logins;
        logins.peer = peer;
        CRegLogin::CScopedInstanceForTesting loginGuard(&logins);
        CSecurityHeldAppEngine apps;
        CRegAccount::CScopedInstanceForTesting appGuard(&apps);
        CRegExchangeTurn *registration = CRegExchangeTurn::instance();
        CRawHttpClient app;
        CRawHttpClient login;
        CRawHttpClient third;
        QVERIFY(app.connectTcp(port()));
        QVERIFY(login.connectTcp(port()));
        QVERIFY(third.connectTcp(port()));
        app.send(jsonPost("/api/registerApp", appRegistrationBody(QStringLiteral("wrong-secret"))));
        // The app's exchange holds the turn on the exchange thread.
        QVERIFY(QTest::qWaitFor([&] { return apps.reached.tryAcquire(); }, 60 * 1000));
        app.abort();
        login.send(wrongLogin());
        // Started once the app's check ended: it waits for the turn.
        QVERIFY(QTest::qWaitFor([&] { return registration->queuedCount() == 1; }, 60 * 1000));
        third.send(credentialRequest(QStringLiteral("Basic"), false));
        QVERIFY(QTest::qWaitFor([&] { return throttle->queuedCount(peer) == 1; }, 60 * 1000));
        // The app's refusal comes now, after its client left.
        apps.release.release();
        CRawHttpReply loginReply;
        QVERIFY(login.readReply(&loginReply));
        CRawHttpReply thirdReply;
        QVERIFY(third.readReply(&thirdReply));
        QVERIFY2(thirdReply.status != 0 && thirdReply.status != 429, thirdReply.statusLine.constData());
        // The registration's refusal counted, and so did the login's.
        const QString appTarget = CLoginThrottle::target(CLoginThrottle::AppPassword, m_LoginName);
        QCOMPARE(throttle->failureCount(peer, appTarget), 1);
        QCOMPARE(logins.queuedAtLogin, QList<int>({1}));
    }

    // A logged-in password change's current password, an external
    // authentication's secret and an app registration's password are
    // guesses like a password: a refusal counts, a success clears that
    // credential's count. Three failures of the row's credential are on the
    // count before.
    void everyTypedSecretCounts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("right");
        QTest::addColumn<int>("credential");
        QTest::addColumn<int>("countAfter");
        QTest::newRow("logged-in password change, wrong current password")
            << "changePassword" << false << int(CLoginThrottle::AccountPassword) << 4;
        QTest::newRow("logged-in password change, right current password")
            << "changePassword" << true << int(CLoginThrottle::AccountPassword) << 0;
        QTest::newRow("external authentication, refused secret")
            << "external" << false << int(CLoginThrottle::ExternalSecret) << 4;
        QTest::newRow("external authentication, accepted secret")
            << "external" << true << int(CLoginThrottle::ExternalSecret) << 0;
        QTest::newRow("app registration, refused password")
            << "app" << false << int(CLoginThrottle::AppPassword) << 4;
        QTest::newRow("app registration, accepted password")
            << "app" << true << int(CLoginThrottle::AppPassword) << 0;
    }

    void everyTypedSecretCounts()
    {
        QFETCH(QString, kind);
        QFETCH(bool, right);
        QFETCH(int, credential);
        QFETCH(int, countAfter);
        CSecurityThrottleReset throttleState(0, 0);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        CSecurityLoginEngine engine;
        engine.right = QString::fromLatin1(kSecurityRightSecret);
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CSecurityAppEngine apps;
        apps.right = engine.right;
        CRegAccount::CScopedInstanceForTesting appGuard(&apps);
        const QString peer = ownPeer();
        // An app registration's guesses count under the user name it names.
        const QString target = CLoginThrottle::target(CLoginThrottle::Credential(credential), m_LoginName);
        for (int i = 0; i < 3; ++i)
            throttle->recordFailure(peer, target);
        CApiTestClient session;
        CRawHttpReply reply;
        QVERIFY(waitOf(credentialRequest(kind, right, session.cookie()), &reply, 250) >= 0);
        QCOMPARE(engine.checkedAt().size() + apps.checkedAt().size(), 1);
        QVERIFY2(accepted(reply) == right, qPrintable(show(QByteArray(), reply)));
        QCOMPARE(throttle->failureCount(peer, target), countAfter);
        QCOMPARE(throttle->failureCount(peer), countAfter);
    }

    // Nothing that carries Space keys, members' files or exports may stay
    // in a browser's cache: every raw route's reply says "no-store", and a
    // backup tells no file time.
    void sensitiveRepliesAreNotStored_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("lastModified");
        QTest::newRow("/files download") << QByteArray("/files/{space}/docs/a.txt") << 200 << true;
        QTest::newRow("/backup") << QByteArray("/backup") << 200 << false;
        QTest::newRow("/csvexport") << QByteArray("/csvexport/{space}") << 0 << false;
        QTest::newRow("/zip") << QByteArray("/zip/{space}/docs") << 0 << false;
        QTest::newRow("/preview") << QByteArray("/preview/{space}/docs/a.txt") << 200 << true;
        QTest::newRow("raw function reply") << QByteArray("/api/getProfilePicture?id=1") << 0 << false;
        QTest::newRow("JSON function reply") << QByteArray("/api/getSpaces") << 200 << false;
        QTest::newRow("/files refusal") << QByteArray("/files/{space}/docs/none.txt") << 0 << false;
    }

    void sensitiveRepliesAreNotStored()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(bool, lastModified);
        // A session of its own: the tests before moved the clock past the
        // shared one's idle limit.
        CApiTestClient client;
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), resolved(target), &reply, "Cookie: " + client.cookie() + "\r\n"));
        const QString shown = show(resolved(target), reply);
        if (status != 0)
            QVERIFY2(reply.status == status, qPrintable(shown));
        const QList<QByteArray> directives = reply.headers.value("cache-control").split(',');
        bool noStore = false;
        for (const QByteArray &directive : directives)
            noStore = noStore || directive.trimmed() == "no-store";
        QVERIFY2(noStore, qPrintable(shown));
        QVERIFY2(reply.headers.contains("last-modified") == lastModified, qPrintable(shown));
    }

    void logHoldsNoSecret()
    {
        const QByteArray logged = secretIn(m_Log->texts().join(QLatin1Char('\n')).toUtf8());
        QVERIFY2(logged.isEmpty(), logged.constData());
    }
};

KM_TEST_MAIN(TestSecurity)
#include "tst_security.moc"
