/*
 * Tests how continuations combine: run order in sequence and mapM, member calls through wrap,
 * waiting in an event loop with or without a bound, waiting for a signal, deadlines with a
 * fallback, and work started from the event loop. Helpers note when a continuation's body starts,
 * which is separate from when its value arrives. The signal and deadline tests also follow object
 * ownership: a guard owns a holder, the holder owns the signal receivers, and deleting one takes
 * down everything below it. Lambdas capture locals of the test by reference, so a test waits for
 * its pending timers before it returns.
 */
#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/InviteMember.h"
#include "db/DBVersion.h"
#include "misc/Cont.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

const QString kContcombGuardWarning
    = QStringLiteral("Stopping Monad/Cont/callback chain, guard pointer no longer valid");

// Delivers `value` from a zero timer, noting in `started` when its body ran.
Cont<int> contcombLater(int value, QList<int> *started)
{
    // The note is made when the body runs and the value comes only with the timer, so started
    // shows which elements have been reached. Pass null when the order does not matter.
    return Cont<int>(nullptr, [value, started](Cont<int>::Callback callback) {
        if (started)
            started->append(value);
        QTimer::singleShot(0, [value, callback] { callback(value); });
    });
}

Cont<int> contcombNever(int value, QList<int> *started)
{
    // Notes the start as its delivering twin does, so a test can tell an element that was reached
    // and got stuck from one that never started.
    return Cont<int>(nullptr, [value, started](Cont<int>::Callback) {
        if (started)
            started->append(value);
    });
}

// The receiver objects a wait made below `parent` (its deadline timer aside).
QList<QObject *> contcombReceivers(QObject *parent)
{
    QList<QObject *> receivers;
    // Looks at direct children only, so pass the object that was handed over as parent, not one
    // further up.
    for (QObject *child : parent->children()) {
        if (!qobject_cast<QTimer *>(child))
            receivers << child;
    }
    return receivers;
}

} // namespace

// A sender of a signal without arguments, and members for wrap.
class CContcombObject : public QObject
{
    Q_OBJECT

public:
    int valueCalls = 0;
    int laterCalls = 0;
    int bytesCalls = 0;

    // Returns the number of the call, so the delivered value shows which call made it: 1 at first,
    // then 2.
    QVariant value()
    {
        ++valueCalls;
        return QVariant(valueCalls);
    }
    Cont<QVariant> later()
    {
        ++laterCalls;
        // Copied before the timer is queued, because a second call may raise laterCalls before the
        // first value is delivered. Two quick runs thus give 10 and 20, not 20 twice.
        const int calls = laterCalls;
        return Cont<QVariant>(this, [calls](Cont<QVariant>::Callback callback) {
            QTimer::singleShot(0, [calls, callback] { callback(QVariant(calls * 10)); });
        });
    }
    QByteArray bytes()
    {
        ++bytesCalls;
        return QByteArray::number(bytesCalls);
    }

    // QObject::receivers is protected, so a test can ask for the number of connections only
    // through a member like this one.
    int pingReceivers() const { return receivers(SIGNAL(ping())); }

signals:
    void ping();
};

// wrap works on plain objects as well.
class CContcombPlain
{
public:
    // This class is no QObject, so nothing can track its lifetime; the object must outlive each
    // run of a continuation made from it.
    int calls = 0;
    QVariant value()
    {
        ++calls;
        return QVariant(QStringLiteral("plain"));
    }
};

