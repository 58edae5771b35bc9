#pragma once

// Reads an XML document that may be stored encrypted (the registration file
// of a home folder, for one) and offers the getters of CXMLReader on it.
// Lives on the caller's stack; one thread at a time.
//
// PENDING(cryptography): the encrypted XML document format; this reader decrypts the whole file
// with the crypter and takes a file that does not decrypt as plain XML

#include <functional>

#include "IniFile/XMLReader.h"

class CPath;
class IEncryption;

class CEncryptedXMLReader : public CXMLReader
{
public:
    CEncryptedXMLReader();
    ~CEncryptedXMLReader() override;

    // Reads and parses the file, decrypting it with `crypter` when it is
    // stored encrypted. `test` is polled while decrypting and returns false
    // to abandon the read. False when the file cannot be read, decrypted or
    // parsed.
    bool readEncrypted(std::function<bool()> test, const CPath &path, IEncryption &crypter);
};
