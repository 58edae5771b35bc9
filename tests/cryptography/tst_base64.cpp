/*
 * Checks Base64 encoding and decoding with known texts, line layouts and round trips. The line
 * length picks the mode: 0 gives the standard alphabet with padding, a negative value the url-safe
 * alphabet without padding, a positive value standard text broken into lines. The encode and
 * decode helpers wrap a fresh CSBase64 for one call and turn its buffers into Qt byte arrays,
 * which the rows of the _data methods can be compared with. The tests for empty input also call
 * CSBase64 directly, because there a missing buffer matters and not just empty text.
 */
#include <QtTest>

#include "misc/SBase64.h"
#include "support/TestMain.h"

namespace {

// Returns a null QByteArray when the encoder produced no buffer, so a caller can tell that from
// empty text with isNull(). The error code is read from the same CSBase64 that did the work, and
// only if asked for.
QByteArray encode(const QByteArray &data, int lineLength, int *code = nullptr)
{
    CSBase64 base64;
    CSVarbin in;
    in.copyFromByteArray(data);
    CSVarchar out = base64.base64_encode(in, lineLength);
    // The text is copied and the null state noted before setNull touches the buffer; read
    // afterwards, neither would describe the result of the encoding.
    const QByteArray text = out.copyAsByteArray();
    const bool isNull = out.getData() == nullptr;
    out.setNull(false);
    in.setNull(false);
    if (code)
        *code = base64.getError().getCode();
    return isNull ? QByteArray() : text;
}

// The text goes in as a C string, so it ends at its first zero byte. The missing buffer is
// reported through isNull, as the returned bytes are compared by content only.
QByteArray decode(const QByteArray &text, bool *isNull = nullptr)
{
    CSBase64 base64;
    CSVarbin out = base64.base64_decode(text.constData());
    const QByteArray bytes = out.copyAsByteArray();
    if (isNull)
        *isNull = out.getData() == nullptr;
    out.setNull(false);
    return bytes;
}

// Deterministic test bytes: the values start 7, 138, 13 (2 * 131 + 7 = 269, less 256). As 131 is
// odd, 256 neighbouring bytes are all different, so a lost or swapped byte shows up in a
// comparison.
QByteArray base64Pattern(int n)
{
    QByteArray bytes(n, 0);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return bytes;
}

} // namespace

