#pragma once

#include <QMetaType>
#include <QtGlobal>

class CSpace;

// The incoming events of a Space held back until what they wait for arrives.
// One per Space, owned by the Space's private data.
// PENDING(sync): the delay state and moving delayed events back to the incoming queue; initialising
// changes nothing
class CDelayedEventManager
{
    Q_DISABLE_COPY(CDelayedEventManager)

public:
    // Why a file's events are held back; carried by the delay signals of the
    // file and database operations. Bits, so one file can be held for
    // several reasons.
    enum FileDelayType {
        FDT_None = 0,
        FDT_Locked = 1,
        FDT_InProcess = 2,
        FDT_Delayed = 4,
    };

    explicit CDelayedEventManager(CSpace *space);
    ~CDelayedEventManager();

    // Moves the delayed events back to the incoming queue and clears the
    // delay state.
    void initialize();

private:
    CSpace *m_Space;
};

Q_DECLARE_METATYPE(CDelayedEventManager::FileDelayType)
