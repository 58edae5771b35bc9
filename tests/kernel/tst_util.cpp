/*
 * Checks the text and byte helpers of CUtil: splitting at a separator, cutting a suffix or a tail,
 * trimming directory characters and decoding Base64. Slots ending in _data fill a table of named
 * rows, and Qt Test runs the slot of the same name once per row. That slot fetches its input by
 * column name, calls the helper and lets QTEST compare the result with the expected column. Cases
 * a table cannot express, such as null against empty or what gets logged, have slots of their own,
 * and the log is watched through a CLogCapture created before the call.
 */
#include <QtTest>

#include "kernel/Util.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using ByteSplit = QPair<QByteArray, QByteArray>;

class TestUtil : public QObject
{
    Q_OBJECT

private slots:
    void separators_data()
    {
        // left and right cut at the first separator, lastLeft and lastRight at the last one. For
        // "key=value=x" the first pair gives "key" and "value=x", the second "key=value" and "x".
        // The separator itself belongs to neither side.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<QString>("lastLeft");
        QTest::addColumn<QString>("lastRight");

        QTest::newRow("two separators") << "key=value=x"
                                        << "=" << true << "key"
                                        << "value=x"
                                        << "key=value"
                                        << "x";
        // Without a separator the pairs behave in opposite ways: left and lastRight return the
        // whole text, while right and lastLeft return nothing. Code that takes a key with left and
        // a value with right relies on this.
        QTest::newRow("no separator") << "key"
                                      << "=" << true << "key"
                                      << ""
                                      << ""
                                      << "key";
        QTest::newRow("empty text") << ""
                                    << "=" << true << ""
                                    << ""
                                    << ""
                                    << "";
        QTest::newRow("ends with separator") << "key="
                                             << "=" << true << "key"
                                             << ""
                                             << "key"
                                             << "";
        QTest::newRow("starts with separator") << "=v"
                                               << "=" << true << ""
                                               << "v"
                                               << ""
                                               << "v";
        QTest::newRow("path") << "a/b/c"
                              << "/" << true << "a"
                              << "b/c"
                              << "a/b"
                              << "c";
        // The whole separator is skipped, not one character of it: the cut in "a::b::c" leaves
        // "b::c" on the right, not ":b::c".
        QTest::newRow("long separator") << "a::b::c"
                                        << "::" << true << "a"
                                        << "b::c"
                                        << "a::b"
                                        << "c";
        // The match is at index 0, so the left side is empty, and the right side starts after the
        // three matched characters although their case differs.
        QTest::newRow("case-insensitive finds at start") << "KEY=1"
                                                         << "key" << false << ""
                                                         << "=1"
                                                         << ""
                                                         << "=1";
        QTest::newRow("case-sensitive misses") << "KEY=1"
                                               << "key" << true << "KEY=1"
                                               << ""
                                               << ""
                                               << "KEY=1";
    }

    void separators()
    {
        QFETCH(QString, text);
        QFETCH(QString, separator);
        QFETCH(bool, caseSensitive);
        const Qt::CaseSensitivity cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
        QTEST(CUtil::left(text, separator, cs), "left");
        QTEST(CUtil::right(text, separator, cs), "right");
        QTEST(CUtil::lastLeft(text, separator, cs), "lastLeft");
        QTEST(CUtil::lastRight(text, separator, cs), "lastRight");
    }

    // A missing separator gives an empty text, not a null one.
    void missingSeparatorGivesEmptyNotNull()
    {
        // QString treats null and empty as equal in comparisons, so the rows of separators_data
        // would pass with either. The difference shows up through isNull alone.
        QVERIFY(!CUtil::right(QStringLiteral("key"), QStringLiteral("=")).isNull());
        QVERIFY(!CUtil::lastLeft(QStringLiteral("key"), QStringLiteral("=")).isNull());
    }

