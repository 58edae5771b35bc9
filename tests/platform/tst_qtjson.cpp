/*
 * Checks QtJson in both directions: parsing JSON text into QVariant trees and serializing such
 * trees into bytes. Most cases are tables whose data function pairs an input with the exact
 * expected value or bytes, while a few convert there and back to show that integers and text
 * survive. The text type cases depend on the converter that initTestCase() registers, which QtTest
 * runs before the other slots. Failure is checked through the success flag together with the
 * returned value.
 */
#include <QtTest>

#include "platform/qtjson/QtJson.h"
#include "support/TestMain.h"

namespace {

// A program type with a text form, as the activity identifiers have.
struct QtjsonTextId
{
    int id = 0;
    QString toText() const { return QStringLiteral("id-%1").arg(id); }
};

// A program type without one.
struct QtjsonOpaque
{
    int id = 0;
};

} // namespace

// QVariant can hold these types only once they are declared as metatypes, and the macro must stand
// outside any namespace.
Q_DECLARE_METATYPE(QtjsonTextId)
Q_DECLARE_METATYPE(QtjsonOpaque)

class TestQtJson : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Gives QVariant a way to turn this type into a QString. Registration is process-wide and
        // returns false if the pair already has a converter, so it belongs in the one-time setup.
        const bool registered = QMetaType::registerConverter<QtjsonTextId, QString>(&QtjsonTextId::toText);
        QVERIFY(registered);
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QVariant>("expected");

        QVariantMap nested;
        nested.insert(QStringLiteral("a"), QVariantList {qlonglong(1), QStringLiteral("x"), true});
        QVariantMap inner;
        // A JSON null is expected as an invalid QVariant under its key; the key itself must not
        // vanish from the map.
        inner.insert(QStringLiteral("c"), QVariant());
        nested.insert(QStringLiteral("b"), inner);
        QTest::newRow("nested") << QByteArray("{\"a\":[1,\"x\",true],\"b\":{\"c\":null}}") << true
                                << QVariant(nested);
        // Both key orders give equal results because QVariantMap sorts by key.
        QTest::newRow("white space and key order")
            << QByteArray(" {\n\t\"b\" :\r\n{ \"c\" : null } ,  \"a\" : [ 1 , \"x\" , true ] }\n ")
            << true << QVariant(nested);
        // The explicit length is needed because the constructor would otherwise stop at the NUL:
        // 33 bytes of JSON + 1 NUL + 8 bytes of garbage = 42.
        QTest::newRow("text after NUL ignored")
            << QByteArray("{\"a\":[1,\"x\",true],\"b\":{\"c\":null}}\0garbage{", 42) << true
            << QVariant(nested);
        QTest::newRow("escapes") << QByteArray("[\"q\\\"b\\\\s\\/n\\nt\\tu\\u00e4\\ud83d\\ude00\"]")
                                 << true
                                 << QVariant(QVariantList {QString::fromUtf8(
                                        "q\"b\\s/n\nt\tu\xc3\xa4\xf0\x9f\x98\x80")});
        QTest::newRow("non-ASCII text")
            << QByteArray("[\"gr\xc3\xbc\xc3\x9f\"]") << true
            << QVariant(QVariantList {QString::fromUtf8("gr\xc3\xbc\xc3\x9f")});
        // The first positive integer a double cannot hold; a detour through double would end in
        // 992 instead of 993.
        QTest::newRow("2^53 + 1") << QByteArray("[9007199254740993]") << true
                                  << QVariant(QVariantList {qlonglong(9007199254740993LL)});
        QTest::newRow("int64 max") << QByteArray("[9223372036854775807]") << true
                                   << QVariant(QVariantList {qlonglong(9223372036854775807LL)});
        // The limit comes from numeric_limits because C++ has no negative literals:
        // 9223372036854775808 would have to fit a signed type before the minus applies.
        QTest::newRow("int64 min")
            << QByteArray("[-9223372036854775808]") << true
            << QVariant(QVariantList {qlonglong(std::numeric_limits<qint64>::min())});
        // Above the int64 maximum the expected type changes to qulonglong.
        QTest::newRow("uint64 max") << QByteArray("[18446744073709551615]") << true
                                    << QVariant(QVariantList {qulonglong(18446744073709551615ULL)});
        QTest::newRow("fraction") << QByteArray("[2.5]") << true << QVariant(QVariantList {2.5});
        // An exponent makes the number a double, even though -1e3 is a whole number.
        QTest::newRow("exponent") << QByteArray("[-1e3]") << true
                                  << QVariant(QVariantList {-1000.0});
        // One past the uint64 maximum falls back to double. The value is 2^64, which a double
        // holds exactly, so the comparison is exact too.
        QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616]") << true
                                        << QVariant(QVariantList {18446744073709551616.0});
        QTest::newRow("empty containers") << QByteArray("[{},[]]") << true
                                          << QVariant(QVariantList {QVariantMap(), QVariantList()});
        // From here on the input is malformed: each row expects success to be false and an invalid
        // QVariant, not the part read so far.
        QTest::newRow("unclosed object") << QByteArray("{\"a\":1") << false << QVariant();
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}") << false << QVariant();
        QTest::newRow("trailing comma in array") << QByteArray("[1,]") << false << QVariant();
        QTest::newRow("bare word") << QByteArray("hello") << false << QVariant();
        QTest::newRow("bare word as value") << QByteArray("{\"a\":yes}") << false << QVariant();
        // Only white space or a NUL may follow the first value; a second value makes the whole
        // text invalid.
        QTest::newRow("two values") << QByteArray("{} {}") << false << QVariant();
        QTest::newRow("leading zero") << QByteArray("[01]") << false << QVariant();
        QTest::newRow("raw control character") << QByteArray("[\"a\nb\"]") << false << QVariant();
        QTest::newRow("empty text") << QByteArray("") << false << QVariant();
        QTest::newRow("unquoted key") << QByteArray("{a:1}") << false << QVariant();
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QVariant, expected);
        // Starts as the opposite of the expected result, so a parser that never sets the flag
        // fails the test.
        bool success = !ok;
        const QVariant value = QtJson::parse(text, success);
        QCOMPARE(success, ok);
        QCOMPARE(value, expected);
        if (ok) {
            // Integer types survive exactly.
            const QVariantList list = value.toList();
            // QVariant equality converts between number types, so a double could pass for an equal
            // qlonglong above. The type is therefore compared as well, for the rows that expect a
            // list of one element.
            if (!list.isEmpty() && expected.toList().size() == 1)
                QCOMPARE(list.at(0).userType(), expected.toList().at(0).userType());
        }
    }

    void integersWrittenBack_data()
    {
        // The texts already use the serializer's layout, with single spaces inside brackets and
        // around colons and keys in sorted order, so they can be compared byte for byte.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("2^53 + 1") << QByteArray("{ \"n\" : 9007199254740993 }");
        QTest::newRow("int64 max") << QByteArray("[ 9223372036854775807 ]");
        QTest::newRow("int64 min") << QByteArray("[ -9223372036854775808 ]");
        QTest::newRow("uint64 max") << QByteArray("[ 18446744073709551615 ]");
        QTest::newRow("mixed") << QByteArray(
            "{ \"a\" : [ 1, -2, 2.5 ], \"b\" : \"t\", \"c\" : false, \"d\" : null }");
    }

    void integersWrittenBack()
    {
        QFETCH(QByteArray, text);
        bool success = false;
        const QVariant value = QtJson::parse(text, success);
        QVERIFY(success);
        QCOMPARE(QtJson::serialize(value), text);
    }

    void compactInputDigitForDigit()
    {
        bool success = false;
        const QVariant value = QtJson::parse(QByteArray("{\"n\":9007199254740993}"), success);
        QVERIFY(success);
        const QByteArray written = QtJson::serialize(value);
        // The output gains spaces that the input lacks, so only the digits are compared.
        QVERIFY(written.contains("9007199254740993"));
    }

    void writer()
    {
        QVariantMap map;
        map.insert(QStringLiteral("fileId"), 12u);
        map.insert(QStringLiteral("name"), QStringLiteral("a\"b\\c\n\u00e4"));
        // A byte array is written as a plain JSON string of its content.
        map.insert(QStringLiteral("bytes"), QByteArray("raw"));
        map.insert(QStringLiteral("list"), QStringList {QStringLiteral("x")});
        map.insert(QStringLiteral("empty"), QVariantMap());
        map.insert(QStringLiteral("ctl"), QString(QChar(1)));
        bool success = false;
        const QByteArray out = QtJson::serialize(map, success);
        QVERIFY(success);
        // The keys come out in the map's sorted order, not in the order of insertion: "bytes" is
        // first although "fileId" was inserted first.
        QCOMPARE(out,
            QByteArray("{ \"bytes\" : \"raw\", \"ctl\" : \"\\u0001\", \"empty\" : {}, "
                       "\"fileId\" : 12, \"list\" : [ \"x\" ], "
                       "\"name\" : \"a\\\"b\\\\c\\n\xc3\xa4\" }"));
        // Read back to the same values.
        const QVariantMap back = QtJson::parse(out, success).toMap();
        QVERIFY(success);
        QCOMPARE(back.value(QStringLiteral("name")).toString(),
            map.value(QStringLiteral("name")).toString());
        QCOMPARE(back.value(QStringLiteral("ctl")).toString(), QString(QChar(1)));

        // A type JSON has no form for.
        QVERIFY(QtJson::serialize(QVariant(QPoint(1, 2)), success).isNull());
        // The parse above left success true, so the serializer itself must have cleared it.
        QVERIFY(!success);
    }

    // Text characters are written as their UTF-8 bytes: every length of
    // the encoding and its boundaries, the same bytes as Qt's encoder; a
    // lone surrogate has no UTF-8 form and stays escaped.
    void writerTextBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        // Builds the string from raw UTF-16 units, so that a lone surrogate reaches the serializer
        // without passing through a decoder that would replace it.
        const auto units = [](std::initializer_list<ushort> list) {
            QString text;
            for (const ushort unit : list)
                text.append(QChar(unit));
            return text;
        };
        // U+007F is a control character, yet it is written as it is.
        QTest::newRow("ASCII edge") << units({0x20, 0x7E, 0x7F}) << QByteArray("\" \x7e\x7f\"");
        // U+0080 and U+07FF are the first and last characters of the two-byte form: C2 80 and DF
        // BF.
        QTest::newRow("two bytes") << units({0x80, 0xE4, 0x7FF})
                                   << QByteArray("\"\xc2\x80\xc3\xa4\xdf\xbf\"");
        // U+0800 and U+FFFF bound the three-byte form. U+FFFF is a noncharacter but is still
        // encoded, not escaped.
        QTest::newRow("three bytes") << units({0x800, 0x20AC, 0xFFFD, 0xFFFF})
                                     << QByteArray("\"\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbf\"");
        // The units combine as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four bytes.
        QTest::newRow("pair") << units({0xD83D, 0xDE00}) << QByteArray("\"\xf0\x9f\x98\x80\"");
        QTest::newRow("lone surrogate") << units({0x61, 0xDC00, 0x62})
                                        << QByteArray("\"a\\udc00b\"");
    }

    void writerTextBytes()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        bool success = false;
        QCOMPARE(QtJson::serialize(QVariant(text), success), expected);
        QVERIFY(success);
        // Drops the two enclosing quotes and compares the rest with Qt's encoder. Rows with an
        // escape are left out, since toUtf8() has no escaped form to match.
        if (!expected.contains('\\'))
            QCOMPARE(expected.mid(1, expected.size() - 2), text.toUtf8());
    }

    void dateTimesAndTextTypes_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("json");

        const QDateTime utc(QDate(2030, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
        // Local times are written without a zone suffix, so the expected text does not depend on
        // the time zone of the machine.
        const QDateTime local(QDate(2030, 7, 8), QTime(9, 10, 11, 120), Qt::LocalTime);
        QTest::newRow("UTC") << QVariant(utc) << QByteArray("\"2030-01-02T03:04:05.006Z\"");
        // Milliseconds are written even when they are zero, which keeps the format at a fixed
        // width.
        QTest::newRow("UTC without milliseconds") << QVariant(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC))
                                                  << QByteArray("\"2030-01-02T03:04:05.000Z\"");
        QTest::newRow("local") << QVariant(local) << QByteArray("\"2030-07-08T09:10:11.120\"");
        // A null date-time becomes an empty JSON string, neither null nor a failure.
        QTest::newRow("null date-time") << QVariant(QDateTime()) << QByteArray("\"\"");
        QVariantMap inner;
        inner.insert(QStringLiteral("when"), utc);
        inner.insert(QStringLiteral("never"), QDateTime());
        QVariantMap outer;
        outer.insert(QStringLiteral("item"), inner);
        QTest::newRow("nested") << QVariant(outer)
                                << QByteArray("{ \"item\" : { \"never\" : \"\", "
                                              "\"when\" : \"2030-01-02T03:04:05.006Z\" } }");
        // Goes through the registered converter: toText() turns 17 into "id-17", which is then
        // quoted like other text.
        QTest::newRow("text type") << QVariant::fromValue(QtjsonTextId {17})
                                   << QByteArray("\"id-17\"");
        QTest::newRow("text type in a list")
            << QVariant(QVariantList {QVariant::fromValue(QtjsonTextId {3}), 4})
            << QByteArray("[ \"id-3\", 4 ]");
    }

    void dateTimesAndTextTypes()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, json);
        bool success = false;
        QCOMPARE(QtJson::serialize(value, success), json);
        QVERIFY(success);
    }

    void userTypeWithoutTextRefused()
    {
        // Starts true so that the refusal has to clear it.
        bool success = true;
        QVERIFY(QtJson::serialize(QVariant::fromValue(QtjsonOpaque {1}), success).isNull());
        QVERIFY(!success);
        // One value without a text form makes the whole map fail, and nothing of the map is
        // returned.
        QVERIFY(QtJson::serialize(QVariantMap {{QStringLiteral("a"), QVariant::fromValue(QtjsonOpaque {1})}},
                                  success).isNull());
        QVERIFY(!success);
    }
};

KM_TEST_MAIN(TestQtJson)
#include "tst_qtjson.moc"
