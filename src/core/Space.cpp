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

ATransferProtocol::CLogPosPtr CSpace::getPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const
{
    QMutexLocker locker(&m_PositionMutex);
    return m_RecoveryPositions.value(int(type));
}

void CSpace::setPointInTimeRecoveryLogPosition(
    CTransferTypes::Type type, const ATransferProtocol::CLogPosPtr &position)
{
    QMutexLocker locker(&m_PositionMutex);
    m_RecoveryPositions.insert(int(type), position);
}

ATransferProtocol::CLogPosPtr CSpace::getLogPosition(const QString &text) const
{
    QMutexLocker locker(&m_PositionMutex);
    return m_LogPositions.value(text);
}

void CSpace::setLogPosition(const QString &text, const ATransferProtocol::CLogPosPtr &position)
{
    QMutexLocker locker(&m_PositionMutex);
    m_LogPositions.insert(text, position);
}

void CSpace::encodePhase(Phase phase, QFlags<PhaseOption> options, unsigned int &out)
{
    out = (unsigned(phase) & 0xFFFFu) | ((unsigned(int(options)) & 0xFFFFu) << 16);
}
