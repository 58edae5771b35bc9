/*
 * Drives CZipper over real files in scratch folders and checks three things after each call: what
 * is on disk, which signals were emitted and what was logged. Archives it writes are read back
 * with QuaZip or Python, and several it unpacks are built by makeArchive, so packing and unpacking
 * are also judged apart from each other. Stopping is tested by three routes: the callback given to
 * the constructor, the abort flag and a thread interruption. Signal spies and log captures only
 * see what happens after they are created, so they must exist before the call they watch.
 */
#include <atomic>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <quazipnewinfo.h>

#include "cryptography/Zipper.h"
#include "fs/File.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Callback for the tests in which CZipper must not be stopped by its callback, so that a failed
// call there has some other cause.
bool zipperTestAlwaysGoOn()
{
    return true;
}

// Entry names of an archive, read with QuaZip directly.
QStringList entriesOf(const QString &archive)
{
    QuaZip zip(archive);
    // An archive that cannot be opened gives a one-element marker list rather than an empty one,
    // so a comparison with the expected names or with a count of 3 fails visibly instead of
    // looking like an empty archive.
    if (!zip.open(QuaZip::mdUnzip))
        return {QStringLiteral("<cannot open>")};
    QStringList names = zip.getFileNameList();
    zip.close();
    return names;
}

// Reads one entry and reports failures as marker texts in angle brackets. An absent entry
// therefore differs from an empty one, which gives an empty array. The password is handed over as
// raw bytes, and a null pointer means that none is used.
QByteArray entryContent(const QString &archive, const QString &name,
                        const char *password = nullptr)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name))
        return QByteArray("<missing>");
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly, password))
        return QByteArray("<cannot open>");
    const QByteArray data = entry.readAll();
    entry.close();
    // The checksum of an entry is compared when it is closed after being read to the end, so the
    // error code has to be read after close() and not before.
    if (entry.getZipError() != 0)
        return QByteArray("<error>");
    return data;
}

// Writes an archive of the given entries with QuaZip itself; a name ending
// in "/" is a folder.
bool makeArchive(const QString &path, const QList<QPair<QString, QByteArray>> &entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const auto &item : entries) {
        QuaZipFile entry(&zip);
        // Names go in exactly as given, including "../x" or absolute paths, which is what lets
        // zipSlip build hostile archives.
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(item.first)))
            return false;
        // Data given for a folder entry is ignored. For a file a short write counts as failure,
        // since a truncated entry would make later comparisons misleading.
        if (!item.first.endsWith(QLatin1Char('/')) && entry.write(item.second) != item.second.size())
            return false;
        // A zip is written one entry after the other, so this entry must be finished before the
        // next turn of the loop opens another on the same archive.
        entry.close();
    }
    zip.close();
    // Closing writes the central directory, without which the file is no readable archive, so
    // success is only known afterwards.
    return zip.getZipError() == 0;
}

// A pattern that deflate cannot shrink to nothing, so chunks really carry data.
QByteArray zipPatternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The start value is fixed, so each run gives the same bytes. It must not be zero: the shifts
    // and xors below turn zero into zero again, and the data would be constant.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low six bits are kept, giving values from 0 to 63. Deflate can shrink that
        // somewhat, but not collapse it as it would a run of equal bytes.
        data[i] = char(x & 0x3f);
    }
    return data;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, initTestCase() first, and calls a
// test once per row when a slot of the same name with _data exists. A failing QVERIFY or QCOMPARE
// returns from the function it stands in, so the lines after it do not run.
class TestZipper : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests. They reuse names such as out.zip, also from one data row to the next,
    // so each run takes its own root from fresh() to avoid meeting files of an earlier one.
    CFsScratch m_Scratch;

    // <root>/a/b/logs holding the folder sub and the file x.log.
    QString makeLogs(const QString &root)
    {
        // The source lies three levels deep, yet the expected entry names start at "logs/". This
        // shows that a and b, the folders above the source, do not get into the archive.
        const QString logs = root + QStringLiteral("/a/b/logs");
        if (!QDir().mkpath(logs + QStringLiteral("/sub")) || !fsWriteFile(logs + "/x.log", "log line\n"))
            return QString();
        return logs;
    }

