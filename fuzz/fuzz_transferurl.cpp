// Transfer URLs, remote paths and multipart bodies from outside text (stored
// server and Space URLs, URLs in registration-server replies, form fields):
// no crash, and what the writer renders reads back into the same value.

#include <cstddef>
#include <cstdint>

#include <QDebug>

#include "FuzzSupport.h"
#include "transfer/MultipartFormData.h"
#include "db/TransferPath.h"
#include "db/TransferUrl.h"

namespace {

// All eight low bits set, matching the widest mask in the loop below.
const CTransferUrl::UrlComponents fuzzTransferUrlAll(0xFF);

void fuzzTransferUrlCheck(const CTransferUrl &url)
{
    // Every rendering and query getter must cope with any URL.
    for (int components : {0x00, 0x1C, 0x2C, 0x3F, 0xFF}) {
        // Results are dropped; each mask is rendered both encoded and unencoded, with the flag in
        // between set differently.
        url.asString(CTransferUrl::UrlComponents(components), false, CTransferUrl::Encoded);
        url.asString(CTransferUrl::UrlComponents(components), true, CTransferUrl::Unencoded);
    }
    QString debugText;
    // The temporary QDebug is destroyed at the end of the statement, which flushes the output into
    // debugText.
    QDebug(&debugText) << url;
    url.getRestoreID();
    url.getSeekPos();
    url.getMaximumLength();
    url.getPath().toString();
    url.isValid(fuzzTransferUrlAll);
    CTransferUrl::getServerUrlFromSpaceUrl(url);

    // The stored form reads back: typed URLs with a host, as servers and
    // Spaces have.
    if (url.logicalProtocol() == CTransferUrl::eNoProtocol || !url.getUrl().isValid() || url.getHost().isEmpty())
        return;
    // Goes from URL to text, back to a URL and to text again. User name and password are then
    // compared on their own, so these checks do not depend on what operator== covers.
    const QString text = url.toLogicalProtocolString(fuzzTransferUrlAll);
    const CTransferUrl again = CTransferUrl::fromEncoded(text.toUtf8());
    const QString textAgain = again.toLogicalProtocolString(fuzzTransferUrlAll);
    kmFuzzCheck(textAgain == text, "the logical text reads back", text + QStringLiteral(" -> ") + textAgain);
    kmFuzzCheck(again == url, "the read-back URL compares equal", text);
    kmFuzzCheck(again.getPassword() == url.getPassword(), "the password reads back whole", text);
    kmFuzzCheck(again.getUserName() == url.getUserName(), "the user name reads back whole", text);
}

void fuzzTransferPathCheck(const QString &text)
{
    const CTransferPath path(text);
    const QString form = path.toString();
    const CTransferPath again(form);
    kmFuzzCheck(again == path, "a path reads back from its text form", form);
    kmFuzzCheck(again.toString() == form, "the text form is stable", form);
    // Appending changes the object, so it works on a copy; the const original is still needed
    // below.
    CTransferPath joined(path);
    joined.append(CTransferPath(QStringLiteral("x/")));
    kmFuzzCheck(joined.endsWithSlash(), "an appended folder leaves a folder", joined.toString());
    // parent() and rest() are only asked of a path that has content.
    if (!path.isEmpty()) {
        path.parent();
        path.rest();
    }
}

void fuzzMultipartCheck(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('\n'));
    CMultipartFormData body;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        body.appendUnescapedFormInput(parts.at(i), parts.at(i + 1));
    const QByteArray data = text.toUtf8();
    // value() gives an empty string where a single-line text has no second part. The file has to
    // be appended last, because the final check expects the closing delimiter right after its
    // bytes.
    body.appendFile(parts.value(0), parts.value(1), QStringLiteral("application/zip"), data);
    const QByteArray delimiter = QByteArray("--") + CMultipartFormData::boundary();
    kmFuzzCheck(body.startsWith(delimiter + "\r\n"), "the body starts with a delimiter line");
    kmFuzzCheck(body.endsWith("\r\n" + delimiter + "--"), "the body ends with the closing delimiter");
    kmFuzzCheck(body.contains("\r\n\r\n" + data + "\r\n" + delimiter + "--"), "the file's bytes are sent unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 16 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString text = QString::fromUtf8(bytes);

    // The same input enters twice: as raw encoded bytes here, and below as decoded text, where
    // invalid UTF-8 has already become replacement characters.
    CTransferUrl encoded;
    encoded.setEncodedUrl(bytes);
    fuzzTransferUrlCheck(encoded);
    CTransferUrl parsed;
    parsed.setUrl(text);
    fuzzTransferUrlCheck(parsed);

    fuzzTransferPathCheck(text);
    fuzzMultipartCheck(text);
    return 0;
}
