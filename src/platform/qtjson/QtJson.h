#pragma once

// The JSON reader and writer of the platform, the project's only JSON layer
// (super-PIN packages, offline-cache comments, API replies).
//
// Objects read as QVariantMap, arrays as QVariantList, strings as QString,
// true/false as bool and null as a null QVariant. Numbers are taken from
// their text, never through a double first: an integer that fits becomes
// qlonglong (or qulonglong above the signed range), anything else (a
// fraction, an exponent, an integer beyond 64 bits) a double. So IDs and
// 64-bit flags survive a round trip digit for digit.
//
// The writer puts "[ " and " ]" around lists, "{ " and " }" around maps,
// " : " between key and value and ", " between elements; empty containers
// are "[]" and "{}". Integers are written from their integer value.
//
// Stateless; any thread.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace QtJson {

// Reads the text up to its first NUL. On malformed text success is false
// and the result a null QVariant.
QVariant parse(const QByteArray &utf8, bool &success);
QVariant parse(const QString &json, bool &success);
QVariant parse(const QString &json);

// Maps (QVariantMap, QVariantHash), lists (QVariantList, QStringList),
// strings, byte arrays (as UTF-8 text), booleans, numbers and null. Another
// type gives success false and a null result.
QByteArray serialize(const QVariant &data, bool &success);
QByteArray serialize(const QVariant &data);

} // namespace QtJson
