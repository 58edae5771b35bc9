/*
 * Exercises CSnapshotData against exact bytes: storing, loading, text output, copying and reading
 * damaged input. A record is a four-byte type and four-byte flags, then attributes of a two-byte
 * key, one flag byte, a wire type and a value, closed by a two-byte end marker, all little-endian.
 * Store tests compare with literal hex, while load tests feed hand-built records and check the
 * type the record ends up with, because failures are reported through that type. The key lists and
 * typical values at the top drive the round trips, and a five-record sample feeds the corruption
 * sweep.
 */
#include <QtTest>

#include <QBuffer>

#include "misc/MetaData.h"
#include "misc/ValueMap.h"
#include "snapshots/SnapshotData.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SnapshotTestUtil.h"
#include "support/TestMain.h"

using B = CSnapshotDataAttributeBase;
using T = CSnapshotDataType;
using EventTestUtil::hex;

namespace {

// Type 10 in four bytes, zero flags in four bytes, then 18 FC, which is 0xFC18 = 64536 standing
// where the next attribute key would be.
const char kEmptySpaceRecord[] = "0A 00 00 00 00 00 00 00 18 FC";

// The keys each record type carries, by the views that read and write them;
// the two types without a view carry the keys that no view uses.
QList<int> recordKeysOfType(T::SnapshotDataType type)
{
    // Each list is free of duplicates, since roundTripPerType() compares its length with the size
    // of the filled map. A type not listed yields an empty list, which that test treats as a
    // failure, so a new record type needs a case here.
    switch (type) {
    case T::SDT_AddressData:
        return {1, 2, 3, 4, 5, 73};
    case T::SDT_UserData:
        return {1, 6, 7, 8, 10, 11, 12, 13, 14, 66, 67};
    case T::SDT_DeviceData:
        return {6, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    case T::SDT_UserMetaData:
        return {9, 22, 23};
    case T::SDT_FileData:
    case T::SDT_FileDataDirs:
        return {
            24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 99, 100, 101};
    case T::SDT_VersionData:
        return {24, 26, 28, 30, 39, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 70};
    case T::SDT_PublishedVersionData:
        return {24, 42, 45, 46, 53, 54, 55, 56, 71, 72, 88, 102, 103};
    case T::SDT_CommentData:
        return {24, 26, 28, 42, 57, 58, 60};
    case T::SDT_HistoryData:
        return {59, 61, 62, 63, 64, 65};
    case T::SDT_SpaceData:
        return {68};
    case T::SDT_SpaceMetaData:
        return {69};
    case T::SDT_LogDetailData:
        return {74, 75, 76};
    case T::SDT_LogMetaData:
        return {77, 78, 79, 80, 88};
    case T::SDT_LogData:
        return {1, 6, 15, 80, 81, 82, 83, 84, 85, 86, 87, 88};
    case T::SDT_InboxData:
        return {26, 28, 45, 46, 48, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98};
    default:
        return {};
    }
}

// A value of the key's declared type that is neither zero nor empty, wide
// enough to need the larger encodings now and then.
void setTypicalValue(CSnapshotData &record, int key)
{
    // The key's declared type picks the setValue() overload and the size of the value. The wire
    // type is chosen later, when the record is stored.
    const auto k = B::SnapshotDataAttributeKey(key);
    switch (B::typeOfKey(k)) {
    case B::AT_Bool:
        // Odd keys get true and even keys false, so both boolean wire types can turn up in the
        // round trips.
        record.setValue(k, key % 2 == 1);
        break;
    case B::AT_UInt_1:
        record.setValue(k, quint32(key));
        break;
    case B::AT_UInt_2:
        // Adding 300 puts the value beyond one byte: key 10 gives 310, while one byte ends at 255.
        record.setValue(k, quint32(300 + key));
        break;
    case B::AT_UInt_4:
        // 70000 is above 65535 and so needs four bytes. The required feature is the exception:
        // loading refuses any number above 6, so a value like 70088 would turn the round trip into
        // an upgrade outcome.
        record.setValue(k, key == B::SDAK_RequiredFeatureID ? quint32(5) : quint32(70000 + key));
        break;
    case B::AT_UInt_8:
        // 2^40 does not fit in 32 bits, so a reader or writer that narrows the value would lose
        // it.
        record.setValue(k, (quint64(1) << 40) + quint64(key));
        break;
    case B::AT_DateTime:
        // The key becomes the millisecond part, which ties the value to its key and shows whether
        // milliseconds survive. QTime accepts 0 to 999 there, so keys must stay below 1000.
        record.setValue(k, QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7, key), Qt::UTC));
        break;
    case B::AT_ByteArray_1:
        // The explicit length of 2 keeps the embedded zero byte. Without it the literal would end
        // at the zero, and neither that byte nor the 0xFF after it would be tested.
        record.setValue(k, QByteArray("g") + QByteArray::number(key) + QByteArray("\0\xff", 2));
        break;
    case B::AT_Utf8_1:
        // The o with umlaut takes two bytes in UTF-8, so a length counted in characters instead of
        // bytes would be noticed.
        record.setValue(k, QStringLiteral("J\u00f6rg %1").arg(key));
        break;
    case B::AT_Utf8_2:
        // 200 characters of U+00E4 make 400 bytes in UTF-8. The character count would fit a
        // one-byte length, but the byte count does not.
        record.setValue(k, QString(200, QChar(0xE4)) + QString::number(key));
        break;
    case B::AT_Utf8_4:
        // 70000 single-byte characters exceed the 65535 that a two-byte length can express.
        record.setValue(k, QString(70000, QLatin1Char('z')) + QString::number(key));
        break;
    case B::AT_MetaData:
        record.setValue(
            k, CMetaData(QStringLiteral("name%1").arg(key), QVariant(QStringLiteral("v"))));
        break;
    default:
        // QFAIL returns from this helper only. The test is marked as failed, but the calling loop
        // goes on with the next key.
        QFAIL(qPrintable(QStringLiteral("key %1 has no declared type").arg(key)));
    }
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    // QVariant's own comparison can convert numbers, so an int 1 equals a quint32 1. Checking the
    // type first makes a value that came back with another type count as different.
    if (a.userType() != b.userType())
        return false;
    // Unpacked so that the comparison operator of CMetaData decides, not QVariant's handling of
    // custom types.
    if (a.userType() == qMetaTypeId<CMetaData>())
        return a.value<CMetaData>() == b.value<CMetaData>();
    return a == b;
}

