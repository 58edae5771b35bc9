#pragma once

// CRegistration: one request object for a named registration server. The
// super-PIN service exchanges its server package through it.
//
// PENDING(RegServerCom): the request transport (XML request builders, HTTPS, authorisation); the
// two requests below forward to a handler that tests install, and fail with -1001 without one

#include <QString>

#include "RegServerCom/RegResult.h"

class CLoginData;
class CRegistrationData;

class CRegistration
{
public:
    // What answers the requests while the transport does not exist.
    class Handler
    {
    public:
        virtual ~Handler() = default;
        // `auth` is the login data that authorises the request: the
        // device's own registration, or the temporary one of a credential.
        virtual int superpinexchange(const QString &regServerName, const CLoginData &auth,
            const QString &hash, QString &package, unsigned long long &capability,
            QString &recoveryData)
            = 0;
        virtual int queryCapability(const QString &regServerName, const CLoginData &auth,
            const QString &action, unsigned capability, unsigned long long *accountCaps,
            unsigned long long *serverCaps)
            = 0;
    };

    explicit CRegistration(const QString &regServerName);

    // "superpinexchange": stores `package` (empty: fetches the stored one)
    // and registers `hash` (when not empty). With `data` the request is
    // authorised by that registration data instead of the device's own. On
    // 0 the reply's capability, package and recovery data are handed back.
    int superpinexchange(const QString &hash, QString &package, unsigned long long &capability,
        QString &recoveryData, CRegistrationData *data);
    // "querycapability" with the action and capability bits.
    int queryCapability(const QString &action, unsigned capability, unsigned long long *accountCaps,
        unsigned long long *serverCaps);

    // Null puts the "no transport" answer back.
    static void setHandlerForTesting(Handler *handler);

private:
    QString m_RegServerName;
};
