#pragma once

// The login data of the current registration: the identity the registration
// server gave this device and user and what the server said about them. Read
// by the global-ID generator, the task gates and the settings store.

#include <atomic>
#include <memory>

#include <QMutex>
#include <QString>
#include <QtGlobal>

#include "core/UserProfile.h"

class CPhrase;

// The getters read a snapshot and take no lock, so that they may be called
// under any other lock (the Space and database locks among them); the
// setters make a new snapshot one at a time.
// PENDING(RegServerCom): stored login data; only the device ID, the wipe-out/disabled flags, the
// distributor code, the inbox-user flag, the user and server names, the password hash, the
// external cookie and the secret-changed mark
class CLoginData
{
public:
    // Bits of the Current column of a registration row.
    enum CurrentFlags {
        CurrentLogin = 1,
        AuthServiceLogin = 2, // the login went through the external authentication service
        WipeOutPending = 4,
    };

    CLoginData() = default;
    virtual ~CLoginData();

    // The device's ID at the registration server; 0 while it has none.
    quint64 getRegServerDeviceID() const { return m_RegServerDeviceID.load(); }
    void setRegServerDeviceID(unsigned long long id) { m_RegServerDeviceID.store(id); }
    // The user's ID at the registration server; 0 while unknown.
    // PENDING(RegServerCom): read from the stored login data; until then what was set
    quint64 getRegServerUserID() const { return m_RegServerUserID.load(); }
    void setRegServerUserID(unsigned long long id) { m_RegServerUserID.store(id); }

    // The registration server ordered this device wiped out / reported the
    // user as disabled. The task gates read them from any thread.
    bool isDeviceWipedOut() const { return m_DeviceWipedOut.load(); }
    void setDeviceWipedOut(bool wipedOut) { m_DeviceWipedOut.store(wipedOut); }
    bool isUserDisabled() const { return m_UserDisabled.load(); }
    void setUserDisabled(bool disabled) { m_UserDisabled.store(disabled); }

    // The distributor code of the current registration, or the settings
    // store's (from the DISTRIBUTOR file) when the registration has none.
    QString getDistributor() const;
    void setDistributor(const QString &code);
    // The registration server's name, or the settings store's (from the
    // DISTRIBUTOR file) when the registration has none.
    QString getRegServerName() const;
    void setRegServerName(const QString &name);

    // The logged-in user is the configured inbox user and not the master user.
    bool iAmInboxUser() const { return m_InboxUser.load(); }
    void setInboxUser(bool inboxUser) { m_InboxUser.store(inboxUser); }

    // The registered user name.
    QString getRegUserName() const;
    // The name shown for the registered user.
    // PENDING(RegServerCom): built from the profile's name fields when asked for or set up so; the login name only
    QString getDisplayName(bool fullName) const;
    void setRegUserName(const QString &name);
    // The registered user's e-mail.
    // PENDING(RegServerCom): read from the stored login data; until then what was set
    QString getRegEmail() const;
    void setRegEmail(const QString &email);
    // The user's public secret, handed to the other members with the join.
    // PENDING(RegServerCom): read from the secure part of the login data; until then what was set
    QString getUserPublicSecret() const;
    void setUserPublicSecret(const QString &secret);

    // The account password hash sent with authorised requests. Without a
    // phrase any text is taken; with one a super-PIN hash is refused (logged,
    // the phrase set) and false returned.
    QString getLocalUserPasswordMD5() const;
    bool setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase);

    // The cookie of an external login; empty for none.
    QString getExternalCookie() const;
    void setExternalCookie(const QString &cookie);

    // ---- The user's own profile
    // PENDING(RegServerCom): read from the stored login data; until then what a test set
    CUserProfile getUserProfile() const;
    QString getFullName() const { return getUserProfile().m_Name; }
    QString getProfileEmail() const { return getUserProfile().m_Email; }
    QString getPhone() const { return getUserProfile().m_Phone; }
    QString getMobile() const { return getUserProfile().m_Mobile; }
    QString getProfilePicureID() const;
    void setUserProfileForTesting(const CUserProfile &profile, const QString &pictureID);

    // The user secret changed and must be published again.
    bool isSecretChanged() const { return m_SecretChanged.load(); }
    void setSecretChanged(bool changed) { m_SecretChanged.store(changed); }

    // Decodes the secrets of the login data with the local key now loaded.
    // PENDING(RegServerCom): the secure part of the login data; nothing to decode yet
    bool unpackSecureData();
    static void setUnpackSecureDataFailsForTesting(bool fails);

    // How often the calling thread has taken the setters' mutex (tests).
    static int mutexLocksOnThisThreadForTesting();

private:
    struct Values {
        QString m_Distributor;
        QString m_RegServerName;
        QString m_RegUserName;
        QString m_RegEmail;
        QString m_UserPublicSecret;
        QString m_LocalUserPasswordMD5;
        QString m_ExternalCookie;
        CUserProfile m_UserProfile;
        QString m_ProfilePictureID;
    };
    // The current snapshot, read and replaced atomically; never null.
    std::shared_ptr<const Values> values() const;
    // Copies the snapshot, lets `change` alter the copy and publishes it.
    template<class Change>
    void update(Change change);

    // Serialises the setters only.
    QMutex m_Mutex;
    std::shared_ptr<const Values> m_Values {std::make_shared<const Values>()};

    std::atomic<bool> m_SecretChanged {false};

    std::atomic<bool> m_InboxUser {false};
    std::atomic<quint64> m_RegServerDeviceID {0};
    std::atomic<quint64> m_RegServerUserID {0};
    std::atomic<bool> m_DeviceWipedOut {false};
    std::atomic<bool> m_UserDisabled {false};
};
