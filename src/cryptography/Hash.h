#pragma once

#include <QByteArray>

// Hash helpers on byte arrays that need no state of their own.
class CHash
{
public:
    // n bytes from the engine's random source (CSAES::aes_fillrand), for keys,
    // IVs and identifiers; the source must have been seeded at start-up.
    static QByteArray getRandomData(int n);
};
