#pragma once

// The login data of the current registration: the identity the registration
// server gave this device and user, the credentials and secrets of the
// account, what the server said about them and the user's own profile. Read
// by the request builders, the global-ID generator, the task gates, the
// address book and the settings store.
//
// The login data carries every credential of the account (password hash,
// shadow key, authentication code, secrets): none of them is ever logged.

#include <QByteArray>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>
#include <QtGlobal>

#include "RegServerCom/TransactionData.h"
#include "cryptography/KeyAES.h"
#include "db/LoginDataEnums.h"
#include "misc/UserProfile.h"

class CPath;
class CPhrase;
class CPublicUserData;

// Every member of the login data, in record order. Implicitly shared: a
// reader holds a copy of the pointer and reads a block that no writer
// changes; a setter detaches its own copy first, so a saved block of an
// open transaction keeps its state.
class CLoginSharedData : public QSharedData
{
public:
    bool m_DefaultToLogin = true;
    bool m_AccountActive = false;
    bool m_PasswordWrong = false;
    bool m_LoginExpired = false;
    bool m_UserDisabled = false;
    bool m_DeviceWipedOut = false;
    bool m_UseAuthService = false;
    qint32 m_LoginReq = 0;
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

// The login data of one registration, with its transactions (see
// CTransactionData): every setter takes the login-data lock (recursive, so
// a setter inside the own transaction passes); the getters take none and
// read one snapshot of the current block, so they may be called under any
// other lock (the Space and database locks among them).
//
// Lock order: the login-data lock comes before the process-wide database
// lock and before the super-PIN service's mutex; code that holds either of
// those never begins a login-data transaction or calls a setter.
class CLoginData : public CTransactionData<CLoginSharedData>, public CLoginDataEnums
{
public:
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
    // The server language and the public data secret keep this much.
    static constexpr int MaxServerLanguageLength = 20;
    static constexpr int MaxPubDataSecretLength = 100;

    CLoginData();
    // A copy starts with the same block and no transaction.
    CLoginData(const CLoginData &other);
    CLoginData &operator=(const CLoginData &other);
    ~CLoginData() override;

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
    qint32 getLoginReq() const { return record()->m_LoginReq; }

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
    // receives the confirmed one. Both from one block.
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
    QString getClientSettings() const { return record()->m_ClientSettings; }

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
    // The registration's session ID; made (a new global ID) on first use.
    QString getRegistrationSession();

    // ---- The user's own profile
    QString getInitials() const { return record()->m_Initials; }
    QString getProfilePicureID() const { return record()->m_ProfilePictureID; }
    QString getFullName() const { return record()->m_FullName; }
    QString getPhone() const { return record()->m_Phone; }
    QString getMobile() const { return record()->m_Mobile; }
    QString getProfileNotes() const { return record()->m_ProfileNotes; }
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

    // ---- Setters: plain assignments
    void setDefaultToLogin(bool value);
    void setAccountActive(bool value);
    void setLoginExpired(bool value);
    void setUserDisabled(bool disabled);
    void setDeviceWipedOut(bool wipedOut);
    void setUseAuthService(bool value);
    void setRegServerUserID(quint64 id);
    void setRegServerDeviceID(quint64 id);
    void setPrivModCount(quint64 count);
    void setPubModCount(quint64 count);
    void incPubModCount();
    void setExternalCookie(const QString &cookie);
    void setRegServerName(const QString &name);
    void setRegUserName(const QString &name);
    void setAuthenticationCode(const QString &code);
    void setShadowKey(const QString &key);
    void setDistributorsAllowed(const QString &codes);
    void setPreLoginSettings(const QString &settings);
    void setSecretChanged(bool changed);
    // Assigns only a different value.
    void setDistributor(const QString &code);

    // ---- Setters with a rule
    // A null text keeps the shadow key; any other text (an empty one too)
    // replaces it.
    void setPasswordWrong(bool wrong, const QString &shadowKey);
    // Sets the registration e-mail and drops a pending new one.
    void setRegEmail(const QString &email);
    // True when the pending new e-mail changed.
    bool setNewUserEmail(const QString &email);
    // Without a phrase any text is taken; with one a super-PIN hash is
    // refused (logged, the phrase set) and false returned.
    bool setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase);
    // `changed` is set (never cleared) when a stored non-zero id is replaced
    // by another non-zero one.
    void setUserPublicKeyID(quint64 id, bool &changed);
    // The same with non-empty texts.
    void setUserKeyGlobalID(const QString &id, bool &changed);
    // 20 characters, line breaks as blanks; also written to the setting
    // language when that differs.
    void setServerLanguage(QString language);
    // 100 characters, line breaks as blanks.
    void setPubDataSecret(QString secret);
    // Replacing a non-empty secret marks the secret changed; while it is
    // marked, the key-repository work is asked for (after the lock is
    // released).
    void setUserSharedSecret(const CKeyAES &secret);
    // Clears with an empty key; otherwise stored only while no distinct
    // alternative secret is kept, then the key-repository work is asked for.
    void setAltUserSecret(const CKeyAES &secret);

