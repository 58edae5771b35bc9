#include "core/Space.h"

CSpace::CSpace(quint32 spaceID, const QString &spaceName)
    : m_SpaceID(spaceID)
    , m_SpaceName(spaceName)
{
}
