#pragma once

// Packs files and folders into zip archives and unpacks them, with progress
// signals and an abort that takes effect at the next check (before each
// source, between chunks of a file, before each folder entry and each
// extracted entry). Also keeps a list of zip jobs (source -> archive) that
// one processZipJobs() run zips in turn, adding to archives that exist.
//
// Users: the log backup (never encrypting), the support log upload, and,
// through the static writeFile(), owners of an archive of their own.
//
// A zipper works on one thread at a time; abort() may come from any thread.
// Archives inside the locally encrypted folders are written through the
// super PIN's encrypted-file device, and sources there are read through it,
// unless neverCrypt() was called.
//
// An archive is written beside its target and renamed over it once complete
// and synced: a zip that fails, or is aborted, leaves the previous archive
// (when appending) or no archive.
//
// Archive format: Zip64 on, data descriptors off, deflate at the default
// level (zlib window bits -15, memory level 8), 4 MiB chunks; entry names are
// relative to each source's parent, joined with "/", folders ending in "/",
// an optional prefix in front. Symbolic links are neither archived nor
// followed, and unzip refuses entry names that would leave the target folder.

#include <atomic>
#include <functional>
#include <map>

#include <QMutex>
#include <QObject>
#include <QString>

#include "misc/Path.h"

class CFile;
class QuaZip;
class QuaZipFile;
class QuaZipNewInfo;

class CZipper : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CZipper)

public:
    // The continue callback is required: it is asked before and during the
    // work, and false stops it.
    explicit CZipper(std::function<bool()> continueCallback, QObject *parent = nullptr);
    ~CZipper() override;

    void neverCrypt();

    void setAborted(bool aborted);
    void reset();
    // abort() was called, the thread was asked to stop or has finished, or
    // the continue callback says no.
    bool isAborted() const;
    // False (with "aborting ...", error(0) and the flag cleared) when aborted.
    bool checkAborted();

    bool zip(const QList<CPath> &sources, const CPath &target, bool append,
             const QString &password, const CPath &prefix);
    bool zip(const CPath &source, const CPath &target, bool append, const QString &password,
             const CPath &prefix);
    bool unzip(const CPath &archive, const CPath &targetFolder);

    // Copies one file into a new entry of an archive the caller opened.
    static bool writeFile(std::function<bool()> continueCallback, CFile &source,
                          QuaZipFile &entry, const QuaZipNewInfo &info, const QString &password);
    bool writeDir(QuaZip *zip, QuaZipNewInfo *info);

    bool addZipJob(const CPath &source, const CPath &target);
    bool removeZipJob(const CPath &source, const CPath &target);
    void resetZipJobs();

    // At most 4 MiB in memory per file, whatever its size.
    static constexpr qint64 kChunkSize = 4194304;

public slots:
    void processZipJobs();
    void abort();

signals:
    void error(quint32 errorCode);
    void jobsStarted();
    void jobsFinished();
    void zipStarted();
    void zipFinished();
    void zipProgress(quint32 total, quint32 actual, qint64 bytes, QString fileName);
    void unzipStarted();
    void unzipFinished();
    void unzipProgress(quint32 total, quint32 actual, qint64 bytes, QString fileName);

private:
    // Orders the jobs by the sources' absolute path texts.
    struct PathTextLess
    {
        bool operator()(const CPath &a, const CPath &b) const
        {
            return a.absolutePathAndName() < b.absolutePathAndName();
        }
    };

    // Writes the archive at `work`, standing in for `target`.
    bool zipInto(const QList<CPath> &sources, const CPath &work, const CPath &target, bool append,
                 const QString &password, const CPath &prefix);
    bool zipSource(QuaZip &archive, const CPath &source, const QString &password,
                   const QString &prefix);
    void failZip(QuaZip &archive);

    // Set in the constructor, read without locking:
    const std::function<bool()> m_ContinueCallback;
    // Set from any thread, read by the working thread:
    std::atomic<bool> m_Aborted {false};
    // Set before the work starts:
    bool m_NeverCrypt = false;
    // Guarded by m_Mutex, which processZipJobs() holds for its whole run:
    std::map<CPath, CPath, PathTextLess> m_ZipJobs;
    QMutex m_Mutex;
};
