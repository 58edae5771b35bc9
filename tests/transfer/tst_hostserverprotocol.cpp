/*
 * Drives CHostServerProtocol through polls, uploads, downloads, deletes and posted commands
 * against a local server double, and checks the outcome from both ends. A typical test puts files
 * or faults on the double, starts one operation through hostserverprotocolRun(), then compares the
 * error flag, the double's journal of requests and the stored bytes. The journal comparisons pin
 * the order of requests as well as their headers, so an extra login or probe fails a test even
 * when the data arrives intact. The double and the kernel settings are shared by the whole run;
 * init() resets the double, creates the Space again and turns blocks off before each test function
 * and data row.
 */
#include <QtTest>

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/HostServerProtocol.h"
#include "transfer/HostServerSteps.h"
#include "transfer/KM2Protocol.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

const QString kHostserverprotocolSpace = QStringLiteral("SPACE1");
// Must stay a string that would not turn up by chance: spaceKeyNeverAnswersChallenge() searches
// request paths and the captured log for it.
const QString kHostserverprotocolKey = QStringLiteral("00112233445566778899aabbccddeeff");
// Bytes the double holds after one full upload block. The Seek-Pos values and journal lengths
// expected below are written out for this size (256000, 512000), so they have to change along with
// it.
const int kHostserverprotocolBlock = 256000;

