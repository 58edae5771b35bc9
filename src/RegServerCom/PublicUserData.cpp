#include "RegServerCom/PublicUserData.h"

#include <atomic>

#include <QRegularExpression>

#include "cryptography/EncryptedFile.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

namespace {
std::atomic<bool> g_PublicUserDataReencryptFails {false};
} // namespace

bool CPublicUserData::reencryptProfilePictures(bool encrypt)
{
    if (g_PublicUserDataReencryptFails.load())
        return false;
    CEncryptedFile::reencryptDirectory(
        encrypt, CKernel::sSettings()->profilePicturePath(false), QRegularExpression());
    return true;
}

void CPublicUserData::setReencryptProfilePicturesFailsForTesting(bool fails)
{
    g_PublicUserDataReencryptFails.store(fails);
}
