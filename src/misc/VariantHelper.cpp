/*
 * Decides how QVariant values are ordered, printed and read as a given type. mapValueAs() looks up
 * a key, asks toVariantType() which type to expect and reports through its flag whether the stored
 * value fits. The two comparisons share one rule for pairs of strings, and variantToString()
 * collects what variantToStringHelper() streams. The template is defined here, so the
 * instantiations at the end fix the types it can be called with.
 */
#include "misc/VariantHelper.h"

#include <QDateTime>
#include <QMetaType>
#include <QVariantList>

#include "kernel/Global.h"
#include "misc/NaturalCompare.h"
#include "misc/ValueMap.h"

namespace {
// The program's own value containers, written with their own stream operators,
// which their types register with QMetaType::registerDebugStreamOperator.
bool isValueContainer(const char *typeName)
{
    // Built on the first call. Names must equal typeName() exactly; a type not listed is streamed
    // through QVariant's own operator.
    static const QByteArrayList kNames
        = {"CValueMap", "CValueHash", "CValueList", "CMetaData", "CMetaDataList"};
    return typeName && kNames.contains(QByteArray(typeName));
}
} // namespace

QVariant::Type CVariantHelper::toVariantType(int metaType)
{
    switch (metaType) {
    case QMetaType::Bool:
        return QVariant::Bool;
    case QMetaType::Int:
        return QVariant::Int;
    case QMetaType::UInt:
        return QVariant::UInt;
    case QMetaType::LongLong:
        return QVariant::LongLong;
    case QMetaType::ULongLong:
        return QVariant::ULongLong;
    case QMetaType::Double:
    // QVariant::Type has no float entry, so a float read expects Double.
    case QMetaType::Float:
        return QVariant::Double;
    case QMetaType::QString:
        return QVariant::String;
    case QMetaType::QByteArray:
        return QVariant::ByteArray;
    case QMetaType::QDateTime:
        return QVariant::DateTime;
    // QVariantList lands here too, which makes mapValueAs() fall back to canConvert().
    default:
        return QVariant::Invalid;
    }
}

// QVariant's own ordering is deprecated API in Qt 5.15 but is the order the
// sorted lists have always used.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
bool CVariantHelper::lessThan(const QVariant &a, const QVariant &b)
{
    // Both sides must be strings; a string against a number takes QVariant's comparison below.
    if (a.type() == QVariant::String && b.type() == QVariant::String)
        return kmNaturalCompare(a.toString(), b.toString(), Qt::CaseInsensitive) < 0;
    return a < b;
}

bool CVariantHelper::greaterThan(const QVariant &a, const QVariant &b)
{
    // A compare result of 0 gives false here and in lessThan(), so neither order puts such strings
    // first.
    if (a.type() == QVariant::String && b.type() == QVariant::String)
        return kmNaturalCompare(a.toString(), b.toString(), Qt::CaseInsensitive) > 0;
    return a > b;
}
QT_WARNING_POP

QDebug CVariantHelper::variantToStringHelper(QDebug stream, const QVariant &value)
{
    // Otherwise QDebug would put spaces between the quotes and the text.
    stream.nospace();
    if (!value.isValid() || !value.typeName()) {
        stream << "Invalid";
        return stream;
    }
    switch (value.type()) {
    case QVariant::String:
    case QVariant::StringList:
    case QVariant::ByteArray:
        stream.noquote() << '"' << value.toString() << '"';
        return stream;
    case QVariant::UserType:
        // Must precede debugStream(), which returns false for a type without a registered
        // operator; the value is then streamed as a plain QVariant.
        kmRegisterValueTypes();
        // The containers write their own text forms, unquoted.
        if (isValueContainer(value.typeName())
            && QMetaType::debugStream(stream, value.constData(), value.userType()))
            return stream;
        stream << value;
        return stream;
    default:
        stream.noquote() << value.toString();
        return stream;
    }
}

QString CVariantHelper::variantToString(const QVariant &value)
{
    QString text;
    {
        // The inner block destroys this stream before the string is returned.
        QDebug stream(&text);
        variantToStringHelper(stream, value);
    }
    return text;
}

QString CVariantHelper::redactedText(const QVariant &value)
{
    // Null and invalid values read the same as an empty one: 0 bytes.
    if (!value.isValid() || value.isNull())
        return redactedText(0);
    // Raw bytes are counted directly, since decoding them to text first could change the size.
    if (value.type() == QVariant::ByteArray)
        return redactedText(value.toByteArray().size());
    // Counts encoded bytes, not characters: "é" gives 2.
    return redactedText(value.toString().toUtf8().size());
}

QString CVariantHelper::redactedText(qsizetype bytes)
{
    return QStringLiteral("<redacted %1 bytes>").arg(bytes);
}

template<typename T>
T CVariantHelper::mapValueAs(const QMap<QString, QVariant> &map, const QString &key, bool *ok,
    bool allowConversion, bool allowNull)
{
    // The flag is mandatory because a returned 0 or empty text may be either a stored value or the
    // default.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return T();
    }
    *ok = false;
    const auto it = map.constFind(key);
    if (it == map.constEnd())
        return T();
    const QVariant &value = *it;
    if (value.isNull() && !allowNull)
        return T();

    const int typeId = qMetaTypeId<T>();
    // Without an expected type, canConvert() only tells whether a conversion exists, not whether
    // it succeeds for this value.
    const QVariant::Type expected = toVariantType(typeId);
    if (expected == QVariant::Invalid) {
        *ok = value.canConvert(typeId);
    } else if (value.type() == expected) {
        *ok = true;
    } else if (allowConversion) {
        // Whether the conversion really worked, not whether Qt would try it:
        // "abc" read as a number must not pass as a valid 0.
        QVariant converted = value;
        *ok = converted.convert(int(expected));
    }
    // value() converts even when allowConversion is false: a stored Int 5 read as qint64 returns 5
    // with *ok false, so callers must check the flag.
    return value.value<T>();
}

// Using another T needs its own line here, or the caller fails to link.
template qint64 CVariantHelper::mapValueAs<qint64>(
    const QMap<QString, QVariant> &, const QString &, bool *, bool, bool);
template quint64 CVariantHelper::mapValueAs<quint64>(
    const QMap<QString, QVariant> &, const QString &, bool *, bool, bool);
template QString CVariantHelper::mapValueAs<QString>(
    const QMap<QString, QVariant> &, const QString &, bool *, bool, bool);
template QDateTime CVariantHelper::mapValueAs<QDateTime>(
    const QMap<QString, QVariant> &, const QString &, bool *, bool, bool);
template QVariantList CVariantHelper::mapValueAs<QVariantList>(
    const QMap<QString, QVariant> &, const QString &, bool *, bool, bool);
