#pragma once

// Whether the agent runs, stops or has stopped. Every tier reads it in its
// long loops (database, crypto, file walks), so it lives in the lowest one;
// CTask forwards to it and adds the wake-up of the task threads.
class CApplicationState
{
public:
    // Value 1 is not used.
    enum State {
        Running = 0,
        Stopping = 2,
        Stopped = 3,
    };

    // Returns the state it replaced.
    static State set(State state);
    static State get();
    static bool isRunning();
};
