#pragma once

// Rules for values that arrive untyped (database columns, event and snapshot
// attributes, metadata, parsed JSON and server replies): which variant type a
// typed read expects, how lists sorted by a column order their values, the
// text form of a value for logs, and typed reads from variant maps with a
// success flag. Stateless; any thread.

#include <QDebug>
#include <QMap>
#include <QString>
#include <QVariant>

class CVariantHelper
{
public:
    CVariantHelper() = delete;

    // The variant type a read of the meta-type expects; Invalid when it has none.
    static QVariant::Type toVariantType(int metaType);

    // Strings order naturally and case-insensitively ("file9" before
    // "file10"); everything else by the variant's own comparison.
    static bool lessThan(const QVariant &a, const QVariant &b);
    static bool greaterThan(const QVariant &a, const QVariant &b);

    // Texts in double quotes, "Invalid" for an invalid variant.
    static QDebug variantToStringHelper(QDebug stream, const QVariant &value);
    static QString variantToString(const QVariant &value);
    // The text form of a secret value: its size only ("<redacted 32 bytes>",
    // the UTF-8 size of a text), never its bytes, so a log line still shows
    // whether a value was there.
    static QString redactedText(const QVariant &value);
    static QString redactedText(qsizetype bytes);

    // The value under the key as T. *ok tells whether it qualified: present,
    // not null (unless allowNull), and of the expected type, or (with
    // allowConversion) actually converted to it. The value is returned
    // whatever *ok says: the stored or converted value, else T's default.
    // Available for qint64, quint64, QString, QDateTime and QVariantList.
    template<typename T>
    static T mapValueAs(const QMap<QString, QVariant> &map, const QString &key, bool *ok,
        bool allowConversion, bool allowNull);
};
