/*
 * Runs CFile against real files in one temporary folder and checks the outcome on disk, in the
 * object and in the log. A typical test writes its starting files with the fs helpers, acts
 * through a CFile, then reads the result back by another way than the call under test. Failure
 * tests also hold a CLogCapture while they act and count the critical lines. Encrypted reads and
 * writes go through a small crypter whose output a test can compute by itself. The functions share
 * the folder, so a new test needs file names of its own. The expected modes and names assume POSIX
 * rights and a case-sensitive volume.
 */
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "cryptography/Encryption.h"
#include "fs/File.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// A crypter with a visible format: "TC1:" followed by the bytes XOR 0x5A.
// Refuses input without the marker, and gives up when the continue test says so.
class CTestCrypter : public IEncryption
{
public:
    // No AES key: this crypter's format is its own.
    CKeyAES getEncryptionKey(CSAES::CryptType *type) override
    {
        // The out parameter is optional, so null is accepted here.
        if (type)
            *type = CSAES::CT_Default;
        return CKeyAES();
    }
    CKeyAES getDecryptionKey(CSAES::CryptType) override { return CKeyAES(); }

    bool encrypt(
        std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted) override
    {
        // Counted before the continue test, so a call that gives up at once still shows in the
        // counter; encryptedAbortLeavesFile expects 1 for such a call.
        ++m_Calls;
        // Despite its name, the callback returns true to go on and false to stop. An empty
        // std::function counts as going on, as calling it would throw.
        if (abort && !abort())
            return false;
        // The output is assigned only after the continue test, so a stopped call leaves the
        // caller's array as it was.
        encrypted = kMarker + flip(plain);
        return true;
    }

    bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain) override
    {
        ++m_Calls;
        if (abort && !abort())
            return false;
        // The refusal comes before the assignment to plain. Tests use it to see that bytes which
        // are neither bare output nor a valid frame make the read fail.
        if (!encrypted.startsWith(kMarker))
            return false;
        plain = flip(encrypted.mid(kMarker.size()));
        return true;
    }

    // XOR with a fixed byte is its own inverse, so encrypt and decrypt share this: 's' (0x73)
    // becomes 0x29, and 0x29 becomes 0x73 again. The array comes by value, so the loop changes a
    // copy of the caller's data.
    static QByteArray flip(QByteArray data)
    {
        for (char &c : data)
            c = char(c ^ 0x5A);
        return data;
    }

    static const QByteArray kMarker;
    int m_Calls = 0;
};
const QByteArray CTestCrypter::kMarker("TC1:");

// Puts a four-byte length, highest byte first, before the payload. The bare form of "payload" is 4
// marker bytes plus 7, so its frame starts with 00 00 00 0B.
QByteArray framed(const QByteArray &payload)
{
    QByteArray out;
    // Fixed at 32 bits, so that the four shifts below cover the whole value; the casts to char
    // keep the low eight bits of each shift.
    const quint32 length = quint32(payload.size());
    out.append(char(length >> 24))
        .append(char(length >> 16))
        .append(char(length >> 8))
        .append(char(length));
    return out + payload;
}

// The continue callback for calls that should run to their end.
bool goOn()
{
    return true;
}
} // namespace

class TestFile : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole run, deleted together with the test object. Files left by one
    // function or data row are still there for the next.
    QTemporaryDir m_Temp;
    QString path(const QString &relative) const { return m_Temp.filePath(relative); }

