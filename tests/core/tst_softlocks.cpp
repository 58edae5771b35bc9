/*
 * Exercises the list of soft locks that a Space holds: making, marking, removing and reading
 * locks, merging in the server's list, and sorting out what has to be deleted or uploaded. init
 * gives each case a new Space, clock and pair of signal spies, and helpers turn short "ID:flags"
 * strings into locks and back, so that a table row can show a whole list. Many cases seed the
 * list, make one call on m_Locks and compare the state. Signals reach the switchboard queued, so
 * softLocksDeliver has to run before they are counted. The last case lets two writers and a
 * checker work on one list at once.
 */
#include <QDir>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "RegServerCom/RegServer.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Compared with the first argument of the signals, so that a signal naming another Space is
// noticed.
const quint32 s_SpaceID = 7;
const qint64 s_Start = 1893456000000; // 2030-01-01 00:00 UTC

// A lock as the server's list carries it. `flags`: o own, s synced,
// d deleted; `minutes` dates its time stamp after s_Start.
CSoftLock softLocksMake(const QString &id, const QString &flags, int minutes = 0,
    const QString &user = QStringLiteral("alice"), quint64 device = 9)
{
    CSoftLock lock;
    lock.setID(id);
    // The ID's ending picks the type. Anything other than xTaskLock makes a file lock whose file
    // ID is the text before the first x: GxFileLock gives G. A file ID that itself contains a
    // lower-case x would be cut short.
    const bool task = id.endsWith(QLatin1String("xTaskLock"));
    lock.setType(task ? CSoftLock::TaskLock : CSoftLock::FileLock);
    if (!task)
        lock.setFileGlobalID(id.section(QLatin1Char('x'), 0, 0).toUtf8());
    lock.setUserName(user);
    lock.setDeviceID(device);
    // The LL suffix makes the product 64 bits wide; as an int it would overflow beyond 35791
    // minutes.
    lock.setTimeStamp(QDateTime::fromMSecsSinceEpoch(s_Start + minutes * 60000LL, Qt::UTC));
    // The flags are set directly and don't follow from user and device: with "o" and the default
    // alice on 9 the lock is own all the same.
    lock.setOwn(flags.contains(QLatin1Char('o')));
    lock.setSynced(flags.contains(QLatin1Char('s')));
    lock.setDeleted(flags.contains(QLatin1Char('d')));
    return lock;
}

// Turns a lock back into the flags text of softLocksMake. The order is fixed as o, s, d, and since
// the tests compare strings, an expected value written "so" would not match.
QString softLocksFlags(const CSoftLock &lock)
{
    QString flags;
    if (lock.isOwn())
        flags += QLatin1Char('o');
    if (lock.isSynced())
        flags += QLatin1Char('s');
    if (lock.isDeleted())
        flags += QLatin1Char('d');
    return flags;
}

// "ID:flags" of "ID:flags" entries.
QMap<QString, CSoftLock> softLocksMap(const QStringList &entries)
{
    QMap<QString, CSoftLock> map;
    for (const QString &entry : entries) {
        // Splits at the first colon. "XxFileLock:" leaves an empty flags text and so gives a lock
        // with no flag set.
        const QString id = entry.section(QLatin1Char(':'), 0, 0);
        map.insert(id, softLocksMake(id, entry.section(QLatin1Char(':'), 1)));
    }
    return map;
}

// Every lock of the list as "ID:flags", in ID order.
QStringList softLocksState(const CSoftLocks &locks, const QStringList &ids)
{
    QStringList state;
    for (const QString &id : ids) {
        // An ID that is not in the list comes back as an Invalid lock and is skipped. The result
        // follows the order of ids, so callers pass them sorted, and a lock they don't name goes
        // unnoticed.
        const CSoftLock lock = locks.getLock(id);
        if (lock.getType() != CSoftLock::Invalid)
            state.append(id + QLatin1Char(':') + softLocksFlags(lock));
    }
    return state;
}

// Both signals carry the Space's ID as argument 0 and the lock as argument 1. The IDs come back in
// the order of delivery.
QStringList softLocksSpyIDs(const QSignalSpy &spy)
{
    QStringList ids;
    for (const QList<QVariant> &args : spy)
        ids.append(qvariant_cast<CSoftLock>(args.at(1)).getID());
    return ids;
}

// Delivers what was relayed to the hub.
void softLocksDeliver()
{
    // The first call runs what is already queued for this thread, the second also handles events
    // that were posted meanwhile.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QStringList softLocksSorted(QSet<QString> set)
{
    // A QSet has no fixed order, so its values are sorted before a comparison with a list.
    QStringList list = set.values();
    list.sort();
    return list;
}

} // namespace

// Reads the list from the hub's relay, as the local API does.
class CSoftLocksListener : public QObject
{
    Q_OBJECT

public:
    // Keeps a plain pointer, so the list has to outlive the listener. In threads the listener is a
    // local object and is gone before cleanup lets the Space go.
    explicit CSoftLocksListener(CSoftLocks *locks) : m_Locks(locks) { }

    int calls = 0;
    // Can stay below calls, because a lock may be removed between the moment it is set and the
    // moment its signal is read.
    int found = 0;

public slots:
    void onSet(quint32 spaceID, CSoftLock lock)
    {
        Q_UNUSED(spaceID)
        ++calls;
        // The result is dropped on purpose: the call is here to read the list from inside the slot
        // while other threads change it.
        m_Locks->lockList(false);
        if (m_Locks->getLock(lock.getID()).getType() != CSoftLock::Invalid)
            ++found;
    }

private:
    CSoftLocks *m_Locks;
};

