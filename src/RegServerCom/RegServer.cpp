#include "RegServerCom/RegServer.h"

#include <QGlobalStatic>

#include "cryptography/HashMd5.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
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
