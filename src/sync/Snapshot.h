#pragma once

// CSnapshot: the dump of one Space's database rows into a snapshot file,
// and the load of such a file back into the database. The snapshot task
// makes one per operation for one Space, calls store() (or load()) on its
// own task thread and deletes it afterwards; the object is not shared
// between threads and takes no lock of its own (store() takes the Space's
// write lock while it reads addresses, members and devices).
//
// A snapshot file is a plain sequence of snapshot data records, no header,
// no trailer, in this order:
//
//   addresses | member, its devices ... | folders | file, its versions ...
//   | comments | publications | one Space record | global meta values
//   | inboxes | log details | log entries | log meta values
//
// Each type is read in batches of at most 4000 rows, every batch continuing
// after the ID (or the parent/child ID pair) of the last row read; members
// and their devices, files and their versions come from two sorted queries
// walked side by side. At most 4000 converted records wait before they are
// written. Files live in <data>/snapshots/<Space global ID>/<snapshot global
// ID>, folders mode 0700 and files mode 0600, and are written and read
// through CEncryptedFile: under the local key while the installation is
// locally encrypted (publication keys travel in the clear inside).
//
// The phase is the state of a snapshot row (tbl_snapshot.SnapshotPhase,
// declared in CSnapshotEnums) and is named by its key in log lines.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

#include "db/DBGlobal.h"
#include "db/DBQuery.h"
#include "db/SnapshotEnums.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "snapshots/SnapshotData.h"

class CDBAPI;
class CFSDBOperations;
class CLocalIDLookUp;
class CSpace;
class CTask;
class QDataStream;

class CSnapshot : public QObject, public CKernel, public CSnapshotEnums
{
    Q_OBJECT

public:
    using SnapshotDataType = CSnapshotDataType::SnapshotDataType;

    // The open query of one data type during store().
    struct QueryCacheEntry
    {
        CDBQuery m_Query;
        // Rows the current batch returned.
        unsigned int m_RowCount = 0;
        // Row ID of the last row fetched; for space meta values, which carry
        // no row ID in the record, the row's ID column, so that the next batch
        // continues after it.
        unsigned int m_LastID = 0;
        // Parent of that row: member for devices, file for versions, else 0.
        unsigned int m_ParentID = 0;
        unsigned int m_Limit = 4000;
        // The fetched row, converted, not yet handed out.
        CSnapshotData m_Data {CSnapshotDataType::SDT_EndOfStream};
    };

    CSnapshot(CSpace *space, CTask *task);
    ~CSnapshot() override;

    // With a task its runnability, else the Space's snapshot runnability.
    bool isRunnable() const;

    // Writes a new snapshot file of the Space; true when it is complete.
    bool store();
    // Loads the snapshot file named globalID from the Space's folder: in
    // insert mode into the database with new row IDs, in check mode only
    // proving that every record resolves.
    bool load(const QByteArray &globalID, bool insert);

    QByteArray getSnapshotGlobalID() const { return m_SnapshotGlobalID; }
    CPath getSnapshotFileName() const { return m_SnapshotFileName; }

    // The file named gID (or the current snapshot's) in the Space's folder,
    // which `create` makes when missing; empty on failure.
    CPath getTempSnapshotPath(bool create, const QByteArray &gID);
    // <data>/snapshots/<Space global ID>.
    static CPath getTempSnapshotPathForSpace(QByteArray spaceGlobalID);
    // Removes (remove) or empties the Space's snapshot folder.
    static bool cleanupSnapshotDir(QByteArray spaceGlobalID, bool remove);
    // The "snapshots" folder of the data folder, where every Space has its
    // own; part of the locally encrypted area.
    static CPath getSnapshotRootPath();

    // The next store() of any snapshot takes this global ID instead of a new
    // one (once); tests use it to meet a file of the same name.
    static void setNextGlobalIDForTesting(const QByteArray &id);

    // One [Trace] line per data type: "Loaded" or "Stored", count, type.
    void printReport(bool loaded) const;

    // The record's own row ID, its parent's ID, and whether it belongs to
    // the parent (free functions of the writer, kept here as statics).
    static unsigned int getDataID(const CSnapshotData &data);
    static unsigned int getDataParentID(const CSnapshotData &data);
    static bool checkParentID(const CSnapshotData &data, unsigned int parentID);

