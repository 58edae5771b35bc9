#pragma once

// The process-wide manager of the users of all Spaces and their address book.

#include <QtGlobal>

// PENDING(core): user manager; only the start of the address book exists
class CUserManager
{
    Q_DISABLE_COPY(CUserManager)

public:
    static CUserManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Loads the address book of the logged-in user (login-dependent start).
    void initAddressBook();

protected:
    CUserManager() = default;
    virtual ~CUserManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CUserManagerSingleton : public CUserManager
{
public:
    CUserManagerSingleton() = default;
    ~CUserManagerSingleton() override = default;
};
