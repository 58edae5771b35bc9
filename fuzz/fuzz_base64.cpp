// Base64 of keys, signatures and server data: decoding any text is safe, and
// encoding any bytes with any line length decodes back to them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "misc/SBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));

    CSBase64 codec;
    CSVarbin decoded = codec.base64_decode(text.constData()); // up to the first NUL
    decoded.setNull(false);
    CSVarchar sized;
    sized.setData(text.constData(), text.size());
    decoded = codec.base64_decode(sized);
    decoded.setNull(false);
    sized.setNull(false);

    if (size == 0)
        return 0;
    // The first byte chooses the line length, negative for the URL-safe form.
    const int lineLength = int(int8_t(data[0])) * 17 % (CSBase64::MaxLineLength + 1);
    CSVarbin plain;
    plain.setData(data + 1, int(size - 1));
    CSVarchar encoded = codec.base64_encode(plain, lineLength);
    CSVarbin back = codec.base64_decode(encoded);
    const bool same = back.getSize() == plain.getSize()
        && (plain.getSize() == 0 || std::memcmp(back.getData(), plain.getData(), size_t(plain.getSize())) == 0);
    kmFuzzCheck(same, "decode(encode(x)) == x", QString::number(lineLength));
    back.setNull(false);
    encoded.setNull(false);
    plain.setNull(false);
    return 0;
}
