/*
 * Checks the attribute keys of snapshot records against a fixed table of numbers, names, types and
 * flags bytes, so that a change to the stored format fails here. Each table row drives one pass in
 * which a sample value goes through the type gate, into a record, out as bytes and back into a
 * second record. The enumeration is compared with the same table from the other side, which
 * catches a named key that has no row. The remaining tests cover keys without a type, values of
 * the wrong type, conversions between typed and variant lists, and the text form of a key. Log
 * captures run beside these checks because refusals are reported as assert messages and the test
 * reads them afterwards.
 */
#include <QtTest>

#include <QMetaEnum>

#include "misc/MetaData.h"
#include "misc/ValueMap.h"
#include "snapshots/SnapshotData.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using B = CSnapshotDataAttributeBase;

namespace {

// One expected key. The rows are compared with the key functions and with the stored bytes, so
// they are written out by hand and not derived from the enumeration under test.
struct SnapshotKeyRow
{
    // Stored in two bytes, low byte first, so it has to fit in 0 to 65535.
    int number;
    // Serves both as the label of the test row and as the exact text attributeKeyToString must
    // return.
    const char *name;
    // Decides which sample value recordKeyValue builds and which value type the gate has to
    // accept.
    CStreamingAttributeBase::AttributeType declared;
    // Expected at offset 10 of a record holding one value. In the table it is 1 for keys 71 to 73
    // and 0 for the others.
    int flagsByte;
};

// Every key of a snapshot record as other members' agents read it: number,
// name, declared type and the attribute flags byte in front of its value.
const SnapshotKeyRow kSnapshotKeys[] = {
    {1, "SDAK_AddressID", CStreamingAttributeBase::AT_UInt_4, 0},
    {2, "SDAK_UserRegName", CStreamingAttributeBase::AT_Utf8_1, 0},
    {3, "SDAK_RegServerName", CStreamingAttributeBase::AT_Utf8_1, 0},
    {4, "SDAK_UserRegEmail", CStreamingAttributeBase::AT_Utf8_1, 0},
    {5, "SDAK_AddressFlags", CStreamingAttributeBase::AT_UInt_1, 0},
    {6, "SDAK_UserID", CStreamingAttributeBase::AT_UInt_4, 0},
    {7, "SDAK_UserStatus", CStreamingAttributeBase::AT_UInt_1, 0},
    {8, "SDAK_UserRights", CStreamingAttributeBase::AT_UInt_4, 0},
    {9, "SDAK_UserName", CStreamingAttributeBase::AT_Utf8_1, 0},
    {10, "SDAK_JoinSpaceTime", CStreamingAttributeBase::AT_DateTime, 0},
    {11, "SDAK_LeaveSpaceTime", CStreamingAttributeBase::AT_DateTime, 0},
    {12, "SDAK_InviteUserTime", CStreamingAttributeBase::AT_DateTime, 0},
    {13, "SDAK_KickUserTime", CStreamingAttributeBase::AT_DateTime, 0},
    {14, "SDAK_LastActiveTime", CStreamingAttributeBase::AT_DateTime, 0},
    {15, "SDAK_DeviceID", CStreamingAttributeBase::AT_UInt_4, 0},
    {16, "SDAK_RegServerDeviceID", CStreamingAttributeBase::AT_UInt_4, 0},
    {17, "SDAK_DeviceStatus", CStreamingAttributeBase::AT_UInt_1, 0},
    {18, "SDAK_DeviceCategory", CStreamingAttributeBase::AT_UInt_1, 0},
    {19, "SDAK_DeviceGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {20, "SDAK_DeviceName", CStreamingAttributeBase::AT_Utf8_1, 0},
    {21, "SDAK_DeviceType", CStreamingAttributeBase::AT_Utf8_1, 0},
    {22, "SDAK_UserMetaID", CStreamingAttributeBase::AT_UInt_4, 0},
    {23, "SDAK_UserMetaData", CStreamingAttributeBase::AT_MetaData, 0},
    {24, "SDAK_FileID", CStreamingAttributeBase::AT_UInt_4, 0},
    {25, "SDAK_CurrentVersionID", CStreamingAttributeBase::AT_UInt_4, 0},
    {26, "SDAK_CreatorID", CStreamingAttributeBase::AT_UInt_4, 0},
    {27, "SDAK_TrasherID", CStreamingAttributeBase::AT_UInt_4, 0},
    {28, "SDAK_CreateTime", CStreamingAttributeBase::AT_DateTime, 0},
    {29, "SDAK_TrashTime", CStreamingAttributeBase::AT_DateTime, 0},
    {30, "SDAK_VersionNo", CStreamingAttributeBase::AT_UInt_4, 0},
    {31, "SDAK_FileAttributes", CStreamingAttributeBase::AT_UInt_4, 0},
    {32, "SDAK_FilePermissions", CStreamingAttributeBase::AT_UInt_4, 0},
    {33, "SDAK_FileGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {34, "SDAK_FilePath", CStreamingAttributeBase::AT_Utf8_2, 0},
    {35, "SDAK_FileName", CStreamingAttributeBase::AT_Utf8_2, 0},
    {36, "SDAK_Directory", CStreamingAttributeBase::AT_Bool, 0},
    {37, "SDAK_Trashed", CStreamingAttributeBase::AT_Bool, 0},
    {38, "SDAK_Visible", CStreamingAttributeBase::AT_Bool, 0},
    {39, "SDAK_VersionConflict", CStreamingAttributeBase::AT_Bool, 0},
    {40, "SDAK_NameConflict", CStreamingAttributeBase::AT_Bool, 0},
    {41, "SDAK_Virtual", CStreamingAttributeBase::AT_Bool, 0},
    {42, "SDAK_VersionID", CStreamingAttributeBase::AT_UInt_4, 0},
    {43, "SDAK_ParentVersionID", CStreamingAttributeBase::AT_UInt_4, 0},
    {44, "SDAK_ResolvingVersionID", CStreamingAttributeBase::AT_UInt_4, 0},
    {45, "SDAK_DeleterID", CStreamingAttributeBase::AT_UInt_4, 0},
    {46, "SDAK_DeleteTime", CStreamingAttributeBase::AT_DateTime, 0},
    {47, "SDAK_FileSize", CStreamingAttributeBase::AT_UInt_8, 0},
    {48, "SDAK_Deleted", CStreamingAttributeBase::AT_Bool, 0},
    {49, "SDAK_Compressed", CStreamingAttributeBase::AT_Bool, 0},
    {50, "SDAK_FileFingerPrint", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {51, "SDAK_VersionGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {52, "SDAK_ResourceGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {53, "SDAK_PublishID", CStreamingAttributeBase::AT_UInt_4, 0},
    {54, "SDAK_PublisherID", CStreamingAttributeBase::AT_UInt_4, 0},
    {55, "SDAK_PublishName", CStreamingAttributeBase::AT_Utf8_2, 0},
    {56, "SDAK_PublishTime", CStreamingAttributeBase::AT_DateTime, 0},
    {57, "SDAK_CommentID", CStreamingAttributeBase::AT_UInt_4, 0},
    {58, "SDAK_CommentGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {59, "SDAK_CommenterID", CStreamingAttributeBase::AT_UInt_4, 0},
    {60, "SDAK_Comment", CStreamingAttributeBase::AT_Utf8_4, 0},
    {61, "SDAK_HistoryID", CStreamingAttributeBase::AT_UInt_4, 0},
    {62, "SDAK_HistoryEvent", CStreamingAttributeBase::AT_UInt_2, 0},
    {63, "SDAK_SpaceName", CStreamingAttributeBase::AT_Utf8_1, 0},
    {64, "SDAK_HistorySubject", CStreamingAttributeBase::AT_Utf8_2, 0},
    {65, "SDAK_HistoryDetails", CStreamingAttributeBase::AT_Utf8_2, 0},
    {66, "SDAK_IsSpaceCreator", CStreamingAttributeBase::AT_Bool, 0},
    {67, "SDAK_IsSpaceOwner", CStreamingAttributeBase::AT_Bool, 0},
    {68, "SDAK_ServerVersionCount", CStreamingAttributeBase::AT_UInt_4, 0},
    {69, "SDAK_SpaceMetaData", CStreamingAttributeBase::AT_MetaData, 0},
    {70, "SDAK_AddedToSpaceTime", CStreamingAttributeBase::AT_DateTime, 0},
    {71, "SDAK_PublishExpiryTime", CStreamingAttributeBase::AT_DateTime, 1},
    {72, "SDAK_PublishFlags", CStreamingAttributeBase::AT_UInt_1, 1},
    {73, "SDAK_UserPublicSecret", CStreamingAttributeBase::AT_Utf8_1, 1},
    {74, "SDAK_LogDetailID", CStreamingAttributeBase::AT_UInt_4, 0},
    {75, "SDAK_LogDetailHash", CStreamingAttributeBase::AT_UInt_4, 0},
    {76, "SDAK_LogDetail", CStreamingAttributeBase::AT_Utf8_4, 0},
    {77, "SDAK_LogMetaID", CStreamingAttributeBase::AT_UInt_4, 0},
    {78, "SDAK_LogMetaType", CStreamingAttributeBase::AT_UInt_2, 0},
    {79, "SDAK_LogMetaValue", CStreamingAttributeBase::AT_UInt_8, 0},
    {80, "SDAK_LogID", CStreamingAttributeBase::AT_UInt_4, 0},
    {81, "SDAK_LogType", CStreamingAttributeBase::AT_UInt_2, 0},
    {82, "SDAK_LogDate", CStreamingAttributeBase::AT_UInt_8, 0},
    {83, "SDAK_LogTime", CStreamingAttributeBase::AT_UInt_4, 0},
    {84, "SDAK_LogDetailID1", CStreamingAttributeBase::AT_UInt_4, 0},
    {85, "SDAK_LogDetailID2", CStreamingAttributeBase::AT_UInt_4, 0},
    {86, "SDAK_LogDetailID3", CStreamingAttributeBase::AT_UInt_4, 0},
    {87, "SDAK_LogDetailID4", CStreamingAttributeBase::AT_UInt_4, 0},
    {88, "SDAK_RequiredFeatureID", CStreamingAttributeBase::AT_UInt_4, 0},
    {89, "SDAK_InboxID", CStreamingAttributeBase::AT_UInt_4, 0},
    {90, "SDAK_InboxGlobalID", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {91, "SDAK_InboxPath", CStreamingAttributeBase::AT_Utf8_2, 0},
    {92, "SDAK_InboxExpiryTime", CStreamingAttributeBase::AT_DateTime, 0},
    {93, "SDAK_InboxPasswordHash", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {94, "SDAK_InboxMaxFileSize", CStreamingAttributeBase::AT_UInt_8, 0},
    {95, "SDAK_InboxMaxSize", CStreamingAttributeBase::AT_UInt_8, 0},
    {96, "SDAK_InboxMaxFileCount", CStreamingAttributeBase::AT_UInt_4, 0},
    {97, "SDAK_InboxMaxFileCountInterval", CStreamingAttributeBase::AT_UInt_4, 0},
    {98, "SDAK_InboxDescription", CStreamingAttributeBase::AT_Utf8_4, 0},
    {99, "SDAK_DocumentMonth", CStreamingAttributeBase::AT_UInt_1, 0},
    {100, "SDAK_DocumentYear", CStreamingAttributeBase::AT_UInt_4, 0},
    {101, "SDAK_DeleteBlocker", CStreamingAttributeBase::AT_Bool, 0},
    {102, "SDAK_VersionPublishEncryptionKey", CStreamingAttributeBase::AT_ByteArray_1, 0},
    {103, "SDAK_VersionPublishShortUrlPath", CStreamingAttributeBase::AT_Utf8_2, 0},
};

// A value of the declared type that a record stores (neither zero nor
// empty).
QVariant recordKeyValue(CStreamingAttributeBase::AttributeType type)
{
    // The variant's own type matters more than its content, because the gate compares types.
    // Several declared types share one variant type: the one-, two- and four-byte numbers all
    // travel as an unsigned int, and the three text types as a QString.
    switch (type) {
    case B::AT_Bool:
        return QVariant(true);
    case B::AT_UInt_1:
    case B::AT_UInt_2:
    case B::AT_UInt_4:
        return QVariant(1u);
    // Needs its own case, since a 32-bit variant is refused for a 64-bit key, as the first row of
    // gateByDeclaredType_data shows.
    case B::AT_UInt_8:
        return QVariant(qulonglong(1));
    case B::AT_DateTime:
        // Fixed and in UTC, so the sample does not depend on the clock or time zone of the
        // machine.
        return QVariant(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
    case B::AT_ByteArray_1:
        return QVariant(QByteArray("b"));
    case B::AT_Utf8_1:
    case B::AT_Utf8_2:
    case B::AT_Utf8_4:
        return QVariant(QStringLiteral("t"));
    case B::AT_MetaData:
        return QVariant::fromValue(CMetaData(QStringLiteral("n"), QVariant(1u)));
    // An invalid variant makes keyTable stop at its isValid check, so a table row with a type not
    // handled above fails there instead of being stored.
    default:
        return QVariant();
    }
}

} // namespace

// Qt Test runs each private slot as a test and calls it once per row of the slot with the same
// name plus _data. A failed QCOMPARE or QVERIFY returns from the slot, so later statements may
// rely on what earlier checks established.
class TestRecordKeys : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the registration is done before a
    // CMetaData value is put in a variant, stored or loaded.
    void initTestCase() { kmRegisterValueTypes(); }

    void keyTable_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("declared");
        QTest::addColumn<int>("flagsByte");
        // Columns are filled in the order they were added above. The enum is passed as int to
        // match the declared column and is cast back in keyTable.
        for (const SnapshotKeyRow &row : kSnapshotKeys)
            QTest::newRow(row.name) << row.number << QString::fromLatin1(row.name)
                                    << int(row.declared) << row.flagsByte;
    }

    void keyTable()
    {
        QFETCH(int, number);
        QFETCH(QString, name);
        QFETCH(int, declared);
        QFETCH(int, flagsByte);
        const auto key = B::SnapshotDataAttributeKey(number);
        // Has to exist before the first key lookup, because the check at the end covers the
        // asserts of the whole pass.
        CLogCapture capture;
        QCOMPARE(int(B::typeOfKey(key)), declared);
        QCOMPARE(CSnapshotDataAttribute::attributeKeyToString(key), name);
        QCOMPARE(int(B::attributeFlagOfKey(number)), flagsByte);
        QVERIFY(B::isKnownKey(number));

        // What a reader sees: the key, the flags byte, a value of the
        // declared family; and the value comes back.
        CSnapshotData record(CSnapshotDataType::SDT_FileData);
        const QVariant value = recordKeyValue(CStreamingAttributeBase::AttributeType(declared));
        QVERIFY(value.isValid());
        // All 103 keys are tried on the same record type, so acceptance here has to follow from
        // the key and the value type, not from the kind of record.
        QVERIFY(record.acceptValueForKey(key, value.userType()));
        record.insert(number, value);
        QByteArray bytes = record.storeData();
        // The first attribute starts at offset 8, with the key in little-endian order. Key 103
        // gives 0x67 at offset 8 and 0x00 at offset 9. The quint8 casts keep a byte above 127 from
        // turning negative where char is signed.
        QCOMPARE(quint8(bytes.at(8)), quint8(number & 0xFF));
        QCOMPARE(quint8(bytes.at(9)), quint8(number >> 8));
        QCOMPARE(int(quint8(bytes.at(10))), flagsByte);
        const int wireType = quint8(bytes.at(11));
        // Compares the value types behind the two attribute types, not the attribute types
        // themselves. The stored type may therefore differ in width from the declared one, for
        // instance a one-byte number under a four-byte key, as long as both read back as the same
        // variant type.
        QCOMPARE(CStreamingAttributeBase::valueMetaTypeOf(
                     CStreamingAttributeBase::AttributeType(wireType)),
            CStreamingAttributeBase::valueMetaTypeOf(
                CStreamingAttributeBase::AttributeType(declared)));
        // Starts with another record type than the stored one, so loading must work without the
        // two matching beforehand.
        CSnapshotData loaded(CSnapshotDataType::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        QVERIFY(loaded.contains(number));
        // Checks the type of the loaded value, not its content.
        QCOMPARE(loaded.value(number).userType(), value.userType());
        // Other log messages are tolerated here; lastKeyIsAShortText is stricter and allows none.
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void everyNamedKeyIsInTheTable()
    {
        const QMetaEnum keys = QMetaEnum::fromType<B::SnapshotDataAttributeKey>();
        QSet<int> table;
        for (const SnapshotKeyRow &row : kSnapshotKeys)
            table.insert(row.number);
        // The set drops repeated numbers, so a duplicated row would give 102 and fail. A new key
        // numbered 104 would need its table row, this count, the marker list below and the 104 row
        // of keysWithoutType_data changed together.
        QCOMPARE(table.size(), 103);
        QList<int> markers;
        for (int i = 0; i < keys.keyCount(); ++i) {
            // Whatever the enumeration names but the table lacks is collected as a marker, so a
            // real key added without a row shows up in the comparison below.
            if (!table.contains(keys.value(i)))
                markers << keys.value(i);
        }
        // The order counts too: QMetaEnum lists values as declared, and the lists are compared
        // element by element.
        QCOMPARE(markers, (QList<int> {0, 104, 10000, 10001, 64535, 64536, 64537}));
        // 0xFC18 is 64536, the sixth marker in the list above.
        QCOMPARE(int(B::SDAK_EndOfData), 0xFC18);
    }

    void keysWithoutType_data()
    {
        // Four of the markers from everyNamedKeyIsInTheTable, among them the ones directly before
        // and after the typed range 1 to 103.
        QTest::addColumn<int>("key");
        QTest::newRow("0") << 0;
        QTest::newRow("104") << 104;
        QTest::newRow("10000") << 10000;
        QTest::newRow("64536") << 64536;
    }

    void keysWithoutType()
    {
        QFETCH(int, key);
        CLogCapture capture;
        QCOMPARE(B::typeOfKey(B::SnapshotDataAttributeKey(key)), B::AT_Unknown);
        // Taken before isKnownKey and setValue run, so the count covers the typeOfKey call alone.
        // The size check must come before first(), which needs a non-empty list.
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY2(
            asserts.first().text.startsWith("ASSERT: \"false\" in file CSnapshotDataAttributes"),
            qPrintable(asserts.first().text));
        QVERIFY(!B::isKnownKey(key));
        // A record takes no value under such a key, silently past the one
        // report of the key table.
        CSnapshotData record(CSnapshotDataType::SDT_FileData);
        // The value is an ordinary unsigned number that many typed keys accept, so the refusal
        // comes from the key.
        record.setValue(B::SnapshotDataAttributeKey(key), quint32(1));
        QVERIFY(record.isEmpty());
    }

    void lastKeyIsAShortText()
    {
        CLogCapture capture;
        // Key 103 is the upper edge of the typed range; 104 right after it is refused in
        // keysWithoutType. The lookup must succeed without logging anything.
        QCOMPARE(B::typeOfKey(B::SDAK_VersionPublishShortUrlPath), B::AT_Utf8_2);
        QVERIFY(capture.texts().isEmpty());
    }

    void gateByDeclaredType_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");
        // Accepted rows and refused rows differ in the variant type, not in the size of the
        // number. 5 is refused for the file size as a 32-bit value and accepted as a 64-bit one,
        // while 100000 passes for a one-byte key because the gate sees just an unsigned int.
        QTest::newRow("32-bit number for the 64-bit size")
            << int(B::SDAK_FileSize) << QVariant(5u) << false;
        QTest::newRow("64-bit number for the size")
            << int(B::SDAK_FileSize) << QVariant(qulonglong(5)) << true;
        QTest::newRow("text for the required feature")
            << int(B::SDAK_RequiredFeatureID) << QVariant(QStringLiteral("5")) << false;
        QTest::newRow("large number for the one-byte address flags")
            << int(B::SDAK_AddressFlags) << QVariant(100000u) << true;
        QTest::newRow("text for a two-byte text")
            << int(B::SDAK_FilePath) << QVariant(QStringLiteral("/a")) << true;
        QTest::newRow("bytes for a text")
            << int(B::SDAK_FilePath) << QVariant(QByteArray("/a")) << false;
        QTest::newRow("signed number for an ID") << int(B::SDAK_FileID) << QVariant(5) << false;
    }

    void gateByDeclaredType()
    {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);
        CSnapshotData record(CSnapshotDataType::SDT_FileData);
        CLogCapture capture;
        // The gate receives the type id and not the value, so it cannot judge the range.
        QCOMPARE(
            record.acceptValueForKey(B::SnapshotDataAttributeKey(key), value.userType()), accepted);
        // A refusal leaves exactly one failed condition, named accept; an accepted value leaves
        // none.
        QCOMPARE(capture.assertConditions(), accepted ? QStringList() : QStringList {"accept"});
        // Without this the message of the direct call would be counted again in the check after
        // the setter.
        capture.clear();
        // The value store's setter goes through the same gate.
        if (value.userType() == QMetaType::UInt)
            record.setValue(B::SnapshotDataAttributeKey(key), value.toUInt());
        else if (value.userType() == QMetaType::ULongLong)
            record.setValue(B::SnapshotDataAttributeKey(key), value.toULongLong());
        else if (value.userType() == QMetaType::QString)
            record.setValue(B::SnapshotDataAttributeKey(key), value.toString());
        else if (value.userType() == QMetaType::QByteArray)
            record.setValue(B::SnapshotDataAttributeKey(key), value.toByteArray());
        else
            record.setValue(B::SnapshotDataAttributeKey(key), value.toInt());
        // The record started empty, so the key is present exactly when the setter took the value.
        QCOMPARE(record.contains(key), accepted);
        QCOMPARE(capture.assertConditions(), accepted ? QStringList() : QStringList {"accept"});
    }

    void listConversions()
    {
        // Elements are converted one by one and keep their positions: the text 7 becomes the
        // number 7, and the text x, which is no number, becomes 0 instead of being dropped.
        const CValueList mixed(QList<QVariant> {
            QVariant(5u), QVariant(QStringLiteral("7")), QVariant(QStringLiteral("x"))});
        QCOMPARE(fromValueList<unsigned int>(mixed), (QList<unsigned int> {5, 7, 0}));
        // A text turns into its bytes, while a CMetaData has no byte form and yields an empty
        // array in its place.
        const CValueList bytes(QList<QVariant> {QVariant(QByteArray("a")),
            QVariant(QStringLiteral("b")), QVariant::fromValue(CMetaData())});
        QCOMPARE(fromValueList<QByteArray>(bytes), (QList<QByteArray> {"a", "b", QByteArray()}));
        QVERIFY(fromValueList<unsigned int>(CValueList()).isEmpty());

        // Zero must survive as an element, and 70000 lies above the 16-bit limit of 65535, so a
        // narrower element type would change it.
        const CValueList numbers = toValueList(QList<unsigned int> {3, 0, 70000});
        QCOMPARE(numbers.size(), 3);
        for (const QVariant &element : numbers)
            QCOMPARE(element.userType(), int(QMetaType::UInt));
        QCOMPARE(numbers.at(2).toUInt(), 70000u);
        const CValueList arrays = toValueList(QList<QByteArray> {"p", QByteArray()});
        QCOMPARE(arrays.size(), 2);
        QCOMPARE(arrays.at(0).userType(), int(QMetaType::QByteArray));
        QCOMPARE(arrays.at(0).toByteArray(), QByteArray("p"));
        // A null array still becomes a variant of the byte array type, not an invalid variant, so
        // the element keeps its type in the list.
        QCOMPARE(arrays.at(1).userType(), int(QMetaType::QByteArray));
    }

    void keyNames()
    {
        // Three cases: a typed key gives its enumerator name, a number without an enumerator gives
        // its decimal digits, and a marker gives its name although it has no value type.
        QCOMPARE(CSnapshotDataAttribute::attributeKeyToString(B::SnapshotDataAttributeKey(88)),
            QStringLiteral("SDAK_RequiredFeatureID"));
        QCOMPARE(CSnapshotDataAttribute::attributeKeyToString(B::SnapshotDataAttributeKey(500)),
            QStringLiteral("500"));
        QCOMPARE(CSnapshotDataAttribute::attributeKeyToString(B::SDAK_EndOfData),
            QStringLiteral("SDAK_EndOfData"));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output is included after it;
// otherwise its meta-object code would be missing at link time.
KM_TEST_MAIN(TestRecordKeys)
#include "tst_recordkeys.moc"
