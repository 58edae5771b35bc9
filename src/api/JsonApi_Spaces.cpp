// The JSON functions that create Spaces and list them: createSpace, the
// lists of Spaces and received invitations (getSpaces, getSpaceIds,
// getSpace, getSpaceList) and the counts of one Space (getSpaceStatistics).
// Each reads and checks its parameters, makes its call into the space
// manager or the registration client and builds the view. Main thread.
//
// A received invitation is listed like a Space under its ID with the top
// bit set: invitation 2 is 2147483650.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QSet>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/HostWork.h"
#include "core/PathValidator.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/Optional.h"
#include "misc/WorkThread.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpResponse.h"
#include "transfer/NetworkSettings.h"

namespace {

constexpr unsigned int kSpacesInvitationBit = 0x80000000u;

QString spacesTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

QString spacesInvalidParameter(const QString &key, const QString &value)
{
    return spacesTr("Invalid Parameter: '%1' = %2").arg(key, value);
}

// The key repository's first pass brings the keys of the user's Spaces, so
// a client that asks for "sync" gets a list made after it. The wait is
// bounded: at the deadline the list is answered as it stands.
Cont<Unit> spacesKeyRepositoryWait(CJsonApi *api, bool sync)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!sync || !regServer || !regServer->isRegRepoRunnable() || !regServer->isRegRepoEnabled()
        || regServer->isRegRepoWorkDone())
        return pure(Unit());
    const QPointer<CRegServer> sender(regServer);
    const std::function<Cont<Unit>(QObject *)> makeWait = [sender](QObject *receiverParent) {
        return Cont<Unit>(nullptr, [sender, receiverParent](Cont<Unit>::Callback callback) {
            QObject *receiver = new QObject(receiverParent);
            const QMetaObject::Connection connection = sender
                ? QObject::connect(sender.data(), &CRegServer::regRepoWorkDone, receiver,
                    [receiver, callback] {
                        receiver->deleteLater();
                        callback(Unit());
                    })
                : QMetaObject::Connection();
            if (!connection) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                delete receiver;
                callback(Unit());
                return;
            }
            // The pass runs on a task thread: it may have ended between the
            // first look and the connection.
            if (sender->isRegRepoWorkDone()) {
                delete receiver;
                callback(Unit());
            }
        });
    };
    const std::function<Cont<Unit>()> atDeadline = [] {
        KM_WARNING << "Answered the Space list before the key repository's work was done. Reason: \"deadline\"";
        return pure(Unit());
    };
    return waitWithDeadline<Unit>(
        api->response(), CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_KeyRepository), makeWait, atDeadline);
}

// Main thread only, like the handlers.
CJsonApi::CreateSpaceHook &spacesCreateHook()
{
    static CJsonApi::CreateSpaceHook hook;
    return hook;
}

// The engine's creation; any thread.
void spacesCreateInEngine(CJsonApi::CreateSpaceCall &call)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    quint32 spaceID = 0;
    const bool created = manager
        && manager->createSpace(call.name, call.path, call.serverID, call.importExisting, call.inviteOwnDevices,
            call.versionCount, call.webAccess, call.defaultJoinMode, call.dataRetentionPeriod,
            call.dataRetentionAutoTrash, call.dataRetentionDeleteGuard, call.fileSystem, call.mountVirtual,
            call.errorText, call.networkError, spaceID);
    call.spaceID = spaceID;
    call.created = created;
}

// The creation asks the server (a version ping for a host the agent does
// not know yet, the creation on a KMPS server) in nested event loops of the
// thread it runs on: the line of the server's host, so that the main thread
// goes on serving other requests, and neither a wait started by one of them
// (a login) nor another host's work is held up by this one's server or the
// other way round. A creation whose client left before its turn is dropped
// (nothing was asked of any server yet); one that waited past the line's
// bound gets error 60. Its outcome goes on only while the request lives.
// Once started it runs to its end: a Space made on the server is kept,
// whoever waits for it. A test's stand-in runs on the main thread, from its
// event loop.
Cont<CJsonApi::CreateSpaceCall> spacesCreateOffMainThread(CJsonApi *request, const CJsonApi::CreateSpaceCall &call)
{
    const std::function<CJsonApi::CreateSpaceCall()> work = [call] {
        CJsonApi::CreateSpaceCall done = call;
        spacesCreateInEngine(done);
        return done;
    };
    const std::function<void(const CJsonApi::CreateSpaceCall &)> dropped = [](const CJsonApi::CreateSpaceCall &done) {
        // Space 0: nothing was made.
        KM_WARNING << "Dropped the reply to a Space creation whose client left. Space:" << done.spaceID;
    };
    if (spacesCreateHook()) {
        return startFromEventLoop<CJsonApi::CreateSpaceCall>(
            request,
            [call, hook = spacesCreateHook()] {
                CJsonApi::CreateSpaceCall done = call;
                done.created = hook(done);
                return done;
            }, [call] { KM_INFO << "Skipped a Space creation whose client left. Name:" << call.name; },
            dropped);
    }
    return runOnHostLine<CJsonApi::CreateSpaceCall>(
        kmHostKeyOfServer(call.serverID), request, work, dropped, request->hostLineOverdue());
}

