#include "cryptography/EncryptedXMLWriter.h"

#include "cryptography/Encryption.h"
#include "fs/File.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

CEncryptedXMLWriter::CEncryptedXMLWriter()
    : m_Buffer(&m_Data)
{
    m_Buffer.open(QIODevice::WriteOnly);
    setDevice(&m_Buffer);
}

CEncryptedXMLWriter::~CEncryptedXMLWriter()
{
    setDevice(nullptr);
}

QByteArray CEncryptedXMLWriter::getUnencrypted() const
{
    return m_Data;
}

bool CEncryptedXMLWriter::writeEncrypted(
    std::function<bool()> mayContinue, QByteArray &out, IEncryption &crypter)
{
    if (m_Data.isEmpty()) {
        KM_CRITICAL << "nothing to encrypt ...";
        return false;
    }
    // The writers leave out what XML cannot hold (control characters, lone
    // surrogates) and only note it: such a document is not what was written
    // and is not handed out.
    if (hasError() || hasRefusedText()) {
        KM_CRITICAL << "XML document not written: it holds characters XML cannot carry";
        return false;
    }
    return crypter.encrypt(std::move(mayContinue), m_Data, out);
}

bool CEncryptedXMLWriter::writeEncrypted(
    std::function<bool()> mayContinue, const CPath &path, IEncryption &crypter)
{
    if (m_Data.isEmpty()) {
        KM_CRITICAL << "nothing to encrypt ..."
                    << "Path:" << path;
        return false;
    }
    if (hasError() || hasRefusedText()) {
        KM_CRITICAL << "XML document not written: it holds characters XML cannot carry."
                    << "Path:" << path;
        return false;
    }
    CFile file(path);
    return file.writeFile(std::move(mayContinue), m_Data, crypter);
}
