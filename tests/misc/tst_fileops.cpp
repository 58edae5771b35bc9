/*
 * Exercises the CFileOps functions for files and folders against real files in temporary folders,
 * checking both the result on disk and what was logged. Two small helpers write and read the files
 * with plain QFile, so the code under test does not verify itself. CLogCapture collects the
 * messages, and a failed call is expected to return false and, where counted, log one "[Critical]"
 * entry. A fault function, steered by two globals, makes chosen steps fail; cleanup() removes it
 * again after a test.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "fs/File.h"
#include "misc/FileOps.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Creates the file or empties an existing one, and succeeds only if write() took the whole
// content. The QFile closes on return, which flushes the data before the test goes on.
bool fileOpsTestWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A file that cannot be opened reads as an empty array, just like an empty file, so callers
// compare with non-empty content.
QByteArray fileOpsTestRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The steps the test fault refuses, for the path it names.
int g_FileOpsTestRefused = 0;
// Has to hold the same text that absolutePathAndName(false, false) gives for the path, since the
// comparison is exact.
QString g_FileOpsTestRefusedPath;

// Returning true refuses the step. Steps are tested as bits of g_FileOpsTestRefused, so 0 refuses
// nothing, and both the step and the path must match.
bool fileOpsTestFault(CFileOps::ChangeStep step, const CPath &path)
{
    return (g_FileOpsTestRefused & step) != 0
        && path.absolutePathAndName(false, false) == g_FileOpsTestRefusedPath;
}

} // namespace

class TestFileOps : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this after a test function and after a single data row. The fault is set
    // through a static function and outlives the test object's locals, so leaving it installed
    // would let it reach later tests.
    void cleanup()
    {
        CFileOps::setChangeFaultForTesting(nullptr);
        g_FileOpsTestRefused = 0;
        g_FileOpsTestRefusedPath.clear();
    }

    void existsRemoveRename()
    {
        // The folder and its content are deleted when dir goes out of scope, also when a failed
        // check returns early.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = dir.filePath(QStringLiteral("a.txt"));
        const QString b = dir.filePath(QStringLiteral("b.txt"));
        QVERIFY(fileOpsTestWrite(a, "alpha"));

        QVERIFY(CFileOps::exists(CPath(a)));
        QVERIFY(!CFileOps::exists(CPath(b)));
        // Case-exact, as the file system spells it.
        QVERIFY(!CFileOps::exists(CPath(dir.filePath(QStringLiteral("A.txt")))));

        // The old name must be gone and the content must appear under the new one, which tells a
        // move from a copy.
        QVERIFY(CFileOps::rename(CPath(a), CPath(b)));
        QVERIFY(!QFile::exists(a));
        QCOMPARE(fileOpsTestRead(b), QByteArray("alpha"));

        QVERIFY(CFileOps::remove(CPath(b)));
        QVERIFY(!QFile::exists(b));
    }

    void failuresAreLogged()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = dir.filePath(QStringLiteral("source"));
        const QString target = dir.filePath(QStringLiteral("target"));
        QVERIFY(fileOpsTestWrite(source, "new"));
        QVERIFY(fileOpsTestWrite(target, "old"));

        // Created after the setup, so that only messages from the calls below are counted.
        CLogCapture capture;
        // An existing target is never replaced.
        QVERIFY(!CFileOps::rename(CPath(source), CPath(target)));
        QCOMPARE(fileOpsTestRead(target), QByteArray("old"));
        QCOMPARE(fileOpsTestRead(source), QByteArray("new"));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);

        // Emptied before the next failing call; otherwise the count of 1 would include the message
        // of the refused rename.
        capture.clear();
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QVERIFY(!CFileOps::remove(CPath(missing)));
        const auto removal = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(removal.size(), 1);
        // The message has to name the path, so that a log reader can tell which file was meant.
        QVERIFY(removal.first().text.contains(missing));

        capture.clear();
        QByteArray data("untouched");
        QVERIFY(!CFileOps::readFile(CPath(missing), data));
        QVERIFY(capture.contains(QStringLiteral("Failed to open file for reading:")));
    }

    void readFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("data.bin"));
        // The length is given because the content holds a zero byte: 13 bytes stand before it and
        // 4 after it, 18 in total. Without the length QByteArray would stop at 13 and the test
        // would miss a read that ends at the zero byte.
        const QByteArray content("line 1\nline 2\0tail", 18);
        QVERIFY(fileOpsTestWrite(path, content));

        QByteArray data;
        QVERIFY(CFileOps::readFile(CPath(path), data));
        QCOMPARE(data, content);

        // The QFile form leaves the file closed, so it can be read again.
        QFile file(path);
        QVERIFY(CFileOps::readFile(file, data));
        QVERIFY(!file.isOpen());
        QVERIFY(CFileOps::readFile(file, data));
        QCOMPARE(data, content);
    }

    void folders()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Neither "one" nor "one/two" exists yet, so making "three" needs three levels at once.
        const QString nested = dir.filePath(QStringLiteral("one/two/three"));

        CLogCapture capture;
        // mkdir makes one level only.
        QVERIFY(!CFileOps::mkdir(CPath(nested)));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);

        capture.clear();
        QVERIFY(CFileOps::forcePath(CPath(nested)));
        QVERIFY(QFileInfo(nested).isDir());
        // Existing: true and silent.
        QVERIFY(CFileOps::forcePath(CPath(nested)));
        QVERIFY(CFileOps::mkpath(CPath(nested)));
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());

        // "one" exists by now through forcePath, so a single level is missing and mkdir succeeds.
        const QString sibling = dir.filePath(QStringLiteral("one/sibling"));
        QVERIFY(CFileOps::mkdir(CPath(sibling)));
        QVERIFY(QFileInfo(sibling).isDir());

        // A folder is renamed like a file.
        const QString moved = dir.filePath(QStringLiteral("moved"));
        QVERIFY(CFileOps::rename(CPath(dir.filePath(QStringLiteral("one"))), CPath(moved)));
        QVERIFY(QFileInfo(moved + QStringLiteral("/two/three")).isDir());

        // A file in the way of a folder fails with a logged reason.
        const QString blocker = dir.filePath(QStringLiteral("blocker"));
        QVERIFY(fileOpsTestWrite(blocker, "x"));
        QVERIFY(!CFileOps::forcePath(CPath(blocker + QStringLiteral("/below"))));
        // The capture was last cleared before the first forcePath, so a count of exactly 1 also
        // shows that the successful mkdir and rename in between logged nothing critical.
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
    }

    void ownerBitsDecide()
    {
        // The owner bits are copied to the matching user bits: read and write for the owner give
        // read and write for the user. In the second case there is no owner bit, so ExeUser goes
        // and ReadGroup stays.
        QCOMPARE(CFileOps::mirrorOwnerBits(QFileDevice::ReadOwner | QFileDevice::WriteOwner),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                | QFileDevice::WriteUser);
        // User bits of their own are dropped in favour of the owner's.
        QCOMPARE(CFileOps::mirrorOwnerBits(QFileDevice::ExeUser | QFileDevice::ReadGroup),
            QFileDevice::Permissions(QFileDevice::ReadGroup));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("private.log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(CFileOps::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFileInfo info(file.fileName());
        // A new file often gets read rights for group or others from the process defaults. Masking
        // those four bits and expecting none shows that setPermissions took them away.
        QCOMPARE(info.permissions()
                & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                    | QFileDevice::WriteOther),
            QFileDevice::Permissions());
        // permission() with several flags is true only if they are all set, so this covers reading
        // and writing.
        QVERIFY(info.permission(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // The test seam is one: set through CFile, it refuses the lock-free forms
    // and CFile's own alike, and nothing is changed.
    void changeFault_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("throughFile");
        QTest::newRow("remove, lock-free") << int(CFileOps::CS_Remove) << false;
        QTest::newRow("remove, file static") << int(CFileOps::CS_Remove) << true;
        QTest::newRow("rename, lock-free") << int(CFileOps::CS_Rename) << false;
        QTest::newRow("rename, file static") << int(CFileOps::CS_Rename) << true;
    }

    void changeFault()
    {
        QFETCH(int, step);
        QFETCH(bool, throughFile);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("guarded"));
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(fileOpsTestWrite(path, "kept"));
        // The globals are filled before the fault function is installed, so it finds its step and
        // path ready from the first call.
        g_FileOpsTestRefused = step;
        g_FileOpsTestRefusedPath = path;
        CFile::setChangeFaultForTesting(&fileOpsTestFault);

        CLogCapture capture;
        bool done = true;
        // The same step runs through CFile or CFileOps depending on the row, though the fault was
        // installed through CFile in both cases.
        if (step == CFileOps::CS_Remove)
            done = throughFile ? CFile::remove(CPath(path)) : CFileOps::remove(CPath(path));
        else
            done = throughFile ? CFile::rename(CPath(path), CPath(target))
                               : CFileOps::rename(CPath(path), CPath(target));
        QVERIFY(!done);
        QCOMPARE(fileOpsTestRead(path), QByteArray("kept"));
        // This matters for the rename rows, where a half-done rename could leave a target; the
        // remove rows create none.
        QVERIFY(!QFile::exists(target));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);

        // Another path is not refused.
        const QString other = dir.filePath(QStringLiteral("other"));
        // The fault is still installed here. In the remove rows the step matches as well, so only
        // the differing path lets this call through.
        QVERIFY(fileOpsTestWrite(other, "x"));
        QVERIFY(CFileOps::remove(CPath(other)));
    }
};

KM_TEST_MAIN(TestFileOps)
#include "tst_fileops.moc"
