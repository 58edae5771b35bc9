/*
 * Pins the numbers, names, value types and flags of the event attribute keys, and the way events
 * accept, store and hash values under them. A hand-kept table is compared row by row with the
 * lookups of the code, while separate rows probe the numbers just outside the key ranges. The
 * remaining tests put values into an event and watch two things, what the event then holds and
 * what was logged. Log captures are therefore created before the calls whose messages they judge.
 * Accepted list values also make a full trip through storeForDB and loadEvent.
 */
#include <QtTest>

#include "events/Event.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// One expected key. Name and value type are kept as text, so the row doesn't depend on the
// enumerators it is meant to check.
struct EventKeyRow
{
    // Plain integer that the test casts to the key enum. If an enumerator is renumbered, the cast
    // yields another name and the row fails.
    int number;
    const char *name;
    // Enumerator name in AttributeType, turned into its value at run time by QMetaEnum. A spelling
    // the enum lacks fails the test.
    const char *wireType;
    // True exactly when attributeFlagOfKey must return AF_MayIgnore. This holds for keys 66 to 70
    // and 89 to 96, and for no other row.
    bool mayIgnore;
};

// Copied from the key table of the event format: a slip here or in the code
// changes what other devices read.
const EventKeyRow kEventKeyGolden[] = {
    {1, "AK_EventGroupGlobalID", "AT_ByteArray_1", false},
    {2, "AK_EventTime", "AT_DateTime", false},
    {3, "AK_UserGlobalID", "AT_ByteArray_1", false},
    {4, "AK_UserName", "AT_Utf8_1", false},
    {5, "AK_RegistrationEmail", "AT_Utf8_1", false},
    {6, "AK_RegDeviceID", "AT_UInt_4", false},
    {7, "AK_HasUserRights", "AT_Bool", false},
    {8, "AK_UserRights", "AT_UInt_4", false},
    {9, "AK_UserMetaData", "AT_MetaData", false},
    {10, "AK_FilePath", "AT_Utf8_2", false},
    {11, "AK_FileNewPath", "AT_Utf8_2", false},
    {12, "AK_FileName", "AT_Utf8_2", false},
    {13, "AK_FileNewName", "AT_Utf8_2", false},
    {14, "AK_VersionPublishName", "AT_Utf8_2", false},
    {15, "AK_FileGlobalID", "AT_ByteArray_1", false},
    {16, "AK_VersionGlobalID", "AT_ByteArray_1", false},
    {17, "AK_ParentVersionGlobalID", "AT_ByteArray_1", false},
    {18, "AK_FileSize", "AT_UInt_8", false},
    {19, "AK_FileFingerPrint", "AT_ByteArray_1", false},
    {20, "AK_FileCreateTime", "AT_DateTime", false},
    {21, "AK_FileTrashTime", "AT_DateTime", false},
    {22, "AK_VersionCreateTime", "AT_DateTime", false},
    {23, "AK_VersionDeleteTime", "AT_DateTime", false},
    {24, "AK_VersionPublishTime", "AT_DateTime", false},
    {25, "AK_FileCreatorID", "AT_ByteArray_1", false},
    {26, "AK_FileTrasherID", "AT_ByteArray_1", false},
    {27, "AK_VersionCreatorID", "AT_ByteArray_1", false},
    {28, "AK_VersionDeleterID", "AT_ByteArray_1", false},
    {29, "AK_VersionPublisherID", "AT_ByteArray_1", false},
    {30, "AK_FileAttributes", "AT_UInt_4", false},
    {31, "AK_FilePermissions", "AT_UInt_4", false},
    {32, "AK_FileCompressed", "AT_Bool", false},
    {33, "AK_ResourceGlobalID", "AT_ByteArray_1", false},
    {34, "AK_FileDeletePath", "AT_Utf8_2", false},
    {35, "AK_FileDeletePathCount", "AT_UInt_4", false},
    {36, "AK_SourceTrashed", "AT_Bool", false},
    {37, "AK_TargetTrashed", "AT_Bool", false},
    {38, "AK_VersionGlobalIDs", "AT_ByteArray_List", false},
    {39, "AK_ConflictedVersionGlobalIDs", "AT_ByteArray_List", false},
    {40, "AK_VersionMetaData", "AT_MetaData", false},
    {41, "AK_FileMetaData", "AT_MetaData", false},
    {42, "AK_VersionPublished", "AT_Bool", false},
    {43, "AK_VersionUnPublished", "AT_Bool", false},
    {44, "AK_Commented", "AT_Bool", false},
    {45, "AK_UnCommented", "AT_Bool", false},
    {46, "AK_CommentGlobalID", "AT_ByteArray_1", false},
    {47, "AK_Comment", "AT_Utf8_4", false},
    {48, "AK_CommentTime", "AT_DateTime", false},
    {49, "AK_CommenterID", "AT_ByteArray_1", false},
    {50, "AK_RegServerName", "AT_Utf8_1", false},
    {51, "AK_LogID", "AT_UInt_4", false},
    {52, "AK_DeviceCatagory", "AT_UInt_4", false},
    {53, "AK_DeviceName", "AT_Utf8_1", false},
    {54, "AK_DeviceType", "AT_Utf8_1", false},
    {55, "AK_RequiredFeatureID", "AT_UInt_4", false},
    {56, "AK_ServerVersionCount", "AT_UInt_4", false},
    {57, "AK_SnapshotGlobalID", "AT_ByteArray_1", false},
    {58, "AK_SnapshotCreatorID", "AT_ByteArray_1", false},
    {59, "AK_SnapshotDeleterID", "AT_ByteArray_1", false},
    {60, "AK_SpaceLogPosition", "AT_ByteArray_1", false},
    {61, "AK_KernelVersion", "AT_Utf8_1", false},
    {62, "AK_DatabaseVersion", "AT_UInt_4", false},
    {63, "AK_SpaceMetaData", "AT_MetaData", false},
    {64, "AK_MetaCreated", "AT_Bool", false},
    {65, "AK_MetaDeleted", "AT_Bool", false},
    {66, "AK_UserPublicSecret", "AT_Utf8_1", true},
    {67, "AK_HasVersionPublishExpiryTime", "AT_Bool", true},
    {68, "AK_VersionPublishExpiryTime", "AT_DateTime", true},
    {69, "AK_HasVersionPublishFlags", "AT_Bool", true},
    {70, "AK_VersionPublishFlags", "AT_UInt_1", true},
    {71, "AK_InboxGlobalID", "AT_ByteArray_1", false},
    {72, "AK_InboxPath", "AT_Utf8_2", false},
    {73, "AK_InboxDeleted", "AT_Bool", false},
    {74, "AK_InboxExpiryTime", "AT_DateTime", false},
    {75, "AK_InboxPasswordHash", "AT_ByteArray_1", false},
    {76, "AK_InboxMaxFileSize", "AT_UInt_8", false},
    {77, "AK_InboxMaxSize", "AT_UInt_8", false},
    {78, "AK_InboxMaxFileCount", "AT_UInt_4", false},
    {79, "AK_InboxMaxFileCountInterval", "AT_UInt_1", false},
    {80, "AK_InboxDescription", "AT_Utf8_4", false},
    {81, "AK_InboxHasFlags", "AT_Bool", false},
    {82, "AK_InboxHasPassword", "AT_Bool", false},
    {83, "AK_InboxHasExpiryTime", "AT_Bool", false},
    {84, "AK_InboxHasMaxFileSize", "AT_Bool", false},
    {85, "AK_InboxHasMaxSize", "AT_Bool", false},
    {86, "AK_InboxHasMaxFileCount", "AT_Bool", false},
    {87, "AK_InboxHasMaxFileCountInterval", "AT_Bool", false},
    {88, "AK_InboxHasDescription", "AT_Bool", false},
    {89, "AK_WebAccess", "AT_UInt_1", true},
    {90, "AK_ReadConfirmationDisabled", "AT_Bool", true},
    {91, "AK_ReadConfirmationMaxAge", "AT_UInt_8", true},
    {92, "AK_ReadConfirmationStartTime", "AT_DateTime", true},
    {93, "AK_ReadConfirmationHasMaxAge", "AT_Bool", true},
    {94, "AK_ReadConfirmationHasStartTime", "AT_Bool", true},
    {95, "AK_ReadConfirmationMode", "AT_UInt_1", true},
    {96, "AK_ReadConfirmationHasMode", "AT_Bool", true},
    {97, "AK_DataRetentionType", "AT_UInt_1", false},
    {98, "AK_DataRetentionPeriod", "AT_UInt_4", false},
    {99, "AK_DataRetentionAutoTrash", "AT_Bool", false},
    {100, "AK_TrashExpiry", "AT_UInt_4", false},
    {101, "AK_HasDeleteBlocker", "AT_Bool", false},
    {102, "AK_HasDocumentMonth", "AT_Bool", false},
    {103, "AK_HasDocumentYear", "AT_Bool", false},
    {104, "AK_DeleteBlocker", "AT_Bool", false},
    {105, "AK_DocumentYear", "AT_UInt_4", false},
    {106, "AK_DocumentMonth", "AT_UInt_1", false},
    {107, "AK_HasVersionPublishEncryptionKey", "AT_Bool", false},
    {108, "AK_VersionPublishEncryptionKey", "AT_ByteArray_1", false},
    {109, "AK_HasVersionPublishShortUrlPath", "AT_Bool", false},
    {110, "AK_VersionPublishShortUrlPath", "AT_ByteArray_1", false},
    {111, "AK_DataRetentionDeleteGuard", "AT_Bool", false},
    {112, "AK_DefaultJoinMode", "AT_UInt_4", false},
    {10001, "AK_EventOrigin", "AT_UInt_4", false},
    {10002, "AK_LogPosition", "AT_ByteArray_1", false},
    {10003, "AK_UserID", "AT_UInt_4", false},
    {10004, "AK_FileID", "AT_UInt_4", false},
    {10005, "AK_EventID", "AT_UInt_4", false},
    {10006, "AK_VersionID", "AT_UInt_4", false},
    {10007, "AK_ParentVersionID", "AT_UInt_4", false},
    {10008, "AK_VersionIDs", "AT_UInt4_List", false},
    {10009, "AK_ConflictedVersionIDs", "AT_UInt4_List", false},
    {10010, "AK_ImportPathAndName", "AT_Utf8_2", false},
    {10011, "AK_ExportPathAndName", "AT_Utf8_2", false},
    {10012, "AK_FS_IsDirectory", "AT_Bool", false},
    {10013, "AK_FS_FilePath", "AT_Utf8_2", false},
    {10014, "AK_FS_FileNewPath", "AT_Utf8_2", false},
    {10015, "AK_FS_FileName", "AT_Utf8_2", false},
    {10016, "AK_FS_FileNewName", "AT_Utf8_2", false},
    {10017, "AK_FS_FSID", "AT_UInt_8", false},
    {10018, "AK_FS_NewFSID", "AT_UInt_8", false},
    {10019, "AK_FS_FileSize", "AT_UInt_8", false},
    {10020, "AK_FS_FileCreateTime", "AT_DateTime", false},
    {10021, "AK_FS_FileModifyTime", "AT_DateTime", false},
    {10022, "AK_FS_Force", "AT_Bool", false},
    {10023, "AK_IsRecursive", "AT_Bool", false},
    {10024, "AK_LocalPath", "AT_Utf8_2", false},
    {10025, "AK_LocalName", "AT_Utf8_2", false},
    {10026, "AK_VersionNo", "AT_UInt_4", false},
    {10027, "AK_ConflictedVersionNos", "AT_UInt4_List", false},
    {10028, "AK_EmailUsers", "AT_Utf8_List", false},
    {10029, "AK_ImportFileDeleteSource", "AT_Bool", false},
    {10030, "AK_HasVersionPublishPassword", "AT_Bool", false},
    {10031, "AK_VersionPublishPassword", "AT_ByteArray_1", false},
    {10032, "AK_TaskLockID", "AT_Utf8_2", false},
    {10033, "AK_TaskLockRemoteID", "AT_UInt_8", false},
};
} // namespace

