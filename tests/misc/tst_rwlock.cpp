/*
 * Tests a re-entrant read/write lock with its scope locker, a transaction guard, an optional value
 * and a stopwatch. The lock cases run lock calls on helper threads and tell a blocked thread from
 * one that got through by an atomic flag, set once its call has returned. The guard cases drive a
 * fake object that records the calls it receives, so the expected list also shows what the guard's
 * destructor did. Locks, guards and fakes are local to a test, so none of their state reaches the
 * next one.
 */
#include <atomic>
#include <type_traits>

#include <QDateTime>
#include <QThread>
#include <QtTest>

#include "misc/ReadWriteLock.h"
#include "misc/Optional.h"
#include "misc/Stopwatch.h"
#include "misc/TransactionGuard.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Long enough for a thread that is not blocked to get through its lock call;
// a blocked one is then still waiting.
const unsigned long kStillBlockedMs = 150;
// A hang guard: a thread that should get through gets through long before.
const unsigned long kDeadlineMs = 60000;

// Runs one lock call on a thread of its own and notes when it got through.
class CLockThread : public QThread
{
public:
    enum Mode { Read, Write };

    // Keeps a reference, so the lock must outlive the thread. The tests declare the lock first,
    // and locals are destroyed in reverse order.
    CLockThread(const CReadWriteLock &lock, Mode mode)
        : m_Lock(lock)
        , m_Mode(mode)
    {
    }
    // Lets run() finish and joins it, because a QThread must not be destroyed while it runs. A
    // thread still inside its lock call must first get the lock, so wait() returns only after the
    // conflicting holders have let go.
    ~CLockThread() override
    {
        release();
        wait();
    }

    // Polls every 2 ms until the flag is set or the deadline passes. It returns the flag, not the
    // state of the deadline, so a lock gained at the last moment still counts.
    bool waitUntilLocked(unsigned long ms = kDeadlineMs)
    {
        QDeadlineTimer deadline(ms);
        while (!m_Locked && !deadline.hasExpired())
            QThread::msleep(2);
        return m_Locked;
    }
    // Sleeps the full 150 ms before it looks, which gives a wrongly admitted thread time to set
    // the flag. The tests follow up with waitUntilLocked() after the holders let go, to show that
    // the thread was waiting and can go on.
    bool staysBlocked()
    {
        QThread::msleep(kStillBlockedMs);
        return !m_Locked;
    }
    // Returns at once; run() notices the flag at its next poll and unlocks then. A test that needs
    // the hold to be gone calls wait() afterwards.
    void release() { m_Release = true; }
    bool isLocked() const { return m_Locked; }

protected:
    // Locks and unlocks on the same thread, since the lock tells its holders apart by thread.
    void run() override
    {
        if (m_Mode == Read)
            m_Lock.lockForRead();
        else
            m_Lock.lockForWrite();
        // Set only after the lock call has returned, and not cleared on unlock, so it means "got
        // through at some time" and not "holds the lock now".
        m_Locked = true;
        while (!m_Release)
            QThread::msleep(2);
        m_Lock.unlock();
    }

private:
    const CReadWriteLock &m_Lock;
    const Mode m_Mode;
    // Both flags are written on one thread and polled on another with no common lock, so they have
    // to be atomic.
    std::atomic<bool> m_Locked {false};
    std::atomic<bool> m_Release {false};
};

// Records the calls a guard makes and answers them as configured.
class CFakeTransactional : public CTransactional
{
public:
    // The three results are read at the moment of the call, so a test sets them before it drives
    // the guard.
    bool beginResult = true;
    bool commitResult = true;
    bool rollbackResult = true;
    // True from a successful begin until a successful commit or rollback. A failed commit or
    // rollback leaves it true, as the transaction is then still open.
    bool running = false;
    // Holds failed calls too, since each method notes itself before it answers.
    QStringList calls;

