#include "db/DBLog.h"

#include <QDate>
#include <QHash>
#include <QTime>

#include "db/DBAPI.h"
#include "db/DBHooks.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"

// Insertion of an entry, in one transaction (or inside the caller's):
//
//   texts of the four slots --hash--> known rows of the Space (same text only)
//                             \-----> new rows, one per distinct text
//   flags: the entry's, with the notification bits the manager decides, plus extras
//   tbl_log row --> its metas --> commit --> the entry takes the new IDs
//                                        --> the activities learn the changed day
bool CDBLog::insert(QFlags<CDBLogFlags::LogFlag> extraFlags)
{
    if (!isValid(false)) {
        kmPrintAssert("isValid(false)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (getID()) {
        kmPrintAssert("!getID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBTransactionGuard guard;

    QSet<unsigned int> hashes;
    for (const CDBLogDetail &detail : d->Details) {
        if (detail.isValid(false) && detail.getID() == 0)
            hashes.insert(detail.getHash());
    }
    if (!guard.begin())
        return false;

    // Rows of the same hash are taken only for the very same text.
    bool ok = false;
    const QList<CDBLogDetail> known = CDBLogDetail::getEntriesByHashes(d->SpaceID, hashes, &ok);
    if (!ok)
        return false;
    for (const CDBLogDetail &row : known) {
        for (CDBLogDetail &slot : d->Details) {
            if (!slot.isEmpty() && slot.getDetail() == row.getDetail())
                slot.setID(row.getID());
        }
    }

    unsigned int detailIDs[4];
    for (int i = 0; i < 4; ++i)
        detailIDs[i] = d->Details[i].getID();

    CDBAPI api;
    // Equal texts in several slots share one new row.
    QHash<QString, unsigned int> newDetails;
    for (int i = 0; i < 4; ++i) {
        const CDBLogDetail &slot = d->Details[i];
        if (detailIDs[i] != 0 || slot.getDetail().isEmpty())
            continue;
        const auto found = newDetails.constFind(slot.getDetail());
        if (found != newDetails.constEnd()) {
            detailIDs[i] = found.value();
            continue;
        }
        unsigned int id = 0;
        if (!api.insertLogDetail(d->SpaceID, slot.getDetail(), slot.getHash(), id))
            return false;
        detailIDs[i] = id;
        newDetails.insert(slot.getDetail(), id);
    }

    // A notification bit set means "nothing to do" for its channel.
    const QFlags<CDBLogFlags::LogFlag> channels = CDBLogFlags::LF_NotificationShown
        | CDBLogFlags::LF_ImmediateNotificationEmailSent | CDBLogFlags::LF_DailyNotificationEmailSent;
    QFlags<CDBLogFlags::LogFlag> flags = d->Flags & ~channels;
    flags |= channels & ~CDBLogFlags::notificationFlags(d->SpaceID, d->Type);
    flags |= extraFlags;

    const QDateTime timestamp = getTimestamp();
    const long long date = timestamp.date().toJulianDay();
    const unsigned int time = timestamp.time().isValid() ? timestamp.time().msecsSinceStartOfDay() : 0;
    unsigned int logID = 0;
    if (!api.insertLog(d->SpaceID, d->UserID, d->DeviceID, d->AddressID, d->Type, flags, date, time,
            d->ParentLogID, detailIDs[0], detailIDs[1], detailIDs[2], detailIDs[3], logID,
            d->RemoteID))
        return false;

    CDBLogMetaMap metas = d->Metas;
    for (auto it = metas.begin(); it != metas.end(); ++it) {
        CDBLogMeta &meta = it.value();
        meta.setLogID(logID);
        meta.setSpaceID(d->SpaceID);
        unsigned int metaID = 0;
        if (!api.insertLogMeta(d->SpaceID, logID, uint(meta.getType()), meta.getValue(), metaID))
            return false;
        meta.setID(metaID);
    }

    if (!guard.commit())
        return false;

    // Only now do the new rows exist for others: take their IDs.
    for (int i = 0; i < 4; ++i) {
        if (detailIDs[i] == 0)
            continue;
        d->Details[i].setID(detailIDs[i]);
        d->Details[i].setSpaceID(d->SpaceID);
    }
    d->DetailsLoaded = true;
    if (!metas.isEmpty()) {
        d->Metas = metas;
        d->MetasLoaded = true;
    }
    d->ID = logID;

    if (const auto &activityChanged = CDBHooks::get().activityChanged)
        activityChanged(d->SpaceID, timestamp.toUTC().date().toJulianDay());
    return true;
}
