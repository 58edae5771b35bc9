/*
 * Checks CVariantHelper through Qt Test: the mapping from meta types to variant types, the
 * ordering used for sorting, the text made from a variant, and typed lookup in a map. Larger tests
 * come in pairs, where the slot ending in _data fills a table and the slot of the same name runs
 * once per row, fetching the cells by column name. Qt Test calls initTestCase once before the
 * rest, so the types are registered by the time any row or variant uses them. The smaller slots
 * build their input themselves and share no state.
 */
#include <QDateTime>
#include <QDebug>
#include <QtTest>

#include "misc/ValueMap.h"
#include "misc/VariantHelper.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// A user type used to see what the helper does with a variant type that is not one of its own.
// Building it as CUnrelatedType {3} alongside a default member value needs C++14 or later.
struct CUnrelatedType
{
    int value = 0;
};
// QVariant::fromValue does not compile for this type without the declaration, which has to stand
// outside any namespace and after the complete struct.
Q_DECLARE_METATYPE(CUnrelatedType)

class TestVariant : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        kmRegisterValueTypes();
        qRegisterMetaType<CUnrelatedType>("CUnrelatedType");
    }

    void variantType_data()
    {
        // The cells are cast to int because Qt Test requires each cell to have exactly the type of
        // its column, and an enum value would not match.
        QTest::addColumn<int>("metaType");
        QTest::addColumn<int>("variantType");
        QTest::newRow("bool") << int(QMetaType::Bool) << int(QVariant::Bool);
        QTest::newRow("int") << int(QMetaType::Int) << int(QVariant::Int);
        QTest::newRow("uint") << int(QMetaType::UInt) << int(QVariant::UInt);
        QTest::newRow("longlong") << int(QMetaType::LongLong) << int(QVariant::LongLong);
        QTest::newRow("ulonglong") << int(QMetaType::ULongLong) << int(QVariant::ULongLong);
        QTest::newRow("double") << int(QMetaType::Double) << int(QVariant::Double);
        // QVariant::Type has no entry of its own for float, so the expected answer is the wider
        // Double.
        QTest::newRow("float") << 38 << int(QVariant::Double);
        QTest::newRow("string") << int(QMetaType::QString) << int(QVariant::String);
        QTest::newRow("bytearray") << int(QMetaType::QByteArray) << int(QVariant::ByteArray);
        QTest::newRow("datetime") << int(QMetaType::QDateTime) << int(QVariant::DateTime);
        // From this row on the expected answer is Invalid. Lists and dates do have a
        // QVariant::Type in Qt, but the helper is expected not to report it, so Invalid here does
        // not mean that the meta type is unknown to Qt.
        QTest::newRow("char") << 7 << int(QVariant::Invalid);
        QTest::newRow("list") << int(QMetaType::QVariantList) << int(QVariant::Invalid);
        QTest::newRow("date") << int(QMetaType::QDate) << int(QVariant::Invalid);
        // The id of a user type is handed out at run time, so it is asked for here and not written
        // as a constant.
        QTest::newRow("user type") << qMetaTypeId<CValueMap>() << int(QVariant::Invalid);
    }

    void variantType()
    {
        QFETCH(int, metaType);
        QTEST(int(CVariantHelper::toVariantType(metaType)), "variantType");
    }

    void ordering_data()
    {
        QTest::addColumn<QVariant>("a");
        QTest::addColumn<QVariant>("b");
        // Both directions are stated per row. When less and greater are both false the two values
        // rank as equal, and no row expects both to be true.
        QTest::addColumn<bool>("less");
        QTest::addColumn<bool>("greater");
        // Digits are compared as a number: 9 is less than 10, so file9 comes first. A plain text
        // comparison would stop at '9' against '1' and put file10 first.
        QTest::newRow("natural strings")
            << QVariant("file9") << QVariant("file10") << true << false;
        QTest::newRow("case-insensitive") << QVariant("ABC") << QVariant("abc") << false << false;
        QTest::newRow("ints") << QVariant(9) << QVariant(10) << true << false;
        QTest::newRow("ints reversed") << QVariant(10) << QVariant(9) << false << true;
        QTest::newRow("equal ints") << QVariant(4) << QVariant(4) << false << false;
        // Fixing the times to UTC keeps the rows independent of the time zone of the machine.
        QTest::newRow("dates") << QVariant(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC))
                               << QVariant(QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC))
                               << true << false;
        // A string against a number uses the variant comparison, which compares
        // the texts plainly: "10" before "9", where the natural order says otherwise.
        QTest::newRow("string vs number") << QVariant("10") << QVariant(9) << true << false;
    }

    void ordering()
    {
        QFETCH(QVariant, a);
        QFETCH(QVariant, b);
        QTEST(CVariantHelper::lessThan(a, b), "less");
        QTEST(CVariantHelper::greaterThan(a, b), "greater");
    }

    void sortByColumn()
    {
        // Needs both string rules at once. Comparing plain characters would give File2, file1,
        // file10, because capitals sort before small letters.
        QVariantList names = {"file10", "File2", "file1"};
        std::sort(names.begin(), names.end(), CVariantHelper::lessThan);
        QCOMPARE(names, QVariantList({"file1", "File2", "file10"}));
        // Sorting with greaterThan gives descending order by value. As texts the same numbers
        // would come out as 9, 100, 10.
        QVariantList numbers = {10, 9, 100};
        std::sort(numbers.begin(), numbers.end(), CVariantHelper::greaterThan);
        QCOMPARE(numbers, QVariantList({100, 10, 9}));
    }

    void text_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("invalid") << QVariant() << "Invalid";
        QTest::newRow("int") << QVariant(42) << "42";
        QTest::newRow("string quoted") << QVariant("abc") << "\"abc\"";
        // The inner quote and the line break come out as they are, unlike Qt's own quoted debug
        // output, which escapes them.
        QTest::newRow("string not escaped") << QVariant("a\"b\n") << "\"a\"b\n\"";
        QTest::newRow("empty string") << QVariant(QString()) << "\"\"";
        QTest::newRow("bytearray") << QVariant(QByteArray("xy")) << "\"xy\"";
        // A list with one string gives the same text as that string alone, with no brackets or
        // type name.
        QTest::newRow("single string list") << QVariant(QStringList {"one"}) << "\"one\"";
        QTest::newRow("bool") << QVariant(true) << "true";
        QTest::newRow("double") << QVariant(1.5) << "1.5";
        const QDateTime dt(QDate(2021, 6, 1), QTime(12, 0, 5), Qt::UTC);
        // The expected text is taken from Qt's own conversion, so the row follows Qt's date
        // format, and it has no quotes around it.
        QTest::newRow("datetime") << QVariant(dt) << QVariant(dt).toString();
    }

    void text()
    {
        QFETCH(QVariant, value);
        QTEST(CVariantHelper::variantToString(value), "text");
    }

    void containerText()
    {
        CValueMap map;
        map.insert(1, QStringLiteral("a"));
        map.insert(2, 7u);
        const QVariant value = QVariant::fromValue(map);
        // The container writes its own text, whatever the caller's quoting mode.
        const QString expected = QStringLiteral("[ Entries: 2\n  1: \"a\"\n  2: 7\n]");
        QCOMPARE(CVariantHelper::variantToString(value), expected);

        // The inner block ends the life of the stream before the string is compared, since the
        // QDebug destructor flushes pending output into it.
        QString unquoted;
        {
            QDebug stream(&unquoted);
            stream.noquote();
            CVariantHelper::variantToStringHelper(stream, value);
        }
        QCOMPARE(unquoted, expected);
    }

    void otherUserTypeUsesQtText()
    {
        const QVariant value = QVariant::fromValue(CUnrelatedType {3});
        QString expected;
        {
            QDebug stream(&expected);
            stream.nospace() << value;
        }
        QCOMPARE(CVariantHelper::variantToString(value), expected);
        // Makes sure that the reference text really names the type, so the comparison above cannot
        // pass on two empty strings.
        QVERIFY(expected.startsWith("QVariant(CUnrelatedType"));
    }

    // The type column names the template argument to use. The expected value is checked even where
    // ok is false, because a refused conversion can still return the converted value: a stored int
    // 12 read as qint64 without conversion gives 12 and false.
    void mapValue_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("allowConversion");
        QTest::addColumn<bool>("allowNull");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("ok");

        QTest::newRow("qint64 exact")
            << "qint64" << QVariant(qint64(12)) << false << false << QVariant(qint64(12)) << true;
        QTest::newRow("qint64 from int, no conversion")
            << "qint64" << QVariant(12) << false << false << QVariant(qint64(12)) << false;
        QTest::newRow("qint64 from string converted")
            << "qint64" << QVariant("12") << true << false << QVariant(qint64(12)) << true;
        QTest::newRow("qint64 from string unconverted")
            << "qint64" << QVariant("12") << false << false << QVariant(qint64(12)) << false;
        QTest::newRow("qint64 from abc")
            << "qint64" << QVariant("abc") << true << false << QVariant(qint64(0)) << false;
        QTest::newRow("qint64 from empty text")
            << "qint64" << QVariant("") << true << false << QVariant(qint64(0)) << false;
        QTest::newRow("qint64 from double")
            << "qint64" << QVariant(2.0) << true << false << QVariant(qint64(2)) << true;
        // A QVariant built from a type alone is a null of that type. It gives 0 and false here,
        // while the next row gets the same 0 with true because nulls are allowed.
        QTest::newRow("qint64 null") << "qint64" << QVariant(QVariant::LongLong) << true << false
                                     << QVariant(qint64(0)) << false;
        QTest::newRow("qint64 null allowed") << "qint64" << QVariant(QVariant::LongLong) << false
                                             << true << QVariant(qint64(0)) << true;
        QTest::newRow("quint64 exact")
            << "quint64" << QVariant(quint64(7)) << false << false << QVariant(quint64(7)) << true;
        // This is the largest quint64, 2^64 - 1. It does not fit a qint64, and a double cannot
        // hold it exactly, so a detour through either would show up here.
        QTest::newRow("quint64 from text")
            << "quint64" << QVariant("18446744073709551615") << true << false
            << QVariant(quint64(18446744073709551615ull)) << true;
        QTest::newRow("quint64 from x")
            << "quint64" << QVariant("x1") << true << false << QVariant(quint64(0)) << false;
        QTest::newRow("string exact")
            << "QString" << QVariant("hi") << false << false << QVariant("hi") << true;
        QTest::newRow("string from number")
            << "QString" << QVariant(5) << true << false << QVariant("5") << true;
        QTest::newRow("string from number, no conversion")
            << "QString" << QVariant(5) << false << false << QVariant("5") << false;
        QTest::newRow("string null") << "QString" << QVariant(QVariant::String) << true << false
                                     << QVariant(QString()) << false;
        QTest::newRow("string null allowed") << "QString" << QVariant(QVariant::String) << false
                                             << true << QVariant(QString()) << true;
        // An invalid variant is not treated like a typed null: it fails even with both conversion
        // and nulls allowed.
        QTest::newRow("invalid null allowed")
            << "QString" << QVariant() << true << true << QVariant(QString()) << false;
        const QDateTime dt(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
        QTest::newRow("datetime exact")
            << "QDateTime" << QVariant(dt) << false << false << QVariant(dt) << true;
        QTest::newRow("datetime from text") << "QDateTime" << QVariant("2020-01-02T03:04:05Z")
                                            << true << false << QVariant(dt) << true;
        QTest::newRow("datetime from bad text") << "QDateTime" << QVariant("yesterday") << true
                                                << false << QVariant(QDateTime()) << false;
        QTest::newRow("datetime text, no conversion")
            << "QDateTime" << QVariant("2020-01-02T03:04:05Z") << false << false << QVariant(dt)
            << false;
        // A string list is accepted as a variant list even with conversion switched off, unlike
        // the int read as qint64 above.
        QTest::newRow("list from string list")
            << "QVariantList" << QVariant(QStringList {"a", "b"}) << false << false
            << QVariant(QVariantList {"a", "b"}) << true;
        QTest::newRow("list exact") << "QVariantList" << QVariant(QVariantList {1, "x"}) << false
                                    << false << QVariant(QVariantList {1, "x"}) << true;
        // A single number is not wrapped into a list of one; the result is empty and the flag is
        // false.
        QTest::newRow("list from number")
            << "QVariantList" << QVariant(3) << true << false << QVariant(QVariantList()) << false;
    }

    void mapValue()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, stored);
        QFETCH(bool, allowConversion);
        QFETCH(bool, allowNull);
        QFETCH(QVariant, expected);
        QFETCH(bool, ok);
        const QMap<QString, QVariant> map = {{"key", stored}, {"other", 1}};
        // Starting from the opposite of the expected flag makes the test fail if the call never
        // writes to it.
        bool flag = !ok;
        QVariant result;
        // Template arguments are fixed at compile time, so the name from the row picks the call.
        // Any name without a branch falls through to the QVariantList call, so a new type in the
        // table needs its own branch here.
        if (type == "qint64")
            result
                = CVariantHelper::mapValueAs<qint64>(map, "key", &flag, allowConversion, allowNull);
        else if (type == "quint64")
            result = CVariantHelper::mapValueAs<quint64>(
                map, "key", &flag, allowConversion, allowNull);
        else if (type == "QString")
            result = CVariantHelper::mapValueAs<QString>(
                map, "key", &flag, allowConversion, allowNull);
        else if (type == "QDateTime")
            result = CVariantHelper::mapValueAs<QDateTime>(
                map, "key", &flag, allowConversion, allowNull);
        else
            result = CVariantHelper::mapValueAs<QVariantList>(
                map, "key", &flag, allowConversion, allowNull);
        QCOMPARE(flag, ok);
        // QVariant's comparison may convert between types, so an int 12 can equal a qint64 12. The
        // type is therefore compared on its own first.
        QCOMPARE(result.userType(), expected.userType());
        QCOMPARE(result, expected);
        // A null and an empty QString compare as equal, so the comparison above cannot tell them
        // apart.
        if (expected.type() == QVariant::String)
            QCOMPARE(result.toString().isNull(), expected.toString().isNull());
    }

    // A missing key is a failure even when nulls are allowed, and each type returns its default:
    // 0, a null string or an invalid date. The flag is set back to true before each call so that
    // an earlier false cannot pass for a new one.
    void missingKey()
    {
        const QMap<QString, QVariant> map = {{"a", 1}};
        bool ok = true;
        QCOMPARE(CVariantHelper::mapValueAs<qint64>(map, "b", &ok, true, true), qint64(0));
        QVERIFY(!ok);
        ok = true;
        QVERIFY(CVariantHelper::mapValueAs<QString>(map, "b", &ok, true, true).isNull());
        QVERIFY(!ok);
        ok = true;
        QVERIFY(!CVariantHelper::mapValueAs<QDateTime>(map, "b", &ok, true, true).isValid());
        QVERIFY(!ok);
    }

    void missingOkPointerAsserts()
    {
        // The capture has to exist before the calls below, so that their messages land in it.
        CLogCapture capture;
        const QMap<QString, QVariant> map = {{"a", qint64(5)}};
        // The key exists and holds a qint64 5, yet the result is 0: without a flag pointer the
        // call logs an assert and returns the default instead of the stored value.
        QCOMPARE(CVariantHelper::mapValueAs<qint64>(map, "a", nullptr, true, false), qint64(0));
        QVERIFY(CVariantHelper::mapValueAs<QVariantList>(map, "a", nullptr, true, false).isEmpty());
        const auto asserts = capture.withTag("[Assert]");
        // One assert is expected from each of the two calls above.
        QCOMPARE(asserts.size(), 2);
        // The text includes the checked expression and the file name, so renaming the ok parameter
        // or the helper's source file breaks this check.
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"ok\" in file VariantHelper.cpp"));
    }
};

KM_TEST_MAIN(TestVariant)
#include "tst_variant.moc"
