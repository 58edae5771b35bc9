/*
 * Keeps the login data in memory in step with one row of the registration table. At boot the row
 * flagged as current login is unpacked into memory; with no rows at all, the old files are read
 * and turned into the first row. Later saves pack the login data and update that row, or insert
 * one while the registration ID is 0, and then signal the change. An ID of 0 therefore means that
 * no stored row is loaded, and the pre-login values and list are put in place instead. Login data,
 * pre-login texts and server list are locked one after another, not nested.
 */
#include "RegServerCom/RegistrationData.h"

#include <atomic>

#include <QMutexLocker>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/TransferUrl.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {
// Null until setMigrationHookForTesting() stores a function. It is a plain pointer without a lock,
// so it has to be set before loading starts.
void (*g_RegistrationDataMigrationHook)() = nullptr;
// "Failed to add registration data to database."
const quint32 kRegistrationDataInsertFailedPhrase = 69;
// "Please login as user: %1." / "Already registered as user: %1."
const quint32 kRegistrationDataLoginAsUserPhrase = 60;
const quint32 kRegistrationDataRegisteredAsPhrase = 61;
} // namespace

CRegistrationData::CRegistrationData()
{
    CSwitchBoard *board = CSwitchBoard::instance();
    // Queued connections make an emit return at once; the switchboard's side runs later from its
    // own thread's event loop, not inside saveRegistrationData().
    const bool connect_result
        = connect(this, &CRegistrationData::doRegistrationChanged, board, &CSwitchBoard::doRegistrationChanged,
              Qt::QueuedConnection)
        && connect(this, &CRegistrationData::doProfileChanged, board, &CSwitchBoard::doProfileChanged,
            Qt::QueuedConnection);
    KM_ASSERT(connect_result);
}

CRegistrationData::~CRegistrationData() = default;

bool CRegistrationData::loadRegistrationData(CPhrase &reason)
{
    CDBQuery rows = CDBAPI().getRegistration(0);
    // Start from "nothing loaded", so that an ID other than 0 after the loop proves that a current
    // row was found or a file was migrated.
    setRegistrationID(0);
    bool any = false;
    while (rows.next()) {
        any = true;
        const uint current = rows.value(QStringLiteral("Current")).toUInt();
        // Current is a bit set, so the two tests are independent. A row pending wipe-out is handed
        // to the server client by ID, and the loop goes on to look for the current login.
        if (current & CLoginData::WipeOutPending) {
            if (CRegServer *regServer = CKernel::sRegServer())
                regServer->addWipeOutRegistration(rows.value(QStringLiteral("ID")).toUInt());
        }
        if (current & CLoginData::CurrentLogin) {
            if (!loadRegDataFromQuery(rows, reason))
                return false;
            setCurrentLoginID(getRegistrationID());
        }
    }
    // Any row, even one that is not current, rules out the migration. With one row lacking the
    // CurrentLogin flag, the files stay untouched and the ID stays 0, which leads to the pre-login
    // reset below.
    if (!any && !migrateRegistrationFile(reason))
        return false;
    if (getRegistrationID() == 0)
        resetPreLoginRegData();
    if (CRegServer *regServer = CKernel::sRegServer())
        regServer->loginStatusChanged();
    return true;
}

// A failure to read the file or insert the row returns before the files are removed, so the next
// start, still finding no rows, tries again.
bool CRegistrationData::migrateRegistrationFile(CPhrase &reason)
{
    if (!readRegistrationFile(reason))
        return false;
    readRegServerListFile();
    const QString userName = getRegUserName();
    // Without a user name there is nothing to register: no row is written, the ID stays 0 and the
    // old files are still removed.
    if (!userName.isEmpty()) {
        // The files go only after the row is in: a crash in between finds
        // the row at the next start and never reads the files again.
        if (!insertCurrentRow(userName, getRegEmail(), CLoginData::CurrentLogin, packLoginData(),
                packRegServerList(), QByteArray())) {
            reason = CPhrase(kRegistrationDataInsertFailedPhrase);
            return false;
        }
        if (g_RegistrationDataMigrationHook)
            g_RegistrationDataMigrationHook();
    }
    removeRegistrationFile();
    removeRegServerListFile();
    return true;
}

