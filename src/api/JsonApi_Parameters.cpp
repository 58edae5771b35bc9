// The request parameters of the JSON functions and the lookups of the IDs
// they name. A parameter comes from the JSON object of the body when the
// body is one, else from the query (the URL's, or a form body's).

#include "api/JsonApi.h"

#include <cmath>
#include <memory>
#include <limits>
#include <type_traits>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QPointer>
#include <QUrl>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Logging.h"
#include "platform/qtjson/QtJson.h"
#include "transfer/NetworkSettings.h"

namespace {

// The context is fixed to "CJsonApi" because a free function has no tr() of its own. The
// disambiguation separates equal source texts, as "SPACEFOLDER" does for "Unknown Space: %1"
// below.
QString jsonApiParametersTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// Registration-server results the API answers with errors of its own.
constexpr int JsonApiProxyAuthenticationCode = -2000;
// Both codes are matched in regResultToVariant, where they override the error its caller chose.
// The proxy code does so only while the network settings require authentication.
constexpr int JsonApiSuperPinCode = -30;

// The typed getters' conversion: set whenever QVariant can convert the
// value, T() when the conversion itself fails. Qt would wrap a number that
// does not fit T (4294967297 as unsigned int gives 1, naming another ID);
// here that is a failed conversion, so it gives T() as well.
template<class T>
COptional<T> jsonApiIntegerFromNumber(long double number)
{
    // The range test has to come before the cast, since casting a floating-point value that does
    // not fit an integer type is undefined in C++. For unsigned int, -1 falls below the minimum
    // and gives 0.
    if (number < static_cast<long double>(std::numeric_limits<T>::min())
        || number > static_cast<long double>(std::numeric_limits<T>::max()))
        return COptional<T>(T());
    return COptional<T>(static_cast<T>(number));
}

// Three outcomes: unset when the value is invalid or its type cannot become a T, T() when the type
// fits but the value does not, else the number. A caller using valueOr(0) sees 0 for the first two
// alike; isUnreadableNumberParameter and isUnfitNumberParameter exist to tell such cases from a
// real 0.
template<class T>
COptional<T> jsonApiConvertInteger(const QVariant &value)
{
    if (!value.isValid() || !value.canConvert<T>())
        return COptional<T>();
    bool ok = false;
    // The switch picks a reader by source type, so that a value above the qint64 maximum is not
    // forced through a signed number before the range test.
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // JSON numbers may arrive as doubles: 12.0 reads as 12, like an
        // integral 12; a fraction rounds as QVariant rounds it.
        const double number = value.toDouble();
        // NaN compares false with both bounds and would slip through the range test into the cast,
        // so it is caught here.
        if (!std::isfinite(number))
            return COptional<T>(T());
        // Halves round upwards: 2.5 gives 3 and -2.5 gives -2. The range test sees the rounded
        // number, so for unsigned int 4294967295.4 still fits as 4294967295, while 4294967295.5
        // becomes 4294967296 and gives 0.
        return jsonApiIntegerFromNumber<T>(std::floor(static_cast<long double>(number) + 0.5L));
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        // Read as unsigned, so 18446744073709551615 reaches a quint64 whole; for a qint64 the
        // range test turns it into 0.
        const qulonglong number = value.toULongLong(&ok);
        return ok ? jsonApiIntegerFromNumber<T>(static_cast<long double>(number))
                  : COptional<T>(T());
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        if (std::is_unsigned<T>::value) {
            // As QVariant reads text: "-3" is no unsigned number.
            const qulonglong number = value.toString().toULongLong(&ok);
            // Text must spell an integer: "12.5" fails here and gives 0, whereas the JSON number
            // 12.5 rounds to 13.
            return ok ? jsonApiIntegerFromNumber<T>(static_cast<long double>(number))
                      : COptional<T>(T());
        } else {
            const qlonglong number = value.toString().toLongLong(&ok);
            return ok ? jsonApiIntegerFromNumber<T>(static_cast<long double>(number))
                      : COptional<T>(T());
        }
    default: {
        // Signed integers and the other types QVariant can convert end here; a JSON true, for
        // example, reads as 1.
        const qlonglong number = value.toLongLong(&ok);
        return ok ? jsonApiIntegerFromNumber<T>(static_cast<long double>(number))
                  : COptional<T>(T());
    }
    }
}

