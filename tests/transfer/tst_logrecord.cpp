/*
 * Checks how log messages are turned into bytes and read back, in two formats: a framed binary
 * record with markers, checksum and length, and a WebDAV form with a short text header before the
 * raw data. The binary tests build records with CLogMessage::serialize, then join, cut or damage
 * them and read them through a little-endian stream. The WebDAV tests hand whole files to
 * CDavLogMessage as byte arrays. Refusals are judged by the return value and often by the log text
 * too, so rewording those log lines breaks tests here. A slot ending in _data supplies the rows
 * for the slot of the same name.
 */
#include <QtTest>

#include <QBuffer>
#include <QDataStream>

#include "transfer/DAV2.h"
#include "transfer/KM2Protocol.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Exactly 32 characters, the full width of the identifier field, so a record made with it needs no
// padding. It also passes the WebDAV writer's minimum of 30.
const char kLogRecordGlobalID[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reads one record from `bytes` at `offset`, as a log page is scanned.
bool logRecordRead(const QByteArray &bytes, quint32 offset, const CKM2Protocol::CKM2LogPos &position,
    CLogMessage *record)
{
    // QBuffer takes a pointer to a modifiable array, so it works on a local copy, which has to
    // outlive the buffer and the stream.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    // QDataStream is big-endian by default, while the records store numbers low byte first: a
    // length of 3 is 03000000.
    stream.setByteOrder(QDataStream::LittleEndian);
    // The caller places the stream at the start of the record. The same offset goes to fill as a
    // number, which turns up in its log lines.
    buffer.seek(offset);
    return record->fill(stream, offset, position);
}

// Narrows the capture to critical lines, so a test can count them, or show that there are none,
// whatever else was logged.
QList<CLogCapture::Entry> logRecordCriticals(const CLogCapture &log)
{
    return log.withTag(QStringLiteral("[Critical]"));
}

} // namespace

