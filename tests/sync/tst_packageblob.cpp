/*
 * Checks how a Space's version cache turns a package, a zip of stored versions, into an encrypted
 * blob and back, and how it refuses blobs, packages and IDs it cannot use. A test either stores
 * bytes through the archive manager and exports them, or plants a hand-made file where the cache
 * will look. It then compares results, out-parameters, database rows, log text and files on disk.
 * The home and program folders are set once, before the settings are initialised, while the
 * fixture, Space and source folder are new for every test.
 */
#include <QtTest>

#include <memory>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/AESMd5Crypter.h"
#include "cryptography/BlobFileFormat.h"
#include "cryptography/KeyAES.h"
#include "db/DBFlags.h"
#include "db/DBPackage.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

// Makes an ID of exactly 32 characters: the number becomes eight digits, then Q fills the rest.
// "BROKEN" with 0 gives "BROKEN00000000" and 18 times Q. A stem longer than 24 characters would
// lose digits to the cut at 32.
QByteArray packageBlobID(const char *stem, int n = 0)
{
    return (QByteArray(stem) + QByteArray::number(n).rightJustified(8, '0')).leftJustified(32, 'Q', true);
}

// True only when write() took all the bytes. The folder is made first because QFile creates no
// parent folders, and the file is closed on return, so the cache can read it straight away.
bool packageBlobWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads like an empty one, so callers compare the result with bytes
// they expect.
QByteArray packageBlobRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
QByteArray packageBlobWord(quint32 word)
{
    char bytes[4];
    qToLittleEndian(word, bytes);
    return QByteArray(bytes, 4);
}

// A zip with the named stored entries, each holding its own name.
bool packageBlobZip(const QString &path, const QStringList &names)
{
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).path());
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const QString &name : names) {
        QuaZipFile entry(&zip);
        // Method 0 and level 0 leave the entry uncompressed. The name is stored as given, so
        // "../x" gets into the archive unchanged.
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, 0, 0))
            return false;
        entry.write(name.toUtf8());
        entry.close();
    }
    // Closing writes the zip's central directory, so the error code counts only after it.
    zip.close();
    return zip.getZipError() == 0;
}

} // namespace