// Only text and dates convert; text is read as ISO 8601.
COptional<QDateTime> jsonApiConvertDateTime(const QVariant &value)
{
    if (!value.isValid() || !value.canConvert<QDateTime>())
        return COptional<QDateTime>();
    // Text is parsed here with an explicit format. Text that is no date gives a set optional
    // holding an invalid QDateTime, so callers must test isValid() as well as whether it is set.
    if (value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray)
        return COptional<QDateTime>(QDateTime::fromString(value.toString(), Qt::ISODate));
    return COptional<QDateTime>(value.toDateTime());
}

// QVariant's conversion to the enumeration's meta type: a number gives that
// value, a text an enumerator's name or the number it spells; anything else
// that QVariant takes gives General.
COptional<CDontShowAgainAlerts::AlertType> jsonApiConvertAlertType(const QVariant &value)
{
    using AlertType = CDontShowAgainAlerts::AlertType;
    if (!value.isValid() || !value.canConvert<AlertType>())
        return COptional<AlertType>();
    if (value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray) {
        const QMetaEnum meta = QMetaEnum::fromType<AlertType>();
        // The flag decides, not the returned value: keyToValue gives -1 for an unknown key, which
        // an enumerator could also have.
        bool named = false;
        const int byName = meta.keyToValue(value.toString().toUtf8().constData(), &named);
        if (named)
            return COptional<AlertType>(AlertType(byName));
    }
    // Text that names no enumerator goes on as a number, so "3" gives AlertType(3). Text that is
    // no number either comes back from the conversion as 0 and passes the test below as
    // AlertType(0).
    const COptional<qint64> number = jsonApiConvertInteger<qint64>(value);
    // Only 0 to 4294967295 is taken over as it is; -1 or 4294967296 gives General. No check is
    // made that the number belongs to an enumerator.
    if (!number || *number < 0 || *number > qint64(std::numeric_limits<quint32>::max()))
        return COptional<AlertType>(CDontShowAgainAlerts::General);
    return COptional<AlertType>(AlertType(*number));
}

// Declared without a body on purpose of the specializations below: a T that has none fails to
// build instead of getting some general conversion. A new parameter type needs its specialization
// here before typedParameter or listParameter can use it.
template<class T>
COptional<T> jsonApiConvertTyped(const QVariant &value);

template<>
COptional<int> jsonApiConvertTyped<int>(const QVariant &value)
{
    return jsonApiConvertInteger<int>(value);
}

template<>
COptional<unsigned int> jsonApiConvertTyped<unsigned int>(const QVariant &value)
{
    return jsonApiConvertInteger<unsigned int>(value);
}

template<>
COptional<qint64> jsonApiConvertTyped<qint64>(const QVariant &value)
{
    return jsonApiConvertInteger<qint64>(value);
}

template<>
COptional<quint64> jsonApiConvertTyped<quint64>(const QVariant &value)
{
    return jsonApiConvertInteger<quint64>(value);
}

template<>
COptional<QDateTime> jsonApiConvertTyped<QDateTime>(const QVariant &value)
{
    return jsonApiConvertDateTime(value);
}

template<>
COptional<CDontShowAgainAlerts::AlertType> jsonApiConvertTyped<CDontShowAgainAlerts::AlertType>(
    const QVariant &value)
{
    return jsonApiConvertAlertType(value);
}

// Serves the elements of string lists and typedParameter<QString>; getParameter<QString> goes
// through stringParameter instead. Numbers convert too, so a list element 5 becomes "5".
template<>
COptional<QString> jsonApiConvertTyped<QString>(const QVariant &value)
{
    if (!value.isValid() || !value.canConvert<QString>())
        return COptional<QString>();
    return COptional<QString>(value.toString());
}

