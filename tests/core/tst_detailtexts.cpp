/*
 * Checks the pair of texts that detailMessage() builds for an activity log entry: a main message
 * and an optional second line. A table keyed by numeric entry type supplies details, metas, count
 * and member name, and one test body replays each row and compares both texts. The same body then
 * inspects the translation lookups made during the call, so wording and translation context are
 * verified together. Smaller tests cover the assertion for type 0, the way the other person's name
 * is resolved, and place holders inside arguments. Dates, sizes and durations in the expected
 * texts are formatted at run time, because local time and similar settings differ between
 * machines.
 */
#include <QtTest>

#include <memory>

#include <QLocale>

#include "core/ActivityTexts.h"
#include "db/DBLogType.h"
#include "misc/DateTimeHelper.h"
#include "fs/StringHelper.h"
#include "support/ActivityTextTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using Meta = CDBLogMetaType;

// Keys are the decimal text of the enum value, since QVariantMap is keyed by string. A meta listed
// twice keeps its last value. Leaving a meta out differs from passing 0, and several rows depend
// on that difference.
QVariantMap detailTextsMetas(std::initializer_list<QPair<Meta::LogMetaType, qulonglong>> metas)
{
    QVariantMap map;
    for (const auto &meta : metas)
        map.insert(QString::number(int(meta.first)), meta.second);
    return map;
}

QString detailTextsBytes(qint64 bytes)
{
    return CStringHelper::bytesToTextRepresentation(bytes, 0, 'f', 1, QLatin1Char(' '));
}

// Takes milliseconds, while most duration metas in the rows are given in seconds. A row with a
// maximum age of 3600 therefore expects detailTextsDuration(3600000).
QString detailTextsDuration(qint64 msecs)
{
    return CStringHelper::msecToTextRepresentation(msecs, 0, 'f', 0, QLatin1Char(' '));
}

// For metas that hold whole seconds, as in the rows for types 81 to 84. The instant is read as UTC
// and then shifted to local time, so the resulting text depends on the time zone of the machine
// and can't be written as a literal.
QString detailTextsSeconds(qint64 seconds)
{
    return CDateTimeHelper::dateTimeToGuiString(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toLocalTime());
}

// Millisecond counterpart, needed by the type 71 rows. 1700000000000 here and 1700000000 in
// detailTextsSeconds() are the same instant; mixing up the two helpers gives a date far off.
QString detailTextsMsecs(qint64 msecs)
{
    return CDateTimeHelper::dateTimeToGuiString(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toLocalTime());
}

// The Space texts: translated with the disambiguation "SPACEFOLDER".
const QStringList s_DetailTextsSpaceTexts {"%1 invited %2 to Space.", "%1 joined Space.", "%1 left Space.",
    "%1 removed %2 from Space.", "Space meta name: %1", "Space meta value: %1", "Space deleted on server.",
    "%1 declined invitation to Space %2.", "Space comment deleted.",
    "Space permanently rolled back from server snapshot to %1.", "Restore of Space required.",
    "Space undeleted on server."};

} // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in _data fills the table
// for the slot of the same name without the suffix, which then runs once per row.
class TestDetailTexts : public QObject
{
    Q_OBJECT

private:
    // Lives from initTestCase() to cleanupTestCase(), so all rows share one instance. It is held
    // by pointer because it is created only once the test run has started, not together with the
    // test object.
    std::unique_ptr<CActivityTextEnvironment> m_Environment;

private slots:
    // Qt Test calls this before the first _data slot, so the expected texts formatted in
    // byType_data() are also produced while the environment exists.
    void initTestCase() { m_Environment.reset(new CActivityTextEnvironment); }
    void cleanupTestCase() { m_Environment.reset(); }

    // Each row starts with the type number in its name. The columns declared here, the order of
    // values streamed in the row lambda and the QFETCH names and types in byType() have to change
    // together; a value of the wrong type stops the run with an assertion.
    void byType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("n");
        QTest::addColumn<QStringList>("details");
        QTest::addColumn<QVariantMap>("metas");
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("withSpace");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("sub");

