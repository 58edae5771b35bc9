// The JSON functions that change files and folders of a Space: each reads
// its parameters, finds the key, record or Space they name and hands it to
// its working step (JsonApi_FileSteps.cpp), which checks rights, generates
// the change as events and answers once the Space's synchronizer applied
// them. Every refusal comes before anything is generated. The two
// functions on local copies switch the offline archive at once. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "core/FileNameValidatorCore.h"
#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "fs/FileInfo.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/GenerateEvent.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// A new name of moveFile: valid characters and path length. Whether an
// entry of that name stands in the target folder is the synchronizer's
// matter when it applies the move.
const CFileNameValidatorCore::ValidateOptions kFileChangesMoveNameOptions
    = CFileNameValidatorCore::VO_FileName | CFileNameValidatorCore::VO_Length;

QString fileChangesTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

CDBFile fileChangesCachedFile(unsigned int id)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getFile(id, true) : CDBFile();
}

// removeLocallyFile (false) and restoreLocallyFile (true).
QVariant fileChangesSetLocalCopies(CJsonApi *api, bool available)
{
    const unsigned int id = api->getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    const bool recursive = api->getBoolParameter(QStringLiteral("recursive")).valueOr(false);
    return api->getFileByID(id, [api, available, recursive](const CDBFile &file) {
        if (!CIsAllowed::purgeUnpurge(CSpaceActionValidator(file.getSpaceID())))
            return api->missingRightsError();
        COfflineArchiveManager *offline = CKernel::sOfflineArchiveManager();
        return boolToVariant(offline && offline->setOfflineFileAccess(file.getID(), available, recursive, true));
    });
}

// The one plain name "importFile" may hold. A bare root passes too and is
// then no file; "." and ".." would name the import folder or its parent.
bool fileChangesIsImportName(const QString &text)
{
    const CPath path(text);
    if (!path.root().isEmpty() && path.components(true).isEmpty())
        return true;
    if (!path.root().isEmpty() || path.components(true).size() != 1 || text.contains(QChar(0)))
        return false;
    const QString name = path.name();
    return name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

Cont<QVariant> CJsonApi::createFolder()
{
    return withFileKeyCont() >>= [this](CSpacePathKey key) { return createFolderStep(key); };
}

Cont<QVariant> CJsonApi::moveFile()
{
    const CSpacePathKey key = getFileKeyParameter(false);
    if (key.getSpaceID() == 0 || key.getPath().isEmpty()) {
        return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
            >>= [this](CDBFile file) { return moveFileImpl(file); };
    }
    return withFileKeyCont() >>= [this](CSpacePathKey checked) { return moveFileByPathStep(checked); };
}

Cont<QVariant> CJsonApi::moveFileImpl(const CDBFile &file)
{
    // "/Reports/q1.pdf": target folder "/Reports", new name "q1.pdf". A
    // text ending in "/" names a folder, not a new name.
    const QString text = getStringParameter(QStringLiteral("newFilePath")).valueOr(QString());
    CPath folder(text);
    QString name;
    if (!folder.components(true).isEmpty()) {
        if (!text.endsWith(QLatin1Char('/')))
            name = folder.name();
        folder.chop(1);
    }
    if (folder.isEmpty())
        folder = CPath(QStringLiteral("/"));

    CSpaceManager *manager = sSpaceManager();
    CPath localFolder = manager ? manager->getSpaceRoot(file.getSpaceID()) : CPath();
    localFolder.append(folder);
    CFileNameValidatorCore::Error error = CFileNameValidatorCore::E_None;
    if (!CFileNameValidatorCore::isValid(name, file.isDirectory(), kFileChangesMoveNameOptions, localFolder,
            file.isTrashed(), file.getSpaceID(), &error))
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, CFileNameValidatorCore::errorToString(error));

    CGuiItemCache *cache = CGuiItemCache::instance();
    const QList<CDBFile> targets
        = cache ? cache->getFiles(CSpacePathKey(file.getSpaceID(), folder, file.isTrashed())) : QList<CDBFile>();
    if (targets.isEmpty())
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, fileChangesTr("No such target path"));
    if (!CIsAllowed::fileRename(CSpaceActionValidator(file.getSpaceID())))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    // Already there under that name: a move event would change nothing for
    // any member.
    if (CPath(file.getPath()) == folder && file.getName() == name)
        return pure(boolToVariant(true));
    CGenerateEvent generator;
    generator.move(file.getID(), targets.first().getID(), name, CGenerateEvent::T_Keep);
    return successAfter(queueEventsAndWait(generator));
}

