/*
 * Turns a Space's log entries into CSV text on a device or in a file. The path overload checks the
 * request, opens the file and hands it to the device overload, which does the work page by page.
 * Each page is read completely, then its metas are attached, then its lines are built and written
 * as one block, so a failure can leave earlier blocks in the target. User, device and address
 * names come from copies taken once before the first page, so the whole table uses the same names.
 */
#include "core/Activities.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QTextCodec>
#include <QTextStream>

#include "core/ActivityDetailCache.h"
#include "core/ActivityID.h"
#include "core/ActivityTexts.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogDetail.h"
#include "db/DBLogMeta.h"
#include "db/DBQuery.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "platform/qtcsv/QtCsv.h"

namespace {

// Entries per page: memory stays bounded for long ranges.
constexpr CDBGlobal::Limit s_ExportBatchSize = 4000;
// Log IDs per meta read.
constexpr int s_ExportMetaChunkSize = 500;
// The last log type the export knows.
constexpr int s_ExportLastLogType = 86;

// The column order must match activityExportRow() cell by cell: six leading columns, four details
// and three closing ones, 13 in all. Adding a column here without its cell there would shift
// everything after it.
QStringList activityExportHeader()
{
    return {QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Type"), QStringLiteral("Username"),
        QStringLiteral("Devicename"), QStringLiteral("Target_Username"), QStringLiteral("Detail_1"),
        QStringLiteral("Detail_2"), QStringLiteral("Detail_3"), QStringLiteral("Detail_4"),
        QStringLiteral("Message"), QStringLiteral("Sub_Message"), QStringLiteral("Metas_JSON")};
}

// Reads the target user and the JSON column from the entry's metas, so the caller must set those
// before building the row.
QStringList activityExportRow(const CDBLog &entry, const SpaceData &spaceData,
    const QMap<unsigned int, CUserAddress> &addressBook)
{
    // Both texts come from the same converted value. An entry of 23:30 UTC in a zone two hours
    // ahead is printed as 01:30 of the next day.
    const QDateTime local = entry.getTimestamp().toLocalTime();
    QString user;
    // User ID 0 means the entry names its author only by address. A user ID the Space data does
    // not know gives an empty name rather than a fallback to the address book.
    if (entry.getUserID() != 0)
        user = spaceData.userDisplayNames.value(entry.getUserID());
    else
        user = addressBook.value(entry.getAddressID()).getDisplayName(nullptr);
    QString device;
    // Device names are keyed by the pair of user and device, so a device ID without a user ID
    // cannot be looked up and the cell stays empty.
    if (entry.getUserID() != 0 && entry.getDeviceID() != 0)
        device = spaceData.userDeviceNames.value(qMakePair(entry.getUserID(), entry.getDeviceID()));
    const CDBLogMetaMap &metas = entry.getMetas();
    QString target;
    // Only entries whose metas name a user or an address have a target; for the others the cell
    // stays empty. When both are present, a user ID other than 0 wins over the address.
    if (metas.contains(CDBLogMetaType::LMT_UserID) || metas.contains(CDBLogMetaType::LMT_AddressID)) {
        const unsigned int userID = unsigned(metas.value(CDBLogMetaType::LMT_UserID).getValue());
        if (userID != 0)
            target = spaceData.userDisplayNames.value(userID);
        else
            target = addressBook.value(unsigned(metas.value(CDBLogMetaType::LMT_AddressID).getValue()))
                         .getDisplayName(nullptr);
    }
    const QPair<QString, QString> texts = detailMessage(&addressBook, &spaceData, entry, 1, user);
    QStringList row;
    row << local.date().toString(CDateTimeHelper::getDateFormatString(QLocale::ShortFormat, true, false))
        << local.time().toString(CDateTimeHelper::getTimeFormatString(QLocale::ShortFormat, true, false))
        << logTypeToString(entry.getType()) << user << device << target;
    // All four details are written even when they are empty, which keeps the message columns in
    // place.
    for (unsigned int i = 0; i < 4; ++i)
        row << entry.getDetail(i).getDetail();
    row << texts.first << texts.second << logMetasToJSON(metas);
    return row;
}

} // namespace

