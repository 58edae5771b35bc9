/*
 * Pins down how CPath parses, normalises, prints, compares, edits and re-roots paths. Most checks
 * are table-driven: a slot ending in _data fills typed columns, and the slot of the same name runs
 * once per row, reading columns with QFETCH or comparing straight against them with QTEST.
 * initTestCase runs first and sets the process-wide codec that the byte limits depend on. Where an
 * assertion matters, a CLogCapture is created before the first CPath call and its "[Assert]"
 * messages are counted afterwards. Towards the end, results are fed back into the class, so its
 * text forms must agree with each other as well as with the tables.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QUrl>
#include <QtTest>

#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// QCOMPARE finds this overload through argument-dependent lookup when it has to print two
// differing paths, so it must stay in the same namespace as CPath. Root and names are shown apart
// because two unequal paths could otherwise be hard to tell from their joined text.
char *toString(const CPath &path)
{
    // Both values go into one arg() call, which fills the two places in a single pass. Chained
    // calls would rescan the text already inserted, so a root or name containing "%2" would be
    // altered in the message.
    const QString text = QStringLiteral("CPath(root \"%1\", components (%2))")
                             .arg(path.root(), path.components(true).join(QStringLiteral(", ")));
    // QTest::toString hands back a buffer allocated with new[], which QCOMPARE deletes after
    // printing. Returning a pointer into the local string would leave it dangling.
    return QTest::toString(text);
}

namespace {
// The byte order mark as a one-character string. The parser is expected to strip it from the start
// of a component, so the rows build their input around this constant instead of an invisible
// character in a literal.
const QString kBom = QString(QChar(0xFEFF));
// Two code points, a plain "e" and a combining acute accent, that display as one letter. The
// composed spelling of that letter is the single U+00E9, and the file name rows expect strict
// checking to tell the two apart.
const QString kDecomposedE = QStringLiteral("e") + QChar(0x0301);

using Pairs = QList<QPair<QString, QString>>;

// Turns a flat list into (folder, name) pairs, two entries at a time, which keeps the decomposed
// rows short. {"", "/", "/", "a"} becomes ("", "/") and ("/", "a").
Pairs pairs(const QStringList &flat)
{
    Pairs result;
    // The bound tests i + 1, so an empty list gives no pairs and a leftover last entry of an
    // odd-sized list is dropped instead of being read past the end.
    for (int i = 0; i + 1 < flat.size(); i += 2)
        result.append(qMakePair(flat.at(i), flat.at(i + 1)));
    return result;
}

// A name of `bytes` UTF-8 bytes; with `wide` mostly two-byte characters.
QString nameOfBytes(int bytes, bool wide = false)
{
    if (!wide)
        return QString(bytes, QLatin1Char('n'));
    // U+00E9 takes two bytes in UTF-8, so half as many characters fill the length. An odd length
    // is made up with one ASCII letter: 255 gives 127 accented characters plus "n", which is 254 +
    // 1 bytes in 128 characters.
    QString name(bytes / 2, QChar(0x00E9));
    if (bytes % 2)
        name += QLatin1Char('n');
    return name;
}

// A rooted path of exactly `bytes` UTF-8 bytes whose names all fit the name
// limit, so that only the path limit can decide.
QString pathOfBytes(int bytes, bool wide)
{
    QString path;
    int remaining = bytes;
    // Each full round uses 256 bytes, a slash and a 255-byte name, so 4096 ends after exactly 16
    // rounds. For 4097, 15 rounds leave 257: after the slash 256 remain, the name takes only 254,
    // and the last 2 bytes become a slash and a one-byte name. Taking 255 there would leave a lone
    // trailing slash, which parsing drops, and the path would measure 4096 again.
    while (remaining > 0) {
        path += QLatin1Char('/');
        --remaining;
        // Leave room for one more separator and name when this cannot be last.
        const int take = remaining <= 255 ? remaining : qMin(255, remaining - 2);
        path += nameOfBytes(take, wide);
        remaining -= take;
    }
    return path;
}
}

// Has no data members: each slot builds its own paths, and what carries over from one slot to the
// next is process-wide, namely the locale codec and the meta-type registry. Qt Test runs the
// private slots in the order of their declaration.
class TestPath : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other slots. The lookups by name have to come this early because
    // qMetaTypeId<CPath>() and QVariant::fromValue, used in hashAndMetaType, register the type on
    // their own and would hide a missing registration.
    void initTestCase()
    {
        // Byte limits are measured in the local encoding; pin it to UTF-8 so
        // the multi-byte cases mean the same on every machine.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

        // Queued string-form connections look the types up by name; they must
        // be known before any code asked for their ids.
        QVERIFY(QMetaType::type("CPath") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("QList<CPath>") != QMetaType::UnknownType);
    }

    // The database columns follow one pattern for paths with at least one name: dbPath is
    // everything before the last name with a slash at both ends, and dbPath + dbName + "/" gives
    // dbPathAndName. "/a/b/c" splits into "/a/b/" and "c" and joins to "/a/b/c/". A relative path
    // gets the same database form as its rooted twin, so that form does not tell them apart.
    void parse_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QStringList>("components");
        QTest::addColumn<QString>("absolute");
        QTest::addColumn<QString>("dbPath");
        QTest::addColumn<QString>("dbName");
        QTest::addColumn<QString>("dbPathAndName");

        // The empty path stays empty in all its forms and must not turn into "/", not even in the
        // database form, where other relative paths gain a leading slash.
        QTest::newRow("empty") << "" << "" << QStringList() << "" << "" << "" << "";
        // For the bare root the slash itself takes the place of the name and the folder is empty.
        // A bare drive or server does the opposite: its root is the folder and the name is empty.
        QTest::newRow("bare root") << "/" << "/" << QStringList() << "/" << "" << "/" << "/";
        QTest::newRow("double slash is the root") << "//" << "/" << QStringList() << "/" << ""
                                                  << "/" << "/";
        QTest::newRow("rooted") << "/a/b/c" << "/" << QStringList{"a", "b", "c"} << "/a/b/c"
                                << "/a/b/" << "c" << "/a/b/c/";
        QTest::newRow("rooted one") << "/a" << "/" << QStringList{"a"} << "/a" << "/" << "a"
                                    << "/a/";
        QTest::newRow("relative one") << "a" << "" << QStringList{"a"} << "a" << "/" << "a"
                                      << "/a/";
        QTest::newRow("relative") << "a/b/c" << "" << QStringList{"a", "b", "c"} << "a/b/c"
                                  << "/a/b/" << "c" << "/a/b/c/";
        // The server belongs to the root and is upper-cased, while the share is already the first
        // ordinary component. Shares and names keep their case.
        QTest::newRow("unc") << "//server/share/x" << "//SERVER" << QStringList{"share", "x"}
                             << "//SERVER/share/x" << "//SERVER/share/" << "x"
                             << "//SERVER/share/x/";
        QTest::newRow("bare unc") << "//srv" << "//SRV" << QStringList() << "//SRV/" << "//SRV/"
                                  << "" << "//SRV/";
        // A dot cannot be a server name, so this text is a rooted path with a redundant "." and
        // not a UNC path.
        QTest::newRow("dot after double slash") << "//./x" << "/" << QStringList{"x"} << "/x"
                                                << "/" << "x" << "/x/";
        QTest::newRow("drive") << "c:/Temp" << "C:" << QStringList{"Temp"} << "C:/Temp" << "C:/"
                               << "Temp" << "C:/Temp/";
        QTest::newRow("bare drive") << "c:" << "C:" << QStringList() << "C:/" << "C:/" << ""
                                    << "C:/";
        QTest::newRow("bare drive slash") << "D:/" << "D:" << QStringList() << "D:/" << "D:/"
                                          << "" << "D:/";
        // A letter and a colon make a drive only when a slash or the end of the text follows.
        // "c:x" is therefore an ordinary relative name, and its letter keeps its case.
        QTest::newRow("drive without slash") << "c:x" << "" << QStringList{"c:x"} << "c:x" << "/"
                                             << "c:x" << "/c:x/";
        QTest::newRow("separators collapse") << "a//b/./c/" << "" << QStringList{"a", "b", "c"}
                                             << "a/b/c" << "/a/b/" << "c" << "/a/b/c/";
        // Only "/" separates components. A backslash stays inside the name, so Windows-style text
        // such as the UNC form in the next row is one single name.
        QTest::newRow("backslash is a character") << "a\\b" << "" << QStringList{"a\\b"}
                                                   << "a\\b" << "/" << "a\\b" << "/a\\b/";
        QTest::newRow("windows unc text is a name") << "\\\\srv\\x" << ""
                                                    << QStringList{"\\\\srv\\x"} << "\\\\srv\\x"
                                                    << "/" << "\\\\srv\\x" << "/\\\\srv\\x/";
        // The mark is removed at the start of every component, not just at the start of the text.
        // A component made of nothing else vanishes like an empty one, as the "bom-only part" rows
        // show.
        QTest::newRow("bom") << kBom + QStringLiteral("a/") + kBom + QStringLiteral("b") << ""
                             << QStringList{"a", "b"} << "a/b" << "/a/" << "b" << "/a/b/";
        QTest::newRow("every leading bom") << QStringLiteral("/") + kBom + kBom + "a" << "/"
                                           << QStringList{"a"} << "/a" << "/" << "a" << "/a/";
        QTest::newRow("bom-only part") << QStringLiteral("a/") + kBom + QStringLiteral("/b") << ""
                                       << QStringList{"a", "b"} << "a/b" << "/a/" << "b"
                                       << "/a/b/";
        QTest::newRow("rooted bom-only") << QStringLiteral("/") + kBom << "/" << QStringList()
                                         << "/" << "" << "/" << "/";
        QTest::newRow("dotdot above root") << "/../x" << "/" << QStringList{"x"} << "/x" << "/"
                                           << "x" << "/x/";
        QTest::newRow("dot below root") << "/./x" << "/" << QStringList{"x"} << "/x" << "/" << "x"
                                        << "/x/";
        // The first ".." cancels "a", and the second one then stands at the root and is dropped. A
        // rooted path can never climb above its root.
        QTest::newRow("dotdot stops at the root") << "/a/../../x" << "/" << QStringList{"x"}
                                                  << "/x" << "/" << "x" << "/x/";
        // A relative path that cancels out becomes "." instead of an empty path, so it still has
        // one element and stays distinct from CPath(). The rooted counterpart in the next row
        // simply becomes the root.
        QTest::newRow("relative cancels") << "a/.." << "" << QStringList{"."} << "." << "/" << "."
                                          << "/./";
        QTest::newRow("rooted cancels") << "/a/.." << "/" << QStringList() << "/" << "" << "/"
                                        << "/";
        // With nothing left to cancel, a relative path keeps its "..", since only the base it is
        // later joined to can resolve it.
        QTest::newRow("relative climbs") << "a/../.." << "" << QStringList{".."} << ".." << "/"
                                         << ".." << "/../";
        QTest::newRow("leading dot") << "./a" << "" << QStringList{"a"} << "a" << "/" << "a"
                                     << "/a/";
        QTest::newRow("leading dotdot") << "../a" << "" << QStringList{"..", "a"} << "../a"
                                        << "/../" << "a" << "/../a/";
        QTest::newRow("inner dotdot") << "/a/b/../c" << "/" << QStringList{"a", "c"} << "/a/c"
                                      << "/a/" << "c" << "/a/c/";
        QTest::newRow("unc dotdot") << "//srv/share/../x" << "//SRV" << QStringList{"x"}
                                    << "//SRV/x" << "//SRV/" << "x" << "//SRV/x/";
        QTest::newRow("drive dotdot above root") << "C:/../x" << "C:" << QStringList{"x"}
                                                 << "C:/x" << "C:/" << "x" << "C:/x/";
        QTest::newRow("non-ascii") << QString::fromUtf8("/h\xc3\xa9/\xe2\x82\xac") << "/"
                                   << QStringList{QString::fromUtf8("h\xc3\xa9"),
                                                  QString::fromUtf8("\xe2\x82\xac")}
                                   << QString::fromUtf8("/h\xc3\xa9/\xe2\x82\xac")
                                   << QString::fromUtf8("/h\xc3\xa9/")
                                   << QString::fromUtf8("\xe2\x82\xac")
                                   << QString::fromUtf8("/h\xc3\xa9/\xe2\x82\xac/");
    }

    void parse()
    {
        QFETCH(QString, input);
        QFETCH(QString, root);
        QFETCH(QStringList, components);

        // Created before the path, so that an assertion raised inside the constructor is caught
        // too. None of the inputs in this table may raise one.
        CLogCapture capture;
        const CPath path(input);
        QCOMPARE(path.root(), root);
        QCOMPARE(path.components(true), components);
        QTEST(path.absolutePathAndName(), "absolute");
        QTEST(path.toNative(), "absolute");
        QTEST(path.dbPath(), "dbPath");
        QTEST(path.dbName(), "dbName");
        QTEST(path.dbPathAndName(), "dbPathAndName");
        // The root counts as one element. "/a/b/c" has size 1 + 3 = 4, "a/b/c" has 3, and "/" has
        // 1 and so is not empty.
        QCOMPARE(path.size(), (root.isEmpty() ? 0 : 1) + components.size());
        QCOMPARE(path.isEmpty(), path.size() == 0);
        QCOMPARE(path.relativePathAndName(), components.join('/'));
        QCOMPARE(path.name(), components.isEmpty() ? QString() : components.last());
        QVERIFY(capture.withTag("[Assert]").isEmpty());
        // Together with the toNative check above, this requires native and internal text to be the
        // same here, also for the rows with backslashes.
        QCOMPARE(CPath::fromNative(input), path);
    }

    // Each form comes with and without a trailing slash. The slash is added only where the text is
    // not empty and does not end in one already: "/" stays "/", and the relative part of a bare
    // root stays empty.
    void textForms_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("rootTrailing");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("relativeTrailing");
        QTest::addColumn<QString>("absolute");
        QTest::addColumn<QString>("absoluteTrailing");

        QTest::newRow("empty") << "" << "" << "" << "" << "" << "" << "";
        QTest::newRow("root") << "/" << "/" << "/" << "" << "" << "/" << "/";
        QTest::newRow("rooted") << "/a/b" << "/" << "/" << "a/b" << "a/b/" << "/a/b" << "/a/b/";
        QTest::newRow("relative") << "a/b" << "" << "" << "a/b" << "a/b/" << "a/b" << "a/b/";
        QTest::newRow("drive") << "C:/a" << "C:" << "C:/" << "a" << "a/" << "C:/a" << "C:/a/";
        // The root alone prints as "C:", but the absolute form is "C:/" even when no trailing
        // slash is asked for. The "drive only" row of textTests shows why that matters: the text
        // "C:" does not count as absolute.
        QTest::newRow("bare drive") << "C:" << "C:" << "C:/" << "" << "" << "C:/" << "C:/";
        QTest::newRow("unc") << "//srv/share/x" << "//SRV" << "//SRV/" << "share/x" << "share/x/"
                             << "//SRV/share/x" << "//SRV/share/x/";
    }

    void textForms()
    {
        QFETCH(QString, input);
        const CPath path(input);
        // Both values of the native flag are compared with the same columns, so on this platform
        // the flag must not change the text.
        for (const bool native : {false, true}) {
            QTEST(path.root(false, native), "root");
            QTEST(path.root(true, native), "rootTrailing");
            QTEST(path.relativePathAndName(false, native), "relative");
            QTEST(path.relativePathAndName(true, native), "relativeTrailing");
            QTEST(path.absolutePathAndName(false, native), "absolute");
            QTEST(path.absolutePathAndName(true, native), "absoluteTrailing");
        }
        QTEST(path.toNative(true), "absoluteTrailing");
    }

    // The base name ends at the first dot, the complete suffix starts after it, and the plain
    // suffix starts after the last dot. "archive.tar.gz" gives "archive", "tar.gz" and "gz".
    void nameParts_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("baseName");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("completeSuffix");

        QTest::newRow("empty") << "" << "" << "" << "" << "";
        QTest::newRow("root") << "/" << "" << "" << "" << "";
        QTest::newRow("plain") << "/a/report" << "report" << "report" << "" << "";
        QTest::newRow("one suffix") << "/a/report.pdf" << "report.pdf" << "report" << "pdf"
                                    << "pdf";
        QTest::newRow("two suffixes") << "a/archive.tar.gz" << "archive.tar.gz" << "archive"
                                      << "gz" << "tar.gz";
        // The first dot is the first character, so the base name is empty and the rest is the
        // suffix. Code that shows the base name to a user has to reckon with an empty text.
        QTest::newRow("dot file") << "/home/.bashrc" << ".bashrc" << "" << "bashrc" << "bashrc";
        QTest::newRow("trailing dot") << "x." << "x." << "x" << "" << "";
        // The input cancels to ".", and neither this nor ".." is split at its dots: the whole name
        // is the base name and there is no suffix.
        QTest::newRow("dot") << "a/.." << "." << "." << "" << "";
        QTest::newRow("dotdot") << "../.." << ".." << ".." << "" << "";
    }

    void nameParts()
    {
        QFETCH(QString, input);
        const CPath path(input);
        QTEST(path.name(), "name");
        QTEST(path.baseName(), "baseName");
        QTEST(path.suffix(), "suffix");
        QTEST(path.completeSuffix(), "completeSuffix");
    }

    // Here the root is listed as an element of its own, unlike components(true) in parse. A path
    // has a parent when it holds more than one element.
    void elements_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("elements");
        QTest::addColumn<bool>("hasParent");
        QTest::addColumn<QString>("parent");

        QTest::newRow("empty") << "" << QStringList() << false << "";
        // A path without a parent returns itself from parent(), also for "a" and "C:". A loop that
        // walks upwards must therefore stop on hasParent() and not wait for an empty path.
        QTest::newRow("root") << "/" << QStringList{"/"} << false << "/";
        QTest::newRow("rooted one") << "/a" << QStringList{"/", "a"} << true << "/";
        QTest::newRow("rooted") << "/a/b" << QStringList{"/", "a", "b"} << true << "/a";
        QTest::newRow("relative one") << "a" << QStringList{"a"} << false << "a";
        QTest::newRow("relative") << "a/b" << QStringList{"a", "b"} << true << "a";
        QTest::newRow("drive") << "C:/x" << QStringList{"C:", "x"} << true << "C:/";
        QTest::newRow("bare drive") << "C:" << QStringList{"C:"} << false << "C:/";
        QTest::newRow("unc") << "//srv/share" << QStringList{"//SRV", "share"} << true << "//SRV/";
    }

    void elements()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, elements);
        const CPath path(input);
        QCOMPARE(path.components(false), elements);
        QCOMPARE(path.size(), elements.size());
        // The index operator counts like components(false): on a rooted path index 0 is the root
        // and the first name is at 1. On a relative path the first name is at 0.
        for (int i = 0; i < elements.size(); ++i)
            QCOMPARE(path[i], elements.at(i));
        QTEST(path.hasParent(), "hasParent");
        QTEST(path.parent().absolutePathAndName(), "parent");
    }

    void constructors()
    {
        QCOMPARE(CPath(QLatin1String("/a/./b")), CPath(QStringLiteral("/a/b")));
        // Plain char text is read as UTF-8, so the two bytes C3 A9 become one character.
        QCOMPARE(CPath("/h\xc3\xa9"), CPath(QString::fromUtf8("/h\xc3\xa9")));
        // The cast selects the constructor for C strings, which must take a null pointer as an
        // empty path.
        QVERIFY(CPath(static_cast<const char *>(nullptr)).isEmpty());
        QVERIFY(CPath(QString()).isEmpty());

        // A QFile keeps its name as given; file information and directories
        // are made absolute.
        const QFile file(QStringLiteral("rel/x.txt"));
        QCOMPARE(CPath(file).absolutePathAndName(), QStringLiteral("rel/x.txt"));
        // The expected texts are built from the current directory, so the test can run from any
        // folder. None of the named files or folders has to exist, because only their paths are
        // used.
        const QString cwd = QDir::currentPath();
        QCOMPARE(CPath(QFileInfo(QStringLiteral("rel/x.txt"))).absolutePathAndName(),
                 cwd + QStringLiteral("/rel/x.txt"));
        QCOMPARE(CPath(QDir(QStringLiteral("rel"))).absolutePathAndName(),
                 cwd + QStringLiteral("/rel"));

        // The space is in the local file name and must come back as a space, not in the
        // percent-encoded form that a URL uses.
        const QUrl url = QUrl::fromLocalFile(QStringLiteral("/tmp/a b/c"));
        QCOMPARE(CPath(url).absolutePathAndName(), QStringLiteral("/tmp/a b/c"));
        QCOMPARE(CPath::fromNative(url), CPath(url));

        // Entries are converted one for one: the empty string yields an empty path in the middle
        // instead of being left out, so positions in the result match those in the input.
        const QList<CPath> list =
            pathListFromStringList({QStringLiteral("/a/../b"), QString(), QStringLiteral("c")});
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(0).absolutePathAndName(), QStringLiteral("/b"));
        QVERIFY(list.at(1).isEmpty());
        QCOMPARE(list.at(2).absolutePathAndName(), QStringLiteral("c"));
    }

    // Building from a list behaves like appending its entries in turn and normalising the result,
    // so an entry may itself hold several names.
    void fromList_data()
    {
        QTest::addColumn<QStringList>("elements");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("absolute");

        QTest::newRow("empty") << QStringList() << "" << "";
        QTest::newRow("root and names") << QStringList{"/", "a", "b"} << "/" << "/a/b";
        QTest::newRow("drive") << QStringList{"C:", "x"} << "C:" << "C:/x";
        QTest::newRow("unc") << QStringList{"//srv", "share"} << "//SRV" << "//SRV/share";
        QTest::newRow("names with separators") << QStringList{"a", "b/c"} << "" << "a/b/c";
        // A drive keeps its place at the front by discarding what came before it: "a" is lost. A
        // later entry that starts with a plain "/" only loses that slash, as "later root dropped"
        // shows with "a/b".
        QTest::newRow("drive is never prepended to") << QStringList{"a", "C:/x"} << "C:" << "C:/x";
        QTest::newRow("root alone") << QStringList{"/"} << "/" << "/";
        QTest::newRow("later root dropped") << QStringList{"a", "/b"} << "" << "a/b";
        QTest::newRow("normalised") << QStringList{"/", "a", "..", "b"} << "/" << "/b";
    }

    void fromList()
    {
        QFETCH(QStringList, elements);
        const CPath path(elements);
        QTEST(path.root(), "root");
        QTEST(path.absolutePathAndName(), "absolute");
    }

    void encodedForms()
    {
        const QString text = QString::fromUtf8("/tmp/h\xc3\xa9/x");
        const CPath path(text);
        QCOMPARE(path.toEncodedPathAndName(), QByteArray("/tmp/h\xc3\xa9/x"));
        QCOMPARE(path.toDecodedPathAndName(), text);
        QCOMPARE(CPath::fromEncodedPathAndName("/tmp/h\xc3\xa9/x"), path);
        QCOMPARE(CPath::fromEncodedPathAndName(QByteArray("/tmp/h\xc3\xa9/x")), path);

        // Bytes end at the first NUL, as they do for a system call.
        const QByteArray withNul("/a/b\0/c", 7);
        // The byte array was given its length of 7 explicitly. Without it the array itself would
        // end at the NUL, and the check could not show that fromEncodedPathAndName stops there.
        QCOMPARE(CPath::fromEncodedPathAndName(withNul).absolutePathAndName(),
                 QStringLiteral("/a/b"));
        // A null pointer and a null byte array both mean an empty path, and an empty path encodes
        // to an empty byte array, so no caller needs a case of its own for them.
        QVERIFY(CPath::fromEncodedPathAndName(static_cast<const char *>(nullptr)).isEmpty());
        QVERIFY(CPath::fromEncodedPathAndName(QByteArray()).isEmpty());
        QVERIFY(CPath().toEncodedPathAndName().isEmpty());
    }

    // The question is whether path lies in other, and a path counts as lying in itself. The last
    // two columns hold the answer for case-sensitive and case-insensitive comparison.
    void isSubPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("sensitive");
        QTest::addColumn<bool>("insensitive");

        QTest::newRow("itself") << "/a/b" << "/a/b" << true << true;
        QTest::newRow("below") << "/a/b/c" << "/a" << true << true;
        QTest::newRow("above") << "/a" << "/a/b" << false << false;
        // Whole components are compared, not characters. A plain text prefix test would wrongly
        // place "/ab" under "/a".
        QTest::newRow("name prefix only") << "/ab" << "/a" << false << false;
        QTest::newRow("below root") << "/x" << "/" << true << true;
        QTest::newRow("case") << "/A/b" << "/a" << false << true;
        // Roots have to agree as well. Rooted and relative paths never contain each other, and "/"
        // does not contain the paths of a drive.
        QTest::newRow("rooted against relative") << "/a/b" << "a" << false << false;
        QTest::newRow("relative against rooted") << "a/b" << "/a" << false << false;
        QTest::newRow("relative") << "a/b" << "a" << true << true;
        QTest::newRow("other drive") << "C:/a" << "D:/" << false << false;
        QTest::newRow("drive against root") << "C:/a" << "/" << false << false;
        // True even when case matters, because parsing has already upper-cased both server names.
        QTest::newRow("unc") << "//srv/share/x" << "//SRV/share" << true << true;
        QTest::newRow("empty in empty") << "" << "" << true << true;
    }

    void isSubPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, other);
        QTEST(CPath(path).isSubPath(CPath(other), Qt::CaseSensitive), "sensitive");
        QTEST(CPath(path).isSubPath(CPath(other), Qt::CaseInsensitive), "insensitive");
    }

    // The result climbs out of what the base has beyond the common start and then descends into
    // what the path has beyond it. Where the two cannot be related, the base itself comes back,
    // and expectedRoot shows that such a result may be rooted.
    void relativeTo_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<QString>("expectedRoot");
        QTest::addColumn<QString>("expected");

        // Equal paths give "." and not an empty path, in line with "a/.." in the parse rows.
        QTest::newRow("same") << "/a/b/c" << "/a/b/c" << true << "" << ".";
        // Only "a" is common. The base has one more name, "x", which gives one "..", and the path
        // adds "b/c". In "above" the base has two more names and the path none, hence "../..".
        QTest::newRow("sibling branch") << "/a/b/c" << "/a/x" << true << "" << "../b/c";
        QTest::newRow("below") << "/a/b/c" << "/a" << true << "" << "b/c";
        QTest::newRow("above") << "/a" << "/a/b/c" << true << "" << "../..";
        QTest::newRow("from root") << "/a/b" << "/" << true << "" << "a/b";
        // One side rooted and the other relative leaves nothing to compare, so the base is
        // returned unchanged. Callers that need a relative result must check the root of what they
        // get.
        QTest::newRow("relative base is copied") << "/a/b/c" << "x/y" << true << "" << "x/y";
        QTest::newRow("rooted base is copied") << "x/y" << "/a" << true << "/" << "/a";
        QTest::newRow("empty path gives base") << "" << "/a" << true << "/" << "/a";
        QTest::newRow("empty base gives path") << "/a/b" << "" << true << "/" << "/a/b";
        QTest::newRow("both relative") << "a/b/c" << "a/d" << true << "" << "../b/c";
        // When case matters, "A" and "a" differ and only the root is common, so the result climbs
        // once and goes down into "A/b". The next row ignores case and is left with "b".
        QTest::newRow("case-sensitive") << "/A/b" << "/a" << true << "" << "../A/b";
        QTest::newRow("case-insensitive") << "/A/b" << "/a" << false << "" << "b";
        QTest::newRow("same drive") << "C:/a/b" << "C:/a" << true << "" << "b";
        QTest::newRow("other drive") << "C:/a/b" << "D:/a" << true << "D:" << "D:/a";
        // The two directions differ. A drive path against a base under "/" is compared by names
        // alone, while a path under "/" against a drive base gets the base back.
        QTest::newRow("drive against root") << "C:/a/b" << "/a" << true << "" << "b";
        QTest::newRow("root against drive") << "/a/b" << "C:/a" << true << "C:" << "C:/a";
        QTest::newRow("unc") << "//srv/share/x" << "//SRV/share" << true << "" << "x";
        // Different servers do not return the base, unlike different drives. The base
        // "//other/share" counts as two steps up, and the server of the path follows as the
        // ordinary name "SRV".
        QTest::newRow("unc other server") << "//srv/share/x" << "//other/share" << true << ""
                                          << "../../SRV/share/x";
        QTest::newRow("unc against root") << "//srv/share" << "/a" << true << "/" << "/a";
        // A result is always relative: a first name like a drive keeps its guard.
        QTest::newRow("name like a drive from root") << "/c:/x" << "/" << true << "" << "./c:/x";
        // Printed as "z:", the result would be read back as a drive. The leading "./" keeps it a
        // relative name, and the "./c:" inputs of the next row rely on the same form.
        QTest::newRow("name like a drive below") << "/a/z:" << "/a" << true << "" << "./z:";
        QTest::newRow("relative with a guard") << "./c:/x" << "./c:" << true << "" << "x";
    }

    void relativeTo()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(bool, caseSensitive);
        const CPath result = CPath(path).relativeTo(
            CPath(base), caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
        QTEST(result.root(), "expectedRoot");
        QTEST(result.absolutePathAndName(), "expected");
    }

    // The path's own root is normally dropped and its names are placed below the base. This is how
    // a database path such as "/x/y" becomes a local one.
    void absoluteTo_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");

        QTest::newRow("database path under a space")
            << "/x/y" << "/home/u/Space" << "/home/u/Space/x/y";
        QTest::newRow("relative") << "x/y" << "/home" << "/home/x/y";
        QTest::newRow("root") << "/" << "/home" << "/home";
        QTest::newRow("empty gives base") << "" << "/home" << "/home";
        // A base without a root cannot make anything absolute, so the path comes back as it was.
        QTest::newRow("relative base") << "/x" << "home" << "/x";
        QTest::newRow("dotdot resolved") << "../x" << "/home/u" << "/home/x";
        // A drive is replaced only when the base is a bare root: "/" gives "/x/y" and "D:" gives
        // "D:/x". Below a folder such as "/home" the drive path is kept whole, so the result can
        // lie outside the base.
        QTest::newRow("drive under root") << "C:/x/y" << "/" << "/x/y";
        QTest::newRow("drive under folder is kept") << "C:/x" << "/home" << "C:/x";
        QTest::newRow("drive under drive") << "C:/x" << "D:" << "D:/x";
        // Under "/" the share goes together with the server, and only "x" is left. Under a folder
        // the UNC path is kept whole, just as a drive path is.
        QTest::newRow("unc drops the share") << "//srv/share/x" << "/" << "/x";
        QTest::newRow("unc under folder is kept") << "//srv/share/x" << "/home" << "//SRV/share/x";
        QTest::newRow("under unc") << "/a" << "//srv/share" << "//SRV/share/a";
        QTest::newRow("under drive base") << "/a" << "C:/data" << "C:/data/a";
    }

    void absoluteTo()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QTEST(CPath(path).absoluteTo(CPath(base)).absolutePathAndName(), "expected");
    }

    // Splits a path into one (folder, name) pair per element, from the root downwards. Looking the
    // pairs up in turn visits every ancestor before the entry itself.
    void decomposed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("dbForm");
        QTest::addColumn<bool>("withoutRoot");
        QTest::addColumn<bool>("trailing");
        // The alias stands for a QList of QPair of QString, which Qt's meta-type system recognises
        // by itself, so the column needs no declaration of its own.
        QTest::addColumn<Pairs>("expected");

        // In the database form the root is the name "/" in an empty folder, and folders end in a
        // slash: "c" is stored under "/a/b/".
        QTest::newRow("db form")
            << "/a/b/c" << true << false << false
            << pairs({"", "/", "/", "a", "/a/", "b", "/a/b/", "c"});
        QTest::newRow("db form without root")
            << "/a/b/c" << true << true << false << pairs({"/", "a", "/a/", "b", "/a/b/", "c"});
        // In the plain form the root is the folder "/" with an empty name, the reverse of the
        // database form. Folders have no trailing slash except the root, unless the trailing flag
        // asks for one.
        QTest::newRow("plain") << "/a/b" << false << false << false
                               << pairs({"/", "", "/", "a", "/a", "b"});
        QTest::newRow("plain trailing") << "/a/b" << false << false << true
                                        << pairs({"/", "", "/", "a", "/a/", "b"});
        QTest::newRow("plain without root as the file queries call it")
            << "/a/b" << false << true << false << pairs({"/", "a", "/a", "b"});
        QTest::newRow("relative") << "a/b" << false << false << false
                                  << pairs({"", "a", "a", "b"});
        QTest::newRow("relative db form") << "a/b" << true << false << false
                                          << pairs({"/", "a", "/a/", "b"});
        QTest::newRow("drive") << "C:/x" << false << false << false
                               << pairs({"C:/", "", "C:/", "x"});
        QTest::newRow("empty") << "" << true << false << false << Pairs();
        QTest::newRow("bare root") << "/" << false << false << false << pairs({"/", ""});
        QTest::newRow("bare root db form") << "/" << true << false << false << pairs({"", "/"});
        // Leaving out the root of a bare root leaves no pairs at all, so a caller has to accept an
        // empty list for a path that is not empty.
        QTest::newRow("bare root without root") << "/" << false << true << false << Pairs();
    }

    void decomposed()
    {
        QFETCH(QString, path);
        QFETCH(bool, dbForm);
        QFETCH(bool, withoutRoot);
        QFETCH(bool, trailing);
        QTEST(CPath(path).decomposed(dbForm, withoutRoot, trailing, false), "expected");
    }

    // Positions count the root as element 0, in step with the index operator, and a search that
    // starts at 2 passes over the "a" at 1 and finds the one at 3. On a relative path the first
    // name is 0, so "y" in "x/y" is at 1.
    void indexOf()
    {
        const CPath path(QStringLiteral("/a/B/a"));
        QCOMPARE(path.indexOf(QStringLiteral("/")), 0);
        QCOMPARE(path.indexOf(QStringLiteral("a")), 1);
        QCOMPARE(path.indexOf(QStringLiteral("a"), 2), 3);
        QCOMPARE(path.indexOf(QStringLiteral("b")), -1);
        QCOMPARE(path.indexOf(QStringLiteral("b"), 0, Qt::CaseInsensitive), 2);
        QCOMPARE(CPath(QStringLiteral("x/y")).indexOf(QStringLiteral("y")), 1);
    }

    // The index column is an element position for takeAt, removeAt and replaceAt but a number of
    // elements for chop, and the other operations ignore it. The returned column is filled by
    // takeAt alone and stays empty for the rest.
    void edit_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expectedRoot");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("returned");

        QTest::newRow("takeAt last") << "a/b" << "takeAt" << 1 << "" << "" << "a" << "b";
        QTest::newRow("takeAt leaves root") << "/a" << "takeAt" << 1 << "" << "/" << "/" << "a";
        // Taking element 0 of a rooted path removes the root and leaves a relative path. The same
        // holds for a drive and for removeAt, so the position decides whether the path stays
        // absolute.
        QTest::newRow("takeAt root") << "/a/b" << "takeAt" << 0 << "" << "" << "a/b" << "/";
        QTest::newRow("takeAt drive") << "C:/a/b" << "takeAt" << 0 << "" << "" << "a/b" << "C:";
        QTest::newRow("takeAt middle") << "/a/b/c" << "takeAt" << 2 << "" << "/" << "/a/c" << "b";
        QTest::newRow("takeAt only") << "a" << "takeAt" << 0 << "" << "" << "" << "a";
        QTest::newRow("removeAt") << "/a/b/c" << "removeAt" << 1 << "" << "/" << "/b/c" << "";
        QTest::newRow("removeAt root") << "/a/b/c" << "removeAt" << 0 << "" << "" << "a/b/c"
                                       << "";
        QTest::newRow("removeAt relative") << "a/b/c" << "removeAt" << 2 << "" << "" << "a/b"
                                           << "";
        // Five is more than the three elements of "/a/b", and chop simply empties the path. Too
        // large a count is allowed here, whereas an index out of range in takeAt or removeAt
        // raises an assertion.
        QTest::newRow("chop past empty") << "/a/b" << "chop" << 5 << "" << "" << "" << "";
        QTest::newRow("chop one") << "/a/b" << "chop" << 1 << "" << "/" << "/a" << "";
        QTest::newRow("chop to root") << "/a/b" << "chop" << 2 << "" << "/" << "/" << "";
        QTest::newRow("chop zero") << "/a/b" << "chop" << 0 << "" << "/" << "/a/b" << "";
        QTest::newRow("append") << "/a" << "append" << 0 << "b/c" << "/" << "/a/b/c" << "";
        QTest::newRow("append rooted drops its root") << "/a" << "append" << 0 << "/b" << "/"
                                                      << "/a/b" << "";
        // Editing normalises again: the appended ".." cancels "b", so append can shorten a path as
        // well as lengthen it.
        QTest::newRow("append normalises") << "/a/b" << "append" << 0 << "../c" << "/" << "/a/c"
                                           << "";
        QTest::newRow("append to empty") << "" << "append" << 0 << "/x" << "/" << "/x" << "";
        // A path with a drive or server cannot be placed below another one, so append leaves the
        // target as it was, and without an assertion. Callers get no sign of it except the
        // unchanged path.
        QTest::newRow("append drive ignored") << "/a" << "append" << 0 << "C:/x" << "/" << "/a"
                                              << "";
        QTest::newRow("append unc ignored") << "/a" << "append" << 0 << "//srv/x" << "/" << "/a"
                                            << "";
        QTest::newRow("append empty") << "/a" << "append" << 0 << "" << "/" << "/a" << "";
        QTest::newRow("prepend") << "b/c" << "prepend" << 0 << "/a" << "/" << "/a/b/c" << "";
        // The root of the prepended path wins and the "/" of the target goes. A target that has a
        // drive is left alone instead, as the next row shows.
        QTest::newRow("prepend drops own root") << "/b" << "prepend" << 0 << "C:/a" << "C:"
                                                << "C:/a/b" << "";
        QTest::newRow("prepend to drive") << "C:/b" << "prepend" << 0 << "/a" << "C:" << "C:/b"
                                          << "";
        QTest::newRow("prepend to empty") << "" << "prepend" << 0 << "/a" << "/" << "/a" << "";
        // The first element of a rooted path is its root, so this swaps "/" for a drive and keeps
        // the names. On a relative path the first name is replaced.
        QTest::newRow("setFirst root") << "/a/b" << "setFirst" << 0 << "C:" << "C:" << "C:/a/b"
                                       << "";
        QTest::newRow("setFirst name") << "a/b" << "setFirst" << 0 << "x" << "" << "x/b" << "";
        QTest::newRow("setFirst empty path") << "" << "setFirst" << 0 << "/x/y" << "/" << "/x/y"
                                             << "";
        QTest::newRow("setLast") << "/a/b" << "setLast" << 0 << "c" << "/" << "/a/c" << "";
        // The only element is also the first, so a text with a slash at the front can bring in a
        // root. The path turns from relative to rooted.
        QTest::newRow("setLast one element") << "a" << "setLast" << 0 << "/z" << "/" << "/z"
                                             << "";
        QTest::newRow("setLast empty path") << "" << "setLast" << 0 << "q/r" << "" << "q/r" << "";
        QTest::newRow("appendToLast") << "/a/file" << "appendToLast" << 0 << "-tmp" << "/"
                                      << "/a/file-tmp" << "";
        // Text cannot be glued onto "/" or "C:", so it becomes a new first name. A server can be
        // extended: "//srv" with "x" becomes the root "//SRVX", upper-cased like any other server.
        QTest::newRow("appendToLast root") << "/" << "appendToLast" << 0 << "x" << "/" << "/x"
                                           << "";
        QTest::newRow("appendToLast drive") << "C:" << "appendToLast" << 0 << "x" << "C:"
                                            << "C:/x" << "";
        QTest::newRow("appendToLast unc") << "//srv" << "appendToLast" << 0 << "x" << "//SRVX"
                                          << "//SRVX/" << "";
        QTest::newRow("appendToLast empty path") << "" << "appendToLast" << 0 << "x" << "" << "x"
                                                 << "";
        QTest::newRow("appendToLast nothing") << "/a" << "appendToLast" << 0 << "" << "/" << "/a"
                                              << "";
        QTest::newRow("appendToLast relative one") << "a" << "appendToLast" << 0 << "b" << ""
                                                   << "ab" << "";
        QTest::newRow("replaceAt name") << "/a/b/c" << "replaceAt" << 2 << "x" << "/" << "/a/x/c"
                                        << "";
        QTest::newRow("replaceAt with path") << "/a/b" << "replaceAt" << 1 << "x/y" << "/"
                                             << "/x/y/b" << "";
        QTest::newRow("replaceAt root") << "/a/b" << "replaceAt" << 0 << "//srv" << "//SRV"
                                        << "//SRV/a/b" << "";
        // Element 2 is "b", so the path reads "/a/../c" for a moment and then normalises to "/c".
        // Replacing one element can thus remove its neighbour too.
        QTest::newRow("replaceAt dotdot") << "/a/b/c" << "replaceAt" << 2 << ".." << "/" << "/c"
                                          << "";
    }

    void edit()
    {
        QFETCH(QString, path);
        QFETCH(QString, op);
        QFETCH(int, index);
        QFETCH(QString, text);

        CLogCapture capture;
        CPath p(path);
        QString returned;
        // Apart from takeAt, the edit itself runs inside the QCOMPARE, which evaluates it once and
        // also checks that the call returns the same object, so that calls can be chained.
        // QCOMPARE and QFAIL are complete single statements, which is what allows this chain
        // without braces.
        if (op == "takeAt")
            returned = p.takeAt(index);
        else if (op == "removeAt")
            QCOMPARE(&p.removeAt(index), &p);
        else if (op == "chop")
            QCOMPARE(&p.chop(index), &p);
        else if (op == "append")
            QCOMPARE(&p.append(CPath(text)), &p);
        else if (op == "prepend")
            QCOMPARE(&p.prepend(CPath(text)), &p);
        else if (op == "setFirst")
            QCOMPARE(&p.setFirst(text), &p);
        else if (op == "setLast")
            QCOMPARE(&p.setLast(text), &p);
        else if (op == "appendToLast")
            QCOMPARE(&p.appendToLast(text), &p);
        else if (op == "replaceAt")
            QCOMPARE(&p.replaceAt(index, text), &p);
        else
            QFAIL("unknown operation");

        QTEST(p.root(), "expectedRoot");
        QTEST(p.absolutePathAndName(), "expected");
        QTEST(returned, "returned");
        // Covers the rows that are silently ignored as well: an appended drive or a count that is
        // too large must leave no assertion in the log.
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void clearAndEquality()
    {
        CPath p(QStringLiteral("/a/b"));
        // Taken before clear() to show that copies are independent: emptying one must not reach
        // the other.
        const CPath copy = p;
        QCOMPARE(&p.clear(), &p);
        QVERIFY(p.isEmpty());
        QCOMPARE(p, CPath());
        QCOMPARE(copy.absolutePathAndName(), QStringLiteral("/a/b"));

        // Equality works on the normalised path. Doubled and trailing slashes do not matter and
        // neither does the case of a drive letter, but the case of names and the presence or kind
        // of a root do.
        QVERIFY(CPath("/a/b") == CPath("/a//b/"));
        QVERIFY(CPath("/a/b") != CPath("/a/B"));
        QVERIFY(CPath("/a") != CPath("a"));
        QVERIFY(CPath("C:/a") != CPath("/a"));
        QVERIFY(CPath("c:/a") == CPath("C:/a"));
    }

    void hashAndMetaType()
    {
        // Equal paths must have equal hashes, or QHash would look in the wrong place and miss a
        // key that was written differently. The lookup of "/a//b" below depends on it.
        QCOMPARE(qHash(CPath("/a/b")), qHash(CPath("/a/./b/")));
        QHash<CPath, int> hash;
        hash.insert(CPath("/a/b"), 1);
        hash.insert(CPath("a/b"), 2);
        QCOMPARE(hash.value(CPath("/a//b")), 1);
        QCOMPARE(hash.value(CPath("a/b")), 2);
        // "/a/b" and "a/b" are separate keys although their database forms are the same, so a
        // table keyed by CPath keeps rooted and relative paths apart.
        QCOMPARE(hash.size(), 2);

        const QVariant value = QVariant::fromValue(CPath("/x/y"));
        QVERIFY(value.canConvert<CPath>());
        QCOMPARE(value.value<CPath>(), CPath("/x/y"));
        // The name and the C++ type must lead to one and the same id. Otherwise a queued
        // connection that looks up the name and a QVariant holding the type would disagree.
        QCOMPARE(QMetaType::type("CPath"), qMetaTypeId<CPath>());
    }

    void debugStream()
    {
        QString out;
        {
            // The inner scope ends the stream before the text is compared, so all output has been
            // written by then.
            QDebug debug(&out);
            debug << CPath("/a b/c") << "x";
        }
        // QDebug normally puts a space after each item. The expected text has none between the
        // quoted path and "x", so streaming a path must not leave one behind.
        QCOMPARE(out, QStringLiteral("\"/a b/c\"x"));
    }

    // These static functions judge the raw text without normalising it. In every row absolute is
    // true exactly when the text is a UNC, root or drive letter path.
    void textTests_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("unc");
        QTest::addColumn<bool>("rootPath");
        QTest::addColumn<bool>("driveLetter");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QString>("drive");

        QTest::newRow("empty") << "" << false << false << false << false << "";
        QTest::newRow("root") << "/" << false << true << false << true << "";
        QTest::newRow("rooted") << "/a" << false << true << false << true << "";
        QTest::newRow("double slash") << "//" << false << true << false << true << "";
        QTest::newRow("unc") << "//srv" << true << false << false << true << "";
        QTest::newRow("unc dot") << "//./x" << false << true << false << true << "";
        // The drive is returned as written, in lower case. Only a constructed CPath upper-cases
        // it, so this result should not be compared directly with root().
        QTest::newRow("drive path") << "c:/x" << false << false << true << true << "c:";
        // driveSpec already recognises the drive, but without a slash the text is neither a drive
        // letter path nor absolute. CPath("C:") nevertheless parses as a bare drive.
        QTest::newRow("drive only") << "C:" << false << false << false << false << "C:";
        QTest::newRow("drive without slash") << "C:x" << false << false << false << false << "";
        QTest::newRow("not a letter") << "1:/x" << false << false << false << false << "";
        QTest::newRow("non-ascii letter") << QString::fromUtf8("\xc3\xa9:/x") << false << false
                                          << false << false << "";
        QTest::newRow("relative") << "a/b" << false << false << false << false << "";
    }

    void textTests()
    {
        QFETCH(QString, text);
        QTEST(CPath::isUncPath(text), "unc");
        QTEST(CPath::isRootPath(text), "rootPath");
        QTEST(CPath::isDriveLetterPath(text), "driveLetter");
        QTEST(CPath::isAbsolutePath(text), "absolute");
        QTEST(CPath::driveSpec(text), "drive");
    }

    // The plain check rejects control characters and both kinds of slash. The strict check rejects
    // these too and adds names that cause trouble on Windows, so a name that passes strict
    // checking also passes the plain one.
    void fileNameValidity_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("strictInvalid");
        QTest::addColumn<bool>("plainInvalid");

        QTest::newRow("plain") << "report.pdf" << false << false;
        // Six characters, a tilde and a digit fill the eight places of a short DOS name. With
        // seven characters before the tilde the name no longer fits that pattern and is accepted.
        QTest::newRow("short name") << "ABCDEF~1.TXT" << true << false;
        QTest::newRow("short name without suffix") << "ab~9" << true << false;
        QTest::newRow("long name with tilde") << "ABCDEFG~1.TXT" << false << false;
        QTest::newRow("tilde without digit") << "a~b" << false << false;
        QTest::newRow("device") << "con" << true << false;
        QTest::newRow("device mixed case") << "Lpt3" << true << false;
        QTest::newRow("clock device") << "CLOCK$" << true << false;
        QTest::newRow("device with suffix") << "CON.txt" << false << false;
        QTest::newRow("com0 is no device") << "COM0" << false << false;
        QTest::newRow("trailing dot") << "name." << true << false;
        QTest::newRow("trailing blank") << "name " << true << false;
        // Fails the plain check as well, unlike a trailing blank, because a tab is a control
        // character wherever it stands.
        QTest::newRow("trailing tab") << "name\t" << true << true;
        QTest::newRow("colon") << "a:b" << true << false;
        QTest::newRow("reserved characters") << "a?b" << true << false;
        QTest::newRow("star") << "a*" << true << false;
        QTest::newRow("pipe") << "a|b" << true << false;
        QTest::newRow("angle") << "<a>" << true << false;
        QTest::newRow("quote") << "a\"b" << true << false;
        QTest::newRow("decomposed accent") << kDecomposedE << true << false;
        QTest::newRow("composed accent") << QString(QChar(0x00E9)) << false << false;
        QTest::newRow("slash") << "a/b" << true << true;
        QTest::newRow("backslash") << "a\\b" << true << true;
        QTest::newRow("control") << QStringLiteral("a") + QChar(0x01) + QStringLiteral("b")
                                 << true << true;
        // The NUL is added as a QChar because a C string literal would end at it and test the name
        // "a" instead. The next two rows mark the edge of the range: 0x1F is still a control
        // character, 0x20 is a space and allowed.
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) << true << true;
        QTest::newRow("unit separator") << QStringLiteral("a") + QChar(0x1F) << true << true;
        QTest::newRow("space is no control") << "a b" << false << false;
        QTest::newRow("leading dot") << ".hidden" << false << false;
    }

    void fileNameValidity()
    {
        QFETCH(QString, name);
        CLogCapture capture;
        QTEST(CPath::isFileNameInvalid(name, true), "strictInvalid");
        QTEST(CPath::isFileNameInvalid(name, false), "plainInvalid");

        // The same verdicts hold for a path ending in that name, whose other
        // components are valid; the root is never judged.
        if (!name.contains(QLatin1Char('/'))) {
            // The root contains a colon, which the strict check rejects inside a name. Rows that
            // expect a valid result can pass only if the root is left out. Names with "/" are
            // skipped because "a/b" would be split into two valid names.
            CPath path(QStringLiteral("C:/ok"));
            path.append(CPath(name));
            QTEST(path.isInvalid(true), "strictInvalid");
            QTEST(path.isInvalid(false), "plainInvalid");
        }
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void tooLong_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("tooLong");

        // The limits are 255 bytes for a name and 4096 for a whole path, both still allowed. The
        // rows test the last accepted and the first rejected length.
        const QString n255 = nameOfBytes(255);
        const QString n256 = nameOfBytes(256);
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("name 255") << "/a/" + n255 << false;
        QTest::newRow("name 256") << "/a/" + n256 << true;
        QTest::newRow("folder 256") << "/" + n256 + "/a" << true;
        QTest::newRow("relative name 256") << n256 << true;
        QTest::newRow("name 254 two-byte") << "/" + nameOfBytes(254, true) << false;
        // Has just 128 characters but 256 bytes, so it is too long only if bytes are counted. A
        // folder in the middle of a path is held to the same limit as the last name.
        QTest::newRow("name 256 two-byte") << "/" + nameOfBytes(256, true) << true;

        for (const bool wide : {false, true}) {
            const QString kind = wide ? QStringLiteral(" two-byte") : QString();
            const QString p4096 = pathOfBytes(4096, wide);
            const QString p4097 = pathOfBytes(4097, wide);
            // Checks the helper before its result is used, since a path that is off by one would
            // test the wrong side of the limit. In the two-byte case 4096 bytes are only 2064
            // characters.
            QCOMPARE(p4096.toUtf8().size(), 4096);
            QCOMPARE(p4097.toUtf8().size(), 4097);
            // The pointer from qPrintable lasts only until the end of the statement, which is
            // enough because newRow copies the tag. The suffix keeps the names of the two rounds
            // apart.
            QTest::newRow(qPrintable("path 4096" + kind)) << p4096 << false;
            QTest::newRow(qPrintable("path 4097" + kind)) << p4097 << true;
        }
    }

    void tooLong()
    {
        QFETCH(QString, path);
        const CPath p(path);
        QTEST(p.isTooLong(false), "tooLong");
        QTEST(p.isTooLong(true), "tooLong");
    }

    // Every bad argument is reported once through the assertion reporter with
    // the condition below, and the call goes on as documented.
    void assertions_data()
    {
        // An empty condition means that no assertion may be raised. The expected column is the
        // path after the call: apart from rows whose input cannot be parsed, it equals the
        // starting path, so a rejected call changes nothing.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("returned");

        // This is the text of the checked expression as it appears in the message, so it must
        // match character for character, down to the outer parentheses. The rows for the index
        // operator spell the condition without them and cannot share this string.
        const QString range = QStringLiteral("((index >= 0) && (index < size()))");
        QTest::newRow("unc without server") << "parse" << "///" << 0 << "" << "!components.isEmpty()"
                                            << "" << "";
        QTest::newRow("unc bom-only server") << "parse" << QStringLiteral("//") + kBom << 0 << ""
                                             << "!components.isEmpty()" << "" << "";
        QTest::newRow("url not local") << "url" << "http://example.org/a" << 0 << ""
                                       << "url.isLocalFile()" << "" << "";
        // Uses the text column and never builds a path from the row, so the expected path is
        // empty. An empty name is reported and also counts as invalid.
        QTest::newRow("empty file name") << "isFileNameInvalid" << "" << 0 << ""
                                         << "!fileName.isEmpty()" << "" << "true";
        QTest::newRow("setFirst empty") << "setFirst" << "/a" << 0 << "" << "!str.isEmpty()"
                                        << "/a" << "";
        QTest::newRow("setLast empty") << "setLast" << "/a" << 0 << "" << "!str.isEmpty()" << "/a"
                                       << "";
        QTest::newRow("replaceAt empty") << "replaceAt" << "/a" << 1 << "" << "!str.isEmpty()"
                                         << "/a" << "";
        QTest::newRow("replaceAt first empty") << "replaceAt" << "/a" << 0 << ""
                                               << "!str.isEmpty()" << "/a" << "";
        QTest::newRow("takeAt past end") << "takeAt" << "a/b" << 2 << "" << range << "a/b" << "";
        QTest::newRow("takeAt negative") << "takeAt" << "a/b" << -1 << "" << range << "a/b" << "";
        QTest::newRow("takeAt on empty") << "takeAt" << "" << 0 << "" << range << "" << "";
        QTest::newRow("replaceAt past end") << "replaceAt" << "/a" << 2 << "x" << range << "/a"
                                            << "";
        QTest::newRow("replaceAt negative") << "replaceAt" << "/a" << -1 << "x" << range << "/a"
                                            << "";
        QTest::newRow("removeAt past end") << "removeAt" << "/a/b" << 3 << "" << range << "/a/b"
                                           << "";
        QTest::newRow("removeAt negative") << "removeAt" << "/a/b" << -1 << "" << range << "/a/b"
                                           << "";
        QTest::newRow("element past end") << "element" << "/a" << 2 << ""
                                           << "(index >= 0) && (index < size())" << "/a" << "";
        QTest::newRow("element negative") << "element" << "a" << -1 << ""
                                          << "(index >= 0) && (index < size())" << "a" << "";
        QTest::newRow("indexOf from past end") << "indexOf" << "/a" << 2 << "a"
                                               << "((from >= 0) && (from < size()))" << "/a"
                                               << "-1";
        QTest::newRow("indexOf from negative") << "indexOf" << "/a" << -1 << "a"
                                               << "((from >= 0) && (from < size()))" << "/a"
                                               << "-1";
        // The start 3 is out of range, yet an empty path answers -1 without an assertion, so
        // callers need not test for emptiness first. chop treats an empty path the same way.
        QTest::newRow("indexOf on empty is silent") << "indexOf" << "" << 3 << "a" << "" << ""
                                                    << "-1";
        QTest::newRow("chop on empty is silent") << "chop" << "" << 1 << "" << "" << "" << "";
    }

    void assertions()
    {
        QFETCH(QString, op);
        QFETCH(QString, path);
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(QString, condition);

        CLogCapture capture;
        CPath p;
        QString returned;
        if (op == "parse") {
            p = CPath(path);
        } else if (op == "url") {
            p = CPath(QUrl(path));
        } else if (op == "isFileNameInvalid") {
            returned = CPath::isFileNameInvalid(text, false) ? "true" : "false";
        } else {
            // The starting path is built while messages are already being captured, so it must
            // parse without an assertion of its own. Otherwise the count of one below would fail.
            p = CPath(path);
            if (op == "setFirst")
                p.setFirst(text);
            else if (op == "setLast")
                p.setLast(text);
            else if (op == "replaceAt")
                p.replaceAt(index, text);
            else if (op == "takeAt")
                returned = p.takeAt(index);
            else if (op == "removeAt")
                p.removeAt(index);
            else if (op == "element")
                returned = p[index];
            else if (op == "indexOf")
                returned = QString::number(p.indexOf(text, index));
            else if (op == "chop")
                p.chop(index);
            else
                QFAIL("unknown operation");
        }

        QTEST(p.absolutePathAndName(), "expected");
        QTEST(returned, "returned");
        const auto asserts = capture.withTag("[Assert]");
        if (condition.isEmpty()) {
            QVERIFY(asserts.isEmpty());
        } else {
            // Exactly one message: a bad argument must not be reported again by a helper further
            // down. The program also has to keep running after the report, or the checks on the
            // path above could not have been reached.
            QCOMPARE(asserts.size(), 1);
            // The comparison ends before the number in the message, so moving code around in
            // Path.cpp does not break the test, while renaming that file or rewording a condition
            // does.
            const QString prefix = QStringLiteral("ASSERT: \"%1\" in file Path.cpp, line ").arg(condition);
            QVERIFY2(asserts.first().text.startsWith(prefix), qPrintable(asserts.first().text));
        }
    }

    void labels_data()
    {
        QTest::addColumn<int>("label");
        QTest::addColumn<QString>("expected");

        QTest::newRow("executable") << 0 << "palvorine";
        QTest::newRow("application") << 1 << "palvorine";
        QTest::newRow("home folder") << 2 << ".palvorine";
        // Values without a label of their own, here 7 and -1, give the same text as the home
        // folder label. The caller gets a usable string for any number.
        QTest::newRow("unknown") << 7 << ".palvorine";
        QTest::newRow("negative") << -1 << ".palvorine";
    }

    void labels()
    {
        QFETCH(int, label);
        QTEST(QString::fromWCharArray(kmLabel(KmLabelType(label))), "expected");
    }

    void applicationIdLabel()
    {
        const QString id = QString::fromWCharArray(kmLabel(KmLabelApplicationId));
        const QStringList labels = id.split(QLatin1Char('.'));
        // The identifier must consist of at least three parts joined by dots, the last being the
        // program's name. An empty part would mean a dot at either end or two in a row, and the
        // last check excludes that.
        QVERIFY(labels.size() >= 3);
        QCOMPARE(labels.last(), QStringLiteral("palvorine"));
        QVERIFY(!labels.contains(QString()));
    }

    // Texts whose cleaning once climbed above the root, kept a "." or did not
    // read back as themselves.
    void normalisedAtTheRoot_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // The second ".." reaches the root only after the first one has cancelled "a". Testing
        // just the start of the raw text for "/.." would miss it.
        QTest::newRow("dotdot uncovered by cleaning") << "/a/../../x" << "/x";
        QTest::newRow("many dotdots") << "/a/b/../../../../x/./y" << "/x/y";
        QTest::newRow("dotdot after dot") << "/./../x" << "/x";
        QTest::newRow("rooted cancels") << "/a/.." << "/";
        // Two slashes followed by another slash and a dot are read as the plain root, whereas
        // "///" alone is reported in the assertions rows as a server without a name.
        QTest::newRow("triple slash dot") << "///." << "/";
        QTest::newRow("triple slash dot name") << "///.x/y" << "/.x/y";
        QTest::newRow("unc dotdot uncovered") << "//srv/a/../../x" << "//SRV/x";
        // With the mark removed, the would-be server starts with a dot, so the text is taken as
        // rooted. The mark therefore has to go before the decision between server and root is
        // made.
        QTest::newRow("unc bom before dot") << QStringLiteral("//") + kBom + ".x" << "/.x";
        QTest::newRow("drive dotdot uncovered") << "c:/a/../../x" << "C:/x";
        QTest::newRow("drive cancels") << "C:/a/.." << "C:/";
        QTest::newRow("relative keeps its climb") << "a/../../x" << "../x";
        // Cancelling "a" brings "c:" to the front, where the printed text would be read as a
        // drive. The "./" in the output prevents that and is not a component that was kept by
        // mistake.
        QTest::newRow("relative drive-like first name") << "a/../c:/x" << "./c:/x";
        QTest::newRow("relative dot before drive-like name") << "./c:" << "./c:";
        QTest::newRow("double bom") << kBom + kBom + QStringLiteral("a") << "a";
    }

    void normalisedAtTheRoot()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);

        const CPath path(input);
        QCOMPARE(path.absolutePathAndName(), expected);
        // Parsing the printed form must give back the same path, since paths are stored and passed
        // on as text. A form that needed a second cleaning would fail here.
        QCOMPARE(CPath(path.absolutePathAndName()), path);
        // Only rooted paths must be free of dots. A relative one may still start with ".." or
        // consist of a single ".".
        if (!path.root().isEmpty()) {
            QVERIFY(!path.components(true).contains(QStringLiteral("..")));
            QVERIFY(!path.components(true).contains(QStringLiteral(".")));
        }
    }

    // Separates two kinds of climbing. In a rooted path the surplus ".." is gone after parsing, so
    // the result stays below "/space". A relative "../x" still carries its climb and leaves the
    // base: "/space/../x" is "/x".
    void absoluteToStaysInBase_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        QTest::newRow("uncovered dotdot") << "/a/../../x" << "/space/x";
        QTest::newRow("only dotdots") << "/../../.." << "/space";
        QTest::newRow("visible relative climb") << "../x" << "/x";
    }

    void absoluteToStaysInBase()
    {
        QFETCH(QString, path);
        QTEST(CPath(path).absoluteTo(CPath("/space")).absolutePathAndName(), "expected");
    }

    // Sizes a fuzzer rarely reaches: many names and many ".." at once.
    void longPathsNormalise()
    {
        const QString down = QStringLiteral("a/").repeated(50000);
        const QString up = QStringLiteral("../").repeated(60000);
        // 50000 names meet 60000 steps up. At a root the surplus of 10000 is dropped, while the
        // relative path in the next check has to keep exactly that many.
        QCOMPARE(CPath(QStringLiteral("/") + down + up + QStringLiteral("x")).absolutePathAndName(),
                 QStringLiteral("/x"));
        QCOMPARE(CPath(down + up + QStringLiteral("x")).absolutePathAndName(),
                 QStringLiteral("../").repeated(10000) + QStringLiteral("x"));
        const CPath deep(QStringLiteral("/") + down);
        // The root plus 50000 names. The slash at the end of the text adds no element.
        QCOMPARE(deep.size(), 50001);
        QCOMPARE(CPath(deep.absolutePathAndName()), deep);
    }

    // Generated texts from the pieces that trouble a parser: every path reads
    // back from its text form, a rooted path holds no "." or "..", and
    // re-rooting never leaves the base unless the path itself starts with "..".
    void generatedRoundTrip()
    {
        const QStringList pieces{QStringLiteral("/"), QStringLiteral("//"), QStringLiteral("."),
                                 QStringLiteral(".."), QStringLiteral("a"), QStringLiteral("b"),
                                 QStringLiteral("c:"), QStringLiteral("\\"), kBom,
                                 QStringLiteral(".x"), QString::fromUtf8("\xc3\xa9"),
                                 QStringLiteral("srv")};
        const CPath base(QStringLiteral("/home/u/Space"));
        // A fixed seed yields the same texts on every run, so a failure can be repeated. Changing
        // the pieces, their order or the number of draws changes all the texts that follow.
        QRandomGenerator random(110);
        CLogCapture capture;
        for (int round = 0; round < 5000; ++round) {
            QString text;
            // The upper bound is exclusive, so a text is made of one to eight pieces.
            const int count = random.bounded(1, 9);
            for (int i = 0; i < count; ++i)
                text += pieces.at(random.bounded(pieces.size()));
            const CPath path(text);
            // Some combinations, such as slashes alone, leave an empty path. Skipping them also
            // protects the call to first() below: a path that is not empty and has no root holds
            // at least one component.
            if (path.isEmpty())
                continue;
            const QString form = path.absolutePathAndName();
            QVERIFY2(CPath(form) == path, qPrintable(text + QStringLiteral(" -> ") + form));
            if (!path.root().isEmpty()) {
                QVERIFY2(!path.components(true).contains(QStringLiteral("..")), qPrintable(text));
                QVERIFY2(!path.components(true).contains(QStringLiteral(".")), qPrintable(text));
            }
            const CPath rebased = path.absoluteTo(base);
            const bool climbs = path.root().isEmpty()
                && path.components(true).first() == QStringLiteral("..");
            // A drive root has two characters and a server root starts with two slashes, while the
            // plain root is a single one. absoluteTo keeps such paths whole below a folder, so
            // they lie outside the base by rule and are exempt, but only if they really came back
            // unchanged.
            const bool movesAway = (path.root().startsWith(QStringLiteral("//")) || path.root().size() == 2)
                && rebased == path;
            if (!climbs && !movesAway)
                QVERIFY2(rebased.isSubPath(base), qPrintable(text + QStringLiteral(" -> ")
                                                             + rebased.absolutePathAndName()));
        }
    }

    // The forms the rest of the program relies on when it maps a Space path
    // to the local folder and back.
    void spaceRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const CPath spaceRoot(QDir(dir.path()));
        const CPath inSpace(QStringLiteral("/Reports/q1.pdf"));
        // The leading slash of the Space path stands for the top of the Space and not of the disk,
        // so it is dropped when the path is placed below the local folder.
        const CPath local = inSpace.absoluteTo(spaceRoot);
        QCOMPARE(local.absolutePathAndName(), dir.path() + QStringLiteral("/Reports/q1.pdf"));
        QVERIFY(local.isSubPath(spaceRoot));
        const CPath back = local.relativeTo(spaceRoot);
        // relativeTo yields a path without a root, and the database form supplies the slash at
        // both ends. The result therefore matches the form of the original "/Reports/q1.pdf"
        // without the caller adding a root.
        QCOMPARE(back.dbPathAndName(), QStringLiteral("/Reports/q1.pdf/"));
        QCOMPARE(back.dbPath(), QStringLiteral("/Reports/"));
        // Closes the circle: the relative path placed below the same folder must be equal to the
        // local path it came from.
        QCOMPARE(back.absoluteTo(spaceRoot), local);
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so the moc output has
// to be included after it, where the complete class is visible.
KM_TEST_MAIN(TestPath)
#include "tst_path.moc"
