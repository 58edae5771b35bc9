#include "core/Space.h"

CSpace::CSpace(quint32 spaceID, const QString &spaceName)
    : m_SpaceID(spaceID)
    , m_SpaceName(spaceName)
{
}

CVersionNumber CSpace::getMinimumClientVersionNumberOfActiveDevices() const
{
    return m_MinimumClientVersion;
}

void CSpace::setMinimumClientVersionNumberOfActiveDevices(const CVersionNumber &version)
{
    m_MinimumClientVersion = version;
}
