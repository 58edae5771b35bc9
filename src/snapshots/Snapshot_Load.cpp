/*
 * Reads a snapshot file record by record and brings its contents into the local database, or walks
 * the same road without a load mark or transactions when "insert" is false. load() prepares the
 * state and the file, loadData() collects records into batches, insertIntoDB() gives each batch
 * its own transaction, and processData() hands each record to the handler of its type. Since
 * earlier batches stay committed when a later one fails, a mark with the highest row IDs is stored
 * first, and cleanUpDB() uses it to take the added rows out again. The ID look-up and the last
 * file record are shared by these steps and reset around each load.
 */
#include "snapshots/Snapshot.h"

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

// Records per transaction: 9000 records go in as 4000, 4000 and, at the end record, the remaining
// 1000.
constexpr int kSnapshotLoadBatch = 4000;

// The tables an insert load adds rows to that the fragment clean-up does not
// cover, with the column that ties a row to its Space.
struct SnapshotLoadMarkTable
{
    // Names the table's entry in the stored mark; a renamed key makes cleanUpDB() refuse marks
    // written under the old one.
    const char *key;
    const char *table;
    // Must hold exactly one placeholder, for the Space: the clean-up appends "AND ID > ?" and
    // binds by position.
    const char *where;
};

// The mark is written and read back through this same list. With a table added here, a mark stored
// earlier lacks its key and the clean-up fails on it.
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
    // Does not take ownership: the source must be open already and outlive the reader.
    explicit CSnapshotLoadReader(QIODevice *source)
        : m_Source(source)
    {
        // Opened without the Unbuffered flag, as that flag would switch off the very buffer this
        // class is for.
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        // Bytes already pulled into this device's buffer have left the source, so both amounts are
        // needed for the true remainder.
        return QIODevice::bytesAvailable() + m_Source->bytesAvailable();
    }

protected:
    // The source's result passes through unchanged, so a read error (-1) reaches the stream as
    // one.
    qint64 readData(char *data, qint64 maxSize) override { return m_Source->read(data, maxSize); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *m_Source;
};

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

// Writing, finding and removing the mark all go by this name; a changed name would leave marks
// already stored unnoticed.
QString CSnapshot::loadMarkName()
{
    return QStringLiteral("snapshot-load-mark");
}

