/*
 * Carries stored data over from older table layouts and checks the result for inconsistencies. The
 * conversions are separate steps: some move rows inside SQL, others read rows into memory, work
 * out the new values and write them back under a transaction guard. Several come in pairs, where
 * one method collects data in a map or list and another takes it, as with poll intervals, read
 * invitations and member profiles. Failures are reported through the return value or an ok flag,
 * and a guarded step commits only at its end, after each write has succeeded.
 */
#include "db/DBAPI.h"

#include "db/DBAddressProfile.h"
#include "db/DBHooks.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// Runs a statement that carries everything in its text. A constraint
// violation counts as a failure here: it aborts the whole INSERT ... SELECT,
// and a conversion that moved nothing must not pass for one that moved
// everything (the old table is dropped afterwards).
bool conversionsRunMove(const QString &statement)
{
    bool constraint = false;
    CDBQuery query = CDBQuery::mkQuery(statement);
    // execute() can succeed and still report a constraint violation through its second argument,
    // so both have to be checked before the move counts as done.
    if (!query.execute(nullptr, &constraint))
        return false;
    if (constraint) {
        KM_CRITICAL << "Failed to convert queued transfers. Reason: \"constraint violation\""
                    << "Statement:" << statement;
        return false;
    }
    return true;
}

// One text-to-bytes part: every row of the table, each named column written
// back as its Latin-1 bytes. Values already stored as bytes compare equal
// and stay as they are.
bool conversionsTextToBytes(CDBAPI &api, const QString &table, const QStringList &columns)
{
    // Each failure below returns before commit(), so a table is not committed half converted. The
    // callers that convert several tables hold a guard of their own around this one, so guards
    // have to work nested.
    CDBTransactionGuard guard;
    if (!guard.begin()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM %1").arg(table));
    if (!query.execute()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    while (query.next()) {
        const unsigned int id = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        for (const QString &column : columns) {
            // NULL stays NULL, and bytes are already in their final form
            // (reading them as text would mangle every byte above 127).
            if (query.isNull(column) || query.value(column).type() == QVariant::ByteArray)
                continue;
            // Latin-1 gives one byte per character: U+00E9 becomes the single byte E9, where UTF-8
            // would make two. It suits text whose characters each stand for one byte; a character
            // above U+00FF has no Latin-1 form and would be lost.
            const QByteArray bytes = query.valueAsString(column, nullptr, true).toLatin1();
            if (!api.setValueByID(id, table, column, QVariant(bytes))) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
        }
    }
    return guard.commit();
}

// The host URL text of a stored server or Space URL: scheme (as the logical
// protocol name), host and port.
QString conversionsHostUrlText(const QByteArray &stored, const QString &userRegName)
{
    const CTransferUrl url = CTransferUrl::fromLocalEncrypted(stored, userRegName);
    // Leaving out the path is what lets createHostsFromStatistics use this text as a key: two URLs
    // that differ only behind the port give the same text and so the same host.
    return url.asString(CTransferUrl::UrlComponents(
                            CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port),
        true, CTransferUrl::Encoded);
}

void conversionsSetHostUrl(CDBHost &host, const QString &hostText, const QString &userRegName)
{
    // The host's URL is rebuilt from the key text and not from the stored one, so it holds nothing
    // that the key does not show.
    CTransferUrl url;
    url.setEncodedUrl(hostText.toUtf8());
    host.setUrl(url, userRegName);
}

// Names under which host settings were kept as Space meta values. createHostsFromStatistics uses
// them both to select the rows and to tell them apart, and afterwards deletes those rows by their
// common prefix.
const char *const conversionsHostMetaUsePublish = "com.kavrimond.host-use-https-publish";
const char *const conversionsHostMetaUseHttps = "com.kavrimond.host-use-https";
const char *const conversionsHostMetaThreshold = "com.kavrimond.host-snapshot-threshold";
const char *const conversionsHostMetaPit = "com.kavrimond.host-pit-snapshot-enabled";

} // namespace

// ---- old transfer queues ----------------------------------------------------

bool CDBAPI::convertTransferOutDelayed()
{
    // The rows return to the main queue under their OriginalID, and the Delayed flag takes over
    // what the separate table used to express. The flag is a number from an enum, so it can go
    // into the text directly.
    return conversionsRunMove(
        QStringLiteral("INSERT INTO tbl_transferout (ID, SpaceID, Type, Flags, BlobMD5, GlobalID, "
                       "Event) SELECT OriginalID, SpaceID, Type, %1, BlobMD5, GlobalID, Event FROM "
                       "tbl_transferoutdelayed")
            .arg(int(CDBTransferOutFlag::Delayed)));
}

bool CDBAPI::convertTransferDelete()
{
    // The queued deletes had no digest; tbl_transferout requires one, and the
    // upload records write an empty one for "none".
    return conversionsRunMove(
        QStringLiteral("INSERT INTO tbl_transferout (SpaceID, Type, BlobMD5, GlobalID, Event) "
                       "SELECT SpaceID, (CASE WHEN Type = 1 THEN %2 ELSE %3 END), x'', "
                       "ResourceID, Event FROM tbl_transferdelete")
            .arg(int(CTransferTypes::DB_TRANSFERDEL_BLOB))
            .arg(int(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB)));
}

bool CDBAPI::convertFileGlobalIDsToNULL()
{
    // QByteArray("") is empty but not null, and that matters: a NULL on the right side of the
    // equals sign would match no row. Once NULL, these files are also passed over by the duplicate
    // search, which asks for GlobalID IS NOT NULL in tbl_file.
    return writePrepared(QStringLiteral("UPDATE tbl_file SET GlobalID = NULL WHERE GlobalID = ?"),
        {QVariant(QByteArray(""))});
}

// ---- text to bytes ----------------------------------------------------------

bool CDBAPI::convertStringToBlobInSpaceServerAndTransferTables()
{
    // The outer guard ties the three conversions together. Each opens and commits its own guard
    // inside, but this commit is reached only when all three have succeeded.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    if (!convertStringToBlobInSpaceTable() || !convertStringToBlobInServerTable()
        || !convertStringToBlobInTransferTables())
        return false;
    return guard.commit();
}

