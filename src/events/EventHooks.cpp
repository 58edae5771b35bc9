/*
 * Reaches the engine's callbacks through one shared table, created at the first get(); an unset
 * callback yields an empty ID or false.
 */
#include "events/EventHooks.h"

CEventHooks &CEventHooks::get()
{
    static CEventHooks hooks;
    return hooks;
}

QString CEventHooks::getLocalDeviceGlobalID(quint32 spaceID) const
{
    return localDeviceGlobalID ? localDeviceGlobalID(spaceID) : QString();
}

bool CEventHooks::getUserNameByGlobalDeviceID(
    quint32 spaceID, const QString &deviceGlobalID, QString &name) const
{
    return userNameByGlobalDeviceID && userNameByGlobalDeviceID(spaceID, deviceGlobalID, name);
}
