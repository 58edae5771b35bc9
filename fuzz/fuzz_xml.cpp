// XML from outside (registration-server replies, stored documents): no crash,
// no runaway recursion, and a document that loads can be serialised and
// loaded again.

#include <cstddef>
#include <cstdint>

#include <QDomElement>

#include "FuzzSupport.h"
#include "IniFile/XMLReader.h"

namespace {

// The results are dropped, so these lookups can fail a run only by crashing, hanging or tripping a
// check inside the reader.
void fuzzXmlQueries(const CXMLReader &reader)
{
    const QDomElement root = reader.getDocument().documentElement();
    // The root's tag is a name that does occur in the document; without a root, "a" keeps the
    // queries running.
    const QString tag = root.isNull() ? QStringLiteral("a") : root.tagName();
    reader.getStringValue(tag);
    reader.getIntValue(tag);
    reader.getULongLongValue(tag);
    reader.getBoolValue(tag);
    reader.getDateTimeValue(tag, QStringLiteral("yyyy-MM-dd"));
    reader.getRootElements();
    QMap<QString, QString> attributes;
    reader.getAttributes(tag, attributes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    // Exactly 1048576 bytes still runs; the cap also keeps the int(size) cast below in range.
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    CXMLReader fromBytes;
    if (fromBytes.loadInXMLByByteArray(bytes)) {
        fuzzXmlQueries(fromBytes);
        CXMLReader again;
        // Only the reload's success is checked, not that both documents are equal.
        kmFuzzCheck(again.loadInXMLByString(fromBytes.toString()),
                    "a loaded document loads again from its text", QString::fromUtf8(bytes));
    }
    // Runs even when the byte load failed: decoding first replaces invalid UTF-8, so this loader
    // can see different input.
    CXMLReader fromText;
    if (fromText.loadInXMLByString(QString::fromUtf8(bytes)))
        fuzzXmlQueries(fromText);
    return 0;
}
