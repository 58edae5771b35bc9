/*
 * Deletes, archives and wipes out Spaces through CDBAPI and checks which rows go, which stay and
 * which parcel change is recorded. Each test starts with two Spaces filled in the same way; where
 * a call is meant for the first alone, a text dump of the second before and after shows that it
 * was left untouched. SQLite triggers make a chosen statement fail, skip its row or block, which
 * shows how far a deletion gets and what its transaction takes back. One test kills a child
 * process in the middle of a deletion and then completes the work here.
 */
#include <QtTest>

#include <sqlite3.h>

#include <QProcess>
#include <QSqlDriver>

#include "RegServerCom/RegServer.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// The per-Space tables with the column that ties a row to its Space.
const QList<QPair<QString, QString>> kSpaceTables{
    {"tbl_eventin", "SpaceID"},
    {"tbl_eventout", "SpaceID"},
    {"tbl_eventdelayed", "SpaceID"},
    {"tbl_eventfs", "SpaceID"},
    {"tbl_transferout", "SpaceID"},
    {"tbl_transferload", "SpaceID"},
    {"tbl_notificationmessage", "SpaceID"},
    {"tbl_regservermessage", "SpaceID"},
    {"tbl_package", "SpaceID"},
    {"tbl_snapshot", "SpaceID"},
    {"tbl_file", "SpaceID"},
    {"tbl_version", "SpaceID"},
    {"tbl_comment", "SpaceID"},
    {"tbl_publishedversion", "SpaceID"},
    {"tbl_spacemeta", "SpaceID"},
    {"tbl_log", "SpaceID"},
    {"tbl_logdetail", "SpaceID"},
    {"tbl_logmeta", "SpaceID"},
    {"tbl_inbox", "SpaceID"},
    {"tbl_readconfirmation", "SpaceID"},
    {"tbl_user", "UserSpaceID"},
};

// Shared by the row and Space helpers and not reset between tests, so a number is used once in a
// run.
int g_SpaceDeletionSerial = 0;

// Inserts a row with every NOT NULL column that has no default filled with a
// unique harmless value of its declared type, then the given columns.
unsigned int spaceDeletionRow(const QString &table, const QVariantMap &columns)
{
    QVariantMap values;
    CDBQuery info = CDBQuery::mkQuery(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    if (!info.execute())
        return 0;
    // The serial goes up once per row: text and blob columns of one row share a value such as
    // tbl_inbox-12, while another row gets a different one.
    const QByteArray unique = table.toLatin1() + "-" + QByteArray::number(++g_SpaceDeletionSerial);
    while (info.next()) {
        const QString name = info.value(QStringLiteral("name")).toString();
        const bool notNull = info.value(QStringLiteral("notnull")).toInt() != 0;
        const bool hasDefault = !info.value(QStringLiteral("dflt_value")).isNull();
        // ID is left to SQLite unless the caller gives one, as the device tests do. Nullable
        // columns stay NULL, and columns from the caller are added after the loop.
        if (name == QLatin1String("ID") || !notNull || hasDefault || columns.contains(name))
            continue;
        const QString type = info.value(QStringLiteral("type")).toString().toUpper();
        // Types are matched by substring, so INTEGER and BIGINT both take this branch. Integers
        // get 1 in every row, so an integer column that must differ between rows, or point at a
        // certain row, has to come from the caller.
        if (type.contains(QLatin1String("INT")))
            values.insert(name, 1);
        else if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("DOUB")))
            values.insert(name, 1000.0);
        else if (type.contains(QLatin1String("BLOB")) || type.contains(QLatin1String("BINARY")))
            values.insert(name, unique);
        else
            values.insert(name, QString::fromLatin1(unique));
    }
    // This also brings in nullable columns and columns with a default, which the loop passes over.
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        values.insert(it.key(), it.value());
    return CDBFixture::insertRow(table, values);
}

// Every row of the table that belongs to the Space, in ID order, as text.
QStringList spaceDeletionDump(const QString &table, const QString &column, unsigned int spaceID)
{
    // A query that fails gives the single entry "failed", so it is not mistaken for a Space
    // without rows.
    QStringList rows;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT * FROM %1 WHERE %2 = %3 ORDER BY ID").arg(table, column).arg(spaceID));
    if (!query.execute())
        return {QStringLiteral("failed")};
    const QStringList names = query.getColumnNames(QString());
    while (query.next()) {
        QStringList values;
        for (const QString &name : names) {
            // Blobs are written as hex because a plain toString() reads them as UTF-8 and replaces
            // invalid bytes, which could make two different blobs look alike.
            const QVariant value = query.value(name);
            values << (value.type() == QVariant::ByteArray ? QString::fromLatin1(value.toByteArray().toHex())
                                                           : value.toString());
        }
        rows << values.join(QLatin1Char('|'));
    }
    return rows;
}

