/*
 * Checks which paths a file-system filter holds back, through CFSFilter and the file loader
 * CFSFilterFile. Most tests build a filter on the stack, which starts out with the built-in
 * expressions, change its list with addFilter(), loadFromFile() or clear(), and then ask
 * isFiltered() or compare filters(). Logging is part of what is checked: a CLogCapture set up
 * before the call shows which bad inputs are warned about, which also assert and which pass
 * silently. One test keeps asking from a second thread while the list grows.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>
#include <QtTest>

#include "fs/FSFilter.h"
#include "fs/FSFilterFile.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Size of the list in a freshly constructed CFSFilter. The tests express their expected sizes
// relative to it, so adding or removing a built-in expression means changing this number too.
constexpr int kBuiltInCount = 16;

// Returns the full path, or an empty string if the file can't be opened or is written short. The
// QFile is closed on return, so the content is on disk before a caller loads it.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}
} // namespace

class TestFsFilter : public QObject
{
    Q_OBJECT

private slots:
    void builtInPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("filtered");
        QTest::newRow("trash inside") << "/home/u/Space/.Trash/x" << true;
        QTest::newRow("trash at root") << "/.Trash" << true;
        QTest::newRow("trash prefix only") << "/home/u/Space/.Trashcan" << false;
        QTest::newRow("own folder") << "/s/.kavrimond/state" << true;
        QTest::newRow("tilde folder") << "/s/~/x" << true;
        // Pairs with the row above: a folder named exactly "~" is filtered, a tilde inside a
        // longer name is not.
        QTest::newRow("tilde in name") << "/s/a~b/x" << false;
        QTest::newRow("dropbox cache") << "/s/.dropbox.cache" << true;
        QTest::newRow("spotlight") << "/Vol/.Spotlight-V100/Store" << true;
        QTest::newRow("docx safe-save") << "/s/Report.docx.sb-1a2B-x/f" << true;
        QTest::newRow("thumbs case") << "/a/Thumbs.DB" << true;
        QTest::newRow("thumbs suffix") << "/a/thumbs.db.txt" << false;
        QTest::newRow("desktop.ini") << "/a/b/Desktop.ini" << true;
        QTest::newRow("DS_Store") << "/a/.DS_Store" << true;
        QTest::newRow("Icon CR") << "/a/Icon\r" << true;
        QTest::newRow("Icon plain") << "/a/Icon" << false;
        QTest::newRow("root .tmp$") << "/.tmp$/x" << true;
        // The same name as in the row above, but one folder down: this one counts only directly
        // below the root.
        QTest::newRow("inner .tmp$") << "/a/.tmp$" << false;
        QTest::newRow("report") << "/a/report.docx" << false;
        QTest::newRow("owner file") << "/a/~$report.docx" << true;
        QTest::newRow("office lock") << "/a/.~lock.report.docx#" << true;
        QTest::newRow("ppt temp") << "/a/ppt1234.tmp" << true;
        QTest::newRow("word work file") << "/a/Word Work File L_12.tmp" << true;
        QTest::newRow("tilde temp") << "/a/~WRL0001.tmp" << true;
        QTest::newRow("visio") << "/a/~$$drawing.~vsd" << true;
        QTest::newRow("indesign lock") << "/a/~layout.idlk" << true;
        QTest::newRow("lnk") << "/a/b.LNK" << true;
        QTest::newRow("lock") << "/a/db.lock" << true;
        QTest::newRow("marker") << "/a/x.kavrimond" << true;
        QTest::newRow("apple double") << "/a/._photo.jpg" << true;
        QTest::newRow("smb delete") << "/a/.smbdeleteAAA1234" << true;
        QTest::newRow("short name folder") << "/a/PROGRA~1/x" << true;
        QTest::newRow("short name file") << "/a/FILE~1.TXT" << true;
        QTest::newRow("tilde not digit") << "/a/file~x.txt" << false;
        // "LongerName~1" has twelve characters before the dot, more than the eight a DOS short
        // name allows, so the "~1" is no sign of a short name here.
        QTest::newRow("long name with tilde digit") << "/a/LongerName~1.txt" << false;
        // The path holds a single backslash, /a/b\c; the second one is C++ escaping.
        QTest::newRow("backslash") << "/a/b\\c" << true;
        QTest::newRow("fuse hidden") << "/a/.fuse_hidden0001" << true;
        QTest::newRow("plain folder") << "/home/u/Space/Projects/plan.odt" << false;
        QTest::newRow("root") << "/" << false;
    }

    void builtInPaths()
    {
        QFETCH(QString, path);
        CFSFilter filter;
        // QTEST compares with the "filtered" column of the current row, which is why that column
        // isn't fetched above.
        QTEST(filter.isFiltered(CPath(path)), "filtered");
    }

    // One match over all filters answers as the filters one by one do.
    void combinedAnswersAsEachFilter()
    {
        CFSFilter filter;
        QVERIFY(filter.addFilter(QStringLiteral("^.*/build-[0-9]+$")));
        // Taken after the extra expression was added, so both ways of asking work on the same list
        // of 17 expressions.
        const QList<QRegularExpression> each = filter.filters();
        QStringList paths;
        const QStringList names{"report.docx", "~$report.docx", "Thumbs.db", "PROGRA~1", "a~1b", ".~lock.a.b#",
            "x.lnk", "build-12", "build-x", "Icon\r", ".Trash", "~", "._x", "Word Work File 1.tmp", "ppt.tmp",
            "back\\slash", "plain"};
        // 3 folders with 17 names, each as the last part and as a folder with a file inside, give
        // 102 paths. The .Trash folder makes names match that would be harmless elsewhere, so
        // several filters can hit the same path.
        for (const QString &folder : {QStringLiteral("/"), QStringLiteral("/a/"), QStringLiteral("/home/u/S/.Trash/")})
            for (const QString &name : names)
                paths << folder + name << folder + name + QStringLiteral("/inner.txt");
        for (const QString &path : qAsConst(paths)) {
            bool expected = false;
            for (const QRegularExpression &one : each)
                expected = expected || one.match(CPath(path).absolutePathAndName()).hasMatch();
            QVERIFY2(filter.isFiltered(CPath(path)) == expected, qPrintable(path));
        }
    }

    // A back reference counts groups: its filter is never merged with others.
    void backReferenceKeepsItsMeaning()
    {
        CFSFilter filter;
        // \2\1 repeats the two groups in reverse: "xyyx" matches, "xyxy" does not. Joined into one
        // larger expression, groups standing before it would shift the numbers, and \2 would refer
        // to something else.
        QVERIFY(filter.addFilter(QStringLiteral("^.*/(x)(y)\\2\\1$")));
        QVERIFY(filter.isFiltered(CPath("/a/xyyx")));
        QVERIFY(!filter.isFiltered(CPath("/a/xyxy")));
        QVERIFY(filter.isFiltered(CPath("/a/~$report.docx")));
    }

    void builtInList()
    {
        // Set up before the filter, so that anything logged while the built-in expressions are
        // compiled is caught as well.
        CLogCapture capture;
        CFSFilter filter;
        const QList<QRegularExpression> list = filter.filters();
        QCOMPARE(list.size(), kBuiltInCount);
        for (const QRegularExpression &re : list) {
            QVERIFY(re.isValid());
            QCOMPARE(re.patternOptions(), QRegularExpression::CaseInsensitiveOption);
        }
        // Looks at index 3, so the order of the built-in list matters here. The pattern must
        // contain a real carriage return character, not the two characters backslash and r.
        QVERIFY(list.at(3).pattern().contains(QStringLiteral("Icon\r|")));
        QVERIFY(capture.entries().isEmpty());
    }

    void filterFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path
            = writeFile(dir, "kavrimond.fsfilter", "# comment\n\n  *.bak  \n[\n*/build/*\nbuild\n");
        CLogCapture capture;
        CFSFilter filter;
        QVERIFY(filter.loadFromFile(CPath(path)));

        // Of the six lines in the file, the comment and the empty one are skipped and three become
        // expressions. The lone "[" isn't quoted in the expression made from it, so it opens a
        // character class that has no end, and this is the one warning.
        const auto warnings = capture.withTag("[Warning]");
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().text.startsWith(
            QStringLiteral("invalid filter expression: ^\\Q\\E[\\Q\\E$ - ")));
        QVERIFY(capture.withTag("[Assert]").isEmpty()); // the file's bad line is only warned about

        const QList<QRegularExpression> list = filter.filters();
        QCOMPARE(list.size(), kBuiltInCount + 3);
        // The file's expressions are appended: the built-in ones keep their places and order at
        // the front.
        QCOMPARE(list.mid(0, kBuiltInCount), CFSFilter().filters());
        // "*.bak" has lost its surrounding blanks. The star became .* and the literal text around
        // it is put between \Q and \E, so the dot stands for a dot.
        QCOMPARE(list.at(kBuiltInCount).pattern(), QStringLiteral("^\\Q\\E.*\\Q.bak\\E$"));

        QVERIFY(filter.isFiltered(CPath("/home/u/Space/old/x.bak")));
        QVERIFY(filter.isFiltered(CPath("/home/u/Space/old/X.BAK")));
        QVERIFY(!filter.isFiltered(CPath("/home/u/Space/old/x.bak.txt")));
        QVERIFY(filter.isFiltered(CPath("/src/build/x.o")));
        QVERIFY(!filter.isFiltered(CPath("/src/build")));
        QVERIFY(!filter.isFiltered(CPath("/src/rebuild/x")));
    }

    void filterFileAlone()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CFSFilterFile file;
        // Four lines give three expressions, because the third repeats the first exactly.
        QVERIFY(file.load(CPath(writeFile(dir, "a", "*.bak\n*.BAK\n*.bak\n/x?y\n"))));
        // Case-insensitive expressions with different pattern texts are not duplicates.
        QCOMPARE(file.getFilter().size(), 3);

        // Loading again starts from an empty list.
        QVERIFY(file.load(CPath(writeFile(dir, "b", "*.tmp\n"))));
        QCOMPARE(file.getFilter().size(), 1);
        // A file without a single expression counts as not loaded. The list is emptied all the
        // same: the "*.tmp" of the load before is gone.
        QVERIFY(!file.load(CPath(writeFile(dir, "c", "# only a comment\n   \n"))));
        QVERIFY(file.getFilter().isEmpty());
    }

    void missingFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CLogCapture capture;
        CFSFilterFile file;
        QVERIFY(!file.load(CPath(dir.filePath("nothing-here"))));
        CFSFilter filter;
        QVERIFY(!filter.loadFromFile(CPath(dir.filePath("nothing-here"))));
        QVERIFY(!filter.loadFromFile(CPath(dir.path()))); // a folder is no file
        QCOMPARE(filter.filters().size(), kBuiltInCount);
        // A file that isn't there is an ordinary case: the three failed loads report it by their
        // return value and log nothing.
        QVERIFY(capture.entries().isEmpty());
    }

    void unicodeFiles_data()
    {
        // The column holds raw bytes instead of text, because the encoding is what differs between
        // the rows.
        QTest::addColumn<QByteArray>("content");
        const QString text = QString::fromUtf8("*/\u00dcbersicht/*\n");
        QTest::newRow("utf-8") << text.toUtf8();
        QTest::newRow("utf-8 bom") << QByteArray("\xEF\xBB\xBF") + text.toUtf8();
        QTextCodec *utf16 = QTextCodec::codecForName("UTF-16LE");
        QTest::newRow("utf-16 bom") << QByteArray("\xFF\xFE") + utf16->fromUnicode(text);
    }

    void unicodeFiles()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CFSFilterFile file;
        QVERIFY(file.load(CPath(writeFile(dir, "f", content))));
        QCOMPARE(file.getFilter().size(), 1);
        // The file has a capital U umlaut and the path a small one, so this matches only if the
        // bytes were decoded to the right character and case is ignored beyond ASCII. A byte order
        // mark left in the text would break the match too, as the expression is anchored at its
        // start.
        QVERIFY(
            file.getFilter().first().match(QString::fromUtf8("/a/\u00fcbersicht/b")).hasMatch());
    }

    void invalidPattern()
    {
        CFSFilter filter;
        CLogCapture capture;
        QVERIFY(!filter.addFilter(QStringLiteral("(unclosed")));
        QCOMPARE(filter.filters().size(), kBuiltInCount);
        const auto warnings = capture.withTag("[Warning]");
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().text.startsWith("invalid filter expression: (unclosed - "));
        // An expression passed in by code is treated more strictly than a bad line in a filter
        // file: it raises an assertion in addition to the warning.
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"false\" in file FSFilter.cpp"));
    }

    void listStopsAtInvalid()
    {
        CFSFilter filter;
        // Starts from an empty list so that the whole content can be compared below.
        filter.clear();
        const QRegularExpression first("^/first$");
        const QRegularExpression bad("[");
        const QRegularExpression after("^/after$");
        CLogCapture capture;
        // The second "first" is skipped as a duplicate, "bad" ends the call with false, and
        // "after" is not reached. What was added before the bad one stays, which leaves one
        // expression.
        QVERIFY(!filter.addFilter(QList<QRegularExpression> {first, first, bad, after}));
        QCOMPARE(filter.filters(), QList<QRegularExpression> {first});
        QCOMPARE(capture.withTag("[Warning]").size(), 1);
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        // Options are kept as given: this one is case-sensitive.
        QVERIFY(filter.isFiltered(CPath("/first")));
        QVERIFY(!filter.isFiltered(CPath("/FIRST")));
        // "after" is appended, and "first" is already there and keeps its old place, hence the
        // order {first, after}.
        QVERIFY(filter.addFilter(QList<QRegularExpression> {after, first}));
        QCOMPARE(filter.filters(), (QList<QRegularExpression> {first, after}));
    }

    void duplicates()
    {
        CFSFilter filter;
        QVERIFY(filter.addFilter(QStringLiteral("^/x$")));
        // Adding a duplicate reports success although the list doesn't grow.
        QVERIFY(filter.addFilter(QStringLiteral("^/x$")));
        QCOMPARE(filter.filters().size(), kBuiltInCount + 1);
        filter.initialize(); // the built-in ones again
        QCOMPARE(filter.filters().size(), kBuiltInCount + 1);
    }

    void clearRemovesEverything()
    {
        CFSFilter filter;
        filter.clear();
        QVERIFY(filter.filters().isEmpty());
        QVERIFY(!filter.isFiltered(CPath("/a/.DS_Store")));
        // The backslash rule goes with the list as well, so it is no separate check that would
        // survive clear().
        QVERIFY(!filter.isFiltered(CPath("/a/b\\c")));
    }

    void relativePathAsserts()
    {
        CFSFilter filter;
        CLogCapture capture;
        // The assertion is a report and doesn't end the call: the relative path is still matched
        // and found.
        QVERIFY(filter.isFiltered(CPath("a/.DS_Store"))); // tested anyway
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"pathAndNameString.startsWith(\"/\")\""));
    }

    void singleton()
    {
        QVERIFY(!CFSFilter::isDestroyed());
        CFSFilter *filter = CFSFilter::instance();
        QVERIFY(filter);
        // The shared object is of the derived singleton type, unlike the plain filters that the
        // other tests create.
        QVERIFY(dynamic_cast<CFSFilterSingleton *>(filter));
        QCOMPARE(CFSFilter::instance(), filter);
        QVERIFY(CFSFilter::exists());
        QVERIFY(filter->isFiltered(CPath("/a/.DS_Store")));
    }

    void filteringWhileAdding()
    {
        CFSFilter filter;
        const CPath kept("/a/report.docx");
        const CPath builtIn("/a/.DS_Store");
        QAtomicInt wrong;
        QAtomicInt stop;
        QAtomicInt rounds;
        // The thread counts wrong answers instead of checking them with QVERIFY, which on failure
        // would merely return from the lambda. Neither path matches an "/added..." expression, so
        // the right answers stay the same however far the list has grown.
        QThread *reader = QThread::create([&] {
            while (!stop.loadAcquire()) {
                if (!filter.isFiltered(builtIn) || filter.isFiltered(kept))
                    wrong.ref();
                rounds.ref();
            }
        });
        reader->start();
        for (int i = 0; i < 300; ++i)
            QVERIFY(filter.addFilter(QStringLiteral("^/added%1/.*$").arg(i)));
        // Let the reader see the full list at least once.
        const int seen = rounds.loadAcquire();
        // The last addFilter() has returned before "seen" is read, so at most one of the counted
        // rounds began earlier. More than ten further rounds therefore include some that ran
        // against the full list.
        QTRY_VERIFY(rounds.loadAcquire() > seen + 10);
        // Pairs with loadAcquire() in the reader's loop. The thread must have finished before its
        // object is deleted.
        stop.storeRelease(1);
        QVERIFY(reader->wait(60000));
        delete reader;
        QCOMPARE(wrong.loadRelaxed(), 0);
        QCOMPARE(filter.filters().size(), kBuiltInCount + 300);
        QVERIFY(filter.isFiltered(CPath("/added299/x")));
        // The loop above ends at 299, so this path shows that nothing beyond it matches.
        QVERIFY(!filter.isFiltered(CPath("/added300/x")));
    }
};

// The moc output is included at the end because the Q_OBJECT class is defined in this .cpp file
// and must be complete before it.
KM_TEST_MAIN(TestFsFilter)
#include "tst_fsfilter.moc"
