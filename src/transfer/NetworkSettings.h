#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QScopedPointer>
#include <QString>

#include "IniFile/IniFileSettings.h"
#include "kernel/Kernel.h"

class CAutoConfigProxyFactory;
class CHttpProtocol;
class QNetworkProxyQuery;
class QTimer;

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
//
// PAC scripts are asked for from any thread: synchronously by the engine's
// own PAC configuration (getProxyFactoryForPacfile), without waiting by the
// proxy test and reinit (requestPacScript). m_Lock guards the cache and the
// fetches under way and is never held while a download waits:
//
//   ask(location) --cached--> script
//                 --fetch under way--> join it: wait for its end
//                 --else--> start a fetch (download on the asking thread),
//                           then wait for its end like any other
//   fetch ends --> under m_Lock: script into the cache (the fetch is still
//                  the one of its location), every waiter woken (queued)
//
// A synchronous ask waits in an event loop of its own thread, which also
// serves a download that thread started; so a nested ask on the thread of a
// fetch (a timer or a second test inside the wait) joins that fetch instead
// of failing. clearPacCache forgets finished scripts only: a fetch under way
// goes on and stores what it read.
class CNetworkSettingsPacFetch;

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
    // or path), the caller's; null when the script cannot be had. Any
    // thread; waits for the fetch in an event loop, without a lock.
    CAutoConfigProxyFactory *getProxyFactoryForPacfile(const QString &location);
    // The script at the location handed to `done` (ok false when it cannot
    // be had), later, in `context`'s thread from its event loop; nothing is
    // delivered once `context` is gone. Any thread with an event loop;
    // nothing waits.
    using PacScriptCallback = std::function<void(bool ok, QString script)>;
    void requestPacScript(const QString &location, QObject *context, PacScriptCallback done);
    // Any thread; a fetch under way is left to finish.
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
    // Forgets the refusals and stores the credentials for the waiting
    // proxy; true, with the configuration that tests them, when a proxy
    // waits for credentials.
    bool storeCredentialsForPending(
        const QString &user, const QString &password, CIniFileSettings::proxyConfig *config);
    // How a proxy test ended: a CProxyTest::ProxyTestResult and its text.
    using TestDone = std::function<void(int status, QString message)>;
    // Runs a proxy test without waiting: `done` gets its outcome once it
    // ended, or TimedOut with the time-out text once testLimitMs() passed,
    // from the event loop of `context`'s thread (never before this
    // returns); nothing once `context` is gone, which also stops the test.
    void runTest(const CIniFileSettings::proxyConfig &config, QObject *context, TestDone done);
    // storeCredentialsForPending, then runTest; CompletedOK with no text
    // when no proxy waits (no test runs).
    void authenticate(const QString &user, const QString &password, QObject *context, TestDone done);
    // How long a proxy test may take.
    static int testLimitMs();

    // ---- Seams for tests; each returns the previous value, 0 or null
    // restores the default.
    static SystemProxyQuery setSystemProxyQueryForTesting(SystemProxyQuery query);
    // The reload after a fetched script (900000 ms) and after a failed one
    // (300000 ms).
    static int setPacReloadIntervalForTesting(int ms);
    static int setPacRetryIntervalForTesting(int ms);
    // The limit of runTest and of the API's proxy tests (30000 ms).
    static int setTestLimitForTesting(int ms);
    // How long a refusal is remembered (one day).
    static qint64 setCancelPeriodForTesting(qint64 ms);
    int pacCacheSizeForTesting() const;
    // The fetches of proxy auto-config scripts under way.
    int pacFetchesUnderWayForTesting() const;
    // Whether the reload of a proxy auto-config script is scheduled.
    bool isPacReloadScheduledForTesting() const;

public slots:
    // Applies the stored configuration to the process. A remote proxy
    // auto-config script that is not cached is fetched first: the
    // configuration applied so far stays until it comes (then the change
    // signal), and the calling thread goes on meanwhile.
    void reinit();
    void onReinitPac();
    void onProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);

signals:
    void networkSettingsChanged();

protected:
    CNetworkSettings();
    ~CNetworkSettings() override;

private:
    using PacFetchPtr = std::shared_ptr<CNetworkSettingsPacFetch>;
    // The cached script or a local file's (*ok tells whether it was read);
    // false for a remote script that is not cached.
    bool lookUpPacScript(const QString &location, QString *script, bool *ok);
    // The fetch of the location under way, or a new one (*started set),
    // with `wake` registered for its end (*waiter its number); an ended
    // fetch and no waiter (0) when the script was stored meanwhile.
    PacFetchPtr joinPacFetch(
        const QString &location, QObject *context, PacScriptCallback wake, quint64 *waiter, bool *started);
    void dropPacWaiter(const PacFetchPtr &fetch, quint64 waiter);
    // The script, waiting in an event loop for a fetch under way or started
    // here.
    bool waitForPacScript(const QString &location, QString *script);
    // Starts the download of a new fetch on this thread; its end completes
    // the fetch. `deleteWhenDone` for a download nobody waits for in a frame.
    CHttpProtocol *startPacDownload(const PacFetchPtr &fetch, bool deleteWhenDone);
    void onPacDownloadFinished(const PacFetchPtr &fetch, CHttpProtocol *downloader);
    // Under m_Lock: the outcome stored, the fetch retired, its waiters woken.
    void completePacFetch(const PacFetchPtr &fetch, bool ok, const QString &script);
    bool readLocalPacScript(const QString &location, QString *script);
    // reinit's end for a proxy auto-config script: its factory applied, or
    // the system configuration when it could not be had; either way the
    // next reload is scheduled (the one reload timer started).
    void applyPacScript(bool ok, const QString &script);
    void finishReinit(const CIniFileSettings::proxyConfig &config);

    mutable QMutex m_Lock;
    // Guarded by m_Lock:
    QHash<QString, QString> m_PacCache;
    QHash<QString, PacFetchPtr> m_PacFetches;
    quint64 m_NextPacWaiter = 0;

    // Main thread only:
    // Counts reinit runs: a script that comes after a later run is dropped.
    quint64 m_ReinitGeneration = 0;
    // The one reload of the applied script (single shot): every reinit
    // stops it and applying a script starts it again, so a replaced
    // configuration leaves no reload behind and repeated reinits never run
    // reload chains side by side.
    QTimer *m_PacReloadTimer = nullptr;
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
