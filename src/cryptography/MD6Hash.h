#pragma once

// CMD6Hash: the hash the registration server knows a password or super PIN
// by. A text that is a super PIN hashes to its server hash (and sets
// *isSuperPin); any other text to the MD5 of the text and the installation's
// password salt, in hex. Pure apart from reading the settings and the held
// super PIN; any thread.

#include <QString>

class CMD6Hash
{
public:
    static QString hash(const QString &text, bool *isSuperPin);
};
