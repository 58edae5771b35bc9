/*
 * Pins down the behaviour of the byte buffer CSVarbin, the text buffer CSVarchar, the fixed-size
 * CSErrorBuffer and the DumpFile reader and writer built on them. The buffer tests follow the data
 * pointer as well as the content, since whether two objects share a block decides who may release
 * it. Calls that can fail return false and describe the reason in a CSErrorBuffer, whose code and
 * message the later tests compare. The file tests work in temporary folders, apart from the one
 * that needs the device /dev/full.
 */
#include <cstring>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "cryptography/DumpFile.h"
#include "misc/SErrorBuffer.h"
#include "misc/SVarbin.h"
#include "fs/File.h"
#include "support/TestMain.h"

namespace {

QByteArray bytesOf(const CSVarbin &b)
{
    return b.copyAsByteArray();
}

} // namespace

class TestBuffers : public QObject
{
    Q_OBJECT

private slots:
    // The byte just past the size is zero after shrinking and after growing. Bytes gained by
    // growing have no promised content, which is why only the first three are compared after
    // setSize(5).
    void setSizeKeepsPrefixAndTerminates()
    {
        CSVarbin b;
        QVERIFY(b.setData("abcdef", 6));
        QVERIFY(b.setSize(3));
        QCOMPARE(b.getSize(), 3);
        QCOMPARE(b.getData()[3], static_cast<unsigned char>(0));
        QCOMPARE(bytesOf(b), QByteArray("abc"));
        QVERIFY(b.setSize(5));
        QCOMPARE(bytesOf(b).left(3), QByteArray("abc"));
        QCOMPARE(b.getData()[5], static_cast<unsigned char>(0));
        // A negative size is refused and leaves the buffer as it was.
        QVERIFY(!b.setSize(-1));
        QCOMPARE(b.getSize(), 5);
        b.setNull(true);
        QVERIFY(b.getData() == nullptr);
        QCOMPARE(b.getSize(), 0);
    }

    // A null source empties the buffer and counts as success, even though the length given with it
    // is 3.
    void setDataWithNullEmpties()
    {
        CSVarbin b;
        QVERIFY(b.setData("xyz", 3));
        QVERIFY(b.setData(nullptr, 3));
        QVERIFY(b.getData() == nullptr);
        QCOMPARE(b.getSize(), 0);
    }

    // The overloads take one to four pairs of pointer and length and join them in argument order.
    // A piece of length 0 adds nothing.
    void appendPiecesInOrder()
    {
        CSVarbin b;
        QVERIFY(b.appendData("ab", 2));
        QVERIFY(b.appendData("c", 1, "de", 2));
        QVERIFY(b.appendData("f", 1, "", 0, "gh", 2));
        QVERIFY(b.appendData("i", 1, "j", 1, "k", 1, "lm", 2));
        QCOMPARE(bytesOf(b), QByteArray("abcdefghijklm"));
        // appendSize makes room without supplying content: 13 characters plus 2 give a size of 15.
        // Only the size is checked, as the new bytes are not set here.
        QVERIFY(b.appendSize(2));
        QCOMPARE(b.getSize(), 15);
        b.setNull(false);
    }

    // Copies share the block; copy() and take() do not.
    void ownership()
    {
        CSVarbin a;
        a.setData("key", 3);
        CSVarbin shared(a);
        QCOMPARE(shared.getData(), a.getData());

        CSVarbin independent = a.copy();
        QVERIFY(independent.getData() != a.getData());
        QCOMPARE(bytesOf(independent), QByteArray("key"));

        // The address is remembered because take() has to hand over this very block and leave the
        // source null with size 0.
        unsigned char *block = a.getData();
        CSVarbin moved = a.take();
        QCOMPARE(moved.getData(), block);
        QVERIFY(a.getData() == nullptr);
        QCOMPARE(a.getSize(), 0);
        QVERIFY(CSVarbin().copy().getData() == nullptr);

        // shared, a and moved all stood for one block, so setNull is called once for the three,
        // through moved. independent has a block of its own and needs its own call.
        moved.setNull(true);
        independent.setNull(false);
    }

