/*
 * Turns a password text into its hash, trying it as a super PIN first and falling back to a salted
 * MD5.
 */
#include "cryptography/MD6Hash.h"

#include "cryptography/HashMd5.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

QString CMD6Hash::hash(const QString &text, bool *isSuperPin)
{
    // Only a trimmed text of 54 or more characters is tried as a super PIN; one that gets no
    // server hash falls through to MD5.
    if (text.trimmed().size() > 53) {
        CSuperPIN *superPin = CSuperPIN::instance();
        const QString serverHash
            = superPin ? superPin->getServerSuperPinHash(text, QString(), nullptr) : QString();
        if (!serverHash.isEmpty()) {
            if (isSuperPin)
                *isSuperPin = true;
            return serverHash;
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
