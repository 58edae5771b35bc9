#pragma once

// One registration server as the registration knows it: its name, the six
// lists of service URLs with the index of the URL in use in each, the
// server's protocol version and two flags. A plain value, copied under the
// registration's mutex by whoever reads it; not locked itself.

#include <tuple>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "transfer/TransferUrl.h"

class CIniFile;

class CRegServerData
{
public:
    // The six URL lists, in record order.
    enum UrlList {
        UL_RegServer = 0,
        UL_Notification,
        UL_UpdateProgram,
        UL_LogUpload,
        UL_Redirector,
        UL_Ping,
        UL_Count,
    };
    // The ini key of each list ("reg-server-url", ...) and of the version.
    static QString parameterKey(UrlList list);
    static QString versionKey() { return QStringLiteral("reg-ver"); }

    // Every index 0, empty name and lists, version 0.0.0, public key not
    // sent, valid.
    CRegServerData();

    QString getRegServerName() const { return m_RegServerName; }
    void setRegServerName(const QString &name) { m_RegServerName = name; }

    QStringList getUrls(UrlList list) const;
    void setUrls(UrlList list, const QStringList &urls);
    // The index of the URL in use in a list (taken modulo its length).
    quint32 getSelectedIndex(UrlList list) const;
    void setSelectedIndex(UrlList list, quint32 index);

    int getRegServerUrlCount() const { return m_Urls[UL_RegServer].size(); }
    // The registration-server URLs joined by "|", as the ini file keeps them.
    QString getRegServerUrlList() const { return m_Urls[UL_RegServer].join(QLatin1Char('|')); }
    // The registration-server URLs in turn: the selected index picks one
    // and moves on by one, so that installations and retries spread over the
    // listed servers. An empty URL when the list is empty.
    // PENDING(RegServerCom): server list
    CTransferUrl getRegServerUrl();

    // (major, minor, patch); 0.0.0 while unknown.
    std::tuple<int, int, int> getVersionNumber() const { return m_Version; }
    // True when the version differs from the stored one and was stored;
    // false, nothing stored, for the same version.
    bool setServerVersionNumber(const std::tuple<int, int, int> &version);

    // The device key has been sent to this server.
    bool getSentPublicKey() const { return m_SentPublicKey; }
    void setSentPublicKey(bool sent) { m_SentPublicKey = sent; }

    // The valid flag, a name and at least one registration-server URL.
    bool isValid() const;
    void setValid(bool valid) { m_Valid = valid; }

    // Stores `value` in `target` when it reads as a URL (tolerant parse);
    // otherwise leaves `target` alone, sets *ok to false (when given) and
    // returns false.
    static bool setParameter(QString &target, const QString &value, bool *ok);
    // Writes the key into the ini file's current group; an empty value
    // removes the key.
    static void saveParameter(CIniFile &ini, const QString &key, const QString &value);

private:
    quint32 m_SelectedIndex[UL_Count];
    QString m_RegServerName;
    QStringList m_Urls[UL_Count];
    std::tuple<int, int, int> m_Version {0, 0, 0};
    bool m_SentPublicKey = false;
    bool m_Valid = true;
};
