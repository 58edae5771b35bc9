// The context-menu actions on one file or folder of a Space: views the
// front end is asked to show, publication, soft locks, offline availability,
// inbox dialogs, public links and the read confirmation. Each action makes
// its one engine call or raises its signal; nothing here touches the disk.
// Public links may carry their access key: no log line holds one, the
// critical lines name the path and the action only. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QUrl>

#include "api/HttpApiSignals.h"
#include "api/VariantConverter.h"
#include "api/VersionView.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBPublishedVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "sync/GenerateEvent.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/VersionReadMark.h"
#include "transfer/TransferManager.h"

namespace {

// Runs one context-menu action on a single file or folder of a Space and builds the JSON reply for
// it. The path is turned into a Space ID, a Space object, a key relative to the Space root and
// finally the cached file record; a failure at any of these steps returns an error before the
// action is looked at. The switch then raises a signal, queues an event or calls the Space,
// offline or transfer code. Rights and the file or folder kind are checked inside the cases that
// need them, because the menu that offered the entry may be out of date by then.
QString contextFileTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// The key "result" is what contextMenuAction() reads to decide whether to go on with the next
// selected path, so every successful reply has to carry it as true.
QVariantMap contextFileResult(bool result)
{
    return QVariantMap {{QStringLiteral("result"), result}};
}

// Looks up the inbox by the folder's own full path, its parent path plus its name. A
// default-constructed CDBInbox stands for "no inbox", also when there is no cache, so callers
// compare against CDBInbox().
CDBInbox contextFileInbox(const CDBFile &folder)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache)
        return CDBInbox();
    // getPath() is only the parent part, hence the append. The key also takes over the Trashed
    // flag, so a folder in the trash is not mixed up with a live one of the same path.
    CPath path(folder.getPath());
    path.append(CPath(folder.getName()));
    return cache->getInbox(
        CSpacePathKey(folder.getSpaceID(), path, folder.getFlags().testFlag(CDBFileFlag::Trashed)), true);
}

// "mailto:?subject=…&body=…", both parts percent-encoded but for letters,
// digits and "-._~".
QString contextFileMailto(const QString &subject, const QString &body)
{
    // The two-argument arg() fills both places in one pass. Chained calls would search the
    // inserted subject again: a comma in it is encoded as "%2C", which would then be read as place
    // marker %2 followed by "C". Encoding also keeps "&" and "#" of the link inside the body:
    // "a&b" becomes "a%26b".
    return QStringLiteral("mailto:?subject=%1&body=%2")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(subject)),
            QString::fromLatin1(QUrl::toPercentEncoding(body)));
}

// Queues the download of the file's current version.
void contextFileDownloadCurrent(const CDBFile &file)
{
    // A missing cache gives an invalid version, and the checks run left to right, so
    // downloadVersion() is reached only with a manager and a valid version. A failure is only
    // logged; the caller's reply does not show it.
    CGuiItemCache *cache = CGuiItemCache::instance();
    CDBVersion version = cache ? cache->getVersion(file.getCurrentVersionID(), true) : CDBVersion();
    CTransferManager *transfers = CTransferManager::instance();
    if (!transfers || !version.isValid(true) || !transfers->downloadVersion(version))
        KM_WARNING << "Failed to queue the download of the current version. FileID:" << file.getID();
}

} // namespace

