/*
 * Brings a host's own change records into the Space's activity log and remembers the highest
 * record ID seen. setStatisticValues() starts refreshHostServerChangeList() when the host reports
 * a higher ID than the remembered one. Helpers turn a record's kind into a log type and its
 * details into metas, while the method itself finds the author and inserts the entry. The
 * remembered ID lives in a database column and in m_LastServerChangeRemoteID; the column is
 * written first, and memory follows once that has succeeded.
 */
#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HostTransfer.h"

// The import of a KMPv3 host's change records into the activity log:
//
//   listChng (no Space lock) ──> LK_DatabaseWrite, one transaction:
//     per record: highest ID so far; known? skip; kind qualifies? attribute,
//     entry with metas ──> LastServerChangeRemoteID = highest ID ──> commit

namespace {

// One numeric detail of a change record and the meta it becomes.
struct ChangeListMetaKey
{
    // The detail's name in the record's map. Callers pass string literals, so the pointer stays
    // valid without a copy.
    const char *key;
    CDBLogMetaType::LogMetaType meta;
};

// Adds the metas of the keys present, in the order given. A value that is
// no number is asserted and taken as 0.
void changeListAddMetas(CDBLog &entry, const QVariantMap &details, std::initializer_list<ChangeListMetaKey> keys)
{
    for (const ChangeListMetaKey &key : keys) {
        const QString name = QLatin1String(key.key);
        // An absent detail adds no meta, which keeps it distinct from a detail sent as 0.
        if (!details.contains(name))
            continue;
        bool ok = false;
        const quint64 value = details.value(name).toULongLong(&ok);
        KM_ASSERT(ok);
        entry.addMeta(key.meta, ok ? value : 0);
    }
}

// The metas of an entry by its type and the details' "type".
void changeListMetas(CDBLog &entry, CDBLogType::LogType type, const QVariantMap &details)
{
    // Without details the entry is still inserted by the caller, just without metas.
    if (details.isEmpty())
        return;
    KM_ASSERT(details.contains(QStringLiteral("type")));
    const QString kind = details.value(QStringLiteral("type")).toString();
    // Type and kind must agree. On a mismatch, or when "type" is missing and the kind is therefore
    // empty, the entry keeps its log type but gets no metas.
    switch (type) {
    case CDBLogType::LT_MetaOptionsChanged:
        if (kind == QLatin1String("metaoptions"))
            changeListAddMetas(entry, details,
                {{"mtyp", CDBLogMetaType::LMT_MetaOptionsType}, {"mq", CDBLogMetaType::LMT_MetaOptionsEnabled},
                    {"mage", CDBLogMetaType::LMT_MetaOptionsMaxAge}});
        break;
    case CDBLogType::LT_SnapshotOptionsChanged:
        if (kind == QLatin1String("change"))
            changeListAddMetas(entry, details,
                {{"snfreq", CDBLogMetaType::LMT_PointInTimeSnapshotFrequency},
                    {"snq", CDBLogMetaType::LMT_PointInTimeSnapshotEnabled},
                    {"snmage", CDBLogMetaType::LMT_PointInTimeSnapshotMaxAge}});
        break;
    // Restored and deleted snapshots share one set of metas, and either kind string is accepted
    // for either type.
    case CDBLogType::LT_SnapshotRestored:
    case CDBLogType::LT_SnapshotDeleted:
        if (kind == QLatin1String("restore") || kind == QLatin1String("delsnap"))
            changeListAddMetas(entry, details,
                {{"flag", CDBLogMetaType::LMT_PointInTimeSnapshotFlags},
                    {"ctim", CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime},
                    {"mtim", CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime}});
        break;
    case CDBLogType::LT_SpaceBlobsCleanedUp:
        if (kind == QLatin1String("cleanup"))
            changeListAddMetas(entry, details, {{"stim", CDBLogMetaType::LMT_BlobCleanupStartTime}});
        break;
    // Deleting or undeleting the Space on the server has no metas to add; the log type says it
    // all.
    default:
        break;
    }
}

// The activity type of a record's kind; false for a kind that is not
// imported.
bool changeListTypeOfKind(const QString &what, CDBLogType::LogType &type)
{
    // Built once, on the first call. Kinds match exactly, case included. A kind added here is
    // imported from then on, but its details also need a case in changeListMetas().
    static const QHash<QString, CDBLogType::LogType> kinds {
        {QStringLiteral("meta-options"), CDBLogType::LT_MetaOptionsChanged},
        {QStringLiteral("snapshot-restored"), CDBLogType::LT_SnapshotRestored},
        {QStringLiteral("snapshot-options"), CDBLogType::LT_SnapshotOptionsChanged},
        {QStringLiteral("snapshot-deleted"), CDBLogType::LT_SnapshotDeleted},
        {QStringLiteral("cleanup-files"), CDBLogType::LT_SpaceBlobsCleanedUp},
        {QStringLiteral("space-deleted"), CDBLogType::LT_SpaceDeletedOnServer},
        {QStringLiteral("space-undeleted"), CDBLogType::LT_SpaceUnDeletedOnServer},
    };
    const auto it = kinds.constFind(what);
    // On a miss `type` keeps the caller's value, so it means something only when the result is
    // true.
    if (it == kinds.constEnd())
        return false;
    type = it.value();
    return true;
}

} // namespace

