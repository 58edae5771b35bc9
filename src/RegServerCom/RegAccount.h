#pragma once

// CRegAccount: the registration-server and key work behind the account,
// profile, app-registration, local-encryption and Space-key functions of
// the local API, one call per API function. The JSON functions (src/api)
// read and check their parameters, make one call here and map the outcome
// to their replies; everything that talks to the registration server, the
// key store, the super PIN or the backup importer happens here.
//
//   registerApp: throttle --> "connect" --> [-2: e-mail look-up, once]
//                [-13: one switch of server] --> activation check
//   deregisterApp / verifyApp: temporary device record --> private key?
//                --> "remove" / "getinfo"
//
// Main thread (the server calls block it). The process-wide object is a
// plain instance of this class; a test installs a subclass that scripts the
// protected primitives (CScopedInstanceForTesting), so that the steps
// themselves run for real. Passwords, shadow keys, super PINs and recovery
// links never reach the log.
//
// Apps register without a web session and learn whether a password is
// right; after AppFreeFailures consecutive refusals of the user or the
// password for one user name, that name is answered "throttled" for
// AppLockMs without asking the server (times from CClock). A refusal counts
// whether the server sent it armoured or in plain (its "connect" is a
// credential check). registerApp holds the registration's turn
// (CRegExchangeTurn) for all its exchanges, and answers a transport failure
// with CRegResult::Busy when another exchange holds it.

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/ServerHostProbe.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Phrase.h"
#include "misc/RegResult.h"
#include "misc/UserProfile.h"

class CParcelList;
class CRegistrationData;
class QDomElement;

class CRegAccount
{
    Q_DISABLE_COPY(CRegAccount)

public:
    CRegAccount() = default;
    virtual ~CRegAccount() = default;

    static CRegAccount *instance();

    // Makes instance() return `account` while it lives, then puts the one
    // installed before back. For tests.
    class CScopedInstanceForTesting
    {
        Q_DISABLE_COPY(CScopedInstanceForTesting)

    public:
        explicit CScopedInstanceForTesting(CRegAccount *account);
        ~CScopedInstanceForTesting();

    private:
        CRegAccount *m_Previous;
    };

    // ---- Account and profile (RegAccount.cpp)
    // The registration server e-mails a temporary password to the user.
    CRegResult::Code requestResetPassword(const QString &userName, CPhrase &phrase);
    bool requestActivationEmail(CRegResult::Code &code);
    // The registered user's new e-mail address (0 at once for the current one).
    CRegResult::Code setAccountEmail(const QString &email, CPhrase &phrase);
    // An empty array removes the picture.
    bool setProfilePicture(const QByteArray &picture);
    bool saveProfile(const CUserProfile &profile);
    // The own picture; `modified` receives the modification time of its
    // file, null while there is no file.
    QByteArray ownProfilePicture(QDateTime *modified);

    // ---- App registration (RegAccount_Apps.cpp)
    static constexpr int AppFreeFailures = 5;
    static constexpr qint64 AppLockMs = 15 * 60 * 1000;

    struct AppRequest
    {
        QString app;
        QString uuid;
        QString userName;
        QString password;
        QString distributorCode;
    };

    enum AppOutcome {
        AO_Answered = 0, // the server answered; see registered and the flags
        AO_TransportFailure = 1, // code and phrase say why
        AO_Throttled = 2, // too many refusals of this user name
    };

    struct AppResult
    {
        AppOutcome outcome = AO_Answered;
        // The transport failure's code (never 0 then).
        CRegResult::Code code = CRegResult::Success;
        // The transport failure's phrase, or the message collected on the
        // way (the e-mail look-up's request to select a user).
        CPhrase phrase;
        bool registered = false;
        QString deviceId;
        QString shadowKey;
        bool badUser = false;
        bool badPassword = false;
        bool duplicateRegistration = false;
    };

    AppResult registerApp(const AppRequest &request);
    // "app~" and the password hash of the user name followed by the uuid.
    QString appDeviceName(const QString &app, const QString &userName, const QString &uuid);
    // The one user name registered under the e-mail address `name`; empty
    // for none, a failed look-up, or several (then `phrase` asks to select).
    QString findAltName(const QString &name, CPhrase &phrase);

    // A device an app registered: what it hands back to prove itself.
    struct AppDevice
    {
        QString userName; // only for texts
        QString deviceId; // decimal; anything else stands for 0
        QString shadowKey;
    };

    // The removal's result; NoDeviceKey when this agent's key store holds
    // no private key of the device (the server is then not asked, and
    // nothing was removed).
    CRegResult::Code deregisterApp(const AppDevice &device, CPhrase &phrase);

    struct AppVerification
    {
        enum Kind {
            AV_Answered = 0,
            AV_NoPrivateKey = 1,
            AV_Unparsable = 2, // code 0 with a description that is no XML
            AV_Failed = 3, // another code without description
        };
        Kind kind = AV_Answered;
        CRegResult::Code code = CRegResult::Success;
        CPhrase phrase;
        bool passwordOk = false;
        bool duplicateRegistration = false;
        bool registered = false;
    };
    AppVerification verifyApp(const AppDevice &device);

