#include "cryptography/EncryptedXMLReader.h"

#include <QByteArray>

#include "cryptography/Encryption.h"
#include "fs/File.h"
#include "misc/Path.h"

CEncryptedXMLReader::CEncryptedXMLReader() = default;

CEncryptedXMLReader::~CEncryptedXMLReader() = default;

bool CEncryptedXMLReader::readEncrypted(
    std::function<bool()> test, const CPath &path, IEncryption &crypter)
{
    QByteArray stored;
    CFile file(path);
    if (!file.readFile(stored))
        return false;
    QByteArray plain;
    if (!crypter.decrypt(test, stored, plain)) {
        if (test && !test())
            return false;
        plain = stored;
    }
    return loadInXMLByByteArray(plain);
}
