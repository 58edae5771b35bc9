/*
 * Tests a binary attribute codec by comparing its output with hand-written bytes and reading those
 * bytes back. An attribute is a type byte followed by its value, with numbers and lengths in
 * little-endian order, and the type byte often depends on the value itself. Small helpers store or
 * load a single attribute and also pass on the success flag, the stream error and the number of
 * unread bytes. Further cases cover damaged input, values that are left out, typed reads with and
 * without conversion, and the text forms of the value classes.
 */
#include <QBuffer>
#include <QDataStream>
#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <cstring>

#include "misc/MetaData.h"
#include "misc/StreamerImpl.h"
#include "misc/ValueMap.h"
#include "misc/VariantHelper.h"
#include "support/CpuTimer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// A key enumeration of our own, so that the codec is tested as the template
// it is, apart from any record kind.
class CTestKeyBase : public CStreamingAttributeBase
{
    // Gives the class a meta-object without making it a QObject; Q_ENUM below needs one to
    // register the key names.
    Q_GADGET

public:
    enum TestKey {
        TK_UInt = 1,
        TK_Text = 2,
        TK_Bytes = 3,
        TK_Bool = 4,
        TK_Number64 = 5,
        TK_Double = 6,
        TK_Date = 7,
        TK_NumberList = 8,
        TK_TextList = 9,
        TK_BytesList = 10,
        TK_Meta = 11,
    };
    Q_ENUM(TestKey)

    static AttributeType typeOfKey(TestKey key)
    {
        // There is no default label, so a compiler can warn when a new key is left out here. A
        // number outside the enumeration falls through to AT_Unknown.
        switch (key) {
        case TK_UInt:
            return AT_UInt_4;
        case TK_Text:
            return AT_Utf8_2;
        case TK_Bytes:
            return AT_ByteArray_1;
        case TK_Bool:
            return AT_Bool;
        case TK_Number64:
            return AT_UInt_8;
        case TK_Double:
            return AT_Double;
        case TK_Date:
            return AT_DateTime;
        case TK_NumberList:
            return AT_UInt4_List;
        case TK_TextList:
            return AT_Utf8_List;
        case TK_BytesList:
            return AT_ByteArray_List;
        case TK_Meta:
            return AT_MetaData;
        }
        return AT_Unknown;
    }
    // Must be the exact name of the enumeration registered with Q_ENUM above, as a lookup by any
    // other name would not find it.
    static const char *keyEnumerationName() { return "TestKey"; }
};

class CTestAttribute : public CStreamingAttribute<CTestKeyBase, CTestKeyBase::TestKey>
{
};

// Explicit instantiation compiles all members of the template for this key type, including those
// that no test calls.
template class CStreamer<CTestAttribute, CTestKeyBase::TestKey>;
using CTestStreamer = CStreamer<CTestAttribute, CTestKeyBase::TestKey>;
using AT = CStreamingAttributeBase;

// A device that cannot tell its size or seek, like a socket or a pipe.
class CStreamerSequentialDevice : public QIODevice
{
public:
    explicit CStreamerSequentialDevice(const QByteArray &data)
        : m_Data(data)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    // Largest size asked for in one read, whether or not that much data was there; it shows if a
    // loader trusts an announced length.
    qint64 m_LargestRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        m_LargestRead = qMax(m_LargestRead, maxSize);
        // Hands out what is left, up to maxSize: with 11 bytes of data and 8 already read, a
        // request for 16 gets 3. The next call returns -1, which marks the end.
        const qint64 n = qMin(maxSize, qint64(m_Data.size() - m_Pos));
        if (n <= 0)
            return -1;
        std::memcpy(data, m_Data.constData() + m_Pos, size_t(n));
        m_Pos += int(n);
        return n;
    }
    // QIODevice leaves this pure virtual, so it has to exist although the device is opened for
    // reading only.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_Data;
    int m_Pos = 0;
};

