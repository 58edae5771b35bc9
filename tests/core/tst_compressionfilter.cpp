/*
 * Checks the rules file for compression: how CCompressionFilter parses lines made of key=value
 * arguments, a colon and a wildcard pattern, and how findFilter picks the rule for a path. A test
 * writes a file into the shared temporary directory, loads it and compares the rule count, the
 * item found and, in most cases, the warnings in the log. A bad line costs just that line and a
 * warning; the load itself still succeeds. The tests reuse one file name, so each has to write its
 * content before it loads.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include "core/CompressionFilter.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The second warning that follows an unknown key. It is compared character for character with what
// is logged.
const char kCompressionFilterPossible[] = "Possible arguments: level, windowbits, memlevel, stragey";

// Truncates, because the rows share one file and a shorter content must not keep the tail of the
// one before. A short write counts as failure; the empty file writes 0 of 0 bytes and passes.
bool compressionFilterWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList compressionFilterWarnings(const CLogCapture &log)
{
    QStringList texts;
    for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]")))
        texts << entry.text;
    return texts;
}

} // namespace

class TestCompressionFilter : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so the directory is shared by all tests and removed at the
    // end.
    QTemporaryDir m_Dir;

    QString filterPath() const { return m_Dir.filePath(QStringLiteral("kavrimond.xfilter")); }

private slots:
    // The rules column counts the lines that were loaded, not those that match: a row can expect
    // one rule and still a level of -2.
    void filterFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("path");
        // -2: no rule matches (the defaults stay).
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("windowBits");
        QTest::addColumn<int>("rules");
        QTest::addColumn<QStringList>("warnings");

        const QString jpg = QStringLiteral("/home/u/Space/photo.jpg");
        QTest::newRow("empty file") << QByteArray() << jpg << -2 << 0 << 0 << QStringList();
        QTest::newRow("comments and blanks")
            << QByteArray("# level=0:*\n\n   \n  # another\n") << jpg << -2 << 0 << 0 << QStringList();
        QTest::newRow("no arguments before the colon")
            << QByteArray(":*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral("Invalid compression filter, '=' missing. Line: :*.jpg")};
        QTest::newRow("no colon")
            << QByteArray("level=1\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral("Invalid compression filter, ':' missing. Line: level=1")};
        // The semicolon leaves an empty second argument, which has no '='. The valid level=0
        // before it is lost with the line.
        QTest::newRow("trailing semicolon")
            << QByteArray("level=0;:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral("Invalid compression filter, '=' missing. Line: level=0;:*.jpg")};
        // The warning quotes the argument with its blanks, as it stands in the line.
        QTest::newRow("not an integer")
            << QByteArray("level=0; memlevel = x :*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral(
                   "Invalid compression filter, ' memlevel = x ' integer value required. Line: level=0; memlevel = x :*.jpg")};
        // Keys are case-sensitive, in contrast to patterns, which match .jpg when written as .JPG.
        // An unknown key is the one case here that logs two warnings.
        QTest::newRow("capital Level")
            << QByteArray("Level=3:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral("Invalid compression filter, 'Level' unknown argument. Line: Level=3:*.jpg"),
                   QString::fromLatin1(kCompressionFilterPossible)};
        QTest::newRow("level 10")
            << QByteArray("level=10:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral(
                   "Invalid compression filter, 'level' argument out of range (0..9 allowed). Line: level=10:*.jpg")};
        // An item reports -1 when no level was given, but the file may not ask for that value.
        QTest::newRow("level -1")
            << QByteArray("level=-1:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral(
                   "Invalid compression filter, 'level' argument out of range (0..9 allowed). Line: level=-1:*.jpg")};
        QTest::newRow("memlevel 0")
            << QByteArray("memlevel=0:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral(
                   "Invalid compression filter, 'memlevel' argument out of range (1..9 allowed). Line: memlevel=0:*.jpg")};
        QTest::newRow("strategy 5")
            << QByteArray("strategy=5:*.jpg\n") << jpg << -2 << 0 << 0
            << QStringList {QStringLiteral(
                   "Invalid compression filter, 'strategy' argument out of range (0..4 allowed). Line: strategy=5:*.jpg")};
        // The rule sets no level, so the match is expected with the default -1, which differs from
        // the -2 that stands for no match.
        QTest::newRow("windowbits 15") << QByteArray("windowbits=15:*.jpg\n") << jpg << -1 << 15 << 1 << QStringList();
        QTest::newRow("windowbits -9 with blanks")
            << QByteArray("  level = 2 ; windowbits= -9:*.jpg  \n") << jpg << 2 << -9 << 1 << QStringList();
        QTest::newRow("a key given twice keeps its last value")
            << QByteArray("level=2;level=7:*.jpg\n") << jpg << 7 << -15 << 1 << QStringList();
        // Blanks are trimmed around keys and values but kept in the pattern. The rule loads and
        // then wants a path that starts with a blank.
        QTest::newRow("blank after the colon")
            << QByteArray("level=0: *.jpg\n") << jpg << -2 << 0 << 1 << QStringList();
        // The second line is dropped as a whole and not merged: its windowbits=12 has no effect,
        // and -15 is expected.
        QTest::newRow("same pattern twice: the first is kept")
            << QByteArray("level=1:*.jpg\nlevel=9;windowbits=12:*.jpg\n") << jpg << 1 << -15 << 1 << QStringList();
        // Both patterns fit the path, and the star runs across slashes. The earlier line wins with
        // level 4, however specific the later one is.
        QTest::newRow("two matching patterns: the first in file order")
            << QByteArray("level=4:/home/*\nlevel=0:*.jpg\n") << jpg << 4 << -15 << 2 << QStringList();
        QTest::newRow("star and .JPG match .jpg")
            << QByteArray("level=0;windowbits=-12:*.JPG\n") << jpg << 0 << -12 << 1 << QStringList();
        QTest::newRow("a pattern matches the whole path")
            << QByteArray("level=0:*.jp\n") << jpg << -2 << 0 << 1 << QStringList();
        // The line is split at its first colon, so paths that contain one can still be named.
        QTest::newRow("a further colon belongs to the pattern")
            << QByteArray("level=3:/home/u/Space/a:b\n") << QStringLiteral("/home/u/Space/a:b") << 3 << -15 << 1
            << QStringList();
        // Builds the same broken pattern to get Qt's own error text, so the expected warning does
        // not depend on its wording. The second line must still load and match.
        QRegExp unclosed(QStringLiteral("*.[jpg"), Qt::CaseInsensitive, QRegExp::Wildcard);
        QTest::newRow("unclosed bracket")
            << QByteArray("level=0:*.[jpg\nlevel=5:*.jpg\n") << jpg << 5 << -15 << 1
            << QStringList {QStringLiteral("Invalid compression filter, %1. Line: level=0:*.[jpg")
                                .arg(unclosed.errorString())};
    }

    void filterFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, path);
        QFETCH(int, level);
        QFETCH(int, windowBits);
        QFETCH(int, rules);
        QFETCH(QStringList, warnings);
        QVERIFY(m_Dir.isValid());
        QVERIFY(compressionFilterWrite(filterPath(), content));

        CCompressionFilter filter;
        // Started after the constructor, which reads the file named in the settings, so the
        // warnings compared are those of the load below.
        CLogCapture log;
        QVERIFY(filter.loadFromFile(CPath(filterPath())));
        QCOMPARE(compressionFilterWarnings(log), warnings);
        QCOMPARE(filter.count(), rules);

        CFilterItem item;
        const bool found = filter.findFilter(CPath(path), item);
        QCOMPARE(found, level != -2);
        if (found) {
            QCOMPARE(item.getLevel(), level);
            QCOMPARE(item.getWindowBits(), windowBits);
        } else {
            // Without a match the item must keep its initial values.
            QCOMPARE(item.getLevel(), -1);
            QCOMPARE(item.getWindowBits(), -15);
        }
        QCOMPARE(item.getMemLevel(), 8);
        QCOMPARE(item.getStrategy(), 0);
    }

    void allFourValuesAreCopied()
    {
        // The four values all differ and the keys stand in an unusual order, so a mix-up between
        // fields would show.
        QVERIFY(compressionFilterWrite(filterPath(), "memlevel=3;strategy=2;level=6;windowbits=-10:*/docs/*\n"));
        CCompressionFilter filter;
        QVERIFY(filter.loadFromFile(CPath(filterPath())));
        CFilterItem item;
        QVERIFY(filter.findFilter(CPath(QStringLiteral("/x/docs/readme.TXT")), item));
        QCOMPARE(item.getLevel(), 6);
        QCOMPARE(item.getWindowBits(), -10);
        QCOMPARE(item.getMemLevel(), 3);
        QCOMPARE(item.getStrategy(), 2);
        QCOMPARE(item.getPattern(), QStringLiteral("*/docs/*"));
        QCOMPARE(item.getFilter(), QStringLiteral("memlevel=3;strategy=2;level=6;windowbits=-10:*/docs/*"));
    }

    void utf16FileWithByteOrderMark()
    {
        // An accented letter stands in the comment and in the first pattern, so wrong decoding
        // would make the first lookup below fail.
        const QString text = QStringLiteral("# \u00e9t\u00e9\nlevel=0:*/\u00e9t\u00e9/*.JPG\nlevel=9:*.txt\n");
        QTextCodec *codec = QTextCodec::codecForName("UTF-16LE");
        QVERIFY(codec);
        // The codec writes no byte-order mark of its own.
        QTextEncoder encoder(codec, QTextCodec::IgnoreHeader);
        // The byte-order mark in its little-endian form; the loader has to take the encoding of
        // the rest from it.
        QByteArray bytes("\xFF\xFE", 2);
        bytes += encoder.fromUnicode(text);
        QVERIFY(compressionFilterWrite(filterPath(), bytes));
        CCompressionFilter filter;
        CLogCapture log;
        QVERIFY(filter.loadFromFile(CPath(filterPath())));
        QCOMPARE(compressionFilterWarnings(log), QStringList());
        QCOMPARE(filter.count(), 2);
        CFilterItem item;
        QVERIFY(filter.findFilter(CPath(QStringLiteral("/s/\u00e9t\u00e9/a.jpg")), item));
        QCOMPARE(item.getLevel(), 0);
        QVERIFY(filter.findFilter(CPath(QStringLiteral("/s/b.txt")), item));
        QCOMPARE(item.getLevel(), 9);
    }

    // A failed load must leave the rules of an earlier one untouched and must not warn, since
    // having no rules file is an ordinary state.
    void missingFileGivesNoRulesAndKeepsTheOld()
    {
        QVERIFY(compressionFilterWrite(filterPath(), "level=0:*\n"));
        CCompressionFilter filter;
        QVERIFY(filter.loadFromFile(CPath(filterPath())));
        QCOMPARE(filter.count(), 1);
        CLogCapture log;
        QVERIFY(!filter.loadFromFile(CPath(m_Dir.filePath(QStringLiteral("missing.xfilter")))));
        QCOMPARE(filter.count(), 1);
        QVERIFY(log.withTag(QStringLiteral("[Warning]")).isEmpty());

        CCompressionFilter empty;
        QVERIFY(!empty.loadFromFile(CPath(m_Dir.filePath(QStringLiteral("missing.xfilter")))));
        QCOMPARE(empty.count(), 0);
        CFilterItem item;
        QVERIFY(!empty.findFilter(CPath(QStringLiteral("/a/b.jpg")), item));
    }

    void constructionReadsTheSettingsFile()
    {
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings);
        // Kept so that the setting can be put back for the other tests.
        const QString previous = settings->getSettingAsString(CSetting::COMPRESSION_FILTER_FILE);
        const QString path = m_Dir.filePath(QStringLiteral("from-settings.xfilter"));
        QVERIFY(compressionFilterWrite(path, "level=0:*.JPG\nlevel=9:*.JPG\n"));
        QVERIFY(settings->setSetting(CSetting::COMPRESSION_FILTER_FILE, path));
        CCompressionFilter filter;
        // Put back right after the constructor has read the file and before the next check,
        // because a failing check returns from the test at once.
        settings->setSetting(CSetting::COMPRESSION_FILTER_FILE, previous);
        CFilterItem item;
        QVERIFY(filter.findFilter(CPath(QStringLiteral("/a/photo.jpg")), item));
        QCOMPARE(item.getLevel(), 0);
        QCOMPARE(filter.count(), 1);
    }
};

KM_TEST_MAIN(TestCompressionFilter)
#include "tst_compressionfilter.moc"
