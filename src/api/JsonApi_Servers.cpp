// The JSON functions on the storage servers on which new Spaces can be made:
// listing them, adding one, changing a server's address and removing one.
// A new or changed address is stored only after a server test passed with
// it (a WebDAV compatibility test or a Host Server ping); the function
// answers when the test has finished or its deadline passed, without
// blocking the main thread. Everything the caller sends is checked before
// any test: the type and its setting, the name, the URL and the folder.
// The records live in the space manager; this file only decides and
// answers. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "api/FileView.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "platform/qhttp/QHttpResponse.h"
#include "transfer/ServerTest.h"

namespace {

const QLatin1String kServersTypeWebDav("WebDAV");
const QLatin1String kServersTypeKmps("KMPS");

QString serversTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// Main thread only, like the handlers.
CJsonApi::ServerTestHook &serversTestHook()
{
    static CJsonApi::ServerTestHook hook;
    return hook;
}

void serversStartTest(CServerTest *test, const CTransferUrl &url)
{
    if (const CJsonApi::ServerTestHook &hook = serversTestHook()) {
        hook(test, url);
        return;
    }
    test->startTest(url, false);
}

// The refusal of a type whose creation the settings switch off; empty when
// the type may be used (an unknown type is refused elsewhere).
QString serversTypeDisabled(const QString &type)
{
    CSettings *settings = CKernel::sSettings();
    if (type == kServersTypeKmps && settings && !settings->getSettingAsBool(CSetting::ENABLE_KMPS))
        return serversTr("Creating KMPS servers is disabled");
    if (type == kServersTypeWebDav && settings && !settings->getSettingAsBool(CSetting::ENABLE_WEBDAV))
        return serversTr("Creating WebDAV servers is disabled");
    return QString();
}

// The caller's URL text as a URL of `kind`: it must parse strictly, name a
// host and use one of the kind's own schemes. Checked before the URL
// parser of the transfer layer sees it, which takes malformed text for a
// programming error. No query or fragment: a server address has none.
bool serversParseUrl(const QString &text, CTransferUrl::TLogicalProtocolType kind, CTransferUrl *url)
{
    if (text.isEmpty())
        return false;
    const QUrl checked(text, QUrl::StrictMode);
    if (!checked.isValid() || checked.host().isEmpty() || checked.hasQuery() || checked.hasFragment())
        return false;
    const QString scheme = checked.scheme().toLower();
    const bool fits = kind == CTransferUrl::eDAV
        ? scheme == QLatin1String("dav") || scheme == QLatin1String("davs")
        : scheme == QLatin1String("kmp") || scheme == QLatin1String("kmps");
    if (!fits)
        return false;
    url->setUrl(text);
    return url->isValid() && url->logicalProtocol() == kind && !url->getHost().isEmpty();
}

// A folder below the server URL's path: relative, without "." or ".."
// components, so that the Spaces cannot land above the folder the user
// named. Empty means the URL's own folder.
bool serversIsSafeFolder(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

void CJsonApi::setServerTestForTesting(ServerTestHook hook)
{
    serversTestHook() = std::move(hook);
}

Cont<CTransferUrl> CJsonApi::createAndTestTransferURL(
    QString urlText, QString type, QString userName, QString password, QString path)
{
    // The type first: the URL's schemes and the path handling follow from it.
    CTransferUrl::TLogicalProtocolType kind = CTransferUrl::eNoProtocol;
    if (type == kServersTypeWebDav)
        kind = CTransferUrl::eDAV;
    else if (type == kServersTypeKmps)
        kind = CTransferUrl::eKMP;
    else
        return jsonErrorCont<CTransferUrl>(
            AE_InvalidParameter, serversTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("type"), type));

    // The URL is not echoed: it may hold credentials.
    CTransferUrl url;
    if (!serversParseUrl(urlText, kind, &url))
        return jsonErrorCont<CTransferUrl>(
            AE_InvalidParameter, serversTr("Invalid Parameter: '%1'").arg(QStringLiteral("url")));
    if (kind == CTransferUrl::eDAV) {
        if (!serversIsSafeFolder(path))
            return jsonErrorCont<CTransferUrl>(
                AE_InvalidParameter, serversTr("Invalid Parameter: '%1'").arg(QStringLiteral("path")));
        CTransferPath folder = url.getPath();
        folder.appendDir(CTransferPath(QLatin1Char('/') + path));
        url.setPath(folder);
    }
    url.setUserName(userName);
    url.setPassword(password);

    // The test is a child of the wait's holder: it goes with the holder when
    // the chain has its outcome, when the deadline passes and when the
    // request goes, and a late signal then reaches no one.
    const QPointer<CJsonApi> self(this);
    const std::function<Cont<CTransferUrl>(QObject *)> makeWait = [self, url](QObject *holder) {
        CServerTest *test = new CServerTest(holder);
        const Cont<Unit> finished = waitForQObjectSignal0c(
            test, &CServerTest::testFinished, [test, url] { serversStartTest(test, url); }, holder);
        return finished >> [self, test, url] {
            if (CLifeGuard::isGone(self.data()))
                return Cont<CTransferUrl>(nullptr, [](Cont<CTransferUrl>::Callback) {});
            return self->serverTestedStep(int(test->m_Status), test->m_ResultText, url);
        };
    };
    const std::function<Cont<CTransferUrl>()> atDeadline = [self] {
        KM_WARNING << "Failed to test a server. Reason: \"deadline\"";
        if (CLifeGuard::isGone(self.data()))
            return Cont<CTransferUrl>(nullptr, [](Cont<CTransferUrl>::Callback) {});
        return self->jsonErrorCont<CTransferUrl>(AE_UnknownError, serversTr("The server did not answer in time."));
    };
    return waitWithDeadline<CTransferUrl>(response(), signalWaitDeadlineMs(SW_ServerTest), makeWait, atDeadline);
}

QVariant CJsonApi::getServers()
{
    CSpaceManager *manager = sSpaceManager();
    QVariantList list;
    if (manager) {
        const QList<quint32> ids = manager->getServerIds(false);
        list.reserve(ids.size());
        for (const quint32 id : ids)
            list << serverToVariant(id);
    }
    return list;
}

QVariant CJsonApi::getServerIds()
{
    CSpaceManager *manager = sSpaceManager();
    QVariantList list;
    if (manager) {
        const QList<quint32> ids = manager->getServerIds(false);
        list.reserve(ids.size());
        for (const quint32 id : ids)
            list << id;
    }
    return list;
}

QVariant CJsonApi::getServer_()
{
    return serverToVariant(getParameter<unsigned int>(QStringLiteral("id")).valueOr(0));
}

QVariant CJsonApi::getServerInfo()
{
    return QVariantMap {{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())}};
}

