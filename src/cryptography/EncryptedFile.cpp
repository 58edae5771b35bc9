#include "cryptography/EncryptedFile.h"

#include "misc/Path.h"

// PENDING(cryptography): the encrypted local format (header, 1 MiB blocks, plain size, copy); until then every file is presented unchanged
CEncryptedFile::CEncryptedFile(const QString &fileName)
    : CFile(CPath(fileName))
{
}

CEncryptedFile::~CEncryptedFile() = default;
