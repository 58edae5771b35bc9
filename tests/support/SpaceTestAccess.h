#pragma once

#include "core/Space.h"
#include "core/SpacePrivate.h"

// The private data of a Space, for tests that set up runtime state which
// only later subsystems change through the Space's own operations.
class CSpaceTestAccess
{
public:
    static CSpacePrivate &data(CSpace &space) { return *space.d; }
};
