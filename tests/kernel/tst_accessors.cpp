#include <QtTest>

#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "support/TestMain.h"

class TestAccessors : public QObject
{
    Q_OBJECT

private slots:
    void loggerIsTheOneLogger()
    {
        CLog *logger = CKernel::sLogger();
        QVERIFY(logger);
        QCOMPARE(logger, CLog::instance());
        QCOMPARE(CKernel::sLogger(), logger);
        QVERIFY(CLog::exists());
    }

    // Before the start-up controller exists, every member of the kernel
    // family (the logger among them) sees none.
    void noStartUpControllerYet()
    {
        const CKernel *logger = CKernel::sLogger();
        QCOMPARE(logger->startUp(), nullptr);
        const CKernel plain;
        QCOMPARE(plain.startUp(), nullptr);
    }
};

KM_TEST_MAIN(TestAccessors)
#include "tst_accessors.moc"
