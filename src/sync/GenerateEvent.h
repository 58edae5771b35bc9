#pragma once

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "events/Event.h"
#include "fs/FSInfo.h"
#include "kernel/Kernel.h"
#include "misc/DateTimeHelper.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "misc/SpacePathLockManager.h"
#include "sync/GuiEventManager.h"

class CDBFile;
class CDBQuery;
class CSpace;

// Turns one user action of the local API into events. An API handler makes
// a generator on its stack (on the main thread), calls one or more
// generating operations, each of which builds events and appends them, and
// then hands them over with queueEvents():
//
//   generating operation --appendEvent--> stamped (origin GUI, event ID,
//     group ID), its places locked exclusively (their folders shared) under
//     the group's global ID --queueEvents--> the GUI event queue of each
//     Space, Spaces in ascending ID --> the synchronizer applies them; the
//     queue releases the group's locks when the group is finished
//
// The events collected between two hand-overs form one event group, named
// by a fresh global ID. A refused path lock voids the group: its events are
// dropped and its locks released, so an action is never queued in part.
// Generation writes neither the database nor the Space folder.
//
// A group that is abandoned before any Space's queue accepted one of its
// events (the generator goes without queueEvents, or no Space took its
// events) has its locks released by the generator; once a queue accepted an
// event of the group, the queue owns the locks.
class CGenerateEvent : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CGenerateEvent)

