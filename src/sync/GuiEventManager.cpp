#include "sync/GuiEventManager.h"

CGuiEventManager::CGuiEventManager(CSpace *space, QObject *parent)
    : QObject(parent)
    , m_Space(space)
{
}

CGuiEventManager::~CGuiEventManager() = default;

void CGuiEventManager::removeAll() { }
