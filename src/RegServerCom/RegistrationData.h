#pragma once

// The stored registration of this device: one row of tbl_registration with
// the packed login data, loaded at boot (migrating the registration file of
// an older installation once), written by saveRegistrationData and switched
// by selectUserName. Part of the registration-server client (CRegServer
// derives from it). Its two signals reach the switchboard queued.

#include <atomic>

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QRecursiveMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServerData.h"
#include "misc/RegResult.h"

class CDBQuery;
class CIniFile;
class CPhrase;
class CTransferUrl;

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
    // ---- The user's own profile (RegistrationData_Profile.cpp)
    // Applies an edited profile (setProfile) and stores it with one
    // activity entry per changed field; true when nothing changed or all was
    // saved. A failure leaves the login data and the database as they were.
    bool saveProfileData(const CUserProfile &profile);
    // Stores a new own picture under a fresh global ID, or removes the
    // picture for an empty array; the old picture file goes only after the
    // change was saved, the new one when it was not.
    bool setProfilePicture(const QByteArray &picture);
    // The own picture (fetched when missing); empty when there is none. A
    // refused download clears the public data secret.
    QByteArray getProfilePicture();
    // The modification time of the own picture's file (UTC); null while
    // there is no such file.
    QDateTime getProfilePictureModified() const;

    // The distributor code and the server the last successful pre-login
    // settled on; empty before.
    QString getPreLoginDistCode() const;
    void setPreLoginDistCode(const QString &code);
    QString getPreLoginServerName() const;
    // Keeps a pre-login answer: the pre-login values, then the login data's
    // server, distributor and settings text, then the server list (saved as
    // the registration's list, or without a row as the pre-login list).
    void setPreLoginRegData(const QString &distributor, const QString &settings, const QByteArray &list,
        const QString &serverName, const QString &source);

    // ---- Service URLs of the server list. Each copies the record under the
    // list lock and selects outside it, scheme rule applied; a copy never
    // advances the stored counters, so repeated lookups give the same URL
    // until the list is loaded again.
    // Empty at once for a server the list does not hold.
    CTransferUrl getRegServerUrlByName(const QString &name) const;
    CTransferUrl getNotificationUrl(const QString &name) const;
    CTransferUrl getRedirectorUrl(const QString &name) const;
    // Of the registration's own server (getRegServerName).
    CTransferUrl getPingUrl() const;
    CTransferUrl getUpdateProgramUrl() const;
    CTransferUrl getLogUploadrUrl() const;
    // Replace the answers of the three above; an empty text restores them.
    void setPingUrlForTesting(const QString &pingUrl);
    void setServiceUrlsForTesting(const QString &updateProgramUrl, const QString &logUploadUrl);
    // Makes the stored registration of the user name (or e-mail) the current
    // one when it is not already; `changed` (when given) tells whether it was
    // switched.
    bool selectUserName(const QString &userName, CPhrase &reason, bool *changed);

    // Returns the loaded login data to the pre-login state (registration id
    // 0, no user, no credentials; profile, counts and codes kept) and loads
    // the pre-login server list.
    void resetPreLoginRegData();
    int resetPreLoginRegDataCountForTesting() const { return m_ResetPreLoginCount.load(); }
    // The packed list kept while the registration has no row.
    QByteArray getPreLoginRegServerList() const;

    // ---- The registration's server list (guarded by the recursive list
    // lock; records are copied out, never referenced)
    // Replaces the list by the groups of an ini text, always completed with
    // the distributor's server. Taken when every record is valid and the
    // required server (when named) is listed, or with `force`; true when
    // the list was replaced.
    bool loadRegServerListFromIniFile(CIniFile &file, const QString &name, bool force);
    // A copy of the named record; an empty record for an unlisted name.
    CRegServerData getRegServerByName(const QString &name) const;
    // 0.0.0 for an unlisted name.
    CVersionNumber getRegServerVersionByName(const QString &serverName) const;
    // The registration-service URLs joined with "|"; null when unlisted.
    QString getRegServerUrlList(const QString &regServerName) const;
    // Whether the device key has been sent to the named server; true for a
    // server the list does not hold. Setting it changes a listed server only
    // and saves nothing.
    bool haveSentPublicKey(const QString &serverName) const;
    void setSentPublicKey(const QString &serverName, bool sent);
    // Changes the own server's registration-service URL (a bare host, or a
    // "|" list); saves the list when it changed.
    void setRegServerUrl(const QString &url);
    // Stores the version text "major.minor.patch" of a listed server; saves
    // the list when it changed.
    void setRegServerVersion(const QString &serverName, const QString &version);

    // "[Reg Server List]" ini text of every record, encrypted with the
    // static master crypter.
    QByteArray packRegServerList();
    // Loads packed or received list bytes (see the callers' table in the
    // source); false, list unchanged and logged with `source`, for bytes
    // that do not decrypt, hold no "reg-server-url" or are refused.
    bool unpackRegServerList(const QByteArray &list, const QString &requiredServer, const QString &source,
        bool encrypted, bool required);
    // "reg-server-list.ini" of an older installation (the migration only).
    bool readRegServerListFile();
    void removeRegServerListFile();
    // Writes the packed list into the registration's row, or keeps it as the
    // pre-login list while there is no row. False (logged) when the row was
    // not written; the list in memory stays.
    bool saveRegServerList();
    // A list received from a server: refused unless the maker key's
    // signature verifies; then loaded (not forced), saved, and the
    // registration marked as having received one in this run.
    bool newRegServerList(const QByteArray &list, const QString &requiredServer, const QString &source);
    // Fetches the list text from the given server ("getRegServerList"):
    // the transport's code, -1001 for an empty reply or one that is no XML.
    CRegResult::Code getRegServerList(CRegServerData *server, QByteArray &list);
    // Whether the named server may be used: listed, or listed after the one
    // fetch of a list allowed per registration and run. *fetchFailed (when
    // given) tells that the fetch failed.
    bool isRegServerAccessAuthorized(const QString &name, bool *fetchFailed);

    // Lists a server with an empty record (its key not yet sent); an empty
    // name empties the list.
    void setListedRegServerForTesting(const QString &serverName);

    // The last run check that every registration-server task shares: the
    // network state takes the registration server as reachable.
    static bool isRegServerReachable();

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
    QString m_PingUrlForTesting;
    QString m_UpdateProgramUrlForTesting;
    QString m_LogUploadUrlForTesting;
    QString m_PreLoginDistCode;
    QString m_PreLoginServerName;
    // The registration-data lock; taken after no other lock of this object
    // is held, released around server exchanges and database writes.
    mutable QRecursiveMutex m_RegDataMutex;
    // Guarded by m_RegDataMutex:
    QMap<QString, CRegServerData> m_RegServerList;
    // Registration id -> a list was received from a server in this run.
    QMap<quint32, bool> m_ReceivedRegServerList;
    QByteArray m_PreLoginRegServerList;
};
