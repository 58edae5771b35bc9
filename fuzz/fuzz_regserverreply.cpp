// Registration-server replies from outside, as the transport reads them once
// they arrived in plain form: the XML check, the server's exception element
// with its code map, and the root test. No crash; every reply ends in exactly
// one result code the transport can give; a reply is handed to the caller
// only when it is a `kavrimond` document without an exception.
//
// Armoured replies are skipped: their decryption needs the key store.

#include <cstddef>
#include <cstdint>

#include <QDomDocument>
#include <QSet>

#include "FuzzSupport.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServerAccess.h"

namespace {

// Every code the checks of a plain reply may give: the transport's own and
// what the exception map yields.
bool fuzzRegReplyKnownCode(int code)
{
    if (code == 0 || code == -1006 || code == -2000)
        return true;
    return CRegServerAccess::mapServerCode(code) == code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray reply(reinterpret_cast<const char *>(data), int(size));
    if (reply.startsWith("-----BEGIN "))
        return 0;
    static CRegServerAccess *access = new CRegServerAccess;
    CXMLReader reader;
    QString text;
    const CRegResult::Code code = access->checkReply("fuzz", reply, &text, &reader);
    const QString detail = QString::fromLatin1(reply.left(256).toHex());
    kmFuzzCheck(fuzzRegReplyKnownCode(int(code)), "a reply maps to a known result code", detail);
    if (reply.isEmpty())
        kmFuzzCheck(code == -2000, "an empty reply is a failed connection", detail);

    CRegResult::Code exception = CRegResult::Success;
    const bool hasException = code != -1006 && code != -2000 && CRegServerAccess::hasException(&reader, exception);
    if (hasException)
        kmFuzzCheck(exception == code && text.isEmpty(), "an exception's code is the result, no text", detail);
    if (!text.isEmpty()) {
        kmFuzzCheck(code == 0, "text only on success", detail);
        kmFuzzCheck(reader.getDocument().documentElement().tagName() == QLatin1String("kavrimond"),
            "text only of a kavrimond document", detail);
    }
    if (code == 0 && !hasException)
        kmFuzzCheck(reader.getDocument().documentElement().tagName() == QLatin1String("kavrimond"),
            "success only for a kavrimond document", detail);
    return 0;
}
