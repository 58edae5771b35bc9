#pragma once

#include <QSharedPointer>
#include <QString>

#include "core/SpaceTask.h"

class CDBFile;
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
// PENDING(sync): fetching and storing the Space's offline-available files; the task does nothing
// when it runs
class COfflineAvailableSpaceTask : public CSpaceOfflineAvailableTask
{
public:
    explicit COfflineAvailableSpaceTask(quint32 spaceID);
    ~COfflineAvailableSpaceTask() override;

    void performTask() override { }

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
};
