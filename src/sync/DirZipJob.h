#pragma once

// CDirZipJob: one folder of a Space written into a temporary zip archive in
// the export folder, on a thread of its own, for the "/zip" endpoint. The API
// creates it on the main thread, starts it and keeps it in the web session
// until it is cancelled or the application quits; progress and the finished
// archive are read from the main thread.
//
//   constructed (entries listed, archive path chosen)
//     --startThread--> run(): archive created, versions chosen and pinned,
//                      one entry per file; contents not local are pending
//     --pending--> event loop until the listener has added each of them
//     --> archive closed (isClosed()), pins removed, thread ends
//
// Where nothing on this agent will fetch a pinned version (the inbox user's
// agent, a disabled Space, transfers off...; CSpace::willFetchPinnedVersions)
// a content that is not local would be waited for forever: run() then pins
// nothing, fails the job at once (isContentUnavailable()) and keeps no
// archive.
//
// Entry names are relative to the folder's parent ("Docs/a.txt"); the Space
// root's entries start with the Space's name. A job that is deleted while
// its thread runs is interrupted and awaited first (bounded); one whose
// thread has ended is still waited for before it is freed.
//
// The archive holds the folder's contents, so it is written through
// CEncryptedFile: stored under the local key while local encryption is on
// (the export folder is one of the encrypted areas), read back as the plain
// zip by the download. It lives only as long as its job: an archive that
// could not be created or closed is removed when run() ends, every other one
// when the job is deleted (cancelled, replaced, its session ended, quit).

#include <functional>

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

class CDirZipJob;
class CEncryptedFile;
class CSpace;
class QuaZip;

// Lets a running job hear that a pending version's content has arrived.
// Lives on the job's thread while run() waits.
class CDirZipJobSignalListener : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDirZipJobSignalListener)

public:
    explicit CDirZipJobSignalListener(CDirZipJob *job);
    ~CDirZipJobSignalListener() override;

public slots:
    void onVersionArchivedChanged(CDBVersion version);

private:
    CDirZipJob *m_Job;
};

class CDirZipJob : public QThread, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDirZipJob)

public:
    // 10 s for a running job to notice its interruption.
    static constexpr int kStopWaitMs = 10000;

    CDirZipJob(const CDBFile &folder, bool recursive);
    // Interrupts and awaits a running thread, then removes the archive.
    ~CDirZipJob() override;

    void startThread();
    void addFileToArchive(const CDBFile &file, const CDBVersion &version);

    // "totalFiles", "filesZipped", "status", "isDone"; the error text, if
    // any, in `error`. Any thread.
    QVariantMap getProgress(QString &error) const;
    // Every file handled, or an error. (The job's own state, not the
    // thread's.)
    bool isFinished() const;
    // The archive is complete on disk: run() closed it.
    bool isClosed() const;
    // The job failed because a file's content is not on this agent and
    // nothing here will fetch it; the error text says so. Any thread.
    bool isContentUnavailable() const;
    CPath getArchive() const { return m_ArchivePath; }
    QString getFolderName() const;

    // Requests the interruption, ends the event loop and waits up to
    // `waitMs`; false (logged) when the thread still runs. A thread that
    // has ended is waited for too (at once).
    bool interruptAndWait(int waitMs = kStopWaitMs);
    // Deletes the job once its thread has been waited for: at once when
    // interruptAndWait succeeds, else when the thread finishes at last.
    // Main thread; used for cancelling and at quit.
    void dispose();

    // Called on the job's thread once the last file is handled and before
    // the archive is closed. Tests only; null for none.
    static void setBeforeCloseHookForTesting(std::function<void()> hook);

protected:
    void run() override;

private:
    friend class CDirZipJobSignalListener;

    bool mayContinue() const;
    void setError(const QString &error);
    void setContentUnavailable();
    // Whether a chosen version (version IDs, 0 for none) is not local while
    // nothing will fetch it; logs the first one.
    bool waitsForUnfetchable(const QList<unsigned int> &versionIDs) const;
    void setStatus(const QString &status);
    void countHandled();
    void updateStatus();
    // Removes the archive file, if there is one.
    void removeArchive();
    // The listener's news, on the job's thread.
    void onVersionAvailable(const CDBVersion &version);

    // Set in the constructor, read by both threads:
    const CDBFile m_Folder;
    QSharedPointer<CSpace> m_Space;
    QString m_SpaceName;
    QList<CDBFile> m_Files;
    CPath m_ArchivePath;
    // The archive's file; QuaZip does not own a device handed to it, so
    // the device is released after the archive.
    QSharedPointer<CEncryptedFile> m_Device;
    QSharedPointer<QuaZip> m_Zip;

    // The job's thread only:
    CDirZipJobSignalListener *m_Listener = nullptr;
    QList<CDBVersion> m_Pending;

    // Guarded by m_Mutex (written by the job's thread, read by the main thread):
    mutable QMutex m_Mutex;
    int m_Handled = 0;
    QString m_Error;
    QString m_Status;
    bool m_Closed = false;
    bool m_Unavailable = false;
};
