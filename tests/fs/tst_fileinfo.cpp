/*
 * Checks CFSInfo and CFileInfo against what the kernel reports for real files in a temporary
 * folder on a Unix system. initTestCase builds a small tree with two links once; later slots read
 * it or add files under names of their own, so no slot needs the leftovers of another. Results are
 * compared with lstat, with errno codes and with a log capture that counts the messages a call
 * writes. A case-sensitive file system is needed, because the tree holds Foo.txt and foo.txt side
 * by side.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fs/Dir.h"
#include "fs/FSInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Uses lstat and not stat, so that for a link the inode and times are those of the link itself.
// With stat the inode comparison for lower.lnk would be made against the target.
struct stat lstatOf(const QString &path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Sorted so that the comparisons do not depend on the order of a directory listing. The sort is
// case-sensitive: "Foo.txt" comes before "foo.txt", and expected lists must be written that way.
// Duplicates are kept, so an entry listed twice makes a comparison fail.
QStringList namesOf(const QList<CFileInfo> &infos)
{
    QStringList names;
    for (const CFileInfo &info : infos)
        names.append(info.fileName());
    names.sort();
    return names;
}
} // namespace

// QtTest calls the private slots in the order of declaration, initTestCase first, and runs a slot
// with a _data partner once per row. m_Temp removes its tree when the object is destroyed.
class TestFileInfo : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Temp;
    QString path(const QString &relative) const { return m_Temp.filePath(relative); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Temp.isValid());
        // The name with a trailing slash becomes a folder. lower.txt has no twin in another case,
        // so a lookup of LOWER.txt cannot hit a second file by accident.
        QVERIFY(fsMakeTree(m_Temp.path(), {"real/x", "Foo.txt", "foo.txt", "lower.txt", "sub/"}));
        // QFile::link takes the target first and the new link second: "link" points to "real", so
        // link/x reaches real/x.
        QVERIFY(QFile::link(path("real"), path("link")));
        QVERIFY(QFile::link(path("lower.txt"), path("lower.lnk")));
    }

    // Keeps two sources apart: errno, which any system call may change, and the code stored in the
    // object.
    void errorInfoStoresCode()
    {
        CFSErrorInfo info;
        QCOMPARE(info.getLastErrorCode(), 0);
        // The static call reads errno only. The object still has to report 0 afterwards, since
        // nothing has been stored in it.
        errno = EACCES;
        QCOMPARE(CFSErrorInfo::getCurrentErrorString(), qt_error_string(EACCES));
        QCOMPARE(info.getLastErrorCode(), 0);
        // Passing true copies errno into the object before the text is made.
        errno = ENOTDIR;
        QCOMPARE(info.getErrorString(true), qt_error_string(ENOTDIR));
        // Cleared so that the next two checks can pass only from the stored ENOTDIR, not from a
        // fresh look at errno.
        errno = 0;
        QCOMPARE(info.getLastErrorCode(), ENOTDIR);
        QCOMPARE(info.getErrorString(false), qt_error_string(ENOTDIR));
    }

    void fsIdIsInodeOfEntryItself()
    {
        CFSInfo file(CPath(path("lower.txt")));
        QCOMPARE(file.fsID(), quint64(lstatOf(path("lower.txt")).st_ino));
        CFSInfo link(CPath(path("lower.lnk")));
        QCOMPARE(link.fsID(), quint64(lstatOf(path("lower.lnk")).st_ino));
        // An implementation that followed the link would return the inode of lower.txt twice and
        // fail here.
        QVERIFY(link.fsID() != file.fsID());
        QCOMPARE(CFileInfo(CPath(path("lower.txt"))).fsID(), file.fsID());
    }

    // An id of 0 is the failure value. The reason stays in the object as ENOENT, and the failure
    // is logged exactly once.
    void fsIdOfMissingFile()
    {
        CLogCapture capture;
        CFSInfo missing(CPath(path("missing.txt")));
        QCOMPARE(missing.fsID(), quint64(0));
        QCOMPARE(missing.getLastErrorCode(), ENOENT);
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
    }

    void emptyNameAsserts()
    {
        CLogCapture capture;
        CFSInfo empty;
        // Starts as true to prove that existsCS resets the flag even when it gives up on an empty
        // name.
        bool decided = true;
        QCOMPARE(empty.fsID(), quint64(0));
        QVERIFY(!empty.existsCS(decided));
        QVERIFY(!decided);
        QVERIFY(!empty.setLastModified(QDateTime::currentDateTimeUtc()));
        const auto asserts = capture.withTag("[Assert]");
        // One assert for each of the three calls above: fsID, existsCS and setLastModified. They
        // return their failure values instead of ending the process.
        QCOMPARE(asserts.size(), 3);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"!m_FileName.isEmpty()\""));
    }

    // Attributes are accepted but have no effect here: setAttributes reports success for Hidden
    // and ReadOnly, yet a later read still yields the empty set.
    void attributesAreEmpty()
    {
        CFSInfo info(CPath(path("lower.txt")));
        QCOMPARE(info.attributes(), CFSInfo::Attributes());
        // Asking for the empty set is true because nothing is missing from it, while asking for
        // Hidden is false.
        QVERIFY(info.attribute(CFSInfo::Attributes()));
        QVERIFY(!info.attribute(CFSInfo::Hidden));
        QVERIFY(info.setAttributes(CFSInfo::Hidden | CFSInfo::ReadOnly));
        QCOMPARE(info.attributes(), CFSInfo::Attributes());
        QCOMPARE(CFileInfo(CPath(path("lower.txt"))).attributes(), CFSInfo::Attributes());
        {
            CTemporaryAttributeRemover byPath(CPath(path("lower.txt")), CFSInfo::ReadOnly);
            CTemporaryAttributeRemover byInfo(&info, CFSInfo::ReadOnly);
            // A null info is allowed and makes a remover that does nothing, both now and when it
            // goes out of scope.
            CTemporaryAttributeRemover inert(nullptr, CFSInfo::ReadOnly);
            QVERIFY(!byPath.changed());
            QVERIFY(!byInfo.changed());
        }
        // Runs after the block has closed, so the destructors of the removers have been through
        // and must have left the info as it was.
        QCOMPARE(info.getFileName(), CPath(path("lower.txt")));
    }

    // A null QDateTime means "leave this time alone". The arguments are created, modified, read,
    // and the three values differ so that a swapped pair shows.
    void setLastModifiedOnly()
    {
        QVERIFY(fsWriteFile(path("times.txt")));
        CFSInfo info(CPath(path("times.txt")));
        const QDateTime read = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        QVERIFY(info.setTimeStamps(QDateTime(), modified, read));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_mtime), qint64(1600000000));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_atime), qint64(1500000000));

        // Only the modification time moves, from 1600000000 to 1700000000; the access time set
        // above has to survive.
        QVERIFY(info.setLastModified(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_mtime), qint64(1700000000));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_atime), qint64(1500000000));

        QVERIFY(info.setLastRead(QDateTime::fromSecsSinceEpoch(1400000000, Qt::UTC)));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_atime), qint64(1400000000));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_mtime), qint64(1700000000));

        // A creation time cannot be set, so a request that holds nothing else fails. The
        // modification time is read again to prove that the failed call did not write the value
        // elsewhere.
        QVERIFY(!info.setCreated(modified));
        QVERIFY(!info.setTimeStamps(modified, QDateTime(), QDateTime()));
        QCOMPARE(qint64(lstatOf(path("times.txt")).st_mtime), qint64(1700000000));
    }

    void sameTimesWriteNothing()
    {
        QVERIFY(fsWriteFile(path("same.txt")));
        CFSInfo info(CPath(path("same.txt")));
        const QDateTime t = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        QVERIFY(info.setTimeStamps(QDateTime(), t, t));
        const struct stat before = lstatOf(path("same.txt"));
        // Gives the clock time to advance, so that a write of the times after this point would get
        // a different change time.
        QTest::qWait(20);
        QVERIFY(info.setTimeStamps(QDateTime(), t, t));
        const struct stat after = lstatOf(path("same.txt"));
        // A write of the times would have moved the change time.
        QCOMPARE(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        QCOMPARE(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }

    // As with fsID, a missing file gives false, ENOENT in the object and a single critical
    // message.
    void setTimesOfMissingFile()
    {
        CLogCapture capture;
        CFSInfo info(CPath(path("nothing-here")));
        QVERIFY(!info.setLastModified(QDateTime::currentDateTimeUtc()));
        QCOMPARE(info.getLastErrorCode(), ENOENT);
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
    }

    void existsCaseExact_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("decided");
        QTest::newRow("file, exact") << "Foo.txt" << true << true;
        QTest::newRow("folder, exact") << "sub" << true << true;
        // The kernel names the opened file by its resolved path.
        QTest::newRow("through a linked folder") << "link/x" << false << false;
        QTest::newRow("a link to a file") << "lower.lnk" << false << false;
    }

    void existsCaseExact()
    {
        QFETCH(QString, relative);
        QFETCH(bool, result);
        QFETCH(bool, decided);
        CFSInfo info(CPath(path(relative)));
        // Seeded with the opposite of the expected value, so a call that never writes its
        // out-parameter fails the second comparison.
        bool wasDecided = !decided;
        QCOMPARE(info.existsCS(wasDecided), result);
        QCOMPARE(wasDecided, decided);
    }

    // Foo.txt and foo.txt exist, but FOO.TXT does not. The result is false and also undecided, so
    // a caller must not read it as a firm "no such name".
    void existsCaseExactMissing()
    {
        CLogCapture capture;
        CFSInfo info(CPath(path("FOO.TXT")));
        bool decided = true;
        QVERIFY(!info.existsCS(decided));
        QVERIFY(!decided);
        QCOMPARE(info.getLastErrorCode(), ENOENT);
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
    }

    void existsCaseExactWithoutReadPermission()
    {
        // The entry is only named, never opened for reading.
        QVERIFY(fsWriteFile(path("locked.txt")));
        // No permission bits remain. Opening the file for reading would be refused for an ordinary
        // user, so the check has to get by without read access.
        QVERIFY(QFile::setPermissions(path("locked.txt"), QFileDevice::Permissions()));
        CFSInfo info(CPath(path("locked.txt")));
        bool decided = false;
        QVERIFY(info.existsCS(decided));
        QVERIFY(decided);
    }

    // Opening a FIFO for reading normally waits until a writer appears. The check therefore runs
    // on a second thread with a time limit, so that a blocking open is reported as a failure
    // instead of hanging the run.
    void existsCaseExactDoesNotBlockOnFifo()
    {
        const QByteArray fifo = QFile::encodeName(path("pipe"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        auto check = std::async(std::launch::async, [this] {
            CFSInfo info(CPath(path("pipe")));
            bool decided = false;
            return info.existsCS(decided) && decided;
        });
        if (check.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Release the blocked open so that the process can end.
            const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            check.wait();
            ::close(writer);
            QFAIL("existsCS blocked on a FIFO");
        }
        QVERIFY(check.get());
        QCOMPARE(CFileInfo(CPath(path("pipe"))).size(), qint64(0));
    }

    // The rows hold one expectation for each case mode. They agree in every row: on this volume a
    // name in another case is a different name, even when the lookup is case-insensitive.
    void existsWithCase_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::newRow("exact file") << "lower.txt" << true << true;
        QTest::newRow("other case only") << "LOWER.txt" << false << false;
        QTest::newRow("folder") << "sub" << true << true;
        // existsCS cannot decide through a link; the listings do.
        QTest::newRow("through a linked folder") << "link/x" << true << true;
        QTest::newRow("other case through a link") << "link/X" << false << false;
        QTest::newRow("missing") << "none.txt" << false << false;
    }

    void existsWithCase()
    {
        QFETCH(QString, relative);
        QFETCH(bool, caseSensitive);
        QFETCH(bool, caseInsensitive);
        const CFileInfo info(CPath(path(relative)), false);
        QCOMPARE(info.exists(Qt::CaseSensitive), caseSensitive);
        QCOMPARE(info.exists(Qt::CaseInsensitive), caseInsensitive);
    }

    // Without QDir::CaseSensitive the lookup returns every entry that matches apart from case,
    // here two; with the flag only the exact name remains. The flag "decided" tells an empty
    // answer from no answer.
    void infosByName()
    {
        bool decided = false;
        const QDir::Filters files
            = QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        QCOMPARE(namesOf(CFileInfo::getInfosByName(CPath(path("Foo.txt")), files, decided)),
            QStringList({"Foo.txt", "foo.txt"}));
        QVERIFY(decided);
        QCOMPARE(namesOf(CFileInfo::getInfosByName(
                     CPath(path("Foo.txt")), files | QDir::CaseSensitive, decided)),
            QStringList({"Foo.txt"}));
        QVERIFY(decided);

        // On a case-sensitive volume a folder in another case does not exist,
        // the climb is skipped and the unreadable path leaves no answer.
        decided = true;
        QVERIFY(
            CFileInfo::getInfosByName(CPath(path("SUB/c")), files | QDir::CaseSensitive, decided)
                .isEmpty());
        QVERIFY(!decided);

        // A name whose folder exists in the exact case is found by climbing.
        QCOMPARE(namesOf(CFileInfo::getInfosByName(
                     CPath(path("real/x")), files | QDir::CaseSensitive, decided)),
            QStringList({"x"}));
        QVERIFY(decided);
    }

    void constructorsKeepPaths()
    {
        // The CPath is kept as given, "sub/.." included, while filePath() returns the form with
        // that part folded away. The text and folder constructors below yield the folded path from
        // fsInfo() as well.
        const CPath given(path("sub/../lower.txt"));
        const CFileInfo fromPath(given);
        QCOMPARE(fromPath.fsInfo().getFileName(), given);
        QCOMPARE(fromPath.filePath(), path("lower.txt"));

        const CFileInfo fromText(path("sub//../lower.txt"));
        QCOMPARE(fromText.fsInfo().getFileName(), CPath(path("lower.txt")));

        const CFileInfo fromDir(CDir(CPath(path("sub"))), QStringLiteral("../lower.txt"));
        QCOMPARE(fromDir.fsInfo().getFileName(), CPath(path("lower.txt")));

        CFile file(CPath(path("lower.txt")));
        const CFileInfo fromFile(file);
        QCOMPARE(fromFile.fsInfo().getFileName(), CPath(path("lower.txt")));

        // Copying, assigning and setFile each have to carry the path held by fsInfo() along. If it
        // stayed behind, fileName() and fsInfo() would speak of different files.
        CFileInfo copy(fromPath);
        QCOMPARE(copy.fsInfo().getFileName(), CPath(path("lower.txt")));
        copy = CFileInfo(CPath(path("Foo.txt")));
        QCOMPARE(copy.fsInfo().getFileName(), CPath(path("Foo.txt")));
        copy.setFile(CPath(path("foo.txt")));
        QCOMPARE(copy.fileName(), QStringLiteral("foo.txt"));
        QCOMPARE(copy.fsInfo().getFileName(), CPath(path("foo.txt")));
    }

    void symLinkTarget()
    {
        QCOMPARE(CFileInfo(CPath(path("lower.lnk"))).symLinkTarget(), CPath(path("lower.txt")));
        // A plain file is no link, and the empty path says so.
        QVERIFY(CFileInfo(CPath(path("lower.txt"))).symLinkTarget().isEmpty());
    }

    void permissionsMask()
    {
        QVERIFY(fsWriteFile(path("mode.txt")));
        // Qt keeps one hex digit each for owner, user, group and other: 0x6640 is read and write
        // for owner and user, read for group, nothing for other.
        QVERIFY(QFile::setPermissions(path("mode.txt"), QFileDevice::Permissions(0x6640)));
        const CFileInfo info(CPath(path("mode.txt")), false);
        // The result is the file's bits cut down to the mask: 0x6640 & 0x7077 = 0x6040. The user
        // digit, masked out here, depends on who runs the test.
        QCOMPARE(int(info.permissions(0x7077)), 0x6040);
        QCOMPARE(int(info.permissions(0x00F0)), 0x0040);
        QVERIFY(info.permission(QFileDevice::ReadOwner));
        QVERIFY(!info.permission(QFileDevice::ReadOther));
    }

    void sizeOfPlainFile()
    {
        QVERIFY(fsWriteFile(path("sized.bin"), QByteArray(1234, 'a')));
        QCOMPARE(CFileInfo(CPath(path("sized.bin"))).size(), qint64(1234));
        // A missing file has size 0, so a size alone does not tell it from an empty one.
        QCOMPARE(CFileInfo(CPath(path("no-file.bin"))).size(), qint64(0));
    }

    // Both conversions keep the order of the list, and the way through QFileInfo and back has to
    // restore the path in fsInfo().
    void listConversions()
    {
        const QList<CFileInfo> infos
            = {CFileInfo(CPath(path("lower.txt"))), CFileInfo(CPath(path("Foo.txt")))};
        const QList<CPath> paths = pathListFromFileInfoList(infos);
        QCOMPARE(paths, QList<CPath>({CPath(path("lower.txt")), CPath(path("Foo.txt"))}));
        const QList<QFileInfo> plain = CFileInfo::toQFileInfoList(infos);
        QCOMPARE(plain.size(), 2);
        QCOMPARE(plain.at(1).fileName(), QStringLiteral("Foo.txt"));
        const QList<CFileInfo> back = CFileInfo::fromQFileInfoList(plain);
        QCOMPARE(back.at(0).fsInfo().getFileName(), CPath(path("lower.txt")));
    }
};

KM_TEST_MAIN(TestFileInfo)
#include "tst_fileinfo.moc"
