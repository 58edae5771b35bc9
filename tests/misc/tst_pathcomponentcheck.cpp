/*
 * Checks three tests for path component strings against one table of samples. Each row gives a
 * value and the three answers expected for it, and checks() runs once per row. The answers are
 * nested: in these rows a global ID is also a path ID, and a path ID is also a plain name. A row
 * streams its answers in the order of the addColumn() calls, so a new column has to be filled in
 * every row.
 */
#include <QtTest>

#include "misc/PathComponentCheck.h"
#include "support/TestMain.h"

class TestPathComponentCheck : public QObject
{
    Q_OBJECT

private slots:
    void checks_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("plainName");
        QTest::addColumn<bool>("pathID");
        QTest::addColumn<bool>("globalID");

        QTest::newRow("empty") << QString() << false << false << false;
        QTest::newRow("dot") << QStringLiteral(".") << false << false << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false << false << false;
        QTest::newRow("climbing") << QStringLiteral("../../x") << false << false << false;
        QTest::newRow("a slash") << QStringLiteral("a/b") << false << false << false;
        // The explicit length 3 keeps the NUL and the "b" after it; without it the conversion
        // would stop at the NUL and test a plain "a".
        QTest::newRow("a NUL") << QString::fromLatin1("a\0b", 3) << false << false << false;
        QTest::newRow("a dot inside") << QStringLiteral("a.b") << true << false << false;
        QTest::newRow("a blank") << QStringLiteral("a b") << true << false << false;
        QTest::newRow("non-ASCII") << QStringLiteral("\u00e9t\u00e9") << true << false << false;
        QTest::newRow("fixture Space") << QStringLiteral("FIXTURESPACE1") << true << true << false;
        QTest::newRow("dash and underscore") << QStringLiteral("tree-res-2_1") << true << true << false;
        QTest::newRow("global ID") << QStringLiteral("HNTRQY0000000006CAD082Z2K07PZ898") << true << true << true;
        QTest::newRow("global ID in lower case") << QStringLiteral("hntrqy0000000006cad082z2k07pz898") << true << true
                                                 << true;
        QTest::newRow("31 characters") << QStringLiteral("HNTRQY0000000006CAD082Z2K07PZ89") << true << true
                                       << false;
        // Has the right length of 32 but ends in a dash, so length alone doesn't make a global ID.
        QTest::newRow("32 with a dash") << QStringLiteral("HNTRQY0000000006CAD082Z2K07PZ89-") << true << true
                                        << false;
        QTest::newRow("32 with a slash") << QStringLiteral("HNTRQY000000000/CAD082Z2K07PZ898") << false << false
                                         << false;
    }

    void checks()
    {
        QFETCH(QString, value);
        QFETCH(bool, plainName);
        QFETCH(bool, pathID);
        QFETCH(bool, globalID);
        QCOMPARE(CPathComponentCheck::isPlainName(value), plainName);
        QCOMPARE(CPathComponentCheck::isPathID(value), pathID);
        QCOMPARE(CPathComponentCheck::isGlobalID(value), globalID);
        // The same answers are expected for the UTF-8 bytes, where the three characters of the
        // non-ASCII row become five bytes.
        QCOMPARE(CPathComponentCheck::isPathID(value.toUtf8()), pathID);
        QCOMPARE(CPathComponentCheck::isGlobalID(value.toUtf8()), globalID);
    }
};

KM_TEST_MAIN(TestPathComponentCheck)
#include "tst_pathcomponentcheck.moc"
