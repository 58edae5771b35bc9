#pragma once

#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"

// One Space: a shared, encrypted folder kept in step with its servers. Owned
// by the space manager through shared pointers.
// PENDING(core): Space model; only the identity, the name and the lock kinds that tasks use exist
class CSpace
{
    Q_DISABLE_COPY(CSpace)

public:
    // How a caller wants the Space locked when it fetches it.
    enum LockType {
        LK_None = 0,
        LK_Read = 1,
        LK_Write = 2,
        LK_DatabaseWrite = 3,
    };

    CSpace(quint32 spaceID, const QString &spaceName);
    virtual ~CSpace() = default;

    quint32 getSpaceID() const { return m_SpaceID; }
    QString getSpaceName() const { return m_SpaceName; }

    // The lowest minimum client version among the Space's active devices;
    // the empty version when there is none.
    // PENDING(core): computed from the devices of the Space; until then the value last set
    CVersionNumber getMinimumClientVersionNumberOfActiveDevices() const;
    void setMinimumClientVersionNumberOfActiveDevices(const CVersionNumber &version);

private:
    const quint32 m_SpaceID;
    const QString m_SpaceName;
    CVersionNumber m_MinimumClientVersion = CVersionNumber::s_Empty;
};
