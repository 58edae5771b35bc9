/*
 * Runs CDir, CDirIterator, CProgressEnabledDir and kmOpenDirStream() against real folders. A
 * typical test takes a root from m_Scratch, plants files, folders, links or pipes there, calls an
 * operation and compares the resulting tree, return value and captured log with what is expected.
 * Qt Test runs the private slots, and a slot ending in _data fills the rows that its namesake
 * fetches. Expected byte counts rest on fsMakeTree() writing a file's relative path as its
 * content.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include "fs/Dir.h"
#include "fs/DirStream.h"
#include "fs/FileInfo.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Records every announced path. Optionally plants a folder in place of one
// file just before it is handled, so that its removal fails (also for root),
// or pulls the abort switch from another thread at the n-th announcement.
class CRecordingDir : public CDir
{
public:
    explicit CRecordingDir(const CPath &path = CPath())
        : CDir(path)
    {
    }

    // The operations call this before they touch a path, which is the moment the tests use to swap
    // an entry or to abort. The method is const, so the list it fills has to be mutable.
    void processing(const QString &path) const override
    {
        m_Announced.append(path);
        if (path == m_Unremovable) {
            // A folder with a child defeats both an unlink and a plain rmdir. The file has to go
            // first, as mkpath() cannot use a name that a file holds.
            QFile::remove(path);
            QDir().mkpath(path + QStringLiteral("/blocker"));
        }
        if (m_AbortAt > 0 && m_Announced.size() == m_AbortAt) {
            // The join completes the abort before processing() returns, so the walk stops at a
            // repeatable place. The cast is needed because this method is const.
            std::thread other([this] { const_cast<CRecordingDir *>(this)->abort(); });
            other.join();
        }
    }

    mutable QStringList m_Announced;
    QString m_Unremovable;
    // One-based number of the announcement that aborts; zero leaves the walk alone.
    int m_AbortAt = 0;
};
} // namespace

class TestDir : public QObject
{
    Q_OBJECT

private:
    CFsScratch m_Scratch;

private slots:
    void initTestCase() { QVERIFY(m_Scratch.isValid()); }

    // Follows two values that can differ: the path from getFileName() and the folder from
    // absolutePath(). A failed cd() leaves the reported path where it was.
    void positionFollowsPath()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"a/b/"}));
        CDir dir {CPath(root + "/a")};
        QCOMPARE(dir.getFileName(), CPath(root + "/a"));
        QVERIFY(dir.cd(CPath(QStringLiteral("b"))));
        QCOMPARE(dir.getFileName(), CPath(root + "/a/b"));
        QVERIFY(!dir.cd(CPath(QStringLiteral("none"))));
        QCOMPARE(dir.getFileName(), CPath(root + "/a/b"));
        QVERIFY(dir.cdUp());
        QCOMPARE(dir.getFileName(), CPath(root + "/a"));

        dir.abort();
        CDir other {CPath(root)};
        dir = other;
        QCOMPARE(dir.getFileName(), CPath(root));
        // Assignment keeps the target's abort counter; setPath resets it.
        QVERIFY(dir.isAborted());
        dir.setFileName(CPath(root + "/a"));
        QVERIFY(!dir.isAborted());
        QCOMPARE(dir.absolutePath(), root + "/a");
        // init() replaces the stored name alone: getFileName() says /elsewhere while
        // absolutePath() still gives the folder set before.
        dir.init(CPath(QStringLiteral("/elsewhere")));
        QCOMPARE(dir.getFileName(), CPath(QStringLiteral("/elsewhere")));
        QCOMPARE(dir.absolutePath(), root + "/a");
    }

    void mkemptyKeepsFolder()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, kFsSampleTree));
        // The extra parentheses are needed: CDir dir(QString()) would declare a function returning
        // a CDir, not an object.
        CDir dir((QString()));
        QVERIFY(dir.mkempty(CPath(root)));
        QVERIFY(QFileInfo(root).isDir());
        QVERIFY(fsListTree(root).isEmpty());
    }

    // A missing folder counts as a success, while a plain file is refused with its content left as
    // it was.
    void mkemptyOnMissingAndOnFile()
    {
        const QString root = m_Scratch.fresh();
        CDir dir((QString()));
        QVERIFY(dir.mkempty(CPath(root + "/missing")));
        QVERIFY(fsWriteFile(root + "/plain.txt", "keep"));
        QVERIFY(!dir.mkempty(CPath(root + "/plain.txt")));
        QCOMPARE(fsReadFile(root + "/plain.txt"), QByteArray("keep"));
    }

    void rmdirMissingIsAnnounced()
    {
        const QString root = m_Scratch.fresh();
        CRecordingDir dir;
        QVERIFY(dir.rmdir(CPath(root + "/nothing"), true, false));
        QCOMPARE(dir.m_Announced, QStringList({root + "/nothing"}));
    }

    void rmdirRecursive()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/tree", kFsSampleTree));
        CRecordingDir dir;
        // Without the recursive flag a filled folder is refused. This attempt may announce paths
        // too, hence the clear() before the counted run.
        QVERIFY(!dir.rmdir(CPath(root + "/tree"), false, false));
        dir.m_Announced.clear();
        QVERIFY(dir.rmdir(CPath(root + "/tree"), true, false));
        QVERIFY(!QFileInfo::exists(root + "/tree"));
        // Files before folders, each group by name; every entry announced.
        QCOMPARE(dir.m_Announced.first(), root + "/tree/.hidden");
        QCOMPARE(dir.m_Announced.last(), root + "/tree");
        // Nine entries of the sample tree plus the folder itself, which comes last because it must
        // be empty by then.
        QCOMPARE(dir.m_Announced.size(), 10);
    }

    // The obstacle sits at b.txt, second in the walk after a.txt. Stopping there leaves c.txt and
    // sub in place; ignoring the error goes on to remove them. Folders are listed with a trailing
    // slash, so "b.txt/" shows that the file was replaced.
    void rmdirWithUnremovableEntry_data()
    {
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("stop at first failure")
            << false << QStringList({"b.txt/", "b.txt/blocker/", "c.txt", "sub/", "sub/d.txt"});
        QTest::newRow("ignore errors") << true << QStringList({"b.txt/", "b.txt/blocker/"});
    }

    // rmdir() reports failure in both rows: ignoring errors lets the walk finish, but the folder
    // still exists afterwards.
    void rmdirWithUnremovableEntry()
    {
        QFETCH(bool, ignoreErrors);
        QFETCH(QStringList, left);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/tree", {"a.txt", "b.txt", "c.txt", "sub/d.txt"}));
        CRecordingDir dir;
        dir.m_Unremovable = root + "/tree/b.txt";
        CLogCapture capture;
        QVERIFY(!dir.rmdir(CPath(root + "/tree"), true, ignoreErrors));
        QCOMPARE(fsListTree(root + "/tree"), left);
        // The file removal and, going on past it, the folder's own removal.
        QCOMPARE(capture.withTag("[Critical]").size(), ignoreErrors ? 2 : 1);
    }

    // An aborted object refuses further operations quietly: they return false and log nothing,
    // even when errors are to be ignored.
    void abortStopsAndSetPathResets()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsWriteFile(root + "/f.txt"));
        CDir dir {CPath(root)};
        dir.abort();
        QVERIFY(dir.isAborted());
        CLogCapture capture;
        QVERIFY(!dir.remove(CPath(root + "/f.txt")));
        QVERIFY(!dir.rmdir(CPath(root), true, true));
        QVERIFY(!dir.mkempty(CPath(root)));
        QVERIFY(!dir.copy(CPath(root), CPath(root + "-copy"), false, false));
        QVERIFY(QFileInfo::exists(root + "/f.txt"));
        QVERIFY(capture.entries().isEmpty());

        // A copy-constructed object starts without the abort, in contrast to assignment, where the
        // target keeps its own state.
        CDir copied(dir);
        QVERIFY(!copied.isAborted());
        dir.setPath(CPath(root));
        QVERIFY(!dir.isAborted());
        QVERIFY(dir.remove(CPath(root + "/f.txt")));
    }

    // The abort comes while the 50th file is being announced, and that file is still removed
    // before the walk stops: 200 - 50 leaves 150. An abort is not an error, so no critical entry
    // is logged.
    void abortFromAnotherThread()
    {
        const QString root = m_Scratch.fresh();
        QStringList names;
        for (int i = 0; i < 200; ++i)
            names.append(QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(fsMakeTree(root, names));
        CRecordingDir dir;
        dir.m_AbortAt = 50;
        CLogCapture capture;
        QVERIFY(!dir.mkempty(CPath(root)));
        QCOMPARE(dir.m_Announced.size(), 50);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 150);
        QVERIFY(capture.withTag("[Critical]").isEmpty());
    }

    // Without a path, exists() asks about the object's own folder. The case-sensitive form wants
    // the exact spelling, so "file.txt" must not match "File.txt".
    void existsPaths()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"File.txt", "Folder/"}));
        const CDir dir {CPath(root)};
        QVERIFY(dir.exists());
        QVERIFY(dir.exists(CPath(root + "/File.txt")));
        QVERIFY(dir.exists(CPath(root + "/Folder")));
        QVERIFY(!dir.exists(CPath(root + "/none")));
        QVERIFY(dir.exists(Qt::CaseSensitive));
        QVERIFY(dir.exists(CPath(root + "/File.txt"), Qt::CaseSensitive));
        QVERIFY(!dir.exists(CPath(root + "/file.txt"), Qt::CaseSensitive));
        QVERIFY(CDir(CPath(root + "/Folder")).exists(Qt::CaseInsensitive));
        QVERIFY(!CDir(CPath(root + "/FOLDER")).exists(Qt::CaseSensitive));
    }

    // Two names go in, "a.txt" and "A.TXT". Ignoring case, both hit the one file and it is listed
    // twice, as duplicates are kept. With QDir::CaseSensitive, "A.TXT" finds nothing and one hit
    // remains.
    void exactNameListing_data()
    {
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("ignoring case") << false << QStringList({"a.txt", "a.txt"});
        QTest::newRow("case-sensitive") << true << QStringList({"a.txt"});
    }

    void exactNameListing()
    {
        QFETCH(bool, caseSensitive);
        QFETCH(QStringList, expected);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"a.txt", "a.txt.bak", "b.txt"}));
        const CDir dir {CPath(root)};
        QDir::Filters filters = QDir::Files;
        if (caseSensitive)
            filters |= QDir::CaseSensitive;
        const QStringList names = {"a.txt", "A.TXT"};
        QCOMPARE(dir.entryList(names, true, filters, QDir::Name), expected);
        QStringList infoNames;
        for (const CFileInfo &info : dir.entryInfoList(names, true, filters, QDir::Name))
            infoNames.append(info.fileName());
        QCOMPARE(infoNames, expected);
        // Without exact matching the names are wildcards.
        QCOMPARE(dir.entryList({"a.*"}, false, QDir::Files, QDir::Name),
            QStringList({"a.txt", "a.txt.bak"}));
    }

    // The target already holds b.txt. The rows differ in what that does to the copy: it stops it,
    // is ignored as an error, or disappears with the whole old target.
    void copyTree_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("target");
        const QStringList all = {".hidden", "a.txt", "b.txt", "c.txt", "empty/", "sub/",
            "sub/d.txt", "sub/deeper/", "sub/deeper/e.txt"};
        // ".hidden" and "a.txt" are copied, then "b.txt" exists already.
        QTest::newRow("existing file stops the copy")
            << false << false << false
            << QStringList({".hidden", "a.txt", "b.txt", "only-in-target.txt"});
        QStringList withExtra = all + QStringList({"only-in-target.txt"});
        withExtra.sort();
        QTest::newRow("ignore errors goes on") << false << true << true << withExtra;
        QTest::newRow("overwrite replaces the target") << true << false << true << all;
    }

    void copyTree()
    {
        QFETCH(bool, overwrite);
        QFETCH(bool, ignoreErrors);
        QFETCH(bool, result);
        QFETCH(QStringList, target);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        QVERIFY(fsMakeTree(root + "/dst", {"b.txt", "only-in-target.txt"}));
        const CDir dir {CPath(root + "/src")};
        QCOMPARE(dir.copy(CPath(root + "/dst"), overwrite, ignoreErrors), result);
        QCOMPARE(fsListTree(root + "/dst"), target);
        // fsMakeTree() writes a file's own relative path into it, so a copied a.txt reads "a.txt".
        QCOMPARE(fsReadFile(root + "/dst/a.txt"), QByteArray("a.txt"));
        QCOMPARE(fsListTree(root + "/src").size(), 9);
    }

    // Onto itself, overwriting would remove the source; into itself, the walk
    // would copy its own output. Both are refused and the source stays whole.
    void copyOntoOrIntoItselfRefused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("onto itself, overwrite") << "src" << true;
        QTest::newRow("onto itself") << "src" << false;
        QTest::newRow("into itself") << "src/inner/copy" << false;
        // The sample tree has no x, yet the path leads back to src once the dot-dot is resolved;
        // comparing the raw strings would miss it.
        QTest::newRow("through dot-dot") << "src/x/../" << true;
    }

    void copyOntoOrIntoItselfRefused()
    {
        QFETCH(QString, target);
        QFETCH(bool, overwrite);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        const QStringList before = fsListTree(root + "/src");
        CLogCapture capture;
        const CDir dir {CPath(root + "/src")};
        QVERIFY(!dir.copy(CPath(root + "/" + target), overwrite, true));
        QCOMPARE(fsListTree(root + "/src"), before);
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
    }

    // The last argument decides about a missing parent of the target: when errors count, the copy
    // fails with one critical entry; when they are ignored, the parent is created.
    void copyNeedsTargetParent()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", {"a.txt"}));
        CLogCapture capture;
        const CDir dir((QString()));
        QVERIFY(!dir.copy(CPath(root + "/src"), CPath(root + "/no/parent"), false, false));
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
        QVERIFY(dir.copy(CPath(root + "/src"), CPath(root + "/made/parent"), false, true));
        QCOMPARE(fsListTree(root + "/made/parent"), QStringList({"a.txt"}));
    }

    // The second argument makes the search recursive. A file two levels down is invisible to the
    // flat search, which sees just the folder "only".
    void containsEntries()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"only/", "only/inner/"}));
        const CDir dir {CPath(root)};
        QVERIFY(!dir.contains(QDir::Files, false));
        QVERIFY(!dir.contains(QDir::Files, true));
        QVERIFY(dir.contains(QDir::Dirs, false));
        QVERIFY(fsWriteFile(root + "/only/inner/f.txt"));
        QVERIFY(!dir.contains(QDir::Files, false));
        QVERIFY(dir.contains(QDir::Files, true));
    }

    // mkdir() creates a single level, so an existing folder and a missing parent both fail, with
    // one critical entry apiece.
    void createAndRemovePaths()
    {
        const QString root = m_Scratch.fresh();
        CDir dir {CPath(root)};
        QVERIFY(dir.mkdir(CPath(root + "/one")));
        CLogCapture capture;
        QVERIFY(!dir.mkdir(CPath(root + "/one")));
        QCOMPARE(dir.getLastErrorCode(), EEXIST);
        QVERIFY(!dir.mkdir(CPath(root + "/x/y")));
        QCOMPARE(capture.withTag("[Critical]").size(), 2);
        QVERIFY(dir.mkpath(CPath(root + "/x/y/z")));
        // Without further flags, rmpath() removes z and then the parents left empty, y and x. The
        // folder "one" made above keeps the root filled, so the climb has to end there.
        QVERIFY(dir.rmpath(CPath(root + "/x/y/z")));
        QVERIFY(!QFileInfo::exists(root + "/x"));

        QVERIFY(fsMakeTree(root, {"r/s/t.txt"}));
        QVERIFY(dir.rmpath(CPath(root + "/r"), true, false));
        QVERIFY(!QFileInfo::exists(root + "/r"));
        QVERIFY(dir.rmpath(CPath(root + "/never-there"), true, false));
        // For the file system root, rmpath() reports success without carrying out the removal, as
        // the scratch root still being there shows.
        QVERIFY(dir.rmpath(CPath(QStringLiteral("/")), true, false));
        QVERIFY(QFileInfo::exists(root));
    }

    // The pattern matches two files and the filled folder logs.log. The flat call fails on that
    // folder; the recursive one takes it along with whatever the first call left.
    void removeByFilter()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"a.log", "b.log", "keep.txt", "logs.log/inner.txt", "plain/"}));
        CDir dir {CPath(root)};
        QVERIFY(!dir.remove({"*.log"}, QDir::Files | QDir::Dirs, false, false));
        QVERIFY(dir.remove({"*.log"}, QDir::Files | QDir::Dirs, true, false));
        QCOMPARE(fsListTree(root), QStringList({"keep.txt", "plain/"}));
        QVERIFY(dir.remove(QDir::Dirs, false, false));
        QCOMPARE(fsListTree(root), QStringList({"keep.txt"}));
    }

    // Relative names are resolved against the object's folder. Just the old name is announced, as
    // an absolute path.
    void renameEntry()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsWriteFile(root + "/old.txt", "content"));
        CRecordingDir dir {CPath(root)};
        QVERIFY(dir.rename(
            CPath(QStringLiteral("old.txt")), CPath(QStringLiteral("new.txt")), false, false));
        QCOMPARE(fsReadFile(root + "/new.txt"), QByteArray("content"));
        QCOMPARE(dir.m_Announced, QStringList({root + "/old.txt"}));
    }

    void linkToOutsideFolderSurvives_data()
    {
        QTest::addColumn<int>("operation");
        QTest::newRow("rmdir recursive") << 0;
        QTest::newRow("rmdir recursive ignoring errors") << 1;
        QTest::newRow("mkempty") << 2;
        QTest::newRow("rmpath recursive") << 3;
        QTest::newRow("remove by filter") << 4;
    }

    void linkToOutsideFolderSurvives()
    {
        QFETCH(int, operation);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/outside", {"precious.txt", "deep/also.txt"}));
        QVERIFY(fsMakeTree(root + "/tree", {"own.txt", "sub/"}));
        QVERIFY(QFile::link(root + "/outside", root + "/tree/sub/to-outside"));
        QVERIFY(QFile::link(root + "/outside/precious.txt", root + "/tree/to-file"));
        // A cycle must not trap the walk either.
        QVERIFY(QFile::link(root + "/tree", root + "/tree/sub/cycle"));
        // A check that follows links would call this one missing and leave it behind, and the
        // folder could then not be removed.
        QVERIFY(QFile::link(root + "/nowhere", root + "/tree/broken"));

        CDir dir {CPath(root + "/tree")};
        bool ok = false;
        switch (operation) {
        case 0:
            ok = dir.rmdir(CPath(root + "/tree"), true, false);
            break;
        case 1:
            ok = dir.rmdir(CPath(root + "/tree"), true, true);
            break;
        case 2:
            ok = dir.mkempty(CPath(root + "/tree"));
            break;
        case 3:
            ok = dir.rmpath(CPath(root + "/tree"), true, false);
            break;
        case 4:
            ok = dir.remove(QDir::AllEntries | QDir::Hidden | QDir::System, true, false);
            break;
        }
        QVERIFY(ok);
        QCOMPARE(
            fsListTree(root + "/outside"), QStringList({"deep/", "deep/also.txt", "precious.txt"}));
        // mkempty() and remove() clear the folder they are given and keep it; rmdir() and rmpath()
        // take the folder too.
        if (operation == 2 || operation == 4)
            QVERIFY(fsListTree(root + "/tree").isEmpty());
        else
            QVERIFY(!QFileInfo::exists(root + "/tree"));
    }

    void rmdirOfLinkRemovesOnlyLink()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/outside", {"precious.txt"}));
        QVERIFY(QFile::link(root + "/outside", root + "/link"));
        CDir dir((QString()));
        QVERIFY(dir.rmdir(CPath(root + "/link"), true, false));
        // Asks about the link itself, since QFileInfo::exists() follows links and would also say
        // no if the target had gone and the link had stayed.
        QVERIFY(!QFileInfo(root + "/link").isSymLink());
        QCOMPARE(fsListTree(root + "/outside"), QStringList({"precious.txt"}));
    }

    // Links are copied by their text and not followed. The relative link still reads ../a.txt and
    // so leads to dst/a.txt in the copy, while "cycle" goes on pointing at the source and is
    // copied as one entry.
    void copyKeepsLinksAsLinks()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/outside", {"big.txt"}));
        QVERIFY(fsMakeTree(root + "/src", {"a.txt", "sub/"}));
        QVERIFY(QFile::link(root + "/outside", root + "/src/sub/to-outside"));
        QCOMPARE(
            ::symlink("../a.txt", QFile::encodeName(root + "/src/sub/relative").constData()), 0);
        QVERIFY(QFile::link(root + "/src", root + "/src/cycle"));
        // Opening a pipe for reading normally blocks until a writer comes. The pipe is left out of
        // the copy, which still counts as successful.
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/src/pipe").constData(), 0600), 0);

        const CDir dir((QString()));
        QVERIFY(dir.copy(CPath(root + "/src"), CPath(root + "/dst"), false, false));
        QCOMPARE(fsListTree(root + "/dst"),
            QStringList({"a.txt", "cycle -> " + root + "/src", "sub/", "sub/relative -> ../a.txt",
                "sub/to-outside -> " + root + "/outside"}));
    }

    // Unlike copying, removing must deal with the pipe: if it were passed over, the folder would
    // not be empty and could not go.
    void fifoInTreeIsRemoved()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/tree", {"a.txt"}));
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/tree/pipe").constData(), 0600), 0);
        CDir dir((QString()));
        QVERIFY(dir.rmdir(CPath(root + "/tree"), true, false));
        QVERIFY(!QFileInfo::exists(root + "/tree"));
    }

    // The files hold 100 and 20 bytes, which gives 120; the link adds nothing. The folders are sub
    // and sub/inner, the files x.bin, sub/y.bin and link-to-sub.
    void iterateCollects()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"x.bin", "sub/y.bin", "sub/inner/"}));
        QVERIFY(fsWriteFile(root + "/x.bin", QByteArray(100, 'x')));
        QVERIFY(fsWriteFile(root + "/sub/y.bin", QByteArray(20, 'y')));
        QVERIFY(QFile::link(root + "/sub", root + "/link-to-sub"));
        CDirIterator walk(
            CPath(root), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QList<CFileInfo> folders;
        QList<CFileInfo> files;
        qint64 total = -1;
        QVERIFY(walk.iterate(folders, files, total));
        QCOMPARE(total, qint64(120));
        QCOMPARE(folders.size(), 2);
        // The link is an entry of its own and is not descended into.
        QCOMPARE(files.size(), 3);

        CDirIterator sizing(
            CPath(root), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY(sizing.getSize(total));
        QCOMPARE(total, qint64(120));
    }

    void progressReachesMaximum_data()
    {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<int>("max");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("no patterns") << QStringList() << 7 << qint64(5 + 5 + 9 + 16);
        QTest::newRow("text files") << QStringList({"*.txt"}) << 4 << qint64(5 + 5 + 9 + 16);
        // A pattern matches anywhere in the absolute path.
        QTest::newRow("below a folder") << QStringList({"*/sub"}) << 4 << qint64(9 + 16);
        QTest::newRow("nothing") << QStringList({"*.none"}) << 0 << qint64(0);
    }

    void progressReachesMaximum()
    {
        QFETCH(QStringList, patterns);
        QFETCH(int, max);
        QFETCH(qint64, bytes);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"a.txt", "b.txt", "sub/d.txt", "sub/deeper/e.txt", "empty/"}));
        CProgressEnabledDir dir {CPath(root)};
        QCOMPARE(dir.initProgress(
                     patterns, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, true),
            bytes);
        QSignalSpy spy(&dir, &CProgressEnabledDir::progress);
        QVERIFY(dir.mkempty(CPath(root)));
        // mkempty() also announces entries that no pattern matched, so signals can outnumber max.
        // The count must not run backwards and has to end on its maximum.
        QVERIFY(spy.size() >= max);
        int previous = 0;
        for (const QList<QVariant> &signal : qAsConst(spy)) {
            QVERIFY(signal.at(0).toInt() >= previous);
            previous = signal.at(0).toInt();
            QCOMPARE(signal.at(1).toInt(), max);
        }
        QCOMPARE(spy.last().at(0).toInt(), max);
    }

    // The entries a.txt, sub and sub/b.txt give three signals, and the bytes are 5 + 9 = 14.
    void progressWhileCopying()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", {"a.txt", "sub/b.txt"}));
        CProgressEnabledDir dir {CPath(root + "/src")};
        QCOMPARE(dir.initProgress({}, QDir::AllEntries | QDir::NoDotAndDotDot, true), qint64(14));
        QSignalSpy spy(&dir, &CProgressEnabledDir::progress);
        QVERIFY(dir.copy(CPath(root + "/dst"), false, false));
        QCOMPARE(spy.size(), 3);
        QCOMPARE(spy.last().at(0).toInt(), 3);
        QCOMPARE(spy.last().at(1).toInt(), 3);
    }

    // A walk that finds its thread interrupted gives up: initProgress() returns -1 and leaves the
    // maximum at 0, iterate() and getSize() return false, and getSize() sets the total to 0.
    void interruptedWalks()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"a.txt", "sub/b.txt"}));
        qint64 progressResult = 0;
        int maxAfter = -1;
        bool iterateResult = true;
        bool getSizeResult = true;
        qint64 total = -1;
        QThread *thread = QThread::create([&] {
            // Requested from inside, as QThread ignores the request for a thread that is not
            // running yet.
            QThread::currentThread()->requestInterruption();
            CProgressEnabledDir dir {CPath(root)};
            progressResult = dir.initProgress({}, QDir::AllEntries | QDir::NoDotAndDotDot, true);
            QSignalSpy spy(&dir, &CProgressEnabledDir::progress);
            dir.processing(root + "/a.txt");
            maxAfter = spy.isEmpty() ? -1 : spy.first().at(1).toInt();
            CDirIterator walk(
                CPath(root), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            QList<CFileInfo> folders;
            QList<CFileInfo> files;
            iterateResult = walk.iterate(folders, files);
            CDirIterator sizing(
                CPath(root), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            getSizeResult = sizing.getSize(total);
        });
        thread->start();
        QVERIFY(thread->wait(60000));
        delete thread;
        // Compared here and not in the thread, because a failing test macro returns from the
        // function it stands in, which there would be just the lambda.
        QCOMPARE(progressResult, qint64(-1));
        QCOMPARE(maxAfter, 0);
        QVERIFY(!iterateResult);
        QVERIFY(!getSizeResult);
        QCOMPARE(total, qint64(0));
    }

    // kind doubles as the name of the entry to open, and an error of 0 stands for success. For
    // "missing" nothing is created; the pipe is made in the test itself.
    void dirStreamOpens_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("folder") << "folder" << 0;
        QTest::newRow("regular file") << "file" << ENOTDIR;
        QTest::newRow("FIFO: refused, not blocked") << "fifo" << ENOTDIR;
        QTest::newRow("missing") << "missing" << ENOENT;
    }

    void dirStreamOpens()
    {
        QFETCH(QString, kind);
        QFETCH(int, error);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root, {"folder/inside.txt", "file"}));
        const QByteArray path = QFile::encodeName(root + QLatin1Char('/') + kind);
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        errno = 0;
        // On a pipe, a plain blocking open for reading would wait for a writer and hang the test.
        DIR *dir = kmOpenDirStream(path.constData());
        if (error != 0) {
            QVERIFY(!dir);
            QCOMPARE(errno, error);
            return;
        }
        QVERIFY(dir);
        // Like opendir(): not handed on to a child program.
        QVERIFY(::fcntl(::dirfd(dir), F_GETFD) & FD_CLOEXEC);
        QStringList names;
        while (const dirent *entry = ::readdir(dir))
            names << QString::fromUtf8(entry->d_name);
        QCOMPARE(::closedir(dir), 0);
        // readdir() returns entries in no fixed order.
        names.sort();
        QCOMPARE(names, QStringList({".", "..", "inside.txt"}));
    }
};

KM_TEST_MAIN(TestDir)
#include "tst_dir.moc"
