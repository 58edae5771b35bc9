/*
 * Pins the numbers, names and groupings of the log vocabulary: flags, log types, categories,
 * detail slots and meta types. Most tests compare literal numbers with what the static lists, the
 * lookup functions and Qt's meta-object return, so renumbering or reordering an entry fails here.
 * The last test goes further and sets up a Space and the three notification settings, then checks
 * that CDBLogFlags, the notification manager and the category rule agree. Those settings outlive a
 * test function, which is why cleanup() removes them again.
 */
#include <QMetaEnum>
#include <QSet>
#include <QtTest>

#include "core/NotificationManager.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using Numbers = QList<unsigned int>;
using LogFlags = QFlags<CDBLogFlags::LogFlag>;

// Turns the comma-separated filter text into sorted numbers, so that the comparison does not
// depend on the order in the text.
Numbers logVocabParse(const QString &text)
{
    Numbers numbers;
    // Splitting an empty string yields one empty part, which toUInt() would turn into 0, and 0 is
    // a valid flag value. Without this return an empty filter would look like {0}.
    if (text.isEmpty())
        return numbers;
    for (const QString &part : text.split(QLatin1Char(',')))
        numbers << part.toUInt();
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Keeps the order of the list, so comparisons built on it check the order as well as the content.
QList<int> logVocabInts(const CDBLogTypeList &list)
{
    QList<int> ints;
    for (CDBLogType::LogType type : list)
        ints << int(type);
    return ints;
}

// Both ends are included: logVocabRange(1, 3) gives 1, 2, 3. It is empty if from is greater than
// to.
QList<int> logVocabRange(int from, int to)
{
    QList<int> ints;
    for (int i = from; i <= to; ++i)
        ints << i;
    return ints;
}

// Puts the three kinds settings back to their defaults.
void logVocabResetKinds()
{
    for (const CSetting::ID id : {CSetting::NOTIFICATION_TYPES, CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES,
             CSetting::DAILY_EMAIL_NOTIFICATION_TYPES})
        CKernel::sSettings()->removeSetting(id);
}

} // namespace