bool CDBAPI::convertStringToBlobInSpaceTable()
{
    return conversionsTextToBytes(*this, QStringLiteral("tbl_space"),
        {QStringLiteral("GlobalID"), QStringLiteral("DepotGlobalID")});
}

bool CDBAPI::convertStringToBlobInServerTable()
{
    return conversionsTextToBytes(
        *this, QStringLiteral("tbl_server"), {QStringLiteral("ServerGlobalID")});
}

bool CDBAPI::convertStringToBlobInTransferTables()
{
    CDBTransactionGuard guard;
    if (!guard.begin()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The chain stops at the first table that fails. In the delete queue the ID is called
    // ResourceID; convertTransferDelete later copies that column into GlobalID unchanged, so it
    // needs the same byte form.
    if (!conversionsTextToBytes(*this, QStringLiteral("tbl_transferout"), {QStringLiteral("GlobalID")})
        || !conversionsTextToBytes(*this, QStringLiteral("tbl_transferin"), {QStringLiteral("GlobalID")})
        || !conversionsTextToBytes(
            *this, QStringLiteral("tbl_transferdelete"), {QStringLiteral("ResourceID")}))
        return false;
    return guard.commit();
}

bool CDBAPI::deleteOldEntriesInNotificationMessageTable()
{
    // Drops messages tied to neither a registration nor a Space; a row with just one of the two
    // set to 0 stays.
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("DELETE FROM tbl_notificationmessage WHERE RegistrationID = 0 AND SpaceID = 0"));
    return query.execute();
}

// ---- Space modes --------------------------------------------------------------

bool CDBAPI::convertSpaceModeAndSetOfflineAvailableFlags()
{
    // The old modes are read in the first two steps and overwritten in the third, so this order
    // must stay. Mode 0 marks the files and flags the Space, mode 1 marks only files present on
    // disk, mode 3 only flags the Space, and mode 2 does neither. All four end as mode 0.
    CDBTransactionGuard guard;
    if (!guard.begin()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBQuery spaces
        = CDBQuery::mkQuery(QStringLiteral("SELECT ID, Mode from tbl_space WHERE Mode IN (0,1)"));
    if (!spaces.execute()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    while (spaces.next()) {
        const unsigned int id = spaces.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const unsigned int mode = spaces.valueAsUInt(QStringLiteral("Mode"), nullptr, true);
        // Mode 1 had only part of the files locally, so just those with a current version in the
        // file system are marked; mode 0 hands the whole Space to setFilesOfflineAvailable.
        const bool done
            = mode == 1 ? setCurrentInFSOfflineAvailable(id) : setFilesOfflineAvailable(id, true);
        if (!done) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // Rows that already have bit 1 are left out, so they are not written again. This has to see
    // modes 0 and 3 before the next statement folds them together with 1 and 2.
    CDBQuery flags = CDBQuery::mkQuery(QStringLiteral(
        "UPDATE tbl_space SET Flags = (Flags | 1) WHERE (Flags & 1) = 0 AND Mode IN (0,3)"));
    if (!flags.execute()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBQuery modes
        = CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_space SET Mode = 0 WHERE Mode IN (1,2,3)"));
    if (!modes.execute()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return guard.commit();
}

bool CDBAPI::setCurrentInFSOfflineAvailable(unsigned int spaceID)
{
    const int offline = int(CDBFileFlag::OfflineAvailable);
    // CurrentVersionIDInFS other than 0 is the test for a file being present locally. Files that
    // already have the flag are skipped, and the IN list from getFlagFilter limits which flag
    // combinations are considered at all.
    return writePrepared(
        QStringLiteral("UPDATE tbl_file SET Flags = (Flags | %1) WHERE SpaceID = ? AND (Flags & %2) "
                       "= 0 AND Flags IN (%3) AND CurrentVersionIDInFS != 0")
            .arg(offline)
            .arg(offline)
            .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::AllEntries, true)),
        {QVariant(spaceID)});
}

// ---- read confirmations -------------------------------------------------------

bool CDBAPI::convertTblReadConfirmationDB44_47()
{
    // Writes each row back over itself with two values added: the version's global ID and the
    // user's registration name. No columns are named, so the SELECT must keep the table's column
    // order. The joins are inner ones: a confirmation whose version, user or address is gone is
    // not selected and stays as it was. Run this before
    // removeDuplicatesTblReadConfirmationDB44_47, which groups by the two new values.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral(
        "INSERT OR REPLACE INTO tbl_readconfirmation SELECT r.ID, r.SpaceID, r.FileID, r.VersionID, "
        "r.UserID, r.RemoteID, r.Flags, r.ConfirmationTime, v.GlobalID, nl.UserRegName FROM "
        "tbl_readconfirmation r JOIN tbl_version v ON v.ID = r.VersionID JOIN (SELECT u.ID, "
        "a.UserRegName FROM tbl_user u, tbl_addressbook a WHERE u.AddressID = a.ID) AS nl ON nl.ID "
        "= r.UserID"));
    return query.execute();
}

bool CDBAPI::removeDuplicatesTblReadConfirmationDB44_47()
{
    // For each pair of version and user, the row with the highest RemoteID survives: of RemoteIDs
    // 3, 8 and 5, the rows with 3 and 5 go. Rows that share the highest value all stay, since the
    // comparison is strictly less than. A NULL in either grouping column equals nothing, so such
    // rows are not touched.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral(
        "DELETE FROM tbl_readconfirmation WHERE ID IN ( SELECT r.ID FROM tbl_readConfirmation r, "
        "(SELECT MAX(r.RemoteID) AS MaxRemoteID, r.VersionGlobalID, r.UserRegName FROM "
        "tbl_readconfirmation r GROUP BY r.VersionGlobalID, r.UserRegName HAVING COUNT(*) > 1) AS x "
        "WHERE r.VersionGlobalID = x.VersionGlobalID AND r.UserRegName = x.UserRegName AND "
        "r.RemoteID < x.MaxRemoteID)"));
    return query.execute();
}