Cont<QVariant> CJsonApi::addServer()
{
    const QString url = getStringParameter(QStringLiteral("url")).valueOr(QString());
    const QString name = getStringParameter(QStringLiteral("name")).valueOr(QString());
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    const QString path = getStringParameter(QStringLiteral("path")).valueOr(QString());
    const QString type = getStringParameter(QStringLiteral("type")).valueOr(QString());

    if (type != kServersTypeWebDav && type != kServersTypeKmps)
        return jsonErrorCont<QVariant>(AE_InvalidParameter, serversTr("Invalid server type"));
    const QString disabled = serversTypeDisabled(type);
    if (!disabled.isEmpty())
        return jsonErrorCont<QVariant>(AE_UnknownError, disabled);
    if (name.isEmpty())
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, serversTr("Missing Parameter: '%1'").arg(QStringLiteral("name")));

    // Before the test: a taken name fails at once, whatever the server says.
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return jsonErrorCont<QVariant>(AE_InternalError, QString());
    if (manager->getServerByName(name))
        return jsonErrorCont<QVariant>(AE_UnknownError, serversTr("A server with this name already exists."));

    return createAndTestTransferURL(url, type, userName, password, path) >>= [this, name, type](CTransferUrl tested) {
        return addServerStep(name, type, tested);
    };
}

Cont<QVariant> CJsonApi::editServer()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const QString url = getStringParameter(QStringLiteral("url")).valueOr(QString());
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    const QString path = getStringParameter(QStringLiteral("path")).valueOr(QString());
    const QString type = getStringParameter(QStringLiteral("type")).valueOr(QString());

    CSpaceManager *manager = sSpaceManager();
    if (!manager || manager->getServerNameByID(id).isEmpty())
        return jsonErrorCont<QVariant>(AE_UnknownError, serversTr("Invalid server id"));
    // A changed address is a server of that type as much as a new one is.
    const QString disabled = serversTypeDisabled(type);
    if (!disabled.isEmpty())
        return jsonErrorCont<QVariant>(AE_UnknownError, disabled);

    return createAndTestTransferURL(url, type, userName, password, path) >>= [this, id](CTransferUrl tested) {
        return editServerStep(id, tested);
    };
}

QVariant CJsonApi::deleteServer()
{
    const COptional<unsigned int> id = getParameter<unsigned int>(QStringLiteral("id"));
    if (!id.isSet())
        return jsonError(AE_MissingParameter, QString());
    CSpaceManager *manager = sSpaceManager();
    CUserManager *users = sUserManager();
    if (!manager || !users)
        return jsonError(AE_InternalError, QString());
    return boolToVariant(manager->deleteServer(*id, users->getSelf().getAddressID()));
}
