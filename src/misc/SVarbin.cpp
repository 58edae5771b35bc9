/*
 * Manages a malloc block and its size by hand, for bytes and for text. Resizing goes through
 * setSize(), which keeps a 0 byte behind the content; the appendData() overloads gather their
 * arguments into arrays for appendPieces(), which grows the block once. The text methods use C
 * string functions on the same bytes, so they see the content up to its first 0. Copies share the
 * pointer, and a call that moves or frees the block leaves other copies with the old address.
 */
#include "misc/SVarbin.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QByteArray>

#include <openssl/crypto.h>

#include "misc/SErrorBuffer.h"

CSVarbin::~CSVarbin() = default;

bool CSVarbin::setSize(int n)
{
    // Size 0 is valid and gives a one-byte block, which differs from the null state. INT_MAX is
    // refused so that the size plus the terminator still fits an int.
    if (n < 0 || n == INT_MAX)
        return false;
    auto *grown = static_cast<unsigned char *>(std::realloc(m_Data, static_cast<size_t>(n) + 1));
    if (!grown)
        return false;
    // New bytes are zeroed so nothing stale from the heap can leak into output.
    if (n > m_Size)
        std::memset(grown + m_Size, 0, static_cast<size_t>(n - m_Size));
    grown[n] = 0;
    m_Data = grown;
    m_Size = n;
    return true;
}

void CSVarbin::setNull(bool wipe)
{
    // OPENSSL_cleanse is not optimised away, as a memset just before free could be.
    if (m_Data && wipe)
        OPENSSL_cleanse(m_Data, static_cast<size_t>(m_Size));
    std::free(m_Data);
    m_Data = nullptr;
    m_Size = 0;
}

bool CSVarbin::setData(const void *src, int n)
{
    if (!src) {
        setNull(false);
        return true;
    }
    if (!setSize(n))
        return false;
    if (n > 0)
        std::memmove(m_Data, src, static_cast<size_t>(n));
    return true;
}

void CSVarbin::replaceData(unsigned char *buf, int n)
{
    // Passing the current block again just changes the size; freeing it here would leave m_Data
    // dangling. No terminator is added to an adopted block.
    if (buf != m_Data)
        std::free(m_Data);
    m_Data = buf;
    m_Size = buf ? n : 0;
}

bool CSVarbin::appendSize(int n)
{
    if (n < 0 || m_Size > INT_MAX - 1 - n)
        return false;
    return setSize(m_Size + n);
}

// The offsets array has four places, so count must not exceed 4. The total is checked before the
// block changes, so a failure leaves the content as it was. Appending "abc" to itself gives offset
// 0 and start 3, the size becomes 6, and the source is read at the block's new address. A null
// piece with a positive length leaves zero bytes in its place.
bool CSVarbin::appendPieces(const void *const *pieces, const int *lengths, int count)
{
    long long total = 0;
    for (int i = 0; i < count; ++i) {
        if (lengths[i] < 0)
            return false;
        total += lengths[i];
    }
    // A piece may lie in our own block (a shared copy appended to itself);
    // remember its offset, since growing may move the block.
    long long offsets[4];
    const unsigned char *oldData = m_Data;
    for (int i = 0; i < count; ++i) {
        const auto *p = static_cast<const unsigned char *>(pieces[i]);
        offsets[i] = (oldData && p >= oldData && p <= oldData + m_Size) ? p - oldData : -1;
    }
    const int start = m_Size;
    if (total > INT_MAX - 1 - start || !setSize(start + static_cast<int>(total)))
        return false;
    int at = start;
    for (int i = 0; i < count; ++i) {
        const void *src = offsets[i] >= 0 ? m_Data + offsets[i] : pieces[i];
        if (src && lengths[i] > 0)
            std::memmove(m_Data + at, src, static_cast<size_t>(lengths[i]));
        at += lengths[i];
    }
    return true;
}

bool CSVarbin::appendData(const void *p1, int n1)
{
    const void *p[] = {p1};
    const int n[] = {n1};
    return appendPieces(p, n, 1);
}

bool CSVarbin::appendData(const void *p1, int n1, const void *p2, int n2)
{
    const void *p[] = {p1, p2};
    const int n[] = {n1, n2};
    return appendPieces(p, n, 2);
}

bool CSVarbin::appendData(const void *p1, int n1, const void *p2, int n2, const void *p3, int n3)
{
    const void *p[] = {p1, p2, p3};
    const int n[] = {n1, n2, n3};
    return appendPieces(p, n, 3);
}

bool CSVarbin::appendData(
    const void *p1, int n1, const void *p2, int n2, const void *p3, int n3, const void *p4, int n4)
{
    const void *p[] = {p1, p2, p3, p4};
    const int n[] = {n1, n2, n3, n4};
    return appendPieces(p, n, 4);
}

