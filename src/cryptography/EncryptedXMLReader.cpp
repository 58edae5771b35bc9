/*
 * Turns stored bytes into a parsed XML document and decrypts only what does not start with the XML
 * declaration. The public overloads differ in their source alone: a path becomes a file object, a
 * file becomes a byte array, and readData() then checks, decrypts and parses the bytes. The
 * outcome lives in the base class, which loadInXMLByByteArray() fills.
 */
#include "cryptography/EncryptedXMLReader.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include "cryptography/Encryption.h"
#include "fs/File.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

namespace {

// Where the data came from, for the log: the file, or nothing for bytes.
QByteArray encryptedXmlSource(const QString &source)
{
    if (source.isEmpty())
        return QByteArray();
    return QStringLiteral("Path: \"%1\"").arg(source).toUtf8();
}

} // namespace

CEncryptedXMLReader::CEncryptedXMLReader() = default;

CEncryptedXMLReader::~CEncryptedXMLReader() = default;

bool CEncryptedXMLReader::isEncryptedXML(const QByteArray &data) const
{
    return !data.isEmpty() && !data.startsWith("<?xml version=");
}

bool CEncryptedXMLReader::readEncrypted(std::function<bool()> mayContinue, const QByteArray &data,
    IEncryption &crypter, bool warnIfPlain)
{
    return readData(std::move(mayContinue), data, crypter, warnIfPlain, QString());
}

bool CEncryptedXMLReader::readEncrypted(
    std::function<bool()> mayContinue, CFile &file, IEncryption &crypter, bool warnIfPlain)
{
    QByteArray content;
    if (!file.readFile(content))
        return false;
    // Older writers stored the document as one QDataStream byte array.
    QByteArray unwrapped;
    {
        QDataStream stream(content);
        // The stream takes the first four bytes as a big-endian length. A bare document starts
        // with "<?xm", read as 1010792557 bytes; a shorter file cannot supply them, so unwrapped
        // stays empty and the raw content is used.
        stream >> unwrapped;
    }
    if (unwrapped.isEmpty())
        unwrapped = content;
    return readData(std::move(mayContinue), unwrapped, crypter, warnIfPlain, file.fileName());
}

bool CEncryptedXMLReader::readEncrypted(
    std::function<bool()> mayContinue, const CPath &path, IEncryption &crypter)
{
    CFile file(path);
    return readEncrypted(std::move(mayContinue), file, crypter, true);
}

bool CEncryptedXMLReader::readData(std::function<bool()> mayContinue, const QByteArray &data,
    IEncryption &crypter, bool warnIfPlain, const QString &source)
{
    if (data.isEmpty()) {
        KM_CRITICAL << "no data" << encryptedXmlSource(source).constData();
        return false;
    }
    // Zero bytes lack the XML declaration, so without this test they would pass for encrypted data
    // and go to the crypter.
    if (data.count('\0') == data.size()) {
        KM_CRITICAL << qUtf8Printable(
            QStringLiteral("only contains null values: %1").arg(data.size()))
                    << encryptedXmlSource(source).constData();
        return false;
    }
    if (!isEncryptedXML(data)) {
        // The flag decides only about the log entry; a plain document is parsed either way.
        if (warnIfPlain) {
            KM_CRITICAL << "found non encrypted xml data ..."
                        << encryptedXmlSource(source).constData();
        }
        return loadInXMLByByteArray(data);
    }
    QByteArray plain;
    if (!crypter.decrypt(std::move(mayContinue), data, plain)) {
        KM_CRITICAL << "failed to decrypt ..." << encryptedXmlSource(source).constData();
        return false;
    }
    return loadInXMLByByteArray(plain);
}
