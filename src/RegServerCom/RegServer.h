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
    // Pages of the registration service's web site behind the redirector.
    enum GotoUrl {
        GU_Forum = 1,
        GU_Tutorials = 2,
        GU_FAQ = 3,
        GU_Login = 5,
        GU_UserInviteUser = 6,
        GU_Register = 8,
        GU_LostPassword = 9,
        GU_ChangeEmail = 10,
        GU_Download = 11,
        GU_ProviderInfo = 12,
        GU_Help = 13,
        GU_Privacy = 14,
        GU_Recovery = 15,
    };

    static CRegServer *instance();
    static bool exists();
    static bool isDestroyed();

    // The account password hash sent to the registration server: the
    // super-PIN hash when the trimmed text (over 53 characters) is a super
    // PIN, else the lower-case hex MD5 of the UTF-8 text followed by the
    // password-hash salt. *isSuperPin (when given) tells which.
    QString getMD6Hash(const QString &text, bool *isSuperPin) const;

    // The redirector link of a page: "%1?lang=%2&distr=%3&platf=%4", the
    // size and cookie items, then the page's items. Empty server,
    // distributor and cookie arguments stand for the login data's.
    QString getGotoUrl(GotoUrl page, int width, int height, QString regServerName,
        QString distributor, QString cookie) const;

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