namespace {
// The result of the call is passed on apart from the bytes, because a store that fails can still
// have put out some of them.
QByteArray storeOne(AT::AttributeType type, const QVariant &value, bool *written = nullptr)
{
    CTestStreamer streamer;
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    const bool result = streamer.storeAttribute(stream, type, value);
    if (written)
        *written = result;
    return bytes;
}

// Reads the type byte and the value, as a record reader does.
QVariant loadOne(const QByteArray &bytes, bool *streamError = nullptr, int *left = nullptr)
{
    CTestStreamer streamer;
    QDataStream stream(bytes);
    const quint32 type = streamer.load1(stream);
    const QVariant value = streamer.loadAttribute(stream, AT::AttributeType(type));
    if (streamError)
        *streamError = streamer.m_StreamError;
    // Bytes left unread; 0 means that the loader took exactly the attribute, so that a following
    // one would start in the right place.
    if (left)
        *left = int(stream.device()->bytesAvailable());
    return value;
}

// The spaces are there for the reader only: "04 2C 01" gives three bytes.
QByteArray hexBytes(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Takes the bits of the double and puts the lowest byte first, whatever the byte order of the
// machine. For 1.5 the result is 00 00 00 00 00 00 F8 3F.
QByteArray doubleImage(double value)
{
    quint64 image = 0;
    // Copying the bytes is the defined way to get at the bits; reading the double through an
    // integer pointer is not.
    std::memcpy(&image, &value, sizeof image);
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes.append(char((image >> (8 * i)) & 0xFF));
    return bytes;
}
} // namespace

class TestStreamer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this slot before the first test, so the value types are registered before any
    // test puts them into a QVariant.
    void initTestCase() { kmRegisterValueTypes(); }

