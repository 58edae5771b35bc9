// The JSON functions a virtual file system client asks: a folder listing, one
// entry's description and the control requests (start notice, settings,
// local presence, remove, rename, download, ping). Failures the client must
// see are errno objects, which carry "result" true and a system error
// number. Changes go through queued events or the offline archive manager;
// nothing here touches the Space folder. Main thread.
//
// The client names an entry by Space and path and may add its file ID. The
// ID must be the ID of a record at that path, and every path must stay
// inside its Space: otherwise a client could act on any file of any Space.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/SpaceLocalPath.h"
#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "sync/GenerateEvent.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// errno values of the replies.
constexpr int kFuseInternal = -1;
constexpr int kFuseNotPermitted = 1;
constexpr int kFuseAccessDenied = 13;

QString fuseTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

QVariantMap fuseResult(bool result)
{
    QVariantMap map;
    map.insert(QStringLiteral("result"), result);
    return map;
}

// An entry, or a dangling link, stands at the local path.
bool fuseExistsLocally(const CPath &local)
{
    const CFileInfo info(local, false);
    return info.exists() || info.isSymLink();
}

// The given ID names one of the records at the key.
bool fuseIdMatchesKey(unsigned int fileId, const CSpacePathKey &key)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const QList<CDBFile> files = cache ? cache->getFiles(key) : QList<CDBFile>();
    for (const CDBFile &file : files) {
        if (file.getID() == fileId)
            return true;
    }
    return false;
}

} // namespace

QVariant CJsonApi::fuseFileSystemLoad()
{
    return withFileKey(
        [](CSpacePathKey key) -> QVariant {
            bool ok = false;
            CGuiItemCache *cache = CGuiItemCache::instance();
            const QList<CDBFile> files = cache ? cache->getDirContent(key, &ok) : QList<CDBFile>();
            if (!ok) {
                KM_CRITICAL << "fuseFileSystemLoad failed:" << key.getPath().absolutePathAndName();
                QVariantMap failed;
                failed.insert(QStringLiteral("ok"), false);
                return failed;
            }
            return mapToVariant<CDBFile>([](const CDBFile &file) { return fileToFileSysytemStatVariant(file); },
                files);
        },
        true);
}

QVariant CJsonApi::fuseFileSystemStat()
{
    return withFileKey(
        [](CSpacePathKey key) -> QVariant {
            CGuiItemCache *cache = CGuiItemCache::instance();
            const CDBFile file = cache ? cache->getFile(key) : CDBFile();
            if (!file.isValid(true))
                return QVariantMap();
            return fileToFileSysytemStatVariant(file);
        },
        true);
}

