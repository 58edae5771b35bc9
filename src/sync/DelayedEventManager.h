#pragma once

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
    explicit CDelayedEventManager(CSpace *space);
    ~CDelayedEventManager();

    // Moves the delayed events back to the incoming queue and clears the
    // delay state.
    void initialize();

private:
    CSpace *m_Space;
};
