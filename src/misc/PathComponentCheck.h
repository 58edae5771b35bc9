#pragma once

// Checks for names and IDs that become components of a local path. CPath
// resolves "." and "..", so a value from outside (an event of another
// member, a download) may name a file or folder only once it passed one of
// these. Names that other file systems refuse are another question
// (isPathOrFileNameInvalid of the path validators).

#include <QByteArray>
#include <QString>

class CPathComponentCheck
{
public:
    // Not empty, no "/", no NUL, not "." or "..".
    static bool isPlainName(const QString &name);
    // Not empty and only ASCII letters, digits, "-" and "_": no separator
    // and no dot, so nothing can climb out of the folder it is put in.
    static bool isPathID(const QByteArray &id);
    static bool isPathID(const QString &id);
    // Exactly 32 characters of A-Z and 0-9 once upper-cased.
    static bool isGlobalID(const QByteArray &id);
    static bool isGlobalID(const QString &id);
};
