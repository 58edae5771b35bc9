/*
 * Tests the keys that name an item by Space, path and trashed flag, and the manager that grants
 * shared and exclusive locks on them to owners. Keys are checked for equality, hash, prefix match
 * and debug text. Lock behaviour is written as short text scripts: keyOf() turns a step's text
 * into a key, the manager answers the request, and describe() turns the final lock table back into
 * sorted text to compare. Further tests cover an empty owner, threads competing for one item, and
 * the process-wide instance.
 */
#include <atomic>

#include <QDebug>
#include <QThread>
#include <QtTest>

#include "misc/SpacePathLockManager.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A manager of its own for each test, apart from the process-wide one.
class CTestPathLocks : public CSpacePathLockManager
{
public:
    CTestPathLocks() = default;
    ~CTestPathLocks() = default;
};

// "<space>:<path>", a trailing "~" marks the trashed item; the Space defaults to 1.
CSpacePathKey keyOf(QString text)
{
    // The "~" comes off before the Space is split away, so "2:/a/b~" gives Space 2, path "/a/b"
    // and trashed.
    bool trashed = false;
    if (text.endsWith('~')) {
        trashed = true;
        text.chop(1);
    }
    unsigned int space = 1;
    const int colon = text.indexOf(':');
    // Without a colon indexOf() returns -1, so the text stays whole and Space 1 is kept.
    if (colon > 0) {
        space = text.left(colon).toUInt();
        text = text.mid(colon + 1);
    }
    return CSpacePathKey(space, CPath(text), trashed);
}

// One line per entry, "<space>:<path>[~] S|X <owners>", sorted.
QStringList describe(const CSpacePathLockManager::LockTable &table)
{
    QStringList lines;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        QStringList owners;
        for (const QByteArray &owner : it.value().second)
            owners << QString::fromLatin1(owner);
        // Sorted so that the text doesn't depend on the order in which the table holds its owners.
        owners.sort();
        // The first arg() fills %1 and the four-argument call fills %2 to %5 in one pass, so a
        // percent sign in a path isn't taken for a marker. A trashed item reads "1:/a/b~ X B".
        lines << QStringLiteral("%1:%2%3 %4 %5")
                     .arg(it.key().getSpaceID())
                     .arg(it.key().getPath().absolutePathAndName(false, false),
                         it.key().isTrashed() ? "~" : "",
                         it.value().first == CSpacePathLockManager::ExclusivePathLock ? "X" : "S",
                         owners.join(','));
    }
    // Expected tables have to be written in this order, by character code: "1:/A" comes before
    // "1:/a", "1:/a S" before "1:/a/b", and "1:/a/b~" before "1:/a~".
    lines.sort();
    return lines;
}

} // namespace

class TestPathLock : public QObject
{
    Q_OBJECT

private slots:
    void keyBasics()
    {
        const CSpacePathKey empty;
        QCOMPARE(empty.getSpaceID(), 0u);
        QVERIFY(empty.getPath().isEmpty());
        QVERIFY(!empty.isTrashed());

        // The folder's trailing slash must not double when the name is joined on: "/a/" and "b"
        // give "/a/b". The comparisons below change one part at a time, so Space, trashed flag and
        // letter case each count for equality.
        const CSpacePathKey joined(3, CPath("/a/"), CPath("b"), true);
        QCOMPARE(joined.getPath(), CPath("/a/b"));
        QCOMPARE(joined, CSpacePathKey(3, CPath("/a/b"), true));
        QVERIFY(joined != CSpacePathKey(3, CPath("/a/b"), false));
        QVERIFY(joined != CSpacePathKey(4, CPath("/a/b"), true));
        QVERIFY(joined != CSpacePathKey(3, CPath("/A/b"), true));

        const CSpacePathKey atRoot(3, CPath("/"), CPath("x"), false);
        QCOMPARE(atRoot.getPath(), CPath("/x"));
    }

