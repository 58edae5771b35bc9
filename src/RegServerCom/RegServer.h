#pragma once

// The process-wide registration-server client, whose login data is the
// logged-in registration. Created on first use; null after its destruction
// at exit.

#include <atomic>

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegResult.h"
#include "RegServerCom/RegistrationData.h"
#include "core/SpaceUser.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"

class CInvitation;
class CPath;
class CPhrase;
class CXMLReader;
class CSpace;

class CRegServerMessage;

// PENDING(RegServerCom): the registration-server client itself; only its login and registration data, the password hash and the status the start-up controller asks about so far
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

    // The registration server answers again: re-evaluates the poller,
    // message, invitation, key-repository and user-info tasks.
    // PENDING(RegServerCom): those tasks; until then the calls are counted
    void justWentOnline() { m_JustWentOnlineCount.fetch_add(1); }
    int justWentOnlineCountForTesting() const { return m_JustWentOnlineCount.load(); }
    void resetJustWentOnlineCountForTesting() { m_JustWentOnlineCount.store(0); }

    // Schedules the sender of queued messages as soon as possible.
    // PENDING(RegServerCom): the invitation sender task; until then the requests are counted
    void scheduleSendInvitationAsap() { m_SendInvitationAsapCount.fetch_add(1); }
    int scheduleSendInvitationAsapCountForTesting() const { return m_SendInvitationAsapCount.load(); }

    // PENDING(RegServerCom): the key-repository task; until then the requests are counted
    void scheduleRegRepoAsap() { m_RegRepoAsapCount.fetch_add(1); }
    int scheduleRegRepoAsapCountForTesting() const { return m_RegRepoAsapCount.load(); }
    // Asks for the local profile changes to be uploaded soon.
    // PENDING(RegServerCom): the profile upload task; until then the requests are counted
    void scheduleSetUserInfoAsap() { m_SetUserInfoAsapCount.fetch_add(1); }
    int scheduleSetUserInfoAsapCountForTesting() const { return m_SetUserInfoAsapCount.load(); }
    // Hands a registration marked for wipe-out to the wipe-out task.
    // PENDING(RegServerCom): the wipe-out task; until then the registration IDs are recorded
    void addWipeOutRegistration(quint32 registrationID);
    QList<quint32> wipeOutRegistrationsForTesting() const;
    // Asks for changed user data to be fetched soon.
    // PENDING(RegServerCom): the user-data download task; until then the requests are counted
    void downloadSetUserInfoAsap();
    int downloadSetUserInfoAsapCountForTesting() const { return m_DownloadSetUserInfoCount.load(); }
    // Re-encrypts the stored invitations for the current local encryption.
    // PENDING(RegServerCom): stored invitations; nothing to re-encrypt yet
    bool reencryptInvitations();
    static void setReencryptInvitationsFailsForTesting(bool fails);

    // Queues a message for the registration server (an invitation needs its
    // Space ID); with `scheduleNow` the sender task is to run at once. False
    // when the message cannot be queued.
    // PENDING(RegServerCom): the queue in tbl_regservermessage (prepare, serialise, encrypt, in one transaction) and the sender task; until then the messages are recorded in memory, in order
    bool addInvitationJob(QSharedPointer<CRegServerMessage> job, bool scheduleNow);
    // The messages queued so far, oldest first; and forgetting them.
    QList<QSharedPointer<CRegServerMessage>> queuedMessagesForTesting() const;
    void clearQueuedMessagesForTesting();
    // Invitations to these registration user names are refused (until the
    // queue is cleared).
    void setRefusedInvitationsForTesting(const QStringList &userNames);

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

    // True without a registration; otherwise the pre-login exchange with the
    // registration server, which cannot be reached yet.
    bool updatePreLoginSettings();
    // True without a current registration or unless the status is 3, 4 or 5.
    bool isLoginRequired(bool requireProfile) const;
    // Login-dependent start (main thread).
    void setCurrentLogin();
    void initRegServer();
    // Lets tasks start, then reports the login status.
    void startBackgroundTasks();
    // Reports the login status to the start-up controller on its thread;
    // from another thread it waits until the controller has handled it.
    void loginStatusChanged();
    bool isRegistrationBooted() const override;

    // The redirector link of a page: "%1?lang=%2&distr=%3&platf=%4", the
    // size and cookie items, then the page's items. Empty server,
    // distributor and cookie arguments stand for the login data's.
    QString getGotoUrl(GotoUrl page, int width, int height, QString regServerName,
        QString distributor, QString cookie) const;

    // ---- Received invitations and member notices (RegServer_Invitations.cpp)
    // PENDING(RegServerCom): received invitations, their settings check and acceptance, and the member notices; until then each answers as a test set it, and every call is recorded

    QList<quint32> getInvitationIds() const;
    QList<quint32> getInvitationIdsNotCheckedForSettings() const;
    // Null when unknown.
    QSharedPointer<CInvitation> getInvitationByID(quint32 id) const;
    bool getInvitationBySpaceID(const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const;
    bool removeInvitation(unsigned int id, bool flag);
    // Reads the invitation's Space settings from its host and marks it checked.
    bool checkAndUpdateSpaceSettings(quint32 id);
    // Joins the invitation's Space.
    bool acceptInvitation(QSharedPointer<CInvitation> invitation, QString name, CPath path, CPath backupPath,
        COptional<bool> offlineAvailable, COptional<bool> mountVirtual, quint32 &spaceID, QString &errorText);
    // Tells one member that the Space was deleted on its server.
    bool sendSpaceDeleted(QSharedPointer<CSpace> space, QString userName, QString regServer);
    bool sendKickUser(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText, bool flag);

    // The received invitations (replacing those set before).
    void setInvitationsForTesting(const QList<QSharedPointer<CInvitation>> &invitations);
    // The next `times` calls of the named operation fail.
    void setCallFailsForTesting(const QString &call, int times);
    // The calls since the last take, each as "<operation> <arguments>".
    QStringList takeCallsForTesting();

signals:
    // Each relayed queued to the signal of the same name on the hub.
    void doUpdateAvailableChanged();
    void doInvitationDeleted();
    void doGotNewInvitation(bool newInvitation);
    void doRegistrationStatusChanged();
    void spaceSettingsChanged();
    void hostInfoChanged();
    void onceOffLoginChanged();

public slots:
    // The hub asks for the pre-login settings after a status change.
    // PENDING(RegServerCom): the pre-login refresh; until then the calls are counted
    void getPreLoginSettingsForChangedRegistrationStatus() { m_PreLoginRefreshCount.fetch_add(1); }

public:
    int preLoginRefreshCountForTesting() const { return m_PreLoginRefreshCount.load(); }

protected:
    CRegServer();
    ~CRegServer() override;

private:
    // Records the call; false when a test asked it to fail.
    bool recordInvitationCall(const QString &call, const QString &arguments) const;

    mutable QMutex m_InvitationMutex;
    // Guarded by m_InvitationMutex:
    QMap<quint32, QSharedPointer<CInvitation>> m_Invitations;
    mutable QHash<QString, int> m_FailingCalls;
    mutable QStringList m_Calls;

    std::atomic<int> m_OnceOffLogin {0};
    std::atomic<int> m_PreLoginRefreshCount {0};
    std::atomic<bool> m_PingDone {false};
    std::atomic<int> m_DownloadSetUserInfoCount {0};
    std::atomic<int> m_RegRepoAsapCount {0};
    std::atomic<int> m_SetUserInfoAsapCount {0};
    std::atomic<int> m_JustWentOnlineCount {0};
    std::atomic<int> m_SendInvitationAsapCount {0};
    // Guards m_QueuedMessages, m_RefusedInvitees, m_WipeOutRegistrations and m_BackupsToLoad.
    mutable QMutex m_QueueMutex;
    QList<QSharedPointer<CRegServerMessage>> m_QueuedMessages;
    QStringList m_RefusedInvitees;
    QList<quint32> m_WipeOutRegistrations;
    QStringList m_BackupsToLoad;
};

// The type kept in the process-wide holder; adds nothing.
class CRegServerSingleton : public CRegServer
{
public:
    CRegServerSingleton() = default;
    ~CRegServerSingleton() override = default;
};
