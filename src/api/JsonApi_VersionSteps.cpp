// The working steps of the JSON functions on versions and comments, in the
// pattern of the file steps: test, collect the events, wait for their group,
// read the new state from the item cache. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VersionView.h"
#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/VersionActionValidator.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "sync/GenerateEvent.h"

namespace {

// Looks texts up under the context CJsonApi, so these free functions share the translations of the
// class.
QString versionStepsTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// A missing cache gives a default-constructed file. The steps compare with CDBFile() and answer
// Invalid file, so they need no null check of their own.
CDBFile versionStepsFile(unsigned int fileID)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getFile(fileID, true) : CDBFile();
}

// Like versionStepsFile: without a cache the version is default-constructed, which
// setCurrentVersionImpl tests for after its wait.
CDBVersion versionStepsVersion(unsigned int versionID)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getVersion(versionID, true) : CDBVersion();
}

// Fetched without a lock; null when the Space has gone since the version
// was read.
QSharedPointer<CSpace> versionStepsSpace(unsigned int spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

} // namespace

Cont<QVariant> CJsonApi::getVersionStep(CDBVersion version)
{
    return pure(QVariant(versionToVariant(version)));
}

// Each test returns its own answer before an event exists, so a refused deletion leaves nothing
// queued. The file is needed for the retention and current-version tests, the Space for retention
// and rights.
Cont<QVariant> CJsonApi::deleteVersionStep(CDBVersion version)
{
    // Deleting twice is a success: the answer has the same shape as after a fresh deletion, but no
    // event is generated. Only Deleted counts here; a version that is still DeleteInProgress goes
    // on to the tests below.
    if (version.getFlags().testFlag(CDBVersionFlag::Deleted)) {
        QVariantMap map = boolToVariant(true).toMap();
        map.insert(QStringLiteral("version"), versionToVariant(version));
        return pure(QVariant(map));
    }
    const QSharedPointer<CSpace> space = versionStepsSpace(version.getSpaceID());
    if (!space)
        return jsonErrorCont<QVariant>(AE_UnknownSpace, QString());
    const CDBFile file = versionStepsFile(version.getFileID());
    if (file == CDBFile()) {
        kmPrintAssert("!file.isEmpty()", __FILE__, __LINE__, nullptr);
        return jsonErrorCont<QVariant>(AE_InternalError, versionStepsTr("Invalid file"));
    }
    // Refuses only while both hold: the Space has the guard on, and this file's retention period
    // has not yet run out.
    if (space->isDataRetentionDeleteGuardEnabled() && !space->hasExceededDataRetentionPeriod(file))
        return jsonErrorCont<QVariant>(
            AE_InsufficientRights, versionStepsTr("File can't be deleted due to data retention settings"));
    // The file's current version and the one in the file system can differ, and neither may go.
    // With current version 12 and version 11 on disk, both 11 and 12 are refused here, while 10
    // goes on to the rights test.
    if (version.getID() == file.getCurrentVersionID() || version.getID() == file.getCurrentVersionIDInFS())
        return jsonErrorCont<QVariant>(AE_InsufficientRights, versionStepsTr("This version is the current version."));
    if (!CVersionActionValidator(file.getID(), {version.getID()}).actnDeleteVersionAllowed(CSpaceActionValidator(space)))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    CGenerateEvent generator;
    generator.deleteVersion(version.getID());
    // The continuation runs after the wait and keeps just the ID: the flags in `version` were read
    // before the event and would be stale by then.
    const unsigned int versionID = version.getID();
    return queueEventsAndWait(generator) >>= [versionID](QByteArray) {
        const CDBVersion deleted = versionStepsVersion(versionID);
        // A deletion made here is first only DeleteInProgress; Deleted follows
        // when the server's copy of the event comes back.
        if (!(deleted.getFlags() & (CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress)))
            kmPrintAssert("newVersion.isDeleted()", __FILE__, __LINE__, nullptr);
        QVariantMap map = boolToVariant(true).toMap();
        map.insert(QStringLiteral("version"), versionToVariant(deleted));
        return pure(QVariant(map));
    };
}

