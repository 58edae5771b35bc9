/*
 * Pins down the plain data objects behind several database records: the values a default object
 * starts with, and which fields count when two objects are compared. The defaultsOf tests read
 * each field of a fresh object. The equality tests take their cases from one map of named
 * functions, from which equality_data() makes the rows and equality() runs the function by name.
 * Two more tests cover enumerators looked up by name and the comparison of CTransferUrl. No
 * database is opened, so the tests share nothing but that constant map.
 */
#include <functional>
#include <limits>

#include <QtTest>

#include "db/DBFileData.h"
#include "db/DBHVPGCacheEntryData.h"
#include "db/DBHostData.h"
#include "db/DBInboxData.h"
#include "db/DBPackageData.h"
#include "db/DBPublishedVersionData.h"
#include "db/DBSpaceMetaData.h"
#include "support/TestMain.h"
#include "sync/VersionCache.h"

namespace {

// NaN is unequal to every value including itself, so an object holding it in a compared field is
// not even equal to itself. The case "file NaN with itself" uses this to show that the times are
// compared as plain doubles, with no shortcut for the same object.
const double s_NaN = std::numeric_limits<double>::quiet_NaN();

// Compares a default data object with one changed by the given function.
template<typename TData>
bool equalAfter(const std::function<void(TData &)> &change)
{
    // Both objects start from the same defaults, so the outcome depends on the change alone. A
    // change that sets a field to its default value would prove nothing. Callers must name TData
    // explicitly, since it cannot be deduced from a lambda passed as a std::function.
    TData plain;
    TData changed;
    change(changed);
    return plain == changed;
}

// Each case: how one of two default objects is changed, and whether the two
// still compare equal.
const QMap<QString, std::function<bool()>> &equalityCases()
{
    // Built on the first call and kept until the program ends. Returning a reference to this one
    // map matters to equality_data(), which takes its begin and end iterators from two separate
    // calls; with a copy per call they would belong to different maps. Keys must be unique, as a
    // repeated one would lose a case. The "null vs empty" cases assign an empty but non-null
    // value: isNull() tells it from the default, == on QString or QByteArray does not.
    static const QMap<QString, std::function<bool()>> cases = {
        {"file Path null vs empty", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.Path = QLatin1String(""); }); }},
        {"file GlobalID null vs empty", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.GlobalID = QByteArray(""); }); }},
        {"file date-time cache", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.CreateTimeCache = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); d.TrashTimeCache = d.CreateTimeCache; }); }},
        {"file Name", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.Name = QStringLiteral("a"); }); }},
        {"file Permissions", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.Permissions = QFile::ReadOwner; }); }},
        {"file Attributes", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.Attributes = CFSInfo::Hidden; }); }},
        {"file Flags", [] { return equalAfter<CDBFileData>([](CDBFileData &d) { d.Flags = CDBFileFlag::Directory; }); }},
        {"file NaN with itself", [] { CDBFileData d; d.TrashTime = s_NaN; return d == d; }},
        {"package date-time caches", [] { return equalAfter<CDBPackageData>([](CDBPackageData &d) { d.AccessTimeCache = QDateTime::currentDateTimeUtc(); d.StatusUpdateTimeCache = d.AccessTimeCache; }); }},
        {"package ErrorStatus", [] { return equalAfter<CDBPackageData>([](CDBPackageData &d) { d.ErrorStatus = CVersionCache::ES_DecryptionFailed; }); }},
        {"package ResourceID null vs empty", [] { return equalAfter<CDBPackageData>([](CDBPackageData &d) { d.ResourceID = QByteArray(""); }); }},
        {"host split server version", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.ServerVersionMajor = 3; d.ServerVersionMinor = 1; d.ServerVersionPatch = 4; }); }},
        {"host time difference", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.TimeDiffFromServer = 12; }); }},
        {"host decrypted URL", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.Url = CTransferUrl(1, QStringLiteral("kmp://h")); }); }},
        {"host statistics poll time", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.LastStatisticPollTime = 1; }); }},
        {"host statistics flag", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.StatisticPollFlag = true; }); }},
        {"host URL bytes", [] { return equalAfter<CDBHostData>([](CDBHostData &d) { d.URL = QByteArray("x"); }); }},
        {"space meta QVariant", [] { return equalAfter<CDBSpaceMetaData>([](CDBSpaceMetaData &d) { d.Value = 42; }); }},
        {"space meta Type", [] { return equalAfter<CDBSpaceMetaData>([](CDBSpaceMetaData &d) { d.Type = CDBSpaceMetaType::Local; }); }},
        {"published plain forms", [] { return equalAfter<CDBPublishedVersionData>([](CDBPublishedVersionData &d) { d.PlainKey = "k"; d.PlainShortUrlPath = QStringLiteral("p"); d.PublishTimeCache = QDateTime::currentDateTimeUtc(); }); }},
        {"published Key", [] { return equalAfter<CDBPublishedVersionData>([](CDBPublishedVersionData &d) { d.Key = "k"; }); }},
        {"published flags", [] { return equalAfter<CDBPublishedVersionData>([](CDBPublishedVersionData &d) { d.PublishFlags = CPublish::P_Encrypted; }); }},
        {"inbox date-time caches", [] { return equalAfter<CDBInboxData>([](CDBInboxData &d) { d.ExpiryTimeCache = QDateTime::currentDateTimeUtc(); }); }},
        {"inbox MaxSize", [] { return equalAfter<CDBInboxData>([](CDBInboxData &d) { d.MaxSize = 10; }); }},
        {"inbox UploadSize", [] { return equalAfter<CDBInboxData>([](CDBInboxData &d) { d.UploadSize = 10; }); }},
        {"inbox interval", [] { return equalAfter<CDBInboxData>([](CDBInboxData &d) { d.MaxFileCountInterval = CDateTimeHelper::Week; }); }},
        {"inbox Description null vs empty", [] { return equalAfter<CDBInboxData>([](CDBInboxData &d) { d.Description = QLatin1String(""); }); }},
        {"key entry Data null vs empty", [] { return equalAfter<CDBHVPGCacheEntryData>([](CDBHVPGCacheEntryData &d) { d.Data = QByteArray(""); }); }},
        {"key entry Version", [] { return equalAfter<CDBHVPGCacheEntryData>([](CDBHVPGCacheEntryData &d) { d.Version = 2; }); }},
    };
    return cases;
}

} // namespace

