/*
 * Checks how statistics of a Space map to key names, load from and save to rows of tbl_spacemeta,
 * and what memory holds after a refused write. A test either plants rows with
 * spaceStatisticsAddRow() and loads them with initFromDB(), or writes through updateStats() or
 * set() and compares the table with spaceStatisticsRows(). Beside the values, the tests follow two
 * pieces of state: the set time, which is 0 until a write stamps it from the fake clock, and the
 * requested-asap flag. Qt Test runs the slots in the order of declaration, with init() and
 * cleanup() around each test function and data row.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <QThread>

#include "core/SpaceStatistics.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

using Statistics = CSpaceStatistics;

namespace {

// Type 0 is what updateStats() and set() write themselves; a row with type 1 is one that
// initFromDB() passes over.
void spaceStatisticsAddRow(
    unsigned int spaceID, const QString &name, const QString &value, int type = 0)
{
    CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
        {{"SpaceID", spaceID}, {"SpaceMetaName", name}, {"SpaceMetaValue", value}, {"Type", type}});
}

// The rows of tbl_spacemeta as sqlite3 prints them ("1|name|5|0").
QStringList spaceStatisticsRows()
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral(
        "SELECT SpaceID, SpaceMetaName, SpaceMetaValue, Type FROM tbl_spacemeta ORDER BY ID"));
    // A failed query returns the single row "failed" rather than an empty list, since many tests
    // expect an empty table and would otherwise pass on a broken query.
    QStringList rows;
    if (!query.execute())
        return {QStringLiteral("failed")};
    while (query.next()) {
        // The arg() overload with several strings fills all the places in one pass, so a "%1"
        // inside a stored value is not expanded again.
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(query.value(0).toString(), query.value(1).toString(),
                        query.value(2).toString(), query.value(3).toString());
    }
    return rows;
}

} // namespace

Q_DECLARE_METATYPE(CSpaceStatistics::Type)
Q_DECLARE_METATYPE(QMetaType::Type)

class TestSpaceStatistics : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CDBFixture> m_Db;

private slots:
    // First, so that these calls build the key table.
    void typeForNameFromManyThreadsAtOnce()
    {
        // Filled before any thread starts and only read afterwards, so the threads share it
        // without a lock. The numbers 0 to 30 without 0, 15 and 30 leave 28 types; nameForType()
        // raises an assertion for those three.
        QList<Statistics::Type> expected;
        for (int number = 0; number <= 30; ++number) {
            if (number == 0 || number == 15 || number == 30)
                continue;
            expected << Statistics::Type(number);
        }
        // Holds the threads in a spin until all eight have been started, so that their first
        // lookups overlap instead of running one after another.
        std::atomic<bool> go {false};
        // Threads count mismatches instead of using QCOMPARE, which on failure would only return
        // from the lambda and not from the test function.
        std::atomic<int> wrong {0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < 8; ++i) {
            // The lambda takes the locals by reference, so they must outlive the threads; the
            // wait() calls below see to that.
            threads.emplace_back(QThread::create([&go, &wrong, &expected] {
                while (!go.load())
                    QThread::yieldCurrentThread();
                for (Statistics::Type type : expected) {
                    if (Statistics::typeForName(Statistics::nameForType(type)) != type)
                        ++wrong;
                }
                // A literal key as well, because the round trip above would also succeed with
                // names that are wrong but consistent.
                if (Statistics::typeForName(QStringLiteral("com.kavrimond.space-disk"))
                    != Statistics::SpaceDisk)
                    ++wrong;
                if (Statistics::typeForName(QStringLiteral("com.kavrimond.host-version"))
                    != Statistics::Type(0))
                    ++wrong;
            }));
            threads.back()->start();
        }
        go.store(true);
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));
        // Read only after the threads have ended, so the count is final.
        QCOMPARE(wrong.load(), 0);
    }

    // New fixtures for each data row matter: refusedSetKeepsTheValue() leaves its trigger in
    // place, and its second row creates one of the same name, which would fail in a database that
    // still had the first.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // Torn down in the reverse order of init(), so the clock is there for as long as the
        // database fixture exists.
        m_Db.reset();
        m_Clock.reset();
    }

    void keys_data()
    {
        // Numbers and keys are written out rather than taken from the enum, so renumbering a type
        // or changing a key that rows are stored under fails here.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("key");
        QTest::newRow("1") << 1 << QStringLiteral("com.kavrimond.depot-traffic-limit");
        QTest::newRow("6") << 6 << QStringLiteral("com.kavrimond.space-disk");
        QTest::newRow("7") << 7 << QStringLiteral("com.kavrimond.space-pit-last-snapshot-id");
        QTest::newRow("13") << 13
                            << QStringLiteral(
                                   "com.kavrimond.space-blob-cleanup-snapshot-log-position");
        QTest::newRow("14") << 14 << QStringLiteral("com.kavrimond.space-last-server-change-id");
        QTest::newRow("16") << 16 << QStringLiteral("com.kavrimond.space-kmpv3-softlock-max-id");
        QTest::newRow("24") << 24
                            << QStringLiteral(
                                   "com.kavrimond.space-kmpv3-read-confirmation-enabled");
        QTest::newRow("27") << 27
                            << QStringLiteral(
                                   "com.kavrimond.space-kmpv3-task-synchronization-enabled");
        QTest::newRow("29") << 29
                            << QStringLiteral("com.kavrimond.space-last-trash-task-log-position");
    }

    void keys()
    {
        QFETCH(int, type);
        QFETCH(QString, key);
        QCOMPARE(Statistics::nameForType(Statistics::Type(type)), key);
        QCOMPARE(int(Statistics::typeForName(key)), type);
    }

    void unknownKeysAndTypes_data()
    {
        // The two ends just outside the known types, and the gap between them at 15.
        QTest::addColumn<int>("type");
        QTest::newRow("0") << 0;
        QTest::newRow("15") << 15;
        QTest::newRow("30") << 30;
    }

    void unknownKeysAndTypes()
    {
        QFETCH(int, type);
        // Must exist before nameForType() is called, to catch the assertion that call raises.
        CLogCapture log;
        QCOMPARE(Statistics::nameForType(Statistics::Type(type)), QString());
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("false")});
        // An unknown key is an ordinary result, type 0, which initFromDB() can meet in any row
        // that is no statistic, such as host-version.
        QCOMPARE(int(Statistics::typeForName(QStringLiteral("com.kavrimond.host-version"))), 0);
        QCOMPARE(int(Statistics::typeForName(QString())), 0);
    }

    void initFromDBSkipsOtherRows()
    {
        // Of the four rows only this one may be loaded: the second has a key that is no statistic,
        // the third has type 1 and the fourth belongs to Space 2.
        spaceStatisticsAddRow(1, QStringLiteral("com.kavrimond.space-disk"), QStringLiteral("5"));
        spaceStatisticsAddRow(
            1, QStringLiteral("com.kavrimond.host-version"), QStringLiteral("3.7.0"));
        // Shared rows and other Spaces' rows are not this Space's statistics.
        spaceStatisticsAddRow(
            1, QStringLiteral("com.kavrimond.space-traffic"), QStringLiteral("8"), 1);
        spaceStatisticsAddRow(
            2, QStringLiteral("com.kavrimond.depot-disk-used"), QStringLiteral("9"));
        Statistics statistics(1);
        // Set beforehand so that the check at the end can show that loading clears it.
        statistics.setRequestedAsap(true);
        QVERIFY(statistics.initFromDB());
        const Statistics::CStatisticValues values = statistics.getValues();
        QCOMPARE(values.keys(), QList<Statistics::Type> {Statistics::SpaceDisk});
        QCOMPARE(statistics.get<unsigned long long>(Statistics::SpaceDisk, 0), 5ull);
        // Loading clears the request but does not stamp a time: 0 still means that nothing was set
        // since construction.
        QCOMPARE(statistics.getSetTime(), qint64(0));
        QVERIFY(!statistics.isRequestedAsap());
    }

    void initFromDBWithoutSpace()
    {
        // Space ID 0 is refused with an assertion on m_SpaceID and a false result.
        CLogCapture log;
        Statistics statistics(0);
        QVERIFY(!statistics.initFromDB());
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("m_SpaceID")});
    }

    void getWithDefault()
    {
        Statistics statistics(1);
        // Nothing is loaded yet, so the default 7 comes back.
        QCOMPARE(statistics.get<unsigned long long>(Statistics::DepotDiskLimit, 7), 7ull);
        spaceStatisticsAddRow(
            1, QStringLiteral("com.kavrimond.depot-disk-limit"), QStringLiteral("x"));
        spaceStatisticsAddRow(
            1, QStringLiteral("com.kavrimond.space-pit-snapshot-max-age"), QStringLiteral("-3"));
        spaceStatisticsAddRow(1, QStringLiteral("com.kavrimond.space-blob-cleanup-log-position"),
            QStringLiteral("4:12"));
        QVERIFY(statistics.initFromDB());
        // The default stands in only for a missing value. The row with "x" exists, so the failed
        // conversion gives 0 and not 7.
        QCOMPARE(statistics.get<unsigned long long>(Statistics::DepotDiskLimit, 7), 0ull);
        QCOMPARE(statistics.get<long long>(Statistics::PitSnapshotMaxAge, 0), -3ll);
        // "4:12" is no number and has to survive loading as text.
        QCOMPARE(statistics.get<QString>(Statistics::BlobCleanupLogPosition, QString()),
            QStringLiteral("4:12"));
        // No row was added for this type, so the default is returned after loading too.
        QCOMPARE(statistics.get<QString>(Statistics::SpaceDisk, QStringLiteral("none")),
            QStringLiteral("none"));
    }

    void updateStatsStoresRows()
    {
        Statistics statistics(1);
        // Raised first, so that the check below proves that a stored update clears it.
        statistics.setRequestedAsap(true);
        QVERIFY(statistics.updateStats({{Statistics::SpaceDisk, QVariant(quint64(5))}}));
        QCOMPARE(
            spaceStatisticsRows(), QStringList {QStringLiteral("1|com.kavrimond.space-disk|5|0")});
        QCOMPARE(statistics.getSetTime(), m_Clock->currentMSecsSinceEpoch());
        QVERIFY(!statistics.isRequestedAsap());

        // Moves the time on, so that a stamp left over from the first update no longer equals the
        // current time in the check after the removal.
        m_Clock->advance(1000);
        // The second write of the same type changes the existing row: one row with 6, not two
        // rows.
        QVERIFY(statistics.updateStats({{Statistics::SpaceDisk, QVariant(quint64(6))}}));
        QCOMPARE(
            spaceStatisticsRows(), QStringList {QStringLiteral("1|com.kavrimond.space-disk|6|0")});

        // A null value removes the row and the value.
        QVERIFY(statistics.updateStats({{Statistics::SpaceDisk, QVariant()}}));
        QCOMPARE(spaceStatisticsRows(), QStringList());
        QVERIFY(!statistics.getValues().contains(Statistics::SpaceDisk));
        QCOMPARE(statistics.getSetTime(), m_Clock->currentMSecsSinceEpoch());

        // Loaded again, nothing comes back.
        Statistics reloaded(1);
        QVERIFY(reloaded.initFromDB());
        QVERIFY(reloaded.getValues().isEmpty());
    }

    void emptyUpdateTouchesNothing()
    {
        Statistics statistics(1);
        statistics.setRequestedAsap(true);
        // Created after the object, so only statements run by updateStats() count. Zero also rules
        // out an empty transaction.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(statistics.updateStats({}));
        QCOMPARE(recorder.count(), 0);
        // With nothing to store, the update counts as not having happened: no stamp, and the
        // request stays open, unlike after an update with values.
        QCOMPARE(statistics.getSetTime(), qint64(0));
        QVERIFY(statistics.isRequestedAsap());
    }

    void setWritesAndStampsOnRequest()
    {
        Statistics statistics(1);
        // The third argument asks for the write to the table and the fourth for the time stamp;
        // with both false the call still succeeds and touches neither.
        QVERIFY(statistics.set(Statistics::LastTrashTaskTime, qint64(1234), false, false));
        QCOMPARE(spaceStatisticsRows(), QStringList());
        QCOMPARE(statistics.getSetTime(), qint64(0));
        QVERIFY(statistics.set(Statistics::LastTrashTaskTime, QVariant(qint64(1235)), true, true));
        QCOMPARE(spaceStatisticsRows(),
            QStringList {QStringLiteral("1|com.kavrimond.space-last-trash-task-time|1235|0")});
        QCOMPARE(statistics.getSetTime(), m_Clock->currentMSecsSinceEpoch());
        // A null value deletes the row, as in updateStats().
        QVERIFY(statistics.set(Statistics::LastTrashTaskTime, QVariant(), true, false));
        QCOMPARE(spaceStatisticsRows(), QStringList());
        // Removing what is already gone is a success, not an error.
        QVERIFY(statistics.set(Statistics::LastTrashTaskTime, QVariant(), true, false));
    }

    void setFromString_data()
    {
        // "stored" tells whether the map gets an entry at all. An entry with a null value is not
        // the same as no entry: updateStats() takes the first as a removal and ignores the second.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("empty, skipped")
            << QString() << int(QMetaType::UInt) << true << false << QVariant();
        QTest::newRow("empty, removal")
            << QString() << int(QMetaType::UInt) << false << true << QVariant();
        // Text that does not convert adds no entry even with skip off, so a malformed number
        // cannot turn into a removal the way empty text does.
        QTest::newRow("12a as unsigned 64-bit")
            << QStringLiteral("12a") << int(QMetaType::ULongLong) << false << false << QVariant();
        QTest::newRow("12 as unsigned 64-bit") << QStringLiteral("12") << int(QMetaType::ULongLong)
                                               << false << true << QVariant(qulonglong(12));
        QTest::newRow("text") << QStringLiteral("5:7") << int(QMetaType::QString) << true << true
                              << QVariant(QStringLiteral("5:7"));
    }

    void setFromString()
    {
        QFETCH(QString, text);
        QFETCH(int, type);
        QFETCH(bool, skip);
        QFETCH(bool, stored);
        QFETCH(QVariant, value);
        Statistics::CStatisticValues values;
        values.setFromString(Statistics::BlobCleanupPhase, text, QMetaType::Type(type), skip);
        QCOMPARE(values.contains(Statistics::BlobCleanupPhase), stored);
        if (stored) {
            const QVariant got = values.value(Statistics::BlobCleanupPhase);
            // Checked apart from the value, since being null is what makes updateStats() remove
            // the row.
            QCOMPARE(got.isNull(), value.isNull());
            QCOMPARE(got, value);
        }
    }

    void removalRequestFromEmptyText()
    {
        Statistics statistics(1);
        // There has to be a row first, or the empty table at the end would prove nothing.
        QVERIFY(statistics.updateStats({{Statistics::BlobCleanupPhase, QVariant(2u)}}));
        Statistics::CStatisticValues values;
        values.setFromString(Statistics::BlobCleanupPhase, QString(), QMetaType::UInt, false);
        QVERIFY(statistics.updateStats(values));
        QCOMPARE(spaceStatisticsRows(), QStringList());
    }

    void depotInfos_data()
    {
        // Types 1 and 2 form the traffic pair, 3 and 4 the disk pair. An info counts as present
        // only when both halves are there, so {1} or {4} alone gives false.
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<bool>("traffic");
        QTest::addColumn<bool>("volume");
        QTest::newRow("none") << QList<int> {} << false << false;
        QTest::newRow("traffic limit only") << QList<int> {1} << false << false;
        QTest::newRow("traffic used only") << QList<int> {2} << false << false;
        QTest::newRow("traffic") << QList<int> {1, 2} << true << false;
        QTest::newRow("disk used only") << QList<int> {4} << false << false;
        QTest::newRow("disk") << QList<int> {3, 4} << false << true;
        QTest::newRow("all four") << QList<int> {1, 2, 3, 4} << true << true;
    }

    void depotInfos()
    {
        QFETCH(QList<int>, present);
        QFETCH(bool, traffic);
        QFETCH(bool, volume);
        Statistics statistics(1);
        // Kept in memory only; the two has...() calls answer from there without a row in the
        // table.
        for (int type : present)
            QVERIFY(statistics.set(Statistics::Type(type), QVariant(quint64(10)), false, false));
        QCOMPARE(statistics.hasDepotTrafficInfos(), traffic);
        QCOMPARE(statistics.hasDepotVolumeInfos(), volume);
    }

    // The second statistic written is refused: nothing is stored, and memory
    // keeps the values it had, so that the next merge stores all of them.
    void refusedInsertRollsBack()
    {
        Statistics::CStatisticValues values;
        values.insert(Statistics::DepotTrafficLimit, QVariant(quint64(1)));
        values.insert(Statistics::DepotTrafficUsed, QVariant(quint64(2)));
        values.insert(Statistics::SpaceDisk, QVariant(quint64(3)));
        // The order is asked from the container instead of assumed, so that the trigger hits the
        // second of the three whatever way the map sorts its types.
        const QList<Statistics::Type> order = values.keys();
        QCOMPARE(order.size(), 3);
        // ABORT undoes only the failing statement and leaves the transaction open. The row
        // inserted before it therefore disappears only if updateStats() rolls back.
        QVERIFY(CDBQuery::mkQuery(
            QStringLiteral(
                "CREATE TRIGGER spacestatistics_refuse BEFORE INSERT ON tbl_spacemeta "
                "WHEN NEW.SpaceMetaName = '%1' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(Statistics::nameForType(order.at(1))))
                    .execute());
        Statistics statistics(1);
        statistics.setRequestedAsap(true);
        QVERIFY(!statistics.updateStats(values));
        QCOMPARE(spaceStatisticsRows(), QStringList());
        QVERIFY(statistics.getValues().isEmpty());
        QCOMPARE(statistics.getSetTime(), qint64(0));
        QVERIFY(statistics.isRequestedAsap());

        // No record kept the ID of an insert that went back.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER spacestatistics_refuse")).execute());
        // The same values again: had memory kept any of them from the refused attempt, that one
        // could be taken as unchanged and be missing from the three rows.
        QVERIFY(statistics.updateStats(values));
        QCOMPARE(spaceStatisticsRows().size(), 3);
        QCOMPARE(statistics.getValues().size(), 3);
        // The first type was inserted and then rolled back in the refused attempt. A record still
        // holding that ID could send this change to the wrong row.
        QVERIFY(statistics.updateStats({{order.at(0), QVariant(quint64(9))}}));
        // Read through a second object, so that the 9 comes from the table and not from the memory
        // of the first.
        Statistics reloaded(1);
        QVERIFY(reloaded.initFromDB());
        QCOMPARE(reloaded.get<unsigned long long>(order.at(0), 0ULL), 9ULL);
    }

    // A refused write through set() leaves the value in memory as it was.
    void refusedSetKeepsTheValue_data()
    {
        // Names the statement the trigger blocks. Over an existing row, the value 6 leads to an
        // UPDATE and a null value to a DELETE.
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("change") << QStringLiteral("UPDATE") << QVariant(quint64(6));
        QTest::newRow("removal") << QStringLiteral("DELETE") << QVariant();
    }

    void refusedSetKeepsTheValue()
    {
        QFETCH(QString, refused);
        QFETCH(QVariant, value);
        Statistics statistics(1);
        // Stored before the trigger exists, and without a stamp, so that the set time is still 0
        // when the refused call is made.
        QVERIFY(statistics.set(Statistics::SpaceDisk, QVariant(quint64(5)), true, false));
        QVERIFY(CDBQuery::mkQuery(
            QStringLiteral("CREATE TRIGGER spacestatistics_keep BEFORE %1 ON tbl_spacemeta "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(refused))
                    .execute());
        // Asks for a stamp as well; the 0 below shows that a refused write does not get one.
        QVERIFY(!statistics.set(Statistics::SpaceDisk, value, true, true));
        QCOMPARE(statistics.get<unsigned long long>(Statistics::SpaceDisk, 0ULL), 5ULL);
        QCOMPARE(statistics.getSetTime(), qint64(0));
        QCOMPARE(
            spaceStatisticsRows(), QStringList {QStringLiteral("1|com.kavrimond.space-disk|5|0")});
    }

    void createSpaceMetaWritesNothing()
    {
        Statistics statistics(4);
        const CDBSpaceMeta meta
            = statistics.createSpaceMeta(Statistics::SpaceTraffic, QVariant(quint64(42)));
        QCOMPARE(meta.getSpaceID(), 4u);
        QCOMPARE(meta.getMetaName(), QStringLiteral("com.kavrimond.space-traffic"));
        QCOMPARE(meta.getMetaValueString(), QStringLiteral("42"));
        QCOMPARE(int(meta.getType()), 0);
        // ID 0 marks a record that has no row yet; the object is only filled in, and storing it is
        // left to the caller.
        QCOMPARE(meta.getID(), 0u);
        QCOMPARE(spaceStatisticsRows(), QStringList());
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included below it; without that its meta-object code would be missing at link time.
KM_TEST_MAIN(TestSpaceStatistics)
#include "tst_spacestatistics.moc"
