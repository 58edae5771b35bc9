/*
 * Loads a snapshot into a Space's database, or only walks its records when insert is false. load()
 * opens the encrypted file, loadData() gathers records into batches, and insertIntoDB() passes a
 * batch to processData() record by record within one transaction. A load mark in tbl_spacemeta
 * must exist before the first batch: batches add their row ranges to it, finishLoad() replaces it
 * with a record of the completed load, and cleanUpDB() deletes what it lists. m_LocalIDLookUp and
 * m_LastFileData carry state across records and batches, so stream order matters.
 */
#include "sync/Snapshot.h"

#include <QDataStream>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBSpaceMetaType.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "snapshots/LocalIDLookUp.h"

namespace {

// Records per transaction: a snapshot of 9000 records commits as 4000, 4000 and 1000.
constexpr int kSnapshotLoadBatch = 4000;

// The tables an insert load adds rows to that the fragment clean-up does not
// cover, with the column that ties a row to its Space.
struct SnapshotLoadMarkTable
{
    // Written into the stored mark and looked up again by cleanUpDB(), possibly in a later run.
    // Changing a key would hide the ranges that an existing mark holds under the old one.
    const char *key;
    const char *table;
    // Must hold exactly one placeholder, for the Space ID: cleanUpDB() binds it at position 0 and
    // the two ends of the range at 1 and 2.
    const char *where;
};

const SnapshotLoadMarkTable kSnapshotLoadMarkTables[] = {
    {"spacemeta", "tbl_spacemeta", "SpaceID = ? AND Type = 1"},
    {"inbox", "tbl_inbox", "SpaceID = ?"},
    {"logdetail", "tbl_logdetail", "SpaceID = ?"},
    {"log", "tbl_log", "SpaceID = ?"},
    {"logmeta", "tbl_logmeta", "SpaceID = ?"},
};

// Reads a file device through QIODevice's own read buffer: records read
// their integers a byte at a time, and the encrypted file reads unbuffered.
class CSnapshotLoadReader : public QIODevice
{
public:
    // Does not take ownership: the source must be open and outlive the reader. Buffering moves the
    // source ahead of what the stream has consumed, so nothing else should read from it meanwhile.
    explicit CSnapshotLoadReader(QIODevice *source)
        : m_Source(source)
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        // The base class counts what is already buffered here: with 100 bytes buffered and 900
        // left in the source the answer is 1000. Without the base part the stream could look
        // finished while buffered records remain.
        return QIODevice::bytesAvailable() + m_Source->bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override { return m_Source->read(data, maxSize); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *m_Source;
};

// The load mark's value: per table the ID ranges the load's batches
// inserted, "log:101-4100,4101-8100;inbox:7-9;logdetail:;..." (adjacent
// ranges merged). A batch records its ranges in its own transaction, which
// no other writer can interleave with, so every ID in a range is the load's
// own and rows written outside the load are never in one.
using SnapshotLoadRanges = QHash<QString, QList<QPair<quint64, quint64>>>;

// Returns false for a part without a key or a malformed range, and ranges may then be half filled,
// so callers must not use it. An empty value, or a key with nothing after its colon, is valid and
// yields no ranges.
bool snapshotLoadParseRanges(const QString &value, SnapshotLoadRanges &ranges)
{
    ranges.clear();
    for (const QString &part : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            return false;
        QList<QPair<quint64, quint64>> &list = ranges[part.left(colon)];
        for (const QString &range : part.mid(colon + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int dash = range.indexOf(QLatin1Char('-'));
            bool firstOk = false;
            bool lastOk = false;
            const quint64 first = range.left(dash).toULongLong(&firstOk);
            const quint64 last = range.mid(dash + 1).toULongLong(&lastOk);
            // The dash is checked only here, after the numbers: for "5" the position is -1, so
            // both halves read as 5 and parse well, and only this test refuses the range. Reversed
            // ranges such as 9-7 are refused too.
            if (dash <= 0 || !firstOk || !lastOk || first > last)
                return false;
            list.append(qMakePair(first, last));
        }
    }
    return true;
}

// Walks the constant table rather than the hash, whose order is not fixed, so the text has a
// stable order. Every key is written even without ranges ("inbox:"), while a key that is not in
// the table is dropped.
QString snapshotLoadFormatRanges(const SnapshotLoadRanges &ranges)
{
    QStringList parts;
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        QStringList list;
        for (const QPair<quint64, quint64> &range : ranges.value(QLatin1String(t.key)))
            list << QStringLiteral("%1-%2").arg(range.first).arg(range.second);
        parts << QLatin1String(t.key) + QLatin1Char(':') + list.join(QLatin1Char(','));
    }
    return parts.join(QLatin1Char(';'));
}

// The highest row ID of each table the mark covers.
bool snapshotLoadHighestIDs(QHash<QString, quint64> &highest)
{
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        bool ok = false;
        // The maximum spans the whole table, not one Space, because the IDs a batch receives
        // follow the table's highest row. COALESCE turns the NULL of an empty table into 0, so a
        // first range starts at 1.
        CDBQuery max = CDBQuery::mkPrepared(
            QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM %1").arg(QLatin1String(t.table)), &ok);
        if (!ok || !max.execute() || !max.next())
            return false;
        highest.insert(QLatin1String(t.key), max.value(0).toULongLong());
    }
    return true;
}

// When set, finishLoad() calls it with 1 after the mark is removed but before the commit, and with
// 2 after the commit.
void (*g_SnapshotLoadEndHook)(int point) = nullptr;

// Runs a pragma under the process-wide database lock, held only for it.
bool snapshotLoadLockedPragma(CDBAPI &api, const QString &pragma)
{
    CDBConnection::lockDatabase();
    bool ok = false;
    api.pragma(pragma, &ok);
    CDBConnection::unlockDatabase();
    return ok;
}

} // namespace

QString CSnapshot::loadMarkName()
{
    return QStringLiteral("snapshot-load-mark");
}

// Must succeed before the first batch, since recordLoadedRanges() fails without the mark. The new
// mark starts with every key and no ranges. Its own row never falls into a recorded range, because
// it already counts in the highest ID that the first batch reads.
bool CSnapshot::writeLoadMark()
{
    const unsigned int spaceID = m_Space->getSpaceID();
    CDBQuery existing = m_DBAPI->getSpaceMetaByName(spaceID, loadMarkName());
    if (!existing.isActive())
        return false;
    // A mark the clean-up before this load could not remove stays: its
    // ranges may still name an earlier load's rows, and this load adds its
    // own to them.
    if (existing.next())
        return true;
    // Without its row the mark is not there: a later clean-up would miss
    // what this load adds.
    return CDBAPI::writeExpecting(
        QStringLiteral("INSERT INTO tbl_spacemeta (SpaceID, SpaceMetaName, SpaceMetaValue, Type) "
                       "VALUES (?, ?, ?, ?)"),
        {QVariant(spaceID), loadMarkName(), snapshotLoadFormatRanges(SnapshotLoadRanges()),
            QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::One);
}

// Runs inside the batch's transaction, with before taken at its start. The difference between the
// highest IDs then and now gives the range added per table, which is merged into the mark and
// saved with the rows themselves.
bool CSnapshot::recordLoadedRanges(const QHash<QString, quint64> &before)
{
    QHash<QString, quint64> after;
    if (!snapshotLoadHighestIDs(after))
        return false;
    const unsigned int spaceID = m_Space->getSpaceID();
    CDBQuery mark = m_DBAPI->getSpaceMetaByName(spaceID, loadMarkName());
    if (!mark.isActive() || !mark.next()) {
        kmPrintAssert("mark.next()", __FILE__, __LINE__, nullptr);
        return false;
    }
    SnapshotLoadRanges ranges;
    if (!snapshotLoadParseRanges(mark.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true), ranges)) {
        kmPrintAssert("snapshotLoadParseRanges()", __FILE__, __LINE__, nullptr);
        return false;
    }
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        const QString key = QLatin1String(t.key);
        const quint64 first = before.value(key) + 1;
        const quint64 last = after.value(key);
        // Nothing was added to this table: with 100 before and after, first is 101 and last is
        // 100.
        if (last < first)
            continue;
        QList<QPair<quint64, quint64>> &list = ranges[key];
        // Only the latest range can be extended. After 101-4100 a batch adding 4101-8100 turns it
        // into 101-8100; if another writer took 4101 between the batches, the new range starts at
        // 4102 and stays separate, leaving that row out.
        if (!list.isEmpty() && list.last().second + 1 == first)
            list.last().second = last;
        else
            list.append(qMakePair(first, last));
    }
    return CDBAPI::writeExpecting(
        QStringLiteral("UPDATE tbl_spacemeta SET SpaceMetaValue = ? WHERE SpaceID = ? AND SpaceMetaName = ? AND Type = ?"),
        {snapshotLoadFormatRanges(ranges), QVariant(spaceID), loadMarkName(),
            QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::One);
}

bool CSnapshot::removeLoadMark()
{
    // One mark per Space at most; none is also fine (already removed).
    return CDBAPI::writeExpecting(
        QStringLiteral("DELETE FROM tbl_spacemeta WHERE SpaceID = ? AND SpaceMetaName = ? AND Type = ?"),
        {QVariant(m_Space->getSpaceID()), loadMarkName(), QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::ZeroOrOne);
}

QString CSnapshot::loadedName()
{
    return QStringLiteral("snapshot-loaded");
}

bool CSnapshot::forgetLoaded()
{
    // One such row per Space at most; none when nothing was loaded yet.
    return CDBAPI::writeExpecting(
        QStringLiteral("DELETE FROM tbl_spacemeta WHERE SpaceID = ? AND SpaceMetaName = ? AND Type = ?"),
        {QVariant(m_Space->getSpaceID()), loadedName(), QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::ZeroOrOne);
}

bool CSnapshot::finishLoad(const QByteArray &globalID)
{
    // One transaction: a crash leaves either the mark (the clean-up removes
    // the rows and the snapshot loads again) or the record of the completed
    // load (never loaded again), never neither.
    CDBTransactionGuard guard;
    if (!guard.begin() || !removeLoadMark())
        return false;
    if (g_SnapshotLoadEndHook)
        g_SnapshotLoadEndHook(1);
    // The old record goes first, so that the Space keeps a single one naming the latest snapshot.
    // A failure here returns before the commit, and the removal of the mark is not committed
    // either.
    if (!forgetLoaded()
        || !CDBAPI::writeExpecting(
            QStringLiteral("INSERT INTO tbl_spacemeta (SpaceID, SpaceMetaName, SpaceMetaValue, Type) "
                           "VALUES (?, ?, ?, ?)"),
            {QVariant(m_Space->getSpaceID()), loadedName(), QString::fromLatin1(globalID),
                QVariant(unsigned(CDBSpaceMetaType::Local))},
            CDBQuery::One)
        || !guard.commit())
        return false;
    if (g_SnapshotLoadEndHook)
        g_SnapshotLoadEndHook(2);
    return true;
}

void CSnapshot::setLoadEndHookForTesting(void (*hook)(int point))
{
    g_SnapshotLoadEndHook = hook;
}

// Called before an insert load and again after a failed one. The recorded rows and the mark are
// deleted in one transaction, so after a failure on the way the mark still lists what has to go.
bool CSnapshot::cleanUpDB()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const unsigned int spaceID = m_Space->getSpaceID();
    // A failure here does not stop the steps below; it is kept in ok and only makes the final
    // result false.
    bool ok = m_DBAPI->cleanUpSnapshotFragments(spaceID, false, false, true);

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // The rows of a completed load went with the fragments.
    if (!forgetLoaded())
        return false;
    // What an interrupted or failed insert load added beyond the fragments:
    // exactly the ranges its batches recorded, nothing written since.
    CDBQuery mark = m_DBAPI->getSpaceMetaByName(spaceID, loadMarkName());
    if (!mark.isActive())
        return false;
    // Without a mark no insert load is pending, but the removal of the completed load's record
    // still has to be committed.
    if (!mark.next())
        return guard.commit() && ok;
    SnapshotLoadRanges ranges;
    if (!snapshotLoadParseRanges(mark.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true), ranges)) {
        kmPrintAssert("snapshotLoadParseRanges()", __FILE__, __LINE__, nullptr);
        return false;
    }
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        for (const QPair<quint64, quint64> &range : ranges.value(QLatin1String(t.key))) {
            bool prepared = false;
            // Table name and condition come from the constant table, as SQL cannot bind them.
            // BETWEEN includes both ends, matching the recorded ranges: 7-9 removes rows 7, 8 and
            // 9 if they belong to this Space.
            CDBQuery remove = CDBQuery::mkPrepared(QStringLiteral("DELETE FROM %1 WHERE %2 AND ID BETWEEN ? AND ?")
                                                       .arg(QLatin1String(t.table), QLatin1String(t.where)),
                &prepared);
            if (!prepared)
                return false;
            remove.bindValue(0, QVariant(spaceID));
            remove.bindValue(1, QVariant(range.first));
            remove.bindValue(2, QVariant(range.second));
            // Any number of rows: the fragment clean-up or the user may have
            // removed some of them already.
            int rows = 0;
            if (!remove.execute(&rows) || rows < 0)
                return false;
        }
    }
    // The rows are gone: the next load (or none) starts from here.
    if (!removeLoadMark())
        return false;
    return guard.commit() && ok;
}