// False stands both for a Space whose host offers no list and for a failed import. doSpaceModified
// is sent only after a commit.
bool CSpace::refreshHostServerChangeList()
{
    if (!isKMPv3Compatible())
        return false;
    // Hosts list their changes from 3.7.5 on.
    if (!isServer375orLater())
        return false;

    QList<ATransfer::CSpaceChangesData> list;
    {
        // The block ends the transfer before the write lock is taken, so nobody waits for that
        // lock during the network request.
        CHostTransfer transfer;
        const bool fetched
            = transfer.listChng(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(), list);
        printDebugResult(transfer.getResult());
        // A failed request is no empty list: the stored ID stays, and the
        // next statistics update asks again.
        if (!fetched) {
            KM_WARNING << "Failed to fetch the server change list. Space:" << m_SpaceID;
            return false;
        }
    }

    quint64 maxID = 0;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CDBAPI api;
        QSet<unsigned long long> known;
        // The IDs already logged are needed only to skip repeats, so an empty list saves the
        // query.
        if (!list.isEmpty()) {
            bool ok = false;
            known = api.getAllRemoteLogIDs(m_SpaceID, &ok);
            if (!ok)
                return false;
        }
        // The entries and the new highest ID belong together: each return before the commit leaves
        // m_LastServerChangeRemoteID as it was.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CUserManager *users = sUserManager();
        for (const ATransfer::CSpaceChangesData &record : qAsConst(list)) {
            // Counted before the checks that skip a record. With 5 already logged, 6 of an unknown
            // kind and 7 imported, the result is 7; if skipped records did not count, a trailing
            // one would make setStatisticValues() ask for the list again and again.
            maxID = qMax(maxID, record.mChid);
            if (known.contains(record.mChid))
                continue;
            CDBLogType::LogType type = CDBLogType::LT_MetaOptionsChanged;
            if (!changeListTypeOfKind(record.mWhat, type))
                continue;
            if (type == CDBLogType::LT_MetaOptionsChanged) {
                // `ok` stays false when "mtyp" is absent, so a meta-options record without a
                // numeric "mtyp" ends the whole import, not just this record.
                bool ok = false;
                const QVariant mtyp = record.mChng.value(QStringLiteral("mtyp"));
                const quint64 metaType = mtyp.isValid() ? mtyp.toULongLong(&ok) : 0;
                KM_ASSERT_RETURN(ok, false);
                // Type 1 is imported from anyone, type 1000 only when the record names an admin.
                // Type 1000 without an admin, or type 2, is skipped.
                if (!(metaType == 1 || (metaType == 1000 && !record.mAdmin.isEmpty())))
                    continue;
            }

            // The user takes precedence over the admin. The email goes with the user, so an admin
            // is looked up by name alone.
            const QString name = !record.mUser.isEmpty() ? record.mUser : record.mAdmin;
            const QString email = !record.mUser.isEmpty() ? record.mEmail : QString();
            // Stays 0 for an author who is no member of the Space; such an entry is tied to a
            // person by its address ID only.
            quint32 userID = 0;
            quint32 addressID = 0;
            if (const QSharedPointer<CSpaceUser> member = getUserByUserNameOrEmail(name, email)) {
                userID = member->getUserID();
                addressID = member->getAddressID();
            } else if (users) {
                addressID = users->getAddressBook(name, email);
            }
            // The author is neither a member nor in the address book yet, so an entry is created
            // there. An ID still 0 afterwards counts as failure, since the log entry would have no
            // author.
            if (addressID == 0) {
                bool changed = false;
                if (!users
                    || !users->updateAddressBook(name, QString(), email, QString(),
                        CUserAddress::VP_KeepNewInvisible, addressID, changed, false, false, QString())
                    || addressID == 0) {
                    KM_WARNING << "Failed to add the author of a server change. Space:" << m_SpaceID
                               << "Change:" << record.mChid;
                    // One author who cannot be stored gives up the whole list. The remembered ID
                    // stays low, so later statistics can start the import again.
                    return false;
                }
            }

            CDBLog entry;
            entry.setTimestamp(record.mWhen);
            entry.setType(type);
            entry.setFlags(QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized) | CDBLogFlags::LF_Remote);
            entry.setSpaceID(m_SpaceID);
            entry.setUserID(userID);
            entry.setDeviceID(0);
            entry.setAddressID(addressID);
            entry.setRemoteID(record.mChid);
            changeListMetas(entry, type, record.mChng);
            if (!entry.insert())
                return false;
        }
        if (maxID != d->m_LastServerChangeRemoteID
            && !api.updateSpaceValueUInt(
                m_SpaceID, QStringLiteral("LastServerChangeRemoteID"), static_cast<unsigned long long>(maxID)))
            return false;
        if (!transaction.commit())
            return false;
        // Set after the commit, so memory cannot run ahead of the database.
        d->m_LastServerChangeRemoteID = maxID;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

quint64 CSpace::getLastServerChangeRemoteID() const { return d->m_LastServerChangeRemoteID; }

// Stores the ID in the column, then in memory, then signals after the lock is released. An
// unchanged ID succeeds with neither a write nor a signal, and a failed write keeps the old value.
bool CSpace::setLastServerChangeRemoteID(quint64 id)
{
    if (id == d->m_LastServerChangeRemoteID)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(
                m_SpaceID, QStringLiteral("LastServerChangeRemoteID"), static_cast<unsigned long long>(id)))
            return false;
        d->m_LastServerChangeRemoteID = id;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}
