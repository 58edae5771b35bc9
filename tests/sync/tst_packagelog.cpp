/*
 * Checks the on-disk package log that the version cache keeps for a Space: a 56-byte header, a gap
 * up to offset 128, then a copy of the package as it was before the entry being written. The tests
 * drive the cache or a CPackageLog directly and compare the raw bytes of the log with headers put
 * together by hand. A crash is played by saving the log at named hook points, writing those bytes
 * back and restarting the cache, which then restores, keeps or gives up the package. init()
 * rebuilds the Space, the cache and a fake clock for each test, and that clock drives the checks
 * on when an idle log may go.
 */
#include <QtTest>

#include <memory>

#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "core/Space.h"
#include "db/DBPackage.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/PackageLog.h"
#include "sync/VersionCache.h"

namespace {

// The header as the file format describes it, built here byte by byte.
QByteArray packageLogHeader(const QByteArray &id, bool flag, quint64 size, quint16 offset = 128)
{
    // Bytes not set below stay zero. That covers 9 to 15, between the flag and the size, and the
    // ID field from 24 to 55 when the ID is not 32 bytes long, as in the header of a log without a
    // current package.
    QByteArray bytes(56, '\0');
    bytes[0] = char(0x00);
    bytes[1] = char(0xAB);
    bytes[2] = char(0x08);
    bytes[3] = char(0x92);
    bytes[4] = char(offset & 0xFF);
    bytes[5] = char(offset >> 8);
    bytes[6] = char(56);
    bytes[7] = char(0);
    bytes[8] = char(flag ? 1 : 0);
    // Lowest byte first: a size of 300 is 0x012C, so byte 16 gets 0x2C, byte 17 gets 0x01 and the
    // other six stay zero.
    for (int i = 0; i < 8; ++i)
        bytes[16 + i] = char((size >> (8 * i)) & 0xFF);
    if (id.size() == 32)
        bytes.replace(24, 32, id);
    return bytes;
}

// Returns a marker for a file that cannot be opened, so that a comparison tells a missing log from
// an empty one. A negative length reads to the end.
QByteArray packageLogRead(const QString &path, qint64 length = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return length < 0 ? file.readAll() : file.read(length);
}

bool packageLogWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Pads or cuts to exactly 32 characters, the length an ID needs: "ENDED" becomes those five
// letters and 27 times '7'.
QByteArray packageLogID(const char *stem)
{
    return QByteArray(stem).leftJustified(32, '7', true);
}

} // namespace