// Needs neither init() nor cleanup(), because each test creates its own objects on the stack.
class TestRecordData : public QObject
{
    Q_OBJECT

private slots:
    // The default tests matter to the equality cases too: equalAfter() shows something only if the
    // changed value differs from the default fixed here.
    void defaultsOfFile()
    {
        const CDBFileData d;
        QCOMPARE(d.ID, 0u);
        QCOMPARE(d.SpaceID, 0u);
        QCOMPARE(d.CurrentVersionID, 0u);
        QCOMPARE(d.CurrentVersionIDInFS, 0u);
        QCOMPARE(d.CreatorID, 0u);
        QCOMPARE(d.TrasherID, 0u);
        QCOMPARE(d.CreateTime, 0.0);
        QCOMPARE(d.TrashTime, 0.0);
        // The caches start null although the times beside them are 0.0. Null therefore means that
        // nothing is cached yet, whereas 0.0 as a time would read as the epoch.
        QVERIFY(d.CreateTimeCache.isNull() && d.TrashTimeCache.isNull());
        QCOMPARE(d.DocumentMonth, 0u);
        QCOMPARE(d.DocumentYear, 0u);
        // Flags and enumerations are cast to int so that they can be compared with a plain number
        // and a failure prints that number.
        QCOMPARE(int(d.Flags), 0);
        QCOMPARE(d.FSID, 0);
        QCOMPARE(d.VersionNo, 0u);
        QCOMPARE(int(d.Attributes), 0);
        QCOMPARE(int(d.Permissions), 0);
        // Uses isNull() rather than isEmpty(), so a default changed to an empty literal fails
        // here, while the equality cases would not notice it.
        QVERIFY(d.GlobalID.isNull());
        QVERIFY(d.Path.isNull() && d.Name.isNull());
    }

    void defaultsOfPackage()
    {
        const CDBPackageData d;
        QCOMPARE(d.ID, 0u);
        QCOMPARE(d.SpaceID, 0u);
        QCOMPARE(int(d.Status), 0);
        // The default error status is 0, so the "package ErrorStatus" case, which sets
        // ES_DecryptionFailed with value 2, is a real change.
        QCOMPARE(int(d.ErrorStatus), 0);
        QCOMPARE(d.Size, 0);
        QCOMPARE(d.StatusUpdateTime, 0.0);
        QCOMPARE(d.AccessTime, 0.0);
        QVERIFY(d.StatusUpdateTimeCache.isNull() && d.AccessTimeCache.isNull());
        QVERIFY(d.ResourceID.isNull());
    }

