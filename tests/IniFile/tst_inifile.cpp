/*
 * Feeds CIniFile bytes or files on disk and checks what comes out: the parsed entries, the bytes
 * it would write, the verification result and the logged messages. Most tests build an object from
 * memory and compare the strings made by entries(); the round-trip tests pass getBytes() of one
 * object into a second and expect the same entries. The disk tests share one temporary folder, so
 * they use different file names. initTestCase() has to run first, as Qt Test ensures, because it
 * checks that folder and prepares CSAES. A CLogCapture must exist before the call whose message is
 * checked.
 */
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "cryptography/SAES.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The marker "<missing>" keeps an unreadable file apart from an empty one, so a comparison with
// the expected contents fails and shows the cause.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// write() returns -1 on an error and fewer bytes on a short write; neither equals the size, so
// both count as failure. The QFile destructor closes the file, so the bytes can be read back as
// soon as the helper returns.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// Every entry as "group/key=value", in the object's order.
QStringList entries(const CIniFile &ini)
{
    // Group and key are joined without escaping: an entry without a group starts with "/", and
    // group "a" with key "b/c" gives the same string as group "a/b" with key "c". Compare
    // CIniValue objects where that difference matters.
    QStringList out;
    for (const CIniValue &value : ini.getValueList())
        out << value.m_Group + "/" + value.m_Key + "=" + value.m_Value;
    return out;
}

// Looks for a fragment, so the rest of the message may change freely. The same text logged under
// another tag does not count.
bool criticalContains(const CLogCapture &capture, const QString &fragment)
{
    for (const CLogCapture::Entry &entry : capture.withTag("[Critical]"))
        if (entry.text.contains(fragment))
            return true;
    return false;
}

// regserver-url stands first here, but entries() lists the keys sorted, so expected lists name
// distributor-code first.
const QByteArray s_Distributor = "[Settings]\r\n"
                                 "regserver-url=https://reg.example.org/\r\n"
                                 "distributor-code=KM0001\r\n";

} // namespace

// Qt Test runs the private slots as tests and takes the rows of a test from the slot of the same
// name plus "_data". Helpers therefore belong in the plain private section, or they would be run
// as tests.
class TestIniFile : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and removes the folder at the end. Files of one test stay
    // visible to later ones, so a new test needs names not used yet.
    QTemporaryDir m_Dir;

    QString path(const QString &name) const { return m_Dir.filePath(name); }

    // Signs with the openssl tool; a text, a blank line and the Base64
    // signature, wrapped at 64 columns.
    QByteArray signedText(const QByteArray &data, const QString &privateKey)
    {
        // The counter gives a call its own pair of files, such as "sign-1" and "sign-1.sig", so a
        // signature left by an earlier call is not picked up.
        static int counter = 0;
        const QString in = path(QString("sign-%1").arg(++counter));
        if (!writeAll(in, data))
            return QByteArray();
        QProcess openssl;
        // The arguments go to the program as a list, without a shell, so a path with blanks needs
        // no quoting.
        openssl.start("openssl", {"dgst", "-sha256", "-sign", privateKey, "-out", in + ".sig", in});
        // waitForFinished() is false after 60 seconds and also when the program could not be
        // started. The empty result tells the caller, which has to check for it before using the
        // text.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return QByteArray();
        const QByteArray base64 = readAll(in + ".sig").toBase64();
        // The signature covers data alone, including its own last line end. The break added here
        // and the one before the first Base64 line form the separator "\r\n\r\n".
        QByteArray text = data + "\r\n";
        // A 2048-bit RSA signature has 256 bytes, which is 344 Base64 characters: five lines of 64
        // and a last one of 24. mid() returns what is left when fewer than 64 remain.
        for (int i = 0; i < base64.size(); i += 64)
            text += "\r\n" + base64.mid(i, 64);
        return text + "\r\n";
    }

    // The private half of the development maker key, kept in the build
    // folder; empty in a release build.
    static QString developmentMakerKey()
    {
        // Starts from the folder of the test program, not the working directory, so the key is
        // found wherever the test is started from.
        const QString key
            = QCoreApplication::applicationDirPath() + "/../keys/maker-dev-private.pem";
        return QFile::exists(key) ? key : QString();
    }

