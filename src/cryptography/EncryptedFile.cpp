#include "cryptography/EncryptedFile.h"

#include "misc/Path.h"

// PENDING(cryptography): encrypted local format; every file is presented unchanged
CEncryptedFile::CEncryptedFile(const QString &fileName)
    : CFile(CPath(fileName))
{
}

CEncryptedFile::~CEncryptedFile() = default;

// PENDING(cryptography): the encrypted folders (offline cache, outgoing transfers, import/export data, profile pictures); nothing is encrypted yet
bool CEncryptedFile::isInEncryptedArea(const QString &)
{
    return false;
}

bool CEncryptedFile::isInEncryptedArea(const CPath &)
{
    return false;
}