class TestPackageBlob : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<QTemporaryDir> m_Sources;
    QTemporaryDir m_Root;
    // Runs on across tests, so no two store() calls share a source file name.
    int m_Serial = 0;

    CArchiveManager *archive() const { return CArchiveManager::instance(); }
    CVersionCache &cache() const { return *m_Space->getArchiveCache(); }
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // The path where copyOutAndEncrypt() leaves a blob. With true instead of false the manager
    // gives the other direction, the path copyInAndDecrypt() reads from.
    QString outgoing(const QByteArray &id) const
    {
        return m_Fixture->manager()->getTransferPathForSpace(spaceID(), false, QString::fromLatin1(id))
            .absolutePathAndName();
    }
    QString incoming(const QByteArray &id) const
    {
        return m_Fixture->manager()->getTransferPathForSpace(spaceID(), true, QString::fromLatin1(id))
            .absolutePathAndName();
    }
    QString packageFile(const QByteArray &id) const
    {
        return cache().getPackageFile(id, false).absolutePathAndName();
    }

    // Stores the bytes as the entry `name`; the package's resource ID.
    QByteArray store(const QByteArray &bytes, const QByteArray &name)
    {
        const QString path = m_Sources->filePath(QStringLiteral("source-%1").arg(++m_Serial));
        if (!packageBlobWrite(path, bytes))
            return QByteArray();
        QByteArray id;
        QByteArray digest;
        // The digest is dropped here. An empty ID stands for a failed write as well as a failed
        // copy, so callers check it first.
        if (!archive()->copyToArchive(nullptr, spaceID(), CPath(path), name, id, digest, false))
            return QByteArray();
        return id;
    }

    // Reads one entry back through the cache. A failed copy gives the marker "<failed>" rather
    // than an empty array, so it can't pass for an entry with no content.
    QByteArray readEntry(const QByteArray &id, const QByteArray &name)
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QByteArray digest;
        qint64 size = 0;
        if (!cache().copyOut(nullptr, &buffer, id, name, digest, size))
            return QByteArray("<failed>");
        return buffer.data();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // HOME and the program folder point into m_Root before initSettings() runs, and the same
        // home is passed as an option, so the run does not work on the user's own folders.
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        QVERIFY(m_Space->getArchiveCache());
        m_Sources.reset(new QTemporaryDir);
        QVERIFY(m_Sources->isValid());
    }

    // m_Space shares ownership of the Space, so it is cleared before the fixture that supplied it;
    // otherwise the Space would outlive its fixture.
    void cleanup()
    {
        m_Space.clear();
        m_Fixture.reset();
        m_Sources.reset();
    }

    void exportEndsTheCurrentPackageFirst()
    {
        const QByteArray id = store("first version", "ENTRYONE");
        QVERIFY(!id.isEmpty());
        // The new version sits in the package still being filled. Such a package has no row yet,
        // which shows as a row ID of 0.
        QCOMPARE(cache().currentResourceID(), id);
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getID(), 0u);

        QByteArray digest;
        bool exists = false;
        qint64 size = -1;
        // Exporting has to end the open package first: it gains a row with S_NEW and stops being
        // the current one, so later stores can't change what was exported.
        QVERIFY(cache().copyOutAndEncrypt(nullptr, id, digest, exists, size));
        QVERIFY(exists);
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_NEW);
        QVERIFY(cache().currentResourceID() != id);

        const QByteArray blob = packageBlobRead(outgoing(id));
        QCOMPARE(blob.left(4), QByteArray::fromHex("1C20DB0B"));
        // Size and MD5 cover the whole blob file, the four leading version bytes included, not
        // just the encrypted part.
        QCOMPARE(size, qint64(blob.size()));
        QCOMPARE(digest, QCryptographicHash::hash(blob, QCryptographicHash::Md5));

        // Gone: nothing to export, and no blob file.
        const QByteArray missing = packageBlobID("MISSING");
        // A package that does not exist is a success with exists set to false, not an error.
        // exists is still true from the call before, so the false must come from this one.
        QVERIFY(cache().copyOutAndEncrypt(nullptr, missing, digest, exists, size));
        QVERIFY(!exists);
        QVERIFY(!QFileInfo::exists(outgoing(missing)));
    }

    void blobRoundTripRestoresThePackage()
    {
        const QByteArray content = QByteArray(5000, 'k') + "tail";
        const QByteArray id = store(content, "ENTRYTWO");
        QVERIFY(!id.isEmpty());
        const unsigned int file = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("a.txt"));
        // This version row refers to the package by its resource ID. Its Archived flag follows the
        // local package: removing the package clears it, and bringing the blob back sets it again.
        const unsigned int version = m_Fixture->db().addVersion(spaceID(), file, 1,
            {{QStringLiteral("ResourceID"), id}, {QStringLiteral("Flags"), int(CDBVersionFlag::Archived)}});
        QVERIFY(version);
        // Measured while the package is still open. The row written after the download must show
        // the same number, so ending the package may not change the file's length.
        const qint64 plainSize = QFileInfo(packageFile(id)).size();

        QByteArray digest;
        bool toUpload = false;
        qint64 size = 0;
        QVERIFY(archive()->prepareForUpload(nullptr, spaceID(), id, digest, toUpload, size));
        QVERIFY(toUpload);
        QVERIFY(archive()->uploadComplete(spaceID(), id));
        // Uploaded: nothing more to upload.
        QVERIFY(archive()->prepareForUpload(nullptr, spaceID(), id, digest, toUpload, size));
        QVERIFY(!toUpload);

        // Removes the local package but keeps its row, now S_ON_SERVER, which records that the
        // content can be fetched again.
        QVERIFY(archive()->removePackage(spaceID(), m_Space->getGlobalSpaceID(), id, false));
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_ON_SERVER);
        QVERIFY(!QFileInfo::exists(packageFile(id)));
        QVERIFY(!CDBVersion::getEntryByID(version).getFlags().testFlag(CDBVersionFlag::Archived));

        QVERIFY(QDir().mkpath(QFileInfo(incoming(id)).path()));
        // Stands in for the server: the blob made for upload becomes the received one. It must
        // therefore still be there after uploadComplete() and removePackage(). rename() makes no
        // folders, hence the mkpath() before it.
        QVERIFY(QFile::rename(outgoing(id), incoming(id)));
        bool discard = false;
        QVERIFY(cache().copyInAndDecrypt(nullptr, id, discard));
        QVERIFY(!discard);
        QCOMPARE(readEntry(id, "ENTRYTWO"), content);
        const CDBPackage row = CDBPackage::getEntryByResourceID(id);
        QCOMPARE(row.getStatus(), CVersionCache::S_DOWNLOADED);
        QCOMPARE(row.getSize(), plainSize);
        QVERIFY(CDBVersion::getEntryByID(version).getFlags().testFlag(CDBVersionFlag::Archived));
        QVERIFY(cache().verifyPackage(nullptr, id));
        // The scratch folder goes when the check is done.
        QVERIFY(!QFileInfo::exists(CKernel::sSettings()->getDataPath().absolutePathAndName() + QStringLiteral("/_unzip")));
    }

    // With nothing to send, prepareForUpload() succeeds and clears toUpload, which starts as true
    // to prove the call sets it. It must not add a row or leave a blob as a side effect.
    void uploadOfAPackageWithNeitherRowNorFile()
    {
        const QByteArray id = packageBlobID("NOWHERE");
        QByteArray digest;
        bool toUpload = true;
        qint64 size = -1;
        const int rows = CDBFixture::count(QStringLiteral("tbl_package"));
        QVERIFY(archive()->prepareForUpload(nullptr, spaceID(), id, digest, toUpload, size));
        QVERIFY(!toUpload);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package")), rows);
        QVERIFY(!QFileInfo::exists(outgoing(id)));
    }

    // A blob starts with a four-byte version word. For a newer version a check word follows, which
    // tells a genuine newer blob (keep it, ask for an upgrade) from damage (discard it). The short
    // rows stop just before a word is complete: three bytes where the version needs four, and 4 +
    // 3 = 7 where both words need eight.
    void unusableBlobsAreDiscarded_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<bool>("discard");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QString>("message");

        const quint32 word7 = BlobFileFormat::versionWord(7);
        QTest::newRow("three bytes") << QByteArray("abc") << true << false << QStringLiteral("Failed to read version");
        QTest::newRow("version 4096") << packageBlobWord(BlobFileFormat::versionWord(4096)) + QByteArray(40, 'x')
                                      << true << false << QStringLiteral("Discarding blob with invalid version");
        QTest::newRow("newer, genuine")
            << packageBlobWord(word7) + packageBlobWord(BlobFileFormat::checkWord(word7)) + QByteArray(40, 'x')
            << false << true << QStringLiteral("Blob with unsupported version received (upgrade required)");
        QTest::newRow("newer, wrong check")
            << packageBlobWord(word7) + packageBlobWord(word7) + QByteArray(40, 'x') << true << false
            << QStringLiteral("Discarding blob with invalid header");
        QTest::newRow("newer, too short") << packageBlobWord(word7) + QByteArray("xyz") << true << false
                                          << QStringLiteral("Failed to read check bytes");
        // The version word is valid here, so the blob gets past the header and fails only when its
        // content is decrypted.
        QTest::newRow("version 1, damaged") << packageBlobWord(BlobFileFormat::versionWord(1)) + QByteArray(100, 'z')
                                            << true << false << QStringLiteral("Failed to decrypt,");
    }

    // copyInAndDecrypt() returns false for every row; discard tells the caller whether the blob is
    // worthless. A newer blob leaves discard false and sets the Space's upgrade error instead.
    void unusableBlobsAreDiscarded()
    {
        QFETCH(QByteArray, blob);
        QFETCH(bool, discard);
        QFETCH(bool, upgrade);
        QFETCH(QString, message);

        const QByteArray id = packageBlobID("BROKEN");
        QVERIFY(packageBlobWrite(incoming(id), blob));
        CLogCapture log;
        bool discarded = false;
        QVERIFY(!cache().copyInAndDecrypt(nullptr, id, discarded));
        QCOMPARE(discarded, discard);
        QVERIFY(log.contains(message));
        QCOMPARE(m_Space->hasSpaceError(CSpace::E_UpgradeRequired), upgrade);
        QVERIFY(!QFileInfo::exists(packageFile(id)));
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getID(), 0u);
        // The transfer file is the caller's to drop.
        QVERIFY(QFileInfo::exists(incoming(id)));
        // Hidden files are listed too, so a partly decrypted temporary file left beside the
        // package would also be found.
        QDirIterator leftovers(QFileInfo(packageFile(id)).path(), QDir::Files | QDir::Hidden);
        QVERIFY(!leftovers.hasNext());
    }

    // The content is a whole zip and the version word is valid, so the key is all that differs
    // from a usable blob. A wrong key must end like damage: discard is set and no package file
    // appears.
    void blobUnderAnotherKeyIsDiscarded()
    {
        const QByteArray id = packageBlobID("OTHERKEY");
        const QString zipPath = m_Sources->filePath(QStringLiteral("plain.zip"));
        QVERIFY(packageBlobZip(zipPath, {QStringLiteral("ENTRY")}));
        QFile in(zipPath);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(QDir().mkpath(QFileInfo(incoming(id)).path()));
        QFile out(incoming(id));
        QVERIFY(out.open(QIODevice::WriteOnly));
        const QByteArray prefix = packageBlobWord(BlobFileFormat::versionWord(1));
        QCOMPARE(out.write(prefix), qint64(4));
        const QByteArray otherKey(32, char(0x33));
        CAESMd5Crypter crypter(1);
        QByteArray md5;
        QVERIFY(crypter.copyAndEncryptWithPrefix(
            nullptr, CKeyAES(otherKey.constData(), otherKey.size()), in, out, md5, prefix.constData(), 4));
        // Flushes the buffered bytes, so the cache reads the complete blob.
        out.close();

        bool discard = false;
        QVERIFY(!cache().copyInAndDecrypt(nullptr, id, discard));
        QVERIFY(discard);
        QVERIFY(!QFileInfo::exists(packageFile(id)));
    }

    // A claimedCount of 0 leaves the zip as written; any other value overwrites its entry counts.
    // The climbing row would land in the data folder as "x" if its name were followed out of the
    // "_unzip" scratch folder.
    void verifyPackageChecksEntries_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("claimedCount");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("message");

        QTest::newRow("good") << QStringList{QStringLiteral("A1"), QStringLiteral("B2")} << 0 << true << QString();
        QTest::newRow("count disagrees") << QStringList{QStringLiteral("A1"), QStringLiteral("B2")} << 3 << false
                                         << QStringLiteral("Incorrect number in director");
        QTest::newRow("climbing name") << QStringList{QStringLiteral("A1"), QStringLiteral("../x")} << 0 << false
                                       << QStringLiteral("Failed to copy out");
    }

    void verifyPackageChecksEntries()
    {
        QFETCH(QStringList, names);
        QFETCH(int, claimedCount);
        QFETCH(bool, result);
        QFETCH(QString, message);

        const QByteArray id = packageBlobID("VERIFY");
        const QString path = cache().getPackageFile(id, true).absolutePathAndName();
        QVERIFY(packageBlobZip(path, names));
        if (claimedCount) {
            // The end record's two entry counts claim more than there are.
            QFile zip(path);
            QVERIFY(zip.open(QIODevice::ReadWrite));
            const QByteArray bytes = zip.readAll();
            // The end record lies at the end of the zip, so the search runs backwards, past any
            // equal bytes in the entries.
            const int end = bytes.lastIndexOf(QByteArray::fromHex("504B0506"));
            QVERIFY(end >= 0);
            char count[2];
            qToLittleEndian(quint16(claimedCount), count);
            // The counts for this disk and for the whole archive sit side by side at offsets 8 and
            // 10 of the record, two little-endian bytes each. A claim of 3 writes 03 00 twice. The
            // seek is needed because readAll() left the position at the end.
            QVERIFY(zip.seek(end + 8));
            QCOMPARE(zip.write(count, 2), qint64(2));
            QCOMPARE(zip.write(count, 2), qint64(2));
            zip.close();
        }
        const QString dataPath = CKernel::sSettings()->getDataPath().absolutePathAndName();
        CLogCapture log;
        QCOMPARE(cache().verifyPackage(nullptr, id), result);
        if (!message.isEmpty())
            QVERIFY(log.contains(message));
        // "_unzip/../x" would resolve to this path, so its absence shows that the climbing entry
        // was not written outside. The scratch folder must go after a failed check as well as a
        // good one.
        QVERIFY(!QFileInfo::exists(dataPath + QStringLiteral("/x")));
        QVERIFY(!QFileInfo::exists(dataPath + QStringLiteral("/_unzip")));
    }

    void idsThatCannotNameAFileAreRefused_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("climbing") << QByteArray("../x");
        QTest::newRow("dotted") << QByteArray("a.b");
    }

    // Files are planted exactly where the bad IDs would lead if joined to the incoming folder:
    // "a.b" inside it and "x" one level up. A refusal therefore can't be explained by a file that
    // was not found, and the planted files must survive every call.
    void idsThatCannotNameAFileAreRefused()
    {
        QFETCH(QByteArray, id);
        const QString outFolder = QFileInfo(outgoing(packageBlobID("ANY"))).path();
        const QString inFolder = QFileInfo(incoming(packageBlobID("ANY"))).path();
        QVERIFY(packageBlobWrite(inFolder + QStringLiteral("/a.b"), "blob"));
        QVERIFY(packageBlobWrite(QFileInfo(inFolder).path() + QStringLiteral("/x"), "blob"));
        QByteArray digest;
        bool exists = true;
        qint64 size = 0;
        QVERIFY(!cache().copyOutAndEncrypt(nullptr, id, digest, exists, size));
        bool discard = false;
        QVERIFY(!cache().copyInAndDecrypt(nullptr, id, discard));
        // A refused ID says nothing about a blob, so the caller must not be told to drop one.
        QVERIFY(!discard);
        QVERIFY(!archive()->removePackage(spaceID(), m_Space->getGlobalSpaceID(), id, true));
        // The resource ID is well formed here, so the climbing Space ID alone has to cause the
        // refusal.
        QVERIFY(!archive()->removePackage(spaceID(), "../" + m_Space->getGlobalSpaceID(), packageBlobID("X"), true));
        QVERIFY(QFileInfo::exists(inFolder + QStringLiteral("/a.b")));
        QVERIFY(QFileInfo::exists(QFileInfo(inFolder).path() + QStringLiteral("/x")));
        QVERIFY(!QFileInfo::exists(outFolder + QStringLiteral("/a.b")));
    }
};

// The class with Q_OBJECT is declared in this .cpp, so its moc output must be included after it.
KM_TEST_MAIN(TestPackageBlob)
#include "tst_packageblob.moc"