class TestContCombinators : public QObject
{
    Q_OBJECT

private slots:
    void pureRunTwiceDeliversTwice()
    {
        int steps = 0;
        QList<int> seen;
        // The step belongs to the run, not to the build: each run calls it anew and makes 5 from
        // 4, so two runs count two steps.
        const Cont<int> chain = pure(4) >>= [&steps](int x) {
            ++steps;
            return pure(x + 1);
        };
        chain.runCont1([&seen](int x) { seen << x; });
        chain.runCont1([&seen](int x) { seen << x; });
        QCOMPARE(seen, (QList<int> {5, 5}));
        QCOMPARE(steps, 2);
        // The Monad's own pure and the template form are the same thing.
        QList<int> more;
        Monad<Cont, int>::pure(6).runCont1([&more](int x) { more << x; });
        pure<Cont, int>(7).runCont1([&more](int x) { more << x; });
        QCOMPARE(more, (QList<int> {6, 7}));
    }

    // The guard is checked when a value arrives, not when the run starts.
    void contextGoneBeforeTheRun()
    {
        QObject *context = new QObject;
        int bodyRuns = 0;
        const Cont<int> guarded(context, [&bodyRuns](Cont<int>::Callback callback) {
            ++bodyRuns;
            callback(1);
            callback(2);
        });
        // The context goes between build and run. The body still runs once, but each of its two
        // values meets the missing guard: no delivery and two warnings.
        delete context;
        CLogCapture log;
        int delivered = 0;
        guarded.runCont1([&delivered](int) { ++delivered; });
        QCOMPARE(bodyRuns, 1);
        QCOMPARE(delivered, 0);
        QCOMPARE(log.texts().filter(kContcombGuardWarning).size(), 2);
    }

    void nullContextNeverStops()
    {
        QObject *unrelated = new QObject;
        int delivered = 0;
        const Cont<int> unguarded(nullptr, [](Cont<int>::Callback callback) {
            QTimer::singleShot(0, [callback] { callback(3); });
        });
        CLogCapture log;
        unguarded.runCont1([&delivered](int) { ++delivered; });
        // Deleted while the value is on its way, to show that only an object given as guard can
        // stop a chain.
        delete unrelated;
        QTRY_COMPARE(delivered, 1);
        QVERIFY(log.texts().filter(kContcombGuardWarning).isEmpty());
    }

    void defaultContDeliversTheDefaultValue()
    {
        int calls = 0;
        // Starts with a valid value so that an invalid QVariant afterwards can only come from the
        // delivery; the -1 further down does the same for int.
        QVariant seen(QStringLiteral("not yet"));
        Cont<QVariant>().runCont1([&](QVariant v) {
            ++calls;
            seen = v;
        });
        QCOMPARE(calls, 1);
        QVERIFY(!seen.isValid());
        int number = -1;
        Cont<int>().runCont1([&number](int x) { number = x; });
        QCOMPARE(number, 0);
    }

    void thenWaitsForEachDelivery()
    {
        int gCalls = 0;
        int delivered = 0;
        // Delivers twice, from timers.
        const Cont<int> twice(nullptr, [](Cont<int>::Callback callback) {
            QTimer::singleShot(0, [callback] { callback(1); });
            QTimer::singleShot(0, [callback] { callback(2); });
        });
        // The step behind >> runs once for each delivery, not once for each run: two values from
        // twice call it twice and deliver "g" twice.
        const Cont<QString> chain = twice >> [&gCalls] {
            ++gCalls;
            return pure(QStringLiteral("g"));
        };
        chain.runCont1([&delivered](QString) { ++delivered; });
        QCOMPARE(gCalls, 0);
        // Waiting for the second delivery also makes sure that both timers have fired before the
        // counters go out of scope.
        QTRY_COMPARE(delivered, 2);
        QCOMPARE(gCalls, 2);
    }

    void sequenceOfNothingDeliversAtOnce()
    {
        bool delivered = false;
        // The start value of delivered is false, so the check fails if the callback is not called
        // at all as well as if the list has entries.
        sequence(QList<Cont<int>>()).runCont1([&delivered](QList<int> values) {
            delivered = values.isEmpty();
        });
        QVERIFY(delivered);
    }

