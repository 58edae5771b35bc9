// The address book of the user manager: loading at login, the own entry,
// adding and updating entries, their flags and profiles, and the reads.

#include "core/UserManager.h"

#include <atomic>

#include <QThread>

#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/ReadWriteLock.h"

namespace {

// Holds the process-wide database lock for a scope; it is always taken
// before the address book's mutex.
class CUserManagerDatabaseLock
{
    Q_DISABLE_COPY(CUserManagerDatabaseLock)

public:
    CUserManagerDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CUserManagerDatabaseLock() { CDBConnection::unlockDatabase(); }
};

// A backup asked for under the database lock waits in the event loop.
std::atomic<bool> userManagerBackupQueued {false};

// Loading, inserting and marking rows all use this value as the owner of the address book's rows,
// so they have to agree on it. Without a login object it is 0.
quint32 userManagerRegistrationID()
{
    const CRegServer *login = CKernel::sRegServer();
    return login ? login->getRegistrationID() : 0;
}

// The stored text of an entry's minimum client version; empty for none.
QString userManagerVersionText(const CUserAddress &entry)
{
    // A version whose number is 0 counts as unset. It goes to the row as an empty text, not as a
    // formatted zero, so writing an entry back does not invent a version.
    const CVersionNumber version = entry.getMinimumClientVersionNumber();
    return version.toInt() != 0 ? version.toRegServerString() : QString();
}

} // namespace

// ---- Loading ---------------------------------------------------------------------

void CUserManager::initAddressBook()
{
    // Both ids are collected under the locks and signalled after they are released. A directly
    // connected slot runs inside the emit and may call readers that lock m_Mutex.
    QList<quint32> loaded;
    quint32 selfAdded = 0;
    {
        CUserManagerDatabaseLock databaseLock;
        QMutexLocker locker(&m_Mutex);
        // Clearing and refilling happen in one hold of the mutex, so a reader that locks it finds
        // the old book or the full new one, not a partly filled one.
        m_AddressBook.clear();
        CDBQuery rows = CDBAPI().getAllAddresses(userManagerRegistrationID());
        bool selfFound = false;
        while (rows.next()) {
            CUserAddress entry;
            entry.setAddressDetails(rows);
            // A visible entry whose minimum client version still has to be fetched is marked for
            // checking at load. Hidden entries are left alone, as in setAddressFlagsToCheck().
            if (!entry.getFlags().testFlag(CUserAddress::A_Invisible)
                && entry.hasToFetchMinimumClientVersionNumber())
                entry.updateAddressFlag(entry.getFlags() | CUserAddress::A_CheckForModification, true);
            m_AddressBook.insert(entry.getAddressID(), entry);
            loaded.append(entry.getAddressID());
            selfFound = selfFound || entry.isSelf();
        }
        // This runs with both locks held, and the call takes both again on the same thread, so the
        // nesting works only as long as both locks are recursive.
        if (!selfFound)
            addSelfUnsignalled(selfAdded);
    }
    if (selfAdded != 0)
        emit doAddressAdded(selfAdded);
    // The own entry is missing from this list if it was only just added, so it is announced as
    // added and the loaded ones as updated. By now the book is complete for every receiver.
    for (const quint32 id : qAsConst(loaded))
        emit doAddressUpdated(id);
    KM_TRACE << "Initialised the address book.";
}

// Adds the own entry and signals it once the locks taken below are released. An entry that already
// existed gives true without a signal, because the reported id then stays 0.
bool CUserManager::addSelf()
{
    quint32 added = 0;
    const bool result = addSelfUnsignalled(added);
    if (added != 0)
        emit doAddressAdded(added);
    return result;
}

// The variant for callers that may still hold the locks: it emits nothing and hands the id back
// through addedID. That id is non-zero only when a new entry was made, not when an existing one
// was found or changed.
bool CUserManager::addSelfUnsignalled(quint32 &addedID)
{
    addedID = 0;
    const CRegServer *login = sRegServer();
    // The name has to be known here. With an empty one the search would go by e-mail and could
    // pick an entry that belongs to no registered user.
    if (!login || login->getRegistrationStatus() == CRegServer::StatusNoValidDevice
        || login->getRegUserName().isEmpty())
        return false;
    quint32 addressID = 0;
    bool changed = false;
    bool added = false;
    const bool result = updateAddressBookUnsignalled(login->getRegUserName(), login->getRegServerName(),
        login->getRegEmail(), CVersionNumber().toRegServerString(), CUserAddress::VP_MakeVisible, addressID,
        changed, false, QString(), added);
    if (!result)
        KM_CRITICAL << "Failed to add self to address book" << login->getRegUserName();
    else if (added)
        addedID = addressID;
    return result;
}

