#pragma once

#include <QStringList>

// The per-thread stack of source locations that file and database operations
// push while they run, so that a log line written deep inside one can say
// where it came from. The logger appends it to every line (" Stack: ...").
class CContext
{
public:
    // The calling thread's stack, innermost last; empty when nothing was pushed.
    // PENDING(sync): context stack (push/pop of source locations per thread)
    static QStringList getStack();
};
