#pragma once

#include <QMap>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QString>

class QAuthenticator;
class QNetworkAccessManager;

// The proxy credentials the user gave, and the answer to a proxy's challenge.
//
// The store is the setting "proxy-credentials": a map from (proxy host, port)
// to (user, password), serialised with QDataStream's defaults (big-endian;
// entry count, then the entries from the greatest key to the smallest),
// encrypted with the master crypter and written as Base64. The settings store
// keeps that value encrypted once more in the settings file (mode 0600).
//
// Made with a manager, it is the manager's child and answers the manager's
// proxyAuthenticationRequired on the manager's thread: stored credentials are
// offered once; when none are stored, or the stored ones were refused, the
// user is asked through the signal hub (doProxyAuthenticationRequired, queued
// to the main thread) and the request fails. Made without a manager, it is a
// plain store (any thread; every call reads the whole setting, a store writes
// it back whole). Proxies are logged by host and port only.
class CProxyCredentials : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CProxyCredentials)

public:
    using TKey = QPair<QString, quint16>;
    using TValue = QPair<QString, QString>;
    using TMap = QMap<TKey, TValue>;

    explicit CProxyCredentials(QNetworkAccessManager *manager);
    ~CProxyCredentials() override;

    // The stored map; empty when nothing is stored. A value that does not
    // decrypt is wiped.
    TMap read();
    void setCredentials(const QNetworkProxy &proxy, const QString &user, const QString &password);
    // User and password for the proxy's host and port when both are stored
    // non-empty; else an untouched (null) authenticator.
    QAuthenticator getCredentials(const QNetworkProxy &proxy);

    // The bytes of the map before encryption, and back; false for bytes
    // that do not read as a whole map.
    static QByteArray serialize(const TMap &map);
    static bool deserialize(const QByteArray &bytes, TMap *map);

signals:
    void doProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);

public slots:
    void onProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
};
