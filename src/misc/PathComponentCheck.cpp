/*
 * Judges from the text alone whether a value can serve as one path component or as an ID; the
 * QString overloads refuse non-ASCII text, then leave the decision to the byte overloads.
 */
#include "misc/PathComponentCheck.h"

bool CPathComponentCheck::isPlainName(const QString &name)
{
    // Only the whole name is compared, so "..." and "..a" pass.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool CPathComponentCheck::isPathID(const QByteArray &id)
{
    if (id.isEmpty())
        return false;
    for (const char c : id) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
            || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

bool CPathComponentCheck::isPathID(const QString &id)
{
    for (const QChar c : id) {
        if (c.unicode() > 0x7F)
            return false;
    }
    // Qt leaves toLatin1() undefined for characters outside Latin-1, hence the loop first. An
    // empty text skips it and is refused here.
    return isPathID(id.toLatin1());
}

bool CPathComponentCheck::isGlobalID(const QByteArray &id)
{
    if (id.size() != 32)
        return false;
    for (const char c : id) {
        // Unlike in isPathID(), "-" and "_" are refused.
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!allowed)
            return false;
    }
    return true;
}

bool CPathComponentCheck::isGlobalID(const QString &id)
{
    for (const QChar c : id) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return isGlobalID(id.toLatin1());
}