public:
    // How an operation changes the trash state of an entry; any value other
    // than T_Trash and T_Untrash keeps it.
    enum Trash {
        T_Trash = 0,
        T_Untrash = 1,
        T_Keep = 2,
    };

    CGenerateEvent();
    ~CGenerateEvent() override;

    // Locks the place (and its folders shared) for the current group. A
    // refusal voids the group; afterwards every lock fails until the next
    // queueEvents().
    bool acquireSpacePathLock(CSpacePathKey key, CSpacePathLockManager::SpacePathLockType type);
    // Stamps the event in place, locks its places exclusively and adds a
    // copy to the group; false while the application is not running, on a
    // wiped device, for a missing Space or one in P_PIT_RECOVERED or
    // P_CLEANUP_BLOBS, on a refused lock or an invalid event.
    bool appendEvent(CEvent &event, unsigned int spaceID, QSet<CSpacePathKey> keys);
    // Hands the group to the queues of its Spaces and starts a new group;
    // every event handed over by event ID, empty when nothing was.
    QMap<unsigned int, CGuiEvent> queueEvents();
    // Takes queued events back out of their queues, each completed as failed.
    void cancelQueuedEvents(const QList<CGuiEvent> &events);

    // ---- Files, folders and versions (GenerateEvent_Files.cpp)
    // Each checks the action against the database and the local user's
    // rights and appends the events that describe it; a refusal appends
    // nothing and is logged. None returns a result: the caller learns from
    // queueEvents() whether anything was generated. Names given by the
    // caller must be plain names (one component, not "." or ".."), or
    // nothing is generated.

    // A new folder at `path` of the Space (ET_CreateDirectory), in the trash
    // when `trashed`.
    void createDirectory(unsigned int spaceID, const CPath &path, bool trashed);
    // A new folder `name` in the folder `parentID`. Inside a trashed folder
    // the new one is trashed whatever `trashed` says; below other folders
    // than the Space root it is never trashed.
    void createDirectory(unsigned int parentID, const QString &name, bool trashed);
    // Moves, renames, trashes or restores the entry (ET_MoveFile or
    // ET_MoveDirectory). `targetParentID` 0 keeps the current parent, an
    // empty `newName` the name. A folder brings one event per entry below
    // it, in listing order, after its own.
    void move(
        unsigned int entryID, unsigned int targetParentID, const QString &newName, Trash trash);
    // Deletes a trashed entry finally: the Space's root folder ID empties the
    // whole trash (one recursive ET_DeleteDirectory of "/"), a folder goes
    // with one recursive delete, a file with one ET_DeleteFileVersion per
    // existing version (not while a retention period protects it).
    void deleteFileFromTrash(unsigned int spaceID, unsigned int entryID);
    // New attributes of a file (ET_SetFileData); nothing when they are the
    // stored ones.
    void setFileAttributes(unsigned int fileID, CFSInfo::Attributes attributes);
    // Document date and delete blocker of a file, or of every visible file
    // below a folder (ET_SetFileLifeCycleData each). A year or a delete
    // blocker must be given; a given month lies in 1 to 12.
    void setFileLifeCycleData(unsigned int id, const COptional<unsigned int> &documentMonth,
        const COptional<unsigned int> &documentYear, const COptional<bool> &deleteBlocker);
    // Imports the local file as the file at `targetPath` of the Space
    // (ET_ImportFileVersion): a new version of the one file there, or a new
    // file; refused when two files stand there.
    void newGuiFileVersion(
        unsigned int spaceID, const CPath &targetPath, const CPath &localFile, bool deleteSource);
    void importFileVersion(
        unsigned int parentID, const QString &fileName, const CPath &localFile, bool deleteSource);
    void importFileVersion(
        unsigned int spaceID, const CPath &targetPath, const CPath &localFile, bool deleteSource);
    // A new version of an existing file.
    void importFileVersion(unsigned int fileID, const CPath &localFile, bool deleteSource);
    // Writes the version to a local file (ET_ExportFileVersion). An empty
    // `exportPath` receives the chosen place below the setting
    // temporary-export-path: "[Space name]/[file ID]/name [N].ext", whose
    // folder is made here.
    void exportFileVersion(unsigned int versionID, CPath &exportPath);
    // Makes the version current (ET_SetCurrentFileVersion); with
    // `resolvesConflict` it names the file's conflicting versions.
    void setCurrentVersion(unsigned int versionID, bool resolvesConflict);
    void deleteVersion(unsigned int versionID);

    // ---- Publishing, comments and folder inboxes (GenerateEvent_Publish.cpp)
    // Each checks the action and appends one event per change (publications:
    // ET_SetPublishData, comments: ET_SetCommentData, inboxes:
    // ET_SetInboxData, imports: ET_ImportFileVersion). A refusal appends
    // nothing and is logged; the result is empty (or false). None does
    // anything while the application is not running or the device is wiped
    // out. Publication secrets (password, key, short path) travel only
    // encrypted with the registered user's data crypter and are never logged.

    // Publishes the version under its file's name (or publishName when given
    // and not empty), optionally with a 32-byte key for the content (when
    // encrypted links are enabled) and a short link (when short links are
    // enabled; asked from the server first). The public link, fully encoded,
    // with the key in its query item "k"; empty on refusal. The link carries
    // the key: never log it.
    QString publishVersion(unsigned int versionID, bool encrypt, bool shortLink,
        const COptional<QDateTime> &expiryTime, const COptional<QString> &password,
        const COptional<QString> &publishName);
    // The publication event for a version of the file at `key`. Expiry,
    // password, key and short path apply only where the Space's server speaks
    // the version 3 protocol; elsewhere the publication has none of them.
    void publish(const CSpacePathKey &key, const QByteArray &versionGlobalID, const QString &publishName,
        const COptional<QDateTime> &expiryTime, const COptional<QString> &password,
        const COptional<QByteArray> &encryptionKey, const COptional<QString> &shortUrlPath);
    // Changes the expiry or the password of a version's current publication
    // (a given empty password removes it); nothing for a version that is not
    // published or a Space without the version 3 protocol.
    void setPublishMetaData(
        unsigned int versionID, const COptional<QDateTime> &expiryTime, const COptional<QString> &password);
    // Withdraws the current publication of the version, of every version of
    // the file, or of each row of a query over publication rows (columns
    // VersionID and PublishName). Publishing must be allowed, or the user
    // may delete files finally.
    void unpublish(unsigned int versionID);
    void unpublishAllVersions(unsigned int fileID);
    void unpublish(CDBQuery &query);

    // A comment on the version, or on the Space itself with version 0; the
    // new comment's global ID, empty on refusal.
    QByteArray addComment(
        unsigned int spaceID, unsigned int versionID, const QString &comment, const QStringList &emailUsers);
    void removeComment(unsigned int commentID);

    // A new inbox on a folder, given by its ID or by its path in the Space;
    // the new inbox global ID, empty on refusal. Only the given options go
    // into the event; a given password is stored as its MD5 hash.
    QByteArray createInbox(unsigned int folderID, const COptional<QDateTime> &expiryTime,
        const COptional<QString> &password, const COptional<QString> &description,
        const COptional<unsigned int> &maxFileCount,
        const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
        const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize);
    QByteArray createInbox(unsigned int spaceID, const CPath &path, const COptional<QDateTime> &expiryTime,
        const COptional<QString> &password, const COptional<QString> &description,
        const COptional<unsigned int> &maxFileCount,
        const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
        const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize);
    // Changes the given options of an inbox; a given empty password removes it.
    void changeInbox(unsigned int inboxID, const COptional<QDateTime> &expiryTime,
        const COptional<QString> &password, const COptional<QString> &description,
        const COptional<unsigned int> &maxFileCount,
        const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
        const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize);
    void deleteInbox(unsigned int inboxID);
    // Imports a file an anonymous uploader sent to the inbox as the file
    // `fileName` in the inbox folder. `passwordHash` is the MD5 of the
    // password the uploader gave (empty for none). Checks the inbox, the
    // password and the limits of the current counting interval, and when a
    // new interval has begun resets the inbox's counters in the database
    // first. False with the translated reason in `errorText` on refusal.
    bool importToInbox(unsigned int inboxID, const QByteArray &passwordHash, const CPath &localFile,
        const QString &fileName, const QString &comment, bool deleteSource, QString &errorText);

    // Read it before queueEvents(), which starts a new group.
    QByteArray getEventGroupGlobalID() const { return m_EventGroupGlobalID; }
    QList<CGuiEvent> getEvents() const { return m_Events; }
    CSpacePathKey getLockFailedKey() const { return m_LockFailedKey; }

    // Called in queueEvents() after each Space's hand-over, with its ID;
    // lets a test stop the application between two Spaces. Empty resets.
    static void setHandOverHookForTesting(std::function<void(unsigned int)> hook);

private:
    // Releases the group's locks when it holds some that no queue owns.
    void releaseAbandonedLocks();

    QList<CGuiEvent> m_Events;
    QByteArray m_EventGroupGlobalID;
    // The place whose lock was refused; the empty key while none was.
    CSpacePathKey m_LockFailedKey;
    // The group asked the lock manager for a lock since its last release.
    bool m_HoldsLocks = false;
    // A queue accepted an event of the group: the queue releases its locks.
    bool m_HandedOver = false;

    // The source of event IDs, process-wide, never reused while it runs.
    static std::atomic<quint32> m_Counter;
};

// Prepares the target record of a move: trashes (trasher the Space's local
// device, at the time), untrashes or keeps it, and clears Virtual and
// NameConflict; false when the resulting flags are not a valid combination.
bool setSomeProperties(
    CDBFile &target, CGenerateEvent::Trash trash, const QDateTime &trashTime, CSpace *space);
// One delete-file-version event per version of the file that is neither
// Deleted nor DeleteInProgress, oldest first; empty when there is none,
// when the query fails or the application stops.
QList<CEvent> makeDeleteFileEvents(
    unsigned int fileID, const QByteArray &eventGroupGlobalID, const QDateTime &time);