    bool beginTransaction() override
    {
        calls << "begin";
        running = beginResult;
        return beginResult;
    }
    bool commitTransaction() override
    {
        calls << "commit";
        if (commitResult)
            running = false;
        return commitResult;
    }
    bool rollbackTransaction() override
    {
        calls << "rollback";
        if (rollbackResult)
            running = false;
        return rollbackResult;
    }
    bool isTransactionRunning() const override { return running; }
};

// Fallback that is chosen when the specialization below drops out because the comparison does not
// compile for T.
template<typename T, typename = void>
struct IsEqualityComparable : std::false_type
{
};
// A valid comparison makes std::void_t yield void, which matches the defaulted second parameter
// and selects this version. A missing or deleted operator only removes it from the choice, without
// a compile error.
template<typename T>
struct IsEqualityComparable<T,
    std::void_t<decltype(std::declval<const T &>() == std::declval<const T &>())>> : std::true_type
{
};
// Separate from the == check, because a class can forbid one operator and still allow the other.
template<typename T, typename = void>
struct IsInequalityComparable : std::false_type
{
};
template<typename T>
struct IsInequalityComparable<T,
    std::void_t<decltype(std::declval<const T &>() != std::declval<const T &>())>> : std::true_type
{
};

} // namespace

// QtTest runs the private slots as test cases. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once for each row.
class TestReadWriteLock : public QObject
{
    Q_OBJECT

private slots:
    // While a thread holds the lock for writing, its read holds count in the same depth: write,
    // read, write gives 3. Two unlocks bring it to 1, and only the third lets the waiting reader
    // in.
    void writerNestsInAnyOrder()
    {
        CReadWriteLock lock;
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(nullptr));
        QCOMPARE(lock.getDepth(), 0);

        lock.lockForWrite();
        lock.lockForRead();
        lock.lockForWrite();
        QCOMPARE(lock.getWriter(), QThread::currentThread());
        QCOMPARE(lock.getDepth(), 3);

        CLockThread reader(lock, CLockThread::Read);
        reader.start();
        lock.unlock();
        lock.unlock();
        QCOMPARE(lock.getDepth(), 1);
        QVERIFY(reader.staysBlocked());