    void removeTrailing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not a suffix") << "abc"
                                      << "d" << true << "abc";
        QTest::newRow("whole text") << "abc"
                                    << "abc" << true << "";
        // The suffix is cut once and the result is not looked at again: "text.txt.txt" keeps its
        // inner ".txt".
        QTest::newRow("only one occurrence") << "text.txt.txt"
                                             << ".txt" << true << "text.txt";
        // A match counts only at the very end; the ".txt" in the middle has ".b" behind it and
        // stays.
        QTest::newRow("occurs but not at the end") << "a.txt.b"
                                                   << ".txt" << true << "a.txt.b";
        QTest::newRow("case-insensitive") << "Report.PDF"
                                          << ".pdf" << false << "Report";
        QTest::newRow("case-sensitive keeps") << "Report.PDF"
                                              << ".pdf" << true << "Report.PDF";
    }

    void removeTrailing()
    {
        QFETCH(QString, text);
        QFETCH(QString, suffix);
        QFETCH(bool, caseSensitive);
        QTEST(CUtil::removeTrailing(
                  text, suffix, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive),
            "expected");
    }

    void chopAfter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("garbage behind the marker") << "<kavrimond><a>1</a></kavrimond>\r\njunk<x/>"
                                                   << "<kavrimond><a>1</a></kavrimond>";
        QTest::newRow("marker at the end") << "<kavrimond></kavrimond>"
                                           << "<kavrimond></kavrimond>";
        QTest::newRow("no marker") << "<kavrimond><a>1</a>"
                                   << "<kavrimond><a>1</a>";
        // The first marker decides, so the second one goes with the tail. Searching from the end
        // would keep "x</kavrimond>" as well.
        QTest::newRow("marker twice") << "<kavrimond></kavrimond>x</kavrimond>y"
                                      << "<kavrimond></kavrimond>";
        QTest::newRow("marker is case-sensitive") << "<kavrimond></KAVRIMOND>tail"
                                                  << "<kavrimond></KAVRIMOND>tail";
        QTest::newRow("empty text") << ""
                                    << "";
    }

    void chopAfter()
    {
        QFETCH(QString, text);
        // The helper changes its argument in place, so the fetched text is input and result at
        // once and is compared after the call.
        CUtil::chopAfter(text, "</kavrimond>");
        QTEST(text, "expected");
    }

    void chopAfterLatin1Marker()
    {
        QString text = QStringLiteral("caf\u00e9|rest");
        // The marker is a narrow string read as Latin-1, where the byte 0xE9 is the accented e.
        // Read as UTF-8, that lone byte would be malformed, the marker would not be found and
        // "|rest" would stay.
        CUtil::chopAfter(text, "caf\xe9");
        QCOMPARE(text, QStringLiteral("caf\u00e9"));
    }

    void removeDirChar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("several trailing") << "a/b//"
                                          << "a/b";
        QTest::newRow("one trailing") << "/api/files/"
                                      << "/api/files";
        QTest::newRow("none") << "a/b"
                              << "a/b";
        // A text that is nothing but the root must not become empty, since an empty path means
        // something else. For the same reason "//" shrinks to "/" and no further.
        QTest::newRow("root stays") << "/"
                                    << "/";
        QTest::newRow("double root") << "//"
                                     << "/";
        QTest::newRow("empty") << ""
                               << "";
        // Trimming works from the end and stops at the first other character, so the two leading
        // separators survive.
        QTest::newRow("inner separators kept") << "//a//"
                                               << "//a";
    }

    void removeDirChar()
    {
        QFETCH(QString, text);
        CUtil::removeDirChar(text);
        QTEST(text, "expected");
    }

    void splitAt2_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("position");
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        // Needed because QByteArray also compares null and empty as equal. The first part is null
        // when the position is zero or negative and nothing is taken from the data.
        QTest::addColumn<bool>("firstNull");
        QTest::newRow("inside") << QByteArray("abc") << 1 << QByteArray("a") << QByteArray("bc")
                                << false;
        QTest::newRow("at end") << QByteArray("abc") << 3 << QByteArray("abc") << QByteArray()
                                << false;
        // A position past the end is cut down to the length: 5 on three bytes gives the same
        // result as 3.
        QTest::newRow("beyond end")
            << QByteArray("abc") << 5 << QByteArray("abc") << QByteArray() << false;
        QTest::newRow("zero") << QByteArray("abc") << 0 << QByteArray() << QByteArray("abc")
                              << true;
        // A negative position counts as 0, so the whole data lands in the second part.
        QTest::newRow("negative") << QByteArray("abc") << -2 << QByteArray() << QByteArray("abc")
                                  << true;
        // The lengths are given explicitly because the data contains a zero byte. Without the 3,
        // the constructor would stop at the leading zero and build an empty array.
        QTest::newRow("binary") << QByteArray("\x00\x01\x02", 3) << 2 << QByteArray("\x00\x01", 2)
                                << QByteArray("\x02", 1) << false;
    }

    void splitAt2()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, position);
        QFETCH(bool, firstNull);
        const ByteSplit parts = CUtil::splitAt2<QByteArray>(data, position);
        QTEST(parts.first, "first");
        QTEST(parts.second, "second");
        QCOMPARE(parts.first.isNull(), firstNull);
    }

    void fromBase64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("padded") << "aGVsbG8=" << QByteArray("hello");
        // The padding is optional: seven characters decode to the same five bytes as the padded
        // eight.
        QTest::newRow("unpadded") << "aGVsbG8" << QByteArray("hello");
        // In the URL-safe alphabet "-" is 62 and "_" is 63. With "8" as 60 the bits are 111110
        // 111111 111100, which gives 0xFB and 0xFF and leaves two zero bits over.
        QTest::newRow("url-safe alphabet") << "-_8=" << QByteArray("\xfb\xff", 2);
        QTest::newRow("line breaks") << "aGVs\r\nbG8=" << QByteArray("hello");
    }

    void fromBase64()
    {
        QFETCH(QString, text);
        CLogCapture capture;
        QTEST(CUtil::fromBase64(text), "expected");
        // A right result is not enough: none of the accepted spellings may leave a critical entry
        // behind.
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void fromBase64EmptyIsNullWithoutLog()
    {
        CLogCapture capture;
        QVERIFY(CUtil::fromBase64(QString()).isNull());
        QVERIFY(CUtil::fromBase64(QStringLiteral("")).isNull());
        // Empty input is an ordinary case, so the log must stay free of entries of any kind, not
        // just critical ones.
        QVERIFY(capture.entries().isEmpty());
    }

    // Text that decodes to nothing: the decoder's error is logged and the
    // result is empty, unlike the null result of the empty text.
    void fromBase64NothingDecodedIsLogged()
    {
        CLogCapture capture;
        const QByteArray result = CUtil::fromBase64(QStringLiteral("===="));
        QVERIFY(result.isEmpty());
        QVERIFY(!result.isNull());
        const auto entries = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(entries.size(), 1);
        // Only the start of the message is pinned, so the wording behind the error number may
        // change. On failure the whole entry is printed.
        QVERIFY2(entries.first().text.startsWith(QStringLiteral("ERROR 0 :")),
            qPrintable(entries.first().text));
    }
};

KM_TEST_MAIN(TestUtil)
#include "tst_util.moc"
