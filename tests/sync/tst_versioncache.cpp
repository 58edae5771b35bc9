/*
 * Tests how a Space's version cache stores files as entries of zip packages, reads them back,
 * closes a package and goes on after a restart. Before each test, init() builds a Space with its
 * own database, source folder and cache object, which cleanup() takes down in reverse. Tests
 * mostly write a source file, put it in through store() or copyIn(), then compare the bytes read
 * back, the package row and the files on disk. States that normal use rarely reaches are made by
 * hand, from a written log header, prepared zips, inserted rows and a hook called at named points
 * of the cache's work.
 */
#include <QtTest>

#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <thread>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include "core/Space.h"
#include "cryptography/KeyAES.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "kernel/FileContentWatch.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/DelayedEventManager.h"
#include "sync/PackageLog.h"
#include "sync/SpaceFileCache.h"
#include "sync/VersionCache.h"

namespace {

// The same size and seed give the same bytes in each run, so a test can compare content without
// keeping a copy on disk. The bytes hardly compress, which keeps package sizes near the source
// sizes. The size has to fit an int.
QByteArray versionCacheRandom(qint64 size, quint32 seed)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator random(seed);
    // The generator fills whole 4-byte words, and the loop below adds the rest one by one. A size
    // of 7 gives one word, and the loop then sets bytes 4 to 6, so no byte stays uninitialized.
    const int words = int(size / 4);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), words);
    for (int i = words * 4; i < bytes.size(); ++i)
        bytes[i] = char(random.generate());
    return bytes;
}

// "<where>|<read or write>|<path>" per file-content report; the hook runs
// on the main thread only, which is the test thread.
QStringList g_VersionCacheWatchReports;

// Has the plain function signature the hook needs, so the reports go to a global list instead of a
// captured one. Every test that installs it has to clear the list first.
void versionCacheWatchRecord(const CFileContentWatch::CReport &report)
{
    g_VersionCacheWatchReports << QStringLiteral("%1|%2|%3")
                                      .arg(QString::fromLatin1(report.where),
                                          report.write ? QStringLiteral("write") : QStringLiteral("read"),
                                          QString::fromUtf8(report.path));
}

QByteArray versionCacheMd5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// Creates missing parent folders and replaces old content whole, so a shorter text leaves no tail
// of a longer one. Returns false when the file does not open or takes fewer bytes than given.
bool versionCacheWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives a marker text, so a comparison with empty content does not
// pass by accident.
QByteArray versionCacheRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A 32-character resource ID of the test's own.
QByteArray versionCacheID(const char *stem, int n = 0)
{
    // The stem and eight digits are padded with Q, or cut, to 32 characters. "ADOPTED" with 0
    // becomes "ADOPTED00000000" and 17 times Q. A stem above 24 characters would lose digits, and
    // IDs that differ only in their number could then be equal.
    return (QByteArray(stem) + QByteArray::number(n).rightJustified(8, '0')).leftJustified(32, 'Q', true);
}

// A zip of `entries` stored entries; the first holds `payload` bytes, the
// others one byte each.
bool versionCacheZip(const QString &path, int entries, qint64 payload)
{
    // Starts from no file, so the result depends on the arguments alone. Zero entries are allowed
    // and give an empty archive.
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).path());
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (int i = 0; i < entries; ++i) {
        QuaZipFile entry(&zip);
        // Method 0 and level 0 store the bytes as they are. The file size is then the payload plus
        // a fixed overhead, on which versionCacheZipOfSize() relies.
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("e%1").arg(i)), nullptr, 0, 0, 0))
            return false;
        const QByteArray bytes = i == 0 ? versionCacheRandom(payload, 7) : QByteArray(1, 'x');
        if (entry.write(bytes) != bytes.size())
            return false;
        // Closing an entry writes its final data, so an error can show up only now. The same holds
        // for the zip below, whose central directory is written at its close.
        entry.close();
        if (entry.getZipError() != 0)
            return false;
    }
    zip.close();
    return zip.getZipError() == 0;
}

// A zip of exactly `size` bytes (one stored entry).
bool versionCacheZipOfSize(const QString &path, qint64 size)
{
    // A first zip with 1000 bytes of payload measures what the zip format adds, and the second one
    // takes that off the wanted size. With an overhead of h bytes, a wanted 2097152 gives a
    // payload of 2097152 - h. The entry's name is the same both times, so h does not change. The
    // size must be at least h, and the last check confirms the result.
    if (!versionCacheZip(path, 1, 1000))
        return false;
    const qint64 overhead = QFileInfo(path).size() - 1000;
    return versionCacheZip(path, 1, size - overhead) && QFileInfo(path).size() == size;
}

// The names of a zip's entries; every entry is read to its end, which
// checks its CRC. "<bad>" when the zip or an entry cannot be read.
QStringList versionCacheEntries(const QString &path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return {QStringLiteral("<bad>")};
    QStringList names;
    // Goes through the entries in the order of the central directory, so the tests can compare the
    // whole list and with it the order of adding.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return {QStringLiteral("<bad>")};
        entry.readAll();
        entry.close();
        // The CRC is compared when a fully read entry is closed, so the error has to be asked for
        // after close().
        if (entry.getZipError() != 0)
            return {QStringLiteral("<bad>")};
        names << zip.getCurrentFileName();
    }
    return names;
}

// Every file below a folder, for tests that must leave the disk untouched.
QStringList versionCacheFiles(const QString &folder)
{
    // Folders and hidden files are listed as well, so a leftover folder or temporary file shows
    // up. The list holds paths without sizes or content.
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // The iterator promises no order, and two listings are compared as they stand.
    files.sort();
    return files;
}

// An archive manager whose compression filter is read from a file of the
// test (the process-wide one read its file at its first use).
class CVersionCacheFilteredArchive : public CArchiveManager
{
public:
    CVersionCacheFilteredArchive() = default;
};

} // namespace

// Holds what each test gets anew. References to the cache that a test keeps are valid until the
// next restart(), which replaces the object behind m_Cache.
class TestVersionCache : public QObject
{
    Q_OBJECT

private:
    // Installed before the fixture and removed after it, so times taken while the Space is built
    // or torn down come from the fake clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<QTemporaryDir> m_Sources;
    // Built with a bare pointer to m_Space, so it has to be closed and destroyed before m_Space is
    // cleared.
    std::unique_ptr<CVersionCache> m_Cache;
    // Counts on through all tests of a run and is never set back, so no two calls of source()
    // share a file name.
    int m_Serial = 0;

    CArchiveManager *archive() const { return CArchiveManager::instance(); }

    // Each call writes a new file, even for bytes stored before. Tests that change a source or
    // copy it twice therefore keep the returned path.
    QString source(const QByteArray &bytes)
    {
        const QString path = m_Sources->filePath(QStringLiteral("source-%1").arg(++m_Serial));
        versionCacheWrite(path, bytes);
        return path;
    }