// ---- duplicate blob uploads ---------------------------------------------------

CDBQuery CDBAPI::listDuplicateBlobsInTransferOut(bool delayed)
{
    const QString table
        = delayed ? QStringLiteral("tbl_transferoutdelayed") : QStringLiteral("tbl_transferout");
    // The inner query counts rows of any type, while the outer one returns blob uploads only. A
    // global ID repeated across types can therefore come back with a single row, which the caller
    // must allow for. The order by GlobalID and then ID puts the oldest upload first in its group.
    return runPlain(QStringLiteral("SELECT t.* FROM %1 t, (SELECT GlobalID FROM %2 GROUP BY GlobalID "
                                   "HAVING COUNT(*) > 1) AS dup  WHERE t.GlobalID = dup.GlobalID AND "
                                   "t.Type = %3 ORDER BY t.GlobalID, t.ID ASC")
                        .arg(table, table)
                        .arg(int(CTransferTypes::DB_TRANSFEROUT_BLOB)));
}

bool CDBAPI::getTransferoutEntriesToFixDB33_35(
    bool delayed, QHash<unsigned int, QByteArray> &toFix, QList<unsigned int> &toDelete)
{
    CDBQuery query = listDuplicateBlobsInTransferOut(delayed);
    // A hash has no fixed order, so this list remembers the order in which the IDs were first
    // seen, and toDelete comes out in the order of the query.
    QList<QByteArray> order;
    QHash<QByteArray, QList<QPair<unsigned int, QByteArray>>> groups;
    while (query.next()) {
        const QByteArray globalID = query.valueAsByteArray(QStringLiteral("GlobalID"), nullptr, true);
        if (!groups.contains(globalID))
            order << globalID;
        groups[globalID] << qMakePair(query.valueAsUInt(QStringLiteral("ID"), nullptr, true),
            query.valueAsByteArray(QStringLiteral("BlobMD5"), nullptr, true));
    }
    for (const QByteArray &globalID : qAsConst(order)) {
        const QList<QPair<unsigned int, QByteArray>> &group = groups[globalID];
        // A lone row means that its twin has another type; there is nothing to merge.
        if (group.size() < 2)
            continue;
        for (int i = 1; i < group.size(); ++i)
            toDelete << group.at(i).first;
        // The oldest row keeps its place in the queue and takes the digest of the newest. With
        // rows 5, 9 and 12, row 5 gets the digest of 12, and 9 and 12 are listed for deletion.
        toFix.insert(group.first().first, group.last().second);
    }
    return true;
}

bool CDBAPI::fixDuplicateTransferOutBlobsDB33_35(bool delayed)
{
    const QString table
        = delayed ? QStringLiteral("tbl_transferoutdelayed") : QStringLiteral("tbl_transferout");
    QHash<unsigned int, QByteArray> toFix;
    QList<unsigned int> toDelete;
    getTransferoutEntriesToFixDB33_35(delayed, toFix, toDelete);
    // Nothing to merge counts as success and saves opening a transaction.
    if (toFix.isEmpty() && toDelete.isEmpty())
        return true;

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // Digests are moved and rows deleted under one guard. A commit between the two could leave the
    // kept row with its new digest and the duplicates still queued.
    for (auto it = toFix.cbegin(); it != toFix.cend(); ++it) {
        if (!setValueByID(it.key(), table, QStringLiteral("BlobMD5"), QVariant(it.value())))
            return false;
    }
    // Deleting in slices bounds the length of each ID list. If the slice were 100, then 250 IDs
    // would go in three rounds from 0, 100 and 200; mid() stops at the end of the list, so the
    // last round takes 50.
    for (int start = 0; start < toDelete.size(); start += conversionDeleteSlice) {
        if (!deleteRowsByID(table, QStringLiteral("ID"), toDelete.mid(start, conversionDeleteSlice),
                QString()))
            return false;
    }
    return guard.commit();
}

