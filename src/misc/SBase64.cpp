#include "misc/SBase64.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "kernel/Global.h"

namespace {

const char s_Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char s_UrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Without a line length the text still breaks after every 2080 characters
// (1560 input bytes), as the older format does.
constexpr int RunLength = 2080;
// Significant characters decoded per round.
constexpr int DecodeGroup = 400;

int valueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    // "=" and any character outside both alphabets count as 0.
    return 0;
}

} // namespace

CSVarchar CSBase64::base64_encode(CSVarbin data, int lineLength)
{
    CSVarchar result;
    const int size = data.getSize();
    const unsigned char *in = data.getData();
    if (!in || size <= 0)
        return result;

    const bool urlSafe = lineLength < 0;
    const char *alphabet = urlSafe ? s_UrlSafe : s_Standard;
    KM_ASSERT_MSG(lineLength <= MaxLineLength, "Base64 line length above 2076");
    if (lineLength > MaxLineLength)
        lineLength = MaxLineLength;
    const int d = lineLength > 0 ? ((lineLength + 3) & ~3) : 0;
    // The encoder of the older format worked in chunks of whole lines (2080
    // characters with line breaks) and wrote a CR LF after every chunk but
    // the last; that is the same as a CR LF between every two lines, where a
    // run without line length is one line of 2080 characters.
    const int lineWidth = d > 0 ? d : RunLength;

    const long long groups = (static_cast<long long>(size) + 2) / 3;
    const int tail = size % 3;
    long long chars = urlSafe && tail ? (groups - 1) * 4 + tail + 1 : groups * 4;
    const long long breaks = chars > 0 ? (chars - 1) / lineWidth : 0;
    const long long total = chars + 2 * breaks;
    if (total >= INT_MAX - 1 || !result.setSize(static_cast<int>(total))) {
        result.setNull(false);
        m_Error.setError(CSErrorBuffer::OutOfMemory, "Out of memory");
        return result;
    }

    char *out = reinterpret_cast<char *>(result.getData());
    int written = 0;
    int column = 0;
    auto put = [&](char c) {
        if (column == lineWidth) {
            out[written++] = '\r';
            out[written++] = '\n';
            column = 0;
        }
        out[written++] = c;
        ++column;
    };
    int i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put(alphabet[(v >> 6) & 63]);
        put(alphabet[v & 63]);
    }
    if (tail) {
        const unsigned v = (in[i] << 16) | (tail == 2 ? in[i + 1] << 8 : 0);
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        if (tail == 2)
            put(alphabet[(v >> 6) & 63]);
        if (!urlSafe) {
            if (tail == 1)
                put('=');
            put('=');
        }
    }
    KM_ASSERT(written == total);
    return result;
}

CSVarbin CSBase64::base64_decode(CSVarchar text)
{
    return decode(text.getData(), text.getSize());
}

CSVarbin CSBase64::base64_decode(const char *text)
{
    return decode(reinterpret_cast<const unsigned char *>(text),
        text ? static_cast<int>(std::strlen(text)) : 0);
}

CSVarbin CSBase64::decode(const unsigned char *text, int length)
{
    CSVarbin result;
    if (!text || length <= 0)
        return result;

    unsigned char group[DecodeGroup];
    int pos = 0;
    while (pos < length) {
        int count = 0;
        while (pos < length && count < DecodeGroup) {
            const unsigned char c = text[pos++];
            if (!std::isspace(c))
                group[count++] = c;
        }
        while (count > 0 && group[count - 1] == '=')
            --count;
        // Every 4 characters give 3 bytes, a final 2 or 3 give 1 or 2.
        const int bytes = count - (count + 3) / 4;
        if (bytes <= 0)
            continue;
        const int start = result.getSize();
        if (!result.appendSize(bytes)) {
            result.setNull(false);
            m_Error.setError(CSErrorBuffer::OutOfMemory, "Out of memory");
            return result;
        }
        unsigned char *out = result.getData() + start;
        int o = 0;
        for (int g = 0; g < count; g += 4) {
            const int n = qMin(4, count - g);
            unsigned v = 0;
            for (int k = 0; k < 4; ++k)
                v = (v << 6) | (k < n ? valueOf(group[g + k]) : 0);
            const unsigned char b[3] = {static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            for (int k = 0; k < n - 1; ++k)
                out[o++] = b[k];
        }
        KM_ASSERT(o == bytes);
    }
    return result;
}
