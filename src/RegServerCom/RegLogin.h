#pragma once

// CRegLogin: the registration and super-PIN work of a login through the local
// API, one call per API function. The JSON functions (src/api) read and
// check their parameters, make one call here, map the outcome to their
// error numbers and handle the web session; everything that talks to the
// registration server, the login data or the super PIN happens here.
//
//   login:  server login --> activation check --> login state check
//           --> super PIN package --> session pass phrase
//           --> [first local encryption: confirmation, encryption]
//   authenticate: token login --> profile --> super PIN package
//           --> session pass phrase
//
// Stateless apart from what the services it calls keep. Main thread (the
// server calls block it). The process-wide object is a plain instance of
// this class; a test installs a subclass that scripts the primitives below
// (CScopedInstanceForTesting), so that the steps themselves run for real.
// Passwords, PINs, tokens and secrets never reach the log.

#include <QString>

#include "RegServerCom/RegServer.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Phrase.h"
#include "misc/RegResult.h"
#include "misc/UserProfile.h"

class CRegLogin
{
    Q_DISABLE_COPY(CRegLogin)

public:
    // The step that stopped a login.
    enum Failure {
        LF_None = 0,
        LF_ServerLogin = 1, // the registration server refused the login
        LF_NotActivated = 2, // the activation check answered -1000
        LF_ActivationCheck = 3, // another activation-check failure
        LF_UserDisabled = 4,
        LF_LoginRefused = 5, // a login is still required, or the device was wiped out
        LF_ConfirmationRequired = 6, // first local encryption waits for the user's agreement
        LF_LocalEncryption = 7, // the first local encryption failed
        LF_Authentication = 8, // the external authentication was refused
        LF_Credentials = 9, // the server refused what was typed: password, PIN or temporary password
    };

    struct Result
    {
        Failure failure = LF_None;
        // Never 0 for a failure.
        CRegResult::Code code = CRegResult::Success;
        CPhrase phrase;
        // Where the external login page sends the user next; may be empty.
        QString redirectUrl;

        bool ok() const { return failure == LF_None; }
    };

    struct Credentials
    {
        QString userName;
        QString password;
        QString pin;
        // Empty for an ordinary login.
        QString temporaryPassword;
        // The first local encryption waits for an explicit agreement.
        bool requireSuperPinConfirm = false;
    };

    struct ExternalCredentials
    {
        QString regServer;
        QString distCode;
        QString authToken;
        QString authCookie;
        // Plays the part of the password.
        QString userSecret;
        QString altUserSecret;
        CUserProfile profile;
    };

    CRegLogin() = default;
    virtual ~CRegLogin() = default;

    static CRegLogin *instance();

    // Makes instance() return `login` while it lives, then puts the one
    // installed before back. For tests.
    class CScopedInstanceForTesting
    {
        Q_DISABLE_COPY(CScopedInstanceForTesting)

    public:
        explicit CScopedInstanceForTesting(CRegLogin *login);
        ~CScopedInstanceForTesting();

    private:
        CRegLogin *m_Previous;
    };

    // The server login of the credentials through the session pass phrase
    // and, when due, the first local encryption.
    Result login(const Credentials &credentials);
    // The same login where this device decides it without the server and
    // without the turn (the loaded registration's user and the password
    // stored for it, nothing due that needs the server): true with its
    // result; false, nothing changed, when login() must decide.
    bool loginLocally(const Credentials &credentials, Result &result);
    // The login through an external authentication service's token; the
    // profile is stored on the way (a failure there is logged only).
    Result authenticate(const ExternalCredentials &credentials);
    // A super PIN protects the account: super-PIN status 1 or 3; while the
    // status is undetermined and `askServer`, the registration server's
    // answer -30 to the pre-login test of the registered user.
    bool isSuperPinActive(bool askServer);
    // The super-PIN status is known here: isSuperPinActive() needs no
    // server.
    bool isSuperPinStateKnown();
    // The registration status; while the account is not activated and
    // `askServer`, the server is asked once more (its answer only changes
    // the status).
    CRegServer::Status currentStatus(bool askServer = true);
    bool isLoginRequired();
    // The logged-in user's password change.
    CRegResult::Code changePassword(
        const QString &oldPassword, const QString &newPassword, CPhrase &phrase);

protected:
    // The services the steps call; a test overrides them.
    virtual CRegResult::Code serverLogin(const Credentials &credentials, QString &redirectUrl, CPhrase &phrase);
    virtual bool localLogin(const Credentials &credentials, CRegResult::Code &code);
    virtual CRegResult::Code checkIfRegistrationActivated(
        CPhrase &phrase, quint64 &capability, QString &package);
    virtual CRegServer::Status registrationStatus();
    virtual bool loginRequired();
    virtual bool userDisabled();
    virtual bool deviceWipedOut();
    // The setting allow-local-encryption on a web-portal agent whose login
    // data has no secure part yet.
    virtual bool firstLocalEncryptionDue();
    virtual CSuperPIN::EncryptionStatus superPinStatus();
    virtual CSuperPIN::EncryptionStatus initServerSuperPackage(QString &password,
        CSuperPIN::Reason &reason, CRegResult::Code &code, quint64 capability, const QString &package);
    virtual void setTempPassPhrase(const QString &password);
    virtual bool encryptLocalInstallation(
        const QString &password, CSuperPIN::Reason &reason, CRegResult::Code &code);
    virtual CRegResult::Code handleSuperPinError(
        CSuperPIN::Reason reason, CRegResult::Code code, CPhrase &phrase);
    virtual CRegResult::Code testForSuperPin();
    virtual CRegResult::Code serverAuthenticate(
        const ExternalCredentials &credentials, QString &redirectUrl, CPhrase &phrase);
    virtual bool saveProfileData(const CUserProfile &profile);
    virtual CRegResult::Code sendChangePassword(
        const QString &oldPassword, const QString &newPassword, CPhrase &phrase);

private:
    // login() after the password was accepted.
    void completeLogin(const Credentials &credentials, Result &result);
    // Opens the account's super-PIN package and keeps the pass phrase for
    // the session; `password` becomes the super PIN key's text when one is
    // active.
    void bringUpSuperPin(QString &password, quint64 capability, const QString &package);
};