    // The buffer takes over the malloc block itself, as the equal pointers show, so the test must
    // not free it. The block has no room for a terminating zero, so its content may only be read
    // by size.
    void replaceDataAdoptsBlock()
    {
        CSVarbin b;
        b.setData("old", 3);
        auto *block = static_cast<unsigned char *>(std::malloc(4));
        std::memcpy(block, "new!", 4);
        b.replaceData(block, 4);
        QCOMPARE(b.getData(), block);
        QCOMPARE(bytesOf(b), QByteArray("new!"));
        b.setNull(false);
    }

    void readPlainAndSkippingSpace_data()
    {
        QTest::addColumn<bool>("skipSpace");
        QTest::addColumn<int>("startPos");
        QTest::addColumn<int>("max");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("endPos");
        // The nine bytes are a b space c LF space d space e, at positions 0 to 8. Reading 4 from
        // position 1 takes positions 1 to 4 and ends at 5.
        QTest::newRow("plain") << false << 1 << 4 << QByteArray("b c\n") << 5;
        QTest::newRow("plain to the end") << false << 6 << 10 << QByteArray("d e") << 9;
        // Starting at the end is not a failure: the read succeeds with length 0 and the position
        // stays put.
        QTest::newRow("past the end") << false << 9 << 4 << QByteArray() << 9;
        // Skipped white space does not count towards max, but it does move the position: the
        // fourth letter, d, is at 6, so the end is 7.
        QTest::newRow("skip space") << true << 0 << 4 << QByteArray("abcd") << 7;
        QTest::newRow("skip space to the end") << true << 5 << 10 << QByteArray("de") << 9;
    }

    void readPlainAndSkippingSpace()
    {
        QFETCH(bool, skipSpace);
        QFETCH(int, startPos);
        QFETCH(int, max);
        CSVarbin b;
        b.setData("ab c\n d e", 9);
        // Must hold the largest max among the rows, which is 10.
        unsigned char dst[16];
        int len = -1;
        // read() moves the position it is given, so it works on a copy of the fetched start.
        int pos = startPos;
        CSErrorBuffer err;
        QVERIFY(b.read(len, pos, dst, max, skipSpace, err));
        QTEST(QByteArray(reinterpret_cast<const char *>(dst), len), "expected");
        QTEST(pos, "endPos");
        b.setNull(false);
    }

    // The first argument is the offset. Writing at the current end extends the buffer, while
    // writing inside it replaces bytes and keeps the size at 6.
    void writeGrows()
    {
        CSVarbin b;
        CSErrorBuffer err;
        QVERIFY(b.write(0, "abc", 3, err));
        QVERIFY(b.write(3, "def", 3, err));
        QVERIFY(b.write(1, "X", 1, err));
        QCOMPARE(bytesOf(b), QByteArray("aXcdef"));
        QCOMPARE(err.getCode(), 0);
        b.setNull(false);
    }

    void cStringsAndAppend()
    {
        CSVarchar t;
        // A fresh text has no C string at all, which differs from an empty one; setRight without a
        // match gives the empty kind.
        QVERIFY(t.getCString() == nullptr);
        QVERIFY(t.setCString("n="));
        QVERIFY(t.append(-42));
        QVERIFY(t.append(";", "a", "b", "c"));
        QVERIFY(t.append("<", 7, ">"));
        QVERIFY(t.append("x", "y"));
        QVERIFY(t.append("1", "2", "3"));
        CSVarchar other;
        other.setCString("!");
        QVERIFY(t.append(other));
        QCOMPARE(QByteArray(t.getCString()), QByteArray("n=-42;abc<7>xy123!"));
        QCOMPARE(t.getSize(), 18);
        // A shared copy appended to itself.
        CSVarchar self(t);
        QVERIFY(t.append(self));
        QCOMPARE(QByteArray(t.getCString()), QByteArray("n=-42;abc<7>xy123!n=-42;abc<7>xy123!"));
        t.setNull(false);
        other.setNull(false);
    }

