#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/InviteMember.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/RightMap.h"
#include "kernel/Kernel.h"

class CEvent;
class CInvitationMessage;
class CSpace;
class CUserDevice;

// The address book of this installation's registration and the questions
// about people and Space members that the rest of the agent asks by ID.
//
// One process-wide instance (instance(), or CKernel::sUserManager()). The
// address book is loaded at login (initAddressBook) and kept in memory by
// address ID, stored in tbl_addressbook; it grows as people are met through
// invitations, joins and events. Reached from the main thread (local API),
// the task threads and Space code.
//
// Lock order: the process-wide database lock first, then any Space lock,
// then m_Mutex, which is the last lock taken. No Space lock is ever taken
// while m_Mutex is held, and every signal leaves after all locks are
// released; the signals are relayed queued through the signal hub.
//
// The membership events (join, leave, kick, invite, user data and rights)
// are handled in sources of their own beside these.
class CUserManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CUserManager)

public:
    static CUserManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Makes instance() return `manager` while it lives, then puts the one
    // installed before back. For tests.
    class CScopedInstanceForTesting
    {
        Q_DISABLE_COPY(CScopedInstanceForTesting)

    public:
        explicit CScopedInstanceForTesting(CUserManager *manager);
        ~CScopedInstanceForTesting();

    private:
        CUserManager *m_Previous;
    };

    // ---- Address book, changing (UserManager_AddressBook.cpp) --------------

    // Rebuilds the address book from the registration's rows, adding the
    // own entry when it is missing; doAddressUpdated for every loaded row.
    void initAddressBook();
    // The logged-in user's own entry; false without a registered device.
    bool addSelf();
    // Updates the own entry; never creates it.
    bool updateSelf(QString userRegName, QString regEmail, QString minimumClientVersion);
    // Adds or updates the entry a name or, without name, an e-mail stands
    // for (see getAddressBook). `changed` tells whether a row was written;
    // `updateOnly` never creates one.
    bool updateAddressBook(QString userRegName, QString regServerName, QString regEmail,
        QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy, quint32 &addressID,
        bool &changed, bool backup, bool updateOnly, const QString &publicSecret);
    // Applies a public secret text to a known entry; no signal.
    bool updateAddressBook(quint32 addressID, const QString &publicSecret);
    // Sets or clears flags of a known entry, row first.
    void updateAddressFlag(quint32 addressID, CUserAddress::AFlags flags, bool set);
    // Marks every visible entry for a profile check; no signal.
    void setAddressFlagsToCheck();
    // Makes the entries of the Space's present members visible. Takes no
    // Space lock: its callers hold the Space.
    bool makeAllVisible(quint32 spaceID);
    // Fetches the entry's public profile (asks the registration server
    // while holding the database lock and the address book's lock).
    bool loadAddressUserProfile(quint32 addressID);
    // Writes the backup of servers, Spaces and users when backups are on.
    void backupUsers();

    // Stores the sealed public-data secret of every address-book row of the
    // registration under the current local key kind (UserManager_Reencrypt.cpp),
    // under the database lock and the address book's lock. A row whose secret
    // cannot be decrypted stays; false when a row could not be written, or a
    // secret that was read could not be encrypted again (it stays as it was).
    // The entries in memory keep their plain secrets.
    bool reencryptAddressSecrets(quint32 registrationID);

    // ---- Address book, reading (copies) --------------------------------------

    // An empty entry (ID 0) when unknown.
    CUserAddress getAddress(quint32 addressID) const;
    // Exact user name.
    CUserAddress getAddress(QString userRegName) const;
    // E-mail ignoring case.
    CUserAddress getAddressByEmail(QString regEmail) const;
    // The entry updateAddressBook works on: with a name the first entry of
    // that name (exactly), without one the first entry without name whose
    // e-mail matches ignoring case. 0 when none.
    quint32 getAddressBook(const QString &userRegName, const QString &regEmail) const;
    // By registration-server user ID.
    quint32 getAddressID(quint64 userID) const;
    QMap<quint32, CUserAddress> getAddressBook() const;
    QList<CUserAddress> getAllAddressEntries() const;
    QList<quint32> getAllAddressIDs() const;
    // The entries without `flag` (for A_None: with any flag), their display
    // name containing `filter` ignoring case when it is given.
    QList<quint32> getAllAddressIDs(CUserAddress::AFlagsEnum flag, const QString &filter) const;
    // The own entry; an entry with ID 0 and the login's user name (logged)
    // before the address book was loaded.
    CUserAddress getSelf() const;
    bool iAmMasterUser() const;
    bool iAmInboxUser() const;
    // The entry of the configured master or inbox user; false when the
    // setting is empty.
    bool lookUpMasterUser(quint32 &addressID);
    bool lookUpInboxUser(quint32 &addressID);
    // The entry of a registration user name: the address book first, else
    // one lookup at the registration servers that counts only with exactly
    // one candidate of exactly that name (UserManager_Invite.cpp). Waits
    // for the servers on the calling thread.
    bool lookUpUser(const QString &userRegName, quint32 &addressID);
    // lookUpUser in two steps, for a caller that must not wait where it
    // stands (an API request asks in the registration's line and stores
    // the answer on the main thread):
    struct ServerUserLookup
    {
        int code = 0;
        CInviteMemberList candidates;
    };
    // The registration servers' answer for the name; waits for them, so
    // never on the main thread and never with a lock held. Any thread.
    static ServerUserLookup askServersForUser(const QString &userRegName);
    // The entry of the name when the address book holds it by now, else
    // the one exact candidate of `answer` stored, as lookUpUser decides.
    bool storeLookedUpUser(const QString &userRegName, const ServerUserLookup &answer, quint32 &addressID);
    QString getFullNameByAdressID(quint32 addressID) const;
    QString getUserDisplayName(QString userRegName, QString regEmail) const;
    // The lowest minimum client version of the entries, never above the
    // running agent's; empty when one of them has none or is unknown.
    CVersionNumber getMinimumClientVersionNumber(const QList<quint32> &addressIDs) const;

    // ---- Members of a Space (UserManager_Members.cpp) ------------------------
    // Each fetches the Space with LK_Read and releases it before returning;
    // a missing Space gives false or an empty result.

    bool getUserNameByID(quint32 spaceID, quint32 userID, QString &name) const;
    bool getUserStatusByID(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status) const;
    bool getUserIDByUserName(quint32 spaceID, const QString &userRegName, quint32 &userID) const;
    bool getUserIDByDeviceID(quint32 spaceID, quint32 deviceID, quint32 &userID) const;
    // Effective rights, the Space's owner as owner.
    bool getUserRightsFlag(
        quint32 spaceID, quint32 userID, CRightMap::ERightFlags &rights, bool ownerAsAdmin) const;
    QString getFullNameByID(quint32 spaceID, quint32 userID) const;
    QString getFullNameByDeviceID(quint32 spaceID, quint32 deviceID) const;
    QString getFullNameByRegName(quint32 spaceID, const QString &userRegName) const;
    CUserAddress getAddressByDeviceID(quint32 spaceID, quint32 deviceID) const;
    // The device is shared: valid for as long as the caller keeps it.
    bool getDeviceByGlobalID(
        quint32 spaceID, const QByteArray &globalID, QSharedPointer<CUserDevice> &device) const;
    bool getUserNameByGlobalDeviceID(quint32 spaceID, QString globalID, QString &name) const;
    bool getAllUserNamesBySpaceID(
        quint32 spaceID, QList<SUserAndRegServer> &list, bool activeOnly) const;
    // For a caller holding the Space: the member standing for an invitation
    // of the e-mail, with its effective rights; null for a kicked one.
    QSharedPointer<CSpaceUser> getEmailUser(CSpace *space, QString email, CRightMap::ERightFlags &rights);
    // One user ID per Space in which the address is a member.
    QSet<quint32> getUserIDsByAddressID(quint32 addressID);

    // ---- Joining a Space (UserManager_Join.cpp) ------------------------------
    // Each takes the Space with LK_DatabaseWrite for the whole operation and
    // releases it before signals and scheduling. Join events come from other
    // members' devices (or are this device's own, read back from the log).

    // Applies a received ET_JoinSpace event: address, member and device,
    // an e-mail placeholder replaced, the owner of an ownerless Space, and
    // for the own event read back the move out of the joining phases.
    bool handleJoinSpace(quint32 spaceID, CEvent event);
    // Enters the local user and this device, then queues the set-user-data
    // event (when asked) and the join event. `userID` is the new member, 0
    // when the Space had a local device already.
    bool addLocalUser(quint32 spaceID, QDateTime joinTime, QFlags<CRightMap::ERightFlag> rights,
        bool sendUserData, quint32 &userID);
    // Records the creator of a Space as an inactive member without rights.
    bool addCreatorUser(quint32 spaceID, QDateTime creationTime, QString creatorRegName,
        QString creatorRegServer, quint32 &userID);
    // Records the local user as an inactive member without device.
    bool addLocalUserInactive(
        quint32 spaceID, QDateTime time, QFlags<CRightMap::ERightFlag> rights, quint32 &userID);

    // ---- Rights and user data (UserManager_Rights.cpp) -----------------------

    // The local user changes a member's rights; the change is sent to the
    // other members. An administrator cannot change its own rights, nor can
    // anyone change the inbox user's here.
    bool setUserRights(quint32 spaceID, quint32 userID, QFlags<CRightMap::ERightFlag> rights);
    // Applies a received ET_SetUserData event: members created on the fly,
    // the last administrator and the inbox user kept. Applied only when its
    // author may change those rights (see isEventAuthorExempt).
    bool handleSetUserData(quint32 spaceID, CEvent event);

    // ---- Inviting (UserManager_Invite.cpp) -----------------------------------

    // Enters the invitee as an invited member (an active member stays
    // active); with `sendEvent` also queues the invite and set-user-data
    // events. `event` is a received invite event being applied, else null.
    // `createdUserID` (may be null) receives a newly created member's ID.
    bool inviteUser(quint32 spaceID, QString regUserName, QString regServerName, QString regEmail,
        QDateTime inviteTime, bool sendEvent, QFlags<CRightMap::ERightFlag> rights, quint32 *createdUserID,
        CEvent *event);
    // The same for a queued invitation message.
    bool inviteUser(CInvitationMessage *message, bool sendEvent, quint32 *createdUserID);
    // The two activity entries and the two queued events of a local
    // invitation, in one transaction; the caller holds `space` for writing.
    bool createInviteUserEvents(CSpace *space, QString regUserName, QString regServerName, QString regEmail,
        QDateTime inviteTime, QFlags<CRightMap::ERightFlag> rights);
    // Applies a received ET_InviteUser event when its author may invite.
    bool handleInviteUser(quint32 spaceID, CEvent event);

    // ---- Leaving and kicking (UserManager_Leave.cpp) -------------------------

    // The local user leaves: activity entry, queued leave event and leaving
    // phase; the phase task does the rest.
    bool leaveSpace(quint32 spaceID, bool keepAsArchive, bool deleteInFileSystem);
    // The part of leaveSpace on the Space its caller holds for writing, in
    // one transaction.
    bool createLeaveSpaceEventAndSetPhase(
        CSpace *space, bool keepAsArchive, bool deleteInFileSystem, bool &phaseChanged);
    // Applies a received ET_LeaveSpace event; the own one read back moves
    // the Space on to its left phase.
    bool handleLeaveSpace(quint32 spaceID, CEvent event);
    // Removes the member of that name or e-mail with all its devices. Only
    // an active member on an active device with the right to remove members
    // may kick; `sendEvent` queues the kick event of a local kick.
    bool kickUser(QString kickingDeviceGlobalID, quint32 spaceID, QString regUserName, QString regServerName,
        QString regEmail, QDateTime kickTime, bool sendEvent, bool ownReadBackEvent);
    // Applies a received ET_KickUser event through kickUser.
    bool handleKickUser(quint32 spaceID, CEvent event);

    // Forgets the address book without a signal (a test's database went).
    void clearForTesting();

