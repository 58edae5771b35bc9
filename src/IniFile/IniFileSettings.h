#pragma once

// CIniFileSettings: the settings store's access object for the per-user
// settings file ("kavrimond.settings" in the home folder), a QSettings file in
// ini format. Groups of the file:
//   "Settings"      the store's values changed at run time (key = setting key)
//   "ProxySettings" the proxy configuration (see writeProxySettings())
//   "UserProfile"   the user's own profile ("com.kavrimond.name", ...)
//
// Owned by the settings store, which creates it without a file and points it
// at the file at every reset; reached only through the store, so it has no
// lock. The file may hold the proxy credentials: it is kept mode 0600 and the
// password is stored encrypted with the static master crypter.
// proxySettingsChanged() reaches the signal hub through a queued connection.

#include <QMap>
#include <QNetworkProxy>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "misc/UserProfile.h"

class CPath;
class QSettings;

class CIniFileSettings : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CIniFileSettings)

public:
    // Values fixed: they are stored in the file and shown by the API.
    enum TProxySettings {
        EFindProxy = 0, // the proxy configured in the system
        ENoProxy = 2, // connect directly
        EManualProxy = 3, // host, port and credentials given
        EPacFile = 6, // a proxy auto-configuration file
    };
    Q_ENUM(TProxySettings)

    // A proxy configuration as stored, before the system proxy or the PAC file
    // is resolved.
    struct proxyConfig
    {
        TProxySettings proxyType = ENoProxy;
        QNetworkProxy proxy; // host, port, user name, password, Qt proxy type
        QString pacFile;
    };

    CIniFileSettings();
    // Writes pending changes.
    ~CIniFileSettings() override;

    // Opens the file (an earlier one is written and released). The file is
    // created mode 0600 (at once when its folder exists, else before the
    // first write), and an existing file is narrowed to 0600.
    void setFile(const CPath &file);
    // Writes pending changes; nothing without a file.
    void sync();

    // The operations below read as empty and write nothing without a file: a
    // store that was never pointed at its file keeps its values in memory.

    // Every direct key of the group with its value.
    QMap<QString, QVariant> readSettings(const QString &group);
    void writeUiSettings(const QString &group, const QMap<QString, QVariant> &values);
    // The key may hold a group path ("Settings/log-level").
    void writeVariantValue(const QString &key, const QVariant &value);
    QVariant readVariantValue(const QString &key, const QVariant &defaultValue);
    void remove(const QString &key);
    void writeRightSettings(const QString &group, const QString &key, const QStringList &values);
    // Empty texts for missing keys.
    CUserProfile readUserProfile();

    // Without a file: ENoProxy, a default proxy and no PAC file. A file without
    // proxy settings reads as EFindProxy; EPacFile without a PAC file as
    // EFindProxy.
    proxyConfig readIncompleteProxySettings();
    // Stores the configuration (not synced; callers call sync()) and, with
    // notify, emits proxySettingsChanged(). Nothing without a file.
    void writeProxySettings(const proxyConfig &config, bool notify);

signals:
    void proxySettingsChanged();

private:
    // Null until setFile().
    QScopedPointer<QSettings> m_Settings;
};

// Qt's HTTP proxy type for EManualProxy, its direct type for every other kind.
QNetworkProxy::ProxyType proxytypeToProxyType(CIniFileSettings::TProxySettings type);
