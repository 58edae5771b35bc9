#pragma once

// The login data of the current registration: the identity the registration
// server gave this device and user, the credentials and secrets of the
// account, what the server said about them and the user's own profile. Read
// by the request builders, the global-ID generator, the task gates, the
// address book and the settings store.
//
// The login data carries every credential of the account (password hash,
// shadow key, authentication code, secrets): none of them is ever logged.

#include <mutex>

#include <QByteArray>
#include <QMutex>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>
#include <QtGlobal>

#include "core/UserProfile.h"
#include "cryptography/KeyAES.h"

class CPhrase;

// Every member of the login data, in record order. Implicitly shared: a
// reader holds a copy of the pointer and reads a record that no writer
// changes; a setter detaches its own copy first.
class CLoginDataRecord : public QSharedData
{
public:
    bool m_DefaultToLogin = true;
    bool m_AccountActive = false;
    bool m_PasswordWrong = false;
    bool m_LoginExpired = false;
    bool m_UserDisabled = false;
    bool m_DeviceWipedOut = false;
    bool m_UseAuthService = false;
    QString m_Distributor;
    QString m_RegServerName;
    quint64 m_RegServerUserID = 0;
    quint64 m_RegServerDeviceID = 0;
    QString m_RegUserName;
    QString m_RegEmail;
    QString m_NewRegEmail;
    QString m_PreLoginSettings;
    CKeyAES m_SecureData;
    QString m_LocalUserPasswordMD5;
    CKeyAES m_UserSharedSecret;
    CKeyAES m_AltUserSecret;
    quint64 m_UserPublicKeyID = 0;
    QString m_UserKeyGlobalID;
    bool m_SecretChanged = false;
    QString m_AuthenticationCode;
    QString m_ShadowKey;
    QString m_ClientSettings;
    QString m_DistributorsAllowed;
    QString m_ExtCookie;
    QString m_RegSession;
    quint64 m_PrivModCount = 0;
    QString m_ServerLanguage;
    quint64 m_PubModCount = 0;
    QString m_PubDataSecret;
    QString m_Initials;
    QString m_ProfilePictureID;
    QString m_FullName;
    QString m_Phone;
    QString m_Mobile;
    qint32 m_DataChanged = 0;
    QString m_ProfileEmail;
    QString m_ProfileNotes;
};

// The getters take no lock but the small one that guards the copy of the
// record pointer, so that they may be called under any other lock (the
// Space and database locks among them); the setters are serialised by the
// login-data mutex and publish a new record.
// PENDING(RegServerCom): stored login data; the stored form, its transactions and the real setters
class CLoginData
{
public:
    // Bits of the Current column of a registration row.
    enum CurrentFlags {
        CurrentLogin = 1,
        AuthServiceLogin = 2, // the login went through the external authentication service
        WipeOutPending = 4,
    };

    // The profile fields changed locally and not yet sent to the server.
    enum Changed {
        CH_ProfilePictureID = 1,
        CH_Initials = 2,
        CH_FullName = 4,
        CH_ProfileEmail = 8,
        CH_Phone = 16,
        CH_Mobile = 32,
    };
    // The longest value each profile field keeps, in characters.
    static constexpr int MaxProfilePictureIDLength = 100;
    static constexpr int MaxInitialsLength = 20;
    static constexpr int MaxFullNameLength = 200;
    static constexpr int MaxProfileEmailLength = 200;
    static constexpr int MaxPhoneLength = 100;
    static constexpr int MaxMobileLength = 100;

    CLoginData();
    // A copy starts with the same record.
    CLoginData(const CLoginData &other);
    CLoginData &operator=(const CLoginData &other);
    virtual ~CLoginData();

    // Whether the start-up controller has loaded the registration data; the
    // login data alone never has.
    virtual bool isRegistrationBooted() const;

    // ---- Flags
    bool isDefaultToLogin() const { return record()->m_DefaultToLogin; }
    bool isAccountActive() const { return record()->m_AccountActive; }
    bool isPasswordWrong() const { return record()->m_PasswordWrong; }
    bool isLoginExpired() const { return record()->m_LoginExpired; }
    // The registration server reported the user as disabled / ordered this
    // device wiped out. The task gates read them from any thread.
    bool isUserDisabled() const { return record()->m_UserDisabled; }
    bool isDeviceWipedOut() const { return record()->m_DeviceWipedOut; }
    // The user logs in through an external authentication service.
    bool isUseAuthService() const { return record()->m_UseAuthService; }