// The reply to a finished creation.
QVariant spacesCreatedReply(CJsonApi *api, const CJsonApi::CreateSpaceCall &call)
{
    if (!call.created) {
        // 8. The client asks for the proxy's credentials and tries again.
        CNetworkSettings *network = CNetworkSettings::exists() ? CNetworkSettings::instance() : nullptr;
        if (call.networkError && network && network->isAuthRequired())
            return api->jsonError(CApiResponse::AE_ProxyAuthenticationRequired, QString());
        // 9.
        if (!call.errorText.isEmpty())
            return api->jsonError(CApiResponse::AE_UnknownError, call.errorText);
        // Nothing made and nothing to say: no view of Space 0, which would
        // be an error object inside a reply that is none.
        QVariantMap failed;
        failed.insert(QStringLiteral("result"), false);
        failed.insert(QStringLiteral("spaceId"), 0u);
        return failed;
    }

    // 10.
    QVariantMap result;
    result.insert(QStringLiteral("result"), true);
    result.insert(QStringLiteral("spaceId"), call.spaceID);
    result.insert(QStringLiteral("space"), api->spaceToVariant(call.spaceID));
    return result;
}

} // namespace

void CJsonApi::setCreateSpaceForTesting(CreateSpaceHook hook)
{
    spacesCreateHook() = std::move(hook);
}