class TestLogVocab : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each data row too, so one row's settings cannot reach the next.
    void cleanup() { logVocabResetKinds(); }

    // Local is 2 and Remote is 32. In the first row 32 is set and 2 is clear, which leaves the
    // bits 1, 4, 8 and 16 free and so gives 16 values, from 32 to 61.
    void flagFilter_data()
    {
        QTest::addColumn<int>("required");
        QTest::addColumn<int>("forbidden");
        QTest::addColumn<bool>("validOnly");
        QTest::addColumn<Numbers>("expected");
        QTest::newRow("remote, not local, valid")
            << int(CDBLogFlags::LF_Remote) << int(CDBLogFlags::LF_Local) << true
            << Numbers {32, 33, 36, 37, 40, 41, 44, 45, 48, 49, 52, 53, 56, 57, 60, 61};
        QTest::newRow("neither local nor remote, valid")
            << 0 << int(CDBLogFlags::LF_Local | CDBLogFlags::LF_Remote) << true
            << Numbers {0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29};
        // 62 and 63 hold both Local and Remote; without the switch they count.
        QTest::newRow("three notification bits, any")
            << 28 << 0 << false << Numbers {28, 29, 30, 31, 60, 61, 62, 63};
        // 28 is 4 + 8 + 16, so the bits 1, 2 and 32 are free and give eight values. Asking for
        // valid ones drops 62 and 63.
        QTest::newRow("three notification bits, valid")
            << 28 << 0 << true << Numbers {28, 29, 30, 31, 60, 61};
        // A bit both required and forbidden fits no value, so the filter text has to be empty.
        QTest::newRow("contradiction") << 2 << 2 << false << Numbers {};
    }

    void flagFilter()
    {
        QFETCH(int, required);
        QFETCH(int, forbidden);
        QFETCH(bool, validOnly);
        QFETCH(Numbers, expected);
        // QFlag wraps the plain int of the data row, since QFlags does not convert from int
        // implicitly.
        const QString text = CDBLogFlags().getFlagFilter(
            LogFlags(QFlag(required)), LogFlags(QFlag(forbidden)), validOnly);
        QVERIFY(!text.contains(QLatin1Char(' ')));
        QCOMPARE(logVocabParse(text), expected);
    }

    // 63 is the sum of the six flag bits, 1 + 2 + 4 + 8 + 16 + 32. A new flag would raise it.
    void maxFlagsValueFromMetaObject() { QCOMPARE(CDBLogFlags::maxFlagsValue(), 63u); }

    void flagValidity()
    {
        const CDBLogFlags flags;
        QVERIFY(!flags.isValid(CDBLogFlags::LF_Local | CDBLogFlags::LF_Remote));
        QVERIFY(flags.isValid(CDBLogFlags::LF_Synchronized | CDBLogFlags::LF_Remote));
        QVERIFY(flags.isValid(LogFlags()));
        // The rule against Local together with Remote must also hold when asked through the base
        // class with a plain number: 34 is 32 + 2 and is refused, 33 is 32 + 1 and is accepted.
        const CDBFlags &base = flags;
        QVERIFY(!base.isValid(34u));
        QVERIFY(base.isValid(33u));
    }

    // The expected numbers stand in list order, which is not always ascending: the file list ends
    // with 64, 15, 78, 79.
    void listsByCategory_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("conflicts and errors") << int(CDBLogType::LC_ConflictsAndErrors)
            << QList<int> {20, 24, 46, 47, 48, 49, 56, 57, 60, 61, 62, 63, 65, 66, 71, 75, 76};
        QTest::newRow("invitations and members") << int(CDBLogType::LC_InvitationsAndMembers)
            << logVocabRange(1, 12) + QList<int> {14, 23, 24, 25, 26};
        QTest::newRow("files and versions") << int(CDBLogType::LC_FilesAndVersions)
            << logVocabRange(31, 44) + logVocabRange(46, 58) + QList<int> {64, 15, 78, 79};
        QTest::newRow("comments") << int(CDBLogType::LC_Comments) << QList<int> {27, 28, 29, 30};
        QTest::newRow("published") << int(CDBLogType::LC_PublishedFiles)
                                   << QList<int> {52, 53, 54, 67, 68, 69};
        QTest::newRow("none") << int(CDBLogType::LC_None) << QList<int> {};
        QTest::newRow("locked files") << int(CDBLogType::LC_LockedFiles) << QList<int> {};
        // A list exists for single categories, so a combined value such as LC_All gives an empty
        // list and not the union of its parts.
        QTest::newRow("all") << int(CDBLogType::LC_All) << QList<int> {};
        QTest::newRow("combination") << int(CDBLogType::LC_Comments | CDBLogType::LC_PublishedFiles)
                                     << QList<int> {};
    }

    void listsByCategory()
    {
        QFETCH(int, category);
        QFETCH(QList<int>, expected);
        QCOMPARE(logVocabInts(CDBLogType::logTypesByLogCategory(CDBLogType::LogCategory(category))),
            expected);
    }

    // Comparing addresses makes sure that the lookup returns a reference to the static list itself
    // and not to a copy with equal content.
    void sameListObjectsHandedOut()
    {
        QCOMPARE(&CDBLogType::logTypesByLogCategory(CDBLogType::LC_Comments),
            &CDBLogType::s_CommentLogTypes);
        QCOMPARE(&CDBLogType::logTypesForSearchableDetail(3),
            &CDBLogType::s_LogTypesForSearchableDetail3);
    }

    void otherLists()
    {
        // The gaps matter: 0, 13, 45 and 72 to 74 are not in this list, although 45 and 72 are log
        // types in their own right.
        const QList<int> all = logVocabRange(1, 12) + logVocabRange(14, 44) + logVocabRange(46, 71)
            + logVocabRange(75, 86);
        QCOMPARE(logVocabInts(CDBLogType::s_AllLogTypes), all);
        // This is not the complement of the file category's list: 15 and 39 to 44 stand in both.
        const QList<int> nonFile = logVocabRange(1, 12) + logVocabRange(14, 26) + QList<int> {29, 30}
            + logVocabRange(39, 44) + logVocabRange(59, 63) + logVocabRange(65, 71)
            + QList<int> {75, 76, 77} + logVocabRange(80, 86);
        QCOMPARE(logVocabInts(CDBLogType::s_NonFileLogTypes), nonFile);
        QCOMPARE(logVocabInts(CDBLogType::s_ExcludeLogTypes), QList<int> {45});
        const QList<int> slot1 = QList<int> {16, 17, 21, 22, 26, 27, 28} + logVocabRange(31, 44)
            + logVocabRange(46, 58) + QList<int> {62, 63, 67, 68, 69, 78, 79};
        QCOMPARE(logVocabInts(CDBLogType::logTypesForSearchableDetail(1)), slot1);
        const QList<int> slot2 = logVocabRange(6, 10) + QList<int> {12, 14, 27, 28}
            + logVocabRange(31, 44) + logVocabRange(46, 58) + QList<int> {62, 63, 67, 68, 69, 78, 79};
        QCOMPARE(logVocabInts(CDBLogType::logTypesForSearchableDetail(2)), slot2);
        const QList<int> slot3 {16, 17, 27, 29, 32, 33, 40, 41, 67};
        QCOMPARE(logVocabInts(CDBLogType::logTypesForSearchableDetail(3)), slot3);
        const QList<int> slot4 {25, 32, 33, 40, 41};
        QCOMPARE(logVocabInts(CDBLogType::logTypesForSearchableDetail(4)), slot4);
        // Slots run from 1 to 4; a number outside that range gives an empty list.
        QVERIFY(CDBLogType::logTypesForSearchableDetail(0).isEmpty());
        QVERIFY(CDBLogType::logTypesForSearchableDetail(5).isEmpty());
    }

    // Expected values are sums of category bits: 1 conflicts and errors, 2 invitations and
    // members, 4 files and versions, 8 comments, 16 published files. A failed invitation is 1 + 2
    // = 3, a name conflict 1 + 4 = 5 and a published version 4 + 16 = 20.
    void categoriesByType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("expected");
        QTest::newRow("user invited") << 1 << 2;
        QTest::newRow("invitation failed") << 24 << 3;
        QTest::newRow("space max versions") << 15 << 4;
        // In the category here, but in no category list.
        QTest::newRow("folder changed") << 45 << 4;
        QTest::newRow("name conflict") << 46 << 5;
        QTest::newRow("server access failed") << 20 << 1;
        QTest::newRow("comment created") << 27 << 8;
        QTest::newRow("version published") << 52 << 20;
        QTest::newRow("inbox created") << 67 << 16;
        // In the conflict list, but without a category here.
        QTest::newRow("activity export failed") << 75 << 0;
        QTest::newRow("read confirmation export failed") << 76 << 0;
        // In the file list, but without a category here.
        QTest::newRow("document date") << 78 << 0;
        QTest::newRow("delete blocker") << 79 << 0;
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("space meta changed") << 16 << 0;
        QTest::newRow("e-mail sent") << 59 << 0;
        QTest::newRow("web access") << 70 << 0;
        QTest::newRow("read confirmations enabled") << 72 << 0;
        QTest::newRow("default join mode") << 86 << 0;
    }

    void categoriesByType()
    {
        QFETCH(int, type);
        QFETCH(int, expected);
        QCOMPARE(int(CDBLogType::logCategoriesByLogType(CDBLogType::LogType(type))), expected);
    }

    // The category lists and the per-type categories are two separate mappings that disagree in
    // both directions, so neither can be derived from the other.
    void categoryListsDifferFromCategories()
    {
        QVERIFY(!CDBLogType::s_FileAndVersionLogTypes.contains(CDBLogType::LT_FolderChanged));
        QVERIFY(CDBLogType::s_ConflictAndErrorLogTypes.contains(CDBLogType::LT_ActivityAutoExportFailed));
    }

    // Rebuilds the slots of a type from the four slot lists and expects the reverse lookup to
    // agree. Type 31 is in lists 1 and 2 and gives {1, 2}; type 25 is in list 4 alone and gives
    // {4}.
    void searchableSlotsAreTheTranspose()
    {
        // 86 is the highest log type, so a new type needs a higher bound here. Numbers without a
        // type, such as 13, are covered too and give an empty set.
        for (int type = 0; type <= 86; ++type) {
            QSet<CDBLogDetailType::LogDetailType> expected;
            for (int slot = 1; slot <= 4; ++slot) {
                if (CDBLogType::logTypesForSearchableDetail(slot).contains(CDBLogType::LogType(type)))
                    expected.insert(CDBLogDetailType::LogDetailType(slot));
            }
            QCOMPARE(CDBLogType::getSearchableLogDetailTypes(CDBLogType::LogType(type)), expected);
        }
        QCOMPARE(CDBLogType::getSearchableLogDetailTypes(CDBLogType::LT_FileRenamed).size(), 4);
        QVERIFY(CDBLogType::getSearchableLogDetailTypes(CDBLogType::LT_UserJoined).isEmpty());
    }

    // An empty key stands for a number that has no enumerator, which guards the gaps and the end
    // of each range.
    void keysThroughMetaObject_data()
    {
        QTest::addColumn<QString>("enumeration");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("key");
        QTest::newRow("type 0") << "LogType" << 0 << "LT_None";
        QTest::newRow("type 12") << "LogType" << 12 << "LT_UserProfileInitialsChanged";
        QTest::newRow("type 13 unused") << "LogType" << 13 << QString();
        QTest::newRow("type 14") << "LogType" << 14 << "LT_UserRegEmailChanged";
        QTest::newRow("type 45") << "LogType" << 45 << "LT_FolderChanged";
        QTest::newRow("type 86") << "LogType" << 86 << "LT_DefaultJoinModeChanged";
        QTest::newRow("type 87") << "LogType" << 87 << QString();
        QTest::newRow("meta 18") << "LogMetaType" << 18 << "LMT_NotificationMessageType";
        QTest::newRow("meta 19") << "LogMetaType" << 19 << QString();
        QTest::newRow("meta 22") << "LogMetaType" << 22 << QString();
        QTest::newRow("meta 23") << "LogMetaType" << 23 << "LMT_TotalUnconfirmedCacheReservationSize";
        QTest::newRow("meta 58") << "LogMetaType" << 58 << "LMT_NewDefaultJoinMode";
        // The first registered key of a shared value is the generic name.
        QTest::newRow("slot 1") << "LogDetailType" << 1 << "LDT_1";
        QTest::newRow("slot 4") << "LogDetailType" << 4 << "LDT_4";
        QTest::newRow("flag 32") << "LogFlag" << 32 << "LF_Remote";
        QTest::newRow("flag 8") << "LogFlag" << 8 << "LF_ImmediateNotificationEmailSent";
    }

    void keysThroughMetaObject()
    {
        QFETCH(QString, enumeration);
        QFETCH(int, value);
        QFETCH(QString, key);
        QMetaEnum metaEnum;
        if (enumeration == "LogType")
            metaEnum = QMetaEnum::fromType<CDBLogType::LogType>();
        else if (enumeration == "LogMetaType")
            metaEnum = QMetaEnum::fromType<CDBLogMetaType::LogMetaType>();
        else if (enumeration == "LogDetailType")
            metaEnum = QMetaEnum::fromType<CDBLogDetailType::LogDetailType>();
        else
            metaEnum = QMetaEnum::fromType<CDBLogFlags::LogFlag>();
        // valueToKey() returns a null pointer for an unknown number, and fromLatin1() makes a null
        // string of it, which equals the empty key of the data row.
        QCOMPARE(QString::fromLatin1(metaEnum.valueToKey(value)), key);
        // The way back is checked for known keys, since an empty key has no value to find.
        if (!key.isEmpty())
            QCOMPARE(metaEnum.keyToValue(key.toLatin1().constData()), value);
    }

    void enumerationSizes()
    {
        // The values 0 to 86 would be 87 keys; 13 is unused, which leaves 86.
        QCOMPARE(QMetaEnum::fromType<CDBLogType::LogType>().keyCount(), 86);
        QCOMPARE(QMetaEnum::fromType<CDBLogMetaType::LogMetaType>().keyCount(), 55);
        const QMetaEnum details = QMetaEnum::fromType<CDBLogDetailType::LogDetailType>();
        // Far more keys than the values 0 to 4, because many names share one slot number.
        QCOMPARE(details.keyCount(), 28);
        // Aliases keep their registered order.
        QCOMPARE(QString::fromLatin1(details.key(5)), QStringLiteral("LDT_Path"));
        // key() takes a position and not a value, so 27 is the last of the 28 keys.
        QCOMPARE(QString::fromLatin1(details.key(27)), QStringLiteral("LDT_TemporaryErrorSolution"));
        QCOMPARE(details.keyToValue("LDT_ServerURL"), 4);
        QVERIFY(QMetaEnum::fromType<CDBLogType::LogCategories>().isFlag());
        QCOMPARE(QMetaEnum::fromType<CDBLogType::LogCategories>().keyToValue("LC_All"), 63);
    }

    // The three category columns are bit masks for the channels. In the last row type 24 has
    // categories 3: 3 & 1 and 3 & 2 are not zero, so the notification and the immediate e-mail are
    // flagged, while 3 & 4 is 0 and leaves out the daily one.
    void notificationFlagsFollowTheManager_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("notificationCategories");
        QTest::addColumn<int>("immediateCategories");
        QTest::addColumn<int>("dailyCategories");
        QTest::addColumn<bool>("spaceEnabled");
        QTest::newRow("all enabled") << 31 << 63 << 63 << 63 << true;
        // Type 59 has no category, so even masks with all bits set give no flag.
        QTest::newRow("type without category") << 59 << 63 << 63 << 63 << true;
        QTest::newRow("only comments by e-mail") << 27 << 63 << 8 << 4 << true;
        // 59 is 63 without 4, the bit for files and versions.
        QTest::newRow("files off for the notification") << 31 << 59 << 63 << 4 << true;
        QTest::newRow("Space disabled") << 31 << 63 << 63 << 63 << false;
        QTest::newRow("two categories, one enabled") << 24 << 1 << 2 << 4 << true;
    }

    void notificationFlagsFollowTheManager()
    {
        QFETCH(int, type);
        QFETCH(int, notificationCategories);
        QFETCH(int, immediateCategories);
        QFETCH(int, dailyCategories);
        QFETCH(bool, spaceEnabled);
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("seven");
        // An archived Space takes part in no notification.
        options.phase = spaceEnabled ? CSpace::P_ACTIVE : CSpace::P_ARCHIVED;
        const QSharedPointer<CSpace> space = fixture.addSpace(options);
        QVERIFY(space);
        const unsigned int spaceID = space->getSpaceID();
        // The masks have to be stored before the manager and notificationFlags() are asked,
        // because both answers depend on them.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NOTIFICATION_TYPES, notificationCategories));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, immediateCategories));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, dailyCategories));
        const auto logType = CDBLogType::LogType(type);

        // The flags are the channels the manager does not ignore.
        CNotificationManager *manager = CNotificationManager::instance();
        LogFlags expected;
        if (!manager->ignoreNotification(spaceID, logType))
            expected |= CDBLogFlags::LF_NotificationShown;
        if (!manager->ignoreImmediateEmailNotification(spaceID, logType))
            expected |= CDBLogFlags::LF_ImmediateNotificationEmailSent;
        if (!manager->ignoreDailyEmailNotification(spaceID, logType))
            expected |= CDBLogFlags::LF_DailyNotificationEmailSent;
        QCOMPARE(CDBLogFlags::notificationFlags(spaceID, logType), expected);

        // The rule itself: categories meet and the Space is enabled.
        const CDBLogType::LogCategories categories = CDBLogType::logCategoriesByLogType(logType);
        // Comparing with the manager alone would miss a mistake that both sides share, so the
        // expected flags are also held against the bare rule.
        QCOMPARE(expected.testFlag(CDBLogFlags::LF_NotificationShown),
            spaceEnabled && bool(categories & notificationCategories));
        QCOMPARE(expected.testFlag(CDBLogFlags::LF_ImmediateNotificationEmailSent),
            spaceEnabled && bool(categories & immediateCategories));
        QCOMPARE(expected.testFlag(CDBLogFlags::LF_DailyNotificationEmailSent),
            spaceEnabled && bool(categories & dailyCategories));

        // Through the Space object the same answer; a null Space is enabled.
        QCOMPARE(CDBLogFlags::notificationFlags(space.data(), logType), expected);
        // Computed from the masks without spaceEnabled, so in the row with the disabled Space it
        // differs from expected: the archived Space gets no flag, while a null Space gets all
        // three.
        LogFlags expectedNull;
        if (categories & notificationCategories)
            expectedNull |= CDBLogFlags::LF_NotificationShown;
        if (categories & immediateCategories)
            expectedNull |= CDBLogFlags::LF_ImmediateNotificationEmailSent;
        if (categories & dailyCategories)
            expectedNull |= CDBLogFlags::LF_DailyNotificationEmailSent;
        QCOMPARE(CDBLogFlags::notificationFlags(static_cast<CSpace *>(nullptr), logType), expectedNull);
        // Space 0 is never disabled.
        QCOMPARE(CDBLogFlags::notificationFlags(0u, logType), expectedNull);
    }
};

// The test class is declared in this .cpp file, so its generated meta-object code has to be
// included at the end.
KM_TEST_MAIN(TestLogVocab)
#include "tst_logvocab.moc"
