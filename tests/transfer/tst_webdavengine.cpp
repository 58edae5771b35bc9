/*
 * Runs the WebDAV engine against a real Apache and checks both the requests it sends and the files
 * that end up on disk. An operation is started through webdavengineRun, which waits for the finish
 * signal and hands back the failure flag, methods and statuses for the test to compare. Static
 * helpers for slot numbers, URLs and listings are tested on fixed input. The server tests share
 * one server and one root folder, set up before the first test, so each works below a top folder
 * of its own.
 */
#include <QtTest>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>

#include "support/ApacheDavHarness.h"
#include "support/TestMain.h"
#include "transfer/HTTPImpl.h"
#include "transfer/Transfer.h"
#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "transfer/WebDAV2.h"
#include "transfer/WebDAV2_p.h"

namespace {

const char kWebdavengineUser[] = "alice";
// The colon and slash are separators in URLs, and the colon also in Basic credentials, so code
// that splits these at the wrong place would get a different password.
const char kWebdavenginePassword[] = "s3cr:et/pw";
// Waits between passes: a few milliseconds instead of seconds.
const int kWebdavengineSleepBase = 5;

// Runs one operation to its end; the methods of its requests in order.
struct WebdavengineRun
{
    // Starts as true so that a run which times out counts as failed, with both lists left empty.
    bool failed = true;
    QStringList methods;
    QList<int> statuses;
};

// The callable should just start an operation. The results are read after the finish signal, so
// objects it passes by pointer must live until this function returns.
template<class TCall>
WebdavengineRun webdavengineRun(CWebDAV2 &engine, TCall call)
{
    // The spy must be connected before the operation starts, or an early signal would be lost.
    QSignalSpy finished(&engine, &CHttpProtocol::requestFinished);
    call();
    WebdavengineRun run;
    // wait() runs the event loop and looks for a signal emitted after it was entered, so the
    // engine has to finish from the event loop and not inside call().
    if (!finished.wait(120000))
        return run;
    run.failed = finished.first().first().toBool();
    const QList<ATransfer> results = engine.getLastResults(ATransfer::eNoJob);
    for (const ATransfer &result : results) {
        run.methods.append(result.getStatus().getMethod());
        run.statuses.append(result.getStatus().getHttpStatusCode());
    }
    return run;
}

// Gives a marker text when the file can't be opened, so that a missing file and an empty one
// compare differently.
QByteArray webdavengineReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Splits a buffer into the byte arrays QDataStream wrote, each a 32-bit length followed by its
// bytes: "message 0" takes 4 + 9 = 13 bytes. A message cut off at the end sets the stream status
// and is dropped, which then shows up as a wrong count.
QList<QByteArray> webdavengineMessages(QByteArray bytes)
{
    QList<QByteArray> messages;
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    while (!stream.atEnd()) {
        QByteArray message;
        stream >> message;
        if (stream.status() != QDataStream::Ok)
            break;
        messages.append(message);
    }
    return messages;
}

} // namespace

// Qt Test calls initTestCase first and cleanupTestCase last, and runs a slot once per row of the
// _data slot with the same name.
class TestWebdavEngine : public QObject
{
    Q_OBJECT

private:
    // Owned here, and null until initTestCase has run. The three helpers below dereference it
    // without a check.
    CApacheDavHarness *m_Dav = nullptr;

    // The path must already be percent-encoded, as the URL is parsed in its encoded form.
    CTransferUrl davUrl(const QString &path) const
    {
        return CTransferUrl::fromEncoded(m_Dav->url(path).toUtf8());
    }
    // Maps the path given to davUrl to the file behind it, so a test can prepare or inspect what
    // the server works on.
    QString local(const QString &path) const { return m_Dav->root() + path; }
    // A trailing slash makes a folder together with its missing parents; any other path makes a
    // file, whose folder must exist already. A failed QVERIFY returns from this helper, not from
    // the test that called it.
    void makeLocal(const QString &path, const QByteArray &content = QByteArray())
    {
        if (path.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(local(path)));
        } else {
            // The file object ends with this block, so the content is flushed and closed before
            // handOver runs.
            QFile file(local(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(content) == content.size());
        }
        m_Dav->handOver(m_Dav->root());
    }

private slots:
    // If a check fails here, Qt Test skips the test functions but still calls cleanupTestCase.
    // Deleting m_Dav there works even when it is still null.
    void initTestCase()
    {
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        m_Dav = new CApacheDavHarness(
            QString::fromLatin1(kWebdavengineUser), QString::fromLatin1(kWebdavenginePassword));
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
    }