        // Details for file entries hold the folder with its trailing slash, then the name; joined
        // they give the expected path "/a/b.txt".
        const QStringList file {"/a/", "b.txt"};
        const QString path = QStringLiteral("/a/b.txt");
        // The defaults describe the common case: one activity, Space data present, member Ann.
        // Since they are trailing parameters, a row that changes a later one has to spell out
        // those before it, as the type 25 row without Space data does with sub and n.
        auto row = [](const char *name, int type, const QStringList &details, const QVariantMap &metas,
                       const QString &message, const QString &sub = QString(), int n = 1, bool withSpace = true,
                       const QString &member = QStringLiteral("Ann")) {
            QTest::newRow(name) << type << n << details << metas << member << withSpace << message << sub;
        };

        row("0 one", 0, {}, {}, "none");
        // A count above 1 shortens the text to the member name for types 0, 2 and 3. Type 1 keeps
        // its full sentence even with a count of 4.
        row("0 several", 0, {}, {}, "Ann", QString(), 2);
        // User ID 5 becomes Bea through the Space data, whereas address ID 9 in later rows becomes
        // "cid" through the address book.
        row("1 invited", 1, {}, detailTextsMetas({{Meta::LMT_UserID, 5}}), "Ann invited Bea to Space.");
        row("1 invited, several", 1, {}, detailTextsMetas({{Meta::LMT_UserID, 5}}), "Ann invited Bea to Space.",
            QString(), 4);
        row("2 joined", 2, {}, {}, "Ann joined Space.");
        row("2 joined, two", 2, {}, {}, "Ann", QString(), 2);
        row("3 left", 3, {}, {}, "Ann left Space.");
        row("3 left, three", 3, {}, {}, "Ann", QString(), 3);
        row("4 kicked", 4, {}, detailTextsMetas({{Meta::LMT_AddressID, 9}}), "Ann removed cid from Space.");
        row("5 rights", 5, {}, detailTextsMetas({{Meta::LMT_UserID, 5}, {Meta::LMT_NewUserRights, 0x7FF}}),
            "Ann has changed Bea's user rights to Administrator.");
        // For the changed profile values the new text is the second detail. The first is left
        // empty here and must not show up in the message.
        row("6 name", 6, {"", "Anna B"}, {}, "Ann has changed user profile name to Anna B.");
        row("7 email", 7, {"", "ann@example.org"}, {}, "Ann has changed user profile email to ann@example.org.");
        row("8 phone", 8, {"", "+49 1"}, {}, "Ann has changed user profile phone to +49 1.");
        row("9 mobile", 9, {"", "+49 2"}, {}, "Ann has changed user profile mobile to +49 2.");
        row("10 notes", 10, {"", "hi"}, {}, "Ann has changed user profile notes to hi.");
        row("11 picture", 11, {}, {}, "Ann has changed user profile picture.");
        row("12 initials", 12, {"", "AB"}, {}, "Ann has changed user profile initials to AB.");
        row("13 unused", 13, {}, {}, "none");
        row("14 registration email", 14, {"", "new@example.org"}, {},
            "Ann has changed the registration email address to new@example.org.");
        // 4294967295 is the largest unsigned 32-bit value and reads as Unlimited; a smaller number
        // such as 12 is printed as it is. The meta has to survive as an unsigned 64-bit value,
        // since it doesn't fit a signed 32-bit integer.
        row("15 unlimited", 15, {}, detailTextsMetas({{Meta::LMT_NewSpaceMaxVersionsOnServer, 4294967295ull}}),
            "Max. server version count set to Unlimited");
        row("15 count", 15, {}, detailTextsMetas({{Meta::LMT_NewSpaceMaxVersionsOnServer, 12}}),
            "Max. server version count set to 12");
        // The name is the first detail and the value the third, so the empty second one must be
        // skipped.
        row("16 meta", 16, {"color", "", "blue"}, {}, "Space meta name: color", "Space meta value: blue");
        row("17 meta deleted", 17, {"color"}, {}, "color");
        row("18 deleted on server", 18, {}, {}, "Space deleted on server.");
        row("19 access sent", 19, {}, detailTextsMetas({{Meta::LMT_AddressID, 9}}), "cid");
        row("20 access failed", 20, {}, detailTextsMetas({{Meta::LMT_UserID, 5}}), "Bea");
        row("21 access received", 21, {"host"}, {}, "host");
        // With the first detail empty, the text comes from the fourth.
        row("21 access received, D4", 21, {"", "", "", "srv"}, {}, "srv");
        row("22 access deleted", 22, {"srv"}, {}, "srv");
        row("23 invitation sent", 23, {}, detailTextsMetas({{Meta::LMT_AddressID, 9}}), "cid");
        row("24 invitation failed", 24, {}, {}, "");
        row("25 declined", 25, {"", "", "", "Old"}, {}, "Ann declined invitation to Space Docs.");
        // The fourth detail, "Old", is a fallback for the Space name. With Space data the current
        // name Docs wins, as in the row before.
        row("25 declined, no Space data", 25, {"", "", "", "Old"}, {}, "Ann declined invitation to Space Old.",
            QString(), 1, false);
        row("26 invitation received", 26, {"Docs"}, {}, "Docs");
        row("27 comment", 27, {"/a/", "b.txt", "nice"}, {}, path, "nice");
        row("28 comment deleted", 28, file, {}, path);
        row("29 Space comment", 29, {"", "", "hello"}, {}, "hello");
        row("30 Space comment deleted", 30, {}, {}, "Space comment deleted.");
        row("31 file added", 31, file, {}, path);
        // Renames and moves carry four details: old folder, old name, new folder, new name. The
        // old path goes into the message and the new one into the second text.
        row("32 renamed", 32, {"/docs/", "a.txt", "/docs/", "b.txt"}, {}, "Old: /docs/a.txt", "New: /docs/b.txt");
        row("33 moved", 33, {"/a/", "x", "/b/", "x"}, {}, "Old: /a/x", "New: /b/x");
        row("34 trashed", 34, file, {}, path);
        row("35 untrashed", 35, file, {}, path);
        row("36 deleted", 36, file, {}, path);
        // The permissions follow Qt's file permission bits, one hex digit each for owner, user,
        // group and other. 0x6644 thus gives rw for the owner, r for the group and r for others,
        // shown as rw-r--r--.
        row("37 attributes and permissions", 37, file,
            detailTextsMetas({{Meta::LMT_FileAttributes, 0x3}, {Meta::LMT_FilePermissions, 0x6644}}), path,
            "New attributes: HR, New permissions: rw-r--r--");
        // An attribute meta that is present with value 0 is reported as None, while the next row
        // without the meta has no second text at all.
        row("37 no attribute text", 37, file, detailTextsMetas({{Meta::LMT_FileAttributes, 0}}), path,
            "New attributes: None");
        row("37 neither", 37, file, {}, path);
        row("38 current version", 38, file, {}, path);
        row("39 folder added", 39, file, {}, path);
        row("40 folder renamed", 40, {"/a/", "x", "/a/", "y"}, {}, "Old: /a/x", "New: /a/y");
        row("41 folder moved", 41, {"/a/", "x", "/b/", "x"}, {}, "Old: /a/x", "New: /b/x");
        // Types 42 to 58 share one expectation: the path and no second text. The temporary behind
        // qPrintable() lives until the row call ends, and QTest::newRow() copies the name, so no
        // pointer is left dangling.
        for (int type = 42; type <= 58; ++type)
            row(qPrintable(QStringLiteral("%1 path").arg(type)), type, file, {}, path);
        row("59 comment notification", 59, {},
            detailTextsMetas({{Meta::LMT_NotificationMessageType, 1}, {Meta::LMT_AddressID, 9}}),
            "Comment notification to cid.");
        row("59 storage", 59, {}, detailTextsMetas({{Meta::LMT_NotificationMessageType, 2}, {Meta::LMT_AddressID, 9}}),
            "Inform cid to increase storage.");
        row("59 report", 59, {}, detailTextsMetas({{Meta::LMT_NotificationMessageType, 3}, {Meta::LMT_AddressID, 9}}),
            "Activity notification/report to cid.");
        // Kinds 1 to 3 each have a sentence of their own; another kind such as 5 leaves just the
        // name.
        row("59 other kind", 59, {}, detailTextsMetas({{Meta::LMT_NotificationMessageType, 5}, {Meta::LMT_AddressID, 9}}),
            "cid");
        row("60 failed", 60, {}, detailTextsMetas({{Meta::LMT_NotificationMessageType, 1}, {Meta::LMT_UserID, 5}}),
            "Comment notification to Bea.");
        row("61 working dir", 61, {}, detailTextsMetas({{Meta::LMT_TotalUnconfirmedCacheReservationSize, 2048}}),
            "Required: " + detailTextsBytes(2048));
        row("62 running out", 62, {"disk", "/mnt/data"},
            detailTextsMetas({{Meta::LMT_TotalDiskFreeSize, 1024}, {Meta::LMT_TotalDiskSize, 4096}}),
            "Volume: disk (/mnt/data)", "Free/Total: " + detailTextsBytes(1024) + "/" + detailTextsBytes(4096));
        // Missing size metas count as 0 bytes, so the second line is still written.
        row("63 no space", 63, {"disk", "/"}, {}, "Volume: disk (/)",
            "Free/Total: " + detailTextsBytes(0) + "/" + detailTextsBytes(0));
        row("64 never", 64, {}, detailTextsMetas({{Meta::LMT_NewAutomaticTrashCleanupInterval, 0}}),
            "Automatic trash cleanup set to Never");
        // The LL suffix is needed: 30 * 86400000 is 2592000000, which is above the 32-bit signed
        // maximum of 2147483647 and would overflow as int.
        row("64 days", 64, {}, detailTextsMetas({{Meta::LMT_NewAutomaticTrashCleanupInterval, 30}}),
            "Automatic trash cleanup set to " + detailTextsDuration(30LL * 86400000));
        row("65 temporary error", 65, {"cause", "solution"}, {}, "cause", "solution");
        row("66 quota", 66, {}, {}, "Please contact your provider for details.");
        row("67 inbox created", 67, file, {}, path);
        row("68 inbox deleted", 68, file, {}, path);
        row("69 inbox changed", 69, file, {}, path);
        // The values aren't a boolean: 1 means disabled, 2 means enabled, and a missing meta gives
        // the provider default.
        row("70 disabled", 70, {}, detailTextsMetas({{Meta::LMT_NewWebAccess, 1}}), "Web access disabled");
        row("70 enabled", 70, {}, detailTextsMetas({{Meta::LMT_NewWebAccess, 2}}), "Web access enabled");
        row("70 default", 70, {}, {}, "Web access set to 'Provider Default'");
        row("71 required", 71, {}, {}, "Restore of Space required.");
        row("71 one time", 71, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000000ull},
                {Meta::LMT_PointInTimeSnapshotModifyTime, 1700000000000ull}}),
            "Space permanently rolled back from server snapshot to " + detailTextsMsecs(1700000000000LL) + ".");
        // The two times are one hour apart, 3600000 ms, so a range is expected. Equal times, or a
        // missing modify time, give a single time; with no snapshot metas the text asks for a
        // restore instead.
        row("71 two times", 71, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000000ull},
                {Meta::LMT_PointInTimeSnapshotModifyTime, 1700003600000ull}}),
            "Space permanently rolled back from server snapshot to " + detailTextsMsecs(1700000000000LL) + " - "
                + detailTextsMsecs(1700003600000LL) + ".");
        row("71 no modify time", 71, {}, detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000000ull}}),
            "Space permanently rolled back from server snapshot to " + detailTextsMsecs(1700000000000LL) + ".");
        row("72 enabled", 72, {},
            detailTextsMetas({{Meta::LMT_ReadConfirmationNewMaxAge, 3600}, {Meta::LMT_ReadConfirmationNewMode, 1}}),
            "Read confirmations enabled. Expiry set to " + detailTextsDuration(3600000) + ". Mode set to Manual.");
        row("73 disabled", 73, {}, {}, "Read confirmations disabled.");
        // Without a mode meta the text says Automatic; the value 1 in the type 72 row says Manual.
        row("74 changed", 74, {}, detailTextsMetas({{Meta::LMT_ReadConfirmationNewMaxAge, 60}}),
            "Read confirmation settings changed. Expiry set to " + detailTextsDuration(60000)
                + ". Mode set to Automatic.");
        row("75 export", 75, {}, {}, "Automatic export of activities failed.");
        row("76 export", 76, {}, {}, "Automatic export of readconfirmations failed.");
        const QString period = CDateTimeHelper::monthsAsString(
            18, CDateTimeHelper::DateUnits(6), 0, 'f', 1, QLatin1Char(' '));
        row("77 period only", 77, {}, detailTextsMetas({{Meta::LMT_DataRetentionNewPeriod, 18}}),
            "Data retention period set to " + period + ".");
        // A delete guard of 0 adds no sentence, the same as leaving it out. With 1, as in the next
        // row, the sentence about blocked deletion follows the one about the trash.
        row("77 with trash", 77, {},
            detailTextsMetas({{Meta::LMT_DataRetentionNewPeriod, 18}, {Meta::LMT_DataRetentionNewAutoTrash, 1},
                {Meta::LMT_DataRetentionDeleteGuard, 0}}),
            "Data retention period set to " + period + ". Trash files after period.");
        row("77 all three", 77, {},
            detailTextsMetas({{Meta::LMT_DataRetentionNewPeriod, 18}, {Meta::LMT_DataRetentionNewAutoTrash, 1},
                {Meta::LMT_DataRetentionDeleteGuard, 1}}),
            "Data retention period set to " + period
                + ". Trash files after period. Block file deletion during period.");
        // The month name comes from the system locale, so the expected text follows the machine's
        // language.
        const QString march = QLocale::system().monthName(3, QLocale::LongFormat);
        // With neither month nor year the text shows 0. If just one of them is set, it stands
        // alone, without a 0 for the other.
        row("78 nothing set", 78, file, {}, path, "Archive start time set to 0.");
        row("78 year", 78, file, detailTextsMetas({{Meta::LMT_NewFileDocumentYear, 2026}}), path,
            "Archive start time set to 2026.");
        row("78 month", 78, file, detailTextsMetas({{Meta::LMT_NewFileDocumentMonth, 3}}), path,
            "Archive start time set to " + march + ".");
        row("78 both", 78, file,
            detailTextsMetas({{Meta::LMT_NewFileDocumentMonth, 3}, {Meta::LMT_NewFileDocumentYear, 2026}}), path,
            "Archive start time set to " + march + " 2026.");
        row("79 on", 79, file, detailTextsMetas({{Meta::LMT_NewFileDeleteBlocker, 1}}), path, "Delete blocker enabled.");
        row("79 off", 79, file, {}, path, "Delete blocker disabled.");
        // The options type picks the subject: 1 for SoftLocks, 1000 for read confirmations, and
        // other numbers appear as a quoted feature number. The enabled meta has three outcomes: 1
        // is enabled, 0 is disabled, and a missing one gives the "settings changed" wording.
        row("80 soft locks on", 80, {}, detailTextsMetas({{Meta::LMT_MetaOptionsType, 1}, {Meta::LMT_MetaOptionsEnabled, 1}}),
            "SoftLocks enabled.");
        row("80 soft locks off", 80, {}, detailTextsMetas({{Meta::LMT_MetaOptionsType, 1}, {Meta::LMT_MetaOptionsEnabled, 0}}),
            "SoftLocks disabled.");
        row("80 soft locks changed", 80, {}, detailTextsMetas({{Meta::LMT_MetaOptionsType, 1}}),
            "SoftLock settings changed.");
        row("80 read confirmations", 80, {},
            detailTextsMetas({{Meta::LMT_MetaOptionsType, 1000}, {Meta::LMT_MetaOptionsEnabled, 1},
                {Meta::LMT_MetaOptionsMaxAge, 86400}}),
            "Read confirmations enabled. Expiry set to " + detailTextsDuration(86400000) + ".");
        row("80 read confirmations changed", 80, {}, detailTextsMetas({{Meta::LMT_MetaOptionsType, 1000}}),
            "Read confirmation settings changed.");
        // The value 2 has to read as disabled, so treating every nonzero value as enabled would
        // break this row.
        row("80 other feature", 80, {}, detailTextsMetas({{Meta::LMT_MetaOptionsType, 7}, {Meta::LMT_MetaOptionsEnabled, 2}}),
            "Feature '7' disabled.");
        row("80 other feature changed", 80, {},
            detailTextsMetas({{Meta::LMT_MetaOptionsType, 7}, {Meta::LMT_MetaOptionsMaxAge, 60}}),
            "Feature '7' settings changed. Expiry set to " + detailTextsDuration(60000) + ".");
        row("81 one time", 81, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000},
                {Meta::LMT_PointInTimeSnapshotModifyTime, 1700000000}}),
            "Server Snapshot: " + detailTextsSeconds(1700000000) + ".");
        row("81 no modify time", 81, {}, detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000}}),
            "Server Snapshot: " + detailTextsSeconds(1700000000) + ".");
        // These metas hold seconds, unlike those of type 71, and a range is joined with an arrow
        // instead of a dash. The times here lie 90000 seconds, or 25 hours, apart.
        row("83 two times", 83, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotCreateTime, 1700000000},
                {Meta::LMT_PointInTimeSnapshotModifyTime, 1700090000}}),
            "Server Snapshot: " + detailTextsSeconds(1700000000) + " -> " + detailTextsSeconds(1700090000) + ".");
        row("82 changed", 82, {}, {}, "Server Snapshot settings changed.");
        // Frequency and expiry are reported even when snapshots are disabled, frequency first.
        // Both metas are in seconds, so 3600 is expected as the duration of 3600000 ms.
        row("82 disabled with both", 82, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotEnabled, 0}, {Meta::LMT_PointInTimeSnapshotFrequency, 3600},
                {Meta::LMT_PointInTimeSnapshotMaxAge, 86400}}),
            "Server Snapshots disabled. Frequency set to " + detailTextsDuration(3600000) + ". Expiry set to "
                + detailTextsDuration(86400000) + ".");
        row("82 enabled, expiry", 82, {},
            detailTextsMetas({{Meta::LMT_PointInTimeSnapshotEnabled, 1}, {Meta::LMT_PointInTimeSnapshotMaxAge, 60}}),
            "Server Snapshots enabled. Expiry set to " + detailTextsDuration(60000) + ".");
        row("84 blobs", 84, {}, detailTextsMetas({{Meta::LMT_BlobCleanupStartTime, 1700000000}}),
            "Started: " + detailTextsSeconds(1700000000) + ".");
        row("85 undeleted", 85, {}, {}, "Space undeleted on server.");
        row("86 offline", 86, {}, detailTextsMetas({{Meta::LMT_NewDefaultJoinMode, 1}}),
            "Default join mode set to 'Available offline'");
        row("86 not offline", 86, {}, detailTextsMetas({{Meta::LMT_NewDefaultJoinMode, 2}}),
            "Default join mode set to 'Not available offline'");
        row("86 virtual", 86, {}, detailTextsMetas({{Meta::LMT_NewDefaultJoinMode, 3}}),
            "Default join mode set to 'Virtual'");
        row("86 default", 86, {}, {}, "Default join mode set to 'Platform Default'");
        // A number above the types covered so far falls back to "none", like types 0 and 13.
        row("90 above", 90, {}, {}, "none");
    }

    // Builds a log entry from the row, calls detailMessage() once and compares both texts. A
    // failed QCOMPARE returns from the slot, so the translation checks run only when the texts
    // match.
    void byType()
    {
        QFETCH(int, type);
        QFETCH(int, n);
        QFETCH(QStringList, details);
        QFETCH(QVariantMap, metas);
        QFETCH(QString, member);
        QFETCH(bool, withSpace);
        QFETCH(QString, message);
        QFETCH(QString, sub);

        const QMap<unsigned int, CUserAddress> book = ActivityTextTestUtil::addressBook();
        const SpaceData space = ActivityTextTestUtil::spaceData();
        const CDBLog entry = ActivityTextTestUtil::entry(type, details, metas);
        // Has to exist before detailMessage() is called in order to record its lookups. A new one
        // per row keeps the calls of different rows apart.
        CRecordingTranslator translator;
        const QPair<QString, QString> texts = detailMessage(&book, withSpace ? &space : nullptr, entry, n, member);
        QCOMPARE(texts.first, message);
        QCOMPARE(texts.second, sub);

        // Every activity text in its context, never counted; the Space texts
        // with their disambiguation.
        for (const CRecordingTranslator::Call &call : translator.activityCalls()) {
            // Qt passes -1 when a text is translated without a count. The row's n, for example 4,
            // must therefore choose between wordings without reaching the translator as a plural
            // count.
            QCOMPARE(call.n, -1);
            // The lookup compares the untranslated source text exactly, place holders included. A
            // new or reworded Space text also has to be entered in s_DetailTextsSpaceTexts, or it
            // is expected to have no disambiguation. A null and an empty QString compare equal, so
            // either passes for the other texts.
            const QString expected = s_DetailTextsSpaceTexts.contains(call.source) ? QStringLiteral("SPACEFOLDER")
                                                                                   : QString();
            QVERIFY2(call.disambiguation == expected, qPrintable(call.source));
        }
    }

    // A count of 3 for type 0 still yields the member name, but has to trigger exactly one
    // assertion, whose condition text is "false". Neither address book nor Space data is needed
    // for this.
    void shortFormOfTypeZeroIsReported()
    {
        CLogCapture capture;
        const CDBLog entry = ActivityTextTestUtil::entry(0);
        QCOMPARE(detailMessage(nullptr, nullptr, entry, 3, QStringLiteral("Ann")),
            qMakePair(QStringLiteral("Ann"), QString()));
        QCOMPARE(capture.assertConditions(), QStringList{"false"});
    }

    // Covers the order in which the other person is looked up: a nonzero user ID with Space data
    // first, the address ID otherwise.
    void otherMember_data()
    {
        QTest::addColumn<QVariantMap>("metas");
        QTest::addColumn<bool>("withSpace");
        QTest::addColumn<QString>("name");
        QTest::newRow("user ID with Space data") << detailTextsMetas({{Meta::LMT_UserID, 5}, {Meta::LMT_AddressID, 9}})
                                                 << true << "Bea";
        QTest::newRow("user ID without Space data") << detailTextsMetas({{Meta::LMT_UserID, 5}, {Meta::LMT_AddressID, 9}})
                                                    << false << "cid";
        QTest::newRow("user ID 0") << detailTextsMetas({{Meta::LMT_UserID, 0}, {Meta::LMT_AddressID, 9}}) << true
                                   << "cid";
        // Once the user ID is used, a failed lookup gives an empty name. User 6 is unknown, and
        // the address ID 9 that is also present must not step in with "cid".
        QTest::newRow("unknown user") << detailTextsMetas({{Meta::LMT_UserID, 6}, {Meta::LMT_AddressID, 9}}) << true
                                      << "";
        QTest::newRow("unknown address") << detailTextsMetas({{Meta::LMT_AddressID, 10}}) << true << "";
        QTest::newRow("neither meta") << QVariantMap() << true << "";
    }

    // The entry type was chosen for a message that consists of just the resolved name, so the name
    // column can be compared directly with the first text.
    void otherMember()
    {
        QFETCH(QVariantMap, metas);
        QFETCH(bool, withSpace);
        QFETCH(QString, name);
        const QMap<unsigned int, CUserAddress> book = ActivityTextTestUtil::addressBook();
        const SpaceData space = ActivityTextTestUtil::spaceData();
        const CDBLog entry = ActivityTextTestUtil::entry(CDBLogType::LT_InvitationSent, {}, metas);
        QCOMPARE(detailMessage(&book, withSpace ? &space : nullptr, entry, 1, QStringLiteral("Ann")).first, name);
        // Without an address book the fallback is empty.
        if (!withSpace)
            QCOMPARE(detailMessage(nullptr, nullptr, entry, 1, QStringLiteral("Ann")).first, QString());
    }

    void argumentsAreNotSubstitutedTwice()
    {
        // A member name that looks like a place holder stays as it is.
        const SpaceData space = ActivityTextTestUtil::spaceData();
        const CDBLog entry = ActivityTextTestUtil::entry(CDBLogType::LT_UserInvited, {},
            detailTextsMetas({{Meta::LMT_UserID, 5}}));
        // Replacing the place holders one after another would fail here: "%1 invited %2 to Space."
        // would first become "%2 invited %2 to Space." and then "Bea invited Bea to Space." Both
        // arguments have to be filled in a single step.
        QCOMPARE(detailMessage(nullptr, &space, entry, 1, QStringLiteral("%2")).first,
            QStringLiteral("%2 invited Bea to Space."));
    }
};

// The moc include below has to stay, because a class with Q_OBJECT defined in a .cpp file needs
// its generated meta-object code compiled into the same file.
KM_TEST_MAIN(TestDetailTexts)
#include "tst_detailtexts.moc"