// A list element: a nested array or object never converts.
template<class T>
COptional<T> jsonApiConvertListElement(const QVariant &value)
{
    // The type is tested before converting because QVariant itself would accept some containers: a
    // QStringList with exactly one entry converts to a QString.
    const int type = value.userType();
    if (type == QMetaType::QVariantList || type == QMetaType::QVariantMap
        || type == QMetaType::QStringList || type == QMetaType::QVariantHash)
        return COptional<T>();
    return jsonApiConvertTyped<T>(value);
}

} // namespace

// Fills at most one of the two outputs, after resetting both, so nothing of an earlier request
// remains. The very first byte decides: a body with a blank before its brace is read as a query.
// False is returned only for a body that starts like JSON and parses to null; an empty body
// succeeds with both outputs empty.
bool CJsonApi::readBodyParameters(const QByteArray &body, QUrlQuery *query, QVariant *json)
{
    *query = QUrlQuery();
    *json = QVariant();
    if (body.startsWith('{') || body.startsWith('[')) {
        bool ok = false;
        const QVariant parsed = QtJson::parse(QString::fromUtf8(body), ok);
        // Tested before *json is assigned, so a failed call leaves both outputs empty.
        if (parsed.isNull())
            return false;
        *json = parsed;
        return true;
    }
    *query = QUrlQuery(QString::fromUtf8(body));
    return true;
}

// A non-empty JSON object shuts the query out completely: with the body {"a":1}, a "b" in the URL
// is not found. An empty object or a top-level array gives an empty map, and then the query is
// asked. `found` is separate from the result because a name can be present with an invalid value.
QVariant CJsonApi::rawParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name, bool *found)
{
    *found = false;
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        if (it == object.constEnd())
            return QVariant();
        *found = true;
        return it.value();
    }
    if (!query.hasQueryItem(name))
        return QVariant();
    *found = true;
    // Values from the query are text, so the typed conversions take their string branches for
    // them.
    return query.queryItemValue(name);
}

// Unset covers both a missing parameter and one whose type cannot convert; a caller that must tell
// them apart has to ask rawParameter.
template<class T>
COptional<T> CJsonApi::typedParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    bool found = false;
    const QVariant value = rawParameter(query, json, name, &found);
    if (!found)
        return COptional<T>();
    return jsonApiConvertTyped<T>(value);
}

// All or nothing: one element that does not convert leaves the whole list unset. An empty list is
// set, so it differs from a missing parameter.
template<class T>
COptional<QList<T>> CJsonApi::listParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    bool found = false;
    const QVariant value = rawParameter(query, json, name, &found);
    if (!found)
        return COptional<QList<T>>();
    QVariantList elements;
    // The same test by which rawParameter chose its source; the two have to agree, or a query's
    // text would be refused as no array. Empty parts are dropped: "1,,2," gives "1" and "2".
    if (json.toMap().isEmpty()) {
        // Only from the query: a text. Blanks stay part of an element.
        const QStringList parts = value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts)
            elements.append(part);
    } else {
        // From the body only an array itself, not what converts to one.
        if (value.userType() != QMetaType::QVariantList)
            return COptional<QList<T>>();
        elements = value.toList();
    }
    QList<T> result;
    result.reserve(elements.size());
    for (const QVariant &element : elements) {
        // Unset for a nested container, which rejects the list. Text that is no number still
        // converts, to 0: for unsigned int, "1,x" gives 1 and 0.
        const COptional<T> converted = jsonApiConvertListElement<T>(element);
        if (!converted)
            return COptional<QList<T>>();
        result.append(*converted);
    }
    return COptional<QList<T>>(result);
}

// Unlike the other getters, this one falls back to the query when a JSON object is present but
// lacks the name or holds a value that cannot become a bool.
COptional<bool> CJsonApi::boolParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        // JSON text follows QVariant's rule: empty text, "0" and "false" are false and other text
        // is true. The query's rule further down differs, as it also takes "no" for false and
        // empty text for true.
        if (it != object.constEnd() && it.value().canConvert(QMetaType::Bool))
            return COptional<bool>(it.value().toBool());
    }
    if (!query.hasQueryItem(name))
        return COptional<bool>();
    const QString value = query.queryItemValue(name);
    // Everything but these three words counts as true, including an empty value: both "trashed=1"
    // and a bare "trashed" switch the flag on.
    const bool no = value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0
        || value == QLatin1String("0")
        || value.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0;
    return COptional<bool>(!no);
}

