/*
 * Gives every event the same access to its common fields and sorts events by kind, origin and
 * ownership. Creator, user name and time stamp go to CEvent's own members, while group ID, log ID,
 * event ID, log position and origin are values in its attribute map. initHeader() stamps a new
 * event from the clock and the hooks, and isOwnEvent() later compares the creator with the same
 * hook's answer. Each global event type belongs to exactly one of the user, file, version,
 * directory, space and snapshot tests.
 */
#include "events/EventHeader.h"

#include "events/Event.h"
#include "events/EventHooks.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

void CEventHeader::setUserName(const QString &name)
{
    m_Event->setUserName(name);
}

void CEventHeader::setUserGlobalID(const QByteArray &id)
{
    m_Event->setUserGlobalID(id);
}

void CEventHeader::setEventTimeStamp(const QDateTime &timeStamp)
{
    m_Event->setEventTimeStamp(timeStamp);
}

QString CEventHeader::getUserName() const
{
    return m_Event->getUserName();
}

QByteArray CEventHeader::getUserGlobalID() const
{
    return m_Event->getUserGlobalID();
}

QDateTime CEventHeader::getEventTimeStamp() const
{
    return m_Event->getEventTimeStamp();
}

void CEventHeader::initHeader(unsigned int spaceID)
{
    // The time is read before the two hook calls, so a slow lookup does not shift the event's time
    // stamp.
    const QDateTime now = CClock::instance()->now();
    const QString creator = CEventHooks::get().getLocalDeviceGlobalID(spaceID);
    setUserGlobalID(creator.toLatin1());
    QString name;
    // A failed lookup does not leave the function: the event still gets its creator and time
    // stamp, with whatever `name` holds, which is empty when the hook is unset.
    if (!CEventHooks::get().getUserNameByGlobalDeviceID(spaceID, creator, name))
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    setUserName(name);
    setEventTimeStamp(now);
}

void CEventHeader::setEventGroupGlobalID(const QByteArray &id)
{
    m_Event->setValue(CEventAttributeBase::AK_EventGroupGlobalID, id);
}

QByteArray CEventHeader::getEventGroupGlobalID() const
{
    return m_Event->getByteArray(CEventAttributeBase::AK_EventGroupGlobalID);
}

void CEventHeader::setLogID(unsigned int logID)
{
    m_Event->setValue(CEventAttributeBase::AK_LogID, quint32(logID));
}

unsigned int CEventHeader::getLogID() const
{
    return m_Event->getUInt(CEventAttributeBase::AK_LogID);
}

void CEventHeader::setEventID(unsigned int eventID)
{
    m_Event->setValue(CEventAttributeBase::AK_EventID, quint32(eventID));
}

unsigned int CEventHeader::getEventID() const
{
    return m_Event->getUInt(CEventAttributeBase::AK_EventID);
}

void CEventHeader::setLogPosition(const QByteArray &position)
{
    m_Event->setValue(CEventAttributeBase::AK_LogPosition, position);
}

QByteArray CEventHeader::getLogPosition() const
{
    return m_Event->getByteArray(CEventAttributeBase::AK_LogPosition);
}

void CEventHeader::setEventOrigin(CEventType::EventOrigin origin)
{
    // Stored as a plain number, since getEventOrigin() reads it back with getUInt() and checks it
    // there.
    m_Event->setValue(CEventAttributeBase::AK_EventOrigin, quint32(origin));
}

CEventType::EventOrigin CEventHeader::getEventOrigin() const
{
    // The stored word may come from a server record: only the known values
    // become an origin, any other reads as none (0), which no test of the
    // origin matches.
    const quint32 origin = m_Event->getUInt(CEventAttributeBase::AK_EventOrigin);
    switch (origin) {
    case CEventType::EO_Log:
    case CEventType::EO_Api:
    case CEventType::EO_Gui:
    case CEventType::EO_Internal:
        return CEventType::EventOrigin(origin);
    default:
        return CEventType::EventOrigin(0);
    }
}

bool CEventHeader::isOwnEvent(unsigned int spaceID) const
{
    // Both sides are Latin-1 bytes, converted as in initHeader(), so an event stamped there
    // matches as long as the hook gives the same ID.
    return m_Event->getUserGlobalID()
        == CEventHooks::get().getLocalDeviceGlobalID(spaceID).toLatin1();
}

bool CEventHeader::isOwnReadBackEvent(unsigned int spaceID) const
{
    // The origin is tested first, so the hook is asked only for events from the log.
    return isLogEvent() && isOwnEvent(spaceID);
}

bool CEventHeader::isUserEvent() const
{
    const CEventType::EventType type = m_Event->getEventType();
    // Relies on the numbers 1 to 5 being the membership types without a gap.
    return type >= CEventType::ET_JoinSpace && type <= CEventType::ET_SetUserData;
}

bool CEventHeader::isFileEvent() const
{
    // A list and not a range, because the file types are scattered: 6, 7, 8, 11, 27, and the local
    // 10001 and 10002. Types 9 and 10 in between are version events.
    switch (m_Event->getEventType()) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion:
    case CEventType::ET_MoveFile:
    case CEventType::ET_SetFileData:
    case CEventType::ET_SetFileLifeCycleData:
    case CEventType::ET_ImportFileVersion:
    case CEventType::ET_ExportFileVersion:
        return true;
    default:
        return false;
    }
}

bool CEventHeader::isVersionEvent() const
{
    switch (m_Event->getEventType()) {
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion:
    case CEventType::ET_SetVersionData:
    case CEventType::ET_SetPublishData:
    case CEventType::ET_SetCommentData:
        return true;
    default:
        return false;
    }
}

bool CEventHeader::isDirEvent() const
{
    const CEventType::EventType type = m_Event->getEventType();
    return type >= CEventType::ET_CreateDirectory && type <= CEventType::ET_DeleteDirectory;
}

bool CEventHeader::isFSEvent() const
{
    const CEventType::EventType type = m_Event->getEventType();
    // Covers 10003 to 10006; ET_TaskSynchronization (10007) follows directly and stays outside.
    return type >= CEventType::ET_FS_FileCreated && type <= CEventType::ET_FS_FileDeleted;
}

bool CEventHeader::isSpaceEvent() const
{
    // Numbers 18, 21 to 26 and 28. The gaps belong to other tests: 19 and 20 are snapshot events,
    // 27 is a file event.
    switch (m_Event->getEventType()) {
    case CEventType::ET_SetServerVersionCount:
    case CEventType::ET_SetSpaceMetaData:
    case CEventType::ET_SetInboxData:
    case CEventType::ET_SetWebAccess:
    case CEventType::ET_SetReadConfirmation:
    case CEventType::ET_SetDataRetention:
    case CEventType::ET_SetAutomaticTrashCleanup:
    case CEventType::ET_SetDefaultJoinMode:
        return true;
    default:
        return false;
    }
}

bool CEventHeader::isSnapshotEvent() const
{
    const CEventType::EventType type = m_Event->getEventType();
    return type == CEventType::ET_CreateSnapshot || type == CEventType::ET_DeleteSnapshot;
}