QVariant CJsonApi::fuseFileSystemAction()
{
    CRegServer *registration = sRegServer();
    if (registration && (registration->isDeviceWipedOut() || registration->isUserDisabled()))
        return errnoReply(kFuseNotPermitted, QString());

    const COptional<QString> actionParameter = getStringParameter(QStringLiteral("action"));
    if (!actionParameter.isSet())
        return errnoReply(kFuseInternal, fuseTr("Missing action identifier"));
    const QString action = actionParameter.valueOr(QString());

    if (action == QLatin1String("fuseStarted")) {
        emit fuseStarted();
        return fuseResult(true);
    }
    if (action == QLatin1String("getSettings")) {
        CSettings *settings = sSettings();
        QVariantMap reply = fuseResult(true);
        reply.insert(QStringLiteral("loggingLevel"),
            settings ? settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL) : 0);
        reply.insert(QStringLiteral("downloadTimeout"),
            settings ? settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_DOWNLOD_TIMEOUT) : 0);
        const bool autoDelete = settings && settings->getSettingAsBool(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED);
        reply.insert(QStringLiteral("autoDelete"),
            autoDelete ? settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_AUTO_DELETE) : 0);
        return reply;
    }

    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (spaceId == 0)
        return errnoReply(kFuseInternal, fuseTr("Missing Space id", "SPACEFOLDER"));
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceId, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << spaceId;
        return errnoReply(kFuseInternal, fuseTr("Unknown Space: %1", "SPACEFOLDER").arg(spaceId));
    }

    const QString filePathText = getStringParameter(QStringLiteral("filePath")).valueOr(QString());
    if (filePathText.isEmpty())
        return errnoReply(kFuseInternal, fuseTr("Missing filePath"));
    const CPath relative = CPath::fromNative(filePathText);
    CPath local;
    if (!spaceLocalPath(space->getSpaceRoot(), relative, &local)) {
        KM_WARNING << "Refused a path outside its Space. Space:" << spaceId;
        return errnoReply(kFuseNotPermitted, QString());
    }
    const CSpacePathKey key(spaceId, relative, false);

    const unsigned int givenId = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    unsigned int fileId = givenId;
    if (fileId == 0) {
        CGuiItemCache *cache = CGuiItemCache::instance();
        const CDBFile file = cache ? cache->getFile(key) : CDBFile();
        fileId = file.isValid(true) ? file.getID() : 0;
    }
    const bool changes = action == QLatin1String("remove") || action == QLatin1String("rename")
        || action == QLatin1String("download");
    if (changes && givenId != 0 && !fuseIdMatchesKey(givenId, key)) {
        KM_WARNING << "Refused a file ID that is not the entry at the path. Space:" << spaceId << "File:" << givenId;
        return errnoReply(kFuseNotPermitted, QString());
    }

    if (action == QLatin1String("isInFileSystem")) {
        CDBQuery query = CDBAPI().listFilesNotOfflineAvailable(
            spaceId, relative.dbPathAndName(), true, false, false, true, 1);
        const bool ok = query.isActive() && query.isSelect();
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        QVariantMap reply = fuseResult(true);
        reply.insert(QStringLiteral("isInFileSystem"), ok && !query.next());
        return reply;
    }

    if (action == QLatin1String("remove")) {
        if (fuseExistsLocally(local)) {
            KM_CRITICAL << "FUSE remove action for non virtual file: " << local;
            return errnoReply(kFuseInternal,
                fuseTr("File exists in file systyem: %1").arg(local.absolutePathAndName()));
        }
        if (fileId == 0)
            return fuseResult(true);
        if (!CIsAllowed::fileDeleteOrRecoverFromTrash(CSpaceActionValidator(spaceId)))
            return errnoReply(kFuseAccessDenied, QString());
        CGenerateEvent generator;
        generator.move(fileId, 0, QString(), CGenerateEvent::T_Trash);
        if (!generator.queueEvents().isEmpty())
            return fuseResult(true);
        KM_WARNING << "Remove files/folders failed ID: ." << fileId << " Path: " << local;
        return jsonError(AE_TemporarilyUnavailable, QString());
    }

    if (action == QLatin1String("rename")) {
        const QString newText = getStringParameter(QStringLiteral("newfilePath")).valueOr(QString());
        if (newText.isEmpty())
            return errnoReply(kFuseInternal, fuseTr("Missing new filePath"));
        const CPath newRelative = CPath::fromNative(newText);
        CPath newLocal;
        if (!spaceLocalPath(space->getSpaceRoot(), newRelative, &newLocal)) {
            KM_WARNING << "Refused a rename target outside its Space. Space:" << spaceId;
            return errnoReply(kFuseNotPermitted, QString());
        }
        const unsigned int newSpaceId = getParameter<unsigned int>(QStringLiteral("newSpaceId")).valueOr(0);
        if (newSpaceId == 0)
            return errnoReply(kFuseInternal, fuseTr("Missing New Space id", "SPACEFOLDER"));
        if (newSpaceId != spaceId) {
            KM_CRITICAL << "Moving files/folders between Spaces is not supported yet." << newSpaceId;
            return errnoReply(
                kFuseInternal, fuseTr("Moving files/folders between Spaces is not supported yet.", "SPACEFOLDER"));
        }
        if (fileId == 0) {
            KM_CRITICAL << "Move target not found : " << local;
            return errnoReply(kFuseInternal, fuseTr("Rename failed: missing file id"));
        }
        if (fuseExistsLocally(local)) {
            KM_CRITICAL << "FUSE rename action for non virtual file: " << local;
            return errnoReply(kFuseInternal,
                fuseTr("File exists in file systyem: %1").arg(local.absolutePathAndName()));
        }
        if (!CIsAllowed::fileRename(CSpaceActionValidator(spaceId))
            || !CIsAllowed::fileRename(CSpaceActionValidator(newSpaceId)))
            return errnoReply(kFuseAccessDenied, QString());
        // A path without a name (the Space root) has no folder to move into.
        CPath folder = newRelative;
        QString name;
        if (!folder.components(true).isEmpty()) {
            name = folder.name();
            folder.chop(1);
        }
        if (folder.isEmpty())
            folder = CPath(QStringLiteral("/"));
        CGuiItemCache *cache = CGuiItemCache::instance();
        const QList<CDBFile> targets
            = cache && !name.isEmpty() ? cache->getFiles(CSpacePathKey(newSpaceId, folder, false)) : QList<CDBFile>();
        if (targets.isEmpty())
            return errnoReply(kFuseInternal, fuseTr("No such target path"));
        CGenerateEvent generator;
        generator.move(fileId, targets.first().getID(), name, CGenerateEvent::T_Keep);
        return fuseResult(!generator.queueEvents().isEmpty());
    }

    if (action == QLatin1String("download")) {
        if (!CIsAllowed::purgeUnpurge(CSpaceActionValidator(spaceId)))
            return errnoReply(kFuseAccessDenied, QString());
        COfflineArchiveManager *offline = sOfflineArchiveManager();
        const bool success = offline && offline->setOfflineFileAccess(fileId, true, false, true);
        if (success) {
            emit menuAction(spaceId, fileId, QStringLiteral("Download"));
            CGuiItemCache *cache = CGuiItemCache::instance();
            const CDBFile file = cache ? cache->getFile(fileId, true) : CDBFile();
            if (file.isValid(true))
                emit fileEntryChanged(file);
        }
        return fuseResult(success);
    }

    if (action == QLatin1String("ping"))
        return fuseResult(true);

    return errnoReply(kFuseInternal, fuseTr("Unknown fuseFileSystem action: ") + action);
}
