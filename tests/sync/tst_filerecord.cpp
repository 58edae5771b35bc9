/*
 * Checks how CFileRecord is built from disk entries, plain fields and database rows, how two
 * records are compared, and how records become file system events and text. Small helpers build
 * the records: field-built ones carry a given fingerprint, while disk ones are hashed from a file
 * in a temporary folder that init() replaces. The comparisons return their answer and report
 * through a separate ok flag whether the question could be answered, so the tests check both.
 * Where a call is meant to fail, a CLogCapture created beforehand collects the assertion
 * conditions, which are compared as an exact, ordered list.
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventAttributeBase.h"
#include "fs/FileInfo.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/FileRecord.h"
#include "support/TestMain.h"

namespace {

// Falls on a whole second, so adding 500 ms stays within the same second and adding 1000 ms
// reaches the next one. Fixed in UTC, so expected texts do not depend on the machine's time zone.
const QDateTime kFileRecordNoon(QDate(2030, 5, 6), QTime(12, 0), Qt::UTC);

// Milliseconds since the epoch as double, the form the record constructor takes. Present-day
// values are far below 2^53, so the conversion is exact and the tests can compare with equality.
double fileRecordMs(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch());
}

// A file record from fields: fixed fingerprint, given times and size.
CFileRecord fileRecordFile(const QString &name, double modify, qint64 size, const QByteArray &fingerprint,
    qint64 fsID = 7, int permissions = 0x6644, const QString &path = QStringLiteral("/a/"))
{
    // The modify time is also passed as the create time, so two records made here with different
    // times differ in both.
    return CFileRecord(false, path, name, modify, modify, fsID, size, CFSInfo::Attributes(),
        QFileDevice::Permissions(permissions), fingerprint, nullptr);
}

CFileRecord fileRecordDir(const QString &name, qint64 fsID = 9, int permissions = 0x7755,
    const QString &path = QStringLiteral("/a/"))
{
    // Folders get create time 1000, modify time 0, size 0 and an empty fingerprint. Two of them
    // therefore differ only in what the caller passes: name, FSID, permissions or path.
    return CFileRecord(true, path, name, 1000, 0, fsID, 0, CFSInfo::Attributes(),
        QFileDevice::Permissions(permissions), QByteArray(), nullptr);
}

QByteArray fileRecordMd5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

bool fileRecordWrite(const QString &path, const QByteArray &content)
{
    // Opening a file for writing does not create missing parent folders, so they are made first;
    // "/a/b/x.txt" needs both a and b.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short or failed write counts as failure too, since write() returns the number of bytes
    // taken or -1. The file is closed when it goes out of scope, so its content can be hashed as
    // soon as this returns.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

using CFileRecordKey = CEventAttributeBase::EventAttributeKey;

} // namespace

// Each slot is an independent test. Slots ending in _data fill the table for the slot of the same
// name, which Qt Test runs once per row.
class TestFileRecord : public QObject
{
    Q_OBJECT

private:
    // Owns the current temporary folder. Replacing or destroying the object removes the folder
    // with its files, so paths from one test must not be used in the next.
    std::unique_ptr<QTemporaryDir> m_Dir;

    CPath root() const { return CPath(m_Dir->path()); }

    // A disk record of a file written below the temporary root.
    CFileRecord diskFile(const QString &relative, const QByteArray &content)
    {
        // The relative part has to start with a slash, because it is appended directly to the
        // folder path.
        const QString full = m_Dir->path() + relative;
        // QVERIFY cannot be used here, as it returns without a value. A failed write gives an
        // empty record instead, with size and FSID -1, and the caller's checks then fail.
        if (!fileRecordWrite(full, content))
            return CFileRecord();
        // The file must exist at this point, since its size, times and FSID are read from disk.
        // Tests of a missing file therefore create the record first and remove the file
        // afterwards.
        CFileInfo info(CPath(full), false);
        return CFileRecord(info, root(), nullptr);
    }

private slots:
    // Qt Test calls this before every test function and every data row, so files written for one
    // row are not seen by the next.
    void init()
    {
        resetTaskGates();
        m_Dir.reset(new QTemporaryDir);
        QVERIFY(m_Dir->isValid());
    }

    void emptyRecord()
    {
        const CFileRecord empty;
        QVERIFY(empty.isEmpty());
        // The value -1 marks FSID and size as unset; 0 would not do, because folders in these
        // tests have size 0.
        QCOMPARE(empty.getFSID(), qint64(-1));
        QCOMPARE(empty.getSize(), qint64(-1));
        // An empty record has no file to hash, and being fixed keeps it from trying.
        QVERIFY(empty.isFingerprintFixed());
        QVERIFY(!empty.isDirectory());
        QCOMPARE(empty.getCreateTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    }

    void diskRecord()
    {
        const CFileRecord record = diskFile(QStringLiteral("/a/b/x.txt"), "hello");
        // With a base folder the path is relative to it, with a slash at both ends and without the
        // name: <root>/a/b/x.txt gives "/a/b/" and "x.txt".
        QCOMPARE(record.getPath(), QStringLiteral("/a/b/"));
        QCOMPARE(record.getName(), QStringLiteral("x.txt"));
        QCOMPARE(record.getRoot(), root());
        QCOMPARE(record.getSize(), qint64(5));
        // Not fixed means the fingerprint is still to be computed from the file when it is first
        // asked for.
        QVERIFY(!record.isFingerprintFixed());
        const QFileInfo info(m_Dir->path() + "/a/b/x.txt");
        QCOMPARE(record.getModifyTime(), info.lastModified().toUTC());
        // A record made from disk takes the modification time as its create time as well.
        QCOMPARE(record.getCreateTime(), record.getModifyTime());
        QCOMPARE(quint64(record.getFSID()), CFileInfo(CPath(info.filePath()), false).fsID());
        QCOMPARE(record.getModifyTime().timeSpec(), Qt::UTC);

        // Without a base folder: the folder as QFileInfo gives it.
        CFileInfo plain(CPath(info.filePath()), false);
        const CFileRecord loose(plain, nullptr);
        // This path is the full folder path and has no trailing slash, unlike the relative form
        // above, so the two must not be mixed when paths are joined or compared.
        QCOMPARE(loose.getPath(), info.path());
        QCOMPARE(loose.getName(), QStringLiteral("x.txt"));
        QVERIFY(loose.getRoot().isEmpty());

        // The CFileInfo lives only inside the lambda, so the checks below run on a record that has
        // outlived its source.
        const CFileRecord dir = [&] {
            CFileInfo d(CPath(m_Dir->path() + "/a/b"), false);
            return CFileRecord(d, root(), nullptr);
        }();
        QVERIFY(dir.isDirectory());
        QCOMPARE(dir.getPath(), QStringLiteral("/a/"));
        QCOMPARE(dir.getName(), QStringLiteral("b"));
    }

    void timeSetters()
    {
        CFileRecord record = fileRecordFile("x", 5000, 1, QByteArray());
        QCOMPARE(record.getModifyTime(), QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        record.setModifyTimeDouble(7000);
        QCOMPARE(record.getModifyTime(), QDateTime::fromMSecsSinceEpoch(7000, Qt::UTC));
        // An invalid date is stored as 0, the epoch, and not as a negative or undefined number.
        record.setCreateTime(QDateTime());
        QCOMPARE(record.getCreateTimeDouble(), 0.0);
        // The same instant expressed in local time. The setter must convert it and not just
        // relabel it, so reading back gives 12:00 UTC in every time zone.
        const QDateTime local = kFileRecordNoon.toLocalTime();
        record.setModifyTime(local);
        QCOMPARE(record.getModifyTimeDouble(), fileRecordMs(kFileRecordNoon));
        QCOMPARE(record.getModifyTime().timeSpec(), Qt::UTC);
        // A copy made before a change keeps its own times.
        const CFileRecord copy = record;
        record.setModifyTimeDouble(1);
        QCOMPARE(copy.getModifyTimeDouble(), fileRecordMs(kFileRecordNoon));
    }

    void wholeSeconds_data()
    {
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<bool>("equal");
        const qint64 noon = kFileRecordNoon.toMSecsSinceEpoch();
        // Time stamps are compared by whole seconds, cut off and not rounded: .100 and .900 both
        // belong to second 0 of that minute and are equal, although they lie 800 ms apart.
        QTest::newRow(".100 and .900") << noon + 100 << noon + 900 << true;
        // Only 100 ms apart, but on two sides of a second boundary, so they differ. The comparison
        // is not a tolerance window.
        QTest::newRow(".900 and the next second") << noon + 900 << noon + 1000 << false;
        QTest::newRow("same millisecond") << noon << noon << true;
        QTest::newRow("first second after the epoch") << qint64(100) << qint64(900) << true;
        // Time 0 is treated like other times here: 0 and 999 both cut down to second 0.
        QTest::newRow("epoch and its first second") << qint64(0) << qint64(999) << true;
        QTest::newRow("epoch and one second") << qint64(0) << qint64(1000) << false;
    }

    void wholeSeconds()
    {
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(bool, equal);
        bool ok = false;
        // The answer has to be the same with the third argument false and true, so each row is
        // checked both ways.
        QCOMPARE(CFileRecord::isEqualTimeStamp(fileRecordFile("x", a, 1, {}), fileRecordFile("x", b, 1, {}), false, &ok),
            equal);
        QVERIFY(ok);
        QCOMPARE(CFileRecord::isEqualTimeStamp(fileRecordFile("x", a, 1, {}), fileRecordFile("x", b, 1, {}), true, &ok),
            equal);
    }

    void modified_data()
    {
        QTest::addColumn<bool>("sameTime");
        QTest::addColumn<bool>("sameSize");
        QTest::addColumn<bool>("sameContent");
        QTest::addColumn<bool>("content");
        QTest::addColumn<bool>("modified");
        // Two writes within one second (two members saving at once): the
        // equal time stamp decides nothing.
        QTest::newRow("same time, same size, other content") << true << true << false << true << true;
        // Without the content check the fingerprints are not consulted, so a changed file of
        // unchanged size counts as unmodified. Callers that need certainty must ask for content.
        QTest::newRow("same time, same size, no content") << true << true << false << false << false;
        QTest::newRow("same time, same content") << true << true << true << true << false;
        QTest::newRow("same time, other size, no content") << true << false << false << false << true;
        QTest::newRow("same time, other size, content") << true << false << false << true << true;
        // A new time alone is not a modification. In this table the result follows from the size
        // and, when content is requested, the fingerprint; the time never changes it.
        QTest::newRow("new time, same size, no content") << false << true << false << false << false;
        QTest::newRow("new time, same size, new content") << false << true << false << true << true;
        QTest::newRow("new time, same content") << false << true << true << true << false;
        QTest::newRow("new time, new size, no content") << false << false << false << false << true;
        QTest::newRow("new time, new size, content") << false << false << false << true << true;
    }

    void modified()
    {
        QFETCH(bool, sameTime);
        QFETCH(bool, sameSize);
        QFETCH(bool, sameContent);
        QFETCH(bool, content);
        QFETCH(bool, modified);
        const double t = fileRecordMs(kFileRecordNoon);
        const CFileRecord a = fileRecordFile("x", t, 3, fileRecordMd5("abc"));
        // 500 ms keeps b in the same whole second as a, 5000 ms moves it five seconds on. The size
        // is 3 or 4, and the fingerprints are given, so nothing is read from disk.
        const CFileRecord b = fileRecordFile("x", sameTime ? t + 500 : t + 5000, sameSize ? 3 : 4,
            sameContent ? fileRecordMd5("abc") : fileRecordMd5("xyz"));
        bool ok = false;
        QCOMPARE(CFileRecord::isModified(a, b, content, &ok), modified);
        QVERIFY(ok);
    }

    void permissions_data()
    {
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<bool>("equal");
        // The XOR flips the three user bits: 0x6644 becomes 0x6144. Qt reports these for the
        // current user, so they can differ between machines for the same file and must not count
        // as a change.
        QTest::newRow("user bits") << 0x6644 << (0x6644 ^ 0x0700) << true;
        QTest::newRow("user bits only") << 0x0000 << 0x0700 << true;
        QTest::newRow("group write") << 0x6644 << 0x6664 << false;
        QTest::newRow("other read") << 0x6644 << 0x6640 << false;
        // The owner bits do count: 0x7644 is stored as 0x7744, which differs from 0x6644.
        QTest::newRow("owner exec") << 0x6644 << 0x7644 << false;
    }

    void permissions()
    {
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(bool, equal);
        const CFileRecord ra = fileRecordFile("x", 1000, 1, {}, 7, a);
        const CFileRecord rb = fileRecordFile("x", 1000, 1, {}, 7, b);
        QCOMPARE(CFileRecord::isEqualPermissions(ra, rb), equal);
        // Stored with the user bits equal to the owner bits.
        QCOMPARE(int(ra.getPermissions()), (a & 0x7077) | ((a >> 4) & 0x700));
    }

    void foldersIdenticButNotEqual()
    {
        const CFileRecord a = fileRecordDir("one");
        const CFileRecord b = fileRecordDir("two");
        bool ok = false;
        // Identity of folders looks at FSID and permissions but not at the name, so a renamed
        // folder is still recognised. Equality also needs the same name.
        QVERIFY(CFileRecord::isIdentic(a, b, true, &ok));
        QVERIFY(ok);
        QVERIFY(!CFileRecord::isEqual(a, b, true, &ok));
        QVERIFY(ok);
        QVERIFY(CFileRecord::isEqual(a, fileRecordDir("one"), true, &ok));
        QVERIFY(!CFileRecord::isIdentic(a, fileRecordDir("one", 10), true, &ok));
        // 0x7750 lacks the bits for others that 0x7755 has, which is enough to break identity
        // while the FSID is the same.
        QVERIFY(!CFileRecord::isIdentic(a, fileRecordDir("one", 9, 0x7750), true, &ok));
        // Two folders are a valid question with the answer no, even when content is requested: ok
        // stays true.
        QVERIFY(!CFileRecord::isModified(a, b, true, &ok));
        QVERIFY(ok);
    }

    void directoryAgainstFile()
    {
        CLogCapture capture;
        const CFileRecord dir = fileRecordDir("x");
        const CFileRecord file = fileRecordFile("x", 1000, 1, fileRecordMd5("a"));
        bool ok = false;
        // Sizes of a folder and a file can be compared: the answer is no, ok is true and nothing
        // is logged.
        QVERIFY(!CFileRecord::isEqualSize(dir, file, &ok));
        QVERIFY(ok);
        QVERIFY(capture.assertConditions().isEmpty());
        // Asking whether a folder was modified into a file has no answer. The call returns false
        // as well, so only ok tells this apart from "unmodified".
        QVERIFY(!CFileRecord::isModified(dir, file, true, &ok));
        QVERIFY(!ok);
        QCOMPARE(capture.assertConditions(), QStringList{"*ok"});
        capture.clear();
        QVERIFY(!CFileRecord::isIdentic(file, dir, false, &ok));
        QVERIFY(!ok);
        // Content is not defined for folders, so even a folder against itself fails.
        QVERIFY(!CFileRecord::isEqualContent(dir, dir, &ok));
        QVERIFY(!ok);
        // The fingerprint comparison accepts a folder: its empty fingerprint simply differs. Of
        // the three calls since the clear, only the two that leave ok false are expected to log a
        // condition.
        QVERIFY(!CFileRecord::isEqualFingerprint(dir, file, &ok));
        QVERIFY(ok);
        QCOMPARE(capture.assertConditions(), (QStringList{"*ok", "*ok"}));
    }

    void negativeSizes()
    {
        CLogCapture capture;
        // Starts as true, so the check below proves that the call itself set it to false.
        bool ok = true;
        // Both sizes are -1 and would match as numbers; an unset size must not count as equal to
        // another unset size.
        QVERIFY(!CFileRecord::isEqualSize(fileRecordFile("x", 1, -1, {}), fileRecordFile("x", 1, -1, {}), &ok));
        QVERIFY(!ok);
        QCOMPARE(capture.assertConditions(), QStringList{"*ok"});
    }

    void databaseRecordWithoutFingerprint()
    {
        const CFileRecord disk = diskFile(QStringLiteral("/x.txt"), "abc");
        // Matches the disk record in name, time, size and FSID, so the missing fingerprint is the
        // only difference that matters.
        const CFileRecord db = fileRecordFile("x.txt", disk.getModifyTimeDouble(), 3, QByteArray(), disk.getFSID());
        CLogCapture capture;
        bool ok = false;
        QVERIFY(!CFileRecord::isEqualContent(disk, db, &ok));
        // A missing fingerprint on the second side is logged but still answered with "not equal",
        // so ok stays true. On the first side, tested below, it is a failure with ok false.
        QVERIFY(ok);
        QCOMPARE(capture.assertConditions(), QStringList{"(*ok) && !f2.isEmpty()"});
        // The disk file was hashed on the way.
        QCOMPARE(disk.getFingerprint(), fileRecordMd5("abc"));

        // A disk file that cannot be hashed.
        const CFileRecord gone = diskFile(QStringLiteral("/gone.txt"), "abc");
        QVERIFY(QFile::remove(m_Dir->path() + "/gone.txt"));
        capture.clear();
        QVERIFY(!CFileRecord::isEqualContent(gone, db, &ok));
        QVERIFY(!ok);
        QCOMPARE(capture.assertConditions(), QStringList{"(*ok) && !f1.isEmpty()"});
        QVERIFY(capture.contains(QStringLiteral("Failed to hash file: ") + m_Dir->path() + "/gone.txt"));
    }

    void fingerprintComputedOnceForAllCopies()
    {
        const CFileRecord record = diskFile(QStringLiteral("/x.txt"), "content");
        // Copied before the first hash, so the copy can only know the fingerprint if the two share
        // the place where it is kept.
        const CFileRecord copy = record;
        bool ok = false;
        QCOMPARE(record.getFingerprint(&ok), fileRecordMd5("content"));
        QVERIFY(ok);
        // With the file gone a second hash would fail, so a correct answer from the copy proves
        // that the first result was reused.
        QVERIFY(QFile::remove(m_Dir->path() + "/x.txt"));
        QCOMPARE(copy.getFingerprint(&ok), fileRecordMd5("content"));
        QVERIFY(ok);
    }

    void failedHashIsRetried()
    {
        const CFileRecord record = diskFile(QStringLiteral("/x.txt"), "one");
        QVERIFY(QFile::remove(m_Dir->path() + "/x.txt"));
        CLogCapture capture;
        bool ok = true;
        // A failure gives an empty fingerprint with ok false and is not remembered, so a file that
        // was briefly unavailable does not leave the record without a hash.
        QVERIFY(record.getFingerprint(&ok).isEmpty());
        QVERIFY(!ok);
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).last().text,
            QStringLiteral("Failed to hash file: ") + m_Dir->path() + "/x.txt");
        // Different content from the first time, so the result must come from a new read of the
        // file.
        QVERIFY(fileRecordWrite(m_Dir->path() + "/x.txt", "two"));
        QCOMPARE(record.getFingerprint(&ok), fileRecordMd5("two"));
        QVERIFY(ok);

        // A fixed record never hashes.
        CFileRecord fixed = diskFile(QStringLiteral("/y.txt"), "y");
        fixed.setFingerprintFixed(true);
        // The file exists and could be hashed, so the empty result shows that fixed suppresses the
        // read. It is not an error: ok is true.
        QVERIFY(fixed.getFingerprint(&ok).isEmpty());
        QVERIFY(ok);
    }

    void fromDB()
    {
        CDBFile dir;
        dir.setID(3);
        dir.setSpaceID(1);
        dir.setFlags(CDBFileFlag::Directory | CDBFileFlag::Visible);
        dir.setPath(QStringLiteral("/a/"));
        dir.setName(QStringLiteral("b"));
        dir.setCreateTimeDouble(4000);
        dir.setFSID(12);
        dir.setPermissions(QFileDevice::Permissions(0x7755));
        const CFileRecord d = CFileRecord::fromDB(dir, nullptr);
        QVERIFY(d.isDirectory());
        QCOMPARE(d.getPath(), QStringLiteral("/a/"));
        QCOMPARE(d.getName(), QStringLiteral("b"));
        QCOMPARE(d.getCreateTimeDouble(), 4000.0);
        // A folder row has no version to supply a modify time or size, so both are 0.
        QCOMPARE(d.getModifyTimeDouble(), 0.0);
        QCOMPARE(d.getFSID(), qint64(12));
        QCOMPARE(d.getSize(), qint64(0));
        QCOMPARE(int(d.getPermissions()), 0x7755);

        // The copy keeps space 1, path "/a/", FSID 12 and create time 4000; only what differs for
        // a file is set below.
        CDBFile file = dir;
        file.setID(4);
        file.setFlags(CDBFileFlag::Visible);
        file.setName(QStringLiteral("x.txt"));
        CDBVersion version;
        version.setID(8);
        version.setSpaceID(1);
        version.setFileID(4);
        version.setCreateTimeDouble(9000);
        version.setSize(77);
        version.setFingerprint(fileRecordMd5("v"));
        const CFileRecord f = CFileRecord::fromDB(file, version, nullptr);
        QVERIFY(!f.isDirectory());
        QCOMPARE(f.getCreateTimeDouble(), 4000.0);
        // The modify time of a file is the create time of its version, 9000, while its own create
        // time remains 4000 from the file row.
        QCOMPARE(f.getModifyTimeDouble(), 9000.0);
        QCOMPARE(f.getSize(), qint64(77));
        QCOMPARE(f.getFingerprint(), fileRecordMd5("v"));
        QVERIFY(f.isFingerprintFixed());

        CLogCapture capture;
        // Four misuses, each giving an empty record and one condition, in the order of the list
        // below: a file without a version, a folder with a version, a version from another space,
        // a version of another file.
        QVERIFY(CFileRecord::fromDB(file, nullptr).isEmpty());
        QVERIFY(CFileRecord::fromDB(dir, version, nullptr).isEmpty());
        CDBVersion otherSpace = version;
        otherSpace.setSpaceID(2);
        QVERIFY(CFileRecord::fromDB(file, otherSpace, nullptr).isEmpty());
        CDBVersion otherFile = version;
        otherFile.setFileID(5);
        const CFileRecord empty = CFileRecord::fromDB(file, otherFile, nullptr);
        QCOMPARE(empty.getFSID(), qint64(-1));
        QCOMPARE(empty.getSize(), qint64(-1));
        QCOMPARE(capture.assertConditions(),
            (QStringList{"dir.isDirectory()", "!file.isDirectory()",
                "(file.getSpaceID() == version.getSpaceID())", "(file.getID() == version.getFileID())"}));
    }

    void events_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("directory");
        QTest::addColumn<bool>("force");
        QTest::newRow("created file") << int(CEventType::ET_FS_FileCreated) << false << true;
        QTest::newRow("created folder") << int(CEventType::ET_FS_FileCreated) << true << true;
        QTest::newRow("modified file") << int(CEventType::ET_FS_FileModified) << false << true;
        QTest::newRow("modified file, no force") << int(CEventType::ET_FS_FileModified) << false << false;
        QTest::newRow("moved file") << int(CEventType::ET_FS_FileMoved) << false << true;
        QTest::newRow("moved folder") << int(CEventType::ET_FS_FileMoved) << true << true;
        QTest::newRow("deleted file") << int(CEventType::ET_FS_FileDeleted) << false << true;
        // Deleted events take no force argument, so that column has no effect in the two deleted
        // rows.
        QTest::newRow("deleted folder") << int(CEventType::ET_FS_FileDeleted) << true << false;
    }

    void events()
    {
        QFETCH(int, type);
        QFETCH(bool, directory);
        QFETCH(bool, force);
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const double created = fileRecordMs(kFileRecordNoon);
        // One minute later, so the create and modify times of the disk record cannot be mistaken
        // for each other.
        const double changed = created + 60000;
        // The moved pair: /b/x on disk, /a/x in the database; an FSID of -1.
        const CFileRecord disk(directory, QStringLiteral("/b/"), QStringLiteral("x"), created, changed, 21,
            directory ? 0 : 40, CFSInfo::Attributes(), QFileDevice::Permissions(0x6644), QByteArray(), nullptr);
        const CFileRecord db(directory, QStringLiteral("/a/"), QStringLiteral("x"), created, created, -1,
            directory ? 0 : 30, CFSInfo::Attributes(), QFileDevice::Permissions(0x6644), QByteArray(), nullptr);
        // The order matters: the disk record, which is the new state, comes first and the database
        // record, the old state, second.
        const QPair<CFileRecord, CFileRecord> pair(disk, db);
        const quint32 spaceID = space->getSpaceID();
        CEvent event;
        switch (type) {
        case CEventType::ET_FS_FileCreated:
            event = CFileRecord::generateFSFileCreated(spaceID, db, force);
            break;
        case CEventType::ET_FS_FileModified:
            event = CFileRecord::generateFSFileModified(spaceID, pair, force);
            break;
        case CEventType::ET_FS_FileMoved:
            event = CFileRecord::generateFSFileMoved(spaceID, pair, force);
            break;
        default:
            event = CFileRecord::generateFSFileDeleted(spaceID, db);
        }
        QCOMPARE(int(event.getEventType()), type);
        QVERIFY(event.isValid());
        QCOMPARE(event.getUserGlobalID(), space->getLocalDeviceGlobalID().toLatin1());

        // An FSID of -1 turns into this value when stored unsigned: 2^64 - 1.
        const quint64 allBits = ~quint64(0);
        // Expected attributes of the table; absent keys are not in the map.
        QMap<int, QVariant> expected;
        expected.insert(CEventAttributeBase::AK_EventOrigin, uint(CEventType::EO_Internal));
        expected.insert(CEventAttributeBase::AK_FS_IsDirectory, directory);
        const bool single = type == CEventType::ET_FS_FileCreated || type == CEventType::ET_FS_FileDeleted;
        // Created and deleted events describe the database record passed alone; a modified event
        // takes path, size and times from the disk record, so its path is "/b/" and its size 40.
        const CFileRecord &first = single ? db : disk;
        if (type == CEventType::ET_FS_FileMoved) {
            expected.insert(CEventAttributeBase::AK_FS_FilePath, QStringLiteral("/a/"));
            expected.insert(CEventAttributeBase::AK_FS_FileNewPath, QStringLiteral("/b/"));
            expected.insert(CEventAttributeBase::AK_FS_FileName, QStringLiteral("x"));
            // The new name is present even though it equals the old one, because a move writes
            // both pairs.
            expected.insert(CEventAttributeBase::AK_FS_FileNewName, QStringLiteral("x"));
        } else {
            expected.insert(CEventAttributeBase::AK_FS_FilePath, first.getPath());
            expected.insert(CEventAttributeBase::AK_FS_FileName, QStringLiteral("x"));
        }
        if (type == CEventType::ET_FS_FileCreated || type == CEventType::ET_FS_FileDeleted) {
            expected.insert(CEventAttributeBase::AK_FS_FSID, allBits);
        } else {
            // For a pair the plain FSID is the old one from the database and the new FSID is the
            // disk's.
            expected.insert(CEventAttributeBase::AK_FS_FSID, allBits);
            expected.insert(CEventAttributeBase::AK_FS_NewFSID, quint64(21));
        }
        if (type != CEventType::ET_FS_FileDeleted) {
            expected.insert(CEventAttributeBase::AK_FS_FileSize, quint64(first.getSize()));
            expected.insert(CEventAttributeBase::AK_FS_FileCreateTime, first.getCreateTime());
            expected.insert(CEventAttributeBase::AK_FS_FileModifyTime, first.getModifyTime());
            // Force is kept for files only: a folder created or moved with force set still carries
            // false.
            expected.insert(CEventAttributeBase::AK_FS_Force, force && !directory);
        }
        QList<int> keys;
        for (auto it = event.constBegin(); it != event.constEnd(); ++it) {
            // Limits the comparison to the file system attributes and the origin; other general
            // attributes of the event are not checked here.
            if (it.key() >= CEventAttributeBase::AK_FS_IsDirectory || it.key() == CEventAttributeBase::AK_EventOrigin)
                keys << it.key();
        }
        // Comparing the whole key list finds missing and surplus attributes alike. QMap returns
        // its keys in ascending order, so the event has to iterate in that order too.
        QCOMPARE(keys, expected.keys());
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            const QVariant actual = event.value(it.key());
            // The event may hold a value in another type than the expected one, so both sides are
            // converted to the expected type first, and dates are brought to UTC.
            if (it.value().type() == QVariant::DateTime)
                QCOMPARE(actual.toDateTime().toUTC(), it.value().toDateTime());
            else if (it.value().type() == QVariant::ULongLong)
                QCOMPARE(actual.toULongLong(), it.value().toULongLong());
            else if (it.value().type() == QVariant::Bool)
                QCOMPARE(actual.toBool(), it.value().toBool());
            else if (it.value().type() == QVariant::UInt)
                QCOMPARE(actual.toUInt(), it.value().toUInt());
            else
                QCOMPARE(actual.toString(), it.value().toString());
        }
        // The moved event reads back through its view: sizes and times of the disk record.
        if (type == CEventType::ET_FS_FileMoved && !directory) {
            CFSFileMovedEvent view(&event);
            QCOMPARE(view.getSize(), qint64(40));
            QCOMPARE(view.getModifiedTime().toUTC(), disk.getModifyTime());
            // The unsigned value reads back as -1, which is the old FSID from the database record.
            QCOMPARE(view.getFSID(), qint64(-1));
        }
    }

    void text()
    {
        const CFileRecord dir(true, QStringLiteral("/a/"), QStringLiteral("b"), fileRecordMs(kFileRecordNoon), 0, 5, 0,
            CFSInfo::Attributes(), QFileDevice::Permissions(0x7755), QByteArray(), nullptr);
        // Folders print neither size nor hash, and a modify time of 0 appears as the epoch. The
        // permissions are printed in decimal without the user bits: 0x7755 becomes 0x7055, shown
        // as 28757.
        QCOMPARE(dir.toString(),
            QStringLiteral("[DIR] Path: /a/ Name: b FSID: 5 CT: 06.05.2030 12:00:00:000 MT: 01.01.1970 "
                           "00:00:00:000 A: 0 P: %1")
                .arg(0x7055));
        const CFileRecord file(false, QStringLiteral("/"), QStringLiteral("x.txt"), 1500,
            fileRecordMs(kFileRecordNoon) + 250, 6, 3, CFSInfo::Attributes(), QFileDevice::Permissions(0x6644),
            fileRecordMd5("abc"), nullptr);
        QCOMPARE(file.toString(),
            QStringLiteral("[FILE] Path: / Name: x.txt FSID: 6 CT: 01.01.1970 00:00:01:500 MT: 06.05.2030 "
                           "12:00:00:250 Size: 3 A: 0 P: %1 Hash: 900150983cd24fb0d6963f7d28e17f72")
                .arg(0x6044));
        // A disk file is hashed for its text.
        const CFileRecord disk = diskFile(QStringLiteral("/d.txt"), "abc");
        QVERIFY(disk.toString().endsWith(QLatin1String(" Hash: 900150983cd24fb0d6963f7d28e17f72")));
        QString streamed;
        // The temporary QDebug ends with the statement, so its text is complete in the string
        // before it is read. The records follow each other without brackets or separators, and
        // trimmed() removes outer white space only.
        QDebug(&streamed) << QList<CFileRecord>{dir, file};
        QCOMPARE(streamed.trimmed(), dir.toString() + file.toString());
    }
};

// Supplies the program's entry point for the class. The moc file is included after it because a
// Q_OBJECT class declared in a source file needs its generated code in the same unit.
KM_TEST_MAIN(TestFileRecord)
#include "tst_filerecord.moc"