    // ---- Profile parts
    // Cuts the value to the part's length, line breaks as blanks; a server
    // value clears the part's changed bit, a local change of the value sets
    // it and asks for the profile upload. An unknown part asserts.
    void setChanged(Changed part, QString value, bool fromServer);
    // The parts the server sent that differ and have no local change
    // pending, taken through setChanged; the bits of those parts.
    int updatePublicUserData(const CPublicUserData &data, bool fromServer);
    // `fromServer`: the value is the one the registration server holds
    // (the part's bit is cleared); otherwise a local edit, uploaded later.
    void setProfilePictureID(const QString &value, bool fromServer)
    {
        setChanged(CH_ProfilePictureID, value, fromServer);
    }
    void setInitials(const QString &value, bool fromServer)
    {
        setChanged(CH_Initials, value, fromServer);
    }
    void setFullName(const QString &value, bool fromServer)
    {
        setChanged(CH_FullName, value, fromServer);
    }
    void setProfileEmail(const QString &value, bool fromServer)
    {
        setChanged(CH_ProfileEmail, value, fromServer);
    }
    void setPhone(const QString &value, bool fromServer)
    {
        setChanged(CH_Phone, value, fromServer);
    }
    void setMobile(const QString &value, bool fromServer)
    {
        setChanged(CH_Mobile, value, fromServer);
    }
    // A profile the user edited: each non-empty field replaces the stored
    // one. Name, phone and mobile as local edits; the e-mail (200
    // characters, line breaks as blanks) without a changed bit, since it is
    // never uploaded from here; the notes cut to 2000 characters with their
    // line breaks kept.
    void setProfile(const CUserProfile &profile);
    static constexpr int MaxProfileNotesLength = 2000;

    // ---- Client settings
    // Stores a changed text; applies it when the registration is booted.
    void setClientSettings(const QString &settings);
    // Applies the stored client settings (values outside any group) as
    // settings of the registration server's origin; stored lines that would
    // weaken transport security are removed first.
    void setRegistrationSettings();
    // The settings text without the lines of transport security settings
    // (CSetting::isTransportSecurity), one warning naming each dropped key.
    static QString withoutTransportSettings(const QString &settings);

    // ---- Stored form
    // The packed login data (an XML document under the static master
    // crypter); null on failure.
    QByteArray packLoginData();
    // Fills the block from packed login data; false with the phrase set.
    bool unpackLoginData(const QByteArray &data, CPhrase &phrase);
    // Decodes the secrets of the secure data with the local key when that
    // is possible now (encryption on and unlocked, no plain secrets).
    bool unpackSecureData();
    // One registration file of an older installation (a data-stream byte
    // array of packed login data).
    bool readFile(const CPath &path, CPhrase &phrase);
    // The registration file of the home folder, else its "-tmp" copy;
    // true without either.
    bool readRegistrationFile(CPhrase &phrase);
    // Deletes the registration file ("-tmp" copy left alone).
    void removeRegistrationFile();
    // "registration.kavrimond" in the home folder.
    static CPath registrationFilePath();

    // Every other member a test needs, the block filled as it likes.
    void setRecordForTesting(const CLoginSharedData &record);
    // How often the calling thread has taken the setters' lock (tests).
    static int mutexLocksOnThisThreadForTesting();

protected:
    // The current block; never null. Const, so that reading never detaches.
    const QSharedDataPointer<CLoginSharedData> record() const { return snapshot(); }

    // Takes the login-data lock for a setter, counted for the tests.
    class CSetterLock
    {
    public:
        explicit CSetterLock(const CLoginData *data);
        ~CSetterLock();

    private:
        Q_DISABLE_COPY(CSetterLock)
        QRecursiveMutex *m_Lock;
    };

    // Under the login-data lock: lets `change` alter the own block.
    template<class Change>
    void update(Change change)
    {
        CSetterLock locker(this);
        writeBlock(change);
    }
};