// Changes the own entry but does not create it: updateOnly is true, so a missing entry gives true
// with nothing written. Without a login the server name is empty, which keeps the stored one.
bool CUserManager::updateSelf(QString userRegName, QString regEmail, QString minimumClientVersion)
{
    const CRegServer *login = sRegServer();
    quint32 addressID = 0;
    bool changed = false;
    return updateAddressBook(userRegName, login ? login->getRegServerName() : QString(), regEmail,
        minimumClientVersion, CUserAddress::VP_MakeVisible, addressID, changed, false, true, QString());
}

// ---- Adding and updating ---------------------------------------------------------

bool CUserManager::updateAddressBook(QString userRegName, QString regServerName, QString regEmail,
    QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy, quint32 &addressID,
    bool &changed, bool backup, bool updateOnly, const QString &publicSecret)
{
    // The inner call has released its locks when it returns, so the signal and the backup run
    // without them unless the caller holds some itself. A call that changed nothing ends with true
    // and triggers neither.
    bool added = false;
    if (!updateAddressBookUnsignalled(userRegName, regServerName, regEmail, minimumClientVersion, policy,
            addressID, changed, updateOnly, publicSecret, added))
        return false;
    if (!changed)
        return true;
    if (added)
        emit doAddressAdded(addressID);
    else
        emit doAddressUpdated(addressID);
    if (backup)
        backupUsers();
    return true;
}

