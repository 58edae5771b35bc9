#include <QtTest>

#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBInbox.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// The write helpers are the API's own; the table drives them directly.
class WritecountsApi : public CDBAPI
{
public:
    using CDBAPI::writeExpecting;
};

bool writecountsRun(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    return query.execute();
}

// Every row of the scratch table as "ID:K:V", in ID order.
QString writecountsRows()
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID, K, V FROM writecounts_t ORDER BY ID"));
    if (!query.execute())
        return QStringLiteral("<failed>");
    QStringList rows;
    while (query.next())
        rows << QStringLiteral("%1:%2:%3")
                    .arg(query.valueAsUInt(0, nullptr, true))
                    .arg(query.valueAsString(1, nullptr, true), query.valueAsString(2, nullptr, true));
    return rows.join(QLatin1Char(';'));
}

QString writecountsEventFs(unsigned int spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Event FROM tbl_eventfs WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute())
        return QStringLiteral("<failed>");
    QStringList events;
    while (query.next())
        events << QString::fromLatin1(query.valueAsByteArray(0));
    return events.join(QLatin1Char(','));
}

// A bound value that must never reach the log.
const char *const kWritecountsSecret = "writecounts-secret";

} // namespace

class TestWriteCounts : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        QVERIFY(writecountsRun(QStringLiteral(
            "CREATE TABLE writecounts_t (ID INTEGER PRIMARY KEY, K TEXT UNIQUE, V TEXT NOT NULL)")));
        QVERIFY(writecountsRun(QStringLiteral(
            "INSERT INTO writecounts_t (ID, K, V) VALUES (1, 'a', 'same'), (2, 'b', 'same')")));
    }

    void cleanup()
    {
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void refusedOrMiscountedWriteFails_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("logged");

        const QVariant secret(QString::fromLatin1(kWritecountsSecret));
        QTest::newRow("trigger RAISE(ABORT)")
            << QStringLiteral("CREATE TRIGGER writecounts_refuse BEFORE UPDATE ON writecounts_t "
                              "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
            << QStringLiteral("UPDATE writecounts_t SET V = ? WHERE ID = ?")
            << QVariantList{secret, 1} << int(CDBQuery::One) << QStringLiteral("refused by trigger");
        QTest::newRow("UNIQUE clash")
            << QString() << QStringLiteral("INSERT INTO writecounts_t (K, V) VALUES (?, ?)")
            << QVariantList{QStringLiteral("a"), secret} << int(CDBQuery::One)
            << QStringLiteral("UNIQUE");
        QTest::newRow("NOT NULL refusal")
            << QString() << QStringLiteral("INSERT INTO writecounts_t (K, V) VALUES (?, ?)")
            << QVariantList{secret, QVariant(QVariant::String)} << int(CDBQuery::One)
            << QStringLiteral("NOT NULL");
        QTest::newRow("stale ID")
            << QString() << QStringLiteral("UPDATE writecounts_t SET V = ? WHERE ID = ?")
            << QVariantList{secret, 99} << int(CDBQuery::One) << QStringLiteral("Changed: 0");
        QTest::newRow("two rows where one may change")
            << QString() << QStringLiteral("UPDATE writecounts_t SET V = ? WHERE V = 'same'")
            << QVariantList{secret} << int(CDBQuery::ZeroOrOne) << QStringLiteral("Changed: 2");
    }

    void refusedOrMiscountedWriteFails()
    {
        QFETCH(QString, setup);
        QFETCH(QString, statement);
        QFETCH(QVariantList, values);
        QFETCH(int, expected);
        QFETCH(QString, logged);
        if (!setup.isEmpty())
            QVERIFY(writecountsRun(setup));
        const QString before = writecountsRows();

        CLogCapture capture;
        int rows = -1;
        {
            // The caller's transaction is what takes back a write whose count
            // was wrong; a refused statement changed nothing to begin with.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(!WritecountsApi::writeExpecting(
                statement, values, CDBQuery::Quantifier(expected), &rows));
        }
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(capture.entries().size(), 1);
        QVERIFY(capture.contains(statement));
        QVERIFY(capture.contains(logged));
        QVERIFY(!capture.contains(QString::fromLatin1(kWritecountsSecret)));
        QCOMPARE(writecountsRows(), before);
    }

    void matchingCountSucceedsSilently_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("changed");
        QTest::newRow("one row") << QStringLiteral("UPDATE writecounts_t SET V = 'x' WHERE ID = 1")
                                 << int(CDBQuery::One) << 1;
        QTest::newRow("at most one, none") << QStringLiteral("UPDATE writecounts_t SET V = 'x' WHERE ID = 7")
                                           << int(CDBQuery::ZeroOrOne) << 0;
        QTest::newRow("any number") << QStringLiteral("UPDATE writecounts_t SET V = 'x' WHERE V = 'same'")
                                    << int(CDBQuery::ZeroOrMore) << 2;
    }

    void matchingCountSucceedsSilently()
    {
        QFETCH(QString, statement);
        QFETCH(int, expected);
        QFETCH(int, changed);
        CLogCapture capture;
        int rows = -1;
        QVERIFY(WritecountsApi::writeExpecting(statement, {}, CDBQuery::Quantifier(expected), &rows));
        QCOMPARE(rows, changed);
        QCOMPARE(capture.entries().size(), 0);
    }

    void nullIncomingEventIsRefused()
    {
        CLogCapture capture;
        CDBAPI api;
        QVERIFY(!api.insertEventIn(3, QByteArray(), CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventin")), 0);
        // An empty event is still an event.
        QVERIFY(api.insertEventIn(3, QByteArray(""), CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventin")), 1);
    }

    void refusingTriggerFailsIncomingEvent()
    {
        QVERIFY(writecountsRun(QStringLiteral(
            "CREATE TRIGGER writecounts_eventin BEFORE INSERT ON tbl_eventin "
            "BEGIN SELECT RAISE(ABORT, 'queue closed'); END")));
        CLogCapture capture;
        QVERIFY(!CDBAPI().insertEventIn(3, "m1", CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(capture.entries().size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventin")), 0);
    }

    void eventFsUpdateTouchesOnlyItsSpace()
    {
        CDBAPI api;
        QVERIFY(api.insertEventFs(2, "two", "md5-a"));
        QVERIFY(api.insertEventFs(3, "three", "md5-a"));
        CLogCapture capture;
        bool updated = false;
        QVERIFY(api.updateEventFSByEventMd5(2, "two-new", "md5-a", &updated));
        QVERIFY(updated);
        QCOMPARE(capture.entries().size(), 0);
        QCOMPARE(writecountsEventFs(2), QStringLiteral("two-new"));
        QCOMPARE(writecountsEventFs(3), QStringLiteral("three"));

        // No row of this Space: at most one may change, none did.
        QVERIFY(api.updateEventFSByEventMd5(4, "four", "md5-a", &updated));
        QVERIFY(!updated);
        QCOMPARE(writecountsEventFs(3), QStringLiteral("three"));
    }

    // A package is held by its resource ID: its status write changes that
    // row or fails, whether SQLite refuses it or a trigger skips it.
    void packageWriteNeedsItsRow_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("withSize");
        QTest::newRow("status, refused") << QStringLiteral("SELECT RAISE(ABORT, 'package held')") << false;
        QTest::newRow("status, skipped") << QStringLiteral("SELECT RAISE(IGNORE)") << false;
        QTest::newRow("status and size, refused")
            << QStringLiteral("SELECT RAISE(ABORT, 'package held')") << true;
        QTest::newRow("status and size, skipped") << QStringLiteral("SELECT RAISE(IGNORE)") << true;
    }

    void packageWriteNeedsItsRow()
    {
        QFETCH(QString, trigger);
        QFETCH(bool, withSize);
        m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        QVERIFY(writecountsRun(
            QStringLiteral("CREATE TRIGGER writecounts_package BEFORE UPDATE ON tbl_package BEGIN %1; END")
                .arg(trigger)));
        CLogCapture capture;
        CDBAPI api;
        int rows = -1;
        const bool done = withSize ? api.updatePackage("r1", CVersionCache::S_DOWNLOADED, 7, &rows)
                                   : api.updatePackageStatus("r1", CVersionCache::S_UPLOADED, &rows);
        QVERIFY(!done);
        QCOMPARE(rows, 0);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(capture.entries().size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package"),
                     QStringLiteral("Status = %1").arg(int(CVersionCache::S_NEW))),
            1);
    }

    // The start-up clear of temporary pins reports done only when the rows
    // lost them.
    void temporaryPinsClearedOrKept_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("cleared") << false;
        QTest::newRow("refused") << true;
    }

    void temporaryPinsClearedOrKept()
    {
        QFETCH(bool, refused);
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, QStringLiteral("/"), QStringLiteral("a.txt"));
        QVERIFY(m_Db->addVersion(space, file, 1, {{"Flags", int(CDBVersionFlag::TemporaryPinned)}}));
        if (refused)
            QVERIFY(writecountsRun(QStringLiteral("CREATE TRIGGER writecounts_pins BEFORE UPDATE ON tbl_version "
                                                  "BEGIN SELECT RAISE(ABORT, 'pins held'); END")));
        CLogCapture capture;
        QCOMPARE(COfflineArchiveManager::instance()->resetVersionsTemporaryPinned(), !refused);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), refused ? 1 : 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"),
                     QStringLiteral("(Flags & %1) != 0").arg(int(CDBVersionFlag::TemporaryPinned))),
            refused ? 1 : 0);
    }

    void deleteOfRemovedRowKeepsID()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int device = m_Db->addDevice();
        const unsigned int id = m_Db->addInbox(space, device, QStringLiteral("/Drop/"));
        QVERIFY(id != 0);
        bool ok = false;
        CDBInbox inbox = CDBInbox::getEntryByID(id, &ok);
        QVERIFY(ok);
        QCOMPARE(inbox.getID(), id);
        QVERIFY(writecountsRun(QStringLiteral("DELETE FROM tbl_inbox WHERE ID = %1").arg(id)));

        CLogCapture capture;
        QVERIFY(!inbox.deleteDB());
        QCOMPARE(inbox.getID(), id);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(capture.entries().size(), 1);
    }
};

KM_TEST_MAIN(TestWriteCounts)
#include "tst_writecounts.moc"
