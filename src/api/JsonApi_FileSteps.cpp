// The working steps of the JSON functions on files: each tests rights and
// state, collects the action's events, waits until their group has been
// processed and builds the reply from the item cache. Soft locks are the
// one file state that changes at once. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "core/FileNameValidatorCore.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/IsAllowed.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/GenerateEvent.h"

namespace {

// VO_FileName, VO_Length and VO_ExistsInDB.
constexpr int kFileStepsFolderNameOptions = 67;

QString fileStepsTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

QSharedPointer<CSpace> fileStepsSpace(unsigned int spaceID, CSpace::LockType lock)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, lock) : QSharedPointer<CSpace>();
}

} // namespace

QVariant CJsonApi::fileResult(const CDBFile &file)
{
    QVariantMap map = boolToVariant(true).toMap();
    map.insert(QStringLiteral("file"), fileToVariant(file));
    return map;
}

Cont<QVariant> CJsonApi::successAfter(Cont<QByteArray> processed)
{
    return processed >>= [](QByteArray) { return pure(boolToVariant(true)); };
}

Cont<QVariant> CJsonApi::createFolderStep(CSpacePathKey key)
{
    CSpaceManager *manager = sSpaceManager();
    CPath folder = manager ? manager->getSpaceRoot(key.getSpaceID()) : CPath();
    folder.append(key.getPath());
    if (!CIsAllowed::createFolder(CSpaceActionValidator(key.getSpaceID())))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    QString parent;
    if (folder.components(true).isEmpty())
        parent = folder.root();
    else
        parent = folder.parent().absolutePathAndName(false, false);
    CFileNameValidatorCore::Error error = CFileNameValidatorCore::E_None;
    if (!CFileNameValidatorCore::isValid(key.getPath().name(), true,
            QFlags<CFileNameValidatorCore::ValidateOption>(kFileStepsFolderNameOptions), CPath(parent),
            key.isTrashed(), key.getSpaceID(), &error))
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, CFileNameValidatorCore::errorToString(error));
    CGenerateEvent generator;
    generator.createDirectory(key.getSpaceID(), key.getPath(), key.isTrashed());
    return queueEventsAndWait(generator) >>= [this, key](QByteArray) {
        return getFileByFileKeyCont(key) >>= [this](CDBFile file) { return pure(fileResult(file)); };
    };
}

Cont<QVariant> CJsonApi::moveFileByPathStep(CSpacePathKey key)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const QList<CDBFile> files = cache ? cache->getFiles(key) : QList<CDBFile>();
    if (files.isEmpty())
        return jsonErrorCont<QVariant>(AE_InvalidParameter, fileStepsTr("File not found"));
    if (files.size() > 1)
        return jsonErrorCont<QVariant>(AE_UnknownError, fileStepsTr("Name conflict"));
    return moveFileImpl(files.first());
}

Cont<QVariant> CJsonApi::setTrashedStep(CDBFile file)
{
    const COptional<bool> inTrash = getBoolParameter(QStringLiteral("inTrash"));
    if (!CSpaceActionValidator(file.getSpaceID()).rightFileChange())
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    const bool toTrash = inTrash && *inTrash;
    // Already where it is asked to be: nothing to tell the other members.
    if (file.isTrashed() == toTrash)
        return pure(boolToVariant(true));
    CGenerateEvent generator;
    generator.move(file.getID(), 0, QString(), toTrash ? CGenerateEvent::T_Trash : CGenerateEvent::T_Untrash);
    return successAfter(queueEventsAndWait(generator));
}

