/*
 * Checks QtCSV's output at two levels: the text that ContentIterator builds and the bytes that
 * Writer puts into a device or file. The rows of lines_data() feed lines(), which expects the same
 * text from both levels. The file cases write inside a temporary folder of their own and read the
 * result back through qtCsvRead(). The chunk cases pull text from a ContentIterator until
 * hasChunk() turns false. No state passes from one case to the next.
 */
#include <QtTest>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include "platform/qtcsv/QtCsv.h"
#include "support/TestMain.h"

namespace {

QByteArray qtCsvRead(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened distinct from an empty one when a comparison
    // fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QtCSV::StringData qtCsvRows(int count)
{
    QtCSV::StringData data;
    // Each row holds its own index as text, so a chunk's first and last values show which rows it
    // covers.
    for (int i = 0; i < count; ++i)
        data.addRow({QString::number(i)});
    return data;
}

} // namespace

class TestQtCsv : public QObject
{
    Q_OBJECT

private slots:
    void lines_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << QStringList{"a", "b c"} << "," << "\"a\",\"b c\"\n";
        // Each quote inside a value is doubled before the value is enclosed, so the closing "hi"
        // ends in three quotes: two for the inner one, one for the end.
        QTest::newRow("delimiter inside") << QStringList{"say \"hi\""} << "," << "\"say \"\"hi\"\"\"\n";
        QTest::newRow("separator inside") << QStringList{"a,b", "c"} << "," << "\"a,b\",\"c\"\n";
        QTest::newRow("line feed inside") << QStringList{"a\nb"} << "," << "\"a\nb\"\n";
        QTest::newRow("empty values") << QStringList{"", ""} << "," << "\"\",\"\"\n";
        QTest::newRow("semicolon") << QStringList{"a;b", "c"} << ";" << "\"a;b\";\"c\"\n";
        QTest::newRow("umlaut") << QStringList{QStringLiteral("Gr\u00fc\u00dfe")} << ";"
                                << QStringLiteral("\"Gr\u00fc\u00dfe\"\n");
    }

    void lines()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, separator);
        QFETCH(QString, line);
        QCOMPARE(QtCSV::ContentIterator::line(values, separator, QStringLiteral("\"")), line);
        QtCSV::StringData data;
        data.addRow(values);
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(QtCSV::Writer::write(buffer, data, separator, QStringLiteral("\"")));
        // No codec is passed to the writer, so the umlaut row also pins UTF-8 as the default
        // encoding.
        QCOMPARE(buffer.data(), line.toUtf8());
    }

    void rewriteThenAppend()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("t.csv"));
        QtCSV::StringData first;
        first.addRow({QStringLiteral("1"), QStringLiteral("\u00e4")});
        QVERIFY(QtCSV::Writer::write(path, first, QStringLiteral(","), QStringLiteral("\""),
            QtCSV::Writer::REWRITE, {QStringLiteral("A"), QStringLiteral("B")}, {QStringLiteral("end")},
            QTextCodec::codecForName("UTF-8")));
        QtCSV::StringData second;
        second.addRow({QStringLiteral("2"), QStringLiteral("x")});
        QVERIFY(QtCSV::Writer::write(path, second, QStringLiteral(","), QStringLiteral("\""),
            QtCSV::Writer::APPEND));
        // The appended row lands after the earlier footer: appending only adds bytes at the end
        // and does not look for "end". Both writes must agree on the encoding, though only the
        // first names a codec.
        const QByteArray expected = QStringLiteral("\"A\",\"B\"\n\"1\",\"\u00e4\"\n\"end\"\n\"2\",\"x\"\n").toUtf8();
        const QByteArray written = qtCsvRead(path);
        QCOMPARE(written, expected);
        // No byte-order mark, no carriage return.
        QVERIFY(!written.startsWith("\xEF\xBB\xBF"));
        QVERIFY(!written.contains('\r'));
        // Rewriting replaces the whole file.
        QVERIFY(QtCSV::Writer::write(path, second));
        // The call above leaves out mode, separator and delimiter, so this also pins their
        // defaults: rewrite, comma and double quote.
        QCOMPARE(qtCsvRead(path), QByteArray("\"2\",\"x\"\n"));
    }

    void nothingToWrite()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("t.csv"));
        // With no rows, header or footer the write reports failure, and it must not leave an empty
        // file behind.
        QVERIFY(!QtCSV::Writer::write(path, QtCSV::StringData()));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QtCSV::Writer::write(QString(), qtCsvRows(1)));
        // A folder that does not exist: the write fails.
        QVERIFY(!QtCSV::Writer::write(dir.filePath(QStringLiteral("missing/t.csv")), qtCsvRows(1)));
    }

    void chunksOfAThousandRows()
    {
        const QtCSV::StringData data = qtCsvRows(2500);
        QtCSV::ContentIterator content(data, QStringLiteral(","), QStringLiteral("\""), {QStringLiteral("n")});
        QStringList chunks;
        while (content.hasChunk())
            chunks << content.getNextChunk();
        QCOMPARE(chunks.size(), 3);
        // The header does not count towards the thousand rows: 1 header line + 1000 rows = 1001
        // line feeds.
        QCOMPARE(chunks.at(0).count(QLatin1Char('\n')), 1001);
        QVERIFY(chunks.at(0).startsWith(QStringLiteral("\"n\"\n\"0\"\n")));
        QCOMPARE(chunks.at(1).count(QLatin1Char('\n')), 1000);
        QVERIFY(chunks.at(1).startsWith(QStringLiteral("\"1000\"\n")));
        QCOMPARE(chunks.at(2).count(QLatin1Char('\n')), 500);
        QVERIFY(chunks.at(2).endsWith(QStringLiteral("\"2499\"\n")));
        // Asking again after the last chunk is allowed and gives empty text.
        QVERIFY(content.getNextChunk().isEmpty());
    }

    void footerAfterAFullChunk()
    {
        const QtCSV::StringData data = qtCsvRows(1000);
        QtCSV::ContentIterator content(data, QStringLiteral(","), QStringLiteral("\""), {}, {QStringLiteral("f")});
        QStringList chunks;
        while (content.hasChunk())
            chunks << content.getNextChunk();
        // The rows fill the first chunk exactly, so hasChunk() must stay true for the footer
        // alone; stopping at the last row would lose it.
        QCOMPARE(chunks.size(), 2);
        QCOMPARE(chunks.at(1), QStringLiteral("\"f\"\n"));
    }
};

KM_TEST_MAIN(TestQtCsv)
#include "tst_qtcsv.moc"
