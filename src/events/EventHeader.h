#pragma once

// CEventHeader: the view of the fields every event has (creator, user name,
// time stamp, group, log and event IDs, log position, origin) and the
// predicates that sort events by kind and ownership. Each CEvent holds one,
// pointing back at that event (never at a source it was copied from). Used on
// the thread that uses its event; holds nothing but the pointer.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "events/EventType.h"
#include "kernel/Kernel.h"

class CEvent;

class CEventHeader : public CKernel
{
public:
    explicit CEventHeader(CEvent *event)
        : m_Event(event)
    {
    }
    virtual ~CEventHeader() = default;

    CEvent *event() const { return m_Event; }

    void setUserName(const QString &name);
    void setUserGlobalID(const QByteArray &id);
    void setEventTimeStamp(const QDateTime &timeStamp);
    QString getUserName() const;
    QByteArray getUserGlobalID() const;
    QDateTime getEventTimeStamp() const;

    // Stamps a new event of the Space: this device as creator, its user's
    // name and the current UTC time.
    void initHeader(unsigned int spaceID);

    void setEventGroupGlobalID(const QByteArray &id);
    QByteArray getEventGroupGlobalID() const;
    void setLogID(unsigned int logID);
    unsigned int getLogID() const;
    void setEventID(unsigned int eventID);
    unsigned int getEventID() const;
    void setLogPosition(const QByteArray &position);
    QByteArray getLogPosition() const;
    void setEventOrigin(CEventType::EventOrigin origin);
    CEventType::EventOrigin getEventOrigin() const;

    // Made by this device in the Space.
    bool isOwnEvent(unsigned int spaceID) const;
    // Made by this device and read back from the server log.
    bool isOwnReadBackEvent(unsigned int spaceID) const;

    bool isUserEvent() const;
    bool isFileEvent() const;
    bool isVersionEvent() const;
    bool isDirEvent() const;
    bool isFileOrVersionEvent() const { return isFileEvent() || isVersionEvent(); }
    bool isFileOrDirEvent() const { return isFileEvent() || isDirEvent(); }
    bool isFileOrVersionOrDirEvent() const
    {
        return isFileEvent() || isDirEvent() || isVersionEvent();
    }
    bool isFSEvent() const;
    bool isSpaceEvent() const;
    bool isSnapshotEvent() const;
    bool isLogEvent() const { return getEventOrigin() == CEventType::EO_Log; }
    bool isApiEvent() const { return getEventOrigin() == CEventType::EO_Api; }
    bool isGuiEvent() const { return getEventOrigin() == CEventType::EO_Gui; }
    bool isGuiOrApiEvent() const { return isGuiEvent() || isApiEvent(); }
    bool isInternalEvent() const { return getEventOrigin() == CEventType::EO_Internal; }

private:
    CEvent *const m_Event;
};
