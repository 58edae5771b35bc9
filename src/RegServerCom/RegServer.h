#pragma once

// The process-wide registration-server client, whose login data is the
// logged-in registration. Created on first use; null after its destruction
// at exit.

#include <atomic>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegistrationData.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "cryptography/SuperPIN.h"
#include "db/RightMap.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "misc/RegResult.h"

class CInvitation;
class CPublicUserData;
class CPath;
class CPhrase;
class CXMLReader;
class CSpace;
class QDomDocument;

class CRegServerMessage;
class CInvitationMessage;
class CInviteeEmailLookup;
class CInvitationSenderTask;
class CInviteUserLookupTask;
class CRebalanceTask;
class CRegRepoTask;
class CRegServerPollerTask;
class CSendMessageTask;
class CSetUserInfoTask;
class CWipeOutTask;

// The one process-wide registration service: the account and device data of
// the current registration (CRegistrationData), the key repository
// (CRegRepository), the received invitations, the invitee lookups and the
// eight background tasks that talk to the registration server. It derives
// the registration status from the login data; the status decides whether
// the user must log in, which tasks may run and when the start-up controller
// boots the Spaces.
//
// Reached through CKernel::sRegServer(); created on first use, destroyed at
// exit. The JSON API ("MAIN") calls the login and account operations, the
// owned tasks call the runnable rules, scheduling requests and set-and-save
// operations from the task threads. Locks of this object (invitation,
// request, lookup) are non-recursive; the login data has its own lock and
// transactions.
class CRegServer : public CRegistrationData, public CRegRepository
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegServer)

