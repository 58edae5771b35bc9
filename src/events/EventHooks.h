#pragma once

// CEventHooks: what the event records ask of the engine above them, the
// author of an event this device writes. The engine fills the table when its
// library loads (core/EngineHooks_Events.cpp), before any event is made, and
// never changes it afterwards, so readers on any thread take no lock. An
// entry left unset answers as a missing service: no device ID, no name.

#include <QString>
#include <QtGlobal>

#include <functional>

class CEventHooks
{
public:
    static CEventHooks &get();

    // This device's global ID in the Space.
    std::function<QString(quint32 spaceID)> localDeviceGlobalID;
    // The name of the member who owns the device; false when there is none.
    std::function<bool(quint32 spaceID, const QString &deviceGlobalID, QString &name)>
        userNameByGlobalDeviceID;

    // The calls through the table, with the answers of an unset entry.
    QString getLocalDeviceGlobalID(quint32 spaceID) const;
    bool getUserNameByGlobalDeviceID(
        quint32 spaceID, const QString &deviceGlobalID, QString &name) const;
};
