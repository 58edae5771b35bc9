#pragma once

// The key repository client: the registration server keeps the parcels a new
// or reinstalled device needs (the user's public key, the user's private key
// wrapped under the user's own secrets, and the key of every Space). This
// file holds the parcel values and their XML (the bodies of the repository
// commands and the replies), and the to-do state: the pending parcel
// changes, the notices owed to the user's other devices, the parcels other
// devices reported as changed, and the enable and full-synchronisation
// flags. The to-do state is stored with the current registration row, so a
// restart continues where it stood.
//
// CRegRepository is a base of the registration-server singleton
// (CKernel::sRegServer()); its operations only record work and return at
// once: the key repository task carries it out on the server later.
//
//   Space code, invitations ──setParcelChange──┐
//   poller (other devices) ───parcelsChanged───┼─> to-do state ──saveToDo──> tbl_registration.RegRepoData
//   key repository task ──enable, notify, sync─┘        │
//                                                       └──scheduleRegRepoAsap──> key repository task
//
// Lock order: the process-wide database lock, then m_Mutex (recursive).
// Parcels carry private keys and Space keys: their content leaves this file
// only encrypted (private keys under a user secret, Space keys to the user
// key) and is never logged.

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "db/KeyParcel.h"

class CKeyAES;
class CRegServer;
class CSpace;
class CXMLReader;
class CXmlStreamWriter;
class QDomNode;

// The user secrets that wrap the user's private key in the repository.
enum SecretType {
    ST_UserSharedSecret = 1,
    ST_AltUserSecret = 2,
    ST_SuperPin = 3,
};

// One pending change of a parcel.
struct CParcelChange
{
    QString globalID;
    ParcelAction action = PA_Insert;
    ParcelStatus status = PS_None;
    // Tell the user's other devices once the parcel is written.
    bool notify = false;
};

// At most one pending change per parcel, ordered by global ID (as strings,
// case-sensitive). Read like the QMap it is.
class CParcelChangeMap : public QMap<QString, CParcelChange>
{
public:
    // Records the change under its global ID, replacing any entry there.
    void setChange(const CParcelChange &change);
    // Removes the entry of the change's global ID only when its action and
    // status still equal the change's: an entry changed since a copy was
    // taken stays for a later pass.
    void removeChange(const CParcelChange &change);
    // "<gid>:<action>:<status>" per entry in map order, joined by ",".
    // Without the notify flags.
    QString toString() const;
    // Replaces the entries by those of a string form. A restored change
    // carries notify true: a surplus notice costs another device one
    // harmless fetch, a lost one leaves it without the Space.
    void fromString(const QString &text);
};

// One parcel of the repository: a plain value. The content is the decoded
// key text or Space XML; it is encrypted only in the XML.
class CParcel
{
public:
    // Called polled before each parcel of a list and by every cryptographic
    // operation; false ends the work at once.
    using Abort = std::function<bool()>;

    static const char *const TypeUserPublicKey; // "user-public-key"
    static const char *const TypeUserPrivateKey; // "user-private-key"
    static const char *const TypeSpaceKey; // "space-key"

    CParcel() { clear(); }

    // Every text and the content empty, the numbers 0, not found.
    void clear();

    quint64 getID() const { return m_ID; }
    void setID(quint64 id) { m_ID = id; }
    QString getType() const { return m_Type; }
    quint64 getPublicKeyID() const { return m_PublicKeyID; }
    void setPublicKeyID(quint64 id) { m_PublicKeyID = id; }
    QString getGlobalID() const { return m_GlobalID; }
    QByteArray getContents() const { return m_Content; }
    QString getAction() const { return m_Action; }
    void setAction(const QString &action) { m_Action = action; }
    QString getStatusText() const { return m_Status; }
    bool foundInRepo() const { return m_Found; }
    // The first non-empty part of the status text as a decimal (0 without
    // one, or when it does not parse).
    int getStatus() const;

