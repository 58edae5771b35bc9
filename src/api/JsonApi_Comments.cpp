// The JSON functions on comments and on the time the user last looked at a
// Space's activities. Reading functions answer from the database at once
// (and skip it when the version status cache knows there is nothing);
// adding and removing comments generate an event and answer once its group
// has been processed, through the comment steps of JsonApi_VersionSteps.cpp.
// Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "core/GuiVersionStatusCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "misc/Clock.h"
#include "misc/Cont.h"
#include "sync/GenerateEvent.h"

namespace {

QString commentsTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

QString commentsMissing(const QString &key)
{
    return commentsTr("Missing Parameter: '%1'").arg(key);
}

} // namespace

QVariant CJsonApi::getComments()
{
    const unsigned int fileId = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    return getFileByID(fileId, [this](const CDBFile &file) {
        CGuiVersionStatusCache *cache = CGuiVersionStatusCache::instance();
        QVariantList views;
        // The cache knows when no version carries a comment: no query then.
        if (!cache || !cache->hasCommentedVersion(file.getSpaceID(), file.getID()))
            return QVariant(views);
        CDBQuery rows = CDBAPI().getCommentsByFileID(file.getID());
        while (rows.next())
            views << commentToVariant(rows);
        return QVariant(views);
    });
}

QVariant CJsonApi::getSpaceComments()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (spaceId == 0)
        return jsonError(AE_MissingParameter, commentsMissing(QStringLiteral("spaceId")));
    CGuiVersionStatusCache *cache = CGuiVersionStatusCache::instance();
    QVariantList views;
    if (!cache || !cache->hasSpaceComments(spaceId))
        return views;
    CDBQuery rows = CDBAPI().getSpaceCommentsByID(spaceId);
    while (rows.next())
        views << commentToVariant(rows);
    return views;
}

Cont<QVariant> CJsonApi::addComment()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return addCommentOnFileStep(file); };
}

Cont<QVariant> CJsonApi::addSpaceComment()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (spaceId == 0)
        return jsonErrorCont<QVariant>(AE_MissingParameter, commentsMissing(QStringLiteral("spaceId")));
    return addComment(spaceId, 0);
}

Cont<QVariant> CJsonApi::addComment(unsigned int spaceId, unsigned int versionId)
{
    if (!CIsAllowed::fileFileAddComment(CSpaceActionValidator(spaceId)))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    const QString text = getStringParameter(QStringLiteral("comment")).valueOr(QString());
    if (text.isEmpty())
        return jsonErrorCont<QVariant>(AE_MissingParameter, commentsMissing(QStringLiteral("comment")));
    const bool notifyMembers = getBoolParameter(QStringLiteral("notifyMembers")).valueOr(false);
    return getSpaceUsers(spaceId) >>= [this, spaceId, versionId, text, notifyMembers](
                                          QList<QSharedPointer<CSpaceUser>> members) {
        return addCommentStep(spaceId, versionId, text, notifyMembers, members);
    };
}

Cont<QVariant> CJsonApi::removeComment()
{
    const unsigned int commentId = getParameter<unsigned int>(QStringLiteral("commentId")).valueOr(0);
    if (commentId == 0)
        return jsonErrorCont<QVariant>(AE_MissingParameter, commentsMissing(QStringLiteral("commentId")));
    CDBQuery row = CDBAPI().getCommentByID(commentId);
    if (!row.next())
        return jsonErrorCont<QVariant>(AE_InvalidParameter,
            commentsTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("commentId")).arg(commentId));
    // Whoever may comment in the Space may remove any of its comments.
    if (!CIsAllowed::fileFileAddComment(CSpaceActionValidator(row.valueAsUInt(QStringLiteral("SpaceID")))))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
    CGenerateEvent generator;
    generator.removeComment(commentId);
    return successAfter(queueEventsAndWait(generator));
}

QVariant CJsonApi::setLastViewTime()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (spaceId == 0)
        return jsonError(AE_MissingParameter, commentsMissing(QStringLiteral("spaceId")));
    // The setter takes the database and write locks itself, so the Space is
    // fetched without one; an unknown Space is answered, never used. A time
    // that is not newer stores nothing and still succeeds; only a refused
    // write answers false.
    return getSpaceNoLockByID(spaceId, [](const QSharedPointer<CSpace> &space) {
        return boolToVariant(space->setLastViewTime(CClock::instance()->now(), true));
    });
}
