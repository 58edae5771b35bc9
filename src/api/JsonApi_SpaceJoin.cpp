// The JSON functions that bring a Space onto this device or end it here:
// joinSpace (accepting a received invitation, or restoring a known Space,
// optionally from a point-in-time snapshot), deleteSpace (leave, delete
// locally or on the server, or reject an invitation), setSpacePath (relink
// a Space whose folder has gone, or restore it into a new folder) and
// setSpaceSyncEnabled. Each checks its parameters and makes one call into
// the registration client or the space manager; the phase task does the
// work afterwards. Main thread.
//
// Folders from the caller: the Space folder is checked by the acceptance
// and the restore themselves; the backup folder, whose files are taken into
// the Space, is checked here before anything changes.
//
//   joinSpace {"id": 2147483653, "spacePath": "/t/Spaces/Team"}
//     -> accept invitation 5, name "Team", folder "/t/Spaces"

#include "api/JsonApi.h"

#include <memory>

#include <QCoreApplication>
#include <QPointer>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VariantConverter.h"
#include "core/HostWork.h"
#include "core/PathValidator.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/UserManager.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "misc/WorkThread.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

constexpr unsigned int kSpaceJoinInvitationBit = 0x80000000u;

QString spaceJoinTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// Main thread only, like the handlers.
CJsonApi::JoinSpaceHook &spaceJoinHook()
{
    static CJsonApi::JoinSpaceHook hook;
    return hook;
}

// With a stand-in `hook` (main thread), that; else the engine's call (any
// thread).
bool spaceJoinCall(
    CJsonApi::JoinSpaceCall &call, const QSharedPointer<CInvitation> &invitation, const CJsonApi::JoinSpaceHook &hook)
{
    if (hook)
        return hook(call);
    if (call.invitation) {
        CRegServer *regServer = CKernel::sRegServer();
        quint32 spaceID = 0;
        const bool accepted = regServer
            && regServer->acceptInvitation(invitation, call.name, call.path, call.backupPath, call.fileSystem,
                call.mountVirtual, spaceID, call.errorText);
        call.spaceID = spaceID;
        return accepted;
    }
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager
        && manager->restoreSpace(call.id, call.name, call.path, call.backupPath, call.fileSystem, call.mountVirtual,
            call.fullRestore, call.snapshotID, false, call.errorText);
}

// What the acceptance or the restore made of a prepared call.
struct SpaceJoinOutcome
{
    CJsonApi::JoinSpaceCall call;
    bool ok = false;
};

// What the acceptance or the restore makes of a prepared call, read and run
// where the engine's calls run.
SpaceJoinOutcome spaceJoinRun(const CJsonApi::JoinSpaceCall &call, const CJsonApi::JoinSpaceHook &hook)
{
    SpaceJoinOutcome outcome;
    outcome.call = call;
    QSharedPointer<CInvitation> invitation;
    if (call.invitation) {
        CRegServer *regServer = CKernel::sRegServer();
        invitation = regServer ? regServer->getInvitationByID(call.id) : QSharedPointer<CInvitation>();
        if (!invitation && !hook) {
            outcome.call.errorText = spaceJoinTr("Unknown invitation");
            return outcome;
        }
    }
    outcome.ok = spaceJoinCall(outcome.call, invitation, hook);
    return outcome;
}

// The host a join talks to: the invited Space's, or the restored Space's.
QString spaceJoinHostKey(const CJsonApi::JoinSpaceCall &call)
{
    if (!call.invitation)
        return kmHostKeyOfSpace(call.id);
    CRegServer *regServer = CKernel::sRegServer();
    const QSharedPointer<CInvitation> invitation
        = regServer ? regServer->getInvitationByID(call.id) : QSharedPointer<CInvitation>();
    return invitation ? kmHostKeyOfUrlText(invitation->getSpaceUrlText()) : QString();
}