    void defaultsOfHost()
    {
        const CDBHostData d;
        QCOMPARE(d.ID, 0u);
        QCOMPARE(d.RegistrationID, 0u);
        QVERIFY(d.HostName.isNull() && d.ServerVersion.isNull());
        // One comparison covers the three parts, as 0 + 0 + 0 is 0. They are left out of equality,
        // unlike most other host fields tested here.
        QCOMPARE(d.ServerVersionMajor + d.ServerVersionMinor + d.ServerVersionPatch, 0);
        // This and the statistic factor are the numeric host defaults that are not 0, so
        // zero-filling the object would not give the default state.
        QCOMPARE(d.PollFrequency, 60000);
        QCOMPARE(d.StatisticFactor, 5);
        QCOMPARE(d.SnapshotThreshold, 0);
        QCOMPARE(d.DefaultReadConfirmationMaxAge, 0);
        QCOMPARE(d.DefaultSoftLockMaxAge, 0);
        // URL and Url are two members that differ only in case: the first holds bytes, the second
        // is a CTransferUrl. Both take part in equality, each with a case of its own.
        QVERIFY(d.URL.isNull());
        QVERIFY(d.Url.isEmpty());
        QCOMPARE(int(d.Url.logicalProtocol()), -1);
        QCOMPARE(int(d.Flags), 0);
        QCOMPARE(d.LastStatisticPollTime, 0);
        QCOMPARE(d.StatisticPollFlag, false);
        QCOMPARE(d.TimeDiffFromServer, 0);
    }

    void defaultsOfSpaceMeta()
    {
        const CDBSpaceMetaData d;
        QCOMPARE(d.ID, 0u);
        QCOMPARE(d.SpaceID, 0u);
        QVERIFY(d.SpaceMetaName.isNull() && d.SpaceMetaValue.isNull());
        QCOMPARE(d.Type, CDBSpaceMetaType::Undefined);
        // The number is checked besides the name because it is -1, not 0. An object filled with
        // zeros would hold a type other than Undefined.
        QCOMPARE(int(d.Type), -1);
        // A default QVariant is invalid, which differs from one holding 0 or an empty string.
        // Value is ignored by the comparison: the "space meta QVariant" case sets it to 42 and
        // still expects equality.
        QVERIFY(!d.Value.isValid());
    }

    void defaultsOfPublishedVersion()
    {
        const CDBPublishedVersionData d;
        // The IDs are unsigned, so a single ID that is not 0 makes the sum differ from 0.
        QCOMPARE(d.ID + d.SpaceID + d.FileID + d.VersionID + d.PublisherID + d.DeleterID, 0u);
        QCOMPARE(int(d.PublishFlags), 0);
        QCOMPARE(d.PublishTime, 0.0);
        QCOMPARE(d.ExpiryTime, 0.0);
        QCOMPARE(d.DeleteTime, 0.0);
        QVERIFY(d.PublishTimeCache.isNull() && d.ExpiryTimeCache.isNull() && d.DeleteTimeCache.isNull());
        // Key and ShortUrlPath each have a plain counterpart, which also starts null. Equality
        // ignores the plain forms and the caches but does see a change of Key.
        QVERIFY(d.Key.isNull() && d.PlainKey.isNull() && d.ShortUrlPath.isNull());
        QVERIFY(d.PlainShortUrlPath.isNull() && d.PublishName.isNull());
    }

    void defaultsOfInbox()
    {
        const CDBInboxData d;
        QCOMPARE(d.ID + d.SpaceID + d.CreatorID + d.DeleterID + d.UploadCount, 0u);
        QCOMPARE(int(d.Flags), 0);
        // The largest value of a 32-bit unsigned integer, 2^32 - 1. The count is unsigned and so
        // cannot use -1 as its default, as the two maximum sizes below do.
        QCOMPARE(d.MaxFileCount, 4294967295u);
        QCOMPARE(d.MaxFileCountInterval, CDateTimeHelper::Infinite);
        QCOMPARE(d.LastResetDate, 0);
        QCOMPARE(d.MaxFileSize, -1);
        QCOMPARE(d.MaxSize, -1);
        // Starts at 0, unlike the maximum sizes, whose default is -1. Code that reads these fields
        // has to tell 0 from -1.
        QCOMPARE(d.UploadSize, 0);
        QCOMPARE(d.CreateTime + d.DeleteTime + d.ExpiryTime, 0.0);
        QVERIFY(d.CreateTimeCache.isNull() && d.DeleteTimeCache.isNull() && d.ExpiryTimeCache.isNull());
        QVERIFY(d.GlobalID.isNull() && d.PasswordHash.isNull());
        QVERIFY(d.Path.isNull() && d.Description.isNull());
    }

