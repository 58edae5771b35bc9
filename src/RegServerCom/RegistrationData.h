#pragma once

// The stored registration of this device: loaded at boot from the
// registration table, read by the start-up controller for its log lines.
// Part of the registration-server client (CRegServer derives from it).

#include <QMap>
#include <QString>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/LoginData.h"

class CPhrase;
class CTransferUrl;

// PENDING(RegServerCom): the registration table, the take-over of an older registration file and the login status report; no registration is ever found
class CRegistrationData : public CLoginData
{
public:
    CRegistrationData() = default;
    ~CRegistrationData() override;

    // Loads the current registration; false with the reason set when the
    // registration data cannot be stored.
    bool loadRegistrationData(CPhrase &reason);
    // The next loads fail as an unreadable registration table does, with
    // the phrase "Failed to read or decrypt registration information.".
    static void setLoadRegistrationDataFailsForTesting(bool fails);
    // The row ID of the current registration; 0 without one.
    quint32 getRegistrationID() const;
    void setRegistrationIDForTesting(quint32 id);
    // Packs the login data again (with or without the local key) and writes
    // the registration row.
    // PENDING(RegServerCom): packing and writing the registration row; succeeds without writing
    bool saveRegistrationData(bool force);
    static void setSaveRegistrationDataFailsForTesting(bool fails);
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
    // PENDING(RegServerCom): the registration table; until then nothing is switched and the name is only recorded
    bool selectUserName(const QString &userName, CPhrase &reason, bool *changed);
    QString lastSelectedUserNameForTesting() const;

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

private:
    // Guarded by m_VersionMutex:
    mutable QMutex m_VersionMutex;
    QMap<QString, QString> m_RegServerVersions;
    QString m_LastSelectedUserName;
    QString m_PingUrlForTesting;
    QString m_UpdateProgramUrlForTesting;
    QString m_LogUploadUrlForTesting;
    QString m_PreLoginDistCode;
};