// The acceptance or the restore may ping a host the agent does not know yet
// and waits for it in nested loops of the thread it runs on: the line of
// that host, so that the main thread goes on serving other requests (the
// client of this one may leave meanwhile) and other hosts' work goes on.
// A join whose client left before its turn is dropped; one that waited
// past the line's bound gets error 60. Its outcome goes on only while the
// request lives. Once started it runs to its end. A test's stand-in runs
// on the main thread, from its event loop.
Cont<SpaceJoinOutcome> spaceJoinOffMainThread(CJsonApi *request, const CJsonApi::JoinSpaceCall &call)
{
    const std::function<void(const SpaceJoinOutcome &)> dropped = [](const SpaceJoinOutcome &outcome) {
        KM_WARNING << "Dropped the answer to a join whose client left. Space:" << outcome.call.id
                   << "Joined:" << outcome.ok;
    };
    if (spaceJoinHook()) {
        // The stand-in may wait in a loop of its own: started outside the
        // handler's frames.
        return startFromEventLoop<SpaceJoinOutcome>(
            request, [call, hook = spaceJoinHook()] { return spaceJoinRun(call, hook); },
            [call] { KM_INFO << "Skipped a join whose client left. Space:" << call.id; }, dropped);
    }
    return runOnHostLine<SpaceJoinOutcome>(spaceJoinHostKey(call), request,
        [call] { return spaceJoinRun(call, CJsonApi::JoinSpaceHook()); }, dropped, request->hostLineOverdue());
}

// Steps 6 and 7 of the acceptance and the restore: the answer to a call the
// engine has made.
QVariant spaceJoinAnswer(CJsonApi *api, const CJsonApi::JoinSpaceCall &call, bool ok)
{
    if (!ok) {
        if (call.invitation) {
            KM_WARNING << "Failed to accept an invitation. Invitation:" << call.id << "Reason:" << call.errorText;
            return api->jsonError(CApiResponse::AE_UnknownError, call.errorText);
        }
        KM_WARNING << "Failed to restore a Space. Space:" << call.id << "Reason:" << call.errorText;
        return api->jsonError(CApiResponse::AE_InvalidParameter, call.errorText);
    }
    QVariantMap result;
    result.insert(QStringLiteral("result"), true);
    if (!call.invitation) {
        result.insert(QStringLiteral("space"), api->spaceToVariant(call.id));
    } else if (call.spaceID != 0) {
        result.insert(QStringLiteral("spaceId"), call.spaceID);
        result.insert(QStringLiteral("space"), api->spaceToVariant(call.spaceID));
    }
    return result;
}

// A path with components but no root: the engine would quietly put such a
// Space below the default Spaces folder.
bool spaceJoinIsRelative(const CPath &path)
{
    return !path.isEmpty() && path.root().isEmpty();
}

// "/t/Spaces/Team" -> name "Team", folder "/t/Spaces"; "/" -> no name,
// folder "/"; empty -> both empty.
void spaceJoinSplitPath(const CPath &spacePath, QString *name, CPath *folder)
{
    *name = spacePath.isEmpty() ? QString() : spacePath.name();
    if (spacePath.isEmpty())
        *folder = CPath();
    else if (spacePath.components(true).isEmpty())
        *folder = CPath(spacePath.root(true, false));
    else
        *folder = CPath(spacePath.parent().absolutePathAndName(false, false));
}

// The joining states a waiting joinSpace waits out.
bool spaceJoinIsJoining(CSpace::StatusCode code)
{
    return code == CSpace::SC_Joining || code == CSpace::SC_Recovering || code == CSpace::SC_Restoring;
}

// True while the Space is in a joining state; false also for a Space that
// has gone (its answer is then the unknown-Space error).
bool spaceJoinStillJoining(unsigned int spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return false;
    CSpace::Icon icon;
    CSpace::StatusCode code = CSpace::SC_OK;
    space->getStatusMessage(icon, code);
    return spaceJoinIsJoining(code);
}

void spaceJoinAnswered(const QPointer<CJsonApi> &self, bool sync, const QVariant &answer, unsigned int watched,
    const Cont<QVariant>::Callback &callback);

} // namespace

void CJsonApi::setJoinSpaceForTesting(JoinSpaceHook hook)
{
    spaceJoinHook() = std::move(hook);
}