// A name present in the JSON object gives a set optional whatever its type: 12 becomes "12", and
// an array becomes an empty text. As in rawParameter, a non-empty object hides the query.
COptional<QString> CJsonApi::stringParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        if (it == object.constEnd())
            return COptional<QString>();
        return COptional<QString>(it.value().toString());
    }
    if (!query.hasQueryItem(name))
        return COptional<QString>();
    // Fetched fully encoded so that the decoder receives the escapes untouched and decoding
    // happens once, here. rawParameter takes the query's default form instead, so the two may give
    // different text for the same item.
    return COptional<QString>(
        decodeUtf8XWwwFormUrlencoded(query.queryItemValue(name, QUrl::FullyEncoded)));
}

// Works on the text form, so a JSON number is turned into text first and then fails as a date.
COptional<QDateTime> CJsonApi::dateTimeParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const COptional<QString> text = stringParameter(query, json, name);
    if (!text)
        return COptional<QDateTime>();
    // Set even when the text is no date: the function sees an invalid one.
    return COptional<QDateTime>(QDateTime::fromString(*text, Qt::ISODateWithMs));
}

// Tells a given but unparsable date from a missing one, which getDateTimeParameter leaves to its
// caller's isValid() test. Both parse with the same format, so their verdicts agree.
bool CJsonApi::isUnreadableDateParameter(const QString &name) const
{
    const COptional<QString> text = getStringParameter(name);
    // An empty text is a value of its own ("none") where a function gives
    // it one.
    if (!text || text->isEmpty())
        return false;
    return !QDateTime::fromString(*text, Qt::ISODateWithMs).isValid();
}

// The typed getters give 0 for "abc", just as for a real 0; asking here first keeps them apart.
// Range is not checked: that is isUnfitNumberParameter's part. A fraction is readable as a JSON
// number, but not as text.
bool CJsonApi::isUnreadableNumberParameter(const QString &name) const
{
    bool found = false;
    const QVariant value = rawParameter(m_QueryParameters, m_JsonParameters, name, &found);
    if (!found)
        return false;
    bool ok = false;
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return false;
    case QMetaType::Double:
    case QMetaType::Float:
        return !std::isfinite(value.toDouble());
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString();
        // Two attempts cover the full span from the qint64 minimum to the quint64 maximum: "-3"
        // passes the first, "18446744073709551615" only the second.
        text.toLongLong(&ok);
        if (!ok)
            text.toULongLong(&ok);
        return !ok;
    }
    default:
        // Booleans, containers and an invalid value that is present under its name count as
        // unreadable.
        return true;
    }
}

// Both bounds are inclusive. A missing parameter, an invalid value and empty text are not unfit,
// so a function that needs the number must check for its presence itself. With bounds 1 and
// 2147483647, 2147483648 is unfit.
bool CJsonApi::isUnfitNumberParameter(const QString &name, qint64 lowest, quint64 highest) const
{
    bool found = false;
    const QVariant value = rawParameter(m_QueryParameters, m_JsonParameters, name, &found);
    if (!found || !value.isValid())
        return false;
    // Every qint64 and quint64 is exact in a long double.
    long double number = 0;
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        number = static_cast<long double>(value.toLongLong());
        break;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        number = static_cast<long double>(value.toULongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double given = value.toDouble();
        if (!std::isfinite(given))
            return true;
        // Rounded exactly as jsonApiConvertInteger does, so the verdict is about the number the
        // getter will return: with a lowest of 1, 0.5 becomes 1 and fits, while 0.4 becomes 0 and
        // does not.
        number = std::floor(static_cast<long double>(given) + 0.5L);
        break;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString();
        // Empty text counts as not given here, although isUnreadableNumberParameter calls it
        // unreadable.
        if (text.isEmpty())
            return false;
        bool ok = false;
        const qlonglong signedNumber = text.toLongLong(&ok);
        if (ok) {
            number = static_cast<long double>(signedNumber);
            break;
        }
        // Reached only when the text is no qint64, which leaves numbers above 9223372036854775807
        // or no number at all.
        const qulonglong unsignedNumber = text.toULongLong(&ok);
        if (!ok)
            return true;
        number = static_cast<long double>(unsignedNumber);
        break;
    }
    default:
        return true;
    }
    // `lowest` is signed and `highest` unsigned. Comparing them as integers would convert a
    // negative number to a huge unsigned one, so the comparison is made in long double.
    return number < static_cast<long double>(lowest) || number > static_cast<long double>(highest);
}

