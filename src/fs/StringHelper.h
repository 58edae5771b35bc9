#pragma once

// Stateless text helpers used everywhere: sizes and durations as short
// translated texts, natural ordering of names, permission letters, wildcard
// patterns of the ignore-filter files, member initials, two classic 32-bit
// string hashes and the comma lists of SQL IN (...) clauses.
//
// Every operation is static and may run on any thread; no instance is ever
// made. The class is a QObject only so that its texts translate in the
// context "CStringHelper" and so that ByteUnit and the invokable operations
// are known to the meta-object system.

#include <QFile>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <type_traits>

#include "fs/FSInfo.h"

class CStringHelper : public QObject
{
    Q_OBJECT

public:
    // Units are powers of 1024 although their texts read KB, MB and GB.
    enum ByteUnit { Bytes = 0, Kilobytes = 1, Megabytes = 2, Gigabytes = 3 };
    Q_ENUM(ByteUnit)

    CStringHelper() = delete;

    Q_INVOKABLE static QString byteUnitAsString(CStringHelper::ByteUnit unit);
    Q_INVOKABLE static qint64 convertToBytes(double digits, CStringHelper::ByteUnit unit);
    Q_INVOKABLE static void convertBytes(
        qint64 bytes, double &convertedBytes, CStringHelper::ByteUnit &convertedUnit);

    // The four trailing parameters go unchanged to QString::arg for the number.
    Q_INVOKABLE static QString bytesToTextRepresentation(qint64 bytes, int fieldWidth = 0,
        char format = 'f', int precision = 1, const QChar &fillChar = QLatin1Char(' '));
    Q_INVOKABLE static QString secToTextRepresentation(qint64 sec, int fieldWidth = 0,
        char format = 'f', int precision = 1, const QChar &fillChar = QLatin1Char(' '));
    Q_INVOKABLE static QString msecToTextRepresentation(qint64 msec, int fieldWidth = 0,
        char format = 'f', int precision = 1, const QChar &fillChar = QLatin1Char(' '));

    // Numbers inside the texts compare by value: file9 before file10
    // (kmNaturalCompare).
    static int naturalCompare(const QString &s1, const QString &s2, Qt::CaseSensitivity cs);
    static bool isAsciiString(const QString &text);

    // "rwxr-x---": owner, group, others; the user bits are not shown.
    Q_INVOKABLE static QString permissionsAsText(QFile::Permissions permissions);
    // "H", "R", "S" for hidden, read-only and system, in this order.
    Q_INVOKABLE static QString attributesAsText(CFSInfo::Attributes attributes);

    // A Perl-compatible pattern that matches the whole text, with ?, * and
    // bracket expressions as wildcards and every other character literal.
    static QString wildcardToRegExpSyntax(const QString &pattern);

    // The number, or "<fallback> (*)" with the map's value for the key when it is 0.
    static QString versionNumberAsText(uint key, uint number, const QMap<uint, uint> &numbers);
    static QString computeUserInitials(const QString &displayName);

    // Both stop at the first NUL byte or after length bytes.
    static quint32 sdbmHash(const char *data, int length);
    static quint32 fnv1aHash(const char *data, int length);

    // Decimal texts of integers or enumerations, in the container's order.
    template<typename T, template<typename> class Container>
    static QStringList intContainerToStringList(const Container<T> &values)
    {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "numbers only");
        QStringList list;
        list.reserve(values.size());
        for (const T &value : values) {
            if constexpr (std::is_enum_v<T>)
                list.append(QString::number(static_cast<qlonglong>(value)));
            else
                list.append(QString::number(value));
        }
        return list;
    }

    template<typename T, template<typename> class Container>
    static QString intContainerToString(const Container<T> &values, const QString &separator)
    {
        return intContainerToStringList(values).join(separator);
    }

    // The web GUI's icon name for a file by its suffix: prefix + "pdf",
    // "image" ... or prefix + "default".
    static QString fileNameToAssetName(const QString &fileName, const QString &prefix);
};