Cont<QVariant> CJsonApi::joinSpace()
{
    // 1.
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const bool sync = getBoolParameter(QStringLiteral("sync")).valueOr(false);

    QString name;
    CPath folder;
    CPath backupPath;
    COptional<bool> fileSystem;
    COptional<bool> mountVirtual;
    if (m_ApiType == AT_Web) {
        // 2. No folder of this device is chosen from the web.
        fileSystem.reset(false);
        mountVirtual.reset(false);
    } else {
        // 3.
        const CPath spacePath(getStringParameter(QStringLiteral("spacePath")).valueOr(QString()));
        backupPath = CPath(getStringParameter(QStringLiteral("backupPath")).valueOr(QString()));
        if (spaceJoinIsRelative(spacePath) || spaceJoinIsRelative(backupPath))
            return jsonErrorCont<QVariant>(AE_MissingParameter, spaceJoinTr("Invalid parameters"));

        // 4.
        spaceJoinSplitPath(spacePath, &name, &folder);

        // 5.
        const COptional<bool> mount = getBoolParameter(QStringLiteral("mountInVirtualFS"));
        if (mount.isSet() && mount.get() && !sSettings()->canMountFileSystem())
            return jsonErrorCont<QVariant>(AE_InvalidParameter, spaceJoinTr("Virtual filesystem not supported"));
        mountVirtual = mount;
        const COptional<bool> disableFileSystem = getBoolParameter(QStringLiteral("disableFileSystem"));
        if (disableFileSystem.isSet())
            fileSystem.reset(!disableFileSystem.get());

        // The acceptance and the restore take the files of the backup folder
        // into the Space without a look: never the agent's own folders,
        // another Space's folder or a folder that is not there.
        if (!backupPath.isEmpty()) {
            const unsigned int ownSpaceID = (id & kSpaceJoinInvitationBit) != 0 ? 0u : id;
            CPathValidator validator(backupPath, false);
            if (!validator.checkRelinkSpace(ownSpaceID)) {
                KM_WARNING << "Refused a backup folder for a join. Space:" << id
                           << "Reason:" << validator.getErrorMsg();
                return jsonErrorCont<QVariant>(
                    AE_InvalidParameter, spaceJoinTr("Invalid path: %1").arg(validator.getErrorMsg()));
            }
        }
    }

    // 6.
    const QPointer<CJsonApi> self(this);
    return Cont<QVariant>(nullptr,
        [self, id, sync, name, folder, backupPath, fileSystem, mountVirtual](Cont<QVariant>::Callback callback) {
            if (CLifeGuard::isGone(self.data()))
                return;
            CJsonApi *api = self.data();
            const bool invitation = (id & kSpaceJoinInvitationBit) != 0;
            JoinSpaceCall prepared;
            QVariant refused;
            if (invitation) {
                // 7.
                refused = api->acceptInvitation(id & ~kSpaceJoinInvitationBit, name, folder, backupPath, fileSystem,
                    mountVirtual, api->getStringParameter(QStringLiteral("password")), &prepared);
            } else {
                // 8.
                refused = api->restoreSpace(id, name, folder, backupPath, fileSystem, mountVirtual,
                    api->getBoolParameter(QStringLiteral("fullRestore")).valueOr(false),
                    api->getParameter<quint64>(QStringLiteral("snapshotId")).valueOr(0), &prepared);
            }
            const auto answered = [self, id, sync, invitation, callback](const QVariant &answer) {
                if (CLifeGuard::isGone(self.data()))
                    return;
                const unsigned int watched
                    = invitation ? answer.toMap().value(QStringLiteral("spaceId")).toUInt() : id;
                spaceJoinAnswered(self, sync, answer, watched, callback);
            };
            if (refused.isValid()) {
                answered(refused);
                return;
            }
            spaceJoinOffMainThread(api, prepared)
                .runCont1([self, answered](SpaceJoinOutcome outcome) {
                    answered(spaceJoinAnswer(self.data(), outcome.call, outcome.ok));
                });
        });
}

namespace {

// Steps 9 and 10 of joinSpace: the answer as it is, or (with "sync") the
// Space's view once it has left joining, within a bounded wait.
void spaceJoinAnswered(const QPointer<CJsonApi> &self, bool sync, const QVariant &answer, unsigned int watched,
    const Cont<QVariant>::Callback &callback)
{
    CJsonApi *api = self.data();
    // 9.
    if (!sync || answer.toMap().value(QStringLiteral("result")) != QVariant(true) || watched == 0) {
        callback(answer);
        return;
    }

    // 10. Read once now: a Space that is already past joining sends
    // no further change, and a wait for one would never end.
    if (!spaceJoinStillJoining(watched)) {
        callback(api->spaceToVariant(watched));
        return;
    }
    CSwitchBoard *board = CSwitchBoard::exists() ? CSwitchBoard::instance() : nullptr;
    const QPointer<CSwitchBoard> sender(board);
    const std::function<Cont<QVariant>(QObject *)> makeWait = [self, sender, watched](QObject *parent) {
        return Cont<QVariant>(nullptr, [self, sender, watched, parent](Cont<QVariant>::Callback done) {
            QObject *receiver = new QObject(parent);
            const QMetaObject::Connection connection = sender
                ? QObject::connect(sender.data(), &CSwitchBoard::doSpaceModified, receiver,
                    [self, watched, done](quint32 spaceID) {
                        if (spaceID != watched || CLifeGuard::isGone(self.data()) || spaceJoinStillJoining(watched))
                            return;
                        done(self->spaceToVariant(watched));
                    })
                : QMetaObject::Connection();
            if (!connection) {
                delete receiver;
                if (!CLifeGuard::isGone(self.data()))
                    done(self->jsonError(CApiResponse::AE_InternalError,
                        spaceJoinTr("Failed to monitor Space activation status", "SPACEFOLDER")));
                return;
            }
            // The phase task runs on its own thread: the Space may
            // have left joining between the first look and the
            // connection.
            if (!CLifeGuard::isGone(self.data()) && !spaceJoinStillJoining(watched))
                done(self->spaceToVariant(watched));
        });
    };
    const std::function<Cont<QVariant>()> atDeadline = [self, watched] {
        KM_WARNING << "Answered a join before the Space was active. Space:" << watched
                   << "Reason: \"deadline\"";
        if (CLifeGuard::isGone(self.data()))
            return Cont<QVariant>(nullptr, [](Cont<QVariant>::Callback) {});
        return pure(QVariant(self->jsonError(CApiResponse::AE_TemporarilyUnavailable, QString())));
    };
    waitWithDeadline<QVariant>(api->response(), CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_SpaceActivation), makeWait,
        atDeadline)
        .runCont1(callback);
}

} // namespace