bool CRegistrationData::insertCurrentRow(const QString &userName, const QString &email,
    CLoginData::CurrentFlags current, const QByteArray &packed, const QByteArray &list, const QByteArray &repoData)
{
    // The insert fills in the ID of the new row. Both members take it only after success, so a
    // failed insert leaves the registration without a row and a later save inserts again.
    unsigned int id = 0;
    if (!CDBAPI().insertRegistration(id, userName, email, current, packed, list, repoData)) {
        KM_CRITICAL << "Failed to add registration data to database";
        return false;
    }
    setRegistrationID(id);
    setCurrentLoginID(id);
    // A new row has no super-PIN data yet.
    if (CSuperPIN *superPin = CSuperPIN::instance())
        superPin->superPinDataLoaded(QByteArray());
    return true;
}

void CRegistrationData::setMigrationHookForTesting(void (*hook)())
{
    g_RegistrationDataMigrationHook = hook;
}

bool CRegistrationData::loadRegDataFromQuery(CDBQuery &query, CPhrase &reason)
{
    setRegistrationID(query.value(QStringLiteral("ID")).toUInt());
    // The login data goes first because the server name required of the list is asked for only
    // after it is unpacked. A list that is refused does not fail the load, as its result is not
    // looked at.
    if (!unpackLoginData(query.value(QStringLiteral("LoginData")).toByteArray(), reason))
        return false;
    unpackRegServerList(query.value(QStringLiteral("RegServerList")).toByteArray(), getRegServerName(),
        QStringLiteral("- List From DB -"), true, true);
    return true;
}

bool CRegistrationData::saveRegistrationData(bool profileChanged)
{
    QString userName;
    QString email;
    QByteArray packed;
    bool authService = false;
    {
        // User name, e-mail, service flag and packed bytes are taken under one lock so that they
        // describe the same state. The lock ends with this block and is not held by this scope
        // during the database write.
        CSetterLock locker(this);
        userName = getRegUserName();
        email = getRegEmail();
        authService = isUseAuthService();
        packed = packLoginData();
    }
    if (userName.isEmpty()) {
        KM_CRITICAL << "Unable to save registration information, no user name!";
        return false;
    }
    if (packed.isNull()) {
        KM_CRITICAL << "Unable to save registration information, failed to pack login data!";
        return false;
    }
    const quint32 registrationID = getRegistrationID();
    // The ID picks the statement: with ID 5 row 5 is updated and its server list column is not
    // passed; with ID 0 a full row is inserted, including the list and the repository data.
    if (registrationID != 0) {
        // A write that changed no row (a refusing trigger, a vanished row)
        // is a failure: the caller rolls the login data back.
        if (!CDBAPI().updateLoginData(registrationID, userName, email, packed)) {
            KM_CRITICAL << "Failed to update registration data to database";
            return false;
        }
    } else {
        const QByteArray list = packRegServerList();
        CRegServer *regServer = CKernel::sRegServer();
        const QByteArray repoData = regServer ? regServer->getInitRegRepoData() : QByteArray();
        // The flags are set only on insert. A login through the authentication service gets both
        // CurrentLogin and AuthServiceLogin, any other just CurrentLogin.
        const CLoginData::CurrentFlags current = authService
            ? CLoginData::CurrentFlags(CLoginData::CurrentLogin | CLoginData::AuthServiceLogin)
            : CLoginData::CurrentLogin;
        if (!insertCurrentRow(userName, email, current, packed, list, repoData))
            return false;
    }
    // Exactly one signal goes out per successful save, and none when the write failed, since the
    // returns above come first.
    if (profileChanged)
        emit doProfileChanged();
    else
        emit doRegistrationChanged();
    return true;
}

bool CRegistrationData::isDeviceValid() const
{
    // A device ID of 0 is invalid whatever else is stored. Device ID 7 with no secure data but a
    // password hash is valid.
    return getRegServerDeviceID() != 0 && (getSecureDataLen() > 0 || !getLocalUserPasswordMD5().isEmpty());
}

bool CRegistrationData::loginRequired(CPhrase &reason) const
{
    reason = CPhrase(isUseAuthService() ? kRegistrationDataLoginAsUserPhrase : kRegistrationDataRegisteredAsPhrase,
        getDisplayName(false));
    return false;
}

QString CRegistrationData::getPreLoginDistCode() const
{
    QMutexLocker locker(&m_VersionMutex);
    return m_PreLoginDistCode;
}

void CRegistrationData::setPreLoginDistCode(const QString &code)
{
    QMutexLocker locker(&m_VersionMutex);
    m_PreLoginDistCode = code;
}

