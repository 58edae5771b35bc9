#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "core/KMPv3SpaceMeta.h"

class CFSLock;
class CPath;

// One soft lock: an advisory lock that a member placed, from one device, on
// a file of a Space (FileLock) or on a Space-wide job (TaskLock), shared
// through the Host Server as a space meta record of kind SoftLocks. The
// record ID is the lock ID that CSoftLocks::softLockID() forms.
//
// Beside the shared fields a lock carries three flags that only this agent
// keeps (own, synced, deleted) and, for a foreign file lock, an optional
// handle of a local file-system lock. Neither ever travels to the server.
//
// A plain value without locking; the per-Space list (CSoftLocks) guards the
// locks it holds. Copies share one CFSLock through the shared pointer, so
// the file-system lock is released when the last copy drops it; the
// reference count is atomic, so copies may be dropped on any thread. Carried
// by queued signals (registered with the signal hub).
//
// The document, one line:
//
//     <?xml version="1.0"?><softlock><type>1</type><id>GxFileLock</id>
//     <fileGlobalID>G</fileGlobalID><versionGlobalID>V</versionGlobalID>
//     <loct>1700000000123</loct><user>alice</user>
//     <displayname>Alice</displayname><dev>9</dev></softlock>\n
class CSoftLock : public CKMPv3SpaceMeta
{
    Q_GADGET

public:
    enum Type {
        Invalid = 0,
        FileLock = 1,
        TaskLock = 2,
    };
    Q_ENUM(Type)

    // Made by the local user on the local device now; Invalid, no IDs, all
    // flags clear, no file-system lock.
    CSoftLock();
    CSoftLock(const CSoftLock &other);
    CSoftLock &operator=(const CSoftLock &other);
    ~CSoftLock() override;

    // The key of a type ("FileLock"); the decimal number for a value
    // without key.
    static QString typeToString(Type type);

    QByteArray toXML() const override;
    // Reads a document; the author fields take the document's values, and
    // the lock counts as own exactly when the document's author equals the
    // author this lock named before (for a default lock: this user on this
    // device). Marks the lock synced and not deleted. False, logging the
    // bytes and changing nothing, when the bytes are no well-formed XML.
    bool fromXML(const QByteArray &xml) override;

    // Takes a local file-system lock on the file for a foreign lock. An own
    // lock, or one marked deleted, gets none: false, the handle unchanged.
    bool aquireFsLock(const CPath &filePathAndName);
    // Gives the file-system lock up and drops this copy's handle.
    void releaseFsLock();
    // A handle is held and its lock mode is not none.
    bool isFsLocked() const;
    // Whether this copy holds a handle (it may lock nothing, as on Linux).
    bool hasFsLockHandle() const { return !m_FsLock.isNull(); }
    // Takes over the handle of another copy (shared), dropping this one's
    // without unlocking: a lock replaced in place keeps the file-system lock
    // held for it.
    void shareFsLock(const CSoftLock &other) { m_FsLock = other.m_FsLock; }
    // The shared handle, for checking that copies share it.
    const CFSLock *fsLockHandle() const { return m_FsLock.data(); }

    Type getType() const { return m_Type; }
    void setType(Type type) { m_Type = type; }
    QByteArray getFileGlobalID() const { return m_FileGlobalID; }
    void setFileGlobalID(const QByteArray &id) { m_FileGlobalID = id; }
    QByteArray getVersionGlobalID() const { return m_VersionGlobalID; }
    void setVersionGlobalID(const QByteArray &id) { m_VersionGlobalID = id; }
    bool isOwn() const { return m_Own; }
    void setOwn(bool own) { m_Own = own; }
    bool isSynced() const { return m_Synced; }
    void setSynced(bool synced) { m_Synced = synced; }
    bool isDeleted() const { return m_Deleted; }
    void setDeleted(bool deleted) { m_Deleted = deleted; }

private:
    QByteArray m_FileGlobalID;
    // File locks only, may be empty: the version the lock was taken on.
    QByteArray m_VersionGlobalID;
    // Made by this user on this device.
    bool m_Own = false;
    // Known to be on the server: read from it, or uploaded.
    bool m_Synced = false;
    // To be deleted on the server; stays in the list until that is done.
    bool m_Deleted = false;
    Type m_Type = Invalid;
    QSharedPointer<CFSLock> m_FsLock;
};

Q_DECLARE_METATYPE(CSoftLock)
