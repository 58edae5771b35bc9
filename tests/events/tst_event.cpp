/*
 * Pins down the binary form in which CEvent writes and reads its records, and what a reader makes
 * of damaged or newer input. Events come either from the setters, by way of createDirectoryEvent()
 * and EventTestUtil::storable(), or as raw records from CEventRecordBuilder; they then go through
 * the database, web or hash form and are compared as bytes, getters, log text or load outcome. The
 * hash form ties these together, as the hash must stay the same when an event is received and
 * stored again. Slots ending in _data supply the rows for the slot of the same name. The last test
 * feeds cut and altered messages through readMessage().
 */
#include <QtTest>

#include <functional>

#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "core/UserManager.h"
#include "cryptography/HashMd5.h"
#include "events/Event.h"
#include "misc/MetaData.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

using B = CEventAttributeBase;
using EventTestUtil::hex;

namespace {
// The directory event every reader of the format knows by heart.
CEvent createDirectoryEvent()
{
    // The two byte strings below belong to exactly these values, so a change here means a change
    // there. Creator, user name and time stamp have to be set, as a store is refused without any
    // one of them (see storePreconditions()).
    CEvent event(CEventType::ET_CreateDirectory);
    event.setUserGlobalID("AB");
    event.setUserName(QStringLiteral("x"));
    // Milliseconds since the epoch: 13.09.2020 12:26:40 UTC, the time that textForm() expects in
    // its text.
    event.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(1600000000000LL, Qt::UTC));
    event.setValue(B::AK_FilePath, QStringLiteral("/d"));
    return event;
}

// Serves as the database and the web form alike, because the event carries none of the keys that
// the web form leaves out. Upper case with single spaces matches toHex(' ').toUpper(), so a failed
// comparison prints readable bytes.
const char kCreateDirectoryDB[]
    = "0D 00 00 00 00 00 00 00 00 00 00 E8 76 48 77 42 02 41 42 01 78 0A 00 00 0C 02 2F 64 18 FC";
// The same record without the eight time stamp bytes at offsets 8 to 15; everything before and
// after them is equal.
const char kCreateDirectoryHash[]
    = "0D 00 00 00 00 00 00 00 02 41 42 01 78 0A 00 00 0C 02 2F 64 18 FC";

// Calls store() itself because storeForDB() and storeForWeb() hand back bytes alone, while the
// precondition test needs the success flag too. The stream writes straight into the returned
// array, so bytes written before a refusal would show up in it.
QByteArray storeInto(CEvent &event, bool forWeb, bool forHash, bool *result)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    *result = event.store(stream, forWeb, forHash);
    return bytes;
}

// What load() may leave as the type for arbitrary input: a known type or one of these four
// results. The marker that readMessage() adds for a failed round trip is not among them, which is
// how the sweep notices it.
bool isReadOutcome(CEventType::EventType type)
{
    return CEventType::isKnownEventType(type) || type == CEventType::ET_EndOfStream
        || type == CEventType::ET_Ignore || type == CEventType::ET_Upgrade
        || type == CEventType::ET_Corrupted;
}

// Swallows log output during corruptInputSweep(), where nearly every one of the many inputs is
// damaged and may be reported.
void eventDropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

// Reads a message as the log poller does and checks every complete record
// stores and loads back to the same bytes. Returns the outcomes in order.
QList<CEventType::EventType> readMessage(const QByteArray &message)
{
    QList<CEventType::EventType> outcomes;
    QDataStream stream(message);
    // The bound ends the loop even for input that never gives a stopping outcome. An intact
    // message of three records takes four rounds: one for each record and one for the end.
    for (int i = 0; i < 10; ++i) {
        // A fresh event for each record, so that nothing from the record before can hide a value
        // that failed to load.
        CEvent event;
        event.load(stream);
        outcomes << event.getEventType();
        if (event.isValid()) {
            // The results of these two calls are dropped on purpose: hashing and printing only
            // have to get through whatever was loaded.
            event.hashEvent();
            event.toString();
            const QByteArray stored = event.storeForDB();
            // Empty means that the store was refused. A record can load and still lack something a
            // store insists on, such as the creator, so this does not count as a failure.
            if (!stored.isEmpty()) {
                CEvent again;
                if (!again.loadEvent(stored) || again.storeForDB() != stored)
                    outcomes << CEventType::ET_InternalBegin; // a failure marker
            }
        }
        // ET_Ignore is not a reason to stop: an ignored record is consumed whole and the next one
        // follows it, as ignoredRecordIsConsumed() shows.
        const CEventType::EventType type = event.getEventType();
        if (type == CEventType::ET_EndOfStream || type == CEventType::ET_Upgrade
            || type == CEventType::ET_Corrupted)
            break;
    }
    return outcomes;
}

// A Space whose local member (`userName`) has a device of the given global
// ID; its ID.
quint32 eventTestSpaceWithDevice(
    CSpaceFixture &fixture, const char *name, const char *userName, const char *deviceGlobalID)
{
    // The order is forced by the IDs: the Space row comes first, without a local member, then the
    // member with its device, and only then can the row point at both. Returns 0 as soon as one
    // step fails, so callers must check for it.
    CSpaceFixture::SpaceOptions options;
    options.name = QLatin1String(name);
    options.localMember = false;
    const quint32 spaceID = fixture.addSpaceRow(options);
    if (spaceID == 0)
        return 0;
    CSpaceFixture::MemberOptions member;
    member.userName = QLatin1String(userName);
    member.rights = 0x7FF;
    CSpaceFixture::DeviceOptions device;
    device.globalID = QLatin1String(deviceGlobalID);
    member.devices << device;
    const CSpaceFixture::Member added = fixture.addMember(spaceID, member);
    if (added.userID == 0)
        return 0;
    // These two columns make the added member and its first device the local ones, which is where
    // initHeader() is expected to get user name and creator from.
    CDBAPI api;
    if (!api.updateSpaceValueUInt(spaceID, QStringLiteral("LocalUser"), added.userID)
        || !api.updateSpaceValueUInt(spaceID, QStringLiteral("LocalDevice"), added.deviceIDs.first()))
        return 0;
    return spaceID;
}
} // namespace

