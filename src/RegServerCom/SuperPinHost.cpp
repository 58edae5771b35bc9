/*
 * Passes the super-PIN code's questions and orders on to the part of the engine that can answer
 * them. A missing target is tolerated: the yes-or-no steps then report success, because there is
 * nothing to save or re-encrypt, and the getters give 0, null or an empty text; the recovery page
 * is the exception and fails. The exchanges and the capability query work differently: each builds
 * a short-lived CRegistration for the current server name and hands its result code back
 * unchanged.
 */
#include "RegServerCom/SuperPinHost.h"

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "core/Backup.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/TransactionGuard.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"

// The first call creates the object. C++ runs the initialisation of a local static once, even when
// several threads arrive together.
CSuperPinHost *CSuperPinHost::instance()
{
    // Never destroyed: the crypto layer may still ask while statics go at exit.
    static CSuperPinHost *const host = new CSuperPinHost;
    return host;
}

// The registration client is itself the transaction object, the same one resaveLoginData() guards.
// The result is null while there is no client, so a caller has to check it.
CTransactional *CSuperPinHost::loginData()
{
    return CKernel::sRegServer();
}

quint32 CSuperPinHost::registrationID()
{
    CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegistrationID() : 0;
}

QString CSuperPinHost::regServerName()
{
    CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegServerName() : QString();
}

bool CSuperPinHost::unpackSecureData()
{
    CRegServer *server = CKernel::sRegServer();
    return !server || server->unpackSecureData();
}

void CSuperPinHost::setSecretChanged(bool changed)
{
    if (CRegServer *server = CKernel::sRegServer())
        server->setSecretChanged(changed);
}

bool CSuperPinHost::saveRegistrationData(bool profileChanged)
{
    CRegServer *server = CKernel::sRegServer();
    return !server || server->saveRegistrationData(profileChanged);
}

void CSuperPinHost::scheduleRegRepoAsap()
{
    if (CRegServer *server = CKernel::sRegServer())
        server->scheduleRegRepoAsap();
}

bool CSuperPinHost::reencryptDatabase()
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    return !spaces || spaces->reencryptDatabase();
}

// Writes the login data again without reporting a profile change, inside a transaction of its own.
// A registration ID of 0 means there is no login data to write, which counts as success.
bool CSuperPinHost::resaveLoginData()
{
    CRegServer *server = CKernel::sRegServer();
    if (!server || server->getRegistrationID() == 0)
        return true;
    CTransactionGuard guard(server);
    // The chain stops at the first failure: without a begun transaction nothing is saved, and
    // after a failed save the commit is never reached, so the guard goes out of scope uncommitted.
    return guard.begin() && server->saveRegistrationData(false) && guard.commit();
}

bool CSuperPinHost::reencryptVersionCache(bool encrypt)
{
    CArchiveManager *archive = CKernel::sArchiveManager();
    return !archive || archive->reencryptVersionCache(encrypt);
}

bool CSuperPinHost::reencryptOfflineCache(bool encrypt)
{
    COfflineArchiveManager *offline = CKernel::sOfflineArchiveManager();
    return !offline || offline->reencryptOfflineCache(encrypt);
}

bool CSuperPinHost::reencryptInvitations()
{
    CRegServer *server = CKernel::sRegServer();
    return !server || server->reencryptInvitations();
}

bool CSuperPinHost::reencryptProfilePictures(bool encrypt)
{
    return CPublicUserData::reencryptProfilePictures(encrypt);
}

bool CSuperPinHost::recryptBackupFiles()
{
    return CBackup::recryptBackupFiles();
}

// The exchange by hash: the last argument stays null, so no registration data goes along. The
// variant with a credential does the reverse, with an empty hash and a filled data block.
int CSuperPinHost::superPinExchange(const QString &hash, QString &package,
    unsigned long long &capabilities, QString &recoveryData)
{
    CRegistration registration(regServerName());
    return registration.superpinexchange(hash, package, capabilities, recoveryData, nullptr);
}

int CSuperPinHost::superPinExchangeWithCredential(const QString &credentialHash,
    QString &package, unsigned long long &capabilities, QString &recoveryData)
{
    CRegServer *server = CKernel::sRegServer();
    CRegistration registration(regServerName());
    CRegistrationData data;
    data.setLocalUserPasswordMD5(credentialHash, nullptr);
    // Without a client the user name and the device ID keep the defaults of the new data block and
    // the server name is empty; the exchange is still attempted.
    if (server) {
        data.setRegUserName(server->getRegUserName());
        data.setRegServerDeviceID(server->getRegServerDeviceID());
    }
    data.setRegServerName(regServerName());
    CSettings *settings = CKernel::sSettings();
    data.setDistributor(settings ? settings->getDistributorCode() : QString());
    return registration.superpinexchange(QString(), package, capabilities, recoveryData, &data);
}

int CSuperPinHost::queryCapability(const QString &operation, unsigned int bits,
    unsigned long long *account, unsigned long long *server)
{
    CRegistration registration(regServerName());
    return registration.queryCapability(operation, bits, account, server);
}

// On false `url` keeps its old value. True says that a client was there to build the address, not
// that the text is non-empty.
bool CSuperPinHost::recoveryPageUrl(QString &url)
{
    CRegServer *server = CKernel::sRegServer();
    if (!server)
        return false;
    url = server->getGotoUrl(CRegServer::GU_Recovery, 0, 0, QString(), QString(), QString());
    return true;
}