// ---- invitations ------------------------------------------------------------------

QList<unsigned int> CDBAPI::getServerMessageIDsMarkedAsRead(bool *ok)
{
    bool executed = false;
    // The flag is optional, so the outcome is also kept in a local variable, and *ok reads false
    // until the query has run.
    if (ok)
        *ok = false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT ServerMessageID FROM tbl_invitation WHERE `Read` = 1"));
    executed = query.execute();
    if (ok)
        *ok = executed;
    if (!executed) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return {};
    }
    return idColumn(query);
}

bool CDBAPI::markInvitationsAsReadByServerMessageIDs(const QList<unsigned int> &ids)
{
    // Sets the read mark as the lowest bit of Flags and keeps the other bits. It takes a list of
    // server message IDs, the form in which getServerMessageIDsMarkedAsRead returns those read
    // from the old column.
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("UPDATE tbl_invitation SET Flags = (Flags | 1) WHERE ServerMessageID IN (%1)")
            .arg(CStringHelper::intContainerToString(ids, QStringLiteral(", "))));
    return query.execute();
}

// ---- snapshots, statistics and hosts --------------------------------------------

QMap<unsigned int, QByteArray> CDBAPI::getNewSnapshotEvents(bool &ok)
{
    ok = false;
    CDBQuery query
        = CDBQuery::mkQuery(QStringLiteral("SELECT SpaceID, Event FROM tbl_snapshot WHERE SnapshotPhase = %1")
                                .arg(int(CSnapshotEnums::New)));
    ok = query.execute();
    // Holds one event per Space: if a Space has several new snapshots, insert() replaces the
    // earlier entry with the one read later.
    QMap<unsigned int, QByteArray> events;
    while (ok && query.next()) {
        events.insert(query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true),
            query.valueAsByteArray(QStringLiteral("Event"), nullptr, true));
    }
    return events;
}

CDBAPI::SpaceStatistics CDBAPI::getSpaceServerFlagsAndPollInterval(bool &ok)
{
    ok = false;
    CDBQuery query
        = CDBQuery::mkQuery(QStringLiteral("SELECT ID, SpaceServerFlags, PollInterval FROM tbl_space"));
    // The row count is used only to reserve room in the result before filling it.
    int rows = 0;
    ok = query.execute(&rows);
    SpaceStatistics statistics;
    if (!ok)
        return statistics;
    statistics.reserve(rows);
    while (query.next()) {
        // The interval is multiplied by 1000 before it is handed on: a stored 60 becomes 60000,
        // the same scale as the fallback in createHostsFromStatistics, which uses this map.
        statistics.insert(query.valueAsUInt(QStringLiteral("ID"), nullptr, true),
            qMakePair(query.valueAsUInt(QStringLiteral("SpaceServerFlags"), nullptr, true),
                query.valueAsLongLong(QStringLiteral("PollInterval"), nullptr, true) * 1000));
    }
    return statistics;
}