    // ---- Constructors by purpose; each starts with clear().
    void initPublicKeyIDSearch(quint64 publicKeyID);
    void initSharedSecretSearch(SecretType type);
    void initSpaceSearch(const QList<ParcelStatus> &statuses);
    // "<type>:<global id>" as recorded in the notice lists.
    void initFromNotificationSearch(const QString &entry);
    void initDeleteSpaces(quint64 publicKeyID);
    void initDeleteKey(SecretType secret, const QString &type);
    void initFromSpace(const QSharedPointer<CSpace> &space, const QString &action);
    // The user key of the secret's global id, made in the key store when it
    // is not there yet. Both hold the process-wide database lock around the
    // key-store work. False when the key cannot be made or exported.
    bool initWithPublicKey(Abort abort, SecretType secret);
    bool initWithPrivateKey(Abort abort, const QString &keyName, SecretType secret, quint64 publicKeyID);
    // False for an insert or content change whose Space is missing or in a
    // phase that may not be published.
    bool initFromChange(const CParcelChange &change);
    // Only the content: the Space's backup elements inside a Space element.
    void initContent(const QSharedPointer<CSpace> &space);
    // Tests only: a parcel as a repository reply gives it, its content
    // already decrypted.
    void setForTesting(const QString &type, const QString &globalID, const QByteArray &contents,
        const QString &status = QString())
    {
        clear();
        m_Type = type;
        m_GlobalID = globalID;
        m_Content = contents;
        m_Status = status;
    }

    // The user secret of the type; an empty key when there is none.
    static CKeyAES getUserSecret(SecretType secret);
    // The key-store id of a user key: "<name>::<registration server name>".
    static QByteArray getUserKeyHvpgID(const QString &keyName);
    // Whether a phase of a Space may be published in the repository.
    static bool isPublishablePhase(int phase);

    // Writes the child elements into an open `parcel` element. False when
    // the content cannot be encrypted (and for a private key without a
    // secret that matches its global id).
    bool toXML(Abort abort, CXmlStreamWriter &writer, const QString &keyName) const;
    // Fills the parcel from a `parcel` element. False when the content of a
    // Space key, or of a private key whose secret is known, does not decrypt.
    bool fromXML(Abort abort, const QDomNode &node, const QString &keyName);

private:
    // The first secret whose global id equals the parcel's; 0 when none.
    int matchingSecret() const;

    QString m_Action;
    bool m_Found;
    quint64 m_ID;
    QString m_Type;
    QString m_Status;
    quint64 m_PublicKeyID;
    QString m_GlobalID;
    QByteArray m_Content;
};

// The parcels of a request or reply, in order, with lookups.
class CParcelList : public QList<CParcel>
{
public:
    // Types compared without regard to case.
    bool hasParcelByType(const QString &type) const;
    bool existsParcelByGlobalID(const QString &globalID) const;
    // Copies the n-th (0-based) parcel of the type; false, `out` unchanged,
    // when there is none.
    bool findParcelByType(const QString &type, int n, CParcel &out) const;
};

class CRegRepository
{
    Q_DISABLE_COPY(CRegRepository)

public:
    explicit CRegRepository(CRegServer *regServer);
    virtual ~CRegRepository();

    // The repository state being headed for: Enabled, inverted while a
    // toggle is pending. Any thread, no lock.
    bool isRegRepoEnabled() const;
    // A pass of the repository task went past the enable step since start.
    bool isRegRepoWorkDone() const { return m_LastWorkTime.load() != 0; }