Cont<QVariant> CJsonApi::createSpace()
{
    // 1.
    if (!CSpaceActionValidator(0u).isCreateSpaceEnabled())
        return jsonErrorCont<QVariant>(AE_UnknownError, spacesTr("Create Space disabled", "SPACEFOLDER"));

    // 2.
    const QString name = getStringParameter(QStringLiteral("spaceName")).valueOr(QString());
    const unsigned int serverID = getParameter<unsigned int>(QStringLiteral("serverId")).valueOr(0);
    const unsigned int retentionPeriod
        = getParameter<unsigned int>(QStringLiteral("dataRetentionPeriod")).valueOr(0);
    const bool autoTrash = getBoolParameter(QStringLiteral("dataRetentionAutoTrash")).valueOr(false);
    const bool deleteGuard = getBoolParameter(QStringLiteral("dataRetentionDeleteGuard")).valueOr(false);

    // 3.
    CSettings *settings = sSettings();
    CSpace::WebAccess webAccess = CSpace::WebAccess(settings->getSettingAsInt(CSetting::DEFAULT_SPACE_WEBACCESS));

    // 4.
    const QString joinModeText = getStringParameter(QStringLiteral("defaultJoinMode")).valueOr(QString());
    CSpace::DefaultJoinMode joinMode = CSpace::JM_None;
    if (!joinModeText.isEmpty()) {
        const int index = settings->getSettingEnumValues(CSetting::DEFAULT_JOIN_MODE).indexOf(joinModeText);
        if (index < 0)
            return jsonErrorCont<QVariant>(
                AE_InvalidParameter, spacesInvalidParameter(QStringLiteral("defaultJoinMode"), joinModeText));
        joinMode = CSpace::DefaultJoinMode(index);
    }

    CPath path;
    bool importExisting = false;
    bool inviteOwnDevices = true;
    unsigned int versionCount = 0;
    COptional<bool> inFileSystem;
    COptional<bool> mountVirtual;
    if (m_ApiType == AT_Web) {
        // 5. Nothing of this device's folders is chosen from the web.
        webAccess = CSpace::WA_Enabled;
    } else {
        // 6.1
        inviteOwnDevices = getBoolParameter(QStringLiteral("inviteOwnDevices")).valueOr(false);
        importExisting = getBoolParameter(QStringLiteral("importExisting")).valueOr(false);
        const QString pathText = getStringParameter(QStringLiteral("spacePath")).valueOr(QString());
        path = CPath(pathText);
        versionCount = getParameter<unsigned int>(QStringLiteral("versionCount")).valueOr(0);

        // 6.2
        const COptional<bool> mount = getBoolParameter(QStringLiteral("mountInVirtualFS"));
        if (mount.isSet() && mount.get()) {
            if (!settings->canMountFileSystem())
                return jsonErrorCont<QVariant>(AE_InvalidParameter, spacesTr("Virtual filesystem not supported"));
            if (importExisting || !path.isEmpty())
                return jsonErrorCont<QVariant>(AE_InvalidParameter, spacesTr("Invalid parameters"));
            mountVirtual.reset(true);
        } else if (mount.isSet()) {
            mountVirtual.reset(false);
        }

        // 6.3
        const COptional<bool> disableFileSystem = getBoolParameter(QStringLiteral("disableFileSystem"));
        if (disableFileSystem.isSet())
            inFileSystem.reset(!disableFileSystem.get());

        // 6.4
        const QString webAccessText = getStringParameter(QStringLiteral("webAccess")).valueOr(QString());
        if (webAccessText == QLatin1String("true"))
            webAccess = CSpace::WA_Enabled;
        else if (webAccessText == QLatin1String("false"))
            webAccess = CSpace::WA_Disabled;
        else if (webAccessText == QLatin1String("default"))
            webAccess = CSpace::WA_Default;
        else if (!webAccessText.isEmpty())
            return jsonErrorCont<QVariant>(
                AE_InvalidParameter, spacesInvalidParameter(QStringLiteral("webAccess"), webAccessText));

        // Creation would put a Space of a relative folder below the Spaces
        // folder without a word; the caller asked for another place.
        if (!pathText.isEmpty() && !CPathValidator::isPathValidOnCurrentPlatform(path))
            return jsonErrorCont<QVariant>(
                AE_InvalidParameter, spacesInvalidParameter(QStringLiteral("spacePath"), pathText));
    }

    // 7.
    CreateSpaceCall call;
    call.name = name;
    call.path = path;
    call.serverID = serverID;
    call.importExisting = importExisting;
    call.inviteOwnDevices = inviteOwnDevices;
    call.versionCount = versionCount;
    call.webAccess = webAccess;
    call.defaultJoinMode = joinMode;
    call.dataRetentionPeriod = retentionPeriod;
    call.dataRetentionAutoTrash = autoTrash;
    call.dataRetentionDeleteGuard = deleteGuard;
    call.fileSystem = inFileSystem;
    call.mountVirtual = mountVirtual;
    const QPointer<CJsonApi> self(this);
    return spacesCreateOffMainThread(this, call) >>= [self](CreateSpaceCall done) {
        if (CLifeGuard::isGone(self.data()))
            return neverCont<QVariant>();
        return pure(spacesCreatedReply(self.data(), done));
    };
}

Cont<QVariant> CJsonApi::getSpaces()
{
    const bool sync = getBoolParameter(QStringLiteral("sync")).valueOr(false);
    return spacesKeyRepositoryWait(this, sync) >> [this] { return getSpacesStep(); };
}

QVariant CJsonApi::getSpaceIds()
{
    QSet<unsigned int> ids;
    if (CRegServer *regServer = sRegServer()) {
        for (const quint32 id : regServer->getInvitationIds())
            ids.insert(id | kSpacesInvitationBit);
    }
    if (CSpaceManager *manager = sSpaceManager()) {
        for (const quint32 id : manager->getAllSpaceIDs())
            ids.insert(id);
    }
    return containerToVariant(ids);
}

QVariant CJsonApi::getSpace_()
{
    return spaceToVariant(getParameter<unsigned int>(QStringLiteral("id")).valueOr(0));
}

QVariant CJsonApi::getSpaceList()
{
    CSpaceManager *manager = sSpaceManager();
    const QList<quint32> ids = manager ? manager->getActiveSpaces(true, false) : QList<quint32>();
    QVariantList list;
    for (const quint32 id : ids) {
        const QVariant entry = getSpaceNoLockByID(id, [id](const QSharedPointer<CSpace> &space) {
            QVariantMap map;
            map.insert(QStringLiteral("id"), id);
            map.insert(QStringLiteral("spaceRoot"), space->getSpaceRoot().toNative(false));
            return QVariant(map);
        });
        list << entry;
    }
    return list;
}

