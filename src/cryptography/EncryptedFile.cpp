#include "cryptography/EncryptedFile.h"

#include "misc/Path.h"

// PENDING(cryptography): encrypted local format; every file is presented unchanged
CEncryptedFile::CEncryptedFile(const QString &fileName)
    : CFile(CPath(fileName))
{
}

CEncryptedFile::~CEncryptedFile() = default;
