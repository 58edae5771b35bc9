#pragma once

// Access object of the per-user settings file ("kavrimond.settings"), read
// and written through QSettings in its ini format. The settings store owns
// one, points it at the file at every reset, and writes the values changed
// at run time into its group "Settings". The file holds credentials, so it is
// kept readable by its owner only (mode 0600).
//
// No locking of its own: the settings store serialises its writes.
//
// PENDING(IniFile): proxy settings, user profile, UI groups and the proxySettingsChanged relay

#include <QMap>
#include <QScopedPointer>
#include <QString>
#include <QVariant>

#include "misc/Path.h"

class QSettings;

class CIniFileSettings
{
    Q_DISABLE_COPY(CIniFileSettings)

public:
    CIniFileSettings();
    // Writes pending changes.
    ~CIniFileSettings();

    // Binds the object to the file; a binding made before is released first.
    void setFile(const CPath &file);
    // Writes pending changes to the file; nothing without a file.
    void sync();

    // Every direct key of the group with its value.
    QMap<QString, QVariant> readSettings(const QString &group);
    // The key may hold a group path ("Settings/poll-interval").
    void writeVariantValue(const QString &key, const QVariant &value);
    QVariant readVariantValue(const QString &key, const QVariant &defaultValue);
    void remove(const QString &key);

private:
    // Creates the file with mode 0600 when missing, or narrows an existing
    // one to it; QSettings keeps the mode of an existing file when it writes.
    void makePrivate() const;

    QScopedPointer<QSettings> m_Settings;
};
