#pragma once

// The login data of the current registration: the identity the registration
// server gave this device and user and what the server said about them. Read
// by the global-ID generator and the task gates.

#include <atomic>

#include <QtGlobal>

// PENDING(RegServerCom): stored login data; only the device ID and the wipe-out/disabled flags
class CLoginData
{
public:
    CLoginData() = default;
    virtual ~CLoginData();

    // The device's ID at the registration server; 0 while it has none.
    quint64 getRegServerDeviceID() const { return m_RegServerDeviceID.load(); }
    void setRegServerDeviceID(unsigned long long id) { m_RegServerDeviceID.store(id); }

    // The registration server ordered this device wiped out / reported the
    // user as disabled. The task gates read them from any thread.
    bool isDeviceWipedOut() const { return m_DeviceWipedOut.load(); }
    void setDeviceWipedOut(bool wipedOut) { m_DeviceWipedOut.store(wipedOut); }
    bool isUserDisabled() const { return m_UserDisabled.load(); }
    void setUserDisabled(bool disabled) { m_UserDisabled.store(disabled); }

private:
    std::atomic<quint64> m_RegServerDeviceID {0};
    std::atomic<bool> m_DeviceWipedOut {false};
    std::atomic<bool> m_UserDisabled {false};
};