    // Records a pending change of the parcel, merged with one already
    // recorded for it: a status other than 0 replaces the recorded one, a
    // recorded notify flag stays set, and the actions combine (an insert
    // followed by a delete cancels both). Stores the state and schedules the
    // repository task. Nothing is recorded while a full synchronisation is
    // pending, which rewrites every parcel anyway.
    void setParcelChange(QString globalID, ParcelAction action, ParcelStatus status, bool notify);
    // Records the entries of another device's parcel-change message (its
    // ParcelList element), stores the state and schedules the task; nothing
    // while a full synchronisation is pending.
    // Entries must be "<parcel type>:<global ID>" of a known type; at most
    // MaxChangedParcelsPerMessage new ones per message and MaxChangedParcels
    // pending in all, duplicates merged, the rest dropped with a warning.
    void parcelsChanged(const CXMLReader &message);
    static bool isChangedParcelEntry(const QString &entry);
    static constexpr int MaxChangedParcelsPerMessage = 64;
    static constexpr int MaxChangedParcels = 512;
    // Requests enabling or disabling on the server; true.
    bool enabledRegRepo(bool enable);
    // The server refused or dropped the repository: disabled, a full
    // synchronisation pending, every list emptied; stored.
    void repoNotEnabled();
    // Requests a full synchronisation unless one is pending; stored.
    void syncRepoData();
    // Notice entries for the written parcels (as the server returned them)
    // that the reply did not mark as found, unless their change in `changes`
    // asked for no notice. The caller holds the locks and stores the state.
    void createNotifications(const CParcelList &list, const CParcelChangeMap *changes);
    // The same without changes, under the locks, then stored.
    void createAndSaveNotifications(const CParcelList &list);

    // The stored form: an XML document with the root `Repository`.
    QByteArray getRegReposData() const;
    // A new registration's state (a full synchronisation pending), for the
    // new registration row.
    QByteArray getInitRegRepoData();
    // Replaces the state by a stored form; a form that is not XML is logged
    // and leaves the state unchanged.
    void loadToDo(const QByteArray &data);
    // Takes the stored form of a loaded registration row; without one a full
    // synchronisation becomes pending.
    void regDataLoaded(const QByteArray &data);
    // Writes the stored form to the current registration row; a failure is
    // logged and the state in memory stays.
    bool saveToDo();

    // The secret global id of a secret type: "spin~" and 32 hex digits for
    // the super PIN, 43 URL-safe characters for the two user secrets (null
    // without secret or user name).
    QString getUserSecretGlobalID(SecretType secret) const;
    // The request body of a parcel list; empty when aborted or a parcel
    // cannot be written.
    QByteArray parcelsToXML(CParcel::Abort abort, const CParcelList &list, const QString &keyName) const;
    // Appends the parcels of a reply to `list`. A parcel that cannot be read
    // ends the walk with false, or with `continueOnError` is skipped and its
    // type added to `skippedTypes` (when given). False when aborted.
    bool xmlToParcels(CParcel::Abort abort, const CXMLReader &reply, CParcelList &list, const QString &keyName,
        bool continueOnError, QStringList *skippedTypes = nullptr) const;

    // ---- Repository exchanges and passes (RegRepository_Work.cpp). They run
    // on the key repository task's thread with no lock held while the server
    // is asked; `abort` is polled between steps and items. Each answers
    // false on failure; `notEnabled` is raised when the server refused the
    // repository (-1014, -1020) or a disable was carried out.

