#pragma once

#include <functional>

#include <QHash>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "core/SpaceTask.h"
#include "db/DBFile.h"
#include "sync/FSDBOperations.h"

class CDBFile;
class CDBQuery;
class CDBVersion;
class QuaZip;
class QuaZipFile;
class QuaZipNewInfo;

// Keeps the files of an offline-available Space stored locally, and while a
// restored Space is exported (PF_Export) writes its folders and versions into
// the Space's export archive instead of the Space folder. One per Space,
// created and owned by the Space; runs on a task thread of the
// offline-available queue, under the Space's task coordinator, which also
// keeps the export archive to this task alone.
class COfflineAvailableSpaceTask : public CSpaceOfflineAvailableTask
{
public:
    explicit COfflineAvailableSpaceTask(quint32 spaceID);
    ~COfflineAvailableSpaceTask() override;

    // How soon the next run is wanted.
    enum RescheduleInterval {
        RI_None = 0,      // five minutes when all went well and nothing was found, else one minute
        RI_OneMinute = 1, // in 60000 ms
        RI_Asap = 2,      // at once
    };

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;

    // RI_Asap always wins; another value is kept only when none is set.
    void setRescheduleInterval(RescheduleInterval interval);
    RescheduleInterval getRescheduleInterval() const { return m_Reschedule; }
    // Judges the status of a failed file operation: false (stop the step)
    // only for Abort.
    bool handleStatus(CFSDBOperations::Status status);
    // Always false; the next run comes in one minute.
    bool failAndReschedule();
    void clearCaches();

    // ---- Steps of a run -------------------------------------------------
    bool downloadMissingOfflineFiles();
    bool removeFromOfflineCache();
    bool cacheFilesWithDelayedVersion();
    bool purgeFiles();
    bool cacheOfflineAvailablePaths();
    bool purgeDirs();
    bool unpurgeDirs(QSharedPointer<QuaZip> zip);
    bool unpurgeFilesOrCopyToOfflineCache(QSharedPointer<QuaZip> zip);
    bool cleanupOfflineArchiveCache();

    // Adds the folder path ("/a/b/") and every ancestor folder but the root.
    static void addPathWithAncestors(QSet<QString> &paths, const QString &path);

    bool isRescanWanted() const { return m_Rescan; }
    bool isDone() const { return m_Done; }
    unsigned int getLastFileID() const { return m_LastFileID; }
    void setLastFileID(unsigned int id) { m_LastFileID = id; }
    QSet<QString> getOfflineAvailablePaths() const { return m_OfflineAvailablePaths; }

    // ---- Export archive (OfflineAvailableSpaceTask_Export.cpp) ------------
    // Writes one folder (empty version) or one version as an entry of the
    // archive and marks it written; content that is not local yet is asked
    // for and the entry left for a later run (true). False stops the
    // calling step.
    bool addToExportArchive(QSharedPointer<QuaZip> zip, CDBFile file, CDBVersion version);
    // Copies the file from the Space's backup folder into the entry when it
    // has the version's size and fingerprint.
    bool copyToExportArchive(
        const CDBFile &file, const CDBVersion &version, const QuaZipNewInfo &entryInfo, QuaZipFile &entry);
    // [ { "fileId" : 7 }, { "versionId" : 9 } ]; the second object only for
    // a valid version.
    QString getCommentJSON(const CDBFile &file, const CDBVersion &version) const;
    // The entry's name in the archive: "Trash/docs/a_version_2.txt" for
    // version 2 (not current) of the trashed /docs/a.txt; folders end in "/".
    static QString getExportEntryName(const CDBFile &file, const CDBVersion &version);

private:
    // Runs the step's statement (the Space ID bound to every placeholder)
    // and hands each row to `row` while the run is runnable; false from
    // `row` ends the step with false. anyRowIsWork: rows mean m_Done false.
    // Fewer rows handled than selected ask for a run in one minute.
    bool forEachStepRow(const QString &statement, int placeholders, bool anyRowIsWork,
        const std::function<bool(CDBQuery &, CFSDBOperations &)> &row);
    // Not still runnable (ignoring the expiry) and not expired: the run ends.
    bool mustStop();

    RescheduleInterval m_Reschedule = RI_None;
    bool m_Rescan = false;
    QHash<unsigned int, CDBFile> m_FilesWithDelayedVersion;
    QSet<QString> m_OfflineAvailablePaths;
    unsigned int m_LastFileID = 0;
    bool m_Done = false;
};