// Echoes the value as stringParameter reads it, empty when missing. The two-argument arg() fills
// both places in one pass, so a "%2" inside the request's own text is not replaced.
QVariantMap CJsonApi::invalidParameterError(const QString &name)
{
    return jsonError(AE_InvalidParameter,
        jsonApiParametersTr("Invalid Parameter: '%1' = %2").arg(name, getStringParameter(name).valueOr(QString())));
}

// Combines filePath, spaceId and trashed into one key without looking anything up; checkFileKey
// has to judge it before use. Missing parts become an empty path, 0 and false.
CSpacePathKey CJsonApi::fileKeyParameter(const QUrlQuery &query, const QVariant &json, bool native)
{
    const QString text
        = stringParameter(query, json, QStringLiteral("filePath")).valueOr(QString());
    const CPath path = native ? CPath::fromNative(text) : CPath(text);
    const unsigned int spaceId
        = typedParameter<unsigned int>(query, json, QStringLiteral("spaceId")).valueOr(0);
    const bool trashed = boolParameter(query, json, QStringLiteral("trashed")).valueOr(false);
    // The signed view rejects 0 and everything above 2147483647: 3000000000 turns into -1294967296
    // here. IDs beyond 32 bits were already read as 0 by typedParameter.
    if (qint32(spaceId) <= 0)
        return CSpacePathKey();
    return CSpacePathKey(spaceId, path, trashed);
}

// The getters from here on bind the request's own query and JSON object to the functions above,
// which take both sources as arguments and read no member.
COptional<bool> CJsonApi::getBoolParameter(const QString &name) const
{
    return boolParameter(m_QueryParameters, m_JsonParameters, name);
}

COptional<QString> CJsonApi::getStringParameter(const QString &name) const
{
    return stringParameter(m_QueryParameters, m_JsonParameters, name);
}

COptional<QDateTime> CJsonApi::getDateTimeParameter(const QString &name) const
{
    return dateTimeParameter(m_QueryParameters, m_JsonParameters, name);
}

// bool and QString take their own paths because their rules differ from the typed conversion: a
// bool may fall back to the query, and a string is decoded from the encoded query item.
template<>
COptional<bool> CJsonApi::getParameter<bool>(const QString &name) const
{
    return getBoolParameter(name);
}

template<>
COptional<QString> CJsonApi::getParameter<QString>(const QString &name) const
{
    return getStringParameter(name);
}

