/*
 * Keeps the latest error as a code plus a fixed 256-byte message that stays 0-terminated. The
 * setters replace both, while strcat() extends the message in place, so a setter has to run before
 * anything is appended. System error numbers get their text through strerror_r in a local buffer,
 * cut to fit. Inside the members, unqualified strcpy and strcat mean the class's own versions, and
 * strcpy takes the size first.
 */
#include "misc/SErrorBuffer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// GNU strerror_r returns the text (possibly a static one), the XSI form fills
// the buffer; both are thread-safe, unlike strerror.
[[maybe_unused]] const char *errorBufferSystemText(int result, const char *buf)
{
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *errorBufferSystemText(const char *result, const char *)
{
    return result;
}

void copySystemText(int err, char *dst, int size)
{
    char buf[CSErrorBuffer::MessageSize];
    buf[0] = 0;
    // Overload resolution on the return type of strerror_r picks the matching helper, int for the
    // XSI form and a pointer for the GNU form, so no preprocessor test is needed.
    const char *text = errorBufferSystemText(strerror_r(err, buf, sizeof(buf)), buf);
    CSErrorBuffer::strcpy(size, dst, text);
}

} // namespace

CSErrorBuffer::CSErrorBuffer()
    : m_Code(0)
{
    std::memset(m_Message, 0, sizeof(m_Message));
}

void CSErrorBuffer::setError(int code, const char *text)
{
    m_Code = code;
    if (!text) {
        m_Message[0] = 0;
        return;
    }
    std::strncpy(m_Message, text, MessageSize);
    // strncpy writes no terminator when text has 256 or more characters.
    m_Message[MessageSize - 1] = 0;
}

// The formats come from the calling code, never from outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void CSErrorBuffer::setError(int code, const char *format, const char *s1)
{
    m_Code = code;
    std::snprintf(m_Message, MessageSize, format, s1);
}

void CSErrorBuffer::setError(int code, const char *format, const char *s1, const char *s2)
{
    m_Code = code;
    std::snprintf(m_Message, MessageSize, format, s1, s2);
}

void CSErrorBuffer::setError(int code, const char *format, const char *s1, unsigned int n)
{
    m_Code = code;
    std::snprintf(m_Message, MessageSize, format, s1, n);
}
#pragma GCC diagnostic pop

void CSErrorBuffer::setOutOfMemory(const char *what)
{
    m_Code = OutOfMemory;
    if (what) {
        // The name takes at most 254 characters; the whole message is cut at 255.
        strcpy(255, m_Message, what);
        // After a name of 240 characters the 15 added here just fit; after 254 only the colon
        // does.
        strcat(": Out of memory");
    } else {
        strcpy(MessageSize, m_Message, "Out of memory");
    }
}

void CSErrorBuffer::setSystemError(int err)
{
    m_Code = err;
    copySystemText(err, m_Message, MessageSize);
}

void CSErrorBuffer::setSystemError(int err, const char *what)
{
    // Must come first, since it overwrites the message that the name is appended to.
    setSystemError(err);
    strcat(" (");
    strcat(what ? what : "");
    strcat(")");
}

void CSErrorBuffer::setFileNotFound()
{
    setSystemError(FileNotFound);
}

void CSErrorBuffer::strcpy(int n, char *dst, const char *src)
{
    if (n <= 0 || !dst)
        return;
    int i = 0;
    if (src) {
        for (; i < n - 1 && src[i]; ++i)
            dst[i] = src[i];
    }
    dst[i] = 0;
}

void CSErrorBuffer::strcat(const char *s)
{
    if (!s)
        return;
    const int used = static_cast<int>(std::strlen(m_Message));
    // used is at most 255, so the size passed is at least 1 and a full message just gets its
    // terminator again.
    strcpy(MessageSize - used, m_Message + used, s);
}