private slots:
    void initTestCase()
    {
        // If this fails, Qt Test does not go on to the test functions, which could not create
        // their files anyway.
        QVERIFY(m_Dir.isValid());
        CSAES::aes_sead_openssl(0);
    }

    void readsLines_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("key = value")
            << QByteArray("[G]\nkey = value\n") << QStringList {"G/key=value"};
        QTest::newRow("second = is value") << QByteArray("[G]\na=b=c\n") << QStringList {"G/a=b=c"};
        QTest::newRow("no =") << QByteArray("[G]\nflag\n") << QStringList {"G/flag="};
        // Blanks inside the brackets belong to the group name. The leading [G] has no entries
        // below it and so leaves no trace in the result.
        QTest::newRow("header not trimmed")
            << QByteArray("[G]\n[ H ]\nk=v\n") << QStringList {" H /k=v"};
        // A group name ends at "]" or, without one, at the end of the line. What follows the "]"
        // is dropped, as the next row shows.
        QTest::newRow("header without ]") << QByteArray("[G]\n[H\nk=v\n") << QStringList {"H/k=v"};
        QTest::newRow("text after ]") << QByteArray("[G]\n[H]x\nk=v\n") << QStringList {"H/k=v"};
        QTest::newRow("comment") << QByteArray("[G]\n# note\nk=v\n") << QStringList {"G/k=v"};
        QTest::newRow("indented comment")
            << QByteArray("[G]\n  # note\nk=v\n") << QStringList {"G/k=v"};
        // A line starting with ";" is an ordinary line without "=", so it becomes the key "; note"
        // with an empty value.
        QTest::newRow("; is no comment")
            << QByteArray("[G]\n; note\n") << QStringList {"G/; note="};
        // Entries above the first header get the empty group, hence the leading "/" in the
        // expected string.
        QTest::newRow("before any header")
            << QByteArray("key=value\n[G]\nk=v\n") << QStringList {"/key=value", "G/k=v"};
        // The file holds a backslash followed by the letter n. Quotes, semicolon and backslash
        // reach the value untouched; the reader has no escapes.
        QTest::newRow("values literal")
            << QByteArray("[G]\nq = \"a b\" ; x\\n\n") << QStringList {"G/q=\"a b\" ; x\\n"};
        // A repeated header continues its group: G/k is 1 and then 3, while H/k is a separate
        // entry and keeps 2.
        QTest::newRow("last occurrence wins, across headers")
            << QByteArray("[G]\nk=1\n[H]\nk=2\n[G]\nk=3\n") << QStringList {"G/k=3", "H/k=2"};
        // The count 8 covers "[G]\nk=v\n" exactly. The NUL is added as a QByteArray of its own
        // because a C string would end there; x=y behind it must not show up.
        QTest::newRow("up to the first NUL") << QByteArray("[G]\nk=v\n", 8) + QByteArray(1, '\0')
                + "x=y\n" << QStringList {"G/k=v"};
        // The literals are split before the "e" because it is a hex digit and would otherwise be
        // read as part of the escape \x9f.
        QTest::newRow("UTF-8") << QByteArray("[Gr\xc3\xbc\xc3\x9f"
                                             "e]\nk=\xe2\x82\xac\n")
                               << QStringList {QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                                 "e/k=\xe2\x82\xac")};
    }

    void readsLines()
    {
        QFETCH(QByteArray, text);
        // Bytes as the first argument are parsed at once. The last two flags turn on encryption
        // and signature checking; with both off the bytes are plain text.
        const CIniFile ini(text, CPath("mem.ini"), false, false);
        QTEST(entries(ini), "expected");
    }

    void lineEndsReadAlike()
    {
        // The texts differ in two ways: CRLF against LF, and a last line with or without its line
        // end. Neither may change the entries.
        const CIniFile crlf(QByteArray("[A]\r\nx=1\r\ny = 2\r\n"), CPath("a"), false, false);
        const CIniFile lf(QByteArray("[A]\nx=1\ny = 2"), CPath("b"), false, false);
        QCOMPARE(entries(crlf), QStringList({"A/x=1", "A/y=2"}));
        QCOMPARE(entries(lf), entries(crlf));
        // A lone "\r" ends no line.
        const CIniFile cr(QByteArray("[A]\nx=1\ry=2\r\n"), CPath("c"), false, false);
        // The value of x runs on to the "\r\n", so it holds the lone "\r" and the text "y=2", and
        // no key y comes into being.
        QCOMPARE(entries(cr), QStringList({"A/x=1\ry=2"}));
    }

    void writesSortedCrlf()
    {
        CIniFile ini(QByteArray(), CPath("mem.ini"), false, false);
        // The part before the separator is the group, so "/top" names an entry without one. Such
        // entries are written first and without a header, since below a header they would read
        // back as part of that group.
        ini.setValue("/top", "1");
        ini.setValue("Alpha/b", "x y");
        ini.setValue("Alpha/a", "2");
        QCOMPARE(ini.getBytes(), QByteArray("top=1\r\n\r\n[Alpha]\r\na=2\r\nb=x y\r\n"));
    }

    void rewritesReadFile()
    {
        // Writing works from the entries, not from the text: the comment is gone, both [B]
        // sections become one with k=new, and groups and keys come out sorted. The unterminated
        // last line gets its line end.
        const CIniFile ini(QByteArray("# lost\n[B]\nz=1\nk=old\n[A]\ny=2\n[B]\nk=new\n"
                                      "[G]\nv=a"),
            CPath("mem.ini"), false, false);
        QCOMPARE(ini.getBytes(),
            QByteArray("[A]\r\ny=2\r\n\r\n[B]\r\nk=new\r\nz=1\r\n\r\n[G]\r\nv=a\r\n"));
    }

    // The reader stops at the first NUL, so one written into the file would hide the entries after
    // it. The value is cut to "abc" instead.
    void valueCutAtNul()
    {
        CIniFile ini(QByteArray(), CPath("mem.ini"), false, false);
        ini.setValue("G/k", QString("abc") + QChar(0) + "def");
        QCOMPARE(ini.getBytes(), QByteArray("[G]\r\nk=abc\r\n"));
    }

    // Entries without a group once followed the first header whenever a group
    // name sorted before the separator, and names that cannot be written as
    // they are came back as other keys.
    void writtenEntriesReadBack_data()
    {
        // The first column holds setValue() arguments in pairs. A refused entry is left out and
        // logged, while the others are still written.
        QTest::addColumn<QStringList>("keysAndValues");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("refused");

        // "-" (0x2D) sorts before "/" (0x2F), so in plain key order "-x/k" comes before "/top".
        // Written that way, top would end up in group -x.
        QTest::newRow("group sorting before the separator")
            << QStringList {"-x/k", "1", "/top", "2"} << QByteArray("top=2\r\n\r\n[-x]\r\nk=1\r\n")
            << false;
        QTest::newRow("group starting with a blank")
            << QStringList {" a/k", "1", "/top", "2", "b/k", "3"}
            << QByteArray("top=2\r\n\r\n[ a]\r\nk=1\r\n\r\n[b]\r\nk=3\r\n") << false;
        // A line starting with "[" is a header whatever else it contains, so the "=" needs no
        // special care.
        QTest::newRow("group with =") << QStringList {"a=b/k", "1"}
                                      << QByteArray("[a=b]\r\nk=1\r\n") << false;
        QTest::newRow("name with a separator") << QStringList {"a/b/c", "1"}
                                               << QByteArray("[a]\r\nb/c=1\r\n") << false;
        // The reader ends a group name at the first "]", so "[a]b]" would come back as group "a".
        QTest::newRow("group with ]") << QStringList {"a]b/k", "1", "/top", "2"}
                                      << QByteArray("top=2\r\n") << true;
        QTest::newRow("group with a line break") << QStringList {"a\nb/k", "1"} << QByteArray()
                                                 << true;
        // Written as "a=b=1", the line would read back as key "a" with value "b=1".
        QTest::newRow("name with =") << QStringList {"G/a=b", "1", "G/c", "2"}
                                     << QByteArray("[G]\r\nc=2\r\n") << true;
        // As "[H]=1" this would read back as a header, and the next row's "#k=1" as a comment;
        // both would lose the entry.
        QTest::newRow("name like a header") << QStringList {"/[H]", "1"} << QByteArray() << true;
        QTest::newRow("name like a comment") << QStringList {"G/#k", "1"} << QByteArray() << true;
        QTest::newRow("name with outer blanks") << QStringList {"G/ k", "1"} << QByteArray()
                                                << true;
        // A NUL in a name is refused, unlike one in a value, which merely shortens the value.
        QTest::newRow("name with NUL") << QStringList {QString("G/k") + QChar(0) + "x", "1"}
                                       << QByteArray() << true;
        // Written as it is, the value would come back as k=1 plus a group Other with the key
        // admin. G/m is still written.
        QTest::newRow("value with a line break")
            << QStringList {"G/k", "1\n[Other]\nadmin=1", "G/m", "2"}
            << QByteArray("[G]\r\nm=2\r\n") << true;
        QTest::newRow("empty name") << QStringList {"G/", "1"} << QByteArray("[G]\r\n=1\r\n")
                                    << false;
        // The same key text can be split at either "/". "/x/" becomes the name "x/" without a
        // group. For "/#-/" that split would give the line "#-/=2", a comment, so it goes under
        // the header [/#-] with an empty name and reads back as the same text.
        QTest::newRow("header holding the separator")
            << QStringList {"/x/", "1", "/#-/", "2"} << QByteArray("x/=1\r\n\r\n[/#-]\r\n=2\r\n")
            << false;
    }

    void writtenEntriesReadBack()
    {
        QFETCH(QStringList, keysAndValues);
        QFETCH(QByteArray, expected);
        QFETCH(bool, refused);

        CIniFile ini(QByteArray(), CPath("mem.ini"), false, false);
        for (int i = 0; i + 1 < keysAndValues.size(); i += 2)
            ini.setValue(keysAndValues.at(i), keysAndValues.at(i + 1));
        // Starts after the setValue() calls, so the refusal has to be logged by getBytes().
        CLogCapture capture;
        const QByteArray bytes = ini.getBytes();
        QCOMPARE(bytes, expected);
        QCOMPARE(capture.contains("Refused an entry that would not read back"), refused);
        // After a refusal the bytes lack an entry that was set, so a second object could not match
        // the first.
        if (!refused) {
            const CIniFile back(bytes, CPath("mem.ini"), false, false);
            QCOMPARE(entries(back), entries(ini));
        }
    }

    // Any text the reader takes in gives a map that survives a write and a
    // second read unchanged.
    void generatedRoundTrip()
    {
        // The last piece is an empty QByteArray, because the C string ends at its NUL. The loop
        // below puts a real NUL byte in its place.
        const QList<QByteArray> pieces {"[", "]", "=", "\n", "\r\n", " ", "#", "/", "-", "a",
                                        "b", "\t", "\xc3\xa9", "\x00"};
        // A fixed seed makes the same texts in every run, so a failure can be repeated.
        QRandomGenerator random(110);
        for (int round = 0; round < 3000; ++round) {
            QByteArray text;
            // The upper bound is exclusive, so a text has 1 to 23 pieces.
            const int count = random.bounded(1, 24);
            for (int i = 0; i < count; ++i) {
                const QByteArray &piece = pieces.at(random.bounded(pieces.size()));
                text += piece.isEmpty() ? QByteArray(1, '\0') : piece;
            }
            const CIniFile first(text, CPath("mem.ini"), false, false);
            CLogCapture capture;
            const CIniFile second(first.getBytes(), CPath("mem.ini"), false, false);
            // Percent-encoding makes line ends and NUL bytes of the failing text visible in the
            // test output.
            QVERIFY2(entries(second) == entries(first), text.toPercentEncoding().constData());
            QVERIFY2(!capture.contains("Refused"), text.toPercentEncoding().constData());
        }
    }

    // Counts a fuzzer rarely reaches: many groups and entries survive a write.
    void manyEntriesRoundTrip()
    {
        // i % 500 spreads 20000 different keys over 500 groups, 40 in each, so the headers repeat
        // and have to be merged. The last line adds one entry with a very long group and name,
        // which makes 20001.
        QByteArray text;
        for (int i = 0; i < 20000; ++i)
            text += "[g" + QByteArray::number(i % 500) + "]\nk" + QByteArray::number(i) + "=v\n";
        text += "[" + QByteArray(100000, 'x') + "]\n" + QByteArray(100000, 'y') + "=z\n";
        const CIniFile first(text, CPath("mem.ini"), false, false);
        CLogCapture capture;
        const CIniFile second(first.getBytes(), CPath("mem.ini"), false, false);
        QCOMPARE(second.getValueList().size(), 20001);
        QVERIFY(second.getValueList() == first.getValueList());
        QVERIFY(!capture.contains("Refused"));
    }

    void keysAndGroups()
    {
        CIniFile ini(QByteArray("top=0\n[G]\nx=1\n[H]\nx=2\n"), CPath("mem.ini"), false, false);
        // With no current group a bare name means an entry without a group, so the x of G and H is
        // not found and the default comes back.
        QCOMPARE(ini.getValue("x", "none"), QString("none"));
        QCOMPARE(ini.getValue("top"), QString("0"));
        ini.beginGroup("G");
        QCOMPARE(ini.getValue("x"), QString("1"));
        // A name with a separator is taken as complete and ignores the current group G.
        QCOMPARE(ini.getValue("H/x"), QString("2"));
        ini.beginGroup("H"); // replaces, does not nest
        QCOMPARE(ini.getValue("x"), QString("2"));
        // A value set in memory keeps its blanks, whereas the blank after "=" in a line that is
        // read is dropped.
        ini.setValue("y", " spaced ");
        QCOMPARE(ini.getValue("H/y"), QString(" spaced "));
        ini.remove("x");
        QCOMPARE(ini.getValue("H/x", "gone"), QString("gone"));
        ini.endGroup();
        QCOMPARE(ini.getValue("top"), QString("0"));
        // H is still listed after its x was removed, because y remains. The empty string stands
        // for the entries without a group.
        QCOMPARE(ini.getGroupList(), QStringList({"", "G", "H"}));
        QCOMPARE(ini.getValueList("").size(), 1);
        QCOMPARE(ini.getValueList("").first(), (CIniValue {"", "top", "0"}));
        QCOMPARE(ini.getValueList("H").first(), (CIniValue {"H", "y", " spaced "}));
        QCOMPARE(ini.getValueList().size(), 3);
        QVERIFY(!ini.isEmpty());
    }

    void groupListSorted()
    {
        // As whole keys "a-b/x" sorts before "a/x", since "-" comes before "/". The list has to
        // follow the group names, where "a" comes first.
        const CIniFile ini(QByteArray("[a-b]\nx=1\n[a]\nx=2\n"), CPath("mem.ini"), false, false);
        QCOMPARE(ini.getGroupList(), QStringList({"a", "a-b"}));
    }

    void loadReplacesEntriesKeepsGroup()
    {
        CIniFile ini(QByteArray("[G]\nold=1\n"), CPath("mem.ini"), false, false);
        ini.beginGroup("G");
        // load() drops G/old but leaves the current group alone, so the bare name "new" below
        // still means G/new.
        ini.load("[G]\nnew=2\n");
        QCOMPARE(entries(ini), QStringList({"G/new=2"}));
        QCOMPARE(ini.getValue("new"), QString("2"));
    }

    void syncWritesAndReadsBack()
    {
        const CPath file(path("round.ini"));
        // false as the first argument starts with an empty object and reads nothing; true, as
        // further down, reads the file in the constructor.
        CIniFile out(false, file, false, false);
        out.setValue("/top", "1");
        out.setValue("S/k", "v");
        QVERIFY(out.sync());
        QCOMPARE(readAll(file.absolutePathAndName()), QByteArray("top=1\r\n\r\n[S]\r\nk=v\r\n"));
        QVERIFY(!QFile::exists(out.tempPath().absolutePathAndName()));

        // A second write replaces the existing file in one step.
        out.setValue("S/k", "w");
        QVERIFY(out.sync());
        const CIniFile in(true, file, false, false);
        QCOMPARE(in.getValue("S/k"), QString("w"));
        QCOMPARE(in.getValue("/top"), QString("1"));
    }

    void emptyObjectIsNotWritten()
    {
        // A failed read leaves an object empty, as readFailures() shows. Because sync() refuses to
        // write such an object, the contents already on disk stay as they were.
        const QString file = path("keep.ini");
        QVERIFY(writeAll(file, "[K]\r\nk=1\r\n"));
        CIniFile ini(QByteArray(), CPath(file), false, false);
        QCOMPARE(ini.getBytes(), QByteArray());
        CLogCapture capture;
        QVERIFY(!ini.sync());
        QVERIFY(criticalContains(capture, "Failed to write"));
        QCOMPARE(readAll(file), QByteArray("[K]\r\nk=1\r\n"));
        QVERIFY(!QFile::exists(ini.tempPath().absolutePathAndName()));
    }

    void syncFailsWithoutFolder()
    {
        // The object needs an entry, or sync() would fail for being empty. It does not create the
        // missing folders.
        CIniFile ini(QByteArray("k=v"), CPath(path("no/such/folder/x.ini")), false, false);
        CLogCapture capture;
        QVERIFY(!ini.sync());
        QVERIFY(criticalContains(capture, "Failed to open/create"));
    }

    // A temporary file alone is a finished write: it becomes the file.
    void tempAloneBecomesFile()
    {
        const CPath file(path("alone.ini"));
        const QString temp = path("alone.ini-tmp");
        QVERIFY(writeAll(temp, "[T]\r\nk=from-tmp\r\n"));
        // The constructor itself does the takeover while reading, so the temporary file is gone
        // before any value is asked for.
        CIniFile ini(true, file, false, false);
        QCOMPARE(ini.getValue("T/k"), QString("from-tmp"));
        QVERIFY(!QFile::exists(temp));
        QCOMPARE(readAll(file.absolutePathAndName()), QByteArray("[T]\r\nk=from-tmp\r\n"));
    }

    // A temporary file beside the file is a write that never finished.
    void tempBesideFileIsDiscarded()
    {
        const CPath file(path("both.ini"));
        const QString temp = path("both.ini-tmp");
        QVERIFY(writeAll(file.absolutePathAndName(), "[T]\r\nk=from-file\r\n"));
        // The text breaks off in the middle of a value, so taking it would give "half".
        QVERIFY(writeAll(temp, "[T]\r\nk=half"));
        CIniFile ini(true, file, false, false);
        QCOMPARE(ini.getValue("T/k"), QString("from-file"));
        QVERIFY(!QFile::exists(temp));
    }

    void readFailures()
    {
        CLogCapture capture;
        CIniFile missing(false, CPath(path("missing.ini")), false, false);
        QVERIFY(!missing.read());
        QVERIFY(missing.isEmpty());

        QVERIFY(writeAll(path("empty.ini"), QByteArray()));
        CIniFile empty(false, CPath(path("empty.ini")), false, false);
        QVERIFY(!empty.read());
        QVERIFY(empty.isEmpty());
        // A missing and an empty file both make read() fail. One warning from either of them is
        // enough here.
        bool warned = false;
        for (const CLogCapture::Entry &entry : capture.withTag("[Warning]"))
            warned = warned || entry.text.contains("Failed to read (or is empty)");
        QVERIFY(warned);
    }

    void encryptedRoundTrip()
    {
        const CPath file(path("servers.ini"));
        // The third argument turns on encryption; getValue() and setValue() work as in a plain
        // object, since the text is encrypted on writing and decrypted on reading.
        CIniFile out(false, file, true, false);
        out.setValue("Servers/reg1", "https://reg.example.org/");
        out.setValue("Servers/n\xc3\xa4me", "\xe2\x82\xac");
        QVERIFY(out.sync());
        const QByteArray stored = readAll(file.absolutePathAndName());
        QVERIFY(!stored.contains("reg.example.org"));
        // Group names are hidden as well as values, because the text is encrypted as a whole.
        QVERIFY(!stored.contains("Servers"));
        QCOMPARE(stored.at(0), char(2)); // blob format version
        QCOMPARE(stored.at(1), char(0)); // crypt type: static key

        const CIniFile in(true, file, true, false);
        QCOMPARE(entries(in), entries(out));
        QCOMPARE(in.getValue("Servers/reg1"), QString("https://reg.example.org/"));
    }

    // Taken as plain text, a planted file would pass for the real one.
    void encryptedRefusesPlainFile()
    {
        const CPath file(path("planted.ini"));
        QVERIFY(
            writeAll(file.absolutePathAndName(), "[Servers]\r\nreg1=https://evil.example/\r\n"));
        CLogCapture capture;
        // Constructed without reading, so that the result of read() itself can be checked.
        CIniFile ini(false, file, true, false);
        QVERIFY(!ini.read());
        QVERIFY(ini.isEmpty());
        QVERIFY(criticalContains(capture, "Failed to decrypt"));
    }

    void encryptedEmptyObjectStillEncrypts()
    {
        const CIniFile ini(QByteArray(), CPath("mem.ini"), true, false);
        // The blob is the text plus CSAES::Overhead bytes, so no entries still give that many
        // bytes, where a plain object gives none.
        QCOMPARE(ini.getBytes().size(), CSAES::Overhead);
    }

    void unsignedObjectIsNotVerified()
    {
        const CIniFile ini(s_Distributor, CPath("DISTRIBUTOR"), false, false);
        // The result is 2 when no signature was checked, 1 when it matches and 0 when it does not,
        // as the following tests show.
        QCOMPARE(ini.verificationResult(), 2);
        QCOMPARE(ini.getValue("Settings/distributor-code"), QString("KM0001"));
    }

    void signedWithoutBlock()
    {
        CLogCapture capture;
        // Checking is asked for, but the text carries no signature block. The result is 2, not 0,
        // and the entries are read as usual.
        const CIniFile ini(s_Distributor, CPath("DISTRIBUTOR"), false, true);
        QCOMPARE(ini.verificationResult(), 2);
        QCOMPARE(ini.getValue("Settings/distributor-code"), QString("KM0001"));
    }

    void signedWithAnotherKey()
    {
        const QString key = path("other.pem");
        QProcess openssl;
        // Makes a new key pair for this run, so the signature is well formed but belongs to a key
        // CIniFile does not know.
        openssl.start("openssl",
            {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);
        const QByteArray text = signedText(s_Distributor, key);
        QVERIFY(!text.isEmpty());
        CLogCapture capture;
        const CIniFile ini(text, CPath("DISTRIBUTOR"), false, true);
        // The entries are loaded even though the signature does not match. Code that depends on it
        // has to ask verificationResult() itself.
        QCOMPARE(ini.verificationResult(), 0);
        QCOMPARE(entries(ini),
            QStringList({"Settings/distributor-code=KM0001",
                "Settings/regserver-url=https://reg.example.org/"}));
    }

    void signedFileFromDisk_data()
    {
        QTest::addColumn<bool>("alter");
        QTest::addColumn<int>("result");
        QTest::newRow("as signed") << false << 1;
        QTest::newRow("one byte changed") << true << 0;
    }

    void signedFileFromDisk()
    {
        QFETCH(bool, alter);
        const QString key = developmentMakerKey();
        // QSKIP leaves the function at once, so nothing below runs without a key.
        if (key.isEmpty())
            QSKIP("release build: no development maker key");
        QByteArray text = signedText(s_Distributor, key);
        QVERIFY(!text.isEmpty());
        // Done after signing, so the text changes by one byte while the signature still belongs to
        // the old one.
        if (alter)
            text.replace("KM0001", "KM0002");
        // The two rows use different names, so neither reads the file of the other.
        const CPath file(path(alter ? "DISTRIBUTOR-altered" : "DISTRIBUTOR"));
        QVERIFY(writeAll(file.absolutePathAndName(), text));

        CLogCapture capture;
        const CIniFile ini(true, file, false, true);
        QTEST(ini.verificationResult(), "result");
        QCOMPARE(ini.getValue("Settings/distributor-code"), QString(alter ? "KM0002" : "KM0001"));
        QCOMPARE(ini.getValue("Settings/regserver-url"), QString("https://reg.example.org/"));
        // The signature is stripped, not read as an entry.
        QCOMPARE(ini.getValueList().size(), 2);
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so the output of moc has to be included
// below it; without that its meta-object code would be missing at link time.
KM_TEST_MAIN(TestIniFile)
#include "tst_inifile.moc"
