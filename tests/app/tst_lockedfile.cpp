/*
 * Tests QtLockedFile against real fcntl locks, with a second process as the opponent, since such
 * locks never conflict within one process. Tests that need a file take a fresh path in one
 * temporary folder. Either CLockHolder holds the lock while the object asks for it, or the object
 * locks and CLockHolder::probe reports LOCKED or BUSY. Captured warnings are the second witness:
 * they tell a quiet refusal from a failed system call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "app/QtLockedFile.h"
#include "support/LockHolder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The QFile closes as it goes out of scope. Call this before locking the path: closing any
// descriptor of a file drops the fcntl locks this process has on it.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Keeps the logged order, which notOpen() relies on when it compares the whole list.
QStringList warnings(const CLogCapture &log)
{
    QStringList texts;
    for (const CLogCapture::Entry &entry : log.entries()) {
        if (entry.type == QtWarningMsg)
            texts << entry.text;
    }
    return texts;
}

// Takes the descriptor away from the object until destroyed, so that any
// fcntl request the object makes fails (and warns) instead of reaching the
// file.
class CDescriptorHidden
{
public:
    // The duplicate has to exist before the close, or the open file would be lost. The close also
    // drops this process's fcntl locks on the file, so from then on only the object's own record
    // says that it is locked.
    explicit CDescriptorHidden(int fd) : m_Fd(fd), m_Saved(::dup(fd)) { ::close(fd); }
    ~CDescriptorHidden()
    {
        ::dup2(m_Saved, m_Fd);
        ::close(m_Saved);
    }

private:
    // The number the object goes on using; dup2 puts the file back under exactly this one.
    int m_Fd;
    // Keeps the open file alive while m_Fd is closed, and is closed itself once m_Fd is restored.
    int m_Saved;
};

} // namespace

class TestLockedFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Dir;
    int m_Case = 0;

    // Each call gives another name (lock1, lock2, ...) and creates no file, so a test that needs
    // the path twice has to keep the result.
    QString newPath()
    {
        return m_Dir.filePath(QStringLiteral("lock%1").arg(++m_Case));
    }

private slots:
    void initTestCase() { QVERIFY(m_Dir.isValid()); }

    void freshObject()
    {
        QtLockedFile file(newPath());
        QVERIFY(!file.isLocked());
        QCOMPARE(file.lockMode(), QtLockedFile::LockNone);
        QCOMPARE(file.lockScope(), 0);
        QCOMPARE(int(file.flags()), 0);
        QVERIFY(!file.isOpen());
    }

    // Another process's write lock: false at once and quietly.
    void heldElsewhereFailsAtOnce()
    {
        const QString path = newPath();
        CLockHolder holder;
        QVERIFY(holder.hold(path));
        QtLockedFile file(path);
        // ReadWrite, because fcntl grants a write lock only on a descriptor open for writing and a
        // read lock only on one open for reading.
        QVERIFY(file.open(QIODevice::ReadWrite));
        CLogCapture log;
        // The holder keeps its lock until it goes: a lock that waited would
        // never return here.
        QVERIFY(!file.lock(QtLockedFile::LockWrite, false, 1));
        QVERIFY(!file.isLocked());
        // A read lock conflicts with the other process's write lock too.
        QVERIFY(!file.lock(QtLockedFile::LockRead, false, 1));
        QVERIFY2(warnings(log).isEmpty(), qPrintable(warnings(log).join(QLatin1Char('\n'))));
    }

    void excludesOtherProcesses()
    {
        const QString path = newPath();
        QtLockedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.lock(QtLockedFile::LockRead, false, 1));
        // A read lock is shared: the probe with false still gets its lock, while the one with
        // true, which wants a write lock, is kept out.
        QCOMPARE(CLockHolder::probe(path, false), QByteArray("LOCKED"));
        QCOMPARE(CLockHolder::probe(path, true), QByteArray("BUSY"));
        // Goes from read to write on the same object without an unlock in between; the false
        // probe, granted a moment ago, is now BUSY.
        QVERIFY(file.lock(QtLockedFile::LockWrite, false, 1));
        QCOMPARE(file.lockMode(), QtLockedFile::LockWrite);
        QCOMPARE(CLockHolder::probe(path, false), QByteArray("BUSY"));
        // Asking for LockNone is a release: the scope falls back to 0 and other processes can lock
        // again.
        QVERIFY(file.lock(QtLockedFile::LockNone));
        QVERIFY(!file.isLocked());
        QCOMPARE(file.lockScope(), 0);
        QCOMPARE(CLockHolder::probe(path, true), QByteArray("LOCKED"));
    }

    // A waiting lock is granted once the other process lets go.
    void blockingLockWaits()
    {
        const QString path = newPath();
        CLockHolder holder;
        QVERIFY(holder.hold(path));
        QtLockedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QTimer::singleShot(200, [&holder] { holder.release(); });
        // The release runs from this thread's event loop, which the waiting
        // lock blocks; so wait on a second thread.
        bool locked = false;
        QThread *waiter = QThread::create([&] { locked = file.lock(QtLockedFile::LockWrite, true, 1); });
        waiter->start();
        // Runs the event loop while it polls, which is what lets the release timer fire.
        QTRY_VERIFY_WITH_TIMEOUT(waiter->isFinished(), 60000);
        delete waiter;
        // Read only after the thread has finished, so the plain bool needs no lock of its own.
        QVERIFY(locked);
        QCOMPARE(file.lockMode(), QtLockedFile::LockWrite);
    }

    // The held mode and scope ask nothing of the system; another scope does.
    void sameModeAndScope()
    {
        QtLockedFile file(newPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.lock(QtLockedFile::LockWrite, false, 1));
        CLogCapture log;
        {
            CDescriptorHidden hidden(file.handle());
            QVERIFY(file.lock(QtLockedFile::LockWrite, false, 1));
            QVERIFY(warnings(log).isEmpty());
            // Moving from scope 1 to 2 cannot be answered from the remembered state; it needs
            // fcntl, which fails on the closed descriptor.
            QVERIFY(!file.lock(QtLockedFile::LockWrite, false, 2));
        }
        QVERIFY(!warnings(log).filter(QStringLiteral("QtLockedFile::lock(): fcntl:")).isEmpty());
        // The failed release kept the mode; the failed request changed nothing.
        QCOMPARE(file.lockMode(), QtLockedFile::LockWrite);
        QCOMPARE(file.lockScope(), 1);
        // With the descriptor back the same request succeeds, so the failure left the object
        // usable.
        QVERIFY(file.lock(QtLockedFile::LockWrite, false, 2));
        QCOMPARE(file.lockScope(), 2);
    }

    void truncateRefused()
    {
        const QString path = newPath();
        // The file must exist beforehand, or the final check that it is gone would prove nothing.
        QVERIFY(touch(path));
        QtLockedFile file(path);
        CLogCapture log;
        QVERIFY(!file.open(QIODevice::ReadWrite | QIODevice::Truncate, QtLockedFile::RemoveOnClose));
        QVERIFY(!file.isOpen());
        QVERIFY(warnings(log).contains(QStringLiteral("QtLockedFile::open(): Truncate mode not allowed.")));
        QCOMPARE(file.flags(), QtLockedFile::Flags(QtLockedFile::RemoveOnClose));
        // The flags of the refused call still decide.
        file.close();
        QVERIFY(!QFileInfo::exists(path));
    }

    void removeOnCloseIfLocked_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("locked") << true;
        QTest::newRow("not locked") << false;
    }

    void removeOnCloseIfLocked()
    {
        QFETCH(bool, locked);
        const QString path = newPath();
        {
            QtLockedFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite, QtLockedFile::RemoveOnCloseIfLocked));
            if (locked)
                QVERIFY(file.lock(QtLockedFile::LockWrite, false, 1));
            // Closed by hand rather than by the destructor, so that the state after closing can
            // still be asked for.
            file.close();
            QVERIFY(!file.isOpen());
            QVERIFY(!file.isLocked());
        }
        // The locked row expects the file gone, the other row expects it kept.
        QCOMPARE(QFileInfo::exists(path), !locked);
    }

    // Neither locks nor calls close(): leaving the scope must be enough to remove the file.
    void removeOnCloseAlways()
    {
        const QString path = newPath();
        QVERIFY(touch(path));
        {
            QtLockedFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite, QtLockedFile::RemoveOnClose));
        }
        QVERIFY(!QFileInfo::exists(path));
    }

    void destructorReleases()
    {
        const QString path = newPath();
        {
            QtLockedFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.lock(QtLockedFile::LockWrite, false, 1));
            QCOMPARE(CLockHolder::probe(path), QByteArray("BUSY"));
        }
        // Opened without a remove flag, so closing gives up the lock but leaves the file.
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(CLockHolder::probe(path), QByteArray("LOCKED"));
    }

    void notOpen()
    {
        QtLockedFile file(newPath());
        CLogCapture log;
        QVERIFY(!file.unlock());
        QVERIFY(!file.lock(QtLockedFile::LockRead));
        QCOMPARE(warnings(log),
            QStringList({QStringLiteral("QtLockedFile::unlock(): file is not opened"),
                QStringLiteral("QtLockedFile::lock(): file is not opened")}));
        QVERIFY(file.open(QIODevice::ReadWrite));
        log.clear();
        // On an open file, unlocking without a lock held counts as success and says nothing.
        QVERIFY(file.unlock());
        QVERIFY(warnings(log).isEmpty());
    }
};

KM_TEST_MAIN(TestLockedFile)

#include "tst_lockedfile.moc"
