#include "misc/StringHelper.h"

#include <cmath>
#include <limits>

#include <QCoreApplication>

#include "kernel/Global.h"

namespace {
constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = 1024 * kKilobyte;
constexpr qint64 kGigabyte = 1024 * kMegabyte;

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
    if (std::isnan(product))
        return 0;
    // 2^63 is exactly representable; every double below it fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (product >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (product < -kLimit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(product);
}

// The duration texts share the translation context "CGuiHelper".
QString durationText(const char *text, int count)
{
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
    KM_ASSERT(false);
    return QString();
}

qint64 CStringHelper::convertToBytes(double digits, CStringHelper::ByteUnit unit)
{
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
    return durationText(text, static_cast<int>(value))
        .arg(value, fieldWidth, format, precision, fillChar);
}

namespace {

// One step of the natural order: a run of digits (any script's decimal
// digits, read by their value) or one character, a surrogate pair kept whole.
struct NaturalToken
{
    int start = 0;
    int end = 0;
    bool number = false;
};

// The next token at or after `pos`, white space skipped; false at the end.
bool naturalNextToken(const QString &text, int &pos, NaturalToken &token)
{
    const int size = text.size();
    while (pos < size && text.at(pos).isSpace())
        ++pos;
    if (pos >= size)
        return false;
    token.start = pos;
    token.number = text.at(pos).isDigit();
    if (token.number) {
        while (pos < size && text.at(pos).isDigit())
            ++pos;
    } else {
        ++pos;
        if (text.at(pos - 1).isHighSurrogate() && pos < size && text.at(pos).isLowSurrogate())
            ++pos;
    }
    token.end = pos;
    return true;
}

// By value: leading zeros skipped, the longer number is the larger one, else
// the first differing digit decides.
int naturalCompareNumbers(const QString &s1, const NaturalToken &t1, const QString &s2,
                          const NaturalToken &t2)
{
    int a = t1.start;
    int b = t2.start;
    while (a < t1.end && s1.at(a).digitValue() == 0)
        ++a;
    while (b < t2.end && s2.at(b).digitValue() == 0)
        ++b;
    if (t1.end - a != t2.end - b)
        return t1.end - a < t2.end - b ? -1 : 1;
    for (; a < t1.end; ++a, ++b) {
        const int d1 = s1.at(a).digitValue();
        const int d2 = s2.at(b).digitValue();
        if (d1 != d2)
            return d1 < d2 ? -1 : 1;
    }
    return 0;
}

int naturalCollate(const QString &a, const QString &b)
{
    // Equal texts always collate equal; skip the costly collation.
    if (a == b)
        return 0;
    const int order = QString::localeAwareCompare(a, b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

// Both texts become sequences of tokens (see NaturalToken), white space
// between them skipped, compared token by token; a text that runs out first
// is the smaller. Numbers compare by value, characters by the locale's
// collation, and a number against a character as a "0" would, before a
// character that collates like "0". Every number takes that one place, so the
// order stays a strict weak ordering for any input (sorting relies on it).
// Texts equal under these rules fall back to the plain comparison, so
// "file010" and "file10" still get a stable order.
int CStringHelper::naturalCompare(const QString &s1, const QString &s2, Qt::CaseSensitivity cs)
{
    static const QString zero = QStringLiteral("0");
    int p1 = 0;
    int p2 = 0;
    NaturalToken t1;
    NaturalToken t2;
    for (;;) {
        const bool has1 = naturalNextToken(s1, p1, t1);
        const bool has2 = naturalNextToken(s2, p2, t2);
        if (!has1 || !has2) {
            if (has1 != has2)
                return has1 ? 1 : -1;
            break;
        }
        int order = 0;
        if (t1.number && t2.number) {
            order = naturalCompareNumbers(s1, t1, s2, t2);
        } else {
            QString c1 = t1.number ? zero : s1.mid(t1.start, t1.end - t1.start);
            QString c2 = t2.number ? zero : s2.mid(t2.start, t2.end - t2.start);
            if (cs == Qt::CaseInsensitive) {
                c1 = c1.toLower();
                c2 = c2.toLower();
            }
            order = naturalCollate(c1, c2);
            if (order == 0 && t1.number != t2.number)
                order = t1.number ? -1 : 1;
        }
        if (order != 0)
            return order;
    }
    return QString::compare(s1, s2, cs);
}

bool CStringHelper::isAsciiString(const QString &text)
{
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
    const QChar second = lastSpace >= 0 ? name.at(lastSpace + 1) : name.at(1);
    return QString(name.at(0)) + second;
}

quint32 CStringHelper::sdbmHash(const char *data, int length)
{
    if (!data || length == 0)
        return 0;
    quint32 hash = 0;
    for (int i = 0; i < length && data[i] != '\0'; ++i)
        hash = hash * 65599u + static_cast<unsigned char>(data[i]);
    return hash;
}

quint32 CStringHelper::fnv1aHash(const char *data, int length)
{
    if (!data || length == 0)
        return 0;
    quint32 hash = 0x811C9DC5u;
    for (int i = 0; i < length && data[i] != '\0'; ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
    return hash;
}