    void cleanupTestCase()
    {
        delete m_Dav;
        m_Dav = nullptr;
    }

    void nextFreeSlot_data()
    {
        QTest::addColumn<QList<quint32>>("numbers");
        QTest::addColumn<quint32>("start");
        QTest::addColumn<quint32>("expected");
        // Unsorted and with a duplicate on purpose: the taken numbers are 0, 1, 2 and 5. The
        // result is the lowest free number not below the start, so start 1 passes 1 and 2 and
        // gives 3, while start 5 gives 6.
        const QList<quint32> gap = {5, 0, 2, 1, 2};
        QTest::newRow("start 1") << gap << 1u << 3u;
        QTest::newRow("start 3") << gap << 3u << 3u;
        QTest::newRow("start 5") << gap << 5u << 6u;
        QTest::newRow("start 0") << gap << 0u << 3u;
        QTest::newRow("empty") << QList<quint32>() << 4u << 4u;
        QTest::newRow("all below") << QList<quint32> {0, 1} << 7u << 7u;
    }

    void nextFreeSlot()
    {
        QFETCH(QList<quint32>, numbers);
        QFETCH(quint32, start);
        QFETCH(quint32, expected);
        QCOMPARE(CWebDAV2::getNextFreeSlot(numbers, start), expected);
    }