using B = CEventAttributeBase;

class TestEventKeys : public QObject
{
    Q_OBJECT

private slots:
    void keyTableMatchesGoldenList()
    {
        // Keys 1 to 112 and 10001 to 10033 give 145 rows. The loop below can't notice a row that
        // was dropped from the table, so the count is checked first. A new key needs its row and a
        // new sum here.
        QCOMPARE(int(sizeof kEventKeyGolden / sizeof kEventKeyGolden[0]), 112 + 33);
        CLogCapture capture;
        for (const EventKeyRow &row : kEventKeyGolden) {
            const auto key = B::EventAttributeKey(row.number);
            QVERIFY2(B::isKnownKey(row.number), row.name);
            QCOMPARE(CEventAttribute::attributeKeyToString(key), QString::fromLatin1(row.name));
            // keyToValue returns -1 for a name it doesn't find, and the flag reports that case
            // separately. A typing slip in the table thus fails with the bad name as its message
            // instead of looking like a wrong type in the code.
            bool named = false;
            const int wireType
                = QMetaEnum::fromType<B::AttributeType>().keyToValue(row.wireType, &named);
            QVERIFY2(named, row.wireType);
            QCOMPARE(int(B::typeOfKey(key)), wireType);
            QCOMPARE(B::attributeFlagOfKey(key) == B::AF_MayIgnore, row.mayIgnore);
            // The number alone decides whether a key is local: 112 is not, 10001 is.
            QCOMPARE(B::isLocalKey(row.number), row.number > 10000);
        }
        // typeOfKey warns about keys it doesn't know, so a silent log after the whole loop
        // confirms that each row was found there.
        QVERIFY(!capture.contains("unknown AK"));
    }

