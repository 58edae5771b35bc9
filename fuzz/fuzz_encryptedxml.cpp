// Encrypted XML documents (packed login data, invitations, exports): the
// first byte chooses. Reading: the rest is an encrypted or plain document
// from disk or a server, read with the master crypter (no crash, no runaway).
// Writing: the rest, as UTF-16 units, is one element's text; the document is
// either refused before anything is written, or written and read back with
// the same text.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/StaticMasterCrypter.h"

namespace {

// The characters of XML 1.0, surrogates only in pairs.
bool fuzzXmlCanHold(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
            return false;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    CStaticMasterCrypter crypter;
    if (data[0] & 1) {
        CEncryptedXMLReader reader;
        if (reader.readEncrypted(nullptr, bytes, crypter, false))
            reader.getStringValue(QStringLiteral("v"));
        return 0;
    }

    const QString text = QString::fromUtf16(
        reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
    CEncryptedXMLWriter writer;
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("doc"));
    writer.writeTextElement(QStringLiteral("v"), text);
    writer.writeTextElement(QStringLiteral("w"), QStringLiteral("after"));
    writer.writeEndElement();
    writer.writeEndDocument();
    QByteArray encrypted;
    const bool written = writer.writeEncrypted(nullptr, encrypted, crypter);
    const bool holdable = fuzzXmlCanHold(text)
        && !(text.trimmed().isEmpty() && text.contains(QLatin1Char('\r')));
    kmFuzzCheck(written == holdable, "a text is written exactly when XML can hold it",
        QString::fromLatin1(bytes.toHex()));
    if (!written) {
        kmFuzzCheck(encrypted.isEmpty(), "a refused document hands out nothing");
        return 0;
    }
    CEncryptedXMLReader reader;
    kmFuzzCheck(reader.readEncrypted(nullptr, encrypted, crypter, false),
        "a written document reads", QString::fromLatin1(bytes.toHex()));
    kmFuzzCheck(reader.getStringValue(QStringLiteral("v")) == text, "the text reads as written",
        QString::fromLatin1(bytes.toHex()));
    kmFuzzCheck(reader.getStringValue(QStringLiteral("w")) == QStringLiteral("after"),
        "the next element reads as written");
    return 0;
}