    void sequenceStartsTheLastFirstAndKeepsListOrder()
    {
        QList<int> started;
        const QList<Cont<int>> list {
            contcombLater(1, &started), contcombLater(2, &started), contcombLater(3, &started)};
        // Only puts the elements together; their bodies wait for runCont1.
        const Cont<QList<int>> all = sequence(list);
        QVERIFY(started.isEmpty());
        QList<int> result;
        bool delivered = false;
        all.runCont1([&](QList<int> values) {
            result = values;
            delivered = true;
        });
        // One element at a time: only the third has started.
        QCOMPARE(started, QList<int> {3});
        QTRY_VERIFY(delivered);
        // Each delivery starts the element before it: 3, then 2, then 1, while the values keep
        // their places in the list. Elements with side effects therefore take effect from the
        // back, which matters if one relies on another.
        QCOMPARE(started, (QList<int> {3, 2, 1}));
        QCOMPARE(result, (QList<int> {1, 2, 3}));
    }

    void sequenceHeldByAnElementThatNeverDelivers()
    {
        QList<int> started;
        bool delivered = false;
        sequence(QList<Cont<int>> {
                     contcombLater(1, &started), contcombNever(2, &started), contcombLater(3, &started)})
            .runCont1([&delivered](QList<int>) { delivered = true; });
        // Needs the event loop, because 2 starts only when the timer of 3 has delivered. After
        // that the chain stands still: 1 is not started and no partial list comes out.
        QTRY_COMPARE(started, (QList<int> {3, 2}));
        QVERIFY(!delivered);
    }

    void mapMOfNothingCallsNothing()
    {
        int calls = 0;
        bool delivered = false;
        // The types are spelled out as container, input and result; with an empty list the
        // function is not called, yet an empty result is still delivered.
        mapM<Cont, QList, QString, int>(
            [&calls](QString) {
                ++calls;
                return pure(1);
            },
            QList<QString>())
            .runCont1([&delivered](QList<int> values) { delivered = values.isEmpty(); });
        QCOMPARE(calls, 0);
        QVERIFY(delivered);
    }

    // fmap is eager: every lookup is made when mapM is called, none runs yet.
    void mapMCallsTheFunctionForEveryInputFirst()
    {
        // Two records of different moments: called is filled when the function makes a
        // continuation, started when that continuation's body runs.
        QList<int> called;
        QList<int> started;
        const Cont<QList<int>> all = mapM<Cont, QList, int, int>(
            [&called, &started](int x) {
                called << x;
                return contcombLater(x * 10, &started);
            },
            QList<int> {1, 2, 3});
        QCOMPARE(called, (QList<int> {1, 2, 3}));
        QVERIFY(started.isEmpty());
        QList<int> result;
        bool delivered = false;
        all.runCont1([&](QList<int> values) {
            result = values;
            delivered = true;
        });
        QTRY_VERIFY(delivered);
        QCOMPARE(result, (QList<int> {10, 20, 30}));
        // The runs go backwards, 30, 20, 10, although the function was called forwards and the
        // result is in input order.
        QCOMPARE(started, (QList<int> {30, 20, 10}));
        // Running the chain does not call the function again; the continuations made at the start
        // are used.
        QCOMPARE(called.size(), 3);
    }

    void fmapKeepsOrderAndLength()
    {
        // On a plain list fmap gives one output for each input. The repeated 3 shows that
        // duplicates are neither merged nor moved.
        const QList<QString> out = fmap<QList, int, QString>(
            [](int x) { return QString::number(x); }, QList<int> {3, 1, 3});
        QCOMPARE(out, (QList<QString> {"3", "1", "3"}));
    }