public:
    // The state of the registration.
    enum Status {
        StatusNoValidDevice = 0,
        StatusAccountNotActive = 1,
        StatusLoginExpired = 2, // password wrong or login expired
        StatusUserDisabled = 3,
        StatusDeviceWipedOut = 4,
        StatusLoggedIn = 5, // nothing pending
        StatusEncryptionPending = 6, // the super PIN reports encryption status 1
        StatusOnceOffLogin = 7,
    };

    // Pages of the registration service's web site behind the redirector.
    enum GotoUrl {
        GU_Forum = 1,
        GU_Tutorials = 2,
        GU_FAQ = 3,
        GU_Login = 5,
        GU_UserInviteUser = 6,
        GU_Register = 8,
        GU_LostPassword = 9,
        GU_ChangeEmail = 10,
        GU_Download = 11,
        GU_ProviderInfo = 12,
        GU_Help = 13,
        GU_Privacy = 14,
        GU_Recovery = 15,
    };

    // The kind of credential entered at login.
    enum PasswordType {
        PT_Password = 0,
        PT_TemporaryPassword = 1,
        PT_SuperPin = 2, // nine groups of six letters or digits
        PT_RecoveryCode = 3,
    };

    static CRegServer *instance();
    static bool exists();
    static bool isDestroyed();

    // ---- Password rules and server results (RegServer_PasswordRules.cpp).
    // Keep no state; any thread. A false result leaves the reason set.
    // The user-name rule of the setting reg-name-complexity.
    static bool isRegNameAllowed(const QString &name, CPhrase &reason);
    // Pings the registration server of the user's registration; a reachable
    // server sets the ping-done flag that the pre-login consults. Blocks.
    bool checkConnectionToRegServer(const QString &userName);
    bool isPingDone() const { return m_PingDone.load(); }
    // The raw SHA-256 of the UTF-8 password followed by the hash salt.
    static QByteArray getSHA256Hash(const QString &password);
    // The local check of an HTTP API login: the login or user name (any
    // case), then the stored password hash, compared in constant time.
    bool checkLoginNameAndPassword(const QString &name, const QString &password) const;
    // Examines the temporary password when there is one, else the password.
    static PasswordType getPasswordType(const QString &password, const QString &temporaryPassword);
    // The user phrase of a result code; `text` is the argument of the
    // phrases that name a user, an address or a code.
    static CPhrase translateServerStatus(CRegResult::Code code, const QString &text, PasswordType type);
    // The result of a registration-server reply: its exception, else its
    // status (a positive status is success), -1001 without one.
    static CRegResult::Code checkAndLogError(CXMLReader &reply);
    static bool checkPassword(const QString &password, CPhrase &reason, bool newPassword);
    static bool verifyPassword(const QString &verification, const QString &password, CPhrase &reason);
    static bool checkTemporaryPassword(const QString &temporaryPassword, CPhrase &reason);

    // The account password hash sent to the registration server: the
    // super-PIN hash when the trimmed text (over 53 characters) is a super
    // PIN, else the lower-case hex MD5 of the UTF-8 text followed by the
    // password-hash salt. *isSuperPin (when given) tells which.
    QString getMD6Hash(const QString &text, bool *isSuperPin) const;
    // Imports the key file of the home folder into the HVPG key store, if
    // present; boot ignores the result.
    static bool importHVPGKeyFromFile();

    // ---- Runnable rules of the owned tasks: the status, synchronisation on
    // and the registration server reachable.
    // Status 5, 3, 4 or 7.
    bool isRegPollerRunnable() const;
    // Status 5, each.
    bool isSendMessageRunnable() const;
    bool isSendInvitationRunnable() const;
    bool isRegRepoRunnable() const;
    bool isSetUserInfoRunnable() const;
    bool isRebalancerRunnable() const;

    // ---- Task control
    // Runnable: the task's scheduleAsap(false); otherwise unscheduled.
    static void toggleTask(CTask *task, bool runnable);
    // The registration server answers again: toggles the poller, the
    // send-message task, the invitation sender, the key repository and the
    // user info, in this order, by their rules (never the rebalance, lookup
    // or wipe-out task).
    void justWentOnline();
    int justWentOnlineCountForTesting() const { return m_JustWentOnlineCount.load(); }
    void resetJustWentOnlineCountForTesting() { m_JustWentOnlineCount.store(0); }
    void synchroniseNow() { justWentOnline(); }
    // In the background the poller polls less often.
    void setInBackground(bool inBackground);

    // ---- Scheduling requests (the task's base scheduleAsap(false))
    // true: the poller's manual poll; false: schedules it.
    void scheduleRegServerPollerAsap(bool manual);
    void scheduleRebalanceAsap();
    void scheduleSendMessageAsap();
    void scheduleSendInvitationAsap();
    void scheduleRegRepoAsap();
    void scheduleSetUserInfoAsap();
    // The user-info task's next run downloads too; then schedules it.
    void downloadSetUserInfoAsap();
    void scheduleWipeOutAsap();
    // The wipe-out task's addRegID, then scheduleWipeOutAsap().
    void addWipeOutRegistration(quint32 registrationID);
    // The requests each task received (through the table above).
    int scheduleSendInvitationAsapCountForTesting() const;
    int scheduleRegRepoAsapCountForTesting() const;
    int scheduleSetUserInfoAsapCountForTesting() const;
    int downloadSetUserInfoAsapCountForTesting() const;
    QList<quint32> wipeOutRegistrationsForTesting() const;

    // The owned tasks (never null while the service lives).
    CRegServerPollerTask *pollerTask() const { return m_PollerTask.get(); }
    CRebalanceTask *rebalanceTask() const { return m_RebalanceTask.get(); }
    CSendMessageTask *sendMessageTask() const { return m_SendMessageTask.get(); }
    CRegRepoTask *regRepoTask() const { return m_RegRepoTask.get(); }
    CSetUserInfoTask *setUserInfoTask() const { return m_SetUserInfoTask.get(); }
    CInvitationSenderTask *invitationSenderTask() const { return m_InvitationSenderTask.get(); }
    CInviteUserLookupTask *inviteUserLookupTask() const { return m_InviteUserLookupTask.get(); }
    CWipeOutTask *wipeOutTask() const { return m_WipeOutTask.get(); }

    // ---- Run-time flags (any thread)
    int getUpdateAvailable() const { return m_UpdateAvailable.load(); }
    // Emits doUpdateAvailableChanged() only for a new value.
    void setUpdateAvailable(int value);
    bool getVersionExpired() const { return m_VersionExpired.load(); }
    void setVersionExpired(bool expired) { m_VersionExpired.store(expired); }
    bool getPreLoginDone() const { return m_PreLoginDone.load(); }
    bool getPingDone() const { return m_PingDone.load(); }

    // ---- Set-and-save: one transaction on the login data each (begin,
    // change, save, commit); the login status is reported only when save and
    // commit succeeded, and a failure rolls the login data back.
    bool setNotActivated();
    // Only when the flag changes; a null text keeps the shadow key; false
    // also clears the login-expired flag.
    bool setAndSavePasswordWrong(bool wrong, const QString &shadowKey);
    bool setAndSaveLoginExpired(bool expired);
    bool setAndSaveUserDisabled(bool disabled);
    // Hands the registration to the wipe-out task first (not scheduled).
    bool setAndSaveDeviceWipedOut(bool wipedOut);

    // ---- Login (RegServer_Login.cpp). Every operation answers a result
    // code and sets the user phrase; credentials never reach the log.
    // The own server and distributor, no cookie, external secrets or hash.
    CRegResult::Code login(QString userName, const QString &password, const QString &pin,
        const QString &temporaryPassword, QString &redirectUrl, CPhrase &phrase, QStringList *userList);
    // The stored registration first (loginToLocalRegistration); then
    // "connect" holding the registration turn (CRegExchangeTurn). The temporary-password field may
    // carry a super PIN (over 53 characters trimmed) or a recovery code;
    // `userList` receives the users of an e-mail address.
    CRegResult::Code login(const QString &serverName, const QString &distributor, QString userName,
        const QString &cookie, QString password, const QString &pin, const QString &altSecret,
        QString passwordHash, const QString &shadowKey, const QString &temporaryPassword, bool external,
        QString &redirectUrl, CPhrase &phrase, QStringList *userList);
    // Login through an external authentication service's token.
    CRegResult::Code authenticate(const QString &serverName, const QString &distributor, const QString &cookie,
        const QString &token, const QString &userSecret, const QString &altSecret, QString &redirectUrl,
        CPhrase &phrase);
    // True when the login was decided on this device (`code` says how);
    // false when the server must be asked.
    bool loginToLocalRegistration(QString &userName, const QString &cookie, const QString &password,
        const QString &pin, const QString &passwordHash, const QString &altSecret, const QString &shadowKey,
        const QString &temporaryPassword, bool external, QString &redirectUrl, CPhrase &phrase,
        CRegResult::Code &code);
    // The loaded registration's own user (by name or e-mail) with the
    // password whose hash is stored here: the login is completed on this
    // device, outside the registration turn, without switching or asking
    // anything (true, `code` Success). False, nothing changed, for anything
    // else (another user, a wrong or unknown password, a state that needs
    // the server): then the full login decides, in its turn.
    bool loginLocally(const QString &userName, const QString &password, CRegResult::Code &code);
    // Unlocks and checks the password on this device, or asks the server
    // ("isActivated") holding the registration turn.
    CRegResult::Code checkIfPasswordCorrect(const QString &userName, const QString &password, const QString &pin,
        QString passwordHash, CPhrase &phrase, bool markWrong);
    // Applies a "connect" or registration reply: the super-PIN package,
    // then the new login data in one transaction.
    CRegResult::Code handleRegistrationReply(const CXMLReader &reply, const QString &serverName,
        const QString &distributor, const QString &userName, const QString &cookie, QString secondCredential,
        QString password, const QString &pin, QString altSecret, QString shadowKey, const QString &regEmail,
        bool defaultToLogin, bool external, QString &url, QString &replyServerName, CPhrase &phrase);
    // 0 at once for an active account; else asks "isActivated", refreshes
    // the registration info and marks the account active.
    CRegResult::Code checkIfRegistrationActivated(CPhrase &phrase, quint64 &capability, QString &superPinPackage);
    // "getinfo": the account's values, the public user data and a changed
    // own picture (fetched first; the previous one deleted only after the
    // change was saved, the fetched one when it was not).
    CRegResult::Code getRegistrationInfo();
    // Sets the phrase of a code and applies its effect (-1008 and -2 for the
    // own user remove the registration, -1000 not activated, -25 login
    // expired, -3 with markWrong password wrong); returns the code.
    CRegResult::Code handleRegServerStatus(
        CRegResult::Code code, const QString &text, CPhrase &phrase, bool markWrong, PasswordType type);
    // The same for the result of a credential check: a refusal the server
    // sent in plain (`plainRefusal`) gets its phrase but no effect, since
    // nobody vouched for it.
    CRegResult::Code handleCheckStatus(CRegResult::Code code, bool plainRefusal, const QString &text,
        CPhrase &phrase, bool markWrong, PasswordType type);
    // The code and phrase of a super-PIN failure reason.
    CRegResult::Code handleSuperPinError(
        CSuperPIN::Reason reason, CRegResult::Code code, CPhrase &phrase, bool markWrong);
    // Stores the user key's IDs and drops the alternative secret, saved.
    bool setUserKeyData(const QString &userKeyGlobalID, quint64 userPublicKeyID, bool &changed);
    // The profile upload ("setinfo"), with the own picture when asked.
    CRegResult::Code setRegistrationInfo(const QString &language, bool withPicture, const CPublicUserData &data);

    // ---- Account registration and changes (RegServer_Account.cpp). Each
    // sends one command to the registration's own server and answers a
    // result code with the phrase set; credentials never reach the log.
    // Registers a new user and device; the account starts inactive.
    CRegResult::Code registerUser(const QString &userName, const QString &password, const QString &email,
        const QString &canvass, QString &url, CPhrase &phrase);
    bool requestActivationEmail(CRegResult::Code *code);
    // The password change with a temporary password (or a super PIN or
    // recovery code) at login, and as the logged-in user (an empty old
    // password after a recovery-code login). Both hold the registration turn.
    CRegResult::Code changePasswordAndLogin(const QString &userName, const QString &password,
        const QString &temporaryPassword, CPhrase &phrase, bool markWrong);
    CRegResult::Code sendChangePassword(const QString &oldPassword, const QString &newPassword, CPhrase &phrase);
    // -1: changed at once; 0: waits for the user's confirmation.
    CRegResult::Code sendNewEmail(const QString &newEmail, const QString &userName, CPhrase &phrase);
    // Unregisters the device of the given registration on its server and
    // removes its key from the key store.
    bool removeRegistration(CRegistrationData *data);
    // Ends this device's registration, keeping the row without device and
    // user IDs.
    bool removeRegistration(bool defaultToLogin);
    // -1 on failure, else the number of users found; the outputs are set
    // for exactly one.
    int getUsernameByRegServerEmail(const QString &email, QString &userName, QString &regServerName);
    // The same as the answer an invitation by e-mail is queued with
    // (CInvitationMessage::invEmailLookup). Waits for the server: asked
    // before the invitation is queued, holding no lock, never on the main
    // thread (an API request asks in the registration's line).
    CInviteeEmailLookup lookUpInviteeEmail(const QString &email);
    // "%1's Kavrimond Server" with the display name.
    QString getMyCloudServerName() const;
    bool getMyCloudServer(int requestsSoFar, bool force);
    bool checkRegServer(const QString &name, CPhrase &phrase);

    // ---- Pre-login (RegServer_PreLogin.cpp); blocks the calling thread.
    bool preLogin(const QString &distributor, bool &settingsChanged, QString &url, CPhrase &phrase);
    void processPreLoginSettings(bool &settingsChanged, const QString &settings, bool log);
    // Mode 0 asks for a temporary password, mode 1 tests for a super PIN.
    CRegResult::Code preLoginCall(
        int mode, QString userName, QString &url, CPhrase &phrase, QStringList *userList);
    CRegResult::Code requestTemporarPassword(
        QString userName, QString &url, CPhrase &phrase, QStringList *userList);
    // -30: a super PIN is set for the user.
    CRegResult::Code testForSuperPin(QString userName, QString &url, CPhrase &phrase, QStringList *userList);

    // The one user of an e-mail address typed as a user name: 0 with the
    // name in `found`; else the result to hand on (nobody, several users,
    // one already tried, or the look-up's failure), phrase set.
    CRegResult::Code lookUpEmailUser(
        const QString &userName, bool retried, CPhrase &phrase, QStringList *userList, QString &found);
    // A text that is no e-mail address gives `code` back unchanged;
    // otherwise the registration servers are asked for the users of that
    // address, whose names are appended to `names` in the order found.
    CRegResult::Code getUserList(CRegResult::Code code, const QString &text, CPhrase &phrase, QStringList *names);
    // The code a stand-in answers (0 unless set). The names the next
    // look-ups of getUserList find, in order (queued on the invitee lookup);
    // after the clear, unqueued look-ups find nobody.
    void setStandInCodeForTesting(const QString &call, int code);
    void queueUserListForTesting(const QStringList &names);
    void clearStandInsForTesting();

    // The base load with the "SuperPinData" column decrypted first and the
    // "RegRepoData" column handed to the key repository; then
    // doRegistrationChanged().
    bool loadRegDataFromQuery(CDBQuery &query, CPhrase &reason) override;

    // For the name of the registration's own server, asks the rebalance
    // task for a new server list at once, on the calling thread; any other
    // name (or none) is ignored.
    void restoreRegServerUrl(const QString &name);
    // The names handed to restoreRegServerUrl since the last take.
    QStringList takeRestoreRegServerUrlCallsForTesting();
    // Re-encrypts every queued registration-server message (all
    // registrations) for the current local encryption, row by row; a row
    // that cannot be read or encrypted is logged and kept. False only when
    // a readable row could not be written back.
    bool reencryptInvitations();
    static void setReencryptInvitationsFailsForTesting(bool fails);

    // ---- The message queue and sending invitations (RegServer_Sending.cpp).
    // Queues a message in tbl_regservermessage: prepare(), serialise,
    // encrypt with the local-data crypter and insert, in one database
    // transaction (so an invitation's pre-entered member goes with a failed
    // queueing); an invitation needs its Space ID. With `scheduleNow` the
    // sender task runs at once. Any thread with a database connection.
    bool addInvitationJob(QSharedPointer<CRegServerMessage> job, bool scheduleNow);
    // The loaded registration's queued message with the smallest queue ID
    // above `lastID`; null when there is none or it cannot be read.
    QSharedPointer<CRegServerMessage> getCurrentInvitationJob(unsigned int lastID);
    // As above, telling "no further row" (`unreadableID` 0) from a row that
    // exists but cannot be read (null, its ID in `unreadableID`).
    QSharedPointer<CRegServerMessage> getCurrentInvitationJob(unsigned int lastID, unsigned int &unreadableID);
    void invitationJobDone(unsigned int id);
    // The loaded registration's queued messages, oldest first (unreadable
    // rows left out); deleting them all.
    QList<QSharedPointer<CRegServerMessage>> queuedMessagesForTesting() const;
    void clearQueuedMessagesForTesting();
    // Queueing an invitation to these registration user names fails before
    // anything is written (until the queue is cleared).
    void setRefusedInvitationsForTesting(const QStringList &userNames);
    // Called inside addInvitationJob's transaction right after prepare();
    // null for none.
    static void setAfterPrepareHookForTesting(void (*hook)());

    // The armour of every device message around `body` (see the .cpp).
    void createInvitationDocument(QString body, QString &document) const;
    // A value of an invitation protected: encrypted with the password, or
    // with the user shared secret, as lower-case hex; `text` unchanged
    // without either. `ok` (when given) is false when encryption failed, and
    // the result is then empty.
    QString conditionalEncrypt(bool useSharedSecret, QString password, const QString &text, bool *ok = nullptr) const;
    // Lower-case hex MD5 of "<global Space ID>_<name>".
    static void getSpaceHash(QString globalSpaceID, QString name, QString &hash);
    bool prepareInvitationMessages(unsigned int spaceID, QDateTime inviteTime, QString password, QString comment,
        QFlags<CRightMap::ERightFlag> rights, bool hideLocalName, QString &document);
    // Completes a queued invitation and enters the invitee into the Space
    // without events. Asks no server: an invitee known only by e-mail comes
    // with the answer of lookUpInviteeEmail, else is refused.
    bool prepareInvitation(CInvitationMessage *msg);
    // Sends a queued invitation; `entered` is set when it was handed on and
    // the invitee entered with events.
    bool sendInvitation(CInvitationMessage *msg, CRegResult::Code &code, bool &entered);
    // Removes a stored invitation and tells the inviter (queued), or records
    // the declined Space as deleted when the invitation came in no message.
    bool rejectInvitation(unsigned int id);
    // True when the inviter's server took the refusal (or it counts as
    // delivered).
    bool sendRefuseInvitation(QString userName, QString regServerName, QString spaceName, QByteArray globalSpaceID);
    // A result of a device-message send that counts as delivered.
    static bool isDeliveredResult(CRegResult::Code code);
    // Makes the crypter of conditionalEncrypt fail (it is told to stop).
    static void setInvitationEncryptionFailsForTesting(bool fails);

    // The lookup queue of the invitee lookup task, under the lookup lock.
    void addSearchValue(QString value);
    bool getSearchValue(QString &value);
    void searchValueComplete();
    // Counts a failed attempt of the head: true when it moved to the retry
    // list, false (head kept) when the queue is empty or it failed thrice.
    bool searchValueRetry();
    bool searchValueScheduleRetries();

    // ---- Device messages (RegServer_DeviceMessages.cpp). Each builder
    // writes its elements in order into the armour of createInvitationDocument.
    void createRefuseMessage(QString spaceName, QString globalSpaceID, QString &document) const;
    void createKickedMessage(QString deviceGlobalID, QString globalSpaceID, QDateTime kickTime,
        QString kickUserName, QString kickRegServerName, QString &document) const;
    void createSpaceDeletedMessage(QSharedPointer<CSpace> space, QString &document) const;
    void createNotifyEMailChange(QString oldEmail, QString newEmail, QString &document) const;
    void createDepotDataChangedMessage(QString globalServerID, QString serverURL, unsigned int logPageSize,
        const QStringList &globalSpaceIDs, QString &document) const;
    void createNotifyParcelChange(QString parcelList, QString &document) const;
    // Tells the address-book entry's devices that a server's data changed;
    // true when delivered (or the entry has no user name).
    bool sendDepotDataChanged(unsigned int addressID, QString globalServerID, QString serverURL,
        unsigned int logPageSize, const QStringList &globalSpaceIDs);
    // Tells the user's own devices the new registration e-mail ("notify").
    CRegResult::Code sendNewEmailNotification(QString oldEmail, QString newEmail);

    // One request of the senders above, as handed to the registration
    // server ("send", "notify" or "revoke").
    struct DeviceMessageRequest
    {
        QString command;
        QString regServerName;
        QString userName;
        QString email;
        QString document;
        QString spaceHash;
        QString messageType;
        bool ownSpace = false;
    };
    using DeviceMessageTransport = std::function<CRegResult::Code(const DeviceMessageRequest &)>;
    // Answers the senders' requests in place of the registration server;
    // an empty function puts the server back.
    static void setDeviceMessageTransportForTesting(DeviceMessageTransport transport);

    // The name of this device in login and registration requests: "USB_"
    // and the serial number of the volume of the resource folder for a
    // portable installation, else the host name ("No Name" without one).
    static QString getDeviceName();
    // This device as the other members of a Space see it: its category,
    // name (getDeviceName) and platform type.
    void getLocalDeviceDetails(CSettings::DevCat &category, QString &name, QString &type) const;

    // Computed on every call from one snapshot of the login data, the super
    // PIN's encryption status and the once-off login flags; never stored.
    // Any thread.
    Status getRegistrationStatus() const;
    bool hasRegistrationStatus(Status status) const;
    bool hasRegistrationStatus(Status s1, Status s2) const;
    bool hasRegistrationStatus(Status s1, Status s2, Status s3) const;
    bool hasRegistrationStatus(Status s1, Status s2, Status s3, Status s4) const;

    // ---- Once-off login: bits that force one more interactive login (16:
    // the key repository needs the password). Any thread reads them.
    using OnceOffLoginFlags = int;
    static constexpr int OnceOffLoginPendingMask = 0x3a; // bits 2, 8, 16, 32
    OnceOffLoginFlags getOnceOffLogin() const { return m_OnceOffLogin.load(); }
    // The full operation with empty texts; its result is dropped.
    void setOnceOffLogin(OnceOffLoginFlags value);
    // 0 clears the flags (and the backups to load); 2 and 8, 16, 32 add
    // their bit; 1 completes a login with the password: the server PIN
    // package is set up first when bit 2, 16 or 32 is set (false, the flags
    // unchanged, when that fails). A change is reported (login status and
    // the two signals).
    bool setOnceOffLogin(CSuperPIN::Reason &reason, CRegResult::Code &code, OnceOffLoginFlags value,
        const QString &password, const QString &secondCredential, bool authorized);
    // The names of the backups to load; set and read as a whole.
    QStringList getBackupsToLoad() const;
    void setBackupsToLoad(const QStringList &names);

    // True at once without a registration row; otherwise the pre-login
    // with the registration's distributor.
    bool updatePreLoginSettings();
    // True without a current login or unless the status is 3, 4 or 5; with
    // `requireProfile` and the setting require-profile also while the stored
    // profile lacks a full name or profile e-mail.
    bool isLoginRequired(bool requireProfile) const;
    // Marks the loaded registration as the current login (database first),
    // applies its settings; false, nothing else changed, when the database
    // refuses. Main thread, at boot.
    bool setCurrentLogin();
    // Clears the current-login mark (database and memory); the registration
    // stays loaded.
    bool logout();
    // Once, when tasks may first start after boot: the poller loads the
    // stored invitations.
    void initRegServer();
    // Lets tasks start, then reports the login status.
    void startBackgroundTasks();
    // Reports the login status to the start-up controller on its thread:
    // at once there, posted from any other thread (never waited for).
    void loginStatusChanged();
    // How often the login status was reported (with or without a controller).
    int loginStatusReportsForTesting() const { return m_LoginStatusReports.load(); }
    bool isRegistrationBooted() const override;

    // The redirector link of a page: "%1?lang=%2&distr=%3&platf=%4" (the
    // server's redirector, language, distributor, platform), the size and
    // cookie items, then the page's items. Empty server, distributor and
    // cookie arguments stand for the registration's; the provider page
    // always names the configured server and distributor. The cookie is a
    // credential: never log a link that carries one.
    QString getGotoUrl(GotoUrl page, int width, int height, QString regServerName,
        QString distributor, QString cookie) const;

    // ---- Received invitations (RegServer_Invitations.cpp): at most one per
    // Space, in the invitation map (by ID, under the non-recursive
    // invitation lock) and in tbl_invitation. The lock guards the map only;
    // reads return copies. Signals leave after the lock is released.

    // Stores a received (or loaded) invitation, or accepts it at once when
    // the settings ask for it; `isNew` when it entered the map. True also
    // for an invitation to a local Space and for a repeated delivery (then
    // nothing changes).
    bool addInvitation(QSharedPointer<CInvitation> invitation, bool &isNew);
    int getInvitationCount() const;
    // In ascending ID order; null for an index out of range.
    QSharedPointer<CInvitation> getInvitation(int index) const;
    QList<quint32> getInvitationIds() const;
    QList<quint32> getInvitationIdsNotCheckedForSettings() const;
    // Null when unknown.
    QSharedPointer<CInvitation> getInvitationByID(quint32 id) const;
    bool getInvitationBySpaceID(const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const;
    // The caller holds the invitation lock; `invitation` is set only when found.
    bool getInvitationBySpaceIDNoLock(const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const;
    // True also for an unknown ID.
    bool markInvitationAsRead(unsigned int id);
    // Deletes the row, then the map entry; `flag`: emits doInvitationDeleted()
    // on success. A row that cannot be deleted keeps its entry.
    bool removeInvitation(unsigned int id, bool flag);
    bool removeInvitationNoLock(unsigned int id);
    // Reads the Space's shared settings from its host into the invitation
    // and marks it checked; false (unchecked) to try again later.
    bool checkAndUpdateSpaceSettings(quint32 id);
    // Joins the invitation's Space (a plain invitation only) and removes it
    // from the store; the error text of the Space creator on failure.
    bool acceptInvitation(QSharedPointer<CInvitation> invitation, QString name, CPath path, CPath backupPath,
        COptional<bool> offlineAvailable, COptional<bool> mountVirtual, quint32 &spaceID, QString &errorText);
    void signalGotNewInvitation(bool received);
    // The text of the first element of that name; null when there is none.
    static QString getXMLValue(QDomDocument &doc, const QString &name);

    // ---- The poller's exchange: getMessage to the registration's own
    // server holding the registration turn (CRegResult::Busy without it, never waiting); the reply text, `code` set.
    // The whole exchange is bounded (pollBound()): a server that trickles its
    // answer holds the turn no longer than that.
    QString pollRegServer(const QString &distributor, const QString &media, const QString &platform,
        int lastMessageID, CRegResult::Code &code);
    static int pollBound();
    // 0 restores the default.
    static void setPollBoundForTesting(int ms);

    // ---- Member notices (RegServer_DeviceMessages.cpp). Every call is
    // recorded, and fails before it does anything when a test asks.
    // Tells one member that the Space was deleted on its server; true when
    // delivered.
    bool sendSpaceDeleted(QSharedPointer<CSpace> space, QString userName, QString regServer);
    // Removes the member from the Space and tells its devices. Unless
    // `flag` (force), a master user who is no inbox member is refused. With
    // `flag` or for an invited member the invitation is withdrawn on the
    // server first. `errorText` receives the member's name or e-mail,
    // `status` its status.
    bool sendKickUser(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText, bool flag);
    // sendKickUser in its three steps, for a caller that must not wait for
    // the server: prepareKick reads the Space (false: refused, nothing to
    // send), sendKickMessages sends what the plan holds (any thread; it waits
    // for the server), applyKick removes the member here and gives the
    // result.
    struct KickPlan
    {
        quint32 spaceID = 0;
        QDateTime now;
        QString userName;
        QString regServerName;
        QString email;
        QString localDeviceGlobalID;
        bool isLocalUser = false;
        bool withRevoke = false;
        DeviceMessageRequest revoke;
        bool withKick = false;
        DeviceMessageRequest kick;
        // Filled by sendKickMessages:
        CRegResult::Code revokeCode = CRegResult::Success;
    };
    bool prepareKick(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText, bool flag,
        KickPlan &plan);
    static void sendKickMessages(KickPlan &plan);
    static bool applyKick(const KickPlan &plan);

    // Puts invitations into the map (replacing those there) without a row;
    // removing one of them deletes no row.
    void setInvitationsForTesting(const QList<QSharedPointer<CInvitation>> &invitations);
    // The next `times` calls of the named operation fail before they do
    // anything ("removeInvitation", "checkAndUpdateSpaceSettings",
    // "acceptInvitation", "sendSpaceDeleted", "sendKickUser", and the row
    // insert of addInvitation, "insertInvitation", which is not recorded).
    void setCallFailsForTesting(const QString &call, int times);
    // The calls of those operations since the last take, each as
    // "<operation> <arguments>".
    QStringList takeCallsForTesting();

    // Tells the user's other devices which key-repository parcels were
    // written: "<type>:<global id>" entries joined by ",". 0 when sent.
    CRegResult::Code sendNotifyParcelChange(const QString &parcels);

signals:
    // Each relayed queued to the signal of the same name on the hub.
    void doUpdateAvailableChanged();
    void doInvitationDeleted();
    void doGotNewInvitation(bool newInvitation);
    void doRegistrationStatusChanged();
    void spaceSettingsChanged();
    void hostInfoChanged();
    void onceOffLoginChanged();
    // A pass of the key repository task succeeded (task thread).
    void regRepoWorkDone();

public slots:
    // The poller saw a wrong password: a successful pre-login marks the
    // password wrong and reports the status change. Queued in the
    // registration's line (run at once by the holder of the turn); never
    // waited for.
    void getPreLoginSettingsForChangedRegistrationStatus();

public:
    int preLoginRefreshCountForTesting() const { return m_PreLoginRefreshCount.load(); }

private:
    // The refresh itself, in the registration's turn.
    void refreshPreLoginSettings();

protected:
    CRegServer();
    ~CRegServer() override;
    // The last step of construction; nothing further to do.
    void init() {}

private:
    // Counts down a failure a test asked for; the invitation lock is held.
    bool takeInvitationFailure(const QString &call) const;
    // Records the call; false when a test asked it to fail.
    bool recordInvitationCall(const QString &call, const QString &arguments) const;
    // The registration-server request of a device-message sender (or the
    // transport a test set).
    static CRegResult::Code sendDeviceMessageRequest(const DeviceMessageRequest &request);
    // Records a stand-in's call and answers the code a test set (0).
    CRegResult::Code standInCode(const QString &call, const QString &arguments);
    // The external form of loginToLocalRegistration, once the stored
    // registration is selected.
    bool loginExternallyToLocalRegistration(const QString &cookie, const QString &password, const QString &pin,
        const QString &passwordHash, const QString &altSecret, const QString &shadowKey, CPhrase &phrase,
        CRegResult::Code &code);

    // The stored part of a password change: local PIN package, hash,
    // secrets and flags in one group, then the login status.
    CRegResult::Code storeChangedPassword(const QString &newPassword, const QString &newHash,
        const QString &altSecret, const QString &shadowKey, CPhrase &phrase, bool markWrong, bool clearOnceOff);

    // The answer of an exchange that found the registration's turn taken
    // (CRegExchangeTurn): nothing was sent.
    static CRegResult::Code busyTurn(CPhrase &phrase);
    // Runs one set-and-save group; `change` returns false for "no change".
    bool setAndSave(const std::function<bool()> &change);

    // The host of a plain invitation's Space gets its record (step of
    // addInvitation).
    void registerInvitationHost(const QSharedPointer<CInvitation> &invitation);

    // Members in construction order (destroyed in reverse).
    mutable QMutex m_InvitationMutex;
    // Guarded by m_InvitationMutex:
    QMap<quint32, QSharedPointer<CInvitation>> m_Invitations;
    QSet<quint32> m_InvitationsWithoutRowForTesting;
    mutable QHash<QString, int> m_FailingCalls;
    mutable QStringList m_Calls;
    QHash<QString, int> m_StandInCodes;

    std::atomic<int> m_OnceOffLogin {0};
    std::unique_ptr<CRegServerPollerTask, CTaskDeleter> m_PollerTask;
    std::unique_ptr<CRebalanceTask, CTaskDeleter> m_RebalanceTask;
    std::unique_ptr<CSendMessageTask, CTaskDeleter> m_SendMessageTask;
    std::unique_ptr<CRegRepoTask, CTaskDeleter> m_RegRepoTask;
    std::unique_ptr<CSetUserInfoTask, CTaskDeleter> m_SetUserInfoTask;
    std::atomic<int> m_UpdateAvailable {0};
    std::atomic<bool> m_VersionExpired {false};
    std::atomic<bool> m_PreLoginDone {false};
    std::atomic<bool> m_PingDone {false};
    std::unique_ptr<CInvitationSenderTask, CTaskDeleter> m_InvitationSenderTask;
    std::unique_ptr<CInviteUserLookupTask, CTaskDeleter> m_InviteUserLookupTask;
    // One invitee to look up and the failed attempts so far.
    struct LookupEntry {
        QString value;
        int failures = 0;
    };
    QMutex m_LookupMutex;
    // Guarded by m_LookupMutex:
    QList<LookupEntry> m_LookupQueue;
    QList<LookupEntry> m_LookupRetryList;
    std::unique_ptr<CWipeOutTask, CTaskDeleter> m_WipeOutTask;

    std::atomic<int> m_PreLoginRefreshCount {0};
    std::atomic<int> m_JustWentOnlineCount {0};
    std::atomic<int> m_LoginStatusReports {0};
    // Guards m_RefusedInvitees, m_BackupsToLoad and
    // m_RestoreRegServerUrlCalls.
    mutable QMutex m_QueueMutex;
    QStringList m_RefusedInvitees;
    QStringList m_BackupsToLoad;
    QStringList m_RestoreRegServerUrlCalls;
};

// The type kept in the process-wide holder; adds nothing.
class CRegServerSingleton : public CRegServer
{
public:
    CRegServerSingleton() = default;
    ~CRegServerSingleton() override = default;
};
