#pragma once

// The service endpoints and distributor code of this installation, as the
// signed DISTRIBUTOR file gives them; empty until that file was opened. A
// plain value, copied freely. The registration's server list completes the
// record of the distributor's own server from it (CRegServerData).

#include <QMap>
#include <QString>
#include <QStringList>

// The entries, by their DISTRIBUTOR key:
//   code, reg-server-list-url, reg-server-name, reg-server-url,
//   notification-url, update-program-url, log-upload-url, redirector-url,
//   ping-url, registration-url, lost-password-url, change-email-url: one
//   text each, as named below;
//   server-key-pins: the server keys this distributor vouches for, as a
//   comma-separated list of "<key ID>=<digest>", where the key ID is the one
//   the key is stored under ("regserver::<name>" for a registration server,
//   the key name a hosting server is given) and the digest the lower-case
//   hex SHA-256 of the `publickey` text followed by the `publickey2` text of
//   its "serverkey.htm" reply, e.g.
//     server-key-pins=regserver::Alpha=9f86d08...,hosting::eu1=2c26b46...
//   A server key fetched over plain HTTP (or with certificate checks off) is
//   taken only when it matches its pin.
struct CDistributorData
{
    QString distributorCode;
    QString regServerListUrl;
    QString regServerName;
    QString regServerUrl;
    QString notificationUrl;
    QString updateProgramUrl;
    QString logUploadUrl;
    QString redirectorUrl;
    QString pingUrl;
    QString registrationUrl;
    QString lostPasswordUrl;
    QString changeEmailUrl;
    // Key ID -> lower-case hex SHA-256 (see above).
    QMap<QString, QString> serverKeyPins;

    // Reads the text of the server-key-pins entry; malformed items are
    // skipped.
    static QMap<QString, QString> parseServerKeyPins(const QString &text);
};

inline QMap<QString, QString> CDistributorData::parseServerKeyPins(const QString &text)
{
    QMap<QString, QString> pins;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        const int equals = item.lastIndexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString keyID = item.left(equals).trimmed();
        const QString digest = item.mid(equals + 1).trimmed().toLower();
        if (!keyID.isEmpty() && digest.size() == 64)
            pins.insert(keyID, digest);
    }
    return pins;
}
