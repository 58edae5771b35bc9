/*
 * Checks a table of file records keyed by full path, first as a plain container and then as both
 * inputs of a scan comparison. The comparison test writes one real file, scans it into a table,
 * and builds a second table whose single row copies the scanned fields with at most one of them
 * altered. The pair is judged twice, by the record comparison and by the scanner, and both must
 * give the expected answer. QtTest runs init() and cleanup() around each data row, so the Space is
 * new each time, while the digest cache is a shared instance the test clears itself.
 */
#include <QtTest>

#include <cmath>
#include <memory>

#include <QCryptographicHash>
#include <QFile>

#include "core/Space.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/FileDigestCache.h"
#include "sync/FileRecordTable.h"
#include "sync/Scanner.h"
#include "support/TestMain.h"

namespace {

// The one field a row differs in from the disk entry.
enum FileRecordTableChange {
    FileRecordTableNone,
    FileRecordTableSameSecond,
    FileRecordTableOtherSecond,
    FileRecordTablePermissions,
    FileRecordTableSize,
    FileRecordTableFSID,
    FileRecordTableContent,
    FileRecordTableNegativeTime,
    FileRecordTableFarTime,
};

// Path, name and FSID are the only inputs that vary, so the table tests can tell by the FSID which
// record they got back.
CFileRecord fileRecordTableRecord(const QString &path, const QString &name, qint64 fsID)
{
    return CFileRecord(false, path, name, 1000, 1000, fsID, 1, CFSInfo::Attributes(), QFileDevice::Permissions(),
        QByteArray("x"), nullptr);
}

// A short write counts as failure too. The file is closed when the local QFile goes out of scope,
// so the content is flushed before the caller scans the folder.
bool fileRecordTableWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestFileRecordTable : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
    }

    void cleanup()
    {
        // The test's own reference to the Space goes before the fixture that created it.
        m_Space.clear();
        m_Fixture.reset();
    }

    // Keys, replacement in place and order, as a hash of records would give them.
    void keysValuesAndReplacement()
    {
        CFileRecordTable table;
        QVERIFY(table.isEmpty());
        table.insert("/b.txt", fileRecordTableRecord("/", "b.txt", 1));
        table.insert("/docs/a.txt", fileRecordTableRecord("/docs/", "a.txt", 2));
        table.insert("/c", fileRecordTableRecord("/", "c", 3));
        // A second insert under a known key replaces the record but keeps its place: the FSID goes
        // from 1 to 4 while "/b.txt" stays first and the size stays 3.
        table.insert("/b.txt", fileRecordTableRecord("/", "b.txt", 4));
        QCOMPARE(table.size(), 3);
        QCOMPARE(table.keys(), (QList<QString>{"/b.txt", "/docs/a.txt", "/c"}));
        QCOMPARE(table.value("/b.txt").getFSID(), qint64(4));
        QCOMPARE(table.value("/docs/a.txt").getName(), QStringLiteral("a.txt"));
        // A missing key yields an empty record. "/docs" is merely the folder part of a stored key
        // and must not count as a key.
        QVERIFY(table.value("/docs/b.txt").isEmpty());
        QVERIFY(!table.contains("/docs"));
        QCOMPARE(table.remove("/c"), 1);
        QCOMPARE(table.remove("/c"), 0);
        QCOMPARE(table.size(), 2);
        QList<qint64> ids;
        for (const CFileRecord &record : table.values())
            ids << record.getFSID();
        QCOMPARE(ids, (QList<qint64>{4, 2}));

        // Many entries: every one found again after the table grew.
        CFileRecordTable many;
        const int folder = many.addFolder("/f/");
        CFileRecordTable::SRow row;
        for (int i = 0; i < 5000; ++i) {
            // The FSID repeats the number in the name, so a lookup that lands on a wrong row shows
            // at once.
            row.fsID = i;
            QVERIFY(many.addRow(folder, QStringLiteral("n%1").arg(i), row, false));
        }
        // The last argument decides about a name already in the folder: false refuses and leaves
        // 17 in place, true overwrites 18 with -7. Neither adds a row.
        row.fsID = -7;
        QVERIFY(!many.addRow(folder, QStringLiteral("n17"), row, false));
        QVERIFY(many.addRow(folder, QStringLiteral("n18"), row, true));
        QCOMPARE(many.size(), 5000);
        QCOMPARE(many.value("/f/n17").getFSID(), qint64(17));
        QCOMPARE(many.value("/f/n18").getFSID(), qint64(-7));
        QCOMPARE(many.value("/f/n4999").getPath(), QStringLiteral("/f/"));
        many.clear();
        QVERIFY(many.isEmpty() && many.keys().isEmpty());
    }

    // A disk file against a row made of its own fields, changed in one
    // field each: the comparison finds what the records' own comparison
    // finds, with or without a remembered digest.
    void comparisonAgreesWithTheRecords_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<bool>("identical");
        QTest::newRow("same") << int(FileRecordTableNone) << true << true;
        QTest::newRow("same, digest not remembered") << int(FileRecordTableNone) << false << true;
        QTest::newRow("time within the second") << int(FileRecordTableSameSecond) << true << true;
        QTest::newRow("time in another second") << int(FileRecordTableOtherSecond) << true << false;
        QTest::newRow("permissions") << int(FileRecordTablePermissions) << true << false;
        QTest::newRow("size") << int(FileRecordTableSize) << true << false;
        QTest::newRow("FSID") << int(FileRecordTableFSID) << true << false;
        QTest::newRow("content") << int(FileRecordTableContent) << true << false;
        QTest::newRow("content, digest not remembered") << int(FileRecordTableContent) << false << false;
        QTest::newRow("time before 1970") << int(FileRecordTableNegativeTime) << true << false;
        QTest::newRow("time far ahead") << int(FileRecordTableFarTime) << true << false;
    }

    void comparisonAgreesWithTheRecords()
    {
        QFETCH(int, change);
        QFETCH(bool, remembered);
        QFETCH(bool, identical);
        const QString root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(fileRecordTableWrite(root + "/a.txt", "hello"));
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable disk;
        QVERIFY(scanner.getFSFileEntries(m_Space->getSpaceRoot(), disk, false));
        const CFileRecord diskRecord = disk.value("/a.txt");
        QVERIFY(!diskRecord.isEmpty());
        // Clearing first gives a known start: only the remembered rows then ask for the
        // fingerprint before the comparison.
        CFileDigestCache::instance()->clear(m_Space->getSpaceID());
        if (remembered)
            QCOMPARE(diskRecord.getFingerprint(), QCryptographicHash::hash("hello", QCryptographicHash::Md5));

        CFileRecordTable::SRow row;
        row.createTime = diskRecord.getModifyTimeDouble();
        row.modifyTime = diskRecord.getModifyTimeDouble();
        row.fsID = diskRecord.getFSID();
        row.size = diskRecord.getSize();
        row.permissions = int(diskRecord.getPermissions());
        row.fingerprint = QCryptographicHash::hash("hello", QCryptographicHash::Md5);
        // Times are in milliseconds, so this is the start of the file's second: 1234567 gives
        // 1234000.
        const double second = std::floor(row.modifyTime / 1000) * 1000;
        switch (FileRecordTableChange(change)) {
        case FileRecordTableSameSecond:
            // Moves to the other half of the same second: an offset of 700 becomes 1, an offset of
            // 200 becomes 999. A comparison that rounded instead of truncating would see two
            // different seconds.
            row.modifyTime = second + (row.modifyTime - second >= 500 ? 1 : 999);
            break;
        case FileRecordTableOtherSecond:
            // The first millisecond of the next second counts as different, even if the file's own
            // time is just 1 ms earlier.
            row.modifyTime = second + 1000;
            break;
        case FileRecordTablePermissions:
            // Flipping the bit changes the value whether or not the file had it set.
            row.permissions ^= 0x0002;
            break;
        case FileRecordTableSize:
            row.size += 1;
            break;
        case FileRecordTableFSID:
            row.fsID += 1;
            break;
        case FileRecordTableContent:
            // "hallo" is as long as "hello", so the size still matches and the digest alone can
            // reveal the change.
            row.fingerprint = QCryptographicHash::hash("hallo", QCryptographicHash::Md5);
            break;
        case FileRecordTableNegativeTime:
            row.modifyTime = -5000;
            break;
        case FileRecordTableFarTime:
            // As seconds this is 4.0e12, far more than 32 bits hold, so a narrowed value could not
            // be relied on to differ.
            row.modifyTime = 4.0e15;
            break;
        case FileRecordTableNone:
            break;
        }
        CFileRecordTable database;
        QVERIFY(database.addRow(database.addFolder("/"), QStringLiteral("a.txt"), row, false));
        bool ok = false;
        // The ok flag is checked apart from the result, so that a failed comparison does not pass
        // for a found difference.
        QCOMPARE(CFileRecord::isIdentic(diskRecord, database.value("/a.txt"), true, &ok), identical);
        QVERIFY(ok);

        // The scanner's comparison gets a fresh scan. The check above may have read the digest, so
        // the rows without a remembered one clear the cache again.
        CFileRecordTable diskAgain;
        QVERIFY(scanner.getFSFileEntries(m_Space->getSpaceRoot(), diskAgain, false));
        if (!remembered)
            CFileDigestCache::instance()->clear(m_Space->getSpaceID());
        CFileCompareResult result;
        QVERIFY(scanner.compare(diskAgain, database, result, false));
        QCOMPARE(result.m_Equals, qint64(identical ? 1 : 0));
        QCOMPARE(result.m_Diffs.size(), identical ? 0 : 1);
        // The comparison uses up both tables, so neither can serve for a second call.
        QVERIFY(diskAgain.isEmpty() && database.isEmpty());
    }
};

KM_TEST_MAIN(TestFileRecordTable)
#include "tst_filerecordtable.moc"
