/*
 * Turns paged database rows, one per version and member, into CSV lines with one column per
 * member. The export loads the active members' names once, then walks the pages, collecting one
 * version's times in a map until a row of another version shows that the line is complete. The
 * map, the name lookup and the position of the last row read outlive each page, so a version may
 * straddle two of them. Finished lines are written page by page, and a failure midway leaves the
 * pages already written in the file.
 */
#include "core/ReadConfirmations.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "platform/qtcsv/QtCsv.h"

namespace {

// Rows per page: memory stays bounded by one batch.
constexpr CDBGlobal::Limit s_ReadConfirmationBatchSize = 4000;

// The current version of the export and whether the file was written yet.
struct ReadConfirmationExport
{
    QString filePath;
    QStringList header;
    QString separator;
    // Selects replace or append in write(), so one object must serve a whole export; a second one
    // would start the file afresh.
    bool written = false;

    // The first write replaces the file and carries the header.
    bool write(const QtCSV::StringData &data)
    {
        const bool ok = QtCSV::Writer::write(filePath, data, separator, QStringLiteral("\""),
            written ? QtCSV::Writer::APPEND : QtCSV::Writer::REWRITE, written ? QStringList() : header,
            QStringList(), nullptr);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // Set only after success, so the header counts as written only once it has reached the
        // file.
        written = true;
        return true;
    }
};

} // namespace

bool CReadConfirmations::isRunnable()
{
    return CTask::isApplicationRunning();
}

// Clears the lookup before finding the Space, so an unknown Space leaves it empty rather than
// holding old names. Null entries and members who are not active are skipped.
void CReadConfirmations::refreshUserDisplayNameLookup(QHash<unsigned int, QString> &lookup, unsigned int spaceID)
{
    lookup.clear();
    CSpaceManager *manager = CSpaceManager::instance();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        if (user && user->getStatus() == CSpaceUser::U_ACTIVE)
            lookup.insert(user->getUserID(), user->getDisplayName(spaceID));
    }
}

QStringList CReadConfirmations::createCSVRow(
    const QString &path, const QString &name, unsigned int versionNo, const QMap<QString, QDateTime> &times)
{
    CPath file(path);
    file.append(CPath(name));
    QStringList row {file.absolutePathAndName(false, true), QString::number(versionNo)};
    const QString format = CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, true, false);
    // The map iterates in key order, which lines the cells up with the sorted names in the header.
    // An invalid time still adds an empty cell, because leaving it out would shift the later
    // columns.
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        row << (it.value().isValid() ? it.value().toLocalTime().toString(format) : QString());
    return row;
}

bool CReadConfirmations::exportReadConfirmations(unsigned int spaceID, const QString &filePath)
{
    CSpaceManager *manager = CSpaceManager::instance();
    const QSharedPointer<CSpace> space
        = manager && spaceID != 0 ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    // An unknown Space has no rights to ask.
    if (!space) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CRightMap::isAdmin(space->getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(space->getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }
    QHash<unsigned int, QString> lookup;
    refreshUserDisplayNameLookup(lookup, spaceID);
    ReadConfirmationExport out;
    out.filePath = filePath;
    out.separator = CKernel::sSettings()->getCsvSeparator();
    QStringList names = lookup.values();
    // Case-sensitive sorting gives the same order as the keys of the QMap that holds a version's
    // times; another order here would put times under the wrong names.
    names.sort(Qt::CaseSensitive);
    out.header = QStringList {QStringLiteral("File"), QStringLiteral("Version")} + names;

    const QString versionFilter = CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true);
    CDBAPI api;
    // These four hold the last row read and go into the next query as the point to continue from.
    // They start out empty or 0 for the first page.
    QString path;
    QString name;
    unsigned int versionNo = 0;
    unsigned int userID = 0;
    QMap<QString, QDateTime> times;
    for (;;) {
        CDBQuery query = api.getReadConfirmationInfos(spaceID, QSet<unsigned int>(), QSet<unsigned int>(),
            QString(), versionFilter, COptional<bool>(), QString(), true, QString(), CDBGlobal::Contains,
            Qt::CaseSensitive, QSet<unsigned int>(), true, true, s_ReadConfirmationBatchSize, path, name,
            versionNo, userID);
        if (!query.isActive()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        QtCSV::StringData data;
        int rows = 0;
        while (query.next()) {
            if (!isRunnable())
                return false;
            ++rows;
            const QString rowPath = query.value(QStringLiteral("Path")).toString();
            const QString rowName = query.value(QStringLiteral("Name")).toString();
            const unsigned int rowVersionNo = query.value(QStringLiteral("VNo")).toUInt();
            // A version's line is complete once the next version's first
            // row is read; its rows may span two batches.
            if (!times.isEmpty() && (rowPath != path || rowName != name || rowVersionNo != versionNo)) {
                // Times are keyed by display name, so two members of one name share an entry: with
                // three members, two of them called "Ann", the map has 2 entries against 3 and the
                // export stops instead of writing a line with a missing cell.
                if (times.size() != lookup.size()) {
                    kmPrintAssert("userConfirmationTimes.size() == userDisplayNameLookup.size()", __FILE__,
                        __LINE__, nullptr);
                    return false;
                }
                data.addRow(createCSVRow(path, name, versionNo, times));
                times.clear();
            }
            const double msecs = query.value(QStringLiteral("ConfirmationTime")).toDouble();
            const QDateTime time
                = msecs == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
            userID = query.value(QStringLiteral("UserID")).toUInt();
            times.insert(lookup.value(userID), time);
            path = rowPath;
            name = rowName;
            versionNo = rowVersionNo;
        }
        // With 3 members, a full page of 4000 rows completes 1333 versions (3999 rows); the last
        // row opens version 1334, which stays in the map for the next page. A page that completes
        // no version writes nothing.
        if (!data.isEmpty() && !out.write(data))
            return false;
        // A short page is the last one. If the rows end exactly at a page boundary, one more query
        // returns 0 rows and ends the loop.
        if (rows < s_ReadConfirmationBatchSize)
            break;
    }
    // Each row read leaves an entry in the map, so an empty map here means that no row came at all
    // and the file was not touched.
    if (times.isEmpty())
        return true;
    if (times.size() != lookup.size()) {
        kmPrintAssert("userConfirmationTimes.size() == userDisplayNameLookup.size()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // No later row follows the final version to complete it, so its line is written here; for an
    // export of a single version this is also the write that carries the header.
    QtCSV::StringData last;
    last.addRow(createCSVRow(path, name, versionNo, times));
    return out.write(last);
}
