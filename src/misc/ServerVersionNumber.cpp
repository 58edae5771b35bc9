/*
 * Turns a version triple into dotted text and back, with a parser that reports a failure as three
 * zeros.
 */
#include "misc/ServerVersionNumber.h"

#include <QStringList>

#include "kernel/Global.h"

QString serverVersionNumberToString(
    const std::tuple<int, int, int> &version, int fieldWidth, const QChar &fillChar)
{
    // Each arg() fills the lowest-numbered marker left, so the call order matters: (3, 2, 17) with
    // width 2 and fill '0' gives "03.02.17".
    return QStringLiteral("%1.%2.%3")
        .arg(std::get<0>(version), fieldWidth, 10, fillChar)
        .arg(std::get<1>(version), fieldWidth, 10, fillChar)
        .arg(std::get<2>(version), fieldWidth, 10, fillChar);
}

// "4.1" gives (4, 1, 0); "4..2" and "4.1.x" fail and give (0, 0, 0).
bool splitVersionNumber(const QString &text, int &major, int &minor, int &patch)
{
    major = minor = patch = 0;
    if (text.isEmpty())
        return false;
    const QStringList parts = text.split(QLatin1Char('.'));
    bool read = false;
    major = parts.at(0).toInt(&read, 10);
    // toInt() sets read anew for each part, and a failure stops the parts after it. Missing parts
    // stay 0 and a fourth is not looked at, so "4.1.2.x" gives (4, 1, 2).
    if (read && parts.size() >= 2)
        minor = parts.at(1).toInt(&read, 10);
    if (read && parts.size() >= 3)
        patch = parts.at(2).toInt(&read, 10);
    if (!read) {
        major = minor = patch = 0;
        return false;
    }
    return true;
}

std::tuple<int, int, int> serverVersionNumberFromString(const QString &str, bool *ok)
{
    if (ok)
        *ok = false;
    if (str.isEmpty()) {
        KM_ASSERT(!str.isEmpty());
        return {0, 0, 0};
    }
    int major = 0;
    int minor = 0;
    int patch = 0;
    const bool read = splitVersionNumber(str, major, minor, patch);
    if (ok)
        *ok = read;
    return {major, minor, patch};
}
