/*
 * Runs the upgrade steps of CDBAPI on small databases filled with old data and reads the outcome
 * back with plain SQL. Qt Test calls init and cleanup around each data row, so a row starts with a
 * new fixture and predictable IDs from 1. Slots that need an older table shape call applyOldLayout
 * before they insert anything. Many data rows pack columns into colon-separated strings, which the
 * slot splits for the inserts and compares with rows joined the same way in SQL.
 */
#include <QtTest>

#include <QFile>

#include "core/UserAddress.h"
#include "misc/UserProfile.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBOldLayout.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "db/TransferUrl.h"
#include "support/TestMain.h"

namespace {

using IDList = QList<unsigned int>;

// "ID:value" of every row, in ID order.
QStringList conversionsRows(const QString &table, const QString &column, const QString &where = QString())
{
    // The column goes into the SQL unquoted, so callers can pass an expression such as
    // hex(BlobMD5). In SQLite, joining with NULL gives NULL for the whole row, so a nullable
    // column needs a CASE around it.
    QString statement = QStringLiteral("SELECT ID || ':' || %1 FROM %2").arg(column, table);
    if (!where.isEmpty())
        statement += QStringLiteral(" WHERE %1").arg(where);
    // Without the ORDER BY the row order would be undefined and the list comparisons could fail at
    // random.
    return sqlColumn(statement + QStringLiteral(" ORDER BY ID"));
}

// "ID:hex" of the IDs and their values with each value in hex.
QStringList conversionsHexRows(const QStringList &rows)
{
    // Turns readable expectations into what SQLite's hex() returns, hence the upper case: "5:m12"
    // becomes "5:6D3132". Everything after the first colon counts as the value.
    QStringList out;
    for (const QString &row : rows)
        out << row.section(':', 0, 0) + ':' + QString::fromLatin1(row.section(':', 1).toLatin1().toHex().toUpper());
    return out;
}

// The user name takes part in the encryption, so reading the URL back needs the same name.
QByteArray conversionsUrl(const QString &text, const QString &user)
{
    return CTransferUrl::toLocalEncrypted(CTransferUrl::fromEncoded(text.toUtf8()), user);
}

} // namespace

class TestConversions : public QObject
{
    Q_OBJECT

private:
    // The SQL helpers and CDBAPI calls take no handle to this database, so it has to stay alive
    // for the whole slot.
    QScopedPointer<CDBFixture> m_Db;

    // A global ID unique index would refuse the duplicates an old file may hold.
    static bool dropUniqueGlobalIDIndices()
    {
        // DROP INDEX without IF EXISTS fails on an unknown name, and the chain stops at the first
        // failure, so false may mean that some indices are already gone.
        return execSql(QStringLiteral("DROP INDEX IndFileGlobalID"))
            && execSql(QStringLiteral("DROP INDEX IndVersionGlobalID"))
            && execSql(QStringLiteral("DROP INDEX IndCommentGlobalID"))
            && execSql(QStringLiteral("DROP INDEX IndServerServerGlobalID"));
    }

private slots:
    // Local URL encryption needs the random generator seeded, as start-up does.
    void initTestCase() { CSAES::aes_sead_openssl(0u); }

    void init()
    {
        // The new fixture is constructed before reset would destroy an old one, so cleanup has to
        // empty the pointer first or two fixtures would overlap.
        m_Db.reset(new CDBFixture);
        // When a check fails in init, Qt Test skips the slot itself, so no slot runs on an invalid
        // database.
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void textGlobalIDsBecomeBytes_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("insert");
        // The %1 stays in the statement until the slot fills in the text ID. All rows use ID 7,
        // which the slot's SELECT relies on.
        QTest::newRow("space") << "tbl_space" << "GlobalID"
                               << "INSERT INTO tbl_space (ID, Phase, Mode, CreationTime, GlobalID, "
                                  "OriginalName, SpaceKey, URL) VALUES (7, 5, 0, 1, '%1', 'S', 'k', 'u')";
        // GlobalID is already a BLOB here, which leaves DepotGlobalID as the one text value to
        // convert.
        QTest::newRow("space depot") << "tbl_space" << "DepotGlobalID"
                                     << "INSERT INTO tbl_space (ID, Phase, Mode, CreationTime, GlobalID, "
                                        "DepotGlobalID, OriginalName, SpaceKey, URL) VALUES (7, 5, 0, 1, "
                                        "x'41', '%1', 'S', 'k', 'u')";
        QTest::newRow("server") << "tbl_server" << "ServerGlobalID"
                                << "INSERT INTO tbl_server (ID, ServerName, ServerGlobalID, ServerURL, "
                                   "CreationTime, RepositoryID, ServerFlags, LogPageSize) VALUES (7, "
                                   "'s', '%1', 'u', 1, 1, 0, 0)";
        QTest::newRow("upload") << "tbl_transferout" << "GlobalID"
                                << "INSERT INTO tbl_transferout (ID, SpaceID, Type, BlobMD5, GlobalID) "
                                   "VALUES (7, 1, 1, x'00', '%1')";
        QTest::newRow("incoming") << "tbl_transferin" << "GlobalID"
                                  << "INSERT INTO tbl_transferin (ID, SpaceID, GlobalID, LogPosition) "
                                     "VALUES (7, 1, '%1', 'p')";
        QTest::newRow("delete") << "tbl_transferdelete" << "ResourceID"
                                << "INSERT INTO tbl_transferdelete (ID, SpaceID, CreateTime, ResourceID) "
                                   "VALUES (7, 1, 1, '%1')";
    }

