// The key repository's exchanges with the registration server and the steps
// of one pass of the key repository task. The user key set-up is in
// RegRepository_KeySetup.cpp.
//
// Every step copies what it needs from the to-do state under m_Mutex, talks
// to the server with no lock held, and removes what the server accepted
// under the process-wide database lock and then m_Mutex, so that changes
// recorded meanwhile by other threads survive the pass.

#include "RegServerCom/RegRepository.h"

#include <QDomElement>
#include <QMutexLocker>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/TransactionGuard.h"

namespace {

// With the repository disabled, at most one full pass per this period:
// the server is asked again whether it lets the repository back in.
constexpr qint64 kRegRepoWorkDisabledRetryMs = 6600000;

// Lets a test act in the gap between the server's answer and its processing, for example by
// recording a new change that the pass must not lose.
CRegRepository::ExchangeHook g_RegRepoWorkExchangeHook;

void regRepoWorkAfterExchange(const char *command)
{
    // A copy: the hook may replace itself.
    const CRegRepository::ExchangeHook hook = g_RegRepoWorkExchangeHook;
    if (hook)
        hook(QString::fromLatin1(command));
}

// The request body of a list; empty when aborted or a parcel cannot be
// written.
QByteArray regRepoWorkBody(
    const CRegRepository &repository, CParcel::Abort abort, const CParcelList &list, const QString &keyName)
{
    // The callback returns true to go on, so the list is built only in that case. Callers treat an
    // empty body as a failure and send nothing.
    return abort() ? repository.parcelsToXML(abort, list, keyName) : QByteArray();
}

// One parcel command to the registration server, sent with no lock held.
CRegResult::Code regRepoWorkSend(
    CRegistration &registration, const char *command, const QByteArray &body, CXMLReader *reply)
{
    // Any command other than "getparcels" is sent as a set request. The hook runs before the
    // caller looks at the code, on success and failure alike.
    const CRegResult::Code code = qstrcmp(command, "getparcels") == 0 ? registration.getParcels(body, reply)
                                                                      : registration.setParcels(body, reply);
    regRepoWorkAfterExchange(command);
    return code;
}

// The process-wide database lock, then the repository mutex; released in
// reverse order when the scope ends.
class CRegRepoWorkLocks
{
public:
    explicit CRegRepoWorkLocks(QRecursiveMutex &mutex)
        : m_Mutex(mutex)
    {
        // Code that needs both locks must take them in this order; with the order reversed, two
        // threads could wait for each other forever. The mutex is recursive, so a method called
        // inside the scope may lock it again.
        CDBConnection::lockDatabase();
        m_Mutex.lock();
    }
    ~CRegRepoWorkLocks()
    {
        m_Mutex.unlock();
        CDBConnection::unlockDatabase();
    }
    Q_DISABLE_COPY(CRegRepoWorkLocks)

private:
    QRecursiveMutex &m_Mutex;
};

} // namespace

void CRegRepository::setExchangeHookForTesting(ExchangeHook hook)
{
    g_RegRepoWorkExchangeHook = std::move(hook);
}

// Stores 0 as the user public key id, which makes the next performRegRepoWork() run
// createRepository() again. If the transaction cannot begin, the id stays unchanged. A failure to
// store is only logged, as callers end their exchange with failure in any case.
void CRegRepository::resetUserPublicKeyID()
{
    CTransactionGuard guard(static_cast<CLoginData *>(m_RegServer));
    bool changed = false;
    if (!guard.begin())
        return;
    m_RegServer->setUserPublicKeyID(0, changed);
    if (!m_RegServer->saveRegistrationData(false) || !guard.commit())
        KM_CRITICAL << "Failed to store the reset user public key id.";
}

// ---- exchanges --------------------------------------------------------------

