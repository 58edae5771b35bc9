/*
 * Checks how the CDBAPI methods for space members, devices, address book entries and invitations
 * write and read their tables. Qt Test calls init before a test function or data row and cleanup
 * after it, so a test starts on a fresh database fixture and cannot lean on rows from another. A
 * typical test puts rows in through CDBAPI or straight through the fixture, calls the method in
 * question, and then reads single columns back with plain SQL, so that a write is not judged by
 * the API's own readers. Statement text and logged assertions are compared as well where the
 * stored result alone would not tell.
 */
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Milliseconds since the epoch, small enough for a double to hold exactly. QCOMPARE on doubles
// allows a relative difference of about 1e-12, which is under 2 ms at this size, so test times
// must lie further apart than that; these two differ by 999000 ms.
const qint64 s_MemberT1 = 1700000000000;
const qint64 s_MemberT2 = 1700000999000;

QDateTime memberAt(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// Table and column are pasted into the SQL as they are, so an expression such as typeof(KickTime)
// works in place of a column name. Both go in with one arg() call, and the ID fills the remaining
// %3.
QVariant memberColumn(const QString &table, unsigned int id, const QString &column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM %2 WHERE ID = %3").arg(column, table).arg(id));
}

// Reads on from the query's current position and keeps the row order, so comparing the result with
// a list also checks the sorting.
QList<unsigned int> memberIDs(CDBQuery query)
{
    QList<unsigned int> result;
    while (query.next())
        result << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    return result;
}

// Writes the row without going through CDBAPI, which lets a test choose old values and leave
// columns unset. The returned ID is the key for later reads.
unsigned int addUserRow(const QVariantMap &columns)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_user"), columns);
}

// The global ID is built from the row ID, for example dev-11, so several devices of one user do
// not collide on it.
unsigned int addDeviceRow(unsigned int id, unsigned int userID)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_device"),
        {{"ID", id}, {"DeviceUserID", userID},
            {"DeviceGlobalID", QStringLiteral("dev-%1").arg(id)}, {"DeviceStatus", 0}});
}

} // namespace

class TestMemberQuery : public QObject
{
    Q_OBJECT

private:
    // Neither the CDBAPI objects nor the static insertRow calls are handed this fixture, so it has
    // to exist for as long as a test uses them.
    QScopedPointer<CDBFixture> m_Db;

private slots:
    // A failed check here makes Qt Test skip the test function, so no test runs on an invalid
    // fixture.
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    // Destroys the fixture before the next init builds another. With the reset in init alone, the
    // new fixture would be constructed while the old one still existed.
    void cleanup() { m_Db.reset(); }

