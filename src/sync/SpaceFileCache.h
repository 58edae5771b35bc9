#pragma once

#include <QtGlobal>

class CSpace;

// The cache of a Space's file contents kept for the local API. One per Space,
// owned by the Space's private data.
// PENDING(sync): the cached contents; invalidating moves nothing aside
class CSpaceFileCache
{
    Q_DISABLE_COPY(CSpaceFileCache)

public:
    explicit CSpaceFileCache(CSpace *space);
    ~CSpaceFileCache();

    // Moves the Space's file cache aside.
    void invalidate();

private:
    CSpace *m_Space;
};