private slots:
    // When this check fails, Qt Test skips the remaining tests, so they need not check the scratch
    // folder themselves.
    void initTestCase() { QVERIFY(m_Scratch.isValid()); }

    void entryNames_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no prefix") << QString()
                                   << QStringList {"logs/", "logs/sub/", "logs/x.log"};
        // The prefix is put before each entry name, and no entry is expected for the prefix
        // itself: "p/logs/" is listed, but "p/" is not.
        QTest::newRow("prefix p") << QStringLiteral("p")
                                  << QStringList {"p/logs/", "p/logs/sub/", "p/logs/x.log"};
        QTest::newRow("two-level prefix") << QStringLiteral("p/q")
                                          << QStringList {"p/q/logs/", "p/q/logs/sub/",
                                                          "p/q/logs/x.log"};
    }

    void entryNames()
    {
        QFETCH(QString, prefix);
        QFETCH(QStringList, expected);
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        QVERIFY(!logs.isEmpty());
        const QString archive = root + QStringLiteral("/out.zip");
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.zip(CPath(logs), CPath(archive), false, QString(),
                           prefix.isEmpty() ? CPath() : CPath(prefix)));
        QStringList names = entriesOf(archive);
        // Order inside the archive is not part of this test, so the names are sorted before
        // comparing. The expected lists are written in sorted order for the same reason.
        names.sort();
        QCOMPARE(names, expected);
        // Works because x.log sorts last in each expected list. Were a later name added to
        // makeLogs(), last() would pick another entry.
        QCOMPARE(entryContent(archive, expected.last()), QByteArray("log line\n"));

        // Deflate, no data descriptor flag (bit 3), default permissions.
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFileInfo64 info;
            QVERIFY(zip.getCurrentFileInfo(&info));
            QCOMPARE(int(info.method), 8);
            QCOMPARE(info.flags & 0x8, 0);
            // The archive keeps Unix mode bits; Qt's "user" flags do not survive it.
            const QFileDevice::Permissions modeBits(0x7077);
            // Folders and files have different defaults, and the trailing slash of the entry name
            // tells which applies. Both sides are masked, otherwise the user flags that Qt may set
            // in the defaults would make them differ.
            QCOMPARE(info.getPermissions() & modeBits,
                     (info.name.endsWith(QLatin1Char('/')) ? CFile::defaultDirPermissions()
                                                           : CFile::defaultFilePermissions())
                         & modeBits);
        }
    }

    void independentReaderAgrees()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        // A hidden file inside a subfolder and, on the next line, a file without content: both are
        // easy to lose while walking a folder, and both must turn up in the listing below.
        QVERIFY(fsWriteFile(logs + QStringLiteral("/sub/.hidden"), zipPatternBytes(70000)));
        QVERIFY(fsWriteFile(logs + QStringLiteral("/empty.log"), QByteArray()));
        const QString archive = root + QStringLiteral("/out.zip");
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.zip(CPath(logs), CPath(archive), false, QString(), CPath("p")));

        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, zipfile\n"
                                     "z = zipfile.ZipFile(sys.argv[1])\n"
                                     "bad = z.testzip()\n"
                                     "print('bad' if bad else 'ok')\n"
                                     "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                                     "    print(i.filename, i.compress_type, i.file_size)\n"),
                      archive});
        // Also fails when Python could not be started, so the test needs an interpreter at exactly
        // this path. The limit is one minute, given in milliseconds.
        QVERIFY(python.waitForFinished(60000));
        QCOMPARE(python.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(python.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Each line holds name, compression method and unpacked size. "log line\n" has 8
        // characters and a line break, hence 9 for x.log. Folders and the empty file are stored
        // with method 8 as well, at size 0.
        QCOMPARE(lines, (QStringList {"ok", "p/logs/ 8 0", "p/logs/empty.log 8 0",
                                      "p/logs/sub/ 8 0", "p/logs/sub/.hidden 8 70000",
                                      "p/logs/x.log 8 9"}));

        QProcess tester;
        tester.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-m"), QStringLiteral("zipfile"), QStringLiteral("-t"), archive});
        QVERIFY(tester.waitForFinished(60000));
        QCOMPARE(tester.exitCode(), 0);
    }

    void symbolicLinksAreSkipped()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        const QString outside = root + QStringLiteral("/outside");
        // The folder outside is a sibling of a, not below logs, so its content could reach the
        // archive only through one of the two links.
        QVERIFY(fsWriteFile(outside + QStringLiteral("/secret.txt"), "secret"));
        QVERIFY(QFile::link(outside, logs + QStringLiteral("/linked-folder")));
        QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), logs + QStringLiteral("/linked-file")));
        const QString archive = root + QStringLiteral("/out.zip");
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.zip(CPath(logs), CPath(archive), false, QString(), CPath()));
        QStringList names = entriesOf(archive);
        names.sort();
        // Links are neither followed nor stored as entries of their own: linked-folder,
        // linked-file and secret.txt are all absent, and zip() still succeeds.
        QCOMPARE(names, (QStringList {"logs/", "logs/sub/", "logs/x.log"}));
    }

    void targetChecks_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("started");
        // The column started separates two stages. A target that does not fit the append flag, or
        // is a folder, is refused before zipStarted; a source that cannot be used is only noticed
        // after it. The warning column is a piece of text that must appear in the log.
        QTest::newRow("existing target without append") << "existing" << false
                                                        << "targetFile.exists()" << false;
        QTest::newRow("missing target with append") << "missing" << true << "targetFile.exists()"
                                                    << false;
        QTest::newRow("folder as target") << "folder" << false << "targetFile.isDir()" << false;
        QTest::newRow("folder as target, append") << "folder" << true << "targetFile.isDir()"
                                                  << false;
        QTest::newRow("bare root source") << "root" << false << "true false false" << true;
        QTest::newRow("missing source") << "no source" << false << "false true false" << true;
    }

    void targetChecks()
    {
        QFETCH(QString, situation);
        QFETCH(bool, append);
        QFETCH(QString, warning);
        QFETCH(bool, started);
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        QString target = root + QStringLiteral("/out.zip");
        CPath source(logs);
        if (situation == QLatin1String("existing"))
            QVERIFY(fsWriteFile(target, "not a zip"));
        // This folder exists already, as makeLogs() created it on the way to a/b/logs.
        if (situation == QLatin1String("folder"))
            target = root + QStringLiteral("/a");
        if (situation == QLatin1String("root"))
            source = CPath("/");
        if (situation == QLatin1String("no source"))
            source = CPath(root + QStringLiteral("/nothing"));

        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        QSignalSpy starts(&zipper, &CZipper::zipStarted);
        QSignalSpy finishes(&zipper, &CZipper::zipFinished);
        QSignalSpy progress(&zipper, &CZipper::zipProgress);
        CLogCapture log;
        QVERIFY(!zipper.zip(QList<CPath> {source}, CPath(target), append, QString(), CPath()));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toUInt(), 0u);
        // A refusal after the start has a zipStarted without a matching zipFinished, so a listener
        // must treat error as the other possible end.
        QCOMPARE(starts.count(), started ? 1 : 0);
        QVERIFY(finishes.isEmpty());
        QVERIFY(progress.isEmpty());
        QVERIFY2(log.contains(warning), qPrintable(log.texts().join(QLatin1Char('\n'))));
        // A refused call must not have truncated or replaced the file that was already there.
        if (situation == QLatin1String("existing"))
            QCOMPARE(fsReadFile(target), QByteArray("not a zip"));
        if (started) {
            // A zip given up before it was complete leaves no archive, and
            // no work file beside it.
            QVERIFY(!QFileInfo::exists(target));
            // Only files directly in root are listed, hidden ones included. The folder a is left
            // out by the filter, so the list is empty unless the zip left something behind.
            QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
    }

    void emptySourceList()
    {
        const QString root = m_Scratch.fresh();
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        QSignalSpy starts(&zipper, &CZipper::zipStarted);
        QVERIFY(!zipper.zip(QList<CPath>(), CPath(root + QStringLiteral("/out.zip")), false,
                            QString(), CPath()));
        // An empty list makes zip() return false without any signal, unlike the refused targets
        // above, which emit error. Callers have to look at the return value here.
        QVERIFY(errors.isEmpty());
        QVERIFY(starts.isEmpty());
        QVERIFY(!QFile::exists(root + QStringLiteral("/out.zip")));
    }

    void progressAndSignals()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        QVERIFY(fsWriteFile(logs + QStringLiteral("/sub/empty.log"), QByteArray()));
        const QString single = root + QStringLiteral("/single.txt");
        QVERIFY(fsWriteFile(single, "12345"));
        const QString archive = root + QStringLiteral("/out.zip");
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy starts(&zipper, &CZipper::zipStarted);
        QSignalSpy finishes(&zipper, &CZipper::zipFinished);
        QSignalSpy progress(&zipper, &CZipper::zipProgress);
        QSignalSpy errors(&zipper, &CZipper::error);
        QVERIFY(zipper.zip(QList<CPath> {CPath(logs), CPath(single)}, CPath(archive), false,
                           QString(), CPath()));
        QCOMPARE(starts.count(), 1);
        QCOMPARE(finishes.count(), 1);
        QVERIFY(errors.isEmpty());
        // logs: 2 folders, then 2 files; single.txt: 1 file.
        QCOMPARE(progress.count(), 5);
        QStringList seen;
        for (int i = 0; i < 4; ++i) {
            // The arguments are total, position, bytes and name. The total counts the entries of
            // one source and not of the whole call: logs has 2 folders and 2 files, so 4, and
            // single.txt then starts again with 1 of 1.
            QCOMPARE(progress.at(i).at(0).toUInt(), 4u);
            QCOMPARE(progress.at(i).at(1).toUInt(), quint32(i + 1));
        }
        // Folders come before files and a parent before its child, so the first two positions are
        // fixed: logs, then sub, each with 0 bytes.
        QCOMPARE(progress.at(0).at(2).toLongLong(), 0);
        QCOMPARE(progress.at(0).at(3).toString(), QStringLiteral("logs"));
        QCOMPARE(progress.at(1).at(2).toLongLong(), 0);
        QCOMPARE(progress.at(1).at(3).toString(), QStringLiteral("sub"));
        // The order of the two files is left open, so they are looked up by name. Any path in the
        // reported text is cut off first.
        QHash<QString, qint64> fileBytes;
        for (int i = 2; i < 4; ++i)
            fileBytes.insert(QFileInfo(progress.at(i).at(3).toString()).fileName(),
                             progress.at(i).at(2).toLongLong());
        // With -1 as the fallback, a file that was never reported cannot pass for one reported
        // with 0 bytes.
        QCOMPARE(fileBytes.value(QStringLiteral("x.log"), -1), 9);
        QCOMPARE(fileBytes.value(QStringLiteral("empty.log"), -1), 0);
        QCOMPARE(progress.at(4).at(0).toUInt(), 1u);
        QCOMPARE(progress.at(4).at(1).toUInt(), 1u);
        QCOMPARE(progress.at(4).at(2).toLongLong(), 5);
        // This proves that the entry exists, since a missing one would give a marker text and not
        // an empty array.
        QCOMPARE(entryContent(archive, QStringLiteral("logs/sub/empty.log")), QByteArray());
        QCOMPARE(entryContent(archive, QStringLiteral("single.txt")), QByteArray("12345"));

        // Unpacking reports every entry with what it wrote.
        const QString out = root + QStringLiteral("/unpacked/deeper");
        QSignalSpy unzipStarts(&zipper, &CZipper::unzipStarted);
        QSignalSpy unzipFinishes(&zipper, &CZipper::unzipFinished);
        QSignalSpy unzipProgress(&zipper, &CZipper::unzipProgress);
        // Neither unpacked nor deeper exists yet, so unzip() has to create the whole target path.
        QVERIFY(zipper.unzip(CPath(archive), CPath(out)));
        QCOMPARE(unzipStarts.count(), 1);
        QCOMPARE(unzipFinishes.count(), 1);
        QCOMPARE(unzipProgress.count(), 5);
        QHash<QString, qint64> unpacked;
        for (int i = 0; i < 5; ++i) {
            // Here the total covers the whole archive, 5 entries, and does not restart for each
            // source as it does while zipping. The names are full entry names, such as
            // "logs/sub/".
            QCOMPARE(unzipProgress.at(i).at(0).toUInt(), 5u);
            QCOMPARE(unzipProgress.at(i).at(1).toUInt(), quint32(i + 1));
            unpacked.insert(unzipProgress.at(i).at(3).toString(),
                            unzipProgress.at(i).at(2).toLongLong());
        }
        QCOMPARE(unpacked, (QHash<QString, qint64> {{"logs/", 0}, {"logs/sub/", 0},
                                                    {"logs/x.log", 9}, {"logs/sub/empty.log", 0},
                                                    {"single.txt", 5}}));
        QCOMPARE(fsListTree(out), (QStringList {"logs/", "logs/sub/", "logs/sub/empty.log",
                                                "logs/x.log", "single.txt"}));
    }

    void largeFileRoundTrip()
    {
        // Over two chunks of 4 MiB.
        const QString root = m_Scratch.fresh();
        // That is 9437201 bytes: two full chunks of 4194304 and a rest of 1048593. Both the joins
        // between chunks and a partly filled last chunk are covered.
        const QByteArray data = zipPatternBytes(9 * 1024 * 1024 + 17);
        QVERIFY(fsWriteFile(root + QStringLiteral("/big.bin"), data));
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.zip(CPath(root + QStringLiteral("/big.bin")),
                           CPath(root + QStringLiteral("/big.zip")), false, QString(), CPath()));
        QVERIFY(zipper.unzip(CPath(root + QStringLiteral("/big.zip")),
                             CPath(root + QStringLiteral("/out"))));
        QVERIFY(fsReadFile(root + QStringLiteral("/out/big.bin")) == data);
    }

    void passwordProtectsEntries()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsWriteFile(root + QStringLiteral("/s.txt"), "classified"));
        const QString archive = root + QStringLiteral("/s.zip");
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.zip(CPath(root + QStringLiteral("/s.txt")), CPath(archive), false,
                           QStringLiteral("p\xe4ss"), CPath()));
        // The password was given to zip() as text with the character U+00E4 and is given here as
        // the single byte E4. Reading works only if zip() encodes it as Latin-1; UTF-8 would give
        // the two bytes C3 A4 and another key.
        QCOMPARE(entryContent(archive, QStringLiteral("s.txt"), "p\xe4ss"), QByteArray("classified"));
        // Only the plain text is ruled out, because a wrong password may show itself as a failed
        // open, a checksum error or garbage.
        QVERIFY(entryContent(archive, QStringLiteral("s.txt"), "wrong") != QByteArray("classified"));
    }

    void unzipReplacesExistingFile()
    {
        const QString root = m_Scratch.fresh();
        const QString archive = root + QStringLiteral("/in.zip");
        QVERIFY(makeArchive(archive, {{"dir/", QByteArray()}, {"dir/f.txt", "new content"}}));
        const QString out = root + QStringLiteral("/out");
        // The old text has 22 characters and the new one 11. Overwriting without truncating would
        // leave "new contentger content", which the last comparison would catch.
        QVERIFY(fsWriteFile(out + QStringLiteral("/dir/f.txt"), "old and longer content"));
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        QVERIFY(zipper.unzip(CPath(archive), CPath(out)));
        QVERIFY(errors.isEmpty());
        // The exact listing also shows that no temporary file stays beside the replaced one.
        QCOMPARE(fsListTree(out), (QStringList {"dir/", "dir/f.txt"}));
        QCOMPARE(fsReadFile(out + QStringLiteral("/dir/f.txt")), QByteArray("new content"));
    }

    void unzipBadArchive_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("not a zip") << "garbage";
    }

    void unzipBadArchive()
    {
        QFETCH(QString, situation);
        const QString root = m_Scratch.fresh();
        QString archive = root + QStringLiteral("/in.zip");
        if (situation == QLatin1String("folder"))
            archive = root;
        if (situation == QLatin1String("garbage"))
            QVERIFY(fsWriteFile(archive, "definitely not a zip archive"));
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        QVERIFY(!zipper.unzip(CPath(archive), CPath(root + QStringLiteral("/out"))));
        // Each kind of unusable archive must be reported once, not once per layer that notices it.
        QCOMPARE(errors.count(), 1);
    }

    void zipSlip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("linkInside");
        QTest::newRow("parent") << QStringLiteral("../x") << false;
        QTest::newRow("absolute") << QStringLiteral("%1/abs/x") << false;
        // Traced by levels: one down and two up ends at "../x", outside the target, although the
        // name starts harmlessly. The next row goes two down and three up to the same place.
        QTest::newRow("back out of a folder") << QStringLiteral("a/../../x") << false;
        QTest::newRow("deep parent") << QStringLiteral("a/b/../../../x") << false;
        // These names contain no ".." and look harmless as text. They leave the target only
        // because of a link that already lies in it, so checking the name alone does not catch
        // them.
        QTest::newRow("through a link inside") << QStringLiteral("link/x") << true;
        QTest::newRow("onto a link inside") << QStringLiteral("link") << true;
    }

    void zipSlip()
    {
        QFETCH(QString, name);
        QFETCH(bool, linkInside);
        const QString root = m_Scratch.fresh();
        const QString target = root + QStringLiteral("/target");
        const QString outside = root + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QDir().mkpath(outside));
        if (linkInside) {
            // For the name "link" the link points at the file victim, for "link/x" at the folder
            // outside. The file is written only afterwards, which works because a symbolic link
            // may be created before its target exists.
            QVERIFY(QFile::link(outside + (name == QLatin1String("link") ? "/victim" : ""),
                                target + QStringLiteral("/link")));
            QVERIFY(fsWriteFile(outside + QStringLiteral("/victim"), "untouched"));
        }
        // The data rows cannot know the scratch folder, so the absolute name carries a placeholder
        // that is filled in here.
        if (name.contains(QLatin1String("%1")))
            name = name.arg(root);
        const QString archive = root + QStringLiteral("/evil.zip");
        QVERIFY(makeArchive(archive, {{"first.txt", "harmless"}, {name, "payload"}}));
        // Makes sure that the name was stored unchanged. Had it been normalised while writing, the
        // rest of the test would prove nothing.
        QCOMPARE(entriesOf(archive).last(), name);

        // Taken after the archive and the links are in place, so that only changes made by unzip()
        // can show up.
        const QStringList before = fsListTree(root);
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        CLogCapture log;
        QVERIFY(!zipper.unzip(CPath(archive), CPath(target)));
        QCOMPARE(errors.count(), 1);
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        // The message must contain the offending entry name, so that the log tells which entry
        // caused the refusal.
        QVERIFY2(critical.first().text.contains(name), qPrintable(critical.first().text));
        // Nothing was written at all, inside or outside the target.
        QCOMPARE(fsListTree(root), before);
        // The listing holds only names, so a write through the link onto victim would not change
        // it. Its content has to be compared separately.
        if (linkInside)
            QCOMPARE(fsReadFile(outside + QStringLiteral("/victim")), QByteArray("untouched"));
    }

    void abortFromAnotherThread()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsWriteFile(root + QStringLiteral("/big.bin"), zipPatternBytes(20 * 1024 * 1024)));
        // The callback is handed to the constructor, before the object has an address to abort.
        // The pointer is captured by reference and filled in before zip() first runs the callback.
        CZipper *zipperPointer = nullptr;
        std::atomic<int> calls {0};
        // By the fifth look the first chunks of the file are in the archive:
        // another thread aborts, and the zip must notice at its next check.
        CZipper zipper([&] {
            if (++calls == 5) {
                // Joining at once means that the flag is set before the callback returns true, so
                // the very next check has to see it. It also means that abort() must not wait for
                // the running zip, or both would block each other.
                std::thread other([&] { zipperPointer->abort(); });
                other.join();
            }
            return true;
        });
        zipperPointer = &zipper;
        QSignalSpy errors(&zipper, &CZipper::error);
        QSignalSpy finishes(&zipper, &CZipper::zipFinished);
        CLogCapture log;
        QVERIFY(!zipper.zip(CPath(root + QStringLiteral("/big.bin")),
                            CPath(root + QStringLiteral("/big.zip")), false, QString(), CPath()));
        QVERIFY(errors.count() >= 1);
        QCOMPARE(errors.first().first().toUInt(), 0u);
        QVERIFY(finishes.isEmpty());
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
        // The flag is cleared once the abort has been acted on, so the object can be used again.
        QVERIFY(!zipper.isAborted());
        // Stopped at once, well before the five chunks were through.
        QVERIFY(calls.load() <= 6);
    }

    void continueCallbackStops_data()
    {
        QTest::addColumn<int>("allowedCalls");
        // The number says how often the callback agrees. The source has 8 entries: 2 folders,
        // x.log and 5 more files. The last row therefore needs a zip that asks more than 7 times,
        // or nothing would stop it.
        QTest::newRow("before anything") << 0;
        QTest::newRow("before the folders") << 1;
        QTest::newRow("between entries") << 4;
        QTest::newRow("late") << 7;
    }

    void continueCallbackStops()
    {
        QFETCH(int, allowedCalls);
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        for (int i = 0; i < 5; ++i)
            QVERIFY(fsWriteFile(logs + QStringLiteral("/f%1.log").arg(i), zipPatternBytes(1000)));
        int calls = 0;
        // With allowedCalls at 4, calls 1 to 4 see the counter at 0 to 3 and return true; the
        // fifth sees 4 and returns false, as do all later ones.
        CZipper zipper([&] { return calls++ < allowedCalls; });
        QSignalSpy errors(&zipper, &CZipper::error);
        CLogCapture log;
        QVERIFY(!zipper.zip(CPath(logs), CPath(root + QStringLiteral("/out.zip")), false, QString(),
                            CPath()));
        // More than one error is accepted here, while an aborted unzip must emit exactly one.
        QVERIFY(errors.count() >= 1);
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
    }

    void interruptionRequestStops()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        for (int i = 0; i < 5; ++i)
            QVERIFY(fsWriteFile(logs + QStringLiteral("/f%1.log").arg(i), "x"));
        bool result = true;
        int errorCount = 0;
        bool logged = false;
        int calls = 0;
        // CZipper is created and used inside the thread, because the interruption request belongs
        // to the thread that runs the zip. Requesting it on the main thread would not affect this
        // one.
        QThread *worker = QThread::create([&] {
            CZipper zipper([&] {
                // The callback still returns true, so only the request itself can end the zip.
                if (++calls == 3)
                    QThread::currentThread()->requestInterruption();
                return true;
            });
            // A connection to a lambda without a context object is called directly in the emitting
            // thread, here the worker, so it needs no event loop.
            QObject::connect(&zipper, &CZipper::error, [&] { ++errorCount; });
            CLogCapture log;
            result = zipper.zip(CPath(logs), CPath(root + QStringLiteral("/out.zip")), false,
                                QString(), CPath());
            logged = log.contains(QStringLiteral("aborting ..."));
        });
        worker->start();
        // Waiting for the end is what makes it valid to read the plain variables below and to
        // delete the thread object.
        QVERIFY(worker->wait(60000));
        delete worker;
        QVERIFY(!result);
        QVERIFY(errorCount >= 1);
        QVERIFY(logged);
        QVERIFY(calls >= 3);
    }

    void abortedUnzipFails()
    {
        const QString root = m_Scratch.fresh();
        QList<QPair<QString, QByteArray>> entries;
        for (int i = 0; i < 6; ++i)
            entries.append({QStringLiteral("f%1.txt").arg(i), "content"});
        const QString archive = root + QStringLiteral("/in.zip");
        QVERIFY(makeArchive(archive, entries));
        int calls = 0;
        // Agrees three times and refuses from the fourth call on, which is before all 6 entries
        // can be through.
        CZipper zipper([&] { return calls++ < 3; });
        QSignalSpy errors(&zipper, &CZipper::error);
        QSignalSpy progress(&zipper, &CZipper::unzipProgress);
        CLogCapture log;
        QVERIFY(!zipper.unzip(CPath(archive), CPath(root + QStringLiteral("/out"))));
        QCOMPARE(errors.count(), 1);
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
        QVERIFY(progress.count() < 6);

        // abort() before the start: nothing is unpacked and the flag is cleared.
        CZipper second(&zipperTestAlwaysGoOn);
        second.abort();
        QVERIFY(second.isAborted());
        // An abort set beforehand is not wiped when unzip() starts. It makes this one call fail
        // and is used up by it, so the same call succeeds further down.
        QVERIFY(!second.unzip(CPath(archive), CPath(root + QStringLiteral("/out2"))));
        QCOMPARE(fsListTree(root + QStringLiteral("/out2")), QStringList());
        QVERIFY(!second.isAborted());
        QVERIFY(second.unzip(CPath(archive), CPath(root + QStringLiteral("/out2"))));
        QCOMPARE(fsListTree(root + QStringLiteral("/out2")).size(), 6);
    }

    void abortFlag()
    {
        CZipper zipper(&zipperTestAlwaysGoOn);
        QSignalSpy errors(&zipper, &CZipper::error);
        QVERIFY(!zipper.isAborted());
        // The result reads the other way round from the name: true means that work may go on,
        // false that an abort was found.
        QVERIFY(zipper.checkAborted());
        zipper.setAborted(true);
        QVERIFY(zipper.isAborted());
        zipper.reset();
        QVERIFY(!zipper.isAborted());
        zipper.abort();
        // Created after abort(), so the logged message can only come from checkAborted().
        CLogCapture log;
        QVERIFY(!zipper.checkAborted());
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
        // One error for the whole test: setAborted(), reset() and the earlier check emitted none.
        QCOMPARE(errors.count(), 1);
        QVERIFY(!zipper.isAborted());
    }

    void zipJobs()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        const QString gone = root + QStringLiteral("/gone.log");
        QVERIFY(fsWriteFile(gone, "soon deleted"));
        const CPath archive(root + QStringLiteral("/jobs.zip"));
        const CPath goneArchive(root + QStringLiteral("/gone.zip"));
        CZipper zipper(&zipperTestAlwaysGoOn);

        CLogCapture log;
        QVERIFY(zipper.addZipJob(CPath(logs), archive));
        // The same source with the same target is refused as a duplicate, and the list stays as it
        // was.
        QVERIFY(!zipper.addZipJob(CPath(logs), archive));
        QVERIFY(log.contains(QStringLiteral("job already exists:")));
        QVERIFY(zipper.addZipJob(CPath(gone), goneArchive));
        // Removing needs the matching pair. Here both paths belong to jobs, but to different ones;
        // on the next line the source is unknown.
        QVERIFY(!zipper.removeZipJob(CPath(gone), archive));
        QVERIFY(!zipper.removeZipJob(CPath(root), archive));
        // The job is already in the list when its source disappears, so the run itself has to cope
        // with the missing file.
        QVERIFY(QFile::remove(gone));

        QSignalSpy started(&zipper, &CZipper::jobsStarted);
        QSignalSpy finished(&zipper, &CZipper::jobsFinished);
        zipper.processZipJobs();
        QCOMPARE(started.count(), 1);
        // A dropped job does not keep the run from finishing, and no archive is made for it.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(entriesOf(archive.absolutePathAndName()).size(), 3);
        QVERIFY(!QFile::exists(goneArchive.absolutePathAndName()));
        // The dropped job is gone from the list; the other one stays.
        QVERIFY(!zipper.removeZipJob(CPath(gone), goneArchive));

        // A second run adds the source again to the archive that now exists.
        QVERIFY(fsWriteFile(logs + QStringLiteral("/y.log"), "second"));
        zipper.processZipJobs();
        QCOMPARE(finished.count(), 2);
        QStringList names = entriesOf(archive.absolutePathAndName());
        // The first run left 3 entries. The second appends 4, the old 3 and y.log, without
        // replacing any, so logs/x.log is there twice.
        QCOMPARE(names.size(), 7);
        QCOMPARE(names.count(QStringLiteral("logs/x.log")), 2);
        QVERIFY(names.contains(QStringLiteral("logs/y.log")));

        // A new target for the same source replaces the old one.
        const CPath other(root + QStringLiteral("/other.zip"));
        QVERIFY(zipper.addZipJob(CPath(logs), other));
        QVERIFY(!zipper.removeZipJob(CPath(logs), archive));
        QVERIFY(zipper.removeZipJob(CPath(logs), other));

        log.clear();
        zipper.processZipJobs();
        QVERIFY(log.contains(QStringLiteral("nothing to do ..")));
        // An empty list still emits both signals, so listeners can count on the pair even when
        // there is nothing to do.
        QCOMPARE(started.count(), 3);
        QCOMPARE(finished.count(), 3);
    }

    void abortedJobRun()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = makeLogs(root);
        CZipper zipper(&zipperTestAlwaysGoOn);
        QVERIFY(zipper.addZipJob(CPath(logs), CPath(root + QStringLiteral("/jobs.zip"))));
        QSignalSpy finished(&zipper, &CZipper::jobsFinished);
        zipper.abort();
        CLogCapture log;
        zipper.processZipJobs();
        // An aborted run never reports that it finished. The job stays in the list all the same,
        // otherwise the second run below would find nothing to pack.
        QVERIFY(finished.isEmpty());
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
        QVERIFY(!QFile::exists(root + QStringLiteral("/jobs.zip")));
        // The abort was acted on: the next run does the work.
        zipper.processZipJobs();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(entriesOf(root + QStringLiteral("/jobs.zip")).size(), 3);
    }

    void writeFileIntoForeignArchive()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsWriteFile(root + QStringLiteral("/a.txt"), "alpha"));
        QuaZip zip(root + QStringLiteral("/own.zip"));
        QVERIFY(zip.open(QuaZip::mdCreate));
        CFile source(CPath(root + QStringLiteral("/a.txt")));
        QuaZipFile entry(&zip);
        // writeFile() is static and works on an archive that the caller opened. The entry name
        // comes from the caller's info and need not match the name of the source file.
        QVERIFY(CZipper::writeFile(&zipperTestAlwaysGoOn, source, entry,
                                   QuaZipNewInfo(QStringLiteral("inner/a.txt")), QString()));
        // Used for both failing calls. The first is stopped by its callback, the second by a
        // source that does not exist; neither may leave an entry in the archive.
        QuaZipFile refused(&zip);
        CFile again(CPath(root + QStringLiteral("/a.txt")));
        QVERIFY(!CZipper::writeFile([] { return false; }, again, refused,
                                    QuaZipNewInfo(QStringLiteral("b.txt")), QString()));
        CFile missing(CPath(root + QStringLiteral("/missing.txt")));
        CLogCapture log;
        QVERIFY(!CZipper::writeFile(&zipperTestAlwaysGoOn, missing, refused,
                                    QuaZipNewInfo(QStringLiteral("c.txt")), QString()));
        QVERIFY(log.contains(QStringLiteral("failed to open file:")));
        // The archive must be closed before it is opened again for reading, since its directory is
        // written at that point.
        zip.close();
        // Neither b.txt nor c.txt is listed, so the refused calls did not leave even an empty
        // entry, and the archive stayed usable after them.
        QCOMPARE(entriesOf(root + QStringLiteral("/own.zip")), QStringList {"inner/a.txt"});
        QCOMPARE(entryContent(root + QStringLiteral("/own.zip"), QStringLiteral("inner/a.txt")),
                 QByteArray("alpha"));
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included below it. Without that the meta-object, through which Qt Test finds the
// slots, would be undefined.
KM_TEST_MAIN(TestZipper)
#include "tst_zipper.moc"
