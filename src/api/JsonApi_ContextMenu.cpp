// The context menu of the desktop shell extension: which of the agent's
// entries a clicked path (or a selection) offers, and the actions on Spaces
// and new Spaces that an entry runs. The actions on files and folders are in
// JsonApi_ContextFileActions.cpp. Main thread; the only look at the disk is
// the canonical form of a clicked path below the Spaces folder.

#include "api/JsonApi.h"

#include <functional>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>

#include "RegServerCom/RegServer.h"
#include "api/HttpApiSignals.h"
#include "api/ShellMenuItem.h"
#include "api/VariantConverter.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/IsAllowed.h"
#include "core/PathValidator.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// Builds the shell extension's context menu for a path or a selection and runs the entry that was
// picked. For the menu, a path is classified by CPathValidator and then gets the entries for a new
// Space, a Space root, or a file or folder. For an action, each path is first replaced by its link
// target where needed and then dispatched by action to the new-Space, Space or file handler. The
// menu and the handlers check rights separately, since time passes between showing an entry and
// clicking it; a changed condition usually has to be changed on both sides.
QString contextMenuTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// Without settings the path is empty. contextMenuIsBelow() then answers false for everything, so
// no link is resolved.
CPath contextMenuSpacesPath()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSpacesPath() : CPath();
}

// The empty check keeps an unset Spaces folder from counting as the parent of a path.
bool contextMenuIsBelow(const CPath &path, const CPath &folder)
{
    return !folder.isEmpty() && path.isSubPath(folder, Qt::CaseInsensitive);
}

// Compares the path texts without regard to case and without looking at the disk, so two links to
// one folder count as different.
bool contextMenuSamePath(const CPath &a, const CPath &b)
{
    return a.absolutePathAndName().compare(b.absolutePathAndName(), Qt::CaseInsensitive) == 0;
}

// The login data say this device was wiped out or the user disabled.
bool contextMenuLoginBlocked()
{
    // No server object means no login data to judge by, which counts as not blocked.
    CRegServer *server = CKernel::sRegServer();
    return server && (server->isDeviceWipedOut() || server->isUserDisabled());
}

QString contextMenuActionText(unsigned int action)
{
    // The ID comes from the request and may be no known action, so an unknown one gives a readable
    // text for the log line instead of an invalid iterator being read.
    const auto &items = CShellMenuItem::items();
    const auto it = items.constFind(CJsonApi::ContextMenuAction(action));
    return it != items.constEnd() ? it->m_Text : QStringLiteral("Action out of range: %1").arg(action);
}

// The static inside the function is created on first use and returned by reference, so the setter
// and contextMenuSpaceActionByPath() work on the same hook.
std::function<void(quint32)> &contextMenuLookupGap()
{
    static std::function<void(quint32)> s_Gap;
    return s_Gap;
}

QVariantMap contextMenuResult(bool result)
{
    return QVariantMap {{QStringLiteral("result"), result}};
}

} // namespace

// Passing an empty function switches the hook off again, because the caller tests it before
// calling it.
void CJsonApi::setSpaceLookupGapForTesting(std::function<void(quint32 spaceID)> gap)
{
    contextMenuLookupGap() = std::move(gap);
}

// Gives the path to work with in place of the clicked one. Both the menu and the actions go
// through it, so an entry offered for a link acts on the same target.
CPath CJsonApi::contextMenuTargetPath(const CPath &path, const CPath &spacesPath)
{
    // Paths outside the Spaces folder are returned as they are, which also spares them the disk
    // access.
    if (!contextMenuIsBelow(path, spacesPath))
        return path;
    // A link below the Spaces folder that leads out of it stands for its
    // target.
    const QString canonical = QFileInfo(path.absolutePathAndName()).canonicalFilePath();
    // canonicalFilePath() is empty if the entry does not exist or the link is broken; the clicked
    // path is then kept.
    if (canonical.isEmpty())
        return path;
    const CPath target(canonical);
    // With Spaces folder /home/u/Spaces, a link in it to /data/Team gives /data/Team, while a link
    // to another folder in /home/u/Spaces keeps the clicked path.
    return contextMenuIsBelow(target, spacesPath) ? path : target;
}

