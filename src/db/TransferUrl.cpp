/*
 * Holds a server or Space URL as a QUrl plus a separate type for the logical protocol. Text comes
 * in through setEncodedUrl() or parseUrl(), and extractLogicalProtocol() then moves a scheme such
 * as "km2s" into the type and leaves "https" behind. asString() puts the two together again;
 * operator==, the log text and the locally encrypted form rest on it. Restore id, offset, length
 * and request token live as query items, with checks on the type in their setters or getters. The
 * last functions derive server and Space URLs from each other and fetch addresses through hooks.
 */
#include "db/TransferUrl.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrlQuery>

#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "db/DBHooks.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// Setter, getter and remover take the item's name from here, so they cannot drift apart.
const QString &transferUrlRestoreKey()
{
    static const QString key = QStringLiteral("P1RID");
    return key;
}

const QString &transferUrlSeekPosKey()
{
    static const QString key = QStringLiteral("SeekPos");
    return key;
}

const QString &transferUrlMaximumLengthKey()
{
    static const QString key = QStringLiteral("MaximumLength");
    return key;
}

const QString &transferUrlHVIDKey()
{
    static const QString key = QStringLiteral("hv-id");
    return key;
}

// The Host Server URLs that carry a restore id.
bool transferUrlTakesRestoreID(CTransferUrl::TLogicalProtocolType type)
{
    return type == CTransferUrl::eKM2 || type == CTransferUrl::eKMP;
}

// The Host Server URLs of every generation: offsets, lengths and tokens.
bool transferUrlIsHostServer(CTransferUrl::TLogicalProtocolType type)
{
    return type == CTransferUrl::eKM1 || type == CTransferUrl::eKM2 || type == CTransferUrl::eKMP;
}

// QUrl's error text quotes the whole source URL, user and password included;
// only the part before it is fit for a log line.
QString transferUrlErrorReason(const QUrl &url)
{
    QString reason = url.errorString();
    const int source = reason.indexOf(QLatin1String("; source was"));
    if (source >= 0)
        reason.truncate(source);
    return reason;
}

} // namespace

// The type is taken as given and the scheme is not examined, so the URL has to carry its network
// scheme already; a "km2" in it would stay there.
CTransferUrl::CTransferUrl(const QUrl &url, TLogicalProtocolType type)
    : m_Type(type)
    , m_Url(url)
{
}

CTransferUrl::CTransferUrl(int logicalProtocol, const QString &url)
{
    setEncodedUrl(url.toUtf8());
    // Set after setEncodedUrl(), which derives a type from the scheme and would overwrite this
    // one. The number is not checked; getLogicalProtocol() has a fallback for unknown ones.
    m_Type = TLogicalProtocolType(logicalProtocol);
}

CTransferUrl &CTransferUrl::operator=(const CTransferUrl &other)
{
    if (*this != other) {
        m_Url = other.m_Url;
        m_Type = other.m_Type;
    }
    return *this;
}

CTransferUrl::~CTransferUrl() = default;

