/*
 * Makes plain, encrypted and zip writes fail at a chosen point and checks that the failure is
 * reported and the earlier file survives. Two globals choose the failing step or block, and the
 * hooks installed by init() read them whenever a write asks. The fault tests share one course:
 * prepare the files, arm the fault, write, compare what is on disk, then lift the fault and go on.
 * Paths from areaFolder() are stored encrypted, those from m_Scratch plain.
 */
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/Zipper.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// A full disk, met at each step of a write: the write reports failure and
// what was on disk before stays as it was. The failures come from the seams
// of CFile and CEncryptedFile, so the test runs where it may not mount a
// small file system.

namespace {

// Block numbers count from 0 in units of about this size: a file of one MiB and a few thousand
// bytes has blocks 0 and 1, a small file only block 0.
constexpr qint64 kFilewriteMiB = 1048576;

// The step of a whole-file write, or the stored block, that fails; 0 / -1
// for none.
int g_FilewriteFailingStep = 0;
// Global because the hooks are plain function pointers and can carry no state of their own.
qint64 g_FilewriteFailingBlock = -1;

// Returning true makes the step fail. The comparison is by number, so 0 can stand for "none" only
// as long as no step has the value 0.
bool filewriteStepFault(CFile::WriteStep step)
{
    return int(step) == g_FilewriteFailingStep;
}

bool filewriteBlockFault(qint64 block)
{
    return block == g_FilewriteFailingBlock;
}

// CZipper asks this callback whether to continue; this one never stops it.
bool filewriteGoOn()
{
    return true;
}

// Content in which every misplaced or missing byte shows.
QByteArray filewriteBytes(qint64 size, quint32 seed)
{
    // Left uninitialized because the loop below fills all bytes.
    QByteArray data(int(size), Qt::Uninitialized);
    // A xorshift generator stays at 0 once it is 0, so the lowest bit is forced on. This makes
    // seeds 2n and 2n+1 equal: 30 and 31 give the same bytes. Contents that must differ need seeds
    // from different pairs, such as 7 and 8, which become 7 and 9.
    quint32 x = seed | 1u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[int(i)] = char(x >> 24);
    }
    return data;
}

// Returns the decrypted content, where fsReadFile gives the bytes as stored. The marker text for a
// failed open keeps that case apart from an empty file.
QByteArray filewriteReadThrough(const QString &path)
{
    CEncryptedFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot open>");
    const QByteArray data = file.readAll();
    file.close();
    return data;
}

bool filewriteWriteThrough(const QString &path, const QByteArray &data)
{
    CEncryptedFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A full count from write() is not enough, because the last block reaches the disk only at
    // close; closeChecked() gives the result of that step.
    return file.write(data) == data.size() && file.closeChecked();
}

bool filewriteIsEncrypted(const QString &path)
{
    // Looks at the raw file for the four bytes that start an encrypted one. The length is passed
    // explicitly, so the marker is compared as bytes and not as text.
    return fsReadFile(path).startsWith(QByteArray("KM\x01\x02", 4));
}

} // namespace