CSVarbin CSVarbin::copy() const
{
    // Null comes back both for a null source and for a failed allocation.
    CSVarbin result;
    if (m_Data && !result.setData(m_Data, m_Size))
        result.setNull(false);
    return result;
}

CSVarbin CSVarbin::take()
{
    CSVarbin result;
    result.m_Data = m_Data;
    result.m_Size = m_Size;
    m_Data = nullptr;
    m_Size = 0;
    return result;
}

bool CSVarbin::read(
    int &len, int &pos, unsigned char *dst, int max, bool skipSpace, CSErrorBuffer &) const
{
    len = 0;
    if (pos < 0 || pos >= m_Size || max <= 0)
        return true;
    if (!skipSpace) {
        const int count = qMin(max, m_Size - pos);
        std::memcpy(dst, m_Data + pos, static_cast<size_t>(count));
        pos += count;
        len = count;
        return true;
    }
    // pos counts the bytes looked at and len the bytes kept: "a b" with max 2 gives len 2 and pos
    // 3.
    while (pos < m_Size && len < max) {
        const unsigned char c = m_Data[pos++];
        if (!std::isspace(c))
            dst[len++] = c;
    }
    return true;
}

bool CSVarbin::write(int pos, const void *src, int n, CSErrorBuffer &err)
{
    if (pos < 0 || n < 0)
        return false;
    // setSize() fills a gap behind the old end with zeros: size 4, pos 6 and n 2 give size 8 with
    // bytes 4 and 5 zero. src must lie outside this buffer, since growing may move the block.
    if (static_cast<long long>(pos) + n > m_Size) {
        if (static_cast<long long>(pos) + n >= INT_MAX || !setSize(pos + n)) {
            err.setError(CSErrorBuffer::OutOfMemory, "Out of memory");
            return false;
        }
    }
    if (n > 0)
        std::memcpy(m_Data + pos, src, static_cast<size_t>(n));
    return true;
}

bool CSVarbin::copyFromByteArray(const QByteArray &bytes)
{
    // constData() is not null even for a null QByteArray, so that gives a block of size 0, not the
    // null state.
    return setData(bytes.constData(), bytes.size());
}

QByteArray CSVarbin::copyAsByteArray() const
{
    if (!m_Data)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(m_Data), m_Size);
}

bool CSVarchar::setCString(const char *s)
{
    return setData(s, s ? static_cast<int>(std::strlen(s)) : 0);
}

char *CSVarchar::getCString()
{
    if (!m_Data)
        return nullptr;
    m_Data[m_Size] = 0;
    return reinterpret_cast<char *>(m_Data);
}

static int cLength(const char *s)
{
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

bool CSVarchar::append(const char *s)
{
    return appendData(s, cLength(s));
}

bool CSVarchar::append(int n)
{
    // The longest int, -2147483648, needs 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%d", n);
    return append(text);
}

bool CSVarchar::append(const char *s1, const char *s2)
{
    return appendData(s1, cLength(s1), s2, cLength(s2));
}

bool CSVarchar::append(const char *s1, const char *s2, const char *s3)
{
    return appendData(s1, cLength(s1), s2, cLength(s2), s3, cLength(s3));
}

bool CSVarchar::append(const char *s1, const char *s2, const char *s3, const char *s4)
{
    return appendData(s1, cLength(s1), s2, cLength(s2), s3, cLength(s3), s4, cLength(s4));
}

bool CSVarchar::append(const char *s1, int n, const char *s2)
{
    // These are separate appends: when a later one fails, the text added before it stays.
    return append(s1) && append(n) && append(s2);
}

bool CSVarchar::append(const CSVarchar &other)
{
    if (!other.m_Data)
        return true;
    // The append below measures with strlen, so the terminator must be there, and text behind an
    // embedded 0 is not taken over.
    other.m_Data[other.m_Size] = 0;
    return append(reinterpret_cast<const char *>(other.m_Data));
}

void CSVarchar::setRight(const char *p)
{
    const char *text = getCString();
    const char *found = (text && p) ? std::strstr(text, p) : nullptr;
    if (!found) {
        setCString("");
        return;
    }
    // "key=value" with p "=" gives start 4 and rest 5; "value" moves to the front and setSize()
    // terminates it.
    const int start = static_cast<int>(found - text) + cLength(p);
    const int rest = m_Size - start;
    std::memmove(m_Data, m_Data + start, static_cast<size_t>(rest));
    setSize(rest);
}

void CSVarchar::setLeft(const char *p)
{
    const char *text = getCString();
    const char *found = (text && p) ? std::strstr(text, p) : nullptr;
    if (found)
        setSize(static_cast<int>(found - text));
}

long CSVarchar::toInt()
{
    const char *text = getCString();
    // strtol skips leading white space and stops at the first character that is no digit: "12ab"
    // gives 12, and a text without a number gives 0.
    return text ? std::strtol(text, nullptr, 10) : 0;
}
