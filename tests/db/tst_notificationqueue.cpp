/*
 * Checks the stored queue of notification messages through CDBAPI, on a database that init()
 * builds anew for each test and cleanup() drops. Messages go in with insertMessage() and come out
 * with getAllMessagesAsc(), which picks those of one registration. What the API does not return,
 * such as receivers and the remaining columns, is read with plain SQL through sqlScalar(). As no
 * test inherits rows from another, a test may count or read the whole table without a WHERE
 * clause.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestNotificationQueue : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

    // Reads the rows from the query's position onwards, so the order of the list is the order in
    // which the database returns them.
    static QStringList subjects(CDBQuery query)
    {
        QStringList list;
        while (query.next())
            list << query.value(QStringLiteral("Subject")).toString();
        return list;
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void queueOfOneRegistrationInOrder()
    {
        CDBAPI api;
        QVERIFY(api.insertMessage(7, 3, 1, 10, 20, 30, 2, "first", "text", "a@x"));
        QVERIFY(api.insertMessage(8, 3, 1, 10, 20, 30, 2, "other user", "text", "b@x"));
        QVERIFY(api.insertMessage(7, 4, 1, 11, 21, 31, 1, "second", QString(), "c@x"));
        QVERIFY(api.insertMessage(7, 5, 2, 12, 22, 32, 1, "third", "text", "d@x"));
        // The three rows of registration 7 differ in message type, Space and file, so it is the
        // first argument alone that ties them together.
        CDBQuery query = api.getAllMessagesAsc(7);
        QVERIFY(query.isPrepared());
        QCOMPARE(subjects(query), (QStringList{"first", "second", "third"}));
        QCOMPARE(subjects(api.getAllMessagesAsc(8)), QStringList{"other user"});
        QVERIFY(subjects(api.getAllMessagesAsc(9)).isEmpty());
    }

    // The notification type comes second in the call but lands in its own
    // column, apart from the message type.
    void columnsOfAMessage()
    {
        CDBAPI api;
        QVERIFY(api.insertMessage(7, 3, 1, 10, 20, 30, 2, "subject", QString(), "a@x, b@x"));
        // The columns are joined into one string so that two swapped values show up. In SQLite one
        // NULL operand makes the whole || expression NULL, which is why MessageText goes in
        // through typeof() and not by value.
        QCOMPARE(sqlScalar("SELECT RegistrationID || '|' || SpaceID || '|' || FileID || '|' || "
                           "VersionID || '|' || CommentID || '|' || NotificationType || '|' || Type "
                           "|| '|' || Subject || '|' || typeof(MessageText) || '|' || Receivers "
                           "FROM tbl_notificationmessage")
                     .toString(),
            QStringLiteral("7|1|10|20|30|3|2|subject|null|a@x, b@x"));
    }

    void receiversAndDelete()
    {
        CDBAPI api;
        QVERIFY(api.insertMessage(7, 3, 1, 10, 20, 30, 2, "one", "text", "a@x"));
        QVERIFY(api.insertMessage(7, 3, 1, 10, 20, 30, 2, "two", "text", "b@x"));
        const unsigned int first = sqlScalar("SELECT MIN(ID) FROM tbl_notificationmessage").toUInt();
        QVERIFY(api.updateMessageReceiversByID(first, QStringLiteral("z@x")));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Receivers FROM tbl_notificationmessage WHERE ID = %1")
                               .arg(first))
                     .toString(),
            QStringLiteral("z@x"));
        CDBStatementRecorder recorder;
        QVERIFY(api.deleteMessage(first));
        QCOMPARE(recorder.statements(), QStringList{"DELETE FROM tbl_notificationmessage WHERE ID = ?"});
        QCOMPARE(subjects(api.getAllMessagesAsc(7)), QStringList{"two"});
        // Deleting a row already gone leaves the queue as wanted; rewriting
        // its receivers stores nothing, and says so.
        QVERIFY(api.deleteMessage(first));
        CLogCapture capture;
        QVERIFY(!api.updateMessageReceiversByID(first, QStringLiteral("y@x")));
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_notificationmessage").toInt(), 1);
        // The row left is "two": the refused rewrite must not have reached another message.
        QCOMPARE(sqlScalar("SELECT Receivers FROM tbl_notificationmessage").toString(), QStringLiteral("b@x"));
    }
};

KM_TEST_MAIN(TestNotificationQueue)
#include "tst_notificationqueue.moc"
