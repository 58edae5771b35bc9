#pragma once

// The process-wide registration-server client, whose login data is the
// logged-in registration. Created on first use; null after its destruction
// at exit.

#include <QString>

#include "RegServerCom/LoginData.h"

// PENDING(RegServerCom): the registration-server client itself; only its login data so far
class CRegServer : public CLoginData
{
    Q_DISABLE_COPY(CRegServer)

public:
    static CRegServer *instance();
    static bool exists();
    static bool isDestroyed();

    // The account password hash sent to the registration server: the
    // super-PIN hash when the trimmed text (over 53 characters) is a super
    // PIN, else the lower-case hex MD5 of the UTF-8 text followed by the
    // password-hash salt. *isSuperPin (when given) tells which.
    QString getMD6Hash(const QString &text, bool *isSuperPin) const;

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
