#include <QtTest>

#include "core/Task.h"
#include "support/LogCapture.h"

class TestTaskSchedule : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { CTask::setApplicationState(CTask::AppStateRunning); }

    void applicationStateStartsRunning()
    {
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateRunning);
        QVERIFY(CTask::isApplicationRunning());
    }

    void applicationStateChangeIsLogged_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("line");
        QTest::newRow("stopping") << int(CTask::AppStateStopping) << "old: 0 new: 2";
        QTest::newRow("stopped") << int(CTask::AppStateStopped) << "old: 0 new: 3";
    }

    void applicationStateChangeIsLogged()
    {
        QFETCH(int, state);
        CLogCapture capture;
        CTask::setApplicationState(CTask::ApplicationState(state));
        QCOMPARE(int(CTask::getApplicationState()), state);
        QVERIFY(!CTask::isApplicationRunning());
        const auto entries = capture.withTag("[Info]");
        QCOMPARE(entries.size(), 1);
        QTEST(entries.first().text, "line");
    }
};

QTEST_GUILESS_MAIN(TestTaskSchedule)
#include "tst_taskschedule.moc"
