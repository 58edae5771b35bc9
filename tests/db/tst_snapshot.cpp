/*
 * Tests the database record of a snapshot: when it counts as valid, its text form, how it is
 * stored, loaded and deleted, how it is built from events, and how the most recent one of a Space
 * is chosen. Each test runs on a new CDBFixture, and rows are inserted through it directly, so
 * that finders can also meet rows that are invalid. The table-driven tests describe their cases as
 * short strings which the test body turns into records or rows. Expected failures are checked
 * through the captured log, often by the literal text of the failed condition.
 */
#include <QtTest>

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBSnapshot.h"
#include "events/EventWrapper.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceTestAccess.h"
#include "transfer/TransferProtocol.h"
#include "sync/Snapshot.h"
#include "support/TestMain.h"

namespace {

// A complete, unstored snapshot of Space 3.
CDBSnapshot plainSnapshot()
{
    // The ID stays 0 because nothing has been stored. The four values set here are the ones a
    // valid record cannot do without; validity() takes them away one at a time.
    CDBSnapshot s;
    s.setSpaceID(3);
    s.setGlobalID(QByteArray("sgid-1"));
    s.setCreatorGlobalID(QByteArray("creator"));
    s.setCreateTimeDouble(1000);
    return s;
}

// Gives the Space a Host Server URL, whose log positions are "page_offset".
void withHostServerPositions(CSpace &space)
{
    // Written straight into the Space's data. The URL decides how position texts are read: with
    // this one "3_5" is page 3, offset 5, while a Space without it yields null positions that
    // cannot be compared.
    CSpaceTestAccess::data(space).m_SpaceURL = CTransferUrl(1, QStringLiteral("km2://host.example/space"));
}

// Sorted, so that comparisons do not depend on the order in which the query returns rows.
QStringList globalIDsOf(const QList<CDBSnapshot> &snapshots)
{
    QStringList ids;
    for (const CDBSnapshot &s : snapshots)
        ids << QString::fromLatin1(s.getGlobalID());
    ids.sort();
    return ids;
}

} // namespace

class TestSnapshot : public QObject
{
    Q_OBJECT

private:
    // Made anew by init() for each test, so row counts and IDs do not carry over.
    QScopedPointer<CDBFixture> m_Db;

