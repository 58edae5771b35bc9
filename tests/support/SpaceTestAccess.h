#pragma once

#include "core/Space.h"
#include "core/SpacePrivate.h"

class CTask;

// The private data of a Space, for tests that set up runtime state which
// only later subsystems change through the Space's own operations.
class CSpaceTestAccess
{
public:
    static CSpacePrivate &data(CSpace &space) { return *space.d; }
    // The Space's own task of a type; null for no Space task.
    static CTask *task(const CSpace &space, int taskType) { return space.getSpaceTask(taskType); }
};