// Returns an invalid QVariant, not an empty list, when the login is blocked or neither "path" nor
// "selection" names anything. If both are given, "path" wins.
QVariant CJsonApi::contextMenuItems()
{
    if (contextMenuLoginBlocked())
        return QVariant();
    const bool selected = getBoolParameter(QStringLiteral("selected")).valueOr(false);
    COptional<QString> path = getStringParameter(QStringLiteral("path"));
    if (!path.isSet()) {
        const QList<QString> selection
            = getListParameter<QString>(QStringLiteral("selection")).valueOr(QList<QString>());
        if (selection.isEmpty())
            return QVariant();
        // A selection of one is handled like a single path, so it keeps the interactive entries
        // that the intersection below would drop.
        if (selection.size() == 1) {
            path = COptional<QString>(selection.first());
        } else {
            // Only what every selected path offers, and of that only what
            // makes sense for several paths at once.
            QSet<ContextMenuAction> common = CShellMenuItem::nonInteractiveMenuItems();
            // One path that offers nothing empties the whole menu. A locked and an unlocked file
            // together offer neither LockFile nor UnlockFile, since each has only one of the two.
            for (const QString &entry : selection) {
                const QList<ContextMenuAction> offered = contextMenuItemsByPath(CPath::fromNative(entry), selected);
                common.intersect(QSet<ContextMenuAction>(offered.constBegin(), offered.constEnd()));
            }
            return CShellMenuItem::toVariant(common.values());
        }
    }
    return CShellMenuItem::toVariant(contextMenuItemsByPath(CPath::fromNative(path.get()), selected));
}

// Every failed lookup returns the entries collected so far, which at those points is an empty
// list: the shell then shows none rather than an error.
QList<CJsonApi::ContextMenuAction> CJsonApi::contextMenuItemsByPath(CPath const &path, bool selected)
{
    QList<ContextMenuAction> actions;
    quint32 spaceID = 0;
    // Status 0 offers nothing, 1 leads to the entries for a new Space, and for any other value the
    // validator must have filled in the Space ID.
    const quint32 status = CPathValidator::getTargetPathStatus(path, 0, &spaceID);
    if (status == 0)
        return actions;
    if (status == 1) {
        const CPath spacesPath = contextMenuSpacesPath();
        const CPath target = contextMenuTargetPath(path, spacesPath);
        // The call repeats at most once for a link: its target lies outside the Spaces folder, and
        // contextMenuTargetPath() returns such a path unchanged.
        if (target != path)
            return contextMenuItemsByPath(target, selected);
        if (!CSpaceActionValidator(0u).isCreateSpaceEnabled())
            return actions;
        CPathValidator validator(path, false);
        // Has to come before either check, as this code only asks what could be offered. The
        // handlers in contextMenuNewSpaceActionByPath() repeat the checks without it.
        validator.setDontWrite();
        // Converting is offered only for a selected entry that passes its check; otherwise the
        // same path may still qualify for CreateSpace. The two never appear together.
        if (selected && validator.checkConvertToSpace())
            actions << ConvertToSpace;
        else if (validator.checkSpacesPath({CSetting::SPACES_PATH}, true))
            actions << CreateSpace;
        if (contextMenuSamePath(path, spacesPath))
            actions << ShowInvitations << ShowActivities;
        return actions;
    }

    if (spaceID == 0) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return actions;
    }
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return actions;
    const CSpaceActionValidator validator(space);
    const CPath root = space->getSpaceRoot();
    // The root is answered here, so the file lookup below deals only with entries inside the
    // Space.
    if (contextMenuSamePath(path, root)) {
        if (validator.commitLocalChangesAllowed())
            actions << CommitLocalChanges;
        if (validator.thisSpaceInviteMembersAllowed())
            actions << InviteMember;
        actions << ShowSpaceInfo << ShowActivities << ShowSpaceActivities;
        return actions;
    }
    // Builds the same key as contextFileMenuActionByPath(), with a leading "/" and the trash flag
    // off. If the two differed, an offered entry could fail to find its file when clicked.
    const CSpacePathKey key(
        spaceID, CPath(QStringLiteral("/")).append(path.relativeTo(root, Qt::CaseInsensitive)), false);
    if (!checkFileKey(key))
        return actions;
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(key) : CDBFile();
    if (!file.isValid(true))
        return actions;
    return contextMenuItemsforFile(space, file);
}

