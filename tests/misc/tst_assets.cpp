/*
 * Checks that CStringHelper::fileNameToAssetName maps a file name to the right icon kind, using a
 * table of suffixes kept apart from the code under test. The table feeds a data-driven test with
 * two spellings per suffix, and a second set of rows covers names without a known suffix and the
 * prefix argument. Another test calls the function from eight threads at once. It has to stay the
 * first slot, because Qt Test runs slots in declaration order and an earlier lookup would leave
 * nothing to race for.
 */
#include <QThread>
#include <QtTest>

#include "fs/StringHelper.h"
#include "support/TestMain.h"

namespace {
// The GUI's icon vocabulary, written out independently of the code.
const QList<QPair<QString, QString>> kTable = {
    {"archive", "7z ace apk arc arj bz2 cab gz jar lzh lz par par2 rar tar tgz tib xz z zip"},
    {"audio",
        "aac aif aiff ape alac ast cdda flac m4a mp2 mp3 mpc oga ra swa tak tta wav wave "
        "wma wv"},
    {"code",
        "as coffee c cc cpp cs css cxx h hpp htm html inc ini java js lua m mhtml pas php "
        "phtml rb rss vb vbs xhtml xmml"},
    {"database", "accdb accde fdb db odb"},
    {"font", "eot fon otf ttc ttf woff"},
    {"image",
        "ani b3d bmp cr2 crw cur dcx dds dip eps gif icl icns ico j2k jp2 jpc jpe jpeg jpf "
        "jpg jpx mng png psd svg svgz tga tif tiff war"},
    {"layout", "3dmlw ai ait ccc ccm ccs cad fm idml indd indt qxd"},
    {"pdf", "pdf"},
    {"presentaion", "key keynote odp otp pez pot pps ppt pptx shw slp thmx"},
    {"spreadsheet", "123 ods ots wks xls xlsx"},
    {"text", "asc csv txt log"},
    {"text_document", "doc docx odm odt ott rst pages"},
    {"video",
        "3gp aaf asf avi fla flv m1v m2v m4v mkv mov mp4 mpeg mpg nsv ogg ogv rm ts swf "
        "wmv"},
};
} // namespace

class TestAssets : public QObject
{
    Q_OBJECT

private slots:
    void concurrentFirstUse()
    {
        // Runs first: the tables are built by whichever thread comes first.
        QList<QThread *> threads;
        // Starts at 0 and is atomic because all eight threads may count a mismatch at the same
        // time.
        QAtomicInt wrong;
        for (int i = 0; i < 8; ++i) {
            // QThread::create returns a thread that is not running yet, so the starts can follow
            // closely in a loop of their own and the first lookups overlap.
            threads.append(QThread::create([&wrong] {
                for (int n = 0; n < 200; ++n) {
                    if (CStringHelper::fileNameToAssetName("a.wmv", QString()) != "video"
                        || CStringHelper::fileNameToAssetName("a.7z", QString()) != "archive")
                        wrong.ref();
                }
            }));
        }
        for (QThread *thread : threads)
            thread->start();
        for (QThread *thread : threads) {
            // The wait has to come before the delete, since destroying a QThread that is still
            // running aborts the program.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        // A relaxed load is enough here: every thread has been joined, so its increments are
        // visible.
        QCOMPARE(wrong.loadRelaxed(), 0);
    }

    void everySuffix_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("asset");
        int count = 0;
        for (const auto &entry : kTable) {
            for (const QString &suffix : entry.second.split(' ')) {
                ++count;
                const QString lower = "name." + suffix;
                // The capital N keeps the row names apart even where toUpper changes nothing, as
                // with "123": "name.123" and "Name.123".
                const QString upper = "Name." + suffix.toUpper();
                QTest::newRow(qPrintable(lower)) << lower << entry.first;
                QTest::newRow(qPrintable(upper)) << upper << entry.first;
            }
        }
        // Counts suffixes, not rows; each suffix gives two rows, so 348 in all. It catches slips
        // in the table: without the space after "wave", the joined literals would give "wavewma"
        // and a count of 173. Adding a suffix means raising this number.
        QCOMPARE(count, 174);
    }

    void everySuffix()
    {
        QFETCH(QString, fileName);
        // QTEST compares the result with the "asset" column of the current row.
        QTEST(CStringHelper::fileNameToAssetName(fileName, QString()), "asset");
    }

    void edgeCases_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("result");
        QTest::newRow("upper-case pdf") << "Report.PDF"
                                        << ""
                                        << "pdf";
        QTest::newRow("only last suffix") << "archive.tar.gz"
                                          << ""
                                          << "archive";
        QTest::newRow("jpeg") << "photo.JPEG"
                              << ""
                              << "image";
        QTest::newRow("bz2") << "data.bz2"
                             << ""
                             << "archive";
        QTest::newRow("no point") << "Makefile"
                                  << ""
                                  << "default";
        QTest::newRow("ending in point") << "notes."
                                         << ""
                                         << "default";
        QTest::newRow("hidden file") << ".bashrc"
                                     << ""
                                     << "default";
        // A leading point counts as the suffix separator, so ".txt" is text, while ".bashrc" above
        // falls to the default only because its suffix is not in the table.
        QTest::newRow("hidden file of a known kind") << ".txt"
                                                     << ""
                                                     << "text";
        QTest::newRow("folder suffix ignored") << "/x/y.d/readme"
                                               << ""
                                               << "default";
        QTest::newRow("path with known suffix") << "/Reports/2023/q1.xlsx"
                                                << ""
                                                << "spreadsheet";
        // This name has a suffix, but an unknown one, and gets the same answer as a name with
        // none.
        QTest::newRow("unknown") << "core.dump"
                                 << ""
                                 << "default";
        QTest::newRow("empty name") << ""
                                    << ""
                                    << "default";
        QTest::newRow("prefix") << "movie.mkv"
                                << "P"
                                << "Pvideo";
        // The prefix is joined as it is, without a separator, and goes before the default name
        // too.
        QTest::newRow("prefix default") << "README"
                                        << "icon-file-"
                                        << "icon-file-default";
    }

    void edgeCases()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, prefix);
        QTEST(CStringHelper::fileNameToAssetName(fileName, prefix), "result");
    }
};

// The include below is needed because a Q_OBJECT class defined in a .cpp file gets its meta-object
// code from a .moc file.
KM_TEST_MAIN(TestAssets)
#include "tst_assets.moc"