    void keyHash()
    {
        const CSpacePathKey key(7, CPath("/a/b"), true);
        // Pins the exact formula. The Space is shifted to bit 17 and the flag sits on bit 18, so
        // the two overlap: 7 << 17 with bit 18 flipped equals 5 << 17. A trashed item in Space 7
        // therefore hashes like the live one in Space 5, and equality has to tell them apart.
        QCOMPARE(qHash(key), qHash(QStringLiteral("/a/b"), 0) ^ (7u << 17) ^ (1u << 18));
        QCOMPARE(qHash(CSpacePathKey(7, CPath("/a/b"), false)),
            qHash(QStringLiteral("/a/b"), 0) ^ (7u << 17));
        // Different spellings of one path must hash alike, or a lookup would miss an existing
        // entry.
        QCOMPARE(qHash(CSpacePathKey(7, CPath("/a//b/"), true)), qHash(key));
    }

    void keyStartsWith_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("result");
        QTest::newRow("itself") << "/a/b"
                                << "/a/b" << true;
        QTest::newRow("below") << "/a/b/c"
                               << "/a/b" << true;
        // The match is on text, not on whole path components, so "/ab" counts as starting with
        // "/a". Callers can't take a true result as proof that one item lies below the other.
        QTest::newRow("plain text prefix") << "/ab"
                                           << "/a" << true;
        // Unlike equality, the prefix match ignores letter case.
        QTest::newRow("case ignored") << "/A/B/c"
                                      << "/a/b" << true;
        QTest::newRow("above") << "/a"
                               << "/a/b" << false;
        QTest::newRow("sibling") << "/a/c"
                                 << "/a/b" << false;
        QTest::newRow("other Space") << "2:/a/b"
                                     << "/a" << false;
        // Both flags must agree: a trashed item doesn't match a live folder, while the next row,
        // with both trashed, does.
        QTest::newRow("trashed against live") << "/a/b~"
                                              << "/a" << false;
        QTest::newRow("both trashed") << "/a/b~"
                                      << "/a~" << true;
    }

    void keyStartsWith()
    {
        QFETCH(QString, key);
        QFETCH(QString, other);
        QTEST(keyOf(key).startsWith(keyOf(other)), "result");
    }

    void keyDebugText()
    {
        QString text;
        // The temporary QDebug is destroyed at the end of the statement, so its output is complete
        // in text before the comparison.
        QDebug(&text).nospace() << CSpacePathKey(7, CPath("/a/b"), true);
        QCOMPARE(text, QStringLiteral("CSpacePathKey(7 \"/a/b\" trashed)"));
        text.clear();
        // The stream's own spacing goes on after the key.
        QDebug(&text) << CSpacePathKey(2, CPath("/x"), false) << 5;
        // QDebug puts a space after each value, including the last, hence trimmed(). The word
        // "trashed" is missing here because the flag is off.
        QCOMPARE(text.trimmed(), QStringLiteral("CSpacePathKey(2 \"/x\") 5"));
    }

    void scenarios_data()
    {
        // A step is "<owner> <S|X> <key> <expected 1|0>" or "<owner> release".
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("table");

        // Even two exclusive requests from different owners succeed on the root, and the table
        // stays empty.
        QTest::newRow("Space root is granted and never entered")
            << QStringList {"A X / 1", "B X / 1", "A S / 1"} << QStringList {};
        // A request for an item also takes a shared lock on each folder above it, which stops
        // others from locking those folders exclusively.
        QTest::newRow("item exclusive, folders shared") << QStringList {
            "A X /a/b/c 1"} << QStringList {"1:/a S A", "1:/a/b S A", "1:/a/b/c X A"};
        QTest::newRow("two owners in one folder") << QStringList {
            "A X /a/b 1", "B X /a/c 1"} << QStringList {"1:/a S A,B", "1:/a/b X A", "1:/a/c X B"};
        QTest::newRow("folder with locked items below refuses exclusive")
            << QStringList {"A X /a/b 1", "B X /a/c 1", "B X /a 0"}
            << QStringList {"1:/a S A,B", "1:/a/b X A", "1:/a/c X B"};
        // A false result doesn't undo what was already taken: B is refused because A holds /a/b,
        // yet B's exclusive entry for /a/b/x remains. A caller has to release after a refusal too.
        QTest::newRow("refused below an exclusive item keeps partial lock")
            << QStringList {"A X /a/b 1", "B X /a/c 1", "B X /a 0", "B X /a/b/x 0"}
            << QStringList {"1:/a S A,B", "1:/a/b X A", "1:/a/b/x X B", "1:/a/c X B"};
        // B's leftover entry blocks C until B releases. C's second try gets /a/b/x but fails at
        // /a/b, and C never shows up on /a: locking goes from the item upwards and stops at the
        // first refusal.
        QTest::newRow("partial lock stays until released") << QStringList {"A X /a/b 1",
            "B X /a/b/x 0", "C S /a/b/x 0", "B release",
            "C S /a/b/x 0"} << QStringList {"1:/a S A", "1:/a/b X A", "1:/a/b/x S C"};
        // Here the refusal comes at /a, the topmost folder, so B keeps the item and the folder
        // /a/c below it.
        QTest::newRow("exclusive item blocks everything below")
            << QStringList {"A X /a 1", "B S /a/b 0", "B X /a/c/d 0"}
            << QStringList {"1:/a X A", "1:/a/b S B", "1:/a/c S B", "1:/a/c/d X B"};
        // A shared lock turns exclusive when the caller is its one owner; the next row shows that
        // a second owner prevents this and leaves the entry shared.
        QTest::newRow("sole shared owner upgrades")
            << QStringList {"A S /a 1", "A X /a 1"} << QStringList {"1:/a X A"};
        QTest::newRow("no upgrade with two owners")
            << QStringList {"A S /a 1", "B S /a 1", "A X /a 0"} << QStringList {"1:/a S A,B"};
        QTest::newRow("shared owned by another refuses exclusive")
            << QStringList {"A S /a 1", "B X /a 0"} << QStringList {"1:/a S A"};
        // The shared request is granted, but the stronger lock stays in place.
        QTest::newRow("exclusive never drops to shared")
            << QStringList {"A X /a 1", "A S /a 1"} << QStringList {"1:/a X A"};
        QTest::newRow("exclusive owned by another refuses shared")
            << QStringList {"A X /a 1", "B S /a 0"} << QStringList {"1:/a X A"};
        // Repeating a request succeeds and lists the owner once, so there is no count and a single
        // release ends it.
        QTest::newRow("same request twice")
            << QStringList {"A X /a/b 1", "A X /a/b 1"} << QStringList {"1:/a S A", "1:/a/b X A"};
        // The flag carries over to the folders as well: /a and /a~ are separate entries, each with
        // its own owner.
        QTest::newRow("trashed and live are different locks") << QStringList {"A X /a/b 1",
            "B X /a/b~ 1"} << QStringList {"1:/a S A", "1:/a/b X A", "1:/a/b~ X B", "1:/a~ S B"};
        QTest::newRow("path case makes different locks") << QStringList {"A X /a/b 1",
            "B X /A/B 1"} << QStringList {"1:/A S B", "1:/A/B X B", "1:/a S A", "1:/a/b X A"};
        QTest::newRow("different Spaces")
            << QStringList {"A X 1:/a 1", "B X 2:/a 1"} << QStringList {"1:/a X A", "2:/a X B"};
        // Releasing A takes it off the shared folder, where B remains, and drops /a/b, which had
        // no other owner.
        QTest::newRow("release keeps other owners' locks") << QStringList {
            "A X /a/b 1", "B X /a/c 1", "A release"} << QStringList {"1:/a S B", "1:/a/c X B"};
        QTest::newRow("release of an owner holding nothing")
            << QStringList {"A X /a/b 1", "C release"} << QStringList {"1:/a S A", "1:/a/b X A"};
        QTest::newRow("released item can be taken by another") << QStringList {"A X /a/b 1",
            "A release", "B X /a/b 1", "A X /a 0"} << QStringList {"1:/a S B", "1:/a/b X B"};
    }

    void scenarios()
    {
        QFETCH(QStringList, steps);
        // Has to exist before the first lock call, so that the check at the end covers assertions
        // from the whole script.
        CLogCapture capture;
        CTestPathLocks locks;
        for (const QString &step : steps) {
            const QStringList parts = step.split(' ');
            const QByteArray owner = parts.at(0).toLatin1();
            if (parts.at(1) == "release") {
                locks.releaseSpacePathLocks(owner);
                continue;
            }
            const auto type = parts.at(1) == "X" ? CSpacePathLockManager::ExclusivePathLock
                                                 : CSpacePathLockManager::SharedPathLock;
            const bool expected = parts.at(3) == "1";
            // A mismatch ends the row at once and prints the step that caused it.
            QVERIFY2(
                locks.acquireSpacePathAndSubPathLocks(keyOf(parts.at(2)), type, owner) == expected,
                qPrintable(step));
        }
        QTEST(describe(locks.getSpacePathLocks()), "table");
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void emptyIdentifierIsReported()
    {
        CLogCapture capture;
        CTestPathLocks locks;
        QVERIFY(locks.acquireSpacePathAndSubPathLocks(
            keyOf("/a"), CSpacePathLockManager::ExclusivePathLock, QByteArray()));
        // The request is still granted and stored under the empty owner, so the line ends in a
        // blank with no name after it.
        QCOMPARE(describe(locks.getSpacePathLocks()), QStringList {"1:/a X "});
        QVERIFY(!capture.withTag("[Assert]").isEmpty());
        for (const auto &entry : capture.withTag("[Assert]"))
            QVERIFY2(entry.text.contains("\"!identifier.isEmpty()\""), qPrintable(entry.text));

        // Cleared so that the count below covers the release alone, which reports once and still
        // removes the entry.
        capture.clear();
        locks.releaseSpacePathLocks(QByteArray());
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        QVERIFY(locks.getSpacePathLocks().isEmpty());
    }

    void oneOfManyThreadsWins()
    {
        const int threadCount = 8;
        const int rounds = 200;
        CTestPathLocks locks;
        for (int round = 0; round < rounds; ++round) {
            std::atomic<int> granted {0};
            // Holds the threads back until all eight have been started, so that their requests
            // really compete.
            std::atomic<bool> go {false};
            QList<QThread *> threads;
            for (int t = 0; t < threadCount; ++t) {
                // The index is captured by value because the loop goes on changing it while
                // threads run. The other variables can be shared by reference, as the threads are
                // waited for before the round ends.
                threads << QThread::create([&, t] {
                    while (!go)
                        QThread::yieldCurrentThread();
                    const QByteArray owner = QByteArray::number(t);
                    // Within a round the threads ask for the same item; the next round uses a new
                    // one in the same folder.
                    const CSpacePathKey key(
                        1, CPath(QStringLiteral("/f/item%1").arg(round)), false);
                    if (locks.acquireSpacePathAndSubPathLocks(
                            key, CSpacePathLockManager::ExclusivePathLock, owner))
                        ++granted;
                });
                threads.last()->start();
            }
            go = true;
            for (QThread *thread : threads) {
                QVERIFY(thread->wait(60000));
                delete thread;
            }
            // Read after the threads have finished, so the count is final.
            QCOMPARE(granted.load(), 1);
            // Releases for losers as well as the winner, since a refused request can leave entries
            // behind. The table must be empty before the next round.
            for (int t = 0; t < threadCount; ++t)
                locks.releaseSpacePathLocks(QByteArray::number(t));
            QVERIFY(locks.getSpacePathLocks().isEmpty());
        }
    }

    void processWideManager()
    {
        // The instance is fetched first, then exists() and isDestroyed() are asked about it. Its
        // table is expected to be empty because the other tests lock through managers of their
        // own.
        CSpacePathLockManager *manager = CSpacePathLockManager::instance();
        QVERIFY(manager);
        QCOMPARE(CSpacePathLockManager::instance(), manager);
        QVERIFY(CSpacePathLockManager::exists());
        QVERIFY(!CSpacePathLockManager::isDestroyed());
        QVERIFY(manager->getSpacePathLocks().isEmpty());
    }
};

KM_TEST_MAIN(TestPathLock)
#include "tst_pathlock.moc"
