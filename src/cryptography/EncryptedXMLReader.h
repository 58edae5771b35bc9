#pragma once

// CEncryptedXMLReader: reads an XML document that may be stored encrypted by
// a data crypter (the packed login data, exports, backups, the registration
// file of a home folder) and offers the getters of CXMLReader on it. Plain
// documents are recognised by their declaration "<?xml version=" and read
// as they are. A failed decryption returns false before anything is
// parsed, so a caller can try a second crypter on the same data. Lives on
// the caller's stack; one thread at a time.

#include <functional>

#include "IniFile/XMLReader.h"

class CFile;
class CPath;
class IEncryption;
class QByteArray;
class QString;

class CEncryptedXMLReader : public CXMLReader
{
public:
    CEncryptedXMLReader();
    ~CEncryptedXMLReader() override;

    // Not empty and not starting with "<?xml version=".
    bool isEncryptedXML(const QByteArray &data) const;
    // Decrypts when needed and parses; true when the document was parsed.
    // `mayContinue` is polled while decrypting.
    bool readEncrypted(std::function<bool()> mayContinue, const QByteArray &data,
        IEncryption &crypter, bool warnIfPlain);
    // The whole file, unwrapped from a QDataStream byte array when it is one.
    bool readEncrypted(
        std::function<bool()> mayContinue, CFile &file, IEncryption &crypter, bool warnIfPlain);
    // The file variant, a plain document reported.
    bool readEncrypted(std::function<bool()> mayContinue, const CPath &path, IEncryption &crypter);

private:
    bool readData(std::function<bool()> mayContinue, const QByteArray &data, IEncryption &crypter,
        bool warnIfPlain, const QString &source);
};
