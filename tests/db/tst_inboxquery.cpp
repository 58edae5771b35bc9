/*
 * Checks the inbox lookups of CDBAPI: by path, by ID and global ID, by several Spaces with paging,
 * and from inboxes to the folders they sit on. Before each test init() builds a new CDBFixture
 * with one Space and one device. A test then writes rows through the fixture, runs the lookup and
 * compares the IDs it yields with those the fixture returned. Filters reach CDBAPI as text made by
 * CDBInboxFlag, and an empty text filters nothing.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/TestMain.h"

namespace {

// Keeps the row order, so a caller that compares without sorting also checks the order of the
// result. An empty list can't tell a failed query from one without matches; that needs isActive().
QList<unsigned int> inboxQueryIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

QString inboxQueryFilter(CDBInboxFlag::Filter filter)
{
    return CDBInboxFlag().getFlagFilter(filter, true);
}

} // namespace

class TestInboxQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    unsigned int m_Device = 0;

    // Bit 1 of Flags is the deleted flag. The deleter and the delete time are set with it, as on a
    // real deleted inbox.
    unsigned int deletedInbox(unsigned int spaceID, const QString &path)
    {
        return m_Db->addInbox(spaceID, m_Device, path,
            {{"Flags", 1}, {"DeleterID", m_Device}, {"DeleteTime", 5.0}});
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        // A failure in init() makes QtTest skip the test function, so no test runs on a broken
        // fixture.
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Device = m_Db->addDevice();
    }

    void cleanup() { m_Db.reset(); }

    void inboxByPathAndFlags_data()
    {
        QTest::addColumn<QString>("flags");
        QTest::addColumn<int>("expected"); // 1 live, 2 deleted, 3 both
        QTest::newRow("empty list: every inbox") << QString() << 3;
        QTest::newRow("not deleted") << inboxQueryFilter(CDBInboxFlag::InboxesNotDeleted) << 1;
        QTest::newRow("deleted") << inboxQueryFilter(CDBInboxFlag::DeletedInboxes) << 2;
        QTest::newRow("all") << inboxQueryFilter(CDBInboxFlag::AllInboxes) << 3;
    }

    void inboxByPathAndFlags()
    {
        QFETCH(QString, flags);
        QFETCH(int, expected);
        const unsigned int live = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"));
        const unsigned int gone = deletedInbox(m_Space, QStringLiteral("/A/"));
        // Two decoys: this one differs from the wanted rows only in its path, the next one only in
        // its Space.
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/B/"));
        m_Db->addInbox(m_Db->addSpace(), m_Device, QStringLiteral("/A/"));
        QList<unsigned int> want;
        // The expected value is a bit mask: 3 has bits 1 and 2 and wants both rows, while 2 & 1 is
        // 0 and leaves the live one out.
        if (expected & 1)
            want << live;
        if (expected & 2)
            want << gone;
        CDBQuery query = CDBAPI().getInbox(m_Space, QStringLiteral("/A/"), flags);
        QVERIFY(query.isActive());
        QVERIFY(query.isPrepared());
        QList<unsigned int> got = inboxQueryIDs(query);
        // Sorting takes the row order out of the comparison. The wanted list is already ascending,
        // as the live row was inserted first.
        std::sort(got.begin(), got.end());
        QCOMPARE(got, want);
    }

    void nullPathMatchesEmptyPath()
    {
        // The stored path is empty but not null. In SQL a comparison with NULL is never true, so
        // the null path below finds this row only if it is turned into an empty one.
        const unsigned int root = m_Db->addInbox(m_Space, m_Device, QString(""));
        QCOMPARE(inboxQueryIDs(CDBAPI().getInbox(m_Space, QString(), QString())),
            QList<unsigned int>{root});
    }

    void inboxByIDAndGlobalID()
    {
        const unsigned int id = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"),
            {{"GlobalID", QByteArray("g-1")}});
        QCOMPARE(inboxQueryIDs(CDBAPI().getInboxByID(id)), QList<unsigned int>{id});
        QCOMPARE(inboxQueryIDs(CDBAPI().getInboxByGlobalID("g-1")), QList<unsigned int>{id});
        QVERIFY(inboxQueryIDs(CDBAPI().getInboxByGlobalID("g-2")).isEmpty());
        // A null global ID binds NULL and matches nothing, not even an empty one.
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/B/"), {{"GlobalID", QByteArray("")}});
        CDBQuery query = CDBAPI().getInboxByGlobalID(QByteArray());
        // The empty result counts only if the statement really ran.
        QVERIFY(query.isActive());
        QVERIFY(inboxQueryIDs(query).isEmpty());
    }

    void inboxesOfSeveralSpacesPaged()
    {
        const unsigned int second = m_Db->addSpace();
        const unsigned int third = m_Db->addSpace();
        const unsigned int a = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"));
        deletedInbox(m_Space, QStringLiteral("/B/"));
        const unsigned int c = m_Db->addInbox(second, m_Device, QStringLiteral("/C/"));
        const unsigned int d = m_Db->addInbox(second, m_Device, QStringLiteral("/D/"));
        m_Db->addInbox(third, m_Device, QStringLiteral("/E/"));
        const QString notDeleted = inboxQueryFilter(CDBInboxFlag::InboxesNotDeleted);
        CDBAPI api;
        QCOMPARE(inboxQueryIDs(api.getInboxBySpaceIDs({m_Space, second}, notDeleted, 0, 0)),
            (QList<unsigned int>{a, c, d}));
        // The last two arguments are a row limit and the inbox ID to continue after: two rows
        // after a are c and d. Zero for both, as above, returns everything.
        QCOMPARE(inboxQueryIDs(api.getInboxBySpaceIDs({m_Space, second}, notDeleted, 2, a)),
            (QList<unsigned int>{c, d}));
        // Without a filter the deleted inbox joins a, c and d, which makes 4. The third Space
        // stays out.
        QCOMPARE(inboxQueryIDs(api.getInboxBySpaceIDs({m_Space, second}, QString(), 0, 0)).size(), 4);
        QCOMPARE(inboxQueryIDs(api.getInboxBySpaceIDs({second}, notDeleted, 1, 0)),
            QList<unsigned int>{c});
    }

    void inboxDirs()
    {
        // An inbox belongs to a folder when the folder's path, its name and a slash add up to the
        // inbox path: "/Drop/" plus "Sub" gives "/Drop/Sub/".
        const unsigned int drop = m_Db->addFolder(m_Space, QStringLiteral("/"), QStringLiteral("Drop"));
        const unsigned int sub = m_Db->addFolder(m_Space, QStringLiteral("/Drop/"), QStringLiteral("Sub"));
        m_Db->addFolder(m_Space, QStringLiteral("/"), QStringLiteral("Old"), {{"Flags", 1 | 2 | 4}});
        // A file at the matching place must not be taken for a folder.
        m_Db->addFile(m_Space, QStringLiteral("/"), QStringLiteral("File"));
        const unsigned int onDrop = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Drop/"));
        const unsigned int onSub = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Drop/Sub/"));
        const unsigned int onTrashed = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Old/"));
        const unsigned int onMissing = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Gone/"));
        const unsigned int onFile = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/File/"));
        const unsigned int deleted = deletedInbox(m_Space, QStringLiteral("/Drop/"));
        // The same folder place in another Space does not count.
        const unsigned int otherSpace = m_Db->addSpace();
        m_Db->addFolder(otherSpace, QStringLiteral("/"), QStringLiteral("Gone"));

        CDBAPI api;
        const QHash<unsigned int, unsigned int> live
            = api.lookupInboxDirs(m_Space, inboxQueryFilter(CDBInboxFlag::InboxesNotDeleted));
        // Keys are inbox IDs, values are folder IDs.
        QCOMPARE(live, (QHash<unsigned int, unsigned int>{{onDrop, drop}, {onSub, sub}}));
        QVERIFY(!live.contains(onTrashed) && !live.contains(onMissing) && !live.contains(onFile));
        const QHash<unsigned int, unsigned int> all = api.lookupInboxDirs(m_Space, QString());
        // Dropping the filter adds just the deleted inbox on /Drop/. The three inboxes without a
        // usable folder are still absent, and two inboxes now share one folder.
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.value(deleted), drop);
    }
};

// Q_OBJECT is used inside a .cpp file, so the generated moc code has to be included after the
// class.
KM_TEST_MAIN(TestInboxQuery)
#include "tst_inboxquery.moc"
