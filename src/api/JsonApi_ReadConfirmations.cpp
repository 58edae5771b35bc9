// The JSON functions of read confirmations: who has (or has not) confirmed
// which versions of a Space, filtered and paged, and the local user's
// explicit confirmation of one version. The listing is the database's query,
// the confirmation the engine's read mark (CVersionReadMark); these functions
// check the request and shape the answer. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QSet>
#include <QVariantList>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"
#include "misc/Optional.h"
#include "sync/VersionReadMark.h"

namespace {

QString readConfirmationsTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// "filter": confirmed rows only (also when absent), unconfirmed rows only,
// or both (unset). False for any other word.
bool readConfirmationsFilter(const COptional<QString> &word, COptional<bool> *confirmed)
{
    const QString text = word.valueOr(QStringLiteral("confirmed"));
    if (text == QLatin1String("confirmed"))
        *confirmed = COptional<bool>(true);
    else if (text == QLatin1String("unconfirmed"))
        *confirmed = COptional<bool>(false);
    else if (text == QLatin1String("all"))
        *confirmed = COptional<bool>();
    else
        return false;
    return true;
}

} // namespace

QVariant CJsonApi::getReadConfirmations()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (spaceId == 0)
        return jsonError(AE_MissingParameter,
            readConfirmationsTr("Missing Parameter: '%1'").arg(QStringLiteral("spaceId")));
    // An unknown Space ends here, before anything asks it for a member.
    return getSpaceNoLockByID(spaceId, [this, spaceId](const QSharedPointer<CSpace> &space) -> QVariant {
        COptional<bool> confirmed;
        if (!readConfirmationsFilter(getStringParameter(QStringLiteral("filter")), &confirmed))
            return jsonError(AE_InvalidParameter,
                readConfirmationsTr("Filter must be one of %1").arg(QStringLiteral("confirmed, unconfirmed, all")));

        QSet<unsigned int> userIDs;
        const unsigned int addressId = getParameter<unsigned int>(QStringLiteral("addressId")).valueOr(0);
        if (addressId != 0) {
            const QSharedPointer<CSpaceUser> member = space->getUserByAddressID(addressId);
            if (!member)
                return jsonError(AE_UnknownAddressId,
                    readConfirmationsTr("Invalid Parameter: '%1' = %2")
                        .arg(QStringLiteral("addressId"), QString::number(addressId)));
            userIDs.insert(member->getUserID());
        }

        // The whole Space, a folder's entries, or one file.
        QString location = QStringLiteral("/");
        bool locationIsFolder = true;
        QSet<unsigned int> fileIDs;
        const unsigned int fileId = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
        if (fileId != 0) {
            CGuiItemCache *cache = CGuiItemCache::instance();
            const CDBFile file = cache ? cache->getFile(fileId, true) : CDBFile();
            location = file.getPath() + file.getName();
            locationIsFolder = file.isDirectory();
            // Also an unknown ID: it then restricts the listing to nothing.
            if (!locationIsFolder)
                fileIDs.insert(fileId);
        }

        const bool onlyLatest = getBoolParameter(QStringLiteral("onlyLatest")).valueOr(true);
        const int start = getParameter<int>(QStringLiteral("start")).valueOr(0);
        const COptional<int> limit = getParameter<int>(QStringLiteral("limit"));
        // Matched literally: the query binds the text and escapes its
        // wildcards.
        const QString search = getStringParameter(QStringLiteral("fileSearch")).valueOr(QString());

        CDBQuery rows = CDBAPI().getReadConfirmationInfos(spaceId, userIDs, fileIDs,
            CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
            CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true), confirmed,
            location, locationIsFolder, search, CDBGlobal::Contains, Qt::CaseInsensitive, QSet<unsigned int>(),
            !onlyLatest, true, 0, QString(), QString(), 0, 0);
        if (!rows.isActive()) {
            KM_WARNING << "Failed to read the read confirmations. Space:" << spaceId;
            return jsonError(AE_InternalError, readConfirmationsTr("Failed to read the read confirmations."));
        }
        // The total counts every row, so all of them are read.
        QVariantList views;
        int total = 0;
        while (rows.next()) {
            const int index = total++;
            if (index < start || (limit.isSet() && views.size() >= limit.get()))
                continue;
            views << readConfirmationToVariant(rows, space);
        }
        return QVariantMap {{QStringLiteral("confirmations"), views},
            {QStringLiteral("totalConfirmations"), uint(total)}};
    });
}

QVariant CJsonApi::sendReadConfirmation()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    if (id == 0)
        return jsonError(
            AE_MissingParameter, readConfirmationsTr("Missing Parameter: '%1'").arg(QStringLiteral("id")));
    CGuiItemCache *cache = CGuiItemCache::instance();
    CDBVersion version = cache ? cache->getVersion(id, true) : CDBVersion();
    // Nothing is written for an ID without a stored version.
    if (!version.isValid(true))
        return jsonError(AE_InvalidParameter,
            readConfirmationsTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("id"), QString::number(id)));
    return getSpaceNoLockByID(version.getSpaceID(), [this, &version](const QSharedPointer<CSpace> &) -> QVariant {
        // An explicit confirmation: whether the Space confirms
        // automatically does not matter.
        switch (CVersionReadMark::markOpened(version, false)) {
        case CVersionReadMark::RM_Marked:
            return QVariantMap {{QStringLiteral("result"), true}};
        case CVersionReadMark::RM_AlreadyOpened:
            return jsonError(AE_InvalidParameter, readConfirmationsTr("File has already been opened."));
        case CVersionReadMark::RM_CommitFailed:
            return jsonError(AE_InvalidParameter, readConfirmationsTr("Could not commit Read Confirmation."));
        case CVersionReadMark::RM_UnknownSpace:
            return jsonError(AE_UnknownSpace,
                readConfirmationsTr("Unknown Space: %1", "SPACEFOLDER").arg(version.getSpaceID()));
        case CVersionReadMark::RM_InvalidVersion:
        case CVersionReadMark::RM_NotAutomatic:
            break;
        }
        return jsonError(AE_InternalError, readConfirmationsTr("Could not commit Read Confirmation."));
    });
}