    // Maps a user status to the time column it stamps. Status 0 and status 6 share JoinTime, so
    // the column alone does not tell the status, while 3, 7 and -1 have no column.
    void userStateColumn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("column");
        QTest::newRow("active") << 0 << "JoinTime";
        QTest::newRow("invited, not registered") << 1 << "InviteTime";
        QTest::newRow("invited") << 2 << "InviteTime";
        QTest::newRow("unused 3") << 3 << "UnknownState";
        QTest::newRow("inactive") << 4 << "LeaveTime";
        QTest::newRow("kicked") << 5 << "KickTime";
        QTest::newRow("not in space") << 6 << "JoinTime";
        QTest::newRow("7") << 7 << "UnknownState";
        QTest::newRow("negative") << -1 << "UnknownState";
    }

    // Tests the mapping on its own first and then through an update, where a status without a
    // column must give false and leave the row as it was.
    void userStateColumn()
    {
        QFETCH(int, status);
        QFETCH(QString, column);
        QCOMPARE(CDBAPI::getUserStateColumn(CSpaceUser::UStatus(status)), column);

        // The starting values show whether the update wrote. In the row for status 4 the stored
        // status is 4 either way, and there the change of LastActiveTime from 10 to the new time
        // is the proof.
        const unsigned int id = addUserRow({{"UserSpaceID", 1}, {"AddressID", 1},
            {"UserStatus", 4}, {"LastActiveTime", 10.0}});
        CDBAPI api;
        const bool known = column != QLatin1String("UnknownState");
        // With false as the last argument the column of the status is stamped too;
        // updateUserStatusWithoutStatusTime covers true.
        QCOMPARE(api.updateUserStatus(id, CSpaceUser::UStatus(status), memberAt(s_MemberT1), false), known);
        QCOMPARE(memberColumn(QStringLiteral("tbl_user"), id, QStringLiteral("UserStatus")).toInt(),
            known ? status : 4);
        QCOMPARE(memberColumn(QStringLiteral("tbl_user"), id, QStringLiteral("LastActiveTime")).toDouble(),
            known ? double(s_MemberT1) : 10.0);
        // Without a known status, the column text names no time that could be read back.
        if (known)
            QCOMPARE(memberColumn(QStringLiteral("tbl_user"), id, column).toDouble(), double(s_MemberT1));
    }

    // Devices know fewer states than users: 0, 4 and 5 use the same columns as for users, but 1, 2
    // and 6 have none here.
    void deviceStateColumn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("column");
        QTest::newRow("0") << 0 << "JoinTime";
        QTest::newRow("1") << 1 << "UnknownState";
        QTest::newRow("2") << 2 << "UnknownState";
        QTest::newRow("3") << 3 << "UnknownState";
        QTest::newRow("4") << 4 << "LeaveTime";
        QTest::newRow("5") << 5 << "KickTime";
        QTest::newRow("6") << 6 << "UnknownState";
    }

    void deviceStateColumn()
    {
        QFETCH(int, status);
        QFETCH(QString, column);
        QCOMPARE(CDBAPI::getDeviceStateColumn(CUserDevice::DStatus(status)), column);

        // The row starts with status 0 and no LastActiveTime. For status 0 the stored status
        // cannot show a write, so the NULL check on LastActiveTime has to.
        const unsigned int id = addDeviceRow(3, 1);
        CDBAPI api;
        const bool known = column != QLatin1String("UnknownState");
        QCOMPARE(api.updateDeviceStatus(id, CUserDevice::DStatus(status), memberAt(s_MemberT1)), known);
        QCOMPARE(memberColumn(QStringLiteral("tbl_device"), id, QStringLiteral("DeviceStatus")).toInt(),
            known ? status : 0);
        QCOMPARE(memberColumn(QStringLiteral("tbl_device"), id, QStringLiteral("LastActiveTime")).isNull(), !known);
        if (known)
            QCOMPARE(memberColumn(QStringLiteral("tbl_device"), id, column).toDouble(), double(s_MemberT1));
    }

    void insertUserWithStatusTime_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("column");
        QTest::newRow("invited") << int(CSpaceUser::U_INVITED) << "InviteTime";
        QTest::newRow("not in space") << int(CSpaceUser::U_NOT_IN_SPACE) << "JoinTime";
    }

    void insertUserWithStatusTime()
    {
        QFETCH(int, status);
        QFETCH(QString, column);
        CDBAPI api;
        unsigned int id = 0;
        // This overload takes one time and picks the column from the status. The false at the end
        // asks for that column to be written in addition to LastActiveTime.
        QVERIFY(api.insertUser(5, 9, CSpaceUser::UStatus(status), memberAt(s_MemberT1),
            CRightMap::eMemberVisible | CRightMap::eFileChange, id, false));
        QVERIFY(id != 0);
        const QString table = QStringLiteral("tbl_user");
        QCOMPARE(memberColumn(table, id, column).toDouble(), double(s_MemberT1));
        QCOMPARE(memberColumn(table, id, QStringLiteral("LastActiveTime")).toDouble(), double(s_MemberT1));
        // The two rights are separate bits that are stored combined: 0x400 + 0x001 = 0x401.
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserRights")).toUInt(), 0x401u);
        // The table holds a single row at this point, so a count of 0 means that this row has at
        // least one of the four times.
        QCOMPARE(m_Db->count(table, QStringLiteral("JoinTime IS NULL AND LeaveTime IS NULL AND "
                                                   "KickTime IS NULL AND InviteTime IS NULL")),
            0);
        // The three columns that do not belong to the status must stay NULL, and the failure
        // message names the one that was filled.
        const QStringList others = QStringList{"JoinTime", "LeaveTime", "InviteTime", "KickTime"};
        for (const QString &other : others) {
            if (other != column)
                QVERIFY2(memberColumn(table, id, other).isNull(), qPrintable(other));
        }

        // Without a status time only the last active time is written.
        unsigned int second = 0;
        // Address 10 is used because a second row for space 5 and address 9 would be refused as a
        // duplicate, see duplicateKeysGiveFalse.
        QVERIFY(api.insertUser(5, 10, CSpaceUser::UStatus(status), memberAt(s_MemberT2),
            CRightMap::ERightFlags(), second, true));
        QVERIFY(memberColumn(table, second, column).isNull());
        QCOMPARE(memberColumn(table, second, QStringLiteral("LastActiveTime")).toDouble(), double(s_MemberT2));
    }

    void updateUserStatusWithoutStatusTime()
    {
        // JoinTime is the column of status 0, so it would change from 5 to the new time if the
        // update stamped it.
        const unsigned int id = addUserRow({{"UserSpaceID", 1}, {"AddressID", 1}, {"UserStatus", 0},
            {"JoinTime", 5.0}, {"LastActiveTime", 5.0}});
        // Created after the row is inserted and compared before the reads below, so the expected
        // list holds just the update.
        CDBStatementRecorder recorder;
        CDBAPI api;
        QVERIFY(api.updateUserStatus(id, CSpaceUser::U_ACTIVE, memberAt(s_MemberT1), true));
        QCOMPARE(recorder.statements(),
            QStringList{"UPDATE tbl_user SET UserStatus = ?, LastActiveTime = ? WHERE ID = ?"});
        QCOMPARE(memberColumn(QStringLiteral("tbl_user"), id, QStringLiteral("JoinTime")).toDouble(), 5.0);
        QCOMPARE(memberColumn(QStringLiteral("tbl_user"), id, QStringLiteral("LastActiveTime")).toDouble(),
            double(s_MemberT1));
    }

    void updateUserWithRights()
    {
        const unsigned int id = addUserRow({{"UserSpaceID", 1}, {"AddressID", 1}, {"UserStatus", 2}});
        CDBAPI api;
        // This overload sets status, status time and rights in one call. U_KICKED is stored as 5
        // and stamps KickTime.
        QVERIFY(api.updateUser(id, CSpaceUser::U_KICKED, memberAt(s_MemberT1), CRightMap::eMasterUser, false));
        const QString table = QStringLiteral("tbl_user");
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserStatus")).toInt(), 5);
        QCOMPARE(memberColumn(table, id, QStringLiteral("KickTime")).toDouble(), double(s_MemberT1));
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserRights")).toUInt(), 0x800u);
        // The new value replaces the old rights. If it were merged with the 0x800 already stored,
        // the result would be 0xFFF and not 0x7FF.
        QVERIFY(api.updateUserUInt(id, QStringLiteral("UserRights"), 0x7FFu));
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserRights")).toUInt(), 0x7FFu);
    }

    // Null times are treated differently by the two methods: the insert leaves KickTime and
    // LeaveTime as NULL, while the update writes a null KickTime as the number 0.
    void nullKickTime()
    {
        CDBAPI api;
        unsigned int id = 0;
        QVERIFY(api.insertUser(1, 2, CSpaceUser::U_ACTIVE, memberAt(s_MemberT1), QDateTime(),
            memberAt(s_MemberT2), QDateTime(), QDateTime(), CRightMap::eMemberVisible, id));
        const QString table = QStringLiteral("tbl_user");
        QVERIFY(memberColumn(table, id, QStringLiteral("KickTime")).isNull());
        QVERIFY(memberColumn(table, id, QStringLiteral("LeaveTime")).isNull());
        QCOMPARE(memberColumn(table, id, QStringLiteral("InviteTime")).toDouble(), double(s_MemberT2));
        // A null last active time is 0, not NULL.
        QCOMPARE(memberColumn(table, id, QStringLiteral("typeof(LastActiveTime)")).toString(), QStringLiteral("real"));
        QCOMPARE(memberColumn(table, id, QStringLiteral("LastActiveTime")).toDouble(), 0.0);

        // The update does not skip null times. InviteTime held the second time after the insert
        // and reads 0 afterwards.
        QVERIFY(api.updateUser(id, CSpaceUser::U_INACTIVE, memberAt(s_MemberT1), memberAt(s_MemberT2),
            QDateTime(), QDateTime(), memberAt(s_MemberT2), CRightMap::ERightFlags()));
        QCOMPARE(memberColumn(table, id, QStringLiteral("typeof(KickTime)")).toString(), QStringLiteral("real"));
        QCOMPARE(memberColumn(table, id, QStringLiteral("KickTime")).toDouble(), 0.0);
        QCOMPARE(memberColumn(table, id, QStringLiteral("InviteTime")).toDouble(), 0.0);
        QCOMPARE(memberColumn(table, id, QStringLiteral("LeaveTime")).toDouble(), double(s_MemberT2));
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserStatus")).toInt(), 4);
    }

    // Null texts do not end up alike: name, email and minimum version become NULL, whereas the
    // server name is stored as an empty text.
    void emptyTextsOfAddresses()
    {
        CDBAPI api;
        unsigned int id = 0;
        QVERIFY(api.insertAddress(1, QStringLiteral("alice"), QString(), QString(), QString(),
            CUserAddress::A_DupEmail, QStringLiteral("{}"), id));
        const QString table = QStringLiteral("tbl_addressbook");
        QVERIFY(memberColumn(table, id, QStringLiteral("RegEmail")).isNull());
        QVERIFY(memberColumn(table, id, QStringLiteral("MinimumClientVersion")).isNull());
        // A NULL would also read back as an empty QString, so typeof is needed to tell the two
        // apart.
        QCOMPARE(memberColumn(table, id, QStringLiteral("typeof(RegServerName)")).toString(), QStringLiteral("text"));
        QCOMPARE(memberColumn(table, id, QStringLiteral("RegServerName")).toString(), QString());
        QCOMPARE(memberColumn(table, id, QStringLiteral("AddressFlags")).toInt(), 2);
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserProfile")).toString(), QStringLiteral("{}"));

        // An empty user name is NULL too.
        unsigned int unnamed = 0;
        QVERIFY(api.insertAddress(1, QString(), QStringLiteral("reg"), QStringLiteral("a@b.c"),
            QStringLiteral("3.1"), CUserAddress::A_None, QString(), unnamed));
        QVERIFY(memberColumn(table, unnamed, QStringLiteral("UserRegName")).isNull());
        QCOMPARE(memberColumn(table, unnamed, QStringLiteral("RegEmail")).toString(), QStringLiteral("a@b.c"));
    }

    // Flags and profile are passed as pointers, and a null pointer drops the clause from the
    // UPDATE, so the stored value survives. The other texts are written on both calls, with a null
    // email becoming NULL.
    void updateAddressOptionalClauses()
    {
        CDBAPI api;
        unsigned int id = 0;
        QVERIFY(api.insertAddress(1, QStringLiteral("alice"), QStringLiteral("reg"),
            QStringLiteral("a@b.c"), QStringLiteral("1.0"), CUserAddress::A_Invisible,
            QStringLiteral("profile"), id));
        const QString table = QStringLiteral("tbl_addressbook");
        {
            // Lives in its own block, so the later updates and reads are outside its scope.
            CDBStatementRecorder recorder;
            QVERIFY(api.updateAddress(id, QStringLiteral("alice2"), QStringLiteral("reg2"), QString(),
                QStringLiteral("2.0"), nullptr, nullptr));
            QCOMPARE(recorder.statements(),
                QStringList{"UPDATE tbl_addressbook SET UserRegName = ?, RegServerName = ?, RegEmail "
                            "= ?, MinimumClientVersion = ? WHERE ID = ?"});
            // The ID is the fifth value (position 4).
            QCOMPARE(recorder.expanded(),
                QStringList{QStringLiteral("UPDATE tbl_addressbook SET UserRegName = 'alice2', "
                                           "RegServerName = 'reg2', RegEmail = NULL, "
                                           "MinimumClientVersion = '2.0' WHERE ID = %1")
                                .arg(id)});
        }
        // A_Invisible is stored as 1 and comes from the insert, which shows that the update
        // without flags did not touch it.
        QCOMPARE(memberColumn(table, id, QStringLiteral("AddressFlags")).toInt(), 1);
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserProfile")).toString(), QStringLiteral("profile"));

        // Named variables are needed because the call takes their addresses.
        const CUserAddress::AFlags flags = CUserAddress::A_CheckForModification;
        const QString profile = QStringLiteral("new profile");
        QVERIFY(api.updateAddress(id, QStringLiteral("alice2"), QStringLiteral("reg2"), QString(),
            QStringLiteral("2.0"), &flags, &profile));
        // The flags are replaced and not combined: 1 becomes 4, not 5. The next call likewise
        // turns 4 into 2, not 6.
        QCOMPARE(memberColumn(table, id, QStringLiteral("AddressFlags")).toInt(), 4);
        QCOMPARE(memberColumn(table, id, QStringLiteral("UserProfile")).toString(), profile);
        QVERIFY(api.updateAddressFlags(id, CUserAddress::A_DupEmail));
        QCOMPARE(memberColumn(table, id, QStringLiteral("AddressFlags")).toInt(), 2);
    }

    void addressesToCheck()
    {
        CDBAPI api;
        // 60 due, 10 invisible, 10 unmarked, 10 of another registration.
        for (int i = 0; i < 90; ++i) {
            // Rows 0 to 59 get 4 (to be checked), 60 to 69 get 5 (to be checked but invisible),
            // and 70 to 89 get 0.
            const int flags = i < 60 ? 4 : (i < 70 ? 5 : 0);
            unsigned int id = 0;
            // Rows 80 to 89 belong to registration 2. As 37 and 91 share no factor, the server
            // numbers are distinct and scrambled: 00, 37, 74, 20 and so on. Padding to two digits
            // makes text order match number order, so rows in insertion order would fail the
            // sorting check.
            QVERIFY(api.insertAddress(i < 80 ? 1 : 2, QStringLiteral("user%1").arg(i),
                QStringLiteral("server-%1").arg((i * 37) % 91, 2, 10, QLatin1Char('0')), QString(),
                QString(), CUserAddress::AFlags(flags), QString(), id));
        }
        // Marks the ten addresses of registration 2, so that in the query for registration 1 only
        // the registration can keep them out.
        QVERIFY(api.updateAddressSetToCheck(2));
        CDBQuery query = api.getAllAddressesToCheck(1, 50);
        QVERIFY(query.getStatement().endsWith(QLatin1String("LIMIT 50")));
        QStringList servers;
        while (query.next()) {
            const unsigned int id = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
            const int flags = memberColumn(QStringLiteral("tbl_addressbook"), id, QStringLiteral("AddressFlags")).toInt();
            QVERIFY((flags & 1) == 0);
            QVERIFY((flags & 4) != 0);
            QCOMPARE(memberColumn(QStringLiteral("tbl_addressbook"), id, QStringLiteral("RegistrationID")).toInt(), 1);
            servers << query.value(QStringLiteral("RegServerName")).toString();
        }
        // 60 addresses qualify, so the limit is what cuts the result to 50.
        QCOMPARE(servers.size(), 50);
        QStringList sorted = servers;
        sorted.sort();
        QCOMPARE(servers, sorted);
        // Marking for checking leaves invisible addresses alone.
        QCOMPARE(m_Db->count(QStringLiteral("tbl_addressbook"), QStringLiteral("RegistrationID = 2 AND AddressFlags = 4")), 10);
        QVERIFY(api.updateAddressSetToCheck(1));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_addressbook"), QStringLiteral("AddressFlags = 5")), 10);
        // 60 marked at the start, 10 of registration 2 and the 10 of registration 1 that were
        // still 0 make 80.
        QCOMPARE(m_Db->count(QStringLiteral("tbl_addressbook"), QStringLiteral("AddressFlags = 4")), 80);
    }

    void addressesAndUsersOfSpace()
    {
        CDBAPI api;
        QList<unsigned int> addresses;
        for (int i = 0; i < 4; ++i) {
            unsigned int id = 0;
            QVERIFY(api.insertAddress(1, QStringLiteral("u%1").arg(i), QStringLiteral("reg"),
                QStringLiteral("u%1@x").arg(i), QString(), CUserAddress::A_None, QString(), id));
            addresses << id;
        }
        QList<unsigned int> users;
        for (int i = 0; i < 3; ++i) {
            unsigned int id = 0;
            QVERIFY(api.insertUser(7, addresses.at(i), CSpaceUser::U_ACTIVE, memberAt(s_MemberT1),
                CRightMap::ERightFlags(), id, false));
            users << id;
        }
        // The fourth address is a member of space 8 only, so it must be missing from the results
        // for space 7.
        unsigned int elsewhere = 0;
        QVERIFY(api.insertUser(8, addresses.at(3), CSpaceUser::U_ACTIVE, memberAt(s_MemberT1),
            CRightMap::ERightFlags(), elsewhere, false));

        // A limit of 0 means no limit, and starting after ID 0 begins at the first row.
        QCOMPARE(memberIDs(api.getAllAddressesBySpaceID(7, 0, 0)), addresses.mid(0, 3));
        QCOMPARE(memberIDs(api.getAllAddressesBySpaceID(7, 1, addresses.at(0))), addresses.mid(1, 1));
        // Paging goes by user ID: at most two rows after the first user, which leaves the second
        // and third.
        CDBQuery page = api.getSpaceUsers(7, 2, users.at(0));
        // The statement takes no a.ID, so the ID column read below is the one from tbl_user.
        QCOMPARE(page.getStatement(),
            QStringLiteral("SELECT u.*, a.UserRegName, a.RegServerName, a.RegEmail FROM tbl_user u, "
                           "tbl_addressbook a WHERE UserSpaceID = ? AND AddressID = a.ID AND u.ID > ? "
                           "ORDER BY u.ID ASC LIMIT ?"));
        QVERIFY(page.next());
        QCOMPARE(page.valueAsUInt(QStringLiteral("ID"), nullptr, true), users.at(1));
        QCOMPARE(page.value(QStringLiteral("UserRegName")).toString(), QStringLiteral("u1"));
        QCOMPARE(page.value(QStringLiteral("RegEmail")).toString(), QStringLiteral("u1@x"));
        QVERIFY(page.next());
        QCOMPARE(page.valueAsUInt(QStringLiteral("ID"), nullptr, true), users.at(2));
        QVERIFY(!page.next());
    }

    // Both ends of the range count: a join at exactly 1000 and a kick at exactly 2000 are found,
    // and a leave at 2001 is not.
    void usersBetweenTimestamps()
    {
        const qint64 from = 1000;
        const qint64 to = 2000;
        const unsigned int joined = addUserRow({{"UserSpaceID", 1}, {"AddressID", 1}, {"UserStatus", 0}, {"JoinTime", 1000.0}});
        const unsigned int kicked = addUserRow({{"UserSpaceID", 2}, {"AddressID", 1}, {"UserStatus", 5}, {"KickTime", 2000.0}});
        // The time is inside the range and the space is asked for, so status 6 is the sole reason
        // to leave this row out.
        addUserRow({{"UserSpaceID", 1}, {"AddressID", 2}, {"UserStatus", 6}, {"JoinTime", 1500.0}});
        addUserRow({{"UserSpaceID", 1}, {"AddressID", 3}, {"UserStatus", 4}, {"LeaveTime", 2001.0}});
        // The time would fit, but neither query asks for space 3.
        addUserRow({{"UserSpaceID", 3}, {"AddressID", 3}, {"UserStatus", 2}, {"InviteTime", 1500.0}});
        CDBAPI api;
        CDBQuery one = api.getUsersBetweenTimestamps({1}, memberAt(from), memberAt(to));
        QVERIFY(one.getStatement().contains(QLatin1String("UserSpaceID IN (1) AND NOT UserStatus IN (6)")));
        QCOMPARE(memberIDs(one), QList<unsigned int>{joined});
        QList<unsigned int> both = memberIDs(api.getUsersBetweenTimestamps({1, 2}, memberAt(from), memberAt(to)));
        // Sorted here so that the test does not depend on the order in which the query returns
        // rows.
        std::sort(both.begin(), both.end());
        QCOMPARE(both, (QList<unsigned int>{joined, kicked}));
    }

    void devicePaging()
    {
        // Members 6, 7, 8 of Space 1 and member 9 of Space 2.
        for (unsigned int user : {6u, 7u, 8u})
            QCOMPARE(addUserRow({{"ID", user}, {"UserSpaceID", 1}, {"AddressID", user}}), user);
        QCOMPARE(addUserRow({{"ID", 9u}, {"UserSpaceID", 2}, {"AddressID", 9u}}), 9u);
        // Device IDs do not follow the user IDs: device 3 belongs to user 8 and device 5 to user
        // 6. Ordering by device ID alone would therefore give a different list.
        addDeviceRow(5, 6);
        addDeviceRow(11, 7);
        addDeviceRow(12, 7);
        addDeviceRow(13, 7);
        addDeviceRow(20, 7);
        addDeviceRow(3, 8);
        addDeviceRow(14, 8);
        addDeviceRow(30, 9);
        CDBAPI api;
        // Continues after the pair user 7, device 12. That leaves 13 and 20 of user 7, then 3 and
        // 14 of user 8; device 3 counts although 3 is below 12, because the user ID is compared
        // first. Device 30 belongs to the other space.
        QCOMPARE(memberIDs(api.getSpaceDevicesUserIDDeviceIDASC(1, 100, 7, 12)),
            (QList<unsigned int>{13, 20, 3, 14}));
        QCOMPARE(memberIDs(api.getSpaceDevicesUserIDDeviceIDASC(1, 0, 0, 0)),
            (QList<unsigned int>{5, 11, 12, 13, 20, 3, 14}));
        // With a limit of 1 the statement has no ORDER BY, so the test checks the number of rows
        // and not which row it is.
        CDBQuery single = api.getSpaceDevicesUserIDDeviceIDASC(1, 1, 7, 20);
        QVERIFY(!single.getStatement().contains(QLatin1String("ORDER BY")));
        QCOMPARE(memberIDs(single).size(), 1);
        // User 7 has 12, 13 and 20 after device 11, and the limit of 2 drops 20.
        QCOMPARE(memberIDs(api.getUserDevices(7, 2, 11)), (QList<unsigned int>{12, 13}));
    }

    void insertDeviceTimes()
    {
        CDBAPI api;
        unsigned int id = 0;
        // Set up before the first insert and kept to the end, so the list compared further down
        // would also show an assertion from the valid insert.
        CLogCapture capture;
        // The overload with one time works as for users: D_INACTIVE stamps LeaveTime and
        // LastActiveTime and leaves JoinTime NULL.
        QVERIFY(api.insertDevice(4, QStringLiteral("dev-a"), CUserDevice::D_INACTIVE, 77,
            memberAt(s_MemberT1), CSettings::DevCatComputer, QStringLiteral("laptop"),
            QStringLiteral("linux"), id));
        QVERIFY(capture.assertConditions().isEmpty());
        const QString table = QStringLiteral("tbl_device");
        QCOMPARE(memberColumn(table, id, QStringLiteral("LeaveTime")).toDouble(), double(s_MemberT1));
        QCOMPARE(memberColumn(table, id, QStringLiteral("LastActiveTime")).toDouble(), double(s_MemberT1));
        QVERIFY(memberColumn(table, id, QStringLiteral("JoinTime")).isNull());
        QCOMPARE(memberColumn(table, id, QStringLiteral("RegServerDeviceID")).toUInt(), 77u);
        QCOMPARE(memberColumn(table, id, QStringLiteral("DeviceCatagory")).toInt(), 1);
        QCOMPARE(memberColumn(table, id, QStringLiteral("DeviceName")).toString(), QStringLiteral("laptop"));

        // Category 0 is reported and stored anyway.
        unsigned int second = 0;
        QVERIFY(api.insertDevice(4, QStringLiteral("dev-b"), CUserDevice::D_ACTIVE, 78,
            memberAt(s_MemberT1), QDateTime(), QDateTime(), QDateTime(), CSettings::DevCatNone,
            QString(), QString(), second));
        // The text must match the asserted condition letter for letter, including its spelling.
        QCOMPARE(capture.assertConditions(), QStringList{"catagory != 0"});
        QCOMPARE(memberColumn(table, second, QStringLiteral("JoinTime")).toDouble(), double(s_MemberT1));
        QVERIFY(memberColumn(table, second, QStringLiteral("KickTime")).isNull());
        QCOMPARE(memberColumn(table, second, QStringLiteral("LastActiveTime")).toDouble(), 0.0);
    }

    // A second row with the same key must make the insert return false and leave the table as it
    // was.
    void duplicateKeysGiveFalse()
    {
        CDBAPI api;
        unsigned int id = 0;
        QVERIFY(api.insertUser(1, 2, CSpaceUser::U_ACTIVE, memberAt(s_MemberT1), CRightMap::ERightFlags(), id, false));
        // Status and time differ, but space 1 and address 2 are already taken together. The check
        // for status 0 below shows that the first row was not overwritten.
        QVERIFY(!api.insertUser(1, 2, CSpaceUser::U_INVITED, memberAt(s_MemberT2), CRightMap::ERightFlags(), id, false));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_user")), 1);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_user"), QStringLiteral("UserStatus = 0")), 1);

        QVERIFY(api.insertDevice(1, QStringLiteral("d"), CUserDevice::D_ACTIVE, 1, memberAt(s_MemberT1),
            CSettings::DevCatComputer, QString(), QString(), id));
        // Another registration server device ID does not make it a new device, since user and
        // global ID are the same.
        QVERIFY(!api.insertDevice(1, QStringLiteral("d"), CUserDevice::D_ACTIVE, 2, memberAt(s_MemberT1),
            CSettings::DevCatComputer, QString(), QString(), id));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_device")), 1);

        QVERIFY(api.insertAddress(1, QStringLiteral("bob"), QString(), QString(), QString(),
            CUserAddress::A_None, QString(), id));
        // A different server name does not help either: bob exists under registration 1. The same
        // name under registration 2 is accepted, which gives the count of 2.
        QVERIFY(!api.insertAddress(1, QStringLiteral("bob"), QStringLiteral("x"), QString(), QString(),
            CUserAddress::A_None, QString(), id));
        QVERIFY(api.insertAddress(2, QStringLiteral("bob"), QString(), QString(), QString(),
            CUserAddress::A_None, QString(), id));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_addressbook")), 2);
    }

    void invitations()
    {
        CDBAPI api;
        unsigned int first = 0;
        // A replaced ID that does not exist deletes nothing.
        QVERIFY(api.insertInvitation(1, 10, QStringLiteral("<a/>"), 999, first));
        QVERIFY(first != 0);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_invitation")), 1);

        unsigned int second = 0;
        // The fourth argument names the invitation to replace, so after this call the first one is
        // gone and the new one is left alone in the space.
        QVERIFY(api.insertInvitation(1, 11, QStringLiteral("<b/>"), first, second));
        QCOMPARE(memberIDs(api.getAllInvitationAsc(1)), QList<unsigned int>{second});

        // A failed insert keeps the invitation it was to replace.
        unsigned int third = 0;
        // The null text makes this insert fail. Were the old invitation deleted first and not
        // restored, the list below would be empty.
        QVERIFY(!api.insertInvitation(1, 12, QString(), second, third));
        QCOMPARE(memberIDs(api.getAllInvitationAsc(1)), QList<unsigned int>{second});

        const QString table = QStringLiteral("tbl_invitation");
        QVERIFY(api.setInvitationFlags(second, CInvitation::IF_WebAccessDisabled));
        QVERIFY(api.markInvitationAsRead(second));
        // Two bits, 4 + 1. Marking as read adds its bit to the flags set before; overwriting them
        // would leave a single bit.
        QCOMPARE(memberColumn(table, second, QStringLiteral("Flags")).toUInt(), 5u);
        QVERIFY(api.setInvitationDataRetention(second, CSpace::DR_Legal, 24));
        QCOMPARE(memberColumn(table, second, QStringLiteral("DataRetentionType")).toInt(), 1);
        QCOMPARE(memberColumn(table, second, QStringLiteral("DataRetentionPeriod")).toUInt(), 24u);
        // Setting the data retention leaves the join mode at -1, the value a new invitation has
        // until a mode is set.
        QCOMPARE(memberColumn(table, second, QStringLiteral("DefaultJoinMode")).toInt(), -1);
        QVERIFY(api.setInvitationDefaultJoinMode(second, CSpace::JM_Virtual));
        QCOMPARE(memberColumn(table, second, QStringLiteral("DefaultJoinMode")).toInt(), 3);
        QVERIFY(api.deleteInvitation(second));
        QCOMPARE(m_Db->count(table), 0);
    }
};

// The class is declared in a .cpp file, so the code moc generates for Q_OBJECT has to be included
// below; without it the program does not link.
KM_TEST_MAIN(TestMemberQuery)
#include "tst_memberquery.moc"
