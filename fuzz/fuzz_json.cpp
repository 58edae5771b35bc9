// JSON from outside (registration-server replies, super-PIN packages): the
// input is parsed, and also taken as UTF-16 text to write. Whatever the
// input, what parses is written again and parses to the same; every text
// comes back unit for unit, characters beyond U+FFFF included.

#include <cstddef>
#include <cstdint>

#include <QVariantList>
#include <QVariantMap>

#include "FuzzSupport.h"
#include "platform/qtjson/QtJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    bool ok = false;
    const QVariant value = QtJson::parse(bytes, ok);
    if (ok) {
        bool written = false;
        const QByteArray json = QtJson::serialize(value, written);
        kmFuzzCheck(written, "what parses is written", QString::fromLatin1(bytes.toHex()));
        bool again = false;
        const QVariant back = QtJson::parse(json, again);
        kmFuzzCheck(again, "what is written parses", QString::fromUtf8(json));
        kmFuzzCheck(QtJson::serialize(back) == json, "write(parse(write(x))) == write(x)",
            QString::fromUtf8(json));
    }

    // The bytes as UTF-16 units: any text, lone surrogates included.
    const QString text = QString::fromUtf16(
        reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
    QVariantMap map;
    map.insert(text, QVariantList {text, 0});
    bool written = false;
    const QByteArray json = QtJson::serialize(map, written);
    kmFuzzCheck(written, "every text is written");
    bool read = false;
    const QVariantMap back = QtJson::parse(json, read).toMap();
    kmFuzzCheck(read, "a written text parses", QString::fromUtf8(json));
    // The parser stops at a NUL byte, which a written text never holds.
    kmFuzzCheck(!json.contains('\0'), "no NUL byte is written");
    kmFuzzCheck(back.size() == 1 && back.firstKey() == text
            && back.first().toList().value(0).toString() == text,
        "a text comes back unit for unit", QString::fromUtf8(json));
    return 0;
}
