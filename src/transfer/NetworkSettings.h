#pragma once

// The network settings (proxies) of the HTTP engine; re-read at boot.

#include <QtGlobal>

// PENDING(transfer): network settings; reinit re-reads nothing yet
class CNetworkSettings
{
    Q_DISABLE_COPY(CNetworkSettings)

public:
    static CNetworkSettings *instance();
    static bool exists();
    static bool isDestroyed();

    // Re-reads the proxy settings.
    void reinit();

protected:
    CNetworkSettings() = default;
    virtual ~CNetworkSettings() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CNetworkSettingsSingleton : public CNetworkSettings
{
public:
    CNetworkSettingsSingleton() = default;
    ~CNetworkSettingsSingleton() override = default;
};