// Stores the highest ID of each listed table as one text, such as
// "spacemeta:120;inbox:40;logdetail:900;log:75;logmeta:310". It has to run before the first record
// is inserted, or the load's own rows would fall below the mark.
bool CSnapshot::writeLoadMark()
{
    const unsigned int spaceID = m_Space->getSpaceID();
    bool ok = false;
    CDBQuery existing = m_DBAPI->getSpaceMetaByName(spaceID, loadMarkName());
    if (!existing.isActive())
        return false;
    // A mark the clean-up before this load could not remove stays: the rows
    // above it may still be an earlier load's.
    if (existing.next())
        return true;
    QStringList parts;
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        // The maximum is taken over all Spaces; the clean-up narrows to one Space itself. An empty
        // table gives 0 instead of NULL, so that "ID > 0" later covers whatever the load adds.
        CDBQuery max = CDBQuery::mkPrepared(
            QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM %1").arg(QLatin1String(t.table)), &ok);
        if (!ok || !max.execute() || !max.next())
            return false;
        parts << QStringLiteral("%1:%2").arg(QLatin1String(t.key)).arg(max.valueAsUInt(0, nullptr, true));
    }
    // Without its row the mark is not there: a later clean-up would miss
    // what this load adds.
    return CDBAPI::writeExpecting(
        QStringLiteral("INSERT INTO tbl_spacemeta (SpaceID, SpaceMetaName, SpaceMetaValue, Type) "
                       "VALUES (?, ?, ?, ?)"),
        {QVariant(spaceID), loadMarkName(), parts.join(QLatin1Char(';')),
            QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::One);
}

// Used on its own after a successful load, and inside the clean-up's transaction after a failed
// one.
bool CSnapshot::removeLoadMark()
{
    // One mark per Space at most; none is also fine (already removed).
    return CDBAPI::writeExpecting(
        QStringLiteral("DELETE FROM tbl_spacemeta WHERE SpaceID = ? AND SpaceMetaName = ? AND Type = ?"),
        {QVariant(m_Space->getSpaceID()), loadMarkName(), QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::ZeroOrOne);
}

// Works in two stages: the fragments first, then the rows above the stored mark. Without a mark
// there is nothing more to undo, and the result is that of the first stage.
bool CSnapshot::cleanUpDB()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const unsigned int spaceID = m_Space->getSpaceID();
    // A failure here is kept for the return value but does not stop the second stage.
    bool ok = m_DBAPI->cleanUpSnapshotFragments(spaceID, false, false, true);

    // What an interrupted or failed insert load added beyond the fragments.
    CDBQuery mark = m_DBAPI->getSpaceMetaByName(spaceID, loadMarkName());
    // An inactive query means the look-up failed, which must not be taken for "no mark".
    if (!mark.isActive())
        return false;
    if (!mark.next())
        return ok;
    QHash<QString, unsigned int> highest;
    const QStringList parts = mark.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true)
                                  .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Splits at the first colon: "log:75" becomes key "log" with 75. A part without a key is
    // dropped and then shows up as a missing table below.
    for (const QString &part : parts) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon > 0)
            highest.insert(part.left(colon), part.mid(colon + 1).toUInt());
    }
    // The deletions and the removal of the mark share one transaction, so the mark cannot vanish
    // while rows it accounts for remain.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    for (const SnapshotLoadMarkTable &t : kSnapshotLoadMarkTables) {
        const QString key = QLatin1String(t.key);
        if (!highest.contains(key)) {
            kmPrintAssert("highest.contains(key)", __FILE__, __LINE__, nullptr);
            return false;
        }
        bool prepared = false;
        // For the log table this becomes "DELETE FROM tbl_log WHERE SpaceID = ? AND ID > ?"; with
        // a mark of 75, row 75 stays and row 76 goes.
        CDBQuery remove = CDBQuery::mkPrepared(QStringLiteral("DELETE FROM %1 WHERE %2 AND ID > ?")
                                                   .arg(QLatin1String(t.table), QLatin1String(t.where)),
            &prepared);
        if (!prepared)
            return false;
        remove.bindValue(0, QVariant(spaceID));
        remove.bindValue(1, QVariant(highest.value(key)));
        // Any number of rows: the load may have added none to this table.
        int rows = 0;
        if (!remove.execute(&rows) || rows < 0)
            return false;
    }
    // The rows are gone: the next load (or none) starts from here.
    if (!removeLoadMark())
        return false;
    // The commit stands first so that the deletions are kept even when the fragment stage failed.
    return guard.commit() && ok;
}

