#pragma once

// CEncryptedXMLWriter: collects an XML document in memory through the
// stream API and hands it out encrypted by a data crypter, as bytes or as a
// file (the packed login data, invitation jobs, exports, backups, the moved
// home data). One thread at a time; lives on the caller's stack.

#include <functional>

#include <QBuffer>
#include <QByteArray>

#include "cryptography/XmlStreamWriter.h"

class CPath;
class IEncryption;

class CEncryptedXMLWriter : public CXmlStreamWriter
{
public:
    CEncryptedXMLWriter();
    ~CEncryptedXMLWriter() override;

    // The document as written so far (UTF-8).
    QByteArray getUnencrypted() const;
    // False for an empty document or when the crypter fails.
    bool writeEncrypted(std::function<bool()> mayContinue, QByteArray &out, IEncryption &crypter);
    // Replaces the file's content with the encrypted document, whole or not
    // at all (CFile::writeFile); false, with the previous content kept, when
    // the crypter fails or the file cannot be written, flushed or renamed.
    bool writeEncrypted(std::function<bool()> mayContinue, const CPath &path, IEncryption &crypter);

private:
    Q_DISABLE_COPY(CEncryptedXMLWriter)

    QByteArray m_Data;
    QBuffer m_Buffer;
};
