#pragma once

#include <functional>

#include <QByteArray>

class CPath;

// Hash helpers on byte arrays that need no state of their own.
class CHash
{
public:
    // n bytes from the engine's random source (CSAES::aes_fillrand), for keys,
    // IVs and identifiers; the source must have been seeded at start-up.
    static QByteArray getRandomData(int n);

    // The MD5 of a file's plain content (read through the encrypted-file
    // device inside the encrypted area). Stops when the current thread is
    // asked to stop; digest is written only on success. Failures are logged.
    static bool hashFile(const CPath &path, QByteArray &digest);
    // The same, stopping also once `proceed` (a continue test, asked
    // between the reads) turns false.
    static bool hashFile(const CPath &path, QByteArray &digest, const std::function<bool()> &proceed);
};
