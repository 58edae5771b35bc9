#include "cryptography/SuperPIN.h"

#include <QGlobalStatic>

#include <quazip.h>

#include "misc/Path.h"

namespace {

// Gives the global static access to the protected constructor.
class CSuperPINSingleton : public CSuperPIN
{
public:
    CSuperPINSingleton() = default;
};

} // namespace

Q_GLOBAL_STATIC(CSuperPINSingleton, kmSuperPIN)

CSuperPIN *CSuperPIN::instance()
{
    return kmSuperPIN();
}

bool CSuperPIN::exists()
{
    return kmSuperPIN.exists() && !kmSuperPIN.isDestroyed();
}

bool CSuperPIN::isDestroyed()
{
    return kmSuperPIN.isDestroyed();
}

QuaZip *CSuperPIN::newZipFile(const CPath &path)
{
    // PENDING(cryptography): the archive on an encrypted-file device that encrypts while the installation is unlocked; a plain file until then
    return new QuaZip(path.absolutePathAndName());
}
