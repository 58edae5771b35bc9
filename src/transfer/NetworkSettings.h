#pragma once

#include <atomic>

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QReadWriteLock>
#include <QScopedPointer>
#include <QString>

#include "IniFile/IniFileSettings.h"
#include "kernel/Kernel.h"

class CAutoConfigProxyFactory;
class QEventLoop;
class QNetworkProxyQuery;
class QThread;

// The process-wide proxy configuration: applies the stored proxy kind to the
// whole process (application proxy, system configuration or a proxy
// auto-config factory), finds the system proxy, fetches and caches proxy
// auto-config scripts, keeps the proxy that waits for credentials, remembers
// the user's refusals to give them, and runs proxy tests for the API.
//
// Created at boot on the main thread (start-up calls reinit once); reinit
// runs again on the hub's proxySettingsChanged and the settings'
// settingsReset. Its slots, timers and the authentication functions run on
// the main thread, so the authentication state needs no lock.
// getProxyFactoryForPacfile and clearPacCache are also called from task
// threads (the engine's own PAC configuration, the proxy test): m_Lock, a
// recursive read/write lock, guards the PAC cache and the download mark.
// A fetch holds the write lock until its script is stored; its wait is a
// nested event loop on the fetching thread that the download ends by
// itself, so a task thread's fetch finishes while the main thread waits.
class CNetworkSettings : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CNetworkSettings)

public:
    using TCancelKey = QPair<QString, quint16>;
    using SystemProxyQuery = QList<QNetworkProxy> (*)(const QNetworkProxyQuery &query);

    static CNetworkSettings *instance();
    static bool exists();
    static bool isDestroyed();

    // A configuration from values the user entered; the stored user name
    // and password stay.
    CIniFileSettings::proxyConfig getProxySettings(
        CIniFileSettings::TProxySettings kind, const QString &host, quint16 port, const QString &pacFile);
    // The first usable HTTP proxy the system names for the registration
    // server's ping URL, else a NoProxy proxy.
    static QNetworkProxy findSystemProxy();
    // Host, password, port and user name; not the kind.
    static bool isEqualNetworkProxy(const QNetworkProxy &a, const QNetworkProxy &b);
    static QString proxyTypeToString(int type);

    // A new factory for the script at the location (http, https, file URL
    // or path), the caller's; null when the script cannot be had. Any thread.
    CAutoConfigProxyFactory *getProxyFactoryForPacfile(const QString &location);
    // Any thread; waits for a running fetch.
    void clearPacCache();

    // ---- Proxy authentication (main thread)
    bool isAuthRequired() const;
    // Only while isAuthRequired().
    QNetworkProxy getUnauthenticatedProxy(QString &realm) const;
    void cancelAuthentication();
    bool wasAuthCancelled(const QNetworkProxy &proxy);
    void resetAuthentication();
    // Forgets the remembered refusals, so that proxies ask again.
    void askAgainForMissingCredentials();
    // Stores the credentials for the waiting proxy and tests them; a
    // CProxyTest::ProxyTestResult.
    int authenticate(const QString &user, const QString &password, QString &message);
    // Runs a proxy test, spinning the calling thread's events until it ends
    // or the limit passes; a CProxyTest::ProxyTestResult.
    int runTest(const CIniFileSettings::proxyConfig &config, QString &message);

    // ---- Seams for tests; each returns the previous value, 0 or null
    // restores the default.
    static SystemProxyQuery setSystemProxyQueryForTesting(SystemProxyQuery query);
    // The reload after a fetched script (900000 ms) and after a failed one
    // (300000 ms).
    static int setPacReloadIntervalForTesting(int ms);
    static int setPacRetryIntervalForTesting(int ms);
    // The limit of runTest (30000 ms).
    static int setTestLimitForTesting(int ms);
    // How long a refusal is remembered (one day).
    static qint64 setCancelPeriodForTesting(qint64 ms);
    int pacCacheSizeForTesting() const;

public slots:
    // Applies the stored configuration to the process.
    void reinit();
    void onReinitPac();
    // The end of a PAC download; runs on the fetching thread.
    void onRequestFinished(bool error);
    void onProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);

signals:
    void networkSettingsChanged();

protected:
    CNetworkSettings();
    ~CNetworkSettings() override;

private:
    bool fetchPacScript(const QString &location, QString *script);
    bool readLocalPacScript(const QString &location, QString *script);

    // Recursive; guards m_PacCache, m_DownloadLoop and m_DownloadThread.
    mutable QReadWriteLock m_Lock {QReadWriteLock::Recursive};
    QHash<QString, QString> m_PacCache;
    QEventLoop *m_DownloadLoop = nullptr;
    // Also read without the lock by the recursion guard.
    std::atomic<QThread *> m_DownloadThread {nullptr};

    // Main thread only:
    QScopedPointer<QNetworkProxy> m_PendingProxy;
    QString m_PendingRealm;
    QMap<TCancelKey, QDateTime> m_Cancelled;
};

// The instance held for the process's life; adds nothing else.
class CNetworkSettingsSingleton : public CNetworkSettings
{
    Q_OBJECT
    Q_DISABLE_COPY(CNetworkSettingsSingleton)

public:
    CNetworkSettingsSingleton() = default;
    ~CNetworkSettingsSingleton() override = default;
};
