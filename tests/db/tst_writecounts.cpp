#include <QtTest>
#include <QSqlRecord>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServerMessage.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBInbox.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/VersionCache.h"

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

// Every row of a table as text, in row order: what a failed write must
// leave as it was.
QString writecountsDump(const QString &table)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(table));
    if (!query.execute())
        return QStringLiteral("<failed>");
    QStringList rows;
    while (query.next()) {
        QStringList values;
        for (int i = 0; i < query.record().count(); ++i)
            values << query.value(i).toString();
        rows << values.join(QLatin1Char('|'));
    }
    return rows.join(QLatin1Char(';'));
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

    // Writes of a row the caller holds (or inserts) fail when the row does
    // not change, and leave every row as it was.
    void heldRowWriteFails_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("probe");

        QTest::newRow("outgoing event refused")
            << QStringLiteral("CREATE TRIGGER writecounts_eventout BEFORE INSERT ON tbl_eventout "
                              "BEGIN SELECT RAISE(ABORT, 'queue closed'); END")
            << QStringLiteral("insertEventOut")
            << QStringLiteral("SELECT COUNT(*) FROM tbl_eventout");
        QTest::newRow("notification e-mail refused")
            << QStringLiteral("CREATE TRIGGER writecounts_message BEFORE INSERT ON tbl_notificationmessage "
                              "BEGIN SELECT RAISE(ABORT, 'queue closed'); END")
            << QStringLiteral("insertMessage")
            << QStringLiteral("SELECT COUNT(*) FROM tbl_notificationmessage");
        QTest::newRow("published entry gone")
            << QString() << QStringLiteral("updatePublishedFileKeyAndURL")
            << QStringLiteral("SELECT COUNT(*) FROM tbl_publishedversion");
        QTest::newRow("one open time kept back")
            << QStringLiteral("CREATE TRIGGER writecounts_opentime BEFORE UPDATE OF OpenTime ON tbl_version "
                              "WHEN OLD.VersionNo = 2 BEGIN SELECT RAISE(IGNORE); END")
            << QStringLiteral("resetVersionOpenTimes")
            << QStringLiteral("SELECT group_concat(OpenTime, ',') FROM (SELECT OpenTime FROM tbl_version ORDER BY ID)");
    }

    void heldRowWriteFails()
    {
        QFETCH(QString, setup);
        QFETCH(QString, write);
        QFETCH(QString, probe);
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, QStringLiteral("/"), QStringLiteral("f"));
        m_Db->addVersion(space, file, 1, {{QStringLiteral("OpenTime"), 5000.0}});
        m_Db->addVersion(space, file, 2, {{QStringLiteral("OpenTime"), 6000.0}});
        if (!setup.isEmpty())
            QVERIFY(writecountsRun(setup));
        const auto probed = [&probe]() {
            CDBQuery query = CDBQuery::mkQuery(probe);
            return query.execute() && query.next() ? query.valueAsString(0, nullptr, true)
                                                   : QStringLiteral("<failed>");
        };
        const QString before = probed();

        CLogCapture capture;
        CDBAPI api;
        bool written = true;
        QSet<unsigned int> versionIDs;
        if (write == QLatin1String("insertEventOut"))
            written = api.insertEventOut(space, "e", CTransferTypes::DB_TRANSFEROUT_MESSAGE);
        else if (write == QLatin1String("insertMessage"))
            written = api.insertMessage(7, 3, space, file, 0, 0, 1, "subject", "text", "a@x");
        else if (write == QLatin1String("updatePublishedFileKeyAndURL"))
            written = api.updatePublishedFileKeyAndURL(99, "key", "path");
        else if (write == QLatin1String("resetVersionOpenTimes"))
            written = api.resetVersionOpenTimes(space, QDateTime(), false, versionIDs);
        else
            QFAIL("unknown write");
        QVERIFY(!written);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(probed(), before);
        // The caller hears of no version that was reset.
        QVERIFY(versionIDs.isEmpty());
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

    // Writes of a row the caller holds by its key: a stale key or a refusing
    // trigger is a failure with one warning, and the table stays as it was.
    void keyedWriteNeedsItsRow_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("stale");
        const struct {
            const char *method;
            const char *table;
            const char *action;
        } writes[] = {
            {"updateAddress", "tbl_addressbook", "UPDATE"},
            {"updateSpacePhase", "tbl_space", "UPDATE"},
            {"updateSpaceValueByteArray", "tbl_space", "UPDATE"},
            {"deleteServer", "tbl_server", "DELETE"},
            {"updateServerValueByteArray", "tbl_server", "UPDATE"},
            {"updateHostURL", "tbl_host", "UPDATE"},
            {"updateSuperPinData", "tbl_registration", "UPDATE"},
            {"updateRegServerMessage", "tbl_regservermessage", "UPDATE"},
        };
        for (const auto &w : writes) {
            for (const bool stale : {true, false}) {
                QTest::addRow("%s, %s", w.method, stale ? "stale ID" : "refusing trigger")
                    << QString::fromLatin1(w.method) << QString::fromLatin1(w.table)
                    << QString::fromLatin1(w.action) << stale;
            }
        }
    }

    void keyedWriteNeedsItsRow()
    {
        QFETCH(QString, method);
        QFETCH(QString, table);
        QFETCH(QString, action);
        QFETCH(bool, stale);
        CDBAPI api;
        const QDateTime created = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
        unsigned int id = 0;
        if (table == QLatin1String("tbl_addressbook")) {
            QVERIFY(api.insertAddress(1, QStringLiteral("ann"), QStringLiteral("reg"), QString(),
                QString(), CUserAddress::A_None, QString(), id));
        } else if (table == QLatin1String("tbl_space")) {
            id = m_Db->addSpace();
        } else if (table == QLatin1String("tbl_server")) {
            QVERIFY(api.insertServer(id, 1, QStringLiteral("srv"), "server-gid", QStringLiteral("owner"),
                "url", created, 0, QString(), QString(), {}, 0));
        } else if (table == QLatin1String("tbl_host")) {
            id = CDBFixture::insertRow(table, {{QStringLiteral("URL"), QByteArray("host-url")}});
        } else if (table == QLatin1String("tbl_registration")) {
            QVERIFY(api.insertRegistration(id, QStringLiteral("ann"), QStringLiteral("a@x"),
                CLoginData::CurrentLogin, "login", "list", "repo"));
        } else {
            QVERIFY(api.insertRegServerMessage(1, 0, CRegServerMessage::MT_Invitation, "text"));
            id = 1;
        }
        QVERIFY(id != 0);
        if (stale)
            id += 100;
        else
            QVERIFY(writecountsRun(QStringLiteral("CREATE TRIGGER writecounts_keyed BEFORE %1 ON %2 "
                                                  "BEGIN SELECT RAISE(ABORT, 'row kept'); END")
                                       .arg(action, table)));
        const QString before = writecountsDump(table);

        CLogCapture capture;
        bool written = true;
        if (method == QLatin1String("updateAddress")) {
            const QFlags<CUserAddress::AFlagsEnum> flags = CUserAddress::A_Invisible;
            const QString profile = QStringLiteral("profile");
            written = api.updateAddress(id, QStringLiteral("bob"), QStringLiteral("reg"), QString(),
                QString(), &flags, &profile);
        } else if (method == QLatin1String("updateSpacePhase")) {
            written = api.updateSpacePhase(id, CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS, {});
        } else if (method == QLatin1String("updateSpaceValueByteArray")) {
            written = api.updateSpaceValueByteArray(id, QStringLiteral("DepotGlobalID"), "depot");
        } else if (method == QLatin1String("deleteServer")) {
            written = api.deleteServer(id);
        } else if (method == QLatin1String("updateServerValueByteArray")) {
            written = api.updateServerValueByteArray(id, QStringLiteral("ServerURL"), "other-url");
        } else if (method == QLatin1String("updateHostURL")) {
            written = api.updateHostURL(id, "other-host");
        } else if (method == QLatin1String("updateSuperPinData")) {
            written = api.updateSuperPinData(id, QByteArray());
        } else {
            written = api.updateRegServerMessage(id, "other text");
        }
        QVERIFY(!written);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(capture.entries().size(), 1);
        QCOMPARE(writecountsDump(table), before);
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