bool CDBAPI::createHostsFromStatistics(const SpaceStatistics &statistics)
{
    using HostKey = QPair<unsigned int, QString>;
    // One entry per registration and host text. The hosts are first put together in memory from
    // three sources, each able to change what an earlier one set, and are written only once all
    // reads have succeeded.
    QHash<HostKey, CDBHost> hosts;

    // 1. Servers.
    CDBQuery servers = CDBQuery::mkQuery(QStringLiteral(
        "SELECT s.RegistrationID, s.ServerURL, s.PublicKeyID, s.ServerFlags, r.UserRegName FROM "
        "tbl_server s, tbl_registration r WHERE s.RegistrationID = r.ID"));
    if (!servers.execute())
        return false;
    const qint64 defaultPoll = CKernel::sSettings()->getSettingAsInt(CSetting::POLL_INTERVAL) * 1000;
    while (servers.next()) {
        const unsigned int registrationID
            = servers.valueAsUInt(QStringLiteral("RegistrationID"), nullptr, true);
        const QString user = servers.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
        const QString hostText = conversionsHostUrlText(
            servers.valueAsByteArray(QStringLiteral("ServerURL"), nullptr, true), user);
        // The [] operator creates an empty host for a new key, so isEmpty() tells a first sight
        // from a repeat. Two servers at the same address share one host, which keeps the name of
        // the first one read.
        CDBHost &host = hosts[qMakePair(registrationID, hostText)];
        if (host.isEmpty()) {
            host.setRegistrationID(registrationID);
            conversionsSetHostUrl(host, hostText, user);
            host.setHostName(servers.valueAsString(QStringLiteral("PublicKeyID"), nullptr, true));
            host.setPollFrequency(defaultPoll);
        }
        const unsigned int flags = servers.valueAsUInt(QStringLiteral("ServerFlags"), nullptr, true);
        // Bits are only switched on here, so one server with the bit is enough for the shared
        // host, and a later one without it does not take it back.
        if (flags & 4)
            host.setFlag(CDBHostFlag::UseHttpsForPublish, true);
        if (flags & 8)
            host.setFlag(CDBHostFlag::HttpsUsedByClients, true);
        if (flags & 16)
            host.setFlag(CDBHostFlag::PITSnapshots, true);
    }

    // 2. Spaces.
    QHash<unsigned int, HostKey> spaceHosts;
    // The URL may be stored as text or as bytes, and SQLite never treats the two as equal. The
    // single dash is therefore excluded in both forms, x'2D' being the same character as a blob.
    CDBQuery spaces = CDBQuery::mkQuery(QStringLiteral(
        "SELECT s.ID, s.URL, s.RegistrationID, r.UserRegName FROM tbl_space s, tbl_registration r "
        "WHERE s.RegistrationID = r.ID AND s.URL IS NOT NULL AND s.URL != '-' AND s.URL != x'2D'"));
    if (!spaces.execute())
        return false;
    while (spaces.next()) {
        const unsigned int spaceID = spaces.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const unsigned int registrationID
            = spaces.valueAsUInt(QStringLiteral("RegistrationID"), nullptr, true);
        const QString user = spaces.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
        const QString hostText = conversionsHostUrlText(
            spaces.valueAsByteArray(QStringLiteral("URL"), nullptr, true), user);
        const HostKey key = qMakePair(registrationID, hostText);
        // Kept for two later steps: finding the host a meta value belongs to, and writing the host
        // ID into the Space.
        spaceHosts.insert(spaceID, key);
        CDBHost &host = hosts[key];
        if (host.isEmpty()) {
            host.setRegistrationID(registrationID);
            conversionsSetHostUrl(host, hostText, user);
        }
        const auto stats = statistics.constFind(spaceID);
        // This replaces the default taken from the settings, and among Spaces on the same host the
        // one read last decides. A Space that is not in the statistics counts as 60000 with no
        // flags.
        host.setPollFrequency(stats != statistics.cend() ? stats.value().second : 60000);
        const unsigned int flags = stats != statistics.cend() ? stats.value().first : 0;
        // The bits differ from the server's: 4 means snapshots here but publishing over HTTPS
        // above, so the two blocks cannot share code as they stand.
        if (flags & 1)
            host.setFlag(CDBHostFlag::UseHttpsForPublish, true);
        if (flags & 2)
            host.setFlag(CDBHostFlag::HttpsUsedByClients, true);
        if (flags & 4)
            host.setFlag(CDBHostFlag::PITSnapshots, true);
    }

    // 3. The host settings kept as Space meta values.
    CDBQuery metas = CDBQuery::mkQuery(
        QStringLiteral("SELECT SpaceID, SpaceMetaName, SpaceMetaValue FROM tbl_spacemeta WHERE "
                       "SpaceMetaName IN ('%1', '%2', '%3', '%4')")
            .arg(QLatin1String(conversionsHostMetaUsePublish), QLatin1String(conversionsHostMetaUseHttps),
                QLatin1String(conversionsHostMetaThreshold), QLatin1String(conversionsHostMetaPit)));
    if (!metas.execute())
        return false;
    while (metas.next()) {
        const auto noted
            = spaceHosts.constFind(metas.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true));
        // The Space was left out above, for lack of a URL or a registration, so there is no host
        // to set.
        if (noted == spaceHosts.cend())
            continue;
        CDBHost &host = hosts[noted.value()];
        const QString name = metas.valueAsString(QStringLiteral("SpaceMetaName"), nullptr, true);
        const QString value = metas.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true);
        if (name.compare(QLatin1String(conversionsHostMetaThreshold), Qt::CaseInsensitive) == 0) {
            host.setSnapshotThreshold(value.toLongLong());
            continue;
        }
        // Text that is no number reads as 0 and so as off. Unlike the steps before, the value is
        // passed through, so a 0 here switches off a flag that a server or Space had set. That is
        // why the meta values come last.
        const bool on = value.toInt() != 0;
        // The query selects four names and the threshold is already dealt with, so the final else
        // can only be the snapshot setting.
        if (name.compare(QLatin1String(conversionsHostMetaUsePublish), Qt::CaseInsensitive) == 0)
            host.setFlag(CDBHostFlag::UseHttpsForPublish, on);
        else if (name.compare(QLatin1String(conversionsHostMetaUseHttps), Qt::CaseInsensitive) == 0)
            host.setFlag(CDBHostFlag::HttpsUsedByClients, on);
        else
            host.setFlag(CDBHostFlag::PITSnapshots, on);
    }

    // 4. to 6. The hosts, the Spaces' host IDs and the meta rows taken over.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // The hosts must be saved before the next loop, which reads their IDs through getID() to link
    // the Spaces.
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        if (!it.value().commitDB(CDBHost::CommitAuto))
            return false;
    }
    for (auto it = spaceHosts.cbegin(); it != spaceHosts.cend(); ++it) {
        if (!updateSpaceValueUInt(it.key(), QStringLiteral("HostID"), hosts.value(it.value()).getID()))
            return false;
    }
    // The pattern removes every meta value with the host prefix, not just the four read above,
    // along with two further names. Under the same guard, the old settings go only if the hosts
    // that replace them are saved.
    CDBQuery cleared = CDBQuery::mkQuery(QStringLiteral(
        "DELETE FROM tbl_spacemeta WHERE SpaceMetaName LIKE 'com.kavrimond.host-%' OR SpaceMetaName "
        "IN ('com.kavrimond.depot-status', 'com.kavrimond.space-file-system')"));
    if (!cleared.execute())
        return false;
    return guard.commit();
}

