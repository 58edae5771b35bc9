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

bool CSpace::getTransferEnabled(bool checkServer) const
{
    Q_UNUSED(checkServer)
    return m_TransferEnabled.load();
}

int CSpace::getSpaceStatus(int kind) const
{
    Q_UNUSED(kind)
    return m_Status.load();
}
