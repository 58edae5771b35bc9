#include "core/UserManager.h"

#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CUserManagerSingleton, kmUserManager)

namespace {

// Holds the process-wide database lock for a scope; it comes before the
// address book's mutex.
class CUserManagerDatabaseLock
{
    Q_DISABLE_COPY(CUserManagerDatabaseLock)

public:
    CUserManagerDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CUserManagerDatabaseLock() { CDBConnection::unlockDatabase(); }
};

} // namespace

CUserManager *CUserManager::instance()
{
    return kmUserManager();
}

bool CUserManager::exists()
{
    return kmUserManager.exists() && !kmUserManager.isDestroyed();
}

bool CUserManager::isDestroyed()
{
    return kmUserManager.isDestroyed();
}

void CUserManager::initAddressBook()
{
    KM_TRACE << "Initialised the address book.";
}

bool CUserManager::getUserNameByGlobalDeviceID(
    unsigned int spaceID, const QString &deviceGlobalID, QString &name) const
{
    QMutexLocker locker(&m_Mutex);
    const auto it = m_UserNames.constFind(qMakePair(spaceID, deviceGlobalID.toLatin1()));
    if (it == m_UserNames.constEnd())
        return false;
    name = *it;
    return true;
}

CUserAddress CUserManager::getAddress(quint32 addressID) const
{
    if (addressID == 0) {
        kmPrintAssert("addressID", __FILE__, __LINE__, nullptr);
        return CUserAddress();
    }
    QMutexLocker locker(&m_AddressMutex);
    return m_AddressBook.value(addressID);
}

quint32 CUserManager::getAddressBook(const QString &userRegName, const QString &regEmail) const
{
    QMutexLocker locker(&m_AddressMutex);
    for (const CUserAddress &entry : m_AddressBook) {
        if (!userRegName.isEmpty()) {
            if (!entry.getUserRegName().isEmpty() && entry.getUserRegName() == userRegName)
                return entry.getAddressID();
        } else if (entry.getUserRegName().isEmpty()
            && entry.getRegEmail().compare(regEmail, Qt::CaseInsensitive) == 0) {
            return entry.getAddressID();
        }
    }
    return 0;
}

bool CUserManager::updateAddressBook(QString userRegName, QString regServerName, QString regEmail,
    QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy, quint32 &addressID,
    bool &changed, bool backup, bool updateOnly, const QString &publicSecret)
{
    Q_UNUSED(backup)
    Q_UNUSED(publicSecret)
    addressID = 0;
    changed = false;
    if (userRegName.isEmpty() && regEmail.isEmpty()) {
        kmPrintAssert("!user_reg_name.isEmpty() || !user_reg_email.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CUserManagerDatabaseLock databaseLock;
    QMutexLocker locker(&m_AddressMutex);
    const quint32 id = getAddressBook(userRegName, regEmail);
    if (id != 0) {
        const CUserAddress entry = m_AddressBook.value(id);
        if (userRegName.isEmpty())
            userRegName = entry.getUserRegName();
        if (regServerName.isEmpty())
            regServerName = entry.getRegServerName();
        if (regEmail.isEmpty())
            regEmail = entry.getRegEmail();
        if (minimumClientVersion.isEmpty() && entry.getMinimumClientVersionNumber().toInt() != 0)
            minimumClientVersion = entry.getMinimumClientVersionNumber().toRegServerString();
        const CUserAddress::AFlags flags = entry.getFlags();
        if (!CDBAPI().updateAddress(id, userRegName, regServerName, regEmail, minimumClientVersion,
                &flags, nullptr))
            return false;
        CUserAddress updated = entry;
        updated.setAddressDetails(id, userRegName, regServerName, regEmail, minimumClientVersion, &flags);
        m_AddressBook.insert(id, updated);
        addressID = id;
        changed = true;
        return true;
    }
    if (updateOnly)
        return true;
    const CUserAddress::AFlags flags = CUserAddress::applyPolicy(CUserAddress::A_None, policy, false);
    CUserAddress entry;
    entry.setAddressDetails(0, userRegName, regServerName, regEmail, minimumClientVersion, &flags);
    const CRegServer *login = CKernel::sRegServer();
    unsigned int newID = 0;
    if (!CDBAPI().insertAddress(login ? login->getRegistrationID() : 0, entry.getUserRegName(),
            entry.getRegServerName(), entry.getRegEmail(), minimumClientVersion, flags,
            entry.packUserProfileForDB(), newID))
        return false;
    entry.setAddressDetails(newID, entry.getUserRegName(), entry.getRegServerName(),
        entry.getRegEmail(), minimumClientVersion, &flags);
    m_AddressBook.insert(newID, entry);
    addressID = newID;
    changed = true;
    return true;
}

QString CUserManager::getFullNameByAdressID(quint32 addressID) const
{
    QMutexLocker locker(&m_AddressMutex);
    const auto it = m_AddressBook.constFind(addressID);
    return it == m_AddressBook.constEnd() ? QString() : it->getFullName();
}

CVersionNumber CUserManager::getMinimumClientVersionNumber(const QList<quint32> &addressIDs) const
{
    if (addressIDs.isEmpty()) {
        kmPrintAssert("!addressIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return CVersionNumber::s_Empty;
    }
    QMutexLocker locker(&m_AddressMutex);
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

void CUserManager::setUserNameByGlobalDeviceIDForTesting(
    unsigned int spaceID, const QString &deviceGlobalID, const QString &name)
{
    QMutexLocker locker(&m_Mutex);
    m_UserNames.insert(qMakePair(spaceID, deviceGlobalID.toLatin1()), name);
}

void CUserManager::clearForTesting()
{
    {
        QMutexLocker locker(&m_Mutex);
        m_UserNames.clear();
    }
    QMutexLocker locker(&m_AddressMutex);
    m_AddressBook.clear();
}

bool CUserManager::iAmInboxUser() const
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer && regServer->iAmInboxUser();
}
