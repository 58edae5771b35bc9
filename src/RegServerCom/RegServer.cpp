#include "RegServerCom/RegServer.h"

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaObject>
#include <QThread>

#include "app/StartUp.h"
#include "core/Task.h"
#include "cryptography/HashMd5.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CRegServerSingleton, kmRegServer)

CRegServer::~CRegServer() = default;

CRegServer *CRegServer::instance()
{
    return kmRegServer();
}

bool CRegServer::exists()
{
    return kmRegServer.exists() && !kmRegServer.isDestroyed();
}

bool CRegServer::isDestroyed()
{
    return kmRegServer.isDestroyed();
}

bool CRegServer::importHVPGKeyFromFile()
{
    // PENDING(cryptography): HVPG key file import
    return true;
}

bool CRegServer::hasRegistrationStatus(Status status) const
{
    return getRegistrationStatus() == status;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3) const
{
    const Status status = getRegistrationStatus();
    return status == s1 || status == s2 || status == s3;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3, Status s4) const
{
    return hasRegistrationStatus(s1, s2, s3) || getRegistrationStatus() == s4;
}

bool CRegServer::updatePreLoginSettings()
{
    // PENDING(RegServerCom): the pre-login exchange with the registration server
    return hasRegistrationStatus(StatusNoValidDevice);
}

bool CRegServer::isLoginRequired(bool requireProfile) const
{
    Q_UNUSED(requireProfile)
    return !hasRegistrationStatus(StatusUserDisabled, StatusDeviceWipedOut, StatusLoggedIn);
}

void CRegServer::setCurrentLogin()
{
    // PENDING(RegServerCom): marking the registration current and applying its settings
    KM_TRACE << "Set the current login.";
}

void CRegServer::initRegServer()
{
    // PENDING(RegServerCom): the poller task and the stored invitations
    KM_TRACE << "Initialised the registration-server work.";
}

void CRegServer::startBackgroundTasks()
{
    CTask::setTasksMayStart(true);
    loginStatusChanged();
}

void CRegServer::loginStatusChanged()
{
    CStartUp *controller = CKernel::startUp();
    if (!controller)
        return;
    if (QThread::currentThread() == controller->thread()) {
        controller->loginStatusChanged();
        return;
    }
    const bool ok = QMetaObject::invokeMethod(
        controller, "loginStatusChanged", Qt::BlockingQueuedConnection);
    KM_ASSERT(ok);
}

bool CRegServer::isRegistrationBooted() const
{
    CStartUp *controller = CKernel::startUp();
    return controller && controller->isRegistrationBooted();
}

QString CRegServer::getMD6Hash(const QString &text, bool *isSuperPin) const
{
    // PENDING(RegServerCom): the super-PIN branch through the server hash of the super-PIN service
    const QString trimmed = text.trimmed();
    if (trimmed.size() > 53) {
        CSuperPIN *superPin = CSuperPIN::instance();
        const CKeyAES pin
            = superPin ? superPin->stringToSuperPin(CKeyAES::fromString(trimmed)) : CKeyAES();
        const QString hash = pin.getSize() == CSuperPIN::SuperPinSize
            ? superPin->superPinHash(pin.getData())
            : QString();
        if (!hash.isEmpty()) {
            if (isSuperPin)
                *isSuperPin = true;
            return hash;
        }
    }
    if (isSuperPin)
        *isSuperPin = false;
    CSettings *settings = CKernel::sSettings();
    const QString salt
        = settings ? settings->getSettingAsString(CSetting::PASSWORD_HASH_SALT) : QString();
    CHashMd5 md5;
    md5.addData(text.toUtf8());
    md5.addData(salt.toUtf8());
    return QString::fromLatin1(md5.digest().toHex());
}
