#pragma once

// The stored registration of this device: one row of tbl_registration with
// the packed login data, loaded at boot (migrating the registration file of
// an older installation once), written by saveRegistrationData and switched
// by selectUserName. Part of the registration-server client (CRegServer
// derives from it). Its two signals reach the switchboard queued.

#include <atomic>

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/LoginData.h"

class CDBQuery;
class CPhrase;
class CTransferUrl;

// The URL with its scheme forced to http when the setting
// enable-https-regserver is "false", to https when it is "true", and
// unchanged for "default".
// PENDING(RegServerCom): server list; the rest of the registration-server URL handling
CTransferUrl settingsAppliedUrl(const CTransferUrl &url);

class CRegistrationData : public QObject, public CLoginData
{
    Q_OBJECT

public:
    CRegistrationData();
    ~CRegistrationData() override;

    // Loads the current registration at boot (the rows of tbl_registration,
    // or once the registration file of an older installation); false with
    // the reason set when it cannot be read or stored.
    bool loadRegistrationData(CPhrase &reason);
    // Loads the login data and server list of one tbl_registration row.
    virtual bool loadRegDataFromQuery(CDBQuery &query, CPhrase &reason);
    // The row ID of the loaded registration; 0 without one.
    quint32 getRegistrationID() const { return m_RegistrationID.load(); }
    // The row ID of the registration logged in as the current login.
    quint32 getCurrentLoginID() const { return m_CurrentLoginID.load(); }
    void setCurrentLoginID(quint32 id) { m_CurrentLoginID.store(id); }
    // Packs the login data again (with or without the local key) and writes
    // the registration row, inserting it (as the current login) when the
    // registration has none yet. False, the database unchanged, on failure.
    bool saveRegistrationData(bool profileChanged);
    // A device ID and either secure data or a password hash.
    bool isDeviceValid() const;
    // Sets the reason "Please login as user: %1." (external authentication
    // service) or "Already registered as user: %1." with the display name,
    // and answers false: callers hand that on as their own failure.
    bool loginRequired(CPhrase &reason) const;
    // The distributor code kept from the pre-login steps; empty before.
    // PENDING(RegServerCom): kept by the pre-login exchange; until then what was set
    QString getPreLoginDistCode() const;
    void setPreLoginDistCode(const QString &code);

    // The URL list of the named registration server, as text.
    QString getRegServerUrlList(const QString &regServerName) const;
    // The URL of the named server from the registration's server list,
    // settings applied; empty when the name is not listed.
    // PENDING(RegServerCom): server list; until then the DISTRIBUTOR file's registration server only
    CTransferUrl getRegServerUrlByName(const QString &name) const;

    // ---- Current registration
    // The ping address of the current registration server, settings applied.
    // PENDING(RegServerCom): the address of the stored registration server; until then the DISTRIBUTOR file's ping URL
    CTransferUrl getPingUrl() const;
    // Replaces the answer of getPingUrl; an empty text restores it.
    void setPingUrlForTesting(const QString &pingUrl);
    // The update-program and log-upload addresses of the current registration
    // server.
    // PENDING(RegServerCom): the addresses of the stored registration server; until then the DISTRIBUTOR file's update-program and log-upload URLs
    CTransferUrl getUpdateProgramUrl() const;
    CTransferUrl getLogUploadrUrl() const;
    // Replaces the answers of the two above; an empty text restores them.
    void setServiceUrlsForTesting(const QString &updateProgramUrl, const QString &logUploadUrl);
    // Makes the stored registration of the user name (or e-mail) the current
    // one when it is not already; `changed` (when given) tells whether it was
    // switched.
    bool selectUserName(const QString &userName, CPhrase &reason, bool *changed);

    // Returns the loaded login data to the pre-login state (registration id
    // 0, no user, no credentials; profile, counts and codes kept).
    // PENDING(RegServerCom): the pre-login server list and its received-list mark; the calls are counted
    void resetPreLoginRegData();
    int resetPreLoginRegDataCountForTesting() const { return m_ResetPreLoginCount.load(); }

    // ---- The registration's server list
    // PENDING(RegServerCom): the stored registration-server list; until then an empty list, and every call is recorded
    QByteArray packRegServerList();
    bool unpackRegServerList(const QByteArray &list, const QString &requiredServer, const QString &source,
        bool encrypted, bool required);
    bool readRegServerListFile();
    void removeRegServerListFile();
    // The server-list calls since the last take, each as "<operation> <argument>".
    QStringList takeRegServerListCallsForTesting();

    // Whether the device key has been sent to the named server; true for a
    // server the list does not hold. Setting it changes a listed server only.
    // PENDING(RegServerCom): the flags of the stored server list; until then the servers a test lists, and every set is recorded
    bool haveSentPublicKey(const QString &serverName) const;
    void setSentPublicKey(const QString &serverName, bool sent);
    // Lists a server (its key not yet sent); an empty name forgets them all.
    void setListedRegServerForTesting(const QString &serverName);

    // The last run check that every registration-server task shares: the
    // network state takes the registration server as reachable.
    static bool isRegServerReachable();

    // ---- Registration-server versions
    // PENDING(RegServerCom): kept with the registration-server list; until then in memory only
    // The protocol version (major, minor, patch) of a named registration
    // server; 0.0.0 when unknown.
    CVersionNumber getRegServerVersionByName(const QString &serverName) const;
    // Stores a server's version text "major.minor.patch".
    void setRegServerVersion(const QString &serverName, const QString &version);

signals:
    void doRegistrationChanged();
    void doProfileChanged();

protected:
    void setRegistrationID(quint32 id) { m_RegistrationID.store(id); }

public:
    // Called after the migration inserted its row and before it deletes
    // the old files (a test kills the process there).
    static void setMigrationHookForTesting(void (*hook)());

private:
    // No rows yet: the registration file of an older installation becomes
    // the first row, then the old files go.
    bool migrateRegistrationFile(CPhrase &reason);
    // Inserts the row and makes it the loaded registration and the current
    // login (logged on failure).
    bool insertCurrentRow(const QString &userName, const QString &email, CLoginData::CurrentFlags current,
        const QByteArray &packed, const QByteArray &list, const QByteArray &repoData);

private:
    std::atomic<quint32> m_CurrentLoginID {0};
    std::atomic<quint32> m_RegistrationID {0};
    std::atomic<int> m_ResetPreLoginCount {0};
    // Guarded by m_VersionMutex:
    mutable QMutex m_VersionMutex;
    QMap<QString, QString> m_RegServerVersions;
    QStringList m_RegServerListCalls;
    QString m_PingUrlForTesting;
    QString m_UpdateProgramUrlForTesting;
    QString m_LogUploadUrlForTesting;
    QString m_PreLoginDistCode;
    QMap<QString, bool> m_SentPublicKeys;
};