bool CDBAPI::clearBrokenHostEntries()
{
    // A host is broken when a Space of another registration points to it. DISTINCT is needed
    // because many Spaces can point to the same host.
    CDBQuery broken = CDBQuery::mkQuery(
        QStringLiteral("SELECT DISTINCT h.ID FROM tbl_host h, tbl_space s WHERE h.ID = s.HostID AND "
                       "s.RegistrationID != h.RegistrationID"));
    if (!broken.execute())
        return false;
    const QList<unsigned int> brokenIDs = idColumn(broken);
    // Without a broken host the method ends here, so the search for unused hosts below is not run
    // either.
    if (brokenIDs.isEmpty())
        return true;

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    const QString brokenList = CStringHelper::intContainerToString(brokenIDs, QStringLiteral(", "));
    // All Spaces on a broken host lose their link, including those whose registration does match,
    // since the host itself is deleted next. HostID 0 then stands for no host.
    CDBQuery unlink = CDBQuery::mkQuery(
        QStringLiteral("UPDATE tbl_space SET HostID = 0 WHERE HostID IN (%1)").arg(brokenList));
    if (!unlink.execute())
        return false;
    CDBQuery drop
        = CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_host WHERE ID IN (%1)").arg(brokenList));
    if (!drop.execute())
        return false;

    CDBQuery remaining = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_host"));
    if (!remaining.execute())
        return false;
    QList<unsigned int> unused = idColumn(remaining);
    // With no host left there is nothing to look up, and the ID list of the next query would be
    // empty.
    if (unused.isEmpty())
        return guard.commit();
    CDBQuery used = CDBQuery::mkQuery(
        QStringLiteral("SELECT HostID FROM tbl_space WHERE HostID IN (%1)")
            .arg(CStringHelper::intContainerToString(unused, QStringLiteral(", "))));
    if (!used.execute())
        return false;
    // Takes the hosts in use off the list. With hosts 2, 5 and 9 and two Spaces on 5, the second 5
    // finds nothing more to remove, and 2 and 9 remain for deletion.
    for (unsigned int id : idColumn(used))
        unused.removeAll(id);
    if (!unused.isEmpty()) {
        CDBQuery dropUnused = CDBQuery::mkQuery(
            QStringLiteral("DELETE FROM tbl_host WHERE ID IN (%1)")
                .arg(CStringHelper::intContainerToString(unused, QStringLiteral(", "))));
        if (!dropUnused.execute())
            return false;
    }
    return guard.commit();
}

// ---- member profiles --------------------------------------------------------------

QMap<unsigned int, CUserProfile> CDBAPI::getLastInsertedSpaceUserProfiles(bool *ok)
{
    if (ok)
        *ok = false;
    // An address can belong to several users. The innermost query picks, per address and meta
    // name, the entry with the highest ID, that is the latest one inserted. The outer query turns
    // these rows into columns: each CASE gives NULL for the other names, and MAX skips NULL, so
    // the one matching value is left. An address with only a name entry gets NULL in the remaining
    // columns.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral(
        "SELECT AddressID, Name, Email, Phone, Mobile, Notes FROM (SELECT x.AddressID AS AddressID, "
        "MAX (CASE x.UserMetaName WHEN 'com.kavrimond.name' THEN x.UserMetaValue ELSE NULL END) AS "
        "Name, MAX (CASE x.UserMetaName WHEN 'com.kavrimond.email' THEN x.UserMetaValue ELSE NULL "
        "END) AS Email, MAX (CASE x.UserMetaName WHEN 'com.kavrimond.phone' THEN x.UserMetaValue "
        "ELSE NULL END) AS Phone, MAX (CASE x.UserMetaName WHEN 'com.kavrimond.mobile' THEN "
        "x.UserMetaValue ELSE NULL END) AS Mobile, MAX (CASE x.UserMetaName WHEN "
        "'com.kavrimond.notes' THEN x.UserMetaValue ELSE NULL END) AS Notes FROM (SELECT "
        "u.AddressID, um.ID, um.UserMetaName, um.UserMetaValue FROM tbl_usermeta um, tbl_user u "
        "WHERE u.ID = um.MetaUserID AND um.ID IN (SELECT MAX(um.ID) FROM tbl_usermeta um, tbl_user "
        "u WHERE u.ID = um.MetaUserID GROUP BY u.AddressID, um.UserMetaName)) as x GROUP BY "
        "x.AddressID)"));
    const bool executed = query.execute();
    if (ok)
        *ok = executed;
    QMap<unsigned int, CUserProfile> profiles;
    if (!executed) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return profiles;
    }
    while (query.next()) {
        CUserProfile profile;
        profile.m_Name = query.valueAsString(QStringLiteral("Name"), nullptr, true);
        profile.m_Email = query.valueAsString(QStringLiteral("Email"), nullptr, true);
        profile.m_Phone = query.valueAsString(QStringLiteral("Phone"), nullptr, true);
        profile.m_Mobile = query.valueAsString(QStringLiteral("Mobile"), nullptr, true);
        profile.m_Notes = query.valueAsString(QStringLiteral("Notes"), nullptr, true);
        profiles.insert(query.valueAsUInt(QStringLiteral("AddressID"), nullptr, true), profile);
    }
    return profiles;
}

