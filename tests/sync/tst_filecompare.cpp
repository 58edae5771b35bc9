/*
 * Checks how a scanner sorts the records found on disk and those held in the database into equals,
 * diffs, moves, singles and transforms. Short text specs become records and tables, compare()
 * works through the tables, and the result is flattened to one line of text for an exact match.
 * Folders and files are compared separately before findTransforms() pairs paths that changed their
 * kind. Further tests run single passes, give inconsistent input or stop the run early, where a
 * failed comparison must leave the caller's result as it was. Each test function and data row gets
 * a fresh fixture and Space from init().
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>

#include "core/Space.h"
#include "kernel/Log.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/FileCompareResult.h"
#include "sync/FileRecord.h"
#include "sync/Scanner.h"
#include "support/TestMain.h"

namespace {

// A scanner whose runnability the test decides: true for the first `budget`
// questions (always with a negative budget), false afterwards.
class CFileCompareScanner : public CScanner
{
public:
    // The space may be null; withoutSpace() uses that to reach the check inside compare(). The
    // budget is fixed for the life of the scanner, so a test that wants another limit builds a new
    // one.
    CFileCompareScanner(CSpace *space, int budget)
        : CScanner(space, nullptr)
        , m_Budget(budget)
    {
    }

    bool isRunnable() override
    {
        // Counting comes before the test, so a budget of 2 answers true, true, false, and a budget
        // of 0 refuses the very first question. Refused questions are counted as well.
        ++questions;
        return m_Budget < 0 || questions <= m_Budget;
    }

    // Left public so that stoppedRunLeavesTheResult() can read how many stopping points an
    // unlimited run has.
    int questions = 0;

private:
    // The limit itself does not count down; questions runs up to it.
    int m_Budget;
};

// One record from a short text: "F /a/x.txt <fsid> <content> <modify seconds> [p<perm>]"
// or "D /a/b <fsid> [p<perm>]". Fingerprints are the MD5 of the content.
CFileRecord fileCompareRecord(const QString &spec)
{
    // The split is at spaces, so neither a path nor a content can contain one. The positions are
    // fixed: a folder needs at least three words and a file five, because at() must not be called
    // with an index past the end.
    const QStringList words = spec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const bool dir = words.at(0) == QLatin1String("D");
    const CPath path(words.at(1));
    const qint64 fsID = words.at(2).toLongLong();
    // QFileDevice uses one hex digit each for owner, user, group and other, so folders start as
    // 7755 and files as 6644. Only the last word can override this: "D /new 5 p7700" gives 0x7700.
    // Without that option the last word is a number and cannot be taken for one.
    int permissions = dir ? 0x7755 : 0x6644;
    if (words.last().startsWith(QLatin1Char('p')))
        permissions = words.last().mid(1).toInt(nullptr, 16);
    if (dir) {
        // A folder gets size 0, an empty fingerprint and the same constant times whatever the spec
        // says. Two folder records can therefore differ only in path, FSID and permissions.
        return CFileRecord(true, path.dbPath(), path.dbName(), 1000, 0, fsID, 0, CFSInfo::Attributes(),
            QFileDevice::Permissions(permissions), QByteArray(), nullptr);
    }
    const QByteArray content = words.at(3).toUtf8();
    // The spec gives seconds and the record takes milliseconds: 100 becomes 100000, the key that
    // matchAttributeMustFitTheKey() looks up.
    const double modify = words.at(4).toDouble() * 1000;
    // Both time arguments get the same value, so a spec cannot change one without the other. The
    // size follows from the content: hello and hallo both have 5 bytes and are told apart by their
    // fingerprints alone.
    return CFileRecord(false, path.dbPath(), path.dbName(), modify, modify, fsID, content.size(),
        CFSInfo::Attributes(), QFileDevice::Permissions(permissions),
        QCryptographicHash::hash(content, QCryptographicHash::Md5), nullptr);
}

CFileRecordTable fileCompareTable(const QStringList &specs)
{
    CFileRecordTable table;
    for (const QString &spec : specs) {
        const CFileRecord record = fileCompareRecord(spec);
        // The key is built from the finished record and not from the spec, so it has the form that
        // CPath gives to path and name.
        table.insert(record.getPath() + record.getName(), record);
    }
    return table;
}

QString fileCompareName(const CFileRecord &r)
{
    // No separator is added because the path part already ends with a slash: "/a/" and "x" give
    // "/a/x", and a top-level folder gives "/a".
    return r.getPath() + r.getName();
}

QString fileCompareList(const QList<CFileRecord> &records)
{
    QStringList names;
    for (const CFileRecord &r : records)
        names << fileCompareName(r);
    return names.join(QLatin1Char(','));
}

// With sorted set, the finished strings are ordered as text, for lists that have no order of their
// own to check. Without it the list order stays visible and becomes part of what a test compares.
QString fileComparePairs(const QList<CFileRecordPair> &pairs, const char *arrow, bool sorted)
{
    QStringList names;
    for (const CFileRecordPair &p : pairs)
        names << fileCompareName(p.first) + QLatin1String(arrow) + fileCompareName(p.second);
    if (sorted)
        names.sort();
    return names.join(QLatin1Char(','));
}

// The result after sort(), one part per line; empty parts left out.
QString fileCompareText(CFileCompareResult result)
{
    // The parameter is a copy, so sorting here does not disturb the caller's lists.
    // fingerprintPassPairsOnlyIdenticalFiles() depends on that, since it prints its result between
    // two passes.
    result.sort();
    QStringList parts;
    if (result.m_Equals)
        parts << QStringLiteral("equals=%1").arg(result.m_Equals);
    if (!result.m_SinglesLeft.isEmpty())
        parts << QStringLiteral("left=") + fileCompareList(result.m_SinglesLeft);
    if (!result.m_SinglesRight.isEmpty())
        parts << QStringLiteral("right=") + fileCompareList(result.m_SinglesRight);
    // sort() does not touch the diffs, so their strings are sorted here to get a stable text. The
    // other lists are printed as sort() left them, which makes their order part of each expected
    // string.
    if (!result.m_Diffs.isEmpty())
        parts << QStringLiteral("diffs=") + fileComparePairs(result.m_Diffs, "<-", true);
    if (!result.m_Moves.isEmpty())
        parts << QStringLiteral("moves=") + fileComparePairs(result.m_Moves, "<-", false);
    if (!result.m_MoveDiffs.isEmpty())
        parts << QStringLiteral("moveDiffs=") + fileComparePairs(result.m_MoveDiffs, "<-", false);
    if (!result.m_Transforms.isEmpty())
        parts << QStringLiteral("transforms=") + fileComparePairs(result.m_Transforms, "=>", false);
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestFileCompare : public QObject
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
        // A failed check in init() makes QtTest skip the test function, so the tests can use
        // m_Space without looking at it again.
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        // The test's own reference to the Space goes first, so that it no longer holds the Space
        // while the fixture is torn down.
        m_Space.clear();
        m_Fixture.reset();
    }

    void compare_data()
    {
        // In each row the disk is the left side and the database the right, so "new<-old" reads as
        // disk name, then database name. An empty result string means that nothing at all was
        // recorded for that kind. QFETCH in compare() needs exactly these names and types.
        QTest::addColumn<QStringList>("diskDirs");
        QTest::addColumn<QStringList>("dbDirs");
        QTest::addColumn<QStringList>("diskFiles");
        QTest::addColumn<QStringList>("dbFiles");
        QTest::addColumn<QString>("dirResult");
        QTest::addColumn<QString>("fileResult");

        QTest::newRow("unchanged") << QStringList{"D /a 5"} << QStringList{"D /a 5"}
                                   << QStringList{"F /a/x 11 hello 100", "F /y 12 world 100"}
                                   << QStringList{"F /a/x 11 hello 100", "F /y 12 world 100"} << "equals=1"
                                   << "equals=2";
        // FSID 11 and the content are the same on both sides and only the path differs, which
        // makes a plain move.
        QTest::newRow("rename") << QStringList() << QStringList() << QStringList{"F /a/new.txt 11 hello 100"}
                                << QStringList{"F /a/old.txt 11 hello 100"} << ""
                                << "moves=/a/new.txt<-/a/old.txt";
        // The FSID alone ties the two records together here, as content and time have changed; the
        // pair is a move diff and not a move. The second file checks that an unchanged neighbour
        // still counts as equal.
        QTest::newRow("rename with an edit")
            << QStringList() << QStringList() << QStringList{"F /a/new.txt 11 changed 200", "F /a/same 12 s 100"}
            << QStringList{"F /a/old.txt 11 hello 100", "F /a/same 12 s 100"} << ""
            << "equals=1 moveDiffs=/a/new.txt<-/a/old.txt";
        // Equal content is not enough for a move: the FSIDs 22 and 11 differ, so both records stay
        // singles.
        QTest::newRow("delete and a copy elsewhere")
            << QStringList() << QStringList() << QStringList{"F /b/copy.txt 22 hello 100"}
            << QStringList{"F /a/x.txt 11 hello 100"} << "" << "left=/b/copy.txt right=/a/x.txt";
        // /new/sub has the same path and FSID on both sides and counts as equal, although its
        // parent is found only as a move.
        QTest::newRow("folder renamed") << QStringList{"D /new 5", "D /new/sub 6"}
                                        << QStringList{"D /old 5", "D /new/sub 6"} << QStringList()
                                        << QStringList() << "equals=1 moves=/new<-/old" << "";
        // The database folder has the default 0x7755 and the disk folder 0x7700, so the pair
        // matched by FSID 5 is no longer identical and becomes a move diff.
        QTest::newRow("folder renamed with new permissions")
            << QStringList{"D /new 5 p7700"} << QStringList{"D /old 5"} << QStringList() << QStringList()
            << "moveDiffs=/new<-/old" << "";
        QTest::newRow("modify time only") << QStringList() << QStringList() << QStringList{"F /a/x 11 hello 200"}
                                          << QStringList{"F /a/x 11 hello 100"} << "" << "diffs=/a/x<-/a/x";
        // Path, FSID, size and time all agree, so only the fingerprint can reveal this change.
        QTest::newRow("content only") << QStringList() << QStringList() << QStringList{"F /a/x 11 hallo 100"}
                                      << QStringList{"F /a/x 11 hello 100"} << "" << "diffs=/a/x<-/a/x";
        // Crossed name order: /a/b1 was /a/a2 and /a/b2 was /a/a1.
        QTest::newRow("two equal files moved at once")
            << QStringList() << QStringList() << QStringList{"F /a/b2 1 same 100", "F /a/b1 2 same 100"}
            << QStringList{"F /a/a1 1 same 100", "F /a/a2 2 same 100"} << ""
            << "moves=/a/b1<-/a/a2,/a/b2<-/a/a1";
        // Right singles come out in descending order of parent path, so /a/x in "/a/" stands
        // before /y in "/".
        QTest::newRow("emptied Space") << QStringList() << QStringList{"D /a 5"} << QStringList()
                                       << QStringList{"F /a/x 11 hello 100", "F /y 12 w 100"} << "right=/a"
                                       << "right=/a/x,/y";
        QTest::newRow("new Space content") << QStringList{"D /a 5"} << QStringList()
                                           << QStringList{"F /a/x 11 hello 100"} << QStringList() << "left=/a"
                                           << "left=/a/x";
        // The FSIDs 30 and 11 differ, so the shared path is what connects the two. The pair is
        // recorded in the result of the new kind: here among the folders, in the next row among
        // the files.
        QTest::newRow("file replaced by a folder")
            << QStringList{"D /a/x 30"} << QStringList() << QStringList() << QStringList{"F /a/x 11 hello 100"}
            << "transforms=/a/x=>/a/x" << "";
        QTest::newRow("folder replaced by a file")
            << QStringList{"D /a 5"} << QStringList{"D /a 5", "D /a/x 30"} << QStringList{"F /a/x 11 hello 100"}
            << QStringList() << "equals=1" << "transforms=/a/x=>/a/x";
    }

    void compare()
    {
        QFETCH(QStringList, diskDirs);
        QFETCH(QStringList, dbDirs);
        QFETCH(QStringList, diskFiles);
        QFETCH(QStringList, dbFiles);
        QFETCH(QString, dirResult);
        QFETCH(QString, fileResult);
        CLogCapture capture;
        CFileCompareScanner scanner(m_Space.data(), -1);
        CFileRecordTable fsDirs = fileCompareTable(diskDirs);
        CFileRecordTable dbDirTable = fileCompareTable(dbDirs);
        CFileRecordTable fsFiles = fileCompareTable(diskFiles);
        CFileRecordTable dbFileTable = fileCompareTable(dbFiles);
        CFileCompareResult dirs;
        CFileCompareResult files;
        // The last argument says whether the tables hold folders, so it has to match the tables
        // passed in.
        QVERIFY(scanner.compare(fsDirs, dbDirTable, dirs, true));
        QVERIFY(scanner.compare(fsFiles, dbFileTable, files, false));
        // The tables are consumed.
        QVERIFY(fsDirs.isEmpty() && dbDirTable.isEmpty() && fsFiles.isEmpty() && dbFileTable.isEmpty());
        // The totals must be checked before findTransforms(), which moves singles from one result
        // to the other. In "file replaced by a folder" the file result starts with one right
        // record and ends up empty.
        QCOMPARE(dirs.totalLeftCount(), qint64(diskDirs.size()));
        QCOMPARE(files.totalRightCount(), qint64(dbFiles.size()));
        QVERIFY(scanner.findTransforms(dirs, files));
        QCOMPARE(fileCompareText(dirs), dirResult);
        QCOMPARE(fileCompareText(files), fileResult);
        QCOMPARE(scanner.getStatus(), CScanner::Success);
        QVERIFY(capture.assertConditions().isEmpty());
    }

    void renameIsOneMove()
    {
        CFileCompareScanner scanner(m_Space.data(), -1);
        CFileRecordTable disk = fileCompareTable({"F /a/new.txt 11 hello 100"});
        CFileRecordTable db = fileCompareTable({"F /a/old.txt 11 hello 100"});
        CFileCompareResult result;
        QVERIFY(scanner.compare(disk, db, result, false));
        QCOMPARE(result.m_Moves.size(), 1);
        QCOMPARE(result.m_Moves.first().first.getName(), QStringLiteral("new.txt"));
        QCOMPARE(result.m_Moves.first().second.getName(), QStringLiteral("old.txt"));
        QVERIFY(result.m_SinglesLeft.isEmpty() && result.m_SinglesRight.isEmpty());
        QVERIFY(result.m_Diffs.isEmpty() && result.m_MoveDiffs.isEmpty());
        // The pair counts once although it stands for two records, one from each table.
        QCOMPARE(result.count(), qint64(1));
        QCOMPARE(result.totalMoveCount(), qint64(1));
    }

    void fingerprintPassPairsOnlyIdenticalFiles()
    {
        // The crossed case step by step: the fingerprint pass finds one move
        // and leaves one single on each side, which the FSID pass pairs.
        CFileCompareScanner scanner(m_Space.data(), -1);
        // The singles are filled in by hand and compare() is bypassed, so that each pass can be
        // watched alone. All four files have the same content; only the FSIDs 1 and 2 tell which
        // belongs to which.
        CFileCompareResult result;
        result.m_SinglesLeft = {fileCompareRecord("F /a/b2 1 same 100"), fileCompareRecord("F /a/b1 2 same 100")};
        result.m_SinglesRight = {fileCompareRecord("F /a/a1 1 same 100"), fileCompareRecord("F /a/a2 2 same 100")};
        // The template argument is the type of the match key, a byte array for fingerprints and a
        // qint64 for FSIDs. The last argument limits this pass to identical pairs.
        QVERIFY(scanner.diffSingles<QByteArray>(result, CScanner::MatchFingerprint, true));
        QCOMPARE(fileCompareText(result), QStringLiteral("left=/a/b2 right=/a/a1 moves=/a/b1<-/a/a2"));
        // This pass adds to the result: the first move stays, and /a/b2 and /a/a1, both with FSID
        // 1, leave the singles to join it.
        QVERIFY(scanner.diffSingles<qint64>(result, CScanner::MatchFSID, false));
        QCOMPARE(fileCompareText(result), QStringLiteral("moves=/a/b1<-/a/a2,/a/b2<-/a/a1"));
    }

    void findMovesWithoutIdenticalOnlyPairsInNameOrder()
    {
        CFileCompareScanner scanner(m_Space.data(), -1);
        // Both lists are out of name order on purpose. Sorted, they are /a, /b, /c and /d, /e,
        // which gives two pairs and one record left over.
        QList<CFileRecord> left{fileCompareRecord("F /b 1 x 100"), fileCompareRecord("F /a 2 y 100"),
            fileCompareRecord("F /c 3 z 100")};
        QList<CFileRecord> right{fileCompareRecord("F /e 9 q 100"), fileCompareRecord("F /d 8 r 100")};
        CFileCompareResult result;
        QVERIFY(scanner.findMoves(left, right, result, false));
        // No pair agrees in FSID or content, yet with the last argument false they are still
        // paired by position and stored as move diffs. The surplus /c goes to the left singles.
        QCOMPARE(fileComparePairs(result.m_MoveDiffs, "<-", false), QStringLiteral("/a<-/d,/b<-/e"));
        QCOMPARE(fileCompareList(result.m_SinglesLeft), QStringLiteral("/c"));
        QVERIFY(result.m_SinglesRight.isEmpty());
    }

    void matchAttributeMustFitTheKey()
    {
        CLogCapture capture;
        CFileCompareScanner scanner(m_Space.data(), -1);
        QList<CFileRecord> list{fileCompareRecord("F /a 1 x 100")};
        QMultiHash<QByteArray, CFileRecord> bytes;
        // FSIDs are numbers and fingerprints are bytes, so this call and the next use the wrong
        // key type. The third uses an attribute value that no case handles. Each one records an
        // assertion and leaves both the list and the hash alone.
        scanner.makeMatchHash<QByteArray>(list, bytes, CScanner::MatchFSID);
        QMultiHash<qint64, CFileRecord> numbers;
        scanner.makeMatchHash<qint64>(list, numbers, CScanner::MatchFingerprint);
        scanner.makeMatchHash<qint64>(list, numbers, CScanner::MatchAttribute(7));
        QCOMPARE(list.size(), 1);
        QVERIFY(bytes.isEmpty() && numbers.isEmpty());
        QCOMPARE(capture.assertConditions(),
            (QStringList{"qMetaTypeId<qint64>() == qMetaTypeId<T>()",
                "qMetaTypeId<QByteArray>() == qMetaTypeId<T>()", "false"}));

        // Several records under one key are all kept.
        list << fileCompareRecord("F /b 1 y 100") << fileCompareRecord("F /c 2 y 0");
        // A call that fits moves the records out of the list. /a and /b share FSID 1 and /c has 2,
        // hence the counts 2 and 1.
        scanner.makeMatchHash<qint64>(list, numbers, CScanner::MatchFSID);
        QVERIFY(list.isEmpty());
        QCOMPARE(numbers.count(1), 2);
        QCOMPARE(numbers.count(2), 1);
        QMultiHash<qint64, CFileRecord> times;
        list << fileCompareRecord("F /d 4 y 100");
        scanner.makeMatchHash<qint64>(list, times, CScanner::MatchCreateTime);
        QVERIFY(times.contains(100000));
    }

    void sortOrders()
    {
        CFileCompareResult result;
        const CFileRecord a = fileCompareRecord("D /a 1");
        const CFileRecord ab = fileCompareRecord("D /a/b 2");
        const CFileRecord b = fileCompareRecord("D /b 3");
        result.m_SinglesLeft = {ab, b, a};
        result.m_SinglesRight = {a, b, ab};
        result.m_Moves = {qMakePair(b, a), qMakePair(a, b)};
        result.m_MoveDiffs = {qMakePair(ab, a), qMakePair(a, ab)};
        result.m_Transforms = {qMakePair(a, b), qMakePair(b, a)};
        result.m_Diffs = {qMakePair(b, b), qMakePair(a, a)};
        result.sort();
        // The parent path is compared first and the name second: /a and /b lie in "/", so both
        // come before /a/b in "/a/". Sorting by full path would give /a, /a/b, /b. Left singles
        // thus list a folder before its content, and right singles are the exact reverse, content
        // before folder.
        QCOMPARE(fileCompareList(result.m_SinglesLeft), QStringLiteral("/a,/b,/a/b"));
        QCOMPARE(fileCompareList(result.m_SinglesRight), QStringLiteral("/a/b,/b,/a"));
        // Moves and move diffs ascend by their first record, while the transforms below put /b
        // before /a on that side.
        QCOMPARE(fileComparePairs(result.m_Moves, "<-", false), QStringLiteral("/a<-/b,/b<-/a"));
        QCOMPARE(fileComparePairs(result.m_MoveDiffs, "<-", false), QStringLiteral("/a<-/a/b,/a/b<-/a"));
        QCOMPARE(fileComparePairs(result.m_Transforms, "=>", false), QStringLiteral("/b=>/a,/a=>/b"));
        // Diffs keep the order of the comparison.
        QCOMPARE(fileComparePairs(result.m_Diffs, "<-", false), QStringLiteral("/b<-/b,/a<-/a"));
    }

    void countsAndText()
    {
        CFileCompareResult result;
        QCOMPARE(result.toString(), QString());
        result.m_Equals = 3;
        // With nothing but equals the text is a single short line; as soon as another list has an
        // entry, the totals for both sides appear.
        QCOMPARE(result.toString(), QStringLiteral("\nEquals[L and R] : 3"));
        result.m_SinglesLeft << fileCompareRecord("F /x 1 a 1");
        // The left total is 3 equals plus 1 single, which is 4, while the right side has only the
        // equals.
        QCOMPARE(result.toString(),
            QStringLiteral("\nTotal    [Left] : 4\nTotal   [Right] : 3\nEquals          : 3\nSingles  [Left] : 1"));
        result.m_SinglesRight << fileCompareRecord("F /y 2 a 1");
        result.m_Diffs << qMakePair(fileCompareRecord("F /z 3 a 1"), fileCompareRecord("F /z 3 b 1"));
        result.m_Moves << qMakePair(fileCompareRecord("F /m 4 a 1"), fileCompareRecord("F /n 4 a 1"));
        result.m_MoveDiffs << qMakePair(fileCompareRecord("F /o 5 a 1"), fileCompareRecord("F /p 5 b 1"));
        result.m_Transforms << qMakePair(fileCompareRecord("F /q 6 a 1"), fileCompareRecord("D /q 7"));
        // The six lists hold one entry each on top of the 3 equals, which makes 9.
        QCOMPARE(result.count(), qint64(3 + 6));
        // Here records are counted and not entries: an equal or a pair counts twice and a single
        // once, so 6 + 2 + 8 is 16. That is also the sum of the left and right totals, 8 each.
        QCOMPARE(result.totalCount(), qint64(6 + 1 + 1 + 2 * 4));
        QCOMPARE(result.totalLeftCount(), qint64(3 + 1 + 4));
        QCOMPARE(result.totalRightCount(), qint64(3 + 1 + 4));
        QCOMPARE(result.totalMoveCount(), qint64(2));
        // The transform is part of both totals of 8 but has no line of its own.
        QCOMPARE(result.toString(),
            QStringLiteral("\nTotal    [Left] : 8\nTotal   [Right] : 8\nEquals          : 3\nDiffs           : 1"
                           "\nMoves           : 1\nMoveDiffs       : 1\nSingles  [Left] : 1\nSingles [Right] : 1"));
        // Text inside the arguments is not substituted again.
        QCOMPARE(result.report(QStringLiteral("Files"), QStringLiteral("disk %1"), QStringLiteral("db %2")),
            QStringLiteral("Comparison Result (Files):\ndisk %1 [Left] <-> [Right] db %2") + result.toString());

        const CFileCompareResult copy = result;
        // clear() empties the lists and keeps m_Equals, so count() drops from 9 to 3.
        result.clear();
        QCOMPARE(result.count(), qint64(3));
        QCOMPARE(copy.count(), qint64(9));
    }

    void inconsistentInputBreaksACount()
    {
        // A folder record among the files shares its FSID with a file: the
        // FSID pass cannot compare the two and loses them.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture capture;
        CFileCompareScanner scanner(m_Space.data(), -1);
        CFileRecordTable disk = fileCompareTable({"D /b/x 11"});
        CFileRecordTable db = fileCompareTable({"F /a/x 11 hello 100"});
        CFileCompareResult result;
        result.m_Equals = 42;
        QVERIFY(!scanner.compare(disk, db, result, false));
        QCOMPARE(scanner.getStatus(), CScanner::Error);
        // One record on each side should add up to 2. With both lost the total falls short, and
        // the last condition turns this into an error.
        QCOMPARE(capture.assertConditions(),
            (QStringList{"*ok", "*ok", "ok", "(cmpRes.totalCount() == (fsCount + dbCount))"}));
        // The 42 set beforehand shows that a failed comparison writes nothing into the caller's
        // result.
        QCOMPARE(result.m_Equals, qint64(42));
        QVERIFY(capture.contains(QStringLiteral("Status changed from Success to Error")));
        // The log object is shared by all tests in the process, so the level is set back for those
        // that follow.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    void withoutSpace()
    {
        CLogCapture capture;
        CFileCompareScanner scanner(nullptr, -1);
        CFileRecordTable disk;
        CFileRecordTable db;
        CFileCompareResult result;
        QVERIFY(!scanner.compare(disk, db, result, true));
        QCOMPARE(scanner.getStatus(), CScanner::Error);
        // The Space is checked even though both tables are empty and there is nothing to compare.
        QCOMPARE(capture.assertConditions(), QStringList{"m_Space"});
    }

    void stoppedRunLeavesTheResult()
    {
        // Together the lists give one equal (/k), one diff (/a/x), one single per side (/n and
        // /gone) and three moves, two of them the crossed pair. Stops can therefore fall into
        // different stages of the comparison.
        const QStringList diskFiles{"F /a/new.txt 11 hello 100", "F /a/b2 1 same 100", "F /a/b1 2 same 100",
            "F /a/x 20 v2 200", "F /n 30 fresh 100", "F /k 40 keep 100"};
        const QStringList dbFiles{"F /a/old.txt 11 hello 100", "F /a/a1 1 same 100", "F /a/a2 2 same 100",
            "F /a/x 20 v1 100", "F /gone 31 old 100", "F /k 40 keep 100"};
        // Count the questions of a full run, then stop after each of them.
        int questions = 0;
        QString complete;
        {
            CFileCompareScanner scanner(m_Space.data(), -1);
            CFileRecordTable disk = fileCompareTable(diskFiles);
            CFileRecordTable db = fileCompareTable(dbFiles);
            CFileCompareResult result;
            QVERIFY(scanner.compare(disk, db, result, false));
            questions = scanner.questions;
            complete = fileCompareText(result);
            // Guards the final check against being too weak: with at least 11 questions, at least
            // 8 stops have to fail.
            QVERIFY(questions > 10);
        }
        int stopped = 0;
        for (int budget = 0; budget < questions; ++budget) {
            // Scanner and tables are rebuilt for each budget, because questions only counts up and
            // compare() empties its tables.
            CFileCompareScanner scanner(m_Space.data(), budget);
            CFileRecordTable disk = fileCompareTable(diskFiles);
            CFileRecordTable db = fileCompareTable(dbFiles);
            CFileCompareResult result;
            // These marks must survive a failed run. A successful run has to replace them, since
            // the text compared below contains neither the 7 nor /before.
            result.m_Equals = 7;
            result.m_SinglesLeft << fileCompareRecord("F /before 1 x 1");
            if (scanner.compare(disk, db, result, false)) {
                // Stopped only after the last piece of work: the whole result.
                QCOMPARE(fileCompareText(result), complete);
                continue;
            }
            ++stopped;
            QVERIFY2(scanner.getStatus() == CScanner::Abort || scanner.getStatus() == CScanner::Error,
                qPrintable(QString::number(budget)));
            QCOMPARE(result.m_Equals, qint64(7));
            QCOMPARE(fileCompareList(result.m_SinglesLeft), QStringLiteral("/before"));
            QVERIFY(result.m_Moves.isEmpty() && result.m_Diffs.isEmpty());
        }
        // Nearly every stop is one.
        QVERIFY(stopped >= questions - 3);
    }
};

// The moc include after this line is needed because the class with Q_OBJECT is declared in a
// source file and not in a header.
KM_TEST_MAIN(TestFileCompare)
#include "tst_filecompare.moc"