// Folders and files have separate entries apart from ShowFileInfo; a folder returns early and
// never reaches the publication, lock and read checks.
QList<CJsonApi::ContextMenuAction> CJsonApi::contextMenuItemsforFile(
    QSharedPointer<CSpace> const &space, CDBFile const &file)
{
    QList<ContextMenuAction> actions;
    const CSpaceActionValidator validator(space);
    CGuiItemCache *cache = CGuiItemCache::instance();
    const unsigned int spaceID = space->getSpaceID();
    if (file.getFlags().testFlag(CDBFileFlag::Directory)) {
        actions << ShowFileInfo;
        CPath folder(file.getPath());
        folder.append(CPath(file.getName()));
        const bool hasInbox = cache
            && cache->getInbox(CSpacePathKey(spaceID, folder, file.getFlags().testFlag(CDBFileFlag::Trashed)), true)
                != CDBInbox();
        // The right to set an inbox decides about creating and changing it. Without that right,
        // the link of an existing inbox can still be copied or mailed.
        if (CIsAllowed::setInbox(validator, nullptr)) {
            if (hasInbox)
                actions << UpdateInbox << CopyInboxUrl << EmailInboxUrl;
            else
                actions << CreateInbox;
        } else if (hasInbox) {
            actions << CopyInboxUrl << EmailInboxUrl;
        }
        return actions;
    }

    actions << ShowFileInfo << ShowFileVersions << ShowFileActivities << ShowFileComments;
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    // Judged by the version in the file system, not the newest one known, because that is the file
    // the user clicked.
    const bool inFsPublished
        = status && status->isVersionPublished(spaceID, file.getID(), file.getCurrentVersionIDInFS());
    // Sharing an existing link needs no right to publish, so this stands outside the check below.
    if (inFsPublished)
        actions << CopyPublicUrl << EmailPublicUrl;
    if (CIsAllowed::publish(validator)) {
        const int published = status ? status->getPublishedVersionCount(spaceID, file.getID()) : 0;
        // With the version on disk published, a count of 1 offers only UnpublishCurrentVersion and
        // a count of 2 adds UnpublishAllVersions. If it is not published but one other version is,
        // PublishFile and UnpublishAllVersions appear.
        if (inFsPublished) {
            actions << UnpublishCurrentVersion;
            if (published > 1)
                actions << UnpublishAllVersions;
        } else if (!file.getFlags().testFlag(CDBFileFlag::InvalidPathName)) {
            actions << PublishFile;
            if (published > 0)
                actions << UnpublishAllVersions;
        }
    }
    if (CIsAllowed::editFile(validator) && space->isKMPv3Compatible()) {
        const FileLockHolder holder = fileLockHolder(*space, file);
        // LockFile is also shown where locks are unsupported; choosing it then returns the text
        // that explains this. A lock of another member shows UnlockFile, which reports false for
        // it.
        actions << (holder == FLH_Nobody || holder == FLH_Unsupported ? LockFile : UnlockFile);
    }
    // Offered only while the version on disk is the current one and has no open time yet; an open
    // time of 0 means not opened.
    if (file.getCurrentVersionID() == file.getCurrentVersionIDInFS() && space->isReadConfirmationEnabled()) {
        const CDBVersion version = cache ? cache->getVersion(file.getCurrentVersionIDInFS(), true) : CDBVersion();
        if (version.isValid(true) && version.getOpenTimeDouble() == 0)
            actions << ConfirmRead;
    }
    return actions;
}