    // A cache object of the Space's own, started as at a start of the agent.
    CVersionCache &restart()
    {
        // Both the previous object and the one held by the Space are closed before the new one
        // starts, so no two open caches continue the same package. Closing an object that is
        // already closed has to work, as a test may have called closeCache() itself.
        if (m_Cache)
            m_Cache->closeCache();
        m_Space->closeVersionCache();
        m_Cache.reset(new CVersionCache(m_Space.data()));
        m_Cache->initVersionCache();
        return *m_Cache;
    }

    // The log belongs to the Space by its global ID, so a new cache object of the same Space finds
    // the header an earlier one left.
    QString logPath() const
    {
        return CPackageLog::logPath(m_Space->getGlobalSpaceID()).absolutePathAndName();
    }

    // Makes `id` the package the log names (its file as the test wrote it)
    // and starts a cache that continues it.
    CVersionCache &adopt(const QByteArray &id)
    {
        // The header is written before the restart, since the new cache object learns its current
        // package from it. A test has to put the package file in place before it stores anything.
        // The entries of such a package are not counted yet, which entryCount() shows as -1.
        CPackageLog log;
        log.resourceID = id;
        versionCacheWrite(logPath(), log.makeHeader().bytes());
        return restart();
    }

    // Asks the cache object of the moment, so it can be used before and after a restart(). An ID
    // the cache refuses gives an empty path.
    QString packageFile(const QByteArray &id)
    {
        return m_Cache->getPackageFile(id, true).absolutePathAndName();
    }

    // True only when the copy succeeded and the digest it reported is the MD5 of the given bytes,
    // so each caller checks the digest without a line of its own. The package that took the entry
    // comes back in `id`. Without a manager the process-wide one is used.
    bool store(CVersionCache &cache, const QByteArray &bytes, const QByteArray &name, QByteArray &id,
        bool separate = false, CArchiveManager *manager = nullptr)
    {
        QByteArray digest;
        const bool stored = cache.copyIn(nullptr, manager ? manager : archive(), CPath(source(bytes)), name, id,
            digest, separate);
        return stored && digest == versionCacheMd5(bytes);
    }

    // Copies into memory, so no target file is involved. A failed copy gives a marker text instead
    // of an empty array, which could be real content. A test whose content might equal the marker
    // can ask for `ok`.
    QByteArray readBack(CVersionCache &cache, const QByteArray &id, const QByteArray &name, bool *ok = nullptr)
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QByteArray digest;
        qint64 size = -1;
        const bool copied = cache.copyOut(nullptr, &buffer, id, name, digest, size);
        if (ok)
            *ok = copied;
        return copied ? buffer.data() : QByteArray("<failed>");
    }

    // Lives as long as the test object, since the settings made once in initTestCase() point into
    // it. The folder in m_Sources is new for each test instead.
    QTemporaryDir m_Root;