    // ---- Identity
    // The distributor code of the registration, or the configured one (the
    // DISTRIBUTOR file's) when the registration has none.
    QString getDistributor() const;
    // The registration's own distributor code, without that fallback.
    QString getRegDistributor() const { return record()->m_Distributor; }
    // The registration server's name, or the configured one when the
    // registration has none.
    QString getRegServerName() const;
    // The key ID of the registration's own server, "regserver::<name>";
    // empty without a stored name.
    QString getRegServerHvpgID() const;
    // The user's and the device's IDs at the registration server; 0 while
    // unknown.
    quint64 getRegServerUserID() const { return record()->m_RegServerUserID; }
    quint64 getRegServerDeviceID() const { return record()->m_RegServerDeviceID; }
    // The registered user name.
    QString getRegUserName() const { return record()->m_RegUserName; }
    // The pending new e-mail while an address change waits for its
    // confirmation, else the confirmed one; `confirmedEmail` (when given)
    // receives the confirmed one. Both from one record.
    QString getRegEmail(QString *confirmedEmail = nullptr) const;
    // The e-mail for a reserved generated user name with an e-mail, else the
    // user name.
    QString getLoginName() const;
    // The full name when asked for (or the setting display-full-name is on)
    // and there is one; otherwise the login name.
    QString getDisplayName(bool useFullName) const;
    QString getPreLoginSettings() const { return record()->m_PreLoginSettings; }
    QString getDistributorsAllowed() const { return record()->m_DistributorsAllowed; }
    QString getServerlanguge() const { return record()->m_ServerLanguage; }

    // ---- Credentials and secrets (never logged)
    // The length in bytes of the secure data; 0 without.
    int getSecureDataLen() const { return record()->m_SecureData.getSize(); }
    // The account password hash sent with authorised requests.
    QString getLocalUserPasswordMD5() const { return record()->m_LocalUserPasswordMD5; }
    // Copies of the user's secret keys.
    CKeyAES getUserSharedSecret() const { return record()->m_UserSharedSecret; }
    CKeyAES getAltUserSecret() const { return record()->m_AltUserSecret; }
    quint64 getUserPublicKeyID() const { return record()->m_UserPublicKeyID; }
    // The global ID of the user's key in the key repository, as text.
    QString getUserKeyGlobalID() const { return record()->m_UserKeyGlobalID; }
    // The user secret changed and must be published again.
    bool isSecretChanged() const { return record()->m_SecretChanged; }
    QString getAuthenticationCode() const { return record()->m_AuthenticationCode; }
    QString getShadowKey() const { return record()->m_ShadowKey; }
    // The cookie of an external login; empty for none.
    QString getExternalCookie() const { return record()->m_ExtCookie; }
    quint64 getPrivModCount() const { return record()->m_PrivModCount; }
    quint64 getPubModCount() const { return record()->m_PubModCount; }
    QString getPubDataSecret() const { return record()->m_PubDataSecret; }
    // "<private modification count>:<user ID>:<public data secret>", handed
    // to the other members with the join.
    QString getUserPublicSecret() const;

    // ---- The user's own profile
    QString getInitials() const { return record()->m_Initials; }
    QString getProfilePicureID() const { return record()->m_ProfilePictureID; }
    QString getFullName() const { return record()->m_FullName; }
    QString getPhone() const { return record()->m_Phone; }
    QString getMobile() const { return record()->m_Mobile; }
    // The profile e-mail, else the registration e-mail.
    QString getProfileEmail() const;
    // The profile's name, e-mail, phone, mobile and notes as they are stored.
    CUserProfile getUserProfile() const;
    qint32 getDataChanged() const { return record()->m_DataChanged; }
    // Every bit of `changed` is set.
    bool isChanged(int changed) const { return (record()->m_DataChanged & changed) == changed; }

    // ---- Master and inbox user
    // The settings master-user / inbox-user name this registration's user.
    bool isMasterUser() const;
    bool isInboxUser() const;
    bool iAmMasterUser() const { return isMasterUser(); }
    // An inbox user that is also the master user is no inbox user.
    bool iAmInboxUser() const { return isInboxUser() && !isMasterUser(); }

    // ---- Setters of the stand-in
    // PENDING(RegServerCom): stored login data
    void setRegServerDeviceID(unsigned long long id);
    void setRegServerUserID(unsigned long long id);
    void setDeviceWipedOut(bool wipedOut);
    void setUserDisabled(bool disabled);
    void setDistributor(const QString &code);
    void setRegServerName(const QString &name);
    void setRegUserName(const QString &name);
    void setRegEmail(const QString &email);
    // Without a phrase any text is taken; with one a super-PIN hash is
    // refused (logged, the phrase set) and false returned.
    bool setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase);
    void setExternalCookie(const QString &cookie);
    void setSecretChanged(bool changed);
    void setUserProfileForTesting(const CUserProfile &profile, const QString &pictureID);
    void setPrivModCountForTesting(quint64 count);
    void setPubDataSecretForTesting(const QString &secret);
    // Every other member a test needs, the record filled as it likes.
    void setRecordForTesting(const CLoginDataRecord &record);

    // Decodes the secrets of the login data with the local key now loaded.
    // PENDING(RegServerCom): the secure part of the login data; nothing to decode yet
    bool unpackSecureData();
    static void setUnpackSecureDataFailsForTesting(bool fails);

    // How often the calling thread has taken the setters' mutex (tests).
    static int mutexLocksOnThisThreadForTesting();

protected:
    // The current record; never null. Const, so that reading never detaches.
    const QSharedDataPointer<CLoginDataRecord> record() const;

private:
    // Copies the record, lets `change` alter the copy and publishes it.
    template<class Change>
    void update(Change change);

    // Serialises the setters.
    QMutex m_Mutex;
    // Guards m_Record only, for the moment of a copy.
    mutable std::mutex m_RecordMutex;
    QSharedDataPointer<CLoginDataRecord> m_Record;
};