int spaceDeletionCount(const QString &table, const QString &column, unsigned int spaceID)
{
    return CDBFixture::count(table, QStringLiteral("%1 = %2").arg(column).arg(spaceID));
}

// Stands in for block_here() in killedWhileDeleting() and returns at once.
void spaceDeletionNoOp(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_null(context);
}

} // namespace

// One Space with a row in every per-Space table.
struct CSpaceDeletionSpace
{
    unsigned int id = 0;
    QByteArray globalID;
    // Row IDs in tbl_user. The third member, other, is neither creator nor local user, so an
    // archive drops it while the first two stay.
    unsigned int creator = 0;
    unsigned int local = 0;
    unsigned int other = 0;
    unsigned int localDevice = 0;
    // Two devices per member, in the order creator, local, other: indexes 0 and 1 belong to the
    // creator, 2 and 3 to the local member, 4 and 5 to the third.
    QList<unsigned int> devices;
};

class TestSpaceDeletion : public QObject
{
    Q_OBJECT

private:
    // Replaced for each test, so triggers that a test leaves behind, such as t_skip, do not reach
    // the next one.
    QScopedPointer<CDBFixture> m_Db;
    CSpaceDeletionSpace m_A;
    CSpaceDeletionSpace m_B;

    // Builds a Space in the order its references need: the Space row first, as its ID goes into
    // the other rows, then the members, then their devices, and last an update that enters
    // creator, local user and local device, whose IDs are known only by then. registrationID
    // decides which registration's wipe-out takes the Space; by default that is 1.
    CSpaceDeletionSpace makeSpace(unsigned int registrationID = 1)
    {
        CSpaceDeletionSpace s;
        s.globalID = "gid-" + QByteArray::number(++g_SpaceDeletionSerial);
        // The values are non-zero so that a reset shows: a deletion must turn HostID 3 into 0 and
        // an archive SpaceOwner 2 into 0, while Phase 5 has to survive an archive.
        s.id = m_Db->addSpace({{"GlobalID", s.globalID}, {"RegistrationID", registrationID},
            {"Phase", 5}, {"HostID", 3}, {"SpaceOwner", 2}});
        for (const auto &entry : kSpaceTables) {
            // These four need several rows with chosen values and are filled below; the other
            // tables get one row each.
            if (entry.first == QLatin1String("tbl_user") || entry.first == QLatin1String("tbl_spacemeta")
                || entry.first == QLatin1String("tbl_eventin") || entry.first == QLatin1String("tbl_file"))
                continue;
            spaceDeletionRow(entry.first, {{entry.second, s.id}});
        }
        // The pair lets cleanUpSnapshotFragments() show that the "/" row stays while a.txt goes.
        m_Db->addFolder(s.id, QString(""), QStringLiteral("/"));
        m_Db->addFile(s.id, QStringLiteral("/"), QStringLiteral("a.txt"));
        // The two types are told apart by cleanUpSnapshotFragments(), which removes type 1 and
        // keeps type 2.
        spaceDeletionRow(QStringLiteral("tbl_eventin"), {{"SpaceID", s.id}, {"Type", 1}});
        spaceDeletionRow(QStringLiteral("tbl_eventin"), {{"SpaceID", s.id}, {"Type", 2}});
        // Type 0 is the Local meta value that an archive keeps; the type 1 row is dropped in both
        // modes.
        spaceDeletionRow(QStringLiteral("tbl_spacemeta"), {{"SpaceID", s.id}, {"Type", 0}});
        spaceDeletionRow(QStringLiteral("tbl_spacemeta"), {{"SpaceID", s.id}, {"Type", 1}});
        // Each new ID is written through the pointer into the matching field of s. The creator is
        // inserted before the local member, so it comes first in the ID order that userIDs()
        // returns.
        for (unsigned int *user : {&s.creator, &s.local, &s.other}) {
            *user = spaceDeletionRow(QStringLiteral("tbl_user"), {{"UserSpaceID", s.id}});
            for (int i = 0; i < 2; ++i)
                s.devices << spaceDeletionRow(QStringLiteral("tbl_device"), {{"DeviceUserID", *user}});
        }
        // Taking the second device and not the first means that code which simply kept a member's
        // first device would be noticed.
        s.localDevice = s.devices.at(3); // the local member's second device
        execSql(QStringLiteral("UPDATE tbl_space SET SpaceCreator = %1, LocalUser = %2, LocalDevice = "
                               "%3 WHERE ID = %4")
                    .arg(s.creator)
                    .arg(s.local)
                    .arg(s.localDevice)
                    .arg(s.id));
        return s;
    }

