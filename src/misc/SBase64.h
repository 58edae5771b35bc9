#pragma once

#include "misc/SErrorBuffer.h"
#include "misc/SVarbin.h"

// Base64 of the C-style key code (RFC 4648). Encoding writes the standard
// alphabet with "=" padding, in CR LF separated lines when a line length is
// given, or the URL-safe alphabet without padding for a negative line length.
// Decoding accepts both alphabets in one text and skips white space. Only
// memory exhaustion fails; it leaves code -6 in getError(). The results are
// new buffers the caller frees with setNull(). One object per thread.
class CSBase64
{
public:
    // Line lengths are rounded up to a multiple of 4; the longest is 2076.
    static constexpr int MaxLineLength = 2076;

    // lineLength 0: one run (a CR LF after every 2080 characters);
    // > 0: lines of that length; < 0: URL-safe alphabet, no padding.
    CSVarchar base64_encode(CSVarbin data, int lineLength);
    CSVarbin base64_decode(CSVarchar text);
    CSVarbin base64_decode(const char *text);

    CSErrorBuffer &getError() { return m_Error; }

private:
    CSVarbin decode(const unsigned char *text, int length);

    CSErrorBuffer m_Error;
};
