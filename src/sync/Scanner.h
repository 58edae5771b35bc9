#pragma once

// One scan of one Space: lists the Space folder and the Space's rows,
// compares the two and turns every difference into a file-change event.
// The scanner task makes one on its stack per run and reads getStatus()
// afterwards; everything runs on that task's thread.
//
//   disk tables ---.
//                   compare() --> CFileCompareResult --> file-change rows
//   db tables -----/   key match, then the singles again by
//                      fingerprint (files) and by FSID
//
// Every operation that reports an outcome ends with KM_FSDB_RETURN(status):
// its return statement's location is pushed on the thread's CContext stack
// while exitProcessing() records the status.

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QObject>
#include <QString>

#include "kernel/Context.h"
#include "misc/Path.h"
#include "sync/FileCompareResult.h"
#include "sync/FileRecord.h"
#include "sync/FileRecordTable.h"

class CDBQuery;
class CEvent;
class CFSFilter;
class CFSVolumeInfo;
class CSpace;
class CTask;

class CScanner
{
    Q_GADGET
    Q_DISABLE_COPY(CScanner)

public:
    enum Status {
        Success = 0, // completed, or nothing to do
        Abort = 1,   // the task or Space may no longer scan
        Error = 2,   // a listing, comparison or database step failed
        Rescan = 3,  // new notifications arrived meanwhile; nothing stored
    };
    Q_ENUM(Status)

    // The attribute by which unmatched entries are matched again.
    enum MatchAttribute {
        MatchFSID = 0,        // qint64 keys
        MatchCreateTime = 1,  // qint64 keys, milliseconds since the epoch
        MatchFingerprint = 2, // QByteArray keys
    };
    Q_ENUM(MatchAttribute)

    // ---- Frame (Scanner.cpp) ------------------------------------------------

    // Neither pointer is owned; the task may be null.
    CScanner(CSpace *space, CTask *task);
    virtual ~CScanner();

    Status getStatus() const { return m_Status; }
    // The task's own test; without a task the Space's scanner answer.
    virtual bool isRunnable();
    // Records the outcome; true only for Success. A change to a failing
    // status is logged once.
    bool exitProcessing(Status status, const CContext &context);

    static QString statusToString(Status status);

    // ---- Runs (Scanner_Run.cpp) ----------------------------------------------

    // Whether the watcher buffered folders in the Space since the task took them.
    bool hasNewNotifications();
    // Whether the Space's next scan job scans the whole folder.
    bool isFullScanScheduled();
    // The whole Space (the current job decides whether waiting rows go first).
    bool process(bool *changed);
    // The given Space folders ("/a/b"), one level below them, and wherever
    // folders moved, appeared or vanished.
    bool process(const QList<CPath> &changedPaths, bool *changed);
    // Stores one comparison result as file-change rows, committed in batches.
    bool processResult(CFileCompareResult &result, bool isDir, bool force);
    void logResult(CFileCompareResult &result, bool isDir);

    // ---- Disk and database listings (Scanner_Listing.cpp) ---------------------
    // Keys are "/" and the Space-relative path ("/docs/a.txt"); tables are
    // added to. A database path is in its "/"-rooted form ("/" or "/docs").

    bool getDBEntries(const CPath &path, CFileRecordTable &table, bool directories, bool recursive);
    bool getDBEntries(const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive);
    // path: a folder of the Space on disk (absolute).
    bool getFSEntries(const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive,
        QDir::Filters filters);
    bool getFSEntries(const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive);
    bool getFSDirEntries(const CPath &path, CFileRecordTable &directories, bool recursive);
    bool getFSFileEntries(const CPath &path, CFileRecordTable &files, bool recursive);
    bool scan(const CPath &scanPath, const CPath &basePath, CFileRecordTable &directories, CFileRecordTable &files,
        QDir::Filters filters, CFSFilter *fsFilter, const CFSVolumeInfo *volume, bool recursive);

    // ---- Comparison of disk and database (Scanner_Compare.cpp) --------------
    // Left is the disk side, right the database side. The tables and lists
    // handed in are consumed. Each returns true only for Success; a failed
    // or stopped run leaves the caller's result untouched.

    bool compare(CFileRecordTable &fsEntries, CFileRecordTable &dbEntries, CFileCompareResult &result,
        bool directories);
    bool diffDirs(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result);
    bool diffFiles(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result);
    bool diffNameMatches(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result);
    // The shortcut for an empty side: all records of the other side are
    // singles. False (nothing done) when both sides have entries.
    static bool isSimpleDiff(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result);
    // T is qint64 or QByteArray.
    template<class T>
    bool diffSingles(CFileCompareResult &result, MatchAttribute attribute, bool identicalOnly);
    template<class T>
    void makeMatchHash(QList<CFileRecord> &list, QMultiHash<T, CFileRecord> &table, MatchAttribute attribute);
    bool findMoves(QList<CFileRecord> &left, QList<CFileRecord> &right, CFileCompareResult &result,
        bool identicalOnly);
    // A database entry of the other kind at the place of a new disk entry.
    bool findTransforms(CFileCompareResult &first, CFileCompareResult &second);
    bool findTransforms(QList<CFileRecord> &a, QList<CFileRecord> &b, QList<CFileRecordPair> &pairs);

protected:
    // The rows of a listing query into the tables (a null table: no rows of
    // that kind are asked for).
    bool readDBEntries(CDBQuery &query, const QString &pathText, bool recursive, CFileRecordTable *files,
        CFileRecordTable *directories);
    // The listing through the directory iterator, for what the walk of
    // scan() does not cover.
    bool scanWithIterator(const CPath &scanPath, const CPath &basePath, CFileRecordTable &directories,
        CFileRecordTable &files, QDir::Filters filters, CFSFilter *fsFilter, const CFSVolumeInfo *volume,
        bool recursive);

    // The stored form of an event and the digest of its hash form; a test
    // seam of the storing step.
    virtual QByteArray eventDataForDB(CEvent &event, QByteArray &md5);

    // Written only by exitProcessing():
    Status m_Status = Success;
    // Set in the constructor, not owned:
    CTask *m_Task;
    CSpace *m_Space;
    // The key match compares content.
    bool m_CompareContent = true;
};

// The top-most members of a list of Space paths: a path that lies below the
// one sorted just before it is dropped ("/a/b", "/a", "/c" give "/a", "/c").
QList<CPath> getSuperPathList(QList<QString> paths);
// The records' paths and names, reduced the same way.
QList<CPath> getSuperPathList(const QList<CFileRecord> &records);
// The first and the second records of the pairs, each list reduced.
void getSuperPathLists(const QList<QPair<CFileRecord, CFileRecord>> &pairs, QList<CPath> &firsts,
    QList<CPath> &seconds);