// With insert false neither the mark, the clean-up nor the record of a completed load is touched,
// and success only means that the snapshot could be read and checked. With insert true, success
// also requires that finishLoad() committed.
bool CSnapshot::load(const QByteArray &globalID, bool insert)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isRunnable())
        return false;
    // Removes what an interrupted load left before new rows arrive.
    if (insert)
        cleanUpDB();

    m_Report.clear();
    m_LocalIDLookUp->clear();
    m_LastFileData = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    m_SnapshotGlobalID = globalID;
    m_LocalIDLookUp->setSpaceID(m_Space->getSpaceID());
    m_SnapshotFileName = getTempSnapshotPath(false, QByteArray());

    CEncryptedFile file(m_SnapshotFileName);
    // Returns without another clean-up, because this load has not added a row yet.
    if (m_SnapshotFileName.isEmpty() || !file.exists()) {
        kmPrintAssert("file.exists()", __FILE__, __LINE__, nullptr);
        m_LocalIDLookUp->clear();
        return false;
    }

    bool ok = false;
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open" << file.errorString() << m_SnapshotFileName;
    } else if (insert && !writeLoadMark()) {
        KM_CRITICAL << "Failed to record the rows a snapshot load adds." << m_SnapshotFileName;
    } else {
        // Reader and stream live only in this branch, so both are gone before the file they read
        // from is closed.
        CSnapshotLoadReader reader(&file);
        QDataStream stream(&reader);
        ok = loadData(stream, insert);
        if (ok)
            printReport(true);
    }
    file.close();
    // Comes after all batches are committed: until this succeeds the mark stays, and the load
    // counts as unfinished.
    if (ok && insert && !finishLoad(globalID)) {
        KM_CRITICAL << "Failed to record a finished snapshot load.";
        ok = false;
    }
    if (!ok) {
        KM_CRITICAL << "failed to load snapshot" << globalID;
        // When the work has to stop, the clean-up is left out. The mark remains in the database,
        // and the clean-up at the start of the next insert load removes the rows it lists.
        if (insert && isRunnable())
            cleanUpDB();
    }
    m_LocalIDLookUp->clear();
    m_Report.clear();
    m_LastFileData = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    return ok;
}