    // Every row of the Space, its members' devices and its Space row.
    static QStringList everything(const CSpaceDeletionSpace &s)
    {
        // Table names go in as markers, so rows of neighbouring tables cannot be confused even
        // when one of them is empty. Devices hang on a member and not on the Space, so they are
        // looked up by the member IDs kept in s, which works even once the tbl_user rows are gone.
        QStringList all;
        for (const auto &entry : kSpaceTables)
            all << entry.first << spaceDeletionDump(entry.first, entry.second, s.id);
        all << QStringLiteral("devices")
            << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), s.creator)
            << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), s.local)
            << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), s.other)
            << spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), s.id);
        return all;
    }

    // Reads the members from the database, not from the struct, in ID order so that the result can
    // be compared as a list.
    static QList<unsigned int> userIDs(unsigned int spaceID)
    {
        QList<unsigned int> ids;
        for (const QString &id : sqlColumn(
                 QStringLiteral("SELECT ID FROM tbl_user WHERE UserSpaceID = %1 ORDER BY ID").arg(spaceID)))
            ids << id.toUInt();
        return ids;
    }

    static QList<unsigned int> deviceIDs(unsigned int userID)
    {
        QList<unsigned int> ids;
        for (const QString &id : sqlColumn(
                 QStringLiteral("SELECT ID FROM tbl_device WHERE DeviceUserID = %1 ORDER BY ID").arg(userID)))
            ids << id.toUInt();
        return ids;
    }

    // Looks up the parcel change held by the kernel's RegServer object under the Space's global
    // ID. The output is written only when the result is true; otherwise change keeps what it held,
    // so callers check the result before they read it.
    static bool recorded(const QByteArray &globalID, CParcelChange *change)
    {
        const CParcelChangeMap changes = CKernel::sRegServer()->getParcelChanges();
        const auto it = changes.constFind(QString::fromLatin1(globalID));
        if (it == changes.constEnd())
            return false;
        *change = it.value();
        return true;
    }

    // Gives an invalid QVariant when the Space has no row.
    static QVariant spaceValue(unsigned int spaceID, const QString &column)
    {
        CDBQuery query = CDBAPI().getOneSpace(spaceID, 0);
        return query.next() ? query.value(column) : QVariant();
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_A = makeSpace();
        m_B = makeSpace();
        // makeSpace() returns a value and so cannot use QVERIFY, which leaves a function with a
        // plain return. This loop catches an insertion that failed and names the table. Without
        // it, a test that expects no rows after a deletion would pass on a table that was empty
        // from the start.
        for (const auto &entry : kSpaceTables)
            QVERIFY2(spaceDeletionCount(entry.first, entry.second, m_A.id) > 0, qPrintable(entry.first));
    }

    void cleanup() { m_Db.reset(); }

    void deleteSpace_data()
    {
        QTest::addColumn<bool>("archive");
        QTest::addColumn<bool>("deleteKeyParcel");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<int>("action"); // -1: nothing recorded
        QTest::addColumn<int>("status");
        QTest::newRow("archive") << true << false << false << int(PA_UpdateStatus) << int(PS_Archived);
        QTest::newRow("delete") << false << false << false << int(PA_UpdateStatus) << int(PS_Removed);
        // When the key parcel is to be deleted, the record is the same for both modes: PA_Delete
        // with no status. Only without that flag does the status tell an archive from a deletion.
        QTest::newRow("delete key parcel, archived")
            << true << true << false << int(PA_Delete) << int(PS_None);
        QTest::newRow("delete key parcel, deleted")
            << false << true << false << int(PA_Delete) << int(PS_None);
        // Here no record may appear at all; the status of 0 is not compared, because the action is
        // negative.
        QTest::newRow("skip the key repository") << false << false << true << -1 << 0;
    }

    void deleteSpace()
    {
        QFETCH(bool, archive);
        QFETCH(bool, deleteKeyParcel);
        QFETCH(bool, skip);
        QFETCH(int, action);
        QFETCH(int, status);
        const QStringList before = everything(m_B);
        // Read before the call, since an archive must leave both values as they were while a
        // deletion overwrites them with "-".
        const QVariant url = spaceValue(m_A.id, QStringLiteral("URL"));
        const QVariant key = spaceValue(m_A.id, QStringLiteral("SpaceKey"));
        // Archiving keeps packages and Local meta values, deleting drops them.
        QVERIFY(CDBAPI().deleteSpace(
            m_A.id, archive, !archive, !archive, deleteKeyParcel, m_A.globalID, skip));

        QCOMPARE(everything(m_B), before);
        for (const auto &entry : kSpaceTables) {
            // Rows that should be left in the table. A deletion leaves none; an archive leaves the
            // one package, one of the two meta rows and two of the three members.
            int expected = 0;
            if (archive && entry.first == QLatin1String("tbl_package"))
                expected = 1;
            if (archive && entry.first == QLatin1String("tbl_spacemeta"))
                expected = 1;
            if (archive && entry.first == QLatin1String("tbl_user"))
                expected = 2;
            QVERIFY2(spaceDeletionCount(entry.first, entry.second, m_A.id) == expected, qPrintable(entry.first));
        }
        if (archive) {
            QCOMPARE(CDBFixture::count("tbl_spacemeta", QStringLiteral("SpaceID = %1 AND Type = 0").arg(m_A.id)), 1);
            // The archived Space row still names its creator and local user, so these two member
            // rows have to stay. Their devices go, which is why LocalDevice must be 0 further
            // down: it would otherwise point at a row that no longer exists.
            QCOMPARE(userIDs(m_A.id), (QList<unsigned int>{m_A.creator, m_A.local}));
            QVERIFY(deviceIDs(m_A.creator).isEmpty());
            QVERIFY(deviceIDs(m_A.local).isEmpty());
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("Phase")).toInt(), 5);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("URL")), url);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("SpaceKey")), key);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("LocalDevice")).toInt(), 0);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("SpaceOwner")).toInt(), 0);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("SpaceCreator")).toUInt(), m_A.creator);
            QCOMPARE(spaceValue(m_A.id, QStringLiteral("LocalUser")).toUInt(), m_A.local);
        } else {
            QCOMPARE(CDBFixture::count("tbl_device",
                         QStringLiteral("DeviceUserID IN (%1, %2, %3)").arg(m_A.creator).arg(m_A.local).arg(m_A.other)),
                0);
            // A deleted Space keeps its row, with phase 100, "-" in place of URL and key, and its
            // references set to 0. Joining the columns in SQL checks all six at once, and a NULL
            // in any of them would make the whole text NULL and fail the comparison.
            QCOMPARE(sqlScalar(QStringLiteral("SELECT Phase || '|' || URL || '|' || SpaceKey || '|' || "
                                              "HostID || '|' || SpaceCreator || '|' || LocalUser FROM "
                                              "tbl_space WHERE ID = %1")
                                   .arg(m_A.id))
                         .toString(),
                QStringLiteral("100|-|-|0|0|0"));
        }
        CParcelChange change;
        // For an expected action of -1 the right side is false, so this one line checks both that
        // a record exists and that none does.
        QCOMPARE(recorded(m_A.globalID, &change), action >= 0);
        if (action >= 0) {
            QCOMPARE(int(change.action), action);
            QCOMPARE(int(change.status), status);
            QVERIFY(!change.notify);
        }
    }

    // A step that fails stops the deletion but does not bring back the tables cleared before it,
    // and a later call completes the work. The trigger takes abs() of the smallest 64-bit integer,
    // which has no positive counterpart, so SQLite reports an integer overflow.
    void refusedStepStopsTheDeletion()
    {
        const QStringList before = everything(m_B);
        // Members and the Space row are changed after tbl_inbox, so the failed call must leave
        // them exactly as they are here.
        const QStringList membersAndRow = QStringList()
            << spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id)
            << spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), m_A.id);
        // An error that is no constraint violation.
        QVERIFY(execSql("CREATE TRIGGER t_fail BEFORE DELETE ON tbl_inbox "
                        "BEGIN SELECT abs(-9223372036854775808); END"));
        QVERIFY(!CDBAPI().deleteSpace(m_A.id, false, true, true, false, m_A.globalID, false));
        for (const auto &entry : kSpaceTables) {
            // Three tables must still have rows: tbl_inbox, whose deletion fails, and the two that
            // come after it. The comparison below works both ways, so it also fails if one of the
            // other tables was not yet cleared.
            const bool earlier = entry.first != QLatin1String("tbl_inbox")
                && entry.first != QLatin1String("tbl_readconfirmation") && entry.first != QLatin1String("tbl_user");
            QVERIFY2((spaceDeletionCount(entry.first, entry.second, m_A.id) == 0) == earlier,
                qPrintable(entry.first));
        }
        QCOMPARE(QStringList()
                << spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id)
                << spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), m_A.id),
            membersAndRow);
        CParcelChange change;
        QVERIFY(!recorded(m_A.globalID, &change));

        QVERIFY(execSql("DROP TRIGGER t_fail"));
        // The same call again, now without the trigger: tables that the first attempt emptied must
        // not make it fail, and only this time is the parcel change recorded.
        QVERIFY(CDBAPI().deleteSpace(m_A.id, false, true, true, false, m_A.globalID, false));
        for (const auto &entry : kSpaceTables)
            QVERIFY2(spaceDeletionCount(entry.first, entry.second, m_A.id) == 0, qPrintable(entry.first));
        QVERIFY(recorded(m_A.globalID, &change));
        QCOMPARE(everything(m_B), before);
    }

    // Members and Space row change together or not at all. An archive drops the third member with
    // its devices; when the update of tbl_space then fails, both must be there as before, and no
    // parcel change may be recorded.
    void refusedSpaceUpdateRollsBackTheMembers()
    {
        const QStringList members
            = spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id);
        // The third member's devices are the ones to watch, since that member is the one an
        // archive removes.
        const QStringList devices = spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), m_A.other);
        QVERIFY(execSql("CREATE TRIGGER t_fail BEFORE UPDATE ON tbl_space "
                        "BEGIN SELECT abs(-9223372036854775808); END"));
        QVERIFY(!CDBAPI().deleteSpace(m_A.id, true, false, false, false, m_A.globalID, false));
        QCOMPARE(spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id), members);
        QCOMPARE(spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), m_A.other), devices);
        CParcelChange change;
        QVERIFY(!recorded(m_A.globalID, &change));
    }

    // A row the statement must change but skipped (a trigger's RAISE(IGNORE)
    // changes nothing and reports no error) fails the step, and the
    // transaction takes the member removal and the key record back.
    void skippedRowFailsTheTransaction_data()
    {
        // The first column is the event placed into the CREATE TRIGGER text; the second picks the
        // CDBAPI function that will run into it.
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("call");
        QTest::newRow("archived Space row") << QStringLiteral("BEFORE UPDATE ON tbl_space")
                                            << QStringLiteral("archive");
        QTest::newRow("deleted Space row") << QStringLiteral("BEFORE UPDATE ON tbl_space")
                                           << QStringLiteral("delete");
        QTest::newRow("member row") << QStringLiteral("BEFORE DELETE ON tbl_user")
                                    << QStringLiteral("members");
        QTest::newRow("registration row") << QStringLiteral("BEFORE UPDATE ON tbl_registration")
                                          << QStringLiteral("registration");
    }

    void skippedRowFailsTheTransaction()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, call);
        // Only the registration case needs these three rows, but they are added for each case so
        // that state() can read the same tables throughout.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_registration"),
            {{"ID", 1}, {"Current", 1}, {"LoginData", QByteArray("l")}, {"RegServerList", QByteArray("s")}}));
        QVERIFY(spaceDeletionRow(QStringLiteral("tbl_addressbook"), {{"RegistrationID", 1}}));
        QVERIFY(spaceDeletionRow(QStringLiteral("tbl_server"), {{"RegistrationID", 1}}));
        // Covers what the transactions have to restore. The per-Space tables cleared earlier in a
        // deletion are left out, because a failure does not bring those rows back.
        const auto state = [this] {
            return QStringList()
                << spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id)
                << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), m_A.creator)
                << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), m_A.local)
                << spaceDeletionDump(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), m_A.other)
                << spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), m_A.id)
                << sqlColumn("SELECT Current FROM tbl_registration")
                << sqlColumn("SELECT ID FROM tbl_addressbook") << sqlColumn("SELECT ID FROM tbl_server");
        };
        const QStringList before = state();
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER t_skip %1 BEGIN SELECT RAISE(IGNORE); END").arg(trigger)));

        // Capturing starts after the setup, so only the tested call can add to the count. One
        // skipped row must lead to exactly one warning.
        CLogCapture capture;
        CDBAPI api;
        bool done = true;
        if (call == QLatin1String("archive"))
            done = api.deleteSpace(m_A.id, true, false, false, false, m_A.globalID, false);
        else if (call == QLatin1String("delete"))
            done = api.deleteSpace(m_A.id, false, true, true, false, m_A.globalID, false);
        else if (call == QLatin1String("members"))
            done = api.deleteUsersAndDevices(m_A.id, false, false, false);
        else
            done = api.wipeOutByRegistrationID(1, true);
        QVERIFY(!done);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(state(), before);
        CParcelChange change;
        QVERIFY(!recorded(m_A.globalID, &change));
    }

    void wipeOutSpace_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("expected");
        // A wipe-out moves an active Space from 5 to 200, but one that is already at 201 must stay
        // there and not fall back to 200.
        QTest::newRow("active") << 5 << 200;
        QTest::newRow("already wiped out") << 201 << 201;
    }

    void wipeOutSpace()
    {
        QFETCH(int, phase);
        QFETCH(int, expected);
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_space SET Phase = %1 WHERE ID = %2").arg(phase).arg(m_A.id)));
        const QStringList before = everything(m_B);
        QVERIFY(CDBAPI().wipeOutSpace(m_A.id));
        QCOMPARE(spaceValue(m_A.id, QStringLiteral("Phase")).toInt(), expected);
        // Unlike an archive, a wipe-out keeps no package, meta value or member, and all six
        // devices go too. The Space row itself stays, as the phase just read from it shows.
        for (const auto &entry : kSpaceTables)
            QVERIFY2(spaceDeletionCount(entry.first, entry.second, m_A.id) == 0, qPrintable(entry.first));
        QCOMPARE(CDBFixture::count("tbl_device",
                     QStringLiteral("DeviceUserID IN (%1, %2, %3)").arg(m_A.creator).arg(m_A.local).arg(m_A.other)),
            0);
        QCOMPARE(everything(m_B), before);
    }

    void wipeOutByRegistration()
    {
        // The Spaces from init() belong to registration 1 through the default argument; this third
        // one belongs to registration 2 and must outlast both calls below.
        const unsigned int other = makeSpace(2).id;
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_registration"),
            {{"ID", 1}, {"Current", 1}, {"LoginData", QByteArray("l")}, {"RegServerList", QByteArray("s")}}));
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_registration"),
            {{"ID", 2}, {"Current", 0}, {"LoginData", QByteArray("l")}, {"RegServerList", QByteArray("s")}}));
        for (unsigned int registration : {1u, 2u}) {
            QVERIFY(spaceDeletionRow(QStringLiteral("tbl_addressbook"), {{"RegistrationID", registration}}));
            QVERIFY(spaceDeletionRow(QStringLiteral("tbl_invitation"), {{"RegistrationID", registration}}));
            QVERIFY(spaceDeletionRow(QStringLiteral("tbl_server"), {{"RegistrationID", registration}}));
        }
        CDBAPI api;
        // With true, the registration row stays and its Current goes from 1 to 4, while its
        // address book, invitation and server rows are removed. The rows of registration 2 are
        // untouched, and all three Spaces still have their row in tbl_space.
        QVERIFY(api.wipeOutByRegistrationID(1, true));
        QCOMPARE(sqlColumn("SELECT Current FROM tbl_registration ORDER BY ID"), (QStringList{"4", "0"}));
        for (const QString table : {"tbl_addressbook", "tbl_invitation", "tbl_server"}) {
            QCOMPARE(CDBFixture::count(table, QStringLiteral("RegistrationID = 1")), 0);
            QCOMPARE(CDBFixture::count(table, QStringLiteral("RegistrationID = 2")), 1);
        }
        QCOMPARE(CDBFixture::count("tbl_space"), 3);

        // With false, the registration row and its two Spaces go for good. The call has to work
        // although the registration was already wiped out by the call before it.
        QVERIFY(api.wipeOutByRegistrationID(1, false));
        QCOMPARE(sqlColumn("SELECT ID FROM tbl_space"), QStringList{QString::number(other)});
        QCOMPARE(sqlColumn("SELECT ID FROM tbl_registration"), QStringList{"2"});
    }

    void cleanUpSnapshotFragments()
    {
        const QStringList before = everything(m_B);
        // With these arguments the package and the snapshot row survive, while the version,
        // comment and published version rows are all removed.
        QVERIFY(CDBAPI().cleanUpSnapshotFragments(m_A.id, false, false, true));
        QCOMPARE(spaceDeletionCount("tbl_package", "SpaceID", m_A.id), 1);
        QCOMPARE(spaceDeletionCount("tbl_snapshot", "SpaceID", m_A.id), 1);
        QCOMPARE(sqlColumn(QStringLiteral("SELECT Name FROM tbl_file WHERE SpaceID = %1").arg(m_A.id)),
            QStringList{"/"});
        QCOMPARE(sqlColumn(QStringLiteral("SELECT Type FROM tbl_eventin WHERE SpaceID = %1").arg(m_A.id)),
            QStringList{"2"});
        for (const QString table : {"tbl_version", "tbl_comment", "tbl_publishedversion"})
            QCOMPARE(spaceDeletionCount(table, "SpaceID", m_A.id), 0);
        // Members are reduced as in an archive, with one difference: the local member keeps its
        // local device, the second of its two, while the creator keeps none.
        QCOMPARE(userIDs(m_A.id), (QList<unsigned int>{m_A.creator, m_A.local}));
        QCOMPARE(deviceIDs(m_A.local), QList<unsigned int>{m_A.localDevice});
        QVERIFY(deviceIDs(m_A.creator).isEmpty());
        QCOMPARE(everything(m_B), before);
    }

    // Covers a creator who is also the local user. Elsewhere the creator is kept without devices
    // and the local user with one, so the rule for the local user has to win here. Of three
    // members and six devices, one of each is left.
    void localCreatorKeepsOnlyItsLocalDevice()
    {
        // The member that was the creator is now an ordinary one, so it must go together with its
        // devices.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_space SET SpaceCreator = %1 WHERE ID = %2").arg(m_A.local).arg(m_A.id)));
        QVERIFY(CDBAPI().deleteUsersAndDevices(m_A.id, false, true, true));
        QCOMPARE(userIDs(m_A.id), QList<unsigned int>{m_A.local});
        QCOMPARE(deviceIDs(m_A.local), QList<unsigned int>{m_A.localDevice});
        QVERIFY(deviceIDs(m_A.creator).isEmpty());
        QVERIFY(deviceIDs(m_A.other).isEmpty());
    }

    void deleteDevicesKeepsTheListed()
    {
        const unsigned int user = m_A.other;
        // The two Spaces brought twelve devices with them; emptying the table frees the IDs that
        // are given by hand below.
        QVERIFY(execSql("DELETE FROM tbl_device"));
        for (unsigned int id : {5u, 7u, 9u})
            QVERIFY(spaceDeletionRow(QStringLiteral("tbl_device"), {{"ID", id}, {"DeviceUserID", user}}));
        QVERIFY(spaceDeletionRow(QStringLiteral("tbl_device"), {{"ID", 11}, {"DeviceUserID", m_A.local}}));
        CDBAPI api;
        // Device 7 goes because it is not listed. Device 11 is not listed either but belongs to
        // another member, so it must stay.
        QVERIFY(api.deleteDevices(user, {5, 9}));
        QCOMPARE(deviceIDs(user), (QList<unsigned int>{5, 9}));
        QCOMPARE(deviceIDs(m_A.local), QList<unsigned int>{11});
        // An empty list means that no device is kept; it must still be limited to this one member.
        QVERIFY(api.deleteDevices(user, {}));
        QVERIFY(deviceIDs(user).isEmpty());
        QCOMPARE(deviceIDs(m_A.local), QList<unsigned int>{11});
    }

    void refusedDeviceDeletionFails_data()
    {
        // Covers both forms of the call, with an empty keep list and with one that has an entry.
        QTest::addColumn<bool>("keepOne");
        QTest::newRow("all devices") << false;
        QTest::newRow("all but one") << true;
    }

    void refusedDeviceDeletionFails()
    {
        QFETCH(bool, keepOne);
        const QList<unsigned int> before = deviceIDs(m_A.other);
        const QList<unsigned int> keep = keepOne ? QList<unsigned int>{before.first()} : QList<unsigned int>{};
        QCOMPARE(before.size(), 2);
        // RAISE(ABORT) ends the statement with an error and undoes what it had changed so far, so
        // both devices stay whether one or two were to be deleted. RAISE(IGNORE), used further up,
        // reports no error.
        QVERIFY(execSql("CREATE TRIGGER t_keep BEFORE DELETE ON tbl_device BEGIN SELECT RAISE(ABORT, 'kept'); END"));
        CLogCapture capture;
        QVERIFY(!CDBAPI().deleteDevices(m_A.other, keep));
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(deviceIDs(m_A.other), before);
    }

    // Stops a deletion at a known place by killing the process that runs it, then checks the file
    // it leaves: finished steps stay done, the interrupted one is undone, later ones have not
    // begun, and a new call completes the deletion.
    void killedWhileDeleting()
    {
        const QStringList before = everything(m_B);
        const QStringList versions = spaceDeletionDump(QStringLiteral("tbl_version"), QStringLiteral("SpaceID"), m_A.id);
        const QStringList members = spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id);
        const QStringList spaceRow = spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), m_A.id);
        // The trigger names a function only the child provides; a no-op of
        // the same name here keeps the statement valid on this connection.
        CDBConnection *connection = CDBConnection::aquire();
        // The connection may not be open yet, and the driver has a usable handle only once it is.
        QVERIFY(connection && (connection->isOpen() || connection->openConnection()));
        // The QVariant from handle() holds a sqlite3 pointer, so constData() gives the address of
        // that pointer and one more dereference is needed. The pointer is copied out before the
        // temporary QVariant goes away.
        sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
        // The 0 is the number of arguments and must match the call without arguments in the
        // trigger.
        QCOMPARE(sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr,
                     &spaceDeletionNoOp, nullptr, nullptr),
            SQLITE_OK);
        QVERIFY(execSql("CREATE TRIGGER t_block BEFORE DELETE ON tbl_version BEGIN SELECT block_here(); END"));
        // Done before the child starts, since the child works on the same database file.
        CDBConnection::releaseAll();

        QProcess child;
        child.start(testHelperPath(QStringLiteral("spacedeletionprobe")),
            {m_Db->filePath(), QString::number(m_A.id), QString::fromLatin1(m_A.globalID)});
        QVERIFY(child.waitForStarted());
        // Output can arrive in pieces, so the loop waits for a whole line. If 20 seconds pass
        // without new data, the test fails and shows what the child wrote to its error output.
        while (!child.canReadLine())
            QVERIFY2(child.waitForReadyRead(20000), child.readAllStandardError().constData());
        // The line tells that the child has reached the trigger, so the kill hits the DELETE on
        // tbl_version and does not depend on timing.
        QCOMPARE(child.readLine(), QByteArray("BLOCKED\n"));
        child.kill(); // SIGKILL
        // Once the process has ended, its file locks are gone and the checks below can read the
        // database.
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QCOMPARE(sqlScalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        // The folder and the file were removed in a step finished before tbl_version was reached,
        // so they stay gone. The version row, whose deletion was under way, must be back
        // unchanged.
        QCOMPARE(spaceDeletionCount("tbl_file", "SpaceID", m_A.id), 0);
        QCOMPARE(spaceDeletionDump(QStringLiteral("tbl_version"), QStringLiteral("SpaceID"), m_A.id), versions);
        QCOMPARE(spaceDeletionDump(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID"), m_A.id), members);
        QCOMPARE(spaceDeletionDump(QStringLiteral("tbl_space"), QStringLiteral("ID"), m_A.id), spaceRow);
        QCOMPARE(everything(m_B), before);

        // The trigger has to go first, so that the second attempt no longer depends on
        // block_here().
        QVERIFY(execSql("DROP TRIGGER t_block"));
        QVERIFY(CDBAPI().deleteSpace(m_A.id, false, true, true, false, m_A.globalID, false));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Phase || '|' || URL || '|' || SpaceKey FROM tbl_space "
                                          "WHERE ID = %1")
                               .arg(m_A.id))
                     .toString(),
            QStringLiteral("100|-|-"));
        for (const auto &entry : kSpaceTables)
            QVERIFY2(spaceDeletionCount(entry.first, entry.second, m_A.id) == 0, qPrintable(entry.first));
        QCOMPARE(everything(m_B), before);
    }
};

KM_TEST_MAIN(TestSpaceDeletion)
#include "tst_spacedeletion.moc"