class TestPackageLog : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<QTemporaryDir> m_Sources;
    std::unique_ptr<CVersionCache> m_Cache;
    int m_Serial = 0;

    QString logPath() const { return CPackageLog::logPath(m_Space->getGlobalSpaceID()).absolutePathAndName(); }

    // Plays a restart of the program on the same Space and files. The old cache has to be closed
    // by hand, because reset() builds the new object before it destroys the old one, and both
    // could otherwise be working on the same log.
    CVersionCache &restart()
    {
        if (m_Cache)
            m_Cache->closeCache();
        m_Space->closeVersionCache();
        m_Cache.reset(new CVersionCache(m_Space.data()));
        m_Cache->initVersionCache();
        return *m_Cache;
    }

    // Puts the bytes into a source file of its own (s1, s2, ...) and copies that into the current
    // package as one entry. On success id names the package that took the entry. False means that
    // either the source could not be written or copyIn() failed.
    bool store(const QByteArray &bytes, const QByteArray &name, QByteArray &id)
    {
        const QString path = m_Sources->filePath(QStringLiteral("s%1").arg(++m_Serial));
        if (!packageLogWrite(path, bytes))
            return false;
        QByteArray digest;
        return m_Cache->copyIn(nullptr, CArchiveManager::instance(), CPath(path), name, id, digest, false);
    }

    QString packageFile(const QByteArray &id) { return m_Cache->getPackageFile(id, false).absolutePathAndName(); }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Sources.reset(new QTemporaryDir);
        restart();
    }

    void cleanup()
    {
        // The hook goes first: a test that stopped at a failed check may have left a lambda that
        // refers to its own local variables, and closing the cache could still reach a crash
        // point.
        CVersionCache::setCrashPointHookForTesting(nullptr);
        if (m_Cache)
            m_Cache->closeCache();
        // The cache was given a raw pointer to the Space, so it is destroyed before the shared
        // pointer lets go.
        m_Cache.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Sources.reset();
        m_Clock.reset();
    }

    // Follows one package from start to end and checks the header after each step, with the hook
    // saving the log at points inside the second copy. The first entry fills the package that
    // startPackage() announced, so both stores return the same ID.
    void headerAfterEachStep()
    {
        // A fresh Space has no log until its first version.
        QVERIFY(!QFileInfo::exists(logPath()));
        // Started: the new ID, no copy.
        QVERIFY(m_Cache->startPackage());
        const QByteArray started = m_Cache->currentResourceID();
        QCOMPARE(packageLogRead(logPath()), packageLogHeader(started, false, 0));
        QByteArray id;
        QVERIFY(store("first version", "v1", id));
        QCOMPARE(id, started);
        // Four fixed bytes, then 128 and 56 as little-endian 16-bit numbers, then the flag, which
        // is clear once the store is done.
        QCOMPARE(packageLogRead(logPath(), 9), QByteArray::fromHex("00AB089280003800" "00"));
        QCOMPARE(packageLogRead(logPath(), 56).mid(24), id);
        const qint64 before = QFileInfo(packageFile(id)).size();
        const QByteArray packageBefore = packageLogRead(packageFile(id));

        QMap<QByteArray, QByteArray> seen;
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            seen.insert(point, packageLogRead(logPath()));
        });
        QByteArray same;
        QVERIFY(store("second version", "v2", same));
        CVersionCache::setCrashPointHookForTesting(nullptr);
        QCOMPARE(same, id);
        // Backup copied: size and ID on disk with the flag clear, the copy after the gap.
        QCOMPARE(seen.value("backup-copied").left(56), packageLogHeader(id, false, quint64(before)));
        QCOMPARE(seen.value("backup-copied").mid(128, int(before)), packageBefore);
        QCOMPARE(seen.value("backup-flagged").left(56), packageLogHeader(id, true, quint64(before)));
        QCOMPARE(seen.value("package-closed").left(56), packageLogHeader(id, true, quint64(before)));
        // Entry added and package closed.
        const QByteArray added = packageLogRead(logPath());
        // Only the flag has changed since the package was closed; the size of the copy stays in
        // the header.
        QCOMPARE(added.left(56), packageLogHeader(id, false, quint64(before)));

        // A crash while flagged: the next start writes the copy back.
        QVERIFY(packageLogWrite(logPath(), seen.value("backup-flagged")));
        restart();
        QCOMPARE(packageLogRead(packageFile(id)), packageBefore);
        // Restoring uses up the copy: flag and size are both back to zero, while the package stays
        // current under its ID.
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(id, false, 0));
        QCOMPARE(m_Cache->currentResourceID(), id);

        // Ended.
        QVERIFY(m_Cache->endPackage(id, false));
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(QByteArray(), false, 0));
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_NEW);
    }

    void newPackageIsFlaggedInOneHeaderWrite()
    {
        QVERIFY(m_Cache->startPackage());
        const QByteArray id = m_Cache->currentResourceID();
        const QByteArray started = packageLogRead(logPath());
        QMap<QByteArray, QByteArray> seen;
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            seen.insert(point, packageLogRead(logPath()));
        });
        QByteArray stored;
        QVERIFY(store("first version", "v1", stored));
        CVersionCache::setCrashPointHookForTesting(nullptr);
        QCOMPARE(stored, id);
        // Nothing to copy: no header of its own before the flag; the flag,
        // ID and empty size come in one write, before the package exists.
        QCOMPARE(seen.value("backup-copied").left(56), started);
        QCOMPARE(seen.value("backup-flagged").left(56), packageLogHeader(id, true, 0));
        QVERIFY(seen.value("backup-flagged").size() >= 128);

        // A crash with that header and a half-written package: the next
        // start empties the package, which stays current (no orphan).
        m_Cache->closeCache();
        QVERIFY(packageLogWrite(logPath(), seen.value("backup-flagged")));
        QVERIFY(packageLogWrite(packageFile(id), QByteArray(100, 'B')));
        restart();
        QCOMPARE(m_Cache->currentResourceID(), id);
        // The header gives the package's earlier size as 0, so going back to it leaves an empty
        // file instead of the 100 bytes.
        QCOMPARE(QFileInfo(packageFile(id)).size(), qint64(0));
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(id, false, 0));
        QVERIFY(store("again", "v2", stored));
        QCOMPARE(stored, id);
        QVERIFY(m_Cache->endPackage(id, false));
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getSize(), QFileInfo(packageFile(id)).size());
    }

    // Fields are read and written lowest byte first. Reading two bytes at 16 therefore gives
    // 0x0708, the low end of the value, and a length of zero or less gives 0.
    void headerFields()
    {
        CPackageLogHeader header;
        header.setValue(16, 8, Q_UINT64_C(0x0102030405060708));
        QCOMPARE(header.bytes().mid(16, 8), QByteArray::fromHex("0807060504030201"));
        QCOMPARE(header.getValue(16, 8), Q_UINT64_C(0x0102030405060708));
        QCOMPARE(header.getValue(16, 2), quint64(0x0708));
        QCOMPARE(header.getValue(16, 0), quint64(0));
        QCOMPARE(header.getValue(16, -1), quint64(0));
    }

    // The short ID is not written at all, so its field holds 32 zero bytes. The one with a dot has
    // the right length and is written as it is, so it has to be turned down on reading.
    void idsThatAreNoPackageReadBackEmpty_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("shorter than 32") << QByteArray("SHORT") << QByteArray(32, '\0');
        QTest::newRow("32 with a dot") << QByteArray("ABCDEFGHIJKLMNOP.RSTUVWXYZ012345")
                                       << QByteArray("ABCDEFGHIJKLMNOP.RSTUVWXYZ012345");
    }

    void idsThatAreNoPackageReadBackEmpty()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, stored);
        m_Cache->closeCache();
        {
            CPackageLog log;
            QVERIFY(log.openPackageLog(m_Space->getGlobalSpaceID()));
            log.resourceID = id;
            QVERIFY(log.writeHeader());
        }
        QCOMPARE(packageLogRead(logPath(), 56).mid(24), stored);
        CPackageLog reread;
        // Preset so that the check below shows openPackageLog() clearing the field, not merely
        // leaving it empty.
        reread.resourceID = "KEPT";
        QVERIFY(reread.openPackageLog(m_Space->getGlobalSpaceID()));
        QVERIFY(reread.resourceID.isEmpty());
        // Started from such a log, the cache begins a package of its own.
        restart();
        QCOMPARE(m_Cache->currentResourceID().size(), 32);
        QVERIFY(m_Cache->currentResourceID() != id);
    }

    // The file starts at 3 MiB, 3145728 bytes. Without a copy it is cut to 128 + 2097152 =
    // 2097280. A copy of 2500000 is longer than 2 MiB, so the limit moves up to 2500128 and the
    // copy keeps its full room.
    void longLogIsCutBack_data()
    {
        QTest::addColumn<qint64>("packageSize");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("no copy: 128 + 2 MiB") << qint64(0) << qint64(128 + 2097152);
        QTest::newRow("a longer copy stays") << qint64(2500000) << qint64(128 + 2500000);
    }

    void longLogIsCutBack()
    {
        QFETCH(qint64, packageSize);
        QFETCH(qint64, expected);
        m_Cache->closeCache();
        QVERIFY(packageLogWrite(logPath(), QByteArray(3 * 1024 * 1024, 'L')));
        CPackageLog log;
        QVERIFY(log.openPackageLog(m_Space->getGlobalSpaceID()));
        log.packageSize = packageSize;
        QVERIFY(log.writeHeader());
        log.closePackageLog();
        QCOMPARE(QFileInfo(logPath()).size(), expected);
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(QByteArray(), false, quint64(packageSize)));
    }

    // An ID that already has a row must not be used for new entries. The cache reports it and
    // starts a package with a fresh ID, which replaces the old one in the log.
    void startWithALogWhosePackageHasARow()
    {
        const QByteArray ended = packageLogID("ENDED");
        QVERIFY(packageLogWrite(logPath(), packageLogHeader(ended, false, 0)));
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), ended},
                {QStringLiteral("Status"), int(CVersionCache::S_NEW)}}));
        CLogCapture log;
        restart();
        QVERIFY(log.contains(QStringLiteral("package already exists in db:")));
        const QByteArray fresh = m_Cache->currentResourceID();
        QCOMPARE(fresh.size(), 32);
        QVERIFY(fresh != ended);
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(fresh, false, 0));
    }

    void flaggedCopy_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("ended");
        QTest::newRow("incomplete copy: not used") << false << false;
        QTest::newRow("complete copy: restored") << true << false;
        // A group that filled its package ends it at once and leaves the
        // clear of the flag to the next header sync: a crash in between
        // finds the flag of a package that has its row.
        QTest::newRow("complete copy of an ended package: not used") << true << true;
    }

    void flaggedCopy()
    {
        QFETCH(bool, complete);
        QFETCH(bool, ended);
        QByteArray id;
        QVERIFY(store("one", "one", id));
        QVERIFY(store("two", "two", id));
        const QByteArray good = packageLogRead(packageFile(id));
        m_Cache->closeCache();
        // The log of a crash while a third entry was written, with what the
        // package was before it; the package itself left broken.
        QByteArray logBytes = packageLogHeader(id, true, quint64(good.size()));
        logBytes += QByteArray(128 - 56, '\0');
        // The header promises the full size in both cases, so with half the bytes behind it the
        // copy can be recognised as too short.
        logBytes += complete ? good : good.left(good.size() / 2);
        QVERIFY(packageLogWrite(logPath(), logBytes));
        // Loses its last 30 bytes and gains 100, so it ends 70 bytes longer than the good package
        // and differs from it in size as well as content.
        const QByteArray broken = good.left(good.size() - 30) + QByteArray(100, 'B');
        QVERIFY(packageLogWrite(packageFile(id), broken));
        if (ended) {
            CDBPackage row;
            row.setSpaceID(m_Space->getSpaceID());
            row.setResourceID(id);
            row.setSize(broken.size());
            row.setStatus(CVersionCache::S_NEW);
            QVERIFY(row.commitDB(CDBPackage::CommitMode(0)));
        }

        restart();
        if (ended) {
            // What the row records stays; the next entry starts a package.
            QCOMPARE(packageLogRead(packageFile(id)), broken);
            const QByteArray next = m_Cache->currentResourceID();
            QVERIFY(!next.isEmpty() && next != id);
            QByteArray stored;
            QVERIFY(store("three", "three", stored));
            QCOMPARE(stored, next);
            QCOMPARE(packageLogRead(packageFile(id)), broken);
            QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(next, false, 0));
            return;
        }
        QCOMPARE(m_Cache->currentResourceID(), id);
        if (complete) {
            QCOMPARE(packageLogRead(packageFile(id)), good);
            QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(id, false, 0));
        } else {
            QCOMPARE(packageLogRead(packageFile(id)), broken);
        }
    }

    // A folder in the log's place makes the start fail, but the same start also removes it with
    // its contents. The next store can then create the log as a file.
    void packageLogThatIsAFolderIsRemoved()
    {
        m_Cache->closeCache();
        QVERIFY(QDir().mkpath(logPath() + QStringLiteral("/inner")));
        QVERIFY(packageLogWrite(logPath() + QStringLiteral("/inner/file"), "x"));
        CLogCapture log;
        restart();
        QVERIFY(log.contains(QStringLiteral("Failed to start package!")));
        QVERIFY(log.contains(QStringLiteral("Correction of previous bug that created a directory:")));
        QVERIFY(!QFileInfo::exists(logPath()));
        QByteArray id;
        QVERIFY(store("after", "after", id));
        QVERIFY(QFileInfo(logPath()).isFile());
    }

    // A log may go only while it is open, has been idle for more than 600000 and does not name the
    // current package. The limit itself is still too early: at 600000 the answer is no, at 600001
    // yes. Writing the header starts the wait again.
    void removable()
    {
        CPackageLog log;
        QVERIFY(!log.removable(QByteArray()));
        QVERIFY(log.openPackageLog(m_Space->getGlobalSpaceID()));
        QVERIFY(!log.removable(QByteArray()));
        m_Clock->advance(600000);
        QVERIFY(!log.removable(QByteArray()));
        m_Clock->advance(1);
        QVERIFY(log.removable(QByteArray()));
        QVERIFY(log.writeHeader());
        QVERIFY(!log.removable(QByteArray()));
        m_Clock->advance(600001);
        log.resourceID = packageLogID("CURRENT");
        QVERIFY(!log.removable(log.resourceID));
        QVERIFY(log.removable(packageLogID("OTHER")));
        log.closePackageLog();
        QVERIFY(!log.removable(QByteArray()));
        log.removePackageLog();
        QVERIFY(!QFileInfo::exists(logPath()));
        QVERIFY(!log.removable(QByteArray()));
    }

    // Being idle is not enough while a package is current. Ending the package writes the header,
    // which restarts the wait, so the log survives the second check and goes only after another
    // 600001.
    void idleLogIsRemovedOnlyWithoutACurrentPackage()
    {
        QByteArray id;
        QVERIFY(store("x", "x", id));
        m_Clock->advance(600001);
        m_Cache->checkAndRemovePackageLog();
        QVERIFY(QFileInfo::exists(logPath()));
        QVERIFY(m_Cache->endPackage(id, false));
        m_Cache->checkAndRemovePackageLog();
        QVERIFY(QFileInfo::exists(logPath()));
        m_Clock->advance(600001);
        m_Cache->checkAndRemovePackageLog();
        QVERIFY(!QFileInfo::exists(logPath()));
        QByteArray next;
        QVERIFY(store("y", "y", next));
        QVERIFY(next != id);
        QCOMPARE(packageLogRead(logPath(), 56), packageLogHeader(next, false, 0));
    }
};

KM_TEST_MAIN(TestPackageLog)
#include "tst_packagelog.moc"