bool CSnapshot::loadData(QDataStream &stream, bool insert)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (stream.status() != QDataStream::Ok) {
        kmPrintAssert("(stream.status() == QDataStream::Ok)", __FILE__, __LINE__, nullptr);
        return false;
    }
    KM_TRACE << "start loading snapshot...";
    QList<CSnapshotData> batch;
    batch.reserve(kSnapshotLoadBatch);
    CDBAPI pragmaAPI;
    // Spares the batches SQLite's waits for the disk. SQLite does not allow this setting to change
    // inside a transaction, so it is switched here, before the first batch begins, and back after
    // the last has ended.
    if (insert && !snapshotLoadLockedPragma(pragmaAPI, QStringLiteral("synchronous=OFF"))) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }

    bool ok = true;
    bool atEnd = false;
    unsigned int total = 0;
    while (ok && !atEnd) {
        ok = isRunnable();
        if (!ok)
            break;
        if (stream.status() != QDataStream::Ok) {
            ok = false;
            break;
        }
        CSnapshotData data(CSnapshotDataType::SDT_EndOfStream);
        bool refused = false;
        if (data.loadData(stream)) {
            batch.append(data);
        } else {
            // A false result is not always an error: the type left in the record tells the normal
            // end of the stream and skippable data from records that must fail the load.
            const CSnapshotDataType::SnapshotDataType type = data.getSnapshotDataType();
            switch (type) {
            case CSnapshotDataType::SDT_EndOfStream:
                atEnd = true;
                break;
            case CSnapshotDataType::SDT_Ignore:
                KM_WARNING << "Ignoring optional snapshot data in snapshot";
                // Continues the outer while loop, so a skipped record is neither added to the
                // batch nor counted.
                continue;
            case CSnapshotDataType::SDT_Upgrade:
                KM_WARNING << "Upgrade required";
                refused = true;
                break;
            case CSnapshotDataType::SDT_Corrupted:
                KM_WARNING << "Ignoring corrupted snapshot data";
                refused = true;
                break;
            default:
                KM_WARNING << "Ignoring unknown snapshot data type" << quint32(type);
                refused = true;
                break;
            }
        }
        if (refused) {
            // Appended so that a 4000th refused record fails its batch as
            // well; otherwise reading simply ends here.
            ok = false;
            batch.append(data);
            if (batch.size() != kSnapshotLoadBatch)
                break;
        }
        // The end of the stream writes the remainder. After exactly 8000 records the batch is
        // empty at that point, and insertIntoDB(), which refuses an empty list, is not called.
        if (batch.size() == kSnapshotLoadBatch || (atEnd && !batch.isEmpty())) {
            KM_TRACE << "start transaction";
            const bool done = insertIntoDB(batch, insert);
            ok = ok && done;
            if (!done)
                break;
            total += unsigned(batch.size());
            batch.clear();
            KM_TRACE << "commit transaction - total inserts:" << total;
        }
    }
    if (!ok) {
        KM_CRITICAL << "error reading snapshot";
    }

    if (insert) {
        // Every way out of the loop leads here, failed ones included, so the connection does not
        // stay at OFF. If FULL cannot be restored the load itself fails.
        if (!snapshotLoadLockedPragma(pragmaAPI, QStringLiteral("synchronous=FULL"))) {
            KM_CRITICAL << "PRAGMA synchronous=FULL failed!";
            ok = false;
        }
        bool checkpointed = false;
        // Follows the return to FULL on purpose: SQLite syncs to disk during a checkpoint only
        // when synchronous is not OFF. PASSIVE moves what it can from the log into the database
        // without waiting for other readers or writers.
        pragmaAPI.pragma(QStringLiteral("wal_checkpoint(PASSIVE)"), &checkpointed);
        if (!checkpointed) {
            KM_CRITICAL << "wal_checkpoint(PASSIVE) failed!";
            ok = false;
        }
    }
    if (!ok) {
        KM_CRITICAL << "loadData failed";
        return false;
    }
    KM_TRACE << "finished loading snapshot...";
    return checkConsistency();
}