private slots:
    // QtTest runs this first, and a failure here keeps the test functions from running without a
    // folder.
    void initTestCase() { QVERIFY(m_Temp.isValid()); }

    void constructionNamesAllParts()
    {
        const CPath relative(QStringLiteral("some/dir/../file.txt"));
        CFile file(relative);
        // The path is cleaned on the way in: "dir/.." cancels out, so "some/dir/../file.txt" is
        // stored as "some/file.txt".
        QCOMPARE(file.fileName(), QStringLiteral("some/file.txt"));
        QCOMPARE(file.CFSLock::getFileName(), relative);
        QCOMPARE(file.CFSInfo::getFileName(), relative);

        // init() renames the information part alone: the QFile name keeps its old value, and the
        // two differ until setFileName() is called.
        file.init(CPath(path("other")));
        QCOMPARE(file.fileName(), QStringLiteral("some/file.txt"));
        QCOMPARE(file.CFSInfo::getFileName(), CPath(path("other")));

        file.setFileName(CPath(path("third")));
        // setFileName() reaches the lock part as well as the QFile name, so a lock taken
        // afterwards belongs to the new path.
        QCOMPARE(file.fileName(), path("third"));
        QCOMPARE(file.CFSLock::getFileName(), CPath(path("third")));
    }

    void writeAndRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("text") << QByteArray("hello, world\n");
        // The size is given because the constructor would otherwise stop at the NUL and keep just
        // "a". The four bytes are 'a', NUL, 'b' and 0xFF.
        QTest::newRow("binary with NUL") << QByteArray("a\0b\xff", 4);
        QTest::newRow("one MiB") << QByteArray(1 << 20, 'z');
    }

    void writeAndRead()
    {
        QFETCH(QByteArray, content);
        const CPath target(path("wr.bin"));
        CFile writer(target);
        QVERIFY(writer.writeFile(content));
        QCOMPARE(fsReadFile(path("wr.bin")), content);

        CFile reader(target);
        // Starts with other content, so that a read which appended to the array would fail the
        // comparison.
        QByteArray data("old");
        QVERIFY(reader.readFile(data));
        QCOMPARE(data, content);
        // readFile() opens the file by itself and must close it again, or the object would hold
        // the handle on.
        QVERIFY(!reader.isOpen());
    }

    void writeEmptyTruncates()
    {
        QVERIFY(fsWriteFile(path("trunc.txt"), "previous content"));
        CFile file(CPath(path("trunc.txt")));
        // Writing zero bytes is a real write: an early return on empty data would leave the 16 old
        // bytes in place.
        QVERIFY(file.writeFile(QByteArray()));
        QCOMPARE(QFileInfo(path("trunc.txt")).size(), qint64(0));
    }

    void writeReplacesByRename()
    {
        // The new content arrives as a new file renamed over the old one: a
        // reader of the old file never sees it cut short, and the rights stay.
        QVERIFY(fsWriteFile(path("swap.txt"), "old content"));
        // 0600 differs from the 0644 of defaultFilePermissions(), so finding it afterwards shows
        // that the rights came from the replaced file.
        QVERIFY(QFile::setPermissions(path("swap.txt"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFile held(path("swap.txt"));
        // Must be opened before the write. The handle then stays with the old file, and nothing is
        // read from it until the name already leads to the new one. Writing in place would make
        // readAll() return "new".
        QVERIFY(held.open(QIODevice::ReadOnly));
        CFile file(CPath(path("swap.txt")));
        QVERIFY(file.writeFile("new"));
        QCOMPARE(held.readAll(), QByteArray("old content"));
        QCOMPARE(fsReadFile(path("swap.txt")), QByteArray("new"));
        // The mask keeps the nine rights bits, the part this test is about.
        QCOMPARE(fsModeOf(path("swap.txt")) & 0777, 0600);
        // A temporary file left beside the target would match this pattern if its name began with
        // the target's; Hidden lets the listing include dot files that match.
        QCOMPARE(QDir(m_Temp.path()).entryList({QStringLiteral("swap.txt*")}, QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("swap.txt")});
    }

    void writeIntoMissingFolderFails()
    {
        CLogCapture capture;
        CFile file(CPath(path("no/such/folder/f.txt")));
        QVERIFY(!file.writeFile("data"));
        // The parent folders are not made on the way: a plain write into a missing folder fails
        // and leaves the disk unchanged.
        QVERIFY(!QFileInfo::exists(path("no")));
        const auto critical = capture.withTag("[Critical]");
        // Exactly one line, so a failure is not reported by two layers.
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.startsWith("Failed to open file for writing:"));
        QVERIFY(critical.first().text.contains(path("no/such/folder/f.txt")));
    }

    void readMissingLeavesData()
    {
        CLogCapture capture;
        CFile file(CPath(path("missing.txt")));
        QByteArray data("untouched");
        QVERIFY(!file.readFile(data));
        // The caller's array must survive a failed open, so the read may not clear it beforehand.
        QCOMPARE(data, QByteArray("untouched"));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.startsWith("Failed to open file for reading:"));
    }

    void encryptedWriteStoresBareOutput()
    {
        CTestCrypter crypter;
        CFile file(CPath(path("enc.bin")));
        QVERIFY(file.writeFile(goOn, "secret text", crypter));
        // The file holds the crypter's output and nothing before it: no length frame is written,
        // although reading accepts one.
        QCOMPARE(
            fsReadFile(path("enc.bin")), CTestCrypter::kMarker + CTestCrypter::flip("secret text"));

        QByteArray plain;
        // The same object reads back what it wrote, so the write must leave it closed and ready
        // for another open.
        QVERIFY(file.readFile(goOn, plain, crypter));
        QCOMPARE(plain, QByteArray("secret text"));
    }

    void encryptedReadForms_data()
    {
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray bare = CTestCrypter::kMarker + CTestCrypter::flip("payload");
        QTest::newRow("bare") << bare << true << QByteArray("payload");
        QTest::newRow("framed") << framed(bare) << true << QByteArray("payload");
        // The frame's length, 11 here, decides how much reaches the crypter. If the rest went
        // along, the plain text would end in eight more bytes, "trailing" put through flip().
        QTest::newRow("framed, trailing bytes ignored")
            << framed(bare) + "trailing" << true << QByteArray("payload");
        // A length beyond the data is no frame: the whole file goes to the
        // crypter, which refuses it.
        QTest::newRow("frame too long") << QByteArray("\0\0\1\0TC1:", 8) << false << QByteArray();
        // The first four characters read as a length give 0x706C6169, far beyond these 10 bytes.
        // So this is no frame either, and as bare input it lacks the marker.
        QTest::newRow("not encrypted") << QByteArray("plain text") << false << QByteArray();
    }

    void encryptedReadForms()
    {
        QFETCH(QByteArray, onDisk);
        QFETCH(bool, ok);
        QFETCH(QByteArray, expected);
        QVERIFY(fsWriteFile(path("forms.bin"), onDisk));
        CTestCrypter crypter;
        CFile file(CPath(path("forms.bin")));
        QByteArray plain;
        QCOMPARE(file.readFile(goOn, plain, crypter), ok);
        // The failing rows promise nothing about the content of plain, so their empty expected
        // value is not compared.
        if (ok)
            QCOMPARE(plain, expected);
    }

    void encryptedAbortLeavesFile()
    {
        QVERIFY(fsWriteFile(path("abort.bin"), "before"));
        CTestCrypter crypter;
        CFile file(CPath(path("abort.bin")));
        // The callback stops the crypter at its first question. The count of 1 shows that it was
        // really reached, and the old content shows that encryption comes before the target is
        // replaced.
        QVERIFY(!file.writeFile([] { return false; }, "new", crypter));
        QCOMPARE(crypter.m_Calls, 1);
        QCOMPARE(fsReadFile(path("abort.bin")), QByteArray("before"));

        // The content begins with the marker, so the crypter would accept it; the failure below
        // can come from the callback alone.
        QVERIFY(fsWriteFile(path("abort.bin"), CTestCrypter::kMarker + "x"));
        QByteArray plain("kept");
        QVERIFY(!file.readFile([] { return false; }, plain, crypter));
    }

    void copyAndRenameOntoExisting_data()
    {
        QTest::addColumn<bool>("rename");
        QTest::newRow("copy") << false;
        QTest::newRow("rename") << true;
    }

    void copyAndRenameOntoExisting()
    {
        QFETCH(bool, rename);
        QVERIFY(fsWriteFile(path("src.txt"), "source"));
        QVERIFY(fsWriteFile(path("dst.txt"), "target"));
        CLogCapture capture;
        CFile file(CPath(path("src.txt")));
        // With false the target's folder is not created. Both calls meet an existing target and
        // must refuse it, where a plain POSIX rename would replace it.
        const bool ok = rename ? file.rename(CPath(path("dst.txt")), false)
                               : file.copy(CPath(path("dst.txt")), false);
        QVERIFY(!ok);
        QCOMPARE(fsReadFile(path("dst.txt")), QByteArray("target"));
        QCOMPARE(fsReadFile(path("src.txt")), QByteArray("source"));
        // A refused rename must not move the object to the new name, or later calls would act on
        // the target.
        QCOMPARE(file.fileName(), path("src.txt"));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(path("src.txt")));
        QVERIFY(critical.first().text.contains(path("dst.txt")));
        // Clears both names, so the next data row starts from files it wrote itself.
        QVERIFY(QFile::remove(path("src.txt")));
        QVERIFY(QFile::remove(path("dst.txt")));
    }

    void copyCreatesTargetFolder()
    {
        QVERIFY(fsWriteFile(path("c-src.txt"), "copied"));
        const CPath target(path("made/by/copy/c.txt"));
        // This must run before the forced copy, while the folder does not exist yet: the static
        // form fails there, and the member with true then creates the three levels and succeeds.
        QVERIFY(!CFile::copy(CPath(path("c-src.txt")), target));
        CFile file(CPath(path("c-src.txt")));
        QVERIFY(file.copy(target, true));
        QCOMPARE(fsReadFile(path("made/by/copy/c.txt")), QByteArray("copied"));
        QCOMPARE(fsReadFile(path("c-src.txt")), QByteArray("copied"));
    }

    void forcedFolderFailureNotLoggedByFile()
    {
        // A regular file where a folder is needed: nothing can be created below it, so folder
        // creation fails whatever the rights are.
        QVERIFY(fsWriteFile(path("plain-file"), "x"));
        QVERIFY(fsWriteFile(path("f-src.txt"), "x"));
        CLogCapture capture;
        CFile file(CPath(path("f-src.txt")));
        QVERIFY(!file.copy(CPath(path("plain-file/sub/f.txt")), true));
        QVERIFY(!file.rename(CPath(path("plain-file/sub/f.txt")), true));
        // Only the folder creation reports its failure.
        for (const auto &entry : capture.withTag("[Critical]"))
            QVERIFY2(!entry.text.contains(path("f-src.txt")), qPrintable(entry.text));
        QVERIFY(QFileInfo::exists(path("f-src.txt")));
    }

    void renameMovesAndFollows()
    {
        QVERIFY(fsWriteFile(path("r-src.txt"), "moving"));
        CFile file(CPath(path("r-src.txt")));
        QVERIFY(file.rename(CPath(path("moved/into/r.txt")), true));
        // After a successful rename the object stands for the new path in its QFile, information
        // and lock parts alike, so it can be used on without setFileName().
        QCOMPARE(file.fileName(), path("moved/into/r.txt"));
        QVERIFY(file.exists());
        QCOMPARE(file.CFSInfo::getFileName(), CPath(path("moved/into/r.txt")));
        QCOMPARE(file.CFSLock::getFileName(), CPath(path("moved/into/r.txt")));
        QVERIFY(!QFileInfo::exists(path("r-src.txt")));
        // The static form works on the two paths it is given; the object above is not involved and
        // keeps its name.
        QVERIFY(CFile::rename(CPath(path("moved/into/r.txt")), CPath(path("r-back.txt"))));
        QCOMPARE(fsReadFile(path("r-back.txt")), QByteArray("moving"));
    }

    void removeStoresError()
    {
        QVERIFY(fsWriteFile(path("gone.txt")));
        QVERIFY(CFile::remove(CPath(path("gone.txt"))));
        QVERIFY(!QFileInfo::exists(path("gone.txt")));

        CLogCapture capture;
        // The path was removed just above, so this object names a file that is certainly gone and
        // the error is a known one.
        CFile missing(CPath(path("gone.txt")));
        QVERIFY(!missing.remove());
        // The error is kept in the object after the call, as the errno value and as its text; both
        // must describe the same failure.
        QCOMPARE(missing.getLastErrorCode(), ENOENT);
        QCOMPARE(missing.getLastErrorString(), qt_error_string(ENOENT));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        // The log line starts with the system's error text, unlike those of the open failures,
        // which start with a fixed phrase.
        QVERIFY2(critical.first().text.startsWith(qt_error_string(ENOENT)),
            qPrintable(critical.first().text));
    }

    void links()
    {
        QVERIFY(fsWriteFile(path("link-target.txt"), "target"));
        CFile file(CPath(path("link-target.txt")));
        // The argument is the place of the new link; the object's own file is what the link points
        // to.
        QVERIFY(file.link(CPath(path("member.lnk"))));
        QCOMPARE(QFileInfo(path("member.lnk")).symLinkTarget(), path("link-target.txt"));

        QVERIFY(CFile::link(CPath(path("link-target.txt")), CPath(path("static.lnk"))));
        QCOMPARE(fsReadFile(path("static.lnk")), QByteArray("target"));

        CLogCapture capture;
        // The link name is taken from above. An existing link is not replaced, and the member and
        // the static form log one line each, which makes 2.
        QVERIFY(!file.link(CPath(path("static.lnk"))));
        QVERIFY(!CFile::link(CPath(path("link-target.txt")), CPath(path("static.lnk"))));
        QCOMPARE(capture.withTag("[Critical]").size(), 2);
    }

    void permissionsFromStringTable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        // QFileDevice keeps one hex digit each for owner, user, group and other. The text has no
        // user digit, so the first one is used twice: "644" becomes 6, 6, 4, 4.
        QTest::newRow("644") << "644" << 0x6644;
        QTest::newRow("755") << "755" << 0x7755;
        // A valid text that gives 0, the same value as the refused texts below; the result alone
        // does not tell them apart.
        QTest::newRow("000") << "000" << 0;
        QTest::newRow("777") << "777" << 0x7777;
        // Just three octal digits are accepted: a leading zero makes four, "64" has two, and the 8
        // in "648" is not octal.
        QTest::newRow("0644") << "0644" << 0;
        QTest::newRow("64") << "64" << 0;
        QTest::newRow("abc") << "abc" << 0;
        QTest::newRow("648") << "648" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void permissionsFromStringTable()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        QCOMPARE(int(permissionsFromString(text)), expected);
    }

    void permissionsSupportedTable_data()
    {
        QTest::addColumn<QString>("set");
        QTest::addColumn<bool>("forFile");
        QTest::addColumn<bool>("forDir");
        const QStringList both
            = {"000", "700", "711", "744", "750", "755", "770", "774", "775", "777"};
        const QStringList files
            = {"400", "440", "444", "600", "640", "644", "660", "664", "666", "760", "764", "766"};
        // Write and execute without read for others is accepted on folders, but not on files.
        const QStringList dirs = {"733", "773"};
        for (const QString &set : both)
            QTest::addRow("both %s", qPrintable(set)) << set << true << true;
        for (const QString &set : files)
            QTest::addRow("file %s", qPrintable(set)) << set << true << false;
        for (const QString &set : dirs)
            QTest::addRow("dir %s", qPrintable(set)) << set << false << true;
        QTest::newRow("555") << "555" << false << false;
        QTest::newRow("500") << "500" << false << false;
        QTest::newRow("701") << "701" << false << false;
    }

    void permissionsSupportedTable()
    {
        QFETCH(QString, set);
        QFETCH(bool, forFile);
        QFETCH(bool, forDir);
        // Relies on the conversion tested above; a text it refused would be checked here as 0, the
        // same as "000".
        const QFileDevice::Permissions permissions = permissionsFromString(set);
        QCOMPARE(CFile::permissionsSupported(permissions, false), forFile);
        QCOMPARE(CFile::permissionsSupported(permissions, true), forDir);
        // The user bits play no part.
        const QFileDevice::Permissions withoutUser(int(permissions) & 0x7077);
        // The mask 0x7077 clears the second hex digit, so 0x6644 becomes 0x6044; the answer must
        // stay the same.
        QCOMPARE(CFile::permissionsSupported(withoutUser, false), forFile);
    }

    void permissionsFromSettingTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty file") << "" << false << 0x6644;
        QTest::newRow("empty dir") << "" << true << 0x7755;
        QTest::newRow("777 file") << "777" << false << 0x7777;
        // A well-formed text outside the supported set falls back to the default for its kind,
        // just as an empty one does.
        QTest::newRow("555 file") << "555" << false << 0x6644;
        QTest::newRow("733 file") << "733" << false << 0x6644;
        QTest::newRow("733 dir") << "733" << true << 0x7733;
        // Supported for files alone: a folder without execute rights could not be entered, so the
        // folder default is used.
        QTest::newRow("600 dir") << "600" << true << 0x7755;
        // permissionsSupported() accepts 000, yet as a setting it gives the default and does not
        // lock the file away.
        QTest::newRow("000 file") << "000" << false << 0x6644;
        QTest::newRow("garbage dir") << "rwx" << true << 0x7755;
    }

    void permissionsFromSettingTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, isDir);
        QFETCH(int, expected);
        QCOMPARE(int(CFile::permissionsFromSetting(text, isDir)), expected);
    }

    void defaultPermissions()
    {
        QCOMPARE(int(CFile::defaultFilePermissions()), 0x6644);
        QCOMPARE(int(CFile::defaultDirPermissions()), 0x7755);
    }

    void setPermissionsMirrorsOwnerBits_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("mode");
        // The user digit has no counterpart in a POSIX mode: alone it gives mode 0, and in the
        // last row its 0 does not weaken the owner's 7.
        QTest::newRow("user bits only") << 0x0600 << 0;
        QTest::newRow("owner read write") << 0x6000 << 0600;
        QTest::newRow("644") << 0x6644 << 0644;
        QTest::newRow("owner 7, user 0, other 5") << 0x7005 << 0705;
    }

    void setPermissionsMirrorsOwnerBits()
    {
        QFETCH(int, given);
        QFETCH(int, mode);
        QVERIFY(fsWriteFile(path("perm.txt")));
        CFile file(CPath(path("perm.txt")));
        QVERIFY(file.setPermissions(QFileDevice::Permissions(given)));
        QCOMPARE(fsModeOf(path("perm.txt")), mode);

        // Also brings the file back to 0644, so the mode 0 of the first row is not left for the
        // next row's write.
        QVERIFY(CFile::setPermissions(CPath(path("perm.txt")), QFileDevice::Permissions(0x6644)));
        QCOMPARE(fsModeOf(path("perm.txt")), 0644);
        // Reading drops the user bits.
        QCOMPARE(int(file.permissions()), 0x6044);
        // Here the caller's mask decides which bits come back. 0xFFFF lets the user digit through,
        // so it is masked out before comparing; 0x0070 leaves the group's read bit, 0x0040.
        QCOMPARE(int(CFile::permissions(path("perm.txt"), 0xFFFF)) & 0x7077, 0x6044);
        QCOMPARE(int(CFile::permissions(path("perm.txt"), 0x0070)), 0x0040);
    }

    void setPermissionsFailureLogs()
    {
        CLogCapture capture;
        CFile file(CPath(path("no-such-file")));
        QVERIFY(!file.setPermissions(QFileDevice::Permissions(0x6644)));
        QCOMPARE(file.getLastErrorCode(), ENOENT);
        QVERIFY(
            !CFile::setPermissions(CPath(path("no-such-file")), QFileDevice::Permissions(0x6644)));
        // One line from the member and one from the static form.
        QCOMPARE(capture.withTag("[Critical]").size(), 2);
    }

    void existence_data()
    {
        // "plain" is the answer without a case argument; the other two columns are for the
        // explicit comparisons.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::newRow("file, exact case") << "Exists.txt" << true << true << true;
        // A case-sensitive volume: the name in another case does not exist.
        QTest::newRow("file, other case") << "exists.TXT" << false << false << false;
        QTest::newRow("missing") << "nothing.txt" << false << false << false;
        // The listings of the case-insensitive test count files only; the
        // direct case-exact check accepts a folder.
        QTest::newRow("folder") << "Folder" << true << true << false;
    }

    void existence()
    {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QFETCH(bool, caseSensitive);
        QFETCH(bool, caseInsensitive);
        // The trailing slash asks for a folder. The tree is made again for each row, over what the
        // row before left.
        QVERIFY(fsMakeTree(path("exist"), {"Exists.txt", "Folder/"}));
        const CPath target(path("exist/" + name));
        QCOMPARE(CFile::exists(target), plain);
        QCOMPARE(CFile::exists(target, Qt::CaseSensitive), caseSensitive);
        QCOMPARE(CFile::exists(target, Qt::CaseInsensitive), caseInsensitive);
        CFile file(target);
        // The member forms must agree with the static ones for the same path.
        QCOMPARE(file.exists(), plain);
        QCOMPARE(file.exists(Qt::CaseSensitive), caseSensitive);
    }
};

KM_TEST_MAIN(TestFile)
#include "tst_file.moc"