// Serves two functions: setCurrentVersion passes resolve as false, resolveVersionConflict as true.
// The flag changes the shortcut below and is handed on with the event.
Cont<QVariant> CJsonApi::setCurrentVersionImpl(bool resolve, CDBVersion version)
{
    const CDBFile file = versionStepsFile(version.getFileID());
    if (file == CDBFile()) {
        kmPrintAssert("!file.isEmpty()", __FILE__, __LINE__, nullptr);
        return jsonErrorCont<QVariant>(AE_InternalError, versionStepsTr("Invalid file"));
    }
    // Making the current version current again changes nothing, so it succeeds without an event.
    // When resolving, the event is needed even then: choosing the version that is already current
    // must still end the conflict.
    if (version.getID() == file.getCurrentVersionID() && !resolve) {
        QVariantMap map = boolToVariant(true).toMap();
        map.insert(QStringLiteral("version"), versionToVariant(version));
        map.insert(QStringLiteral("file"), fileToVariant(file));
        return pure(QVariant(map));
    }
    const QSharedPointer<CSpace> space = versionStepsSpace(version.getSpaceID());
    if (!space)
        return jsonErrorCont<QVariant>(AE_UnknownSpace, QString());
    if (!CIsAllowed::editFile(CSpaceActionValidator(space)))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    CGenerateEvent generator;
    generator.setCurrentVersion(version.getID(), resolve);
    const unsigned int versionID = version.getID();
    // `this` is captured because fileToVariant is a member and reads the API type, so the handler
    // must still exist when the wait ends.
    return queueEventsAndWait(generator) >>= [this, versionID](QByteArray) {
        const CDBVersion changed = versionStepsVersion(versionID);
        if (changed == CDBVersion()) {
            kmPrintAssert("!newVersion.isEmpty()", __FILE__, __LINE__, nullptr);
            return jsonErrorCont<QVariant>(AE_InternalError, versionStepsTr("Invalid version"));
        }
        // The file is read again too, since its current version ID is what the event changes; the
        // copy from before the wait would still show the old one.
        const CDBFile changedFile = versionStepsFile(changed.getFileID());
        if (changedFile == CDBFile()) {
            kmPrintAssert("!newFile.isEmpty()", __FILE__, __LINE__, nullptr);
            return jsonErrorCont<QVariant>(AE_InternalError, versionStepsTr("Invalid file"));
        }
        QVariantMap map = boolToVariant(true).toMap();
        map.insert(QStringLiteral("version"), versionToVariant(changed));
        map.insert(QStringLiteral("file"), fileToVariant(changedFile));
        return pure(QVariant(map));
    };
}

// A comment belongs to a version, so one on a file goes to the file's most recent version. The
// validity test also catches a missing cache, which leaves a default-constructed version.
Cont<QVariant> CJsonApi::addCommentOnFileStep(CDBFile file)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBVersion version = cache ? cache->getRecentVersion(file, true) : CDBVersion();
    if (!version.isValid(true))
        return jsonErrorCont<QVariant>(AE_InternalError, versionStepsTr("Invalid version"));
    return addComment(file.getSpaceID(), version.getID());
}

// Generates the comment's event and, after the wait, answers with the stored row. `members` counts
// only when notifyMembers is set; otherwise the event gets an empty list.
Cont<QVariant> CJsonApi::addCommentStep(unsigned int spaceID, unsigned int versionID, QString text,
    bool notifyMembers, QList<QSharedPointer<CSpaceUser>> members)
{
    QStringList notified;
    if (notifyMembers) {
        for (const QSharedPointer<CSpaceUser> &member : members) {
            if (member)
                notified << member->getUserRegName();
        }
        CRegServer *regServer = sRegServer();
        // The author needs no notice of their own comment. If the own name is "b", the list a, b,
        // b becomes a: removeAll takes duplicates as well. Without a registration server only
        // empty names are removed.
        notified.removeAll(regServer ? regServer->getRegUserName() : QString());
    }
    CGenerateEvent generator;
    // The global ID is known as soon as the event is generated, so the continuation can find the
    // row by it once the wait is over.
    const QByteArray commentGlobalID = generator.addComment(spaceID, versionID, text, notified);
    return queueEventsAndWait(generator) >>= [this, commentGlobalID](QByteArray) {
        QVariantMap map = boolToVariant(true).toMap();
        CDBQuery row = CDBAPI().getCommentByGlobalID(commentGlobalID);
        // next() must move to the row before commentToVariant reads its columns. If there is no
        // row, the answer still reports success but carries no "comment" key.
        if (!commentGlobalID.isEmpty() && row.next())
            map.insert(QStringLiteral("comment"), commentToVariant(row));
        return pure(QVariant(map));
    };
}