void CTransferUrl::extractLogicalProtocol()
{
    // A scheme that matches nothing below, such as "ftp", ends with this value.
    m_Type = eNoProtocol;
    const QString scheme = m_Url.scheme().toLower();
    struct Mapping
    {
        const char *logical;
        TLogicalProtocolType type;
        const char *network;
    };
    static const Mapping mappings[] = {
        {"dav", eDAV, "http"},
        {"davs", eDAV, "https"},
        {"km2", eKM2, "http"},
        {"km2s", eKM2, "https"},
        {"kmp", eKMP, "http"},
        {"kmps", eKMP, "https"},
    };
    for (const Mapping &mapping : mappings) {
        if (scheme == QLatin1String(mapping.logical)) {
            m_Type = mapping.type;
            // Rewriting the scheme drops the logical name: "km2s" becomes eKM2 with "https". A
            // second run on the same URL would find plain "https" and set eKM1, so call this only
            // right after a new scheme has come in.
            m_Url.setScheme(QLatin1String(mapping.network));
            return;
        }
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        m_Type = eKM1;
}

QString CTransferUrl::getLogicalProtocol() const
{
    const bool secure = m_Url.scheme() == QLatin1String("https");
    switch (m_Type) {
    case eKM2:
        return secure ? QStringLiteral("km2s") : QStringLiteral("km2");
    case eDAV:
        return secure ? QStringLiteral("davs") : QStringLiteral("dav");
    case eKMP:
        return secure ? QStringLiteral("kmps") : QStringLiteral("kmp");
    case eKM1:
    case eNoProtocol:
        return QStringLiteral("http");
    }
    // Reached by a type without a case, such as an arbitrary number cast in the constructor from
    // int.
    kmPrintAssert("known logical protocol type", __FILE__, __LINE__, nullptr);
    return QStringLiteral("http");
}

bool CTransferUrl::isSupportedProtocol(const QString &scheme)
{
    // km2s and kmps are not in the list: callers check the network scheme
    // of a parsed URL or the plain name of a server kind.
    static const char *const supported[] = {"dav", "davs", "km2", "kmp", "http", "https"};
    const QString s = scheme.toLower();
    for (const char *name : supported) {
        if (s == QLatin1String(name))
            return true;
    }
    return false;
}

// Takes the text as unescaped: a password "%41" is stored as these three characters, while
// setEncodedUrl() reads it as "A" when QUrl accepts the text.
void CTransferUrl::setUrl(const QString &url)
{
    parseUrl(url);
    extractLogicalProtocol();
}

void CTransferUrl::setUrl(const QUrl &url)
{
    m_Url = url;
    extractLogicalProtocol();
}

void CTransferUrl::setEncodedUrl(const QByteArray &url)
{
    // Bytes from the first NUL on are dropped; the size bounds the search when the array holds
    // none.
    const QString text = QString::fromUtf8(url.constData(), int(qstrnlen(url.constData(), uint(url.size()))));
    const QUrl parsed(text, QUrl::TolerantMode);
    if (parsed.isValid())
        m_Url = parsed;
    else
        parseUrl(text);
    extractLogicalProtocol();
}

CTransferUrl CTransferUrl::fromEncoded(const QByteArray &encoded)
{
    CTransferUrl url;
    url.setEncodedUrl(encoded);
    return url;
}

void CTransferUrl::parseUrl(const QString &url)
{
    // A bracketed IPv6 host or a host without "@", ":" and "/"; the password
    // may hold ":" and "/" (access keys do), but no "@".
    static const QRegularExpression pattern(QStringLiteral(
        "^([^:]+)://(?:([^:]*)(?::([^@]*))?@)?((?:(?:\\[[^\\]]+\\])|(?:[^@:/]+)))(?::([0-9]+))?(/.*)?$"));
    // Cleared before anything can fail, so a text that does not match leaves an empty URL and not
    // the previous one.
    m_Url.clear();
    if (url.isEmpty())
        return;
    const QRegularExpressionMatch match = pattern.match(url);
    if (!match.hasMatch()) {
        kmPrintAssert("url matches the URL pattern", __FILE__, __LINE__, nullptr);
        return;
    }
    m_Url.setScheme(match.captured(1));
    m_Url.setUserName(match.captured(2), QUrl::DecodedMode);
    m_Url.setPassword(match.captured(3), QUrl::DecodedMode);
    m_Url.setHost(match.captured(4), QUrl::DecodedMode);
    const QString portText = match.captured(5);
    if (!portText.isEmpty()) {
        bool ok = false;
        // Port 0 counts as no port and leaves QUrl's -1 in place. Digits too large for an unsigned
        // int fail the conversion, which asserts and also leaves the port unset.
        const uint port = portText.toUInt(&ok);
        if (!ok)
            kmPrintAssert("port is a number", __FILE__, __LINE__, nullptr);
        else if (port != 0)
            m_Url.setPort(port > 0xFFFFu ? 0x10000 : int(port));
    }
    m_Url.setPath(match.captured(6), QUrl::DecodedMode);
    if (!m_Url.isValid())
        kmPrintAssert("m_Url.isValid()", __FILE__, __LINE__, nullptr);
}

void CTransferUrl::setScheme(const QString &scheme)
{
    m_Url.setScheme(scheme);
    extractLogicalProtocol();
}

void CTransferUrl::setScheme(const QString &scheme, TLogicalProtocolType type)
{
    setScheme(scheme);
    // Has to follow the call above, which derives its own type: "https" alone would give eKM1 even
    // when the caller means eKMP.
    m_Type = type;
}

void CTransferUrl::setHost(const QString &host)
{
    m_Url.setHost(host, QUrl::DecodedMode);
}

QString CTransferUrl::getHost() const
{
    return m_Url.host(QUrl::FullyDecoded);
}

void CTransferUrl::setUserName(const QString &userName)
{
    m_Url.setUserName(userName, QUrl::DecodedMode);
}

QString CTransferUrl::getUserName() const
{
    return m_Url.userName(QUrl::FullyDecoded);
}

void CTransferUrl::setPassword(const QString &password)
{
    // DecodedMode takes "%" literally, so a password that contains "%2F" keeps these three
    // characters, and getPassword() returns them unchanged.
    m_Url.setPassword(password, QUrl::DecodedMode);
}

QString CTransferUrl::getPassword() const
{
    return m_Url.password(QUrl::FullyDecoded);
}

void CTransferUrl::setAuthority(const QString &authority)
{
    // Unlike the setters for single parts, this one reads percent escapes: "a%40b@host" gives the
    // user "a@b". It replaces user info, host and port together.
    m_Url.setAuthority(authority, QUrl::TolerantMode);
}

QString CTransferUrl::getAuthority() const
{
    return m_Url.authority(QUrl::PrettyDecoded);
}

void CTransferUrl::setUserInfo(const QString &userInfo)
{
    m_Url.setUserInfo(userInfo, QUrl::TolerantMode);
}

QString CTransferUrl::getUserInfo() const
{
    return m_Url.userInfo(QUrl::PrettyDecoded);
}

void CTransferUrl::setPort(int port)
{
    m_Url.setPort(port);
}

void CTransferUrl::setPath(const CTransferPath &path)
{
    m_Url.setPath(path.toString(), QUrl::DecodedMode);
}

void CTransferUrl::setPath(const QString &path)
{
    m_Url.setPath(path, QUrl::DecodedMode);
}

CTransferPath CTransferUrl::getPath() const
{
    // The path is decoded before it is split, so an escaped "%2F" counts as a separator between
    // components here.
    return CTransferPath(m_Url.path(QUrl::FullyDecoded));
}

QPair<QString, QString> CTransferUrl::getQueryItem(const QString &key) const
{
    if (key.isEmpty()) {
        kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
        return QPair<QString, QString>();
    }
    const QUrlQuery query(m_Url);
    // The key is returned only for an item that exists, which lets a caller tell an item with an
    // empty value from a missing one.
    if (!query.hasQueryItem(key))
        return QPair<QString, QString>();
    return qMakePair(key, query.queryItemValue(key, QUrl::PrettyDecoded));
}

void CTransferUrl::setQueryItem(const QString &key, const QString &value)
{
    if (key.isEmpty()) {
        kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (value.isEmpty()) {
        kmPrintAssert("!value.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    QUrlQuery query(m_Url);
    // Removing first keeps the key unique and moves it to the end: setting SeekPos to 5 in
    // "a=1&SeekPos=3&b=2" gives "a=1&b=2&SeekPos=5".
    query.removeAllQueryItems(key);
    query.addQueryItem(key, value);
    m_Url.setQuery(query);
}

void CTransferUrl::resetQueryItems()
{
    // A null string unsets the query. An empty but non-null one would leave a lone "?", which
    // asString() writes out.
    m_Url.setQuery(QString());
}

void CTransferUrl::setRestoreID(long long restoreID)
{
    if (restoreID < 0) {
        kmPrintAssert("(restoreID >= 0)", __FILE__, __LINE__, nullptr);
        return;
    }
    // Other types are skipped without an assert, so callers may set the id without looking at the
    // protocol. An id of 0 is written as well and reads back like a missing one.
    if (!transferUrlTakesRestoreID(m_Type))
        return;
    setQueryItem(transferUrlRestoreKey(), QString::number(restoreID));
}

long long CTransferUrl::getRestoreID() const
{
    const QPair<QString, QString> item = getQueryItem(transferUrlRestoreKey());
    // Leaving before the type check keeps a WebDAV URL without the item from asserting. An item
    // with an empty value has its key set, goes on and fails as a number below.
    if (item.first.isEmpty() && item.second.isEmpty())
        return 0;
    if (!transferUrlTakesRestoreID(m_Type)) {
        kmPrintAssert("restore id on a Host Server URL", __FILE__, __LINE__, nullptr);
        return 0;
    }
    bool ok = false;
    const long long restoreID = item.second.toLongLong(&ok);
    if (!ok || restoreID < 0) {
        kmPrintAssert("restore id is a non-negative number", __FILE__, __LINE__, nullptr);
        return 0;
    }
    return restoreID;
}

void CTransferUrl::removeRestoreID()
{
    QUrlQuery query(m_Url);
    query.removeAllQueryItems(transferUrlRestoreKey());
    m_Url.setQuery(query);
}

void CTransferUrl::setSeekPos(unsigned long long seekPos)
{
    // Where setRestoreID() skips other URLs quietly, this treats them as a caller's error and
    // leaves the query as it was.
    if (!transferUrlIsHostServer(m_Type)) {
        kmPrintAssert("seek position on a Host Server URL", __FILE__, __LINE__, nullptr);
        return;
    }
    setQueryItem(transferUrlSeekPosKey(), QString::number(seekPos));
}

unsigned long long CTransferUrl::getSeekPos() const
{
    const QPair<QString, QString> item = getQueryItem(transferUrlSeekPosKey());
    if (item.first.isEmpty() && item.second.isEmpty())
        return 0;
    bool ok = false;
    const unsigned long long value = item.second.toULongLong(&ok);
    // The type matters only once the item is there. The result 0 stands for a missing item, an
    // unreadable one and a stored 0 alike.
    if (!transferUrlIsHostServer(m_Type) || !ok) {
        kmPrintAssert("seek position is a number on a Host Server URL", __FILE__, __LINE__, nullptr);
        return 0;
    }
    return value;
}

void CTransferUrl::removeSeekPos()
{
    QUrlQuery query(m_Url);
    query.removeAllQueryItems(transferUrlSeekPosKey());
    m_Url.setQuery(query);
}

void CTransferUrl::setMaximumLength(unsigned long long length)
{
    if (!transferUrlIsHostServer(m_Type)) {
        kmPrintAssert("maximum length on a Host Server URL", __FILE__, __LINE__, nullptr);
        return;
    }
    setQueryItem(transferUrlMaximumLengthKey(), QString::number(length));
}

unsigned long long CTransferUrl::getMaximumLength() const
{
    const QPair<QString, QString> item = getQueryItem(transferUrlMaximumLengthKey());
    if (item.first.isEmpty() && item.second.isEmpty())
        return 0;
    bool ok = false;
    // A negative number or one above 18446744073709551615 fails the conversion and is reported in
    // the same way as a wrong type.
    const unsigned long long value = item.second.toULongLong(&ok);
    if (!transferUrlIsHostServer(m_Type) || !ok) {
        kmPrintAssert("maximum length is a number on a Host Server URL", __FILE__, __LINE__, nullptr);
        return 0;
    }
    return value;
}

void CTransferUrl::setHVID(const QString &id)
{
    // An empty id asks for a new token made of "tt" and a cookie, so the empty value that
    // setQueryItem() refuses cannot reach it.
    setQueryItem(transferUrlHVIDKey(), id.isEmpty() ? QStringLiteral("tt%1").arg(mkRandomCookie()) : id);
}

QString CTransferUrl::getHVID() const
{
    if (!transferUrlIsHostServer(m_Type)) {
        kmPrintAssert("request token on a Host Server URL", __FILE__, __LINE__, nullptr);
        return QString();
    }
    return getQueryItem(transferUrlHVIDKey()).second;
}

QString CTransferUrl::mkRandomCookie()
{
    // The process's first time makes cookies of two runs differ even when
    // the random generator repeats; a function-static is initialised once,
    // thread-safely.
    static const qint64 constRandVal = CClock::instance()->currentMSecsSinceEpoch();
    // The cast to quint32 keeps the random offset between 0 and 4294967295, so the sum does not
    // fall below the current time.
    const qint64 randVal = CClock::instance()->currentMSecsSinceEpoch() + qint64(quint32(CSAES::aes_get_rand()));
    // The two can meet when the time has not moved since the first call and the random number is
    // 0. The cookie is still built after the assert.
    if (constRandVal == randVal)
        kmPrintAssert("constRandVal != randVal", __FILE__, __LINE__, nullptr);
    QString cookie = QStringLiteral("%1%2").arg(randVal).arg(constRandVal);
    // Two 13-digit millisecond counts make 26 characters, below the limit. The random offset is at
    // most about 50 days, too little to add a digit to present times.
    if (cookie.size() > 30) {
        kmPrintAssert("cookie.size() <= 30", __FILE__, __LINE__, nullptr);
        cookie.truncate(30);
    }
    return cookie;
}

QString CTransferUrl::asString(UrlComponents components, bool logicalProtocol, IsEncoded isEncoded) const
{
    const bool decoded = isEncoded == Unencoded;
    const QUrl::ComponentFormattingOptions format = decoded ? QUrl::FullyDecoded : QUrl::FullyEncoded;
    QString result;

    const QString scheme = m_Url.scheme();
    if (components.testFlag(Scheme) && !scheme.isEmpty())
        result.append(QStringLiteral("%1://").arg(logicalProtocol ? getLogicalProtocol() : scheme));

    bool userPresent = false;
    // Asking for the password alone brings the name too; otherwise the text would read back with
    // an empty user.
    if ((components & (UserName | Password)) && !m_Url.userName(QUrl::FullyDecoded).isEmpty()) {
        result.append(m_Url.userName(format));
        userPresent = true;
    }
    // Fetched decoded in either case, as the escaping is done below and must not be applied twice.
    const QString password = m_Url.password(QUrl::FullyDecoded);
    if (components.testFlag(Password) && !password.isEmpty()) {
        if (!logicalProtocol && !decoded && m_Url.userName(QUrl::FullyDecoded).isEmpty())
            kmPrintAssert("logicalProtocol || decoded || !userName.isEmpty()", __FILE__, __LINE__, nullptr);
        result.append(QLatin1Char(':'));
        // Access keys may hold any character: everything but the unreserved
        // set is escaped, so the text reads back whole.
        result.append(decoded ? password : QString::fromLatin1(password.toUtf8().toPercentEncoding()));
        userPresent = true;
    }

    bool hostWritten = false;
    const QString host = m_Url.host(QUrl::FullyDecoded);
    if (components.testFlag(Host) && !host.isEmpty()) {
        if (userPresent)
            result.append(QLatin1Char('@'));
        const QString hostText = m_Url.host(decoded ? QUrl::FullyDecoded : QUrl::FullyEncoded);
        // QUrl::host() returns an IPv6 address without its brackets. They have to come back, or
        // the colons of "::1" could not be told from the one before a port: "[::1]:8080".
        if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
            result.append(QStringLiteral("[%1]").arg(hostText));
        else
            result.append(hostText);
        hostWritten = true;
        if (components.testFlag(Port) && m_Url.port() != -1)
            result.append(QStringLiteral(":%1").arg(m_Url.port()));
    }
    // A port has a meaning only behind a host, so without one it is reported and left out of the
    // text.
    if (components.testFlag(Port) && !hostWritten && m_Url.port() != -1) {
        KM_WARNING << "requested Port without Host, Port will be ignored ...";
        kmPrintAssert("Port only with Host", __FILE__, __LINE__, nullptr);
    }

    if (components.testFlag(Path) && !m_Url.path(QUrl::FullyDecoded).isEmpty()) {
        const QString path = m_Url.path(format);
        // Without this slash a relative path would run into the host: "h" and "x" would give "hx".
        if (!path.startsWith(QLatin1Char('/')))
            result.append(QLatin1Char('/'));
        result.append(path);
    }
    // QUrl hands out query and fragment without their separators, so a
    // leading "?" or "#" is data: the separator is always written, or the
    // text would read back with one character less.
    if (components.testFlag(Query) && m_Url.hasQuery()) {
        result.append(QLatin1Char('?'));
        result.append(m_Url.query(format));
    }
    if (components.testFlag(Fragment) && m_Url.hasFragment()) {
        const QString fragment = m_Url.fragment(format);
        // A lone "#" is dropped here, whereas a lone "?" is kept above.
        if (!fragment.isEmpty()) {
            result.append(QLatin1Char('#'));
            result.append(fragment);
        }
    }
    return result;
}

QString CTransferUrl::toLogicalProtocolString(UrlComponents components) const
{
    return asString(components, true, Encoded);
}

QString CTransferUrl::toString(const QUrl &url, QUrl::FormattingOptions options)
{
    QString text = url.toString(options);
    if (options.testFlag(QUrl::RemoveScheme) && text.startsWith(QLatin1String("//")))
        text.remove(0, 2);
    return text;
}

QString CTransferUrl::toString(QUrl::FormattingOptions options) const
{
    return toString(m_Url, options);
}

QString CTransferUrl::toLogString() const
{
    // User info, query and fragment are left out, which keeps the password and the request token
    // out of log lines.
    return asString(Scheme | Host | Port | Path, true, Unencoded);
}

bool CTransferUrl::isValid() const
{
    return isValid(m_Url);
}

bool CTransferUrl::isValid(UrlComponents components) const
{
    if (!isValid(m_Url))
        return false;
    if (components.testFlag(UserName) && m_Url.userName(QUrl::FullyDecoded).isEmpty())
        return false;
    if (components.testFlag(Password) && m_Url.password(QUrl::FullyDecoded).isEmpty())
        return false;
    if (components.testFlag(Host) && m_Url.host(QUrl::FullyDecoded).isEmpty())
        return false;
    // Only a port written in the URL counts; the default port of the scheme is not filled in, and
    // port() gives -1.
    if (components.testFlag(Port) && m_Url.port() < 0)
        return false;
    if (components.testFlag(Scheme) && m_Url.scheme().isEmpty())
        return false;
    if (components.testFlag(Path) && m_Url.path(QUrl::FullyDecoded).isEmpty())
        return false;
    if (components.testFlag(Query) && !m_Url.hasQuery())
        return false;
    if (components.testFlag(Fragment) && !m_Url.hasFragment())
        return false;
    return true;
}

bool CTransferUrl::isValid(const QUrl &url)
{
    if (url.isValid())
        return true;
    // QUrl calls an empty URL invalid as well; that case returns false without a log line.
    if (url.isEmpty())
        return false;
    KM_WARNING << QStringLiteral("Invalid URL: %1 - Reason: %2")
                      .arg(url.toString(QUrl::RemoveUserInfo), transferUrlErrorReason(url));
    return false;
}

bool CTransferUrl::equals(const CTransferUrl &other, UrlComponents components) const
{
    const QUrl &a = m_Url;
    const QUrl &b = other.m_Url;
    if (components.testFlag(UserName) && a.userName(QUrl::FullyDecoded) != b.userName(QUrl::FullyDecoded))
        return false;
    if (components.testFlag(Password) && a.password(QUrl::FullyDecoded) != b.password(QUrl::FullyDecoded))
        return false;
    if (components.testFlag(Host) && a.host(QUrl::FullyDecoded) != b.host(QUrl::FullyDecoded))
        return false;
    // A written 443 and an unset port differ, even where both would reach the same port.
    if (components.testFlag(Port) && a.port() != b.port())
        return false;
    if (components.testFlag(Scheme) && a.scheme() != b.scheme())
        return false;
    if (components.testFlag(Path) && a.path(QUrl::FullyDecoded) != b.path(QUrl::FullyDecoded))
        return false;
    if (components.testFlag(Query) && a.query(QUrl::PrettyDecoded) != b.query(QUrl::PrettyDecoded))
        return false;
    if (components.testFlag(Fragment) && a.fragment(QUrl::PrettyDecoded) != b.fragment(QUrl::PrettyDecoded))
        return false;
    return true;
}

bool CTransferUrl::operator==(const CTransferUrl &other) const
{
    // Two empty URLs are equal whatever their types are; the type counts only once both hold
    // something.
    if (isEmpty() || other.isEmpty())
        return isEmpty() == other.isEmpty();
    if (m_Type != other.m_Type)
        return false;
    const UrlComponents all(0xFF);
    return toLogicalProtocolString(all) == other.toLogicalProtocolString(all);
}

bool CTransferUrl::operator<(const CTransferUrl &other) const
{
    // Settled first, so that two URLs which operator== calls equal are never ordered, as sorted
    // containers require. Two empty URLs of different types would otherwise be ordered by type.
    if (*this == other)
        return false;
    if (m_Type == other.m_Type)
        return m_Url < other.m_Url;
    return m_Type < other.m_Type;
}

CTransferUrl CTransferUrl::getServerUrlFromSpaceUrl(const CTransferUrl &spaceUrl)
{
    switch (spaceUrl.m_Type) {
    case eDAV: {
        CTransferUrl server(spaceUrl);
        server.setPath(spaceUrl.getPath().parent());
        return server;
    }
    case eKM2:
    case eKMP: {
        QUrl server;
        server.setScheme(spaceUrl.m_Url.scheme());
        server.setHost(spaceUrl.m_Url.host(QUrl::FullyDecoded), QUrl::DecodedMode);
        server.setPort(spaceUrl.m_Url.port());
        return CTransferUrl(server, spaceUrl.m_Type);
    }
    default:
        // Other types, eKM1 among them, come back unchanged, with path and user info still in
        // place.
        KM_CRITICAL << "unsupported";
        return spaceUrl;
    }
}

// Moves a Space URL to another server. For WebDAV the server URL is the base, user info included,
// and only the folder name comes from the Space. For other types the Space URL is the base and
// only host and port are replaced. If either URL is empty, so is the result.
CTransferUrl CTransferUrl::setSpaceUrlFromServerUrl(const CTransferUrl &spaceUrl, const CTransferUrl &serverUrl)
{
    if (spaceUrl.isEmpty() || serverUrl.isEmpty())
        return CTransferUrl();
    if (spaceUrl.m_Type == eDAV) {
        // "davs://new/base" + "Docs" of "davs://old/base/Docs/". The server's
        // path is a folder even when written without its trailing "/",
        // otherwise the text join would give "/baseDocs/".
        CTransferUrl result(serverUrl);
        CTransferPath path = serverUrl.getPath();
        if (!path.isEmpty())
            path.setIsDir(true);
        path.appendDir(spaceUrl.getPath().last());
        result.setPath(path);
        return result;
    }
    CTransferUrl result(spaceUrl);
    result.setHost(serverUrl.getHost());
    result.setPort(serverUrl.getPort());
    return result;
}

QByteArray CTransferUrl::toLocalEncrypted(const CTransferUrl &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!url.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray encrypted;
    CLocalCrypter crypter(key);
    // The type is not stored beside the text, so the logical scheme has to be in it for
    // fromLocalEncrypted() to recover the type. The escaped form brings a password with "/" or "@"
    // back whole.
    const bool ok = crypter.encrypt(
        &CApplicationState::isRunning, url.toLogicalProtocolString(UrlComponents(0xFF)).toUtf8(), encrypted);
    if (!ok || encrypted.isEmpty()) {
        kmPrintAssert("ok && !encrypted.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    return encrypted;
}

CTransferUrl CTransferUrl::fromLocalEncrypted(const QByteArray &data, const QString &key)
{
    if (data.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!data.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    QByteArray plain;
    CLocalCrypter crypter(key);
    const bool ok = crypter.decrypt(&CApplicationState::isRunning, data, plain);
    const CTransferUrl url = ok ? fromEncoded(plain) : CTransferUrl();
    // A decrypted text that parses to an empty URL counts as a failure too. Callers see both cases
    // as an empty URL.
    if (!ok || url.isEmpty()) {
        kmPrintAssert("ok && !url.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    return url;
}

CTransferUrl CTransferUrl::mkUpdateUrl(const QString &versionNumber, const QString &language,
    const QString &platform, const QString &distributor, unsigned int number)
{
    KM_ASSERT(!versionNumber.isEmpty() && !language.isEmpty() && !platform.isEmpty() && !distributor.isEmpty());
    const auto &updateProgramUrl = CDBHooks::get().updateProgramUrl;
    // The hook may be unset; the URL then starts empty and holds nothing but the query items added
    // below.
    CTransferUrl url = updateProgramUrl ? updateProgramUrl() : CTransferUrl();
    url.setQueryItem(QStringLiteral("uv"), versionNumber);
    url.setQueryItem(QStringLiteral("ul"), language);
    url.setQueryItem(QStringLiteral("uo"), platform);
    url.setQueryItem(QStringLiteral("ud"), distributor);
    // The number 0 leaves "dev" out altogether instead of sending "dev=0".
    if (number != 0)
        url.setQueryItem(QStringLiteral("dev"), QString::number(number));
    return url;
}

CTransferUrl CTransferUrl::mkLogFilesUrl()
{
    const auto &logUploadUrl = CDBHooks::get().logUploadUrl;
    // Without the hook the result is empty, so callers have to test for that before they use it.
    return logUploadUrl ? logUploadUrl() : CTransferUrl();
}

QDebug operator<<(QDebug debug, const CTransferUrl &url)
{
    QDebugStateSaver saver(debug);
    // The URL is printed with its network scheme, so the number behind it is what tells a "km2s"
    // URL from a "kmps" one. User and password are removed, but the query stays visible.
    debug.nospace().noquote() << "CTransferUrl(\"" << url.getUrl().toString(QUrl::RemoveUserInfo) << "\" , "
                              << int(url.logicalProtocol()) << ")";
    return debug;
}