        lock.unlock();
        QVERIFY(reader.waitUntilLocked());
        // The other thread holds the lock for reading here, yet writer and depth are empty: both
        // describe write ownership only.
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(nullptr));
        QCOMPARE(lock.getDepth(), 0);
    }

    void readerWaitsForWriter()
    {
        CReadWriteLock lock;
        CLockThread writer(lock, CLockThread::Write);
        writer.start();
        QVERIFY(writer.waitUntilLocked());
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(&writer));

        CLockThread reader(lock, CLockThread::Read);
        reader.start();
        QVERIFY(reader.staysBlocked());

        writer.release();
        QVERIFY(reader.waitUntilLocked());
    }

    // The writer has to outwait both readers: it is still blocked after the first one has left and
    // gets in after the second.
    void readersShareAndWriterWaitsForAll()
    {
        CReadWriteLock lock;
        CLockThread first(lock, CLockThread::Read);
        CLockThread second(lock, CLockThread::Read);
        first.start();
        second.start();
        QVERIFY(first.waitUntilLocked());
        QVERIFY(second.waitUntilLocked());

        CLockThread writer(lock, CLockThread::Write);
        writer.start();
        QVERIFY(writer.staysBlocked());

        first.release();
        // Waits for the thread to end, so that its unlock has surely happened before the writer is
        // checked again.
        QVERIFY(first.wait(kDeadlineMs));
        QVERIFY(writer.staysBlocked());

        second.release();
        QVERIFY(writer.waitUntilLocked());
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(&writer));
    }

    // A read hold can be taken again by the same thread, and each needs its own unlock. This
    // thread holds two; after one unlock and the end of the other reader, one hold is left and
    // still keeps the writer out.
    void readerReentersWhileAnotherReads()
    {
        CReadWriteLock lock;
        lock.lockForRead();
        lock.lockForRead();
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(nullptr));
        QCOMPARE(lock.getDepth(), 0);

        CLockThread reader(lock, CLockThread::Read);
        reader.start();
        QVERIFY(reader.waitUntilLocked());

        CLockThread writer(lock, CLockThread::Write);
        writer.start();
        lock.unlock();
        reader.release();
        QVERIFY(reader.wait(kDeadlineMs));
        QVERIFY(writer.staysBlocked());
        lock.unlock();
        QVERIFY(writer.waitUntilLocked());
    }

    // The locker owns at most one hold on the lock, however often unlock() or relock() is called,
    // and its destructor gives back that hold if it has one.
    void writeLockerHoldsAndReleases()
    {
        CReadWriteLock lock;
        {
            CWriteLocker locker(&lock);
            QCOMPARE(locker.readWriteLock(), &lock);
            QCOMPARE(lock.getWriter(), QThread::currentThread());
            QCOMPARE(lock.getDepth(), 1);
            {
                CWriteLocker nested(&lock);
                QCOMPARE(lock.getDepth(), 2);
            }
            QCOMPARE(lock.getDepth(), 1);

            locker.unlock();
            QCOMPARE(lock.getWriter(), static_cast<QThread *>(nullptr));
            // A second unlock() must do nothing; it would otherwise release a hold this locker no
            // longer has.
            locker.unlock();
            QCOMPARE(lock.getDepth(), 0);

            locker.relock();
            // Repeating relock() adds no hold: the depth stays 1, so the single release at the end
            // of the scope is enough to free the lock.
            locker.relock();
            QCOMPARE(lock.getDepth(), 1);
        }
        QCOMPARE(lock.getWriter(), static_cast<QThread *>(nullptr));
        QCOMPARE(lock.getDepth(), 0);

        // Getters alone could report a free lock that is still held inside, so another thread
        // takes it for writing as proof.
        CLockThread writer(lock, CLockThread::Write);
        writer.start();
        QVERIFY(writer.waitUntilLocked());
    }

    void writeLockerBlocksOtherThreads()
    {
        CReadWriteLock lock;
        CLockThread reader(lock, CLockThread::Read);
        {
            CWriteLocker locker(&lock);
            reader.start();
            QVERIFY(reader.staysBlocked());
        }
        QVERIFY(reader.waitUntilLocked());
    }

    // Writers on two threads and a reader on a third touch a plain counter
    // only under the lock: every write lands, and the reader never sees a
    // count the writers did not leave between two holds. In a thread-sanitizer
    // build this also checks that the lock calls made inside the foundation
    // library are told to the sanitizer: unseen, each access is reported.
    void guardedCounterAcrossThreads()
    {
        CReadWriteLock lock;
        int counter = 0;
        bool readerSawOdd = false;
        // A const int with a constant initializer can be read in the lambdas without being
        // captured.
        const int rounds = 2000;
        auto writer = [&lock, &counter] {
            for (int i = 0; i < rounds; ++i) {
                CWriteLocker locker(&lock);
                ++counter;
                // A nested hold of the writer, as the Space locks take it.
                lock.lockForRead();
                // The count is odd between the two increments. The outer hold covers both, so a
                // reader can see only even values.
                ++counter;
                // Ends the nested hold only; the locker keeps the lock until the end of the loop
                // body.
                lock.unlock();
            }
        };
        auto reader = [&lock, &counter, &readerSawOdd] {
            for (int i = 0; i < rounds; ++i) {
                lock.lockForRead();
                if (counter % 2 != 0)
                    readerSawOdd = true;
                lock.unlock();
            }
        };
        QScopedPointer<QThread> first(QThread::create(writer));
        QScopedPointer<QThread> second(QThread::create(writer));
        QScopedPointer<QThread> third(QThread::create(reader));
        first->start();
        second->start();
        third->start();
        QVERIFY(first->wait(kDeadlineMs));
        QVERIFY(second->wait(kDeadlineMs));
        QVERIFY(third->wait(kDeadlineMs));
        // Two writers with 2000 rounds of two increments each make 8000; a lost update would leave
        // less. The threads have ended by now, so both variables can be read without the lock.
        QCOMPARE(counter, 4 * rounds);
        QVERIFY(!readerSawOdd);
    }

    // With a null lock the locker can still be used: its calls do nothing and readWriteLock()
    // returns null.
    void writeLockerWithoutLock()
    {
        CWriteLocker locker(nullptr);
        locker.relock();
        locker.unlock();
        QCOMPARE(locker.readWriteLock(), static_cast<const CReadWriteLock *>(nullptr));
    }

    // Each row lists the operations, one result digit for each of them, the calls that reach the
    // object and the number of logged asserts.
    void transactionGuardStates_data()
    {
        QTest::addColumn<bool>("beginOk");
        QTest::addColumn<bool>("commitOk");
        QTest::addColumn<bool>("rollbackOk");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QString>("results");
        // Calls on the object, those of the destructor included.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("asserts");

        const QStringList none;
        QTest::newRow("commit") << true << true << true << QStringList {"begin", "commit"} << "11"
                                << QStringList {"begin", "commit"} << 0;
        QTest::newRow("open guard rolled back at end")
            << true << true << true << QStringList {"begin"} << "1"
            << QStringList {"begin", "rollback"} << 0;
        // The repeated begin reports success, but the object sees a single begin.
        QTest::newRow("second begin is a no-op")
            << true << true << true << QStringList {"begin", "begin"} << "11"
            << QStringList {"begin", "rollback"} << 0;
        // After a failed begin the guard does not count as started: the commit asserts and fails
        // without reaching the object, and the destructor has nothing to roll back.
        QTest::newRow("failed begin") << false << true << true << QStringList {"begin", "commit"}
                                      << "00" << QStringList {"begin"} << 1;
        QTest::newRow("commit without begin")
            << true << true << true << QStringList {"commit"} << "0" << none << 1;
        QTest::newRow("second commit")
            << true << true << true << QStringList {"begin", "commit", "commit"} << "110"
            << QStringList {"begin", "commit"} << 1;
        // The object is asked to commit and refuses, which is no misuse and so no assert. The
        // guard stays open and rolls back at its end.
        QTest::newRow("failed commit stays open")
            << true << false << true << QStringList {"begin", "commit"} << "10"
            << QStringList {"begin", "commit", "rollback"} << 0;
        QTest::newRow("rollback") << true << true << true << QStringList {"begin", "rollback"}
                                  << "11" << QStringList {"begin", "rollback"} << 0;
        // Unlike a commit, a rollback with nothing open just returns false, without an assert.
        QTest::newRow("rollback without begin")
            << true << true << true << QStringList {"rollback"} << "0" << none << 0;
        QTest::newRow("rollback after commit")
            << true << true << true << QStringList {"begin", "commit", "rollback"} << "110"
            << QStringList {"begin", "commit"} << 0;
        // A failed rollback does not complete the guard, so the destructor tries once more and the
        // call appears twice.
        QTest::newRow("failed rollback retried at end")
            << true << true << false << QStringList {"begin", "rollback"} << "10"
            << QStringList {"begin", "rollback", "rollback"} << 0;
        QTest::newRow("commitAndBegin leaves one open")
            << true << true << true << QStringList {"begin", "commitAndBegin"} << "11"
            << QStringList {"begin", "commit", "begin", "rollback"} << 0;
        QTest::newRow("rollbackAndBegin leaves one open")
            << true << true << true << QStringList {"begin", "rollbackAndBegin"} << "11"
            << QStringList {"begin", "rollback", "begin", "rollback"} << 0;
        // When the commit fails no new transaction is begun; the old one is still open and is
        // rolled back at the end.
        QTest::newRow("commitAndBegin with failed commit")
            << true << false << true << QStringList {"begin", "commitAndBegin"} << "10"
            << QStringList {"begin", "commit", "rollback"} << 0;
        QTest::newRow("commitAndBegin without begin")
            << true << true << true << QStringList {"commitAndBegin"} << "0" << none << 1;
        // A completed guard can be started again, and the new transaction is then its own to
        // close.
        QTest::newRow("begin again after commit")
            << true << true << true << QStringList {"begin", "commit", "begin"} << "111"
            << QStringList {"begin", "commit", "begin", "rollback"} << 0;
    }

    void transactionGuardStates()
    {
        QFETCH(bool, beginOk);
        QFETCH(bool, commitOk);
        QFETCH(bool, rollbackOk);
        QFETCH(QStringList, ops);
        QFETCH(QString, results);

        CLogCapture capture;
        CFakeTransactional object;
        object.beginResult = beginOk;
        object.commitResult = commitOk;
        object.rollbackResult = rollbackOk;
        QString got;
        {
            // The guard lives in an inner scope, so that its destructor has made its calls before
            // the lists are compared below.
            CTransactionGuard guard(&object);
            for (const QString &op : ops) {
                bool ok = false;
                if (op == "begin")
                    ok = guard.begin();
                else if (op == "commit")
                    ok = guard.commit();
                else if (op == "rollback")
                    ok = guard.rollback();
                else if (op == "commitAndBegin")
                    ok = guard.commitAndBegin();
                else if (op == "rollbackAndBegin")
                    ok = guard.rollbackAndBegin();
                else
                    QFAIL(qPrintable("unknown operation " + op));
                got += ok ? '1' : '0';
            }
        }
        QCOMPARE(got, results);
        QTEST(object.calls, "calls");
        const auto asserts = capture.withTag("[Assert]");
        QTEST(int(asserts.size()), "asserts");
        // Checks the asserted condition too, so that an unrelated assert cannot make up the
        // expected number.
        for (const auto &entry : asserts)
            QVERIFY2(
                entry.text.contains("\"(m_Started && !m_Completed)\""), qPrintable(entry.text));
    }

    // The guard passes on the object's answer, which changes with each successful call.
    void transactionGuardForwardsRunning()
    {
        CFakeTransactional object;
        CTransactionGuard guard(&object);
        QVERIFY(!guard.isTransactionRunning());
        QVERIFY(guard.begin());
        QVERIFY(guard.isTransactionRunning());
        QVERIFY(guard.commit());
        QVERIFY(!guard.isTransactionRunning());
    }

    // The missing object is reported once, on construction. After that each operation returns
    // false, and the guard's destructor also has to cope with the null.
    void transactionGuardWithoutObject()
    {
        CLogCapture capture;
        {
            CTransactionGuard guard(nullptr);
            QCOMPARE(capture.withTag("[Assert]").size(), 1);
            QVERIFY(capture.withTag("[Assert]").first().text.contains("\"m_Object\""));
            QVERIFY(!guard.begin());
            QVERIFY(!guard.rollback());
            QVERIFY(!guard.commit());
            QVERIFY(!guard.commitAndBegin());
            QVERIFY(!guard.rollbackAndBegin());
            QVERIFY(!guard.isTransactionRunning());
        }
    }

    // Presence is kept apart from the value, so false, 0, the epoch and a null byte array all
    // count as set.
    void optionalPresence()
    {
        COptional<QString> text;
        QVERIFY(!text);
        QVERIFY(!text.isSet());
        QCOMPARE(text.valueOr("fallback"), QStringLiteral("fallback"));
        text.reset("value");
        QVERIFY(text);
        QCOMPARE(*text, QStringLiteral("value"));
        QCOMPARE(text->size(), 5);
        QCOMPARE(text.valueOr("fallback"), QStringLiteral("value"));
        text.reset();
        QVERIFY(!text);

        // Present, though the value itself is false or zero.
        COptional<bool> flag;
        QVERIFY(!flag);
        flag.reset(false);
        QVERIFY(flag);
        QCOMPARE(*flag, false);

        const COptional<unsigned long long> big = 18446744073709551615ull;
        QVERIFY(big);
        QCOMPARE(*big, 18446744073709551615ull);
        COptional<long> zero(0L);
        QVERIFY(zero);

        COptional<QDateTime> when;
        QVERIFY(!when);
        when.reset(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        QVERIFY(when);
        QCOMPARE(when->toMSecsSinceEpoch(), qint64(0));

        // Copy-initializing a bool compiles only if the conversion is implicit.
        bool asBool = COptional<QByteArray>(QByteArray());
        QVERIFY(asBool);
    }

    // Reading an empty optional logs an assert and returns a default value, 0 for int, so the
    // caller goes on.
    void optionalEmptyReadReports()
    {
        CLogCapture capture;
        const COptional<int> empty;
        QCOMPARE(empty.get(), 0);
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
    }

    // The implicit conversion to bool would let == compile and compare mere presence: optionals
    // holding 3 and 5 would be equal. Both operators therefore have to be ruled out.
    void optionalsAreNotComparable()
    {
        static_assert(!IsEqualityComparable<COptional<int>>::value, "== must not compile");
        static_assert(!IsInequalityComparable<COptional<QString>>::value, "!= must not compile");
        QVERIFY(!IsEqualityComparable<COptional<int>>::value);
        QVERIFY(!IsInequalityComparable<COptional<QString>>::value);
        // Counter-check: the trait can also yield true, so the results above are not just its
        // fallback.
        QVERIFY(IsEqualityComparable<QString>::value);
    }

    // Passing the times in makes the sums exact. The pauses of 1000 between runs must not count: 5
    // + 12 + 7 gives 24, with 12 as the maximum.
    void stopwatchMeasuresFromStart()
    {
        CStopwatch watch;
        QCOMPARE(watch.getStartTime(), qint64(0));
        QCOMPARE(watch.getCount(), quint64(0));
        QCOMPARE(watch.getTotal(), quint64(0));
        QCOMPARE(watch.getMax(), quint64(0));

        const qint64 durations[] = {5, 12, 7};
        qint64 now = 1700000000000;
        for (qint64 duration : durations) {
            watch.start(now);
            now += duration;
            QCOMPARE(watch.stop(now), duration);
            now += 1000;
        }
        QCOMPARE(watch.getCount(), quint64(3));
        QCOMPARE(watch.getTotal(), quint64(24));
        QCOMPARE(watch.getMax(), quint64(12));

        // A stop does not restart: the next one measures from the same start.
        watch.start(100);
        // Each stop adds the whole time since the start, so 4 and 10 are both counted: the total
        // goes from 24 to 38 and the count from 3 to 5.
        QCOMPARE(watch.stop(104), qint64(4));
        QCOMPARE(watch.stop(110), qint64(10));
        QCOMPARE(watch.getStartTime(), qint64(100));
        QCOMPARE(watch.getCount(), quint64(5));
        QCOMPARE(watch.getTotal(), quint64(38));
    }

    // Without arguments the stopwatch reads the clock itself, so only bounds can be checked.
    void stopwatchUsesWallClock()
    {
        CStopwatch watch;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        watch.start();
        QVERIFY(watch.getStartTime() >= before);
        QVERIFY(watch.getStartTime() <= QDateTime::currentMSecsSinceEpoch());
        const qint64 elapsed = watch.stop();
        // Within the wall time measured around it.
        QVERIFY(elapsed >= 0 && elapsed <= QDateTime::currentMSecsSinceEpoch() - before);
        QCOMPARE(watch.getCount(), quint64(1));
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
KM_TEST_MAIN(TestReadWriteLock)
#include "tst_rwlock.moc"
