/*
 * Writes a Space's data to an encrypted snapshot file. store() goes through the record types in a
 * fixed order, and storeData() pulls rows with hasDataToStore() and dataToStore(), collects them
 * in m_DataBuffer and has flushDataBuffer() encode full batches. Devices are nested behind their
 * user and versions behind their file, by walking one sorted child query in step with the parents.
 * m_QueryCache keeps each type's query, paging position and one row read ahead between calls, so
 * store() clears it before and after use.
 */
#include "sync/Snapshot.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBSpaceMetaType.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Limits the records held in memory only; how many rows one query fetches is set by the cache
// entry's own limit.
constexpr int kSnapshotStoreBatch = 4000;

// Guarded by the test that sets it; read once by the next store().
QByteArray g_SnapshotStoreNextGlobalID;

QString snapshotStoreTypeName(CSnapshotDataType::SnapshotDataType type)
{
    return CSnapshotDataType::snapshotDataTypeToString(type);
}

} // namespace

// Returns true only once the finished file has taken its final place. After the file is opened,
// each way out has to end in commitReplacing() or abandonReplacing().
bool CSnapshot::store()
{
    if (!isRunnable())
        return false;
    m_DataBuffer.clear();
    m_QueryCache.clear();
    m_Report.clear();
    m_VirtualDirectories.clear();
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }

    if (!g_SnapshotStoreNextGlobalID.isEmpty()) {
        m_SnapshotGlobalID = g_SnapshotStoreNextGlobalID;
        g_SnapshotStoreNextGlobalID.clear();
    } else {
        m_SnapshotGlobalID = CGlobalIDGenerator::instance()->createGlobalID();
    }
    m_SnapshotFileName = getTempSnapshotPath(true, QByteArray());
    if (m_SnapshotFileName.isEmpty()) {
        KM_CRITICAL << "Failed to open" << "no snapshot folder for the Space";
        return false;
    }

    // Written beside its place and renamed over it once complete: a failed
    // or killed store leaves the file that was there.
    if (QFileInfo::exists(m_SnapshotFileName.absolutePathAndName()))
        kmPrintAssert("!file.exists()", __FILE__, __LINE__, nullptr);
    CEncryptedFile file;
    if (!file.openReplacing(m_SnapshotFileName)) {
        KM_CRITICAL << "Failed to open" << file.errorString() << m_SnapshotFileName;
        return false;
    }
    // Publication keys travel in the clear inside: owner only.
    QFile::setPermissions(file.fileName(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    QDataStream stream(&file);
    if (!isRunnable()) {
        file.abandonReplacing();
        return false;
    }
    KM_INFO << "start storing snapshot";
    m_DataBuffer.reserve(kSnapshotStoreBatch);

    bool ok = true;
    SnapshotDataType failedType = CSnapshotDataType::SDT_EndOfStream;
    {
        // Members and their addresses change under the write lock; read them
        // as one consistent set. The database lock comes first: every
        // statement takes it, and taking it after a plain Space lock inverts
        // the agent's lock order against any LK_DatabaseWrite holder.
        KM_SPACE_LOCKER(locker, m_Space, CSpace::LK_DatabaseWrite);
        // Devices are read under this lock as well, because storeData() nests them behind each
        // user.
        for (SnapshotDataType type :
            {CSnapshotDataType::SDT_AddressData, CSnapshotDataType::SDT_UserData}) {
            if (!storeData(type, 0, stream)) {
                ok = false;
                failedType = type;
                break;
            }
        }
    }
    if (ok && isRunnable()) {
        // The order matters to the loader, which translates IDs through records it has already
        // seen. It also sets a file's current version only when a record other than a version
        // follows. The Space record, stored on every successful run, comes after the files and so
        // completes the last one even if the Space has no comments or logs.
        for (SnapshotDataType type : {CSnapshotDataType::SDT_FileDataDirs,
                 CSnapshotDataType::SDT_FileData, CSnapshotDataType::SDT_CommentData,
                 CSnapshotDataType::SDT_PublishedVersionData, CSnapshotDataType::SDT_SpaceData,
                 CSnapshotDataType::SDT_SpaceMetaData, CSnapshotDataType::SDT_InboxData,
                 CSnapshotDataType::SDT_LogDetailData, CSnapshotDataType::SDT_LogData,
                 CSnapshotDataType::SDT_LogMetaData}) {
            if (!storeData(type, 0, stream)) {
                ok = false;
                failedType = type;
                break;
            }
        }
    } else {
        ok = false;
    }
    // A type that stopped only because the work may no longer go on is not
    // a failure of the type.
    if (!ok && failedType != CSnapshotDataType::SDT_EndOfStream && isRunnable()) {
        KM_CRITICAL << "failed to store" << qPrintable(snapshotStoreTypeName(failedType));
    }

    if (ok && isRunnable()) {
        // Writes the last, partly filled batch; storeData() flushes only when a further record
        // finds the buffer full.
        if (!flushDataBuffer(stream))
            ok = false;
        else if (!file.flush() || stream.status() != QDataStream::Ok)
            ok = false;
        if (ok)
            printReport(false);
    } else {
        ok = false;
    }
    if (ok)
        ok = file.commitReplacing();
    else
        file.abandonReplacing();

    KM_INFO << "finished storing snapshot";
    m_DataBuffer.clear();
    m_QueryCache.clear();
    m_Report.clear();
    return ok;
}

void CSnapshot::setNextGlobalIDForTesting(const QByteArray &id)
{
    g_SnapshotStoreNextGlobalID = id;
}

// The whole batch is encoded before the first byte goes out, so a record that fails to encode
// leaves the stream untouched. An empty buffer writes nothing and succeeds.
bool CSnapshot::flushDataBuffer(QDataStream &stream)
{
    // Records write their integers a byte at a time: encode the batch in
    // memory and hand the file one write.
    QByteArray chunk;
    {
        // Uses the default QDataStream settings, like the stream in store(). A version or byte
        // order set on that one would have to be set here too, as the bytes are copied over
        // unchanged.
        QDataStream out(&chunk, QIODevice::WriteOnly);
        for (CSnapshotData &data : m_DataBuffer) {
            if (!data.storeData(out) || out.status() != QDataStream::Ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            ++m_Report[data.getSnapshotDataType()];
        }
    }
    // Raw bytes carry no length prefix, so batch borders leave no trace in the file and the loader
    // can choose its own batch size.
    if (!chunk.isEmpty()
        && (stream.writeRawData(chunk.constData(), chunk.size()) != chunk.size()
            || stream.status() != QDataStream::Ok)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_DataBuffer.clear();
    m_DataBuffer.reserve(kSnapshotStoreBatch);
    return true;
}

// Stores all rows of a type, or for devices and versions only those of the given parent. Finding
// no rows is a success.
bool CSnapshot::storeData(SnapshotDataType type, unsigned int parentID, QDataStream &stream)
{
    if (!isRunnable())
        return false;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (stream.status() != QDataStream::Ok) {
        kmPrintAssert("(stream.status() == QDataStream::Ok)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if ((type == CSnapshotDataType::SDT_DeviceData || type == CSnapshotDataType::SDT_VersionData)
        && !parentID) {
        kmPrintAssert("parentID", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The Space is a single record built from the object in memory. It has no query, and
    // queryForData() would reject its type.
    if (type == CSnapshotDataType::SDT_SpaceData) {
        CSnapshotData data = spaceDataFromSpace(m_Space);
        if (!data.m_SpaceData.isValid(&data))
            return false;
        // Flushing before the append keeps the buffer at 4000 at most: record 4001 first sends the
        // earlier 4000 out.
        if (m_DataBuffer.size() >= kSnapshotStoreBatch && !flushDataBuffer(stream))
            return false;
        m_DataBuffer.append(data);
        return true;
    }

    for (;;) {
        bool ok = true;
        // False has two meanings: with ok still true the rows for this parent are used up, with ok
        // false the query or the conversion failed.
        if (!hasDataToStore(type, parentID, ok))
            return ok;
        if (!isRunnable())
            return false;
        const CSnapshotData data = dataToStore(type, parentID, ok);
        if (!ok)
            return false;
        if (m_DataBuffer.size() >= kSnapshotStoreBatch && !flushDataBuffer(stream))
            return false;
        m_DataBuffer.append(data);

        // Children are added directly behind their parent, before the next one is fetched; the
        // loader relies on this to match versions to the file before them. The nesting ends after
        // one level, as devices and versions have no children here.
        if (type == CSnapshotDataType::SDT_UserData) {
            if (!storeData(CSnapshotDataType::SDT_DeviceData, data.m_UserData.getID(), stream)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
        } else if (type == CSnapshotDataType::SDT_FileData && !data.m_FileData.isDirectory()) {
            if (!storeData(CSnapshotDataType::SDT_VersionData, data.m_FileData.getID(), stream)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
        }
    }
}

// Makes sure a row for this parent is waiting in the cache entry, fetching or paging as needed,
// and leaves it there for dataToStore(). Calls for one type must come with rising parent IDs, and
// child rows must be sorted by parent, because the query is never rewound.
bool CSnapshot::hasDataToStore(SnapshotDataType type, unsigned int parentID, bool &ok)
{
    ok = true;
    QueryCacheEntry &entry = m_QueryCache[type];
    for (;;) {
        if (!entry.m_Query.isActive() || !entry.m_Data.isValid()) {
            bool fetched = false;
            if (entry.m_Query.isActive() && entry.m_Query.next()) {
                fetched = true;
            } else {
                // Exhausted: it was the last batch unless it came back full.
                if (entry.m_Query.isActive()
                    && (entry.m_Limit == 0 || entry.m_RowCount != entry.m_Limit))
                    return false;
                // Continues behind the last row read. If that was version 42 of file 7, the next
                // batch is asked for with parent 7 and last ID 42. On the first call there is no
                // active query yet, and this starts it.
                entry.m_Query = queryForData(
                    type, CDBGlobal::Limit(entry.m_Limit), entry.m_LastID, entry.m_ParentID);
                if (!entry.m_Query.isActive()) {
                    ok = false;
                    return false;
                }
                // The row count tells whether another batch may follow: with a limit of 1000, a
                // batch of 1000 leads to one more query, while 999 rows end the type.
                const int rows = entry.m_Query.getRows();
                entry.m_RowCount = rows > 0 ? unsigned(rows) : 0;
                if (entry.m_RowCount == 0) {
                    entry.m_Query.clear();
                    return false;
                }
                fetched = entry.m_Query.next();
            }
            if (!fetched)
                return false;
            entry.m_Data = dataFromQuery(type, entry.m_Query, ok);
            if (!ok)
                return false;
            // Space meta records carry no row ID: page on the row's ID column.
            entry.m_LastID = type == CSnapshotDataType::SDT_SpaceMetaData
                ? entry.m_Query.valueAsUInt(QStringLiteral("ID"), nullptr, true)
                : getDataID(entry.m_Data);
            entry.m_ParentID = getDataParentID(entry.m_Data);
        }
        if (checkParentID(entry.m_Data, parentID))
            return true;
        // A child whose parent has already passed (a version of a folder or
        // of an unconfirmed entry) would block every later row of its type:
        // drop it. A child whose parent is still ahead waits for it.
        const unsigned int ownParent = getDataParentID(entry.m_Data);
        // Say files 5 and 9 are stored and the next version belongs to 7. During file 5 it waits,
        // since 7 is still ahead; during file 9 it is dropped, and the loop goes on to the
        // versions of 9. A parent of 0 means no parent, and nothing is dropped.
        if (parentID != 0 && ownParent < parentID) {
            KM_WARNING << "Dropped snapshot row without a written parent." << "Type:"
                       << qPrintable(snapshotStoreTypeName(type)) << "ID:" << entry.m_LastID
                       << "Parent:" << ownParent;
            entry.m_Data = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
            continue;
        }
        // The row stays in the entry, and the next call looks at it again before reading on.
        return false;
    }
}

// Hands over the row that hasDataToStore() left waiting, so it must follow a true result for the
// same type and parent. The entry is emptied in any case, which makes the next call fetch a new
// row instead of storing this one twice.
CSnapshotData CSnapshot::dataToStore(SnapshotDataType type, unsigned int parentID, bool &ok)
{
    auto it = m_QueryCache.find(type);
    if (it != m_QueryCache.end()) {
        const CSnapshotData data = it->m_Data;
        it->m_Data = CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
        if (data.isValid() && checkParentID(data, parentID)) {
            ok = true;
            return data;
        }
    }
    ok = false;
    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
}

// Returns one batch of rows behind lastID. parentID matters only for devices and versions, where
// it forms the paging position together with lastID. An inactive query signals failure to
// hasDataToStore().
CDBQuery CSnapshot::queryForData(
    SnapshotDataType type, CDBGlobal::Limit limit, unsigned int lastID, unsigned int parentID)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    const unsigned int spaceID = m_Space->getSpaceID();
    const QList<unsigned int> spaceIDs {spaceID};
    switch (type) {
    case CSnapshotDataType::SDT_AddressData:
        return m_DBAPI->getAllAddressesBySpaceID(spaceID, limit, lastID);
    case CSnapshotDataType::SDT_UserData:
        return m_DBAPI->getSpaceUsers(spaceID, limit, lastID);
    case CSnapshotDataType::SDT_DeviceData:
        return m_DBAPI->getSpaceDevicesUserIDDeviceIDASC(spaceID, limit, parentID, lastID);
    case CSnapshotDataType::SDT_FileDataDirs:
        return m_DBAPI->listFilesWithDetails(spaceIDs, QStringLiteral("/"),
            CDBFileFlag().getFlagFilter(CDBFileFlag::AllDirectories, true), true, false, true, true,
            CDBFile::FC_None, QString(), CDBGlobal::Exact, Qt::CaseSensitive, limit, lastID, true);
    case CSnapshotDataType::SDT_FileData:
        return m_DBAPI->listFilesWithDetails(spaceIDs, QStringLiteral("/"),
            CDBFileFlag().getFlagFilter(CDBFileFlag::AllFiles, true), true, false, true, true,
            CDBFile::FC_Confirmed, QString(), CDBGlobal::Exact, Qt::CaseSensitive, limit, lastID,
            true);
    // Covers the versions of the whole Space, also of entries the file query leaves out;
    // hasDataToStore() drops those when their turn has passed.
    case CSnapshotDataType::SDT_VersionData:
        return m_DBAPI->listVersionsForSpaceOrderedByFileIDVersionID(spaceID,
            CDBVersionFlag().getFlagFilter(CDBVersionFlag::AllVersions, true),
            CDBVersion::FC_Numbered, true, limit, parentID, lastID);
    case CSnapshotDataType::SDT_PublishedVersionData:
        return m_DBAPI->getPublishBySpaceIDs(spaceIDs, limit, lastID);
    case CSnapshotDataType::SDT_CommentData:
        return m_DBAPI->getCommentsBySpaceIDs(spaceIDs, limit, lastID);
    // Only Global values travel. The load mark and the record of a completed load are written as
    // Local, so they stay in this database.
    case CSnapshotDataType::SDT_SpaceMetaData:
        return m_DBAPI->getSpaceMetaValues(spaceID, CDBSpaceMetaType::Global, limit, lastID);
    case CSnapshotDataType::SDT_LogDetailData:
        return m_DBAPI->getLogDetailsBySpaceIDs(spaceIDs, limit, lastID);
    case CSnapshotDataType::SDT_LogData:
        return m_DBAPI->getNonLocalNonRemoteLogBySpaceIDs(spaceIDs, limit, lastID);
    case CSnapshotDataType::SDT_LogMetaData:
        return m_DBAPI->getNonLocalNonRemoteLogMetaBySpaceIDs(spaceIDs, limit, lastID);
    case CSnapshotDataType::SDT_InboxData:
        return m_DBAPI->getInboxBySpaceIDs(spaceIDs, QString(), limit, lastID);
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
}