// Each test builds its own events, captures and fixtures, so a single slot can be run alone;
// initTestCase() is the one step they share.
class TestEvent : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before the other slots, so the value types are registered before the first
    // event is stored or loaded.
    void initTestCase() { kmRegisterValueTypes(); }

    void createDirectoryRecord()
    {
        // Both directions are compared with fixed bytes. A round trip alone would also pass if
        // writer and reader had changed in the same way, and records already stored would then no
        // longer load.
        CEvent event = createDirectoryEvent();
        QCOMPARE(event.storeForDB().toHex(' ').toUpper(), QByteArray(kCreateDirectoryDB));
        QCOMPARE(event.storeForWeb().toHex(' ').toUpper(), QByteArray(kCreateDirectoryDB));
        QCOMPARE(event.storeForHash().toHex(' ').toUpper(), QByteArray(kCreateDirectoryHash));
        // The event's hash is the MD5 of the hash form, not of the stored bytes.
        QCOMPARE(event.hashEvent(), CHashMd5::hash(hex(kCreateDirectoryHash)));
        // This overload returns the database form and fills in the hash in the same call; both
        // must agree with the separate methods.
        QByteArray hash;
        QCOMPARE(event.storeForDB(hash), hex(kCreateDirectoryDB));
        QCOMPARE(hash, event.hashEvent());

        CEvent loaded;
        QVERIFY(loaded.loadEvent(hex(kCreateDirectoryDB)));
        QCOMPARE(loaded.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(loaded.getUserGlobalID(), QByteArray("AB"));
        QCOMPARE(loaded.getUserName(), QStringLiteral("x"));
        QCOMPARE(
            loaded.getEventTimeStamp(), QDateTime::fromMSecsSinceEpoch(1600000000000LL, Qt::UTC));
        QCOMPARE(loaded.getString(B::AK_FilePath), QStringLiteral("/d"));
        QCOMPARE(loaded.storeForDB(), hex(kCreateDirectoryDB));
    }

    void storePreconditions_data()
    {
        // Each row takes away one requirement of the store. `missing` selects it in the test, and
        // `condition` is the source text of the assert that must fire, so renaming a member in
        // that assert means changing the row too.
        QTest::addColumn<QString>("missing");
        QTest::addColumn<bool>("forWeb");
        QTest::addColumn<QString>("condition");
        QTest::newRow("no creator") << "creator" << false << "!m_UserGlobalID.isEmpty()";
        QTest::newRow("no user name") << "name" << false << "!m_UserName.isEmpty()";
        QTest::newRow("no time stamp") << "time" << false << "(m_TimeStampDouble)";
        QTest::newRow("web form of a local type")
            << "global" << true << "!forWeb || CEventType::isGlobalEventType(m_EventType)";
    }

    void storePreconditions()
    {
        QFETCH(QString, missing);
        QFETCH(bool, forWeb);
        QFETCH(QString, condition);
        // A storable event fulfils every requirement, so the assert seen later can only come from
        // the one thing taken away. The "global" row removes nothing and picks a file system type
        // instead, which has no web form.
        CEvent event = EventTestUtil::storable(
            missing == "global" ? CEventType::ET_FS_FileCreated : CEventType::ET_MoveFile);
        if (missing == "creator")
            event.setUserGlobalID(QByteArray());
        if (missing == "name")
            event.setUserName(QString());
        // An invalid QDateTime stands for a time stamp that was never set.
        if (missing == "time")
            event.setEventTimeStamp(QDateTime());
        // Started after the event is prepared, so that only messages from the store are counted.
        CLogCapture capture;
        bool result = true;
        // A refused store must leave no partial record behind: no bytes at all, and false as the
        // result.
        QVERIFY(storeInto(event, forWeb, false, &result).isEmpty());
        QVERIFY(!result);
        // Fetched before the further store at the end, which would run into the same condition
        // again and could change the count.
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        // Only the start is compared, because the logged text goes on after the condition.
        QVERIFY2(asserts.first().text.startsWith(QStringLiteral("ASSERT: \"%1\"").arg(condition)),
            qPrintable(asserts.first().text));
        // The wrappers have no success flag; an empty array is how they report the refusal.
        QVERIFY(forWeb ? event.storeForWeb().isEmpty() : event.storeForDB().isEmpty());
    }

    void localTypeStoresInDatabaseForm()
    {
        // File system events are local: the database form takes them and the web form refuses
        // them, so they cannot be sent to other members by storeForWeb().
        CEvent event = EventTestUtil::storable(CEventType::ET_FS_FileCreated);
        QVERIFY(!event.storeForDB().isEmpty());
        QVERIFY(event.storeForWeb().isEmpty());
    }

    void longCreatorIsCut()
    {
        CEvent event = createDirectoryEvent();
        QByteArray creator;
        // 300 bytes with a repeating alphabet, so that keeping the wrong end or shifting the text
        // would show in the comparison and not just in the length.
        for (int i = 0; i < 300; ++i)
            creator.append(char('a' + i % 26));
        event.setUserGlobalID(creator);
        CLogCapture capture;
        const QByteArray bytes = event.storeForDB();
        // Type, flags and time stamp take 4 + 4 + 8 = 16 bytes, so offset 16 is the creator's
        // length byte. One byte counts to 255 at most, which is why the creator is cut there.
        QCOMPARE(quint8(bytes.at(16)), quint8(0xFF));
        QCOMPARE(bytes.mid(17, 255), creator.left(255));
        // The number in the message is the limit, not the 300 bytes that were given.
        QVERIFY(capture.contains("Event creator ID too long: 255"));
        CEvent loaded;
        QVERIFY(loaded.loadEvent(bytes));
        QCOMPARE(loaded.getUserGlobalID(), creator.left(255));
    }

    void longUserNameIsCutAtCharacter()
    {
        CEvent event = createDirectoryEvent();
        // 128 two-byte characters: 256 bytes, one too many; the cut keeps 127.
        event.setUserName(QString(128, QChar(0xE4)));
        CLogCapture capture;
        const QByteArray bytes = event.storeForDB();
        // As with the creator, the message names the limit and not the actual length.
        QVERIFY(capture.contains("Event user name too long: 255"));
        // The fixed head of 16 bytes, the creator's length byte and its two bytes "AB" put the
        // name's length at offset 19. A cut at 255 would split the last character, so 127 whole
        // characters of two bytes remain: 254.
        QCOMPARE(quint8(bytes.at(19)), quint8(254));
        CEvent loaded;
        QVERIFY(loaded.loadEvent(bytes));
        QCOMPARE(loaded.getUserName(), QString(127, QChar(0xE4)));
    }

    void webFormLeavesLocalKeysOut()
    {
        CEvent event = EventTestUtil::storable(CEventType::ET_MoveFile);
        event.setValue(B::AK_FileNewName, QStringLiteral("n"));
        // Taken before the origin and the event ID are set. The web form must be byte for byte the
        // same afterwards, because both are meaningful on this machine only.
        const QByteArray bare = event.storeForWeb();
        event.m_Header.setEventOrigin(CEventType::EO_Api);
        event.m_Header.setEventID(77);
        QCOMPARE(event.storeForWeb(), bare);
        // The same event through both forms: the database keeps origin and event ID, the web form
        // loses them, while an ordinary key such as AK_FileNewName survives.
        const CEvent db = EventTestUtil::roundTripDB(event);
        QCOMPARE(db.m_Header.getEventID(), 77u);
        QCOMPARE(db.m_Header.getEventOrigin(), CEventType::EO_Api);
        const CEvent web = EventTestUtil::roundTripWeb(event);
        QCOMPARE(web.getEventType(), CEventType::ET_MoveFile);
        QVERIFY(!web.contains(B::AK_EventID));
        QVERIFY(!web.contains(B::AK_EventOrigin));
        QCOMPARE(web.getString(B::AK_FileNewName), QStringLiteral("n"));
    }

    void unknownKeyFailsEveryStore()
    {
        CEvent event = createDirectoryEvent();
        // insert() puts the number in directly, so the event holds a key the writer has no
        // definition for. It has to fail the whole store, as a record silently missing an
        // attribute would look complete.
        event.insert(113, QVariant(1u));
        CLogCapture capture;
        QVERIFY(event.storeForDB().isEmpty());
        QVERIFY(event.storeForWeb().isEmpty());
        QVERIFY(event.storeForHash().isEmpty());
        QVERIFY(capture.contains("Attribute key is unknown, AttributeKey: 113"));
        // The error flag stays set after a failed store and is cleared by the next one, so an
        // event is usable again once the bad key has been removed.
        QVERIFY(event.m_StreamError);
        // A later store starts afresh.
        event.remove(113);
        QCOMPARE(event.storeForDB(), hex(kCreateDirectoryDB));
        QVERIFY(!event.m_StreamError);
    }

    void flagsWord_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("flags");
        // The flags follow from the event type alone; the test never sets them. Web access is
        // written with 1, which lets a reader that does not know the type skip the record instead
        // of asking for an upgrade.
        QTest::newRow("web access") << int(CEventType::ET_SetWebAccess) << hex("01 00 00 00");
        QTest::newRow("data retention")
            << int(CEventType::ET_SetDataRetention) << hex("00 00 00 00");
        QTest::newRow("join") << int(CEventType::ET_JoinSpace) << hex("00 00 00 00");
    }

    void flagsWord()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, flags);
        CEvent event = EventTestUtil::storable(CEventType::EventType(type));
        // The flags stand at bytes 4 to 7 in both forms, since the hash form drops only the time
        // stamp behind them. They are therefore part of the hash.
        QCOMPARE(event.storeForDB().mid(4, 4), flags);
        QCOMPARE(event.storeForHash().mid(4, 4), flags);
        QCOMPARE(EventTestUtil::roundTripWeb(event).getEventType(), CEventType::EventType(type));
    }

    void falseIsWrittenZeroIsNot()
    {
        CEvent event = EventTestUtil::storable(CEventType::ET_SetFileData);
        const QByteArray bare = event.storeForDB();
        // Zero numbers and empty texts are left out when an event is written, so setting them must
        // not change a single byte.
        event.setValue(B::AK_FileAttributes, quint32(0));
        event.setValue(B::AK_FileSize, quint64(0));
        event.setValue(B::AK_FileName, QString());
        QCOMPARE(event.storeForDB(), bare);
        // A bool is different: false is a statement of its own and not the same as a missing key,
        // so it is written.
        event.setValue(B::AK_FileCompressed, false);
        const QByteArray withFalse = event.storeForDB();
        QCOMPARE(withFalse.size(), bare.size() + 4);
        // The record ends with 18 FC, so the new attribute begins where these two bytes stood
        // before, at bare.size() - 2, and pushes them back by four.
        QCOMPARE(withFalse.mid(bare.size() - 2, 4), hex("20 00 00 01"));
        const CEvent loaded = EventTestUtil::roundTripDB(event);
        // After loading, the false is there as a value, whereas the zero attributes are gone and
        // cannot be told from ones that were never set.
        QVERIFY(loaded.contains(B::AK_FileCompressed));
        QCOMPARE(loaded.get(B::AK_FileCompressed), QVariant(false));
        QVERIFY(!loaded.contains(B::AK_FileAttributes));
    }

    // A received event stores again as it came, so that its hash is the
    // sender's: values the writer would leave out and texts that are no
    // valid UTF-8 are kept as read, until they are changed.
    void receivedEventReStoresAsRead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray path = hex("0C 02 2F 64");
        // Builds a record of type 13 with the usual path and one more attribute under test; key 0
        // leaves the second one out.
        const auto record = [&](quint32 key, const QByteArray &value) {
            CEventRecordBuilder builder;
            builder.head(13).attribute(10, 0, path);
            if (key != 0)
                builder.attribute(key, 0, value);
            return builder.end().bytes();
        };
        // The zero and empty rows hold values that the writer would omit from its own events, some
        // in a longer form than needed. Normalising them would change the bytes and with them the
        // hash.
        QTest::newRow("zero number") << record(30, hex("03 00"));
        QTest::newRow("zero in four bytes") << record(30, hex("05 00 00 00 00"));
        QTest::newRow("zero 64-bit number") << record(18, hex("06 00 00 00 00 00 00 00 00"));
        QTest::newRow("empty text") << record(12, hex("0C 00"));
        QTest::newRow("empty text, 2-byte length") << record(12, hex("0D 00 00"));
        QTest::newRow("text no UTF-8") << record(12, hex("0C 03 61 FF 62"));
        // Here the path itself is the bad text, so the shared good path cannot be used. C3 opens a
        // two-byte character and 28 cannot continue it; a conversion to QString and back would not
        // return these bytes.
        CEventRecordBuilder badPath;
        QTest::newRow("path no UTF-8") << badPath.head(13).attribute(10, 0, hex("0C 02 C3 28")).end().bytes();
    }

    void receivedEventReStoresAsRead()
    {
        QFETCH(QByteArray, bytes);
        CEvent event;
        QVERIFY(event.loadEvent(bytes));
        QCOMPARE(event.storeForDB().toHex(' '), bytes.toHex(' '));
        // The hash form: the same without the 8-byte time stamp.
        const QByteArray hashForm = bytes.left(8) + bytes.mid(16);
        // The expected hash is taken from the received bytes, not from a fresh store, so it would
        // catch a hash worked out from normalised values.
        QCOMPARE(event.hashEvent(), CHashMd5::hash(hashForm));
        // A second generation, loaded from what the first one stored, must still give the original
        // bytes.
        CEvent again;
        QVERIFY(again.loadEvent(event.storeForDB()));
        QCOMPARE(again.storeForDB().toHex(' '), bytes.toHex(' '));
        // A copy keeps what was read as well.
        CEvent copy = event;
        QCOMPARE(copy.storeForDB().toHex(' '), bytes.toHex(' '));
    }

    // A value changed after the read is written in the writer's own form.
    void changedValueIsNoLongerKeptAsRead()
    {
        // The name is not valid UTF-8 and the attributes value is a zero, so both are kept as read
        // until the two setters below replace them.
        CEventRecordBuilder builder;
        const QByteArray bytes = builder.head(13)
                                     .attribute(10, 0, hex("0C 02 2F 64"))
                                     .attribute(12, 0, hex("0C 03 61 FF 62"))
                                     .attribute(30, 0, hex("03 00"))
                                     .end()
                                     .bytes();
        CEvent event;
        QVERIFY(event.loadEvent(bytes));
        event.setValue(B::AK_FileName, QStringLiteral("b"));
        event.setValue(B::AK_FileAttributes, quint32(7));
        const QByteArray stored = event.storeForDB();
        // Read as key, flags and value: key 12 now holds "b", key 30 holds 7, and the end key
        // follows. Neither the bytes 61 FF 62 nor the zero may come back. The untouched path lies
        // before this part, hence endsWith().
        QVERIFY(stored.endsWith(hex("0C 00 00 0C 01 62 1E 00 00 03 07 18 FC")));
    }

    void mayIgnoreFlagOnNewerKeys()
    {
        // The flag on the attribute comes from the writer, by key. A reader without that key then
        // drops the attribute and loads the rest, as the key 200 rows of loadOutcomes_data() show.
        CEvent event = EventTestUtil::storable(CEventType::ET_SetWebAccess);
        event.setValue(B::AK_WebAccess, quint32(2));
        const QByteArray bytes = event.storeForDB();
        // key 89, flags 1, 03 02, end
        QVERIFY(bytes.endsWith(hex("59 00 01 03 02 18 FC")));
    }

    void hashInvariance_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("same");
        // The rows marked true are changes that must not reach the hash: times, grouping, log ID,
        // local bookkeeping and the file system keys. If one of them did, the same event would
        // hash differently from one machine to the next.
        QTest::newRow("time stamp") << "timestamp" << true;
        QTest::newRow("event group") << "group" << true;
        QTest::newRow("event time") << "eventtime" << true;
        QTest::newRow("log ID") << "logid" << true;
        QTest::newRow("origin") << "origin" << true;
        QTest::newRow("event ID") << "eventid" << true;
        QTest::newRow("FS ID") << "fsid" << true;
        QTest::newRow("FS new ID") << "fsnewid" << true;
        QTest::newRow("FS size") << "fssize" << true;
        QTest::newRow("FS create time") << "fscreate" << true;
        QTest::newRow("FS modify time") << "fsmodify" << true;
        QTest::newRow("FS force") << "fsforce" << true;
        QTest::newRow("path") << "path" << false;
        QTest::newRow("file size") << "size" << false;
        QTest::newRow("local file ID") << "fileid" << false;
        // The log position is left out of the web form and yet counts for the hash, like the local
        // file ID above.
        QTest::newRow("log position") << "logposition" << false;
        QTest::newRow("creator") << "creator" << false;
        QTest::newRow("user name") << "name" << false;
    }

    void hashInvariance()
    {
        QFETCH(QString, change);
        QFETCH(bool, same);
        // Any time other than the one in createDirectoryEvent() would do. The lambdas hold it by
        // reference, which is fine as they run within this function.
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(123456, Qt::UTC);
        // Maps the word in a row to the one change it stands for. Each function touches a single
        // value, so a failing row points at exactly one key.
        const QHash<QString, std::function<void(CEvent &)>> changes {
            {"timestamp", [&](CEvent &e) { e.setEventTimeStamp(t); }},
            {"group", [](CEvent &e) { e.m_Header.setEventGroupGlobalID("G1"); }},
            {"eventtime", [&](CEvent &e) { e.setValue(B::AK_EventTime, t); }},
            {"logid", [](CEvent &e) { e.m_Header.setLogID(4); }},
            {"origin", [](CEvent &e) { e.m_Header.setEventOrigin(CEventType::EO_Log); }},
            {"eventid", [](CEvent &e) { e.m_Header.setEventID(9); }},
            {"fsid", [](CEvent &e) { e.setValue(B::AK_FS_FSID, quint64(5)); }},
            {"fsnewid", [](CEvent &e) { e.setValue(B::AK_FS_NewFSID, quint64(6)); }},
            {"fssize", [](CEvent &e) { e.setValue(B::AK_FS_FileSize, quint64(7)); }},
            {"fscreate", [&](CEvent &e) { e.setValue(B::AK_FS_FileCreateTime, t); }},
            {"fsmodify", [&](CEvent &e) { e.setValue(B::AK_FS_FileModifyTime, t); }},
            {"fsforce", [](CEvent &e) { e.setValue(B::AK_FS_Force, true); }},
            {"path", [](CEvent &e) { e.setValue(B::AK_FilePath, QStringLiteral("/e")); }},
            {"size", [](CEvent &e) { e.setValue(B::AK_FileSize, quint64(1)); }},
            {"fileid", [](CEvent &e) { e.setValue(B::AK_FileID, quint32(3)); }},
            {"logposition", [](CEvent &e) { e.m_Header.setLogPosition("P"); }},
            {"creator", [](CEvent &e) { e.setUserGlobalID("AC"); }},
            {"name", [](CEvent &e) { e.setUserName(QStringLiteral("y")); }},
        };
        // Needed before the call below: for an unknown word, value() would return an empty
        // std::function, and calling that throws.
        QVERIFY(changes.contains(change));
        CEvent original = createDirectoryEvent();
        CEvent changed = createDirectoryEvent();
        changes.value(change)(changed);
        // Shows that the change really reaches the stored bytes. Without this check, a setter that
        // did nothing would pass every row that expects an equal hash.
        QVERIFY(original.storeForDB() != changed.storeForDB());
        QCOMPARE(original.hashEvent() == changed.hashEvent(), same);
        QCOMPARE(original.hashEvent().size(), 16);
    }

    void loadOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("type");
        // An empty message means that the log is not checked for that row, not that it has to be
        // silent.
        QTest::addColumn<QString>("message");
        const QByteArray path = hex("0C 02 2F 64");
        // Returns the builder with only the head written. The rows add attributes and the end key,
        // or leave them out to get a record that breaks off.
        const auto record = [](quint32 type, quint32 flags = 0) {
            CEventRecordBuilder builder;
            builder.head(type, flags);
            return builder;
        };
        QTest::newRow("complete") << record(13).attribute(10, 0, path).end().bytes()
                                  << int(CEventType::ET_CreateDirectory) << QString();
        // 29 is the first number past the known global types (see typeTexts()), so it stands for
        // an event of a newer program. Flags 1 allow it to be skipped; with 0 the reader has to
        // ask for an upgrade, as in the next row.
        QTest::newRow("type 29 may be ignored")
            << record(29, 1).attribute(10, 0, path).end().bytes() << int(CEventType::ET_Ignore)
            << QString();
        QTest::newRow("type 29 may not be ignored")
            << record(29, 0).attribute(10, 0, path).end().bytes() << int(CEventType::ET_Upgrade)
            << "Unknown event type that cannot be ignored: 29";
        // The type is known here, but the flags are not, and a reader cannot tell what it would be
        // passing over.
        QTest::newRow("event flags 2")
            << record(13, 2).end().bytes() << int(CEventType::ET_Upgrade) << "Unknown event flags:";
        // Key 55 names a feature that the reader must support. 2 is the current one and loads
        // normally; 3 in the next row is beyond it and calls for an upgrade.
        QTest::newRow("feature 2") << record(13).attribute(55, 0, hex("03 02")).end().bytes()
                                   << int(CEventType::ET_CreateDirectory) << QString();
        QTest::newRow("feature 3") << record(13).attribute(55, 0, hex("03 03")).end().bytes()
                                   << int(CEventType::ET_Upgrade)
                                   << "Unknown required feature id: 3 current feature id: 2";
        // The choice is the same for attributes as for whole events: flags 1 drop the unknown key
        // and keep the event, flags 0 stop the load with ET_Upgrade.
        QTest::newRow("key 200 may be ignored")
            << record(13).attribute(200, 1, hex("03 01")).attribute(10, 0, path).end().bytes()
            << int(CEventType::ET_CreateDirectory) << QString();
        QTest::newRow("key 200 may not be ignored")
            << record(13).attribute(200, 0, hex("03 01")).attribute(10, 0, path).end().bytes()
            << int(CEventType::ET_Upgrade) << "Unknown event attribute type cannot be ignored: 200";
        QTest::newRow("attribute flags 2")
            << record(13).attribute(10, 2, path).end().bytes() << int(CEventType::ET_Upgrade)
            << "Unknown event attribute flags:";
        QTest::newRow("attribute type byte 19")
            << record(13).attribute(10, 0, hex("13 00")).end().bytes()
            << int(CEventType::ET_Upgrade) << "Cannot load this event type, upgrade required: 19";
        // An unknown element type inside a list counts as damage, while an unknown type byte on
        // the attribute itself, as in the row above, counts as a newer format.
        QTest::newRow("text list element 9")
            << record(13).attribute(10028, 0, hex("10 01 00 00 00 09 00")).end().bytes()
            << int(CEventType::ET_Corrupted)
            << "Invalid Attribute value, AttributeKey: AK_EmailUsers, AttributeType: AT_Utf8_List";
        // No bytes at all is a regular end. The cut rows further down differ in that a record has
        // already begun, which makes them corrupted.
        QTest::newRow("empty input")
            << QByteArray() << int(CEventType::ET_EndOfStream) << QString();
        QTest::newRow("end of stream marker")
            << hex("18 FC 00 00") << int(CEventType::ET_EndOfStream) << QString();
        QTest::newRow("cut inside the attributes")
            << record(13).attribute(10, 0, hex("0C 02 2F")).bytes() << int(CEventType::ET_Corrupted)
            << QString();
        // All attributes are whole here. Only the end key shows that a record is complete, so
        // without it the event must not be taken.
        QTest::newRow("cut before the end key") << record(13).attribute(10, 0, path).bytes()
                                                << int(CEventType::ET_Corrupted) << QString();
        // Ten bytes reach into the time stamp, which starts at offset 8.
        QTest::newRow("cut inside the head")
            << record(13).bytes().left(10) << int(CEventType::ET_Corrupted) << QString();
        // Internal types are what load() uses to report its outcomes. Accepting one from the data
        // would let a record pass itself off as such a result, so it is treated as damage.
        QTest::newRow("internal type in the data")
            << record(64537).end().bytes() << int(CEventType::ET_Corrupted)
            << "Invalid event type encountered: 64537";
        // One more than a signed 32-bit number can hold, so this covers type numbers that would
        // turn negative.
        QTest::newRow("type of 2^31")
            << record(0x80000000u).end().bytes() << int(CEventType::ET_Corrupted) << QString();
        // A known key whose value has the wrong type loses only that value; the event still loads.
        QTest::newRow("value of the wrong type is dropped")
            << record(13).attribute(10, 0, hex("03 05")).end().bytes()
            << int(CEventType::ET_CreateDirectory) << QString();
    }

    void loadOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, type);
        QFETCH(QString, message);
        CLogCapture capture;
        // The target starts with another type and a file name, to prove that loading replaces
        // everything, also when it ends in failure.
        CEvent event(CEventType::ET_MoveFile);
        event.setValue(B::AK_FileName, QStringLiteral("left over"));
        const bool valid = event.loadEvent(bytes);
        QCOMPARE(int(event.getEventType()), type);
        // loadEvent() returns true for known types only, so it is false for ignored records and a
        // regular end as well, not just for errors. Callers have to look at the type to tell these
        // apart.
        QCOMPARE(valid, CEventType::isKnownEventType(CEventType::EventType(type)));
        QVERIFY(!event.contains(B::AK_FileName));
        if (!message.isEmpty()) {
            QVERIFY2(capture.contains(message), qPrintable(capture.texts().join('\n')));
            // Where a message is expected, something must also have been logged as critical, not
            // merely as a warning.
            const auto critical = capture.withTag("[Critical]");
            QVERIFY(!critical.isEmpty());
        }
        if (valid) {
            // Unknown keys are gone and feature IDs are kept.
            for (auto it = event.constBegin(); it != event.constEnd(); ++it)
                QVERIFY(B::isKnownKey(it.key()));
        }
    }

    void ignoredRecordIsConsumed()
    {
        // Three parts in one stream: a record that may be ignored, with an unknown key inside it,
        // then an ordinary record, then the end marker.
        const QByteArray message = CEventRecordBuilder()
                                       .head(29, 1)
                                       .attribute(10, 0, hex("0C 01 61"))
                                       .attribute(300, 1, hex("12 0C 01 6B 03 05"))
                                       .end()
                                       .head(13)
                                       .attribute(10, 0, hex("0C 02 2F 64"))
                                       .end()
                                       .raw(hex("18 FC 00 00"))
                                       .bytes();
        QDataStream stream(message);
        CEvent event;
        event.load(stream);
        QCOMPARE(event.getEventType(), CEventType::ET_Ignore);
        // Known attributes are filled in even for an ignored record, so the type, not the
        // contents, tells whether an event may be used.
        QCOMPARE(event.getString(B::AK_FilePath), QStringLiteral("a"));
        // This finds the second record only if the first load has read up to and including its end
        // key.
        event.load(stream);
        QCOMPARE(event.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(event.getString(B::AK_FilePath), QStringLiteral("/d"));
        event.load(stream);
        QCOMPARE(event.getEventType(), CEventType::ET_EndOfStream);
        // Loading past the end stays at the end and does not turn into ET_Corrupted.
        event.load(stream);
        QCOMPARE(event.getEventType(), CEventType::ET_EndOfStream);
    }

    void loadedTimeStampIsUtcWithoutFraction()
    {
        CEvent event;
        // The record holds its time as a floating point number of milliseconds. 1234.9 must come
        // back as 1 s 234 ms: the fraction is cut off, not rounded up to 235.
        QVERIFY(event.loadEvent(CEventRecordBuilder().head(13, 0, 1234.9).end().bytes()));
        QCOMPARE(
            event.getEventTimeStamp(), QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1, 234), Qt::UTC));
        // Checked separately because QDateTime compares points in time and would accept the same
        // moment in another time zone.
        QCOMPARE(event.getEventTimeStamp().timeSpec(), Qt::UTC);
        // A time stamp that was set comes back unchanged.
        const QDateTime local(QDate(2024, 1, 2), QTime(3, 4), Qt::LocalTime);
        event.setEventTimeStamp(local);
        QCOMPARE(event.getEventTimeStamp().timeSpec(), Qt::LocalTime);
    }

    void copyPointsAtItself()
    {
        // The header works on its event through a pointer. If a copy took that pointer over
        // unchanged, its header would go on reading and writing the source, and would dangle once
        // the source is gone.
        CEvent source = createDirectoryEvent();
        CEvent copy(source);
        QCOMPARE(copy.m_Header.event(), &copy);
        QCOMPARE(source.m_Header.event(), &source);
        // The same rule seen from outside: a value set through the copy's header must not appear
        // in the source, whose log ID still reads as 0, the value for unset.
        copy.m_Header.setLogID(5);
        QCOMPARE(copy.m_Header.getLogID(), 5u);
        QCOMPARE(source.m_Header.getLogID(), 0u);

        // Assignment is a path of its own next to the copy constructor, and the target already has
        // another type that must be replaced.
        CEvent assigned(CEventType::ET_MoveFile);
        assigned = copy;
        QCOMPARE(assigned.m_Header.event(), &assigned);
        QCOMPARE(assigned.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(assigned.m_Header.getLogID(), 5u);
        assigned.m_Header.setUserName(QStringLiteral("z"));
        QCOMPARE(copy.getUserName(), QStringLiteral("x"));
        QCOMPARE(assigned.getUserName(), QStringLiteral("z"));
    }

    void initHeaderThroughManagers()
    {
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        const quint32 known = eventTestSpaceWithDevice(fixture, "Known", "alice", "DEV-7");
        // A Space whose local device is nobody's: no device, no user name.
        CSpaceFixture::SpaceOptions orphanedOptions;
        // 998 and 999 are IDs for which this test adds no user and no device, so looking them up
        // finds nothing.
        orphanedOptions.name = QStringLiteral("Orphaned");
        orphanedOptions.localMember = false;
        orphanedOptions.columns.insert(QStringLiteral("LocalUser"), 998);
        orphanedOptions.columns.insert(QStringLiteral("LocalDevice"), 999);
        const quint32 orphaned = fixture.addSpaceRow(orphanedOptions);
        QVERIFY(known != 0 && orphaned != 0);
        // Holds the time still, so that the time stamp set by initHeader() can be compared to the
        // millisecond.
        CFakeClock clock(1700000000123LL);
        CEvent event(CEventType::ET_MoveFile);
        CLogCapture capture;
        // Fills in creator, user name and time stamp from the Space's local device and user. That
        // is all a store asks for, hence the successful storeForDB() below.
        event.m_Header.initHeader(known);
        QVERIFY(capture.withTag("[Assert]").isEmpty());
        QCOMPARE(event.getUserGlobalID(), QByteArray("DEV-7"));
        QCOMPARE(event.getUserName(), QStringLiteral("alice"));
        QCOMPARE(
            event.getEventTimeStamp(), QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC));
        QVERIFY(!event.storeForDB().isEmpty());
        // Whether an event is one's own depends on the Space asked about: DEV-7 is the local
        // device of the first Space but not of the second.
        QVERIFY(event.m_Header.isOwnEvent(known));
        QVERIFY(!event.m_Header.isOwnEvent(orphaned));
        // A read-back event has to be one's own and come from the log; the creator alone is not
        // enough until the origin is set to EO_Log.
        QVERIFY(!event.m_Header.isOwnReadBackEvent(known));
        event.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(event.m_Header.isOwnReadBackEvent(known));

        // A device without a known user: reported, and the store then fails.
        CEvent orphan(CEventType::ET_MoveFile);
        // The capture is still the one from above, which held no assert so far, so the single
        // assert found now belongs to this call.
        orphan.m_Header.initHeader(orphaned);
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"ok\""));
        QCOMPARE(orphan.getUserGlobalID(), QByteArray());
        // The header stays without a creator, and the store refuses such an event rather than
        // writing one that nobody can be matched to.
        QVERIFY(orphan.storeForDB().isEmpty());
    }

    void headerAttributesRoundTrip()
    {
        CEvent event = createDirectoryEvent();
        event.m_Header.setEventGroupGlobalID("GROUP");
        // 300 does not fit into one byte and the 70000 below does not fit into two, so longer
        // number forms are covered as well.
        event.m_Header.setLogID(300);
        event.m_Header.setEventID(70000);
        event.m_Header.setLogPosition("POS");
        event.m_Header.setEventOrigin(CEventType::EO_Gui);
        const CEvent db = EventTestUtil::roundTripDB(event);
        QCOMPARE(db.m_Header.getEventGroupGlobalID(), QByteArray("GROUP"));
        QCOMPARE(db.m_Header.getLogID(), 300u);
        QCOMPARE(db.m_Header.getEventID(), 70000u);
        QCOMPARE(db.m_Header.getLogPosition(), QByteArray("POS"));
        QCOMPARE(db.m_Header.getEventOrigin(), CEventType::EO_Gui);
        QVERIFY(db.m_Header.isGuiOrApiEvent());
        // Group and log ID travel with the web form. Event ID, log position and origin do not, and
        // their getters then give 0 or an empty array.
        const CEvent web = EventTestUtil::roundTripWeb(event);
        QCOMPARE(web.m_Header.getEventGroupGlobalID(), QByteArray("GROUP"));
        QCOMPARE(web.m_Header.getLogID(), 300u);
        QCOMPARE(web.m_Header.getEventID(), 0u);
        QCOMPARE(web.m_Header.getLogPosition(), QByteArray());
        QCOMPARE(int(web.m_Header.getEventOrigin()), 0);
    }

    void kindPredicates_data()
    {
        QTest::addColumn<int>("type");
        // One word for the kind an event belongs to. The test checks every predicate against it,
        // so a row also proves that the type is of no other kind; an empty text means none of
        // them.
        QTest::addColumn<QString>("kinds");
        QTest::newRow("join") << int(CEventType::ET_JoinSpace) << "user";
        QTest::newRow("user data") << int(CEventType::ET_SetUserData) << "user";
        QTest::newRow("new version") << int(CEventType::ET_NewFileVersion) << "file";
        QTest::newRow("import") << int(CEventType::ET_ImportFileVersion) << "file";
        QTest::newRow("life cycle") << int(CEventType::ET_SetFileLifeCycleData) << "file";
        QTest::newRow("publish") << int(CEventType::ET_SetPublishData) << "version";
        QTest::newRow("comment") << int(CEventType::ET_SetCommentData) << "version";
        QTest::newRow("create dir") << int(CEventType::ET_CreateDirectory) << "dir";
        QTest::newRow("delete dir") << int(CEventType::ET_DeleteDirectory) << "dir";
        QTest::newRow("fs created") << int(CEventType::ET_FS_FileCreated) << "fs";
        QTest::newRow("fs deleted") << int(CEventType::ET_FS_FileDeleted) << "fs";
        QTest::newRow("web access") << int(CEventType::ET_SetWebAccess) << "space";
        QTest::newRow("server versions") << int(CEventType::ET_SetServerVersionCount) << "space";
        QTest::newRow("snapshot") << int(CEventType::ET_DeleteSnapshot) << "snapshot";
        QTest::newRow("task sync") << int(CEventType::ET_TaskSynchronization) << "";
        // Exporting, like importing and adding a version, counts as a file event despite the word
        // "Version" in its type.
        QTest::newRow("export") << int(CEventType::ET_ExportFileVersion) << "file";
    }

    void kindPredicates()
    {
        QFETCH(int, type);
        QFETCH(QString, kinds);
        // The braces matter: with round brackets this line would declare a function named event
        // instead of creating an object.
        CEvent event {CEventType::EventType(type)};
        const CEventHeader &h = event.m_Header;
        QCOMPARE(h.isUserEvent(), kinds == "user");
        QCOMPARE(h.isFileEvent(), kinds == "file");
        QCOMPARE(h.isVersionEvent(), kinds == "version");
        QCOMPARE(h.isDirEvent(), kinds == "dir");
        QCOMPARE(h.isFSEvent(), kinds == "fs");
        QCOMPARE(h.isSpaceEvent(), kinds == "space");
        QCOMPARE(h.isSnapshotEvent(), kinds == "snapshot");
        // The combined predicates must be exactly the union of the single ones, so a type added to
        // a kind has to be covered by both.
        QCOMPARE(h.isFileOrVersionEvent(), kinds == "file" || kinds == "version");
        QCOMPARE(h.isFileOrDirEvent(), kinds == "file" || kinds == "dir");
        QCOMPARE(
            h.isFileOrVersionOrDirEvent(), kinds == "file" || kinds == "dir" || kinds == "version");
    }

    void typeTexts()
    {
        QCOMPARE(
            CEventType::eventTypeToString(CEventType::ET_MoveFile), QStringLiteral("ET_MoveFile"));
        QCOMPARE(CEventType::eventTypeToString(CEventType::ET_Corrupted),
            QStringLiteral("ET_Corrupted"));
        // The end values mark the border of a range and are not types themselves, so this one has
        // no name and prints as its number, 29.
        QCOMPARE(CEventType::eventTypeToString(CEventType::ET_GlobalEnd),
            QStringLiteral("Unknown Type - (CEventType::EventType) 29"));
        QCOMPARE(CEventType::eventTypeToString(CEventType::EventType(500)),
            QStringLiteral("Unknown Type - (CEventType::EventType) 500"));
        QCOMPARE(CEventType::eventOriginToString(CEventType::EO_Api), QStringLiteral("EO_Api"));
        // An unknown origin prints as the bare number, without the explanation that an unknown
        // type gets.
        QCOMPARE(CEventType::eventOriginToString(CEventType::EventOrigin(0)), QStringLiteral("0"));
        QCOMPARE(CEventType::eventFlagToString(CEventType::EF_MayIgnore),
            QStringLiteral("EF_MayIgnore"));
        // The ranges include their begin and exclude their end.
        QVERIFY(CEventType::isInternalEventType(CEventType::ET_InternalBegin));
        QVERIFY(!CEventType::isInternalEventType(CEventType::ET_InternalEnd));
        QVERIFY(!CEventType::isKnownEventType(CEventType::ET_LocalEnd));
    }

    void textForm()
    {
        CEvent event = createDirectoryEvent();
        event.m_Header.setEventID(3);
        event.m_Header.setEventOrigin(CEventType::EO_Log);
        // The length is passed along, so the array holds exactly these two bytes; they print as
        // upper-case hex without separators, "0ABC".
        event.setValue(B::AK_FileFingerPrint, QByteArray("\x0a\xbc", 2));
        event.setValue(
            B::AK_FileCreateTime, QDateTime(QDate(2020, 2, 3), QTime(4, 5, 6, 7), Qt::UTC));
        // Origin and event ID appear twice because the header keeps them as attributes: once in
        // the fixed part and once in the list. The log ID was never set, so it prints as 0 in the
        // fixed part and is missing from the list.
        QCOMPARE(event.toString(),
            QStringLiteral(
                "[ET_CreateDirectory] TimeStamp=13.09.2020 12:26:40:000 "
                "UserGlobalID=\"AB\" UserName=\"x\" EventID=3 LogID=0 Origin:EO_Log "
                "EventGroupGlobalID= LogPosition=\"\" [AK_FilePath]=\"/d\" "
                "[AK_FileFingerPrint]=\"0ABC\" [AK_FileCreateTime]=03.02.2020 04:05:06:007 "
                "[AK_EventOrigin]=1 [AK_EventID]=3"));
    }

    // Secrets print as their size only, in toString() and the debug stream.
    void textFormRedactsSecrets_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        // The size counts UTF-8 bytes, not characters: ten characters, two of which take two bytes
        // each, give 12.
        QTest::newRow("public-data secret")
            << int(B::AK_UserPublicSecret) << QVariant(QStringLiteral("s3cr3t-\u00DCn\u00EF"))
            << "[AK_UserPublicSecret]=<redacted 12 bytes>";
        QTest::newRow("publish password")
            << int(B::AK_VersionPublishPassword) << QVariant(QByteArray("pass-word"))
            << "[AK_VersionPublishPassword]=<redacted 9 bytes>";
        QTest::newRow("publish encryption key")
            << int(B::AK_VersionPublishEncryptionKey) << QVariant(QByteArray(32, '\xA5'))
            << "[AK_VersionPublishEncryptionKey]=<redacted 32 bytes>";
        QTest::newRow("inbox password hash")
            << int(B::AK_InboxPasswordHash) << QVariant(QByteArray("hash-of-inbox-pw-20b"))
            << "[AK_InboxPasswordHash]=<redacted 20 bytes>";
    }

    void textFormRedactsSecrets()
    {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QVERIFY(B::isSecretKey(key));
        CEvent event = createDirectoryEvent();
        // Texts and byte arrays go through different overloads of setValue(), so the value is
        // converted back to the type it has in the row.
        if (value.type() == QVariant::String)
            event.setValue(B::EventAttributeKey(key), value.toString());
        else
            event.setValue(B::EventAttributeKey(key), value.toByteArray());
        // Makes sure that the secret is in the event at all; the checks for its absence from the
        // text would mean nothing otherwise.
        QVERIFY(event.contains(key));
        const QByteArray raw
            = value.type() == QVariant::String ? value.toString().toUtf8() : value.toByteArray();
        QString debugText;
        // The debug stream is an output path of its own and has to redact just as toString() does.
        QDebug(&debugText) << event;
        for (const QString &form : {event.toString(), debugText}) {
            QVERIFY2(form.contains(text), qPrintable(form));
            // The value must not show up in another spelling either: as plain text, as hex in
            // upper or lower case, or as Base64.
            QVERIFY(!form.contains(QString::fromUtf8(raw)));
            QVERIFY(!form.contains(QString::fromLatin1(raw.toHex()), Qt::CaseInsensitive));
            QVERIFY(!form.contains(QString::fromLatin1(raw.toBase64())));
        }
        // Other values keep their text.
        QVERIFY(event.toString().contains(QStringLiteral("[AK_FilePath]=\"/d\"")));
    }

    void corruptInputSweep()
    {
        // Three events that differ in what they store: a plain one, one with a list of byte
        // arrays, metadata and a list of texts, and one with a number beyond 32 bits. Web and
        // database forms are mixed, as both are read by the same load().
        CEvent first = createDirectoryEvent();
        CEvent second = EventTestUtil::storable(CEventType::ET_SetCurrentFileVersion);
        second.setValueList(B::AK_ConflictedVersionGlobalIDs, QList<QByteArray> {"v1", "v2"});
        second.setValue(B::AK_VersionMetaData, CMetaData(QStringLiteral("m"), QVariant(7u)));
        second.setValue(B::AK_EmailUsers, QStringList {"a@b", "c"});
        CEvent third = EventTestUtil::storable(CEventType::ET_SetWebAccess);
        third.setValue(B::AK_WebAccess, quint32(1));
        third.setValue(B::AK_FileSize, quint64(1) << 40);
        const QByteArray message = first.storeForWeb() + second.storeForDB() + third.storeForWeb();
        // The intact message has to read without a fault first, including the store and load check
        // in readMessage(); only then do the altered ones say anything.
        QCOMPARE(readMessage(message),
            (QList<CEventType::EventType> {CEventType::ET_CreateDirectory,
                CEventType::ET_SetCurrentFileVersion, CEventType::ET_SetWebAccess,
                CEventType::ET_EndOfStream}));

        // From here to the matching call below, nothing may leave the function early, or later
        // messages would be dropped as well.
        const QtMessageHandler previous = qInstallMessageHandler(eventDropMessages);
        int runs = 0;
        // Failures are noted instead of asserted on the spot, so that the handler is put back
        // first. Only the first one is kept, with the cut or the byte that caused it.
        QString failure;
        const auto check = [&](const QByteArray &input, const QString &what) {
            ++runs;
            const QList<CEventType::EventType> outcomes = readMessage(input);
            for (CEventType::EventType type : outcomes) {
                if (!isReadOutcome(type) && failure.isEmpty())
                    failure = what;
            }
        };
        // Every shorter prefix, from the empty input up to one byte less than the whole.
        for (int length = 0; length < message.size(); ++length)
            check(message.left(length), QStringLiteral("cut at %1").arg(length));
        for (int position = 0; position < message.size(); ++position) {
            for (int value = 0; value < 256; ++value) {
                // Writing the same value again would leave the message intact, so each position
                // gives 255 runs, not 256.
                if (char(value) == message.at(position))
                    continue;
                QByteArray changed = message;
                changed[position] = char(value);
                check(changed, QStringLiteral("byte %1 = %2").arg(position).arg(value));
            }
        }
        // Inputs the fuzzer found: a type number far outside the known ones,
        // and a metadata value with a type byte outside the known ones.
        const char *const found[] = {
            "DQBtAP//////////AAAAAAAAAADoAAAAAAAAACZ4CgAADAIvZBj8",
            "DQAAAAAAAAAAAADodklzQgJBTAF4CgAADAIvdGxzZBINAABCePwAAQAfDfMA",
        };
        // The input itself serves as the description, so that a failure names the string to try
        // again.
        for (const char *input : found)
            check(QByteArray::fromBase64(input), QString::fromLatin1(input));
        // Restored before the checks, since a failing one returns from the function at once.
        qInstallMessageHandler(previous);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Guards against loops that did not run: the cuts give one run per byte and the changes
        // 255 per byte, so the total has to be above 255 times the size.
        QVERIFY(runs > 255 * message.size());
    }
};

// The class with Q_OBJECT is declared in this .cpp, so its moc output has to be included here,
// after the class is complete.
KM_TEST_MAIN(TestEvent)
#include "tst_event.moc"
