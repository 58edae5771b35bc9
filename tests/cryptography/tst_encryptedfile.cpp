/*
 * Tests CEncryptedFile, a file device that stores its content as encrypted blocks behind a 16-byte
 * header, and the conversions, copies and zip archives built on it. Helpers named "through" go
 * through the device, while fsReadFile and fsWriteFile see the raw bytes on disk; comparing the
 * two shows what was really stored. Each test works in a new folder inside the encrypted area or
 * in a scratch folder outside it. The local key lives in the process-wide CSuperPIN, so init()
 * installs it again before each test, as several tests change the key or the status.
 */
#include <csignal>
#include <random>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/Zipper.h"
#include "fs/FileInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// The amount of plain data in one full block.
constexpr qint64 kMiB = 1048576;

// Content that shows every misplaced byte: no two nearby positions agree.
QByteArray encryptedFileTestBytes(qint64 size, quint32 seed)
{
    // The array may start uninitialised because the loop sets each byte.
    QByteArray data(int(size), Qt::Uninitialized);
    // A xorshift generator that starts at 0 stays at 0, so the lowest bit is forced on. As a
    // result, the seeds 2 and 3 give the same bytes.
    quint32 x = seed | 1u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[int(i)] = char(x >> 24);
    }
    return data;
}

// The fixed key material that the conversion child installs as well.
CKeyAES encryptedFileTestSuperPin()
{
    return CKeyAES::fromByteArray(QByteArray(32, 's'));
}

// The salt is part of the local key, so a different character stands for a different installation
// key, as otherKeysRefuseWrites uses it.
CKeyAES encryptedFileTestSalt(char c = 't')
{
    return CKeyAES::fromByteArray(QByteArray(16, c));
}

bool encryptedFileTestGoOn()
{
    return true;
}

bool writeThrough(const QString &path, const QByteArray &data,
                  CEncryptedFile::CryptMode mode = CEncryptedFile::CM_EncryptNewFiles)
{
    CEncryptedFile file(path);
    file.setCryptMode(mode);
    // Truncating drops what the file held before, so the mode decides how the new content is
    // stored.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = file.write(data) == data.size();
    // The last block may still be in the cache; it has reached the disk once the file is closed.
    file.close();
    return ok;
}

QByteArray readThrough(const QString &path)
{
    CEncryptedFile file(path);
    // The marker text keeps a failed open apart from an empty file when a test compares contents.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot open>");
    const QByteArray data = file.readAll();
    file.close();
    return data;
}

bool startsWithHeader(const QString &path)
{
    // Looks at the raw bytes, because a read through the device would give the decrypted content
    // without the header.
    return fsReadFile(path).startsWith(QByteArray("KM\x01\x02", 4));
}

} // namespace

class TestEncryptedFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    QString m_Home;
    CFsScratch m_Scratch;
    // A fresh folder inside the encrypted area (the outgoing transfer folder).
    int m_Serial = 0;

    QString areaFolder()
    {
        // The serial number keeps each test away from files that an earlier one left in the same
        // area.
        const QString folder = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName()
            + QStringLiteral("/case%1").arg(++m_Serial);
        QDir().mkpath(folder);
        return folder;
    }

    void unlock(char salt = 't')
    {
        // The reset comes first, so that a status or key left by the previous test does not mix
        // with the new one.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->installLocalKeyForTesting(
            encryptedFileTestSuperPin(), encryptedFileTestSalt(salt));
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        QVERIFY(m_Scratch.isValid());
        m_Home = m_Root.filePath(QStringLiteral("home"));
        // The home folder is created before HOME and the command-line option point to it, and the
        // program directory is redirected before initSettings() runs.
        QVERIFY(QDir().mkpath(m_Home));
        qputenv("HOME", QFile::encodeName(m_Home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    void init() { unlock(); }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        // The override is process-wide, so the empty path puts it back.
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // --- Layout -------------------------------------------------------------

    void newFileWithoutWriteStaysEmpty()
    {
        const QString path = areaFolder() + QStringLiteral("/new");
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Opening alone writes no header: the file exists with 0 bytes until something is written.
        QCOMPARE(int(file.fileState()), int(CEncryptedFile::FS_NewEmpty));
        QCOMPARE(file.size(), qint64(0));
        file.close();
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(QFileInfo(path).size(), qint64(0));
    }

    void storedSizes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("plain");
        QTest::addColumn<qint64>("stored");
        // A stored file has a 16-byte header and 22 extra bytes per block: 16 + 10 + 22 = 48. One
        // byte more than a full block starts a second one: 16 + 2 * 22 + 1048577 = 1048637.
        QTest::newRow("10 bytes encrypted") << int(CEncryptedFile::CM_EncryptNewFiles) << qint64(10)
                                            << qint64(48);
        QTest::newRow("10 bytes never encrypt")
            << int(CEncryptedFile::CM_NeverEncrypt) << qint64(10) << qint64(10);
        QTest::newRow("one block") << int(CEncryptedFile::CM_EncryptNewFiles) << kMiB
                                   << qint64(16 + kMiB + 22);
        QTest::newRow("one block and a byte")
            << int(CEncryptedFile::CM_EncryptNewFiles) << kMiB + 1 << qint64(1048637);
    }

    void storedSizes()
    {
        QFETCH(int, mode);
        QFETCH(qint64, plain);
        QFETCH(qint64, stored);
        const QString path = areaFolder() + QStringLiteral("/f");
        const QByteArray data = encryptedFileTestBytes(plain, 7);
        {
            // The inner scope ends the writing session before the size on disk is checked.
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CryptMode(mode));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(data), plain);
            // Still in the cached block: counted all the same.
            QCOMPARE(file.size(), plain);
            file.close();
        }
        QCOMPARE(QFileInfo(path).size(), stored);
        // For the row that never encrypts, storedSizeOf(10) is 48 but the file has 10 bytes, so
        // the comparison has to be false exactly there.
        QCOMPARE(CEncryptedFile::storedSizeOf(plain) == stored, mode != 0);
        QCOMPARE(startsWithHeader(path), mode != 0);
        CEncryptedFile closed(path);
        // A closed file has no cached state, so the plain size must be worked out from what is on
        // disk.
        QCOMPARE(closed.size(), plain);
        QCOMPARE(CFileInfo(path).size(), plain);
        QCOMPARE(readThrough(path), data);
    }

    void shortStoredFilesArePlain_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("state");
        // A header alone is an empty encrypted file. The smallest file with content needs 16 + 22
        // + 1 = 39 bytes, so with 17 to 38 bytes the header counts as ordinary content.
        QTest::newRow("16: empty encrypted") << 16 << int(CEncryptedFile::FS_Encrypted);
        QTest::newRow("17") << 17 << int(CEncryptedFile::FS_Plain);
        QTest::newRow("38") << 38 << int(CEncryptedFile::FS_Plain);
    }

    void shortStoredFilesArePlain()
    {
        QFETCH(int, stored);
        QFETCH(int, state);
        unsigned char header[16];
        // Fetches the header of the currently loaded key, so that only the length can make the
        // file count as plain.
        CSuperPIN::instance()->getFileMagic(header);
        QByteArray content(reinterpret_cast<const char *>(header), 16);
        content += QByteArray(stored - 16, 'z');
        const QString path = areaFolder() + QStringLiteral("/short");
        QVERIFY(fsWriteFile(path, content));
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(int(file.fileState()), state);
        // A plain file returns its bytes unchanged, including those that look like a header.
        QCOMPARE(file.readAll(), state == CEncryptedFile::FS_Plain ? content : QByteArray());
    }

    void readAnotherBlockAfterWriting()
    {
        const QString path = areaFolder() + QStringLiteral("/f");
        // Two full blocks and 100 bytes, so blocks 0, 1 and 2 all exist.
        QByteArray reference = encryptedFileTestBytes(2 * kMiB + 100, 3);
        QVERIFY(writeThrough(path, reference));
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(10));
        QCOMPARE(file.write("written"), qint64(7));
        reference.replace(10, 7, "written");
        // Block 2 replaces block 0 in the cache; block 0 is written back first.
        QVERIFY(file.seek(2 * kMiB));
        QCOMPARE(file.read(100), reference.mid(int(2 * kMiB), 100));
        QVERIFY(file.seek(0));
        // Block 0 has to be loaded again here, which shows that the changed bytes were written
        // back before it left the cache.
        QCOMPARE(file.read(20), reference.left(20));
        file.close();
        QCOMPARE(readThrough(path), reference);
    }

    // One session of writes and reads at plain offsets, checked step by step
    // against a plain reference buffer.
    void randomAccess()
    {
        struct Step
        {
            bool write;
            qint64 offset;
            qint64 length;
        };
        const QList<Step> steps {
            {true, 0, 100},
            {true, 100, kMiB},             // across the first boundary
            {false, kMiB - 10, 20},
            {true, kMiB - 5, 10},          // straddles the boundary again
            {true, 50, 3},                 // back into block 0
            {false, 0, kMiB + 100},
            {true, kMiB + 100, kMiB},      // fills block 1, starts block 2
            {true, 2 * kMiB, kMiB},        // a whole block without reading it
            {true, 3 * kMiB + 200, 5},     // a gap inside the last block: zeros
            {false, 2 * kMiB - 1, 2},
            {false, 3 * kMiB, 300},
            {false, 3 * kMiB + 100, 1000}, // reads past the end stop there
            {true, 5, 2 * kMiB},           // rewrites two blocks in one call
            {false, 0, 4 * kMiB},
        };
        const QString path = areaFolder() + QStringLiteral("/random");
        QByteArray reference;
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        int i = 0;
        for (const Step &step : steps) {
            // The label carries the index of the step; i is one higher afterwards and serves as
            // the seed for the data.
            const QByteArray label = QByteArray("step ") + QByteArray::number(i++);
            QVERIFY2(file.seek(step.offset), label);
            if (step.write) {
                const QByteArray data = encryptedFileTestBytes(step.length, quint32(i));
                QCOMPARE(file.write(data), step.length);
                // Mirrors the gap that the device fills with zeros: the step at 3 MiB + 200 finds
                // a size of 3 MiB, so 200 zero bytes come first.
                if (reference.size() < step.offset)
                    reference.append(QByteArray(int(step.offset) - reference.size(), '\0'));
                // replace() also lengthens the buffer when the new data runs past its end.
                reference.replace(int(step.offset), int(step.length), data);
            } else {
                // mid() stops at the end of the buffer just as the device must: the last step asks
                // for 4 MiB and gets 3 MiB + 205 bytes.
                QCOMPARE(file.read(step.length), reference.mid(int(step.offset), int(step.length)));
            }
            // Checked after each step, so data still in the cache has to be counted.
            QCOMPARE(file.size(), qint64(reference.size()));
        }
        file.close();
        QCOMPARE(QFileInfo(path).size(), CEncryptedFile::storedSizeOf(reference.size()));
        QCOMPARE(readThrough(path), reference);
    }

    void writeLeavingBlockMissingFails()
    {
        const QString path = areaFolder() + QStringLiteral("/gap");
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write("abc"), qint64(3));
        // The file ends after 3 bytes of block 0, while this offset is in block 1. Writing there
        // would leave a short block in the middle of the file. A gap inside the last block is
        // allowed, as randomAccess shows.
        QVERIFY(file.seek(kMiB + 5));
        QCOMPARE(file.write("x"), qint64(-1));
        QCOMPARE(file.error(), int(CEncryptedFile::ErrWriteRefused));
        QVERIFY(!file.errorString().isEmpty());
        file.close();
        // The refused write does not harm what was written before it.
        QCOMPARE(readThrough(path), QByteArray("abc"));
    }

    void resizeRefused()
    {
        const QString path = areaFolder() + QStringLiteral("/r");
        QVERIFY(writeThrough(path, "content"));
        CEncryptedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(!file.resize(2));
        // The error stays set until unsetError() clears it.
        QCOMPARE(file.error(), -14026);
        QCOMPARE(file.errorString(), QStringLiteral("resize() is not implemented"));
        file.unsetError();
        QCOMPARE(file.error(), 0);
    }

    void sizeOfClosedFiles()
    {
        const QString path = areaFolder() + QStringLiteral("/s");
        QVERIFY(writeThrough(path, encryptedFileTestBytes(3000, 9)));
        QCOMPARE(CEncryptedFile(path).size(), qint64(3000));
        // -1 tells a missing file from an empty one, which has size 0.
        QCOMPARE(CEncryptedFile(path + QStringLiteral(".missing")).size(), qint64(-1));
    }

    // --- Conversion ---------------------------------------------------------

    void conversionByCryptMode()
    {
        const QString path = areaFolder() + QStringLiteral("/plain");
        const QByteArray data = encryptedFileTestBytes(kMiB + 77, 11);
        QVERIFY(fsWriteFile(path, data));

        // Mode 1 never converts.
        {
            // No mode is set here, so this also shows that mode 1 is the default.
            CEncryptedFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(int(file.fileState()), int(CEncryptedFile::FS_Plain));
        }
        QCOMPARE(fsReadFile(path), data);

        // The first round converts the plain file; the second opens one that is already encrypted
        // and must read the same.
        for (int round = 0; round < 2; ++round) {
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CM_EncryptPlainFiles);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(int(file.fileState()), int(CEncryptedFile::FS_Encrypted));
            QCOMPARE(file.readAll(), data);
        }
        const QByteArray encrypted = fsReadFile(path);
        QCOMPARE(qint64(encrypted.size()), CEncryptedFile::storedSizeOf(data.size()));
        QVERIFY(startsWithHeader(path));
        // A second open with mode 2 does not convert again.
        {
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CM_EncryptPlainFiles);
            QVERIFY(file.open(QIODevice::ReadWrite));
        }
        // Comparing the raw bytes shows that the file was not rewritten, which a comparison of the
        // plain content would not reveal.
        QCOMPARE(fsReadFile(path), encrypted);

        // Mode 3 decrypts only while the installation is not encrypted.
        {
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CM_DecryptFiles);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(int(file.fileState()), int(CEncryptedFile::FS_Encrypted));
        }
        // Only the status changes here; the content can still be decrypted, as the next open
        // needs.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        {
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CM_DecryptFiles);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(int(file.fileState()), int(CEncryptedFile::FS_Plain));
            QCOMPARE(file.readAll(), data);
        }
        QCOMPARE(fsReadFile(path), data);
        // A conversion works with a temporary file and a backup beside the original, and a
        // finished one may leave neither behind.
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~crypt")));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~bckup")));
    }

    void reencryptFileInPlace()
    {
        const QString path = areaFolder() + QStringLiteral("/f");
        const QByteArray data = encryptedFileTestBytes(5000, 5);
        QVERIFY(fsWriteFile(path, data));
        CEncryptedFile file(path);
        // The object is not open: reencryptFile() converts the file on disk, to encrypted with
        // true and to plain with false.
        QVERIFY(file.reencryptFile(true));
        QVERIFY(startsWithHeader(path));
        QCOMPARE(readThrough(path), data);
        QVERIFY(file.reencryptFile(false));
        QCOMPARE(fsReadFile(path), data);
    }

    void cleanUpAfterInterruptedConversion()
    {
        const QString path = areaFolder() + QStringLiteral("/f");
        // Killed between the two moves: only backup and temporary file.
        QVERIFY(fsWriteFile(path + QStringLiteral(".~km.~bckup"), "original"));
        QVERIFY(fsWriteFile(path + QStringLiteral(".~km.~crypt"), "half"));
        // Opening the file does the repair: the backup is moved back under the file's name and the
        // half-written temporary file is removed.
        QCOMPARE(readThrough(path), QByteArray("original"));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~bckup")));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~crypt")));
        // Killed before deleting the backup: the file wins.
        QVERIFY(fsWriteFile(path + QStringLiteral(".~km.~bckup"), "old"));
        // With both files present the conversion had already finished, so the backup is outdated
        // and is just deleted.
        QCOMPARE(readThrough(path), QByteArray("original"));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~bckup")));
    }

    void reencryptDirectory()
    {
        const QString folder = areaFolder();
        const QString outside = m_Scratch.fresh();
        const QByteArray data("package content");
        // Two files match the filter, one of them in a subfolder. "other" and "package-log" do not
        // match, and pkg3 can be reached only through the link.
        QVERIFY(fsWriteFile(folder + QStringLiteral("/AB/pkg1"), data));
        QVERIFY(fsWriteFile(folder + QStringLiteral("/AB/sub/pkg2"), data));
        QVERIFY(fsWriteFile(folder + QStringLiteral("/AB/other"), data));
        QVERIFY(fsWriteFile(folder + QStringLiteral("/AB/package-log"), data));
        QVERIFY(fsWriteFile(outside + QStringLiteral("/pkg3"), data));
        QVERIFY(QFile::link(outside, folder + QStringLiteral("/link")));
        const QRegularExpression filter(QStringLiteral("/pkg[0-9]$"));

        CLogCapture log;
        CEncryptedFile::reencryptDirectory(true, CPath(folder), filter);
        QVERIFY(startsWithHeader(folder + QStringLiteral("/AB/pkg1")));
        QVERIFY(startsWithHeader(folder + QStringLiteral("/AB/sub/pkg2")));
        QCOMPARE(fsReadFile(folder + QStringLiteral("/AB/other")), data);
        QCOMPARE(fsReadFile(folder + QStringLiteral("/AB/package-log")), data);
        // The link is not followed, so a file outside the folder stays as it is even though its
        // name matches.
        QCOMPARE(fsReadFile(outside + QStringLiteral("/pkg3")), data);
        int warnings = 0;
        for (const QString &text : log.texts()) {
            if (text.contains(QLatin1String("In archive, not en/decrypted"))) {
                ++warnings;
                QVERIFY2(text.contains(QLatin1String("/AB/other")), qPrintable(text));
            }
        }
        // A file that the filter leaves out causes a warning, but "package-log" does not: the
        // single warning has to name "other".
        QCOMPARE(warnings, 1);

        // The way back runs with the installation set to "not encrypted" and must restore the raw
        // content of the two converted files.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CEncryptedFile::reencryptDirectory(false, CPath(folder), filter);
        QCOMPARE(fsReadFile(folder + QStringLiteral("/AB/pkg1")), data);
        QCOMPARE(fsReadFile(folder + QStringLiteral("/AB/sub/pkg2")), data);
    }

    // --- Other keys ---------------------------------------------------------

    void otherKeysRefuseWrites()
    {
        const QString path = areaFolder() + QStringLiteral("/f");
        QVERIFY(writeThrough(path, "secret content"));
        // The raw bytes are kept, so that any change by a refused open would show.
        const QByteArray stored = fsReadFile(path);

        for (int state : {int(CEncryptedFile::FS_ForeignKey), int(CEncryptedFile::FS_NoLocalKey)}) {
            // With salt 'u' a key is loaded but does not fit the header of the file; after the
            // reset there is no key at all. Both cases must end alike apart from state and log
            // text.
            if (state == CEncryptedFile::FS_ForeignKey)
                unlock('u'); // another local key is loaded
            else
                CSuperPIN::instance()->resetForTesting(); // no local key
            CLogCapture log;
            CEncryptedFile reader(path);
            QVERIFY(reader.open(QIODevice::ReadOnly));
            QCOMPARE(int(reader.fileState()), state);
            char buffer[8];
            // Opening for reading succeeds and only the read fails, so a caller has to check the
            // result of read() as well.
            QCOMPARE(reader.read(buffer, 8), qint64(-1));
            QCOMPARE(reader.error(), int(CSAES::ErrCorruption));
            reader.close();
            QVERIFY(log.contains(state == CEncryptedFile::FS_ForeignKey
                    ? QStringLiteral("Encrypted file has bad key:")
                    : QStringLiteral("Encrypted file openned before key loaded:")));

            CEncryptedFile writer(path);
            // Opening for writing is refused at once, because new blocks would be under a key
            // other than that of the rest of the file.
            QVERIFY(!writer.open(QIODevice::ReadWrite));
            QVERIFY(!writer.isOpen());
            QCOMPARE(writer.error(), int(CEncryptedFile::ErrWriteRefused));
            QCOMPARE(fsReadFile(path), stored);
        }
    }

    void unknownHeaderVersionRefused()
    {
        unsigned char header[16];
        CSuperPIN::instance()->getFileMagic(header);
        // Byte 12 holds the version, which the message below repeats as 3. Byte 13 is set to the
        // CRC-8 of bytes 4 to 11, so the refusal comes from the version and not from the checksum.
        header[12] = 3;
        header[13] = CSuperPIN::crc_8(header + 4, 8);
        QByteArray content(reinterpret_cast<const char *>(header), 16);
        const QString path = areaFolder() + QStringLiteral("/v3");
        QVERIFY(fsWriteFile(path, content));
        CEncryptedFile file(path);
        // Unlike a file under another key, this one cannot even be opened for reading, since the
        // layout behind the header is unknown.
        QVERIFY(!file.open(QIODevice::ReadOnly));
        QCOMPARE(file.error(), int(CSAES::ErrInvalidKey));
        QCOMPARE(file.errorString(),
                 QStringLiteral("Cannot decrypt file, unknown encrypted file version: 3"));
        QCOMPARE(fsReadFile(path), content);
    }

    // --- Area and copies ----------------------------------------------------

    void encryptedArea()
    {
        CSettings *settings = CKernel::sSettings();
        const QString out = settings->getLocalTransferOutFolder().absolutePathAndName();
        QVERIFY(CEncryptedFile::isInEncryptedArea(out + QStringLiteral("/x")));
        QVERIFY(CEncryptedFile::isInEncryptedArea(
            settings->profilePicturePath(false).absolutePathAndName() + QStringLiteral("/p.png")));
        QVERIFY(CEncryptedFile::isInEncryptedArea(
            settings->getOfflineCacheFolder().absolutePathAndName() + QStringLiteral("/A/B")));
        QVERIFY(CEncryptedFile::isInEncryptedArea(
            settings->getDataPath().absolutePathAndName() + QStringLiteral("/importData/f")));
        QVERIFY(CEncryptedFile::isInEncryptedArea(
            CPath(settings->getDataPath().absolutePathAndName() + QStringLiteral("/exportData/f"))));
        // The folder with an "X" added to its name is a neighbour of the area. A plain comparison
        // of leading text would wrongly take it for a part of it.
        QVERIFY(!CEncryptedFile::isInEncryptedArea(out + QStringLiteral("X/x")));
        QVERIFY(!CEncryptedFile::isInEncryptedArea(m_Scratch.fresh() + QStringLiteral("/x")));

        bool canDecrypt = false;
        CEncryptedFile inside(out + QStringLiteral("/x"));
        // The result says whether the file counts as encrypted, and the flag whether it can be
        // decrypted now. The file is not created here: place and status are enough.
        QVERIFY(inside.isEncrypted(&canDecrypt));
        QVERIFY(canDecrypt);
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
        // While locked, the file still counts as encrypted but cannot be decrypted.
        QVERIFY(inside.isEncrypted(&canDecrypt));
        QVERIFY(!canDecrypt);
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY(!inside.isEncrypted(&canDecrypt));
        CEncryptedFile outsideFile(m_Scratch.fresh() + QStringLiteral("/x"));
        QVERIFY(!outsideFile.isEncrypted(&canDecrypt));
    }

    void copyIntoAndOutOfArea()
    {
        const QString outside = m_Scratch.fresh();
        const QByteArray data = encryptedFileTestBytes(kMiB + 3, 21);
        QVERIFY(fsWriteFile(outside + QStringLiteral("/plain"), data));
        // The folder "deep" does not exist yet; the copy creates it because true is passed below.
        const QString inside = areaFolder() + QStringLiteral("/deep/copy");

        CEncryptedFile source(outside + QStringLiteral("/plain"));
        QVERIFY(source.copy(CPath(inside), true));
        QVERIFY(startsWithHeader(inside));
        QCOMPARE(QFileInfo(inside).size(), CEncryptedFile::storedSizeOf(data.size()));
        QCOMPARE(readThrough(inside), data);

        // The target is outside the area, so the copy is stored decrypted and its raw bytes equal
        // the original.
        QVERIFY(CEncryptedFile::copy(CPath(inside), CPath(outside + QStringLiteral("/back"))));
        QCOMPARE(fsReadFile(outside + QStringLiteral("/back")), data);

        // A target folder that is not made: the copy fails and leaves nothing.
        CLogCapture log;
        QVERIFY(!CEncryptedFile::copy(CPath(inside), CPath(outside + QStringLiteral("/no/such"))));
        QVERIFY(log.contains(QStringLiteral("Failed to copy file.")));

        // A source that fails half way (a damaged second block) leaves an
        // existing target as it was, with no temporary file beside it.
        QByteArray damaged = fsReadFile(inside);
        // The second block holds the last 3 bytes: a byte near its end.
        const int flipped = damaged.size() - 2;
        // Makes sure that the byte is behind the whole first block. The copy then succeeds for one
        // block before it fails, and part of the output already exists.
        QVERIFY(flipped > int(CEncryptedFile::kHeaderSize + CEncryptedFile::kStoredBlockSize));
        // Flipping one bit always changes the byte, which writing a fixed value would not
        // guarantee.
        damaged[flipped] = char(damaged.at(flipped) ^ 0x40);
        const QString broken = areaFolder() + QStringLiteral("/broken");
        QVERIFY(fsWriteFile(broken, damaged));
        QVERIFY(fsWriteFile(outside + QStringLiteral("/back"), "kept"));
        QVERIFY(!CEncryptedFile::copy(CPath(broken), CPath(outside + QStringLiteral("/back"))));
        QCOMPARE(fsReadFile(outside + QStringLiteral("/back")), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(outside + QStringLiteral("/back.~km.~crypt")));
    }

    // --- Zip archives -------------------------------------------------------

    void quazipOverTheDevice()
    {
        const QString path = areaFolder() + QStringLiteral("/archive.zip");
        const QByteArray first = encryptedFileTestBytes(300000, 1);
        const QByteArray second = encryptedFileTestBytes(2 * kMiB, 2);
        {
            // The device is declared before the zip object, so it is destroyed after it. The scope
            // closes both before the raw header is checked.
            CEncryptedFile device(path);
            QuaZip zip(&device);
            QVERIFY(zip.open(QuaZip::mdCreate));
            QuaZipFile entry(&zip);
            QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("first"))));
            QCOMPARE(entry.write(first), qint64(first.size()));
            entry.close();
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        QVERIFY(startsWithHeader(path));
        {
            CEncryptedFile device(path);
            QuaZip zip(&device);
            // Adding reads the directory at the end of the archive and then writes the new entry
            // over it, so reads, seeks and writes mix on the encrypted device.
            QVERIFY(zip.open(QuaZip::mdAdd));
            QuaZipFile entry(&zip);
            QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("second"))));
            QCOMPARE(entry.write(second), qint64(second.size()));
            entry.close();
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        CEncryptedFile device(path);
        QuaZip zip(&device);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        QStringList names = zip.getFileNameList();
        // Sorted, so that the order of entries in the archive does not matter.
        names.sort();
        QCOMPARE(names, QStringList({"first", "second"}));
        for (const auto &item : {qMakePair(QStringLiteral("first"), first),
                                 qMakePair(QStringLiteral("second"), second)}) {
            QVERIFY(zip.setCurrentFile(item.first));
            QuaZipFile entry(&zip);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), item.second);
            entry.close();
            // Closing an entry that was read to its end also compares the CRC stored in the
            // archive.
            QCOMPARE(entry.getZipError(), 0);
        }
        zip.close();
    }

    void zipperReadsEncryptedSources()
    {
        const QString folder = areaFolder() + QStringLiteral("/logs");
        const QByteArray data = encryptedFileTestBytes(70000, 4);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeThrough(folder + QStringLiteral("/x.log"), data));
        QVERIFY(startsWithHeader(folder + QStringLiteral("/x.log")));
        const QString archive = m_Scratch.fresh() + QStringLiteral("/out.zip");
        CZipper zipper(&encryptedFileTestGoOn);
        QVERIFY(zipper.zip(CPath(folder), CPath(archive), false, QString(), CPath()));
        // The archive is outside the area and is opened by name, without CEncryptedFile, so the
        // entry can match only if the zipper decrypted the source.
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        QVERIFY(zip.setCurrentFile(QStringLiteral("logs/x.log")));
        QuaZipFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.readAll(), data);
    }

    // --- Crashes during a conversion ---------------------------------------

    void killedConversionKeepsContent_data()
    {
        QTest::addColumn<int>("stopAt"); // 0: killed at a random moment
        QTest::addColumn<int>("delayMs");
        for (int step = 1; step <= 4; ++step)
            QTest::newRow(qPrintable(QStringLiteral("after step %1").arg(step))) << step << 0;
        // The fixed seed gives the same six delays, from 0 to 59 ms, on each run with the same
        // library.
        std::mt19937 random(20261213u);
        for (int i = 0; i < 6; ++i) {
            const int delay = int(random() % 60);
            QTest::newRow(qPrintable(QStringLiteral("random %1 ms").arg(delay))) << 0 << delay;
        }
    }

    void killedConversionKeepsContent()
    {
        QFETCH(int, stopAt);
        QFETCH(int, delayMs);
        const QString path = areaFolder() + QStringLiteral("/big");
        const QByteArray data = encryptedFileTestBytes(3 * kMiB + 12345, 17);
        QVERIFY(fsWriteFile(path, data));

        QProcess child;
        // The child's error output goes straight to that of the test, so its standard output holds
        // only the markers searched for below.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(testHelperPath(QStringLiteral("cryptographyprobe")),
                    {QStringLiteral("convert"), path, QString::number(stopAt)});
        QVERIFY(child.waitForStarted(10000));
        // The child announces "STEP n" when it reaches the requested step, or "CONVERTING" when it
        // starts a conversion to be killed at a random moment.
        const QByteArray expected = stopAt > 0 ? QByteArray("STEP ") + QByteArray::number(stopAt)
                                               : QByteArray("CONVERTING");
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        // Ends when the marker arrives, after 30 seconds or when the child is gone. The check
        // after the loop tells these apart and prints the output.
        while (!output.contains(expected) && timer.elapsed() < 30000
               && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            output += child.readAllStandardOutput();
        }
        QVERIFY2(output.contains(expected), output.constData());
        // The random cases kill the child somewhere inside the conversion on
        // purpose: the moment is the variable of the test, not a wait.
        if (delayMs > 0)
            QThread::msleep(ulong(delayMs));
        ::kill(pid_t(child.processId()), SIGKILL);
        // Waiting for the end makes sure that the child no longer touches the files when they are
        // examined.
        QVERIFY(child.waitForFinished(10000));

        // This read has to come before the checks below, because opening the file is what clears
        // up the remains of the conversion. The content must be complete whatever the moment of
        // the kill was.
        QCOMPARE(readThrough(path), data);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~crypt")));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".~km.~bckup")));
        // From step 3 on the encrypted file is in place and is kept. After step 1 or 2 the plain
        // original has to be back, which the last check verifies on the raw bytes.
        if (stopAt >= 3)
            QVERIFY(startsWithHeader(path));
        if (stopAt == 1 || stopAt == 2)
            QCOMPARE(fsReadFile(path), data);
    }
};

KM_TEST_MAIN(TestEncryptedFile)
#include "tst_encryptedfile.moc"