template<>
COptional<int> CJsonApi::getParameter<int>(const QString &name) const
{
    return typedParameter<int>(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<unsigned int> CJsonApi::getParameter<unsigned int>(const QString &name) const
{
    return typedParameter<unsigned int>(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<qint64> CJsonApi::getParameter<qint64>(const QString &name) const
{
    return typedParameter<qint64>(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<quint64> CJsonApi::getParameter<quint64>(const QString &name) const
{
    return typedParameter<quint64>(m_QueryParameters, m_JsonParameters, name);
}

// Reads through jsonApiConvertDateTime and thus Qt::ISODate; getDateTimeParameter uses
// stringParameter and Qt::ISODateWithMs. The two are not interchangeable.
template<>
COptional<QDateTime> CJsonApi::getParameter<QDateTime>(const QString &name) const
{
    return typedParameter<QDateTime>(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<CDontShowAgainAlerts::AlertType> CJsonApi::getParameter<CDontShowAgainAlerts::AlertType>(
    const QString &name) const
{
    return typedParameter<CDontShowAgainAlerts::AlertType>(
        m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<QList<QString>> CJsonApi::getListParameter<QString>(const QString &name) const
{
    return listParameter<QString>(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<QList<unsigned int>> CJsonApi::getListParameter<unsigned int>(
    const QString &name) const
{
    return listParameter<unsigned int>(m_QueryParameters, m_JsonParameters, name);
}

CSpacePathKey CJsonApi::getFileKeyParameter(bool native) const
{
    return fileKeyParameter(m_QueryParameters, m_JsonParameters, native);
}

// Checks only that the path is not empty and that the Space ID is among the manager's; whether the
// file exists is not asked.
bool CJsonApi::checkFileKey(CSpacePathKey key)
{
    if (key.getSpaceID() == 0 || key.getPath().isEmpty())
        return false;
    CSpaceManager *manager = sSpaceManager();
    return manager && manager->getAllSpaceIDs().contains(key.getSpaceID());
}

// Runs `f` only for a key that passes the same tests as above, and otherwise says which one
// failed. The key's form is tested first, so an empty path gives AE_InvalidFileKey even when the
// Space is unknown too.
QVariant CJsonApi::checkFileKey(CSpacePathKey key, std::function<QVariant(CSpacePathKey)> f)
{
    if (key.getSpaceID() == 0 || key.getPath().isEmpty())
        return jsonError(AE_InvalidFileKey, QString());
    CSpaceManager *manager = sSpaceManager();
    // Without a manager no Space can be known, so that case gets the same answer as an unknown ID.
    if (!manager || !manager->getAllSpaceIDs().contains(key.getSpaceID())) {
        return jsonError(AE_UnknownSpace,
            jsonApiParametersTr("Invalid Parameter: '%1' = %2")
                .arg(QStringLiteral("spaceId"))
                .arg(key.getSpaceID()));
    }
    return f(key);
}

QVariant CJsonApi::withFileKey(std::function<QVariant(CSpacePathKey)> f, bool native)
{
    return checkFileKey(getFileKeyParameter(native), f);
}

Cont<CSpacePathKey> CJsonApi::withFileKeyCont()
{
    const CSpacePathKey key = getFileKeyParameter(false);
    // The key is read once and captured by value, so the next step gets the very key that was
    // checked, without reading the parameters again.
    return checkFileKeyCont(key) >> [key] { return pure(key); };
}

// `f` receives the Space without a lock and must take the one it needs itself. The shared pointer
// held here keeps the object alive until `f` returns.
QVariant CJsonApi::getSpaceNoLockByID(
    unsigned int id, std::function<QVariant(const QSharedPointer<CSpace> &)> f)
{
    // Callers that read the ID with valueOr(0) arrive here with 0 when it was missing, hence the
    // error for a missing parameter. The Cont form below answers 0 with AE_UnknownSpace and an
    // empty text instead.
    if (id == 0)
        return jsonError(AE_MissingParameter,
            jsonApiParametersTr("Missing Parameter: '%1'").arg(QStringLiteral("id")));
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space)
        return f(space);
    KM_CRITICAL << "Failed to get space with SpaceID" << id;
    return jsonError(
        AE_UnknownSpace, jsonApiParametersTr("Unknown Space: %1", "SPACEFOLDER").arg(id));
}

Cont<QSharedPointer<CSpace>> CJsonApi::getSpaceNoLockByIDCont(unsigned int id)
{
    if (id == 0)
        return jsonErrorCont<QSharedPointer<CSpace>>(AE_UnknownSpace, QString());
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space)
        return pure(space);
    KM_CRITICAL << "Failed to get space with SpaceID" << id;
    return jsonErrorCont<QSharedPointer<CSpace>>(
        AE_UnknownSpace, jsonApiParametersTr("Unknown Space: %1", "SPACEFOLDER").arg(id));
}

QVariant CJsonApi::getFileByID(unsigned int id, std::function<QVariant(const CDBFile &)> f)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    // Without a cache a default-constructed file goes into the same validity test, so `f` is
    // called only with a file that passed it.
    const CDBFile file = cache ? cache->getFile(id, true) : CDBFile();
    if (file.isValid(true))
        return f(file);
    return jsonError(AE_InvalidFileKey, jsonApiParametersTr("File not found"));
}

Cont<CDBFile> CJsonApi::getFileByIDCont(COptional<unsigned int> id)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    // An unset ID is looked up as 0, so there is no separate error for a missing one.
    const CDBFile file = cache ? cache->getFile(id.valueOr(0), true) : CDBFile();
    if (file.isValid(true))
        return pure(file);
    return jsonErrorCont<CDBFile>(AE_InvalidFileKey, jsonApiParametersTr("File not found"));
}

// The returned text is the error, and empty means success. `version` is left untouched when the ID
// is missing or 0 and may hold an invalid version when it is unknown, so it is to be used only
// after an empty result.
QString CJsonApi::lookUpVersionByVersionId(CDBVersion *version) const
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("versionId")).valueOr(0);
    if (id == 0)
        return jsonApiParametersTr("versionId missing");
    CGuiItemCache *cache = CGuiItemCache::instance();
    *version = cache ? cache->getVersion(id, true) : CDBVersion();
    if (version->isValid(true))
        return QString();
    return jsonApiParametersTr("Unknown versionId=%1").arg(id);
}

Cont<CDBVersion> CJsonApi::getVersionByVersionId()
{
    CDBVersion version;
    const QString error = lookUpVersionByVersionId(&version);
    if (error.isEmpty())
        return pure(version);
    // A missing and an unknown ID share this error code; only the text tells them apart.
    return jsonErrorCont<CDBVersion>(AE_MissingParameter, error);
}

QVariant CJsonApi::getVersionByVersionId(std::function<QVariant(const CDBVersion &)> f)
{
    CDBVersion version;
    const QString error = lookUpVersionByVersionId(&version);
    if (error.isEmpty())
        return f(version);
    return jsonError(AE_MissingParameter, error);
}

QString CJsonApi::registrationBusyText()
{
    return jsonApiParametersTr(
        "The agent is busy with another request to the Registration Server. Please try again.");
}

QString CJsonApi::hostLineBusyText()
{
    return jsonApiParametersTr("The agent is busy with other requests to this Host Server. Please try again.");
}

std::function<void()> CJsonApi::hostLineOverdue()
{
    const QPointer<CJsonApi> self(this);
    // The function captures a QPointer, not `this`, because it may be called after the request has
    // gone; the check comes before any use and the hold keeps the request alive during the answer.
    return [self] {
        if (CLifeGuard::isGone(self.data()))
            return;
        const CLifeGuard::Hold hold(self.data());
        self->jsonErrorCont<QVariant>(AE_TemporarilyUnavailable, hostLineBusyText()).evalCont();
    };
}

// Splits a registration request in two: `work` runs on the exchange thread and returns an answer
// function, which then runs on the main thread. `work` must therefore carry all it needs by value
// and leave the request alone. The answer must accept a null CJsonApi: it is called even when the
// client has left, so that results can still be recorded, and its return value is then ignored.
// kickMember relies on this to remove the member either way.
Cont<QVariant> CJsonApi::withRegistrationTurn(RegistrationWork work, bool changesPassword)
{
    const QPointer<CJsonApi> self(this);
    return Cont<QVariant>(nullptr, [self, work, changesPassword](Cont<QVariant>::Callback callback) {
        // With the client gone before the turn is even queued, `work` is not run at all.
        if (CLifeGuard::isGone(self.data()))
            return;
        // Written on the exchange thread before the continuation is posted,
        // read on the main thread after.
        const auto outcome = std::make_shared<RegistrationAnswer>();
        // On the exchange thread: the engine's call, which touches no request.
        const std::function<void()> exchange = [work, outcome] { *outcome = work(); };
        // Back on the main thread: recorded whether the client still waits
        // or not; answered only while it does.
        const std::function<void()> then = [self, outcome, callback] {
            // Moved out and then reset, because a moved-from std::function has no guaranteed
            // state; the shared outcome no longer keeps the answer's captures alive either.
            const RegistrationAnswer answer = std::move(*outcome);
            *outcome = RegistrationAnswer();
            // An empty answer function ends the chain here: the callback is not called, so no
            // reply comes from this step.
            if (!answer)
                return;
            if (CLifeGuard::isGone(self.data())) {
                answer(nullptr);
                KM_INFO << "Dropped the answer of a request whose client left.";
                return;
            }
            // Not freed while the answer runs, whatever it lets in.
            const CLifeGuard::Hold hold(self.data());
            // The request is checked again after this call, as the client may leave while the
            // answer runs. The hold keeps the object itself valid for that check.
            const QVariant reply = answer(self.data());
            // An answer that applied something may have waited itself.
            if (self->isGone()) {
                KM_INFO << "Dropped the answer of a request whose client left.";
                return;
            }
            callback(reply);
        };
        const std::function<void()> busy = [self, callback] {
            if (CLifeGuard::isGone(self.data()))
                return;
            const CLifeGuard::Hold hold(self.data());
            self->jsonErrorCont<QVariant>(AE_TemporarilyUnavailable, registrationBusyText()).runCont1(callback);
        };
        CRegExchangeTurn::instance()->queueExchange(self.data(), exchange, then, busy, changesPassword);
    });
}

// Code 0 gives {"result": true} and ignores the other two arguments. Otherwise `error` is only the
// default: a busy turn, the proxy code and the PIN code each lead to a more specific one.
QVariantMap CJsonApi::regResultToVariant(
    CRegResult::Code code, CPhrase message, CApiResponse::ApiError error)
{
    if (int(code) == 0) {
        QVariantMap success;
        success.insert(QStringLiteral("result"), true);
        return success;
    }
    // Nothing was asked: another exchange holds the registration's turn.
    if (code == CRegResult::Busy)
        return jsonError(AE_TemporarilyUnavailable, registrationBusyText());
    ApiError chosen = error;
    if (int(code) == JsonApiProxyAuthenticationCode) {
        CNetworkSettings *network = CNetworkSettings::instance();
        // If the settings ask for no proxy authentication, the caller's error stays in place
        // despite the proxy code.
        if (network && network->isAuthRequired())
            chosen = AE_ProxyAuthenticationRequired;
    } else if (int(code) == JsonApiSuperPinCode) {
        chosen = AE_SuperPinRequired;
    }
    QString text = message.toString();
    // The caller's message takes precedence; only without one is the text derived from the code
    // and the registered user name, which is empty when there is no registration server object.
    if (text.isEmpty()) {
        CRegServer *regServer = sRegServer();
        const QString userName = regServer ? regServer->getRegUserName() : QString();
        text
            = CRegServer::translateServerStatus(code, userName, CRegServer::PT_Password).toString();
    }
    return jsonError(chosen, text);
}

// The instances callers outside this file use.
template COptional<int> CJsonApi::typedParameter<int>(const QUrlQuery &, const QVariant &, const QString &);
// The template's body is in this source file, so other files can link only against the types
// listed here. A further type needs a jsonApiConvertTyped specialization and a line in this list.
// AlertType is used through getParameter alone and needs none.
template COptional<unsigned int> CJsonApi::typedParameter<unsigned int>(
    const QUrlQuery &, const QVariant &, const QString &);
template COptional<qint64> CJsonApi::typedParameter<qint64>(const QUrlQuery &, const QVariant &, const QString &);
template COptional<quint64> CJsonApi::typedParameter<quint64>(const QUrlQuery &, const QVariant &, const QString &);
template COptional<QDateTime> CJsonApi::typedParameter<QDateTime>(
    const QUrlQuery &, const QVariant &, const QString &);
template COptional<QString> CJsonApi::typedParameter<QString>(const QUrlQuery &, const QVariant &, const QString &);