    // Supplies numbers that aren't usable keys although most of them have an enumerator. 113 and
    // 10034 directly follow the last rows of the golden table, so a key appended to either range
    // takes over a marker's number and these rows must move along with the table.
    void boundsAndMarkers_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "AK_GlobalBegin";
        QTest::newRow("113") << 113 << "AK_GlobalEnd";
        QTest::newRow("10000") << 10000 << "AK_LocalBegin";
        QTest::newRow("10034") << 10034 << "AK_LocalEnd";
        QTest::newRow("64535") << 64535 << "AK_InternalBegin";
        QTest::newRow("64536") << 64536 << "AK_EndOfEvent";
        QTest::newRow("64537") << 64537 << "AK_InternalEnd";
        // 500 lies between the two ranges and has no enumerator, so its text is simply the decimal
        // number.
        QTest::newRow("no name") << 500 << "500";
    }

    void boundsAndMarkers()
    {
        QFETCH(int, key);
        QFETCH(QString, name);
        CLogCapture capture;
        // The log is read right after this call, before the other lookups, so the single warning
        // counted below is the one from typeOfKey.
        QCOMPARE(B::typeOfKey(B::EventAttributeKey(key)), B::AT_Unknown);
        const auto warnings = capture.withTag("[Warning]");
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings.first().text, QStringLiteral("unknown AK %1").arg(key));
        QVERIFY(!B::isKnownKey(key));
        QCOMPARE(CEventAttribute::attributeKeyToString(B::EventAttributeKey(key)), name);
    }

    // The type listed for a key fixes only the kind of value, not the size variant that gets
    // written. AK_FilePath is listed as AT_Utf8_2, yet the short text "/d" goes out as AT_Utf8_1.
    void onlyTheFamilyIsFixed()
    {
        QCOMPARE(B::typeOfKey(B::AK_FilePath), B::AT_Utf8_2);
        CEvent event(CEventType::ET_CreateDirectory);
        event.setValue(B::AK_FilePath, QStringLiteral("/d"));
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        QVERIFY(
            event.storeAttribute(stream, B::typeOfKey(B::AK_FilePath), event.get(B::AK_FilePath)));
        // storeAttribute writes into an empty buffer here, and the type is the first byte it puts
        // there.
        QCOMPARE(int(bytes.at(0)), int(B::AT_Utf8_1));
    }

    // A value of the wrong type leaves the earlier one in place. AK_FileSize takes a quint64, so
    // both the text "13" and the quint32 14 are turned down without conversion; 12 stays the only
    // entry and each refusal logs one assert.
    void wrongValueTypeIsRefused()
    {
        CEvent event(CEventType::ET_CreateFileVersion);
        event.setValue(B::AK_FileSize, quint64(12));
        CLogCapture capture;
        event.setValue(B::AK_FileSize, QStringLiteral("13"));
        event.setValue(B::AK_FileSize, quint32(14));
        // quint64 is an unsigned long long in Qt, hence the qulonglong in the expected variant.
        // The comparison covers the value, and the size check after it shows that no second entry
        // appeared.
        QCOMPARE(event.get(B::AK_FileSize), QVariant(qulonglong(12)));
        QCOMPARE(event.size(), 1);
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 2);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"accept\""));
    }

    // An unknown key is handled differently from a wrong value type: nothing is stored in either
    // case, but here the log gets a warning and no assert.
    void unknownKeyAcceptsNothing()
    {
        CEvent event(CEventType::ET_CreateFileVersion);
        CLogCapture capture;
        event.setValue(B::EventAttributeKey(113), quint32(1));
        QVERIFY(event.isEmpty());
        QVERIFY(capture.contains("unknown AK 113"));
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    // The element column selects the setter and the sample list in the test below. Refused rows
    // pair a list key with elements of another kind, since being a list isn't enough:
    // AK_VersionGlobalIDs takes byte arrays but neither numbers nor texts.
    void listKeysTakeTheirElementType_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("element");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("numbers under AK_VersionIDs") << int(B::AK_VersionIDs) << "uint" << true;
        QTest::newRow("numbers under AK_ConflictedVersionNos")
            << int(B::AK_ConflictedVersionNos) << "uint" << true;
        QTest::newRow("bytes under AK_VersionGlobalIDs")
            << int(B::AK_VersionGlobalIDs) << "bytes" << true;
        QTest::newRow("bytes under AK_VersionIDs") << int(B::AK_VersionIDs) << "bytes" << false;
        QTest::newRow("numbers under AK_VersionGlobalIDs")
            << int(B::AK_VersionGlobalIDs) << "uint" << false;
        QTest::newRow("texts under AK_EmailUsers") << int(B::AK_EmailUsers) << "texts" << true;
        QTest::newRow("texts under AK_VersionGlobalIDs")
            << int(B::AK_VersionGlobalIDs) << "texts" << false;
    }

    void listKeysTakeTheirElementType()
    {
        QFETCH(int, key);
        QFETCH(QString, element);
        QFETCH(bool, accepted);
        CLogCapture capture;
        CEvent event(CEventType::ET_SetCurrentFileVersion);
        const auto k = B::EventAttributeKey(key);
        QVariant expected;
        if (element == "uint") {
            event.setValueList(k, QList<quint32> {4, 5});
            // get() hands back the converted list rather than the QList<quint32> passed in, so the
            // expected value has to go through toValueList too.
            expected = QVariant::fromValue(toValueList(QList<quint32> {4, 5}));
        } else if (element == "bytes") {
            event.setValueList(k, QList<QByteArray> {"a", "b"});
            expected = QVariant::fromValue(toValueList(QList<QByteArray> {"a", "b"}));
        } else {
            // Texts go in as a QStringList through plain setValue and come back as the same type,
            // so this branch needs no conversion.
            event.setValue(k, QStringList {"x@example.org"});
            expected = QVariant(QStringList {"x@example.org"});
        }
        // Storing and logging must agree: an accepted list is present with no assert, and a
        // refused one is absent with at least one assert.
        QCOMPARE(event.contains(key), accepted);
        QCOMPARE(capture.withTag("[Assert]").isEmpty(), accepted);
        // Refused rows end here, because they have no stored value to read back.
        if (accepted) {
            QCOMPARE(event.get(k), expected);
            // And the stored value goes through both directions of the codec.
            event.setUserGlobalID("D");
            event.setUserName("u");
            event.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(5, Qt::UTC));
            CEvent loaded;
            // The target event is built without a type or header, so all it holds afterwards comes
            // from the stored bytes.
            QVERIFY(loaded.loadEvent(event.storeForDB()));
            QCOMPARE(loaded.get(k), expected);
        }
    }

    // Two events that differ only in AK_EventTime, AK_LogID and AK_EventGroupGlobalID must hash
    // alike. Digest and web form are taken first as a baseline, then the three values are set on
    // the same event.
    void digestIgnoresTimeLogAndGroup()
    {
        CEvent event(CEventType::ET_MoveFile);
        event.setUserGlobalID("D");
        event.setUserName("u");
        event.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(5, Qt::UTC));
        const QByteArray digest = event.hashEvent();
        const QByteArray web = event.storeForWeb();
        event.setValue(B::AK_EventTime, QDateTime::fromMSecsSinceEpoch(9, Qt::UTC));
        event.setValue(B::AK_LogID, quint32(3));
        event.setValue(B::AK_EventGroupGlobalID, QByteArray("G"));
        QCOMPARE(event.hashEvent(), digest);
        // ... yet all three go to the server.
        QCOMPARE(event.storeForWeb().size(), web.size() + (2 + 1 + 9) + (2 + 1 + 2) + (2 + 1 + 3));
    }
};

KM_TEST_MAIN(TestEventKeys)
#include "tst_eventkeys.moc"