Cont<QVariant> CJsonApi::getSpaceStatistics()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    if ((id & kSpacesInvitationBit) != 0) {
        CRegServer *regServer = sRegServer();
        const QSharedPointer<CInvitation> invitation
            = regServer ? regServer->getInvitationByID(id & ~kSpacesInvitationBit) : QSharedPointer<CInvitation>();
        if (!invitation)
            return pure(QVariant(
                jsonError(AE_UnknownSpace, spacesTr("Unknown Space: %1", "SPACEFOLDER").arg(id))));
        QVariantMap map;
        map.insert(QStringLiteral("totalFileCount"), quint64(invitation->getFileCount()));
        map.insert(QStringLiteral("totalSize"), quint64(invitation->getSize()));
        return pure(QVariant(map));
    }
    const bool local = m_ApiType != AT_Web;
    // A Space whose server keeps point-in-time snapshots: their count asks
    // that server.
    QSharedPointer<CSpace> asksServer;
    const QVariant counted = getSpaceNoLockByID(id, [local, &asksServer](const QSharedPointer<CSpace> &space) {
        const CTransferUrl url = space->getSpaceURL();
        const CSpaceStatistics statistics = space->getStatistics();
        QVariantMap map;
        map.insert(QStringLiteral("depotUsed"),
            quint64(statistics.get<unsigned long long>(CSpaceStatistics::DepotDiskUsed, 0)));
        map.insert(QStringLiteral("depotLimit"),
            quint64(statistics.get<unsigned long long>(CSpaceStatistics::DepotDiskLimit, 0)));
        // A recount that fails leaves the counts of the last one.
        if (!space->refreshTotalFileCountAndSize())
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        map.insert(QStringLiteral("totalFileCount"), quint64(space->getTotalFileCount()));
        map.insert(QStringLiteral("totalSize"), quint64(space->getTotalSize()));
        if (!space->refreshTrashedFileCountAndSize())
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        map.insert(QStringLiteral("trashedFileCount"), quint64(space->getTrashedFileCount()));
        map.insert(QStringLiteral("trashedSize"), quint64(space->getTrashedSize()));
        if (space->isKMPv3Compatible() && space->isServer37orLater())
            asksServer = space;
        map.insert(QStringLiteral("pointInTimeSnapshotCount"), quint64(space->getPointInTimeSnapshotCount()));
        map.insert(QStringLiteral("pointInTimeSnapshotSize"), quint64(space->getPointInTimeSnapshotSize()));
        if (local) {
            if (!space->refreshLocalFileCountAndSize())
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            map.insert(QStringLiteral("localFileCount"), quint64(space->getLocalFileCount()));
            map.insert(QStringLiteral("localSize"), quint64(space->getLocalSize()));
        }
        map.insert(QStringLiteral("serverUrl"),
            url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Path, false,
                CTransferUrl::Encoded));
        // The user name of a Space URL is the Space's ID on its server; a
        // WebDAV server has none (JSON null).
        map.insert(QStringLiteral("idOnServer"),
            url.logicalProtocol() == CTransferUrl::eDAV ? QVariant() : QVariant(url.getUserName()));
        return QVariant(map);
    });
    if (!asksServer)
        return pure(counted);
    // The snapshot list comes from the server in its host's line; the
    // other counts stay those read above.
    const QSharedPointer<CSpace> space = asksServer;
    const QPointer<CJsonApi> self(this);
    return runOnHostLine<bool>(space->getEncodedServerString(), this,
               [space] { return space->refreshPointInTimeSnapshotCountAndSize(); },
               [id](const bool &refreshed) {
                   KM_WARNING << "Dropped the statistics of a Space whose client left. Space:" << id
                              << "Snapshots listed:" << refreshed;
               },
               hostLineOverdue())
        >>= [self, space, counted](bool refreshed) -> Cont<QVariant> {
            if (CLifeGuard::isGone(self.data()))
                return neverCont<QVariant>();
            // A failed listing leaves the counts of the last one.
            if (!refreshed)
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            QVariantMap map = counted.toMap();
            map.insert(QStringLiteral("pointInTimeSnapshotCount"),
                quint64(space->getPointInTimeSnapshotCount()));
            map.insert(QStringLiteral("pointInTimeSnapshotSize"),
                quint64(space->getPointInTimeSnapshotSize()));
            return pure(QVariant(map));
        };
}
