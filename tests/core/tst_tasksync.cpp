/*
 * Checks that a trash task record survives the trip to XML and back, and how records react to
 * unknown names, foreign documents and broken XML. The user name and device ID that initTestCase
 * sets on the process-wide registration server appear in the documents the records write, so the
 * expected texts depend on that setup. Log captures collect failed assertions: a doubtful
 * constructor call is reported there, yet the record is still filled.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/KMPv3TaskSynchronization.h"
#include "kernel/Kernel.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using TaskSync = CKMPv3TaskSynchronization;

class TestTaskSync : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CKernel::sRegServer()->setRegUserName(QStringLiteral("me"));
        CKernel::sRegServer()->setRegServerDeviceID(3);
    }

    void roundTrip()
    {
        CLogCapture log;
        TaskSync record(TaskSync::SpaceTrashTask, QStringLiteral("12:345"));
        QVERIFY(log.assertConditions().isEmpty());
        QCOMPARE(record.task(), TaskSync::SpaceTrash);
        // A fixed UTC time of 1000 ms after the epoch gives exactly <ts>1000</ts>, so the whole
        // document can be compared byte by byte.
        record.setTimeStamp(QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
        const QByteArray xml = record.toXML();
        QCOMPARE(xml, QByteArray("<?xml version=\"1.0\"?><setting><id>SpaceTrashTask</id><ts>1000</ts>"
                                 "<user>me</user><displayname>me</displayname><dev>3</dev>"
                                 "<value>12:345</value></setting>\n"));

        TaskSync back;
        QVERIFY(back.fromXML(xml));
        QCOMPARE(back.getValue(), QVariant(QStringLiteral("12:345")));
        QCOMPARE(back.task(), TaskSync::SpaceTrash);
        QCOMPARE(back.getID(), TaskSync::SpaceTrashTask);
        QCOMPARE(back.getTimeStamp(), record.getTimeStamp());
        TaskSync copy;
        copy = back;
        // Comparing the serialized forms checks all the fields the document holds in one step.
        QCOMPARE(copy.toXML(), xml);
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("task");
        QTest::newRow("known") << "SpaceTrashTask" << 1;
        // Names match by case: the lower-case spelling gives 0, the unknown task.
        QTest::newRow("lower case") << "spacetrashtask" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("setting name") << "webAccessEnabled" << 0;
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(int, task);
        QCOMPARE(int(TaskSync::task(name)), task);
        QCOMPARE(TaskSync::isKnownTask(name), task == 1);
    }

    void taskToString()
    {
        QCOMPARE(TaskSync::taskToString(TaskSync::SpaceTrash), QStringLiteral("SpaceTrashTask"));
        QCOMPARE(TaskSync::taskToString(TaskSync::UnknownTask), QString());
        QCOMPARE(TaskSync::taskToString(static_cast<TaskSync::Task>(2)), QString());
    }

    void settingDocumentReadAsTask()
    {
        CKMPv3SpaceSetting setting = CKMPv3SpaceSetting::dataRetentionEnabled(1, 30, true, false);
        TaskSync record(TaskSync::SpaceTrashTask, QStringLiteral("p"));
        QVERIFY(record.fromXML(setting.toXML()));
        // Reading succeeds although the document holds a setting. The task follows the ID just
        // read, so the SpaceTrash from the constructor must not linger.
        QCOMPARE(record.task(), TaskSync::UnknownTask);
        QCOMPARE(record.getID(), QStringLiteral("dataRetentionEnabled"));
        // The number 30 comes back as the text "30".
        QCOMPARE(record.getValue().toMap().value("period"), QVariant(QStringLiteral("30")));
    }

    void malformedDocument()
    {
        TaskSync record(TaskSync::SpaceTrashTask, QStringLiteral("p"));
        // Taken before the failed read, to prove that a rejected document leaves no field half
        // replaced.
        const QByteArray before = record.toXML();
        CLogCapture log;
        QVERIFY(!record.fromXML("<setting><id>x</id>"));
        QCOMPARE(record.toXML(), before);
        QVERIFY(log.contains(QStringLiteral("Invalid Space Setting XML")));
    }

    void doubtfulConstruction_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("position");
        QTest::addColumn<QStringList>("asserts");
        QTest::newRow("unknown task") << "OtherTask" << "1:2" << QStringList{"isKnownTask(id)"};
        QTest::newRow("empty position") << "SpaceTrashTask" << "" << QStringList{"!logPos.isEmpty()"};
        // The lists are compared in order, so the check of the name has to report before the check
        // of the position.
        QTest::newRow("both") << "spacetrashtask" << ""
                              << QStringList{"isKnownTask(id)", "!logPos.isEmpty()"};
    }

    void doubtfulConstruction()
    {
        QFETCH(QString, name);
        QFETCH(QString, position);
        QFETCH(QStringList, asserts);
        CLogCapture log;
        const TaskSync record(name, position);
        QCOMPARE(log.assertConditions(), asserts);
        QCOMPARE(record.getID(), name);
        QCOMPARE(record.getValue(), QVariant(position));
        QCOMPARE(record.getUserName(), QStringLiteral("me"));
    }
};

KM_TEST_MAIN(TestTaskSync)
#include "tst_tasksync.moc"
