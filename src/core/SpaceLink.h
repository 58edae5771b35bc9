#pragma once

#include <QMutex>
#include <QSharedPointer>

class CSpace;

// What a helper of a Space (the version cache, the Space file cache, the
// delayed-event manager) holds instead of a raw pointer to the Space. Such
// helpers are handed out as shared pointers and may outlive their Space;
// the Space detaches the link first thing in its destructor.
//
// A use takes the Space through lock(): a shared pointer that keeps the
// Space alive for the use, or null once the Space is gone or going (its
// last owner has let it go). Any thread; lock() and detach() are guarded.
class CSpaceLink
{
    Q_DISABLE_COPY(CSpaceLink)

public:
    explicit CSpaceLink(CSpace *space);

    QSharedPointer<CSpace> lock() const;
    // Not detached yet (a Space being made is attached, not yet lockable).
    bool isAttached() const;
    // Called by the Space as it goes: every later lock() gives null.
    void detach();

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    CSpace *m_Space;
};