Cont<QVariant> CJsonApi::importLocalFile()
{
    const CSpacePathKey key = getFileKeyParameter(false);
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space = manager && key.getSpaceID() != 0
        ? KM_GET_SPACE(manager, key.getSpaceID(), CSpace::LK_None)
        : QSharedPointer<CSpace>();
    if (key.getPath().isEmpty() || !space) {
        return jsonErrorCont<QVariant>(AE_UnknownSpace,
            fileChangesTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("spaceId")).arg(key.getSpaceID()));
    }
    CSpace::Icon icon = CSpace::I_OK;
    CSpace::StatusCode code = CSpace::SC_OK;
    const QString status = space->getStatusMessage(icon, code);
    if (code != CSpace::SC_OK)
        return jsonErrorCont<QVariant>(AE_InvalidParameter, status);
    const CSpace::Phase phase = space->getPhase();
    if (phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS
        || !space->getTransferEnabled(true))
        return jsonErrorCont<QVariant>(
            AE_InvalidParameter, fileChangesTr("The Space has been deactivated.", "SPACEFOLDER"));

    const QString importFile = getStringParameter(QStringLiteral("importFile")).valueOr(QString());
    if (importFile.isEmpty())
        return jsonErrorCont<QVariant>(AE_MissingParameter, QStringLiteral("importFile"));
    if (!fileChangesIsImportName(importFile))
        return jsonErrorCont<QVariant>(AE_InvalidParameter, fileChangesTr("Invalid Parameter: '%1'").arg(importFile));
    CArchiveManager *archive = sArchiveManager();
    const CPath folder = archive ? archive->getLocalImportDataFolder(true) : CPath();
    if (folder.isEmpty() || !CFileInfo(folder, false).isDir())
        return jsonErrorCont<QVariant>(AE_InternalError, QStringLiteral("ImportDataPath"));
    CPath source = folder;
    source.append(CPath(importFile));
    if (!CFileInfo(source, false).isFile())
        return jsonErrorCont<QVariant>(AE_InvalidParameter, fileChangesTr("File not found"));

    const unsigned int spaceID = key.getSpaceID();
    const CPath path = key.getPath();
    bool ok = false;
    const QList<CDBFile> entries
        = CDBFile::getEntries(spaceID, path.dbPath(), path.dbName(), CDBFileFlag::VisibleEntriesNotTrashed, &ok);
    if (!ok)
        return jsonErrorCont<QVariant>(AE_InternalError, QStringLiteral("importLocalFile():getEntries()"));
    CGenerateEvent generator;
    if (entries.isEmpty())
        generator.importFileVersion(spaceID, path, source, true);
    else
        generator.importFileVersion(entries.first().getID(), source, true);
    return queueEventsAndWait(generator) >>= [this, spaceID, path](QByteArray) { return importedStep(spaceID, path); };
}

Cont<QVariant> CJsonApi::setTrashed()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return setTrashedStep(file); };
}

Cont<QVariant> CJsonApi::deleteFileFromTrash()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return deleteFileFromTrashStep(file); };
}

Cont<QVariant> CJsonApi::emptyTrash()
{
    return getSpaceNoLockByIDCont(getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0))
        >>= [this](QSharedPointer<CSpace> space) { return emptyTrashStep(space); };
}

QVariant CJsonApi::removeLocallyFile()
{
    return fileChangesSetLocalCopies(this, false);
}

QVariant CJsonApi::restoreLocallyFile()
{
    return fileChangesSetLocalCopies(this, true);
}

Cont<QVariant> CJsonApi::setRetentionStartTime()
{
    const unsigned int fileID = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    const QDateTime startTime = getParameter<QDateTime>(QStringLiteral("startTime")).valueOr(QDateTime());
    const CDBFile file = fileChangesCachedFile(fileID);
    if (!file.isValid(true))
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, QString());
    if (!startTime.isValid())
        return jsonErrorCont<QVariant>(AE_InvalidParameter, fileChangesTr("Invalid value for startTime"));
    return getSpaceNoLockByIDCont(file.getSpaceID()) >>= [this, fileID, startTime](QSharedPointer<CSpace> space) {
        return setRetentionStartTimeStep(space, fileID, startTime);
    };
}

Cont<QVariant> CJsonApi::setAutoDelete()
{
    const unsigned int fileID = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    const bool autoDelete = getBoolParameter(QStringLiteral("autoDelete")).valueOr(false);
    const CDBFile file = fileChangesCachedFile(fileID);
    if (!file.isValid(true))
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, QString());
    return getSpaceNoLockByIDCont(file.getSpaceID()) >>= [this, fileID, autoDelete](QSharedPointer<CSpace> space) {
        return setAutoDeleteStep(space, fileID, autoDelete);
    };
}
