#include "api/WebGui.h"

#include <QFile>
#include <QResource>
#include <QStringList>
#include <QUrl>

#include "api/WebSocketServer.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void kmInitWebGuiResources()
{
    Q_INIT_RESOURCE(kavrimond_webgui);
}

namespace {

const char kWebGuiStartPage[] = "webgui/dist/index.html";

QString &webGuiResourceRoot()
{
    static QString root = QStringLiteral(":/");
    return root;
}

// The request path with "." and ".." resolved; null when it climbs above
// its root, so that no path reaches a resource outside "webgui/dist".
QString webGuiNormalisedPath(const QString &path)
{
    QStringList kept;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (kept.isEmpty())
                return QString();
            kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    return QStringLiteral("/") + kept.join(QLatin1Char('/'));
}

// The host of a Host header as a Content-Security-Policy source wants it:
// without the port, an IPv6 address in brackets. Empty for anything that
// could break out of the header value or the source list.
QByteArray webGuiPolicyHost(const QByteArray &host)
{
    QByteArray name = host;
    if (name.startsWith('[')) {
        const int close = name.indexOf(']');
        name = close < 0 ? QByteArray() : name.left(close + 1);
    } else if (name.count(':') == 1) {
        name = name.left(name.indexOf(':'));
    }
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed)
            return QByteArray();
    }
    return name;
}

// Scripts, styles and pictures only from the agent itself, no inline code,
// no framing by any page; the page talks to its own origin and to the web
// socket beside it.
QByteArray webGuiContentSecurityPolicy(const QByteArray &hostHeader)
{
    QByteArray connect = "connect-src 'self'";
    const QByteArray host = webGuiPolicyHost(hostHeader);
    const int port = CWebSocketServer::getPort();
    if (!host.isEmpty() && port > 0 && port < 65536) {
        const QByteArray source = host + ':' + QByteArray::number(port);
        connect += " ws://" + source + " wss://" + source;
    }
    return "default-src 'self'; " + connect + "; frame-ancestors 'none'";
}

// The content of one file of the GUI. A built-in resource stored as it is
// is answered from the program's own memory (no file engine, no copy).
bool webGuiReadResource(const QString &path, QByteArray *content)
{
    if (path.startsWith(QLatin1Char(':'))) {
        const QResource resource(path);
        // A folder has no data.
        if (!resource.isValid() || !resource.data())
            return false;
        if (resource.compressionAlgorithm() == QResource::NoCompression)
            *content = QByteArray::fromRawData(reinterpret_cast<const char *>(resource.data()), int(resource.size()));
        else
            *content = resource.uncompressedData();
        return true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return true;
}

} // namespace

CWebGui::CWebGui(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CHttpResponse(request, response, api)
{
    const QString path = request->url().path(QUrl::FullyDecoded);
    bool sent = false;
    if (path == QLatin1String("/favicon.ico")) {
        sent = qrc(QStringLiteral("images/icons/icns/favicon.ico"))
               || qrc(QStringLiteral("images/icons/icns/kavrimond_app_icon.ico"));
    } else if (path.startsWith(QLatin1String("/inbox-login/")) || path.startsWith(QLatin1String("/inbox-data/"))) {
        sent = qrc(QStringLiteral("webgui/dist/noheader.html"));
    } else if (path.isEmpty() || path == QLatin1String("/")) {
        sent = qrc(QLatin1String(kWebGuiStartPage));
    } else {
        const QString normalised = webGuiNormalisedPath(path);
        if (!normalised.isNull() && normalised != QLatin1String("/"))
            sent = qrc(QStringLiteral("webgui/dist") + normalised);
    }
    if (!sent && !qrc(QLatin1String(kWebGuiStartPage)))
        generateReply(404, path.toUtf8() + " Not found");
}

CWebGui::~CWebGui() = default;

bool CWebGui::qrc(const QString &name)
{
    initResources();
    QByteArray content;
    if (!webGuiReadResource(resourceRoot() + name, &content))
        return false;
    setContentTypeByFileName(name.section(QLatin1Char('/'), -1));
    setContentLength(content);
    response()->addHeader("content-security-policy",
                          webGuiContentSecurityPolicy(request()->headers().value("host")));
    response()->addHeader("x-content-type-options", "nosniff");
    // No other site may frame the GUI or the inbox pages (clickjacking), also
    // in browsers that do not know frame-ancestors.
    response()->addHeader("x-frame-options", "DENY");
    response()->setStatusCode(200);
    response()->write(content);
    return true;
}

QString CWebGui::resourceRoot()
{
    return webGuiResourceRoot();
}

void CWebGui::setResourceRootForTesting(const QString &root)
{
    webGuiResourceRoot() = root.isEmpty() ? QStringLiteral(":/") : root;
}

void CWebGui::initResources()
{
    static const bool initialised = [] {
        kmInitWebGuiResources();
        return true;
    }();
    Q_UNUSED(initialised)
}
