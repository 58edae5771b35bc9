/*
 * Checks the conversions of CStringHelper against fixed results: sizes and durations as text,
 * natural ordering of names, wildcard translation, hashes, initials, number lists and the entries
 * in its meta-object. Where a slot has a partner ending in _data, Qt Test runs the partner first
 * to fill a table, then runs the slot once per row, which fetches its inputs by column name. The
 * default locale is fixed before the first test, because the expected texts contain its decimal
 * point and group separators. A recording translator is installed for a single test only and taken
 * out again there, so the other tests see texts as the helpers get them without it.
 */
#include <limits>

#include <QLocale>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTranslator>
#include <QtTest>

#include "fs/StringHelper.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Records what the helpers ask the translators for and answers with a marked text.
class CStringsRecordingTranslator : public QTranslator
{
public:
    // One lookup as the helper made it; the texts are copied into QStrings so that they outlive
    // the char pointers passed to translate().
    struct Request
    {
        QString context;
        QString source;
        // The plural count given to the lookup, which selects the plural form in a real
        // translation.
        int n;
    };
    // Lookups in the order they arrive, repeats included; translationContextsAndPlurals() searches
    // it by source text.
    QList<Request> requests;

    // No translation file is loaded, so the base class would report itself empty, and
    // installTranslator() returns false for an empty translator. Answering false here lets the
    // test's check of that return value pass.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
        int n) const override
    {
        // translate() is const in QTranslator, so the override has to cast to append to its own
        // list. The cast is well defined because the test creates the object as non-const.
        const_cast<CStringsRecordingTranslator *>(this)->requests.append(
            {QString::fromLatin1(context), QString::fromLatin1(sourceText), n});
        // The mark makes each looked-up part visible in the finished text. Place markers such as
        // %L1 stay in the answer, so the helper can still fill in its numbers.
        return QStringLiteral("T:") + QString::fromLatin1(sourceText);
    }
};

// Reduces a comparison result to its sign, so tests depend on the order alone and not on the size
// of the number returned. A failure then prints "<" against ">" and not two bare integers.
QString signOf(int value)
{
    return value < 0 ? QStringLiteral("<") : value > 0 ? QStringLiteral(">") : QStringLiteral("=");
}
} // namespace