// Runs the action on the paths in order and stops at the first failure; what was done for earlier
// paths stays done. Only the last reply is returned, so several successes yield the reply of the
// final path.
QVariant CJsonApi::contextMenuAction()
{
    const unsigned int action = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    QList<QString> paths;
    const COptional<QString> path = getStringParameter(QStringLiteral("path"));
    if (path.isSet())
        paths << path.get();
    else
        paths = getListParameter<QString>(QStringLiteral("selection")).valueOr(QList<QString>());
    const CPath spacesPath = contextMenuSpacesPath();
    // This start value is the answer for a request without paths: nothing to do counts as success.
    QVariant result = contextMenuResult(true);
    for (const QString &entry : paths) {
        const CPath target = contextMenuTargetPath(CPath::fromNative(entry), spacesPath);
        result = contextMenuActionByPath(target, ContextMenuAction(action));
        // An error reply without a "result" key also reads as false here, because a missing map
        // value converts to false.
        if (result.toMap().value(QStringLiteral("result")).toBool())
            continue;
        // A failed result holds no public URL (only successes carry one).
        KM_WARNING << "contextMenuAction() Failed: " << contextMenuActionText(action) << " Path: " << entry
                   << "result: " << result;
        break;
    }
    return result;
}

// Also accepts ShowSpaceTrash, DownloadCurrentVersion and RemoveLocally, which the menu builders
// above do not offer.
QVariant CJsonApi::contextMenuActionByPath(CPath const &path, ContextMenuAction action)
{
    // There is no default, so compilers can warn about an enumerator without a case. The action is
    // cast from a number in the request, so a value matching none can still arrive and falls
    // through to the error at the end.
    switch (action) {
    case CreateSpace:
    case ConvertToSpace:
        return contextMenuNewSpaceActionByPath(path, action);
    case InviteMember:
    case ShowSpaceInfo:
    case ShowSpaceActivities:
    case ShowSpaceTrash:
    case CommitLocalChanges:
        return contextMenuSpaceActionByPath(path, action);
    // These two views concern no single Space, so the path is not looked at.
    case ShowActivities:
        emit CHttpApiSignals::instance()->showActivities();
        return contextMenuResult(true);
    case ShowInvitations:
        emit CHttpApiSignals::instance()->showInvitations();
        return contextMenuResult(true);
    case ShowFileInfo:
    case ShowFileVersions:
    case ShowFileActivities:
    case ShowFileComments:
    case PublishFile:
    case UnpublishCurrentVersion:
    case UnpublishAllVersions:
    case CopyPublicUrl:
    case EmailPublicUrl:
    case LockFile:
    case DownloadCurrentVersion:
    case RemoveLocally:
    case UnlockFile:
    case CreateInbox:
    case UpdateInbox:
    case CopyInboxUrl:
    case EmailInboxUrl:
    case ConfirmRead:
        return contextFileMenuActionByPath(path, action);
    }
    KM_CRITICAL << "contextMenuActionByPath() Unhandled action" << quint32(action);
    return jsonError(AE_InternalError, contextMenuTr("Invalid action"));
}