    void logOrMessagePos_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint32>("value");
        QTest::newRow("page") << "12L" << true << 12u;
        QTest::newRow("message") << "7M" << true << 7u;
        QTest::newRow("no letter") << "12" << false << 0u;
        QTest::newRow("no digits") << "L" << false << 0u;
        // The largest quint32 is still accepted. One more, in the next row, must be refused
        // instead of wrapping to 0.
        QTest::newRow("largest") << "4294967295M" << true << 4294967295u;
        QTest::newRow("overflow") << "4294967296M" << false << 0u;
        QTest::newRow("other letter") << "3X" << false << 0u;
        // The slash of a folder entry is not stripped, so such a name doesn't parse.
        QTest::newRow("folder") << "3L/" << false << 0u;
        QTest::newRow("sign") << "-3M" << false << 0u;
    }

    void logOrMessagePos()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(quint32, value);
        // Starts as the opposite of the expected flag, so the test fails if the function leaves it
        // unset.
        bool parsed = !ok;
        QCOMPARE(CWebDAV2::logOrMessagePosToInt(text, &parsed), value);
        QCOMPARE(parsed, ok);
    }

    // The page number sits in the low 32 bits and the message number in the high 32 bits: 12L/7M
    // gives 7 * 4294967296 + 12 = 30064771084. Comparing two such values therefore orders by
    // message before page.
    void logMessageNumber()
    {
        const quint64 number = CWebDAV2::getLogMessageNumber(
            CTransferUrl::fromEncoded("dav://127.0.0.1:1/s/log/12L/7M"));
        QCOMPARE(quint32(number & 0xffffffffu), 12u);
        QCOMPARE(quint32(number >> 32), 7u);
        QCOMPARE(
            CWebDAV2::getLogMessageNumber(CTransferUrl::fromEncoded("dav://127.0.0.1:1/3L/0M")),
            quint64(3));
    }

    // Names that don't parse as a number with L or M are skipped: folders with their slash,
    // temporary names and "x2M". The rest keep the order of the input, which is why 2 comes before
    // 1.
    void extractInts()
    {
        const QList<CTransferPath> entries = {CTransferPath("0M"), CTransferPath("sub/"),
            CTransferPath("3L/"), CTransferPath("V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB"),
            CTransferPath("2M"), CTransferPath("1L"), CTransferPath("x2M")};
        QCOMPARE(CWebDAV2::extractIntsFromLogNames(entries), (QList<quint32> {0, 2, 1}));
    }

    void incrementUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("by");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << "/s/log/0L/7M" << 0 << "/s/log/0L/7M";
        QTest::newRow("two") << "/s/log/0L/7M" << 2 << "/s/log/0L/9M";
        // The sum may gain a digit, 9 + 9 = 18, but the page stays 4L: the increment knows no page
        // limit.
        QTest::newRow("carry") << "/s/log/4L/9M" << 9 << "/s/log/4L/18M";
        // A URL that doesn't end in a message name gives an empty URL, which the test maps to an
        // empty string.
        QTest::newRow("not a message") << "/s/log/4L/" << 1 << "";
    }

    void incrementUrl()
    {
        QFETCH(QString, url);
        QFETCH(int, by);
        QFETCH(QString, expected);
        const CTransferUrl result = CWebDavDownloadOneMessage::incrementUrlBy(
            CTransferUrl::fromEncoded("dav://127.0.0.1:1" + url.toUtf8()), by);
        QCOMPARE(result.isEmpty() ? QString() : result.getPath().toString(), expected);
    }

    // Feeds a real PROPFIND reply to the parser. The listed folder itself must be missing from the
    // entries, a subfolder keeps its slash, and the space in its name comes back decoded.
    void listingOfApache()
    {
        makeLocal("/listing/0L/");
        makeLocal("/listing/0L/0M", "a");
        makeLocal("/listing/0L/1M", "b");
        makeLocal("/listing/0L/sub dir/");
        makeLocal("/listing/0L/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB", "t");
        CHTTPImpl http;
        http.setRequestURL(davUrl("/listing/0L/"));
        http.addAuthorization(
            QString::fromLatin1(kWebdavengineUser), QString::fromLatin1(kWebdavenginePassword));
        QSignalSpy finished(&http, &CHTTPImpl::requestFinished);
        http.propfind(CHTTPImpl::eDisplayNameOnly, 1);
        QVERIFY(finished.wait(60000));
        QCOMPARE(http.getLastStatusCode(), 207);
        QList<CTransferPath> entries;
        QVERIFY(CWebDAV2::parseListDirContent(http.getData(), davUrl("/listing/0L/").getPath(), entries));
        QStringList names;
        for (const CTransferPath &entry : entries)
            names.append(entry.toString());
        // The order of entries in the reply is up to the server, so names and numbers are sorted
        // before they are compared.
        names.sort();
        QCOMPARE(names, (QStringList {"0M", "1M", "V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB", "sub dir/"}));
        QList<quint32> numbers = CWebDAV2::extractIntsFromLogNames(entries);
        std::sort(numbers.begin(), numbers.end());
        QCOMPARE(numbers, (QList<quint32> {0, 1}));
    }

    // Elements are found by their local name, whatever the prefix or namespace, so the href from
    // urn:other counts too. The first href is a full URL whose path is the listed folder, and it
    // is left out. %35 decodes to "5" and %20 to a space.
    void listingWithOtherPrefixes()
    {
        const QByteArray reply
            = "<?xml version=\"1.0\"?>\n"
              "<x:multistatus xmlns:x=\"DAV:\" xmlns:q=\"urn:other\">"
              "<x:response><x:href>http://h:8/dav/s/log/2L/</x:href></x:response>"
              "<x:response><x:href>/dav/s/log/2L/4M</x:href>"
              "<q:href>/dav/s/log/2L/99M</q:href></x:response>"
              "<x:response><x:href>/dav/s/log/2L/%35M</x:href></x:response>"
              "<x:response><x:href>/dav/s/log/2L/a%20b/</x:href></x:response>"
              "</x:multistatus>";
        QList<CTransferPath> entries;
        QVERIFY(CWebDAV2::parseListDirContent(reply, CTransferPath("/dav/s/log/2L/"), entries));
        QStringList names;
        for (const CTransferPath &entry : entries)
            names.append(entry.toString());
        QCOMPARE(names, (QStringList {"4M", "99M", "5M", "a b/"}));

        // The list still holds the entries from above, so just the return value is checked.
        // Well-formed XML without any href is a failure as well, not an empty folder.
        QVERIFY(!CWebDAV2::parseListDirContent(QByteArray(), CTransferPath("/dav/s/log/2L/"), entries));
        QVERIFY(!CWebDAV2::parseListDirContent("<x:multistatus xmlns:x=\"DAV:\"/>", CTransferPath("/dav/s/log/2L/"), entries));
        QVERIFY(!CWebDAV2::parseListDirContent("not xml at all", CTransferPath("/dav/s/log/2L/"), entries));
    }

    // The data folder is made only after the PUT found it missing.
    void blobIntoMissingDataFolder()
    {
        makeLocal("/blob1/");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const QByteArray content = QByteArray(3000, 'q') + "end";
        const WebdavengineRun run = webdavengineRun(
            engine, [&]() { engine.uploadBlob(content, davUrl("/blob1/data/b1")); });
        QVERIFY(!run.failed);
        // Apache answers 409 to a PUT whose parent folder is missing. The two requests in the
        // middle are the pair createDirectory also sends for a missing folder, and then the PUT is
        // repeated.
        QCOMPARE(run.methods, (QStringList {"PUT", "PROPFIND", "MKCOL", "PUT"}));
        QCOMPARE(run.statuses.first(), 409);
        QCOMPARE(webdavengineReadFile(local("/blob1/data/b1")), content);
    }

    // A blob name is a global ID no other writer uses: one PUT under the
    // name stores it, over whatever an earlier try left there, and a 201 or
    // 204 needs no read-back.
    void blobStoredWithOnePut_data()
    {
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<bool>("fromDevice");
        QTest::newRow("fresh name, bytes") << QByteArray() << false;
        QTest::newRow("fresh name, device") << QByteArray() << true;
        // This file already equals the new content, so the disk check can't tell whether anything
        // was sent; the list of methods does.
        QTest::newRow("earlier try of the same size") << QByteArray(70000, 'n') << true;
        QTest::newRow("earlier broken try") << QByteArray("old and broken") << false;
    }
    void blobStoredWithOnePut()
    {
        QFETCH(QByteArray, earlier);
        QFETCH(bool, fromDevice);
        // Static, so it counts on over the rows and gives each its own folder, /one1 to /one4.
        static int serial = 0;
        const QString folder = QStringLiteral("/one%1").arg(++serial);
        makeLocal(folder + QStringLiteral("/data/"));
        if (!earlier.isEmpty())
            makeLocal(folder + QStringLiteral("/data/b"), earlier);
        const QByteArray content(70000, 'n');
        // Declared before the engine and so destroyed after it, because the engine reads from it
        // by pointer during the upload.
        QBuffer device;
        device.setData(content);
        QVERIFY(device.open(QIODevice::ReadOnly));
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const WebdavengineRun run = webdavengineRun(engine, [&]() {
            if (fromDevice)
                engine.uploadBlob(&device, davUrl(folder + QStringLiteral("/data/b")));
            else
                engine.uploadBlob(content, davUrl(folder + QStringLiteral("/data/b")));
        });
        QVERIFY(!run.failed);
        QCOMPARE(run.methods, QStringList {"PUT"});
        QCOMPARE(webdavengineReadFile(local(folder + QStringLiteral("/data/b"))), content);
    }

    // Both uploads ask for 0M. The page folder 0L doesn't exist at first, so the first upload has
    // to create it; the second finds 0M taken and moves on to 1M. The final listing also shows
    // that nothing is left under the temporary name.
    void twoMessagesAtSlotZero()
    {
        makeLocal("/msg1/log/");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        for (const QByteArray &message : {QByteArray("first message"), QByteArray("second")}) {
            const WebdavengineRun run = webdavengineRun(engine, [&]() {
                engine.uploadMessage(message, davUrl("/msg1/log/0L/0M"),
                    davUrl("/msg1/log/0L/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB"), 10);
            });
            QVERIFY(!run.failed);
        }
        QCOMPARE(webdavengineReadFile(local("/msg1/log/0L/0M")), QByteArray("first message"));
        QCOMPARE(webdavengineReadFile(local("/msg1/log/0L/1M")), QByteArray("second"));
        QCOMPARE(QDir(local("/msg1/log/0L")).entryList(QDir::Files), (QStringList {"0M", "1M"}));
    }

    // Slots 0, 1, 2 and 5 are taken and 1 is asked for, so the message goes into the gap at 3 and
    // not behind 5. The other device's temporary file has no number and doesn't count.
    void messageIntoTakenSlot()
    {
        makeLocal("/msg2/log/0L/");
        for (const char *name : {"0M", "1M", "2M", "5M"})
            makeLocal(QStringLiteral("/msg2/log/0L/") + QLatin1String(name), "x");
        makeLocal("/msg2/log/0L/OTHERTEMPORARYNAMEOFANOTHERDEVICE", "t");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const WebdavengineRun run = webdavengineRun(engine, [&]() {
            engine.uploadMessage(QByteArray("mine"), davUrl("/msg2/log/0L/1M"),
                davUrl("/msg2/log/0L/TEMPORARYNAMEOFTHISDEVICE0000001"), 10);
        });
        QVERIFY(!run.failed);
        QCOMPARE(webdavengineReadFile(local("/msg2/log/0L/3M")), QByteArray("mine"));
        QVERIFY(!QFile::exists(local("/msg2/log/0L/TEMPORARYNAMEOFTHISDEVICE0000001")));
    }

    // With three messages per page, 0M to 2M fill page 4L. The next free slot would be 3, which is
    // past the limit, so the message becomes 0M of a new page 5L.
    void messageOnFullPage()
    {
        makeLocal("/msg3/log/4L/");
        for (int i = 0; i < 3; ++i)
            makeLocal(QStringLiteral("/msg3/log/4L/%1M").arg(i), "x");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const WebdavengineRun run = webdavengineRun(engine, [&]() {
            engine.uploadMessage(QByteArray("next page"), davUrl("/msg3/log/4L/2M"),
                davUrl("/msg3/log/4L/TEMPORARYNAMEOFTHISDEVICE0000002"), 3);
        });
        QVERIFY(!run.failed);
        QCOMPARE(webdavengineReadFile(local("/msg3/log/5L/0M")), QByteArray("next page"));
        QVERIFY(run.methods.contains("MKCOL"));
    }

    // A missing message ends the download. That is a failure when it is the very first one, and a
    // normal end once something was fetched. One call delivers at most ten; starting at 8 of 14
    // leaves 8 to 13, which are six.
    void downloadMessages_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("first");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<int>("fetched");
        QTest::newRow("first missing") << 0 << 0 << true << 0;
        QTest::newRow("fifth missing") << 4 << 0 << false << 4;
        QTest::newRow("at most ten") << 14 << 0 << false << 10;
        QTest::newRow("end of page") << 14 << 8 << false << 6;
    }

    void downloadMessages()
    {
        QFETCH(int, stored);
        QFETCH(int, first);
        QFETCH(bool, failed);
        QFETCH(int, fetched);
        // Both numbers are in the name because two rows store 14 messages and differ just in where
        // they start.
        const QString folder = QStringLiteral("/dl%1_%2/log/").arg(stored).arg(first);
        makeLocal(folder + "0L/");
        makeLocal(folder + "1L/");
        for (int i = 0; i < stored; ++i)
            makeLocal(folder + QStringLiteral("0L/%1M").arg(i), "message " + QByteArray::number(i));
        // Must not turn up in the result: a download that ran on into the next page would give a
        // wrong count or text.
        makeLocal(folder + "1L/0M", "next page");
        QBuffer device;
        QVERIFY(device.open(QIODevice::ReadWrite));
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const WebdavengineRun run = webdavengineRun(engine, [&]() {
            engine.downloadMessages(
                davUrl(folder + QStringLiteral("0L/%1M").arg(first)), &device, 14);
        });
        QCOMPARE(run.failed, failed);
        const QList<QByteArray> messages = webdavengineMessages(device.data());
        QCOMPARE(messages.size(), fetched);
        for (int i = 0; i < messages.size(); ++i)
            QCOMPARE(messages.at(i), "message " + QByteArray::number(first + i));
    }

    void createSpace()
    {
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        WebdavengineRun run
            = webdavengineRun(engine, [&]() { engine.createSpace(davUrl("/newspace")); });
        QVERIFY2(!run.failed, qPrintable(run.methods.join(' ')));
        // One request for the space itself and one each for its log and data folders.
        QCOMPARE(run.methods, (QStringList {"MKCOL", "MKCOL", "MKCOL"}));
        QVERIFY(QFileInfo(local("/newspace/log")).isDir());
        QVERIFY(QFileInfo(local("/newspace/data")).isDir());

        // Here an existing folder is an error: the first MKCOL is refused and the other two are
        // not sent. The single entry also shows that the results of the earlier run were cleared.
        run = webdavengineRun(engine, [&]() { engine.createSpace(davUrl("/newspace")); });
        QVERIFY(run.failed);
        QCOMPARE(run.methods, QStringList {"MKCOL"});
    }

    // Unlike createSpace, this asks with PROPFIND first, so a folder that already exists is a
    // success and costs one request.
    void createDirectory()
    {
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        WebdavengineRun run
            = webdavengineRun(engine, [&]() { engine.createDirectory(davUrl("/made/")); });
        QVERIFY(!run.failed);
        QCOMPARE(run.methods, (QStringList {"PROPFIND", "MKCOL"}));
        QVERIFY(QFileInfo(local("/made")).isDir());
        run = webdavengineRun(engine, [&]() { engine.createDirectory(davUrl("/made/")); });
        QVERIFY(!run.failed);
        QCOMPARE(run.methods, QStringList {"PROPFIND"});
    }

    void moveOntoExistingName()
    {
        makeLocal("/mv/");
        makeLocal("/mv/a", "a");
        makeLocal("/mv/b", "b");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        const WebdavengineRun run
            = webdavengineRun(engine, [&]() { engine.move(davUrl("/mv/a"), davUrl("/mv/b")); });
        QVERIFY(run.failed);
        // 412 is the WebDAV answer to a MOVE that forbids overwriting when the target exists. The
        // target has to keep its old content.
        QCOMPARE(run.statuses.first(), 412);
        QCOMPARE(webdavengineReadFile(local("/mv/b")), QByteArray("b"));
    }

    void deleteResources()
    {
        makeLocal("/del/");
        makeLocal("/del/here", "x");
        CWebDAV2 engine(nullptr, kWebdavengineSleepBase);
        WebdavengineRun run = webdavengineRun(engine, [&]() { engine.del(davUrl("/del/here")); });
        QVERIFY(!run.failed);
        QVERIFY(!QFile::exists(local("/del/here")));
        // Deleting something that is already gone counts as done, so a delete can be repeated. The
        // 404 stays visible in the statuses.
        run = webdavengineRun(engine, [&]() { engine.del(davUrl("/del/gone")); });
        QVERIFY(!run.failed);
        QCOMPARE(run.statuses, QList<int> {404});
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in a .cpp file; without
// it the meta-object code would be missing at link time.
KM_TEST_MAIN(TestWebdavEngine)
#include "tst_webdavengine.moc"
