/*
 * Checks activity identifiers, the texts made from log enums, and the grouping of activities. The
 * identifier tests go from the text form through parsing and validity to ordering and equality;
 * the others cover which types are grouped by member, the enum names and the detail order within a
 * group. Most tests are table-driven, with a _data function supplying rows that the function of
 * the same name fetches. Expected assertions are part of the results, so a CLogCapture has to
 * exist before the call under test.
 */
#include <QtTest>

#include "core/ActivityID.h"
#include "db/DBLogType.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestActivityID : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("assertion");

        // The parts are type, Space, day, address, user and log ID. The log ID may be left out and
        // then reads as 0, which is why the written form gains a sixth part. An empty assertion
        // column means that nothing may be reported.
        QTest::newRow("five parts") << "31_7_2459000_12_3" << true << "31_7_2459000_12_3_0" << QString();
        QTest::newRow("six parts") << "31_7_2459000_12_3_99" << true << "31_7_2459000_12_3_99" << QString();
        QTest::newRow("member type, no member") << "2_7_2459000_0_0" << true << "2_7_2459000_0_0_0" << QString();
        QTest::newRow("type 86") << "86_1_2459000_0_0_1" << true << "86_1_2459000_0_0_1" << QString();
        // The day is the one part accepted with a minus sign; a negative type or user is refused
        // further down.
        QTest::newRow("negative day") << "31_7_-5_12_3" << true << "31_7_-5_12_3_0" << QString();
        QTest::newRow("four parts") << "31_7_2459000_12" << false << "0_0_0_0_0_0"
                                    << "(idList.length() == 5) || (idList.length() == 6)";
        QTest::newRow("seven parts") << "31_7_2459000_12_3_0_1" << false << "0_0_0_0_0_0"
                                     << "(idList.length() == 5) || (idList.length() == 6)";
        // The part count is right here, so the failure comes from converting the empty second
        // part, and the reported condition is ok instead of the length check.
        QTest::newRow("empty part") << "31__2459000_12_3" << false << "0_0_0_0_0_0" << "ok";
        // Type 86 passes above and 87 fails, which marks the upper end of the accepted types.
        QTest::newRow("type 87") << "87_7_2459000_12_3" << false << "0_0_0_0_0_0" << "ok";
        QTest::newRow("negative type") << "-1_7_2459000_12_3" << false << "0_0_0_0_0_0" << "ok";
        QTest::newRow("not a number") << "31_7_2459000_x_3" << false << "0_0_0_0_0_0" << "ok";
        QTest::newRow("negative user") << "31_7_2459000_12_-3" << false << "0_0_0_0_0_0" << "ok";
        QTest::newRow("empty") << "" << false << "0_0_0_0_0_0" << "!id.isEmpty()";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, written);
        QFETCH(QString, assertion);

        CLogCapture capture;
        const CActivityID id(text);
        // A refused text must leave no partial values behind: "31_7_2459000_x_3" is written as six
        // zeros although its first three parts could be read.
        QCOMPARE(id.toString(), written);
        QCOMPARE(id.isValid(), ok);
        if (assertion.isEmpty())
            QVERIFY(capture.assertConditions().isEmpty());
        else
            QCOMPARE(capture.assertConditions(), QStringList{assertion});

        // The text form reads back to the same identifier.
        if (ok)
            QCOMPARE(CActivityID(id.toString()), id);
    }

    void splitKeepsWhatWasRead()
    {
        CLogCapture capture;
        CDBLogType::LogType type = CDBLogType::LT_None;
        // The starting values differ from the numbers in the text, so an output that was written
        // can be told from one left alone.
        unsigned int space = 11;
        long long day = 22;
        unsigned int address = 33;
        unsigned int user = 44;
        unsigned int log = 55;
        // Parts are stored from left to right until one fails. Type, Space and day are taken over,
        // the x stops the address, and user and log keep 44 and 55. Callers therefore cannot rely
        // on unchanged outputs after false. What address holds then is not checked.
        QVERIFY(!CActivityID::splitActivityID(
            QStringLiteral("31_7_2459000_x_3"), type, space, day, address, user, log));
        QCOMPARE(int(type), 31);
        QCOMPARE(space, 7u);
        QCOMPARE(day, 2459000LL);
        QCOMPARE(user, 44u);
        QCOMPARE(log, 55u);

        QVERIFY(CActivityID::splitActivityID(
            QStringLiteral("5_1_2_3_4"), type, space, day, address, user, log));
        QCOMPARE(int(type), 5);
        // A five-part text resets the log ID: the 55 kept by the failed call becomes 0.
        QCOMPARE(log, 0u);
    }

    void validity_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("day");
        QTest::addColumn<bool>("valid");
        QTest::newRow("fine") << 31 << qint64(2459000) << true;
        // Type 0 alone does not make an identifier invalid; it is day 0 that does, as the next row
        // shows.
        QTest::newRow("type 0") << 0 << qint64(2459000) << true;
        QTest::newRow("day 0") << 31 << qint64(0) << false;
        QTest::newRow("type 87") << 87 << qint64(2459000) << false;
        QTest::newRow("type -1") << -1 << qint64(2459000) << false;
    }

    void validity()
    {
        QFETCH(int, type);
        QFETCH(qint64, day);
        QFETCH(bool, valid);
        QCOMPARE(CActivityID(CDBLogType::LogType(type), 7, day, 1, 2).isValid(), valid);
        // A default-constructed identifier is the invalid one, whatever the row holds.
        QVERIFY(!CActivityID().isValid());
    }

    void order_data()
    {
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("higher");
        QTest::newRow("log ID") << "31_7_2459000_12_3_0" << "31_7_2459000_12_3_1";
        // In this row and in those for Space, day, address and user, a later part points the other
        // way. Here Space 9 is above 7, yet type 30 against 31 decides, so comparing the parts in
        // another order would fail.
        QTest::newRow("type before Space") << "30_9_2459000_12_3_0" << "31_7_2459000_12_3_0";
        QTest::newRow("Space") << "31_7_2459000_12_3_9" << "31_8_2459000_12_3_0";
        QTest::newRow("day") << "31_7_2458999_99_9_9" << "31_7_2459000_0_0_0";
        // Needs a signed comparison: as an unsigned number, -1 would be larger than 1.
        QTest::newRow("negative day") << "31_7_-1_0_0_0" << "31_7_1_0_0_0";
        QTest::newRow("address") << "31_7_2459000_11_9_9" << "31_7_2459000_12_0_0";
        QTest::newRow("user") << "31_7_2459000_12_2_9" << "31_7_2459000_12_3_0";
        // 4000000000 is above 2147483647, the largest signed 32-bit value. Compared as signed it
        // would turn negative and sort before 2.
        QTest::newRow("log ID unsigned") << "31_7_2459000_12_3_2" << "31_7_2459000_12_3_4000000000";
    }

    void order()
    {
        QFETCH(QString, lower);
        QFETCH(QString, higher);
        const CActivityID a(lower);
        const CActivityID b(higher);
        QVERIFY(a.isValid() && b.isValid());
        QVERIFY(a < b);
        // Together with the check of a against itself, this covers the strict ordering that sorted
        // containers such as QMap need from operator<.
        QVERIFY(!(b < a));
        QVERIFY(a != b);
        QVERIFY(!(a < a));
    }

    void equality()
    {
        const CActivityID group(CDBLogType::LT_FileAdded, 7, 2459000, 12, 3);
        CActivityID entry = group;
        // Changing the copy must not reach back into group, which keeps log ID 0 and therefore
        // sorts before entry with 5.
        entry.setLogID(5);
        // They share the group data but not the log ID.
        QVERIFY(group != entry);
        QVERIFY(group < entry);
        // groupID drops the log ID, so an entry leads back to the identifier of its group.
        QCOMPARE(entry.groupID(), group);
        // Equal by content, with separate data.
        QCOMPARE(CActivityID(QStringLiteral("31_7_2459000_12_3_5")), entry);
        QVERIFY(CActivityID(QStringLiteral("31_7_2459000_12_4_5")) != entry);
    }

    void grouping_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("byMember");
        QTest::addColumn<bool>("reported");
        QTest::newRow("invited") << 1 << false << false;
        QTest::newRow("joined") << 2 << false << false;
        QTest::newRow("rights changed") << 5 << false << false;
        QTest::newRow("profile name") << 6 << true << false;
        QTest::newRow("file added") << 31 << true << false;
        QTest::newRow("default join mode") << 86 << true << false;
        // Type 0 passes isValid but has no grouping: the result is false together with a reported
        // assertion, the same as for 87.
        QTest::newRow("none") << 0 << false << true;
        QTest::newRow("87") << 87 << false << true;
    }

    void grouping()
    {
        QFETCH(int, type);
        QFETCH(bool, byMember);
        QFETCH(bool, reported);
        CLogCapture capture;
        QCOMPARE(groupActivityByUser(CDBLogType::LogType(type)), byMember);
        QCOMPARE(capture.assertConditions(), reported ? QStringList{"false"} : QStringList());
    }

    void logTypeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reported");
        // The name is the enum key without its LT_ prefix and with a small first letter, so
        // LT_FileAdded becomes fileAdded.
        QTest::newRow("file added") << 31 << "fileAdded" << false;
        QTest::newRow("rights changed") << 5 << "userRightsChanged" << false;
        QTest::newRow("none") << 0 << "none" << false;
        QTest::newRow("default join mode") << 86 << "defaultJoinModeChanged" << false;
        // A value without an enum key is turned into its number, such as "200". That text lacks
        // the prefix, so the check reports it and "none" is returned. Type 0 gives the same name
        // without a report.
        QTest::newRow("no key") << 200 << "none" << true;
        QTest::newRow("unused 13") << 13 << "none" << true;
    }

    void logTypeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QFETCH(bool, reported);
        CLogCapture capture;
        QCOMPARE(logTypeToString(CDBLogType::LogType(type)), name);
        QCOMPARE(capture.assertConditions(),
            reported ? QStringList{"logTypeString.startsWith(QStringLiteral(\"LT_\"))"} : QStringList());
    }

    void logMetaTypeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reported");
        QTest::newRow("file ID") << 1 << "fileId" << false;
        QTest::newRow("conflicted version ID") << 11 << "conflictedVersionId" << false;
        // Besides losing the prefix, a closing ID is written as Id: LMT_InboxID becomes inboxId.
        QTest::newRow("inbox ID") << 28 << "inboxId" << false;
        QTest::newRow("publish expiry time") << 12 << "publishExpiryTime" << false;
        QTest::newRow("none") << 0 << "none" << false;
        QTest::newRow("no key") << 19 << "none" << true;
    }

    void logMetaTypeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QFETCH(bool, reported);
        CLogCapture capture;
        QCOMPARE(logMetaTypeToString(CDBLogMetaType::LogMetaType(type)), name);
        QCOMPARE(capture.assertConditions(),
            reported ? QStringList{"logMetaTypeString.startsWith(QStringLiteral(\"LMT_\"))"} : QStringList());
    }

    void enumTexts()
    {
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments. With the last flag true the bare key is returned, with false the key
        // in brackets after class and enum name.
        QCOMPARE((enumToString<CDBLogType, CDBLogType::LogType>(CDBLogType::LT_FileAdded, "LogType", false, true)),
            QStringLiteral("LT_FileAdded"));
        QCOMPARE((enumToString<CDBLogType, CDBLogType::LogType>(CDBLogType::LT_FileAdded, "LogType", false, false)),
            QStringLiteral("CDBLogType::LogType (LT_FileAdded)"));
        QCOMPARE((enumToString<CDBLogType, CDBLogType::LogType>(CDBLogType::LogType(200), "LogType", false, true)),
            QStringLiteral("200"));
        QCOMPARE((enumToString<CDBLogMetaType, CDBLogMetaType::LogMetaType>(
                     CDBLogMetaType::LMT_InboxID, "LogMetaType", false, true)),
            QStringLiteral("LMT_InboxID"));
        QCOMPARE((enumToString<CDBLogMetaType, CDBLogMetaType::LogMetaType>(
                     CDBLogMetaType::LMT_InboxID, "LogMetaType", false, false)),
            QStringLiteral("CDBLogMetaType::LogMetaType (LMT_InboxID)"));
    }

    void groupsOrderDetailsByTimeOfDay()
    {
        ActivityGroup group;
        group.id = CActivityID(CDBLogType::LT_FileAdded, 7, 2459000, 12, 3);
        // Details map a time of day to a log ID. Two entries at 5000 must both survive, so the
        // size is 3, and log ID 9 comes first because its time 1000 is the smallest.
        group.details.insert(5000, 3);
        group.details.insert(1000, 9);
        group.details.insert(5000, 4);
        QCOMPARE(group.details.first(), 9u);
        QCOMPARE(group.details.size(), 3);
        // The key consists of day, address and user; type 31 and Space 7 are not part of it, so
        // groups that differ just in those have equal keys.
        QCOMPARE(group.key(), qMakePair(qint64(2459000), qMakePair(12u, 3u)));
    }
};

KM_TEST_MAIN(TestActivityID)
#include "tst_activityid.moc"