    // Text becomes the BLOB of its Latin-1 bytes; a second run changes nothing.
    void textGlobalIDsBecomeBytes()
    {
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, insert);
        // The layout has to change before the insert, so that the row is written into the old
        // table shape.
        QVERIFY(applyOldLayout(10));
        // The accented letter tells the encodings apart: UTF-8 would store it as C3A9, while the
        // expected Latin-1 result ends in the single byte E9, giving 414243E9.
        QVERIFY(execSql(insert.arg(QStringLiteral("ABC\u00e9"))));
        const QString select = QStringLiteral("SELECT typeof(%1), hex(%1) FROM %2 WHERE ID = 7").arg(column, table);
        QCOMPARE(sqlScalar(select).toString(), QStringLiteral("text"));

        CDBAPI api;
        QVERIFY(api.convertStringToBlobInSpaceServerAndTransferTables());
        QCOMPARE(sqlScalar(select).toString(), QStringLiteral("blob"));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT hex(%1) FROM %2 WHERE ID = 7").arg(column, table)).toString(),
            QStringLiteral("414243E9"));

        // total_changes() counts the rows changed since the connection was opened, so an equal
        // number after the second run proves that it rewrote no row, not even with the same value.
        const int before = sqlScalar(QStringLiteral("SELECT total_changes()")).toInt();
        QVERIFY(api.convertStringToBlobInSpaceServerAndTransferTables());
        QCOMPARE(sqlScalar(QStringLiteral("SELECT total_changes()")).toInt(), before);
    }

    // A failing part rolls every part back and reports "ok".
    void textToBytesRollsBackOnFailure()
    {
        QVERIFY(applyOldLayout(10));
        m_Db->addSpace({{"GlobalID", QString("text-id")}});
        // Without this table one part of the conversion must fail. The Space's ID still being text
        // afterwards shows that the other parts were undone with it.
        QVERIFY(execSql(QStringLiteral("DROP TABLE tbl_transferdelete")));
        CLogCapture log;
        QVERIFY(!CDBAPI().convertStringToBlobInSpaceServerAndTransferTables());
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT typeof(GlobalID) FROM tbl_space")).toString(),
            QStringLiteral("text"));
    }

    void queuedDeletesBecomeUploadRows_data()
    {
        QTest::addColumn<int>("oldType");
        QTest::addColumn<int>("newType");
        // Type 1 alone turns into 7 here; 2 and 5 both end up as 9.
        QTest::newRow("blob") << 1 << 7;
        QTest::newRow("published blob") << 2 << 9;
        QTest::newRow("other") << 5 << 9;
    }

    void queuedDeletesBecomeUploadRows()
    {
        QFETCH(int, oldType);
        QFETCH(int, newType);
        QVERIFY(applyOldLayout(40));
        // This upload occupies ID 30, so the converted delete must move on to 31. Keeping its own
        // ID 4 could collide with an upload, as the two tables number their rows separately.
        QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_transferout (ID, SpaceID, Type, BlobMD5, "
                                       "GlobalID) VALUES (30, 1, 1, x'01', x'6f')")));
        QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_transferdelete (ID, SpaceID, Type, CreateTime, "
                                       "ResourceID, Event) VALUES (4, 3, %1, 1, x'7265', x'ee')")
                            .arg(oldType)));
        QVERIFY(CDBAPI().convertTransferDelete());
        // Leaves out the upload inserted above. SpaceID, ResourceID and Event must arrive
        // unchanged, with ResourceID landing in GlobalID and Flags being 0.
        QCOMPARE(sqlColumn(QStringLiteral("SELECT ID || ':' || SpaceID || ':' || Type || ':' || "
                                          "hex(GlobalID) || ':' || hex(Event) || ':' || Flags FROM "
                                          "tbl_transferout WHERE ID != 30")),
            QStringList{QStringLiteral("31:3:%1:7265:EE:0").arg(newType)});
    }

    void heldBackUploadsReturnUnderTheirIDs()
    {
        QVERIFY(applyOldLayout(40));
        // ID 1 and OriginalID 44 differ on purpose: the row must return to tbl_transferout as 44,
        // the ID it had before it was held back.
        QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_transferoutdelayed (ID, OriginalID, SpaceID, "
                                       "Type, CreateTime, BlobMD5, GlobalID, Event) VALUES (1, 44, 2, "
                                       "1, 1, x'aa', x'67', x'ee')")));
        QVERIFY(CDBAPI().convertTransferOutDelayed());
        // Flags is 1 in the result although the insert names no Flags, unlike the converted
        // deletes, which get 0.
        QCOMPARE(sqlColumn(QStringLiteral("SELECT ID || ':' || SpaceID || ':' || Type || ':' || "
                                          "Flags || ':' || hex(BlobMD5) || ':' || hex(GlobalID) FROM "
                                          "tbl_transferout")),
            QStringList{QStringLiteral("44:2:1:1:AA:67")});
        // Moving an upload onto an ID in use would lose it silently.
        QVERIFY(!CDBAPI().convertTransferOutDelayed());
    }

    void duplicateBlobUploads_data()
    {
        QTest::addColumn<bool>("delayed");
        QTest::addColumn<QStringList>("rows"); // ID:Type:GlobalID:MD5
        QTest::addColumn<QStringList>("expected"); // ID:MD5
        // Uploads 5, 9 and 12 share GlobalID g. The lowest ID survives and takes the MD5 of the
        // highest, so 5:m12 remains while 9 and 12 go. Upload 20 is alone with h and stays as it
        // is.
        const QStringList three{"5:1:g:m5", "9:1:g:m9", "12:1:g:m12", "20:1:h:m20"};
        QTest::newRow("three uploads") << false << three << QStringList{"5:m12", "20:m20"};
        QTest::newRow("three held back") << true << three << QStringList{"5:m12", "20:m20"};
        // Both rows share g, but 9 has Type 2. With a single Type 1 row there is no duplicate, so
        // nothing is merged or deleted.
        QTest::newRow("only one blob upload")
            << false << QStringList{"5:1:g:m5", "9:2:g:m9"} << QStringList{"5:m5", "9:m9"};
    }

    void duplicateBlobUploads()
    {
        QFETCH(bool, delayed);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, expected);
        QVERIFY(applyOldLayout(34));
        // The same flag picks the table here and in the call under test, so the two must stay in
        // step.
        const QString table = delayed ? QStringLiteral("tbl_transferoutdelayed") : QStringLiteral("tbl_transferout");
        for (const QString &row : rows) {
            const QStringList f = row.split(':');
            QVariantMap columns{{"ID", f[0].toUInt()}, {"SpaceID", 1}, {"Type", f[1].toInt()},
                {"GlobalID", f[2].toLatin1()}, {"BlobMD5", f[3].toLatin1()}};
            // These two columns belong to the held-back table alone; inserting them into
            // tbl_transferout would fail.
            if (delayed) {
                columns.insert("OriginalID", f[0].toUInt());
                columns.insert("CreateTime", 1.0);
            }
            QVERIFY(CDBFixture::insertRow(table, columns));
        }
        QVERIFY(CDBAPI().fixDuplicateTransferOutBlobsDB33_35(delayed));
        QCOMPARE(sqlColumn(QStringLiteral("SELECT ID || ':' || hex(BlobMD5) FROM %1 ORDER BY ID").arg(table)),
            conversionsHexRows(expected));
    }

    void duplicateGroupsAreFoundInIDOrder()
    {
        // The rows go in as 12, 5, 9, so an answer in insertion order would not pass. MD5 "c"
        // belongs to the highest ID and not to the row inserted last.
        QVERIFY(CDBFixture::insertRow("tbl_transferout",
            {{"ID", 12}, {"SpaceID", 1}, {"Type", 1}, {"GlobalID", QByteArray("g")}, {"BlobMD5", QByteArray("c")}}));
        QVERIFY(CDBFixture::insertRow("tbl_transferout",
            {{"ID", 5}, {"SpaceID", 1}, {"Type", 1}, {"GlobalID", QByteArray("g")}, {"BlobMD5", QByteArray("a")}}));
        QVERIFY(CDBFixture::insertRow("tbl_transferout",
            {{"ID", 9}, {"SpaceID", 1}, {"Type", 1}, {"GlobalID", QByteArray("g")}, {"BlobMD5", QByteArray("b")}}));
        // toFix maps a surviving ID to the MD5 it has to take over, and toDelete lists the other
        // IDs of the group in rising order.
        QHash<unsigned int, QByteArray> toFix;
        QList<unsigned int> toDelete;
        QVERIFY(CDBAPI().getTransferoutEntriesToFixDB33_35(false, toFix, toDelete));
        QCOMPARE(toDelete, (QList<unsigned int>{9, 12}));
        QCOMPARE(toFix, (QHash<unsigned int, QByteArray>{{5u, QByteArray("c")}}));
    }

    void deletesGoInSlicesOf500()
    {
        // One statement creates 1202 uploads with the same GlobalID and the MD5s m1 to m1202. One
        // of them survives, which leaves 1201 to delete: 500, 500 and 201.
        QVERIFY(execSql(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                       "WHERE i < 1202) INSERT INTO tbl_transferout (ID, SpaceID, Type, "
                                       "BlobMD5, GlobalID) SELECT i, 1, 1, 'm' || i, 'same' FROM n")));
        // Created after the bulk insert, so the recorder sees just the statements of the fix.
        CDBStatementRecorder recorder;
        QVERIFY(CDBAPI().fixDuplicateTransferOutBlobsDB33_35(false));
        const QStringList deletes = recorder.statementsStartingWith(QStringLiteral("DELETE"));
        QCOMPARE(deletes.size(), 3);
        QList<int> sizes;
        // The number of IDs is the number of commas plus one. This holds as long as a DELETE has
        // commas nowhere but in its ID list.
        for (const QString &statement : deletes)
            sizes << statement.count(QLatin1Char(',')) + 1;
        QCOMPARE(sizes, (QList<int>{500, 500, 201}));
        // Row 1 is left with the MD5 of row 1202, so the value had to be carried over from an
        // upload that lies in the last slice.
        QCOMPARE(conversionsRows("tbl_transferout", "hex(BlobMD5)"), conversionsHexRows({"1:m1202"}));
    }

    void spaceModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("expectedMode");
        QTest::addColumn<int>("expectedSpaceFlags");
        QTest::addColumn<QStringList>("expectedFiles"); // ID:Flags of the Space's three files
        // Files: 1 plain with a version in the folder, 2 without, 3 a folder with one.
        QTest::newRow("mode 0") << 0 << 0 << 1 << QStringList{"1:132", "2:132", "3:133"};
        // In mode 1 just the entries with a version in the folder gain the bit 128: 4 becomes 132
        // and 5 becomes 133, while file 2 stays 4. Mode 0 sets the bit on all three entries, and
        // modes 2 to 5 on none.
        QTest::newRow("mode 1") << 1 << 0 << 0 << QStringList{"1:132", "2:4", "3:133"};
        QTest::newRow("mode 2") << 2 << 0 << 0 << QStringList{"1:4", "2:4", "3:5"};
        // Modes 0 to 3 all end as mode 0. The Space's flag 1 then separates 0 and 3 from 1 and 2.
        QTest::newRow("mode 3") << 3 << 0 << 1 << QStringList{"1:4", "2:4", "3:5"};
        // Modes 4 and 5 pass through unchanged, with no flag set on the Space or its files.
        QTest::newRow("mode 4") << 4 << 4 << 0 << QStringList{"1:4", "2:4", "3:5"};
        QTest::newRow("mode 5") << 5 << 5 << 0 << QStringList{"1:4", "2:4", "3:5"};
    }

    void spaceModes()
    {
        QFETCH(int, mode);
        QFETCH(int, expectedMode);
        QFETCH(int, expectedSpaceFlags);
        QFETCH(QStringList, expectedFiles);
        const unsigned int space = m_Db->addSpace({{"Mode", mode}});
        // The entries get IDs 1, 2 and 3 in the order they are added, and the expected lists count
        // on that order. Entry b names no version in the folder.
        m_Db->addFile(space, "/", "a", {{"CurrentVersionIDInFS", 3}});
        m_Db->addFile(space, "/", "b");
        m_Db->addFolder(space, "/", "c", {{"CurrentVersionIDInFS", 1}});
        QVERIFY(CDBAPI().convertSpaceModeAndSetOfflineAvailableFlags());
        QCOMPARE(sqlScalar("SELECT Mode FROM tbl_space").toInt(), expectedMode);
        QCOMPARE(sqlScalar("SELECT Flags FROM tbl_space").toInt(), expectedSpaceFlags);
        QCOMPARE(conversionsRows("tbl_file", "Flags"), expectedFiles);
    }

    void mixedCasePaths_data()
    {
        QTest::addColumn<QStringList>("entries"); // Space:Path:Name:Flags
        QTest::addColumn<IDList>("expected");
        QTest::newRow("one Space") << QStringList{"1:/:Docs:5", "1:/:docs:5"} << IDList{1};
        // Spellings are compared within one Space, so the same folder in two Spaces is no clash.
        QTest::newRow("two Spaces") << QStringList{"1:/:docs:5", "2:/:Docs:5"} << IDList{};
        // Flags 7 is the folder's 5 plus the bit 2 for trashed. A trashed entry does not clash
        // with a live one.
        QTest::newRow("trashed and live") << QStringList{"1:/:Docs:7", "1:/:docs:5"} << IDList{};
        // The names a and b differ, so the clash has to be found in the folder part, /Docs/
        // against /docs/. Space 2 has a single spelling and stays out.
        QTest::newRow("files in two folders")
            << QStringList{"1:/Docs/:a:4", "1:/docs/:b:4", "2:/x/:c:4"} << IDList{1};
        // Two clashing pairs in Space 1 must still give one ID and one message.
        QTest::newRow("reported once")
            << QStringList{"1:/:A:5", "1:/:a:5", "1:/:B:5", "1:/:b:5"} << IDList{1};
    }

    void mixedCasePaths()
    {
        QFETCH(QStringList, entries);
        QFETCH(IDList, expected);
        for (const QString &entry : entries) {
            const QStringList f = entry.split(':');
            m_Db->addFile(f[0].toUInt(), f[1], f[2], {{"Flags", f[3].toUInt()}});
        }
        // Capturing starts after the inserts, so the count of critical messages covers the search
        // alone.
        CLogCapture log;
        bool ok = false;
        const QSet<unsigned int> found = CDBAPI().getSpacesWithMixedCaseFilePaths(&ok);
        QVERIFY(ok);
        QCOMPARE(found, QSet<unsigned int>(expected.begin(), expected.end()));
        // One critical message is due for each Space found, which also means none at all when
        // nothing clashes.
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), expected.size());
    }

    void duplicateGlobalIDs_data()
    {
        QTest::addColumn<bool>("deleteDuplicates");
        QTest::addColumn<IDList>("expected");
        QTest::addColumn<int>("filesLeft");
        QTest::newRow("report") << false << IDList{2} << 5;
        // Deleting removes both files that share the ID and does not keep one of them, so 5 files
        // become 3.
        QTest::newRow("delete") << true << IDList{2} << 3;
    }

    void duplicateGlobalIDs()
    {
        QFETCH(bool, deleteDuplicates);
        QFETCH(IDList, expected);
        QFETCH(int, filesLeft);
        QVERIFY(applyOldLayout(20));
        // Comes after the layout change, because the indices dropped have to be those of the old
        // tables, and before the two inserts of "dup", which a unique index would refuse.
        QVERIFY(dropUniqueGlobalIDIndices());
        m_Db->addFile(2, "/", "a", {{"GlobalID", QByteArray("dup")}});
        m_Db->addFile(2, "/", "b", {{"GlobalID", QByteArray("dup")}});
        m_Db->addFile(3, "/", "c", {{"GlobalID", QByteArray("single")}});
        // These two name no GlobalID, and Space 4 must not be reported for them.
        m_Db->addFile(4, "/", "d");
        m_Db->addFile(4, "/", "e");
        bool ok = false;
        const QSet<unsigned int> found = CDBAPI().findSpacesWithDuplicateGlobalIDs(deleteDuplicates, &ok);
        QVERIFY(ok);
        QCOMPARE(found, QSet<unsigned int>(expected.begin(), expected.end()));
        QCOMPARE(CDBFixture::count("tbl_file"), filesLeft);
    }

    void duplicateGlobalIDArguments_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("report");
        // The last column is the text of the assertion that has to fail, so rewording a condition
        // in the code under test breaks these rows.
        QTest::newRow("no table") << "" << "GlobalID" << "!table.isEmpty()";
        QTest::newRow("no column") << "tbl_file" << "" << "!globalIDColumn.isEmpty()";
        QTest::newRow("failed query") << "tbl_nothing" << "GlobalID" << "(*ok)";
    }

    void duplicateGlobalIDArguments()
    {
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, report);
        CLogCapture log;
        // Starts as true so that the check for false proves the method wrote it. Slots that expect
        // success start from false for the same reason.
        bool ok = true;
        QVERIFY(CDBAPI().findSpacesWithDuplicateGlobalIDs(table, "SpaceID", column, QString(), false, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(log.assertConditions().contains(report));
    }

    void brokenHosts_data()
    {
        QTest::addColumn<QStringList>("hosts"); // ID:RegistrationID
        QTest::addColumn<QStringList>("spaces"); // RegistrationID:HostID
        QTest::addColumn<QStringList>("hostsLeft");
        QTest::addColumn<QStringList>("spaceHosts"); // Space ID:HostID
        // Host 2 is used by no Space and still stays, because nothing here is broken.
        QTest::newRow("nothing broken") << QStringList{"1:1", "2:1"} << QStringList{"1:1"}
                                        << QStringList{"1", "2"} << QStringList{"1:1"};
        // Space 2 has registration 1 but points to host 2 of registration 2. Host 2 is deleted,
        // and Space 3 loses it too although its own registration matched. Host 3, which no Space
        // uses, goes as well. Space 1 keeps host 1.
        QTest::newRow("other registration")
            << QStringList{"1:1", "2:2", "3:1"} << QStringList{"1:1", "1:2", "2:2"}
            << QStringList{"1"} << QStringList{"1:1", "2:0", "3:0"};
    }

    void brokenHosts()
    {
        QFETCH(QStringList, hosts);
        QFETCH(QStringList, spaces);
        QFETCH(QStringList, hostsLeft);
        QFETCH(QStringList, spaceHosts);
        for (const QString &host : hosts) {
            const QStringList f = host.split(':');
            QVERIFY(CDBFixture::insertRow("tbl_host",
                {{"ID", f[0].toUInt()}, {"RegistrationID", f[1].toUInt()}, {"URL", QByteArray("u")}}));
        }
        // Space IDs follow the list order, so the second entry becomes Space 2 in the expected
        // result.
        for (const QString &space : spaces) {
            const QStringList f = space.split(':');
            m_Db->addSpace({{"RegistrationID", f[0].toUInt()}, {"HostID", f[1].toUInt()}});
        }
        // HostID 0 means no host; a Space must not keep the ID of a deleted row.
        QVERIFY(CDBAPI().clearBrokenHostEntries());
        QCOMPARE(sqlColumn("SELECT ID FROM tbl_host ORDER BY ID"), hostsLeft);
        QCOMPARE(conversionsRows("tbl_space", "HostID"), spaceHosts);
    }

    void hostsFromServersAndSpaces_data()
    {
        QTest::addColumn<bool>("withStatistics");
        QTest::addColumn<QString>("httpsMeta"); // empty: no meta row
        QTest::addColumn<int>("flags");
        QTest::addColumn<qint64>("poll");
        // Server rows: bits 4 and 8; Space statistics: bit 4 (PIT).
        QTest::newRow("statistics") << true << QString() << 7 << qint64(30000);
        // Without statistics the bit 4 is absent, so 7 becomes 3, and the poll frequency falls
        // back to 60000.
        QTest::newRow("no statistics") << false << QString() << 3 << qint64(60000);
        // The meta value "0" takes the bit 2 away from 7 and leaves 5. With no meta row that bit
        // is set, so https is on by default.
        QTest::newRow("https off by meta") << true << QString("0") << 5 << qint64(30000);
        QTest::newRow("https on by meta") << false << QString("1") << 3 << qint64(60000);
    }

    void hostsFromServersAndSpaces()
    {
        QFETCH(bool, withStatistics);
        QFETCH(QString, httpsMeta);
        QFETCH(int, flags);
        QFETCH(qint64, poll);
        const QString user = QStringLiteral("alice");
        // The URLs below are encrypted with this registration's user name, and the conversion has
        // to find that name through RegistrationID 1.
        QVERIFY(CDBFixture::insertRow("tbl_registration",
            {{"ID", 1}, {"UserRegName", user}, {"Current", 1}, {"LoginData", QByteArray("l")},
                {"RegServerList", QByteArray("r")}}));
        int serial = 0;
        // The two URLs differ in their path alone, so both servers must end up in one host row.
        for (const QString &url : {QStringLiteral("kmps://host.example.org:443/a"),
                 QStringLiteral("kmps://host.example.org:443/b")}) {
            ++serial;
            // The serial number keeps ServerGlobalID distinct, as a unique index covers that
            // column. It also gives one server the flag 4 and the other 8.
            QVERIFY(CDBFixture::insertRow("tbl_server",
                {{"RegistrationID", 1}, {"ServerName", "s"}, {"ServerGlobalID", QByteArray::number(serial)},
                    {"ServerURL", conversionsUrl(url, user)}, {"CreationTime", 1.0}, {"RepositoryID", 1},
                    {"PublicKeyID", "key-id"}, {"ServerFlags", serial == 1 ? 4 : 8}, {"LogPageSize", 0}}));
        }
        // A third path on the same host: this Space must be linked to the host that the servers
        // share.
        const unsigned int space = m_Db->addSpace(
            {{"RegistrationID", 1}, {"URL", conversionsUrl("kmps://host.example.org:443/space/x", user)}});
        // The URL "-" is not an encrypted URL. The conversion must still succeed and must not
        // create a second host for it.
        m_Db->addSpace({{"RegistrationID", 1}, {"URL", QByteArray("-")}});
        // This value has to move into the host's SnapshotThreshold, after which the meta row is
        // removed.
        QVERIFY(CDBFixture::insertRow("tbl_spacemeta",
            {{"SpaceID", space}, {"SpaceMetaName", "com.kavrimond.host-snapshot-threshold"},
                {"SpaceMetaValue", "12345"}}));
        QVERIFY(CDBFixture::insertRow("tbl_spacemeta",
            {{"SpaceID", space}, {"SpaceMetaName", "com.kavrimond.depot-status"}, {"SpaceMetaValue", "x"}}));
        // An unrelated name, the one meta row that must survive the clean-up.
        QVERIFY(CDBFixture::insertRow("tbl_spacemeta",
            {{"SpaceID", space}, {"SpaceMetaName", "com.kavrimond.other"}, {"SpaceMetaValue", "y"}}));
        if (!httpsMeta.isEmpty()) {
            QVERIFY(CDBFixture::insertRow("tbl_spacemeta",
                {{"SpaceID", space}, {"SpaceMetaName", "com.kavrimond.host-use-https"},
                    {"SpaceMetaValue", httpsMeta}}));
        }
        // Maps a Space ID to its flags and its poll interval in milliseconds, the form that
        // getSpaceServerFlagsAndPollInterval returns.
        CDBAPI::SpaceStatistics statistics;
        if (withStatistics)
            statistics.insert(space, qMakePair(4u, qint64(30000)));

        QVERIFY(CDBAPI().createHostsFromStatistics(statistics));
        QCOMPARE(CDBFixture::count("tbl_host"), 1);
        QCOMPARE(sqlScalar("SELECT Flags FROM tbl_host").toInt(), flags);
        QCOMPARE(sqlScalar("SELECT PollFrequency FROM tbl_host").toLongLong(), poll);
        QCOMPARE(sqlScalar("SELECT SnapshotThreshold FROM tbl_host").toLongLong(), qint64(12345));
        // The host takes its name from the PublicKeyID of the servers.
        QCOMPARE(sqlScalar("SELECT HostName FROM tbl_host").toString(), QStringLiteral("key-id"));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT HostID FROM tbl_space WHERE ID = %1").arg(space)).toUInt(),
            sqlScalar("SELECT ID FROM tbl_host").toUInt());
        // The column holds an encrypted URL, so it is decrypted with the same user name. Both
        // sides are then reduced to scheme, host and port, which leaves the path out of the
        // comparison.
        const CTransferUrl stored
            = CTransferUrl::fromLocalEncrypted(sqlScalar("SELECT URL FROM tbl_host").toByteArray(), user);
        QCOMPARE(stored.asString(CTransferUrl::UrlComponents(CTransferUrl::Scheme | CTransferUrl::Host
                                     | CTransferUrl::Port),
                     true, CTransferUrl::Encoded),
            CTransferUrl::fromEncoded("kmps://host.example.org:443/")
                .asString(CTransferUrl::UrlComponents(
                              CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port),
                    true, CTransferUrl::Encoded));
        QCOMPARE(sqlColumn("SELECT SpaceMetaName FROM tbl_spacemeta"), QStringList{"com.kavrimond.other"});
    }

    void readInvitationsAndProfiles()
    {
        QVERIFY(applyOldLayout(30));
        // Marking as read adds the bit 1 to the flags already there, so 4 becomes 5. The unread
        // invitation 72 keeps 0.
        QVERIFY(CDBFixture::insertRow("tbl_invitation",
            {{"ServerMessageID", 71}, {"Read", 1}, {"MessageText", "a"}, {"Flags", 4}}));
        QVERIFY(CDBFixture::insertRow("tbl_invitation",
            {{"ServerMessageID", 72}, {"Read", 0}, {"MessageText", "b"}}));
        bool ok = false;
        const QList<unsigned int> read = CDBAPI().getServerMessageIDsMarkedAsRead(&ok);
        QVERIFY(ok);
        QCOMPARE(read, QList<unsigned int>{71});
        QVERIFY(CDBAPI().markInvitationsAsReadByServerMessageIDs(read));
        QCOMPARE(sqlColumn("SELECT Flags FROM tbl_invitation ORDER BY ID"), (QStringList{"5", "0"}));
    }

    void addressBookProfiles_data()
    {
        QTest::addColumn<QString>("storedProfile");
        QTest::addColumn<bool>("rewritten");
        // Loading the XML and packing it again gives the stored text the same form that the
        // database code writes. This public profile has a name but no phone number.
        CUserAddress published;
        published.loadUserProfileFromDB(QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><PubMod>3</PubMod><FullName>Public</FullName></Profile>"));
        QTest::newRow("no profile") << QString() << true;
        QTest::newRow("public profile") << published.packUserProfileForDB() << false;
    }

    // The newest value of each profile name wins; an entry with a public
    // profile keeps its own.
    void addressBookProfiles()
    {
        QFETCH(QString, storedProfile);
        QFETCH(bool, rewritten);
        QVERIFY(applyOldLayout(30));
        // A null string is stored as SQL NULL, so the first data row stands for an entry that has
        // no profile at all.
        QVERIFY(CDBFixture::insertRow("tbl_addressbook",
            {{"ID", 3}, {"UserRegName", "bob"}, {"RegEmail", "bob@example.org"},
                {"UserProfile", storedProfile.isNull() ? QVariant() : QVariant(storedProfile)}}));
        // Users 8 and 9 belong to different Spaces but share address 3, so their values must merge
        // into one profile keyed by the address ID.
        QVERIFY(CDBFixture::insertRow("tbl_user", {{"ID", 8}, {"UserSpaceID", 1}, {"AddressID", 3}}));
        QVERIFY(CDBFixture::insertRow("tbl_user", {{"ID", 9}, {"UserSpaceID", 2}, {"AddressID", 3}}));
        // Both users have a name, and the later "Bob B" of user 9 wins. The phone comes from user
        // 8 and the notes from user 9, so a profile is put together value by value and not copied
        // from one user.
        const QList<QStringList> metas{{"8", "com.kavrimond.name", "Old Bob"}, {"9", "com.kavrimond.name", "Bob B"},
            {"8", "com.kavrimond.phone", "123"}, {"9", "com.kavrimond.notes", "n"}};
        for (const QStringList &m : metas) {
            QVERIFY(CDBFixture::insertRow("tbl_usermeta",
                {{"MetaUserID", m[0].toUInt()}, {"UserMetaName", m[1]}, {"UserMetaValue", m[2]}}));
        }
        bool ok = false;
        const QMap<unsigned int, CUserProfile> profiles = CDBAPI().getLastInsertedSpaceUserProfiles(&ok);
        QVERIFY(ok);
        QCOMPARE(profiles.keys(), QList<unsigned int>{3});
        QCOMPARE(profiles.value(3).m_Name, QStringLiteral("Bob B"));
        QCOMPARE(profiles.value(3).m_Phone, QStringLiteral("123"));
        QCOMPARE(profiles.value(3).m_Notes, QStringLiteral("n"));

        QVERIFY(CDBAPI().updateAddressBookWithSpaceUserProfilesDB38(profiles));
        CUserAddress after;
        after.loadUserProfileFromDB(sqlScalar("SELECT UserProfile FROM tbl_addressbook").toString());
        // The computed profile is the same in both data rows; the stored public one decides
        // whether it gets written. The phone then stays empty and is not filled in from the Space.
        QCOMPARE(after.getFullName(), rewritten ? QStringLiteral("Bob B") : QStringLiteral("Public"));
        QCOMPARE(after.getPhone(), rewritten ? QStringLiteral("123") : QString());
    }

    void readConfirmationsRewritten()
    {
        QVERIFY(applyOldLayout(45));
        const unsigned int file = m_Db->addFile(1, "/", "f");
        const unsigned int version = m_Db->addVersion(1, file, 1, {{"GlobalID", QByteArray("vg")}});
        QVERIFY(CDBFixture::insertRow("tbl_addressbook", {{"ID", 3}, {"UserRegName", "bob"}}));
        QVERIFY(CDBFixture::insertRow("tbl_user", {{"ID", 8}, {"UserSpaceID", 1}, {"AddressID", 3}}));
        // Three confirmations of one version by one user. The highest RemoteID, 9, must survive,
        // and it is inserted in the middle so that keeping the first or the last row would not
        // pass.
        for (int remote : {4, 9, 6}) {
            QVERIFY(CDBFixture::insertRow("tbl_readconfirmation",
                {{"SpaceID", 1}, {"FileID", file}, {"VersionID", version}, {"UserID", 8},
                    {"RemoteID", remote}, {"ConfirmationTime", 1.0}}));
        }
        // No such user: left as it was.
        QVERIFY(CDBFixture::insertRow("tbl_readconfirmation",
            {{"SpaceID", 1}, {"VersionID", version}, {"UserID", 99}, {"RemoteID", 1}, {"ConfirmationTime", 1.0}}));
        CDBAPI api;
        // The conversion fills in VersionGlobalID and UserRegName, and the duplicates are removed
        // after it. The expected 7667 is "vg" in hex, and bob is found from user 8 through address
        // 3.
        QVERIFY(api.convertTblReadConfirmationDB44_47());
        QVERIFY(api.removeDuplicatesTblReadConfirmationDB44_47());
        // NULLs are shown as "-", because joining with NULL would turn the whole row into NULL.
        // The row of the unknown user keeps both columns empty.
        QCOMPARE(sqlColumn("SELECT RemoteID || ':' || (CASE WHEN VersionGlobalID IS NULL THEN '-' ELSE "
                           "hex(VersionGlobalID) END) || ':' || IFNULL(UserRegName, '-') FROM "
                           "tbl_readconfirmation ORDER BY ID"),
            (QStringList{"9:7667:bob", "1:-:-"}));
    }

    void snapshotEventsAndStatistics()
    {
        QVERIFY(applyOldLayout(40));
        // The interval is stored in seconds and returned in milliseconds, so 90 becomes 90000.
        // Space b sets neither value and gets 0 and 60000.
        const unsigned int a = m_Db->addSpace({{"SpaceServerFlags", 5}, {"PollInterval", 90}});
        const unsigned int b = m_Db->addSpace();
        m_Db->addSnapshot(a, {{"Event", QByteArray("ev-a")}});
        // With SnapshotPhase 3 this snapshot no longer counts as new, so its event must not be
        // returned.
        m_Db->addSnapshot(b, {{"Event", QByteArray("ev-b")}, {"SnapshotPhase", 3}});
        bool ok = false;
        const QMap<unsigned int, QByteArray> events = CDBAPI().getNewSnapshotEvents(ok);
        QVERIFY(ok);
        QCOMPARE(events, (QMap<unsigned int, QByteArray>{{a, QByteArray("ev-a")}}));
        const CDBAPI::SpaceStatistics statistics = CDBAPI().getSpaceServerFlagsAndPollInterval(ok);
        QVERIFY(ok);
        QCOMPARE(statistics.value(a), qMakePair(5u, qint64(90000)));
        QCOMPARE(statistics.value(b), qMakePair(0u, qint64(60000)));
    }

    void emptyFileGlobalIDsBecomeNull()
    {
        // QByteArray("") is empty but not null, unlike a default-constructed one, so the row holds
        // an empty value for the conversion to find.
        m_Db->addFile(1, "/", "a", {{"GlobalID", QByteArray("")}});
        m_Db->addFile(1, "/", "b", {{"GlobalID", QByteArray("g")}});
        QVERIFY(CDBAPI().convertFileGlobalIDsToNULL());
        QCOMPARE(conversionsRows("tbl_file", "(CASE WHEN GlobalID IS NULL THEN 'NULL' ELSE hex(GlobalID) END)"),
            (QStringList{"1:NULL", "2:67"}));
    }

    void oldNotificationsDeleted()
    {
        // Registration 0 marks the entry as old. The second message differs from it in the
        // registration alone and must stay.
        QVERIFY(CDBFixture::insertRow("tbl_notificationmessage",
            {{"RegistrationID", 0}, {"SpaceID", 0}, {"Type", 1}, {"Subject", "s"}, {"Receivers", "r"}}));
        QVERIFY(CDBFixture::insertRow("tbl_notificationmessage",
            {{"RegistrationID", 1}, {"SpaceID", 0}, {"Type", 1}, {"Subject", "s"}, {"Receivers", "r"}}));
        QVERIFY(CDBAPI().deleteOldEntriesInNotificationMessageTable());
        QCOMPARE(sqlColumn("SELECT RegistrationID FROM tbl_notificationmessage"), QStringList{"1"});
    }

    void shouldRecoverOnIntactFile()
    {
        CLogCapture log;
        QVERIFY(!CDBAPI().shouldRecover());
        // The check is logged for an intact file as well, so this proves that it ran and says
        // nothing about damage.
        QVERIFY(log.contains(QStringLiteral("integrity_check")));
    }

    // A page of a table overwritten with garbage is found.
    void shouldRecoverOnDamagedPage()
    {
        // An index small enough to live on one leaf page.
        QVERIFY(execSql(QStringLiteral("CREATE TABLE damaged (Name TEXT)")));
        // The 100 short names fit on a single page, so the root page of the index is also the leaf
        // that holds its cells.
        QVERIFY(execSql(QStringLiteral("CREATE INDEX IndDamaged ON damaged (Name)")));
        QVERIFY(execSql(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                       "WHERE i < 100) INSERT INTO damaged SELECT 'f-' || i FROM n")));
        const int page = sqlScalar("SELECT rootpage FROM sqlite_master WHERE name = 'IndDamaged'").toInt();
        const int pageSize = sqlScalar("PRAGMA page_size").toInt();
        // Page 1 holds the file header and the schema, and damage there could stop the file from
        // opening at all. A failed lookup would give 0 and is caught here too.
        QVERIFY(page > 1);
        // Moves the pages from the write-ahead log into the main file and empties the log.
        // Otherwise the log's intact copy of the page could be read instead of the damaged one.
        QVERIFY(execSql(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
        // Closes the connection, so that its cache cannot supply the page as it was before the
        // damage.
        CDBConnection::release();
        {
            // Garbage over cell contents: the checker lists what it finds
            // instead of failing.
            QFile file(m_Db->filePath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Pages count from 1, so page times size is the end of the page. With size 4096 and
            // page 5 the end is 20480, and the garbage covers 19880 to 20379. SQLite fills cells
            // in from the end of a page, so the page header at its start stays intact.
            QVERIFY(file.seek(qint64(page) * pageSize - 600));
            // Leaving the block destroys the QFile, which flushes and closes it, so the garbage is
            // in the file before the check reads it.
            QCOMPARE(file.write(QByteArray(500, '\x5a')), qint64(500));
        }
        CLogCapture log;
        QVERIFY(CDBAPI().shouldRecover());
        QVERIFY(log.contains(QStringLiteral("integrity_check")));
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
KM_TEST_MAIN(TestConversions)
#include "tst_conversions.moc"