    // A snapshot row of the Space with its global ID, log position text,
    // database version and phase.
    unsigned int addSnapshot(unsigned int space, const char *globalID, const QString &position,
        unsigned int databaseVersion = 51, CSnapshot::Phase phase = CSnapshot::Synced)
    {
        // A null position is replaced by an empty one, so the row holds an empty text, which
        // stands for the start of the log. Columns not named here are left to the fixture.
        return m_Db->addSnapshot(space,
            {{"GlobalID", QByteArray(globalID)},
                {"SpaceLogPosition", position.isNull() ? QStringLiteral("") : position},
                {"DatabaseVersion", databaseVersion}, {"SnapshotPhase", int(phase)}});
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void validity_data()
    {
        // "change" names one edit made to plainSnapshot(); an empty text leaves the record as it
        // is. "withID" is passed on to isValid().
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("withID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete, ID 0") << "" << false << true;
        // The same record as in the row above: an ID of 0 is a fault only when the caller asks for
        // a stored record.
        QTest::newRow("complete, ID 0, with ID") << "" << true << false;
        QTest::newRow("stored ID, with ID") << "id" << true << true;
        QTest::newRow("create time 0") << "noCreateTime" << false << false;
        // NaN compares unequal to 0, and unlike 0 it is accepted as a create time.
        QTest::newRow("create time NaN") << "nanCreateTime" << false << true;
        // Deleter and delete time belong together: both set or both unset is valid, either one
        // alone is not.
        QTest::newRow("deleter without delete time") << "deleterOnly" << false << false;
        QTest::newRow("delete time without deleter") << "deleteTimeOnly" << false << false;
        QTest::newRow("deleter and delete time") << "deleted" << false << true;
        QTest::newRow("no Space") << "noSpace" << false << false;
        QTest::newRow("no global ID") << "noGlobalID" << false << false;
        QTest::newRow("no creator") << "noCreator" << false << false;
    }

    void validity()
    {
        QFETCH(QString, change);
        QFETCH(bool, withID);
        QFETCH(bool, valid);
        CDBSnapshot s = plainSnapshot();
        // A change name used in the table needs a branch here; a name without one would leave the
        // record unchanged and valid.
        if (change == QLatin1String("id"))
            s.setID(4);
        else if (change == QLatin1String("noCreateTime"))
            s.setCreateTimeDouble(0);
        else if (change == QLatin1String("nanCreateTime"))
            s.setCreateTimeDouble(qQNaN());
        else if (change == QLatin1String("deleterOnly"))
            s.setDeleterGlobalID(QByteArray("deleter"));
        else if (change == QLatin1String("deleteTimeOnly"))
            s.setDeleteTimeDouble(5000);
        else if (change == QLatin1String("deleted")) {
            s.setDeleterGlobalID(QByteArray("deleter"));
            s.setDeleteTimeDouble(5000);
        } else if (change == QLatin1String("noSpace"))
            s.setSpaceID(0);
        else if (change == QLatin1String("noGlobalID"))
            s.setGlobalID(QByteArray());
        else if (change == QLatin1String("noCreator"))
            s.setCreatorGlobalID(QByteArray());
        CLogCapture capture;
        QCOMPARE(s.isValid(withID), valid);
        // An invalid record logs exactly one critical message, a valid one none.
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), valid ? 0 : 1);
    }

    void textForm_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Synced") << int(CSnapshot::Synced) << "Synced";
        QTest::newRow("Uploaded_And_Synced") << int(CSnapshot::Uploaded_And_Synced) << "Uploaded_And_Synced";
        // 42 matches no enumerator, so the number itself is shown in place of a name.
        QTest::newRow("no key") << 42 << "42";
    }

    void textForm()
    {
        QFETCH(int, phase);
        QFETCH(QString, shown);
        CDBSnapshot s;
        // Deleter and delete time are left unset on purpose of the expected text: "DT:" is then
        // followed by nothing but spaces and "DGID" by empty quotes. The create time of 1000 is in
        // milliseconds and shows as one second past the epoch.
        s.setID(1);
        s.setSpaceID(2);
        s.setDatabaseVersion(51);
        s.setKernelVersion(QStringLiteral("4.2"));
        s.setSpaceLogPosition(QStringLiteral("7:12"));
        s.setSize(99);
        s.setPhase(CSnapshot::Phase(phase));
        s.setCreateTimeDouble(1000);
        s.setCreatorGlobalID(QByteArray("cg"));
        s.setResourceID(QByteArray("r1"));
        s.setGlobalID(QByteArray("g1"));
        s.setFingerprint(QByteArray("ab"));
        QCOMPARE(s.toString(),
            QStringLiteral("ID: 1 SID: 2 DBV: 51 KV: 4.2 SLogPos: \"7:12\" S: 99 P: %1 "
                           "CT: 01.01.1970 00:00:01:000 DT:  CGID: \"cg\" DGID: \"\" RID: \"5231\" "
                           "GID: \"g1\" FP: \"4142\"")
                .arg(shown));
        // A record with nothing set gives a fixed text instead of a list of empty fields.
        QCOMPARE(CDBSnapshot().toString(), QStringLiteral("empty CDBSnapshot"));
    }

    void defaultsAndTimes()
    {
        const CDBSnapshot s;
        QCOMPARE(s.getSize(), qint64(-1));
        QCOMPARE(s.getPhase(), CSnapshot::New);
        // The two times treat 0 differently: a create time of 0 is returned as the epoch, a delete
        // time of 0 as a null QDateTime, meaning not deleted.
        QCOMPARE(s.getCreateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        QVERIFY(s.getDeleteTime().isNull());
        CDBSnapshot t;
        // The way back: a null QDateTime is kept as 0, so unset survives a conversion in both
        // directions.
        t.setDeleteTime(QDateTime());
        QCOMPARE(t.getDeleteTimeDouble(), 0.0);
        t.setDeleteTimeDouble(3000);
        QCOMPARE(t.getDeleteTime(), QDateTime::fromMSecsSinceEpoch(3000, Qt::UTC));
    }

    void roundTripEveryColumn()
    {
        const unsigned int space = m_Db->addSpace();
        CDBSnapshot s;
        s.setSpaceID(space);
        s.setDatabaseVersion(50);
        // Larger than 4294967295, so a size cut to 32 bits on its way through the database would
        // not compare equal.
        s.setSize(Q_INT64_C(6000000000));
        s.setPhase(CSnapshot::Deleting);
        s.setCreateTimeDouble(1001);
        s.setDeleteTimeDouble(1002);
        s.setCreatorGlobalID(QByteArray("cg"));
        s.setDeleterGlobalID(QByteArray("dg"));
        s.setGlobalID(QByteArray("g"));
        s.setResourceID(QByteArray("r"));
        s.setKernelVersion(QStringLiteral("4.2.1"));
        s.setSpaceLogPosition(QStringLiteral("12:34"));
        // The first byte is zero, so the value would come back empty if it were handled as a
        // zero-terminated text.
        s.setFingerprint(QByteArray::fromHex("00ff"));
        // The record has no ID yet, so this commit has to insert it and write the new ID back into
        // s, which the load below relies on.
        QVERIFY(s.commitDB(CDBSnapshot::CommitAuto));
        QVERIFY(s.getID() != 0);
        bool ok = false;
        const CDBSnapshot loaded = CDBSnapshot::getEntryByID(s.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded == s);
        QCOMPARE(loaded.getPhase(), CSnapshot::Deleting);

        // Empty global IDs are stored as NULL, an empty fingerprint as a blob.
        CDBSnapshot bare = plainSnapshot();
        bare.setSpaceID(space);
        QVERIFY(bare.commitDB(CDBSnapshot::CommitInsert));
        // SQLite itself is asked for the types, because after loading a NULL and an empty blob
        // would both look like an empty QByteArray. quote() gives '' for an empty text but NULL
        // for a missing one.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT typeof(ResourceID) || ',' || "
                                          "typeof(DeleterGlobalID) || ',' || typeof(Fingerprint) "
                                          "|| ',' || quote(KernelVersion) FROM tbl_snapshot WHERE "
                                          "ID = %1")
                               .arg(bare.getID()))
                     .toString(),
            QStringLiteral("null,null,blob,''"));

        // Deleting sets the ID back to 0. The second call therefore fails its check for an ID,
        // returns false and logs that condition.
        QVERIFY(bare.deleteDB());
        QCOMPARE(bare.getID(), 0u);
        CLogCapture capture;
        QVERIFY(!bare.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("idMember")});
    }

    void fromCreateEvent()
    {
        CEvent ev = EventTestUtil::storable(CEventType::ET_CreateSnapshot);
        // The view works on the event it points to, so values set through it are what fromEvent()
        // later reads from ev.
        CCreateSnapshotEvent view(&ev);
        const QDateTime created(QDate(2030, 3, 15), QTime(9, 30), Qt::UTC);
        view.setCreateTime(created);
        view.setDatabaseVersion(49);
        view.setKernelVersion(QStringLiteral("4.2"));
        view.setCreatorID(QByteArray("cg"));
        view.setResourceGlobalID(QByteArray("rg"));
        view.setSnapshotGlobalID(QByteArray("sg"));
        // The length of 10 covers "12:34", the zero byte and "junk", so the event really carries
        // the tail. The record must keep only the five characters before the zero byte.
        view.setSpaceLogPosition(QByteArray("12:34\0junk", 10));
        view.setSize(777);
        view.setFingerPrint(QByteArray("fp"));

        const CDBSnapshot s = CDBSnapshot::fromEvent(ev);
        QCOMPARE(s.getDatabaseVersion(), 49u);
        QCOMPARE(s.getKernelVersion(), QStringLiteral("4.2"));
        QCOMPARE(s.getCreateTime(), created);
        QCOMPARE(s.getCreatorGlobalID(), QByteArray("cg"));
        QCOMPARE(s.getResourceID(), QByteArray("rg"));
        QCOMPARE(s.getGlobalID(), QByteArray("sg"));
        QCOMPARE(s.getSpaceLogPosition(), QStringLiteral("12:34"));
        QCOMPARE(s.getSize(), qint64(777));
        QCOMPARE(s.getFingerprint(), QByteArray("fp"));
        // The Space does not come from the event. The record stays invalid until the caller sets
        // one, and its phase is still New.
        QCOMPARE(s.getSpaceID(), 0u);
        QCOMPARE(s.getPhase(), CSnapshot::New);
        QCOMPARE(s.getDeleteTimeDouble(), 0.0);
        QVERIFY(s.getDeleterGlobalID().isEmpty());
    }

    void fromDeleteEvent()
    {
        CEvent ev = EventTestUtil::storable(CEventType::ET_DeleteSnapshot);
        CDeleteSnapshotEvent view(&ev);
        const QDateTime deleted(QDate(2030, 3, 16), QTime(8, 0), Qt::UTC);
        view.setDeleteTime(deleted);
        view.setSnapshotGlobalID(QByteArray("sg"));
        view.setDeleterID(QByteArray("dg"));
        const CDBSnapshot s = CDBSnapshot::fromEvent(ev);
        QCOMPARE(s.getGlobalID(), QByteArray("sg"));
        QCOMPARE(s.getDeleteTime(), deleted);
        QCOMPARE(s.getDeleterGlobalID(), QByteArray("dg"));
        // A delete event fills just the global ID, the delete time and the deleter; the rest keeps
        // its defaults, so this is no complete record to store.
        QCOMPARE(s.getCreateTimeDouble(), 0.0);
        QCOMPARE(s.getSize(), qint64(-1));
    }

    void fromOtherEvent()
    {
        const CEvent ev = EventTestUtil::storable(CEventType::ET_NewFileVersion);
        CLogCapture capture;
        const CDBSnapshot s = CDBSnapshot::fromEvent(ev);
        QVERIFY(s == CDBSnapshot());
        // Compared as literal text, so rewording the condition in fromEvent() means changing it
        // here as well.
        QCOMPARE(capture.assertConditions(),
            QStringList{QStringLiteral(
                "ev.isValid() && ((ev.getEventType() == CEvent::ET_CreateSnapshot) || "
                "(ev.getEventType() == CEvent::ET_DeleteSnapshot))")});
    }

    void finders()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        // "a", "b" and "c" differ in phase, "d" belongs to the other Space and must stay out of
        // the lists, and "e" takes its phase from the fixture.
        addSnapshot(space, "a", QString(), 51, CSnapshot::New);
        addSnapshot(space, "b", QString(), 51, CSnapshot::Synced);
        addSnapshot(space, "c", QString(), 51, CSnapshot::Deleted);
        addSnapshot(other, "d", QString());
        m_Db->addSnapshot(space, {{"GlobalID", QByteArray("e")}, {"ResourceID", QByteArray("res-e")}});

        bool ok = false;
        QCOMPARE(globalIDsOf(CDBSnapshot::getEntriesBySpaceID(space, &ok)),
            (QStringList{"a", "b", "c", "e"}));
        QVERIFY(ok);
        // An empty list of phases means no filter, not an empty result.
        QCOMPARE(globalIDsOf(CDBSnapshot::getEntriesBySpaceIDAndPhases(space, {}, &ok)),
            (QStringList{"a", "b", "c", "e"}));
        QCOMPARE(globalIDsOf(CDBSnapshot::getEntriesBySpaceIDAndPhases(
                     space, {CSnapshot::Synced, CSnapshot::Deleted}, &ok)),
            (QStringList{"b", "c"}));
        QVERIFY(ok);

        QCOMPARE(CDBSnapshot::getEntryByGlobalID(QByteArray("d"), &ok).getSpaceID(), other);
        QVERIFY(ok);
        QCOMPARE(CDBSnapshot::getEntryByResourceID(QByteArray("res-e"), &ok).getGlobalID(), QByteArray("e"));
        // Reset first, so that the check below proves the call sets it: finding nothing is a
        // success with the empty record, not an error.
        ok = false;
        QVERIFY(CDBSnapshot::getEntryByResourceID(QByteArray("nothing"), &ok) == CDBSnapshot::s_Empty);
        QVERIFY(ok);

        CDBAPI api;
        // Pins the exact statement: the Space is bound as a parameter, while the phases are
        // written into the text as numbers, here 7 for Deleting.
        const CDBQuery q = api.getSnapshotsForSpaceWithPhases(space, {CSnapshot::Deleting});
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT * FROM tbl_snapshot WHERE SpaceID = ? AND SnapshotPhase IN (7)"));
        // An empty global ID is still bound, as an empty byte array.
        QCOMPARE(api.getSnapshot(QByteArray()).boundValue(0), QVariant(QByteArray("")));
    }

    void invalidRowEmptiesList()
    {
        const unsigned int space = m_Db->addSpace();
        addSnapshot(space, "a", QString());
        // A deleter without a delete time makes the row invalid.
        m_Db->addSnapshot(space, {{"DeleterGlobalID", QByteArray("dg")}});
        CLogCapture capture;
        // Starts as true so that the failure is seen to change it. One invalid row costs the whole
        // list, including the valid "a".
        bool ok = true;
        QVERIFY(CDBSnapshot::getEntriesBySpaceID(space, &ok).isEmpty());
        QVERIFY(!ok);
    }

    void mostRecentWithoutSpace()
    {
        CLogCapture capture;
        // A null Space is caught by a logged condition and gives the empty record rather than a
        // crash.
        QVERIFY(CDBSnapshot::getMostRecentSnapshot(nullptr, {}, 0) == CDBSnapshot::s_Empty);
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("space")});
    }

    void mostRecentWithoutSnapshots()
    {
        CSpace space(m_Db->addSpace());
        // A Space without rows gives the same empty record as a failed call.
        QVERIFY(CDBSnapshot::getMostRecentSnapshot(&space, {}, 0) == CDBSnapshot::s_Empty);
    }

    void mostRecent_data()
    {
        // Rows "globalID:position:databaseVersion" in insertion order;
        // positions "page.offset", "-" for an empty text (the start of the log).
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<unsigned int>("maxDatabaseVersion");
        QTest::addColumn<QString>("recovery"); // empty: normal mode; "-": recovery with an empty end mark
        QTest::addColumn<bool>("withPositions"); // false: a server kind without log positions
        QTest::addColumn<QString>("expected"); // empty: the empty record
        QTest::addColumn<int>("nullAsserts");
        // Pages are compared before offsets: "b" at 3.0 beats "c" at 2.9 although its offset is
        // smaller.
        QTest::newRow("latest page wins")
            << QStringList{"a:1.5:51", "b:3.0:51", "c:2.9:51"} << 0u << "" << true << "b" << 0;
        QTest::newRow("offset decides within a page")
            << QStringList{"a:3.5:51", "b:3.6:51", "c:3.4:51"} << 0u << "" << true << "b" << 0;
        // A later row replaces the current best only if its position is greater, so "a" stays on a
        // tie.
        QTest::newRow("equal positions keep the first")
            << QStringList{"a:2.2:51", "b:2.2:51"} << 0u << "" << true << "a" << 0;
        // With a limit of 37, "b" at 38 and "c" at 40 drop out although they lie later in the log.
        // The row after this one uses 0, which means no limit.
        QTest::newRow("database version above the limit skipped")
            << QStringList{"a:1.0:37", "b:2.0:38", "c:3.0:40"} << 37u << "" << true << "a" << 0;
        QTest::newRow("no database version limit")
            << QStringList{"a:1.0:37", "b:2.0:38"} << 0u << "" << true << "b" << 0;
        // With recovery at 4.0, "b" at 5.0 is dropped, and of the remaining two "c" at 3.0 is
        // later than "a" at 1.0.
        QTest::newRow("point in time: after the recovery position skipped")
            << QStringList{"a:1.0:51", "b:5.0:51", "c:3.0:51"} << 0u << "4.0" << true << "c" << 0;
        QTest::newRow("point in time: the only one lies after")
            << QStringList{"a:5.0:51"} << 0u << "4.0" << true << "" << 0;
        // The limit is inclusive: 4.0 against 4.0 still counts.
        QTest::newRow("point in time: at the recovery position kept")
            << QStringList{"a:4.0:51"} << 0u << "4.0" << true << "a" << 0;
        QTest::newRow("point in time: snapshot at the start of the log loses to a later one")
            << QStringList{"a:-:51", "b:2.0:51"} << 0u << "4.0" << true << "b" << 0;
        // An empty recovery position is not the same as no limit: 1.0 lies after the start of the
        // log, so nothing is left.
        QTest::newRow("point in time: empty end mark is the start of the log")
            << QStringList{"a:1.0:51"} << 0u << "-" << true << "" << 0;
        // "b" counts as lying before "a", so it does not displace it, and "c" wins over both.
        QTest::newRow("empty position is the start of the log")
            << QStringList{"a:1.0:51", "b:-:51", "c:3.0:51"} << 0u << "" << true << "c" << 0;
        // Positions are null here, so nothing can be compared. "a" is taken as the first, then "b"
        // and "c" each fail the null check once, which makes two.
        QTest::newRow("without log positions the first stays")
            << QStringList{"a:1.0:51", "b:2.0:51", "c:3.0:51"} << 0u << "" << false << "a" << 2;
        // A null position does not count as within the recovery point, so the row is dropped
        // before it reaches the comparison, and no condition is logged.
        QTest::newRow("without log positions nothing lies within the recovery point")
            << QStringList{"a:1.0:51"} << 0u << "4.0" << false << "" << 0;
    }

    void mostRecent()
    {
        QFETCH(QStringList, rows);
        QFETCH(unsigned int, maxDatabaseVersion);
        QFETCH(QString, recovery);
        QFETCH(bool, withPositions);
        QFETCH(QString, expected);
        QFETCH(int, nullAsserts);
        CSpace space(m_Db->addSpace());
        if (withPositions)
            withHostServerPositions(space);
        // Turns "3.5" into the stored form "3_5" and "-" into a null string. The argument is
        // copied first because replace() changes the string it is called on.
        const auto positionText = [](const QString &pageDotOffset) {
            return pageDotOffset == QLatin1String("-") ? QString()
                                                       : QString(pageDotOffset).replace(QLatin1Char('.'), QLatin1Char('_'));
        };
        for (const QString &row : qAsConst(rows)) {
            const QStringList parts = row.split(QLatin1Char(':'));
            // The pointer from constData() is valid for this call, since the temporary byte array
            // lives until the end of the full statement. The phase is left at its default, Synced,
            // which is what the query below asks for.
            addSnapshot(space.getSpaceID(), parts.at(0).toLatin1().constData(), positionText(parts.at(1)),
                parts.at(2).toUInt());
        }
        if (!recovery.isEmpty()) {
            // Both the mode and the position are needed for a recovery case; without this block
            // the Space stays in its normal mode.
            space.setMode(CSpace::M_PointInTimeRecovery);
            CSpaceTestAccess::data(space).m_PointInTimeRecoveryLogPosition = positionText(recovery);
        }
        CLogCapture capture;
        const CDBSnapshot result
            = CDBSnapshot::getMostRecentSnapshot(&space, {CSnapshot::Synced}, maxDatabaseVersion);
        if (expected.isEmpty())
            QVERIFY(result == CDBSnapshot::s_Empty);
        else
            QCOMPARE(QString::fromLatin1(result.getGlobalID()), expected);
        // Counts just the failed null check of the comparison, so other logged conditions do not
        // disturb the number. The filter text has to match the condition in the code.
        QCOMPARE(capture.assertConditions()
                     .filter(QStringLiteral("!mostRecentSpaceLogPos.isNull() && !snapshotSpaceLogPos.isNull()"))
                     .size(),
            nullAsserts);
    }

    void mostRecentHonoursPhases()
    {
        CSpace space(m_Db->addSpace());
        withHostServerPositions(space);
        // The row in phase New lies far later in the log, so "synced" can win only if the phases
        // are filtered before positions are compared.
        addSnapshot(space.getSpaceID(), "new", QStringLiteral("9_0"), 51, CSnapshot::New);
        addSnapshot(space.getSpaceID(), "synced", QStringLiteral("1_0"), 51, CSnapshot::Synced);
        QCOMPARE(CDBSnapshot::getMostRecentSnapshot(&space, {CSnapshot::Synced}, 0).getGlobalID(),
            QByteArray("synced"));
        QCOMPARE(CDBSnapshot::getMostRecentSnapshot(&space, {}, 0).getGlobalID(), QByteArray("new"));
    }
};

KM_TEST_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