    void defaultsOfKeyEntry()
    {
        // Device and Data start null, and for Data the equality cases show that null and empty
        // compare equal.
        const CDBHVPGCacheEntryData d;
        QCOMPARE(d.ID, 0u);
        QCOMPARE(d.Version, 0u);
        QVERIFY(d.Device.isNull());
        QVERIFY(d.Data.isNull());
    }

    // fromType() compiles only for an enumeration registered with Qt's meta-object system, so a
    // lost registration breaks the build. The numbers are fixed at run time: renaming an
    // enumerator makes keyToValue() miss it, and renumbering one changes the result.
    void enumerationsAreRegistered()
    {
        const QMetaEnum type = QMetaEnum::fromType<CDBSpaceMetaType::Type>();
        QCOMPARE(type.keyToValue("Global"), 1);
        QCOMPARE(type.keyToValue("Undefined"), -1);
        const QMetaEnum publish = QMetaEnum::fromType<CPublish::PFlagsEnum>();
        QCOMPARE(publish.keyToValue("P_PasswordProtected"), 1);
        QCOMPARE(publish.keyToValue("P_Encrypted"), 2);
        QCOMPARE(QMetaEnum::fromType<CVersionCache::Status>().keyToValue("S_ON_SERVER"), 8);
        QCOMPARE(QMetaEnum::fromType<CVersionCache::ErrorStatus>().keyToValue("ES_DecryptionFailed"), 2);
    }

    // Makes one row per entry of the map, in key order since QMap is sorted. The row carries the
    // name and not the function, because QFETCH needs a type known to Qt's meta-type system.
    void equality_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("equal");
        // Cases whose change must not affect equality: caches, derived or plain forms, and null
        // against empty. Every case not listed is expected to compare unequal, so a new one for an
        // ignored field must be added here too. The text has to match the map key exactly; with a
        // typo the row would expect false.
        const QStringList ignored = {"file Path null vs empty", "file GlobalID null vs empty",
            "file date-time cache", "package date-time caches", "package ResourceID null vs empty",
            "host split server version", "space meta QVariant", "published plain forms",
            "inbox date-time caches", "inbox Description null vs empty",
            "key entry Data null vs empty"};
        for (auto it = equalityCases().constBegin(); it != equalityCases().constEnd(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key() << ignored.contains(it.key());
    }

    void equality()
    {
        QFETCH(QString, name);
        QFETCH(bool, equal);
        // value() returns the stored function and the second pair of parentheses calls it. An
        // unknown name would give an empty std::function, whose call throws, but the names come
        // from the same map.
        QCOMPARE(equalityCases().value(name)(), equal);
    }

    void transferUrlEquality_data()
    {
        QTest::addColumn<int>("typeA");
        QTest::addColumn<QString>("urlA");
        QTest::addColumn<int>("typeB");
        QTest::addColumn<QString>("urlB");
        QTest::addColumn<bool>("equal");
        QTest::newRow("both empty, types differ") << -1 << "" << 2 << "" << true;
        // An empty URL equals another empty one but not a filled one, even with the same type 1 on
        // both sides.
        QTest::newRow("one empty") << 1 << "kmp://h" << 1 << "" << false;
        QTest::newRow("same") << 1 << "kmp://h" << 1 << "kmp://h" << true;
        QTest::newRow("type differs") << 1 << "kmp://h" << 2 << "kmp://h" << false;
        QTest::newRow("text differs") << 1 << "kmp://h" << 1 << "kmp://g" << false;
    }

    void transferUrlEquality()
    {
        QFETCH(int, typeA);
        QFETCH(QString, urlA);
        QFETCH(int, typeB);
        QFETCH(QString, urlB);
        QFETCH(bool, equal);
        // Builds both sides anew from type and text, so the result rests on their content and not
        // on a shared object.
        QCOMPARE(CTransferUrl(typeA, urlA) == CTransferUrl(typeB, urlB), equal);
    }
};

KM_TEST_MAIN(TestRecordData)
#include "tst_recorddata.moc"
