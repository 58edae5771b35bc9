/*
 * Checks the read confirmation methods of CDBAPI on a small Space that init() sets up with three
 * members, two files and six versions. Opening a version is expressed by its OpenTime, a
 * confirmation by a row in tbl_readconfirmation that points to version, file and member by local
 * ID and also carries the version's global ID and the user name. One group of tests changes such
 * data and reads the tables back, including a test that makes a write fail halfway and expects the
 * old state. The other group covers the listing of members and versions; it goes through infos(),
 * which fixes the arguments these tests share. A second Space provides rows that must stay out of
 * reach.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBReadConfirmation.h"
#include "misc/Optional.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using IDs = QList<unsigned int>;
using IDSet = QSet<unsigned int>;

// Times are milliseconds since the epoch, kept as double like the database values. Whole numbers
// of this size are exact in a double, so tests may shift a time by a single millisecond.
const double readConfHour = 3600000.0;
// 2026-03-01T00:00:00Z
const double readConfDay = 1772323200000.0;

// The cast loses nothing as long as the times are whole milliseconds.
QDateTime readConfAt(double msecs)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
}

// A version that was not opened, or whose time was reset, reads as 0.
double readConfOpenTime(unsigned int versionID)
{
    return sqlScalar(QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(versionID)).toDouble();
}

// One row of getReadConfirmationInfos in a comparable form.
struct ReadConfRow
{
    unsigned int user;
    unsigned int version;
    // The number as the listing reports it. For versions stored with the number 0 it is worked out
    // by the query, so it can differ from the stored one.
    unsigned int vno;
    bool confirmed;
    bool operator==(const ReadConfRow &other) const
    {
        return user == other.user && version == other.version && vno == other.vno
            && confirmed == other.confirmed;
    }
};

// Reads the query to its end and keeps the row order, so comparing two lists also checks the
// sorting. A row counts as confirmed when its ConfirmationTime is not NULL.
QList<ReadConfRow> readConfRows(CDBQuery query)
{
    QList<ReadConfRow> rows;
    while (query.next()) {
        rows << ReadConfRow {query.value(QStringLiteral("UserID")).toUInt(),
            query.value(QStringLiteral("VersionID")).toUInt(), query.value(QStringLiteral("VNo")).toUInt(),
            !query.isNull(QStringLiteral("ConfirmationTime"))};
    }
    return rows;
}

} // namespace

namespace QTest {
// QCOMPARE uses this to print a row when a comparison fails. The specialization has to stand
// before the first use with this type, and the text must come from qstrdup because QtTest releases
// it with delete[].
template<>
char *toString(const ReadConfRow &row)
{
    return qstrdup(QStringLiteral("(user %1, version %2, VNo %3, %4)")
                       .arg(row.user).arg(row.version).arg(row.vno)
                       .arg(row.confirmed ? QStringLiteral("confirmed") : QStringLiteral("open"))
                       .toUtf8().constData());
}
} // namespace QTest

class TestReadConfQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    // A second Space whose rows show that a call for m_Space stays within it.
    unsigned int m_Other = 0;
    // Members: m_Me is the local user; m_Gone has left (status 1).
    unsigned int m_Me = 0;
    unsigned int m_Bob = 0;
    unsigned int m_Gone = 0;
    // /Docs/a.txt with versions 1, 2, 0, 0; /Docs/Sub/b.txt with 1, 0.
    unsigned int m_FileA = 0;
    unsigned int m_FileB = 0;
    // The version IDs in the order of insertion: at(0) and at(1) are numbered 1 and 2, at(2) and
    // at(3) have no number. In m_VersionsB, at(0) has the number 1 and at(1) none.
    IDs m_VersionsA;
    IDs m_VersionsB;

    // A member takes two rows: the address book holds the name, and tbl_user ties that address to
    // a Space with a status. The ID returned is the one from tbl_user, which confirmations refer
    // to as UserID.
    unsigned int member(const QString &name, unsigned int status, unsigned int space)
    {
        const unsigned int address = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", 1u}, {"UserRegName", name}});
        return CDBFixture::insertRow(QStringLiteral("tbl_user"),
            {{"UserSpaceID", space}, {"AddressID", address}, {"UserStatus", status}});
    }

    unsigned int confirm(unsigned int versionID, unsigned int userID, double time, quint64 remoteID,
        unsigned int space = 0)
    {
        // The global ID and the file ID are copied from the version, so the local and the global
        // reference of the new row agree.
        const QByteArray globalID
            = sqlScalar(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE ID = %1").arg(versionID)).toByteArray();
        // Space 0 means m_Space. Passing another one creates a confirmation that differs in its
        // Space while naming the same version. The user name is made up from the remote ID and
        // does not match the member given by userID.
        return CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
            {{"SpaceID", space ? space : m_Space}, {"VersionID", versionID},
                {"FileID", sqlScalar(QStringLiteral("SELECT FileID FROM tbl_version WHERE ID = %1").arg(versionID))},
                {"UserID", userID}, {"RemoteID", qulonglong(remoteID)}, {"ConfirmationTime", time},
                {"VersionGlobalID", globalID}, {"UserRegName", QStringLiteral("name-%1").arg(remoteID)}});
    }

    // The defaults request the whole result: with a limit of 0 there is no paging and the four
    // "after" values are ignored.
    CDBQuery infos(const IDSet &userIDs, const IDSet &fileIDs, const COptional<bool> &confirmed,
        const QString &path, bool recursive, const QString &search, const IDSet &searchUserIDs,
        bool allVersions, CDBGlobal::Limit limit = 0, const QString &afterPath = QString(),
        const QString &afterName = QString(), unsigned int afterVersionNo = 0, unsigned int afterUserID = 0,
        const QString &fileFlags = QString())
    {
        // Fixed for these tests are the Space, the filter for versions that are not deleted, and a
        // search that looks for the text anywhere in the name without regard to case.
        return CDBAPI().getReadConfirmationInfos(m_Space, userIDs, fileIDs, fileFlags,
            CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeleted, true), confirmed, path,
            recursive, search, CDBGlobal::Contains, Qt::CaseInsensitive, searchUserIDs, allVersions,
            true, limit, afterPath, afterName, afterVersionNo, afterUserID);
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Other = m_Db->addSpace();
        m_Me = member(QStringLiteral("me"), 0, m_Space);
        m_Bob = member(QStringLiteral("bob"), 0, m_Space);
        m_Gone = member(QStringLiteral("gone"), 1, m_Space);
        m_Db->addFolder(m_Space, QStringLiteral("/"), QStringLiteral("Docs"));
        m_FileA = m_Db->addFile(m_Space, QStringLiteral("/Docs/"), QStringLiteral("a.txt"));
        m_FileB = m_Db->addFile(m_Space, QStringLiteral("/Docs/Sub/"), QStringLiteral("b.txt"));
        // QtTest runs the test functions on one object, so the lists still hold the IDs from the
        // previous database and must be emptied before new ones are added.
        m_VersionsA.clear();
        m_VersionsB.clear();
        for (unsigned int number : {1u, 2u, 0u, 0u})
            m_VersionsA << m_Db->addVersion(m_Space, m_FileA, number);
        for (unsigned int number : {1u, 0u})
            m_VersionsB << m_Db->addVersion(m_Space, m_FileB, number);
    }

    void cleanup() { m_Db.reset(); }

    void versionsToBeSent()
    {
        // Opened inside the window: A1, A2, B1; A2 already confirmed by me.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET OpenTime = %1 WHERE ID IN (%2, %3, %4)")
                                          .arg(readConfDay + readConfHour, 0, 'f', 0)
                                          .arg(m_VersionsA.at(0)).arg(m_VersionsA.at(1)).arg(m_VersionsB.at(0))));
        // This version was opened an hour before the window and must not be returned. The format
        // 'f' with precision 0 is needed because the default writes six significant digits, which
        // would turn the time into something like 1.77232e+12.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET OpenTime = %1 WHERE ID = %2")
                                          .arg(readConfDay - readConfHour, 0, 'f', 0).arg(m_VersionsA.at(2))));
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 1);
        // A confirmation by another member does not settle the matter for the local user, so this
        // version stays in the result.
        confirm(m_VersionsA.at(0), m_Bob, readConfDay, 2);
        // The window runs from the start of the day to two hours later; the versions opened after
        // one hour lie in the middle.
        CDBQuery query = CDBAPI().getVersionsForReadConfirmationsToBeSent(
            m_Space, m_Me, readConfAt(readConfDay), readConfAt(readConfDay + 2 * readConfHour));
        IDs ids;
        while (query.next())
            ids << query.value(QStringLiteral("ID")).toUInt();
        // The order of the result is not part of the check.
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (IDs {m_VersionsA.at(0), m_VersionsB.at(0)}));
    }

    void deleteConfirmations()
    {
        // The times lie one millisecond before, exactly at and one millisecond after the limit.
        // The fourth row is as old as the first but belongs to the other Space.
        confirm(m_VersionsA.at(0), m_Me, readConfDay - 1, 1);
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 2);
        confirm(m_VersionsA.at(2), m_Me, readConfDay + 1, 3);
        confirm(m_VersionsA.at(0), m_Me, readConfDay - 1, 4, m_Other);
        CDBAPI api;
        // With true, rows older than the limit are deleted. The row exactly at the limit stays, so
        // two of three remain.
        QVERIFY(api.deleteReadConfirmationsBySpaceID(m_Space, readConfAt(readConfDay), true));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation"), QStringLiteral("SpaceID = %1").arg(m_Space)), 2);
        // With false, rows newer than the limit are deleted. The row at the limit survives this
        // direction too, so neither call includes the limit itself.
        QVERIFY(api.deleteReadConfirmationsBySpaceID(m_Space, readConfAt(readConfDay), false));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation"), QStringLiteral("RemoteID = 2")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation")), 2);
        // A null time means no limit: the Space loses its last confirmation, and what is left is
        // the row of the other Space.
        QVERIFY(api.deleteReadConfirmationsBySpaceID(m_Space, QDateTime(), true));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation")), 1);
    }

    void resetOpenTimes()
    {
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET OpenTime = %1 WHERE ID = %2")
                                          .arg(readConfDay - 1, 0, 'f', 0).arg(m_VersionsA.at(0))));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET OpenTime = %1 WHERE ID = %2")
                                          .arg(readConfDay, 0, 'f', 0).arg(m_VersionsA.at(1))));
        // Older than the limit used below, but in the other Space, so its time must outlast each
        // call.
        const unsigned int foreign = m_Db->addVersion(m_Other, m_FileA, 1, {{"OpenTime", readConfDay - 5}});
        CDBAPI api;
        // The made-up ID 99 must disappear, which shows that the set is replaced and not added to.
        IDSet versions {99};
        QVERIFY(api.resetVersionOpenTimes(m_Space, readConfAt(readConfDay), true, versions));
        // The limit is exclusive: the version opened one millisecond earlier is reset and
        // reported, the one opened exactly at the limit keeps its time.
        QCOMPARE(versions, IDSet {m_VersionsA.at(0)});
        QCOMPARE(readConfOpenTime(m_VersionsA.at(0)), 0.0);
        QCOMPARE(readConfOpenTime(m_VersionsA.at(1)), readConfDay);

        // A null time: every version of the Space, opened or not.
        QVERIFY(api.resetVersionOpenTimes(m_Space, QDateTime(), true, versions));
        // Six versions are expected, including the ones whose OpenTime is 0 already, because with
        // a null time the method does not look at whether a version was opened.
        IDSet all(m_VersionsA.begin(), m_VersionsA.end());
        all.unite(IDSet(m_VersionsB.begin(), m_VersionsB.end()));
        QCOMPARE(versions, all);
        QCOMPARE(readConfOpenTime(m_VersionsA.at(1)), 0.0);
        QCOMPARE(readConfOpenTime(foreign), readConfDay - 5);

        // Nothing opened: true, nothing listed, nothing written.
        QVERIFY(api.resetVersionOpenTimes(m_Space, readConfAt(readConfDay), false, versions));
        // The set still held six IDs from the call before, so an empty one shows that it is
        // cleared even when there is nothing to do.
        QVERIFY(versions.isEmpty());
    }

    void openTimesFromLocalConfirmations()
    {
        confirm(m_VersionsA.at(0), m_Me, readConfDay + 10, 1);
        confirm(m_VersionsA.at(1), m_Bob, readConfDay + 20, 2);
        confirm(m_VersionsB.at(0), m_Me, readConfDay + 30, 3);
        // This version already has an open time. The confirmation by the local user must not
        // overwrite it.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET OpenTime = 5 WHERE ID = %1")
                                          .arg(m_VersionsB.at(0))));
        CDBAPI api;
        IDSet versions {99};
        // Without a user ID there is nothing to look up: the call succeeds, changes nothing and
        // empties the set.
        QVERIFY(api.updateVersionOpenTimesForLocalUser(m_Space, {}, versions));
        QVERIFY(versions.isEmpty());
        QVERIFY(api.updateVersionOpenTimesForLocalUser(m_Space, {m_Me}, versions));
        // One of the three confirmations leads to a change. The second is from another member, and
        // the third belongs to a version that already has a time.
        QCOMPARE(versions, IDSet {m_VersionsA.at(0)});
        // The open time is taken from the time of the confirmation.
        QCOMPARE(readConfOpenTime(m_VersionsA.at(0)), readConfDay + 10);
        QCOMPARE(readConfOpenTime(m_VersionsA.at(1)), 0.0);
        QCOMPARE(readConfOpenTime(m_VersionsB.at(0)), 5.0);
    }

    void maxRemoteID()
    {
        CDBAPI api;
        unsigned long long max = 77;
        QVERIFY(api.getAndSetReadConfirmationMaxRemoteID(m_Space, max));
        // Without confirmations the maximum is 0, and it replaces whatever the caller's variable
        // held.
        QCOMPARE(max, 0ull);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT LastReadConfirmationRemoteID FROM tbl_space WHERE ID = %1")
                               .arg(m_Space)).toULongLong(), 0ull);
        confirm(m_VersionsA.at(0), m_Me, readConfDay, 12);
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 30);
        // The highest ID of the three, but in the other Space, so the result has to be 30.
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 90, m_Other);
        QVERIFY(api.getAndSetReadConfirmationMaxRemoteID(m_Space, max));
        QCOMPARE(max, 30ull);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT LastReadConfirmationRemoteID FROM tbl_space WHERE ID = %1")
                               .arg(m_Space)).toULongLong(), 30ull);
    }

    // The server's IDs are 64-bit: the maximum, its row and a look-up keep
    // them whole.
    void maxRemoteIDAbove32Bits()
    {
        // 2 to the power of 40 leaves the lower 32 bits at 0. Cut to 32 bits, big + 7 would become
        // 7, a value that is smaller than the 30 of the second row.
        const quint64 big = quint64(1) << 40;
        confirm(m_VersionsA.at(0), m_Me, readConfDay, big + 7);
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 30);
        CDBAPI api;
        unsigned long long max = 0;
        QVERIFY(api.getAndSetReadConfirmationMaxRemoteID(m_Space, max));
        QCOMPARE(quint64(max), big + 7);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT LastReadConfirmationRemoteID FROM tbl_space WHERE ID = %1")
                               .arg(m_Space)).toULongLong(), qulonglong(big + 7));
        bool ok = false;
        const CDBReadConfirmation found = CDBReadConfirmation::getEntryByRemoteID(big + 7, &ok);
        QVERIFY(ok);
        QCOMPARE(found.getRemoteID(), big + 7);
        QCOMPARE(found.getVersionID(), m_VersionsA.at(0));
        // Cut to 32 bits it would name another confirmation.
        QVERIFY(CDBReadConfirmation::getEntryByRemoteID(7, &ok).isEmpty());
        // Finding no row is not an error: the entry is empty but ok is true.
        QVERIFY(ok);
    }

    // The maximum moves only with the Space's row: without one nothing is
    // reported as stored.
    void maxRemoteIDOfASpaceWithoutRow()
    {
        // An ID for which tbl_space has no row, although a confirmation refers to it.
        const unsigned int gone = m_Other + 100;
        confirm(m_VersionsA.at(0), m_Me, readConfDay, 44, gone);
        CDBAPI api;
        unsigned long long max = 5;
        CLogCapture capture;
        QVERIFY(!api.getAndSetReadConfirmationMaxRemoteID(gone, max));
        // The confirmation with the remote ID 44 exists, but since the value could not be stored
        // it is not handed out either.
        QCOMPARE(max, 0ull);
        // The row of the Space that exists is unchanged as well.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT LastReadConfirmationRemoteID FROM tbl_space WHERE ID = %1")
                               .arg(m_Space)).toULongLong(), 0ull);
    }

    void localIDsFilledWhenKnown()
    {
        // The global ID of the unnumbered version of b.txt, which the local database knows.
        const QByteArray knownVersion
            = sqlScalar(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE ID = %1").arg(m_VersionsB.at(1))).toByteArray();
        // Adds a confirmation that names version and user by global ID and name alone; the local
        // IDs are left for the method to fill in.
        auto add = [&](const QByteArray &version, const QString &name) {
            return CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
                {{"SpaceID", m_Space}, {"RemoteID", 1u}, {"ConfirmationTime", readConfDay},
                    {"VersionGlobalID", version}, {"UserRegName", name}});
        };
        const unsigned int both = add(knownVersion, QStringLiteral("bob"));
        // Each of these two rows has one half that can be resolved and one that cannot, so they
        // show that version and user are looked up independently.
        const unsigned int unknownVersion = add(QByteArray("not-here"), QStringLiteral("bob"));
        const unsigned int unknownUser = add(knownVersion, QStringLiteral("stranger"));
        // A member of another Space only.
        const unsigned int strangerAddress = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", 1u}, {"UserRegName", QStringLiteral("stranger")}});
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_user"),
            {{"UserSpaceID", m_Other}, {"AddressID", strangerAddress}, {"UserStatus", 0u}}));
        QVERIFY(CDBAPI().lookUpAndUpdateLocalIDsForReadConfirmations(m_Space));
        // A column that was not filled in reads as 0, which the checks below use as "unknown".
        auto column = [](unsigned int id, const char *name) {
            return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_readconfirmation WHERE ID = %2")
                                 .arg(QLatin1String(name)).arg(id)).toUInt();
        };
        QCOMPARE(column(both, "VersionID"), m_VersionsB.at(1));
        // The file ID comes along with the version, since the confirmation itself names no file.
        QCOMPARE(column(both, "FileID"), m_FileB);
        QCOMPARE(column(both, "UserID"), m_Bob);
        QCOMPARE(column(unknownVersion, "VersionID"), 0u);
        QCOMPARE(column(unknownVersion, "UserID"), m_Bob);
        QCOMPARE(column(unknownUser, "VersionID"), m_VersionsB.at(1));
        // The name is in the address book by now, but its member belongs to the other Space, so it
        // must not be used for this one.
        QCOMPARE(column(unknownUser, "UserID"), 0u);
        // Once the member is known locally, the next call completes the row.
        const unsigned int stranger = CDBFixture::insertRow(QStringLiteral("tbl_user"),
            {{"UserSpaceID", m_Space}, {"AddressID", strangerAddress}, {"UserStatus", 0u}});
        // The row is taken up again although its version was resolved earlier, because its member
        // was still missing.
        QVERIFY(CDBAPI().lookUpAndUpdateLocalIDsForReadConfirmations(m_Space));
        QCOMPARE(column(unknownUser, "UserID"), stranger);
        // Nothing left to do: true without a transaction.
        QVERIFY(CDBAPI().lookUpAndUpdateLocalIDsForReadConfirmations(m_Other));
    }

    void failuresLeaveEverythingAsItWas_data()
    {
        QTest::addColumn<int>("method");
        // The numbers select the call in the switch of the test below.
        QTest::newRow("max remote ID") << 0;
        QTest::newRow("local IDs") << 1;
        QTest::newRow("reset open times") << 2;
        QTest::newRow("open times from confirmations") << 3;
    }

    void failuresLeaveEverythingAsItWas()
    {
        QFETCH(int, method);
        // Two confirmations by the local user for versions not yet opened, so that filling in open
        // times has two rows to write and can fail at the second.
        confirm(m_VersionsA.at(0), m_Me, readConfDay + 10, 12);
        confirm(m_VersionsA.at(1), m_Me, readConfDay + 20, 13);
        // Lacks its local IDs, as if just received, and names a version and a member that can be
        // found.
        CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
            {{"SpaceID", m_Space}, {"RemoteID", 14u}, {"ConfirmationTime", readConfDay},
                {"VersionGlobalID", sqlScalar(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE ID = %1")
                                                  .arg(m_VersionsB.at(0))).toByteArray()},
                {"UserRegName", QStringLiteral("bob")}});
        // Gives the reset something that would be lost if a failed call were not undone.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_version SET OpenTime = 7 WHERE ID = %1").arg(m_VersionsB.at(1))));
        if (method == 1) {
            // One version and two members to fill in.
            QVERIFY(execSql(QStringLiteral("UPDATE tbl_readconfirmation SET UserID = 0, UserRegName = 'me'")));
        }
        // Folds the local IDs of the whole table into one string, so a single comparison before
        // and after reveals a change in any row.
        const QString snapshot = QStringLiteral(
            "SELECT group_concat(ID || ':' || VersionID || ':' || FileID || ':' || UserID, ',') FROM "
            "tbl_readconfirmation");
        const QString confirmations = sqlScalar(snapshot).toString();
        const QString openTimes
            = sqlScalar(QStringLiteral("SELECT group_concat(ID || ':' || OpenTime, ',') FROM tbl_version")).toString();
        // The first row written succeeds, the next one fails with an error
        // that is no constraint (a constraint counts as "no row changed").
        const QString table = method == 0 ? QStringLiteral("tbl_space")
            : method == 1                 ? QStringLiteral("tbl_readconfirmation")
                                          : QStringLiteral("tbl_version");
        // Counts the rows written so far, so the trigger can let the first one pass. It is an
        // ordinary table and takes part in the transaction, so a rollback sets it back as well.
        QVERIFY(execSql(QStringLiteral("CREATE TABLE readconf_count (n INTEGER)")));
        QVERIFY(execSql(QStringLiteral("INSERT INTO readconf_count VALUES (0)")));
        // Updating the Space's row is a single write and has to fail at once, hence the threshold
        // 0; for the other methods it is 1, so the second row fails. The error comes from abs() of
        // the smallest 64-bit integer, which has no positive counterpart.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER readconf_fail BEFORE UPDATE ON %1 WHEN (SELECT n FROM "
                                       "readconf_count) >= %2 BEGIN SELECT abs(-9223372036854775808); END")
                            .arg(table).arg(method == 0 ? 0 : 1)));
        // Runs after each row that was updated. With the threshold 1, n is 0 for the first row and
        // 1 for the second, where the other trigger strikes.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER readconf_counter AFTER UPDATE ON %1 BEGIN UPDATE "
                                       "readconf_count SET n = n + 1; END").arg(table)));
        CLogCapture capture;
        CDBAPI api;
        IDSet versions {99};
        unsigned long long max = 5;
        bool result = true;
        switch (method) {
        case 0:
            result = api.getAndSetReadConfirmationMaxRemoteID(m_Space, max);
            // The caller must not see 13 or 14 as the maximum when it could not be stored.
            QCOMPARE(max, 0ull);
            break;
        case 1:
            result = api.lookUpAndUpdateLocalIDsForReadConfirmations(m_Space);
            break;
        case 2:
            result = api.resetVersionOpenTimes(m_Space, QDateTime(), true, versions);
            break;
        default:
            result = api.updateVersionOpenTimesForLocalUser(m_Space, {m_Me}, versions);
            break;
        }
        QVERIFY(!result);
        // The first two methods take no version set. The other two must leave it empty, since no
        // version was changed in the end.
        QVERIFY(method == 0 || method == 1 || versions.isEmpty());
        QCOMPARE(sqlScalar(QStringLiteral("SELECT LastReadConfirmationRemoteID FROM tbl_space WHERE ID = %1")
                               .arg(m_Space)).toULongLong(), 0ull);
        QCOMPARE(sqlScalar(snapshot).toString(), confirmations);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT group_concat(ID || ':' || OpenTime, ',') FROM tbl_version")).toString(),
            openTimes);
        // Where one write went through before the failure, its count has to be gone too. This
        // shows that the method rolled back and did not merely stop.
        QVERIFY(sqlScalar(QStringLiteral("SELECT n FROM readconf_count")).toInt() == 0);
    }

    void allVersionsNumbersUnnumberedOnes()
    {
        CDBQuery query = infos({m_Me}, {m_FileA}, COptional<bool>(), QString(), false, QString(), {}, true);
        // In contrast to the plain queue listings, this query is prepared and binds its values.
        QVERIFY(query.isPrepared());
        // The versions without a number continue after the highest one of their file: after 1 and
        // 2 come 3 and 4.
        QCOMPARE(readConfRows(query),
            (QList<ReadConfRow> {{m_Me, m_VersionsA.at(0), 1, false}, {m_Me, m_VersionsA.at(1), 2, false},
                {m_Me, m_VersionsA.at(2), 3, false}, {m_Me, m_VersionsA.at(3), 4, false}}));
    }

    void confirmedFilter()
    {
        confirm(m_VersionsA.at(0), m_Me, readConfDay, 1);
        confirm(m_VersionsB.at(1), m_Bob, readConfDay, 2);
        // Members with status 0 only: me and bob, six versions each.
        QCOMPARE(readConfRows(infos({}, {}, COptional<bool>(), QString(), false, QString(), {}, true)).size(), 12);
        // With true just the two confirmed pairs remain. The unnumbered version of b.txt follows
        // version 1 and is therefore reported as 2.
        QCOMPARE(readConfRows(infos({}, {}, COptional<bool>(true), QString(), false, QString(), {}, true)),
            (QList<ReadConfRow> {{m_Me, m_VersionsA.at(0), 1, true}, {m_Bob, m_VersionsB.at(1), 2, true}}));
        // The rest of the twelve pairs: 12 - 2 = 10.
        QCOMPARE(readConfRows(infos({}, {}, COptional<bool>(false), QString(), false, QString(), {}, true)).size(), 10);
        // A member named explicitly is listed whatever the status.
        QCOMPARE(readConfRows(infos({m_Gone, m_Me}, {}, COptional<bool>(), QString(), false, QString(), {}, true)).size(), 12);
    }

    void groupedWithDetailCount()
    {
        confirm(m_VersionsA.at(1), m_Me, readConfDay, 1);
        // With allVersions set to false, the versions of a file are folded into one row per
        // member.
        CDBQuery query = infos({m_Me}, {}, COptional<bool>(), QString(), false, QString(), {}, false);
        QVERIFY(query.getStatement().contains(QStringLiteral(", COUNT(*) AS DetailCount ")));
        QList<QPair<unsigned int, int>> rows;
        while (query.next())
            rows << qMakePair(query.value(QStringLiteral("VersionID")).toUInt(),
                query.value(QStringLiteral("DetailCount")).toInt());
        // The row shows the latest version of the file, and DetailCount tells how many versions
        // stand behind it: four for a.txt and two for b.txt.
        QCOMPARE(rows, (QList<QPair<unsigned int, int>> {{m_VersionsA.at(3), 4}, {m_VersionsB.at(1), 2}}));
    }

    void oneFileIgnoresPathSearchAndFlags()
    {
        // Path, search text and file flags are chosen so that b.txt would match none of them. A
        // single file ID switches these filters off, and the member from the search set becomes a
        // plain restriction.
        CDBQuery query = infos({}, {m_FileB}, COptional<bool>(), QStringLiteral("/Elsewhere"), true,
            QStringLiteral("zzz"), {m_Bob}, true, 0, QString(), QString(), 0, 0,
            CDBFileFlag().getFlagFilter(CDBFileFlag::AllDirectories, true));
        // The statement text confirms it: the member is compared by ID, and no condition on the
        // path is present.
        QVERIFY(query.getStatement().contains(QStringLiteral("(u.ID = ?)")));
        QVERIFY(!query.getStatement().contains(QStringLiteral("f.Path =")));
        QCOMPARE(readConfRows(query),
            (QList<ReadConfRow> {{m_Bob, m_VersionsB.at(0), 1, false}, {m_Bob, m_VersionsB.at(1), 2, false}}));
    }

    void searchByNameOrMember()
    {
        // "A.T" is found in a.txt regardless of case but not in b.txt.
        CDBQuery query = infos({}, {}, COptional<bool>(), QString(), false, QStringLiteral("A.T"), {m_Bob}, false);
        QList<QPair<unsigned int, unsigned int>> rows;
        while (query.next())
            rows << qMakePair(query.value(QStringLiteral("UserID")).toUInt(), query.value(QStringLiteral("FileID")).toUInt());
        // A row qualifies by file name or by member. Bob therefore appears with both files, the
        // local user just with a.txt.
        QCOMPARE(rows, (QList<QPair<unsigned int, unsigned int>> {{m_Me, m_FileA}, {m_Bob, m_FileA}, {m_Bob, m_FileB}}));
    }

    void folders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("recursive");
        // The expected files as bits, so 3 stands for both and 0 for none.
        QTest::addColumn<int>("files"); // 1 a.txt, 2 b.txt
        QTest::newRow("without slash") << "/Docs" << false << 1;
        QTest::newRow("with slash") << "/Docs/" << false << 1;
        QTest::newRow("recursive") << "/Docs" << true << 3;
        QTest::newRow("subfolder") << "/Docs/Sub/" << true << 2;
        // "/Doc" is the beginning of "/Docs" but a different folder, so a bare comparison of the
        // first characters would return too much.
        QTest::newRow("elsewhere") << "/Doc" << true << 0;
    }

    void folders()
    {
        QFETCH(QString, path);
        QFETCH(bool, recursive);
        QFETCH(int, files);
        // One row per file is enough here, hence the folded listing for a single member.
        CDBQuery query = infos({m_Me}, {}, COptional<bool>(), path, recursive, QString(), {}, false);
        IDSet got;
        while (query.next())
            got.insert(query.value(QStringLiteral("FileID")).toUInt());
        IDSet expected;
        if (files & 1)
            expected.insert(m_FileA);
        if (files & 2)
            expected.insert(m_FileB);
        QCOMPARE(got, expected);
    }

    void pagesContinueByTheFourKeys()
    {
        // More members and a second file of the same name in another folder.
        member(QStringLiteral("carol"), 0, m_Space);
        // Shares its folder with a.txt, so sorting and paging have to go on to the name once the
        // path is equal.
        const unsigned int fileC = m_Db->addFile(m_Space, QStringLiteral("/Docs/"), QStringLiteral("c.txt"));
        m_Db->addVersion(m_Space, fileC, 0);
        m_Db->addVersion(m_Space, fileC, 0);
        const QList<ReadConfRow> all
            = readConfRows(infos({}, {}, COptional<bool>(), QString(), false, QString(), {}, true));
        // Three members with status 0 times eight versions: four of a.txt and two each of b.txt
        // and c.txt.
        QCOMPARE(all.size(), 3 * 8);
        // Limit 0 ignores the paging keys.
        QCOMPARE(readConfRows(infos({}, {}, COptional<bool>(), QString(), false, QString(), {}, true, 0,
                     QStringLiteral("/zzz/"), QStringLiteral("z"), 9, 9)),
            all);
        // For 24 rows, sizes 1 and 3 divide evenly while 5 ends with a page of four, so both full
        // and partial last pages occur.
        for (int pageSize : {1, 3, 5}) {
            QList<ReadConfRow> paged;
            QString afterPath;
            QString afterName;
            unsigned int afterVersionNo = 0;
            unsigned int afterUserID = 0;
            // The upper bound ends the loop even if the keys never advance. The smallest page size
            // needs 24 pages and an empty one.
            for (int page = 0; page < 100; ++page) {
                CDBQuery query = infos({}, {}, COptional<bool>(), QString(), false, QString(), {}, true, pageSize,
                    afterPath, afterName, afterVersionNo, afterUserID);
                int rows = 0;
                // After the loop the four keys are those of the last row on the page, and the next
                // query starts behind it. The version key is the reported number VNo, so
                // unnumbered versions can be told apart.
                while (query.next()) {
                    ++rows;
                    afterPath = query.value(QStringLiteral("Path")).toString();
                    afterName = query.value(QStringLiteral("Name")).toString();
                    afterVersionNo = query.value(QStringLiteral("VNo")).toUInt();
                    afterUserID = query.value(QStringLiteral("UserID")).toUInt();
                    paged << ReadConfRow {afterUserID, query.value(QStringLiteral("VersionID")).toUInt(),
                        afterVersionNo, !query.isNull(QStringLiteral("ConfirmationTime"))};
                }
                if (rows == 0)
                    break;
            }
            // Equality with the unpaged list means that no row is skipped or repeated at a page
            // boundary and that the order is the same.
            QCOMPARE(paged, all);
        }
    }

    void refusals()
    {
        CLogCapture capture;
        CDBAPI api;
        // Space 0 is refused. The version filter is the non-empty text "0", so this call fails on
        // the Space alone.
        QVERIFY(!api.getReadConfirmationInfos(0, {}, {}, QString(), QStringLiteral("0"), COptional<bool>(),
                        QString(), false, QString(), CDBGlobal::Contains, Qt::CaseInsensitive, {}, true,
                        true, 0, QString(), QString(), 0, 0)
                     .isActive());
        // Here the Space is valid and the version filter is empty, which is refused rather than
        // taken as "no filter".
        QVERIFY(!api.getReadConfirmationInfos(m_Space, {}, {}, QString(), QString(), COptional<bool>(),
                        QString(), false, QString(), CDBGlobal::Contains, Qt::CaseInsensitive, {}, true,
                        true, 0, QString(), QString(), 0, 0)
                     .isActive());
        // One failed condition per call, in the order of the calls. The texts are compared
        // literally and have to follow changes to those assertions.
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("spaceID"), QStringLiteral("!versionFlagCombinationList.isEmpty()")}));
    }
};

KM_TEST_MAIN(TestReadConfQuery)
#include "tst_readconfquery.moc"
