// The parameters of the JSON functions of the local API, from any client:
// a URL query, or a request body (a JSON object or array, or form pairs),
// read into typed parameters. No crash, no endless loop, and a parameter
// that does not fit its type never reaches a function: a number is set only
// when the value is one in the type's range (the same value read wider or as
// a floating-point number), a date only where a text is, a file key only for
// a Space ID in the signed 32-bit range, and decoded texts of a query or form
// carry no control characters but tab, line feed and carriage return.
//
// Input: one byte choosing the source (even: URL query, odd: body), then the
// query text or the body.

#include <cstddef>
#include <cstdint>
#include <limits>

#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include "FuzzSupport.h"
#include "api/JsonApi.h"

namespace {

QString fuzzJsonParamsDetail(const QString &name, const QByteArray &input)
{
    return name + QStringLiteral(" in ") + QString::fromLatin1(input.toHex());
}

bool fuzzJsonParamsCleanText(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n')
            && c != QLatin1Char('\r'))
            return false;
    }
    return true;
}

void fuzzJsonParamsCheckName(
    const QUrlQuery &query, const QVariant &json, const QString &name, const QByteArray &input)
{
    const QString detail = fuzzJsonParamsDetail(name, input);
    const COptional<QString> text = CJsonApi::stringParameter(query, json, name);
    const COptional<QDateTime> date = CJsonApi::dateTimeParameter(query, json, name);
    kmFuzzCheck(bool(text) == bool(date), "a date exactly where a text is", detail);
    const bool fromJson = !json.toMap().isEmpty();
    if (text && !fromJson)
        kmFuzzCheck(
            fuzzJsonParamsCleanText(*text), "decoded text without control characters", detail);
    CJsonApi::boolParameter(query, json, name);

    const COptional<unsigned int> u32 = CJsonApi::typedParameter<unsigned int>(query, json, name);
    const COptional<quint64> u64 = CJsonApi::typedParameter<quint64>(query, json, name);
    const COptional<int> i32 = CJsonApi::typedParameter<int>(query, json, name);
    const COptional<qint64> i64 = CJsonApi::typedParameter<qint64>(query, json, name);
    // A number that does not fit reads as 0 (a failed conversion, never a
    // wrapped value naming another ID): only other values must agree wider.
    if (u32 && *u32 != 0)
        kmFuzzCheck(u64 && *u64 == *u32, "an unsigned value reads the same wider", detail);
    if (i32 && *i32 != 0)
        kmFuzzCheck(i64 && *i64 == *i32, "a signed value reads the same wider", detail);
    if (u64 && *u64 <= quint64(std::numeric_limits<unsigned int>::max()))
        kmFuzzCheck(u32 && *u32 == *u64, "a small unsigned value fits the narrow type", detail);
    if (i64 && *i64 > 0 && u64 && *u64 != 0)
        kmFuzzCheck(*u64 == quint64(*i64), "signed and unsigned agree", detail);
    if (i64 && *i64 < 0)
        kmFuzzCheck((!u32 || *u32 == 0) && (!u64 || *u64 == 0), "a negative number is no unsigned value", detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 64 * 1024)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const QByteArray text = input.mid(1);

    QUrlQuery query;
    QVariant json;
    if ((input.at(0) & 1) == 0) {
        query = QUrlQuery(QUrl::fromEncoded("/api/probe?" + text));
    } else if (!CJsonApi::readBodyParameters(text, &query, &json)) {
        kmFuzzCheck(query.isEmpty() && !json.isValid(), "a refused body gives no parameters",
            QString::fromLatin1(input.toHex()));
    }

    // The names the functions read, and the names the input brings.
    QSet<QString> names = {QStringLiteral("spaceId"), QStringLiteral("filePath"),
        QStringLiteral("trashed"), QStringLiteral("versionId"), QStringLiteral("id")};
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (names.size() >= 32)
            break;
        names.insert(item.first);
    }
    const QVariantMap object = json.toMap();
    for (auto it = object.constBegin(); it != object.constEnd() && names.size() < 64; ++it)
        names.insert(it.key());
    for (const QString &name : names)
        fuzzJsonParamsCheckName(query, json, name, input);

    const CSpacePathKey key = CJsonApi::fileKeyParameter(query, json, false);
    const COptional<unsigned int> space
        = CJsonApi::typedParameter<unsigned int>(query, json, QStringLiteral("spaceId"));
    const QString detail = QString::fromLatin1(input.toHex());
    if (!space || *space == 0 || *space > quint32(std::numeric_limits<qint32>::max()))
        kmFuzzCheck(key.getSpaceID() == 0 && key.getPath().isEmpty(),
            "no file key without a valid Space", detail);
    else
        kmFuzzCheck(key.getSpaceID() == *space, "the file key names the Space given", detail);
    CJsonApi::fileKeyParameter(query, json, true);
    return 0;
}
