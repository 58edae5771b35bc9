/*
 * Sizes and durations follow the same pattern here: pick the largest unit the value reaches,
 * divide as a double, then put the number into a translated text. bytesToTextRepresentation gets
 * value and unit from convertBytes and the unit's name from byteUnitAsString, while convertToBytes
 * goes the other way through toByteCount. Seconds are scaled to milliseconds so that one function
 * holds the duration thresholds. The remaining functions work on their arguments alone: attribute
 * letters, wildcard patterns, initials and hashes. Nothing is kept between calls, so they need no
 * particular order.
 */
#include "fs/StringHelper.h"

#include <cmath>
#include <limits>

#include <QCoreApplication>

#include "kernel/Global.h"
#include "misc/NaturalCompare.h"

namespace {
constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = 1024 * kKilobyte;
constexpr qint64 kGigabyte = 1024 * kMegabyte;

// Durations are counted in milliseconds. The constants must be 64 bits wide: a year of 365 days is
// 31,536,000,000, which no 32-bit integer holds.
constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr qint64 kYear = 365 * kDay;

// digits x unit, truncated toward zero. A product beyond the 64-bit range
// (or NaN) has no integer form, and the plain cast is undefined: it is held
// at the nearest end of the range (NaN gives 0), so a huge size typed in
// cannot come back as a negative one.
qint64 toByteCount(double product)
{
    // NaN makes both range comparisons below false, so without this test it would reach the cast.
    if (std::isnan(product))
        return 0;
    // 2^63 is exactly representable; every double below it fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The upper test includes the limit because 2^63 is one more than the largest qint64. The
    // lower test is strict because -2^63 itself still fits.
    if (product >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (product < -kLimit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(product);
}

// The duration texts share the translation context "CGuiHelper".
QString durationText(const char *text, int count)
{
    // The count only selects the singular or plural form of the translation; the %L1 marker stays
    // in the text for the caller to fill.
    return QCoreApplication::translate("CGuiHelper", text, nullptr, count);
}
} // namespace

QString CStringHelper::byteUnitAsString(CStringHelper::ByteUnit unit)
{
    switch (unit) {
    case Bytes:
        return tr("Bytes");
    case Kilobytes:
        return tr("KB");
    case Megabytes:
        return tr("MB");
    case Gigabytes:
        return tr("GB");
    }
    // Reached only with a value outside the enumeration, since each enumerator returns above.
    KM_ASSERT(false);
    return QString();
}

qint64 CStringHelper::convertToBytes(double digits, CStringHelper::ByteUnit unit)
{
    // The multiplication is done in double, so fractions count (1.5 kilobytes give 1536) and a
    // huge input cannot overflow before toByteCount limits it.
    switch (unit) {
    case Bytes:
        return toByteCount(digits);
    case Kilobytes:
        return toByteCount(digits * kKilobyte);
    case Megabytes:
        return toByteCount(digits * kMegabyte);
    case Gigabytes:
        return toByteCount(digits * kGigabyte);
    }
    KM_ASSERT(false);
    return 0;
}

void CStringHelper::convertBytes(
    qint64 bytes, double &convertedBytes, CStringHelper::ByteUnit &convertedUnit)
{
    // Each limit belongs to the larger unit: 1023 stays in bytes, 1024 becomes 1.0 kilobytes and
    // 1536 becomes 1.5. Negative values also take this branch, whatever their magnitude.
    if (bytes < kKilobyte) {
        convertedUnit = Bytes;
        convertedBytes = static_cast<double>(bytes);
    } else if (bytes < kMegabyte) {
        convertedUnit = Kilobytes;
        convertedBytes = static_cast<double>(bytes) / kKilobyte;
    } else if (bytes < kGigabyte) {
        convertedUnit = Megabytes;
        convertedBytes = static_cast<double>(bytes) / kMegabyte;
    } else {
        convertedUnit = Gigabytes;
        convertedBytes = static_cast<double>(bytes) / kGigabyte;
    }
}

QString CStringHelper::bytesToTextRepresentation(
    qint64 bytes, int fieldWidth, char format, int precision, const QChar &fillChar)
{
    double value = 0;
    ByteUnit unit = Bytes;
    convertBytes(bytes, value, unit);
    return tr("%L1 %2")
        .arg(value, fieldWidth, format, precision, fillChar)
        .arg(byteUnitAsString(unit));
}

QString CStringHelper::secToTextRepresentation(
    qint64 sec, int fieldWidth, char format, int precision, const QChar &fillChar)
{
    return msecToTextRepresentation(sec * 1000, fieldWidth, format, precision, fillChar);
}

QString CStringHelper::msecToTextRepresentation(
    qint64 msec, int fieldWidth, char format, int precision, const QChar &fillChar)
{
    // Below one second the number is a whole count of milliseconds, so format and precision have
    // no effect on it.
    if (msec < kSecond) {
        return durationText(
            QT_TRANSLATE_NOOP("CGuiHelper", "%L1 millisecond(s)"), static_cast<int>(msec))
            .arg(msec, fieldWidth, 10, fillChar);
    }
    const char *text = nullptr;
    double value = 0;
    if (msec < kMinute) {
        text = QT_TRANSLATE_NOOP("CGuiHelper", "%L1 second(s)");
        value = static_cast<double>(msec) / kSecond;
    } else if (msec < kHour) {
        text = QT_TRANSLATE_NOOP("CGuiHelper", "%L1 minute(s)");
        value = static_cast<double>(msec) / kMinute;
    } else if (msec < kDay) {
        text = QT_TRANSLATE_NOOP("CGuiHelper", "%L1 hour(s)");
        value = static_cast<double>(msec) / kHour;
    } else if (msec < kYear) {
        text = QT_TRANSLATE_NOOP("CGuiHelper", "%L1 day(s)");
        value = static_cast<double>(msec) / kDay;
    } else {
        text = QT_TRANSLATE_NOOP("CGuiHelper", "%L1 year(s)");
        value = static_cast<double>(msec) / kYear;
    }
    // The plural form follows the truncated value: 90,000 ms is shown as 1.5 minutes but selects
    // the form for 1. The cast to int fits, as even the largest qint64 is only about 292 million
    // years.
    return durationText(text, static_cast<int>(value))
        .arg(value, fieldWidth, format, precision, fillChar);
}

int CStringHelper::naturalCompare(const QString &s1, const QString &s2, Qt::CaseSensitivity cs)
{
    return kmNaturalCompare(s1, s2, cs);
}

bool CStringHelper::isAsciiString(const QString &text)
{
    // NUL counts as non-ASCII here, and an empty text passes.
    for (const QChar c : text) {
        if (c.unicode() < 0x01 || c.unicode() > 0x7F)
            return false;
    }
    return true;
}

QString CStringHelper::permissionsAsText(QFile::Permissions permissions)
{
    static const struct
    {
        QFileDevice::Permission flag;
        char letter;
    } kLetters[] = {
        {QFileDevice::ReadOwner, 'r'},
        {QFileDevice::WriteOwner, 'w'},
        {QFileDevice::ExeOwner, 'x'},
        {QFileDevice::ReadGroup, 'r'},
        {QFileDevice::WriteGroup, 'w'},
        {QFileDevice::ExeGroup, 'x'},
        {QFileDevice::ReadOther, 'r'},
        {QFileDevice::WriteOther, 'w'},
        {QFileDevice::ExeOther, 'x'},
    };
    QString text;
    text.reserve(9);
    // Each flag gives one character, a dash when unset, so the text is nine long and the table's
    // order fixes each position.
    for (const auto &entry : kLetters)
        text.append(QLatin1Char(permissions.testFlag(entry.flag) ? entry.letter : '-'));
    return text;
}

QString CStringHelper::attributesAsText(CFSInfo::Attributes attributes)
{
    QString text;
    if (attributes.testFlag(CFSInfo::Hidden))
        text.append(QLatin1Char('H'));
    if (attributes.testFlag(CFSInfo::ReadOnly))
        text.append(QLatin1Char('R'));
    if (attributes.testFlag(CFSInfo::System))
        text.append(QLatin1Char('S'));
    return text;
}

// Example: "*.tmp" becomes "^\Q\E.*\Q.tmp\E$". A backslash of the pattern is
// taken out of the quoted run and written escaped, so that "\E" inside a
// file name cannot end the quoting early.
QString CStringHelper::wildcardToRegExpSyntax(const QString &pattern)
{
    QString result = pattern;
    // Backslashes must be replaced first, because the replacements after this one insert
    // backslashes of their own that would otherwise be escaped again.
    result.replace(QLatin1Char('\\'), QStringLiteral("\\E\\\\\\Q"));
    result.replace(QLatin1Char('?'), QStringLiteral("\\E.\\Q"));
    result.replace(QLatin1Char('*'), QStringLiteral("\\E.*\\Q"));
    result.replace(QLatin1Char('['), QStringLiteral("\\E[\\Q"));
    result.replace(QLatin1Char(']'), QStringLiteral("\\E]\\Q"));
    return QStringLiteral("^\\Q") + result + QStringLiteral("\\E$");
}

QString CStringHelper::versionNumberAsText(uint key, uint number, const QMap<uint, uint> &numbers)
{
    if (number != 0)
        return QString::number(number);
    // A key missing from the map gives "0 (*)".
    return tr("%1 (*)").arg(numbers.value(key, 0));
}

QString CStringHelper::computeUserInitials(const QString &displayName)
{
    const QString name = displayName.trimmed();
    if (name.isEmpty())
        return QString();
    if (name.length() <= 2)
        return name;
    const int lastSpace = name.lastIndexOf(QLatin1Char(' '));
    // Trimming guarantees that a character follows the last space, so the index stays in range.
    // "Project Team" gives "PT"; a single word such as "Admin" gives its first two letters, "Ad".
    // Case is left as it is.
    const QChar second = lastSpace >= 0 ? name.at(lastSpace + 1) : name.at(1);
    return QString(name.at(0)) + second;
}

quint32 CStringHelper::sdbmHash(const char *data, int length)
{
    if (!data || length == 0)
        return 0;
    quint32 hash = 0;
    // Unsigned arithmetic wraps modulo 2^32, and the cast keeps bytes above 0x7F from being
    // sign-extended where char is signed. "ab" gives 97 * 65599 + 98 = 6363201.
    for (int i = 0; i < length && data[i] != '\0'; ++i)
        hash = hash * 65599u + static_cast<unsigned char>(data[i]);
    return hash;
}

quint32 CStringHelper::fnv1aHash(const char *data, int length)
{
    // Null data or zero length gives 0, whereas data that begins with a NUL byte skips the loop
    // and returns the starting value below.
    if (!data || length == 0)
        return 0;
    quint32 hash = 0x811C9DC5u;
    for (int i = 0; i < length && data[i] != '\0'; ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
    return hash;
}