Cont<QVariant> CJsonApi::deleteFileFromTrashStep(CDBFile file)
{
    const QSharedPointer<CSpace> space = fileStepsSpace(file.getSpaceID(), CSpace::LK_None);
    // The Space may have gone since the file was read.
    if (!space)
        return jsonErrorCont<QVariant>(AE_UnknownSpace, QString());
    if (space->isDataRetentionDeleteGuardEnabled() && !space->hasExceededDataRetentionPeriod(file))
        return jsonErrorCont<QVariant>(
            AE_InsufficientRights, fileStepsTr("File can't be deleted due to data retention settings"));
    if (!CSpaceActionValidator(space).rightFileDeleteFinally())
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    // Only what is in the trash is deleted finally.
    if (!file.isTrashed())
        return jsonErrorCont<QVariant>(AE_InvalidParameter, fileStepsTr("File is not in the trash"));
    CGenerateEvent generator;
    generator.deleteFileFromTrash(file.getSpaceID(), file.getID());
    return successAfter(queueEventsAndWait(generator));
}

Cont<QVariant> CJsonApi::emptyTrashStep(QSharedPointer<CSpace> space)
{
    // Without the right the engine queues nothing: refused before it is asked.
    if (!CSpaceActionValidator(space).rightFileDeleteFinally())
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    CGenerateEvent generator;
    generator.deleteFileFromTrash(space->getSpaceID(), space->getLocalSpaceRootFileID());
    return successAfter(queueEventsAndWait(generator));
}

Cont<QVariant> CJsonApi::publishedStep(unsigned int fileID, QString publicUrl)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(fileID, true) : CDBFile();
    QVariantMap map = fileResult(file).toMap();
    if (fileStepsSpace(file.getSpaceID(), CSpace::LK_None))
        map.insert(QStringLiteral("publicUrl"), publicUrl);
    return pure(QVariant(map));
}

Cont<QVariant> CJsonApi::unpublishFileStep(CDBFile file)
{
    const COptional<unsigned int> versionID = getParameter<unsigned int>(QStringLiteral("versionId"));
    if (!CIsAllowed::publish(CSpaceActionValidator(file.getSpaceID())))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    CGenerateEvent generator;
    if (versionID) {
        if (!status || !status->isVersionPublished(file.getSpaceID(), file.getID(), *versionID))
            return jsonErrorCont<QVariant>(AE_InvalidParameter, fileStepsTr("This file version is not published"));
        generator.unpublish(*versionID);
    } else {
        if (!status || !status->hasPublishedVersion(file.getSpaceID(), file.getID()))
            return jsonErrorCont<QVariant>(AE_InvalidParameter, fileStepsTr("This file is not published"));
        generator.unpublishAllVersions(file.getID());
    }
    return queueEventsAndWait(generator) >>= [this](QByteArray) {
        const COptional<unsigned int> fileID = getParameter<unsigned int>(QStringLiteral("fileId"));
        CGuiItemCache *cache = CGuiItemCache::instance();
        const CDBFile changed = cache ? cache->getFile(fileID ? *fileID : 0, true) : CDBFile();
        return pure(fileResult(changed));
    };
}

CJsonApi::FileLockHolder CJsonApi::fileLockHolder(const CSpace &space, const CDBFile &file)
{
    // Elsewhere the soft-lock store records nothing and answers true: the
    // user would believe a lock that nobody else ever sees.
    if (!space.isKMPv3Compatible())
        return FLH_Unsupported;
    const CSoftLock current = space.getFileLock(file.getGlobalID());
    // A lock marked deleted waits only for the server to hear of it: no lock.
    if (current.isDeleted() || current.getFileGlobalID().isEmpty())
        return FLH_Nobody;
    // Another member's lock is theirs to release; deleting it here would
    // delete it on the server too.
    return current.getFileGlobalID() == file.getGlobalID() && current.isOwn() ? FLH_LocalUser : FLH_OtherMember;
}

QString CJsonApi::fileLocksUnsupportedText()
{
    return QCoreApplication::translate("CJsonApi", "File locks are not supported on this Space", "SPACEFOLDER");
}