QVariant CJsonApi::acceptInvitation(unsigned int invitationId, QString const &name, CPath const &spacePath,
    CPath const &backupPath, COptional<bool> const &fileSystem, COptional<bool> const &mountVirtual,
    COptional<QString> const &password, JoinSpaceCall *deferred)
{
    // 1.
    CRegServer *regServer = sRegServer();
    const QSharedPointer<CInvitation> invitation
        = regServer ? regServer->getInvitationByID(invitationId) : QSharedPointer<CInvitation>();
    if (!invitation)
        return jsonError(AE_InvalidParameter, spaceJoinTr("Unknown invitation"));

    // 2.
    if (invitation->getType() == CInvitation::INV_TYPE_PASSWORD) {
        if (!password.isSet())
            return jsonError(AE_MissingParameter, spaceJoinTr("Invitation is password protected"));
        if (!invitation->decryptMessage(password.get()))
            return jsonError(AE_InvalidParameter, spaceJoinTr("Failed to decrypt invitation"));
    }

    // 3.
    const CInvitation::InvitationFlags flags = invitation->getFlags();
    CSpace::WebAccess access = CSpace::WA_Default;
    if (flags.testFlag(CInvitation::IF_WebAccessEnabled))
        access = CSpace::WA_Enabled;
    else if (flags.testFlag(CInvitation::IF_WebAccessDisabled))
        access = CSpace::WA_Disabled;
    if (!checkSpaceAccess(access))
        return jsonError(
            AE_UnknownError, spaceJoinTr("This Space can't be accessed from the WebPortal", "SPACEFOLDER"));

    // 4.
    const bool noFolder = (fileSystem.isSet() && !fileSystem.get()) || (mountVirtual.isSet() && mountVirtual.get());

    // 5.
    JoinSpaceCall call;
    call.invitation = true;
    call.id = invitationId;
    call.name = name;
    call.path = noFolder ? CPath() : spacePath;
    call.backupPath = noFolder ? CPath() : backupPath;
    call.fileSystem = fileSystem;
    call.mountVirtual = mountVirtual;
    if (deferred) {
        *deferred = call;
        return QVariant();
    }
    // 6. and 7.
    const bool ok = spaceJoinCall(call, invitation, spaceJoinHook());
    return spaceJoinAnswer(this, call, ok);
}

QVariant CJsonApi::restoreSpace(unsigned int spaceId, QString const &name, CPath const &spacePath,
    CPath const &backupPath, COptional<bool> const &fileSystem, COptional<bool> const &mountVirtual, bool fullRestore,
    unsigned long long snapshotId, JoinSpaceCall *deferred)
{
    // 1.
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceId, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return jsonError(AE_InvalidParameter, spaceJoinTr("Space not found", "SPACEFOLDER"));

    // 2.
    if (!checkSpaceAccess(space->getWebAccess()))
        return jsonError(
            AE_UnknownError, spaceJoinTr("This Space can't be accessed from the WebPortal", "SPACEFOLDER"));

    // 3.
    if (snapshotId != 0) {
        const QString refusal = checkSnapshotAction(space, SA_Restore);
        if (!refusal.isEmpty())
            return jsonError(AE_UnknownError, refusal);
    }

    // 4.
    const bool inFileSystem = fileSystem.isSet()
        ? fileSystem.get()
        : space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable);
    const bool mounted = mountVirtual.isSet() ? mountVirtual.get() : space->isVirtualSpace();
    const bool keepPaths = inFileSystem && !mounted;

    // 5.
    JoinSpaceCall call;
    call.id = spaceId;
    call.name = name;
    call.path = keepPaths ? spacePath : CPath();
    call.backupPath = keepPaths ? backupPath : CPath();
    call.fileSystem = fileSystem;
    call.mountVirtual = mountVirtual;
    call.fullRestore = fullRestore;
    call.snapshotID = snapshotId;
    if (deferred) {
        *deferred = call;
        return QVariant();
    }
    // 6. and 7.
    const bool ok = spaceJoinCall(call, QSharedPointer<CInvitation>(), spaceJoinHook());
    return spaceJoinAnswer(this, call, ok);
}

