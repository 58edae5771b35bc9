#include "sync/SpaceFileCache.h"

CSpaceFileCache::CSpaceFileCache(CSpace *space)
    : m_Space(space)
{
}

CSpaceFileCache::~CSpaceFileCache() = default;

void CSpaceFileCache::invalidate() { }