class TestLogRecord : public QObject
{
    Q_OBJECT

private slots:
    void hash_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint32>("hash");
        QTest::newRow("abc") << QByteArray("abc") << quint32(0x6783);
        // The folding step sign-extends; the unsigned form would give 0x09ABAA69.
        QTest::newRow("abcdefghi") << QByteArray("abcdefghi") << quint32(0xF6545569);
        // With no bytes to take in, the seed of 0 comes back unchanged.
        QTest::newRow("empty") << QByteArray() << quint32(0);
        // Bytes above 0x7F become negative when read as signed char, so this row pins how they
        // enter the hash.
        QTest::newRow("high bytes") << QByteArray::fromHex("FFFF") << quint32(0x10EF);
    }

    void hash()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint32, hash);
        QCOMPARE(CLogMessage::hashArray(0, bytes, 0, bytes.size()), hash);
    }

    // The arguments are seed, array, start and length. Hashing bytes 0 to 3 and feeding the result
    // in as the seed for bytes 4 to 8 must equal hashing all nine at once, which lets a hash run
    // over separate pieces. The last line shows that bytes outside the given range have no
    // influence.
    void hashContinuesFromItsSeed()
    {
        const QByteArray all("abcdefghi");
        const quint32 first = CLogMessage::hashArray(0, all, 0, 4);
        QCOMPARE(CLogMessage::hashArray(first, all, 4, 5), quint32(0xF6545569));
        QCOMPARE(CLogMessage::hashArray(0, QByteArray("xxabcxx"), 2, 3), quint32(0x6783));
    }

    void checksumOfAbc()
    {
        // The identifier goes in as it stands in a record, 3 letters and 29 zero bytes, which
        // makes the result the 0x1414 that completeRecord expects.
        QByteArray id("abc");
        id.append(QByteArray(29, '\0'));
        QCOMPARE(CLogMessage::checksum(id, QByteArray("abc")), quint16(0x1414));
    }

    void completeRecord()
    {
        // The layout in order: start marker 4 bytes, checksum 2, length 4, identifier 32, data,
        // end marker 4. The frame is thus 46 bytes, and 3 data bytes make 49. The identifier
        // starts at offset 10, the data at 42 and here the end marker at 45; the tests that damage
        // records rely on these offsets.
        const QByteArray expected = QByteArray::fromHex("FA01AB02"
                                                        "1414"
                                                        "03000000"
                                                        "616263"
                                                        "0000000000000000000000000000000000000000000000000000000000"
                                                        "616263"
                                                        "FA02CDFE");
        QCOMPARE(expected.size(), 49);
        const QByteArray record = CLogMessage::serialize("abc", "abc");
        QCOMPARE(record.toHex(), expected.toHex());

        CLogMessage read;
        QVERIFY(logRecordRead(record, 0, CKM2Protocol::CKM2LogPos(3, 0, 0), &read));
        QCOMPARE(read.getChecksum(), quint16(0x1414));
        QCOMPARE(read.getLength(), quint32(3));
        QCOMPARE(read.getData(), QByteArray("abc"));
        QCOMPARE(read.getID(), QByteArray("abc") + QByteArray(29, '\0'));
    }

    // 20 letters are filled up with 12 zero bytes. Reading does not strip them again, so getID
    // returns the full 32 bytes and a caller comparing with the short form must pad it first.
    void shortIdentifierIsPadded()
    {
        const QByteArray id(20, 'i');
        const QByteArray record = CLogMessage::serialize(id, "payload");
        QCOMPARE(record.size(), CLogMessage::FrameSize + 7);
        QCOMPARE(record.mid(10, 32), id + QByteArray(12, '\0'));
        CLogMessage read;
        QVERIFY(logRecordRead(record, 0, CKM2Protocol::CKM2LogPos(0, 0, 0), &read));
        QCOMPARE(read.getID(), id + QByteArray(12, '\0'));
        QCOMPARE(read.getData(), QByteArray("payload"));
    }

    void refusedRecords_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty data") << QByteArray(kLogRecordGlobalID) << QByteArray();
        QTest::newRow("empty identifier") << QByteArray() << QByteArray("data");
        // It would shift every later field.
        QTest::newRow("identifier beyond 32 bytes") << QByteArray(33, 'i') << QByteArray("data");
    }

    void refusedRecords()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, data);
        CLogCapture log;
        // An empty array is a clear sign of refusal, because a written record has at least its
        // frame.
        QVERIFY(CLogMessage::serialize(id, data).isEmpty());
        QVERIFY(log.contains(QStringLiteral("unable to serialize")));
    }

    void recordsFollowOneAnother()
    {
        const QByteArray first = CLogMessage::serialize(kLogRecordGlobalID, "first message");
        const QByteArray second = CLogMessage::serialize("SECOND", QByteArray(1000, 'x'));
        QByteArray page = first + second;
        QBuffer buffer(&page);
        buffer.open(QIODevice::ReadOnly);
        QDataStream stream(&buffer);
        stream.setByteOrder(QDataStream::LittleEndian);
        const CKM2Protocol::CKM2LogPos start(4, 100, 0);
        CLogMessage one;
        QVERIFY(one.fill(stream, 0, start));
        QCOMPARE(one.getData(), QByteArray("first message"));
        // Reading must stop right behind the end marker, here at 46 + 13 = 59, because the next
        // record is read from the same stream without a seek.
        QCOMPARE(buffer.pos(), qint64(first.size()));
        CLogMessage two;
        QVERIFY(two.fill(stream, quint32(first.size()), start));
        QCOMPARE(two.getData(), QByteArray(1000, 'x'));
        QVERIFY(buffer.atEnd());
    }

    void truncatedRecord()
    {
        const QByteArray record = CLogMessage::serialize(kLogRecordGlobalID, "abc");
        // Ten filler bytes put the record at offset 10, and dropping its last byte leaves 48 of
        // the 49 that its length field calls for.
        const QByteArray page = QByteArray(10, 'p') + record.left(record.size() - 1);
        CLogCapture log;
        CLogMessage read;
        QVERIFY(!logRecordRead(page, 10, CKM2Protocol::CKM2LogPos(2, 500, 0), &read));
        const QList<CLogCapture::Entry> lines = logRecordCriticals(log);
        // One damaged record gives one critical line, so a log scan is not flooded by follow-up
        // errors.
        QCOMPARE(lines.size(), 1);
        const QString text = lines.first().text;
        QVERIFY2(text.contains(QStringLiteral("corrupted log: message tuncated at position 10")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("expected message size: 49 but got only: 48")), qPrintable(text));
        // The record's own place: page 2 at 500 + 10, with its length.
        QVERIFY2(text.contains(QStringLiteral("2_510:49")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("checksum: 0x ")), qPrintable(text));
    }

    void hugeLengthIsTruncation()
    {
        QByteArray record = CLogMessage::serialize(kLogRecordGlobalID, "abc");
        // Overwrites the length field at offset 6 with the largest 32-bit value. Adding the 46
        // bytes of frame in 32 bits would wrap around to 45, which the 49 bytes present would
        // satisfy, so the size check must not be fooled by the sum.
        record.replace(6, 4, QByteArray::fromHex("FFFFFFFF"));
        CLogCapture log;
        CLogMessage read;
        QVERIFY(!logRecordRead(record, 0, CKM2Protocol::CKM2LogPos(0, 0, 0), &read));
        QVERIFY(log.contains(QStringLiteral("corrupted log: message tuncated at position")));
    }

    void flippedDataByte()
    {
        QByteArray record = CLogMessage::serialize("abc", "abc");
        // Offset 42 is the first data byte, so "abc" becomes "bbc" while the stored checksum stays
        // that of "abc".
        record[42] = 'b';
        QByteArray id("abc");
        id.append(QByteArray(29, '\0'));
        const quint16 computed = CLogMessage::checksum(id, "bbc");
        CLogCapture log;
        CLogMessage read;
        QVERIFY(!logRecordRead(record, 0, CKM2Protocol::CKM2LogPos(1, 0, 0), &read));
        // Both checksums appear in decimal in the log line: the expected 0x1414 reads as 5140.
        const QString expected = QStringLiteral("corrupted log: wrong checksum: expected: %1 got: %2")
                                     .arg(0x1414)
                                     .arg(computed);
        QVERIFY2(log.contains(expected), qPrintable(log.texts().join('\n')));
    }

    void damagedFrame_data()
    {
        // In both number columns -1 means that the step is left out. Keeping 5 bytes leaves the
        // start marker and half of the checksum; offset 46 is the second byte of the end marker,
        // which starts at 45.
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("flip");
        QTest::addColumn<QString>("message");
        QTest::newRow("no checksum") << 5 << -1 << QStringLiteral("corrupted log: no valid checksum");
        QTest::newRow("end marker") << -1 << 46 << QStringLiteral("corrupted log: invalid magic end value");
    }

    void damagedFrame()
    {
        QFETCH(int, keep);
        QFETCH(int, flip);
        QFETCH(QString, message);
        QByteArray record = CLogMessage::serialize("abc", "abc");
        if (keep >= 0)
            record.truncate(keep);
        if (flip >= 0)
            record[flip] = char(record.at(flip) ^ 0x01);
        CLogCapture log;
        CLogMessage read;
        QVERIFY(!logRecordRead(record, 0, CKM2Protocol::CKM2LogPos(0, 0, 0), &read));
        QVERIFY2(log.contains(message), qPrintable(log.texts().join('\n')));
    }

    // Bytes that do not begin with the start marker, or are too few to hold it, count as no record
    // at all rather than a damaged one. They are refused without a critical line, unlike the
    // damaged frames above.
    void foreignStartIsRefusedSilently_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray record = CLogMessage::serialize("abc", "abc");
        QTest::newRow("one byte in") << record.mid(1);
        QTest::newRow("text") << QByteArray("<html>not a log</html>");
        QTest::newRow("three bytes") << record.left(3);
        QTest::newRow("empty") << QByteArray();
    }

    void foreignStartIsRefusedSilently()
    {
        QFETCH(QByteArray, bytes);
        CLogCapture log;
        CLogMessage read;
        QVERIFY(!logRecordRead(bytes, 0, CKM2Protocol::CKM2LogPos(0, 0, 0), &read));
        QVERIFY2(logRecordCriticals(log).isEmpty(), qPrintable(log.texts().join('\n')));
    }

    // ---- WebDAV message files ----

    void davRoundTrip()
    {
        // The length is given because the data holds a zero byte, at which a plain C string would
        // end. The semicolon and comma inside show that only the first semicolon of the file
        // separates header from data.
        const QByteArray data = QByteArray("binary;data,with\0separators", 27);
        const QByteArray file = CDavLogMessage::serialize(kLogRecordGlobalID, data);
        QCOMPARE(file, QByteArray("1.0,XX,") + kLogRecordGlobalID + ';' + data);
        CDavLogMessage read;
        QVERIFY(read.fill(file, 7));
        QCOMPARE(read.getVersion(), QByteArray("1.0"));
        QCOMPARE(read.getChecksum(), QByteArray("XX"));
        QCOMPARE(read.getID(), QByteArray(kLogRecordGlobalID));
        QCOMPARE(read.getData(), data);
    }

    void davRefusedWrites_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty data") << QByteArray(kLogRecordGlobalID) << QByteArray() << "data is empty";
        QTest::newRow("short global ID") << QByteArray(29, 'A') << QByteArray("x") << "globalID.size() < 30";
    }

    void davRefusedWrites()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        CLogCapture log;
        QVERIFY(CDavLogMessage::serialize(id, data).isEmpty());
        QVERIFY(log.contains(message));
        // The shortest identifier allowed: 7 bytes of "1.0,XX,", 30 of identifier, the semicolon
        // and 1 byte of data make 39.
        QCOMPARE(CDavLogMessage::serialize(QByteArray(30, 'A'), "x").size(), 39);
    }

    // The numbers in the "invalid message" lines are the index of the first semicolon, or -1, then
    // the file size, then the second argument of fill, which is 3 here. "1.0,XX,ID;" has its
    // semicolon at 9 and is 10 bytes long, so no data follows.
    void davRefusedFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QByteArray() << "corrupted log: empty message 3";
        QTest::newRow("ends after separator") << QByteArray("1.0,XX,ID;") << "corrupted log: invalid message 9 10 3";
        QTest::newRow("no separator") << QByteArray("1.0,XX,ID") << "corrupted log: invalid message -1 9 3";
        QTest::newRow("separator first") << QByteArray(";data") << "corrupted log: invalid message 0 5 3";
        QTest::newRow("fourth header part") << QByteArray("1.0,XX,ID,more;data")
                                            << "corrupted log: invalid header (1.0, XX, ID, more) 3";
        QTest::newRow("two header parts") << QByteArray("1.0,ID;data") << "corrupted log: invalid header (1.0, ID) 3";
    }

    void davRefusedFiles()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        CLogCapture log;
        CDavLogMessage read;
        QVERIFY(!read.fill(file, 3));
        QVERIFY2(log.contains(message), qPrintable(log.texts().join('\n')));
    }

    void davReadsWhatItDoesNotWrite()
    {
        // Reading checks neither version, placeholder nor the ID's length.
        CDavLogMessage read;
        // Two commas still make three header parts, all empty, and one byte follows the semicolon,
        // which is all that reading asks for.
        QVERIFY(read.fill(",,;x", 0));
        QVERIFY(read.getVersion().isEmpty());
        QVERIFY(read.getID().isEmpty());
        QCOMPARE(read.getData(), QByteArray("x"));
    }
};

KM_TEST_MAIN(TestLogRecord)
#include "tst_logrecord.moc"