    // Forgets every refusal the throttle counted.
    void resetAppThrottleForTesting() { m_AppFailures.clear(); }
    // The bytes of the throttle's keys.
    qint64 appThrottleKeyBytesForTesting() const;

    // ---- Local encryption, recovery data and Space keys (RegAccount_Keys.cpp)
    // Encrypts or decrypts the installation with the pass phrase of the
    // session's login.
    bool setLocalEncryption(bool enable, CSuperPIN::Reason &reason, CRegResult::Code &code);
    // The super PIN and the recovery link, recorded as exported.
    void exportRecoveryData(QString &superPin, QString &recoveryUrl);

    enum KeyImport {
        KI_Imported = 0,
        KI_NotEnabled = 1, // the registration server offers no key repository
        KI_Failed = 2, // `errors` say why
    };
    // Restores the Spaces of the key repository's Space-key parcels
    // (statuses 1, 2 and 3), deleted ones included; `count` the Spaces
    // imported or present already.
    KeyImport importSpaceKeys(int &count, QStringList &errors);
    // Its two halves: the read of the parcels, which asks the registration
    // server (in the registration's line), and the import of what was
    // read, which asks none of it (main thread).
    KeyImport readSpaceKeys(CParcelList &parcels);
    KeyImport importReadSpaceKeys(const CParcelList &parcels, int &count, QStringList &errors);
    // The import of what was read for the main thread: the version pings
    // of the Spaces' new KM2 hosts are made first without waiting, then
    // the Spaces are made; `done` gets what importReadSpaceKeys returns,
    // from the event loop, whether a client still waits or not.
    using KeyImportDone = std::function<void(KeyImport outcome, int count, QStringList errors)>;
    void importReadSpaceKeysThen(const CParcelList &parcels, KeyImportDone done);

protected:
    // The services the steps call; a test overrides them.
    virtual CRegResult::Code sendTemporaryPasswordRequest(const QString &userName, CPhrase &phrase);
    virtual bool sendActivationEmail(CRegResult::Code &code);
    virtual CRegResult::Code sendNewEmail(const QString &email, CPhrase &phrase);
    virtual bool storeProfilePicture(const QByteArray &picture);
    virtual bool storeProfile(const CUserProfile &profile);
    virtual QByteArray loadOwnProfilePicture(QDateTime *modified);

    // What "connect" answered: a transport failure's code, or the reply's
    // elements.
    struct ConnectReply
    {
        CRegResult::Code code = CRegResult::Success;
        qint64 status = 0;
        QString deviceId;
        QString shadowKey;
        // The other server of status -13; may be empty.
        QString serverName;
    };
    struct ConnectRequest
    {
        QString userName;
        QString passwordHash;
        QString deviceName;
        QString distributorCode;
    };
    // "connect" to the named server; one it has no URL for is a transport
    // failure (-1018).
    virtual ConnectReply sendConnect(const QString &regServerName, const ConnectRequest &request);
    virtual QString passwordHash(const QString &password);
    // The registration server in use.
    virtual QString regServerName();
    virtual bool emailLoginAllowed();
    virtual bool isRegServerAccessAuthorized(const QString &name);
    // Asks whether the account of the device is activated.
    virtual CRegResult::Code checkActivated(CRegistrationData *record);
    virtual CRegResult::Code lookUpUsers(const QString &email, CPhrase &phrase, QStringList &names);
    virtual bool hasPrivateKey(const QString &keyId);
    virtual CRegResult::Code removeDevice(CRegistrationData *record);
    virtual QString getDeviceInfo(CRegistrationData *record, CRegResult::Code &code);

    virtual bool encryptLocalInstallation(bool enable, CSuperPIN::Reason &reason, CRegResult::Code &code);
    virtual QString superPinText();
    virtual QString superPinRecoveryUrl();
    virtual void markSuperPinExported();
    virtual bool readSpaceParcels(CParcelList &list, bool &notEnabled);
    virtual QList<QDomElement> spacesFromParcels(const CParcelList &list);
    // `probes`: the version pings made ahead for new Space hosts, or null.
    virtual bool importSpaces(
        const QList<QDomElement> &elements, int &count, QStringList &errors, const TServerHostProbes *probes);

private:
    // The temporary record of an app's device: never stored.
    void fillAppRecord(CRegistrationData &record, const AppDevice &device);
    // "<device ID>::<server name>" of the record.
    static QString appKeyId(const CRegistrationData &record);
    // A user name as the throttle keeps it: a digest of fixed size of the
    // lower-case name (a stranger chooses the name, up to a request body).
    static QByteArray appThrottleKey(const QString &userName);
    bool isAppThrottled(const QString &userName);
    void countAppAnswer(const QString &userName, bool refused);

    struct AppFailures
    {
        int count = 0;
        qint64 lastMs = 0;
        qint64 lockedUntilMs = 0;
    };
    // By appThrottleKey(); main thread.
    QHash<QByteArray, AppFailures> m_AppFailures;
};
