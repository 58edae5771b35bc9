/*
 * Tests reading a version text into three numbers, writing them back with optional padding, and
 * comparing versions. Each text is read both into three separate integers and into a tuple, and
 * the two ways must agree. A failed reading gives 0, 0, 0 and not a partial result.
 */
#include <QtTest>

#include "misc/ServerVersionNumber.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestServerVersion : public QObject
{
    Q_OBJECT

private slots:
    // Parts after the third are ignored, even when they are not numbers, and missing ones count as
    // 0. An empty or non-decimal part among the first three makes the whole text fail, as does
    // 99999999999, which does not fit an int.
    void read_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::newRow("three parts") << "3.2.17" << true << 3 << 2 << 17;
        QTest::newRow("two parts") << "4.1" << true << 4 << 1 << 0;
        QTest::newRow("one part") << "4" << true << 4 << 0 << 0;
        QTest::newRow("four parts") << "4.1.2.9" << true << 4 << 1 << 2;
        QTest::newRow("junk after third") << "4.1.2.x" << true << 4 << 1 << 2;
        QTest::newRow("negative") << "-1.2.3" << true << -1 << 2 << 3;
        QTest::newRow("empty middle") << "4..2" << false << 0 << 0 << 0;
        QTest::newRow("bad patch") << "4.1.x" << false << 0 << 0 << 0;
        QTest::newRow("bad major") << "v4.1" << false << 0 << 0 << 0;
        QTest::newRow("trailing point") << "4." << false << 0 << 0 << 0;
        QTest::newRow("overflow") << "99999999999.1" << false << 0 << 0 << 0;
        QTest::newRow("hex is not decimal") << "0x10.1" << false << 0 << 0 << 0;
    }

    void read()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);

        // Starting from -7 shows that the numbers are written on failure as well, where zeros are
        // expected.
        int a = -7, b = -7, c = -7;
        QCOMPARE(splitVersionNumber(text, a, b, c), ok);
        QCOMPARE(a, major);
        QCOMPARE(b, minor);
        QCOMPARE(c, patch);

        // Starts with the wrong answer, so the call has to set the flag itself.
        bool flag = !ok;
        QCOMPARE(serverVersionNumberFromString(text, &flag), std::make_tuple(major, minor, patch));
        QCOMPARE(flag, ok);
        // Without a flag pointer the result is the same.
        QCOMPARE(serverVersionNumberFromString(text), std::make_tuple(major, minor, patch));
    }

    // An empty text fails in both ways of reading, but only the tuple one logs an assert: once for
    // the null string and once for "".
    void emptyText()
    {
        CLogCapture capture;
        int a = -7, b = -7, c = -7;
        QVERIFY(!splitVersionNumber(QString(), a, b, c));
        QCOMPARE(std::make_tuple(a, b, c), std::make_tuple(0, 0, 0));
        QVERIFY(capture.withTag("[Assert]").isEmpty()); // only the reading with a triple asserts

        bool flag = true;
        QCOMPARE(serverVersionNumberFromString(QString(), &flag), std::make_tuple(0, 0, 0));
        QVERIFY(!flag);
        QCOMPARE(serverVersionNumberFromString(""), std::make_tuple(0, 0, 0));
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 2);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"!str.isEmpty()\""));
    }

    // The width applies to each part, not to the whole text, and 0 means no padding. With width 3,
    // 17 becomes 017; a negative width fills on the right, so 3 becomes 3__.
    void write_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<int>("width");
        QTest::addColumn<QChar>("fill");
        QTest::addColumn<QString>("text");
        QTest::newRow("callers' form") << 3 << 2 << 7 << 0 << QChar('0') << "3.2.7";
        QTest::newRow("negative") << -1 << 2 << 3 << 0 << QChar('0') << "-1.2.3";
        QTest::newRow("padded") << 3 << 2 << 17 << 3 << QChar('0') << "003.002.017";
        QTest::newRow("left aligned") << 3 << 2 << 17 << -3 << QChar('_') << "3__.2__.17_";
    }

    void write()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(int, width);
        QFETCH(QChar, fill);
        QTEST(
            serverVersionNumberToString(std::make_tuple(major, minor, patch), width, fill), "text");
    }

    // Tuples compare number by number from the left, so 3.10.0 is above 3.9.12, though as text it
    // would sort below.
    void roundTripAndOrder()
    {
        const auto v = serverVersionNumberFromString("10.0.3");
        QCOMPARE(serverVersionNumberToString(v, 0, QChar('0')), QStringLiteral("10.0.3"));
        QVERIFY(serverVersionNumberFromString("3.10.0") > serverVersionNumberFromString("3.9.12"));
        QVERIFY(serverVersionNumberFromString("4") > serverVersionNumberFromString("3.99.99"));
        QVERIFY(serverVersionNumberFromString("4.1") == serverVersionNumberFromString("4.1.0"));
    }
};

KM_TEST_MAIN(TestServerVersion)
#include "tst_serverversion.moc"
