/*
 * Builds, parses, rewrites and compares storage server URLs, each held as one text plus a number
 * for the kind of server. The number is normally derived from the scheme through
 * logicalProtocolOfScheme, while the setters for host, port and restore ID change the text alone.
 * Reads and edits parse the text into a temporary QUrl, and edits write it back fully encoded.
 * Component selection goes through asString, which also serves comparison and the log form. For
 * storage, the text makes a round trip through the local crypter, and an empty result stands for
 * failure.
 */
#include "transfer/TransferUrl.h"

#include <QStringList>
#include <QUrlQuery>

#include "core/Task.h"
#include "cryptography/LocalCrypter.h"
#include "kernel/Global.h"

// The text is kept exactly as given, with no parsing or validity check, unlike setEncodedUrl. The
// scheme is whatever precedes the first colon.
CTransferUrl CTransferUrl::fromEncoded(const QByteArray &encoded)
{
    const QString text = QString::fromUtf8(encoded);
    return CTransferUrl(logicalProtocolOfScheme(text.section(QLatin1Char(':'), 0, 0)), text);
}

// Only the text is encrypted, not the protocol number. fromLocalEncrypted derives the number from
// the scheme again, so a differing value set through setLogicalProtocol does not survive the round
// trip.
QByteArray CTransferUrl::toLocalEncrypted(const CTransferUrl &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!url.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray encrypted;
    CLocalCrypter crypter(key);
    const bool ok = crypter.encrypt(&CTask::isApplicationRunning, url.toString().toUtf8(), encrypted);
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
    const bool ok = crypter.decrypt(&CTask::isApplicationRunning, data, plain);
    const CTransferUrl url = ok ? fromEncoded(plain) : CTransferUrl();
    // A decryption that succeeds but yields no text counts as a failure too.
    if (!ok || url.isEmpty()) {
        kmPrintAssert("ok && !url.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    return url;
}

int CTransferUrl::logicalProtocolOfScheme(const QString &scheme)
{
    const QString s = scheme.toLower();
    if (s == QLatin1String("http") || s == QLatin1String("https"))
        return 0;
    if (s == QLatin1String("km2") || s == QLatin1String("km2s"))
        return 1;
    if (s == QLatin1String("dav") || s == QLatin1String("davs"))
        return 2;
    if (s == QLatin1String("kmp") || s == QLatin1String("kmps"))
        return 3;
    return -1;
}

bool CTransferUrl::isSupportedProtocol(const QString &scheme)
{
    static const char *const supported[] = {"dav", "davs", "km2", "kmp", "http", "https"};
    const QString s = scheme.toLower();
    for (const char *name : supported) {
        if (s == QLatin1String(name))
            return true;
    }
    return false;
}

// Text that does not parse clears the object: the URL becomes empty and the protocol -1, so no
// earlier value remains.
void CTransferUrl::setEncodedUrl(const QByteArray &url)
{
    const QUrl parsed = QUrl::fromEncoded(url, QUrl::TolerantMode);
    m_Url = parsed.isValid() ? parsed.toString(QUrl::FullyEncoded) : QString();
    m_LogicalProtocol = m_Url.isEmpty() ? -1 : logicalProtocolOfScheme(parsed.scheme());
}

QString CTransferUrl::toLogicalProtocolString(UrlComponents components) const
{
    return asString(components, true, Encoded);
}

QString CTransferUrl::asString(UrlComponents components, bool logicalScheme, IsEncoded encoded) const
{
    if (m_Url.isEmpty())
        return QString();
    QUrl url(m_Url, QUrl::StrictMode);
    QUrl out;
    if (components & UC_Scheme) {
        QString scheme = url.scheme();
        if (!logicalScheme)
            scheme = scheme.endsWith(QLatin1Char('s')) ? QStringLiteral("https") : QStringLiteral("http");
        out.setScheme(scheme);
    }
    // Components are copied in encoded form and set in strict mode, so an escape such as %2F stays
    // an escape and is neither decoded into a separator nor encoded twice.
    if (components & UC_User)
        out.setUserName(url.userName(QUrl::FullyEncoded), QUrl::StrictMode);
    if (components & UC_Password)
        out.setPassword(url.password(QUrl::FullyEncoded), QUrl::StrictMode);
    if (components & UC_Host)
        out.setHost(url.host());
    // A URL without a port gives -1, which leaves the port unset in the result as well.
    if (components & UC_Port)
        out.setPort(url.port());
    if (components & UC_Path)
        out.setPath(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
    if (components & UC_Query)
        out.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
    if (components & UC_Fragment)
        out.setFragment(url.fragment(QUrl::FullyEncoded), QUrl::StrictMode);
    // QUrl refuses FullyDecoded for a whole URL (it warns and decodes prettily).
    return encoded == Encoded ? out.toString(QUrl::FullyEncoded) : out.toString(QUrl::PrettyDecoded);
}

QString CTransferUrl::toLogString() const
{
    return asString(UC_Scheme | UC_Host | UC_Port | UC_Path, true, NotEncoded);
}

QString CTransferUrl::getUserName() const
{
    return QUrl(m_Url).userName();
}

QString CTransferUrl::getScheme() const
{
    return m_Url.isEmpty() ? QString() : QUrl(m_Url).scheme();
}

QString CTransferUrl::getHost() const
{
    return QUrl(m_Url).host();
}

int CTransferUrl::getPort() const
{
    return QUrl(m_Url).port();
}

void CTransferUrl::setHost(const QString &host)
{
    if (m_Url.isEmpty())
        return;
    QUrl url(m_Url);
    url.setHost(host);
    m_Url = url.toString(QUrl::FullyEncoded);
}

void CTransferUrl::setPort(int port)
{
    if (m_Url.isEmpty())
        return;
    QUrl url(m_Url);
    url.setPort(port);
    m_Url = url.toString(QUrl::FullyEncoded);
}

void CTransferUrl::setRestoreID(qint64 restoreID)
{
    if (m_Url.isEmpty())
        return;
    QUrl url(m_Url);
    QUrlQuery query(url);
    // Removing old entries first keeps a single restore item after repeated calls:
    // "?a=1&restore=5" with 7 becomes "?a=1&restore=7".
    query.removeAllQueryItems(QStringLiteral("restore"));
    query.addQueryItem(QStringLiteral("restore"), QString::number(restoreID));
    url.setQuery(query);
    m_Url = url.toString(QUrl::FullyEncoded);
}

// Differences in components that were not chosen are ignored, and two empty URLs compare equal.
bool CTransferUrl::equals(const CTransferUrl &other, UrlComponents components) const
{
    return asString(components, true, Encoded) == other.asString(components, true, Encoded);
}

CTransferUrl CTransferUrl::setSpaceUrlFromServerUrl(const CTransferUrl &spaceUrl, const CTransferUrl &serverUrl)
{
    if (spaceUrl.isEmpty() || serverUrl.isEmpty())
        return CTransferUrl();
    const QUrl space(spaceUrl.m_Url);
    QUrl result;
    if (serverUrl.logicalProtocol() == 2) {
        // "davs://new/base/" + "Docs" from "davs://old/base/Docs"
        result = QUrl(serverUrl.m_Url);
        // Skipping empty parts lets "/base/Docs/" yield "Docs" despite its trailing slash.
        const QStringList parts = space.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path = result.path();
        if (!path.endsWith(QLatin1Char('/')))
            path.append(QLatin1Char('/'));
        // A Space URL without a folder leaves just the server's path, ending in a slash.
        if (!parts.isEmpty())
            path.append(parts.last());
        result.setPath(path);
    } else {
        const QUrl server(serverUrl.m_Url);
        // Starting from the Space URL keeps its user, password, path and query. A server without
        // an explicit port also removes the Space's old one.
        result = space;
        result.setScheme(server.scheme());
        result.setHost(server.host());
        result.setPort(server.port());
    }
    CTransferUrl out;
    // Going through setEncodedUrl sets the protocol from the resulting scheme.
    out.setEncodedUrl(result.toEncoded());
    return out;
}
