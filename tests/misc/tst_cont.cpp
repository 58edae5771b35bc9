/*
 * Tests the Cont type: building chains with pure, >>= and >>, running them with runCont1 or
 * evalWithEventLoop, and collecting lists with mapM. Small helpers make continuations that deliver
 * later, twice or not at all, so each test can tell what happens at build time, at run time and on
 * delivery. Later deliveries come from zero timers and need a running event loop, which
 * QTRY_COMPARE, QTRY_VERIFY or evalWithEventLoop provides. Guard tests count the logged warnings
 * to see how many values were dropped.
 */
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/InviteMember.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Phrase.h"
#include "misc/Cont.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "db/TransferUrl.h"

namespace {

const QString kContGuardWarning = QStringLiteral("Stopping Monad/Cont/callback chain, guard pointer no longer valid");

// A continuation that delivers `value` from a zero timer, guarded by `guard`.
template<class T>
Cont<T> contLater(QObject *guard, T value)
{
    // The guard goes to Cont and not to the timer, so the timer still fires after the guard is
    // gone and it is Cont that drops the value. The callback is captured by copy because it is
    // used after this body has returned.
    return Cont<T>(guard, [value](typename Cont<T>::Callback callback) {
        QTimer::singleShot(0, [value, callback] { callback(value); });
    });
}

// Delivers the value twice, at once.
Cont<int> contTwice(QObject *guard, int value)
{
    // The two values differ, 1 and then 2 for an input of 1, so a test can see which deliveries
    // got through.
    return Cont<int>(guard, [value](Cont<int>::Callback callback) {
        callback(value);
        callback(value + 1);
    });
}

// Never calls its callback: the end of a chain.
template<class T>
Cont<T> contNever()
{
    // Dropping the callback is all it takes to stop a chain; no error or value reaches the steps
    // behind it.
    return Cont<T>(nullptr, [](typename Cont<T>::Callback) {});
}

// Every value type the API's chains carry works with the templates.
template<class T>
bool contRoundTrip(const T &value)
{
    // Stays false unless the last callback runs before runCont1 returns. The value itself is not
    // compared, so a type needs no equality operator to be tried here.
    bool called = false;
    ((pure(value) >>= [](T x) { return pure(x); }) >> [value] { return pure(value); })
        .runCont1([&called](T) { called = true; });
    return called;
}

} // namespace

class TestCont : public QObject
{
    Q_OBJECT

private slots:
    void pureRunsOncePerRun()
    {
        // Running does not use up a continuation: it is const and delivers its 7 again on the
        // second run.
        const Cont<int> m = pure(7);
        QList<int> seen;
        m.runCont1([&seen](int x) { seen << x; });
        QCOMPARE(seen, QList<int> {7});
        m.runCont1([&seen](int x) { seen << x; });
        QCOMPARE(seen, (QList<int> {7, 7}));
    }

    void bindPassesTheValue()
    {
        QList<int> stepArguments;
        // Building the chain calls no step. On the run, 1 goes into the step, which makes "10"
        // from 1 * 10.
        const Cont<QString> chain = pure(1) >>= [&stepArguments](int x) {
            stepArguments << x;
            return pure(QString::number(x * 10));
        };
        QVERIFY(stepArguments.isEmpty());
        QString result;
        chain.runCont1([&result](QString s) { result = s; });
        QCOMPARE(stepArguments, QList<int> {1});
        QCOMPARE(result, QStringLiteral("10"));
    }

    void sequenceDropsTheFirstValue()
    {
        QStringList order;
        // Delivers from a timer, which leaves a moment after runCont1 to check that nothing behind
        // it has run. Its 5 is lost, since the step after >> takes no argument.
        const Cont<int> first = contLater<int>(nullptr, 5);
        const Cont<QString> chain = first >> [&order] {
            order << QStringLiteral("g");
            return pure(QStringLiteral("second"));
        };
        QString result;
        chain.runCont1([&result, &order](QString s) {
            order << QStringLiteral("k");
            result = s;
        });
        // g runs only after the first continuation delivered.
        QVERIFY(order.isEmpty());
        QTRY_COMPARE(result, QStringLiteral("second"));
        QCOMPARE(order, (QStringList {"g", "k"}));
    }

    void guardDeletedBeforeDelivery()
    {
        QObject *guard = new QObject;
        int calls = 0;
        CLogCapture log;
        contLater<int>(guard, 3).runCont1([&calls](int) { ++calls; });
        contLater<int>(guard, 4).runCont1([&calls](int) { ++calls; });
        // Both timers are still pending at this point, because no event loop has run since they
        // were queued. Each later delivery finds the guard gone and logs one warning, hence two.
        delete guard;
        QTest::qWait(0);
        QTRY_COMPARE(log.texts().filter(kContGuardWarning).size(), 2);
        QCOMPARE(calls, 0);
    }