class TestBase64 : public QObject
{
    Q_OBJECT

private slots:
    void encodeKnown_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("lineLength");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("abc standard") << QByteArray("abc") << 0 << QByteArray("YWJj");
        QTest::newRow("abc url-safe") << QByteArray("abc") << -1 << QByteArray("YWJj");
        QTest::newRow("a standard") << QByteArray("a") << 0 << QByteArray("YQ==");
        QTest::newRow("a url-safe") << QByteArray("a") << -1 << QByteArray("YQ");
        QTest::newRow("ab standard") << QByteArray("ab") << 0 << QByteArray("YWI=");
        QTest::newRow("ab url-safe") << QByteArray("ab") << -1 << QByteArray("YWI");
        QTest::newRow("a with lines") << QByteArray("a") << 76 << QByteArray("YQ==");
        QTest::newRow("rfc foobar") << QByteArray("foobar") << 0 << QByteArray("Zm9vYmFy");
        QTest::newRow("rfc fooba") << QByteArray("fooba") << 0 << QByteArray("Zm9vYmE=");
        QTest::newRow("rfc foob") << QByteArray("foob") << 0 << QByteArray("Zm9vYg==");
        // The bits 11111011 11111111 split into 62, 63 and 60 (1111 filled up with two zero bits),
        // which gives "+/8" or "-_8". The explicit length of 2 belongs to the raw bytes.
        QTest::newRow("62 and 63 standard") << QByteArray("\xfb\xff", 2) << 0 << QByteArray("+/8=");
        QTest::newRow("62 and 63 url-safe") << QByteArray("\xfb\xff", 2) << -1 << QByteArray("-_8");
        // A line length of 1 is rounded up to 4, so 12 characters make three lines, with no break
        // after the last.
        QTest::newRow("short lines")
            << QByteArray("abcdefghi") << 1 << QByteArray("YWJj\r\nZGVm\r\nZ2hp");
    }

    void encodeKnown()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, lineLength);
        // Starts at a value no row expects, so a 0 afterwards proves that the helper stored the
        // code.
        int code = -99;
        QTEST(encode(data, lineLength, &code), "expected");
        QCOMPARE(code, 0);
    }

    void emptyInputGivesNoBufferAndNoError()
    {
        int code = -99;
        CSBase64 base64;
        CSVarchar out = base64.base64_encode(CSVarbin(), 0);
        QVERIFY(out.getData() == nullptr);
        QCOMPARE(out.getSize(), 0);
        QCOMPARE(base64.getError().getCode(), 0);
        QVERIFY(encode(QByteArray(), 76, &code).isNull());
        QCOMPARE(code, 0);
    }

    // Lines of d characters (line length rounded up to 4) separated by CR LF;
    // without a line length a CR LF still follows every 2080 characters.
    void lineLayout_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("lineLength");
        QTest::addColumn<QList<int>>("lines");
        QTest::addColumn<QByteArray>("lastLineEnd");
        // 1560 bytes are 520 groups of three and give exactly 2080 characters. One more byte
        // starts a second line, with four characters when padded and two when url-safe.
        QTest::newRow("1561 bytes, run") << 1561 << 0 << QList<int> {2080, 4} << QByteArray("==");
        QTest::newRow("1560 bytes, run") << 1560 << 0 << QList<int> {2080} << QByteArray();
        QTest::newRow("3120 bytes, run") << 3120 << 0 << QList<int> {2080, 2080} << QByteArray();
        QTest::newRow("1561 bytes, url-safe") << 1561 << -1 << QList<int> {2080, 2} << QByteArray();
        QTest::newRow("114 bytes, 76") << 114 << 76 << QList<int> {76, 76} << QByteArray();
        // 114 bytes give 152 characters. Lines of 72 leave 152 - 144 = 8 for the last one.
        QTest::newRow("114 bytes, 70 -> 72") << 114 << 70 << QList<int> {72, 72, 8} << QByteArray();
        // 26 lines of 76 characters hold 26 * 57 = 1482 bytes, so the one byte left over makes a
        // padded line of four.
        QTest::newRow("1483 bytes, 76 (past a chunk)")
            << 1483 << 76 << (QList<int>() << QVector<int>(26, 76).toList() << 4)
            << QByteArray("==");
        // 1558 is 519 * 3 + 1: the full groups fill 2076 characters and the last byte makes a line
        // of four. The ending is tested with endsWith, so one "=" also matches a line that closes
        // with two.
        QTest::newRow("2076 line length")
            << 1558 << 2076 << QList<int> {2076, 4} << QByteArray("=");
    }

    void lineLayout()
    {
        QFETCH(int, size);
        QFETCH(int, lineLength);
        QFETCH(QList<int>, lines);
        QFETCH(QByteArray, lastLineEnd);
        const QByteArray data = base64Pattern(size);
        const QByteArray text = encode(data, lineLength);
        QVERIFY(!text.endsWith("\r\n"));
        QVERIFY(!text.contains("\r\n\r\n"));
        // Splitting at LF leaves the CR on each part but the last, so it is checked and removed
        // before the length is compared.
        const QList<QByteArray> parts = text.split('\n');
        QCOMPARE(parts.size(), lines.size());
        for (int i = 0; i < parts.size(); ++i) {
            QByteArray line = parts[i];
            if (i + 1 < parts.size()) {
                QVERIFY(line.endsWith('\r'));
                line.chop(1);
            }
            QCOMPARE(line.size(), lines[i]);
        }
        if (!lastLineEnd.isEmpty())
            QVERIFY(text.endsWith(lastLineEnd));
        QCOMPARE(decode(text), data);
    }

    void decodeKnown_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("padded") << QByteArray("YQ==") << QByteArray("a");
        QTest::newRow("unpadded") << QByteArray("YQ") << QByteArray("a");
        QTest::newRow("three chars") << QByteArray("YWI") << QByteArray("ab");
        QTest::newRow("spaces and breaks anywhere")
            << QByteArray(" Y W\r\nJ\tj \n") << QByteArray("abc");
        QTest::newRow("url-safe like standard") << QByteArray("-_8") << QByteArray("\xfb\xff", 2);
        // Padding inside the text does not end it: the first "=" counts as 0 and completes the
        // group to fb ff 00, while the trailing one is dropped and leaves fb ff.
        QTest::newRow("both alphabets in one text")
            << QByteArray("+/8=-_8=") << QByteArray("\xfb\xff\x00\xfb\xff", 5);
        // One character carries 6 bits, too few for a byte, so nothing comes out. The same holds
        // for the fifth character in the next row.
        QTest::newRow("single significant char") << QByteArray("  Q \r\n") << QByteArray();
        QTest::newRow("five chars drop the fifth") << QByteArray("YWJjZ") << QByteArray("abc");
        // Characters outside both alphabets count as 0.
        QTest::newRow("foreign char as zero") << QByteArray("YW.j") << QByteArray("a`#", 3);
    }

    void decodeKnown()
    {
        QFETCH(QByteArray, text);
        QTEST(decode(text), "expected");
    }

    void decodeEmptyOrBlankGivesNoBuffer_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("blank") << QByteArray(" \r\n\t ");
        QTest::newRow("padding only") << QByteArray("==");
    }

    void decodeEmptyOrBlankGivesNoBuffer()
    {
        QFETCH(QByteArray, text);
        bool isNull = false;
        QVERIFY(decode(text, &isNull).isEmpty());
        QVERIFY(isNull);
        CSBase64 base64;
        // The cast selects the overload that takes a char pointer; a bare nullptr would leave the
        // choice to overload resolution. A null pointer is treated like blank text and is no
        // error.
        CSVarbin out = base64.base64_decode(static_cast<const char *>(nullptr));
        QVERIFY(out.getData() == nullptr);
        QCOMPARE(base64.getError().getCode(), 0);
    }

    // Covers the overload that takes a CSVarchar directly, which the decode helper does not reach:
    // 8 characters give 6 bytes.
    void decodeCSVarcharUsesItsSize()
    {
        CSVarchar text;
        text.setCString("YWJjZGVm");
        CSBase64 base64;
        CSVarbin out = base64.base64_decode(text);
        QCOMPARE(out.copyAsByteArray(), QByteArray("abcdef"));
        out.setNull(false);
        text.setNull(false);
    }

    // Without line breaks the text equals Qt's own Base64; decoding joins its
    // groups of 400 significant characters without losing bytes, also when
    // line breaks move the group boundaries.
    void roundTrip_data()
    {
        QTest::addColumn<int>("lineLength");
        QTest::newRow("run") << 0;
        QTest::newRow("url-safe") << -1;
        QTest::newRow("76") << 76;
        QTest::newRow("64") << 64;
    }

    void roundTrip()
    {
        QFETCH(int, lineLength);
        // The sizes sit on both sides of the borders: 300 bytes are 400 characters, one decoding
        // group, and 1560 bytes are 2080 characters, one unbroken run.
        for (int size : {1, 2, 3, 299, 300, 301, 1559, 1560, 1561, 4000, 10001}) {
            const QByteArray data = base64Pattern(size);
            const QByteArray text = encode(data, lineLength);
            // The breaks are removed from a copy, because replace() changes its object and the
            // text with its breaks is still needed for decoding below.
            QCOMPARE(QByteArray(text).replace("\r\n", ""),
                data.toBase64(lineLength < 0
                        ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                        : QByteArray::Base64Encoding));
            QCOMPARE(decode(text), data);
        }
    }
};

KM_TEST_MAIN(TestBase64)
#include "tst_base64.moc"