bool CRegRepository::getParcels(
    CParcel::Abort abort, CParcelList &list, const QString &keyName, bool &notEnabled, QStringList *skippedTypes)
{
    // On entry list holds the search parcels, and on return it holds the results. The body is
    // built first because list is emptied before the reply is read into it.
    const QByteArray body = regRepoWorkBody(*this, abort, list, keyName);
    if (body.isEmpty())
        return false;
    CRegistration registration(m_RegServer->getRegServerName());
    CXMLReader reply;
    const CRegResult::Code code = regRepoWorkSend(registration, "getparcels", body, &reply);
    if (code == CRegResult::Success) {
        list.clear();
        if (xmlToParcels(abort, reply, list, keyName, false))
            return true;
        // One parcel could not be read: fetch again and keep what reads.
        list.clear();
        CXMLReader second;
        // The same request is sent again, this time leaving out parcels that cannot be read.
        // skippedTypes is filled from this second reply alone; it stays untouched when the first
        // one reads completely.
        if (regRepoWorkSend(registration, "getparcels", body, &second) == CRegResult::Success)
            xmlToParcels(abort, second, list, keyName, true, skippedTypes);
        return true;
    }
    // Removes the search parcels, so that a caller cannot take its own request for a result after
    // a failure.
    list.clear();
    if (code == CRegResult::KeyRepositoryError) {
        KM_CRITICAL << "getParcels(), bad public key" << m_RegServer->getUserPublicKeyID()
                    << m_RegServer->getUserKeyGlobalID() << keyName;
        // The server does not accept the public key id. Resetting it sends the next pass through
        // the key set-up, while this exchange still fails.
        resetUserPublicKeyID();
        return false;
    }
    if (code == CRegResult::KeyRepositoryDisabled || code == CRegResult::SuperPinNotSupported) {
        // Reported through a flag of its own, so that performRegRepoWork() can tell a switched-off
        // repository from a real failure.
        notEnabled = true;
        return false;
    }
    KM_CRITICAL << "Unable to get parcels from Reg Server" << int(code);
    return false;
}

// The secret's global id is both the search condition and the key name for decrypting. That fits a
// new key pair, whose key store entry is named after the shared secret's id.
bool CRegRepository::getParcelsBySharedSecret(
    CParcel::Abort abort, SecretType type, CParcelList &list, bool &notEnabled, QStringList *skippedTypes)
{
    CParcel search;
    search.initSharedSecretSearch(type);
    list.clear();
    list.append(search);
    return getParcels(abort, list, getUserSecretGlobalID(type), notEnabled, skippedTypes);
}

bool CRegRepository::getSpaceParcels(
    CParcel::Abort abort, CParcelList &list, bool &notEnabled, const QList<ParcelStatus> &statuses)
{
    CParcel search;
    search.initSpaceSearch(statuses);
    list.clear();
    list.append(search);
    return getParcels(abort, list, m_RegServer->getUserKeyGlobalID(), notEnabled);
}

// keyName must name the key that belongs to publicKeyID, because the Space content in the reply is
// decrypted with it.
bool CRegRepository::getParcelsByPublicKeyID(
    CParcel::Abort abort, const QString &keyName, quint64 publicKeyID, CParcelList &list, bool &notEnabled)
{
    CParcel search;
    search.initPublicKeyIDSearch(publicKeyID);
    list.clear();
    list.append(search);
    return getParcels(abort, list, keyName, notEnabled);
}

// On success list is replaced by the server's reply, so callers find the ids given by the server
// there. If the request is refused, list still holds the parcels that were sent.
bool CRegRepository::setParcels(
    CParcel::Abort abort, CParcelList &list, const QString &keyName, bool &notEnabled, bool *badPublicKey)
{
    const QByteArray body = regRepoWorkBody(*this, abort, list, keyName);
    if (body.isEmpty())
        return false;
    CRegistration registration(m_RegServer->getRegServerName());
    CXMLReader reply;
    const CRegResult::Code code = regRepoWorkSend(registration, "setparcels", body, &reply);
    if (code == CRegResult::Success) {
        list.clear();
        // The server has already accepted the write, so a parcel in the reply that cannot be read
        // is left out and does not turn the call into a failure.
        return xmlToParcels(abort, reply, list, keyName, true);
    }
    // The flag is written only after the server refused the request. It is not touched on success
    // or when the body is empty, so the caller has to initialise it to false.
    if (badPublicKey)
        *badPublicKey = false;
    if (code == CRegResult::KeyRepositoryDisabled || code == CRegResult::SuperPinNotSupported) {
        notEnabled = true;
        return false;
    }
    if (code == CRegResult::KeyRepositoryError) {
        // A caller that passes the pointer handles this case itself, so nothing is logged for it.
        // The stored id is reset either way.
        if (badPublicKey)
            *badPublicKey = true;
        else
            KM_CRITICAL << "setParcels(), bad public key" << m_RegServer->getUserPublicKeyID()
                        << m_RegServer->getUserKeyGlobalID() << keyName;
        resetUserPublicKeyID();
        return false;
    }
    KM_CRITICAL << "Unable to set parcels on Reg Server" << int(code);
    return false;
}