    void guardCheckedPerValue()
    {
        QObject *guard = new QObject;
        QList<int> seen;
        contTwice(guard, 1).runCont1([&seen](int x) { seen << x; });
        QCOMPARE(seen, (QList<int> {1, 2}));
        // The guard is taken at construction and checked at delivery.
        const Cont<int> later = contTwice(guard, 1);
        // The continuation outlives its guard. Running it is still allowed: its body runs, and
        // both values are dropped with a warning each, so seen keeps the two entries of the first
        // run.
        delete guard;
        CLogCapture log;
        later.runCont1([&seen](int x) { seen << x; });
        QCOMPARE(seen.size(), 2);
        QCOMPARE(log.texts().filter(kContGuardWarning).size(), 2);
    }

    void nullGuardAlwaysDelivers()
    {
        int calls = 0;
        contLater<int>(nullptr, 3).runCont1([&calls](int) { ++calls; });
        QTRY_COMPARE(calls, 1);
    }

    // The step behind >> is called by a delivery, and contNever makes none. Nothing is queued
    // either, so the check can follow at once.
    void stepAfterANeverDeliveringStepNeverRuns()
    {
        bool ran = false;
        (contNever<Unit>() >> [&ran] {
            ran = true;
            return pure(Unit());
        }).evalCont();
        QVERIFY(!ran);
    }

    void evalWithEventLoopAtOnce()
    {
        // A value delivered at once never enters the loop: it would not end.
        QVERIFY(evalWithEventLoop(pure(true)));
        QCOMPARE(evalWithEventLoop(pure(QVariant(QStringLiteral("x")))), QVariant(QStringLiteral("x")));
    }

    void evalWithEventLoopFromATimer()
    {
        bool loopRan = false;
        // Fires while evalWithEventLoop waits for its value: other queued work runs during the
        // call, so a caller must expect its own state to change meanwhile.
        QTimer::singleShot(0, [&loopRan] { loopRan = true; });
        const Cont<bool> later = Cont<bool>(nullptr, [](Cont<bool>::Callback callback) {
            QTimer::singleShot(0, [callback] { callback(true); });
        });
        QVERIFY(evalWithEventLoop(later));
        QVERIFY(loopRan);
        QCOMPARE(evalWithEventLoop(contLater<QVariant>(nullptr, QVariant(42))), QVariant(42));
    }

    void mapMKeepsInputOrder()
    {
        // Later elements deliver sooner: the order still follows the input.
        const QList<int> input {3, 1, 2};
        QList<QString> result;
        bool delivered = false;
        mapM<Cont, QList, int, QString>(
            [](int x) { return contLater<QString>(nullptr, QString::number(x * 2)); }, input)
            .runCont1([&](QList<QString> values) {
                result = values;
                delivered = true;
            });
        QTRY_VERIFY(delivered);
        QCOMPARE(result, (QList<QString> {"6", "2", "4"}));
        // With no input there is nothing to wait for, so the empty list arrives before runCont1
        // returns and needs no event loop.
        QList<int> empty;
        bool emptyDelivered = false;
        mapM<Cont, QList, int, int>([](int x) { return pure(x); }, empty).runCont1([&](QList<int> values) {
            emptyDelivered = values.isEmpty();
        });
        QVERIFY(emptyDelivered);
    }

    void mapMStopsWhenOneStepStops()
    {
        QList<int> stepsRun;
        bool delivered = false;
        mapM<Cont, QList, int, int>(
            [&stepsRun](int x) {
                stepsRun << x;
                // One missing value holds back the whole list; the results for 1 and 3 are not
                // delivered as a partial list.
                return x == 2 ? contNever<int>() : pure(x);
            },
            QList<int> {1, 2, 3})
            .runCont1([&delivered](QList<int>) { delivered = true; });
        // The step is called for every input at once (fmap is eager).
        QCOMPARE(stepsRun, (QList<int> {1, 2, 3}));
        QVERIFY(!delivered);
    }

    // The calls matter as much for compiling as for running: each makes the compiler build pure,
    // >>= and >> for one more type. Default values will do, including a null QSharedPointer.
    void everyValueTypeOfTheApi()
    {
        QVERIFY(contRoundTrip(true));
        QVERIFY(contRoundTrip(Unit()));
        QVERIFY(contRoundTrip(QVariant(1)));
        QVERIFY(contRoundTrip(QByteArray("b")));
        QVERIFY(contRoundTrip(CDBFile()));
        QVERIFY(contRoundTrip(CDBVersion()));
        QVERIFY(contRoundTrip(CPath(QStringLiteral("/a/b"))));
        QVERIFY(contRoundTrip(CSpacePathKey()));
        QVERIFY(contRoundTrip(CTransferUrl()));
        QVERIFY(contRoundTrip(QSharedPointer<CSpace>()));
        QVERIFY(contRoundTrip(CInviteMember()));
        QVERIFY(contRoundTrip(QList<CInviteMember>()));
        QVERIFY(contRoundTrip(QList<CSpaceUser *>()));
        QVERIFY(contRoundTrip(QPair<CPhrase, QList<CUserAddress>>()));
        QCOMPARE(evalWithEventLoop(pure(QByteArray("z"))), QByteArray("z"));
    }
};

// The .moc include has to stay after the class, as the generated code needs its full definition.
KM_TEST_MAIN(TestCont)
#include "tst_cont.moc"