    void leftRightAndToInt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("right");
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QByteArray>("expected");
        // Both cuts use the first match: the text right of the first ": " keeps the second one,
        // and the text left of the first "=" is just "a".
        QTest::newRow("right found")
            << QByteArray("Key: value: x") << true << QByteArray(": ") << QByteArray("value: x");
        // Without a match the two differ: setRight empties the text, setLeft leaves it whole.
        QTest::newRow("right missing empties")
            << QByteArray("abc") << true << QByteArray("#") << QByteArray("");
        QTest::newRow("left found")
            << QByteArray("a=b=c") << false << QByteArray("=") << QByteArray("a");
        QTest::newRow("left missing keeps")
            << QByteArray("abc") << false << QByteArray("#") << QByteArray("abc");
    }

    void leftRightAndToInt()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, right);
        QFETCH(QByteArray, pattern);
        CSVarchar t;
        t.setCString(text.constData());
        if (right)
            t.setRight(pattern.constData());
        else
            t.setLeft(pattern.constData());
        // Emptied text must still be a valid C string, or building the byte array below would hide
        // a null pointer as empty.
        QVERIFY(t.getCString() != nullptr);
        QTEST(QByteArray(t.getCString()), "expected");
        t.setNull(false);
    }

    // A null text counts as 0. Otherwise leading blanks are skipped and reading stops at the first
    // character that is not a digit.
    void toInt()
    {
        CSVarchar t;
        QCOMPARE(t.toInt(), 0L);
        t.setCString("  -1234xyz");
        QCOMPARE(t.toInt(), -1234L);
        t.setNull(false);
    }

    // The kind selects the setter called in errorMessages(), so each row must match its case in
    // the switch there.
    void errorMessages_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("out of memory, no name") << 0 << -6 << QByteArray("Out of memory");
        QTest::newRow("out of memory, named")
            << 1 << -6 << QByteArray("DumpFile::readFile: Out of memory");
        QTest::newRow("system error") << 2 << 2 << QByteArray("No such file or directory");
        QTest::newRow("system error with what") << 3 << 13 << QByteArray("Permission denied (/x)");
        QTest::newRow("formatted") << 4 << -10 << QByteArray("bad key k1 in 7");
        QTest::newRow("formatted two strings") << 5 << -11 << QByteArray("a/b");
    }

    void errorMessages()
    {
        QFETCH(int, kind);
        CSErrorBuffer err;
        QCOMPARE(err.getCode(), 0);
        QCOMPARE(QByteArray(err.getMessage()), QByteArray());
        switch (kind) {
        case 0:
            err.setOutOfMemory(nullptr);
            break;
        case 1:
            err.setOutOfMemory("DumpFile::readFile");
            break;
        case 2:
            err.setFileNotFound();
            break;
        case 3:
            err.setSystemError(13, "/x");
            break;
        case 4:
            err.setError(-10, "bad key %s in %u", "k1", 7u);
            break;
        case 5:
            err.setError(-11, "%s/%s", "a", "b");
            break;
        }
        QTEST(err.getCode(), "code");
        QTEST(QByteArray(err.getMessage()), "message");
        // Only the row with code 2 may count as a missing file; the other system error, 13, must
        // not.
        QCOMPARE(err.isFileNotFound(), kind == 2);
    }

    // A message holds at most 255 characters plus the terminating zero. Each way of filling it has
    // to respect that: plain text, a name prefix, appending and formatting.
    void messagesAreCutAt255()
    {
        const QByteArray longText(300, 'm');
        CSErrorBuffer err;
        err.setError(-29735, longText.constData());
        // The code -29735 is the one isKeyExists() responds to, and cutting the message does not
        // affect it.
        QVERIFY(err.isKeyExists());
        QCOMPARE(QByteArray(err.getMessage()), longText.left(255));

        err.setOutOfMemory(longText.constData());
        // The name gives way to leave room for the colon: 254 characters and ":" make 255, and
        // nothing of "Out of memory" fits behind them.
        QCOMPARE(QByteArray(err.getMessage()), (longText.left(254) + ":"));

        err.setError(1, "short");
        // Appending keeps what is there: after the 5 characters of "short", 250 of the 300 still
        // fit.
        err.strcat(longText.constData());
        QCOMPARE(std::strlen(err.getMessage()), size_t(255));
        QVERIFY(QByteArray(err.getMessage()).startsWith("shortmmm"));

        err.setError(1, "%s", longText.constData());
        QCOMPARE(std::strlen(err.getMessage()), size_t(255));
    }

    // The first argument is the size of the target including the terminating zero. With 0 nothing
    // is written, not even a terminator; with 3 two characters are kept.
    void strcpyBounds()
    {
        char dst[8] = "unset";
        CSErrorBuffer::strcpy(0, dst, "abc");
        QCOMPARE(QByteArray(dst), QByteArray("unset"));
        CSErrorBuffer::strcpy(3, dst, "abcdef");
        QCOMPARE(QByteArray(dst), QByteArray("ab"));
    }

    void dumpFileRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        DumpFile file;
        QVERIFY(!file.hasPath());
        file.setFilePath(CPath(dir.filePath("received.bin")));
        QVERIFY(file.hasPath());
        CSErrorBuffer err;

        const QByteArray content("first content, the longer one", 29);
        QVERIFY(file.writeFile(content, err));
        QCOMPARE(file.readFile(err), content);

        // A shorter write replaces the file exactly.
        CSVarbin shorter;
        // The leading zero byte makes sure that writing and reading go by size and not by a
        // terminator.
        shorter.setData("\x00\x01\x02", 3);
        QVERIFY(file.writeFile(shorter, err));
        shorter.setNull(false);
        CSVarbin read;
        QVERIFY(file.readFile(&read, err));
        QCOMPARE(read.copyAsByteArray(), QByteArray("\x00\x01\x02", 3));
        QCOMPARE(QFileInfo(dir.filePath("received.bin")).size(), 3);
        read.setNull(false);

        // Writing nothing still opens and truncates the file, leaving it there with size 0.
        QVERIFY(file.writeFile(QByteArray(), err));
        QCOMPARE(QFileInfo(dir.filePath("received.bin")).size(), 0);
        QCOMPARE(err.getCode(), 0);
    }

    void dumpFileMissing()
    {
        QTemporaryDir dir;
        DumpFile file;
        file.setFilePath(CPath(dir.filePath("absent")));
        CSErrorBuffer err;
        CSVarbin data;
        QVERIFY(!file.readFile(&data, err));
        QCOMPARE(err.getCode(), 2);
        QVERIFY(err.isFileNotFound());
        QVERIFY(data.getData() == nullptr);
        // A second error buffer is used, so the check below cannot pass on what the first read
        // stored. The overload that returns bytes shows a failure only through its error argument.
        CSErrorBuffer err2;
        QVERIFY(file.readFile(err2).isEmpty());
        QVERIFY(err2.isFileNotFound());
    }

    void dumpFileOpenFailure()
    {
        QTemporaryDir dir;
        DumpFile file;
        // A folder cannot be opened for writing. Unlike the missing file in a read, which gives
        // code 2, a failed open for writing gives -1 with the absolute path at the end of the
        // message.
        file.setFilePath(CPath(dir.path()));
        CSErrorBuffer err;
        QVERIFY(!file.writeFile(QByteArray("x"), err));
        QCOMPARE(err.getCode(), -1);
        QVERIFY2(QByteArray(err.getMessage())
                     .endsWith(": " + QFileInfo(dir.path()).absoluteFilePath().toLocal8Bit()),
            err.getMessage());
        // The parent folder does not exist and writeFile does not create it.
        file.setFilePath(CPath(dir.filePath("missing-folder/file")));
        QVERIFY(!file.writeFile(QByteArray("x"), err));
        QCOMPARE(err.getCode(), -1);
    }

    // A write that stores fewer bytes than given reports the file's own error
    // text and the absolute path.
    void dumpFileShortWrite()
    {
        // On Linux this device can be opened, but writing to it fails for lack of space, so the
        // failure comes after a successful open. Systems without it skip the test.
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full");
        DumpFile file;
        file.setFilePath(CPath("/dev/full"));
        CSErrorBuffer err;
        QVERIFY(!file.writeFile(QByteArray(70000, 'x'), err));
        QCOMPARE(err.getCode(), -1);
        QCOMPARE(QByteArray(err.getMessage()), QByteArray("No space left on device: /dev/full"));
    }

    void dumpFileSetErrorFallback()
    {
        // The file was never opened and so has no error text of its own, which makes setError use
        // the text passed in. The relative name is reported as an absolute path.
        CFile never(CPath("relative-name"));
        CSErrorBuffer err;
        QVERIFY(!DumpFile::setError(never, err, "Write failed", false));
        QCOMPARE(err.getCode(), -1);
        QCOMPARE(QByteArray(err.getMessage()),
            "Write failed: " + QFileInfo("relative-name").absoluteFilePath().toLocal8Bit());
    }
};

KM_TEST_MAIN(TestBuffers)
#include "tst_buffers.moc"