class TestFileWrite : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    CFsScratch m_Scratch;
    int m_Serial = 0;

    // A fresh folder inside the locally encrypted area.
    QString areaFolder()
    {
        // The serial number rises with each call, giving filewrite1, filewrite2 and so on. The
        // tests list their whole folder, so a shared one would show the files of others.
        const QString folder = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName()
            + QStringLiteral("/filewrite%1").arg(++m_Serial);
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        QVERIFY(m_Scratch.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // HOME and the program directory are moved into m_Root before initSettings runs, so that
        // the settings start out from the temporary folder and not from the user's own.
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    // Runs before each test and each data row, so a fault armed by a row that failed halfway does
    // not reach the next one.
    void init()
    {
        g_FilewriteFailingStep = 0;
        g_FilewriteFailingBlock = -1;
        CFile::setWriteFaultForTesting(&filewriteStepFault);
        CEncryptedFile::setBlockWriteFaultForTesting(&filewriteBlockFault);
        CSuperPIN::instance()->resetForTesting();
        // Installed after the reset. The fixed key and second value let files in the encrypted
        // area be written and read without a PIN being entered.
        CSuperPIN::instance()->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, 's')),
            CKeyAES::fromByteArray(QByteArray(16, 't')));
    }

    // Runs after failed tests too. The hooks are process-wide, so they are taken out again for
    // whatever writes next.
    void cleanup()
    {
        CFile::setWriteFaultForTesting(nullptr);
        CEncryptedFile::setBlockWriteFaultForTesting(nullptr);
    }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // --- CFile::writeFile ---------------------------------------------------

    void plainWriteFailureKeepsPrevious_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("stepName");
        const struct {
            CFile::WriteStep step;
            const char *name;
        } steps[] = {{CFile::WS_Write, "write"}, {CFile::WS_Flush, "flush"},
            {CFile::WS_Commit, "commit"}};
        for (const auto &s : steps) {
            // The step travels as an int, since an enum column would have to be registered as a
            // metatype. Three steps, each with and without an existing file, make six rows.
            QTest::addRow("%s, existing file", s.name) << int(s.step) << true << s.name;
            QTest::addRow("%s, new file", s.name) << int(s.step) << false << s.name;
        }
    }

    void plainWriteFailureKeepsPrevious()
    {
        QFETCH(int, step);
        QFETCH(bool, existing);
        QFETCH(QString, stepName);
        const QString folder = m_Scratch.fresh();
        const QString target = folder + QStringLiteral("/access.xml");
        // Differs from the new content in both length and bytes (5000 against 9000), so a partly
        // replaced file cannot pass for the old one.
        const QByteArray previous = filewriteBytes(5000, 7);
        if (existing)
            QVERIFY(fsWriteFile(target, previous));

        g_FilewriteFailingStep = step;
        CLogCapture log;
        // The braces matter: with round brackets this line would declare a function that takes a
        // CPath named target.
        CFile file{CPath(target)};
        QVERIFY(!file.writeFile(filewriteBytes(9000, 8)));

        if (existing)
            QCOMPARE(fsReadFile(target), previous);
        else
            QVERIFY(!QFileInfo::exists(target));
        // No temporary file is left beside the target.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            existing ? QStringList {QStringLiteral("access.xml")} : QStringList());
        const auto critical = log.withTag(QStringLiteral("[Critical]"));
        // One failed write gives one message. It has to name the failing step and the target, so
        // the log alone tells what went wrong and where.
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().text.startsWith(QStringLiteral("Failed to write file.")),
            qPrintable(critical.first().text));
        QVERIFY(critical.first().text.contains(stepName));
        QVERIFY(critical.first().text.contains(target));

        // The same write without the fault replaces the content.
        g_FilewriteFailingStep = 0;
        QVERIFY(file.writeFile(filewriteBytes(9000, 8)));
        QCOMPARE(fsReadFile(target), filewriteBytes(9000, 8));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("access.xml")});
    }

    // --- CEncryptedFile: the last block is written at close -----------------

    void encryptedLastBlockFailureIsReported_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("failingBlock");
        QTest::newRow("one block") << qint64(1000) << qint64(0);
        // 1048576 + 4321 = 1052897 bytes reach into block 1, which is then the last block and the
        // one still pending at close.
        QTest::newRow("second of two blocks") << qint64(kFilewriteMiB + 4321) << qint64(1);
    }

    void encryptedLastBlockFailureIsReported()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, failingBlock);
        const QString target = areaFolder() + QStringLiteral("/data.bin");
        g_FilewriteFailingBlock = failingBlock;
        CLogCapture log;
        CEncryptedFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The last block stays in memory: the write itself succeeds.
        QCOMPARE(file.write(filewriteBytes(size, 3)), size);
        QVERIFY(!file.closeChecked());
        // The file counts as closed although closing failed; the failure lives on in
        // closeFailed(), error() and errorString().
        QVERIFY(!file.isOpen());
        QVERIFY(file.closeFailed());
        QVERIFY(file.error() != 0);
        QVERIFY2(file.errorString().contains(qt_error_string(ENOSPC)), qPrintable(file.errorString()));
        QVERIFY(log.contains(QStringLiteral("Failed to write file at close.")));
        // The failure is kept after the close, for writers that close through
        // QIODevice, until the next open.
        file.close();
        QVERIFY(file.closeFailed());
        // Lifted first, so that the reopening below shows one thing only: open() clears the
        // failure left by the previous close.
        g_FilewriteFailingBlock = -1;
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.closeFailed());
        QVERIFY(file.closeChecked());
    }

    void encryptedCopyFailureKeepsPrevious_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("failingBlock");
        QTest::newRow("only block") << qint64(3000) << qint64(0);
        QTest::newRow("last of two blocks") << qint64(kFilewriteMiB + 99) << qint64(1);
        // Here the fault is not in the last block, so a copy that checked only the result of the
        // close could miss it.
        QTest::newRow("first of two blocks") << qint64(kFilewriteMiB + 99) << qint64(0);
    }

    void encryptedCopyFailureKeepsPrevious()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, failingBlock);
        const QString folder = areaFolder();
        const QString target = folder + QStringLiteral("/cached.bin");
        const QByteArray previous = filewriteBytes(2000, 11);
        QVERIFY(filewriteWriteThrough(target, previous));
        QVERIFY(filewriteIsEncrypted(target));
        // The stored bytes are kept as well as the content. Comparing them shows that the old file
        // was left alone, not written anew with the same content.
        const QByteArray storedBefore = fsReadFile(target);
        const QString source = m_Scratch.fresh() + QStringLiteral("/source.bin");
        QVERIFY(fsWriteFile(source, filewriteBytes(size, 12)));

        g_FilewriteFailingBlock = failingBlock;
        CLogCapture log;
        QVERIFY(!CEncryptedFile::copy(CPath(source), CPath(target)));
        QVERIFY(log.contains(QStringLiteral("Failed to copy file.")));
        QCOMPARE(fsReadFile(target), storedBefore);
        QCOMPARE(filewriteReadThrough(target), previous);
        // A work file left behind by the failed copy would show up here as a second name.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("cached.bin")});

        g_FilewriteFailingBlock = -1;
        // The source is plain and the target lies in the encrypted area, so a copy that succeeds
        // also has to encrypt.
        QVERIFY(CEncryptedFile::copy(CPath(source), CPath(target)));
        QVERIFY(filewriteIsEncrypted(target));
        QCOMPARE(filewriteReadThrough(target), filewriteBytes(size, 12));
    }

    // --- A zip written into the encrypted area ------------------------------

    void encryptedZipFailureIsReported_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("failingBlock");
        QTest::addColumn<bool>("atClose");
        QTest::addColumn<bool>("append");
        // An appended archive already holds the 3000 bytes of earlier.log. The block numbers still
        // fit: about 7000 bytes stay in block 0, and about 1056576 end in block 1.
        for (const bool append : {false, true}) {
            const char *mode = append ? "append" : "new";
            // A small archive is one block, written when QuaZip closes the device.
            QTest::addRow("only block, at close, %s", mode)
                << qint64(4000) << qint64(0) << true << append;
            // Random bytes do not shrink: two blocks. Closing the entry goes
            // back to its local header in block 0, which writes block 1 out,
            // and moving on to block 1 again writes block 0: both fail there.
            QTest::addRow("last of two blocks, at entry close, %s", mode)
                << qint64(kFilewriteMiB + 5000) << qint64(1) << false << append;
            QTest::addRow("first of two blocks, at entry close, %s", mode)
                << qint64(kFilewriteMiB + 5000) << qint64(0) << false << append;
        }
    }

    void encryptedZipFailureIsReported()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, failingBlock);
        QFETCH(bool, atClose);
        QFETCH(bool, append);
        const QString folder = areaFolder();
        const QString target = folder + QStringLiteral("/backup.zip");
        const QString sources = m_Scratch.fresh();
        const QString source = sources + QStringLiteral("/report.log");
        QVERIFY(fsWriteFile(source, filewriteBytes(size, 21)));
        const QString earlier = sources + QStringLiteral("/earlier.log");
        QVERIFY(fsWriteFile(earlier, filewriteBytes(3000, 22)));

        CZipper zipper(&filewriteGoOn);
        QByteArray storedBefore;
        if (append) {
            // Written before the fault is armed, since it is the good archive that the failed
            // append must not harm.
            QVERIFY(zipper.zip(CPath(earlier), CPath(target), false, QString(), CPath()));
            QVERIFY(filewriteIsEncrypted(target));
            storedBefore = fsReadFile(target);
        }

        g_FilewriteFailingBlock = failingBlock;
        // The spies start after the first archive is done, so that its signals are not counted
        // with those of the failing call.
        QSignalSpy errors(&zipper, &CZipper::error);
        QSignalSpy finishes(&zipper, &CZipper::zipFinished);
        CLogCapture log;
        QVERIFY(!zipper.zip(CPath(source), CPath(target), append, QString(), CPath()));
        QVERIFY(errors.count() >= 1);
        // A listener that waits for zipFinished must not be told of success when the call returned
        // false.
        QVERIFY(finishes.isEmpty());
        // The message shows which stage noticed the fault: closing the device for a single block,
        // closing the entry for two.
        QVERIFY2(log.contains(atClose ? QStringLiteral("Failed to write zip archive.")
                                      : QStringLiteral("Failed to close zip entry.")),
            qPrintable(log.texts().join(QLatin1Char('\n'))));
        // Nothing cut short can pass for a backup: a new archive is not
        // there, an appended one is as it was, and no work file stays.
        if (append) {
            QCOMPARE(fsReadFile(target), storedBefore);
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                QStringList {QStringLiteral("backup.zip")});
        } else {
            QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
        }

        // Without the fault the same archive is written, encrypted.
        g_FilewriteFailingBlock = -1;
        // The same CZipper is used again, so the failed run must not leave a state in it that
        // spoils the next archive.
        QVERIFY(zipper.zip(CPath(source), CPath(target), append, QString(), CPath()));
        QVERIFY(filewriteIsEncrypted(target));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("backup.zip")});
        const QString out = m_Scratch.fresh();
        // Unpacking proves that the archive is whole. With append both logs must come out; without
        // it, only report.log.
        QVERIFY(zipper.unzip(CPath(target), CPath(out)));
        QCOMPARE(fsReadFile(out + QStringLiteral("/report.log")), filewriteBytes(size, 21));
        if (append)
            QCOMPARE(fsReadFile(out + QStringLiteral("/earlier.log")), filewriteBytes(3000, 22));
        else
            QVERIFY(!QFileInfo::exists(out + QStringLiteral("/earlier.log")));
    }

    // An interrupted zip leaves no archive either.
    void abortedZipLeavesNothing()
    {
        const QString folder = areaFolder();
        const QString target = folder + QStringLiteral("/aborted.zip");
        const QString sources = m_Scratch.fresh();
        for (int i = 0; i < 3; ++i)
            QVERIFY(fsWriteFile(sources + QStringLiteral("/part%1.log").arg(i), filewriteBytes(2000, 30 + i)));
        // Allows the checks of the first file, then says stop.
        int asked = 0;
        // Answers 1 to 5 are true, and the sixth is the first false. The counter is captured by
        // reference and declared before the zipper, so it outlives it.
        CZipper zipper([&asked] { return ++asked < 6; });
        QVERIFY(!zipper.zip(CPath(sources), CPath(target), false, QString(), CPath()));
        // Proves that the callback did say stop. Without this check, a zip that failed early for
        // another reason would pass as an aborted one.
        QVERIFY(asked >= 6);
        QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
};

// The class with Q_OBJECT sits in a .cpp file, so the output of moc is included below, where the
// class is already defined.
KM_TEST_MAIN(TestFileWrite)
#include "tst_filewrite.moc"
