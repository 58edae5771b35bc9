#pragma once

// The login data of the current registration: the identity the registration
// server gave this device and user. Read by the global-ID generator.

#include <atomic>

#include <QtGlobal>

// PENDING(RegServerCom): stored transactional login data; only the device ID so far
class CLoginData
{
public:
    CLoginData() = default;
    virtual ~CLoginData();

    // The device's ID at the registration server; 0 while it has none.
    quint64 getRegServerDeviceID() const { return m_RegServerDeviceID.load(); }
    void setRegServerDeviceID(unsigned long long id) { m_RegServerDeviceID.store(id); }

private:
    std::atomic<quint64> m_RegServerDeviceID {0};
};