// All or nothing for an insert load: rows and their ranges share one commit, so no committed row
// is missing from the mark. Without insert no transaction is begun, and the records only pass
// through processData().
bool CSnapshot::insertIntoDB(const QList<CSnapshotData> &list, bool insert)
{
    if (list.isEmpty()) {
        kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBTransactionGuard guard;
    if (insert && !guard.begin())
        return false;
    // Read after the transaction began; taken earlier, another writer's rows could slip in and be
    // counted as the load's own.
    QHash<QString, quint64> before;
    if (insert && !snapshotLoadHighestIDs(before))
        return false;
    for (const CSnapshotData &data : list) {
        if (!processData(data, insert)) {
            KM_CRITICAL << "processData failed!";
            return false;
        }
    }
    if (!insert)
        return true;
    if (!recordLoadedRanges(before)) {
        KM_CRITICAL << "Failed to record the rows of a snapshot batch.";
        return false;
    }
    if (!guard.commit()) {
        KM_CRITICAL << "commit failed!";
        return false;
    }
    return true;
}

bool CSnapshot::processData(const CSnapshotData &d, bool insert)
{
    if (!isRunnable())
        return false;
    const CSnapshotDataType::SnapshotDataType type = d.getSnapshotDataType();
    if (type != CSnapshotDataType::SDT_EndOfStream && !d.isValid()) {
        kmPrintAssert("data.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Must precede the handler: the first record after a file's versions completes that file,
    // before m_LastFileData is replaced.
    if (!checkAndHandleLastFileData(d, insert))
        return false;
    switch (type) {
    case CSnapshotDataType::SDT_AddressData:
        return insertAddress(d, insert);
    case CSnapshotDataType::SDT_UserData:
        return insertUser(d, insert);
    case CSnapshotDataType::SDT_DeviceData:
        return insertDevice(d, insert);
    case CSnapshotDataType::SDT_FileData:
    case CSnapshotDataType::SDT_FileDataDirs:
        return insertFile(d, insert);
    case CSnapshotDataType::SDT_VersionData:
        return insertVersion(d, insert);
    case CSnapshotDataType::SDT_PublishedVersionData:
        return insertPublishedVersion(d, insert);
    case CSnapshotDataType::SDT_CommentData:
        return insertComment(d, insert);
    case CSnapshotDataType::SDT_SpaceData:
        return updateSpace(d, insert);
    case CSnapshotDataType::SDT_SpaceMetaData:
        return insertSpaceMeta(d, insert);
    case CSnapshotDataType::SDT_LogDetailData:
        return insertLogDetail(d, insert);
    case CSnapshotDataType::SDT_LogMetaData:
        return insertLogMeta(d, insert);
    case CSnapshotDataType::SDT_LogData:
        return insertLog(d, insert);
    case CSnapshotDataType::SDT_InboxData:
        return insertInbox(d, insert);
    default:
        return true;
    }
}

// A file record precedes its versions, so its current version has no local ID yet when the file is
// inserted. The file is therefore kept in m_LastFileData, across batches if need be, and completed
// by the next record that is not a version.
bool CSnapshot::checkAndHandleLastFileData(const CSnapshotData &d, bool insert)
{
    const CSnapshotDataType::SnapshotDataType type = d.getSnapshotDataType();
    if (type != CSnapshotDataType::SDT_EndOfStream && !d.isValid()) {
        kmPrintAssert("data.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Versions leave the waiting file alone. For file A, two versions, file B, both versions pass
    // here, and B then completes A and takes its place.
    if (type == CSnapshotDataType::SDT_VersionData)
        return true;
    bool ok = true;
    if (m_LastFileData.m_FileData.isValid(&m_LastFileData))
        ok = setFileCurrentVersion(m_LastFileData, insert);
    const bool fileRecord =
        type == CSnapshotDataType::SDT_FileData || type == CSnapshotDataType::SDT_FileDataDirs;
    // Directories have no versions and are not kept, so nothing is set for them later.
    if (fileRecord && d.m_FileData.isValid(&d) && !d.m_FileData.isDirectory())
        m_LastFileData = d;
    else
        m_LastFileData = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    return ok;
}

// Translates the snapshot's file and version IDs into local ones before touching the database.
bool CSnapshot::setFileCurrentVersion(const CSnapshotData &d, bool insert)
{
    if (!d.m_FileData.isValid(&d)) {
        kmPrintAssert("data.m_FileData.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool fileOk = false;
    bool versionOk = false;
    const unsigned int file =
        m_LocalIDLookUp->getValue(&m_LocalIDLookUp->m_FileIDs, d.m_FileData.getID(), &fileOk);
    const unsigned int version = m_LocalIDLookUp->getValue(
        &m_LocalIDLookUp->m_VersionIDs, d.m_FileData.getCurrentVersionID(), &versionOk);
    // Checked before the insert test, so that a walk without inserting also finds a file whose
    // current version did not come with the snapshot.
    if (!fileOk || !versionOk) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!insert)
        return true;
    if (!m_DBAPI->setFileCurrentVersionID(file, version)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CSnapshot::checkConsistency()
{
    const unsigned int spaceID = m_LocalIDLookUp->getSpaceID();
    const unsigned int registrationID = CKernel::sRegServer()->getRegistrationID();
    CDBQuery row = m_DBAPI->getOneSpace(spaceID, registrationID);
    if (!row.isActive() || !row.next()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const unsigned int creator = row.valueAsUInt(QStringLiteral("SpaceCreator"), nullptr, true);
    const unsigned int owner = row.valueAsUInt(QStringLiteral("SpaceOwner"), nullptr, true);
    // A missing creator is only reported, while a missing owner below fails the load.
    if (!creator)
        kmPrintAssert("spaceCreator", __FILE__, __LINE__, nullptr);
    if (!owner) {
        kmPrintAssert("spaceOwner", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}