// Moves the parcels of one user key to another: read and decrypt with the old name, optionally
// import the Spaces here, then encrypt and insert with the new name. The old parcels are not
// deleted by this method; createRepository() requests that separately.
bool CRegRepository::transferParcels(CParcel::Abort abort, const QString &oldName, quint64 oldPublicKeyID,
    const QString &newName, quint64 newPublicKeyID, bool importSpaces, bool &notEnabled)
{
    CParcelList list;
    if (!getParcelsByPublicKeyID(abort, oldName, oldPublicKeyID, list, notEnabled))
        return false;
    if (importSpaces && !handleParcels(abort, list))
        return false;
    // Written again through the XML: decoded content, new key, insert.
    CParcelList newList;
    for (const CParcel &parcel : list) {
        // Private keys are not Space content and are wrapped under user secrets.
        // createRepository() writes their copies itself, so they are not carried over here.
        if (parcel.getType() == QLatin1String(CParcel::TypeUserPrivateKey))
            continue;
        CParcel copy = parcel;
        copy.setAction(QStringLiteral("insert"));
        // With id 0 no id element is written, and the insert does not refer to the old parcel. For
        // example, parcel 40 of key 5 goes out without an id and with public key id 9.
        copy.setID(0);
        copy.setPublicKeyID(newPublicKeyID);
        newList.append(copy);
    }
    if (!setParcels(abort, newList, newName, notEnabled))
        return false;
    createAndSaveNotifications(newList);
    return true;
}

bool CRegRepository::handleParcels(CParcel::Abort abort, const CParcelList &list)
{
    if (list.isEmpty())
        return true;
    const QList<QDomElement> elements = CBackup::getSpacesFromParcels(list);
    int count = 0;
    // A failed import must not be taken for done: the caller keeps the
    // entries that led here and the next pass imports again.
    if (!CBackup::importSpaces(elements, true, count, abort, nullptr)) {
        KM_CRITICAL << "Failed to import Spaces of the key repository." << "Imported:" << count;
        return false;
    }
    return true;
}

// Returns true only if the server supplied a new shadow key and it was stored. Without an
// authentication service it returns false at once, and createRepository() then keeps the old
// public key and its Spaces.
bool CRegRepository::forceExtAuthRelogin()
{
    if (!m_RegServer->isUseAuthService())
        return false;
    CRegistration registration(m_RegServer->getRegServerName());
    CXMLReader reply;
    const CRegResult::Code code = registration.relogin(&reply);
    regRepoWorkAfterExchange("relogin");
    if (code != CRegResult::Success)
        return false;
    const QString shadowKey = reply.getStringValue(QStringLiteral("shadowkey"));
    if (shadowKey.isEmpty())
        return false;
    // The new shadow key is set and saved within one transaction, and the result is true only
    // after the commit.
    CTransactionGuard guard(static_cast<CLoginData *>(m_RegServer));
    if (!guard.begin())
        return false;
    m_RegServer->setShadowKey(shadowKey);
    return m_RegServer->saveRegistrationData(false) && guard.commit();
}

// ---- the steps of a pass ----------------------------------------------------

bool CRegRepository::toggleEnabled(CParcel::Abort abort, bool &didWork, bool &notEnabled)
{
    if (!m_ToggleEnabled.load())
        return true;
    if (!abort())
        return false;
    didWork = true;
    const bool enabledNow = m_Enabled.load();
    // The server holds the reverse of m_Enabled. Switching off (true to false) sends "set", and
    // switching on (false to true) sends "unset".
    const bool newState = !enabledNow;
    // The server's capability 1 says "repository off": disabling sets it.
    CRegistration registration(m_RegServer->getRegServerName());
    const CRegResult::Code code
        = registration.queryCapability(enabledNow ? QStringLiteral("set") : QStringLiteral("unset"), 1, nullptr, nullptr);
    regRepoWorkAfterExchange("querycapability");
    if (code == CRegResult::Success) {
        {
            // Both flags change under one lock, so code that holds the mutex does not see the new
            // state with the request still open.
            QMutexLocker locker(&m_Mutex);
            m_ToggleEnabled.store(false);
            m_Enabled.store(newState);
        }
        // Switching off worked, yet the result is false: this ends the pass, and notEnabled lets
        // performRegRepoWork() finish it as a switched-off repository and not as an error.
        if (!newState) {
            notEnabled = true;
            return false;
        }
        if (!abort())
            return false;
        saveToDo();
        return true;
    }
    if (code == CRegResult::SuperPinNotSupported) {
        {
            QMutexLocker locker(&m_Mutex);
            // The request is dropped here, because repeating it would meet the same refusal. In
            // the next branch, where the server has the repository disabled, it stays open.
            m_ToggleEnabled.store(false);
            m_Enabled.store(false);
        }
        notEnabled = true;
        return false;
    }
    if (code == CRegResult::KeyRepositoryDisabled) {
        if (newState)
            KM_WARNING << "Try to enable key repository, but is disabled on server";
        return false;
    }
    KM_CRITICAL << "Unable to enable/disable Registration key repository" << int(code);
    return false;
}