signals:
    void doUserAdded(quint32 spaceID, quint32 userID);
    void doUserRemoved(quint32 spaceID, quint32 userID);
    void doAddressAdded(quint32 address_id);
    void doAddressUpdated(quint32 address_id);

public:
    // Membership events that need no check of their author: this device's
    // own events read back, internal (recovery) events, and every event
    // while the Space has no owner yet (its creator's bootstrap). For a
    // caller holding the Space (also the synchronizer's sender check).
    static bool isEventAuthorExempt(CSpace *space, const CEvent &event);
    // The active member whose device created the event, with its effective
    // rights (the owner counted as administrator); null for an unknown
    // device or a member that is not active. For a caller holding the Space.
    static QSharedPointer<CSpaceUser> getActiveEventAuthor(
        CSpace *space, const CEvent &event, CRightMap::ERightFlags &rights);

protected:
    CUserManager();
    ~CUserManager() override;

private:
    // An entry added (previous null) or changed inside the caller's database
    // transaction goes back to how it was when that transaction rolls back,
    // so memory never holds an address the database does not.
    void undoAddressOnRollback(quint32 addressID, const CUserAddress *previous);
    // The bodies of addSelf and updateAddressBook without their signals, so
    // that initAddressBook can emit only after releasing its locks.
    bool addSelfUnsignalled(quint32 &addedID);
    bool updateAddressBookUnsignalled(QString userRegName, QString regServerName, QString regEmail,
        QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy, quint32 &addressID,
        bool &changed, bool updateOnly, const QString &publicSecret, bool &added);
    // Under m_Mutex.
    quint32 findAddressUnlocked(const QString &userRegName, const QString &regEmail) const;

    // Recursive: initAddressBook adds the own entry while holding it.
    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    QMap<quint32, CUserAddress> m_AddressBook;
};

// The type kept in the process-wide holder; adds nothing.
class CUserManagerSingleton : public CUserManager
{
public:
    CUserManagerSingleton() = default;
    ~CUserManagerSingleton() override = default;
};