    // The forms the invitation and version functions use.
    void invitationAndVersionInstances()
    {
        const QList<QVariantMap> invitees {{{QStringLiteral("email"), QStringLiteral("a@example.org")}},
                                           {{QStringLiteral("email"), QStringLiteral("b@example.org")}}};
        // Makes one continuation per invitee without running any of them; the sequence call below
        // does that.
        const QList<Cont<CInviteMember>> lookups = fmap<QList, QVariantMap, Cont<CInviteMember>>(
            [](QVariantMap invitee) {
                CInviteMember member;
                member.memberEMail = invitee.value(QStringLiteral("email")).toString();
                // The member is captured by copy, here and in the timer, because the local one is
                // gone by the time the value is delivered.
                return Cont<CInviteMember>(nullptr, [member](Cont<CInviteMember>::Callback callback) {
                    QTimer::singleShot(0, [member, callback] { callback(member); });
                });
            },
            invitees);
        QStringList fromSequence;
        sequence(lookups).runCont1([&fromSequence](QList<CInviteMember> members) {
            for (const CInviteMember &member : members)
                fromSequence << member.memberEMail;
        });
        QStringList fromMapM;
        mapM<Cont, QList, QVariantMap, CInviteMember>(
            [](QVariantMap invitee) {
                CInviteMember member;
                member.memberEMail = invitee.value(QStringLiteral("email")).toString();
                return pure(member);
            },
            invitees)
            .runCont1([&fromMapM](QList<CInviteMember> members) {
                for (const CInviteMember &member : members)
                    fromMapM << member.memberEMail;
            });
        const QStringList expected {QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
        // Can be compared without waiting, since pure delivers at once; the sequence result comes
        // from timers and needs QTRY_COMPARE.
        QCOMPARE(fromMapM, expected);
        QTRY_COMPARE(fromSequence, expected);
        // Shows fmap without any continuation, from one plain type to another; a default
        // CDBVersion gives the ID 0.
        const QList<QVariant> versions = fmap<QList, CDBVersion, QVariant>(
            [](CDBVersion version) { return QVariant(version.getID()); }, QList<CDBVersion> {CDBVersion()});
        QCOMPARE(versions, QList<QVariant> {QVariant(0u)});
    }

    void wrapCallsTheMemberOncePerRun()
    {
        CContcombObject object;
        // Stores the object and the member for later; the counters below are still 0 after all
        // three are built. The member may return a plain value, as value and bytes do, or a
        // continuation, as later does.
        const Cont<QVariant> value = wrap<QVariant, CContcombObject>(&object, &CContcombObject::value);
        const Cont<QVariant> later = wrap<QVariant, CContcombObject>(&object, &CContcombObject::later);
        const Cont<QByteArray> bytes
            = wrap<QByteArray, CContcombObject>(&object, &CContcombObject::bytes);
        QCOMPARE(object.valueCalls, 0);
        QCOMPARE(object.laterCalls, 0);
        QCOMPARE(object.bytesCalls, 0);

        QVariantList values;
        value.runCont1([&values](QVariant v) { values << v; });
        // Nothing is cached: the second run calls the member again and gets 2.
        value.runCont1([&values](QVariant v) { values << v; });
        QCOMPARE(values, (QVariantList {1, 2}));
        QCOMPARE(object.valueCalls, 2);

        QVariantList laterValues;
        later.runCont1([&laterValues](QVariant v) { laterValues << v; });
        // The member is called during the run itself; only its value has to wait for the timer.
        QCOMPARE(object.laterCalls, 1);
        QVERIFY(laterValues.isEmpty());
        later.runCont1([&laterValues](QVariant v) { laterValues << v; });
        QTRY_COMPARE(laterValues.size(), 2);
        QCOMPARE(object.laterCalls, 2);

        QByteArray seen;
        bytes.runCont1([&seen](QByteArray b) { seen = b; });
        QCOMPARE(seen, QByteArray("1"));

        CContcombPlain plain;
        const Cont<QVariant> plainValue = wrap<QVariant, CContcombPlain>(&plain, &CContcombPlain::value);
        QCOMPARE(plain.calls, 0);
        // No callback is given here, and evalCont still calls the member once per run.
        plainValue.evalCont();
        plainValue.evalCont();
        QCOMPARE(plain.calls, 2);
    }

    void evalWithEventLoopOfAReadyValue()
    {
        // A zero timer queued first fires only once an event loop runs.
        bool loopRan = false;
        QTimer::singleShot(0, [&loopRan] { loopRan = true; });
        // A value that is already there is returned without entering an event loop, so the timer
        // queued above has not fired yet.
        QCOMPARE(evalWithEventLoop(pure(QVariant(5))), QVariant(5));
        QVERIFY(!loopRan);
        // Lets the timer fire before the test ends, as it writes to loopRan by reference.
        QTRY_VERIFY(loopRan);
    }

    void evalWithEventLoopOfALaterValue()
    {
        bool loopRan = false;
        QTimer::singleShot(0, [&loopRan] { loopRan = true; });
        // Here the value needs the event loop, and the timer queued first gets its turn as well.
        QCOMPARE(evalWithEventLoop(contcombLater(8, nullptr)), 8);
        QVERIFY(loopRan);
    }

    void boundedEvalWithEventLoop()
    {
        // With a bound the result is a COptional. This continuation never delivers, so the bound
        // of 20 runs out and the result is empty, where the form without a bound would wait for
        // good.
        const COptional<int> none = evalWithEventLoop(contcombNever(1, nullptr), 20);
        QVERIFY(!none);
        // The bound is an upper limit, not a delay: the call returns as soon as the 9 arrives.
        const COptional<int> later = evalWithEventLoop(contcombLater(9, nullptr), 60 * 1000);
        QVERIFY(later);
        QCOMPARE(*later, 9);
        // Even a bound of 0 does not lose a value that is delivered at once.
        const COptional<bool> atOnce = evalWithEventLoop(pure(true), 0);
        QVERIFY(atOnce);
        QVERIFY(*atOnce);
    }

    void signalWaitCatchesAnEmissionOfStart()
    {
        CContcombObject sender;
        int delivered = 0;
        // The third argument starts the work that leads to the signal. It runs after the receiver
        // is connected, so a signal sent from inside it still counts; with the connection made
        // afterwards, this wait would hang.
        const Cont<Unit> wait = waitForQObjectSignal0c(
            &sender, &CContcombObject::ping, [&sender] { emit sender.ping(); }, nullptr);
        wait.runCont1([&delivered](Unit) { ++delivered; });
        QCOMPARE(delivered, 1);
        // Its receiver went before the continuation ran: nobody listens now.
        emit sender.ping();
        QCOMPARE(delivered, 1);
        // Checks the connection itself and not only the counter: a receiver left behind would show
        // up here even if it ignored the signal.
        QCOMPARE(sender.pingReceivers(), 0);
    }

    void signalWaitReceiverHasTheGivenParent()
    {
        CContcombObject sender;
        QObject parent;
        int delivered = 0;
        waitForQObjectSignal0c(&sender, &CContcombObject::ping, [] {}, &parent)
            .runCont1([&delivered](Unit) { ++delivered; });
        const QList<QObject *> receivers = contcombReceivers(&parent);
        QCOMPARE(receivers.size(), 1);
        // Set up before the signal is sent, because the receiver does not survive it and the
        // pointer in the list is then no longer valid.
        QSignalSpy gone(receivers.first(), &QObject::destroyed);
        QCOMPARE(delivered, 0);
        emit sender.ping();
        QCOMPARE(delivered, 1);
        // No event loop has run since the signal, so the receiver was deleted directly and not by
        // a queued deletion.
        QCOMPARE(gone.count(), 1);
        emit sender.ping();
        QCOMPARE(delivered, 1);
    }

    void deadlineDeletesTheReceiversAndRunsTheFallback()
    {
        CContcombObject sender;
        QObject guard;
        QPointer<QObject> holder;
        std::unique_ptr<QSignalSpy> receiverGone;
        QVariantList delivered;
        int fallbacks = 0;
        // Takes the guard, the deadline, a function that builds the wait below a given parent, and
        // a function for the fallback. The wait has to put its receivers below that parent, or the
        // deadline could not clean them up.
        const Cont<QVariant> wait = waitWithDeadline<QVariant>(
            &guard, 50,
            [&](QObject *parent) {
                // Kept in a QPointer, which turns null by itself once the holder is deleted.
                holder = parent;
                return waitForQObjectSignal0c(&sender, &CContcombObject::ping, [] {}, parent)
                    >> [] { return pure(QVariant(QStringLiteral("signal"))); };
            },
            [&fallbacks] {
                ++fallbacks;
                return pure(QVariant(QStringLiteral("fallback")));
            });
        wait.runCont1([&delivered](QVariant v) { delivered << v; });
        QVERIFY(holder);
        // The holder is a child of the guard, so deleting the guard ends the wait too.
        QCOMPARE(holder->parent(), &guard);
        const QList<QObject *> receivers = contcombReceivers(holder);
        QCOMPARE(receivers.size(), 1);
        // The spies must exist before the event loop runs, because the deadline deletes both the
        // receiver and the holder.
        receiverGone.reset(new QSignalSpy(receivers.first(), &QObject::destroyed));
        QSignalSpy holderGone(holder.data(), &QObject::destroyed);
        // Nothing sends the signal, so only the deadline of 50 can end the wait. The whole list is
        // compared, so a second delivery would fail here too.
        QTRY_COMPARE(delivered, QVariantList {QStringLiteral("fallback")});
        QCOMPARE(receiverGone->count(), 1);
        QCOMPARE(holderGone.count(), 1);
        QCOMPARE(fallbacks, 1);
        // A late signal reaches no one.
        QCOMPARE(sender.pingReceivers(), 0);
        emit sender.ping();
        QCOMPARE(delivered.size(), 1);
    }

    void guardDestroyedDeletesTheReceivers()
    {
        CContcombObject sender;
        QObject *guard = new QObject;
        QPointer<QObject> holder;
        int delivered = 0;
        int fallbacks = 0;
        waitWithDeadline<Unit>(
            guard, 20,
            [&](QObject *parent) {
                holder = parent;
                return waitForQObjectSignal0c(&sender, &CContcombObject::ping, [] {}, parent);
            },
            [&fallbacks] {
                ++fallbacks;
                return pure(Unit());
            })
            .runCont1([&delivered](Unit) { ++delivered; });
        QVERIFY(holder);
        const QList<QObject *> receivers = contcombReceivers(holder);
        QCOMPARE(receivers.size(), 1);
        QSignalSpy receiverGone(receivers.first(), &QObject::destroyed);
        // Ownership does the work: the guard deletes its child, the holder, which deletes the
        // receiver. All of it happens inside this delete, so the next checks need no event loop.
        delete guard;
        QCOMPARE(receiverGone.count(), 1);
        QVERIFY(!holder);
        emit sender.ping();
        // The deadline would have passed by now; it went with the holder.
        QTest::qWait(100);
        // With the guard gone the wait ends without any result: neither the value nor the fallback
        // is delivered.
        QCOMPARE(delivered, 0);
        QCOMPARE(fallbacks, 0);
    }

    void signalBeforeTheDeadlineDeliversIt()
    {
        CContcombObject sender;
        QObject guard;
        QPointer<QObject> holder;
        QVariantList delivered;
        int fallbacks = 0;
        waitWithDeadline<QVariant>(
            &guard, 60 * 1000,
            [&](QObject *parent) {
                holder = parent;
                return waitForQObjectSignal0c(&sender, &CContcombObject::ping, [] {}, parent)
                    >> [] { return pure(QVariant(1)); };
            },
            [&fallbacks] {
                ++fallbacks;
                return pure(QVariant(0));
            })
            .runCont1([&delivered](QVariant v) { delivered << v; });
        QVERIFY(holder);
        QSignalSpy holderGone(holder.data(), &QObject::destroyed);
        // Sent from the event loop, after the run has returned, so the wait is already in place
        // and not caught in its start as in the earlier test.
        QTimer::singleShot(0, &sender, [&sender] { emit sender.ping(); });
        QTRY_COMPARE(delivered, QVariantList {1});
        // Waited for separately, so the holder may go later than the value is delivered.
        QTRY_COMPARE(holderGone.count(), 1);
        QCOMPARE(fallbacks, 0);
    }

    void waitAlreadyOverStartsNoDeadline()
    {
        QObject guard;
        int delivered = 0;
        int fallbacks = 0;
        waitWithDeadline<int>(
            &guard, 0, [](QObject *) { return pure(2); },
            [&fallbacks] {
                ++fallbacks;
                return pure(0);
            })
            .runCont1([&delivered](int x) { delivered += x; });
        QCOMPARE(delivered, 2);
        // Gives a deadline timer that was started by mistake time to fire; it would raise
        // fallbacks.
        QTest::qWait(20);
        QCOMPARE(fallbacks, 0);
        QCOMPARE(delivered, 2);
    }

    // Work started for a request runs from the event loop, never inside the
    // run that starts it; a guard gone before the start skips the work, one
    // gone while the work runs drops its value.
    void workStartedFromTheEventLoop_data()
    {
        QTest::addColumn<int>("guardGoes"); // 0 never, 1 before the start, 2 during the work
        QTest::addColumn<int>("ran");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<QList<int>>("delivered");
        QTest::addColumn<QList<int>>("dropped");
        // The columns are guardGoes, ran, skipped, delivered and dropped. Of ran and skipped
        // exactly one is 1 in each row, and the 7 ends up in delivered, in dropped, or nowhere if
        // the work did not run.
        QTest::newRow("guard lives") << 0 << 1 << 0 << QList<int> {7} << QList<int>();
        QTest::newRow("guard gone before the start") << 1 << 0 << 1 << QList<int>() << QList<int>();
        QTest::newRow("guard gone during the work") << 2 << 1 << 0 << QList<int>() << QList<int> {7};
    }
    void workStartedFromTheEventLoop()
    {
        QFETCH(int, guardGoes);
        QObject *guard = new QObject;
        // Remembers whether the guard still exists, since two of the three rows delete it on the
        // way.
        const QPointer<QObject> alive(guard);
        int ran = 0;
        int skipped = 0;
        QList<int> delivered;
        QList<int> dropped;
        // Takes the guard, the work, a function called if the work is skipped, and one that
        // receives a value nobody can take any more. The last gives the caller a chance to release
        // what the work made.
        startFromEventLoop<int>(
            guard,
            [&] {
                ++ran;
                // Removes the guard in the middle of the work. The work still finishes and returns
                // 7, which then goes to the dropped list and not to the callback.
                if (guardGoes == 2)
                    delete guard;
                return 7;
            },
            [&skipped] { ++skipped; }, [&dropped](const int &value) { dropped << value; })
            .runCont1([&delivered](int value) { delivered << value; });
        // Right after the run nothing has happened yet, which leaves room to delete the guard
        // before the start.
        QCOMPARE(ran, 0);
        if (guardGoes == 1)
            delete guard;
        // Becomes 1 in each row, whether the work ran or was skipped, so one condition serves all
        // three.
        QTRY_COMPARE(ran + skipped, 1);
        QTEST(ran, "ran");
        QTEST(skipped, "skipped");
        QTEST(delivered, "delivered");
        QTEST(dropped, "dropped");
        // True only in the row where the guard lives; without the check the other rows would
        // delete it twice.
        if (alive)
            delete guard;
    }
};

// The .moc include below holds the meta-object code for both Q_OBJECT classes of this test,
// CContcombObject with its ping signal and the test class itself.
KM_TEST_MAIN(TestContCombinators)
#include "tst_contcombinators.moc"
