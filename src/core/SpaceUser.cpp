#include "core/SpaceUser.h"

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

void CSpaceUser::setUserDetails(CDBQuery &row, CDeviceMap &devices)
{
    Q_UNUSED(devices)
    m_UserID = row.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    m_AddressID = row.valueAsUInt(QStringLiteral("AddressID"), nullptr, true);
    m_Status = UStatus(row.valueAsUInt(QStringLiteral("UserStatus"), nullptr, true));
    m_Rights = row.valueAsUInt(QStringLiteral("UserRights"), nullptr, true);
    m_UserRegName = row.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
}

bool CSpaceUser::setUserRights(CSpace *space, bool emitSignal, quint32 rights)
{
    Q_UNUSED(space)
    Q_UNUSED(emitSignal)
    if (!CDBAPI().updateUserUInt(m_UserID, QStringLiteral("UserRights"), rights))
        return false;
    m_Rights = rights;
    return true;
}

bool CSpaceUser::isMasterUser() const
{
    const CSettings *settings = CKernel::sSettings();
    return settings && !m_UserRegName.isEmpty()
        && m_UserRegName == settings->getSettingAsString(CSetting::MASTER_USER);
}

bool CSpaceUser::isInboxUser() const
{
    const CSettings *settings = CKernel::sSettings();
    return settings && !m_UserRegName.isEmpty() && !isMasterUser()
        && m_UserRegName == settings->getSettingAsString(CSetting::INBOX_USER);
}