// Brings both sides to the same set of Spaces: first import what the server has, then publish what
// it lacks. The pending mark is cleared only at the end of either path, so an abort or a failure
// on the way makes the next pass start over.
bool CRegRepository::syncronizeParcels(CParcel::Abort abort, bool &didWork, bool &notEnabled)
{
    if (!isSynchronizePending())
        return true;
    didWork = true;
    CParcelList list;
    if (!getSpaceParcels(abort, list, notEnabled, {PS_Active, PS_Archived}))
        return false;
    // Sound form: Spaces that did not arrive keep the synchronisation pending.
    if (!handleParcels(abort, list))
        return false;
    CParcelList newList;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (manager) {
        CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            if (!abort())
                return false;
            if (!CParcel::isPublishablePhase(int(space->getPhase())))
                continue;
            // list is the server's state before the upload. Spaces that were just imported are in
            // it too, so they are not inserted again.
            if (list.existsParcelByGlobalID(QString::fromLatin1(space->getGlobalSpaceID())))
                continue;
            CParcel parcel;
            parcel.initFromSpace(space, QStringLiteral("insert"));
            newList.append(parcel);
        }
    }
    if (newList.isEmpty()) {
        setSynchronizePending(false);
        return true;
    }
    if (!setParcels(abort, newList, m_RegServer->getUserKeyGlobalID(), notEnabled))
        return false;
    setSynchronizePending(false);
    // newList now holds the server's reply, so the notifications are built from the parcels as the
    // server returned them.
    createAndSaveNotifications(newList);
    return true;
}

bool CRegRepository::changeParcels(CParcel::Abort abort, bool &didWork, bool &notEnabled)
{
    // Works on a copy. Changes recorded while the server is busy are not in it and stay for the
    // next pass.
    const CParcelChangeMap changes = getParcelChanges();
    if (changes.isEmpty())
        return true;
    didWork = true;
    CParcelList parcels;
    for (const CParcelChange &change : changes) {
        if (!abort())
            return false;
        CParcel parcel;
        if (parcel.initFromChange(change))
            parcels.append(parcel);
    }
    // The parcels may all have been dropped, for instance if each Space was deleted meanwhile.
    // Nothing is sent then, but the changes are still cleared below.
    if (!parcels.isEmpty() && !setParcels(abort, parcels, m_RegServer->getUserKeyGlobalID(), notEnabled))
        return false;
    // Taken only after the server has answered, so that other threads are not held up by the
    // network. Removal, notifications and saving stay under the same locks, which keeps the stored
    // to-do state in step with the one in memory.
    CRegRepoWorkLocks locks(m_Mutex);
    for (const CParcelChange &change : changes) {
        if (!abort())
            return false;
        // Changes whose parcel could not be built go too: they cannot be
        // written later either.
        m_ParcelsChanged.removeChange(change);
    }
    createNotifications(parcels, &changes);
    saveToDo();
    return true;
}

bool CRegRepository::sendNotifications(CParcel::Abort abort, bool &didWork)
{
    const QStringList entries = getNotifyParcels();
    if (entries.isEmpty())
        return true;
    if (!abort())
        return false;
    didWork = true;
    // All entries go out in one comma-separated text, so they are accepted or kept together.
    if (m_RegServer->sendNotifyParcelChange(entries.join(QLatin1Char(','))) != CRegResult::Success)
        return false;
    CRegRepoWorkLocks locks(m_Mutex);
    for (const QString &entry : entries) {
        if (!abort())
            return false;
        // Takes away a single occurrence for each entry sent, instead of clearing the list, so
        // that entries added during the sending remain.
        m_NotifyParcels.removeOne(entry);
    }
    saveToDo();
    return true;
}