// Expects a full file system path; contextMenuAction() has already replaced a link that leads out
// of the Spaces folder by its target.
QVariant CJsonApi::contextFileMenuActionByPath(CPath const &path, ContextMenuAction action)
{
    CSpaceManager *manager = sSpaceManager();
    // ID 0 means that no Space owns the path, and a missing manager is treated the same way. From
    // here on a non-zero ID also proves that the manager exists.
    const quint32 spaceID = manager ? manager->getSpaceIDByFileSystemPath(path) : 0;
    if (spaceID == 0)
        return jsonError(AE_InvalidParameter, contextFileTr("Unknown Space: %1", "SPACEFOLDER").arg(spaceID));
    // The ID alone is not enough: the object can be gone by now, so it is tested again before
    // anything uses it.
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
    if (!space)
        return jsonError(AE_InvalidParameter, contextFileTr("Unknown Space: %1", "SPACEFOLDER").arg(spaceID));
    // Keys hold paths that start with "/" at the Space root, so an entry Docs/a.txt below the root
    // is looked up as /Docs/a.txt. The root is cut off without regard to case, as the shell may
    // spell it differently.
    const CPath relative = CPath(QStringLiteral("/")).append(path.relativeTo(space->getSpaceRoot(), Qt::CaseInsensitive));
    // The last argument is the trash flag: a path clicked on disk is looked up among the live
    // entries.
    const CSpacePathKey key(spaceID, relative, false);
    if (!checkFileKey(key))
        return jsonError(AE_InvalidFileKey, QString());
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(key) : CDBFile();
    if (!file.isValid(true))
        return jsonError(AE_InvalidFileKey, contextFileTr("File not found"));

    const unsigned int fileID = file.getID();
    const bool isInTrash = file.getFlags().testFlag(CDBFileFlag::Trashed);
    const bool isFolder = file.getFlags().testFlag(CDBFileFlag::Directory);
    const bool isInactiveScreen = INACTIVE_SPACE(space.data());
    // These components go out with most of the view signals below. An entry directly in the Space
    // root has one component and is built from the root's file ID; a deeper one, such as
    // /Docs/a.txt with two, is resolved from its whole path.
    const QVariantList pathComponents = relative.components(true).size() == 1
        ? CDBFile::mkTargetFileComponent(spaceID, space->getLocalSpaceRootFileID(), fileID, file.getName())
        : CDBFile::getPathComponents(spaceID, fileID, relative.absolutePathAndName(), false);
    const CSpaceActionValidator validator(space);
    // The trailing underscore is needed because Qt defines "signals" as a macro.
    CHttpApiSignals *signals_ = CHttpApiSignals::instance();
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();

    switch (action) {
    case ShowFileInfo:
        emit signals_->showFileInfo(spaceID, isInactiveScreen, isInTrash, fileID, pathComponents);
        return contextFileResult(true);
    case ShowFileVersions:
        emit signals_->showFileVersions(spaceID, isInactiveScreen, isInTrash, fileID, pathComponents);
        return contextFileResult(true);
    case ShowFileActivities:
        emit signals_->showFileActivities(
            spaceID, space->getSpaceName(), space->getCreationTime(), fileID, file.getPath(), file.getName());
        return contextFileResult(true);
    case ShowFileComments:
        // Comments belong to a version, so the ID sent is that of the version in the file system,
        // which can differ from the file's current version.
        emit signals_->showFileVersionComment(
            spaceID, isInactiveScreen, isInTrash, fileID, file.getCurrentVersionIDInFS(), 0, pathComponents);
        return contextFileResult(true);
    case PublishFile:
        if (!CIsAllowed::publish(validator))
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid action"));
        emit signals_->publishRecentFileVersion(spaceID, isInactiveScreen, isInTrash, fileID, pathComponents);
        return contextFileResult(true);
    case UnpublishCurrentVersion:
    case UnpublishAllVersions: {
        // Withdrawing a publication needs the same right as publishing.
        if (!CIsAllowed::publish(validator))
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid action"));
        const bool current = action == UnpublishCurrentVersion;
        // Taking back one version asks about the version in the file system; taking back all asks
        // for a count above zero. With nothing published, or no status cache, the request counts
        // as done and no event is queued.
        const bool published = status
            && (current ? status->isVersionPublished(spaceID, fileID, file.getCurrentVersionIDInFS())
                        : status->getPublishedVersionCount(spaceID, fileID) > 0);
        if (!published)
            return contextFileResult(true);
        CGenerateEvent generator;
        if (current)
            generator.unpublish(file.getCurrentVersionIDInFS());
        else
            generator.unpublishAllVersions(fileID);
        // Success means that at least one event was queued, not that the publication is already
        // gone.
        return contextFileResult(!generator.queueEvents().isEmpty());
    }
    case CopyPublicUrl:
    case EmailPublicUrl:
    case CopyInboxUrl:
    case EmailInboxUrl: {
        const bool email = action == EmailPublicUrl || action == EmailInboxUrl;
        const bool publicUrl = action == CopyPublicUrl || action == EmailPublicUrl;
        // The reply gets its fields, still empty, before the link is looked up, so the early
        // return below already has the shape for its action: subject and mailto link for an email,
        // publicUrl for a copy.
        QVariantMap reply = contextFileResult(true);
        reply.insert(QStringLiteral("action"), email ? QStringLiteral("emailUrl") : QStringLiteral("copyUrl"));
        if (email) {
            reply.insert(QStringLiteral("emailSubject"), QString());
            reply.insert(QStringLiteral("emailMailtoURL"), QString());
        } else {
            reply.insert(QStringLiteral("publicUrl"), QString());
        }
        QString url;
        QString subject;
        // Public links exist for files and inbox links for folders. Any other pairing, such as
        // CopyInboxUrl on a file, leaves the URL empty and ends in the error below.
        if (publicUrl && !isFolder && status && status->hasPublishedVersion(spaceID, fileID)) {
            const CDBVersion version = cache ? cache->getRecentVersion(file, true) : CDBVersion();
            const CDBPublishedVersion published = status->getPublishedVersionInfo(spaceID, fileID, version.getID());
            // The status cache listed a publication but has no valid record for this version: the
            // reply goes out with empty fields and result true.
            if (!published.isValid(false))
                return reply;
            url = publicUrlOfPublication(*space, version.getGlobalID(), published).toString(QUrl::FullyEncoded);
            subject = contextFileTr("Published file: %1").arg(published.getPublishName());
        } else if (!publicUrl && isFolder) {
            const CDBInbox inbox = contextFileInbox(file);
            if (inbox != CDBInbox()) {
                url = inbox.getUrl().toString(QUrl::FullyEncoded);
                subject = contextFileTr("Inbox: %1").arg(file.getName());
            }
        }
        if (url.isEmpty()) {
            KM_CRITICAL << "Invalid target " << path.absolutePathAndName() << " for action " << quint32(action);
            return jsonError(AE_InternalError, contextFileTr("Invalid target for action"));
        }
        // Set for both kinds of action, so an email reply carries the plain link next to the
        // mailto link.
        reply.insert(QStringLiteral("publicUrl"), url);
        if (email) {
            reply.insert(QStringLiteral("emailSubject"), subject);
            reply.insert(QStringLiteral("emailMailtoURL"), contextFileMailto(subject, url));
        }
        return reply;
    }
    case LockFile:
    case UnlockFile: {
        if (isFolder) {
            KM_CRITICAL << "Lock/Unlock menu action called for a directory: " << path;
            return jsonError(AE_InternalError, contextFileTr("Invalid action"));
        }
        if (!CIsAllowed::editFile(validator)) {
            KM_CRITICAL << "Lock/Unlock menu action called for an invalid file: " << path;
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid action"));
        }
        // The holder decides everything below: locking acts only when nobody holds the lock,
        // unlocking only when the local user does. The remaining cases just report whether the
        // wanted state is already there.
        const FileLockHolder holder = fileLockHolder(*space, file);
        if (holder == FLH_Unsupported)
            return jsonError(AE_UnknownError, fileLocksUnsupportedText());
        if (action == LockFile) {
            // A lock of any owner already keeps others out.
            if (holder != FLH_Nobody)
                return contextFileResult(true);
            return contextFileResult(space->setFileLock(file.getGlobalID(), QByteArray()));
        }
        if (holder == FLH_LocalUser)
            return contextFileResult(space->deleteFileLock(file.getGlobalID(), QByteArray()));
        // Another member's lock is theirs to release.
        return contextFileResult(holder == FLH_Nobody);
    }
    case DownloadCurrentVersion: {
        COfflineArchiveManager *offline = sOfflineArchiveManager();
        // A file not yet available offline is switched first, and the reply tells only whether
        // that switch worked. The download queued below does not change it.
        if (!file.getFlags().testFlag(CDBFileFlag::OfflineAvailable)) {
            const bool switched = offline && offline->setOfflineFileAccess(fileID, true, false, true);
            if (switched)
                emit menuAction(spaceID, fileID, QStringLiteral("Download"));
            CSettings *settings = sSettings();
            if (settings && settings->getSettingAsInt(CSetting::DOWNLOAD_NETWORK_CONNECTION) == 0)
                contextFileDownloadCurrent(file);
            return contextFileResult(switched);
        }
        // The file is already available offline, so a download is needed only when the disk is
        // behind: with current version 12 and version 11 in the file system it is queued, with 12
        // and 12 nothing happens.
        if (file.getCurrentVersionID() != file.getCurrentVersionIDInFS())
            contextFileDownloadCurrent(file);
        return contextFileResult(true);
    }
    case RemoveLocally: {
        // Nothing is kept offline, so the wanted state is already reached and no signal is raised.
        if (!file.getFlags().testFlag(CDBFileFlag::OfflineAvailable))
            return contextFileResult(true);
        COfflineArchiveManager *offline = sOfflineArchiveManager();
        const bool switched = offline && offline->setOfflineFileAccess(fileID, false, false, true);
        // Only a copy that was really let go is reported as removed.
        if (switched)
            emit menuAction(spaceID, fileID, QStringLiteral("RemoveLocal"));
        return contextFileResult(switched);
    }
    case CreateInbox:
    case UpdateInbox: {
        if (!isFolder) {
            KM_CRITICAL << "CreateInbox/UpdateInbox menu action called for a file: " << path;
            return jsonError(AE_InternalError, contextFileTr("Invalid action"));
        }
        if (!CIsAllowed::setInbox(validator, nullptr)) {
            KM_CRITICAL << "CreateInbox/UpdateInboxmenu action called for an invalid directory: " << path;
            return jsonError(AE_InvalidParameter, QStringLiteral("Invalid action"));
        }
        const bool hasInbox = contextFileInbox(file) != CDBInbox();
        // The view opens only if the action fits the present state: UpdateInbox with an inbox,
        // CreateInbox without one. After a stale menu the two differ, and the reply is still true
        // but no view opens.
        if (hasInbox == (action == UpdateInbox))
            emit signals_->showFolderInboxInformation(spaceID, isInactiveScreen, fileID, pathComponents);
        return contextFileResult(true);
    }
    case ConfirmRead: {
        if (isFolder) {
            KM_CRITICAL << "ConfirmRead menu action called for a directory: " << path;
            return jsonError(AE_InternalError, contextFileTr("Invalid action"));
        }
        // A Space without read confirmation gives a plain false, not an error object.
        if (!space->isReadConfirmationEnabled())
            return contextFileResult(false);
        // The engine's read mark writes nothing for a version that is not
        // stored: a missing version never becomes a new empty row.
        CDBVersion version = cache ? cache->getVersion(file.getCurrentVersionIDInFS(), true) : CDBVersion();
        // Only RM_Marked counts as success; any other outcome of the mark is reported as false.
        return contextFileResult(CVersionReadMark::markOpened(version, false) == CVersionReadMark::RM_Marked);
    }
    default:
        break;
    }
    // Reached when contextMenuActionByPath() forwards an action that has no case above; a new file
    // action has to be added in both switches.
    KM_CRITICAL << "contextFileMenuActionByPath() Unhandled action" << quint32(action);
    return jsonError(AE_InternalError, contextFileTr("Invalid action"));
}