// Refuses a missing device or a block without rows before anything is written. The header goes out
// together with the rows passed in the same call, so the caller decides which block carries it.
bool CActivities::writeCSV(QIODevice *target, const QtCSV::AbstractData &data, const QString &separator,
    const QString &textDelimiter, const QStringList &header, const QStringList &footer, QTextCodec *codec)
{
    if (!target) {
        kmPrintAssert("target", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (data.isEmpty()) {
        kmPrintAssert("!data.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return QtCSV::Writer::write(*target, data, separator, textDelimiter, header, footer, codec);
}

// The first refusal of an export, as its assertion; null when the export
// may run. Checked before the target is touched.
const char *CActivities::exportRefusal(unsigned int spaceID, JulianDayRange julianDays, QSharedPointer<CSpace> *space)
{
    if (spaceID == 0)
        return "spaceID";
    if (julianDays == JulianDayRange(0, 0))
        return "(range != JulianDayRange(0, 0))";
    // Without a manager the lookup counts as an unknown Space and is refused below, so the rights
    // are asked only of a Space that exists.
    CSpaceManager *manager = CSpaceManager::instance();
    const QSharedPointer<CSpace> found
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    // An unknown Space has no rights to ask.
    if (!found)
        return "!space.isNull()";
    if (!CRightMap::isAdmin(found->getLocalUserRights(true)))
        return "CRightMap::isAdmin(space->getLocalUserRights())";
    // The output is set only when nothing was refused. The path overload passes null because it
    // needs just the verdict.
    if (space)
        *space = found;
    return nullptr;
}

bool CActivities::exportSpaceActivities(unsigned int spaceID, JulianDayRange julianDays, QIODevice *device)
{
    QSharedPointer<CSpace> space;
    // A missing device is refused before the Space is looked up. Past this check the Space pointer
    // is set, which the Space data below relies on.
    const char *refusal = device ? exportRefusal(spaceID, julianDays, &space) : "target";
    if (refusal) {
        kmPrintAssert(refusal, __FILE__, __LINE__, nullptr);
        return false;
    }
    const SpaceData spaceData(space.data(), true);
    CUserManager *users = CUserManager::instance();
    const QMap<unsigned int, CUserAddress> addressBook = users ? users->getAddressBook() : QMap<quint32, CUserAddress>();
    const QString separator = CKernel::sSettings()->getCsvSeparator();
    const QString delimiter = QStringLiteral("\"");
    QTextCodec *codec = QTextCodec::codecForName("UTF-8");

    CDBAPI api;
    // The position after the last row read, as date, time and ID. The ID separates entries of the
    // same second: if a page ends with ID 7 and ID 8 has the same time, the next page starts with
    // 8.
    long long afterDate = 0;
    unsigned int afterTime = 0;
    unsigned int afterID = 0;
    bool headerWritten = false;
    for (;;) {
        CDBQuery query = api.getLogAndDetailsOrderedByTimestamp(
            julianDays.first, julianDays.second, spaceID, s_ExportBatchSize, afterDate, afterTime, afterID);
        if (!query.isActive()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // First pass: the entries and their IDs; the metas follow in groups.
        QList<CDBLog> entries;
        QList<unsigned int> ids;
        int rows = 0;
        while (query.next()) {
            if (!isRunnable())
                return false;
            // Rows are counted, and the position moved, before an entry can be skipped. Otherwise
            // a skipped row would make a full page look like the last one.
            ++rows;
            afterDate = query.value(QStringLiteral("Date")).toLongLong();
            afterTime = query.value(QStringLiteral("Time")).toUInt();
            afterID = query.value(QStringLiteral("ID")).toUInt();
            CDBLog entry;
            if (!entry.fromQuery(query, true) || int(entry.getType()) > s_ExportLastLogType)
                continue;
            entries.append(entry);
            ids.append(entry.getID());
        }
        // Reached for an empty range, and also when the number of rows is a multiple of the page
        // size: after 8000 rows the third query returns none and the export ends here.
        if (rows == 0)
            return true;
        QHash<unsigned int, CDBLogMetaMap> metas;
        // 1200 IDs are read in groups of 500, 500 and 200, since mid() stops at the end of the
        // list.
        for (int start = 0; start < ids.size(); start += s_ExportMetaChunkSize) {
            bool ok = false;
            const QList<CDBLogMeta> chunk = CDBLogMeta::getEntriesByLogIDs(ids.mid(start, s_ExportMetaChunkSize), &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            for (const CDBLogMeta &meta : chunk)
                metas[meta.getLogID()].insert(meta.getType(), meta);
        }

        // Second pass: the lines.
        QtCSV::StringData data;
        for (CDBLog &entry : entries) {
            if (!isRunnable())
                return false;
            const auto found = metas.constFind(entry.getID());
            if (found != metas.constEnd())
                entry.setMetas(found.value());
            data.addRow(activityExportRow(entry, spaceData, addressBook));
        }
        // Only the first block carries the header; later blocks pass an empty list.
        if (!writeCSV(device, data, separator, delimiter, headerWritten ? QStringList() : activityExportHeader(),
                QStringList(), codec)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        headerWritten = true;
        // Compares the rows read, not the entries kept: 4000 rows with 10 skipped give 3990 lines,
        // yet more may follow.
        if (rows < s_ExportBatchSize)
            return true;
    }
}

bool CActivities::exportSpaceActivities(unsigned int spaceID, JulianDayRange julianDays, const QString &filePath)
{
    // A refused export leaves an existing file alone.
    if (const char *refusal = exportRefusal(spaceID, julianDays, nullptr)) {
        // Checked here as well as in the device overload because opening the file truncates it.
        kmPrintAssert(refusal, __FILE__, __LINE__, nullptr);
        return false;
    }
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = exportSpaceActivities(spaceID, julianDays, &file);
    // Buffered data may reach the disk only now, so a full disk can first show here. The result is
    // kept and counts together with that of the export.
    const bool flushed = file.flush();
    file.close();
    return written && flushed && file.error() == QFileDevice::NoError;
}