// Bytes that differ from position to position, so a misplaced block shows.
QByteArray hostserverprotocolContent(int size, quint32 seed = 2463534242u)
{
    // A 32-bit xorshift generator: the same size and seed give the same bytes on each run, and a
    // shorter result is a prefix of a longer one with the same seed. The seed must not be 0,
    // because the shifts and XORs would then yield nothing but zero bytes. Tests pass another seed
    // to get content of a chosen length that differs from the upload.
    QByteArray bytes(size, '\0');
    quint32 x = seed;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

QByteArray hostserverprotocolMd5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray hostserverprotocolReadFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that can't be opened apart from an empty one, so a comparison with
    // expected content fails visibly.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Runs one operation and waits for its end; the error flag, or -1 when no
// end was reported.
int hostserverprotocolRun(CHostServerProtocol &protocol, const std::function<void()> &start)
{
    // The spy is connected before start() because the operation may report its end inside the
    // call. In that case the list is already filled and wait() is skipped; waiting for a second
    // signal would run into the two-minute limit.
    QSignalSpy finished(&protocol, &CHttpProtocol::requestFinished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        return -1;
    // Only the first argument of the first requestFinished counts: 1 means the run ended with an
    // error, 0 that it succeeded. Both differ from the -1 of a timeout, so tests that expect a
    // failure don't pass on a hang.
    return finished.first().first().toBool() ? 1 : 0;
}

// The journal entries of one kind ("getlog", "putblob", "login", ...).
QVariantList hostserverprotocolOf(const QVariantList &journal, const QString &kind)
{
    // Keeps the complete entries in journal order, so an index into the result is the position
    // among requests of that kind, for example puts.at(1) for the second block.
    QVariantList result;
    for (const QVariant &entry : journal) {
        if (entry.toMap().value(QStringLiteral("kind")).toString() == kind)
            result.append(entry);
    }
    return result;
}

QString hostserverprotocolHeader(const QVariant &entry, const QString &name)
{
    const QVariantMap headers = entry.toMap().value(QStringLiteral("headers")).toMap();
    // Header names are case-insensitive in HTTP, hence the walk over the map instead of a direct
    // lookup. A missing header gives a null string, which compares equal to an empty one; the
    // tests use this to state that no offset was sent.
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

QString hostserverprotocolPath(const QVariant &entry)
{
    return entry.toMap().value(QStringLiteral("path")).toString();
}

QStringList hostserverprotocolKinds(const QVariantList &journal)
{
    QStringList kinds;
    for (const QVariant &entry : journal)
        kinds.append(entry.toMap().value(QStringLiteral("kind")).toString());
    return kinds;
}

} // namespace

// Qt Test runs the private slots: initTestCase() once, init() before each test function and each
// row of its data, and the slots ending in _data to supply the rows. The helpers above them are
// not slots and so don't run as tests.
class TestHostServerProtocol : public QObject
{
    Q_OBJECT

private:
    // Holds the settings file for the whole run and is removed with the test object, which keeps
    // the test away from the settings of the user running it.
    QTemporaryDir m_Home;
    CHostServerDouble m_Server;

    CTransferUrl spaceUrl()
    {
        return CTransferUrl::fromEncoded(m_Server.spaceUrl(kHostserverprotocolSpace).toUtf8());
    }

    CTransferUrl pageUrl(qint64 page)
    {
        // The false flag selects the numbered page: page 4 is requested as protolog/4.log. Offset
        // 0 in the position is not what a poll reads from; poll() passes its seekpos separately
        // and that value shows up as Seek-Pos.
        return CKM2Protocol::createLogUrl(spaceUrl(), CKM2Protocol::CKM2LogPos(page, 0, -1), false,
            CTransferTypes::DB_TRANSFERIN_MESSAGE);
    }

    CTransferUrl lastLogUrl()
    {
        // The true flag selects protolog/last.log, so the page number 0 has no bearing on the
        // file. Polls take this URL as their second one, uploadMessage() as the file to append to.
        return CKM2Protocol::createLogUrl(
            spaceUrl(), CKM2Protocol::CKM2LogPos(0, 0, -1), true, CTransferTypes::DB_TRANSFERIN_MESSAGE);
    }

    CTransferUrl blobUrl(const QString &name)
    {
        return CKM2Protocol::createBlobUrl(spaceUrl(), name, ATransferProtocol::eBlobData, 0);
    }

    QString spacePath(const QString &rel) const
    {
        // The path as the journal records it, for example /srv/SPACE1/protolog/4.log.
        return QStringLiteral("/srv/%1/%2").arg(kHostserverprotocolSpace, rel);
    }

    // uploadBlob of `content` as blob `name` with its MD5; the run's error flag.
    int upload(CHostServerProtocol &protocol, const QByteArray &content, const QString &name = QStringLiteral("b1"))
    {
        // The protocol receives a pointer to this local buffer. That works because
        // hostserverprotocolRun() doesn't return before the end is reported or the time is up.
        QBuffer source;
        source.setData(content);
        if (!source.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray hash = hostserverprotocolMd5(content);
        return hostserverprotocolRun(protocol, [&] { protocol.uploadBlob(&source, blobUrl(name), hash); });
    }

    // A poll of page `page` from `seekpos` into a fresh file; the file's
    // contents afterwards.
    QByteArray poll(CHostServerProtocol &protocol, qint64 page, qulonglong seekpos, int *error)
    {
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("poll")));
        // On this early return *error is left as it was, which is why callers preset it to -1.
        if (!target.open(QIODevice::WriteOnly))
            return QByteArray("<no target>");
        // A poll has to replace what the file held. If it appended or overwrote only the
        // beginning, part of this text would remain and the exact comparisons in the tests would
        // fail.
        target.write("stale bytes of an earlier poll");
        *error = hostserverprotocolRun(
            protocol, [&] { protocol.pollLog(pageUrl(page), lastLogUrl(), &target, seekpos); });
        // Closing flushes the buffered bytes; the file is then read back through its name, and the
        // temporary directory disappears on return.
        target.close();
        return hostserverprotocolReadFile(target.fileName());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The hv-id cookie takes random bytes.
        CSAES::aes_sead_openssl(0);
        CSwitchBoard::instance();
        // The file is set before a test changes a setting, so that changes end up in the temporary
        // directory.
        CKernel::sSettings()->saved()->setFile(
            CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        QVERIFY2(m_Server.start(), qPrintable(m_Server.lastError()));
    }

    void init()
    {
        // Order matters: the reset comes first, and the Space is then created on the clean server.
        // Sessions, faults and journal entries of an earlier test would otherwise upset the
        // request lists compared below.
        QVERIFY(m_Server.reset());
        QVERIFY2(m_Server.createSpace(kHostserverprotocolSpace, kHostserverprotocolKey),
            qPrintable(m_Server.lastError()));
        // Settings outlive a test, so the default for this suite is restored here; only
        // downloadBlobRedirected() turns blocks on.
        CKernel::sSettings()->setSetting(CSetting::USE_BLOCKS, QStringLiteral("false"));
    }

    // New data on page n: the poll ends there; last.log is not read.
    void pollDataOnPage()
    {
        // Sixteen bytes read from offset 10 leave the six bytes "abcdef" as new data.
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/4.log"), "0123456789abcdef"));
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/last.log"), "later"));
        CHostServerProtocol protocol;
        int error = -1;
        QCOMPARE(poll(protocol, 4, 10, &error), QByteArray("abcdef"));
        QCOMPARE(error, 0);
        QVERIFY(!protocol.changeLogPage());
        const QVariantList journal = m_Server.requests();
        // One request in total shows that neither page 5 nor last.log was asked for, although
        // last.log exists.
        QCOMPARE(journal.size(), 1);
        QCOMPARE(hostserverprotocolPath(journal.first()), spacePath(QStringLiteral("protolog/4.log")));
        QCOMPARE(hostserverprotocolHeader(journal.first(), QStringLiteral("Seek-Pos")), QStringLiteral("10"));
        QCOMPARE(protocol.getLastResults(ATransfer::eGetLog).size(), 1);
    }

    // Page n read to its end and data on page n+1: page n+1 from offset 0.
    void pollNextPage()
    {
        // The page is exactly as long as the seek position, 10 bytes, so it exists but offers
        // nothing new. That differs from a missing page, which leads to last.log instead.
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/4.log"), "0123456789"));
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/5.log"), "next page"));
        CHostServerProtocol protocol;
        int error = -1;
        QCOMPARE(poll(protocol, 4, 10, &error), QByteArray("next page"));
        QCOMPARE(error, 0);
        // Tells the caller to move on to the next page; the offset 10 belonged to page 4 and must
        // not be carried over to page 5.
        QVERIFY(protocol.changeLogPage());
        const QVariantList journal = m_Server.requests();
        QCOMPARE(journal.size(), 2);
        QCOMPARE(hostserverprotocolPath(journal.at(1)), spacePath(QStringLiteral("protolog/5.log")));
        QCOMPARE(hostserverprotocolHeader(journal.at(1), QStringLiteral("Seek-Pos")), QStringLiteral("0"));
    }

    // Pages n and n+1 both without new data: the poll fails.
    void pollBothEmpty()
    {
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/4.log"), "0123456789"));
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/5.log"), ""));
        CHostServerProtocol protocol;
        int error = -1;
        poll(protocol, 4, 10, &error);
        QCOMPARE(error, 1);
        // Page 5 exists, though empty, so the poll stops after two reads and last.log is not
        // consulted.
        QCOMPARE(hostserverprotocolKinds(m_Server.requests()), QStringList({ "getlog", "getlog" }));
    }

    void pollMissingPage_data()
    {
        QTest::addColumn<qint64>("seekpos");
        QTest::addColumn<bool>("renamed");
        // The rows sit on both sides of the limit: 8 * 1024 * 1024 = 8388608 must not rename, one
        // byte more must.
        QTest::newRow("at 8 MiB") << qint64(8388608) << false;
        QTest::newRow("above 8 MiB") << qint64(8388609) << true;
    }

    // Page n missing, new data in last.log: the data stands, and last.log
    // becomes page n once it grew past 8 MiB.
    void pollMissingPage()
    {
        QFETCH(qint64, seekpos);
        QFETCH(bool, renamed);
        // Five bytes beyond the seek position are the new data. In the first row the file is
        // 8388613 bytes long, already above 8 MiB, yet no rename is expected: the limit applies to
        // the position polled from, not to the file's length.
        const QByteArray last = hostserverprotocolContent(int(seekpos) + 5);
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/last.log"), last));
        CHostServerProtocol protocol;
        int error = -1;
        QCOMPARE(poll(protocol, 7, qulonglong(seekpos), &error), last.right(5));
        QCOMPARE(error, 0);
        // Even when last.log was renamed, the data counts as belonging to page 7, so the caller
        // stays on that page.
        QVERIFY(!protocol.changeLogPage());
        const QVariantList journal = m_Server.requests();
        // Both rows make three reads, the second of them on last.log. A rename changes the server,
        // so it needs a login first, whereas the reads go without one.
        QStringList expected = { "getlog", "getlog", "getlog" };
        if (renamed)
            expected << "login" << "rename";
        QCOMPARE(hostserverprotocolKinds(journal), expected);
        QCOMPARE(hostserverprotocolPath(journal.at(1)), spacePath(QStringLiteral("protolog/last.log")));
        QCOMPARE(hostserverprotocolHeader(journal.at(1), QStringLiteral("Seek-Pos")), QString::number(seekpos));
        bool pageExists = false;
        const QByteArray page = m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("protolog/7.log"), &pageExists);
        QCOMPARE(pageExists, renamed);
        if (renamed)
            QVERIFY(page == last);
    }

    void uploadMessageAppends()
    {
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("protolog/last.log"), "first;"));
        CHostServerProtocol protocol;
        // Both appends use the same protocol object, since the session under test lives in it; a
        // second object would have to log in again.
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.uploadMessage("second;", lastLogUrl()); }), 0);
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.uploadMessage("third;", lastLogUrl()); }), 0);
        QCOMPARE(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("protolog/last.log")),
            QByteArray("first;second;third;"));
        // The session of the first append serves the second.
        QCOMPARE(hostserverprotocolKinds(m_Server.requests()), QStringList({ "login", "putlog", "putlog" }));
    }

    // 600,000 bytes: one login, three blocks, the blob byte for byte.
    void uploadBlob()
    {
        // 600000 bytes split into 256000 + 256000 + 88000, which gives three blocks with the last
        // one short.
        const QByteArray content = hostserverprotocolContent(600000);
        CHostServerProtocol protocol;
        QCOMPARE(upload(protocol, content), 0);
        QVERIFY(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("data/b1")) == content);
        const QVariantList journal = m_Server.requests();
        // The probe finds nothing (404), then one login before the first block.
        QCOMPARE(hostserverprotocolKinds(journal),
            QStringList({ "getblob", "login", "putblob", "putblob", "putblob" }));
        const QVariantList puts = hostserverprotocolOf(journal, QStringLiteral("putblob"));
        // The first block carries no Seek-Pos at all, unlike a log read from the start, which
        // sends "0".
        QCOMPARE(hostserverprotocolHeader(puts.at(0), QStringLiteral("Seek-Pos")), QString());
        QCOMPARE(hostserverprotocolHeader(puts.at(1), QStringLiteral("Seek-Pos")), QStringLiteral("256000"));
        QCOMPARE(hostserverprotocolHeader(puts.at(2), QStringLiteral("Seek-Pos")), QStringLiteral("512000"));
        // The last block carries the MD5 of the whole blob in hex, not of its own 88000 bytes. The
        // server can check it only now that the blob is complete.
        QCOMPARE(hostserverprotocolHeader(puts.at(2), QStringLiteral("P1MD5Check")),
            QString::fromLatin1(hostserverprotocolMd5(content).toHex()));
    }

    void uploadBlobRedirectedProbe_data()
    {
        QTest::addColumn<int>("storeSize");
        // One number serves two expectations: how often the blob is deleted and how many blocks
        // are sent. They agree because 20000 bytes fit into a single block.
        QTest::addColumn<int>("removes");
        QTest::newRow("same size in the store") << 20000 << 0;
        QTest::newRow("another size in the store") << 15000 << 1;
    }

    // The store holds the blob: equal sizes end the upload, others delete and upload anew.
    void uploadBlobRedirectedProbe()
    {
        QFETCH(int, storeSize);
        QFETCH(int, removes);
        const QByteArray content = hostserverprotocolContent(20000);
        // Seed 7 makes the stored bytes differ from the upload even at equal size. The first row
        // still expects success without a block being sent, which shows that only the sizes are
        // compared.
        QVERIFY(m_Server.writeFile(
            kHostserverprotocolSpace, QStringLiteral("data/b1"), hostserverprotocolContent(storeSize, 7)));
        QVERIFY(m_Server.setHeldInStore(kHostserverprotocolSpace, QStringLiteral("b1")));
        CHostServerProtocol protocol;
        CLogCapture log;
        QCOMPARE(upload(protocol, content), 0);
        QVERIFY(log.contains(QStringLiteral("Blob Already on S3")));
        const QVariantList journal = m_Server.requests();
        QCOMPARE(hostserverprotocolOf(journal, QStringLiteral("store")).size(), 1);
        QCOMPARE(hostserverprotocolOf(journal, QStringLiteral("remove")).size(), removes);
        QCOMPARE(hostserverprotocolOf(journal, QStringLiteral("putblob")).size(), removes);
        // Without a delete the store keeps its own, different bytes, so comparing the content
        // makes sense only after a new upload.
        if (removes > 0)
            QVERIFY(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("data/b1")) == content);
    }

    // A redirected block is read at the store from the bytes held; with
    // blocks on, the next block is asked of the Host Server again.
    void downloadBlobRedirected()
    {
        const QByteArray content = hostserverprotocolContent(600000);
        QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("data/b1"), content));
        QVERIFY(m_Server.setHeldInStore(kHostserverprotocolSpace, QStringLiteral("b1")));
        CKernel::sSettings()->setSetting(CSetting::USE_BLOCKS, QStringLiteral("true"));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("blob")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        // The target already holds the first 100000 bytes, as after an interrupted download. They
        // must be the true beginning of the blob, because the download continues behind them and
        // doesn't fetch them again.
        QCOMPARE(target.write(content.left(100000)), qint64(100000));
        CHostServerProtocol protocol;
        const int error = hostserverprotocolRun(
            protocol, [&] { protocol.downloadBlob(blobUrl(QStringLiteral("b1")), &target); });
        // Reset before the first check, since a failing QCOMPARE leaves the function at once.
        CKernel::sSettings()->setSetting(CSetting::USE_BLOCKS, QStringLiteral("false"));
        QCOMPARE(error, 0);
        target.close();
        QVERIFY(hostserverprotocolReadFile(target.fileName()) == content);
        const QVariantList journal = m_Server.requests();
        QCOMPARE(hostserverprotocolKinds(journal),
            QStringList({ "getblob", "store", "getblob", "store" }));
        const QVariantList reads = hostserverprotocolOf(journal, QStringLiteral("getblob"));
        QCOMPARE(hostserverprotocolHeader(reads.at(0), QStringLiteral("Seek-Pos")), QStringLiteral("100000"));
        QCOMPARE(hostserverprotocolHeader(reads.at(1), QStringLiteral("Seek-Pos")), QStringLiteral("356000"));
        const QVariantList store = hostserverprotocolOf(journal, QStringLiteral("store"));
        // Each range spans one block of 256000 bytes: 100000 to 355999, then 356000 to 611999. The
        // second reaches past the last byte, 599999, so the store can deliver only the remaining
        // 244000 bytes, and the short block ends the download.
        QCOMPARE(hostserverprotocolHeader(store.at(0), QStringLiteral("Range")), QStringLiteral("bytes=100000-355999"));
        QCOMPARE(hostserverprotocolHeader(store.at(1), QStringLiteral("Range")), QStringLiteral("bytes=356000-611999"));
    }

    // The Space ID and key in the URL are never offered to a challenge:
    // neither to the Host Server's nor to that of a redirect target on
    // another server; no request carries them.
    void spaceKeyNeverAnswersChallenge_data()
    {
        QTest::addColumn<bool>("redirected");
        QTest::newRow("host server answers 401") << false;
        QTest::newRow("redirect target answers 401") << true;
    }

    void spaceKeyNeverAnswersChallenge()
    {
        QFETCH(bool, redirected);
        CHttpTestServer other;
        // Whatever is requested from this second server, it answers with 401 and a Basic
        // challenge, the situation in which an HTTP client would look for credentials.
        other.setDefaultReply(CHttpTestServer::Reply(401, "no").header("WWW-Authenticate", "Basic realm=\"store\""));
        CTransferUrl url;
        if (redirected) {
            QVERIFY(m_Server.writeFile(kHostserverprotocolSpace, QStringLiteral("data/b1"), hostserverprotocolContent(1000)));
            // The double sends the blob read on to the other server, so the challenge comes from a
            // host the Space URL doesn't name. The count leaves room for repeated attempts, which
            // are redirected too.
            QVERIFY(m_Server.addFault({{"kind", "getblob"}, {"action", "redirect"}, {"count", 10},
                        {"location", other.url(spacePath(QStringLiteral("data/b1")))}})
                >= 0);
            url = blobUrl(QStringLiteral("b1"));
        } else {
            // Here the other server takes the place of the Host Server itself, with Space ID and
            // key in the user-info part of the URL, where an HTTP library could pick them up by
            // itself.
            const CTransferUrl root = CTransferUrl::fromEncoded(QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
                                                                    .arg(kHostserverprotocolSpace, kHostserverprotocolKey)
                                                                    .arg(other.port())
                                                                    .toUtf8());
            url = CKM2Protocol::createBlobUrl(root, QStringLiteral("b1"), ATransferProtocol::eBlobData, 0);
        }
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("blob")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        CHostServerProtocol protocol;
        CLogCapture log;
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.downloadBlob(url, &target); }), 1);
        // Without at least one request the loop below would check nothing and pass.
        QVERIFY(other.requestCount() >= 1);
        for (const CHttpTestServer::Request &request : other.requests()) {
            QVERIFY(!request.hasHeader("Authorization"));
            QVERIFY(!request.path.contains(kHostserverprotocolKey.toUtf8()));
        }
        for (const QVariant &entry : m_Server.requests())
            QVERIFY(hostserverprotocolHeader(entry, QStringLiteral("Authorization")).isEmpty());
        QVERIFY(!log.contains(kHostserverprotocolKey));
        QVERIFY(m_Server.clearFaults());
    }

    void downloadBlobWithoutDevice()
    {
        CHostServerProtocol protocol;
        CLogCapture log;
        // A missing target is reported through requestFinished with the error flag set, before any
        // request goes out. uploadBlob() behaves differently, as the next test shows.
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.downloadBlob(blobUrl(QStringLiteral("b1")), nullptr); }),
            1);
        QVERIFY(log.contains(QStringLiteral("dest must be nonzero")));
        QVERIFY(!protocol.isRunning());
        QVERIFY(m_Server.requests().isEmpty());
    }

    void uploadBlobWithoutDevice()
    {
        CHostServerProtocol protocol;
        // hostserverprotocolRun() is no use here: a null source starts no operation and sends no
        // requestFinished, so it would wait two minutes and return -1.
        QSignalSpy finished(&protocol, &CHttpProtocol::requestFinished);
        protocol.uploadBlob(nullptr, blobUrl(QStringLiteral("b1")), QByteArray());
        QVERIFY(!protocol.isRunning());
        // Gives a queued signal the chance to arrive before its absence is checked.
        QCoreApplication::processEvents();
        QVERIFY(finished.isEmpty());
        QVERIFY(m_Server.requests().isEmpty());
    }

    void deleteMissingBlob()
    {
        CHostServerProtocol protocol;
        // Deleting a blob that isn't there counts as success, so a repeated delete does no harm.
        // The request is still sent, after a login.
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.del(blobUrl(QStringLiteral("gone"))); }), 0);
        QCOMPARE(hostserverprotocolKinds(m_Server.requests()), QStringList({ "login", "remove" }));
    }

    // A dropped block ends the run; the next upload resumes from what the probe reports.
    void uploadBlobResumesAfterDrop()
    {
        const QByteArray content = hostserverprotocolContent(600000);
        // The second block's connection drops, and its resend's too.
        QVERIFY(m_Server.addFault({ { QStringLiteral("kind"), QStringLiteral("putblob") },
                    { QStringLiteral("action"), QStringLiteral("drop") }, { QStringLiteral("skip"), 1 },
                    { QStringLiteral("count"), 2 } })
            >= 0);
        CHostServerProtocol protocol;
        QCOMPARE(upload(protocol, content), 1);
        // The first block went through before the drops, so exactly 256000 bytes are on the
        // server, and this is where the second upload has to pick up.
        QCOMPARE(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("data/b1")).size(), kHostserverprotocolBlock);
        QVERIFY(m_Server.clearFaults());
        // Clearing the journal makes its first entry the probe of the second upload and leaves
        // only the resumed blocks to count.
        QVERIFY(m_Server.clearRequests());

        QCOMPARE(upload(protocol, content), 0);
        QVERIFY(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("data/b1")) == content);
        const QVariantList journal = m_Server.requests();
        const QVariantList puts = hostserverprotocolOf(journal, QStringLiteral("putblob"));
        QCOMPARE(puts.size(), 2);
        QCOMPARE(hostserverprotocolHeader(puts.at(0), QStringLiteral("Seek-Pos")), QStringLiteral("256000"));
        // The probe asks for a single byte: it needs the size the server holds, not the content.
        QCOMPARE(hostserverprotocolHeader(journal.first(), QStringLiteral("Maximum-Length")), QStringLiteral("1"));
    }

    // A wrong blob on the server fails the MD5 check of the last block: the
    // upload starts again from the first byte and succeeds.
    void uploadBlobMd5Mismatch()
    {
        const QByteArray content = hostserverprotocolContent(600000);
        // One block's length of foreign bytes looks like an upload that was interrupted after the
        // first block, so the client resumes at 256000 on top of it.
        QVERIFY(m_Server.writeFile(
            kHostserverprotocolSpace, QStringLiteral("data/b1"), hostserverprotocolContent(kHostserverprotocolBlock, 99)));
        CHostServerProtocol protocol;
        CLogCapture log;
        QCOMPARE(upload(protocol, content), 0);
        QVERIFY(log.contains(QStringLiteral("wrong md5")));
        QVERIFY(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("data/b1")) == content);
        QStringList offsets;
        for (const QVariant &put : hostserverprotocolOf(m_Server.requests(), QStringLiteral("putblob")))
            offsets.append(hostserverprotocolHeader(put, QStringLiteral("Seek-Pos")));
        // The first two offsets are the resumed attempt, whose last block fails the check. The
        // empty string is the first block of the fresh start, sent without Seek-Pos, followed by
        // the other two.
        QCOMPARE(offsets, QStringList({ "256000", "512000", "", "256000", "512000" }));
    }

    // After the Space is deleted every request reports the deleted flag.
    void deleteSpace()
    {
        CHostServerProtocol protocol;
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.delSpace(CKM2Protocol::createValidSpaceRoot(spaceUrl())); }), 0);
        QCOMPARE(hostserverprotocolOf(m_Server.requests(), QStringLiteral("delete")).size(), 1);
        // The same protocol object writes to the Space that is now gone; the run has to end with
        // an error, and the reason is then read from the status flags of its last result.
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.uploadMessage("message", lastLogUrl()); }), 1);
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::ePutLog);
        QVERIFY(!results.isEmpty());
        QVERIFY(results.last().hasStatusFlags());
        QVERIFY(results.last().getStatusFlags() & ATransfer::HostServerStatus(0x4));
    }

    // A command posted to the server: its reply is the protocol's content.
    void hostServerPost()
    {
        const QString password = QStringLiteral("kmps pass");
        QVERIFY(m_Server.setKmpsPassword(password));
        const auto cont = []() { return true; };
        const QByteArray ping = "<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version>"
                                "<command>ping</command><requesttime>2026-01-02 03:04:05.678</requesttime></kavrimond>";
        QByteArray blob;
        // The command is encrypted with the password just set on the double. The reply comes back
        // encrypted with the same password, so it must be decrypted before its result can be
        // examined.
        QVERIFY(CSAESWrapper::encryptForKMPS(cont, ping, password, &blob));
        CHostServerProtocol protocol;
        const CTransferUrl server = CTransferUrl::fromEncoded(m_Server.serverUrl().toUtf8());
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.hostServerPost(blob, server); }), 0);
        QByteArray plain;
        QVERIFY(CSAESWrapper::decryptFromKMPS(cont, protocol.getLastContent(), password, &plain));
        QVERIFY(plain.contains("<intresult>0</intresult>"));
        // No login precedes the post: it is addressed to the server rather than to a Space, and
        // the password does the work of a session.
        QCOMPARE(hostserverprotocolKinds(m_Server.requests()), QStringList({ "kmps" }));
    }

    // The server forgot the session: the write gets a 403, logs in anew and succeeds.
    void sessionDropped()
    {
        CHostServerProtocol protocol;
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.uploadMessage("one;", lastLogUrl()); }), 0);
        QVERIFY(m_Server.dropSessions());
        QVERIFY(m_Server.clearRequests());
        QCOMPARE(hostserverprotocolRun(protocol, [&] { protocol.uploadMessage("two;", lastLogUrl()); }), 0);
        const QVariantList journal = m_Server.requests();
        // The client can't know that its session is gone, so it tries the write first and logs in
        // only after the refusal. The refused write must leave nothing behind, or "two;" would
        // appear twice in the file.
        QCOMPARE(hostserverprotocolKinds(journal), QStringList({ "putlog", "login", "putlog" }));
        QCOMPARE(journal.first().toMap().value(QStringLiteral("status")).toInt(), 403);
        QCOMPARE(m_Server.readFile(kHostserverprotocolSpace, QStringLiteral("protolog/last.log")), QByteArray("one;two;"));
    }

    // An abort while a block waits to be sent again ends the run.
    void abortWhileRepeating()
    {
        // The unit is in milliseconds, so 600000 is ten minutes, far longer than any wait in this
        // test. The run can therefore end in time only through abort(). The setting is global to
        // the class, hence the saved old value.
        const int previousUnit = CHostServerPutBlob::setRepeatDelayUnitForTesting(600000);
        // Five failures are more than the test uses up, so no repeat can succeed and end the
        // upload early.
        QVERIFY(m_Server.failNext(QStringLiteral("putblob"), 413, 5) >= 0);
        const QByteArray content = hostserverprotocolContent(5000);
        QBuffer source;
        source.setData(content);
        QVERIFY(source.open(QIODevice::ReadOnly));
        CHostServerProtocol protocol;
        // The test has to act in the middle of the run, so it does by hand what
        // hostserverprotocolRun() does, again with the spy in place before the start.
        QSignalSpy finished(&protocol, &CHttpProtocol::requestFinished);
        protocol.uploadBlob(&source, blobUrl(QStringLiteral("b1")), hostserverprotocolMd5(content));
        // The first repeat goes at once, the second waits ten minutes.
        auto *put = protocol.getStateMachine()->findChild<CHostServerPutBlob *>();
        QVERIFY(put);
        // A count of 2 means the second repeat has been scheduled and its long delay is running,
        // the moment the abort is meant to hit.
        QTRY_VERIFY_WITH_TIMEOUT(put->freeRepeats() >= 2, 120000);
        QVERIFY(finished.isEmpty());
        protocol.abort();
        QVERIFY(finished.wait(120000));
        CHostServerPutBlob::setRepeatDelayUnitForTesting(previousUnit);
        QCOMPARE(finished.first().first().toBool(), true);
        // The original block and the immediate first repeat were sent; the pending second repeat
        // must not go out after the abort.
        QCOMPARE(hostserverprotocolOf(m_Server.requests(), QStringLiteral("putblob")).size(), 2);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included here,
// after the definition.
KM_TEST_MAIN(TestHostServerProtocol)
#include "tst_hostserverprotocol.moc"
