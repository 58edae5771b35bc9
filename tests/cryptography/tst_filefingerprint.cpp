/*
 * Checks CHash::hashFile against an independent MD5 of the same bytes, for plain files and for
 * encrypted ones, and checks that a failed or interrupted call leaves the caller's digest alone.
 * The test bytes come from a fixed generator, so a run can be repeated exactly. Before the first
 * test, initTestCase moves the home and program folders into a temporary directory and installs a
 * fixed local key. cleanupTestCase resets the key holder and the program folder, which outlive the
 * test object.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "cryptography/EncryptedFile.h"
#include "cryptography/Hash.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// An xorshift generator with a fixed seed: the same size gives the same bytes each time, and a
// shorter result is the start of a longer one. Size 0 gives an empty array.
QByteArray fingerprintTestBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The seed must not be zero: shifts and XOR would keep a zero state at zero, and the data
    // would be nothing but zero bytes.
    quint32 x = 88172645u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

// An independent MD5 of the expected plain bytes.
QByteArray fingerprintReference(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Runs hashFile on a thread that has already been asked to stop.
class CInterruptedHashThread : public QThread
{
public:
    CPath path;
    QByteArray digest;
    // Starts as true, so that a false seen by the test can only come from hashFile.
    bool result = true;

protected:
    void run() override
    {
        // The request is made from inside the running thread, because QThread::start clears an
        // earlier one.
        requestInterruption();
        result = CHash::hashFile(path, digest);
    }
};

} // namespace

class TestFileFingerprint : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    CFsScratch m_Scratch;

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        QVERIFY(m_Scratch.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // Set before initSettings runs, so that code asking for HOME finds the temporary folder.
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'k')), CKeyAES::fromByteArray(QByteArray(16, 'h')));
    }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void plainFiles_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one byte") << 1;
        // The sizes sit at the edges the row names give: 65536 and 65537 on either side of one,
        // 2097153 just above the next. The last row, 9437187 bytes, takes three reads of 4 MiB,
        // the third one short.
        QTest::newRow("65536: one small read") << 65536;
        QTest::newRow("65537: one 2 MiB read") << 65537;
        QTest::newRow("2 MiB + 1: 4 MiB reads") << 2097153;
        QTest::newRow("9 MiB: several 4 MiB reads") << 9 * 1048576 + 3;
    }

    void plainFiles()
    {
        QFETCH(int, size);
        const QByteArray data = fingerprintTestBytes(size);
        const QString path = m_Scratch.fresh() + QStringLiteral("/f");
        QVERIFY(fsWriteFile(path, data));
        QByteArray digest;
        QVERIFY(CHash::hashFile(CPath(path), digest));
        QCOMPARE(digest, fingerprintReference(data));
        if (size == 0)
            QCOMPARE(digest.toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }

    void encryptedFileAndPlainTwin_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small") << 1000;
        QTest::newRow("65537") << 65537;
        QTest::newRow("three blocks") << 2 * 1048576 + 5;
    }

    void encryptedFileAndPlainTwin()
    {
        QFETCH(int, size);
        const QByteArray data = fingerprintTestBytes(size);
        const QString folder = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName()
            + QStringLiteral("/") + QString::number(size);
        QVERIFY(QDir().mkpath(folder));
        const QString encrypted = folder + QStringLiteral("/enc");
        {
            // The inner scope destroys the writer before the file is read back below.
            CEncryptedFile file(encrypted);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(data), qint64(size));
        }
        // The stored file must carry the encrypted header. Without this check two plain files
        // could be compared, and decryption would go untested.
        QVERIFY(fsReadFile(encrypted).startsWith("KM\x01\x02"));
        const QString twin = m_Scratch.fresh() + QStringLiteral("/twin");
        QVERIFY(fsWriteFile(twin, data));

        QByteArray fromEncrypted;
        QByteArray fromTwin;
        QVERIFY(CHash::hashFile(CPath(encrypted), fromEncrypted));
        QVERIFY(CHash::hashFile(CPath(twin), fromTwin));
        QCOMPARE(fromEncrypted, fromTwin);
        // Two equal digests could still both be wrong, so one is also held against the independent
        // MD5.
        QCOMPARE(fromEncrypted, fingerprintReference(data));
    }

    void missingFile()
    {
        CLogCapture log;
        // A marker value: a failing hashFile must neither clear the digest nor fill it in part.
        QByteArray digest("untouched");
        QVERIFY(!CHash::hashFile(CPath(m_Scratch.fresh() + QStringLiteral("/none")), digest));
        QCOMPARE(digest, QByteArray("untouched"));
        QVERIFY(log.contains(QStringLiteral("File does not exist:")));
    }

    void unopenableFile()
    {
        // A folder where the file should be exists, but opening it fails for
        // every user, root included, as an unreadable file fails for others.
        const QString path = m_Scratch.fresh() + QStringLiteral("/locked");
        QVERIFY(QDir().mkpath(path));
        QVERIFY(fsWriteFile(path + QStringLiteral("/inner"), "content"));
        CLogCapture log;
        QByteArray digest("untouched");
        QVERIFY(!CHash::hashFile(CPath(path), digest));
        QCOMPARE(digest, QByteArray("untouched"));
        QVERIFY(log.contains(QStringLiteral("failed to open file:")));
        // The log has to tell a file that cannot be opened from one that is missing.
        QVERIFY(!log.contains(QStringLiteral("File does not exist:")));
    }

    void unreadableEncryptedFile()
    {
        // A folder in place of the file opens but cannot be read as one;
        // an unknown header version is refused at open instead.
        const QString folder = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName()
            + QStringLiteral("/unknown-version");
        QVERIFY(QDir().mkpath(folder));
        unsigned char header[16];
        CSuperPIN::instance()->getFileMagic(header);
        // Byte 12 carries the version that the log reports as 9. Byte 13 gets the CRC of the eight
        // bytes 4 to 11, so the version byte is not covered by it.
        header[12] = 9;
        header[13] = CSuperPIN::crc_8(header + 4, 8);
        const QString path = folder + QStringLiteral("/f");
        QVERIFY(fsWriteFile(path, QByteArray(reinterpret_cast<const char *>(header), 16)));
        CLogCapture log;
        QByteArray digest("untouched");
        QVERIFY(!CHash::hashFile(CPath(path), digest));
        QCOMPARE(digest, QByteArray("untouched"));
        QVERIFY(log.contains(QStringLiteral("failed to open file:")));
        QVERIFY(log.contains(QStringLiteral("unknown encrypted file version: 9")));
    }

    void interruptionLeavesDigest()
    {
        const QString path = m_Scratch.fresh() + QStringLiteral("/big");
        QVERIFY(fsWriteFile(path, fingerprintTestBytes(3 * 1048576)));
        CInterruptedHashThread thread;
        thread.path = CPath(path);
        thread.digest = QByteArray("untouched");
        thread.start();
        // Once wait returns true the thread has finished, and its result and digest can be read
        // without a lock.
        QVERIFY(thread.wait(60000));
        QVERIFY(!thread.result);
        QCOMPARE(thread.digest, QByteArray("untouched"));
    }
};

KM_TEST_MAIN(TestFileFingerprint)
#include "tst_filefingerprint.moc"
