#pragma once

// One registration server as the registration knows it: its name, six lists
// of alternative service URLs with a rotation counter each, the server's
// protocol version and two flags. A plain value, copied under the
// registration's lock by whoever reads it and then used by one thread; not
// locked itself. The counters change in const selections: a copy selects on
// its own.
//
// Worked example of the rotation: the URLs u0, u1, u2 with counter 7 give
// u1 (7 % 3), then u2, u0, u1 on the same object; a copy made before the
// first selection gives u1 again.

#include <tuple>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "db/TransferUrl.h"

class CIniFile;
struct CDistributorData;

class CRegServerData
{
public:
    // The six URL lists, in record order (construction, saving, defaults).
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

    // Every counter 0, empty name and lists, version 0.0.0, public key not
    // sent, valid.
    CRegServerData();
    // The distributor's server with its six lists; counters random.
    explicit CRegServerData(const CDistributorData &distributor);
    // The group `name` of an ini text; a list or version that does not parse
    // clears the valid flag. Counters random.
    CRegServerData(const QString &name, const CIniFile &file);

    QString getRegServerName() const { return m_RegServerName; }
    void setRegServerName(const QString &name) { m_RegServerName = name; }

    QStringList getUrls(UrlList list) const;
    void setUrls(UrlList list, const QStringList &urls);
    // The counter of a list: the position of its next selection.
    quint32 getSelectedIndex(UrlList list) const;
    void setSelectedIndex(UrlList list, quint32 index);

    int getRegServerUrlCount() const { return m_Urls[UL_RegServer].size(); }
    // The registration-server URLs joined by "|", as the ini file keeps them.
    QString getRegServerUrlList() const { return getParameter(m_Urls[UL_RegServer]); }

    // One URL of a kind, the kind's counter moving on by one; empty for an
    // empty list. No scheme rule here: the registration's getters apply it.
    CTransferUrl getRegServerUrl() const { return selectURL(m_Urls[UL_RegServer], m_SelectedIndex[UL_RegServer]); }
    CTransferUrl getNotificationUrl() const;
    CTransferUrl getUpdateProgramUrl() const;
    CTransferUrl getLogUploadrUrl() const;
    CTransferUrl getRedirectorUrl() const;
    CTransferUrl getPingUrl() const;
    // Takes the counter's value, moves it on (wrapping) even for an empty
    // list, and returns the entry at value modulo the list's length.
    static CTransferUrl selectURL(const QStringList &list, quint32 &counter);

    // Sets the registration-service list: a bare host replaces the host of
    // the currently selected URL (and drops the alternatives), a text with
    // "/" is the new list; a bare text with "|" is refused. True when the
    // list changed.
    bool setRegServerUrl(const QString &text);

    // (major, minor, patch); 0.0.0 while unknown.
    std::tuple<int, int, int> getVersionNumber() const { return m_Version; }
    // True when the version differs from the stored one and was stored;
    // false, nothing stored, for the same version.
    bool setServerVersionNumber(const std::tuple<int, int, int> &version);

    // The device key has been sent to this server; kept by the list owner,
    // never saved.
    bool getSentPublicKey() const { return m_SentPublicKey; }
    void setSentPublicKey(bool sent) { m_SentPublicKey = sent; }

    // The valid flag, a name and at least one registration-server URL.
    bool isValid() const;
    void setValid(bool valid) { m_Valid = valid; }

    // Stores `value` in `target` when it reads as a URL (tolerant parse);
    // otherwise leaves `target` alone, sets *ok to false (when given) and
    // returns false.
    static bool setParameter(QString &target, const QString &value, bool *ok);
    // A list from its "|" text: empty text, empty list; otherwise every part
    // (empty ones kept) replaces the list, and the first part that is not a
    // URL sets *ok to false and gives false (the list keeps it).
    static bool setParameter(QStringList &list, const QString &text, bool *ok);
    // The entries joined with "|".
    static QString getParameter(const QStringList &list);
    // Writes the key into the ini file's current group; an empty value
    // removes the key.
    static void saveParameter(CIniFile &ini, const QString &key, const QString &value);
    static void saveParameter(CIniFile &ini, const QString &key, const QStringList &list);
    // The group of the record's name: six lists and "reg-ver".
    void save(CIniFile &ini) const;
    // Fills an empty list from a non-empty value; `changed` set when it did.
    static bool setDefaultParameter(QStringList &list, const QString &value, bool &changed);
    // Takes the distributor's server name and fills each empty list from the
    // distributor's value of the same key; true when one was filled.
    bool setDefaultIfRequired(const CDistributorData &distributor);

    // The random source of the counters of the distributor and ini
    // constructors; null restores CSAES::aes_get_rand.
    static void setRandomSourceForTesting(quint32 (*source)());

private:
    void randomizeCounters();

    mutable quint32 m_SelectedIndex[UL_Count];
    QString m_RegServerName;
    QStringList m_Urls[UL_Count];
    std::tuple<int, int, int> m_Version {0, 0, 0};
    bool m_SentPublicKey = false;
    bool m_Valid = true;
};

// The registration-server scheme rule of the setting enable-https-regserver:
// "true" forces https, "false" forces http, anything else (default
// "default") leaves the URL alone; an empty URL stays empty.
CTransferUrl settingsAppliedUrl(CTransferUrl url);