    // Each row is used for both directions, so its bytes have to be exactly what the writer puts
    // out.
    void wireExamples_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("bytes");
        // The value picks the width: 300 is 0x012C and needs two bytes, so type 04 is followed by
        // 2C 01. 255 still fits into one byte, with type 03.
        QTest::newRow("300") << int(AT::AT_UInt_4) << QVariant(300u) << hexBytes("04 2C 01");
        QTest::newRow("255") << int(AT::AT_UInt_4) << QVariant(255u) << hexBytes("03 FF");
        QTest::newRow("65536") << int(AT::AT_UInt_4) << QVariant(65536u) << hexBytes("05 00 00 01 00");
        QTest::newRow("1 under a narrow key") << int(AT::AT_UInt_1) << QVariant(1u) << hexBytes("03 01");
        // The type of the key does not limit the value: 70000 is 0x00011170 and gets type 05 with
        // four bytes, though the key asks for the narrowest form.
        QTest::newRow("70000 under a narrow key")
            << int(AT::AT_UInt_1) << QVariant(70000u) << hexBytes("05 70 11 01 00");
        // A bool has no value bytes; the type byte itself says false (01) or true (02).
        QTest::newRow("false") << int(AT::AT_Bool) << QVariant(false) << hexBytes("01");
        QTest::newRow("true") << int(AT::AT_Bool) << QVariant(true) << hexBytes("02");
        QTest::newRow("uint64") << int(AT::AT_UInt_8) << QVariant(qulonglong(0x0102030405060708ull))
                                << hexBytes("06 08 07 06 05 04 03 02 01");
        QTest::newRow("double") << int(AT::AT_Double) << QVariant(1.5)
                                << hexBytes("07 00 00 00 00 00 00 F8 3F");
        // A date is stored as a double holding the milliseconds since 1970 in UTC, so earlier
        // dates are simply negative.
        QTest::newRow("date before 1970")
            << int(AT::AT_DateTime) << QVariant(QDateTime::fromMSecsSinceEpoch(-1000, Qt::UTC))
            << QByteArray(hexBytes("08") + doubleImage(-1000.0));
        QTest::newRow("short text under a wide key")
            << int(AT::AT_Utf8_2) << QVariant(QStringLiteral("/d")) << hexBytes("0C 02 2F 64");
        // The length counts UTF-8 bytes and not characters: the single letter becomes C3 A4 and
        // has length 2.
        QTest::newRow("umlaut counts bytes")
            << int(AT::AT_Utf8_2) << QVariant(QStringLiteral("\u00e4")) << hexBytes("0C 02 C3 A4");
        QTest::newRow("bytes") << int(AT::AT_ByteArray_1) << QVariant(QByteArray("AB"))
                               << hexBytes("09 02 41 42");
        // After the type byte the name follows as a complete text attribute, 0C 01 6B, and then
        // the value as one of its own, 03 05.
        QTest::newRow("metadata k=5")
            << int(AT::AT_MetaData)
            << QVariant::fromValue(CMetaData(QStringLiteral("k"), QVariant(5u)))
            << hexBytes("12 0C 01 6B 03 05");
        // A four-byte count comes first, then each element with its own type byte and length. The
        // empty text is kept as 0C 00.
        QTest::newRow("text list a and empty")
            << int(AT::AT_Utf8_List) << QVariant(QStringList {"a", ""})
            << hexBytes("10 02 00 00 00 0C 01 61 0C 00");
        QTest::newRow("byte list of one empty array")
            << int(AT::AT_ByteArray_List)
            << QVariant::fromValue(toValueList(QList<QByteArray> {QByteArray("")}))
            << hexBytes("11 01 00 00 00 09 00");
        // Numbers in a list have no type byte and a fixed width of four bytes, so 1 takes as much
        // room as 256.
        QTest::newRow("number list")
            << int(AT::AT_UInt4_List) << QVariant::fromValue(toValueList(QList<quint32> {1, 256}))
            << hexBytes("0F 02 00 00 00 01 00 00 00 00 01 00 00");
    }

    void wireExamples()
    {
        QFETCH(int, type);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, bytes);
        bool written = false;
        // Comparing as hex makes a failure readable byte by byte.
        QCOMPARE(storeOne(AT::AttributeType(type), value, &written).toHex(' '), bytes.toHex(' '));
        QVERIFY(written);

        // Both start with wrong values, so the checks below fail if the load does not report them.
        bool streamError = true;
        int left = -1;
        const QVariant read = loadOne(bytes, &streamError, &left);
        QVERIFY(!streamError);
        QCOMPARE(left, 0);
        QCOMPARE(read, value);
    }

    // The lengths sit on both sides of each switch. The header is the type byte plus a length of
    // one, two or four bytes, hence 2, 3 or 5.
    void widthSwitches_data()
    {
        QTest::addColumn<bool>("text");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("typeByte");
        QTest::addColumn<int>("headerSize");
        QTest::newRow("text 255") << true << 255 << 12 << 2;
        QTest::newRow("text 256") << true << 256 << 13 << 3;
        QTest::newRow("text 65535") << true << 65535 << 13 << 3;
        QTest::newRow("text 65536") << true << 65536 << 14 << 5;
        QTest::newRow("bytes 255") << false << 255 << 9 << 2;
        QTest::newRow("bytes 256") << false << 256 << 10 << 3;
        QTest::newRow("bytes 65535") << false << 65535 << 10 << 3;
        QTest::newRow("bytes 65536") << false << 65536 << 11 << 5;
    }

    void widthSwitches()
    {
        QFETCH(bool, text);
        QFETCH(int, length);
        QFETCH(int, typeByte);
        QFETCH(int, headerSize);
        const QByteArray payload(length, 'x');
        // Each x is one byte in UTF-8, so the length in characters is also the length in bytes.
        const QVariant value = text ? QVariant(QString::fromLatin1(payload)) : QVariant(payload);
        QCOMPARE(int(AT::attributeTypeFromVariant(value)), typeByte);
        // The narrowest type is passed in each time, so a wider type byte in the output can only
        // come from the length. A text of 256 gives type 13 and 3 + 256 = 259 bytes.
        const QByteArray bytes = storeOne(text ? AT::AT_Utf8_1 : AT::AT_ByteArray_1, value);
        QCOMPARE(int(quint8(bytes.at(0))), typeByte);
        QCOMPARE(bytes.size(), headerSize + length);
        QCOMPARE(loadOne(bytes), value);
    }

    // NaN is not equal to zero and so is no default that may be left out. It does not equal itself
    // either, which is why the value read back is checked with isnan.
    void nanIsWritten()
    {
        bool written = false;
        const QByteArray bytes = storeOne(AT::AT_Double, QVariant(std::nan("")), &written);
        QVERIFY(written);
        QCOMPARE(bytes.size(), 9);
        QVERIFY(std::isnan(loadOne(bytes).toDouble()));
        QVERIFY(!AT::isDefaultOrEmptyValue(AT::AT_Double, QVariant(std::nan(""))));
    }

    // The fraction of a millisecond is cut off: 1234.9 gives 1 s and 234 ms, where rounding would
    // give 235.
    void dateTimeReadTruncates()
    {
        const QVariant value = loadOne(hexBytes("08") + doubleImage(1234.9));
        QCOMPARE(value.toDateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1, 234), Qt::UTC));
        // Checked separately, because QDateTime values compare equal for the same instant even if
        // their time specs differ.
        QCOMPARE(value.toDateTime().timeSpec(), Qt::UTC);
    }

    // The text ends at the first zero byte, but all three announced bytes are consumed, so
    // whatever follows in the stream is still read from the right place.
    void zeroByteCutsText()
    {
        int left = -1;
        QCOMPARE(loadOne(hexBytes("0C 03 61 00 62"), nullptr, &left), QVariant(QStringLiteral("a")));
        QCOMPARE(left, 0);
    }

    // The elements carry type bytes of their own, and these have to suit the container. Each row
    // holds well-formed attributes of the wrong kind.
    void wrongElementTypeMakesListInvalid_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text list with a byte element") << hexBytes("10 01 00 00 00 09 00");
        QTest::newRow("byte list with a text element") << hexBytes("11 01 00 00 00 0C 00");
        QTest::newRow("metadata named by bytes") << hexBytes("12 09 01 6B 03 05");
    }

    void wrongElementTypeMakesListInvalid()
    {
        QFETCH(QByteArray, bytes);
        CLogCapture capture;
        QVERIFY(!loadOne(bytes).isValid());
        QVERIFY(capture.contains("Unexpected AttributeType:"));
    }

    // A signed int has no attribute type, so the value of the entry cannot be written. The writer
    // finds out only after the name, so a false result here does not mean that the output is
    // empty.
    void metaDataWithSignedIntegerFails()
    {
        CLogCapture capture;
        bool written = true;
        const QByteArray bytes = storeOne(AT::AT_MetaData,
            QVariant::fromValue(CMetaData(QStringLiteral("k"), QVariant(int(5)))), &written);
        QVERIFY(!written);
        // The type byte and the name are already out.
        QCOMPARE(bytes.toHex(' '), hexBytes("12 0C 01 6B").toHex(' '));
        QVERIFY(capture.contains("Invalid AttributeType: AT_Unknown"));
    }

    // What the writer refuses inside metadata is damage when read there;
    // the same values on their own still read.
    void metadataHoldsOnlyStorableValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("storable");
        QTest::newRow("5") << hexBytes("03 05") << true;
        QTest::newRow("0 in one byte") << hexBytes("03 00") << false;
        QTest::newRow("0 in eight bytes") << hexBytes("06 00 00 00 00 00 00 00 00") << false;
        // Only the sign bit in the last byte is set. The value still equals 0.0 and so counts as a
        // default.
        QTest::newRow("-0.0") << hexBytes("07 00 00 00 00 00 00 00 80") << false;
        QTest::newRow("empty text list") << hexBytes("10 00 00 00 00") << false;
        QTest::newRow("empty byte list") << hexBytes("11 00 00 00 00") << false;
        QTest::newRow("unnamed metadata") << hexBytes("12 0C 00 03 05") << false;
        // Empty text and false are storable, unlike a zero or an empty list, so the rule is not
        // simply "no empty values".
        QTest::newRow("empty text") << hexBytes("0C 00") << true;
        QTest::newRow("false") << hexBytes("01") << true;
    }

    void metadataHoldsOnlyStorableValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, storable);
        QVERIFY(loadOne(value).isValid());
        CLogCapture capture;
        // The prefix makes the value the content of an entry named k.
        const QVariant entry = loadOne(hexBytes("12 0C 01 6B") + value);
        QCOMPARE(entry.isValid(), storable);
        QCOMPARE(capture.contains("Unstorable value inside metadata"), !storable);
        if (storable) {
            // What the reader accepts has to be written back byte for byte.
            bool written = false;
            QCOMPARE(storeOne(AT::AT_MetaData, entry, &written), hexBytes("12 0C 01 6B") + value);
            QVERIFY(written);
        }
    }

    // For these values the store returns false and puts out nothing, not even a type byte.
    void defaultsWriteNothing_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("zero uint") << int(AT::AT_UInt_4) << QVariant(0u);
        QTest::newRow("zero uint64") << int(AT::AT_UInt_8) << QVariant(qulonglong(0));
        QTest::newRow("zero double") << int(AT::AT_Double) << QVariant(0.0);
        QTest::newRow("empty number list")
            << int(AT::AT_UInt4_List) << QVariant::fromValue(CValueList());
        QTest::newRow("empty text list") << int(AT::AT_Utf8_List) << QVariant(QStringList());
        QTest::newRow("unnamed metadata")
            << int(AT::AT_MetaData) << QVariant::fromValue(CMetaData(QString(), QVariant(1u)));
    }

    void defaultsWriteNothing()
    {
        QFETCH(int, type);
        QFETCH(QVariant, value);
        QVERIFY(AT::isDefaultOrEmptyValue(AT::AttributeType(type), value));
        bool written = true;
        QVERIFY(storeOne(AT::AttributeType(type), value, &written).isEmpty());
        QVERIFY(!written);
    }

    // Empty text counts as empty here, yet storeAttribute() still writes it when asked. The bool
    // false is no default, because an absent flag and a false one are different things.
    void boolAndEmptyTextDefaults()
    {
        QVERIFY(!AT::isDefaultOrEmptyValue(AT::AT_Bool, QVariant(false)));
        QVERIFY(AT::isDefaultOrEmptyValue(AT::AT_Utf8_1, QVariant(QString(""))));
        QVERIFY(AT::isDefaultOrEmptyValue(AT::AT_ByteArray_1, QVariant(QByteArray(""))));
        QVERIFY(AT::isDefaultOrEmptyValue(AT::AT_UInt_4, QVariant()));
        // An empty value that is stored is still written with its length.
        QCOMPARE(
            storeOne(AT::AT_Utf8_1, QVariant(QString(""))).toHex(' '), hexBytes("0C 00").toHex(' '));
        QCOMPARE(loadOne(hexBytes("0C 00")), QVariant(QString("")));
        // Empty text must not come back as null, or it could not be told from an absent one.
        QVERIFY(!loadOne(hexBytes("0C 00")).isNull());
    }

    // 19 is the first number after the metadata type 0x12, and 0 lies below the first type. Both
    // have to be refused, in writing before a type byte goes out.
    void unknownTypes()
    {
        CLogCapture capture;
        bool written = true;
        QVERIFY(storeOne(AT::AttributeType(19), QVariant(1u), &written).isEmpty());
        QVERIFY(!written);
        QVERIFY(capture.contains("Unknown AttributeType:"));
        // Forgets the message of the writer, so that the next check proves the reader logs its
        // own.
        capture.clear();
        QVERIFY(!loadOne(hexBytes("13")).isValid());
        QVERIFY(!loadOne(hexBytes("00")).isValid());
        QVERIFY(capture.contains("Unknown AttributeType:"));
    }

    void typedReads_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("convert");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("ok");
        QTest::newRow("getString absent")
            << "getString" << QVariant() << true << QVariant(QString("")) << false;
        // Without convert the number is still delivered, but ok stays false because the stored
        // type is not the one asked for.
        QTest::newRow("getUInt digits, no convert")
            << "getUInt" << QVariant(QString("42")) << false << QVariant(42u) << false;
        QTest::newRow("getUInt digits, convert")
            << "getUInt" << QVariant(QString("42")) << true << QVariant(42u) << true;
        QTest::newRow("getUInt letters, convert")
            << "getUInt" << QVariant(QString("abc")) << true << QVariant(0u) << false;
        QTest::newRow("getUInt absent") << "getUInt" << QVariant() << true << QVariant(0u) << false;
        QTest::newRow("getByteArray absent")
            << "getByteArray" << QVariant() << true << QVariant(QByteArray("")) << false;
        QTest::newRow("getBool stored")
            << "getBool" << QVariant(true) << false << QVariant(true) << true;
        // The reader of floats takes a double as its native type. A stored float therefore counts
        // as foreign and needs convert for ok to be true.
        QTest::newRow("valueAsFloat double, no convert")
            << "valueAsFloat" << QVariant(2.5) << false << QVariant(2.5f) << true;
        QTest::newRow("valueAsFloat float, no convert")
            << "valueAsFloat" << QVariant(2.5f) << false << QVariant(2.5f) << false;
        QTest::newRow("valueAsFloat uint, no convert")
            << "valueAsFloat" << QVariant(2u) << false << QVariant(2.0f) << false;
        QTest::newRow("valueAsFloat uint, convert")
            << "valueAsFloat" << QVariant(2u) << true << QVariant(2.0f) << true;
        QTest::newRow("valueAsUInt digits, convert")
            << "valueAsUInt" << QVariant(QString("7")) << true << QVariant(7u) << true;
    }

    // One body serves all typed reads, with the name in the row selecting the call. An absent
    // value is simply not inserted.
    void typedReads()
    {
        QFETCH(QString, read);
        QFETCH(QVariant, stored);
        QFETCH(bool, convert);
        QFETCH(QVariant, expected);
        QFETCH(bool, ok);
        CTestStreamer store;
        // All values go under the text key whatever their type, so the outcome depends on the
        // stored variant and not on the type of the key.
        if (stored.isValid())
            store.insert(CTestKeyBase::TK_Text, stored);
        const CMetaData entry(QStringLiteral("m"), stored);
        // Starts as the opposite of the expected answer, so a read that leaves it alone fails.
        bool reportedOk = !ok;
        QVariant result;
        if (read == "getString") {
            const QString text = store.getString(CTestKeyBase::TK_Text, &reportedOk, convert);
            // The default for a missing text is empty but not null. QString treats "" and null as
            // equal, so the comparison below would not notice.
            QVERIFY(!text.isNull());
            result = text;
        } else if (read == "getUInt") {
            result = store.getUInt(CTestKeyBase::TK_Text, &reportedOk, convert);
        } else if (read == "getByteArray") {
            const QByteArray bytes
                = store.getByteArray(CTestKeyBase::TK_Text, &reportedOk, convert);
            QVERIFY(!bytes.isNull());
            result = bytes;
        } else if (read == "getBool") {
            result = store.getBool(CTestKeyBase::TK_Text, &reportedOk, convert);
        } else if (read == "valueAsFloat") {
            result = entry.valueAsFloat(&reportedOk, convert);
        } else if (read == "valueAsUInt") {
            result = entry.valueAsUInt(&reportedOk, convert);
        }
        QCOMPARE(result, expected);
        QCOMPARE(reportedOk, ok);
    }

    // Storing under a key that is already there replaces its value, so the size stays 1 after two
    // calls.
    void setValueReplacesAndGetReportsPresence()
    {
        CTestStreamer store;
        bool ok = true;
        QVERIFY(!store.get(CTestKeyBase::TK_UInt, &ok).isValid());
        QVERIFY(!ok);
        store.setValue(CTestKeyBase::TK_UInt, quint32(3));
        store.setValue(CTestKeyBase::TK_UInt, quint32(4));
        QCOMPARE(store.get(CTestKeyBase::TK_UInt, &ok), QVariant(4u));
        QVERIFY(ok);
        QCOMPARE(store.size(), 1);
        store.setValueList(CTestKeyBase::TK_NumberList, QList<quint32> {5, 6});
        // The list is kept as a CValueList and has to be converted back. The parentheses around
        // the expected list keep its comma from splitting the macro arguments.
        QCOMPARE(fromValueList<quint32>(store.get(CTestKeyBase::TK_NumberList).value<CValueList>()),
            (QList<quint32> {5, 6}));
    }

    // Each row announces up to 4294967295 elements or bytes and supplies only a few. The last one
    // uses 2147483647, the largest positive int, which a check for negative lengths would let
    // pass.
    void hugeCountEndsWithStreamError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("sequential");
        const QByteArray few = hexBytes("01 02 03 04 05 06");
        for (bool sequential : {false, true}) {
            const char *kind = sequential ? "sequential" : "random access";
            QTest::newRow(qPrintable(QStringLiteral("number list, %1").arg(kind)))
                << QByteArray(hexBytes("0F FF FF FF FF") + few) << sequential;
            QTest::newRow(qPrintable(QStringLiteral("text list, %1").arg(kind)))
                << QByteArray(hexBytes("10 FF FF FF FF 0C 01 61")) << sequential;
            QTest::newRow(qPrintable(QStringLiteral("byte list, %1").arg(kind)))
                << QByteArray(hexBytes("11 FF FF FF FF 09 00")) << sequential;
            QTest::newRow(qPrintable(QStringLiteral("text 4 GiB, %1").arg(kind)))
                << QByteArray(hexBytes("0E FF FF FF FF") + few) << sequential;
            QTest::newRow(qPrintable(QStringLiteral("bytes 2 GiB - 1, %1").arg(kind)))
                << QByteArray(hexBytes("0B FF FF FF 7F") + few) << sequential;
        }
    }

    // The end of the data has to show up as a stream error and an invalid value, with no attempt
    // to reserve or read the announced size first.
    void hugeCountEndsWithStreamError()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, sequential);
        CTestStreamer streamer;
        QBuffer buffer(&bytes);
        CStreamerSequentialDevice pipe(bytes);
        // Both devices hold the same bytes, but only the chosen one is read. In the random access
        // rows the pipe stays untouched and its largest read is 0.
        QIODevice *device = &pipe;
        if (!sequential) {
            buffer.open(QIODevice::ReadOnly);
            device = &buffer;
        }
        QDataStream stream(device);
        CCpuTimer timer;
        timer.start();
        const quint32 type = streamer.load1(stream);
        const QVariant value = streamer.loadAttribute(stream, AT::AttributeType(type));
        QVERIFY(streamer.m_StreamError);
        QVERIFY(!value.isValid());
        // Reads were bounded: nothing near the announced size was asked for.
        QVERIFY(pipe.m_LargestRead <= 64 * 1024);
        // A hang guard in CPU time: a load that waited for the announced
        // bytes would never end.
        QVERIFY(timer.elapsed() < 60000);
    }

    // Containers print their number of entries first. CVariantHelper has to give the same text as
    // toString() of the value inside.
    void textForms()
    {
        const CValueList list = toValueList(QList<quint32> {1, 2});
        QCOMPARE(list.toString(), QStringLiteral("CValueList [ Entries: 2 1 2 ]"));
        QCOMPARE(CVariantHelper::variantToString(QVariant::fromValue(list)), list.toString());
        const CMetaData entry(QStringLiteral("k"), QVariant(QStringLiteral("v")));
        QCOMPARE(entry.toString(), QStringLiteral("CMetaData \"k\" \"v\""));
        QCOMPARE(CVariantHelper::variantToString(QVariant::fromValue(entry)), entry.toString());
        const CMetaDataList entries(QList<CMetaData> {entry});
        QCOMPARE(CVariantHelper::variantToString(QVariant::fromValue(entries)),
            QStringLiteral("CMetaDataList [ Entries: 1 \"CMetaData \"k\" \"v\"\" ]"));
        CValueMap map;
        // Inserted in reverse order, since the output has to be sorted by key.
        map.insert(2, QVariant(7u));
        map.insert(1, QVariant(QStringLiteral("x")));
        QCOMPARE(map.toString(), QStringLiteral("[ Entries: 2\n  1: \"x\"\n  2: 7\n]"));
        // A single entry is enough here, as the order of a QHash is not fixed and could not be
        // compared as text.
        CValueHash hash;
        hash.insert(3, QVariant(true));
        QCOMPARE(CVariantHelper::variantToString(QVariant::fromValue(hash)),
            QStringLiteral("[ Entries: 1\n  3: true\n]"));
        QCOMPARE(QString::fromLatin1(QVariant::fromValue(list).typeName()),
            QStringLiteral("CValueList"));
    }

    // Name and value both count: a difference in either one makes two entries unequal.
    void metaDataEquality()
    {
        QCOMPARE(CMetaData("a", QVariant(1u)), CMetaData("a", QVariant(1u)));
        QVERIFY(CMetaData("a", QVariant(1u)) != CMetaData("b", QVariant(1u)));
        QVERIFY(CMetaData("a", QVariant(1u)) != CMetaData("a", QVariant(2u)));
    }
};

KM_TEST_MAIN(TestStreamer)
#include "tst_streamer.moc"