// Finds or creates the entry, writes the row first and memory second, so a failed write leaves the
// book as it was. Empty texts mean "keep what is stored" for an existing entry, which is why the
// parameters are taken by value and filled in. The caller has to emit the signal, choosing it by
// changed and added.
bool CUserManager::updateAddressBookUnsignalled(QString userRegName, QString regServerName,
    QString regEmail, QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy,
    quint32 &addressID, bool &changed, bool updateOnly, const QString &publicSecret, bool &added)
{
    addressID = 0;
    changed = false;
    added = false;
    if (userRegName.isEmpty() && regEmail.isEmpty()) {
        kmPrintAssert("!user_reg_name.isEmpty() || !user_reg_email.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // These three carry the outcome out of the locked block, because the login object is called
    // only after the locks are gone.
    bool secretChanged = false;
    quint64 secretUserID = 0;
    bool secretSet = false;
    {
        CUserManagerDatabaseLock databaseLock;
        QMutexLocker locker(&m_Mutex);
        // A given name is searched by name alone. If it is not found, a new entry is made even
        // when another entry has the same e-mail.
        addressID = findAddressUnlocked(userRegName, regEmail);
        if (addressID != 0) {
            CUserAddress &entry = m_AddressBook[addressID];
            // Two copies with different jobs: the first keeps the old state for a rollback, the
            // second takes the new secret on trial so that the live entry stays untouched until
            // the row is written.
            const CUserAddress before = entry;
            CUserAddress copy = entry;
            // A call with only a name keeps the stored server and e-mail: both are filled in here,
            // compare equal below and go back to the row unchanged.
            if (userRegName.isEmpty())
                userRegName = entry.getUserRegName();
            if (regServerName.isEmpty())
                regServerName = entry.getRegServerName();
            if (regEmail.isEmpty())
                regEmail = entry.getRegEmail();
            // Remembered before the text is filled in from the entry. Only a version the caller
            // really passed may count as a difference.
            const bool versionGiven = !minimumClientVersion.isEmpty();
            if (!versionGiven)
                minimumClientVersion = userManagerVersionText(entry);
            // The last argument tells an existing entry (true) from a new one (false); the insert
            // branch below passes false.
            CUserAddress::AFlags flags = CUserAddress::applyPolicy(entry.getFlags(), policy, true);
            secretChanged = copy.setUserPublicSecret(publicSecret);
            // A changed secret asks for a check only if there is a user id and a secret to check
            // with. Removing the secret therefore does not set the mark.
            if (secretChanged && copy.getUserID() != 0 && !copy.getUserPublicDataSecret().isEmpty())
                flags |= CUserAddress::A_CheckForModification;
            // The version is compared as a parsed number, not as text, so another spelling of the
            // same version causes no write.
            const bool different = userRegName != entry.getUserRegName()
                || regServerName != entry.getRegServerName() || regEmail != entry.getRegEmail()
                || (versionGiven
                    && CVersionNumber::readKernelString(minimumClientVersion)
                        != entry.getMinimumClientVersionNumber())
                || secretChanged || flags != entry.getFlags();
            // The id has been found and is returned, but changed stays false, so the caller
            // neither signals nor backs up.
            if (!different)
                return true;
            // Packed from the trial copy, so the row gets the new secret while the live entry
            // still holds the old one.
            const QString profile = copy.packUserProfileForDB();
            if (!CDBAPI().updateAddress(addressID, userRegName, regServerName, regEmail,
                    minimumClientVersion, &flags, &profile))
                return false;
            // Registered only after the row was written: a failed update has nothing to undo.
            undoAddressOnRollback(addressID, &before);
            entry.setAddressDetails(
                addressID, userRegName, regServerName, regEmail, minimumClientVersion, &flags);
            // So far only the trial copy has the new secret; here the live entry catches up with
            // the row.
            entry.setUserPublicSecret(publicSecret);
            secretUserID = entry.getUserID();
            secretSet = !entry.getUserPublicDataSecret().isEmpty();
        } else {
            // A missing entry is no error for an update-only call. It gets true with addressID 0
            // and changed false.
            if (updateOnly)
                return true;
            CUserAddress::AFlags flags = CUserAddress::applyPolicy(CUserAddress::A_None, policy, false);
            CUserAddress entry;
            // There is no row yet, so the id is 0. The details have to be set first, because the
            // user id and the need to fetch a version are asked of the entry just below.
            entry.setAddressDetails(0, userRegName, regServerName, regEmail, minimumClientVersion, &flags);
            secretChanged = entry.setUserPublicSecret(publicSecret);
            if (entry.getUserID() != 0) {
                if (!entry.getUserPublicDataSecret().isEmpty() || entry.hasToFetchMinimumClientVersionNumber())
                    flags |= CUserAddress::A_CheckForModification;
            }
            const QString profile = entry.packUserProfileForDB();
            unsigned int newID = 0;
            if (!CDBAPI().insertAddress(userManagerRegistrationID(), userRegName, regServerName, regEmail,
                    minimumClientVersion, flags, profile, newID))
                return false;
            // The details are set again because only now the row id is known, and the flags may
            // have gained the check mark since the first call.
            entry.setAddressDetails(
                newID, entry.getUserRegName(), entry.getRegServerName(), regEmail, QString(), &flags);
            m_AddressBook.insert(newID, entry);
            // A null previous state means the entry did not exist before, so a rollback removes it
            // from the book.
            undoAddressOnRollback(newID, nullptr);
            addressID = newID;
            added = true;
            secretUserID = entry.getUserID();
            secretSet = !entry.getUserPublicDataSecret().isEmpty();
        }
        changed = true;
    }
    // The download is requested only for a new, non-empty secret of an entry with a user id, and
    // outside this function's locks.
    if (secretChanged && secretUserID != 0 && secretSet) {
        if (CRegServer *login = sRegServer())
            login->downloadSetUserInfoAsap();
    }
    return true;
}

// Changes only the public secret of a known entry. It emits no signal and makes no backup; an
// unknown id gives false, an unchanged secret true without a write.
bool CUserManager::updateAddressBook(quint32 addressID, const QString &publicSecret)
{
    if (addressID == 0) {
        kmPrintAssert("address_id", __FILE__, __LINE__, nullptr);
        return false;
    }
    CUserManagerDatabaseLock databaseLock;
    QMutexLocker locker(&m_Mutex);
    const auto it = m_AddressBook.find(addressID);
    if (it == m_AddressBook.end())
        return false;
    // The copy shows whether the secret differs and supplies the packed profile, so that a failed
    // write leaves the live entry alone.
    CUserAddress copy = *it;
    if (!copy.setUserPublicSecret(publicSecret))
        return true;
    const CUserAddress::AFlags flags = it->getFlags();
    const QString profile = copy.packUserProfileForDB();
    if (!CDBAPI().updateAddress(addressID, it->getUserRegName(), it->getRegServerName(), it->getRegEmail(),
            userManagerVersionText(*it), &flags, &profile))
        return false;
    // The pointer leads to the live entry, so this has to come before the next line; afterwards
    // the saved state would already hold the new secret.
    undoAddressOnRollback(addressID, &*it);
    it->setUserPublicSecret(publicSecret);
    return true;
}

// Keeps memory in step with the rows: if the running transaction is rolled back, the entry returns
// to its earlier state. Callers call it with m_Mutex held and pass null for an entry they have
// just created.
void CUserManager::undoAddressOnRollback(quint32 addressID, const CUserAddress *previous)
{
    CDBConnection *connection = CDBConnection::aquire(CDBConnection::QSQLITE);
    // Without a running transaction the write is already final and there is nothing to undo.
    if (!connection || !connection->isTransactionRunning())
        return;
    const bool existed = previous != nullptr;
    // Saved by value, because the pointer leads to a caller's local copy or to the live entry, and
    // neither holds the old state when the rollback comes.
    const CUserAddress saved = existed ? *previous : CUserAddress();
    // The handler captures this, so the manager must still exist when the rollback runs.
    connection->onRollback([this, addressID, existed, saved] {
        {
            QMutexLocker locker(&m_Mutex);
            if (existed)
                m_AddressBook.insert(addressID, saved);
            else
                m_AddressBook.remove(addressID);
        }
        // Emitted after the inner block has released the mutex, and for a removed entry as well. A
        // receiver may thus ask for an id that is gone and get a default entry.
        emit doAddressUpdated(addressID);
    });
}

// The flags argument is a mask, not the new value: set adds its bits, otherwise they are taken
// away, and the other bits stay. Stored bits 5 with mask 4 become 1 when cleared, and 5 again when
// set.
void CUserManager::updateAddressFlag(quint32 addressID, CUserAddress::AFlags flags, bool set)
{
    if (addressID == 0) {
        kmPrintAssert("addressID", __FILE__, __LINE__, nullptr);
        return;
    }
    bool updated = false;
    {
        CUserManagerDatabaseLock databaseLock;
        QMutexLocker locker(&m_Mutex);
        const auto it = m_AddressBook.find(addressID);
        if (it == m_AddressBook.end())
            return;
        const CUserAddress::AFlags newFlags = set ? (it->getFlags() | flags) : (it->getFlags() & ~flags);
        // Copied first, because the next call changes the entry in place and the undo needs the
        // old flags.
        const CUserAddress before = *it;
        updated = it->updateAddressFlag(newFlags, true);
        if (updated)
            undoAddressOnRollback(addressID, &before);
    }
    // Only a real change is signalled, and only after both locks are released.
    if (updated)
        emit doAddressUpdated(addressID);
}

void CUserManager::setAddressFlagsToCheck()
{
    // Both locks cover the row update and the loop together, so no entry can be added in between
    // and miss its mark in memory.
    CUserManagerDatabaseLock databaseLock;
    QMutexLocker locker(&m_Mutex);
    // Memory marks the entries only when the rows took the mark.
    if (!CDBAPI().updateAddressSetToCheck(userManagerRegistrationID())) {
        KM_WARNING << "Failed to mark the address book for checking.";
        return;
    }
    for (CUserAddress &entry : m_AddressBook) {
        // Hidden entries are passed over. The false leaves the rows out of it, since the statement
        // above has already marked them in one go.
        if (!entry.getFlags().testFlag(CUserAddress::A_Invisible))
            entry.updateAddressFlag(entry.getFlags() | CUserAddress::A_CheckForModification, false);
    }
}

// Clears the invisible flag of the address entries behind a Space's current and invited members.
// It returns false only if the Space cannot be found.
bool CUserManager::makeAllVisible(quint32 spaceID)
{
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : nullptr;
    if (!space)
        return false;
    // The callers hold the Space; getUsers() only nests a read hold.
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        const CSpaceUser::UStatus status = user->getUserStatus();
        // Members who are inactive, kicked or not in the Space keep their entry as it is. An
        // address id of 0 is skipped too, since updateAddressFlag() asserts on it.
        if (user->getAddressID() == 0 || status == CSpaceUser::U_INACTIVE || status == CSpaceUser::U_KICKED
            || status == CSpaceUser::U_NOT_IN_SPACE)
            continue;
        updateAddressFlag(user->getAddressID(), CUserAddress::A_Invisible, false);
    }
    return true;
}

// Works in three steps: copy the entry under the mutex, ask the server without a lock, then lock
// again and store the answer. A slow server thus does not block the other users of the address
// book.
bool CUserManager::loadAddressUserProfile(quint32 addressID)
{
    if (addressID == 0) {
        kmPrintAssert("address_id", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The registration server is asked with a copy and no lock held; the
    // answer is stored only into the entry it was asked for.
    CUserAddress asked;
    {
        CWatchedMutexLocker locker(&m_Mutex, "address book");
        const auto it = m_AddressBook.constFind(addressID);
        if (it == m_AddressBook.constEnd())
            return false;
        asked = *it;
    }
    CUserAddress::CPublicProfileAnswer answer;
    if (!asked.fetchUserProfile(answer))
        return false;
    bool changed = false;
    bool downloadPicture = false;
    bool result = false;
    CUserAddress stored;
    {
        CUserManagerDatabaseLock databaseLock;
        CWatchedMutexLocker locker(&m_Mutex, "address book");
        const auto it = m_AddressBook.find(addressID);
        // No lock was held during the request, so the entry may be gone or may have got another
        // profile source. The old iterator is useless by now, hence the second search, and an
        // answer that no longer fits is dropped.
        if (it == m_AddressBook.end() || !it->hasSameProfileSource(asked))
            return false;
        result = it->applyUserProfile(answer, changed, downloadPicture);
        // The picture is downloaded with this copy, so that the locks can be released first.
        stored = *it;
    }
    if (downloadPicture) {
        // Remembered beforehand, because the download can empty the copy's secret, which is what
        // the test below looks for.
        const QString secret = stored.getUserPublicDataSecret();
        stored.downloadProfilePicture();
        if (stored.getUserPublicDataSecret().isEmpty()) {
            CWatchedMutexLocker locker(&m_Mutex, "address book");
            const auto it = m_AddressBook.find(addressID);
            // The live entry may hold another secret by now, so the one that was tried is passed
            // along to say which one to forget.
            if (it != m_AddressBook.end())
                it->forgetPublicDataSecret(secret);
        }
    }
    if (changed)
        emit doAddressUpdated(addressID);
    // This is the outcome of storing the profile; a picture that could not be loaded does not
    // change it.
    return result;
}

void CUserManager::backupUsers()
{
    const CSettings *settings = sSettings();
    if (!settings || !settings->getSettingAsBool(CSetting::PERFORM_BACKUP))
        return;
    // The backup reads every server record under its lock, which comes
    // before the database lock: a change made inside a transaction (an
    // invitation queued with its address-book entry) has its backup written
    // from the event loop, with no lock held, once per such run.
    if (CDBConnection::databaseLock().getWriter() == QThread::currentThread()) {
        // exchange() returns the old value, so only the first call queues a backup. Three entries
        // changed in one transaction therefore lead to one backup, not three.
        if (!userManagerBackupQueued.exchange(true)) {
            QMetaObject::invokeMethod(
                this,
                [] {
                    // Cleared before the backup starts. A change made while it runs can then queue
                    // another one; cleared afterwards, that change would find the flag set and be
                    // left out.
                    userManagerBackupQueued.store(false);
                    CBackup::backupSpacesAndServers(true, CParcelList(), nullptr);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    // This thread does not hold the database lock for writing, so the backup can take its locks in
    // the required order at once.
    CBackup::backupSpacesAndServers(true, CParcelList(), nullptr);
}

// ---- Reading ---------------------------------------------------------------------

quint32 CUserManager::findAddressUnlocked(const QString &userRegName, const QString &regEmail) const
{
    // The caller must hold m_Mutex. The map runs in ascending order of id, so the lowest id wins
    // if several entries match.
    for (const CUserAddress &entry : m_AddressBook) {
        // A name has to match exactly and the e-mail is then ignored. Without a name only entries
        // that have no name either are compared, by e-mail and regardless of case, so a registered
        // user is not found by e-mail here.
        if (!userRegName.isEmpty()) {
            if (entry.getUserRegName() == userRegName)
                return entry.getAddressID();
        } else if (entry.getUserRegName().isEmpty()
            && entry.getRegEmail().compare(regEmail, Qt::CaseInsensitive) == 0) {
            return entry.getAddressID();
        }
    }
    return 0;
}

// Returns a copy, so changing it does not change the book. An unknown id gives a default entry.
CUserAddress CUserManager::getAddress(quint32 addressID) const
{
    if (addressID == 0) {
        kmPrintAssert("addressID", __FILE__, __LINE__, nullptr);
        return CUserAddress();
    }
    QMutexLocker locker(&m_Mutex);
    return m_AddressBook.value(addressID);
}

// The name is compared exactly, with case. Callers recognise a miss by the address id 0 of the
// returned entry.
CUserAddress CUserManager::getAddress(QString userRegName) const
{
    if (userRegName.isEmpty()) {
        kmPrintAssert("!user_reg_name.isEmpty()", __FILE__, __LINE__, nullptr);
        return CUserAddress();
    }
    QMutexLocker locker(&m_Mutex);
    for (const CUserAddress &entry : m_AddressBook) {
        if (entry.getUserRegName() == userRegName)
            return entry;
    }
    return CUserAddress();
}

// Unlike findAddressUnlocked(), this also finds entries that have a user name. With several
// matches the one with the lowest address id is returned.
CUserAddress CUserManager::getAddressByEmail(QString regEmail) const
{
    if (regEmail.isEmpty()) {
        kmPrintAssert("!reg_email.isEmpty()", __FILE__, __LINE__, nullptr);
        return CUserAddress();
    }
    QMutexLocker locker(&m_Mutex);
    for (const CUserAddress &entry : m_AddressBook) {
        if (entry.getRegEmail().compare(regEmail, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return CUserAddress();
}

// The locking form of findAddressUnlocked(). It returns an id, 0 for no match, while the overload
// without arguments returns the whole book.
quint32 CUserManager::getAddressBook(const QString &userRegName, const QString &regEmail) const
{
    QMutexLocker locker(&m_Mutex);
    return findAddressUnlocked(userRegName, regEmail);
}

quint32 CUserManager::getAddressID(quint64 userID) const
{
    // Entries without a user id carry 0, so a search for 0 would return the first of them as if it
    // were a match.
    if (userID == 0) {
        kmPrintAssert("user_id", __FILE__, __LINE__, nullptr);
        return 0;
    }
    QMutexLocker locker(&m_Mutex);
    for (const CUserAddress &entry : m_AddressBook) {
        if (entry.getUserID() == userID)
            return entry.getAddressID();
    }
    return 0;
}

// A snapshot: Qt shares the map's data until one side changes, so the copy is cheap and later
// changes to the book do not show in it.
QMap<quint32, CUserAddress> CUserManager::getAddressBook() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AddressBook;
}

QList<CUserAddress> CUserManager::getAllAddressEntries() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AddressBook.values();
}

QList<quint32> CUserManager::getAllAddressIDs() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AddressBook.keys();
}

// The flag names the entries to leave out, not those to return: passing A_Invisible gives the ids
// of the visible entries.
QList<quint32> CUserManager::getAllAddressIDs(CUserAddress::AFlagsEnum flag, const QString &filter) const
{
    QMutexLocker locker(&m_Mutex);
    QList<quint32> ids;
    for (const CUserAddress &entry : m_AddressBook) {
        // A flag test: A_None "holds" only for entries without any flag.
        if (entry.getFlags().testFlag(flag))
            continue;
        // The filter is searched for anywhere in the display name, regardless of case. An empty
        // filter lets every name pass.
        if (!filter.isEmpty() && !entry.getDisplayName(nullptr).contains(filter, Qt::CaseInsensitive))
            continue;
        ids.append(entry.getAddressID());
    }
    return ids;
}

CUserAddress CUserManager::getSelf() const
{
    // Asked by every public API request of an agent nobody is logged in to:
    // said once per stretch without an address book, not once per request.
    static std::atomic<bool> selfMissingLogged {false};
    {
        QMutexLocker locker(&m_Mutex);
        for (const CUserAddress &entry : m_AddressBook) {
            if (entry.isSelf()) {
                // Finding the entry resets the flag, so the next stretch without one is logged
                // once again.
                selfMissingLogged.store(false, std::memory_order_relaxed);
                return entry;
            }
        }
    }
    // exchange() sets the flag and returns the old value in one step, so of several threads
    // arriving here together only one logs.
    if (!selfMissingLogged.exchange(true, std::memory_order_relaxed))
        KM_WARNING << "AddressBook not initialized!";
    const CRegServer *login = sRegServer();
    CUserAddress self;
    // The id 0 shows that this entry is not in the book. It carries only the login's user name,
    // and an empty one if there is no login.
    self.setAddressDetails(0, login ? login->getRegUserName() : QString(), QString(), QString(), QString(), nullptr);
    return self;
}

bool CUserManager::iAmMasterUser() const
{
    return getSelf().isMasterUser();
}

bool CUserManager::iAmInboxUser() const
{
    const CUserAddress self = getSelf();
    // The master user comes first: a user who counts as both is not reported as the inbox user.
    return !self.isMasterUser() && self.isInboxUser();
}

// Not a plain read: lookUpUser() asks the servers for a name the book does not have and stores the
// answer as a new entry.
bool CUserManager::lookUpMasterUser(quint32 &addressID)
{
    addressID = 0;
    const CSettings *settings = sSettings();
    const QString name = settings ? settings->getSettingAsString(CSetting::MASTER_USER) : QString();
    // An unset name ends here with false, since lookUpUser() would assert on an empty one.
    return !name.isEmpty() && lookUpUser(name, addressID);
}

bool CUserManager::lookUpInboxUser(quint32 &addressID)
{
    addressID = 0;
    const CSettings *settings = sSettings();
    const QString name = settings ? settings->getSettingAsString(CSetting::INBOX_USER) : QString();
    return !name.isEmpty() && lookUpUser(name, addressID);
}

QString CUserManager::getFullNameByAdressID(quint32 addressID) const
{
    QMutexLocker locker(&m_Mutex);
    const auto it = m_AddressBook.constFind(addressID);
    return it == m_AddressBook.constEnd() ? QString() : it->getFullName();
}

// Picks the best text to show: the e-mail if there is no name, the entry's display name if the
// user is known, otherwise the plain name.
QString CUserManager::getUserDisplayName(QString userRegName, QString regEmail) const
{
    if (userRegName.isEmpty())
        return regEmail;
    const CUserAddress entry = getAddress(userRegName);
    if (entry.getAddressID() != 0)
        return entry.getDisplayName(nullptr);
    // For an unknown user a magic name is shown only if there is no e-mail to put in its place.
    if (!regEmail.isEmpty() && CUserAddress::isMagicName(userRegName))
        return regEmail;
    return userRegName;
}

// Finds the lowest version among the given entries. One unknown id or one entry without a version
// makes the whole answer empty, because no minimum can then be stated for the group.
CVersionNumber CUserManager::getMinimumClientVersionNumber(const QList<quint32> &addressIDs) const
{
    if (addressIDs.isEmpty()) {
        kmPrintAssert("!addressIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return CVersionNumber::s_Empty;
    }
    QMutexLocker locker(&m_Mutex);
    // The default-constructed version is the upper limit of the answer. If it were 10, entries
    // with 12 and 8 would give 8, and entries with 12 and 11 would give 10.
    CVersionNumber minimum;
    for (const quint32 id : addressIDs) {
        const auto it = m_AddressBook.constFind(id);
        if (it == m_AddressBook.constEnd() || it->getMinimumClientVersionNumber().toInt() == 0)
            return CVersionNumber::s_Empty;
        if (it->getMinimumClientVersionNumber() < minimum)
            minimum = it->getMinimumClientVersionNumber();
    }
    return minimum;
}