bool CDBAPI::updateAddressBookWithSpaceUserProfilesDB38(const QMap<unsigned int, CUserProfile> &profiles)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_addressbook"));
    if (!query.execute()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The rows whose public profile was never loaded.
    struct CConversionsAddressRow
    {
        QString UserRegName;
        QString RegEmail;
        CDBAddressProfile Profile;
    };
    // Collected first and compared later, so the reading is over before any row is written.
    QMap<unsigned int, CConversionsAddressRow> withoutPublicProfile;
    while (query.next()) {
        const unsigned int id = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        CConversionsAddressRow row;
        row.UserRegName = query.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
        row.RegEmail = query.valueAsString(QStringLiteral("RegEmail"), nullptr, true);
        row.Profile.load(query.valueAsString(QStringLiteral("UserProfile"), nullptr, true), id);
        // Only rows with a PubModCount of 0 are considered; a profile with a higher count is not
        // overwritten by member data.
        if (row.Profile.PubModCount == 0)
            withoutPublicProfile.insert(id, row);
    }
    const auto &ownAddressProfile = CDBHooks::get().ownAddressProfile;
    QMap<unsigned int, QString> packed;
    for (auto it = withoutPublicProfile.cbegin(); it != withoutPublicProfile.cend(); ++it) {
        const auto profile = profiles.constFind(it.key());
        // No member data was found for this address, so its profile stays.
        if (profile == profiles.cend())
            continue;
        const CConversionsAddressRow &row = it.value();
        const CUserProfile &p = profile.value();
        // The own entry shows the login's profile (an entry known only by
        // e-mail is nobody's own).
        QString fullName = row.Profile.FullName;
        QString phone = row.Profile.Phone;
        QString mobile = row.Profile.Mobile;
        if (!row.UserRegName.isEmpty() && ownAddressProfile) {
            QString ownName;
            QString ownPhone;
            QString ownMobile;
            // The hook both answers whether this is the own entry and delivers the values. They
            // arrive in separate variables, so a false answer leaves the address book's values in
            // use.
            if (ownAddressProfile(row.UserRegName, ownName, ownPhone, ownMobile)) {
                fullName = ownName;
                phone = ownPhone;
                mobile = ownMobile;
            }
        }
        // Compares with what is shown at present, so an entry that already agrees is not packed
        // and written again.
        if (p.m_Name == fullName && p.m_Email == row.RegEmail && p.m_Phone == phone
            && p.m_Mobile == mobile && p.m_Notes.isEmpty())
            continue;
        // Starting from a copy keeps the profile fields that the member data does not cover.
        CDBAddressProfile converted = row.Profile;
        converted.FullName = p.m_Name;
        converted.ProfileEmail = p.m_Email;
        converted.Phone = p.m_Phone;
        converted.Mobile = p.m_Mobile;
        QString text;
        converted.pack(text, it.key());
        packed.insert(it.key(), text);
    }
    if (packed.isEmpty())
        return true;

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    bool prepared = false;
    // Prepared once and bound anew for each address, with the text at position 0 and the ID at 1,
    // as the question marks stand.
    CDBQuery update = CDBQuery::mkPrepared(
        QStringLiteral("UPDATE tbl_addressbook SET UserProfile = ? WHERE ID = ?"), &prepared);
    if (!prepared)
        return false;
    for (auto it = packed.cbegin(); it != packed.cend(); ++it) {
        update.bindValue(0, it.value());
        update.bindValue(1, QVariant(it.key()));
        // Each address was read above: its row must take the profile.
        if (!update.execute() || !update.checkRows(CDBQuery::One))
            return false;
    }
    return guard.commit();
}

// ---- consistency checks -----------------------------------------------------------

QSet<unsigned int> CDBAPI::getSpacesWithMixedCaseFilePaths(bool *ok)
{
    if (ok)
        *ok = false;
    const int trashed = int(CDBFileFlag::Trashed);
    const int directory = int(CDBFileFlag::Directory);
    // Builds the folder path of each entry: a directory gives its own path, a file the path of the
    // folder it lies in. Trashed entries get the prefix '/$', so they are not compared with live
    // ones. A directory 'docs' in '/' gives '/docs/', and a file with Path '/Docs/' gives
    // '/Docs/'. DISTINCT has already merged exact repeats, and the case-blind sort puts these two
    // next to each other.
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT DISTINCT SpaceID, (CASE (Flags & %1) WHEN %2 THEN ('/$' || (CASE "
                       "(Flags & %3) WHEN %4 THEN (Path || Name || '/') ELSE Path END)) ELSE (CASE "
                       "(Flags & %5) WHEN %6 THEN (Path || Name || '/') ELSE Path END) END) AS "
                       "PathName FROM tbl_file WHERE Name != '/' ORDER BY SpaceID, PathName COLLATE "
                       "UTF16CI ASC")
            .arg(trashed)
            .arg(trashed)
            .arg(directory)
            .arg(directory)
            .arg(directory)
            .arg(directory));
    const bool executed = query.execute();
    if (ok)
        *ok = executed;
    QSet<unsigned int> found;
    if (!executed) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return found;
    }
    unsigned int currentSpace = 0;
    // Marks the first row explicitly, so the check does not depend on 0 being absent as a SpaceID.
    bool haveSpace = false;
    QString previous;
    while (query.next()) {
        const unsigned int spaceID = query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true);
        const QString pathName = query.valueAsString(QStringLiteral("PathName"), nullptr, true);
        if (!haveSpace || spaceID != currentSpace) {
            haveSpace = true;
            currentSpace = spaceID;
            previous.clear();
        }
        // One pair is enough to report a Space, so the rest of its rows are skipped.
        if (found.contains(spaceID))
            continue;
        if (previous.isEmpty() || pathName.isEmpty()) {
            previous = pathName;
            continue;
        }
        // Neighbours that match when case is ignored must differ in case, because identical paths
        // were merged by DISTINCT. Comparing each path with the one before is enough thanks to the
        // sort order.
        if (previous.compare(pathName, Qt::CaseInsensitive) != 0) {
            previous = pathName;
            continue;
        }
        found.insert(spaceID);
        KM_CRITICAL << "found mixed case paths:" << spaceID << previous << pathName;
    }
    return found;
}