QVariant CJsonApi::contextMenuSpaceActionByPath(CPath const &path, ContextMenuAction action)
{
    CSpaceManager *manager = sSpaceManager();
    const quint32 spaceID = manager ? manager->getSpaceIDByFileSystemPath(path) : 0;
    if (spaceID == 0)
        return jsonError(AE_InvalidParameter, contextMenuTr("Unknown Space: %1", "SPACEFOLDER").arg(spaceID));
    // Runs between finding the ID and fetching the object, which lets a test remove the Space at
    // exactly this point.
    if (contextMenuLookupGap())
        contextMenuLookupGap()(spaceID);
    // The Space may go between the two lookups: the views then see it as
    // not inactive, as the front end would.
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
    CHttpApiSignals *signals_ = CHttpApiSignals::instance();
    switch (action) {
    case InviteMember:
        // The validator is built from the ID, so this check does not need the Space object. It
        // repeats the condition under which the menu offers the entry.
        if (!CSpaceActionValidator(spaceID).thisSpaceInviteMembersAllowed())
            return missingRightsError();
        KM_INFO << "InviteMember" << spaceID;
        emit signals_->inviteMember(spaceID);
        return contextMenuResult(true);
    case ShowSpaceInfo:
        emit signals_->showSpaceInfo(spaceID, INACTIVE_SPACE(space.data()), false);
        return contextMenuResult(true);
    case ShowSpaceActivities:
        // Without the Space there is no name or creation time to show.
        if (!space)
            return jsonError(AE_InvalidParameter, contextMenuTr("Unknown Space: %1", "SPACEFOLDER").arg(spaceID));
        emit signals_->showSpaceActivities(spaceID, space->getSpaceName(), space->getCreationTime());
        return contextMenuResult(true);
    case ShowSpaceTrash:
        emit signals_->showSpaceTrash(spaceID, INACTIVE_SPACE(space.data()));
        return contextMenuResult(true);
    case CommitLocalChanges:
        // Tested again at the click, as scanning may have become unavailable since the menu was
        // shown.
        if (!CSpaceActionValidator(spaceID).commitLocalChangesAllowed())
            return jsonError(AE_UnknownError, QStringLiteral("Scan Space now disabled"));
        KM_INFO << "CommitLocalChanges" << spaceID;
        manager->commitLocalChanges(spaceID, false);
        return contextMenuResult(true);
    default:
        break;
    }
    KM_CRITICAL << "contextMenuSpaceActionByPath() Unhandled action" << quint32(action);
    return jsonError(AE_InternalError, contextMenuTr("Invalid action"));
}

QVariant CJsonApi::contextMenuNewSpaceActionByPath(CPath const &path, ContextMenuAction action)
{
    // Applies to both actions and comes first, so a path is not examined at all while creating
    // Spaces is disabled.
    if (!CSpaceActionValidator(0u).isCreateSpaceEnabled())
        return jsonError(AE_UnknownError, QStringLiteral("Create Space disabled"));
    switch (action) {
    case CreateSpace: {
        CPathValidator validator(path, false);
        // The same check as in the menu, run again because the folder may have changed since.
        if (!validator.checkSpacesPath({CSetting::SPACES_PATH}, true))
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid Spaces path"));
        KM_INFO << "ImportNewSpace" << path;
        // The signal only asks the front end to start; a true result does not mean that a Space
        // exists. Both actions share it, and the last argument tells them apart: false for a new
        // Space, true for converting the folder.
        emit CHttpApiSignals::instance()->createSpace(path.absolutePathAndName(), false);
        return contextMenuResult(true);
    }
    case ConvertToSpace: {
        CPathValidator validator(path, false);
        if (!validator.checkConvertToSpace())
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid Space path"));
        KM_INFO << "ConvertToSpace" << path;
        emit CHttpApiSignals::instance()->createSpace(path.absolutePathAndName(), true);
        return contextMenuResult(true);
    }
    default:
        break;
    }
    // contextMenuActionByPath() sends only the two actions handled above, so this catches a later
    // caller or a new action without a case.
    KM_CRITICAL << "contextMenuNewSpaceActionByPath() Unhandled action" << quint32(action);
    return jsonError(AE_InternalError, contextMenuTr("Invalid action"));
}