// Returns true only if the whole file was read, the consistency check passed and, for an insert
// load, the mark was removed again.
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
    // The result is not needed: if an old mark could not be cleared, writeLoadMark() finds it and
    // keeps its lower IDs.
    if (insert)
        cleanUpDB();

    m_Report.clear();
    m_LocalIDLookUp->clear();
    m_LastFileData = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    m_SnapshotGlobalID = globalID;
    // Must follow clear() and precede loadData(): checkConsistency() takes the Space from the
    // look-up, not from m_Space.
    m_LocalIDLookUp->setSpaceID(m_Space->getSpaceID());
    m_SnapshotFileName = getTempSnapshotPath(false, QByteArray());

    CEncryptedFile file(m_SnapshotFileName);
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
        // Reader and stream live only in this block, so both are gone before the file they read
        // from is closed.
        CSnapshotLoadReader reader(&file);
        QDataStream stream(&reader);
        ok = loadData(stream, insert);
        if (ok)
            printReport(true);
    }
    file.close();
    // A mark left behind would make the next clean-up delete the rows just loaded, so failing to
    // remove it fails the load.
    if (ok && insert && !removeLoadMark()) {
        KM_CRITICAL << "Failed to remove the mark of a finished snapshot load.";
        ok = false;
    }
    if (!ok) {
        KM_CRITICAL << "failed to load snapshot" << globalID;
        // A task that has been stopped skips this; the mark then stays for the clean-up at the
        // start of the next insert load.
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
    // With synchronous off SQLite does not wait for the disk at each commit. From here on the loop
    // is left only by break or its condition, never by return, so that the setting is restored
    // below.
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
        // QDataStream keeps its first error, so a failed read is noticed here before another
        // record is tried.
        if (stream.status() != QDataStream::Ok) {
            ok = false;
            break;
        }
        CSnapshotData data(CSnapshotDataType::SDT_EndOfStream);
        bool refused = false;
        // False means there is no record to insert, and the type then tells why.
        if (data.loadData(stream)) {
            batch.append(data);
        } else {
            const CSnapshotDataType::SnapshotDataType type = data.getSnapshotDataType();
            switch (type) {
            case CSnapshotDataType::SDT_EndOfStream:
                atEnd = true;
                break;
            case CSnapshotDataType::SDT_Ignore:
                // Skipping the batch check is fine: a full batch has been written and cleared
                // already, so none can be waiting here.
                KM_WARNING << "Ignoring optional snapshot data in snapshot";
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
        // With exactly 8000 records the end finds an empty batch and writes nothing, as
        // insertIntoDB() refuses an empty list.
        if (batch.size() == kSnapshotLoadBatch || (atEnd && !batch.isEmpty())) {
            KM_TRACE << "start transaction";
            const bool done = insertIntoDB(batch, insert);
            // Keeps the false of a refused record even if its batch went through.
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

    // Runs after a failed loop as well, or the connection would go on without waiting for the
    // disk.
    if (insert) {
        if (!snapshotLoadLockedPragma(pragmaAPI, QStringLiteral("synchronous=FULL"))) {
            KM_CRITICAL << "PRAGMA synchronous=FULL failed!";
            ok = false;
        }
        bool checkpointed = false;
        // A passive checkpoint moves what it can from the write-ahead log into the database file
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

// One failing record fails the batch, and the function returns without a commit. With "insert"
// false no transaction is begun, but the records still pass through processData().
bool CSnapshot::insertIntoDB(const QList<CSnapshotData> &list, bool insert)
{
    if (list.isEmpty()) {
        kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBTransactionGuard guard;
    if (insert && !guard.begin())
        return false;
    for (const CSnapshotData &data : list) {
        if (!processData(data, insert)) {
            KM_CRITICAL << "processData failed!";
            return false;
        }
    }
    if (!insert)
        return true;
    if (!guard.commit()) {
        KM_CRITICAL << "commit failed!";
        return false;
    }
    return true;
}

// Called once per record, in file order; the order matters because a file record is completed by
// what follows it.
bool CSnapshot::processData(const CSnapshotData &d, bool insert)
{
    if (!isRunnable())
        return false;
    const CSnapshotDataType::SnapshotDataType type = d.getSnapshotDataType();
    if (type != CSnapshotDataType::SDT_EndOfStream && !d.isValid()) {
        kmPrintAssert("data.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Comes before the dispatch, so that a waiting file gets its current version before the next
    // record of another kind is handled.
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
    // Types without a handler are accepted and add nothing.
    default:
        return true;
    }
}

// A file names its current version by the snapshot's ID, which can be translated only after the
// version records behind it. So the file is held back until a record that is not a version
// arrives: in file, version, version, comment, the comment triggers it.
bool CSnapshot::checkAndHandleLastFileData(const CSnapshotData &d, bool insert)
{
    const CSnapshotDataType::SnapshotDataType type = d.getSnapshotDataType();
    if (type != CSnapshotDataType::SDT_EndOfStream && !d.isValid()) {
        kmPrintAssert("data.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (type == CSnapshotDataType::SDT_VersionData)
        return true;
    bool ok = true;
    if (m_LastFileData.m_FileData.isValid(&m_LastFileData))
        ok = setFileCurrentVersion(m_LastFileData, insert);
    const bool fileRecord =
        type == CSnapshotDataType::SDT_FileData || type == CSnapshotDataType::SDT_FileDataDirs;
    // Directories are not held, since they need no current version. Any other record clears the
    // slot, so a file is completed once only.
    if (fileRecord && d.m_FileData.isValid(&d) && !d.m_FileData.isDirectory())
        m_LastFileData = d;
    else
        m_LastFileData = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    return ok;
}

// Translates the snapshot's file and version IDs into local ones and links the two rows. Both must
// be in the look-up even when "insert" is false; only the write is left out then.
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

// Looks at the Space's row after all records were read. A missing owner, or no row for this
// registration, fails the load.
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
    // Reported only: a Space without a creator is still accepted.
    if (!creator)
        kmPrintAssert("spaceCreator", __FILE__, __LINE__, nullptr);
    if (!owner) {
        kmPrintAssert("spaceOwner", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}