private slots:
    void initTestCase()
    {
        // Settings reset once, as at a start: the locally encrypted area is
        // known only then.
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // The home folder is set in the environment and passed as an argument before the settings
        // are initialized, so the paths they derive lie in the temporary folder and not in the
        // home of whoever runs the tests.
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    void init()
    {
        // Clears what an earlier test left in the task gates before anything new can run. The
        // order below matters: first the clock, then the fixture, then the Space from the fixture,
        // and last the cache, which needs the Space.
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Sources.reset(new QTemporaryDir);
        QVERIFY(m_Sources->isValid());
        restart();
    }

    void cleanup()
    {
        // Taken off first, because several tests leave their hook installed and it refers to their
        // local variables, which are gone by now. Closing the cache with the hook still in place
        // could call it.
        CVersionCache::setCrashPointHookForTesting(nullptr);
        if (m_Cache)
            m_Cache->closeCache();
        // Runs against the order of init(): the cache goes before the Space it points to, the
        // Space before its fixture, and the clock last.
        m_Cache.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Sources.reset();
        m_Clock.reset();
    }

    // The Space's helpers are handed out as shared pointers: one kept past
    // its Space never reaches the freed Space (under AddressSanitizer a use
    // would be reported), its uses fail instead.
    void helpersKeptPastTheirSpace()
    {
        // Stores a real package first, so the failures below cannot come from an ID without
        // content.
        QByteArray id;
        QVERIFY(store(*m_Cache, "kept content", "kept", id, true));
        // A second object for the same Space, loaded from its database row. It can be destroyed
        // while m_Space, the row and the files stay, so the end of the Space object is the one
        // thing that changes for the helpers.
        QSharedPointer<CSpace> own(new CSpace(m_Space->getSpaceID()));
        CDBQuery row = CDBAPI().getOneSpace(m_Space->getSpaceID(), 0);
        QVERIFY(row.next());
        own->setSpaceDetails(row);
        const QSharedPointer<CVersionCache> cache = own->getArchiveCache();
        const QSharedPointer<CSpaceFileCache> files = own->getSpaceFileCache();
        const QSharedPointer<CDelayedEventManager> delayed = own->getDelayedEventManager();
        // Drops the one strong reference to this Space object. The three helpers live on through
        // their own pointers.
        own.reset();

        CLogCapture capture;
        QByteArray digest;
        bool exists = false;
        qint64 size = 0;
        // The callbacks answer true, so they do not end the work early, and each refusal comes
        // from the helper itself. The text in the log confirms the cause.
        QVERIFY(!cache->copyOutAndEncrypt([] { return true; }, id, digest, exists, size));
        bool discard = false;
        QVERIFY(!cache->copyInAndDecrypt([] { return true; }, id, discard));
        QVERIFY(!discard);
        QVERIFY(files->getCacheDirPath(false).isEmpty());
        QVERIFY(!files->copyOut(id, CPath(m_Sources->filePath(QStringLiteral("out"))), true));
        QVERIFY(!delayed->initialize());
        QVERIFY(capture.contains(QStringLiteral("its Space is gone")));
    }

    // Each row gives a package and a new source, and sameP tells whether the entry still goes into
    // that package. packageSize is used only in rows with 0 entries, since the others build their
    // zip by count.
    void capacity_data()
    {
        QTest::addColumn<qint64>("packageSize");
        QTest::addColumn<int>("entries");
        QTest::addColumn<qint64>("sourceSize");
        QTest::addColumn<bool>("levelZero");
        QTest::addColumn<bool>("sameP");

        QTest::newRow("exactly 2 MiB takes 0 bytes") << qint64(2097152) << 0 << qint64(0) << false << true;
        // The expected results fit a source counted at half its size, rounded down. On top of
        // 2097152 bytes, 1 byte counts as 0 and still fits, while 2 bytes count as 1 and give
        // 2097153, one too many.
        QTest::newRow("exactly 2 MiB takes 1 byte") << qint64(2097152) << 0 << qint64(1) << false << true;
        QTest::newRow("exactly 2 MiB ends before 2 bytes") << qint64(2097152) << 0 << qint64(2) << false << false;
        QTest::newRow("above 2 MiB ends before any entry") << qint64(2097153) << 0 << qint64(0) << false << false;
        // The count is checked before adding: a package with 1000 entries takes one more and then
        // holds 1001, and at 1001 it is closed. The 10 bytes are far from the size limit, so the
        // count alone decides.
        QTest::newRow("1000 entries take one more") << qint64(0) << 1000 << qint64(10) << false << true;
        QTest::newRow("1001 entries end first") << qint64(0) << 1001 << qint64(10) << false << false;
        // Half of 1000000 added to 1500000 is 2000000, which is below 2097152. The next row has
        // the same sizes but counts the source in full, which gives 2500000 and starts a new
        // package.
        QTest::newRow("the halved estimate fits") << qint64(1500000) << 0 << qint64(1000000) << false << true;
        QTest::newRow("a level-0 rule counts in full") << qint64(1500000) << 0 << qint64(1000000) << true << false;
    }

    void capacity()
    {
        QFETCH(qint64, packageSize);
        QFETCH(int, entries);
        QFETCH(qint64, sourceSize);
        QFETCH(bool, levelZero);
        QFETCH(bool, sameP);

        // Stays empty in the other rows, and store() then falls back to the process-wide manager.
        std::unique_ptr<CVersionCacheFilteredArchive> filtered;
        if (levelZero) {
            CSettings *settings = CKernel::sSettings();
            const QString previous = settings->getSettingAsString(CSetting::COMPRESSION_FILTER_FILE);
            const QString filterFile = m_Sources->filePath(QStringLiteral("level0.xfilter"));
            QVERIFY(versionCacheWrite(filterFile, "level=0:*\n"));
            QVERIFY(settings->setSetting(CSetting::COMPRESSION_FILTER_FILE, filterFile));
            // Has to be made while the setting names the test's file. The setting is put back
            // right after, so later tests and the process-wide manager do not see the level-0
            // rule.
            filtered.reset(new CVersionCacheFilteredArchive);
            settings->setSetting(CSetting::COMPRESSION_FILTER_FILE, previous);
        }
        const QByteArray adopted = versionCacheID("ADOPTED");
        CVersionCache &cache = adopt(adopted);
        QCOMPARE(cache.currentResourceID(), adopted);
        // The restart knows the package's name from the log but has not opened the zip, so the
        // count is still unknown.
        QCOMPARE(cache.entryCount(), -1);
        const QString file = packageFile(adopted);
        if (entries > 0) {
            // A continued package's entries are counted when it is first
            // opened for adding: one entry in, the count is known.
            QVERIFY(versionCacheZip(file, entries - 1, 1));
            QByteArray counted;
            // The zip was built with one entry less, and this store fills it up to `entries`. For
            // 1001 it holds 1000 before, which is just the highest count that still takes an
            // entry, so the store itself must not start a new package.
            QVERIFY(store(cache, "counting", "counting", counted));
            QCOMPARE(counted, adopted);
            QCOMPARE(cache.entryCount(), entries);
        } else {
            QVERIFY(versionCacheZipOfSize(file, packageSize));
        }

        QByteArray id;
        const QByteArray content = versionCacheRandom(sourceSize, 11);
        QVERIFY(store(cache, content, "new-entry", id, false, filtered.get()));
        // The returned ID tells where the entry went: the adopted one means it still fitted.
        QCOMPARE(id == adopted, sameP);
        const CDBPackage row = CDBPackage::getEntryByResourceID(adopted);
        // A package gets its database row when it ends. While it is the current one it has none,
        // so the row's presence is the opposite of sameP.
        QCOMPARE(row.getID() != 0, !sameP);
        if (!sameP) {
            QCOMPARE(row.getStatus(), CVersionCache::S_NEW);
            // The row holds the size of the file as it stood at its end. The new package then
            // counts just the entry that did not fit.
            QCOMPARE(row.getSize(), QFileInfo(file).size());
            QCOMPARE(cache.entryCount(), 1);
        } else {
            // With 1000 entries the count becomes 1001. In the rows by size the prepared zip has a
            // single entry, so the count becomes 2.
            QCOMPARE(cache.entryCount(), (entries > 0 ? entries : 1) + 1);
        }
        // Reading works the same from the continued package and from the new one, so this check
        // needs no case for sameP.
        QCOMPARE(readBack(cache, id, "new-entry"), content);
        QVERIFY(versionCacheEntries(packageFile(id)).contains(QStringLiteral("new-entry")));
    }

    void firstEntryOfAnySize()
    {
        CVersionCache &cache = *m_Cache;
        // The totals count only once read from the database.
        QVERIFY(archive()->refreshCurrentTotalPackageSizes(true));
        // Random bytes stay far above 2 MiB in the package too. An empty package has to take its
        // first entry whatever its size, or such a file could never be stored.
        const QByteArray big = versionCacheRandom(50 * 1024 * 1024, 3);
        QByteArray first;
        QVERIFY(store(cache, big, "big", first));
        QCOMPARE(cache.currentResourceID(), first);
        QVERIFY(cache.getPackageSize(first) > 2097152);
        QCOMPARE(versionCacheEntries(packageFile(first)), QStringList {QStringLiteral("big")});
        // The first package is now above the limit, so even five bytes go to a new one, and the
        // first gets its row with S_NEW.
        QByteArray second;
        QVERIFY(store(cache, "small", "small", second));
        QVERIFY(second != first);
        QCOMPARE(CDBPackage::getEntryByResourceID(first).getStatus(), CVersionCache::S_NEW);
        // Compared with at least, as the total may hold other packages besides this one.
        QCOMPARE(archive()->getTotalNonCleanablePackageSize() >= cache.getPackageSize(first), true);
        QCOMPARE(readBack(cache, first, "big"), big);
    }

    void separate_data()
    {
        QTest::addColumn<bool>("currentHasEntry");
        QTest::newRow("non-empty current package") << true;
        QTest::newRow("empty current package") << false;
    }

    // A separate entry must share its package with no entry stored before it. A current package
    // with content is ended first and the new one is ended right after the entry. A current
    // package that is still empty is used as it is and stays current.
    void separate()
    {
        QFETCH(bool, currentHasEntry);
        CVersionCache &cache = *m_Cache;
        QByteArray before;
        if (currentHasEntry)
            QVERIFY(store(cache, "ordinary", "ordinary", before));
        else
            QVERIFY(cache.startPackage());
        const QByteArray current = cache.currentResourceID();
        QByteArray alone;
        QVERIFY(store(cache, "snapshot file", "snapshot", alone, true));
        QCOMPARE(versionCacheEntries(packageFile(alone)), QStringList {QStringLiteral("snapshot")});
        if (currentHasEntry) {
            QVERIFY(alone != before);
            QCOMPARE(CDBPackage::getEntryByResourceID(before).getStatus(), CVersionCache::S_NEW);
            QCOMPARE(CDBPackage::getEntryByResourceID(alone).getStatus(), CVersionCache::S_NEW);
            // No package is current after the separate one has ended, so the next store has to
            // start one.
            QVERIFY(cache.currentResourceID().isEmpty());
        } else {
            // The empty package was reused, so no unused package is left behind. It has not ended,
            // and so has no row.
            QCOMPARE(alone, current);
            QCOMPARE(cache.currentResourceID(), alone);
            QCOMPARE(CDBPackage::getEntryByResourceID(alone).getID(), 0u);
        }
    }

    void roundTrip()
    {
        CVersionCache &cache = *m_Cache;
        // The 3 bytes above 5 MiB make the last piece a short one, which a copy in fixed pieces
        // has to handle.
        const QByteArray content = versionCacheRandom(5 * 1024 * 1024 + 3, 5);
        QByteArray id;
        QByteArray inDigest;
        QVERIFY(cache.copyIn(nullptr, archive(), CPath(source(content)), "version-1", id, inDigest, false));
        QCOMPARE(inDigest, versionCacheMd5(content));
        const QString target = m_Sources->filePath(QStringLiteral("out/restored.bin"));
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QByteArray outDigest;
        qint64 size = 0;
        QVERIFY(cache.copyOut(nullptr, id, "version-1", CPath(target), outDigest, size, false));
        QCOMPARE(versionCacheRead(target), content);
        QCOMPARE(outDigest, inDigest);
        QCOMPARE(size, qint64(content.size()));
        // Without overwrite an existing target stays as it is.
        QVERIFY(!cache.copyOut(nullptr, id, "version-1", CPath(target), outDigest, size, false));
        // Other content is put there before the copy with overwrite. Otherwise the comparison
        // below would also pass if the copy wrote nothing and the file of the first copy were
        // still in place.
        QVERIFY(versionCacheWrite(target, "old"));
        QVERIFY(cache.copyOut(nullptr, id, "version-1", CPath(target), outDigest, size, true));
        QCOMPARE(versionCacheRead(target), content);
        // Through the archive manager, which hands over to the Space's cache.
        QByteArray managed;
        QByteArray md5;
        QVERIFY(archive()->copyToArchive(nullptr, m_Space->getSpaceID(), CPath(source("managed")), "version-2",
            managed, md5, false));
        QVERIFY(archive()->packageExists(m_Space->getSpaceID(), managed));
        const QString second = m_Sources->filePath(QStringLiteral("out/managed.txt"));
        QVERIFY(archive()->copyFromArchive(nullptr, m_Space->getSpaceID(), managed, "version-2", CPath(second), md5,
            size, false));
        QCOMPARE(versionCacheRead(second), QByteArray("managed"));
    }

    // The version cache's copies count for the main thread's file-content
    // warning: done inside one event, a copy of 5 MiB (that does not
    // compress) into the cache reads its source and writes the package, a
    // copy out reads the package and the entry (named by its package and its
    // name) and writes its target; the same copies at the test's top level
    // count nothing.
    void copiesCountForTheFileContentWatch_data()
    {
        // The lists are compared as a whole, so the order of the reports and their number count as
        // well: each place reports once, however many pieces the 5 MiB are copied in.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("sites");
        QTest::newRow("copy in") << "in"
                                 << QStringList({QStringLiteral("CFile::read|read|source"),
                                        QStringLiteral("CEncryptedFile::write|write|package")});
        QTest::newRow("copy out to a file") << "out"
                                            << QStringList({QStringLiteral("CEncryptedFile::read|read|package"),
                                                   QStringLiteral("CVersionCache::copyData|read|package/watched"),
                                                   QStringLiteral("CFile::write|write|target")});
        QTest::newRow("copy out to memory") << "memory"
                                            << QStringList({QStringLiteral("CEncryptedFile::read|read|package"),
                                                   QStringLiteral("CVersionCache::copyData|read|package/watched")});
    }
    void copiesCountForTheFileContentWatch()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, sites);
        CVersionCache &cache = *m_Cache;
        const QByteArray content = versionCacheRandom(5 * 1024 * 1024, 11);
        const QString path = source(content);
        QByteArray id;
        QByteArray digest;
        // At the top level: nothing counts.
        QVERIFY(cache.copyIn(nullptr, archive(), CPath(path), "watched", id, digest, true));
        const QString target = m_Sources->filePath(QStringLiteral("watched.bin"));
        qint64 copied = 0;
        QVERIFY(cache.copyOut(nullptr, id, "watched", CPath(target), digest, copied, true));

        g_VersionCacheWatchReports.clear();
        // The watch and its hook are global. Their earlier state is kept here and put back below,
        // so other tests are not affected.
        const bool wasWatching = CFileContentWatch::isWatching();
        CFileContentWatch::setWatching(true);
        const CFileContentWatch::ReportHook previous = CFileContentWatch::setReportHook(&versionCacheWatchRecord);
        bool ok = false;
        bool done = false;
        // Starts as the stored package, which is the one that both ways of copying out read.
        // Copying in replaces it with the package it writes, so the report paths can be matched in
        // all three cases.
        QByteArray second = id;
        // The timer runs the copy from the event loop that qWaitFor() spins, which makes it work
        // done inside an event. The lambda uses local variables by reference, so it has to finish
        // before the test returns.
        QTimer::singleShot(0, [&] {
            qint64 size = 0;
            if (how == QLatin1String("in")) {
                ok = cache.copyIn(nullptr, archive(), CPath(path), "watched-again", second, digest, true);
            } else if (how == QLatin1String("out")) {
                ok = cache.copyOut(nullptr, id, "watched", CPath(target), digest, size, true);
            } else {
                QBuffer buffer;
                buffer.open(QIODevice::WriteOnly);
                ok = cache.copyOut(nullptr, &buffer, id, "watched", digest, size) && buffer.size() == content.size();
            }
            done = true;
        });
        const bool finished = QTest::qWaitFor([&done] { return done; }, 60000);
        // Put back before the first check, because a failing QVERIFY leaves the test at once and
        // would leave the hook installed.
        CFileContentWatch::setReportHook(previous);
        CFileContentWatch::setWatching(wasWatching);
        QVERIFY(finished);
        QVERIFY(ok);
        QStringList seen;
        // Takes a copy of each report, since the temporary paths in it are replaced by fixed words
        // that can be compared between runs.
        for (QString report : qAsConst(g_VersionCacheWatchReports)) {
            report.replace(path, QStringLiteral("source"));
            report.replace(packageFile(second), QStringLiteral("package"));
            // The copy is written beside its target and renamed over it.
            report.replace(m_Sources->filePath(QStringLiteral("~watched.bin.~km.tmp")), QStringLiteral("target"));
            seen << report;
        }
        QCOMPARE(seen, sites);
    }

    // Groups of small entries, entries of whole MiB pieces (their writeback
    // started as the group goes on) and a streamed one: each reads back with
    // its bytes and its digest.
    void groupRoundTrip_data()
    {
        // The sizes choose the way an entry is read: 3145729 bytes are still read whole, while
        // 9437191 bytes are streamed. The small ones between them check that neighbours in a group
        // do not disturb each other.
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("small and whole-read") << QList<int> {5000, 1 << 20, (3 << 20) + 1, 70, 300 * 1024};
        QTest::newRow("streamed") << QList<int> {(9 << 20) + 7, 64};
    }

    void groupRoundTrip()
    {
        QFETCH(QList<int>, sizes);
        CVersionCache &cache = *m_Cache;
        QList<QByteArray> contents;
        QList<QByteArray> ids;
        QList<QByteArray> names;
        bool ok = true;
        // Ends the group and begins the next one in the order the cache needs: sync, finish,
        // begin. Each call stands before `&& ok`, so it is made even after an earlier failure, and
        // finishBatch() learns from its argument whether the group may be kept.
        const auto nextGroup = [&] {
            ok = cache.syncBatch() && ok;
            ok = cache.finishBatch(ok) && ok;
            cache.beginBatch();
        };
        cache.beginBatch();
        for (int i = 0; i < sizes.size() && ok; ++i) {
            contents << versionCacheRandom(sizes.at(i), quint32(20 + i));
            names << "G" + QByteArray::number(i).rightJustified(31, '0');
            // Asked twice, because the group begun by the first call can be refused as well. The
            // second call then ends that empty group, and copyIn() has the last word on the third.
            if (!cache.batchFits(sizes.at(i)))
                nextGroup();
            if (!cache.batchFits(sizes.at(i)))
                nextGroup();
            QByteArray id;
            QByteArray digest;
            const QString path = source(contents.last());
            bool stored = cache.copyIn(nullptr, archive(), CPath(path), names.last(), id, digest, false);
            // A group can turn out full while the entry is copied. That refusal is answered with
            // one retry in a new group, which sets the ID and digest again. Any other failure, or
            // a second one, fails the test.
            if (!stored && cache.batchFull()) {
                nextGroup();
                stored = cache.copyIn(nullptr, archive(), CPath(path), names.last(), id, digest, false);
            }
            QVERIFY2(stored, qPrintable(QStringLiteral("entry %1").arg(i)));
            QCOMPARE(digest, versionCacheMd5(contents.last()));
            ids << id;
        }
        // The last group is ended before anything is read back, since it may hold entries that no
        // nextGroup() call has finished.
        ok = cache.syncBatch() && ok;
        ok = cache.finishBatch(ok) && ok;
        QVERIFY(ok);
        for (int i = 0; i < contents.size(); ++i) {
            bool read = false;
            QVERIFY2(readBack(cache, ids.at(i), names.at(i), &read) == contents.at(i),
                qPrintable(QStringLiteral("entry %1").arg(i)));
            QVERIFY(read);
        }
    }

    // A group takes the bytes read before it only from a file still as it
    // was then; any other file is read again, so its entry holds what the
    // file holds when the group copies it.
    void groupTakesSourcesReadBeforeIt_data()
    {
        // Only the middle one of three files is changed, so its neighbours show that the decision
        // is made for each file: three entries use the early bytes when nothing changed, two
        // otherwise.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("taken");
        QTest::newRow("unchanged") << QString() << true;
        QTest::newRow("other size") << QStringLiteral("size") << false;
        QTest::newRow("same size, other time") << QStringLiteral("time") << false;
        QTest::newRow("replaced, same size and time") << QStringLiteral("replace") << false;
    }

    void groupTakesSourcesReadBeforeIt()
    {
        QFETCH(QString, change);
        QFETCH(bool, taken);
        CVersionCache &cache = *m_Cache;
        // Fixed times: what tells the files apart is never how fast the
        // test runs.
        const timespec early[2] = {{1577836800, 0}, {1577836800, 0}};
        const timespec later[2] = {{1609459200, 0}, {1609459200, 0}};
        QList<QByteArray> contents;
        QStringList paths;
        QList<CPath> sources;
        for (int i = 0; i < 3; ++i) {
            contents << versionCacheRandom(i == 1 ? 200000 : 7000 + i, quint32(40 + i));
            paths << source(contents.last());
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(paths.last()).constData(), early, 0), 0);
            sources << CPath(paths.last());
        }
        // The files are read here, before beginBatch(), and the changes below happen between this
        // read and the copy. Their times have to be set before it, or the cache would see them all
        // as changed.
        cache.prefetchBatchSources(sources);
        const QByteArray middle = QFile::encodeName(paths.at(1));
        if (change == QLatin1String("size")) {
            // One byte longer than the file that was read. Writing it moves the modification time
            // too, so this row does not test the size alone.
            contents[1] = versionCacheRandom(200001, 50);
            QVERIFY(versionCacheWrite(paths.at(1), contents.at(1)));
        } else if (change == QLatin1String("time")) {
            contents[1] = versionCacheRandom(200000, 51);
            QVERIFY(versionCacheWrite(paths.at(1), contents.at(1)));
            // Size and name stay the same, and the time is set to a fixed other value. The content
            // differs as well, so using the early bytes would show in the digest.
            QCOMPARE(::utimensat(AT_FDCWD, middle.constData(), later, 0), 0);
        } else if (change == QLatin1String("replace")) {
            // Made while the old file still exists: another inode.
            contents[1] = versionCacheRandom(200000, 52);
            const QString other = paths.at(1) + QStringLiteral(".new");
            QVERIFY(versionCacheWrite(other, contents.at(1)));
            // The new file gets the same size and the same times as the old one before it takes
            // over the name, so neither can tell the two apart.
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), early, 0), 0);
            QCOMPARE(::rename(QFile::encodeName(other).constData(), middle.constData()), 0);
        }
        int prefetchedEntries = 0;
        // The cache calls this point for an entry made from bytes read earlier. Counting the calls
        // shows which way was taken, which the stored result cannot tell for an unchanged file.
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (qstrcmp(point, "batch-entry-prefetched") == 0)
                ++prefetchedEntries;
        });
        cache.beginBatch();
        QList<QByteArray> ids;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            QByteArray id;
            QByteArray digest;
            ok = cache.copyIn(nullptr, archive(), sources.at(i), "P" + QByteArray::number(i).rightJustified(31, '0'),
                id, digest, false);
            // Compared with the content as changed above, so an entry made from outdated bytes
            // fails here.
            QCOMPARE(digest, versionCacheMd5(contents.at(i)));
            ids << id;
        }
        ok = cache.syncBatch() && ok;
        ok = cache.finishBatch(ok) && ok;
        QVERIFY(ok);
        QCOMPARE(prefetchedEntries, taken ? 3 : 2);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(readBack(cache, ids.at(i), "P" + QByteArray::number(i).rightJustified(31, '0')), contents.at(i));
        }

        // Nothing is left for the next group: its entries are read afresh.
        prefetchedEntries = 0;
        // The first file is still unchanged on disk, so the count of 0 means that the earlier
        // reads were dropped with their group and not that the file failed a comparison.
        cache.beginBatch();
        QByteArray id;
        QByteArray digest;
        ok = cache.copyIn(nullptr, archive(), sources.at(0), QByteArray(32, 'Q'), id, digest, false);
        ok = cache.syncBatch() && ok;
        ok = cache.finishBatch(ok) && ok;
        QVERIFY(ok);
        QCOMPARE(prefetchedEntries, 0);
        QCOMPARE(digest, versionCacheMd5(contents.at(0)));
    }

    // A group that fills its package ends it in finishBatch(), and the clear
    // of the log's flag waits for the next header sync. A crash that finds
    // the group's flagged header on disk (as at its commit) keeps the
    // package, which has its row, and the next entry starts a new one.
    void fullGroupLeavesItsFlagClearToTheNextHeader()
    {
        CVersionCache &cache = *m_Cache;
        // Keeps the log file's bytes as they are at each named point. A point reached again
        // replaces its earlier copy, so the last one stays.
        QMap<QByteArray, QByteArray> seen;
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            seen.insert(point, versionCacheRead(logPath()));
        });
        // Three such entries hold 2150400 random bytes, which is above the 2097152 at which
        // capacity() shows a package closed, so the loop below ends after a few rounds.
        const qint64 size = 700 * 1024;
        QList<QByteArray> contents;
        QList<QByteArray> ids;
        cache.beginBatch();
        while (cache.batchFits(size)) {
            contents << versionCacheRandom(int(size), quint32(70 + contents.size()));
            QByteArray id;
            // The name is built after the content was appended, so the names count from 1 while
            // the lists count from 0. The loop that reads them back therefore uses i + 1.
            QVERIFY(store(cache, contents.last(), "F" + QByteArray::number(contents.size()).rightJustified(31, '0'),
                id));
            ids << id;
        }
        QVERIFY(cache.batchFull());
        // At least two entries make sure that the package was filled by a group and not by one
        // entry alone.
        QVERIFY(contents.size() >= 2);
        QVERIFY(cache.syncBatch());
        QVERIFY(cache.finishBatch(true));
        CVersionCache::setCrashPointHookForTesting(nullptr);
        const QByteArray package = ids.first();
        // Ended with its row; the flag clear written, after the commit.
        QCOMPARE(CDBPackage::getEntryByResourceID(package).getSize(), QFileInfo(packageFile(package)).size());
        QVERIFY(cache.currentResourceID() != package);
        const QByteArray flagged = seen.value("batch-committed");
        // In the header, byte 8 is the flag and the 32 bytes from 24 on are the package's ID. At
        // the commit the flag is set and names the group's package, and the later write sets the
        // flag back to 0.
        QCOMPARE(flagged.mid(8, 1), QByteArray(1, '\x01'));
        QCOMPARE(flagged.mid(24, 32), package);
        QCOMPARE(seen.value("batch-clear-written").mid(8, 1), QByteArray(1, '\0'));
        // Taken before the simulated crash, so the checks after the restart can show that not one
        // byte of the package was cut or added.
        const QByteArray packageBytes = versionCacheRead(packageFile(package));

        // The clear never reached the disk.
        m_Cache->closeCache();
        versionCacheWrite(logPath(), flagged);
        // From here on `cache` refers to a destroyed object, so the test goes on with `again`.
        CVersionCache &again = restart();
        QCOMPARE(versionCacheRead(packageFile(package)), packageBytes);
        for (int i = 0; i < contents.size(); ++i) {
            QCOMPARE(readBack(again, ids.at(i), "F" + QByteArray::number(i + 1).rightJustified(31, '0')),
                contents.at(i));
        }
        // The recovered header names a package that already has its row, so it must not be
        // continued. The new entry gets another package, and the old file keeps its bytes.
        QByteArray next;
        QVERIFY(store(again, "after", QByteArray(32, 'N'), next));
        QVERIFY(next != package);
        QCOMPARE(versionCacheRead(packageFile(package)), packageBytes);
        QCOMPARE(readBack(again, next, QByteArray(32, 'N')), QByteArray("after"));
    }

    // A group that ends before its first entry (its package was full)
    // hands what was read before it to the thread's next group.
    void emptyGroupHandsItsReadsOn()
    {
        CVersionCache &cache = *m_Cache;
        const QByteArray content = versionCacheRandom(9000, 60);
        const CPath path(source(content));
        int prefetchedEntries = 0;
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (qstrcmp(point, "batch-entry-prefetched") == 0)
                ++prefetchedEntries;
        });
        // The reads belong to the calling thread's next group that stores an entry, so all groups
        // here run on the same thread.
        cache.prefetchBatchSources({path});
        cache.beginBatch();
        // Ending a group without entries is a success and not an error, and it leaves the reads in
        // place.
        QVERIFY(cache.syncBatch());
        QVERIFY(cache.finishBatch(true));
        cache.beginBatch();
        QByteArray id;
        QByteArray digest;
        bool ok = cache.copyIn(nullptr, archive(), path, QByteArray(32, 'E'), id, digest, false);
        ok = cache.syncBatch() && ok;
        ok = cache.finishBatch(ok) && ok;
        QVERIFY(ok);
        // One call means the entry was made from the bytes read before the empty group. With 0 the
        // file would have been read again, and the stored content alone would not show it.
        QCOMPARE(prefetchedEntries, 1);
        QCOMPARE(digest, versionCacheMd5(content));
        QCOMPARE(readBack(cache, id, QByteArray(32, 'E')), content);
    }

    void copyOutIntoTheEncryptedArea()
    {
        // Fixed keys stand in for those a user would unlock, so that files in the encrypted area
        // can be written and read. The guard below resets them even when a check leaves the test
        // early.
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, '\x5e')), CKeyAES::fromByteArray(QByteArray(32, '\x21')));
        const auto reset = qScopeGuard([] { CSuperPIN::instance()->resetForTesting(); });
        CVersionCache &cache = *m_Cache;
        const QByteArray content = versionCacheRandom(300000, 9);
        QByteArray id;
        QVERIFY(store(cache, content, "secret", id));
        const CPath folder = CKernel::sSettings()->getLocalTransferOutFolder();
        QVERIFY(QDir().mkpath(folder.absolutePathAndName()));
        const CPath target = CPath(folder).append(CPath(QStringLiteral("blob.bin")));
        QVERIFY(CEncryptedFile::isInEncryptedArea(target));
        QByteArray digest;
        qint64 size = 0;
        QVERIFY(cache.copyOut(nullptr, id, "secret", target, digest, size, true));
        // The digest is that of the plain content, not of the encrypted bytes that are written to
        // the target.
        QCOMPARE(digest, versionCacheMd5(content));
        // The raw file has to differ from the content, while reading it through CEncryptedFile
        // gives the content back. Both checks are needed, as a plain copy or a damaged one would
        // pass just one of them.
        QVERIFY(versionCacheRead(target.absolutePathAndName()) != content);
        CEncryptedFile plain(target);
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(plain.readAll(), content);
    }

    void existsAnswers()
    {
        CVersionCache &cache = *m_Cache;
        QByteArray current;
        // The current package has no row before it ends, so exists() has to know it in another way
        // than by the database.
        QVERIFY(store(cache, "x", "x", current));
        QCOMPARE(CDBPackage::getEntryByResourceID(current).getID(), 0u);
        QVERIFY(cache.exists(current));

        // Known but not stored here: the disk is not asked.
        const QByteArray onServer = versionCacheID("ONSERVER");
        // A file is placed there on purpose: the answer is still no, as the status in the row
        // decides. The access time stays at 5.0, since a package that is not here was not used.
        QVERIFY(versionCacheWrite(packageFile(onServer), "whatever"));
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), onServer},
                {QStringLiteral("Status"), int(CVersionCache::S_ON_SERVER)}, {QStringLiteral("AccessTime"), 5.0}}));
        QVERIFY(!cache.exists(onServer));
        QCOMPARE(CDBPackage::getEntryByResourceID(onServer).getAccessTimeDouble(), 5.0);

        // Stored: the access time moves only when it is more than 60 ms old.
        const QByteArray stored = versionCacheID("STORED");
        QVERIFY(versionCacheZip(packageFile(stored), 1, 10));
        // At an age of exactly 60 ms the access time stays at now - 60. One more millisecond makes
        // it 61, and the call moves it to the clock's time, now + 1. The first call must not
        // change the value, or the second would find it too young.
        const double now = double(m_Clock->currentMSecsSinceEpoch());
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), stored},
                {QStringLiteral("Status"), int(CVersionCache::S_DOWNLOADED)},
                {QStringLiteral("AccessTime"), now - 60}}));
        QVERIFY(cache.exists(stored));
        QCOMPARE(CDBPackage::getEntryByResourceID(stored).getAccessTimeDouble(), now - 60);
        m_Clock->advance(1);
        QVERIFY(cache.exists(stored));
        QCOMPARE(CDBPackage::getEntryByResourceID(stored).getAccessTimeDouble(), now + 1);
    }

    void existsHandsAGoneFileToTheArchive_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("rowKept");
        QTest::newRow("new: the row goes") << int(CVersionCache::S_NEW) << false;
        QTest::newRow("downloaded: kept as on the server") << int(CVersionCache::S_DOWNLOADED) << true;
    }

    void existsHandsAGoneFileToTheArchive()
    {
        QFETCH(int, status);
        QFETCH(bool, rowKept);
        const QByteArray gone = versionCacheID("GONE");
        // The row is made without a file, as if the package had been deleted behind the cache's
        // back. exists() answers no and corrects the row: a new package loses it, while a
        // downloaded one keeps it with S_ON_SERVER.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), gone},
                {QStringLiteral("Status"), status}, {QStringLiteral("Size"), 99}}));
        CLogCapture log;
        QVERIFY(!m_Cache->exists(gone));
        QVERIFY(log.contains(QStringLiteral("(!packageExistsInFS && packageExistsInDB):")));
        const CDBPackage row = CDBPackage::getEntryByResourceID(gone);
        QCOMPARE(row.getID() != 0, rowKept);
        if (rowKept)
            QCOMPARE(row.getStatus(), CVersionCache::S_ON_SERVER);
    }

    void packageSize()
    {
        CVersionCache &cache = *m_Cache;
        // An empty ID asks for the current package. The size is 0 while there is none, and also
        // for an ID whose file is missing.
        QCOMPARE(cache.getPackageSize(QByteArray()), qint64(0));
        QByteArray id;
        QVERIFY(store(cache, "some content", "a", id));
        QCOMPARE(cache.getPackageSize(QByteArray()), QFileInfo(packageFile(id)).size());
        QVERIFY(cache.getPackageSize(QByteArray()) > 0);
        QCOMPARE(cache.getPackageSize(versionCacheID("MISSING")), qint64(0));
    }

    void corruptPackage_data()
    {
        QTest::addColumn<int>("garbage");
        QTest::addColumn<bool>("recorded");
        // Both files are random bytes and no zip. Up to 62 bytes the file is removed without a
        // trace, and a larger one is kept and gets a row, although its entries cannot be counted.
        QTest::newRow("at most 62 bytes: deleted") << 62 << false;
        QTest::newRow("larger, entries unknown: recorded") << 300 << true;
    }

    void corruptPackage()
    {
        QFETCH(int, garbage);
        QFETCH(bool, recorded);
        const QByteArray broken = versionCacheID("BROKEN");
        // Has to be on disk before adopt(), whose restart makes it the current package.
        QVERIFY(versionCacheWrite(
            m_Cache->getPackageFile(broken, true).absolutePathAndName(), versionCacheRandom(garbage, 1)));
        CVersionCache &cache = adopt(broken);
        QCOMPARE(cache.currentResourceID(), broken);
        // The first two failed stores keep the broken package as the current one, and the third
        // gives it up. Each round has its own log capture, so the message must appear every time.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            CLogCapture log;
            QByteArray id;
            QVERIFY(!store(cache, "lost", "lost", id));
            QVERIFY(log.contains(QStringLiteral("Package is corrupted")));
            QCOMPARE(cache.currentResourceID() == broken, attempt < 3);
        }
        QCOMPARE(QFileInfo::exists(packageFile(broken)), recorded);
        QCOMPARE(CDBPackage::getEntryByResourceID(broken).getID() != 0, recorded);
        // After the broken package was given up, storing works again without a restart and uses a
        // new package.
        QByteArray id;
        QVERIFY(store(cache, "stored", "stored", id));
        QVERIFY(id != broken);
        QCOMPARE(readBack(cache, id, "stored"), QByteArray("stored"));
    }

    void endingAnotherPackageChangesNothing()
    {
        CVersionCache &cache = *m_Cache;
        QByteArray id;
        QVERIFY(store(cache, "x", "x", id));
        // The listing is taken after the store, so the current package's file is part of it and a
        // removal would show.
        const QStringList before = versionCacheFiles(archive()->getVersionCacheFolder().absolutePathAndName());
        // An ID that is not the current package is answered with success, but nothing is ended:
        // neither ID gets a row, and the current package goes on.
        QVERIFY(cache.endPackage(versionCacheID("OTHER"), false));
        QCOMPARE(cache.currentResourceID(), id);
        QCOMPARE(CDBPackage::getEntryByResourceID(versionCacheID("OTHER")).getID(), 0u);
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getID(), 0u);
        QCOMPARE(versionCacheFiles(archive()->getVersionCacheFolder().absolutePathAndName()), before);
    }

    void readerOfTheCurrentPackageWaitsForTheWriter()
    {
        CVersionCache &cache = *m_Cache;
        QByteArray id;
        QVERIFY(store(cache, "earlier", "earlier", id));
        const QByteArray content = versionCacheRandom(3 * 1024 * 1024, 21);
        const QString path = source(content);

        // Two semaphores hold the writer in the middle of its entry: it reports that it is there
        // and waits until the test lets it go on.
        QSemaphore writerInside;
        QSemaphore writerGoOn;
        // The hook is called on whichever thread does the work, so it compares this value and
        // stops the writer alone. Atomic, because the hook may read it from another thread than
        // the one that sets it.
        std::atomic<const void *> writerThread {nullptr};
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (QThread::currentThread() == writerThread.load() && qstrcmp(point, "entry-half-written") == 0) {
                writerInside.release();
                writerGoOn.acquire();
            }
        });
        bool written = false;
        QByteArray writtenID;
        std::thread writer([&] {
            writerThread.store(QThread::currentThread());
            QByteArray digest;
            written = cache.copyIn(nullptr, archive(), CPath(path), "during", writtenID, digest, false);
        });
        QVERIFY(writerInside.tryAcquire(1, 120000));
        bool read = false;
        QByteArray readBytes;
        // Asks for the entry that is still being written. It is complete only once the writer is
        // done, so getting its full content proves that the reader waited.
        std::thread reader([&] { readBytes = readBack(cache, id, "during", &read); });
        // The reader waits for the package lock, never reading a half-written zip.
        QVERIFY(waitUntil([&] { return cache.packageWaiters() == 1; }));
        writerGoOn.release();
        writer.join();
        reader.join();
        QVERIFY(written);
        QCOMPARE(writtenID, id);
        QVERIFY(read);
        QCOMPARE(readBytes, content);
    }

    void sourceThatEndsEarlyFails()
    {
        CVersionCache &cache = *m_Cache;
        QByteArray id;
        QVERIFY(store(cache, "kept", "kept", id));
        const QString path = source(versionCacheRandom(1024 * 1024, 4));
        bool truncated = false;
        // Called once the source is open: it shrinks while it is stored.
        const std::function<bool()> shrink = [&] {
            // The callback may be called many times during a copy but shrinks the file once, from
            // 1 MiB to 512 KiB. It always returns true, so the copy goes on and has to notice the
            // missing bytes by itself.
            if (!truncated)
                truncated = QFile::resize(path, 512 * 1024);
            return true;
        };
        QByteArray shortID;
        QByteArray digest;
        QVERIFY(!cache.copyIn(shrink, archive(), CPath(path), "short", shortID, digest, false));
        QVERIFY(truncated);
        // The failed entry is gone from the package, and the earlier one is intact. The next store
        // goes into the same package, so the failure did not end it.
        QCOMPARE(versionCacheEntries(packageFile(id)), QStringList {QStringLiteral("kept")});
        QCOMPARE(readBack(cache, id, "kept"), QByteArray("kept"));
        QByteArray next;
        QVERIFY(store(cache, "next", "next", next));
        QCOMPARE(next, id);
        QCOMPARE(versionCacheEntries(packageFile(id)), (QStringList {QStringLiteral("kept"), QStringLiteral("next")}));
    }

    void shortStoredEntryLeavesNoTarget()
    {
        // A package whose entry's data is shorter than its recorded size.
        const QByteArray id = versionCacheID("SHORTENTRY");
        const QString file = packageFile(id);
        {
            // The block closes and releases the zip before the cache opens the same file.
            QuaZip zip(file);
            QVERIFY(zip.open(QuaZip::mdCreate));
            QuaZipFile entry(&zip);
            const QByteArray data(1000, 'd');
            QuaZipNewInfo info(QStringLiteral("entry"));
            // The last argument of open() below selects raw mode, in which the size and CRC given
            // here are recorded without a check. The entry then claims 5000 bytes and holds 1000.
            // Its CRC is right for those 1000, so the length is what gives it away.
            info.uncompressedSize = 5000;
            const quint32 crc = quint32(::crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
            QVERIFY(entry.open(QIODevice::WriteOnly, info, nullptr, crc, 0, 0, true));
            QCOMPARE(entry.write(data), qint64(data.size()));
            entry.close();
            zip.close();
        }
        // The row marks the package as stored here, so the copy gets as far as reading the entry.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), id},
                {QStringLiteral("Status"), int(CVersionCache::S_DOWNLOADED)}}));
        const QString target = m_Sources->filePath(QStringLiteral("out/target.txt"));
        QVERIFY(versionCacheWrite(target, "old"));
        QByteArray digest;
        qint64 size = 0;
        // A failed copy with overwrite must leave the old target as it was, so the content may
        // replace it only once it is complete. The listing includes hidden files and would show a
        // temporary file left behind.
        QVERIFY(!m_Cache->copyOut(nullptr, id, "entry", CPath(target), digest, size, true));
        QCOMPARE(versionCacheRead(target), QByteArray("old"));
        QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("target.txt")});
        // The same without a target before: no partly written file may appear under its name.
        const QString fresh = m_Sources->filePath(QStringLiteral("out/fresh.txt"));
        QVERIFY(!m_Cache->copyOut(nullptr, id, "entry", CPath(fresh), digest, size, false));
        QVERIFY(!QFileInfo::exists(fresh));
    }

    void idsThatCouldLeaveTheCacheAreRefused_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("parent folders") << QByteArray("../../x");
        QTest::newRow("a dot") << QByteArray("a.b");
        // Has the normal length of 32, so a check of the length would let it pass. The slash has
        // to be found.
        QTest::newRow("32 characters with a slash") << QByteArray("ABCDEFGHIJKLMNOP/RSTUVWXYZ012345");
    }

    void idsThatCouldLeaveTheCacheAreRefused()
    {
        QFETCH(QByteArray, id);
        // A row with S_DOWNLOADED makes the package known, so the refusals below come from the
        // form of the ID and not from a missing row.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_package"),
            {{QStringLiteral("SpaceID"), m_Space->getSpaceID()}, {QStringLiteral("ResourceID"), id},
                {QStringLiteral("Status"), int(CVersionCache::S_DOWNLOADED)}}));
        const QString home = m_Fixture->homePath().absolutePathAndName();
        // Both folders are listed before the calls and again after them. The home folder holds the
        // cache, and the other one the target of the copy.
        const QStringList before = versionCacheFiles(home);
        const QStringList sourcesBefore = versionCacheFiles(m_Sources->path());
        CLogCapture log;
        // Every way into the cache that builds a path from the ID is tried: the path itself, the
        // existence check, the size, both ways of copying out and the removal through the archive
        // manager.
        QVERIFY(m_Cache->getPackageFile(id, true).isEmpty());
        QVERIFY(!m_Cache->exists(id));
        QCOMPARE(m_Cache->getPackageSize(id), qint64(0));
        QByteArray digest;
        qint64 size = 0;
        QVERIFY(!m_Cache->copyOut(nullptr, id, "x", CPath(m_Sources->filePath(QStringLiteral("t"))), digest, size, true));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(!m_Cache->copyOut(nullptr, &buffer, id, "x", digest, size));
        QVERIFY(!archive()->removePackage(m_Space->getSpaceID(), m_Space->getGlobalSpaceID(), id, true));
        QCOMPARE(versionCacheFiles(home), before);
        QCOMPARE(versionCacheFiles(m_Sources->path()), sourcesBefore);
        QVERIFY(!log.withTag(QStringLiteral("[Critical]")).isEmpty());
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its generated meta-object code has to be
// included here, after the definition.
KM_TEST_MAIN(TestVersionCache)
#include "tst_versioncache.moc"
