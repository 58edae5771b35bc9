/*
 * Runs the numbered conversion steps that take a database from an old layout to the current one,
 * and checks which steps run, in what order, and what a failure does. A test first builds an old
 * layout, adds rows, then calls runBeforeUpgrade, the engine update and runAfterUpgrade, either
 * through runAll or by hand when something must be changed in between. A hook writes the number of
 * a started step into a global list, which the tests compare with the expected sequence. The
 * fixture, the hook and that list are set up again before each test row.
 */
#include <QtTest>

#include "db/DBStartupConversions.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBOldLayout.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using StepList = QList<int>;

// Global because the hook that fills it is a free function with no object to write to. init()
// empties it, so the list holds the steps of one test row.
StepList g_ConversionStepsRun;

void conversionStepsRecord(int step)
{
    g_ConversionStepsRun << step;
}

// Makes the statement fail for real (not a constraint that counts as
// "ran, no row changed").
QString conversionStepsFailingTrigger(const QString &name, const QString &event)
{
    // SQLite's abs() raises an integer overflow error for the smallest 64-bit integer, since its
    // positive value does not fit. The event argument carries timing, operation and table
    // together, such as "BEFORE INSERT ON tbl_transferout".
    return QStringLiteral("CREATE TRIGGER %1 %2 BEGIN SELECT abs(-9223372036854775808); END")
        .arg(name, event);
}

} // namespace

class TestConversionSteps : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

    // Rows that give every data-dependent step something to do.
    void fillOldRows(int version)
    {
        // A failed QVERIFY in this helper returns from the helper only; the test is marked as
        // failed, but its body goes on.
        const unsigned int space = m_Db->addSpace({{"Phase", 5}});
        m_Db->addFile(space, "/", "a");
        if (version < 38) {
            QVERIFY(CDBFixture::insertRow("tbl_addressbook", {{"ID", 3}, {"UserRegName", "bob"}}));
            // The three rows form a chain: user 8 points to address book entry 3, and the metadata
            // row below belongs to user 8. Changing one of these IDs breaks the link.
            QVERIFY(CDBFixture::insertRow("tbl_user", {{"ID", 8}, {"UserSpaceID", space}, {"AddressID", 3}}));
            QVERIFY(CDBFixture::insertRow("tbl_usermeta",
                {{"MetaUserID", 8}, {"UserMetaName", "com.kavrimond.name"}, {"UserMetaValue", "Bob"}}));
        }
        // The bound differs from the one above: version 40 gets this row but not the user rows,
        // while version 30 gets both.
        if (version < 41) {
            QVERIFY(CDBFixture::insertRow("tbl_invitation",
                {{"ServerMessageID", 71}, {"Read", 1}, {"MessageText", "a"}}));
        }
    }

    // The whole sequence as a database start runs it.
    CDBStartupConversions::SResult runAll(int version, int *consistencyCalls = nullptr)
    {
        // The same object is handed to both halves, so what the first half puts aside before the
        // schema changes is there for the second.
        CDBStartupConversions::SCarried carried;
        int failedBefore = 0;
        // A failure in the first half is put into the same result type as one in the second, so
        // callers compare failedStep without knowing which half stopped.
        if (!CDBStartupConversions::runBeforeUpgrade(version, carried, &failedBefore)) {
            CDBStartupConversions::SResult result;
            result.ok = false;
            result.failedStep = failedBefore;
            return result;
        }
        CTestCreateDatabase engine;
        if (!engine.update()) {
            CDBStartupConversions::SResult result;
            result.ok = false;
            // Steps are numbered from 1 to 17, so -1 marks a failed schema update and cannot be
            // mistaken for a step.
            result.failedStep = -1;
            return result;
        }
        return CDBStartupConversions::runAfterUpgrade(version, carried, [consistencyCalls]() {
            if (consistencyCalls)
                ++*consistencyCalls;
        });
    }