QString CRegistrationData::getPreLoginServerName() const
{
    QMutexLocker locker(&m_VersionMutex);
    return m_PreLoginServerName;
}

void CRegistrationData::setPreLoginRegData(const QString &distributor, const QString &settings,
    const QByteArray &list, const QString &serverName, const QString &source)
{
    {
        // The mutex is not recursive, and getPreLoginDistCode() and getPreLoginServerName() take
        // it too. It is released before the setters and the list load below, so none of them runs
        // under it.
        QMutexLocker locker(&m_VersionMutex);
        m_PreLoginServerName = serverName;
        m_PreLoginDistCode = distributor;
    }
    setRegServerName(serverName);
    setDistributor(distributor);
    setPreLoginSettings(settings);
    // A list that is refused leaves the one in use.
    if (!list.isEmpty())
        newRegServerList(list, serverName, source);
}

// Returns true also when no stored row matches; `changed` then stays false and a loaded
// registration is kept. False means that a booted registration refused the switch or that the row
// found could not be loaded.
bool CRegistrationData::selectUserName(const QString &userName, CPhrase &reason, bool *changed)
{
    if (changed)
        *changed = false;
    if (userName.isEmpty())
        return true;
    // Matching ignores case and accepts the e-mail as well, so "ANNA" selects a loaded "anna"
    // without touching the database.
    if (userName.compare(getRegUserName(), Qt::CaseInsensitive) == 0
        || userName.compare(getRegEmail(), Qt::CaseInsensitive) == 0) {
        if (changed)
            *changed = true;
        return true;
    }
    if (isRegistrationBooted())
        return loginRequired(reason);
    CDBQuery row = CDBAPI().getRegistrationByUserName(userName);
    // A row waiting to be wiped counts as not found, so its login data is not brought back into
    // use.
    if (row.next() && (row.value(QStringLiteral("Current")).toUInt() & CLoginData::WipeOutPending) == 0) {
        if (!loadRegDataFromQuery(row, reason))
            return false;
        if (changed)
            *changed = true;
    }
    if (getRegistrationID() == 0)
        resetPreLoginRegData();
    return true;
}

void CRegistrationData::resetPreLoginRegData()
{
    m_ResetPreLoginCount.fetch_add(1);
    // Both values are copied before the login data's lock is taken, so m_VersionMutex is not held
    // together with it.
    const QString distributor = getPreLoginDistCode();
    const QString serverName = getPreLoginServerName();
    {
        CSetterLock locker(this);
        setRegistrationID(0);
        // The fields are cleared in one write block, so identity, credentials and status flags
        // change together. Distributor and server name are not emptied but go back to the last
        // pre-login answer.
        writeBlock([&](CLoginSharedData &r) {
            r.m_RegUserName = QString();
            r.m_AccountActive = false;
            r.m_PasswordWrong = false;
            r.m_ShadowKey = QString(QLatin1String(""));
            r.m_LoginExpired = false;
            r.m_UserDisabled = false;
            r.m_UseAuthService = false;
            r.m_Distributor = distributor;
            r.m_RegServerName = serverName;
            r.m_RegServerUserID = 0;
            r.m_RegServerDeviceID = 0;
            r.m_RegEmail = QString();
            r.m_NewRegEmail = QString();
            r.m_LocalUserPasswordMD5 = QString();
            r.m_UserSharedSecret = CKeyAES();
            r.m_AltUserSecret = CKeyAES();
            r.m_ExtCookie = QString();
        });
    }
    // The login data's lock is left before the list lock is taken.
    const QByteArray list = getPreLoginRegServerList();
    unpackRegServerList(list, getRegServerName(), QStringLiteral("* Temp Pre-login List *"), true, true);
    QMutexLocker listLocker(&m_RegDataMutex);
    // Key 0 stands for the registration without a row. The insert replaces an earlier mark, so
    // each reset sets it anew: true with a stored pre-login list, false without one.
    m_ReceivedRegServerList.insert(0, !list.isEmpty());
}

QByteArray CRegistrationData::getPreLoginRegServerList() const
{
    QMutexLocker locker(&m_RegDataMutex);
    return m_PreLoginRegServerList;
}

bool CRegistrationData::isRegServerReachable()
{
    // Never created from here: a task thread must not make the singleton.
    return CNetworkState::exists() && CNetworkState::instance()->getRegServerState() == CNetworkState::NS_Online;
}
