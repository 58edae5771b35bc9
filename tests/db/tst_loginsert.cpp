/*
 * Checks how log entries are written and changed. CDBLog::insert() stores an entry together with
 * its detail texts and metas, reuses texts already known in the Space, takes the notification bits
 * from the notification manager and reports the changed day to CActivities. Other tests call the
 * CDBAPI statements directly for single rows, flag updates, synchronization and deletion. Settings
 * and CActivities are shared by the whole process, so init() brings them to a known state and
 * cleanup() removes the settings again. Results are mostly read as raw columns, independent of the
 * classes under test.
 */
#include <QtTest>

#include "core/Activities.h"
#include "core/NotificationManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using LogFlags = QFlags<CDBLogFlags::LogFlag>;

// In the table this becomes Julian day 2461101 and 36000000 milliseconds, the numbers the tests
// compare with.
const QDateTime logInsertTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);

// A valid entry without an ID, as insert() demands. User, device and address have different
// numbers, so that mixed-up columns would be seen. The default type has a notification category,
// unlike the one used for the ignored entry in notificationBitsFromTheManager().
CDBLog logInsertEntry(unsigned int spaceID, CDBLogType::LogType type = CDBLogType::LT_FileAdded)
{
    CDBLog entry;
    entry.setSpaceID(spaceID);
    entry.setUserID(2);
    entry.setDeviceID(3);
    entry.setAddressID(4);
    entry.setType(type);
    entry.setTimestamp(logInsertTime);
    return entry;
}

// The column name is placed into the statement text, because SQL can bind values but not
// identifiers.
QVariant logInsertColumn(unsigned int logID, const QString &column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_log WHERE ID = %2").arg(column).arg(logID));
}

// SQLite's changes() counts the rows of the latest INSERT, UPDATE or DELETE on the connection.
// SELECTs in between don't alter it, but another write does, so call this before the next one.
int logInsertChanges()
{
    return sqlScalar(QStringLiteral("SELECT changes()")).toInt();
}

// The same kinds for desktop notifications, immediate and daily e-mails.
void logInsertSetAllKinds(int kinds)
{
    // A failing QVERIFY returns from this helper and not from the test that called it. The test is
    // marked as failed but runs on.
    for (const CSetting::ID id : {CSetting::NOTIFICATION_TYPES, CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES,
             CSetting::DAILY_EMAIL_NOTIFICATION_TYPES})
        QVERIFY(CKernel::sSettings()->setSetting(id, kinds));
}

// Removes the stored values instead of setting them to None, so the next test doesn't inherit a
// choice made here.
void logInsertRemoveKinds()
{
    for (const CSetting::ID id : {CSetting::NOTIFICATION_TYPES, CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES,
             CSetting::DAILY_EMAIL_NOTIFICATION_TYPES})
        CKernel::sSettings()->removeSetting(id);
}

} // namespace