// Fetches the parcels that notifications reported as changed and imports their Spaces. Entries are
// removed only after the import succeeded.
bool CRegRepository::handleChanges(CParcel::Abort abort, bool &didWork, bool &notEnabled)
{
    const QStringList entries = getChangedParcels();
    if (entries.isEmpty())
        return true;
    didWork = true;
    CSpaceManager *manager = CKernel::sSpaceManager();
    CParcelList list;
    for (const QString &entry : entries) {
        if (!abort())
            return false;
        CParcel search;
        search.initFromNotificationSearch(entry);
        // A Space that already exists on this device need not be fetched. Its entry is still
        // removed below with the others, since that loop runs over entries and not over list.
        if (search.getType() == QLatin1String(CParcel::TypeSpaceKey) && manager
            && manager->getSpaceIDByGlobalID(search.getGlobalID()) != 0)
            continue;
        list.append(search);
    }
    if (!getParcels(abort, list, m_RegServer->getUserKeyGlobalID(), notEnabled))
        return false;
    // Sound form: entries whose Spaces did not arrive stay for the next pass.
    if (!handleParcels(abort, list))
        return false;
    CRegRepoWorkLocks locks(m_Mutex);
    for (const QString &entry : entries) {
        if (!abort())
            return false;
        m_ChangedParcels.removeOne(entry);
    }
    saveToDo();
    return true;
}

// Runs one pass: switch on or off, key set-up, synchronisation, local changes, notifications,
// remote changes. The order matters because the later steps encrypt and decrypt with the user key
// that the set-up provides. True means that the pass is finished, including the case that the
// repository is switched off; false means that it failed.
bool CRegRepository::performRegRepoWork(CParcel::Abort abort, bool &didWork, bool &needsLogin)
{
    const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
    if (!abort())
        return false;
    bool notEnabled = false;
    const bool settingOn = !CSettings::exists() || CSettings::instance()->getSettingAsBool(CSetting::ENABLE_KEY_REPOSITORY);
    if (!settingOn) {
        // The setting is off and so is the repository, so there is nothing to do. If the
        // repository is still on, the pass continues into toggleEnabled().
        if (!m_Enabled.load())
            return true;
        enabledRegRepo(false);
    }
    // Ends the pass after a failed step. A repository that is not enabled is recorded by
    // repoNotEnabled() and counts as a finished pass; anything else is passed on as a failure.
    const auto failed = [this, &notEnabled]() {
        if (!notEnabled)
            return false;
        repoNotEnabled();
        return true;
    };
    // Placed before the waiting period, so that a requested switch is not held back by it.
    if (!toggleEnabled(abort, didWork, notEnabled))
        return failed();
    // 6600000 ms are 110 minutes. If the last full pass began at 10:00 and the repository is off,
    // passes before 11:50 end here. An enabled repository is not limited.
    if (!m_Enabled.load() && now < qint64(m_LastWorkTime.load()) + kRegRepoWorkDisabledRetryMs)
        return true;
    // Stored before the steps run, so a pass that fails later also starts the waiting period.
    m_LastWorkTime.store(quint64(now));
    // The key set-up runs if the device has no public key id, if the secret changed, or while an
    // alternative secret is present whose copies may have to be moved and deleted.
    if (m_RegServer->getUserPublicKeyID() == 0 || m_RegServer->isSecretChanged()
        || !m_RegServer->getAltUserSecret().isEmpty()) {
        didWork = true;
        if (!createRepository(abort, notEnabled, needsLogin))
            return failed();
    }
    if (!syncronizeParcels(abort, didWork, notEnabled) || !changeParcels(abort, didWork, notEnabled))
        return failed();
    // This step has no notEnabled flag, so its failure is always a real one and does not go
    // through failed().
    if (!sendNotifications(abort, didWork))
        return false;
    if (!handleChanges(abort, didWork, notEnabled))
        return failed();
    // Reaching this point while disabled means that the server accepted the steps of a retry pass,
    // so the repository is marked as enabled again and the state is saved.
    if (!m_Enabled.load()) {
        {
            QMutexLocker locker(&m_Mutex);
            m_Enabled.store(true);
        }
        saveToDo();
    }
    return true;
}