    // getparcels: `list` holds the search parcels, on success the found
    // ones. A reply that cannot be read whole is fetched once more and read
    // skipping the parcels that fail; their types go to `skippedTypes`.
    bool getParcels(CParcel::Abort abort, CParcelList &list, const QString &keyName, bool &notEnabled,
        QStringList *skippedTypes = nullptr);
    bool getParcelsBySharedSecret(CParcel::Abort abort, SecretType type, CParcelList &list, bool &notEnabled,
        QStringList *skippedTypes = nullptr);
    bool getSpaceParcels(
        CParcel::Abort abort, CParcelList &list, bool &notEnabled, const QList<ParcelStatus> &statuses);
    bool getParcelsByPublicKeyID(CParcel::Abort abort, const QString &keyName, quint64 publicKeyID,
        CParcelList &list, bool &notEnabled);
    // setparcels: `list` holds the parcels to write, on success the written
    // ones (ids, public key ids and found flags from the server); on
    // failure it keeps the parcels. -1021 resets the user's public key id
    // and raises `badPublicKey` when given.
    bool setParcels(CParcel::Abort abort, CParcelList &list, const QString &keyName, bool &notEnabled,
        bool *badPublicKey = nullptr);
    // Copies every parcel of an old user key except its private keys to a
    // new key, optionally importing their Spaces first.
    bool transferParcels(CParcel::Abort abort, const QString &oldName, quint64 oldPublicKeyID,
        const QString &newName, quint64 newPublicKeyID, bool importSpaces, bool &notEnabled);
    // Imports the Spaces of the list's space-key parcels; false when the
    // import failed, so that the caller keeps its work pending.
    bool handleParcels(CParcel::Abort abort, const CParcelList &list);
    // Renews an external-authentication login and stores the new shadow key.
    bool forceExtAuthRelogin();
    // The steps of a pass, in their order.
    bool toggleEnabled(CParcel::Abort abort, bool &didWork, bool &notEnabled);
    bool syncronizeParcels(CParcel::Abort abort, bool &didWork, bool &notEnabled);
    bool changeParcels(CParcel::Abort abort, bool &didWork, bool &notEnabled);
    bool sendNotifications(CParcel::Abort abort, bool &didWork);
    bool handleChanges(CParcel::Abort abort, bool &didWork, bool &notEnabled);
    // One pass of the key repository task.
    bool performRegRepoWork(CParcel::Abort abort, bool &didWork, bool &needsLogin);
    // The user key set-up (RegRepository_KeySetup.cpp): the device and the
    // repository share one user key pair, wrapped under every secret the
    // user can present.
    bool createRepository(CParcel::Abort abort, bool &notEnabled, bool &needsLogin);
    // Test seam: called with the command after every repository exchange
    // came back, before its reply is used (null removes it).
    using ExchangeHook = std::function<void(const QString &command)>;
    static void setExchangeHookForTesting(ExchangeHook hook);
    // Test seam: answers the super PIN set-up of the key set-up in place of
    // the super PIN service (null removes it).
    using SuperPinSetup = std::function<int()>;
    static void setSuperPinSetupForTesting(SuperPinSetup setup);
    bool isEnabledFlagForTesting() const { return m_Enabled.load(); }
    quint64 getLastWorkTime() const { return m_LastWorkTime.load(); }

    // Snapshots for the repository task and the tests.
    CParcelChangeMap getParcelChanges() const;
    QStringList getNotifyParcels() const;
    QStringList getChangedParcels() const;
    bool isSynchronizePending() const;
    bool isToggleEnabledPending() const;
    // Sets or clears the pending full synchronisation; stored.
    void setSynchronizePending(bool pending);
    // The start of the last pass that went past the enable step, ms since 1970.
    void setLastWorkTime(quint64 ms) { m_LastWorkTime.store(ms); }
    qint64 getForcedLoginTime() const { return m_ForcedLoginTime.load(); }
    void setForcedLoginTime(qint64 ms) { m_ForcedLoginTime.store(ms); }

private:
    // Appends an entry unless it is there (case-sensitive).
    static void appendOnce(QStringList &list, const QString &entry);
    // Resets the user's public key id after a bad-public-key answer, saved.
    void resetUserPublicKeyID();
    // The super PIN set-up of the key set-up; 1 (a new login is needed)
    // raises `needsLogin` and asks for the once-off login at most once per
    // forced-login period.
    int keySetupSuperPin(bool &needsLogin, QString *detail);
    // Imports a private-key parcel's key into the key store; the key name
    // (before "::"), empty on failure.
    QString keySetupImport(CParcel::Abort abort, const CParcel &parcel);

    CRegServer *const m_RegServer;
    mutable QRecursiveMutex m_Mutex;
    // Read without the mutex by isRegRepoWorkDone():
    std::atomic<quint64> m_LastWorkTime {0};
    // Written under m_Mutex; read without it by isRegRepoEnabled():
    std::atomic<bool> m_Enabled {true};
    std::atomic<bool> m_ToggleEnabled {false};
    // Guarded by m_Mutex:
    bool m_Synchronize = false;
    QStringList m_NotifyParcels;
    QStringList m_ChangedParcels;
    CParcelChangeMap m_ParcelsChanged;
    // Set and read by the key set-up on the task thread.
    std::atomic<qint64> m_ForcedLoginTime {0};
};