class TestLogInsert : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CSpaceFixture> m_Fixture;
    unsigned int m_Space = 0;

    // A Space of the space manager (the notification rules read its phase).
    unsigned int addLogInsertSpace(const QString &name, CSpace::Phase phase = CSpace::P_ACTIVE)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // Returns 0 if the Space could not be created, which callers check with QVERIFY.
        return space ? space->getSpaceID() : 0u;
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = addLogInsertSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        // With all kinds switched on, the manager sets no notification bit for an ordinary entry,
        // so bits seen later come from the case being tested.
        logInsertSetAllKinds(CNotificationManager::All);
        // Taking the ranges also empties them. Without this, changes recorded earlier could mix
        // with those that activitiesLearnTheUtcDay() expects.
        CActivities::instance()->takeChangedActivityRanges();
    }

    void cleanup()
    {
        logInsertRemoveKinds();
        m_Fixture.reset();
    }

    void oneTextInTwoSlotsGivesOneRow()
    {
        CDBLog entry = logInsertEntry(m_Space);
        entry.setDetailString(0, QStringLiteral("/Reports/q1.pdf"));
        entry.setDetailString(1, QStringLiteral("/Reports/q1.pdf"));
        QVERIFY(entry.insert());
        // Both slots hold the same text, so one detail row is enough and both columns point to it.
        // Unused slots are stored as 0.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 1);
        const unsigned int detail
            = sqlScalar(QStringLiteral("SELECT ID FROM tbl_logdetail")).toUInt();
        QVERIFY(entry.getID() != 0);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("DetailID1")).toUInt(), detail);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("DetailID2")).toUInt(), detail);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("DetailID3")).toUInt(), 0u);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("DetailID4")).toUInt(), 0u);
        // After a successful insert the object carries the IDs of the rows, so it can be used
        // further without loading it again.
        QCOMPARE(entry.getDetail(0).getID(), detail);
        QCOMPARE(entry.getDetail(1).getID(), detail);
        QCOMPARE(entry.getDetail(2).getID(), 0u);
        bool loaded = false;
        // Called for its out parameter alone: the details must count as loaded after the insert.
        entry.hasDetails(&loaded);
        QVERIFY(loaded);
        // The stored row reads back equal in its fields.
        bool ok = false;
        const CDBLog stored = CDBLog::getEntryByID(entry.getID(), true, &ok);
        QVERIFY(ok);
        QCOMPARE(stored.getTimestamp(), logInsertTime);
        QCOMPARE(stored.getDetail(1).getDetail(), QStringLiteral("/Reports/q1.pdf"));
        QCOMPARE(stored.getUserID(), 2u);
        QCOMPARE(stored.getAddressID(), 4u);
        // The Julian day of 1 March 2026, and 10 hours as milliseconds: 10 * 3600 * 1000.
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("Date")).toLongLong(), 2461101ll);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("Time")).toUInt(), 36000000u);
    }

    void textsAreSharedPerSpace()
    {
        CDBLog first = logInsertEntry(m_Space);
        first.setDetailString(0, QStringLiteral("a.txt"));
        QVERIFY(first.insert());
        CDBLog second = logInsertEntry(m_Space);
        // Another slot than in the first entry; the slot plays no part in finding a known text.
        second.setDetailString(2, QStringLiteral("a.txt"));
        second.setDetailString(3, QStringLiteral("b.txt"));
        QVERIFY(second.insert());
        // a.txt is shared and b.txt is new, which makes 2 rows for three uses.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 2);
        QCOMPARE(second.getDetail(2).getID(), first.getDetail(0).getID());
        const unsigned int other = addLogInsertSpace(QStringLiteral("Other"));
        QVERIFY(other);
        CDBLog third = logInsertEntry(other);
        third.setDetailString(0, QStringLiteral("a.txt"));
        QVERIFY(third.insert());
        // The other Space gets its own row for a.txt, the third. Detail rows are never shared
        // across Spaces.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 3);
        QVERIFY(third.getDetail(0).getID() != first.getDetail(0).getID());
        QCOMPARE(third.getDetail(0).getSpaceID(), other);
    }

    void sameHashOtherTextIsNotReused()
    {
        const QString text = QStringLiteral("mine");
        unsigned int foreign = 0;
        // Forces a hash collision: the row has the hash of one text but holds another. If the
        // lookup trusted the hash alone, the entry below would show "theirs" in place of "mine".
        QVERIFY(CDBAPI().insertLogDetail(m_Space, QStringLiteral("theirs"), CDBLogDetail::hashOf(text), foreign));
        CDBLog entry = logInsertEntry(m_Space);
        entry.setDetailString(0, text);
        QVERIFY(entry.insert());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 2);
        QVERIFY(entry.getDetail(0).getID() != foreign);
        // Case matters too: the column compares without case, the insertion not.
        CDBLog upper = logInsertEntry(m_Space);
        upper.setDetailString(0, QStringLiteral("MINE"));
        QVERIFY(upper.insert());
        // Three rows: theirs, mine and MINE.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 3);
    }

    void notificationBitsFromTheManager()
    {
        // A type without a category is ignored on every channel.
        CDBLog ignored = logInsertEntry(m_Space, CDBLogType::LT_EmailNotificationSent);
        QVERIFY(ignored.insert());
        // The three bits stand for the desktop, the immediate e-mail and the daily e-mail. Set on
        // insertion, they mark the entry as done for that channel, so nothing is sent for it
        // later.
        QCOMPARE(logInsertColumn(ignored.getID(), QStringLiteral("Flags")).toUInt(), 4u | 8u | 16u);

        logInsertSetAllKinds(CNotificationManager::None);
        CDBLog allOff = logInsertEntry(m_Space);
        QVERIFY(allOff.insert());
        QCOMPARE(logInsertColumn(allOff.getID(), QStringLiteral("Flags")).toUInt(), 4u | 8u | 16u);

        logInsertSetAllKinds(CNotificationManager::All);
        CDBLog extra = logInsertEntry(m_Space);
        // The manager adds nothing here because all kinds are on. What remains is the flags passed
        // by the caller, 8 and 1.
        QVERIFY(extra.insert(CDBLogFlags::LF_ImmediateNotificationEmailSent | CDBLogFlags::LF_Synchronized));
        QCOMPARE(logInsertColumn(extra.getID(), QStringLiteral("Flags")).toUInt(), 8u | 1u);

        // An archived Space takes part in no notification.
        const unsigned int archived = addLogInsertSpace(QStringLiteral("Old"), CSpace::P_ARCHIVED);
        QVERIFY(archived);
        CDBLog disabled = logInsertEntry(archived);
        QVERIFY(disabled.insert());
        QCOMPARE(logInsertColumn(disabled.getID(), QStringLiteral("Flags")).toUInt(), 4u | 8u | 16u);
    }

    void flagsInMemoryStayAsTheyWere()
    {
        CDBLog entry = logInsertEntry(m_Space);
        // These are bits 4 and 32. The row keeps only 32: the notification bits are decided by the
        // manager at insertion, whatever the object holds, while the remote flag is taken from the
        // object.
        entry.setFlags(CDBLogFlags::LF_NotificationShown | CDBLogFlags::LF_Remote);
        entry.setRemoteID(77);
        QVERIFY(entry.insert());
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("Flags")).toUInt(), 32u);
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("RemoteID")).toULongLong(), 77ull);
        // The object isn't brought in line with the row, so its flags can differ from the stored
        // ones after an insert.
        QCOMPARE(entry.getFlags(), LogFlags(CDBLogFlags::LF_NotificationShown | CDBLogFlags::LF_Remote));
    }

    void refusedEntriesRunNothing()
    {
        CDBStatementRecorder recorder;
        CLogCapture capture;
        CDBLog withID = logInsertEntry(m_Space);
        // An entry with an ID counts as stored already, and inserting it again is refused.
        withID.setID(9);
        QVERIFY(!withID.insert());
        CDBLog none = logInsertEntry(m_Space, CDBLogType::LT_None);
        QVERIFY(!none.insert());
        // Both refusals come before the first statement. This has to be checked ahead of the count
        // below, which runs a statement itself.
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("!getID()"), QStringLiteral("isValid(false)")}));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void metasTakeTheNewLogID()
    {
        CDBLog entry = logInsertEntry(m_Space);
        // The metas are added while the entry has no ID, so insert() has to hand them the new log
        // ID. Two metas of one type are allowed and become two rows.
        entry.addMeta(CDBLogMetaType::LMT_FileID, 10);
        entry.addMeta(CDBLogMetaType::LMT_FileID, 11);
        entry.addMeta(CDBLogMetaType::LMT_VersionID, 12);
        QVERIFY(entry.insert());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"),
                     QStringLiteral("LogID = %1 AND SpaceID = %2").arg(entry.getID()).arg(m_Space)),
            3);
        bool loaded = false;
        QVERIFY(entry.hasMetas(&loaded));
        QVERIFY(loaded);
        for (const CDBLogMeta &meta : entry.getMetas()) {
            QCOMPARE(meta.getLogID(), entry.getID());
            QVERIFY(meta.getID() != 0);
            // Loading by ID and comparing proves that the object in memory matches its row.
            QCOMPARE(CDBLogMeta::getEntryByID(meta.getID()), meta);
        }
    }

    void activitiesLearnTheUtcDay()
    {
        // 23:30 at UTC-1 is 00:30 of the next day in UTC; the row keeps the
        // date as held.
        CDBLog entry = logInsertEntry(m_Space);
        entry.setTimestamp(QDateTime(QDate(2026, 3, 1), QTime(23, 30), Qt::OffsetFromUTC, -3600));
        QVERIFY(entry.insert());
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("Date")).toLongLong(), 2461101ll);
        // 23 hours and 30 minutes are 84600 seconds. Date and time stay those of the entry's own
        // offset, not of UTC.
        QCOMPARE(logInsertColumn(entry.getID(), QStringLiteral("Time")).toUInt(), 84600000u);
        const QPair<JulianDayRange, QSet<unsigned int>> changes
            = CActivities::instance()->takeChangedActivityRanges();
        // The day reported is one later than the day in the row, 2461102 against 2461101. Code
        // that compares the two has to allow for this.
        QCOMPARE(changes.first, JulianDayRange(2461102, 2461102));
        QCOMPARE(changes.second, QSet<unsigned int>{m_Space});
    }

    void singleRowInsertsAndRefusals()
    {
        CDBAPI api;
        CLogCapture capture;
        // Not 0, so that the reset of the out parameter on a refused call can be seen.
        unsigned int id = 5;
        QVERIFY(!api.insertLogDetail(m_Space, QString(), 7, id));
        QCOMPARE(id, 0u);
        // A hash of 0 is refused like an empty text, and neither call leaves a row.
        QVERIFY(!api.insertLogDetail(m_Space, QStringLiteral("x"), 0, id));
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("!detail.isEmpty()"), QStringLiteral("detailHash")}));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 0);

        CDBLogDetail detail;
        detail.setSpaceID(m_Space);
        detail.setDetail(QStringLiteral("x"));
        QVERIFY(detail.insert());
        QVERIFY(detail.getID() != 0);
        QCOMPARE(CDBLogDetail::getEntryByID(detail.getID()), detail);

        // A snapshot restores rows without a remote ID.
        unsigned int logID = 0;
        // Writes the row as given, with no detail lookup. The 0 after the time is the remote ID,
        // and the detail IDs follow it.
        QVERIFY(api.insertLog(m_Space, 1, 2, 3, CDBLogType::LT_FileMoved, CDBLogFlags::LF_Synchronized,
            2461101, 5, 0, detail.getID(), 0, 0, 0, logID));
        QCOMPARE(logInsertColumn(logID, QStringLiteral("RemoteID")).toULongLong(), 0ull);
        QCOMPARE(logInsertColumn(logID, QStringLiteral("Type")).toInt(), 33);

        // A value above the 32-bit range, which would be lost if the column or its binding were
        // narrower than 64 bits.
        CDBLogMeta meta(m_Space, logID, CDBLogMetaType::LMT_UserID, qulonglong(1) << 40);
        QVERIFY(meta.insert());
        QCOMPARE(CDBLogMeta::getEntryByID(meta.getID()).getValue(), qulonglong(1) << 40);
        // Drops the conditions of the first two refusals, so the list below holds just the next
        // two.
        capture.clear();
        QVERIFY(!meta.insert());
        // A meta without a log ID belongs to no entry and is invalid.
        QVERIFY(!CDBLogMeta(m_Space, 0, CDBLogMetaType::LMT_UserID, 1).insert());
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("!getID()"), QStringLiteral("isValid(false)")}));
    }

    void synchronizedMarksEntryAndChildren()
    {
        const unsigned int parent = m_Fixture->db().addLog(m_Space);
        // The child already has flag 4, which must survive: 4 and the new bit 1 make 5. The entry
        // without a parent is there to show that unrelated rows keep their flags.
        const unsigned int child = m_Fixture->db().addLog(m_Space, {{"ParentLogID", parent}, {"Flags", 4u}});
        const unsigned int other = m_Fixture->db().addLog(m_Space);
        QVERIFY(CDBAPI().updateLogSynchronized(parent, 2461200, 7));
        QCOMPARE(logInsertColumn(parent, QStringLiteral("Flags")).toUInt(), 1u);
        QCOMPARE(logInsertColumn(child, QStringLiteral("Flags")).toUInt(), 5u);
        // The child takes over the date and time given for the parent.
        QCOMPARE(logInsertColumn(child, QStringLiteral("Date")).toLongLong(), 2461200ll);
        QCOMPARE(logInsertColumn(child, QStringLiteral("Time")).toUInt(), 7u);
        QCOMPARE(logInsertColumn(other, QStringLiteral("Flags")).toUInt(), 0u);

        CLogCapture capture;
        // An unknown ID is not a failure to the caller. The call returns true and only the log
        // tells that no row was touched.
        QVERIFY(CDBAPI().updateLogSynchronized(9999, 2461200, 7));
        QVERIFY(capture.contains(QStringLiteral("expected: 1+ retrieved: 0")));
    }

    void flagsByIDsTouchOnlyChangingRows()
    {
        const unsigned int a = m_Fixture->db().addLog(m_Space, {{"Flags", 4u}});
        const unsigned int b = m_Fixture->db().addLog(m_Space, {{"Flags", 1u}});
        const unsigned int c = m_Fixture->db().addLog(m_Space, {{"Flags", 0u}});
        CDBAPI api;
        QVERIFY(api.setLogFlagByIDs({a, b}, CDBLogFlags::LF_NotificationShown, true));
        // Row a already has bit 4 and must be left out of the update, so just b counts as changed,
        // from 1 to 5. Row c lacks the bit but isn't in the list.
        QCOMPARE(logInsertChanges(), 1);
        QCOMPARE(logInsertColumn(a, QStringLiteral("Flags")).toUInt(), 4u);
        QCOMPARE(logInsertColumn(b, QStringLiteral("Flags")).toUInt(), 5u);
        QCOMPARE(logInsertColumn(c, QStringLiteral("Flags")).toUInt(), 0u);
        QVERIFY(api.setLogFlagByIDs({}, CDBLogFlags::LF_NotificationShown, true));
        // An empty list is a success. The count falls from 1 to 0, so an update did run and
        // matched nothing; it must never be read as every row.
        QCOMPARE(logInsertChanges(), 0);
        QVERIFY(api.setLogFlagByIDs({a, b, c}, CDBLogFlags::LF_NotificationShown, false));
        // Clearing changes a from 4 to 0 and b from 5 to 1. Row c has no such bit and isn't
        // counted.
        QCOMPARE(logInsertChanges(), 2);
        QCOMPARE(logInsertColumn(b, QStringLiteral("Flags")).toUInt(), 1u);
    }

    void flagsByTypes()
    {
        // The numbers 31, 32 and 33 are the stored forms of added, renamed and moved.
        const unsigned int added = m_Fixture->db().addLog(m_Space, {{"Type", 31}});
        const unsigned int renamed = m_Fixture->db().addLog(m_Space, {{"Type", 32}, {"Flags", 16u}});
        const unsigned int moved = m_Fixture->db().addLog(m_Space, {{"Type", 33}});
        CDBAPI api;
        QVERIFY(api.setLogFlagByTypes({CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed},
            CDBLogFlags::LF_DailyNotificationEmailSent, true));
        // The renamed entry has bit 16 from the start, so the added one is the only change; the
        // moved type isn't asked for.
        QCOMPARE(logInsertChanges(), 1);
        QCOMPARE(logInsertColumn(added, QStringLiteral("Flags")).toUInt(), 16u);
        QCOMPARE(logInsertColumn(renamed, QStringLiteral("Flags")).toUInt(), 16u);
        QCOMPARE(logInsertColumn(moved, QStringLiteral("Flags")).toUInt(), 0u);
        QVERIFY(api.setLogFlagByTypes({CDBLogType::LT_FileRenamed}, CDBLogFlags::LF_DailyNotificationEmailSent, false));
        QCOMPARE(logInsertColumn(renamed, QStringLiteral("Flags")).toUInt(), 0u);
    }

    void deleteLeavesMetasAndDetails()
    {
        CDBLog entry = logInsertEntry(m_Space);
        entry.setDetailString(0, QStringLiteral("kept"));
        entry.addMeta(CDBLogMetaType::LMT_FileID, 1);
        QVERIFY(entry.insert());
        QVERIFY(CDBAPI().deleteLog(entry.getID()));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta")), 1);
        // Detail rows can be shared by several entries, so removing them with one entry could take
        // the text from another. Whoever deletes entries has to deal with leftover metas and
        // details separately.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 1);
    }

    void failureRollsBackTheCallersTransaction()
    {
        // Makes each insert of a meta fail, so that the entry's insertion breaks off partway
        // through its work.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER refuse_meta BEFORE INSERT ON tbl_logmeta "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        CLogCapture capture;
        CDBTransactionGuard guard;
        QVERIFY(guard.begin());
        // A row of the caller, written in the same transaction before the entry, to show how far
        // the rollback reaches.
        const unsigned int callers = m_Fixture->db().addSpace();
        QVERIFY(callers != 0);
        CDBLog entry = logInsertEntry(m_Space);
        entry.setDetailString(0, QStringLiteral("new text"));
        entry.addMeta(CDBLogMetaType::LMT_FileID, 1);
        QVERIFY(!entry.insert());
        // Nothing of the failed insertion is taken over.
        QCOMPARE(entry.getID(), 0u);
        // IDs are handed to the object only once everything is stored. Otherwise it would point to
        // rows that were rolled back, and another insert() would be refused for having an ID.
        QCOMPARE(entry.getDetail(0).getID(), 0u);
        QCOMPARE(entry.getMetas().first().getID(), 0u);
        // The caller's transaction is gone with it, its own row too, and the
        // caller's commit says so.
        QVERIFY(!guard.isTransactionRunning());
        // commit() has to fail here; a caller that ignored its result would believe that its own
        // Space had been saved.
        QVERIFY(!guard.commit());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space"), QStringLiteral("ID = %1").arg(callers)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 0);
    }
};

KM_TEST_MAIN(TestLogInsert)
#include "tst_loginsert.moc"