Cont<QVariant> CJsonApi::fileLockStep(CDBFile file, bool lock)
{
    CSpaceUnlockingPointer space(fileStepsSpace(file.getSpaceID(), CSpace::LK_Read));
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << file.getSpaceID();
        return jsonErrorCont<QVariant>(AE_UnknownSpace, QString());
    }
    if (!CIsAllowed::editFile(CSpaceActionValidator(space.get())))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    if (file.getFlags().testFlag(CDBFileFlag::Directory))
        return jsonErrorCont<QVariant>(AE_InvalidParameter, QString());
    const FileLockHolder holder = fileLockHolder(*space.get(), file);
    if (holder == FLH_Unsupported)
        return jsonErrorCont<QVariant>(AE_UnknownError, fileLocksUnsupportedText());
    bool result = false;
    if (lock) {
        if (holder == FLH_Nobody)
            result = space->setFileLock(file.getGlobalID(), QByteArray());
    } else if (holder == FLH_LocalUser) {
        result = space->deleteFileLock(file.getGlobalID(), QByteArray());
    }
    // The view reads the item cache under the database lock, which comes
    // before a Space's: the Space goes first.
    space.unlock();
    QVariantMap map;
    map.insert(QStringLiteral("result"), result);
    map.insert(QStringLiteral("file"), fileToVariant(file));
    return pure(QVariant(map));
}

Cont<QVariant> CJsonApi::checkRetentionChange(const QSharedPointer<CSpace> &space)
{
    if (!CSpaceActionValidator(space).rightFileChange())
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    if (!space->isDataRetentionEnabled())
        return jsonErrorCont<QVariant>(
            AE_InvalidParameter, fileStepsTr("data-retention is not enabled for this Space"));
    return pure(QVariant());
}

Cont<QVariant> CJsonApi::setRetentionStartTimeStep(
    QSharedPointer<CSpace> space, unsigned int fileID, QDateTime startTime)
{
    return checkRetentionChange(space) >> [this, space, fileID, startTime] {
        const unsigned int period = space->getDataRetentionPeriod();
        const QDateTime limit = CClock::instance()->now().addMonths(-int(period + 1));
        if (startTime.toUTC() < limit)
            return jsonErrorCont<QVariant>(AE_InvalidParameter,
                fileStepsTr("Invalid startTime, must not be older than the retention period"));
        const QDate date = startTime.toUTC().date();
        COptional<unsigned int> month;
        if (period <= 11)
            month = COptional<unsigned int>(unsigned(date.month()));
        CGenerateEvent generator;
        generator.setFileLifeCycleData(
            fileID, month, COptional<unsigned int>(unsigned(date.year())), COptional<bool>());
        return successAfter(queueEventsAndWait(generator));
    };
}

Cont<QVariant> CJsonApi::setAutoDeleteStep(QSharedPointer<CSpace> space, unsigned int fileID, bool autoDelete)
{
    return checkRetentionChange(space) >> [this, fileID, autoDelete] {
        CGenerateEvent generator;
        generator.setFileLifeCycleData(
            fileID, COptional<unsigned int>(), COptional<unsigned int>(), COptional<bool>(!autoDelete));
        return successAfter(queueEventsAndWait(generator));
    };
}

Cont<QVariant> CJsonApi::importedStep(unsigned int spaceID, CPath path)
{
    bool ok = false;
    const QList<CDBFile> entries = CDBFile::getEntries(
        spaceID, path.dbPath(), path.dbName(), CDBFileFlag::VisibleEntriesNotTrashed, &ok);
    if (!ok || entries.isEmpty())
        return jsonErrorCont<QVariant>(AE_InternalError, QStringLiteral("importLocalFile():getEntries()2"));
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(entries.first().getID(), true) : CDBFile();
    const CDBVersion version = cache ? cache->getRecentVersion(file, true) : CDBVersion();
    QVariantMap map = fileResult(file).toMap();
    map.insert(QStringLiteral("newVersionId"), version.getID());
    return pure(QVariant(map));
}
