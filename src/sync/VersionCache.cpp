#include "sync/VersionCache.h"

CVersionCache::CVersionCache(CSpace *space)
    : m_Space(space)
{
}

CVersionCache::~CVersionCache() = default;

void CVersionCache::initVersionCache()
{
    m_Open = true;
}

void CVersionCache::closeCache()
{
    m_Open = false;
}