class TestSoftLocks : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;
    QSharedPointer<CSpace> m_Space;
    // Obtained from m_Space, and cleared before the Space is let go so that no stale pointer is
    // left between cases.
    CSoftLocks *m_Locks = nullptr;
    std::unique_ptr<QSignalSpy> m_Set;
    std::unique_ptr<QSignalSpy> m_Removed;

    // Seeds the list with locks in any state: a first server list is taken
    // over as it is.
    void seed(const QMap<QString, CSoftLock> &locks)
    {
        bool added = false;
        m_Locks->updateLocks(locks, added);
        // The signals caused by seeding are delivered first and dropped then. If the spies were
        // cleared without delivery, those signals would arrive later and be counted as the test's
        // own.
        softLocksDeliver();
        m_Set->clear();
        m_Removed->clear();
    }

    // Makes a lock for the login of initTestCase. It returns true only if the lock was really new,
    // so a leftover lock with the same ID fails the calling test.
    bool ownFileLock(const QByteArray &gid, const QByteArray &version = QByteArray())
    {
        bool isNew = false;
        return m_Locks->setLock(CSoftLock::FileLock, gid, version, QStringLiteral("local"),
                   QStringLiteral("Local"), 42, isNew)
            && isNew;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        // A document that names this user and device reads as own, which
        // unlockSurvivesLateServerList depends on.
        CKernel::sRegServer()->setRegUserName(QStringLiteral("local"));
        CKernel::sRegServer()->setRegServerDeviceID(42);
        QVERIFY(CSwitchBoard::instance());
    }

    void init()
    {
        // The clock comes before the Space, so that times taken from the start on are s_Start
        // exactly.
        m_Clock.reset(new CFakeClock(s_Start));
        m_Space.reset(new CSpace(s_SpaceID));
        m_Locks = m_Space->getSoftLocks();
        QVERIFY(m_Locks);
        // The switchboard is shared by all cases, so each one gets fresh spies that start at zero.
        m_Set.reset(new QSignalSpy(CSwitchBoard::instance(), &CSwitchBoard::softLockSet));
        m_Removed.reset(new QSignalSpy(CSwitchBoard::instance(), &CSwitchBoard::softLockRemoved));
    }

    void cleanup()
    {
        // Delivers what is still queued while the spies of this case exist, so that it can't reach
        // those of the next. The clock goes last, after the Space that was made under it.
        softLocksDeliver();
        m_Set.reset();
        m_Removed.reset();
        m_Locks = nullptr;
        m_Space.reset();
        m_Clock.reset();
    }

    // The ID is the unique ID, an x and the type's name: G as a file lock gives GxFileLock. Having
    // the type in it lets a file lock and a task lock with the same unique ID live side by side.
    void lockIDs_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("unique");
        QTest::addColumn<QString>("id");
        QTest::newRow("file") << int(CSoftLock::FileLock) << QByteArray("G") << "GxFileLock";
        QTest::newRow("task") << int(CSoftLock::TaskLock) << QByteArray("G") << "GxTaskLock";
        QTest::newRow("task name") << int(CSoftLock::TaskLock) << QByteArray("SpaceTrashTask")
                                   << "SpaceTrashTaskxTaskLock";
        QTest::newRow("utf-8") << int(CSoftLock::FileLock) << QByteArray("\xc3\xa4")
                               << QString::fromUtf8("\xc3\xa4xFileLock");
        // The length is given because the array would otherwise end at the zero byte by itself and
        // the row would test nothing.
        QTest::newRow("zero byte ends the text")
            << int(CSoftLock::FileLock) << QByteArray("AB\0CD", 5) << "ABxFileLock";
    }

    void lockIDs()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, unique);
        QFETCH(QString, id);
        QCOMPARE(CSoftLocks::softLockID(CSoftLock::Type(type), unique), id);
    }

    void emptyUniqueIDGivesNoLockID()
    {
        CLogCapture capture;
        // The answer is an empty string and not "xFileLock", which would look like a usable ID.
        QVERIFY(CSoftLocks::softLockID(CSoftLock::FileLock, QByteArray()).isEmpty());
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!uniqueID.isEmpty()")});
    }

    void setLockMakesOwnLockAndSignals()
    {
        QVERIFY(ownFileLock("G", "V"));
        const CSoftLock lock = m_Locks->getLock(QStringLiteral("GxFileLock"));
        QCOMPARE(lock.getType(), CSoftLock::FileLock);
        QCOMPARE(lock.getID(), QStringLiteral("GxFileLock"));
        QCOMPARE(lock.getFileGlobalID(), QByteArray("G"));
        QCOMPARE(lock.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(lock.getUserName(), QStringLiteral("local"));
        QCOMPARE(lock.getDisplayName(), QStringLiteral("Local"));
        QCOMPARE(lock.getDeviceID(), quint64(42));
        QCOMPARE(lock.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(s_Start, Qt::UTC));
        // Own but not synced: the lock exists only here until setSynced or a server list confirms
        // it, and until then checkLocks offers it for upload.
        QCOMPARE(softLocksFlags(lock), QStringLiteral("o"));
        // getLock with a byte array takes the file ID, with a string the lock ID, so the
        // argument's type decides which lookup is made.
        QCOMPARE(m_Locks->getLock(QByteArray("G")).getID(), lock.getID());

        // Relayed queued: nothing arrives before the hub's thread runs.
        QCOMPARE(m_Set->count(), 0);
        softLocksDeliver();
        QCOMPARE(m_Set->count(), 1);
        QCOMPARE(m_Set->at(0).at(0).value<quint32>(), s_SpaceID);
        QCOMPARE(qvariant_cast<CSoftLock>(m_Set->at(0).at(1)).getID(), lock.getID());
    }

    // An existing lock is left as it is. The second call passes another user, version and device
    // and still answers true, because the lock that is there is an own one; isNew reports that
    // nothing was made.
    void setLockOnExistingID()
    {
        QVERIFY(ownFileLock("G", "V"));
        softLocksDeliver();
        m_Set->clear();
        // Moves the time on by a minute, so a time stamp renewed by the second call would differ
        // from s_Start.
        m_Clock->advance(60000);

        // Starts as true so that the call has to clear it; a flag left untouched would fail the
        // test.
        bool isNew = true;
        QVERIFY(m_Locks->setLock(CSoftLock::FileLock, "G", "W", QStringLiteral("bob"),
            QStringLiteral("Bob"), 5, isNew));
        QVERIFY(!isNew);
        const CSoftLock lock = m_Locks->getLock(QStringLiteral("GxFileLock"));
        QCOMPARE(lock.getUserName(), QStringLiteral("local"));
        QCOMPARE(lock.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(lock.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(s_Start, Qt::UTC));

        // A foreign lock with the ID answers false.
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        isNew = true;
        QVERIFY(!m_Locks->setLock(CSoftLock::FileLock, "F", QByteArray(), QStringLiteral("local"),
            QStringLiteral("Local"), 42, isNew));
        QVERIFY(!isNew);
        softLocksDeliver();
        QCOMPARE(m_Set->count(), 0);
    }

    // Each row breaks one precondition, and condition is the text that the failed check logs. The
    // secondary ID is a file's version, so a task lock that comes with one is refused.
    void setLockRefusals_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("primary");
        QTest::addColumn<QByteArray>("secondary");
        QTest::addColumn<QString>("condition");
        QTest::newRow("invalid type") << int(CSoftLock::Invalid) << QByteArray("G") << QByteArray()
                                      << "type != CSoftLock::Invalid";
        QTest::newRow("empty primary") << int(CSoftLock::FileLock) << QByteArray() << QByteArray()
                                       << "!primaryUniqueID.isEmpty()";
        QTest::newRow("task lock with secondary")
            << int(CSoftLock::TaskLock) << QByteArray("T") << QByteArray("V")
            << "type == CSoftLock::FileLock || (type == CSoftLock::TaskLock && secondaryUniqueID.isEmpty())";
    }

    void setLockRefusals()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, primary);
        QFETCH(QByteArray, secondary);
        QFETCH(QString, condition);
        CLogCapture capture;
        bool isNew = true;
        QVERIFY(!m_Locks->setLock(CSoftLock::Type(type), primary, secondary, QStringLiteral("local"),
            QStringLiteral("Local"), 42, isNew));
        QVERIFY(!isNew);
        // Only the first logged condition is compared, with runs of white space collapsed so that
        // the layout of a long condition doesn't matter.
        QCOMPARE(capture.assertConditions().value(0).simplified(), condition);
        QVERIFY(m_Locks->getLockedFileGlobalIDs().isEmpty());
        QVERIFY(!m_Locks->isLocked(CSoftLock::TaskLock, "T", nullptr));
        softLocksDeliver();
        QCOMPARE(m_Set->count(), 0);
        // Nor does a refused deletion do anything.
        QVERIFY(!m_Locks->deleteLock(CSoftLock::Type(type), primary, secondary));
    }

    void fileAndTaskLockCoexist()
    {
        bool isNew = false;
        QVERIFY(m_Locks->setLock(CSoftLock::FileLock, "G", "V", QStringLiteral("local"),
            QStringLiteral("Local"), 42, isNew));
        QVERIFY(isNew);
        QVERIFY(m_Locks->setLock(CSoftLock::TaskLock, "G", QByteArray(), QStringLiteral("local"),
            QStringLiteral("Local"), 42, isNew));
        QVERIFY(isNew);
        QCOMPARE(m_Locks->getLock(QStringLiteral("GxFileLock")).getType(), CSoftLock::FileLock);
        const CSoftLock task = m_Locks->getLock(QStringLiteral("GxTaskLock"));
        QCOMPARE(task.getType(), CSoftLock::TaskLock);
        QVERIFY(task.getFileGlobalID().isEmpty());
        QVERIFY(task.getVersionGlobalID().isEmpty());
        // The lists name file locks only.
        QCOMPARE(m_Locks->lockList(false), QList<QString>{QStringLiteral("GxFileLock")});
        QCOMPARE(m_Locks->getLockedFileGlobalIDs(), QList<QByteArray>{QByteArray("G")});

        // This device holds the task once the lock is on the server.
        bool held = true;
        QVERIFY(m_Locks->isLocked(CSoftLock::TaskLock, "G", &held));
        QVERIFY(!held);
        // Stands in for a finished upload. Before it isLocked already answers true for the task,
        // but held stays false.
        m_Locks->setSynced(QStringLiteral("GxTaskLock"), m_Clock->now());
        QVERIFY(m_Locks->isLocked(CSoftLock::TaskLock, "G", &held));
        QVERIFY(held);
        // A file lock reports whether a file-system lock is held: never here.
        held = true;
        QVERIFY(m_Locks->isLocked(CSoftLock::FileLock, "G", &held));
        QVERIFY(!held);
        QVERIFY(!m_Locks->isLocked(CSoftLock::FileLock, "H", &held));
        softLocksDeliver();
        // One signal for each of the two setLock calls; setSynced adds none.
        QCOMPARE(m_Set->count(), 2);
    }

    void isLockedRefusals()
    {
        CLogCapture capture;
        QVERIFY(!m_Locks->isLocked(CSoftLock::Invalid, "G", nullptr));
        QVERIFY(!m_Locks->isLocked(CSoftLock::FileLock, QByteArray(), nullptr));
        QCOMPARE(capture.assertConditions(),
            (QStringList{QStringLiteral("type != CSoftLock::Invalid"),
                QStringLiteral("!primaryUniqueID.isEmpty()")}));
    }

    void listsAndReads()
    {
        // C is marked as deleted and is still listed below, since a mark alone doesn't take a lock
        // out of the list.
        seed(softLocksMap({QStringLiteral("BxFileLock:s"), QStringLiteral("CxFileLock:sd"),
            QStringLiteral("TxTaskLock:s")}));
        // Made last but listed first, as the order is that of the IDs and not of creation.
        QVERIFY(ownFileLock("A"));
        QCOMPARE(m_Locks->lockList(false),
            (QList<QString>{QStringLiteral("AxFileLock"), QStringLiteral("BxFileLock"),
                QStringLiteral("CxFileLock")}));
        QCOMPARE(m_Locks->lockList(true), QList<QString>{QStringLiteral("AxFileLock")});
        // Foreign and deleted locks included, in ID order.
        QCOMPARE(m_Locks->getLockedFileGlobalIDs(),
            (QList<QByteArray>{QByteArray("A"), QByteArray("B"), QByteArray("C")}));

        CLogCapture capture;
        QCOMPARE(m_Locks->getLock(QString()).getType(), CSoftLock::Invalid);
        QCOMPARE(m_Locks->getLock(QByteArray()).getType(), CSoftLock::Invalid);
        // An unknown ID is an ordinary question and logs nothing, so only the two empty IDs show
        // up among the conditions.
        QCOMPARE(m_Locks->getLock(QStringLiteral("nothing")).getType(), CSoftLock::Invalid);
        QCOMPARE(capture.assertConditions(),
            (QStringList{QStringLiteral("!lockID.isEmpty()"), QStringLiteral("!fileGlobalID.isEmpty()")}));
    }

    // A version limits the deletion to a lock made for that version, and an empty one accepts
    // whatever version is locked. The lock is made for V, so V and no version succeed while W
    // leaves it unmarked.
    void deleteLock_data()
    {
        QTest::addColumn<QByteArray>("secondary");
        QTest::addColumn<bool>("result");
        QTest::newRow("its version") << QByteArray("V") << true;
        QTest::newRow("another version") << QByteArray("W") << false;
        QTest::newRow("no version") << QByteArray() << true;
    }

    void deleteLock()
    {
        QFETCH(QByteArray, secondary);
        QFETCH(bool, result);
        QVERIFY(ownFileLock("G", "V"));
        QCOMPARE(m_Locks->deleteLock(CSoftLock::FileLock, "G", secondary), result);
        QCOMPARE(m_Locks->getLock(QByteArray("G")).isDeleted(), result);
        // The lock stays until the server deletion is done.
        QCOMPARE(m_Locks->lockList(false), QList<QString>{QStringLiteral("GxFileLock")});
        QVERIFY(!m_Locks->deleteLock(CSoftLock::FileLock, "H", secondary));
    }

    void deleteLockReleasesFsLock()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        // The lock has to be a foreign one, because an own lock refuses to take a file-system
        // lock.
        QVERIFY(m_Locks->aquireFsLock(QByteArray("F"), CPath(m_Home.filePath(QStringLiteral("f")))));
        QVERIFY(m_Locks->getLock(QByteArray("F")).hasFsLockHandle());
        QVERIFY(m_Locks->deleteLock(CSoftLock::FileLock, "F", QByteArray()));
        // Deletion only marks the lock, yet its handle goes at once and doesn't wait for the
        // removal from the list.
        QVERIFY(!m_Locks->getLock(QByteArray("F")).hasFsLockHandle());
    }

    void deleteLocksOfFiles()
    {
        seed(softLocksMap({QStringLiteral("AxFileLock:s"), QStringLiteral("BxFileLock:os")}));
        CLogCapture capture;
        QVERIFY(!m_Locks->deleteLocks({}));
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!fileGlobalIDs.isEmpty()")});
        // Unknown file IDs are skipped, and the call fails only when nothing matched: X alone
        // gives false, A together with X gives true.
        QVERIFY(!m_Locks->deleteLocks({QByteArray("X")}));
        // Whoever owns them.
        QVERIFY(m_Locks->deleteLocks({QByteArray("A"), QByteArray("X")}));
        QVERIFY(m_Locks->getLock(QByteArray("A")).isDeleted());
        QVERIFY(!m_Locks->getLock(QByteArray("B")).isDeleted());
    }

    void deleteAllLocks()
    {
        // Device 9 has two users and bob has two devices, so matching by the wrong field would
        // show: 9 marks A and B, bob covers B and C.
        QMap<QString, CSoftLock> locks;
        locks.insert(QStringLiteral("AxFileLock"),
            softLocksMake(QStringLiteral("AxFileLock"), QStringLiteral("s"), 0, QStringLiteral("alice"), 9));
        locks.insert(QStringLiteral("BxFileLock"),
            softLocksMake(QStringLiteral("BxFileLock"), QStringLiteral("s"), 0, QStringLiteral("bob"), 9));
        locks.insert(QStringLiteral("CxFileLock"),
            softLocksMake(QStringLiteral("CxFileLock"), QStringLiteral("s"), 0, QStringLiteral("bob"), 11));
        seed(locks);

        CLogCapture capture;
        // Zero and the empty name are refused with a logged condition. 12 and carol below are
        // valid but match nothing, which gives false too. The types are spelled out to choose
        // between the overloads.
        QVERIFY(!m_Locks->deleteAllLocks(quint64(0)));
        QVERIFY(!m_Locks->deleteAllLocks(QString()));
        QCOMPARE(capture.assertConditions(),
            (QStringList{QStringLiteral("deviceID"), QStringLiteral("!userName.isEmpty()")}));
        QVERIFY(!m_Locks->deleteAllLocks(quint64(12)));
        QVERIFY(!m_Locks->deleteAllLocks(QStringLiteral("carol")));

        QVERIFY(m_Locks->deleteAllLocks(quint64(9)));
        QCOMPARE(softLocksState(*m_Locks, locks.keys()),
            (QStringList{QStringLiteral("AxFileLock:sd"), QStringLiteral("BxFileLock:sd"),
                QStringLiteral("CxFileLock:s")}));
        QVERIFY(m_Locks->deleteAllLocks(QStringLiteral("bob")));
        QVERIFY(m_Locks->getLock(QStringLiteral("CxFileLock")).isDeleted());
    }

    void removeLock()
    {
        QVERIFY(ownFileLock("G"));
        softLocksDeliver();
        // Unlike deleteLock, this takes the lock out of the list at once and signals it.
        m_Locks->removeLock(QStringLiteral("GxFileLock"));
        QCOMPARE(m_Locks->getLock(QStringLiteral("GxFileLock")).getType(), CSoftLock::Invalid);
        softLocksDeliver();
        QCOMPARE(softLocksSpyIDs(*m_Removed), QStringList{QStringLiteral("GxFileLock")});
        QCOMPARE(m_Removed->at(0).at(0).value<quint32>(), s_SpaceID);
    }

    // The removed signal is sent even when nothing was removed. It then carries a default lock, so
    // a receiver has to expect an Invalid type and an empty ID.
    void removeUnknownLockSignalsDefaultLock()
    {
        m_Locks->removeLock(QStringLiteral("nothingxFileLock"));
        softLocksDeliver();
        QCOMPARE(m_Removed->count(), 1);
        const CSoftLock lock = qvariant_cast<CSoftLock>(m_Removed->at(0).at(1));
        QCOMPARE(lock.getType(), CSoftLock::Invalid);
        QVERIFY(lock.getID().isEmpty());
    }

    void removeLockReleasesSharedFsLock()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        QVERIFY(m_Locks->aquireFsLock(QStringLiteral("FxFileLock"), CPath(m_Home.filePath(QStringLiteral("f")))));
        m_Locks->removeLock(QStringLiteral("FxFileLock"));
        softLocksDeliver();
        QCOMPARE(m_Removed->count(), 1);
        // The signal carries a copy, and copies share the handle. Without a release for the copy
        // too, the one waiting in the event queue would keep the handle alive.
        QVERIFY(!qvariant_cast<CSoftLock>(m_Removed->at(0).at(1)).hasFsLockHandle());
    }

    void fsLocks()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s"), QStringLiteral("GxFileLock:s")}));
        QVERIFY(ownFileLock("O"));
        const CPath path(m_Home.filePath(QStringLiteral("f")));
        // Nothing to lock.
        QVERIFY(m_Locks->aquireFsLock(QStringLiteral("nothingxFileLock"), path));
        // True for an ID without a lock means that a true answer alone doesn't prove a handle;
        // hasFsLockHandle does.
        QVERIFY(m_Locks->aquireFsLock(QByteArray("nothing"), path));
        // An own lock takes none.
        QVERIFY(!m_Locks->aquireFsLock(QByteArray("O"), path));
        QVERIFY(m_Locks->aquireFsLock(QByteArray("F"), path));
        // F and G take the same path and each gets a handle of its own, so releasing the one for F
        // leaves G's in place.
        QVERIFY(m_Locks->aquireFsLock(QByteArray("G"), path));
        m_Locks->releaseFsLock(QByteArray("F"));
        QVERIFY(!m_Locks->getLock(QByteArray("F")).hasFsLockHandle());
        QVERIFY(m_Locks->getLock(QByteArray("G")).hasFsLockHandle());
        m_Locks->releaseFsLocks({QByteArray("G")});
        QVERIFY(!m_Locks->getLock(QByteArray("G")).hasFsLockHandle());
        QVERIFY(m_Locks->aquireFsLock(QStringLiteral("FxFileLock"), path));
        m_Locks->releaseAllFsLocks();
        QVERIFY(!m_Locks->getLock(QByteArray("F")).hasFsLockHandle());

        // Starts only here, so that it holds the conditions of just the four refused calls that
        // follow, in call order.
        CLogCapture capture;
        QVERIFY(!m_Locks->aquireFsLock(QString(), path));
        QVERIFY(!m_Locks->aquireFsLock(QStringLiteral("FxFileLock"), CPath()));
        QVERIFY(!m_Locks->aquireFsLock(QByteArray(), path));
        m_Locks->releaseFsLocks({});
        QCOMPARE(capture.assertConditions(),
            (QStringList{QStringLiteral("!lockID.isEmpty()"), QStringLiteral("!filePathAndName.isEmpty()"),
                QStringLiteral("!fileGlobalID.isEmpty()"), QStringLiteral("!fileGlobalIDs.isEmpty()")}));
    }

    // Merges a server list into a local one. A synced lock that the server no longer names goes,
    // an own lock that was not uploaded yet stays, and a local deletion mark outlives the server's
    // copy. The last two columns are the IDs that must be signalled.
    void updateLocks_data()
    {
        QTest::addColumn<QStringList>("local");
        QTest::addColumn<QStringList>("server");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("set");

        // A was not uploaded yet, so its absence on the server says nothing and it stays. B, C and
        // D were synced, so their absence means that they are gone there, and all three are
        // removed and signalled.
        QTest::newRow("empty server list")
            << QStringList{"AxFileLock:o", "BxFileLock:os", "CxFileLock:s", "DxTaskLock:s"}
            << QStringList{}
            << QStringList{"AxFileLock:o"}
            << QStringList{"BxFileLock", "CxFileLock", "DxTaskLock"}
            << QStringList{};
        QTest::newRow("changed lock is not signalled")
            << QStringList{"CxFileLock:s"}
            << QStringList{"CxFileLock:s"}
            << QStringList{"CxFileLock:s"}
            << QStringList{} << QStringList{};
        QTest::newRow("new lock")
            << QStringList{"AxFileLock:o"}
            << QStringList{"BxFileLock:s", "CxTaskLock:s"}
            << QStringList{"AxFileLock:o", "BxFileLock:s", "CxTaskLock:s"}
            << QStringList{}
            << QStringList{"BxFileLock", "CxTaskLock"};
        // Being named in the server's list confirms the upload: o becomes os, without a signal, as
        // the lock was known before.
        QTest::newRow("uploaded own lock")
            << QStringList{"AxFileLock:o"}
            << QStringList{"AxFileLock:os"}
            << QStringList{"AxFileLock:os"}
            << QStringList{} << QStringList{};
        // The server's copies carry no d. Taking them over must not clear the mark, or the unlock
        // would be undone before the deletion on the server is done.
        QTest::newRow("deleted here, still listed")
            << QStringList{"AxFileLock:osd", "BxFileLock:sd"}
            << QStringList{"AxFileLock:os", "BxFileLock:s"}
            << QStringList{"AxFileLock:osd", "BxFileLock:sd"}
            << QStringList{} << QStringList{};
        // The deletion has reached the server, so the marked lock finally leaves the list and is
        // signalled once.
        QTest::newRow("deleted here and gone on the server")
            << QStringList{"AxFileLock:osd"}
            << QStringList{}
            << QStringList{}
            << QStringList{"AxFileLock"}
            << QStringList{};
    }

    void updateLocks()
    {
        QFETCH(QStringList, local);
        QFETCH(QStringList, server);
        QFETCH(QStringList, after);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, set);

        seed(softLocksMap(local));
        QMap<QString, CSoftLock> serverLocks = softLocksMap(server);
        // The server's copy replaces ours in place, content included.
        for (CSoftLock &lock : serverLocks)
            lock.setDisplayName(QStringLiteral("from server"));
        // Starts as the opposite of the expected answer, so the call has to write it either way:
        // with nothing new expected it goes in as true and must come back false.
        bool added = set.isEmpty();
        m_Locks->updateLocks(serverLocks, added);
        QCOMPARE(added, !set.isEmpty());

        // Gathers the IDs of both lists without flags, so that a lock that should have vanished is
        // asked for as well as one that should have appeared.
        QStringList ids = local + server;
        for (QString &id : ids)
            id = id.section(QLatin1Char(':'), 0, 0);
        ids.removeDuplicates();
        ids.sort();
        QCOMPARE(softLocksState(*m_Locks, ids), after);
        for (const QString &id : server)
            QCOMPARE(m_Locks->getLock(id.section(QLatin1Char(':'), 0, 0)).getDisplayName(),
                QStringLiteral("from server"));

        softLocksDeliver();
        // The order is compared too: the expected lists are in ID order, which is the order of a
        // QMap.
        QCOMPARE(softLocksSpyIDs(*m_Removed), removed);
        QCOMPARE(softLocksSpyIDs(*m_Set), set);
        for (const QList<QVariant> &args : *m_Set + *m_Removed)
            QCOMPARE(args.at(0).value<quint32>(), s_SpaceID);
    }

    // An unlock that a late server list names again is not lost: the next
    // check lists the lock for deletion, and no upload brings it back.
    void unlockSurvivesLateServerList()
    {
        QVERIFY(ownFileLock("G", "V"));
        m_Locks->setSynced(QStringLiteral("GxFileLock"), m_Clock->now());
        QVERIFY(m_Locks->deleteLock(CSoftLock::FileLock, "G", "V"));

        // Makes the copy by way of the XML, as fromXML sets synced and clears deleted: the copy
        // says that the lock is alive while the one in the list is marked. It counts as own
        // because its author is the login.
        CSoftLock serverCopy;
        QVERIFY(serverCopy.fromXML(m_Locks->getLock(QByteArray("G")).toXML()));
        QVERIFY(serverCopy.isOwn());
        bool added = true;
        m_Locks->updateLocks({{QStringLiteral("GxFileLock"), serverCopy}}, added);
        QVERIFY(!added);

        // An hour is past the 30 minutes after which a synced own lock is due for another upload,
        // so this shows that the deletion mark wins over the refresh.
        m_Clock->advance(3600 * 1000);
        QSet<QString> toDelete, toUpload;
        QMap<QString, QByteArray> toFsLock;
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return true; }));
        QCOMPARE(softLocksSorted(toDelete), QStringList{QStringLiteral("GxFileLock")});
        QVERIFY(toUpload.isEmpty());
    }

    void updateKeepsHeldFsLock()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        QVERIFY(m_Locks->aquireFsLock(QByteArray("F"), CPath(m_Home.filePath(QStringLiteral("f")))));
        bool added = true;
        // The server's copy comes without a handle. As it replaces the lock in the list, the
        // handle has to be carried over, or each server list would drop the file-system locks.
        m_Locks->updateLocks(softLocksMap({QStringLiteral("FxFileLock:s")}), added);
        QVERIFY(m_Locks->getLock(QByteArray("F")).hasFsLockHandle());
    }

    // A lock that was made and synced at the start is due again from 30 minutes on, with the limit
    // itself included: 29 is too early, 30 already counts.
    void checkLocksRefresh_data()
    {
        QTest::addColumn<int>("minutesAgo");
        QTest::addColumn<bool>("upload");
        QTest::newRow("29 minutes") << 29 << false;
        QTest::newRow("30 minutes") << 30 << true;
        QTest::newRow("31 minutes") << 31 << true;
    }

    void checkLocksRefresh()
    {
        QFETCH(int, minutesAgo);
        QFETCH(bool, upload);
        QVERIFY(ownFileLock("G"));
        m_Locks->setSynced(QStringLiteral("GxFileLock"), m_Clock->now());
        m_Clock->advance(minutesAgo * 60000LL);
        QSet<QString> toDelete, toUpload;
        QMap<QString, QByteArray> toFsLock;
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return true; }));
        QCOMPARE(toUpload.contains(QStringLiteral("GxFileLock")), upload);
        QVERIFY(toDelete.isEmpty());
        QVERIFY(toFsLock.isEmpty());
    }

    void checkLocksSorts()
    {
        // U is own and not uploaded, so it goes to the uploads, as does N below. D and O are
        // marked and go to the deletions, O even though it was not synced. F and X are foreign and
        // unmarked and end up in neither set.
        seed(softLocksMap({QStringLiteral("FxFileLock:s"), QStringLiteral("UxFileLock:o"),
            QStringLiteral("XxFileLock:"), QStringLiteral("DxFileLock:sd"),
            QStringLiteral("OxFileLock:od")}));
        QVERIFY(ownFileLock("N"));
        // Put in beforehand to show that checkLocks adds to the caller's sets and doesn't clear
        // them.
        QSet<QString> toDelete {QStringLiteral("kept")};
        QSet<QString> toUpload;
        QMap<QString, QByteArray> toFsLock;
        int calls = 0;
        // The callback is asked once for each lock: five seeded ones and N make six. It returns
        // true every time, so the check runs to its end.
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [&calls] { return ++calls > 0; }));
        QCOMPARE(calls, 6);
        // Own locks not uploaded yet; a foreign unsynced one is left alone.
        QCOMPARE(softLocksSorted(toUpload),
            (QStringList{QStringLiteral("NxFileLock"), QStringLiteral("UxFileLock")}));
        QCOMPARE(softLocksSorted(toDelete),
            (QStringList{QStringLiteral("DxFileLock"), QStringLiteral("OxFileLock"), QStringLiteral("kept")}));
        // The Space locks no files: no foreign lock wants a file-system lock.
        QVERIFY(!m_Space->isFsLockingEnabled());
        QVERIFY(toFsLock.isEmpty());
        softLocksDeliver();
        // This is the signal of ownFileLock; the check itself sends none.
        QCOMPARE(m_Set->count(), 1);
        QCOMPARE(m_Removed->count(), 0);
    }

    void checkLocksReleasesFsLocksWhenOff()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        QVERIFY(m_Locks->aquireFsLock(QByteArray("F"), CPath(m_Home.filePath(QStringLiteral("f")))));
        QSet<QString> toDelete, toUpload;
        QMap<QString, QByteArray> toFsLock;
        // File-system locking is off for a new Space, so the check drops handles that were taken
        // before and doesn't merely stop making new ones.
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return true; }));
        QVERIFY(!m_Locks->getLock(QByteArray("F")).hasFsLockHandle());
    }

    void checkLocksStopsAtOnce()
    {
        seed(softLocksMap({QStringLiteral("DxFileLock:sd")}));
        QVERIFY(ownFileLock("N"));
        QSet<QString> toDelete {QStringLiteral("a")};
        QSet<QString> toUpload {QStringLiteral("b")};
        QMap<QString, QByteArray> toFsLock {{QStringLiteral("c"), QByteArray("d")}};
        // When the callback says stop, the result is false and the containers keep exactly what
        // the caller put in, although D and N would otherwise have been added.
        QVERIFY(!m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return false; }));
        QCOMPARE(toDelete, QSet<QString>{QStringLiteral("a")});
        QCOMPARE(toUpload, QSet<QString>{QStringLiteral("b")});
        QCOMPARE(toFsLock.size(), 1);
        QCOMPARE(toFsLock.value(QStringLiteral("c")), QByteArray("d"));
        // The list works on afterwards.
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return true; }));
        QVERIFY(toUpload.contains(QStringLiteral("NxFileLock")));
    }

    // The limit is 1000 locks, foreign ones included, but only own locks are given up, the oldest
    // time stamp first. 998 + 2 is just within it, and 999 + 3 is two over. With 1001 foreign
    // locks there is no own one to give up, so nothing is marked.
    void limit_data()
    {
        QTest::addColumn<int>("foreign");
        QTest::addColumn<QList<int>>("ownAges");
        QTest::addColumn<QStringList>("marked");

        QTest::newRow("1001 foreign") << 1001 << QList<int>{} << QStringList{};
        QTest::newRow("1000 in all") << 998 << QList<int>{5, 7} << QStringList{};
        QTest::newRow("1000 foreign and 1 own") << 1000 << QList<int>{5000} << QStringList{"O0xFileLock"};
        // Own locks aged 3, 1 and 2 minutes after the start: the two oldest go.
        QTest::newRow("1002 with 3 own") << 999 << QList<int>{3, 1, 2}
                                         << QStringList{"O1xFileLock", "O2xFileLock"};
    }

    void limit()
    {
        QFETCH(int, foreign);
        QFETCH(QList<int>, ownAges);
        QFETCH(QStringList, marked);

        QMap<QString, CSoftLock> locks;
        // Foreign locks older and newer than the own ones.
        for (int i = 0; i < foreign; ++i) {
            const QString id = QStringLiteral("F%1xFileLock").arg(i, 4, 10, QLatin1Char('0'));
            // An odd i dates the lock i minutes before the start, an even one 10000 minutes or
            // more after it. The own locks, with ages up to 5000, lie in between, so a choice by
            // age alone would pick foreign locks and show up.
            locks.insert(id, softLocksMake(id, QStringLiteral("s"), (i % 2) ? -i : i + 10000));
        }
        for (int i = 0; i < ownAges.size(); ++i) {
            const QString id = QStringLiteral("O%1xFileLock").arg(i);
            CSoftLock lock = softLocksMake(id, QStringLiteral("os"), ownAges.at(i),
                QStringLiteral("local"), 42);
            // Synced just now, so that the 30-minute refresh puts none of the own locks into
            // toUpload.
            lock.setMetaModified(m_Clock->now());
            locks.insert(id, lock);
        }
        seed(locks);

        QSet<QString> toDelete, toUpload;
        QMap<QString, QByteArray> toFsLock;
        QVERIFY(m_Locks->checkLocks(toDelete, toUpload, toFsLock, [] { return true; }));
        QCOMPARE(softLocksSorted(toDelete), marked);
        QVERIFY(toUpload.isEmpty());
        // Goes through all the seeded locks, foreign ones too, to show that the mark hit no
        // others. The map's order is that of the marked column.
        QStringList deleted;
        for (auto it = locks.constBegin(); it != locks.constEnd(); ++it) {
            if (m_Locks->getLock(it.key()).isDeleted())
                deleted.append(it.key());
        }
        QCOMPARE(deleted, marked);
    }

    void setSynced()
    {
        QVERIFY(ownFileLock("G"));
        softLocksDeliver();
        // Five seconds before the lock's own time stamp, so that mixing up the two times would
        // show.
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(s_Start - 5000, Qt::UTC);
        m_Locks->setSynced(QStringLiteral("GxFileLock"), time);
        // An unknown ID has to pass without a signal.
        m_Locks->setSynced(QStringLiteral("nothing"), time);
        const CSoftLock lock = m_Locks->getLock(QByteArray("G"));
        QCOMPARE(softLocksFlags(lock), QStringLiteral("os"));
        QCOMPARE(lock.getMetaModified(), time);
        QCOMPARE(lock.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(s_Start, Qt::UTC));
        softLocksDeliver();
        // Still the one signal of ownFileLock: getting synced is not signalled.
        QCOMPARE(m_Set->count(), 1);
    }

    void resetDropsSilently()
    {
        seed(softLocksMap({QStringLiteral("FxFileLock:s")}));
        QVERIFY(ownFileLock("G"));
        softLocksDeliver();
        m_Set->clear();
        m_Locks->reset();
        QVERIFY(m_Locks->getLockedFileGlobalIDs().isEmpty());
        softLocksDeliver();
        // Unlike removeLock, a reset drops the foreign and the own lock without a removed signal
        // for either.
        QCOMPARE(m_Set->count() + m_Removed->count(), 0);

        // The Space resets its list with its data.
        QVERIFY(ownFileLock("H"));
        m_Space->reset();
        // Uses the pointer fetched in init, so the Space has to empty its list and not replace it.
        QVERIFY(m_Locks->lockList(false).isEmpty());
    }

    // The expected counts follow from rounds. Two writers make 300 locks each, which gives 600 set
    // signals. Every third round, 100 per writer, removes its lock again, which gives 200 removed
    // signals and leaves 400 locks.
    void threads()
    {
        CSoftLocksListener listener(m_Locks);
        QVERIFY(connect(CSwitchBoard::instance(), &CSwitchBoard::softLockSet, &listener,
            &CSoftLocksListener::onSet));
        const int rounds = 300;
        // The checker runs once per ten writer rounds, woken by the writers
        // rather than spinning: a spinning checker takes the write lock and
        // the cores from the writers on a loaded machine.
        const int checkEvery = 10;
        QSemaphore written;
        std::atomic<int> checks {0};
        auto writer = [this, rounds, &written](const QByteArray &prefix) {
            for (int i = 0; i < rounds; ++i) {
                // The prefix keeps the IDs of the two writers apart, so the totals don't depend on
                // how the threads interleave.
                const QByteArray gid = prefix + QByteArray::number(i);
                bool isNew = false;
                m_Locks->setLock(CSoftLock::FileLock, gid, QByteArray(), QStringLiteral("local"),
                    QStringLiteral("Local"), 42, isNew);
                // Odd rounds only mark their lock, which sends no signal and leaves it in the
                // list. A round such as 3 does both, the mark first and then the removal.
                if (i % 2)
                    m_Locks->deleteLock(CSoftLock::FileLock, gid, QByteArray());
                if (i % 3 == 0)
                    m_Locks->removeLock(CSoftLocks::softLockID(CSoftLock::FileLock, gid));
                // One permit per round, whatever else the round did, so the writers release 600 in
                // all.
                written.release();
            }
        };
        std::unique_ptr<QThread> a(QThread::create(writer, QByteArray("a")));
        std::unique_ptr<QThread> b(QThread::create(writer, QByteArray("b")));
        std::unique_ptr<QThread> checker(QThread::create([this, &written, &checks, rounds, checkEvery] {
            // Makes 600 / 10 = 60 passes that take ten permits each. Twice rounds has to be a
            // multiple of checkEvery, or the last acquire would wait for permits that nobody
            // releases.
            for (int done = 0; done < 2 * rounds; done += checkEvery) {
                written.acquire(checkEvery);
                QSet<QString> toDelete, toUpload;
                QMap<QString, QByteArray> toFsLock;
                // The callback may read the list under the write lock.
                m_Locks->checkLocks(toDelete, toUpload, toFsLock, [this] {
                    // Reads from inside the callback, so the list must let the thread that is
                    // running the check back in; otherwise the checker would hang here.
                    m_Locks->lockList(true);
                    return true;
                });
                ++checks;
            }
        }));
        a->start();
        b->start();
        checker->start();
        QVERIFY(waitUntil([&] {
            // Events are handled during the wait, so the listener reads the list while the threads
            // are still writing to it.
            QCoreApplication::processEvents();
            return a->isFinished() && b->isFinished() && checker->isFinished();
        }, 120000));
        QCOMPARE(checks.load(), 2 * rounds / checkEvery);
        // Signals of the last rounds may still be queued after the threads have ended; without
        // this the counts below could fall short.
        softLocksDeliver();

        QCOMPARE(listener.calls, 2 * rounds);
        QCOMPARE(m_Set->count(), 2 * rounds);
        QCOMPARE(m_Removed->count(), 2 * (rounds / 3));
        // Every lock that was never removed is there when its signal is read.
        QVERIFY(listener.found >= 2 * (rounds - rounds / 3));
        // Locks marked by the odd rounds count as well, because they stay in the list.
        QCOMPARE(m_Locks->getLockedFileGlobalIDs().size(), 2 * (rounds - rounds / 3));
    }
};

KM_TEST_MAIN(TestSoftLocks)
#include "tst_softlocks.moc"