private slots:
    // Qt Test calls this before each data row, not once per function, so no row sees the database
    // or the recorded steps of another.
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        g_ConversionStepsRun.clear();
        CDBStartupConversions::setStepHookForTesting(&conversionStepsRecord);
    }

    void cleanup()
    {
        // The hook is static state of the conversions and would otherwise stay installed after the
        // test.
        CDBStartupConversions::setStepHookForTesting(nullptr);
        m_Db.reset();
    }

    // The versions lie on both sides of step limits. Version 51 needs nothing and 50 only step 17;
    // 35 runs step 11 without 12, while 33 runs both. Version 15 skips 3 and 11 but adds 9 and 10
    // with one consistency check, and version 5 adds 6, 7 and 8 with a second check.
    void stepsByVersion_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<StepList>("steps");
        QTest::addColumn<int>("consistencyChecks");
        QTest::newRow("51") << 51 << StepList{} << 0;
        QTest::newRow("50") << 50 << StepList{17} << 0;
        QTest::newRow("44") << 44 << StepList{4, 5, 16, 17} << 0;
        QTest::newRow("35") << 35 << StepList{1, 2, 3, 4, 11, 13, 14, 15, 16, 17} << 0;
        QTest::newRow("33") << 33 << StepList{1, 2, 3, 4, 11, 12, 13, 14, 15, 16, 17} << 0;
        QTest::newRow("15") << 15 << StepList{1, 2, 4, 9, 10, 12, 13, 14, 15, 16, 17} << 1;
        QTest::newRow("5") << 5 << StepList{1, 2, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17} << 2;
    }

    void stepsByVersion()
    {
        QFETCH(int, version);
        QFETCH(StepList, steps);
        QFETCH(int, consistencyChecks);
        // The old layout must exist before the rows, because they go into tables and columns as
        // that version had them.
        QVERIFY(applyOldLayout(version));
        fillOldRows(version);
        int calls = 0;
        const CDBStartupConversions::SResult result = runAll(version, &calls);
        QVERIFY(result.ok);
        QCOMPARE(result.failedStep, 0);
        // List equality includes order and repeats, so a step run twice or too early fails here.
        QCOMPARE(g_ConversionStepsRun, steps);
        QCOMPARE(calls, consistencyChecks);
        QVERIFY(result.spacesToRepair.isEmpty());
        // stepApplies() must agree with the recorded run: for version 44 it has to be true for 4,
        // 5, 16 and 17 and false for a step such as 6. Steps 13 and 14 are checked through the
        // recorded list alone.
        for (int step = 1; step <= 17; ++step) {
            if (step != 13 && step != 14)
                QCOMPARE(CDBStartupConversions::stepApplies(step, version), steps.contains(step));
        }
    }

    // The failing step is the last entry of its expected list, because the hook is also called for
    // a step that then fails. The triggers are created before the upgrade, so these rows work only
    // while the upgrade leaves the triggers' tables in place.
    void failingCallStopsTheStart_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("sabotage");
        QTest::addColumn<int>("failedStep");
        QTest::addColumn<bool>("consistency");
        QTest::addColumn<StepList>("steps");
        QTest::newRow("before the upgrade")
            << 30 << "DROP TABLE tbl_usermeta" << 1 << false << StepList{1};
        QTest::newRow("read confirmations")
            << 45
            << conversionStepsFailingTrigger("rcfail", "BEFORE INSERT ON tbl_readconfirmation")
            << 5 << false << StepList{5};
        QTest::newRow("held-back uploads")
            << 40 << conversionStepsFailingTrigger("tofail", "BEFORE INSERT ON tbl_transferout")
            << 15 << false << StepList{2, 3, 4, 15};
        QTest::newRow("hosts")
            << 44 << conversionStepsFailingTrigger("hostfail", "BEFORE DELETE ON tbl_spacemeta")
            << 16 << false << StepList{4, 5, 16};
    }

    // A failing call ends its step and the run; the failed step is reported.
    void failingCallStopsTheStart()
    {
        QFETCH(int, version);
        QFETCH(QString, sabotage);
        QFETCH(int, failedStep);
        QFETCH(bool, consistency);
        QFETCH(StepList, steps);
        QVERIFY(applyOldLayout(version));
        // SQLite triggers fire per affected row. Without a row to delete, the trigger of the
        // "hosts" case would not fire and step 16 would pass.
        if (version >= 43 && version <= 44)
            QVERIFY(CDBFixture::insertRow("tbl_spacemeta",
                {{"SpaceID", 1}, {"SpaceMetaName", "com.kavrimond.host-use-https"}, {"SpaceMetaValue", "1"}}));
        // Versions 30 and 40 get one held-back upload and one pending delete. The upload gives
        // step 15 something to insert into tbl_transferout, where the trigger stops it.
        if (version < 43) {
            QVERIFY(CDBFixture::insertRow("tbl_transferoutdelayed",
                {{"OriginalID", 4}, {"SpaceID", 1}, {"Type", 1}, {"CreateTime", 1.0},
                    {"BlobMD5", QByteArray("m")}, {"GlobalID", QByteArray("g")}}));
            QVERIFY(CDBFixture::insertRow("tbl_transferdelete",
                {{"SpaceID", 1}, {"Type", 1}, {"CreateTime", 1.0}, {"ResourceID", QByteArray("r")}}));
        }
        // Versions 44 and 45 get a confirmation with its file version and user. At 45 the trigger
        // stops step 5 on it; at 44 step 5 succeeds and the run reaches step 16.
        if (version >= 44 && version <= 47) {
            const unsigned int file = m_Db->addFile(1, "/", "f");
            const unsigned int v = m_Db->addVersion(1, file, 1);
            QVERIFY(CDBFixture::insertRow("tbl_addressbook", {{"ID", 3}, {"UserRegName", "bob"}}));
            QVERIFY(CDBFixture::insertRow("tbl_user", {{"ID", 8}, {"UserSpaceID", 1}, {"AddressID", 3}}));
            QVERIFY(CDBFixture::insertRow("tbl_readconfirmation",
                {{"SpaceID", 1}, {"VersionID", v}, {"UserID", 8}, {"ConfirmationTime", 1.0}}));
        }
        // The sabotage comes after the rows: a trigger on inserts into tbl_readconfirmation would
        // also reject the test's own insert above.
        QVERIFY(execSql(sabotage));
        const CDBStartupConversions::SResult result = runAll(version);
        QVERIFY(!result.ok);
        QCOMPARE(result.failedStep, failedStep);
        QCOMPARE(result.consistencyCheckFailed, consistency);
        QCOMPARE(g_ConversionStepsRun, steps);
        if (failedStep == 15) {
            // The step stopped at its first call: the deletes were not moved.
            QCOMPARE(CDBFixture::count("tbl_transferout"), 0);
            QCOMPARE(CDBFixture::count("tbl_eventout"), 0);
        }
    }

    // Calls the halves directly instead of runAll(), because the table has to vanish after the
    // upgrade and before the second half.
    void consistencyCheckFailure()
    {
        QVERIFY(applyOldLayout(5));
        CDBStartupConversions::SCarried carried;
        QVERIFY(CDBStartupConversions::runBeforeUpgrade(5, carried));
        CTestCreateDatabase engine;
        QVERIFY(engine.update());
        // The check's query fails once its table is gone.
        QVERIFY(execSql("ALTER TABLE tbl_file RENAME TO tbl_file_gone"));
        int calls = 0;
        const CDBStartupConversions::SResult result
            = CDBStartupConversions::runAfterUpgrade(5, carried, [&calls]() { ++calls; });
        QVERIFY(!result.ok);
        QCOMPARE(result.failedStep, 6);
        QVERIFY(result.consistencyCheckFailed);
        // A full run from version 5 makes two of these calls. One call here shows that the run
        // ended at the first check, in step 6.
        QCOMPARE(calls, 1);
    }

    void consistencyChecksCollectSpaces()
    {
        QVERIFY(applyOldLayout(5));
        // Without the index, Space 2 can hold two files with the same GlobalID.
        QVERIFY(execSql("DROP INDEX IndFileGlobalID"));
        // The two folder names differ only in case, which puts Space 1 into the result; the
        // duplicate GlobalID does the same for Space 2.
        m_Db->addFolder(1, "/", "Docs");
        m_Db->addFolder(1, "/", "docs");
        m_Db->addFile(2, "/", "a", {{"GlobalID", QByteArray("dup")}});
        m_Db->addFile(2, "/", "b", {{"GlobalID", QByteArray("dup")}});
        CLogCapture log;
        const CDBStartupConversions::SResult result = runAll(5);
        // Finding Spaces to repair is not a failure: the run stays ok and hands the IDs back.
        QVERIFY(result.ok);
        QCOMPARE(result.spacesToRepair, (QSet<unsigned int>{1, 2}));
        QVERIFY(log.contains(QStringLiteral("found spaces with mixed case paths")));
        QVERIFY(log.contains(QStringLiteral("found spaces with duplicate global ids")));
    }

    // Steps 13 and 14 report a failure and the run goes on.
    void profileAndInvitationFailuresOnlyReport()
    {
        QVERIFY(applyOldLayout(30));
        // The rows are needed for the failures: an UPDATE that touches no row would not fire the
        // triggers set below.
        fillOldRows(30);
        CDBStartupConversions::SCarried carried;
        QVERIFY(CDBStartupConversions::runBeforeUpgrade(30, carried));
        CTestCreateDatabase engine;
        QVERIFY(engine.update());
        // After the upgrade: a rebuilt table loses its triggers.
        QVERIFY(execSql(conversionStepsFailingTrigger("abfail", "BEFORE UPDATE ON tbl_addressbook")));
        QVERIFY(execSql(conversionStepsFailingTrigger("invfail", "BEFORE UPDATE ON tbl_invitation")));
        CLogCapture log;
        const CDBStartupConversions::SResult result = CDBStartupConversions::runAfterUpgrade(30, carried);
        QVERIFY(result.ok);
        QCOMPARE(g_ConversionStepsRun, (StepList{1, 2, 3, 4, 12, 13, 14, 15, 16, 17}));
        // One failed "ok" assertion is logged for each of the two sabotaged steps, while steps 15
        // to 17 still run.
        QCOMPARE(log.assertConditions().count(QStringLiteral("ok")), 2);
        // The invitation was filled with Read = 1; Flags is still 0 because the trigger rejected
        // the update.
        QCOMPARE(sqlScalar("SELECT Flags FROM tbl_invitation").toInt(), 0);
    }

    // Unsent snapshot events go to the queue of snapshot messages.
    void newSnapshotEventQueuedAsSnapshotMessage()
    {
        QVERIFY(applyOldLayout(40));
        const unsigned int space = m_Db->addSpace();
        m_Db->addSnapshot(space, {{"Event", QByteArray("snapshot-event")}});
        // The second snapshot is already in phase 3, so its event must not be queued again.
        m_Db->addSnapshot(space, {{"Event", QByteArray("sent")}, {"SnapshotPhase", 3}});
        const CDBStartupConversions::SResult result = runAll(40);
        QVERIFY(result.ok);
        // Comparing the whole column also proves that exactly one row was queued. SQLite's hex()
        // writes capitals and toHex() small letters, hence toUpper().
        QCOMPARE(sqlColumn("SELECT SpaceID || ':' || Type || ':' || hex(Event) FROM tbl_eventout"),
            QStringList{QStringLiteral("%1:4:%2").arg(space).arg(QString::fromLatin1(QByteArray("snapshot-event").toHex().toUpper()))});
        QCOMPARE(CDBFixture::count("tbl_eventout", "Type = 2"), 0);
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its moc output has to be included after
// it.
KM_TEST_MAIN(TestConversionSteps)
#include "tst_conversionsteps.moc"