QVariant CJsonApi::deleteSpace()
{
    // 1. The web API leaves no trace of the Space here.
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const bool delOnServer = getBoolParameter(QStringLiteral("delOnServer")).valueOr(false);
    bool delInFs = true;
    bool delInDB = true;
    if (m_ApiType != AT_Web) {
        delInFs = getBoolParameter(QStringLiteral("delInFs")).valueOr(false);
        delInDB = getBoolParameter(QStringLiteral("delInDB")).valueOr(false);
    }
    return deleteSpaceOrRejectInv(id, delInFs, delOnServer, delInDB);
}

QVariant CJsonApi::deleteSpaceOrRejectInv(unsigned int id, bool delInFs, bool delOnServer, bool delInDB)
{
    // 2.
    if ((id & kSpaceJoinInvitationBit) != 0) {
        CRegServer *regServer = sRegServer();
        return boolToVariant(regServer && regServer->rejectInvitation(id & ~kSpaceJoinInvitationBit));
    }

    // 3.
    if (delOnServer && !CSpaceActionValidator(id).rightSpaceDeleteFinally())
        return missingRightsError();

    // A Space whose deletion has ended is gone for its user, as an unknown
    // one is: nothing is requested again (the delete-here path would set it
    // deleting once more). A deletion merely requested still answers true.
    {
        CSpaceManager *manager = sSpaceManager();
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (space && space->getPhase() == CSpace::P_DELETED)
            return boolToVariant(false);
    }

    // 4.
    bool ok = false;
    if (delOnServer && delInDB) {
        CSpaceManager *manager = sSpaceManager();
        ok = manager && manager->deleteSpaceOnServer(id, delInFs);
    } else if (delInDB) {
        CSpaceManager *manager = sSpaceManager();
        ok = manager && manager->deleteSpaceWithoutLeaving(id, delInFs);
    } else {
        CUserManager *users = sUserManager();
        ok = users && users->leaveSpace(id, true, delInFs);
    }

    // 5.
    return boolToVariant(ok);
}

QVariant CJsonApi::setSpacePath()
{
    // 1.
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const CPath path(getStringParameter(QStringLiteral("path")).valueOr(QString()));

    // 2.
    return getSpaceNoLockByID(id, [this, id, path](const QSharedPointer<CSpace> &space) -> QVariant {
        // Neither a relink nor a restore may take a folder relative to
        // whatever the agent's working folder is.
        if (spaceJoinIsRelative(path))
            return jsonError(AE_MissingParameter, spaceJoinTr("Invalid parameters"));

        // 3.
        if (space->hasSpaceError(CSpace::E_PathNotFound)) {
            CPathValidator validator(path, false);
            if (!validator.checkRelinkSpace(id)) {
                KM_WARNING << "Refused a new Space folder. Space:" << id << "Reason:" << validator.getErrorMsg();
                return jsonError(AE_InvalidParameter, spaceJoinTr("Invalid path: %1").arg(validator.getErrorMsg()));
            }
            return boolToVariant(space->setSpaceRootInDB(path, false));
        }

        // 4. Files already in the current folder are taken over from there.
        QString name;
        CPath folder;
        spaceJoinSplitPath(path, &name, &folder);
        return restoreSpace(id, name, folder, space->getSpaceRoot(), COptional<bool>(), COptional<bool>(), false, 0);
    });
}

QVariant CJsonApi::setSpaceSyncEnabled()
{
    // 1.
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const bool enabled = getBoolParameter(QStringLiteral("enabled")).valueOr(false);

    // 2., 3.
    return getSpaceNoLockByID(id, [enabled](const QSharedPointer<CSpace> &space) {
        return boolToVariant(space->setTransferStateInDB(enabled));
    });
}
