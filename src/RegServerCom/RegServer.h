#pragma once

// The process-wide registration-server client, whose login data is the
// logged-in registration. Created on first use; null after its destruction
// at exit.

#include "RegServerCom/RegistrationData.h"

// PENDING(RegServerCom): the registration-server client itself; only its login and registration data so far
class CRegServer : public CRegistrationData
{
    Q_DISABLE_COPY(CRegServer)

public:
    static CRegServer *instance();
    static bool exists();
    static bool isDestroyed();

    // Imports the key file of the home folder into the HVPG key store, if
    // present; boot ignores the result.
    static bool importHVPGKeyFromFile();

protected:
    CRegServer() = default;
    ~CRegServer() override;
};

// The type kept in the process-wide holder; adds nothing.
class CRegServerSingleton : public CRegServer
{
public:
    CRegServerSingleton() = default;
    ~CRegServerSingleton() override = default;
};