class TestStrings : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots. Localized numbers follow the default locale,
    // so without it a German system, for example, would write 1023 as "1.023,0" where the table
    // expects "1,023.0".
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // The unit changes at 1024, 1024*1024 and 1024*1024*1024 bytes. The rows sit on both sides of
    // those steps and vary the number formatting separately.
    void bytesText_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("fieldWidth");
        QTest::addColumn<char>("format");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QChar>("fill");
        QTest::addColumn<QString>("expected");
        const QChar sp(' ');
        QTest::newRow("zero") << qint64(0) << 0 << 'f' << 1 << sp << "0.0 Bytes";
        QTest::newRow("500") << qint64(500) << 0 << 'f' << 1 << sp << "500.0 Bytes";
        QTest::newRow("1023 grouped") << qint64(1023) << 0 << 'f' << 1 << sp << "1,023.0 Bytes";
        QTest::newRow("1024") << qint64(1024) << 0 << 'f' << 1 << sp << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << 0 << 'f' << 1 << sp << "1.5 KB";
        // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which stays in KB and
        // rounds to "1,024.0" with one decimal.
        QTest::newRow("last KB") << qint64(1048575) << 0 << 'f' << 1 << sp << "1,024.0 KB";
        QTest::newRow("1 MB") << qint64(1048576) << 0 << 'f' << 1 << sp << "1.0 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << 0 << 'f' << 1 << sp << "1.0 GB";
        QTest::newRow("3 GiB") << qint64(3) * 1073741824 << 0 << 'f' << 1 << sp << "3.0 GB";
        // Gigabytes is the largest unit, so 5 * 1024 GB is written as 5,120.0 GB and not carried
        // any further.
        QTest::newRow("5 TiB in GB")
            << qint64(5) * 1024 * 1073741824 << 0 << 'f' << 1 << sp << "5,120.0 GB";
        // A negative count is below the first step and therefore stays in bytes, whatever its
        // size; convertBytes_data() has -2048 for the same rule.
        QTest::newRow("negative") << qint64(-5) << 0 << 'f' << 1 << sp << "-5.0 Bytes";
        // The width applies to the number alone, not to the unit: "1.50" is filled up to the 8
        // characters "00001.50", and " KB" follows.
        QTest::newRow("width and fill")
            << qint64(1536) << 8 << 'f' << 2 << QChar('0') << "00001.50 KB";
        // A negative width aligns to the left, so the fill comes after the number: "1.5" becomes
        // the 6 characters "1.5***".
        QTest::newRow("left aligned")
            << qint64(1536) << -6 << 'f' << 1 << QChar('*') << "1.5*** KB";
        // With 'e' the precision counts the digits after the point of the mantissa, hence 1.00e+03
        // for 1000.
        QTest::newRow("exponent") << qint64(1000) << 0 << 'e' << 2 << sp << "1.00e+03 Bytes";
    }

    void bytesText()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, fieldWidth);
        QFETCH(char, format);
        QFETCH(int, precision);
        QFETCH(QChar, fill);
        // QTEST fetches the named column of the current row itself and compares with it, which is
        // why "expected" has no QFETCH above.
        QTEST(CStringHelper::bytesToTextRepresentation(bytes, fieldWidth, format, precision, fill),
            "expected");
    }

    // Ties the default arguments to the explicit ones of the "1536" row: no width, 'f' and one
    // decimal give the same text.
    void bytesTextDefaults()
    {
        QCOMPARE(CStringHelper::bytesToTextRepresentation(1536), QStringLiteral("1.5 KB"));
    }

    void convertBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("unit");
        QTest::addColumn<double>("value");
        QTest::newRow("negative") << qint64(-2048) << int(CStringHelper::Bytes) << -2048.0;
        QTest::newRow("1023") << qint64(1023) << int(CStringHelper::Bytes) << 1023.0;
        QTest::newRow("1024") << qint64(1024) << int(CStringHelper::Kilobytes) << 1.0;
        // Dividing by a power of two only shifts the exponent, so the expected quotients here are
        // exact doubles and need no rounded literals.
        QTest::newRow("1048575") << qint64(1048575) << int(CStringHelper::Kilobytes)
                                 << 1048575.0 / 1024;
        QTest::newRow("1048576") << qint64(1048576) << int(CStringHelper::Megabytes) << 1.0;
        QTest::newRow("1073741823")
            << qint64(1073741823) << int(CStringHelper::Megabytes) << 1073741823.0 / 1048576;
        QTest::newRow("1073741824") << qint64(1073741824) << int(CStringHelper::Gigabytes) << 1.0;
    }

    void convertBytes()
    {
        QFETCH(qint64, bytes);
        // No row expects -1, so a convertBytes() that left its output argument untouched would
        // fail in each row.
        double value = -1;
        CStringHelper::ByteUnit unit = CStringHelper::Gigabytes;
        CStringHelper::convertBytes(bytes, value, unit);
        QTEST(int(unit), "unit");
        QTEST(value, "value");
    }

    // The reverse direction: digits times the unit's size, cut toward zero. 1.5 KB gives 1.5 *
    // 1024 = 1536, while 1.9 bytes gives 1 and -1.9 gives -1, where rounding down would give -2.
    void convertToBytes_data()
    {
        QTest::addColumn<double>("digits");
        QTest::addColumn<int>("unit");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("bytes truncated") << 1.9 << int(CStringHelper::Bytes) << qint64(1);
        QTest::newRow("negative toward zero") << -1.9 << int(CStringHelper::Bytes) << qint64(-1);
        QTest::newRow("1.5 KB") << 1.5 << int(CStringHelper::Kilobytes) << qint64(1536);
        QTest::newRow("0.5 MB") << 0.5 << int(CStringHelper::Megabytes) << qint64(524288);
        // 2^31 is one more than a 32-bit int can hold, so this row fails if the product passes
        // through an int.
        QTest::newRow("2 GB") << 2.0 << int(CStringHelper::Gigabytes) << qint64(2147483648LL);
        // Beyond the 64-bit range the count is held at its ends, never wrapped negative.
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        // 1e10 * 2^30 is about 1.07e19, above the qint64 maximum of about 9.22e18. Converting such
        // a double directly to an integer is undefined behaviour in C++, so the limit has to be
        // applied before the cast.
        QTest::newRow("huge GB") << 1e10 << int(CStringHelper::Gigabytes) << max;
        QTest::newRow("huge negative GB") << -1e10 << int(CStringHelper::Gigabytes) << min;
        // The maximum, 2^63 - 1, has no exact double and rounds to 2^63. A range test that asks
        // only whether the value is greater than the maximum would therefore let exactly 2^63
        // through.
        QTest::newRow("2^63 bytes") << 9223372036854775808.0 << int(CStringHelper::Bytes) << max;
        // Doubles just below 2^63 are 1024 apart, so this is 2^63 - 1024, the last value that must
        // come through unchanged and not be clamped.
        QTest::newRow("largest below 2^63") << 9223372036854774784.0 << int(CStringHelper::Bytes)
                                            << qint64(9223372036854774784LL);
        // Unlike the upper end, -2^63 is itself a valid qint64 and an exact double, so the result
        // is the same whether it is converted or clamped.
        QTest::newRow("-2^63 bytes") << -9223372036854775808.0 << int(CStringHelper::Bytes) << min;
        QTest::newRow("infinity KB") << std::numeric_limits<double>::infinity()
                                     << int(CStringHelper::Kilobytes) << max;
        // Every ordering comparison with NaN is false, so range checks alone would not catch it;
        // the required result is 0.
        QTest::newRow("NaN MB") << std::numeric_limits<double>::quiet_NaN()
                                << int(CStringHelper::Megabytes) << qint64(0);
    }

    void convertToBytes()
    {
        QFETCH(double, digits);
        QFETCH(int, unit);
        QTEST(CStringHelper::convertToBytes(digits, CStringHelper::ByteUnit(unit)), "bytes");
    }

    void unitTexts()
    {
        QCOMPARE(CStringHelper::byteUnitAsString(CStringHelper::Bytes), QStringLiteral("Bytes"));
        QCOMPARE(CStringHelper::byteUnitAsString(CStringHelper::Kilobytes), QStringLiteral("KB"));
        QCOMPARE(CStringHelper::byteUnitAsString(CStringHelper::Megabytes), QStringLiteral("MB"));
        QCOMPARE(CStringHelper::byteUnitAsString(CStringHelper::Gigabytes), QStringLiteral("GB"));
    }

    // 4 and -1 lie just outside the enum's values 0 to 3. Each call must report an assertion and
    // still return, with a null string or 0, so the test can go on after both.
    void unknownUnitAsserts()
    {
        // Created before the two calls so that their assertion messages are there to be counted.
        CLogCapture capture;
        const QString text = CStringHelper::byteUnitAsString(CStringHelper::ByteUnit(4));
        QVERIFY(text.isNull());
        QCOMPARE(CStringHelper::convertToBytes(3.0, CStringHelper::ByteUnit(-1)), qint64(0));
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 2);
        // Only the start of the message is compared, so the text after the file name, such as a
        // line number, may change freely.
        QVERIFY(asserts.at(0).text.startsWith("ASSERT: \"false\" in file StringHelper.cpp"));
        QVERIFY(asserts.at(1).text.startsWith("ASSERT: \"false\" in file StringHelper.cpp"));
    }

    // The steps are 1000 ms, 60000, 3600000, 86400000 and 31536000000, which is 365 days of
    // 86400000 ms. The rows take values at a step and just below it.
    void durationText_data()
    {
        QTest::addColumn<qint64>("msec");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0") << qint64(0) << "0 millisecond(s)";
        QTest::newRow("999") << qint64(999) << "999 millisecond(s)";
        // Negative durations are below the first step, so even -5000 stays in milliseconds, though
        // with group separators.
        QTest::newRow("negative") << qint64(-5000) << "-5,000 millisecond(s)";
        QTest::newRow("1000") << qint64(1000) << "1.0 second(s)";
        // As with sizes, the unit is fixed before rounding: 59.999 seconds becomes "60.0
        // second(s)" and does not move up to a minute. "86399999" and "last day" show the same for
        // hours and days.
        QTest::newRow("59999") << qint64(59999) << "60.0 second(s)";
        QTest::newRow("60000") << qint64(60000) << "1.0 minute(s)";
        QTest::newRow("90000") << qint64(90000) << "1.5 minute(s)";
        QTest::newRow("3600000") << qint64(3600000) << "1.0 hour(s)";
        QTest::newRow("86399999") << qint64(86399999) << "24.0 hour(s)";
        QTest::newRow("86400000") << qint64(86400000) << "1.0 day(s)";
        QTest::newRow("last day") << qint64(31535999999LL) << "365.0 day(s)";
        QTest::newRow("one year") << qint64(31536000000LL) << "1.0 year(s)";
        QTest::newRow("1000 years") << qint64(31536000000000LL) << "1,000.0 year(s)";
    }

    void durationText()
    {
        QFETCH(qint64, msec);
        QTEST(CStringHelper::msecToTextRepresentation(msec), "expected");
    }

    void durationFormatting()
    {
        // Milliseconds ignore format and precision but keep width and fill.
        QCOMPARE(CStringHelper::msecToTextRepresentation(7, 4, 'e', 3, QChar('0')),
            QStringLiteral("0007 millisecond(s)"));
        // 90000 / 60000 is 1.5, written "1.50" with two decimals and then filled on the left to 6
        // characters.
        QCOMPARE(CStringHelper::msecToTextRepresentation(90000, 6, 'f', 2, QChar('_')),
            QStringLiteral("__1.50 minute(s)"));
        // Seconds use the same scale as milliseconds: 60 s is the 60000 ms step and becomes one
        // minute.
        QCOMPARE(CStringHelper::secToTextRepresentation(60), QStringLiteral("1.0 minute(s)"));
        QCOMPARE(
            CStringHelper::secToTextRepresentation(1, 0, 'f', 0), QStringLiteral("1 second(s)"));
    }

    // Checks under which context and with which plural count the helpers look up their texts.
    // Context and source text together form the key of a Qt translation, so a changed context
    // would silently leave the text untranslated.
    void translationContextsAndPlurals()
    {
        // Declared in the test so that the recorded requests can be read after the translator has
        // been removed.
        CStringsRecordingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        const QString size = CStringHelper::bytesToTextRepresentation(2048);
        const QString duration = CStringHelper::msecToTextRepresentation(150000);
        const QString shortDuration = CStringHelper::msecToTextRepresentation(42);
        const QString fallback = CStringHelper::versionNumberAsText(1, 0, {});
        // Removed before the comparisons, since a failed QCOMPARE leaves the function at once.
        // From here on requests no longer grows while it is examined.
        QCoreApplication::removeTranslator(&translator);

        // Two marks, because the pattern "%L1 %2" and the unit "KB" are looked up separately and
        // then joined.
        QCOMPARE(size, QStringLiteral("T:2.0 T:KB"));
        // 150000 / 60000 gives 2.5 for the text, while the plural count must be an integer and is
        // checked below as 2.
        QCOMPARE(duration, QStringLiteral("T:2.5 minute(s)"));
        QCOMPARE(shortDuration, QStringLiteral("T:42 millisecond(s)"));
        QCOMPARE(fallback, QStringLiteral("T:0 (*)"));

        // The checks in the loop run only when a matching request turns up. These flags make the
        // test fail if the lookup never happened, where it would otherwise pass without checking
        // anything.
        bool sawMinutes = false;
        bool sawMillis = false;
        for (const auto &r : translator.requests) {
            // The size pattern, the unit and the version text belong to CStringHelper, whereas the
            // duration texts are looked up under CGuiHelper.
            if (r.source == "%L1 %2" || r.source == "KB" || r.source == "%1 (*)")
                QCOMPARE(r.context, QStringLiteral("CStringHelper"));
            if (r.source == "%L1 minute(s)") {
                sawMinutes = true;
                QCOMPARE(r.context, QStringLiteral("CGuiHelper"));
                QCOMPARE(r.n, 2); // the quotient truncated
            }
            if (r.source == "%L1 millisecond(s)") {
                sawMillis = true;
                QCOMPARE(r.context, QStringLiteral("CGuiHelper"));
                QCOMPARE(r.n, 42);
            }
        }
        QVERIFY(sawMinutes);
        QVERIFY(sawMillis);
    }

    // Each row gives two texts and the expected sign of comparing the first with the second. Digit
    // runs count as numbers; texts that tie that way are settled by a plain comparison, so
    // different spellings of one number still get a fixed order.
    void naturalCompare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::addColumn<QString>("order");
        // Character by character '9' comes after '1', which would put file10 first; as numbers 9
        // is less than 10.
        QTest::newRow("file9 file10") << "file9"
                                      << "file10" << false << "<";
        QTest::newRow("file10 file9") << "file10"
                                      << "file9" << false << ">";
        QTest::newRow("same") << "file10"
                              << "file10" << false << "=";
        // 010 and 10 have the same value, so the plain comparison decides, and there '0' comes
        // before '1'.
        QTest::newRow("leading zeros fall back") << "file010"
                                                 << "file10" << false << "<";
        QTest::newRow("02 by plain comparison") << "02"
                                                << "2" << false << "<";
        QTest::newRow("leading space falls back") << " abc"
                                                  << "abc" << false << "<";
        // Ignoring case, these are truly equal and the fallback must not separate them.
        // naturalSort() relies on this for File1.txt and file1.txt.
        QTest::newRow("case-insensitive equal") << "ABC"
                                                << "abc" << true << "=";
        QTest::newRow("prefix") << "ab"
                                << "abc" << false << "<";
        QTest::newRow("0a 1a") << "0a"
                               << "1a" << false << "<";
        QTest::newRow("1 2 before 12") << "1 2"
                                       << "12" << false << "<";
        // 123 against 124 decides the order before the letters after the numbers are looked at,
        // though 'y' comes after 'a'.
        QTest::newRow("equal length numbers") << "x123y"
                                              << "x124a" << false << "<";
        QTest::newRow("longer number wins") << "x99"
                                            << "x100" << false << "<";
        QTest::newRow("number then text") << "a2b"
                                          << "a2c" << false << "<";
        // Both runs have the value zero, so the tie goes to the plain comparison, where the
        // shorter text is a prefix of the other and comes first.
        QTest::newRow("all zeros") << "a0"
                                   << "a00" << false << "<";
        QTest::newRow("empty") << ""
                               << "" << false << "=";
        QTest::newRow("empty first") << ""
                                     << "a" << false << "<";
        // U+0669 is the Arabic-Indic digit nine, so this is n9 against n10. By code unit it would
        // come after '1' and reverse the order.
        QTest::newRow("arabic-indic digits")
            << QString::fromUtf8("n\u0669") << "n10" << false << "<";
        // Once compared by code unit, and against other characters by the
        // digit's own collation, which made the order circular.
        QTest::newRow("other script's digits by value")
            << QString::fromUtf8("n\u0663") << "n5" << false << "<";
        // Both are 3, so the plain comparison decides: U+0663 has a higher code than '3' (U+0033)
        // and comes second.
        QTest::newRow("same value in two scripts falls back")
            << QString::fromUtf8("\u0663") << "3" << false << ">";
        QTest::newRow("other script's number against a letter")
            << QString::fromUtf8("\u0663") << "a" << false << "<";
        QTest::newRow("number runs out first") << "a1" << "a1b" << false << "<";
        QTest::newRow("spaces between numbers") << "1 0" << "1 00" << false << "<";
    }

    void naturalCompare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, caseInsensitive);
        QFETCH(QString, order);
        const Qt::CaseSensitivity cs = caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
        QCOMPARE(signOf(CStringHelper::naturalCompare(a, b, cs)), order);
        // The order is antisymmetric.
        const QString reverse = order == "<" ? ">" : order == ">" ? "<" : "=";
        QCOMPARE(signOf(CStringHelper::naturalCompare(b, a, cs)), reverse);
    }

    // Sorting needs a strict weak ordering for any input: over a set of texts
    // mixing digits of several scripts, letters, signs and blanks, the order
    // is antisymmetric and transitive, and so is "equal".
    void naturalOrderIsStrictWeak_data()
    {
        // Both modes are needed because case decides which texts tie: "B" and "b" are equal only
        // in the second, which gives the checks on equality more pairs of different texts to work
        // on.
        QTest::addColumn<bool>("caseInsensitive");
        QTest::newRow("case-sensitive") << false;
        QTest::newRow("case-insensitive") << true;
    }

    void naturalOrderIsStrictWeak()
    {
        QFETCH(bool, caseInsensitive);
        const Qt::CaseSensitivity cs = caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
        // Chosen to mix cases that could be classed differently: leading zeros, Arabic-Indic and
        // fullwidth digits, superscripts that have a digit value but are not decimal digits, an
        // emoji stored as two code units, and half of such a pair alone.
        const QStringList pieces {"0", "1", "9", "10", "007", QString::fromUtf8("\u0663"),
                                  QString::fromUtf8("\u0660"), QString::fromUtf8("\uff11"),
                                  QString::fromUtf8("\u00b2"), QString::fromUtf8("\u2070"),
                                  "a", "B", "b", "-", "!", " ", "~", QString::fromUtf8("\u00e9"),
                                  QString::fromUtf8("\U0001F600"), QString(QChar(0xD800))};
        // A fixed seed produces the same texts on each run, so a reported failure can be repeated.
        QRandomGenerator random(110);
        QStringList texts;
        for (int i = 0; i < 90; ++i) {
            QString text;
            // The upper bound is exclusive, so a text has 0 to 4 pieces. Empty texts are thus
            // possible, as are duplicates, which must compare equal.
            const int count = random.bounded(0, 5);
            for (int j = 0; j < count; ++j)
                text += pieces.at(random.bounded(pieces.size()));
            texts << text;
        }
        const int n = texts.size();
        // The sign for texts i and j is kept at i * n + j. With 90 texts that takes 8100
        // comparisons, while the triple loop below reads the table for 729000 combinations without
        // comparing again.
        QVector<int> order(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const int c = CStringHelper::naturalCompare(texts.at(i), texts.at(j), cs);
                // Reduced to -1, 0 or 1, since the checks below negate entries and compare them
                // with each other, which would not work if their sizes differed.
                order[i * n + j] = c < 0 ? -1 : (c > 0 ? 1 : 0);
            }
        // Names the offending texts in a failure message. The returned QByteArray is a temporary
        // that lives until the end of the full expression, long enough for constData() in the same
        // statement.
        const auto pair = [&](int i, int j) {
            return QStringLiteral("\"%1\" \"%2\"").arg(texts.at(i), texts.at(j)).toUtf8();
        };
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // For i == j this demands that a value equals its own negative, so it also proves
                // that each text is equal to itself.
                QVERIFY2(order[i * n + j] == -order[j * n + i], pair(i, j).constData());
                for (int k = 0; k < n; ++k) {
                    const int ij = order[i * n + j];
                    // Transitivity in both directions: i < j and j < k must give i < k, and the
                    // same with ">".
                    if (ij != 0 && ij == order[j * n + k])
                        QVERIFY2(order[i * n + k] == ij,
                                 (pair(i, j) + " " + pair(j, k)).constData());
                    // Equal texts must be interchangeable: if i < j and j equals k, then i < k.
                    // The mirrored case, with the equal pair first, follows from this one and the
                    // antisymmetry check.
                    if (ij != 0 && order[j * n + k] == 0)
                        QVERIFY2(order[i * n + k] == ij,
                                 (pair(i, j) + " " + pair(j, k)).constData());
                    // Equality must carry over too; if it did not, a sort could place the same
                    // texts differently depending on the input order.
                    if (ij == 0 && order[j * n + k] == 0)
                        QVERIFY2(order[i * n + k] == 0,
                                 (pair(i, j) + " " + pair(j, k)).constData());
                }
            }
    }

    // Number runs far longer than any integer type, and long texts of blanks.
    void naturalCompareLongRuns()
    {
        // 100000 nines against a 1 with 100000 zeros: the values differ by just one, and the
        // second has one digit more. All its digits after the first are smaller, so the length of
        // the number must decide.
        const QString big = QStringLiteral("n") + QString(100000, QLatin1Char('9'));
        const QString bigger = QStringLiteral("n1") + QString(100000, QLatin1Char('0'));
        QCOMPARE(signOf(CStringHelper::naturalCompare(big, bigger, Qt::CaseSensitive)), QStringLiteral("<"));
        QCOMPARE(signOf(CStringHelper::naturalCompare(bigger, big, Qt::CaseSensitive)), QStringLiteral(">"));
        // 100000 zeros and a 1 have the value 1 and tie with "n1". The plain comparison then meets
        // '0' against '1' and puts the long text first.
        const QString zeros = QStringLiteral("n") + QString(100000, QLatin1Char('0')) + QStringLiteral("1");
        QCOMPARE(signOf(CStringHelper::naturalCompare(zeros, QStringLiteral("n1"), Qt::CaseSensitive)),
                 QStringLiteral("<"));
        // The long run of blanks leads to the same result as the single one in " abc" against
        // "abc": the text with blanks comes first.
        const QString blanks(100000, QLatin1Char(' '));
        QCOMPARE(signOf(CStringHelper::naturalCompare(blanks + "a", "a", Qt::CaseSensitive)),
                 QStringLiteral("<"));
    }

    void caseSensitiveDiffers()
    {
        // Which case comes first is the locale's collation; only inequality is fixed.
        QVERIFY(CStringHelper::naturalCompare("ABC", "abc", Qt::CaseSensitive) != 0);
    }

    void naturalSort()
    {
        QStringList names = {"file10.txt", "file2.txt", "File1.txt", "file1.txt", "file02.txt"};
        // File1.txt and file1.txt are equal without case, so only a stable sort is sure to keep
        // them in their input order, which the expected list relies on. file02.txt precedes
        // file2.txt through the plain comparison of texts with equal numbers.
        std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            return CStringHelper::naturalCompare(a, b, Qt::CaseInsensitive) < 0;
        });
        QCOMPARE(names,
            QStringList({"File1.txt", "file1.txt", "file02.txt", "file2.txt", "file10.txt"}));
    }

    void isAscii_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ascii");
        QTest::newRow("empty") << QString() << true;
        // 0x7f is the highest code that still counts as ASCII.
        QTest::newRow("plain") << "Hello, World ~\x7f" << true;
        // A string of one NUL character is not an empty string. The helper accepts 1 to 0x7f and
        // rejects 0, although ASCII itself includes that code.
        QTest::newRow("nul") << QString(QChar(0)) << false;
        // Joined from parts because a conversion from a plain C string would end at the NUL and
        // lose the "c".
        QTest::newRow("nul inside") << QString("ab") + QChar(0) + "c" << false;
        QTest::newRow("latin-1") << QString::fromUtf8("caf\u00e9") << false;
        QTest::newRow("beyond latin-1") << QString::fromUtf8("\u20ac") << false;
    }

    void isAscii()
    {
        QFETCH(QString, text);
        QTEST(CStringHelper::isAsciiString(text), "ascii");
    }

    void permissions_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "---------";
        // Qt keeps the rights of the current user apart from those of the file's owner. The text
        // shows owner, group and others, so the user bits alone leave it all dashes.
        QTest::newRow("user bits only")
            << int(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser) << "---------";
        QTest::newRow("644") << int(
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)
                             << "rw-r--r--";
        // In octal terms 7 is rwx, 5 is r-x and 1 is --x, one group each for owner, group and
        // others.
        QTest::newRow("751") << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ExeOther)
                             << "rwxr-x--x";
        QTest::newRow("others write") << int(QFile::WriteOther) << "-------w-";
        // Each hex digit holds one set of three bits, in the order owner, user, group, other, so
        // this sets the ignored user bits as well.
        QTest::newRow("all") << 0x7777 << "rwxrwxrwx";
    }

    void permissions()
    {
        QFETCH(int, permissions);
        QTEST(CStringHelper::permissionsAsText(QFile::Permissions(permissions)), "text");
    }

    void attributes_data()
    {
        QTest::addColumn<int>("attributes");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "";
        QTest::newRow("hidden") << int(CFSInfo::Hidden) << "H";
        QTest::newRow("read-only") << int(CFSInfo::ReadOnly) << "R";
        // The letters come in the fixed order H, R, S, regardless of the order in which the flags
        // are combined.
        QTest::newRow("system and hidden") << int(CFSInfo::System | CFSInfo::Hidden) << "HS";
        QTest::newRow("all") << int(CFSInfo::Hidden | CFSInfo::ReadOnly | CFSInfo::System) << "HRS";
        // A bit that has no letter adds nothing to the text and does not disturb the others.
        QTest::newRow("other bits ignored") << (0x10 | int(CFSInfo::ReadOnly)) << "R";
    }

    void attributes()
    {
        QFETCH(int, attributes);
        QTEST(CStringHelper::attributesAsText(CFSInfo::Attributes(attributes)), "text");
    }

    // Literal text stands between \Q and \E, which turn off its special meaning. A wildcard closes
    // the quote, adds its own syntax and opens a new one: "*.tmp" becomes ^\Q, then \E.*\Q, then
    // .tmp, then \E$. The anchors make the pattern cover the whole text.
    void wildcard_data()
    {
        QTest::addColumn<QString>("wildcard");
        QTest::addColumn<QString>("regexp");
        QTest::newRow("star") << "*.tmp"
                              << "^\\Q\\E.*\\Q.tmp\\E$";
        QTest::newRow("question") << "a?b"
                                  << "^\\Qa\\E.\\Qb\\E$";
        QTest::newRow("empty") << ""
                               << "^\\Q\\E$";
        QTest::newRow("brackets") << "[ab]c"
                                  << "^\\Q\\E[\\Qab\\E]\\Qc\\E$";
        // A backslash is taken out of the quote and escaped by itself. Left inside, a backslash
        // followed by E would end the quoting early.
        QTest::newRow("backslash") << "a\\b"
                                   << "^\\Qa\\E\\\\\\Qb\\E$";
    }

    void wildcard()
    {
        QFETCH(QString, wildcard);
        QTEST(CStringHelper::wildcardToRegExpSyntax(wildcard), "regexp");
    }

    // Runs the translated pattern against texts, to show that the syntax fixed in wildcard_data()
    // also behaves as intended.
    void wildcardMatching_data()
    {
        QTest::addColumn<QString>("wildcard");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("matches");
        // The star becomes ".*", which does not stop at a slash, so one star spans several
        // folders.
        QTest::newRow("star crosses folders") << "*.bak"
                                              << "/a/b/c.bak" << true;
        QTest::newRow("star suffix only") << "*.bak"
                                          << "/a/c.bak.txt" << false;
        QTest::newRow("inner folder") << "*/build/*"
                                      << "/src/build/x.o" << true;
        QTest::newRow("bare name never matches path") << "build"
                                                      << "/src/build" << false;
        QTest::newRow("question one char") << "/a?c"
                                           << "/abc" << true;
        QTest::newRow("question not two") << "/a?c"
                                          << "/abbc" << false;
        // 'B' matches the class [ab] only because the test compiles the pattern without regard to
        // case.
        QTest::newRow("class") << "/file[ab]"
                               << "/fileB" << true;
        QTest::newRow("class miss") << "/file[ab]"
                                    << "/filec" << false;
        // The class's contents are quoted, so "-" is one more listed character.
        QTest::newRow("class dash listed") << "/file[0-9]"
                                           << "/file-" << true;
        QTest::newRow("class no range") << "/file[0-9]"
                                        << "/file7" << false;
        QTest::newRow("dot literal") << "/a.b"
                                     << "/axb" << false;
        QTest::newRow("plus literal") << "/a+b"
                                      << "/a+b" << true;
        QTest::newRow("paren literal") << "/(x)|y"
                                       << "/(x)|y" << true;
        QTest::newRow("backslash literal") << "/a\\b"
                                           << "/a\\b" << true;
        // The wildcard itself contains \E, the sequence that ends a quote; it must match only a
        // real backslash followed by E, as the next row confirms.
        QTest::newRow("backslash E literal") << "*\\E*"
                                             << "/x\\Ey" << true;
        QTest::newRow("backslash E no other") << "*\\E*"
                                              << "/xEy" << false;
        // With the backslash last, an unescaped one would run into the closing \E of the pattern.
        QTest::newRow("trailing backslash") << "/a\\"
                                            << "/a\\" << true;
        QTest::newRow("empty matches empty") << ""
                                             << "" << true;
        QTest::newRow("empty no text") << ""
                                       << "/" << false;
    }

    void wildcardMatching()
    {
        QFETCH(QString, wildcard);
        QFETCH(QString, text);
        const QRegularExpression re(CStringHelper::wildcardToRegExpSyntax(wildcard),
            QRegularExpression::CaseInsensitiveOption);
        // An invalid QRegularExpression never matches, so without this check the rows that expect
        // no match would pass with a broken pattern.
        QVERIFY2(re.isValid(), qPrintable(re.errorString()));
        QTEST(re.match(text).hasMatch(), "matches");
    }

    // A number other than 0 is written as it is, even if the map has an entry. For 0 the map is
    // searched by the first argument, and " (*)" marks the result: key 7 gives 1234, while the
    // missing key 8 leaves 0.
    void versionNumber()
    {
        const QMap<uint, uint> numbers = {{7, 1234}};
        QCOMPARE(CStringHelper::versionNumberAsText(7, 55, numbers), QStringLiteral("55"));
        QCOMPARE(CStringHelper::versionNumberAsText(7, 0, numbers), QStringLiteral("1234 (*)"));
        QCOMPARE(CStringHelper::versionNumberAsText(8, 0, numbers), QStringLiteral("0 (*)"));
    }

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        // QString compares null and empty as equal, so the "initials" column cannot tell them
        // apart; this column checks it separately.
        QTest::addColumn<bool>("null");
        // The first letters of the first and the last word are used and the middle one is skipped.
        // A single word gives its first two letters, as "Bob" does below, and letter case is kept.
        QTest::newRow("three names") << "Anna Maria Smith"
                                     << "AS" << false;
        QTest::newRow("one name") << "Bob"
                                  << "Bo" << false;
        QTest::newRow("two letters") << "Al"
                                     << "Al" << false;
        QTest::newRow("two letters spaced") << "  Al  "
                                            << "Al" << false;
        QTest::newRow("one letter") << "x"
                                    << "x" << false;
        QTest::newRow("spaces only") << "   " << QString() << true;
        QTest::newRow("empty") << "" << QString() << true;
        QTest::newRow("trailing spaces") << "jane doe   "
                                         << "jd" << false;
        // Only spaces separate words, so this counts as one word and gives its first two
        // characters.
        QTest::newRow("tab is not a separator") << "Ann\tLee"
                                                << "An" << false;
    }

    void initials()
    {
        QFETCH(QString, name);
        QFETCH(bool, null);
        const QString result = CStringHelper::computeUserInitials(name);
        QTEST(result, "initials");
        QCOMPARE(result.isNull(), null);
    }

    void hashes_data()
    {
        QTest::addColumn<QByteArray>("data");
        // constData() of a null QByteArray points to an empty string and is not nullptr, so a null
        // pointer has to be requested through this flag.
        QTest::addColumn<bool>("nullData");
        QTest::addColumn<int>("length");
        QTest::addColumn<quint32>("sdbm");
        QTest::addColumn<quint32>("fnv1a");
        QTest::newRow("abc") << QByteArray("abc") << false << 3 << quint32(0x3025F862)
                             << quint32(0x1A47E90B);
        // The sdbm step is hash * 65599 + byte, starting from 0, so for "ab" the formula can be
        // written out. The length also limits the input: the "c" is not read.
        QTest::newRow("ab of abc") << QByteArray("abc") << false << 2 << quint32('a' * 65599u + 'b')
                                   << quint32(0x4D2505CA);
        // Both functions stop at the terminating NUL, so a length that is too large gives the same
        // hashes as 3.
        QTest::newRow("length beyond NUL")
            << QByteArray("abc") << false << 10 << quint32(0x3025F862) << quint32(0x1A47E90B);
        QTest::newRow("empty string, length 5")
            << QByteArray("") << false << 5 << quint32(0) << quint32(0x811C9DC5);
        // Nothing is hashed, and fnv1aHash() returns its start value 0x811C9DC5, as for an empty
        // string. A length of exactly 0, or null data, gives 0 instead, as the next two rows show.
        QTest::newRow("negative length")
            << QByteArray("abc") << false << -1 << quint32(0) << quint32(0x811C9DC5);
        QTest::newRow("zero length") << QByteArray("abc") << false << 0 << quint32(0) << quint32(0);
        QTest::newRow("null data") << QByteArray() << true << 3 << quint32(0) << quint32(0);
        // The byte must be widened as unsigned. As a signed char, 0xff would become 0xffffffff,
        // and both hashes would then differ from those expected here.
        QTest::newRow("high bytes unsigned") << QByteArray("\xff") << false << 1 << quint32(0xff)
                                             << quint32((0x811C9DC5u ^ 0xffu) * 16777619u);
        QTest::newRow("foobar") << QByteArray("foobar") << false << 6 << quint32(0xA6437B0D)
                                << quint32(0xBF9CF968);
    }

    void hashes()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, nullData);
        QFETCH(int, length);
        const char *bytes = nullData ? nullptr : data.constData();
        QTEST(CStringHelper::sdbmHash(bytes, length), "sdbm");
        QTEST(CStringHelper::fnv1aHash(bytes, length), "fnv1a");
    }

    void numberContainers()
    {
        QCOMPARE(CStringHelper::intContainerToString(QList<int>(), ","), QString());
        QCOMPARE(CStringHelper::intContainerToString(QList<int>({7}), ","), QStringLiteral("7"));
        QCOMPARE(CStringHelper::intContainerToString(QList<int>({3, -1, 20}), ", "),
            QStringLiteral("3, -1, 20"));
        // Unsigned values must not pass through a signed type, or the first would print as -1. The
        // unsigned long long below checks the same for 64 bits.
        QCOMPARE(CStringHelper::intContainerToString(QList<unsigned int>({4294967295u, 0u}), ","),
            QStringLiteral("4294967295,0"));
        QCOMPARE(CStringHelper::intContainerToStringList(
                     QList<unsigned long long>({18446744073709551615ull})),
            QStringList({"18446744073709551615"}));

        // Enum values are written as their numbers, negative ones included.
        enum Kind { First = 1, Negative = -3 };
        QCOMPARE(CStringHelper::intContainerToStringList(QList<Kind>({First, Negative})),
            QStringList({"1", "-3"}));

        // A set's order is its own; compare the contents.
        const QSet<int> set = {5, 10, 15};
        QStringList fromSet = CStringHelper::intContainerToStringList(set);
        QCOMPARE(fromSet.size(), 3);
        // The set is not changed between the two calls, so both walk it in the same order and the
        // joined texts can be compared directly.
        QCOMPARE(CStringHelper::intContainerToString(set, ","), fromSet.join(","));
        // The sort is by text and not by value, hence "10", "15", "5".
        fromSet.sort();
        QCOMPARE(fromSet, QStringList({"10", "15", "5"}));
        const QSet<uint> emptySet;
        QCOMPARE(CStringHelper::intContainerToString(emptySet, ","), QString());
    }

    // These methods can be called by name through Qt's meta-object system, where signature and
    // parameter names are part of the interface. A renamed type or parameter would still compile,
    // but fails here.
    void metaObjectRegistration_data()
    {
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArrayList>("parameterNames");
        QTest::newRow("byteUnitAsString")
            << QByteArray("byteUnitAsString(CStringHelper::ByteUnit)") << QByteArrayList {"unit"};
        QTest::newRow("convertToBytes")
            << QByteArray("convertToBytes(double,CStringHelper::ByteUnit)")
            << QByteArrayList {"digits", "unit"};
        QTest::newRow("convertBytes")
            << QByteArray("convertBytes(qint64,double&,CStringHelper::ByteUnit&)")
            << QByteArrayList {"bytes", "convertedBytes", "convertedUnit"};
        const QByteArrayList four {"fieldWidth", "format", "precision", "fillChar"};
        QTest::newRow("bytesToTextRepresentation")
            << QByteArray("bytesToTextRepresentation(qint64,int,char,int,QChar)")
            << (QByteArrayList {"bytes"} + four);
        // For default arguments moc registers shortened versions of a method as well; this is the
        // one that leaves out all four.
        QTest::newRow("bytesToTextRepresentation default")
            << QByteArray("bytesToTextRepresentation(qint64)") << QByteArrayList {"bytes"};
        QTest::newRow("secToTextRepresentation")
            << QByteArray("secToTextRepresentation(qint64,int,char,int,QChar)")
            << (QByteArrayList {"sec"} + four);
        QTest::newRow("msecToTextRepresentation")
            << QByteArray("msecToTextRepresentation(qint64,int,char,int,QChar)")
            << (QByteArrayList {"msec"} + four);
        QTest::newRow("permissionsAsText") << QByteArray("permissionsAsText(QFile::Permissions)")
                                           << QByteArrayList {"permissions"};
        QTest::newRow("attributesAsText")
            << QByteArray("attributesAsText(CFSInfo::Attributes)") << QByteArrayList {"attributes"};
    }

    void metaObjectRegistration()
    {
        QFETCH(QByteArray, signature);
        const QMetaObject &mo = CStringHelper::staticMetaObject;
        // The lookup compares text and gives -1 when nothing fits, so the signatures must be
        // written as moc records them, without extra spaces and with the class name before
        // ByteUnit where the declaration has it.
        const int index = mo.indexOfMethod(signature.constData());
        QVERIFY2(index >= 0, signature.constData());
        // Method is the type of an invokable function, as opposed to a signal, slot or
        // constructor.
        QCOMPARE(mo.method(index).methodType(), QMetaMethod::Method);
        QTEST(mo.method(index).parameterNames(), "parameterNames");
    }

    // Fixes names and numbers of the units as they appear at run time. The count makes the test
    // fail when a unit is added, a reminder that unknownUnitAsserts() takes 4 as an invalid value.
    void byteUnitEnumRegistered()
    {
        const QMetaEnum e = QMetaEnum::fromType<CStringHelper::ByteUnit>();
        QVERIFY(e.isValid());
        QCOMPARE(QByteArray(e.name()), QByteArray("ByteUnit"));
        QCOMPARE(e.keyCount(), 4);
        QCOMPARE(e.keyToValue("Bytes"), 0);
        QCOMPARE(e.keyToValue("Kilobytes"), 1);
        QCOMPARE(e.keyToValue("Megabytes"), 2);
        QCOMPARE(e.keyToValue("Gigabytes"), 3);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included here, after the definition it refers to.
KM_TEST_MAIN(TestStrings)
#include "tst_strings.moc"
