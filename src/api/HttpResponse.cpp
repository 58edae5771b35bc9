/*
 * Does the shared work of a request's response object: building reply headers and bodies, checking
 * credentials and sessions, and parsing cookies and form-encoded text. The constructor ties the
 * object to its request and response; the request's end leads through onRequestEnd() to onEnd(),
 * and the reply's done signal leads to deletion. Session methods hand the cookie text to
 * CWebSessions and put a cookie it returns on the reply. Reading or writing a session value also
 * looks at the cookie already set on this reply, so a session begun during the request counts.
 */
#include "api/HttpResponse.h"

#include <cctype>

#include <openssl/crypto.h>

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QtEndian>

#include <quazip/quacrc32.h>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/LoginThrottle.h"
#include "core/UserManager.h"
#include "cryptography/HashMd5.h"
#include "cryptography/HashSha256.h"
#include "db/DBInbox.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

// Bodies this small gain nothing from compression.
const int kHttpResponseMinCompressSize = 99;
// Below this size the gzip header and trailer eat most of the gain.
const int kHttpResponseMinGzipSize = 859;

// Digests first: a comparison of the secrets themselves would tell their
// length by its time.
bool httpResponseSameSecret(const QByteArray &a, const QByteArray &b)
{
    const QByteArray left = CHashSha256::hash(a);
    const QByteArray right = CHashSha256::hash(b);
    // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first. An
    // empty digest is refused, or two empty results would count as equal secrets.
    return left.size() == right.size() && !left.isEmpty()
        && CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

bool httpResponseIsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void httpResponseSkipBlanks(QByteArray &text)
{
    int i = 0;
    while (i < text.size() && httpResponseIsBlank(text.at(i)))
        ++i;
    text.remove(0, i);
}

bool httpResponseIsHex(char c)
{
    // The cast matters: isxdigit is undefined for negative values, which a plain char holding a
    // UTF-8 byte can have.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Names seen before: the MIME database compiles its glob patterns anew on
// every lookup, which cost more than the rest of a GUI request together.
// Per thread (no lock), and bounded because download names come from users.
const int kHttpResponseMaxCachedTypes = 256;

// By the name alone: a file of that name in the working folder says nothing.
QByteArray httpResponseContentTypeOf(const QString &fileName)
{
    // Answered without the cache or the MIME database. The test is case-sensitive, so a name
    // ending in ".HTML" takes the longer way below.
    if (fileName.endsWith(QLatin1String(".html")))
        return QByteArrayLiteral("text/html");
    thread_local QHash<QString, QByteArray> known;
    const auto cached = known.constFind(fileName);
    if (cached != known.constEnd())
        return cached.value();
    QByteArray type = QByteArrayLiteral("application/octet-stream");
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (mime.isValid() && !mime.isDefault())
        type = mime.name().toUtf8();
    // The whole cache is dropped when full: with 256 names held, the next new one empties it and
    // becomes its only entry. Names without a known type are cached too, as
    // application/octet-stream.
    if (known.size() >= kHttpResponseMaxCachedTypes)
        known.clear();
    known.insert(fileName, type);
    return type;
}

} // namespace

// The creation hold is taken in the initialiser list because the body may already call
// onReplyDone(false), which asks for deletion while the constructor is still running. The late
// onRequestEnd() is queued for a similar reason: it runs from the event loop, after a derived
// class's constructor has finished.
CHttpResponse::CHttpResponse(qhttp::server::QHttpRequest *request,
                             qhttp::server::QHttpResponse *response, CHttpApi *api)
    : m_Request(request)
    , m_Response(response)
    , m_RequestHold(request)
    , m_ResponseHold(response)
    , m_CreationHold(new CLifeGuard::Hold(this))
    , m_Api(api)
{
    // Member-pointer connections: one per request, no signature text to
    // normalise and look up each time.
    bool connect_result = bool(connect(m_Request, &qhttp::server::QHttpRequest::end, this, &CHttpResponse::onRequestEnd));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    connect_result = bool(connect(m_Response, &qhttp::server::QHttpResponse::done, this, &CHttpResponse::onReplyDone));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    // Routed after its client left (a throttled check that waited): the
    // object goes as soon as its creator is done with it.
    if (m_Response->isGone())
        onReplyDone(false);
    // A request routed late (a throttled password check) may be complete
    // already: its end() went out to nobody.
    else if (m_Request->isBodyComplete())
        QMetaObject::invokeMethod(this, &CHttpResponse::onRequestEnd, Qt::QueuedConnection);
}

CHttpResponse::~CHttpResponse() = default;

// Called once the creator no longer touches the object; a deletion asked for in the meantime can
// go ahead from here, so the caller must not use the object afterwards.
void CHttpResponse::releaseCreationHold()
{
    m_CreationHold.reset();
}

void CHttpResponse::onRequestEnd()
{
    // The client can leave before its request is complete; there is then nobody to answer and
    // onEnd() is skipped.
    if (isGone())
        return;
    // onEnd() may finish the reply, which can bring onReplyDone() and its request for deletion
    // while this call is still on the stack; the hold keeps the object until it returns.
    const CLifeGuard::Hold hold(this);
    onEnd();
}

void CHttpResponse::onReplyDone(bool flushed)
{
    // An unflushed reply means the client did not get all of it. The mark is set before deletion
    // is asked for, so that an onRequestEnd() arriving while a hold delays the deletion does
    // nothing.
    if (!flushed)
        markGone();
    deleteWhenReleased();
}

void CHttpResponse::onEnd()
{
    // The default answer is an empty body.
    m_Response->end(QByteArray());
}

void CHttpResponse::setContentTypeByFileName(const QString &fileName)
{
    m_Response->addHeader("content-type", httpResponseContentTypeOf(fileName));
}

void CHttpResponse::setContentLength(const QByteArray &body)
{
    // Counts the bytes as sent: for a compressed reply, pass the result of compressByteArray() and
    // not its input.
    m_Response->addHeader("content-length", QByteArray::number(body.size()));
}

void CHttpResponse::noCache()
{
    m_Response->addHeader("cache-control", "no-cache, no-store, must-revalidate");
}

void CHttpResponse::setLastModified(const QDateTime &time)
{
    // The C locale gives the English day and month names HTTP dates require, whatever the system's
    // language. The time is printed as it stands and "GMT" is only appended, so the caller must
    // pass UTC.
    const QString text = QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                         + QStringLiteral(" GMT");
    m_Response->addHeader("last-modified", text.toUtf8());
}

void CHttpResponse::setETag(const QByteArray &body)
{
    // A weak tag (the W/ prefix): equal bodies give equal tags, without promising that the
    // transferred bytes are the same, which compression may change.
    m_Response->addHeader("etag", "W/\"" + CHashMd5::hash(body).toHex() + '"');
}

void CHttpResponse::setSetCookieHeader(const QString &cookie)
{
    m_Response->addHeader("set-cookie", cookie.toUtf8());
}

void CHttpResponse::setAllowOrigin()
{
    // The request's own origin is echoed instead of "*", because browsers refuse the wildcard for
    // requests with credentials. A missing or foreign origin gets neither header.
    const QString origin = QString::fromUtf8(m_Request->headers().value("origin"));
    if (origin.isEmpty() || !CHttpApi::isOwnOrigin(m_Request, origin))
        return;
    m_Response->addHeader("access-control-allow-credentials", "true");
    m_Response->addHeader("access-control-allow-origin", origin.toUtf8());
}

// Leaves the reply open: it writes the body but does not call end(). The length is taken after
// escaping, so a text of one ampersand gives 12 + 5 + 14 = 31 bytes.
void CHttpResponse::generateReply(unsigned short status, const QByteArray &text)
{
    // Texts may carry the request's path: never markup.
    const QByteArray body
        = "<html><body>" + QString::fromUtf8(text).toHtmlEscaped().toUtf8() + "</body></html>";
    m_Response->addHeader("content-type", "text/html; charset=utf-8");
    setContentLength(body);
    m_Response->setStatusCode(status);
    m_Response->write(body);
}

// Returns either the body unchanged or its gzip form, and in the second case also adds the
// content-encoding header. The caller must therefore send the returned bytes, and call this before
// the headers go out. With compression on and gzip accepted, 859 bytes stay plain and 860 are
// compressed.
QByteArray CHttpResponse::compressByteArray(const QByteArray &body)
{
    CSettings *settings = sSettings();
    if (!settings || !settings->getSettingAsBool(CSetting::HTTP_API_COMPRESS_REPLIES)
        || body.size() <= kHttpResponseMinCompressSize)
        return body;
    if (body.size() <= kHttpResponseMinGzipSize || !acceptsGzip())
        return body;
    m_Response->addHeader("content-encoding", "gzip");
    return gzip(body);
}

// The first gzip or x-gzip item decides. "br, gzip;q=0.5" gives true; "gzip;q=0" gives false, and
// so does a quality that is not a number. A missing header or a lone "*" gives false, which merely
// leaves the body uncompressed.
bool CHttpResponse::acceptsGzip() const
{
    const QByteArray accepted = m_Request->headers().value("accept-encoding");
    for (const QByteArray &item : accepted.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray coding = parts.first().trimmed().toLower();
        if (coding != "gzip" && coding != "x-gzip")
            continue;
        // "q=0" says "not this one".
        for (int i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts.at(i).trimmed().toLower();
            if (!parameter.startsWith("q="))
                continue;
            bool ok = false;
            const double quality = parameter.mid(2).toDouble(&ok);
            if (!ok || quality <= 0.0)
                return false;
        }
        return true;
    }
    return false;
}

QByteArray CHttpResponse::gzip(const QByteArray &data)
{
    // qCompress: a 4-byte length, the 2-byte zlib header, the deflate
    // stream and the 4-byte Adler-32; gzip wants the bare stream.
    const QByteArray compressed = qCompress(data, -1);
    // The 10 bytes taken off are 4 + 2 in front and 4 at the end: of 30 compressed bytes, the 20
    // from index 6 to 25 remain.
    const QByteArray deflated = compressed.mid(6, compressed.size() - 10);
    static const char header[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x0b'};
    QByteArray out(header, sizeof(header));
    out.append(deflated);
    QuaCrc32 crc;
    char trailer[8];
    // The gzip trailer holds the CRC-32 and then the length, both little-endian and both of the
    // uncompressed data.
    qToLittleEndian<quint32>(crc.calculate(data), trailer);
    qToLittleEndian<quint32>(quint32(data.size()), trailer + 4);
    out.append(trailer, sizeof(trailer));
    return out;
}

QString CHttpResponse::getKnownHeader(QNetworkRequest::KnownHeaders header) const
{
    // Indexed by the numeric value of QNetworkRequest::KnownHeaders, so the order must follow that
    // enum: UserAgentHeader is 7 and picks "user-agent". A value beyond the table is reported and
    // yields an empty string.
    static const char *const names[] = {
        "content-type", "content-length", "location", "last-modified", "cookie",
        "set-cookie", "content-disposition", "user-agent", "server", "if-modified-since",
        "etag", "if-match", "if-none-match"};
    const int index = int(header);
    if (index < 0 || index >= int(sizeof(names) / sizeof(names[0]))) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return QString();
    }
    return QString::fromUtf8(m_Request->headers().value(names[index]));
}

bool CHttpResponse::hasValidAuthorizationHeader() const
{
    // Asked more than once per request; counted once.
    if (m_AuthorizationChecked)
        return m_AuthorizationValid;
    const QByteArray header = m_Request->headers().value("authorization");
    // A request without the header offers no password: it returns before anything is recorded, so
    // it does not count as a failure with the throttle.
    if (header.isEmpty())
        return false;
    m_AuthorizationChecked = true;
    m_AuthorizationValid = checkAuthorizationHeader(header);
    const QString target = authorizationTarget();
    CLoginThrottle *throttle = CLoginThrottle::instance();
    const QString peer = m_Request->peer().key();
    // The throttle finds the check it granted by peer and response; the outcome is then recorded
    // under that same peer, together with the target the password was compared with.
    const quint64 check = throttle->checkOf(peer, m_Response);
    if (m_AuthorizationValid)
        throttle->recordSuccess(peer, target, check);
    else
        throttle->recordFailure(peer, target, check);
    return m_AuthorizationValid;
}

// The session comes first, so a browser with a valid one is not made to pass a password check. The
// throttle is then told that the header was not compared, which lets go of a check held for this
// request; otherwise the password decides.
bool CHttpResponse::hasSessionOrAuthorization(const QString &realm)
{
    if (validateSession(realm, true)) {
        CLoginThrottle::instance()->headerNotCompared(m_Request->peer().key(), m_Response);
        return true;
    }
    return hasValidAuthorizationHeader();
}

QString CHttpResponse::authorizationTarget()
{
    // Compared with the API password where one is set, else with the
    // account's.
    CSettings *settings = sSettings();
    // Must choose as checkAuthorizationHeader() does, or failures would be counted against the
    // wrong password. Without settings the account's password is the target.
    const bool apiPassword = settings && !settings->getSettingAsString(CSetting::HTTP_API_PASSWORD).isEmpty();
    return CLoginThrottle::target(apiPassword ? CLoginThrottle::ApiPassword : CLoginThrottle::AccountPassword);
}

bool CHttpResponse::checkAuthorizationHeader(const QByteArray &header) const
{
    if (header.size() < 6 || qstrnicmp(header.constData(), "Basic ", 6) != 0)
        return false;
    const QByteArray decoded = QByteArray::fromBase64(header.mid(6).trimmed());
    // Without the colon there is no user name: malformed.
    const int colon = decoded.indexOf(':');
    // Zero is refused as well, since it means an empty user name. The split is at the first colon,
    // so "ann:a:b" is user "ann" with password "a:b".
    if (colon <= 0)
        return false;
    const QString user = QString::fromUtf8(decoded.left(colon));
    const QByteArray password = decoded.mid(colon + 1);

    CSettings *settings = sSettings();
    CRegServer *regServer = sRegServer();
    if (!settings || !regServer)
        return false;
    const QString apiPassword = settings->getSettingAsString(CSetting::HTTP_API_PASSWORD);
    // A set API password replaces the account's password entirely: there is no fallback to the
    // check below when it does not match. The login name is compared without regard to case, the
    // password exactly.
    if (!apiPassword.isEmpty()) {
        // Without a registered login name there is nobody to log in as.
        const QString loginName = regServer->getLoginName();
        if (loginName.isEmpty() || user.compare(loginName, Qt::CaseInsensitive) != 0)
            return false;
        // The wildcard stands for "the user this agent runs as": another
        // user of this machine, or a proxy's client, still needs the
        // password.
        if (apiPassword == QLatin1String("*"))
            return isLocalRequest();
        return httpResponseSameSecret(password, apiPassword.toUtf8());
    }
    return regServer->checkLoginNameAndPassword(user, QString::fromUtf8(password));
}

bool CHttpResponse::isLocalRequest() const
{
    return isLocalPeer(m_Request);
}

// True only for a direct connection from a process of the agent's own user. A forwarding header or
// the Host of an allowed origin points to a proxy, whose own uid would say nothing about the real
// client.
bool CHttpResponse::isLocalPeer(const qhttp::server::QHttpRequest *request)
{
    // A proxy on this machine speaks for clients elsewhere.
    const qhttp::THeaderHash &headers = request->headers();
    if (headers.contains("forwarded") || headers.contains("x-forwarded-for")
        || headers.contains("x-forwarded-host") || headers.contains("x-real-ip"))
        return false;
    if (CHttpApi::isAllowedOriginHost(request))
        return false;
    return request->peer().isOwnUid();
}

QStringList CHttpResponse::getBrowserLanguages() const
{
    QStringList languages;
    const QString header = QString::fromUtf8(m_Request->headers().value("accept-language"));
    // Keeps the header's order and drops the weights without sorting by them: "de-DE, en;q=0.8"
    // gives "de-DE" and "en". Without the header, the list holds one empty string.
    for (const QString &item : header.split(QLatin1Char(',')))
        languages.append(item.section(QLatin1Char(';'), 0, 0).trimmed());
    languages.removeAll(QStringLiteral("und"));
    return languages;
}

bool CHttpResponse::guessUserAgent() const
{
    static const QRegularExpression ios(QStringLiteral("iPhone|iPod|iPad"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QString agent = QString::fromUtf8(m_Request->headers().value("user-agent"));
    // Both parts are needed: an iOS device name and the AppleWebKit engine, each in any case.
    return ios.match(agent).hasMatch() && agent.contains(QLatin1String("AppleWebKit"), Qt::CaseInsensitive);
}

QString CHttpResponse::cookieText() const
{
    return QString::fromUtf8(m_Request->headers().value("cookie"));
}

QString CHttpResponse::cookieTextWithReply() const
{
    // A session created while answering is known only from the reply's set-cookie header, as the
    // browser has not sent it back yet; joining both lets later calls in this request find it.
    return cookieText() + QStringLiteral("; ") + QString::fromUtf8(m_Response->headers().value("set-cookie"));
}

void CHttpResponse::setSessionCookie(const QString &cookie)
{
    // Over TLS, ours or an https proxy's in front of us, the browser must
    // never send it back in the clear.
    const bool secure = m_Request->isEncrypted() || CHttpApi::isHttpsAllowedOriginHost(m_Request);
    setSetCookieHeader(secure ? cookie + QStringLiteral("; secure") : cookie);
}

void CHttpResponse::createSession(QString realm, QByteArray cookieName)
{
    // The session is created with the client's peer key and user agent besides the realm, so those
    // are taken from the request and not left to the caller.
    const QString cookie = CWebSessions::instance()->createSession(
        m_Request->peer().key(), QString::fromUtf8(m_Request->headers().value("user-agent")),
        CWebSessions::SessionCookie, realm, cookieName);
    setSessionCookie(cookie);
}

namespace {

// An inbox's sessions end when its password changes: the hash is part of
// the realm. Latin-1 keeps every byte apart.
QString httpResponseInboxRealm(const CDBInbox &inbox)
{
    return QString::fromLatin1(inbox.getGlobalID() + inbox.getPasswordHash());
}

bool httpResponseIAmInboxUser()
{
    CUserManager *users = CKernel::sUserManager();
    return users && users->iAmInboxUser();
}

} // namespace

void CHttpResponse::createInboxSession(CDBInbox inbox)
{
    if (!httpResponseIAmInboxUser()) {
        KM_CRITICAL << "Attempted to create inbox session for non-inbox user";
        return;
    }
    createSession(httpResponseInboxRealm(inbox), QByteArrayLiteral("InboxSessionID"));
}

bool CHttpResponse::validateSession(QString realm, bool checkTimeOut)
{
    return validateSessionOf(cookieText(), realm, checkTimeOut);
}

bool CHttpResponse::validateSessionWithReply(QString realm, bool checkTimeOut)
{
    return validateSessionOf(cookieTextWithReply(), realm, checkTimeOut);
}

bool CHttpResponse::validateSessionOf(const QString &cookies, const QString &realm, bool checkTimeOut)
{
    const QPair<bool, QString> result
        = CWebSessions::instance()->validateSession(cookies, realm, checkTimeOut, true);
    // Validation may hand back a cookie for the browser. It is sent whatever the verdict is, so
    // check the returned flag and not the presence of a cookie.
    if (!result.second.isEmpty())
        setSessionCookie(result.second);
    return result.first;
}

bool CHttpResponse::validateInboxSession(CDBInbox inbox)
{
    if (!httpResponseIAmInboxUser())
        return false;
    const bool hasPassword = !inbox.getPasswordHash().isEmpty();
    // The time-out applies only to an inbox with a password. For one without, a failed validation
    // still ends in true below, as there is nothing to protect by a login.
    const bool valid = validateSession(httpResponseInboxRealm(inbox), hasPassword);
    if (!hasPassword && !valid) {
        // An open inbox's visitor gets a session once there is something
        // to keep in it (setSessionValue), not for every request.
        m_OpenInbox = inbox;
        m_HasOpenInbox = true;
        return true;
    }
    return valid;
}

QVariant CHttpResponse::getSessionValue(CWebSessions::SessionField field)
{
    return CWebSessions::instance()->getSessionValue(cookieTextWithReply(), field);
}

void CHttpResponse::setSessionValue(CWebSessions::SessionField field, QVariant value)
{
    // Relies on validateInboxSession() having run earlier in this request, which remembers the
    // open inbox. The session is created before the value is stored, and the cookie text is built
    // anew for the store so that it includes the cookie just set.
    if (m_HasOpenInbox && CWebSessions::instance()->currentSession(cookieTextWithReply()).isNull())
        createInboxSession(m_OpenInbox);
    CWebSessions::instance()->setSessionValue(cookieTextWithReply(), field, value);
}

bool CHttpResponse::invalidateCurrentSession()
{
    const QString cookie = CWebSessions::instance()->invalidateCurrentSession(cookieText());
    // An empty text means there is no cookie to send: the reply stays untouched and the caller
    // gets false.
    if (cookie.isEmpty())
        return false;
    setSessionCookie(cookie);
    return true;
}

QString decodeUtf8XWwwFormUrlencoded(const QString &text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    int i = 0;
    // Runs while three bytes are left, so that looking at i + 1 and i + 2 stays inside the text.
    // "a+b%41" becomes "a bA"; in "%zz" the percent sign is no escape and is copied as it is.
    while (in.size() - i >= 3) {
        const char c = in.at(i);
        if (c == '+') {
            out.append(' ');
            ++i;
        } else if (c == '%' && httpResponseIsHex(in.at(i + 1)) && httpResponseIsHex(in.at(i + 2))) {
            const unsigned char byte = static_cast<unsigned char>(QByteArray::fromHex(in.mid(i + 1, 2)).at(0));
            // Escaped control characters other than tab, line feed and carriage return are
            // dropped: "a%00b" gives "ab". The byte is unsigned so that UTF-8 bytes from 0x80 up
            // pass the comparison.
            if (byte == '\t' || byte == '\n' || byte == '\r' || byte >= 0x20)
                out.append(char(byte));
            i += 3;
        } else {
            out.append(c);
            ++i;
        }
    }
    // At most two bytes remain, too few for an escape: a trailing "%4" stays literal and only "+"
    // is still translated.
    for (; i < in.size(); ++i)
        out.append(in.at(i) == '+' ? ' ' : in.at(i));
    // Converted once at the end, because a character may span several escapes: "%C3%A9" is one
    // letter.
    return QString::fromUtf8(out);
}

// Consumes the name from the front of the text and leaves the delimiter for the caller to judge.
// Leading blanks are skipped, while blanks before the delimiter stay in the name.
QByteArray parseCookieName(QByteArray &text)
{
    httpResponseSkipBlanks(text);
    int end = 0;
    while (end < text.size() && text.at(end) != ';' && text.at(end) != '=' && text.at(end) != ',')
        ++end;
    const QByteArray name = text.left(end);
    text.remove(0, end);
    return name;
}

QByteArray parseCookieValue(QByteArray &text)
{
    httpResponseSkipBlanks(text);
    // Quotes let a value contain separators: for "a;b" in quotes, the value is a;b and the text
    // goes on behind the closing quote. Without a closing quote, the whole rest is the value.
    if (text.startsWith('"')) {
        const int close = text.indexOf('"', 1);
        if (close < 0) {
            const QByteArray value = text.mid(1);
            text.clear();
            return value;
        }
        const QByteArray value = text.mid(1, close - 1);
        text.remove(0, close + 1);
        return value;
    }
    int end = 0;
    while (end < text.size() && text.at(end) != ';' && text.at(end) != ',')
        ++end;
    const QByteArray value = text.left(end);
    text.remove(0, end);
    return value;
}

// Takes one pair and its separator off the text, so a caller can repeat it until the text is
// empty; each call on a non-empty text removes at least one byte. "a=1; b" gives a with 1 and
// leaves " b", which then gives b with an empty value.
QPair<QByteArray, QByteArray> parseCookieNameValue(QByteArray &text)
{
    const QByteArray name = parseCookieName(text);
    httpResponseSkipBlanks(text);
    if (text.isEmpty())
        return qMakePair(name, QByteArray());
    // A name without "=" is a pair of its own with an empty value; its separator goes too, so that
    // the next call starts at the next name.
    if (text.at(0) == ',' || text.at(0) == ';') {
        text.remove(0, 1);
        return qMakePair(name, QByteArray());
    }
    // What is left starts with "=".
    text.remove(0, 1);
    const QByteArray value = parseCookieValue(text);
    httpResponseSkipBlanks(text);
    if (!text.isEmpty() && (text.at(0) == ',' || text.at(0) == ';'))
        text.remove(0, 1);
    return qMakePair(name, value);
}