QSet<unsigned int> CDBAPI::findSpacesWithDuplicateGlobalIDs(bool deleteDuplicates, bool *ok)
{
    struct SConversionsDuplicateTable
    {
        const char *table;
        // Left empty where no Space can be named for a row, as for servers: such a table adds
        // nothing to the result and matters only when duplicates are deleted.
        const char *spaceColumn;
        const char *globalIDColumn;
        // Limits which rows are counted. For tbl_file it keeps out files without a global ID,
        // which GROUP BY would otherwise lump together as duplicates of each other.
        const char *condition;
    };
    static const SConversionsDuplicateTable tables[] = {
        {"tbl_server", "", "ServerGlobalID", ""},
        {"tbl_file", "SpaceID", "GlobalID", "GlobalID IS NOT NULL"},
        {"tbl_version", "SpaceID", "GlobalID", ""},
        {"tbl_transferin", "SpaceID", "GlobalID", ""},
        {"tbl_comment", "SpaceID", "GlobalID", ""},
    };
    QSet<unsigned int> found;
    bool tableOk = true;
    for (const SConversionsDuplicateTable &t : tables) {
        // The overload does the work for one table. A failure ends the loop, so the result then
        // holds the Spaces found up to that point, and ok tells the caller that the search is
        // incomplete.
        found += findSpacesWithDuplicateGlobalIDs(QLatin1String(t.table), QLatin1String(t.spaceColumn),
            QLatin1String(t.globalIDColumn), QLatin1String(t.condition), deleteDuplicates, &tableOk);
        if (!tableOk) {
            kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
            break;
        }
    }
    if (ok)
        *ok = tableOk;
    return found;
}

QSet<unsigned int> CDBAPI::findSpacesWithDuplicateGlobalIDs(const QString &table,
    const QString &spaceIDColumn, const QString &globalIDColumn, const QString &condition,
    bool deleteDuplicates, bool *ok)
{
    if (ok)
        *ok = false;
    QSet<unsigned int> found;
    if (table.isEmpty()) {
        kmPrintAssert("!table.isEmpty()", __FILE__, __LINE__, nullptr);
        return found;
    }
    if (globalIDColumn.isEmpty()) {
        kmPrintAssert("!globalIDColumn.isEmpty()", __FILE__, __LINE__, nullptr);
        return found;
    }
    const QString filter
        = condition.isEmpty() ? QString() : QStringLiteral("WHERE %1").arg(condition);
    // Serves twice: with the Space column selected it names the Spaces affected, and with the ID
    // column it becomes the subquery of the DELETE.
    const QString grouped = QStringLiteral("SELECT %1 FROM %2 %3 GROUP BY %4 HAVING COUNT(*) > 1");
    if (!spaceIDColumn.isEmpty()) {
        // This must run before the deletion, after which the grouping would find no duplicates any
        // more. Each repeated ID gives one row, and the set merges Spaces named more than once.
        CDBQuery query
            = CDBQuery::mkQuery(grouped.arg(spaceIDColumn, table, filter, globalIDColumn));
        const bool executed = query.execute();
        if (ok)
            *ok = executed;
        if (!executed) {
            kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
            return found;
        }
        while (query.next())
            found.insert(query.valueAsUInt(0, nullptr, true));
    }
    // In report mode the work ends here. For a table without a Space column no query has run at
    // all, and the answer is success with an empty set.
    if (!deleteDuplicates) {
        if (ok)
            *ok = true;
        return found;
    }
    // Removes each row that carries a repeated ID and keeps no copy: of rows with the IDs A, A and
    // B, only B is left.
    CDBQuery remove = CDBQuery::mkQuery(
        QStringLiteral("DELETE FROM %1 WHERE %2 IN (%3)")
            .arg(table, globalIDColumn, grouped.arg(globalIDColumn, table, filter, globalIDColumn)));
    const bool executed = remove.execute();
    if (ok)
        *ok = executed;
    if (!executed)
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
    return found;
}

bool CDBAPI::shouldRecover()
{
    bool ok = false;
    CDBQuery query = pragma(QStringLiteral("integrity_check"), &ok);
    // A check that could not be run, or that gave no row, does not call for recovery; it takes an
    // actual answer to do that.
    if (!ok || !query.next())
        return false;
    // SQLite answers with the single row "ok" for a sound database and otherwise with descriptions
    // of the problems. The first row is enough to tell the two cases apart.
    const QString result = query.valueAsString(QStringLiteral("integrity_check"), nullptr, true);
    KM_WARNING << "integrity_check" << result;
    return result != QLatin1String("ok");
}
