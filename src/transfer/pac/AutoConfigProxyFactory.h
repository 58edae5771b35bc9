#pragma once

#include <memory>

#include <QMutex>
#include <QNetworkProxyFactory>

class Script;

// The proxy factory of a proxy auto-config script: asks the script for every
// connection the network layer opens and turns its answer ("PROXY host:port;
// DIRECT") into the ordered list of proxies to try, never an empty one.
// Made by the network settings, the HTTP engine and the proxy test; whoever
// installs it in the network layer hands it over. Queries may come from any
// thread that opens connections; they run one at a time.
class CAutoConfigProxyFactory : public QNetworkProxyFactory
{
    Q_DISABLE_COPY(CAutoConfigProxyFactory)

public:
    CAutoConfigProxyFactory();
    ~CAutoConfigProxyFactory() override;

    // Loads the text as the factory's script, in place of the one held.
    void setScript(const QString &text);
    // True once the held script failed to load or to answer; false without a script.
    bool hasScriptError() const;

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    // Guards the script: one engine runs one call at a time.
    mutable QMutex m_Mutex;
    std::unique_ptr<Script> m_Script;
};