    // Removes the Space's rows a snapshot load brings: before an insert
    // load, after a failed one, and from the join road when it gives up.
    // While a load's mark exists, also the rows its batches recorded in it;
    // rows written by anything else meanwhile stay.
    bool cleanUpDB();
    // The Local meta value an insert load writes before its first batch and
    // in which each batch records, in its own transaction, the ID ranges it
    // inserted into the tables the fragment clean-up does not cover.
    static QString loadMarkName();
    // The Local meta value naming the snapshot whose insert load completed;
    // written in the transaction that removes the load's mark, removed by
    // the clean-up and by the join road once the phase has ended with it.
    static QString loadedName();
    bool forgetLoaded();
    // Called inside the transaction that ends a load, between removing the
    // mark and recording the load (1), and after its commit (2). Crash
    // tests only.
    static void setLoadEndHookForTesting(void (*hook)(int point));

    // Converts the current row of a type's query; ok tells whether the
    // record is valid.
    CSnapshotData dataFromQuery(SnapshotDataType type, const CDBQuery &query, bool &ok);
    // The Space record; an empty record without a Space.
    CSnapshotData spaceDataFromSpace(const CSpace *space);

private:
    // ---- Writer (Snapshot_Store.cpp)
    bool storeData(SnapshotDataType type, unsigned int parentID, QDataStream &stream);
    bool hasDataToStore(SnapshotDataType type, unsigned int parentID, bool &ok);
    CSnapshotData dataToStore(SnapshotDataType type, unsigned int parentID, bool &ok);
    CDBQuery queryForData(SnapshotDataType type, CDBGlobal::Limit limit, unsigned int lastID,
        unsigned int parentID);
    // Writes the buffered records and empties the buffer.
    bool flushDataBuffer(QDataStream &stream);

    // ---- Loader (Snapshot_Load.cpp)
    bool loadData(QDataStream &stream, bool insert);
    bool insertIntoDB(const QList<CSnapshotData> &list, bool insert);
    bool processData(const CSnapshotData &d, bool insert);
    bool checkAndHandleLastFileData(const CSnapshotData &d, bool insert);
    bool setFileCurrentVersion(const CSnapshotData &d, bool insert);
    bool checkConsistency();
    // The load mark: written before the first batch, its ranges extended by
    // every batch, replaced by the record of the completed load (finishLoad)
    // in one transaction.
    bool writeLoadMark();
    // `before`: the highest IDs when the batch's transaction began.
    bool recordLoadedRanges(const QHash<QString, quint64> &before);
    bool removeLoadMark();
    bool finishLoad(const QByteArray &globalID);

    // ---- ID remapping and record insertion (Snapshot_Insert.cpp)
    bool insertAddress(const CSnapshotData &d, bool insert);
    bool insertUser(const CSnapshotData &d, bool insert);
    bool insertDevice(const CSnapshotData &d, bool insert);
    bool insertFile(const CSnapshotData &d, bool insert);
    bool insertVersion(const CSnapshotData &d, bool insert);
    bool insertPublishedVersion(const CSnapshotData &d, bool insert);
    bool insertComment(const CSnapshotData &d, bool insert);
    bool updateSpace(const CSnapshotData &d, bool insert);
    bool insertSpaceMeta(const CSnapshotData &d, bool insert);
    bool insertLogDetail(const CSnapshotData &d, bool insert);
    bool insertLogMeta(const CSnapshotData &d, bool insert);
    bool insertLog(const CSnapshotData &d, bool insert);
    bool insertInbox(const CSnapshotData &d, bool insert);

    // ---- Row conversions (Snapshot_Conversions.cpp)
    CSnapshotData addressDataFromQuery(const CDBQuery &query);
    CSnapshotData userDataFromQuery(const CDBQuery &query);
    CSnapshotData deviceDataFromQuery(const CDBQuery &query);
    CSnapshotData fileDataFromQuery(const CDBQuery &query);
    CSnapshotData versionDataFromQuery(const CDBQuery &query);
    CSnapshotData publishedVersionDataFromQuery(const CDBQuery &query);
    CSnapshotData commentDataFromQuery(const CDBQuery &query);
    CSnapshotData spaceMetaDataFromQuery(const CDBQuery &query);
    CSnapshotData logDetailDataFromQuery(const CDBQuery &query);
    CSnapshotData logMetaDataFromQuery(const CDBQuery &query);
    CSnapshotData logDataFromQuery(const CDBQuery &query);
    CSnapshotData inboxDataFromQuery(const CDBQuery &query);

    CLocalIDLookUp *m_LocalIDLookUp;
    CDBAPI *m_DBAPI;
    CFSDBOperations *m_FSDBOperations;
    CSpace *m_Space;
    CTask *m_Task;
    QByteArray m_SnapshotGlobalID;
    CPath m_SnapshotFileName;
    QSet<CPath> m_VirtualDirectories;
    CSnapshotData m_LastFileData {CSnapshotDataType::SDT_EndOfStream};
    QMap<SnapshotDataType, unsigned int> m_Report;
    QHash<SnapshotDataType, QueryCacheEntry> m_QueryCache;
    QList<CSnapshotData> m_DataBuffer;
};
