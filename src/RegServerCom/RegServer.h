#pragma once

// The process-wide registration-server client, whose login data is the
// logged-in registration. Created on first use; null after its destruction
// at exit.

#include "RegServerCom/LoginData.h"

// PENDING(RegServerCom): the registration-server client itself; only its login data so far
class CRegServer : public CLoginData
{
    Q_DISABLE_COPY(CRegServer)

public:
    static CRegServer *instance();
    static bool exists();
    static bool isDestroyed();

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
