#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include "core/SoftLock.h"
#include "misc/ReadWriteLock.h"

class CPath;
class CSpace;

// The soft locks of one Space: its own locks that still have to reach the
// server, the locks the server lists, and the locks to be deleted there.
// Each Space makes one with itself and owns it; the Space's soft-lock
// functions wrap it.
//
// Fed by local actions through the Space (setLock, deleteLock…), by the log
// poller with the server's whole list (updateLocks) and by the soft-locking
// task, which asks checkLocks what to delete on and upload to the server
// and reports back (removeLock, setSynced).
//
// A lock's state lives in its flags:
//
//   setLock ──> own, not synced ──upload, setSynced──> own, synced
//   updateLocks ──> foreign, synced (replaced in place by later lists)
//   delete… / the limit ──> deleted ──server deletion, removeLock──> gone
//
// Any thread. m_Lock guards m_Locks: reading operations take it for reading,
// the others for writing; it is re-entrant for the writing thread. Signals
// leave only after the lock was released and carry copies; they are relayed
// queued to the signal hub, so receivers never run under the lock.
class CSoftLocks : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CSoftLocks)

public:
    // More synced locks than this and the oldest own ones are given up.
    static constexpr int s_MaxSyncedLocks = 1000;
    // An own lock is stored again on the server at least this often.
    static constexpr qint64 s_RefreshSecs = 1800;

    explicit CSoftLocks(CSpace *space);
    ~CSoftLocks() override;

    // The unique ID's text up to its first zero byte, "x" and the type's key:
    // "GxFileLock" for the file with global ID G, "SpaceTrashTaskxTaskLock"
    // for the task of that name. Empty for an empty unique ID.
    static QString softLockID(CSoftLock::Type type, const QByteArray &uniqueID);

    // ---- Reading -----------------------------------------------------------

    // IDs of the file locks, or of the own file locks only, in ID order.
    QList<QString> lockList(bool ownOnly) const;
    // A copy; a default lock (Invalid) when there is none.
    CSoftLock getLock(const QString &lockID) const;
    // The file lock of a file.
    CSoftLock getLock(const QByteArray &fileGlobalID) const;
    // Whether the lock exists. `held`, when given and the lock exists: for a
    // file lock whether a file-system lock is held, for a task lock whether
    // this device holds the task (own and synced).
    bool isLocked(CSoftLock::Type type, const QByteArray &primaryUniqueID, bool *held) const;
    // The file global IDs of all file locks, foreign and deleted ones
    // included, in lock ID order.
    QList<QByteArray> getLockedFileGlobalIDs() const;

    // ---- Changing ----------------------------------------------------------

    // A new own lock (signalled). For an existing ID nothing changes and
    // the result is that lock's own flag; `isNew` tells the two apart. A
    // task lock takes no secondary ID.
    bool setLock(CSoftLock::Type type, const QByteArray &primaryUniqueID,
        const QByteArray &secondaryUniqueID, const QString &userName, const QString &displayName,
        quint64 deviceID, bool &isNew);
    // Erases a lock after its deletion on the server; signals it, or a
    // default lock when no lock had the ID.
    void removeLock(const QString &lockID);
    // Marks the lock deleted when `secondaryUniqueID` is empty or its
    // version; releases its file-system lock.
    bool deleteLock(CSoftLock::Type type, const QByteArray &primaryUniqueID,
        const QByteArray &secondaryUniqueID);
    // Marks the file locks of these files deleted, whoever owns them; true
    // when one was marked.
    bool deleteLocks(const QSet<QByteArray> &fileGlobalIDs);
    // Marks every lock of a registration device, or of a user, deleted.
    bool deleteAllLocks(quint64 deviceID);
    bool deleteAllLocks(const QString &userName);
    // Merges the server's whole list. Locks it names replace ours in place
    // (unsignalled); synced locks it no longer names go; new ones come in.
    // A lock marked deleted here stays deleted and keeps its own flag, so a
    // list that was read before the server deletion cannot undo an unlock.
    void updateLocks(const QMap<QString, CSoftLock> &serverLocks, bool &added);
    // What the soft-locking task must do: `toDelete` the deleted locks,
    // `toUpload` the own locks not yet uploaded or due for refreshing,
    // `toFsLock` foreign file locks that want a file-system lock (only when
    // the Space locks files). `check` is asked before each lock; false from
    // it ends the call with false. Gives up the oldest own synced locks
    // while more than s_MaxSyncedLocks synced locks exist; foreign ones are
    // left to their owners.
    bool checkLocks(QSet<QString> &toDelete, QSet<QString> &toUpload,
        QMap<QString, QByteArray> &toFsLock, const std::function<bool()> &check);
    // After an upload: synced, stamped with `time`.
    void setSynced(const QString &lockID, const QDateTime &time);
    // Drops every lock silently (the Space's data were deleted).
    void reset();

    // ---- File-system locks -------------------------------------------------

    // True when no lock has the ID (nothing to lock).
    bool aquireFsLock(const QString &lockID, const CPath &filePathAndName);
    bool aquireFsLock(const QByteArray &fileGlobalID, const CPath &filePathAndName);
    void releaseFsLock(const QString &lockID);
    void releaseFsLock(const QByteArray &fileGlobalID);
    void releaseFsLocks(const QSet<QByteArray> &fileGlobalIDs);
    void releaseAllFsLocks();

signals:
    void softLockSet(quint32 spaceID, CSoftLock lock);
    void softLockRemoved(quint32 spaceID, CSoftLock lock);

private:
    // Marks a lock deleted and releases its file-system lock; under m_Lock.
    static void markDeleted(CSoftLock &lock);

    // Set in the constructor, read without locking:
    CSpace *const m_Space;
    const quint32 m_SpaceID;
    CReadWriteLock m_Lock {"soft locks"};
    // Guarded by m_Lock:
    QMap<QString, CSoftLock> m_Locks;
};
