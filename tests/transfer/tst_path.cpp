/*
 * Pins down how CTransferPath splits text at slashes and puts it back together. Two properties
 * besides the components carry through nearly all cases: whether the path starts with a slash and
 * whether it ends as a directory. The ending decides if an append starts a new component or
 * lengthens the last one. Table-driven cases cover parsing, joining and trimming, while the other
 * tests chain calls on one object. Where a call is expected to assert, a log capture compares the
 * text of the failed condition.
 */
#include <QtTest>

#include "db/TransferPath.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestTransferPath : public QObject
{
    Q_OBJECT

private slots:
    void fromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("components");
        QTest::addColumn<bool>("leadingSlash");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("empty");

        // A lone slash has no components, yet it is not empty: it counts as leading slash and
        // directory at once. Empty text has neither.
        QTest::newRow("root") << "/" << QStringList() << true << true << "/" << false;
        QTest::newRow("empty") << "" << QStringList() << false << false << "" << true;
        QTest::newRow("double slash") << "a//b/" << QStringList {"a", "b"} << false << true << "a/b/" << false;
        QTest::newRow("rooted file") << "/d/s/log.txt" << QStringList {"d", "s", "log.txt"} << true << false
                                     << "/d/s/log.txt" << false;
        // A run of slashes collapses to root; it does not yield empty components.
        QTest::newRow("slashes only") << "///" << QStringList() << true << true << "/" << false;
    }

    void fromText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, components);
        QFETCH(bool, leadingSlash);
        QFETCH(bool, isDir);
        QFETCH(QString, form);
        QFETCH(bool, empty);

        const CTransferPath path(text);
        QCOMPARE(path.toString(), form);
        QCOMPARE(path.isEmpty(), empty);
        QCOMPARE(path.endsWithSlash(), isDir);
        // value(0) gives an empty string for an empty list, so first() must return an empty string
        // for root and for empty text.
        QCOMPARE(path.first(), components.value(0));
        QCOMPARE(path.last(), components.isEmpty() ? QString() : components.last());
        // The leading slash is visible in the text of the components alone.
        CTransferPath alone(path);
        // For root this clears the directory flag, and the text must still start with a slash.
        alone.setIsDir(false);
        QCOMPARE(alone.toString().startsWith(QLatin1Char('/')), leadingSlash);
        QCOMPARE(CTransferPath(text.toUtf8().constData()), path);
    }

    void nullTextIsEmpty()
    {
        // The cast selects the const char * constructor, which has to accept null.
        QVERIFY(CTransferPath(static_cast<const char *>(nullptr)).isEmpty());
        QVERIFY(CTransferPath().isEmpty());
    }

    void append_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("joined");

        // The left side does not end with a slash, so the right side continues its last component:
        // b and c become bc.
        QTest::newRow("file and name join") << "a/b" << "c" << "a/bc";
        QTest::newRow("folder and name") << "a/b/" << "c" << "a/b/c";
        QTest::newRow("file and rooted name") << "a/b" << "/c" << "a/b/c";
        QTest::newRow("empty and rooted folder") << "" << "/c/" << "/c/";
        QTest::newRow("empty and name") << "" << "c" << "c";
        QTest::newRow("root and name") << "/" << "c/d" << "/c/d";
        // Just the touching components merge, b and c into bc; d stays separate and the trailing
        // slash comes from the right side.
        QTest::newRow("file and folder path") << "/a/b" << "c/d/" << "/a/bc/d/";
        // Nothing to join: the components stay, the directory flag is the other's.
        QTest::newRow("file and empty") << "a/b" << "" << "a/b";
        QTest::newRow("file and bare slash") << "a/b" << "/" << "a/b/";
    }

    void append()
    {
        QFETCH(QString, path);
        QFETCH(QString, other);
        QFETCH(QString, joined);
        CTransferPath result(path);
        result.append(CTransferPath(other));
        QCOMPARE(result.toString(), joined);
        QCOMPARE((CTransferPath(path) + CTransferPath(other)).toString(), joined);
        // Parsing the expected text must give an equal path, so the join may not leave behind a
        // state that differs from a freshly parsed one.
        QCOMPARE(CTransferPath(joined), result);
    }

    void appendDirFileAndPrepend()
    {
        CTransferPath dir(QStringLiteral("/d/"));
        // appendDir makes the result a directory although s has no slash; appendFile below does
        // the reverse and drops the slash of last.log/.
        dir.appendDir(CTransferPath(QStringLiteral("s")));
        QCOMPARE(dir.toString(), QStringLiteral("/d/s/"));
        dir.appendFile(CTransferPath(QStringLiteral("last.log/")));
        QCOMPARE(dir.toString(), QStringLiteral("/d/s/last.log"));

        CTransferPath tail(QStringLiteral("log/7"));
        tail.prepend(CTransferPath(QStringLiteral("/d/s/")));
        QCOMPARE(tail.toString(), QStringLiteral("/d/s/log/7"));

        // The empty third part must not take away the slash after s, or f would be glued on and
        // give /d/sf.
        const CTransferPath four(QStringLiteral("/d/"), QStringLiteral("s/"), QString(), QStringLiteral("f"));
        QCOMPARE(four.toString(), QStringLiteral("/d/s/f"));
    }

    void concatWithExtension()
    {
        const CTransferPath base(QStringLiteral("a/b"));
        QCOMPARE(base.concat(CTransferPath(QStringLiteral("c")), QStringLiteral("txt")).toString(),
            QStringLiteral("a/bc.txt"));
        // Slashes around the extension are stripped before the dot is put in front; with an empty
        // extension, as in the next case, no dot is added.
        QCOMPARE(base.concat(CTransferPath(QStringLiteral("c")), QStringLiteral("/txt/")).toString(),
            QStringLiteral("a/bc.txt"));
        QCOMPARE(base.concat(CTransferPath(QStringLiteral("/c")), QString()).toString(), QStringLiteral("a/b/c"));
        QCOMPARE(base.toString(), QStringLiteral("a/b"));
    }

    void restParentAndRelative()
    {
        // rest() drops the first component together with the leading slash. parent() drops the
        // last one, keeps the leading slash and ends as a directory.
        QCOMPARE(CTransferPath(QStringLiteral("/a/b/")).rest().toString(), QStringLiteral("b/"));
        QCOMPARE(CTransferPath(QStringLiteral("a/b")).parent().toString(), QStringLiteral("a/"));
        QCOMPARE(CTransferPath(QStringLiteral("/a/b/")).parent().toString(), QStringLiteral("/a/"));

        CLogCapture log;
        // An empty path has no parent: the call logs a failed assertion and still returns root.
        // The condition is compared as text, so renaming the variable in it breaks this test.
        QCOMPARE(CTransferPath().parent().toString(), QStringLiteral("/"));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!ret.m_Path.isEmpty()")});

        const CTransferPath space(QStringLiteral("/d/s"));
        // The object is the base and the argument is the longer path, not the other way round.
        QCOMPARE(space.relativeTo(CTransferPath(QStringLiteral("/d/s/log/7"))).toString(), QStringLiteral("log/7"));
        bool inside = false;
        // The base itself counts as inside and gives a single slash, which keeps it apart from the
        // empty result for outside paths.
        QCOMPARE(space.relativeTo(CTransferPath(QStringLiteral("/d/s/")), &inside).toString(), QStringLiteral("/"));
        QVERIFY(inside);
        // A path that does not start with every component of the base is not
        // inside it, even when some names match on the way.
        const CTransferPath folder(QStringLiteral("/dav/Space/log/3L/"));
        for (const char *outside : {"/4M", "/log/3L/2M", "/dav/Other/log/3L/7M", "/dav/Space/log/", "/x/dav/Space/log/3L/1M"}) {
            // Preset to the wrong answer so that the call has to write false itself.
            inside = true;
            QVERIFY2(folder.relativeTo(CTransferPath(QString::fromLatin1(outside)), &inside).isEmpty(), outside);
            QVERIFY2(!inside, outside);
        }
        QCOMPARE(folder.relativeTo(CTransferPath(QStringLiteral("/dav/Space/log/3L/2M")), &inside).toString(),
            QStringLiteral("2M"));
        QVERIFY(inside);
    }

    void equalityAndOrder()
    {
        // Leading and trailing slashes take part in equality; doubled slashes do not, because
        // parsing has already removed them.
        QVERIFY(CTransferPath(QStringLiteral("a/b")) != CTransferPath(QStringLiteral("a/b/")));
        QVERIFY(CTransferPath(QStringLiteral("a/b")) != CTransferPath(QStringLiteral("/a/b")));
        QVERIFY(CTransferPath(QStringLiteral("a//b")) == CTransferPath(QStringLiteral("a/b")));
        QVERIFY(CTransferPath(QStringLiteral("a/b")) < CTransferPath(QStringLiteral("a/c")));
        QVERIFY(!(CTransferPath(QStringLiteral("a/c")) < CTransferPath(QStringLiteral("a/b"))));

        QString text;
        QDebug(&text).nospace() << CTransferPath(QStringLiteral("/d/s/"));
        QCOMPARE(text, QStringLiteral("\"/d/s/\""));
    }

    void writableComponents()
    {
        CTransferPath path(QStringLiteral("/d/s/f"));
        // Writing through the index may bring in slashes. The next read splits x/y into two
        // components, so rest() starts with x rather than x/y.
        path[1] = QStringLiteral("x/y");
        QCOMPARE(path.toString(), QStringLiteral("/d/x/y/f"));
        QCOMPARE(path.last(), QStringLiteral("f"));
        QCOMPARE(path.rest().first(), QStringLiteral("x"));

        // A component set to an empty string disappears, and x moves up to the front.
        path[0] = QString();
        QCOMPARE(path.first(), QStringLiteral("x"));

        CTransferPath empty;
        // On an empty path lastRef() has to create a component to refer to.
        empty.lastRef() = QStringLiteral("page1");
        QCOMPARE(empty.toString(), QStringLiteral("page1"));
        CTransferPath file(QStringLiteral("a/b.log"));
        file.lastRef().append(QStringLiteral(".tmp"));
        QCOMPARE(file.toString(), QStringLiteral("a/b.log.tmp"));

        // A copy taken while a change is pending sees it normalised.
        CTransferPath pending(QStringLiteral("a/b"));
        pending[0] = QStringLiteral("p/q");
        const CTransferPath copy(pending);
        QCOMPARE(copy.first(), QStringLiteral("p"));
        QCOMPARE(copy, CTransferPath(QStringLiteral("p/q/b")));
    }

    void trimSeparators_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trimmed");
        // Whole runs of slashes go at both ends, while the one between a and b stays.
        QTest::newRow("both") << "//a/b//" << "a/b";
        QTest::newRow("none") << "a" << "a";
        QTest::newRow("only slashes") << "///" << "";
        QTest::newRow("empty") << "" << "";
    }

    void trimSeparators()
    {
        QFETCH(QString, text);
        QFETCH(QString, trimmed);
        QCOMPARE(CTransferPath::forceNoLeadingAndTrailingPathSeperators(text), trimmed);
    }
};

// The class is declared in a source file, so the moc output has to be included after it; otherwise
// its meta-object code would be missing.
KM_TEST_MAIN(TestTransferPath)
#include "tst_path.moc"