// Stands in as the message handler during corruptInputSweep(), where thousands of damaged inputs
// would otherwise flood the test output.
void snapshotDropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

// A sequential device over bytes: the reader cannot ask it how much it
// still holds.
class CSnapshotPipe : public QIODevice
{
public:
    explicit CSnapshotPipe(const QByteArray &bytes)
        : m_Bytes(bytes)
    {
        // Opened here so that a QDataStream can read from the pipe as soon as it is constructed.
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        // QIODevice may already have moved bytes into its own buffer. The base call counts those,
        // and the subtraction counts what readData() has not handed over yet.
        return m_Bytes.size() - m_Position + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Limited to the remaining bytes, so the copy stays inside m_Bytes. Once everything is
        // handed over the count is 0.
        const qint64 count = qMin<qint64>(maxSize, m_Bytes.size() - m_Position);
        memcpy(data, m_Bytes.constData() + m_Position, size_t(count));
        m_Position += count;
        return count;
    }
    // QIODevice declares this pure virtual, so it must exist; -1 reports an error for any write.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_Bytes;
    // Moves forward only, from 0 up to the size of m_Bytes.
    qint64 m_Position = 0;
};

// Five records of different kinds, as a writer puts them into one file.
QByteArray fiveRecordFile()
{
    // The values are chosen to cover different encodings: numbers, text, a false boolean, a number
    // beyond 32 bits, raw bytes, a date and metadata. They are kept short because
    // corruptInputSweep() reads the file 256 times for each of its bytes.
    CSnapshotData address(T::SDT_AddressData);
    address.setValue(B::SDAK_AddressID, quint32(3));
    address.setValue(B::SDAK_UserRegName, QStringLiteral("ann"));
    address.setValue(B::SDAK_UserPublicSecret, QStringLiteral("s"));
    CSnapshotData file(T::SDT_FileData);
    file.setValue(B::SDAK_FileID, quint32(300));
    file.setValue(B::SDAK_FilePath, QStringLiteral("/a/"));
    file.setValue(B::SDAK_Directory, false);
    CSnapshotData version(T::SDT_VersionData);
    // 2^33 does not fit in four bytes, which brings the eight-byte number into the sample.
    version.setValue(B::SDAK_FileSize, quint64(1) << 33);
    version.setValue(B::SDAK_FileFingerPrint, QByteArray("\x01\x02", 2));
    version.setValue(B::SDAK_CreateTime, QDateTime(QDate(2020, 1, 1), QTime(1, 2), Qt::UTC));
    CSnapshotData meta(T::SDT_SpaceMetaData);
    meta.setValue(B::SDAK_SpaceMetaData, CMetaData(QStringLiteral("k"), QVariant(7u)));
    CSnapshotData log(T::SDT_LogData);
    log.setValue(B::SDAK_LogType, quint32(86));
    // 6 is the highest required feature that loading accepts, so the intact file reads through,
    // while a changed byte here can push it over the limit.
    log.setValue(B::SDAK_RequiredFeatureID, quint32(6));
    log.setValue(B::SDAK_LogDate, quint64(2459000));
    // Records are simply joined. There is no file header or separator; the end marker of one
    // record is followed directly by the type of the next.
    return address.storeData() + file.storeData() + version.storeData() + meta.storeData()
        + log.storeData();
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row and picks up its columns with QFETCH.
class TestRecord : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this slot once before the first test, so the registration is in place before
    // any record is filled.
    void initTestCase() { kmRegisterValueTypes(); }

    void emptySpaceRecord_data()
    {
        QTest::addColumn<bool>("withEmptyValues");
        QTest::newRow("no attributes") << false;
        QTest::newRow("only zero, empty and null values") << true;
    }

    void emptySpaceRecord()
    {
        QFETCH(bool, withEmptyValues);
        CSnapshotData record(T::SDT_SpaceData);
        // Both rows expect the same ten bytes. Zero numbers, empty texts, empty byte arrays,
        // invalid dates, empty metadata and invalid variants are left out of the stored form, so a
        // reader cannot tell them from attributes that were not set.
        if (withEmptyValues) {
            record.setValue(B::SDAK_ServerVersionCount, quint32(0));
            record.setValue(B::SDAK_FileSize, quint64(0));
            record.setValue(B::SDAK_FileName, QString());
            record.setValue(B::SDAK_UserRegName, QStringLiteral(""));
            record.setValue(B::SDAK_FileGlobalID, QByteArray());
            record.setValue(B::SDAK_CreateTime, QDateTime());
            record.setValue(B::SDAK_SpaceMetaData, CMetaData());
            // Put straight into the map, because this entry holds an invalid QVariant without any
            // type.
            record.insert(B::SDAK_DeviceName, QVariant());
            // All eight entries are in the map, which shows that the empty values are dropped
            // while storing and not when they are set.
            QCOMPARE(record.size(), 8);
        }
        QCOMPARE(record.storeData().toHex(' ').toUpper(), QByteArray(kEmptySpaceRecord));
        QByteArray written;
        {
            // The inner scope ends the stream before the written bytes are compared.
            QDataStream stream(&written, QIODevice::WriteOnly);
            QVERIFY(record.storeData(stream));
        }
        QCOMPARE(written, hex(kEmptySpaceRecord));
        QByteArray bytes = hex(kEmptySpaceRecord);
        // Starts with a different type, so the SDT_SpaceData checked below can only have come from
        // the bytes.
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        QCOMPARE(loaded.getSnapshotDataType(), T::SDT_SpaceData);
        QVERIFY(loaded.isEmpty());
    }

    void falseIsStoredWithoutValueBytes()
    {
        // Unlike a zero number, false is kept. The wire type itself carries the value, 1 for false
        // and 2 for true, so a reader can tell an explicit false from an attribute that is absent.
        CSnapshotData record(T::SDT_FileData);
        record.setValue(B::SDAK_Directory, false);
        // key 36, flags 0, AT_Bool_False, nothing else
        QCOMPARE(record.storeData(), hex("05 00 00 00 00 00 00 00 24 00 00 01 18 FC"));
        record.setValue(B::SDAK_Directory, true);
        QCOMPARE(record.storeData(), hex("05 00 00 00 00 00 00 00 24 00 00 02 18 FC"));
        QByteArray bytes = hex("05 00 00 00 00 00 00 00 24 00 00 01 18 FC");
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        QVERIFY(loaded.contains(B::SDAK_Directory));
        QCOMPARE(loaded.get(B::SDAK_Directory), QVariant(false));
    }

    void mayIgnoreFlagOnThreeKeys()
    {
        CSnapshotData record(T::SDT_PublishedVersionData);
        // Key 72 is set before key 55, yet 55 (hex 37) comes first in the bytes: attributes are
        // stored in ascending key order, whatever the order of the calls. The byte after each key
        // holds its flags, and 1 lets a reader that does not know the key skip it.
        record.setValue(B::SDAK_PublishFlags, quint32(2));
        record.setValue(B::SDAK_PublishName, QStringLiteral("p"));
        // key 55 flags 0, key 72 flags 1
        QCOMPARE(record.storeData(),
            hex("07 00 00 00 00 00 00 00 37 00 00 0C 01 70 48 00 01 03 02 18 FC"));
    }

    void unknownKeyFailsTheStore()
    {
        CSnapshotData record(T::SDT_SpaceData);
        record.setValue(B::SDAK_ServerVersionCount, quint32(4));
        // 104 lies just past the highest key in the lists above. It goes in through insert(),
        // because the key has no name in the enumeration.
        record.insert(104, QVariant(1u));
        CLogCapture capture;
        // The valid key 68 sorts before 104, but nothing of it is returned: one unknown key voids
        // the whole record instead of giving a partial one.
        QVERIFY(record.storeData().isEmpty());
        QVERIFY(record.m_StreamError);
        QVERIFY(capture.contains("Attribute key is unknown, AttributeKey: 104"));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().context.function(), QStringLiteral("store"));
        QVERIFY(critical.first().context.file().contains("CSnapshotData"));
        // The next store starts afresh.
        record.remove(104);
        // With the offending key gone the same object stores normally: key 68 (hex 44), flags 0,
        // one-byte number 4. The error flag from the failed attempt has to be reset by the new
        // store.
        QCOMPARE(record.storeData(), hex("0A 00 00 00 00 00 00 00 44 00 00 03 04 18 FC"));
        QVERIFY(!record.m_StreamError);
    }

    void storeToAFullDeviceFails()
    {
        CSnapshotData record(T::SDT_SpaceData);
        record.setValue(B::SDAK_ServerVersionCount, quint32(4));
        QByteArray target;
        QBuffer buffer(&target);
        // Opened for reading only, so every write through the stream fails, as it would on a
        // device that takes no more bytes.
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QDataStream stream(&buffer);
        CLogCapture capture;
        QVERIFY(!record.store(stream));
        QVERIFY(record.m_StreamError);
    }

    void loadOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("type");
        // An empty message means that the row must not log anything critical. Otherwise the text
        // has to appear in the captured log.
        QTest::addColumn<QString>("message");
        const QByteArray id = hex("03 07");
        // Writes the type and flags and returns the builder by value, so each row can append its
        // own attributes. Rows that leave out end() describe a record cut short.
        const auto record = [](quint32 type, quint32 flags = 0) {
            CSnapshotRecordBuilder builder;
            builder.head(type, flags);
            return builder;
        };
        QTest::newRow("complete") << record(5).attribute(24, 0, id).end().bytes()
                                  << int(T::SDT_FileData) << QString();
        // With fewer than four bytes there is no complete type, and the reader reports the end of
        // the stream, not corruption. The next two rows, with two and three bytes, behave alike.
        QTest::newRow("empty stream") << QByteArray() << int(T::SDT_EndOfStream) << QString();
        QTest::newRow("two bytes") << hex("18 FC") << int(T::SDT_EndOfStream) << QString();
        QTest::newRow("three bytes") << hex("05 00 00") << int(T::SDT_EndOfStream) << QString();
        // 18 FC 00 00 is 64536 read as a four-byte type, the number that SDT_EndOfStream itself
        // has.
        QTest::newRow("end of stream type")
            << hex("18 FC 00 00") << int(T::SDT_EndOfStream) << QString();
        // The internal numbers 64537 to 64539 exist in memory only. If a file could carry them,
        // its content could pass for a load outcome, so they are read as corrupted.
        QTest::newRow("type 64537") << record(64537).end().bytes() << int(T::SDT_Corrupted)
                                    << "Invalid snapshot data type encountered: 64537";
        QTest::newRow("type 64538") << record(64538).end().bytes() << int(T::SDT_Corrupted)
                                    << "Invalid snapshot data type encountered: 64538";
        QTest::newRow("type 64539") << record(64539).end().bytes() << int(T::SDT_Corrupted)
                                    << "Invalid snapshot data type encountered: 64539";
        // Types with the top bit set also end as corrupted, but without a critical message.
        QTest::newRow("type 2^31")
            << record(0x80000000u).end().bytes() << int(T::SDT_Corrupted) << QString();
        QTest::newRow("type 2^32-1")
            << record(0xFFFFFFFFu).end().bytes() << int(T::SDT_Corrupted) << QString();
        // Flag 1 permits skipping a record of unknown type. Its attributes still have to be well
        // formed, as the reader must parse them to find the end marker.
        QTest::newRow("unknown type 20 may be ignored")
            << record(20, 1).attribute(24, 0, id).attribute(300, 1, hex("0C 01 61")).end().bytes()
            << int(T::SDT_Ignore) << QString();
        QTest::newRow("unknown type 20 may not be ignored")
            << record(20, 0).attribute(24, 0, id).attribute(300, 1, hex("0C 01 61")).end().bytes()
            << int(T::SDT_Upgrade) << "Unknown snapshot data type that cannot be ignored: 20";
        QTest::newRow("marker type 16 may not be ignored")
            << record(16, 0).end().bytes() << int(T::SDT_Upgrade)
            << "Unknown snapshot data type that cannot be ignored: 16";
        // Only flag bit 1 is known. Bit 2 demands an upgrade even for a known type, and in the
        // next row flags 3 = 1 + 2 show that permission to ignore does not excuse the unknown bit.
        QTest::newRow("known type, flags 2")
            << record(5, 2).end().bytes() << int(T::SDT_Upgrade) << "Unknown snapshot data flags:";
        QTest::newRow("unknown type, flags 3")
            << record(20, 3).end().bytes() << int(T::SDT_Upgrade) << "Unknown snapshot data flags:";
        // The unknown key comes first, so key 24 is reached only if the value 03 01 is read past
        // correctly.
        QTest::newRow("key 200 may be ignored")
            << record(5).attribute(200, 1, hex("03 01")).attribute(24, 0, id).end().bytes()
            << int(T::SDT_FileData) << QString();
        QTest::newRow("key 200 may not be ignored")
            << record(5).attribute(200, 0, hex("03 01")).attribute(24, 0, id).end().bytes()
            << int(T::SDT_Upgrade) << "Unknown snapshot data attribute type cannot be ignored: 200";
        QTest::newRow("attribute flags 2")
            << record(5).attribute(24, 2, id).end().bytes() << int(T::SDT_Upgrade)
            << "Unknown snapshot data attribute flags:";
        // 6 is the current feature number and the last one accepted; 7 in the next row is the
        // first one refused.
        QTest::newRow("required feature 6")
            << record(7).attribute(88, 0, hex("03 06")).end().bytes()
            << int(T::SDT_PublishedVersionData) << QString();
        QTest::newRow("required feature 7")
            << record(7).attribute(88, 0, hex("03 07")).end().bytes() << int(T::SDT_Upgrade)
            << "Unknown required feature id: 7 current feature id: 6";
        // Guards the unsigned comparison. Read as a signed number, FF FF FF FF would be -1, lie
        // below 6 and be accepted.
        QTest::newRow("required feature 2^32-1 in four bytes")
            << record(14).attribute(88, 0, hex("05 FF FF FF FF")).end().bytes()
            << int(T::SDT_Upgrade) << "Unknown required feature id: 4294967295";
        // The value is the text "9", which does not fit a numeric key. It is dropped before the
        // feature check, whereas the number 9 would have demanded an upgrade.
        QTest::newRow("required feature as text is dropped unchecked")
            << record(14).attribute(88, 0, hex("0C 01 39")).end().bytes() << int(T::SDT_LogData)
            << QString();
        // Wire types 0 and 19 are outside the range this reader knows. Without the type the length
        // of the value is unknown too, so the record cannot be skipped through and ends as an
        // upgrade.
        QTest::newRow("wire type 0")
            << record(5).attribute(24, 0, hex("00 07")).end().bytes() << int(T::SDT_Upgrade)
            << "Cannot load this snapshot data type, upgrade required: 0";
        QTest::newRow("wire type 19")
            << record(5).attribute(24, 0, hex("13 07")).end().bytes() << int(T::SDT_Upgrade)
            << "Cannot load this snapshot data type, upgrade required: 19";
        // The two-byte length 05 00 announces five bytes, but only two follow before the data
        // ends.
        QTest::newRow("cut inside a value")
            << record(5).attribute(35, 0, hex("0D 05 00 61 62")).bytes() << int(T::SDT_Corrupted)
            << "Invalid Attribute value, AttributeKey: SDAK_FileName, AttributeType: AT_Utf8_2";
        // 18 alone is half of a two-byte key and could equally be the start of the end marker 18
        // FC.
        QTest::newRow("cut inside a key") << record(5).attribute(24, 0, id).raw(hex("18")).bytes()
                                          << int(T::SDT_Corrupted) << QString();
        // Every attribute is complete, yet the record counts as corrupted: only the end marker
        // proves that nothing is lacking.
        QTest::newRow("cut before the end marker")
            << record(5).attribute(24, 0, id).bytes() << int(T::SDT_Corrupted) << QString();
        // Six bytes hold the whole type but half of the flags. Once the type has been read,
        // running out of data is corruption and no longer the end of the stream.
        QTest::newRow("cut inside the flags")
            << record(5).bytes().left(6) << int(T::SDT_Corrupted) << QString();
        // 10 announces a text list, 01 00 00 00 one element, and 09 is the element's wire type,
        // which is not a text type.
        QTest::newRow("text list element of type 9")
            << record(1).attribute(2, 0, hex("10 01 00 00 00 09 00")).end().bytes()
            << int(T::SDT_Corrupted)
            << "Invalid Attribute value, AttributeKey: SDAK_UserRegName, AttributeType: "
               "AT_Utf8_List";
        QTest::newRow("a value of another family is dropped")
            << record(5).attribute(24, 0, hex("0C 01 61")).end().bytes() << int(T::SDT_FileData)
            << QString();
    }

    void loadOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, type);
        QFETCH(QString, message);
        CLogCapture capture;
        CSnapshotData record(T::SDT_CommentData);
        // The record starts out dirty, with an old attribute and the error flag set, so every row
        // also checks that loading resets the state of an object used before.
        record.setValue(B::SDAK_Comment, QStringLiteral("left over"));
        record.m_StreamError = true;
        const bool valid = record.loadData(bytes);
        QCOMPARE(int(record.getSnapshotDataType()), type);
        // loadData() returns true for known record types only. Ignored, upgrade, corrupted and end
        // of stream all return false, so callers must look at the type to tell them apart.
        QCOMPARE(valid, T::isKnownSnapshotDataType(T::SnapshotDataType(type)));
        QVERIFY(!record.contains(B::SDAK_Comment));
        const auto critical = capture.withTag("[Critical]");
        if (message.isEmpty()) {
            QVERIFY2(critical.isEmpty(), qPrintable(capture.texts().join('\n')));
        } else {
            QVERIFY2(capture.contains(message), qPrintable(capture.texts().join('\n')));
            QVERIFY(!critical.isEmpty());
            // The last critical message has to come from load() itself; messages from deeper calls
            // may precede it.
            QCOMPARE(critical.last().context.function(), QStringLiteral("load"));
        }
        // Attributes under unknown keys such as 200 or 300 may be read past, but must not end up
        // in the map, since storing a record with an unknown key fails.
        for (auto it = record.constBegin(); it != record.constEnd(); ++it)
            QVERIFY(B::isKnownKey(it.key()));
    }

    void valuesOfAnotherFamilyAreReported()
    {
        // One value of the wrong family and one unknown but ignorable key, with nothing else in
        // the record. Loading succeeds and leaves the map empty.
        QByteArray bytes = CSnapshotRecordBuilder()
                               .head(5)
                               .attribute(24, 0, hex("0C 01 61"))
                               .attribute(200, 1, hex("03 01"))
                               .end()
                               .bytes();
        CLogCapture capture;
        CSnapshotData record(T::SDT_EndOfStream);
        QVERIFY(record.loadData(bytes));
        QVERIFY(record.isEmpty());
        // Two assertion conditions are recorded, in this order. They are not critical messages:
        // the similar rows of loadOutcomes() require that none is logged.
        QCOMPARE(capture.assertConditions(), (QStringList {"accept", "false"}));
    }

    void ignoredRecordIsConsumed()
    {
        // An ignorable record of unknown type, followed directly by a normal one in the same
        // stream.
        const QByteArray file = CSnapshotRecordBuilder()
                                    .head(20, 1)
                                    .attribute(24, 0, hex("03 07"))
                                    .attribute(300, 1, hex("0C 01 61"))
                                    .end()
                                    .head(10)
                                    .attribute(68, 0, hex("03 03"))
                                    .end()
                                    .bytes();
        QDataStream stream(file);
        CSnapshotData record(T::SDT_EndOfStream);
        record.load(stream);
        QCOMPARE(record.getSnapshotDataType(), T::SDT_Ignore);
        QVERIFY(!record.isValid());
        // Works only if the first load read up to and including its end marker. Had it stopped
        // earlier, this call would take leftover attribute bytes for a type.
        record.load(stream);
        QCOMPARE(record.getSnapshotDataType(), T::SDT_SpaceData);
        QCOMPARE(record.getUInt(B::SDAK_ServerVersionCount), 3u);
        // The same object is used for both loads, so nothing of the ignored record may remain in
        // it.
        QVERIFY(!record.contains(B::SDAK_FileID));
        record.load(stream);
        QCOMPARE(record.getSnapshotDataType(), T::SDT_EndOfStream);
        // Reading past the end is repeatable and gives the same outcome each time.
        record.load(stream);
        QCOMPARE(record.getSnapshotDataType(), T::SDT_EndOfStream);
    }

    void endMarkerTypeStopsReading()
    {
        const QByteArray file = hex("18 FC 00 00") + hex(kEmptySpaceRecord);
        QBuffer buffer;
        buffer.setData(file);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QDataStream stream(&buffer);
        CSnapshotData record(T::SDT_EndOfStream);
        QVERIFY(!record.loadData(stream));
        QCOMPARE(record.getSnapshotDataType(), T::SDT_EndOfStream);
        // Only the four type bytes are consumed. The complete record behind them stays unread, so
        // data after an end marker is not looked at.
        QCOMPARE(buffer.pos(), qint64(4));
    }

    void roundTripPerType_data()
    {
        QTest::addColumn<int>("type");
        // Relies on the types from SDT_AddressData to SDT_InboxData being consecutive numbers.
        // SDT_FileDataDirs lies far outside that range and gets its own row.
        for (int type = T::SDT_AddressData; type <= int(T::SDT_InboxData); ++type)
            QTest::newRow(qPrintable(T::snapshotDataTypeToString(T::SnapshotDataType(type))))
                << type;
        QTest::newRow("SDT_FileDataDirs") << int(T::SDT_FileDataDirs);
    }

    void roundTripPerType()
    {
        QFETCH(int, type);
        const QList<int> keys = recordKeysOfType(T::SnapshotDataType(type));
        QVERIFY(!keys.isEmpty());
        // The braces matter: with parentheses C++ would read this line as the declaration of a
        // function with a parameter named type.
        CSnapshotData record {T::SnapshotDataType(type)};
        for (int key : keys)
            setTypicalValue(record, key);
        // Catches a key listed twice and a key for which setTypicalValue() set nothing.
        QCOMPARE(record.size(), keys.size());
        QByteArray stored = record.storeData();
        QVERIFY(!stored.isEmpty());
        // The header is the type in four little-endian bytes and flags of zero, for type 5 for
        // example 05 00 00 00 00 00 00 00.
        QCOMPARE(stored.left(8), CEventRecordBuilder::le(quint32(type), 4) + hex("00 00 00 00"));
        QVERIFY(stored.endsWith(hex("18 FC")));

        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(stored));
        QCOMPARE(int(loaded.getSnapshotDataType()), type);
        QCOMPARE(loaded.keys(), record.keys());
        for (int key : keys) {
            QVERIFY2(sameValue(loaded.value(key), record.value(key)),
                qPrintable(QStringLiteral("key %1: %2 / %3")
                               .arg(key)
                               .arg(loaded.value(key).toString().left(40),
                                   record.value(key).toString().left(40))));
        }
        // Storing the loaded copy must give identical bytes, which also catches a changed width or
        // order that comparing the values would miss.
        QCOMPARE(loaded.storeData(), stored);
    }

    void widthFollowsTheValue()
    {
        // Declared AT_UInt_4 and AT_Utf8_2, written in the smallest width.
        CSnapshotData record(T::SDT_FileData);
        // Key 24 is hex 18 and key 35 is hex 23. The number 5 is written as 03 05 and the text "n"
        // as 0C 01 6E, a one-byte length and one byte of text.
        record.setValue(B::SDAK_FileID, quint32(5));
        record.setValue(B::SDAK_FileName, QStringLiteral("n"));
        QCOMPARE(record.storeData(),
            hex("05 00 00 00 00 00 00 00 18 00 00 03 05 23 00 00 0C 01 6E 18 FC"));
        // A reader takes any width of the key's family.
        QByteArray wide = CSnapshotRecordBuilder()
                              .head(5)
                              .attribute(24, 0, hex("05 05 00 00 00"))
                              .attribute(35, 0, hex("0E 01 00 00 00 6E"))
                              .end()
                              .bytes();
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(wide));
        QCOMPARE(loaded.getUInt(B::SDAK_FileID), 5u);
        QCOMPARE(loaded.getString(B::SDAK_FileName), QStringLiteral("n"));
        // The wide forms are not remembered: storing again shrinks them to the smallest width, so
        // a loaded file need not be reproduced byte for byte.
        QCOMPARE(loaded.storeData(), record.storeData());
    }

    void textForm()
    {
        CSnapshotData record(T::SDT_VersionData);
        record.setValue(B::SDAK_FileID, quint32(7));
        record.setValue(
            B::SDAK_CreateTime, QDateTime(QDate(2020, 2, 3), QTime(4, 5, 6, 7), Qt::UTC));
        record.setValue(B::SDAK_FileFingerPrint, QByteArray("\x0a\xbc\xff", 3));
        // Each attribute is followed by a space, so the text ends with one. Byte arrays appear as
        // upper-case hex in quotes.
        QCOMPARE(record.toString(),
            QStringLiteral("[SDT_VersionData] [SDAK_FileID]=7 [SDAK_CreateTime]=03.02.2020 "
                           "04:05:06:007 [SDAK_FileFingerPrint]=\"0ABCFF\" "));
        QString debugText;
        // Spacing and quoting are back to normal after the record.
        QDebug(&debugText) << "Record:" << record << QStringLiteral("done");
        QCOMPARE(debugText,
            QStringLiteral("Record: ") + record.toString() + QStringLiteral(" \"done\" "));

        // 16 is the first number after the global types. An unknown type prints its number and
        // must not break the output.
        CSnapshotData unknown {T::SnapshotDataType(16)};
        QCOMPARE(unknown.toString(),
            QStringLiteral("[Unknown Type - (CSnapshotDataType::SnapshotDataType) 16] "));
    }

    // Secrets print as their size only, in toString() and the debug stream.
    void textFormRedactsSecrets_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("public-data secret")
            << int(B::SDAK_UserPublicSecret) << QVariant(QStringLiteral("pub-secret-value"))
            << "[SDAK_UserPublicSecret]=<redacted 16 bytes>";
        QTest::newRow("inbox password hash")
            << int(B::SDAK_InboxPasswordHash) << QVariant(QByteArray("inbox-hash-bytes"))
            << "[SDAK_InboxPasswordHash]=<redacted 16 bytes>";
        QTest::newRow("publish encryption key")
            << int(B::SDAK_VersionPublishEncryptionKey) << QVariant(QByteArray(32, '\x5A'))
            << "[SDAK_VersionPublishEncryptionKey]=<redacted 32 bytes>";
    }

    void textFormRedactsSecrets()
    {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QVERIFY(B::isSecretKey(key));
        CSnapshotData record(T::SDT_AddressData);
        record.setValue(B::SDAK_AddressID, quint32(3));
        // The column holds a QVariant, but a text and a byte array have to reach different
        // setValue() overloads.
        if (value.type() == QVariant::String)
            record.setValue(B::SnapshotDataAttributeKey(key), value.toString());
        else
            record.setValue(B::SnapshotDataAttributeKey(key), value.toByteArray());
        QVERIFY(record.contains(key));
        const QByteArray raw
            = value.type() == QVariant::String ? value.toString().toUtf8() : value.toByteArray();
        QString debugText;
        QDebug(&debugText) << record;
        // Both output paths are checked, and the secret must not appear as plain text, as hex in
        // either case, or as Base64. The address ID must still print, so hiding one value may not
        // suppress the others.
        for (const QString &form : {record.toString(), debugText}) {
            QVERIFY2(form.contains(text), qPrintable(form));
            QVERIFY(form.contains(QStringLiteral("[SDAK_AddressID]=3")));
            QVERIFY(!form.contains(QString::fromUtf8(raw)));
            QVERIFY(!form.contains(QString::fromLatin1(raw.toHex()), Qt::CaseInsensitive));
            QVERIFY(!form.contains(QString::fromLatin1(raw.toBase64())));
        }
    }

    void typeTexts_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("global") << quint32(T::SDT_InboxData) << "SDT_InboxData";
        QTest::newRow("local") << quint32(T::SDT_FileDataDirs) << "SDT_FileDataDirs";
        QTest::newRow("internal begin") << quint32(T::SDT_InternalBegin) << "SDT_InternalBegin";
        QTest::newRow("corrupted") << quint32(T::SDT_Corrupted) << "SDT_Corrupted";
        // The numbers sit right beside the known ranges: 0 and 16 around 1 to 15, 10000 and 10002
        // around 10001, and 64540 just after 64539.
        for (quint32 type : {0u, 16u, 10000u, 10002u, 64540u, 70000u})
            QTest::newRow(qPrintable(QString::number(type)))
                << type
                << QStringLiteral("Unknown Type - (CSnapshotDataType::SnapshotDataType) %1")
                       .arg(type);
    }

    void typeTexts()
    {
        QFETCH(quint32, type);
        QFETCH(QString, text);
        QCOMPARE(T::snapshotDataTypeToString(T::SnapshotDataType(type)), text);
    }

    void typePredicates()
    {
        // Running to 69999 covers every range boundary and also numbers beyond 16 bits, where a
        // narrowed comparison would wrap: 65537 would turn into 1.
        for (quint32 type = 0; type < 70000; ++type) {
            const auto t = T::SnapshotDataType(type);
            const bool global = type >= 1 && type <= 15;
            const bool local = type == 10001;
            const bool internal = type >= 64535 && type <= 64539;
            QCOMPARE(T::isGlobalSnapshotDataType(t), global);
            QCOMPARE(T::isLocalSnapshotDataType(t), local);
            // Internal types do not count as known. Since loadData() returns true for known types
            // only, an outcome such as corrupted cannot pass as a valid record.
            QCOMPARE(T::isKnownSnapshotDataType(t), global || local);
            QCOMPARE(T::isInternalSnapshotDataType(t), internal);
        }
        QCOMPARE(T::snapshotDataFlagToString(T::SDF_MayIgnore), QStringLiteral("SDF_MayIgnore"));
        QCOMPARE(T::snapshotDataFlagToString(T::SDF_None), QStringLiteral("SDF_None"));
        // A flag without a name prints as its number.
        QCOMPARE(T::snapshotDataFlagToString(T::SnapshotDataFlag(4)), QStringLiteral("4"));
    }

    void copySharesTheMapAndKeepsItsOwn()
    {
        CSnapshotData source(T::SDT_SpaceData);
        source.setValue(B::SDAK_ServerVersionCount, quint32(4));
        source.m_StreamError = true;
        CSnapshotData copy(source);
        QCOMPARE(copy.getSnapshotDataType(), T::SDT_SpaceData);
        QVERIFY(copy.m_StreamError);
        // Copying shares the map data until one side changes. The type and the error flag are
        // copied along with it.
        QVERIFY(copy.isSharedWith(source));
        copy.setValue(B::SDAK_ServerVersionCount, quint32(5));
        // Setting 5 in the copy detached its map, so the source keeps 4.
        QCOMPARE(source.getUInt(B::SDAK_ServerVersionCount), 4u);

        CSnapshotData assigned(T::SDT_FileData);
        assigned.setValue(B::SDAK_FileID, quint32(1));
        assigned = source;
        QCOMPARE(assigned.getSnapshotDataType(), T::SDT_SpaceData);
        QVERIFY(assigned.m_StreamError);
        QVERIFY(assigned.isSharedWith(source));
        // Assignment replaces the former content instead of merging into it.
        QVERIFY(!assigned.contains(B::SDAK_FileID));
        assigned.setValue(B::SDAK_ServerVersionCount, quint32(6));
        QCOMPARE(source.getUInt(B::SDAK_ServerVersionCount), 4u);
        QCOMPARE(assigned.getUInt(B::SDAK_ServerVersionCount), 6u);
    }

    void hugeTextLength_data()
    {
        QTest::addColumn<QByteArray>("lengthBytes");
        QTest::addColumn<bool>("sequential");
        // The lengths are the edges of 32-bit arithmetic: 2^32-1 turns into -1 as a signed number,
        // and 2^31-1 is the largest signed one. Each is tried on a buffer that knows its size and
        // on a sequential device.
        QTest::newRow("2^32-1, buffer") << hex("FF FF FF FF") << false;
        QTest::newRow("2^32-1, pipe") << hex("FF FF FF FF") << true;
        QTest::newRow("2^31-1, buffer") << hex("FF FF FF 7F") << false;
        QTest::newRow("2^31-1, pipe") << hex("FF FF FF 7F") << true;
    }

    void hugeTextLength()
    {
        QFETCH(QByteArray, lengthBytes);
        QFETCH(bool, sequential);
        // 0E is the text type with a four-byte length. Behind the huge length only eight bytes
        // follow: six letters and the end marker.
        const QByteArray bytes = CSnapshotRecordBuilder()
                                     .head(5)
                                     .attribute(35, 0, hex("0E") + lengthBytes + "abcdef")
                                     .end()
                                     .bytes();
        CLogCapture capture;
        CSnapshotData record(T::SDT_EndOfStream);
        if (sequential) {
            // Declared before the stream, because the stream keeps a pointer to the device and
            // must be destroyed first.
            CSnapshotPipe pipe(bytes);
            QDataStream stream(&pipe);
            record.load(stream);
        } else {
            QDataStream stream(bytes);
            record.load(stream);
        }
        QCOMPARE(record.getSnapshotDataType(), T::SDT_Corrupted);
        // The text that could be read is not kept, so no shortened file name is left in the
        // record.
        QVERIFY(record.isEmpty());
        QVERIFY(capture.contains("Invalid Attribute value, AttributeKey: SDAK_FileName"));
    }

    void corruptInputSweep()
    {
        const QByteArray file = fiveRecordFile();
        // Checks the intact file first: five records in order, then the end of the stream. Without
        // this a broken sample would make the sweep meaningless.
        QCOMPARE(SnapshotTestUtil::readFile(file),
            (QList<T::SnapshotDataType> {T::SDT_AddressData, T::SDT_FileData, T::SDT_VersionData,
                T::SDT_SpaceMetaData, T::SDT_LogData, T::SDT_EndOfStream}));

        // The previous handler is kept so that it can be put back after the sweep.
        const QtMessageHandler previous = qInstallMessageHandler(snapshotDropMessages);
        int runs = 0;
        QString failure;
        // Notes the first failure instead of using QVERIFY, which would return from the lambda
        // only and let the loops run on. The readFile() result must hold at least one type, since
        // last() needs an entry.
        const auto check = [&](const QByteArray &input, const QString &what) {
            ++runs;
            const QList<T::SnapshotDataType> types = SnapshotTestUtil::readFile(input);
            if (!SnapshotTestUtil::isLoadOutcome(types.last()) && failure.isEmpty())
                failure = what;
            for (T::SnapshotDataType type : types) {
                if (!SnapshotTestUtil::isLoadOutcome(type) && failure.isEmpty())
                    failure = what;
            }
        };
        // Stops one short of the full size, so that every input is a real cut; the first one is
        // empty.
        for (int length = 0; length < file.size(); ++length)
            check(file.left(length), QStringLiteral("cut at %1").arg(length));
        for (int position = 0; position < file.size(); ++position) {
            for (int value = 0; value < 256; ++value) {
                // Leaves out the original value, as that would be the unchanged file. The cast to
                // char makes both sides equally signed, otherwise values from 128 up might not
                // match.
                if (char(value) == file.at(position))
                    continue;
                // A fresh copy for each run, so exactly one byte differs from the sample.
                QByteArray changed = file;
                changed[position] = char(value);
                check(changed, QStringLiteral("byte %1 = %2").arg(position).arg(value));
            }
        }
        // Put back before the checks below, so that a failure message reaches the test output
        // again.
        qInstallMessageHandler(previous);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // One run for each cut and 255 for each byte. A file of 100 bytes would give 100 + 25500 =
        // 25600 runs, so a loop that skipped inputs would show here.
        QCOMPARE(runs, file.size() + 255 * file.size());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included
// below, after the class definition.
KM_TEST_MAIN(TestRecord)
#include "tst_record.moc"
