/*
 * Checks how comments are stored, looked up, listed, marked as read, deleted and counted through
 * CDBAPI, against the table tbl_comment. A new fixture with one space is set up before each test;
 * the tests mostly fill it through the comment() helper and compare the IDs a query returns with
 * those the helper handed back. Times are millisecond offsets from one fixed base, so small
 * numbers such as 10 or 200 are enough to set an order or a window. Where the stored form matters,
 * raw SQL reads the columns directly.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/TestMain.h"

namespace {

const qint64 kCommentBase = 1893456000000; // 2030-01-01 00:00 UTC

QDateTime commentTime(qint64 offsetMs)
{
    return QDateTime::fromMSecsSinceEpoch(kCommentBase + offsetMs, Qt::UTC);
}

// Keeps the order in which the query delivers its rows, so comparing the result with a list also
// checks the sorting.
QList<unsigned int> commentIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

// For queries whose row order is not part of the check. IDs rise with each insert, so the sorted
// list equals the order in which a test created its comments.
QList<unsigned int> sortedCommentIDs(CDBQuery query)
{
    QList<unsigned int> ids = commentIDs(query);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

class TestCommentQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    // One test object serves the whole run and init() does not reset this counter, so global IDs
    // go on counting from test to test. lookupsByIDAndGlobalID() expects "comment-1" and therefore
    // has to stay the first test that calls comment().
    int m_Serial = 0;

    // The creator is fixed at 1 and no flag is set. A refused insert returns 0 instead of failing
    // here; it shows up later, when the expected IDs do not match.
    unsigned int comment(unsigned int spaceID, unsigned int fileID, unsigned int versionID,
        qint64 createdAt, const QString &text = QStringLiteral("text"))
    {
        unsigned int id = 0;
        const QByteArray globalID = "comment-" + QByteArray::number(++m_Serial);
        if (!CDBAPI().insertComment(spaceID, fileID, versionID, 1, commentTime(createdAt),
                CDBCommentFlag::None, globalID, text, id))
            return 0;
        return id;
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    // Frees the fixture before the next init() builds its own. reset(new ...) constructs the new
    // object first, so without this two fixtures would exist for a moment.
    void cleanup() { m_Db.reset(); }

    void insertStoresTheValues()
    {
        // Starts at a value the insert cannot produce in an empty table, so the 1 below must have
        // been written by the call.
        unsigned int id = 99;
        QVERIFY(CDBAPI().insertComment(m_Space, 3, 4, 5, commentTime(0),
            CDBCommentFlag::Read, QByteArray(), QString(), id));
        QCOMPARE(id, 1u);
        // Joins the columns into one text to check value and storage type together: the time is a
        // real number (hence ".0"), a null global ID becomes a blob of length 0, and a null text
        // becomes SQL NULL.
        QCOMPARE(sqlScalar("SELECT SpaceID || '|' || FileID || '|' || VersionID || '|' || CreatorID "
                           "|| '|' || CreateTime || '|' || Flags || '|' || typeof(GlobalID) || "
                           "length(GlobalID) || '|' || typeof(Comment) FROM tbl_comment")
                     .toString(),
            QStringLiteral("%1|3|4|5|%2.0|1|blob0|null").arg(m_Space).arg(kCommentBase));
    }

    void refusedInsertLeavesIDAtZero()
    {
        // abs() of the smallest 64-bit integer has no result and raises an overflow error in
        // SQLite, so the trigger makes every insert into the table fail.
        QVERIFY(execSql("CREATE TRIGGER t_fail BEFORE INSERT ON tbl_comment "
                        "BEGIN SELECT abs(-9223372036854775808); END"));
        unsigned int id = 99;
        QVERIFY(!CDBAPI().insertComment(m_Space, 0, 0, 1, commentTime(0), CDBCommentFlag::None,
            "g", QStringLiteral("t"), id));
        QCOMPARE(id, 0u);
        QCOMPARE(CDBFixture::count("tbl_comment"), 0);
    }

    void lookupsByIDAndGlobalID()
    {
        const unsigned int a = comment(m_Space, 0, 0, 0);
        unsigned int empty = 0;
        QVERIFY(CDBAPI().insertComment(m_Space, 0, 0, 1, commentTime(1), CDBCommentFlag::None,
            QByteArray(""), QStringLiteral("x"), empty));
        CDBAPI api;
        QCOMPARE(commentIDs(api.getCommentByID(a)), QList<unsigned int>{a});
        QCOMPARE(commentIDs(api.getCommentByGlobalID("comment-1")), QList<unsigned int>{a});
        // A null global ID is bound empty and so matches the stored empty one.
        QCOMPARE(commentIDs(api.getCommentByGlobalID(QByteArray())), QList<unsigned int>{empty});
    }

    void spaceCommentsAndListings()
    {
        const unsigned int other = m_Db->addSpace();
        const unsigned int s1 = comment(m_Space, 0, 0, 10);
        const unsigned int f1 = comment(m_Space, 7, 0, 20); // a file comment
        const unsigned int v1 = comment(m_Space, 7, 8, 30); // a version comment
        const unsigned int s2 = comment(m_Space, 0, 0, 40);
        const unsigned int o1 = comment(other, 0, 0, 50);
        comment(m_Db->addSpace(), 0, 0, 60);
        CDBAPI api;
        // Newest first (40 before 10), and without the comments that belong to a file or a
        // version.
        QCOMPARE(commentIDs(api.getSpaceCommentsByID(m_Space)), (QList<unsigned int>{s2, s1}));
        QCOMPARE(commentIDs(api.getCommentsBySpaceIDs({m_Space, other}, 0, 0)),
            (QList<unsigned int>{s1, f1, v1, s2, o1}));
        // Here the limit is 2 and the list starts after f1: v1 and s2 come back and o1 is cut off.
        // The zeros in the call before mean no limit and no starting ID.
        QCOMPARE(commentIDs(api.getCommentsBySpaceIDs({m_Space, other}, 2, f1)),
            (QList<unsigned int>{v1, s2}));
        QCOMPARE(sortedCommentIDs(api.getCommentsBetweenTimestamps(
                     {m_Space, other}, commentTime(0), commentTime(100))),
            (QList<unsigned int>{s1, f1, v1, s2, o1}));
        // Both bounds count: f1 lies at 20 and v1 at 30, while s1 at 10 and s2 at 40 fall outside.
        QCOMPARE(sortedCommentIDs(api.getCommentsBetweenTimestamps(
                     {m_Space}, commentTime(20), commentTime(30))),
            (QList<unsigned int>{f1, v1}));
    }

    void fileCommentsByVersionThenTime()
    {
        // Inserted out of order so that neither ID nor time alone gives the expected list: the
        // comment at 10 on version 2 comes before the one at 50 on version 1.
        const unsigned int oldVersionLate = comment(m_Space, 7, 1, 50);
        const unsigned int newVersionEarly = comment(m_Space, 7, 2, 10);
        const unsigned int newVersionLate = comment(m_Space, 7, 2, 40);
        const unsigned int oldVersionEarly = comment(m_Space, 7, 1, 5);
        comment(m_Space, 8, 3, 0);
        QCOMPARE(commentIDs(CDBAPI().getCommentsByFileID(7)),
            (QList<unsigned int>{newVersionLate, newVersionEarly, oldVersionLate, oldVersionEarly}));
    }

    void deletionKeepsTheRow()
    {
        const unsigned int id = comment(m_Space, 0, 0, 0);
        CDBStatementRecorder recorder;
        QVERIFY(CDBAPI().setCommentDeleted(id, 9, commentTime(500)));
        // The list holds exactly one statement, so the time, the deleter and the removal of the
        // text are written together.
        QCOMPARE(recorder.expanded(),
            QStringList{QStringLiteral("UPDATE tbl_comment SET DeleteTime = %1.0, DeleterID = 9, "
                                       "Comment = NULL WHERE ID = %2")
                            .arg(kCommentBase + 500)
                            .arg(id)});
        QCOMPARE(sqlScalar("SELECT typeof(Comment) || '|' || DeleterID || '|' || DeleteTime FROM "
                           "tbl_comment")
                     .toString(),
            QStringLiteral("null|9|%1.0").arg(kCommentBase + 500));
        // An ID that does not exist still succeeds.
        QVERIFY(CDBAPI().setCommentDeleted(id + 100, 9, commentTime(500)));
    }

    void newCommentsInWindow_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<unsigned int>("expected");
        // Comment A: created at 10, deleted at 200. Comment B: created at 100.
        // A file comment created at 150 never counts.
        QTest::newRow("only the deletion of the older comment") << qint64(150) << qint64(250) << 1u;
        QTest::newRow("creation and deletion of A, creation of B") << qint64(0) << qint64(200) << 3u;
        QTest::newRow("closed ends") << qint64(10) << qint64(10) << 1u;
        QTest::newRow("empty window") << qint64(300) << qint64(400) << 0u;
    }

    void newCommentsInWindow()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(unsigned int, expected);
        const unsigned int a = comment(m_Space, 0, 0, 10);
        comment(m_Space, 0, 0, 100);
        comment(m_Space, 5, 6, 150);
        QVERIFY(CDBAPI().setCommentDeleted(a, 3, commentTime(200)));
        // Creations and deletions are counted as separate events. The first two windows include
        // 150, the time of the file comment, yet their totals stay at 1 and 3.
        QCOMPARE(CDBAPI().getNewCommentsBetweenTimestamps(m_Space, commentTime(from), commentTime(to)),
            expected);
    }

    void createdAndDeletedInWindowCountsTwice()
    {
        const unsigned int a = comment(m_Space, 0, 0, 10);
        QVERIFY(CDBAPI().setCommentDeleted(a, 3, commentTime(20)));
        QCOMPARE(CDBAPI().getNewCommentsBetweenTimestamps(m_Space, commentTime(0), commentTime(30)), 2u);
    }

    void markAsReadAndDeleteByFile()
    {
        const unsigned int s = comment(m_Space, 0, 0, 0);
        const unsigned int f = comment(m_Space, 7, 1, 0);
        const unsigned int g = comment(m_Space, 8, 1, 0);
        const unsigned int other = comment(m_Db->addSpace(), 0, 0, 0);
        CDBAPI api;
        QVERIFY(api.markFileCommentsAsRead(7));
        // Ordered by ID, the flags belong to s, f, g and other. Marking file 7 changes only the
        // second; marking the space then sets the first three and leaves the other space at 0.
        QCOMPARE(sqlColumn("SELECT Flags FROM tbl_comment ORDER BY ID"),
            (QStringList{"0", "1", "0", "0"}));
        QVERIFY(api.markCommentsAsRead(m_Space));
        QCOMPARE(sqlColumn("SELECT Flags FROM tbl_comment ORDER BY ID"),
            (QStringList{"1", "1", "1", "0"}));
        QVERIFY(api.deleteCommentsByFileID(7));
        QCOMPARE(sortedCommentIDs(api.getCommentsBySpaceIDs({m_Space}, 0, 0)),
            (QList<unsigned int>{s, g}));
        QCOMPARE(commentIDs(api.getCommentByID(other)), QList<unsigned int>{other});
        Q_UNUSED(f)
    }
};

KM_TEST_MAIN(TestCommentQuery)
#include "tst_commentquery.moc"
