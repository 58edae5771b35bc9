#pragma once

// CEvent: the record in which a device describes one change of a Space. A
// type, a creator (device global ID), the creator's user name, a time stamp
// and a map of typed attributes, with three binary forms written by one
// routine:
//
//   database  everything                       queues in the local database
//   web       global types and keys only       messages to the server
//   hash      no time stamp, no group/time/    MD5 identifies an event
//             log/origin/event-ID/FS-identity
//
//   type (4) | flags (4) | time stamp (8, not in hash) | creator (1+n)
//   | user name (1+m) | key (2) flags (1) typed value ... | 18 FC
//
// load() never fails as a call: afterwards the type is the record's own, or
// ET_EndOfStream, ET_Ignore, ET_Upgrade or ET_Corrupted. The header and the
// typed views are members that point back at this event; a copy's members
// point at the copy. A value: copied between threads, used by one at a time
// (getEventTimeStamp() fills a cache even on a const event).

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include "events/EventAttribute.h"
#include "events/EventHeader.h"
#include "events/EventType.h"
#include "events/EventWrapper.h"

class QDataStream;
class QDebug;

class CEvent : public CEventStreamer, public CEventType
{
public:
    using EventAttributeKey = CEventAttributeBase::EventAttributeKey;

    // The newest required feature this reader applies.
    static constexpr quint32 s_SupportedFeatureID = 2;

    explicit CEvent(CEventType::EventType type = CEventType::ET_EndOfStream);
    CEvent(const CEvent &other);
    CEvent &operator=(const CEvent &other);
    ~CEvent() override;

    // Only values of the key's wire type are accepted.
    bool acceptValueForKey(EventAttributeKey key, int metaType) const override;

    CEventType::EventType getEventType() const { return m_EventType; }
    // A known global or local type.
    bool isValid() const { return CEventType::isKnownEventType(m_EventType); }

    void setUserGlobalID(const QByteArray &id) { m_UserGlobalID = id; }
    void setUserName(const QString &name)
    {
        m_UserName = name;
        m_UserNameBytes = QByteArray();
    }
    void setEventTimeStamp(const QDateTime &timeStamp);
    QByteArray getUserGlobalID() const { return m_UserGlobalID; }
    QString getUserName() const { return m_UserName; }
    // In UTC for a loaded event; a set time stamp is returned unchanged.
    QDateTime getEventTimeStamp() const;

    bool store(QDataStream &stream, bool forWeb, bool forHash);
    bool storeForWeb(QDataStream &stream) { return store(stream, true, false); }
    bool storeForDB(QDataStream &stream) { return store(stream, false, false); }
    // The forms as bytes; empty when the store failed.
    QByteArray storeForWeb();
    QByteArray storeForDB();
    QByteArray storeForHash();
    // The database form; `hash` becomes hashEvent(), also on failure.
    QByteArray storeForDB(QByteArray &hash);
    // MD5 of the hash form.
    QByteArray hashEvent();

    // Reads one record; the outcome is the type afterwards.
    void load(QDataStream &stream);
    bool loadEvent(QDataStream &stream);
    bool loadEvent(const QByteArray &bytes);

    QString toString() const;

    CEventHeader m_Header {this};
    // The typed views, each pointing at this event (also in a copy: the
    // copy constructor does not copy them).
    CJoinSpaceEvent m_JoinSpaceEvent {this};
    CLeaveSpaceEvent m_LeaveSpaceEvent {this};
    CKickUserEvent m_KickUserEvent {this};
    CInviteUserEvent m_InviteUserEvent {this};
    CSetUserDataEvent m_SetUserDataEvent {this};
    CCreateFileVersionEvent m_CreateFileVersionEvent {this};
    CMoveFileEvent m_MoveFileEvent {this};
    CDeleteFileVersionEvent m_DeleteFileVersionEvent {this};
    CSetCurrentFileVersionEvent m_SetCurrentFileVersionEvent {this};
    CSetFileDataEvent m_SetFileDataEvent {this};
    CSetVersionDataEvent m_SetVersionDataEvent {this};
    CSetPublishDataEvent m_SetPublishDataEvent {this};
    CSetCommentDataEvent m_SetCommentDataEvent {this};
    CCreateDirectoryEvent m_CreateDirectoryEvent {this};
    CMoveDirectoryEvent m_MoveDirectoryEvent {this};
    CDeleteDirectoryEvent m_DeleteDirectoryEvent {this};
    CSetServerVersionCountEvent m_SetServerVersionCountEvent {this};
    CCreateSnapshotEvent m_CreateSnapshotEvent {this};
    CDeleteSnapshotEvent m_DeleteSnapshotEvent {this};
    CSetSpaceMetaDataEvent m_SetSpaceMetaDataEvent {this};
    CSetInboxDataEvent m_SetInboxDataEvent {this};
    CSetWebAccessEvent m_SetWebAccessEvent {this};
    CSetReadConfirmationEvent m_SetReadConfirmationEvent {this};
    CSetDataRetentionEvent m_SetDataRetentionEvent {this};
    CSetAutomaticTrashCleanupEvent m_SetAutomaticTrashCleanupEvent {this};
    CSetFileLifeCycleDataEvent m_SetFileLifeCycleDataEvent {this};
    CSetDefaultJoinModeEvent m_SetDefaultJoinModeEvent {this};
    CImportFileVersionEvent m_ImportFileVersionEvent {this};
    CExportFileVersionEvent m_ExportFileVersionEvent {this};
    CFSFileCreatedEvent m_FSFileCreatedEvent {this};
    CFSFileModifiedEvent m_FSFileModifiedEvent {this};
    CFSFileMovedEvent m_FSFileMovedEvent {this};
    CFSFileDeletedEvent m_FSFileDeletedEvent {this};
    CTaskSynchronizationEvent m_TaskSynchronizationEvent {this};

private:
    void copyFieldsFrom(const CEvent &other);
    bool failStore(const char *condition, int line);

    CEventType::EventType m_EventType;
    mutable QDateTime m_TimeStamp;
    double m_TimeStampDouble = 0;
    QByteArray m_UserGlobalID;
    QString m_UserName;
    // The name's bytes as read; stored unchanged while the name is, so that a
    // stored event hashes as it was received even when they are no UTF-8.
    QByteArray m_UserNameBytes;
    // Top-level attributes whose own store would differ from what was read:
    // values the writer leaves out (0, empty) and texts that are no valid
    // UTF-8. Keyed by attribute key: the value as read and the bytes from its
    // flags on, written again unchanged while the value is.
    struct ReadAsIs
    {
        QVariant value;
        QByteArray bytes;
    };
    QHash<int, ReadAsIs> m_ReadAsIs;
};

QDebug operator<<(QDebug stream, const CEvent &event);
