#include "sync/DelayedEventManager.h"

CDelayedEventManager::CDelayedEventManager(CSpace *space)
    : m_Space(space)
{
}

CDelayedEventManager::~CDelayedEventManager() = default;

void CDelayedEventManager::initialize() { }
