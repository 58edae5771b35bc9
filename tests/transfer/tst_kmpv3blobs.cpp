/*
 * Exercises blob upload, download and deletion of the KMPv3 client against a server double that
 * runs for the whole test case. Before each test the Space is set up afresh and its URL copied; a
 * test then seeds files on the server or locally, may plant a fault, and makes its call through a
 * newly built client. Checks go two ways: the returned transfer result, and what the double
 * recorded, meaning its requests with their arguments and its stored blobs. Faults, requests and
 * settings have to be arranged before the call they concern, and a resumed transfer has nothing to
 * go on but the server's blob or the local file.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

#include <memory>

#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/SpacesReply.h"
#include "db/TransferUrl.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/Kmpv3TestSpace.h"
#include "support/LogCapture.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

// Sizes below are written in these units, so that a chunk border can be read off: 512 KiB is two
// chunks of 256 KiB, 25 MiB is two and a half of 10 MiB.
constexpr qint64 kKmpv3BlobsKiB = 1024;
constexpr qint64 kKmpv3BlobsMiB = 1024 * 1024;

// Bytes that differ at every position, so a misplaced chunk shows.
QByteArray kmpv3BlobsBytes(qint64 size)
{
    // The loop fills each byte, so the buffer may start uninitialized. Byte i is the low 8 bits of
    // i * 167 + i / 509: 0, 167, 78 for the first three. The second term breaks the period of 256:
    // data shifted by one 256 KiB chunk differ by 3 or 4 (262144 / 509 is 515 and a rest). At 25
    // MiB the product passes 2^32 too, which does no harm because the low 8 bits survive the wrap.
    QByteArray data(int(size), Qt::Uninitialized);
    // Unsigned: the blobs run to tens of MiB, beyond a signed product.
    for (quint32 i = 0; i < quint32(data.size()); ++i)
        data[int(i)] = char((i * 167u + i / 509u) & 0xffu);
    return data;
}

// Returns the raw 16 digest bytes, the form putBlob() takes. Requests and the double's state hold
// the digest as hex, so comparisons add toHex().
QByteArray kmpv3BlobsMd5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Gives one entry per request, in the order of the list. Comparing the result with an expected
// list therefore checks the number of requests and their order along with the values.
QStringList kmpv3BlobsValues(const QList<QVariantMap> &requests, const QString &name)
{
    QStringList values;
    for (const QVariantMap &request : requests)
        values.append(CHostServerDouble::kmpv3Arg(request, name));
    return values;
}

} // namespace

// The slots run in order of declaration, with init() and cleanup() around each data row. The
// server outlives the single tests; the Space, its local files and the URL belong to one test.
class TestKmpv3Blobs : public QObject
{
    Q_OBJECT

private:
    // Declared before m_Kmpv3, so it is destroyed after it.
    CHostServerDouble m_Double;
    CKmpv3TestSpace m_Kmpv3;
    // Copied in init() after the Space was reset, so it matches the current Space. The TLS test
    // uses a URL of its own instead.
    CTransferUrl m_Url;

    // A new client for each call keeps state from leaking between calls: when an upload or
    // download resumes, it must have learned the offset from the server or the local file.
    static std::unique_ptr<CHostServerProtocolV3> newClient() { return CKmpv3TestSpace::newClient(); }
    unsigned spaceId() const { return m_Kmpv3.spaceId(); }
    // Serves both directions: the content is the source of an upload, or the part of a download
    // that is already there. Empty content creates a target of zero bytes.
    CPath localFile(const QString &name, const QByteArray &content) { return m_Kmpv3.writeFile(name, content); }
    static QByteArray localContent(const CPath &path) { return CKmpv3TestSpace::readFile(path); }

    // Writes the source file anew and passes the MD5 of the same data, so two calls with equal
    // arguments offer the same file. That is how an interrupted upload is repeated below.
    ATransfer put(const QString &name, const QByteArray &data, bool skipLengthQuery = false,
        CHostServerProtocolV3::HostFlags flags = CHostServerProtocolV3::HostFlags())
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        return client->putBlob(spaceId(), localFile(name, data), m_Url, kmpv3BlobsMd5(data), flags, 0,
            skipLengthQuery);
    }

    // Walks from "spaces" through Space "7" and "blobs" to the name. A missing level yields an
    // empty map, so for an unknown blob "complete" reads as false and "size" as 0, and the
    // caller's comparison fails without a crash.
    QVariantMap blobState(const QString &name)
    {
        return m_Double.kmpv3State()
            .value(QStringLiteral("spaces"))
            .toMap()
            .value(QStringLiteral("7"))
            .toMap()
            .value(QStringLiteral("blobs"))
            .toMap()
            .value(name)
            .toMap();
    }

private slots:
    void initTestCase()
    {
        // When this check fails, Qt Test runs none of the test functions, so they can rely on a
        // running server.
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
    }

    // The stop sequence of the agent: the network managers go, and with their
    // threads the TLS state those threads hold.
    void cleanupTestCase()
    {
        CHTTPImpl::releaseNAMPool();
        // No event loop runs after the last test, so objects released with deleteLater() would
        // stay. Sending the deferred deletions by hand destroys them now, and it has to follow the
        // release of the pool.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        // The reset comes first because the URL is read from the Space it sets up. If it fails,
        // the macro returns and Qt Test skips the test function.
        QVERIFY2(m_Kmpv3.reset(m_Double, QStringLiteral("Blobs")), qPrintable(m_Kmpv3.lastError()));
        m_Url = m_Kmpv3.url();
    }

    void cleanup()
    {
        m_Kmpv3.clear();
    }

    // With 1000 of 3000 bytes on the server, an upload that asked for the length would go on at
    // 1000. Skipping the query means no "lenblob" and a start at 0, and the blob must still end up
    // as the full data.
    void skippedLengthQueryStartsAtZero()
    {
        const QByteArray data = kmpv3BlobsBytes(3000);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/S1"), data.left(1000)));
        const ATransfer result = put(QStringLiteral("S1"), data, true);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::ePutBlob);
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("lenblob")).isEmpty());
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putblob"));
        // The list with a single entry also states that there was exactly one "putblob": 3000
        // bytes fit into one chunk.
        QCOMPARE(kmpv3BlobsValues(puts, QStringLiteral("boff")), QStringList({QStringLiteral("0")}));
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/S1")), data);
    }

    // The server already holds all 5000 bytes, yet the client must not stop after the length
    // query. It sends one more "putblob" at offset 5000 with no data, because that request carries
    // "fmd5", and the blob has to be marked complete afterwards.
    void wholeBlobOnTheServerSendsOneEmptyChunk()
    {
        const QByteArray data = kmpv3BlobsBytes(5000);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/W1"), data));
        const ATransfer result = put(QStringLiteral("W1"), data);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("lenblob")).size(), 1);
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putblob"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("boff")), QStringLiteral("5000"));
        QCOMPARE(CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("dlen")), QStringLiteral("0"));
        QCOMPARE(CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("fmd5")),
            QString::fromLatin1(kmpv3BlobsMd5(data).toHex()));
        // Compares names and order, so an argument that is added, dropped or moved fails here.
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(puts.first()),
            QStringList({QStringLiteral("spid"), QStringLiteral("rid"), QStringLiteral("boff"), QStringLiteral("dlen"),
                QStringLiteral("bmd5"), QStringLiteral("fmd5"), QStringLiteral("pv"), QStringLiteral("ts")}));
        QCOMPARE(blobState(QStringLiteral("W1")).value(QStringLiteral("complete")).toBool(), true);
    }

    // Each list has one entry per expected chunk: null for a request without "fmd5", the text
    // "md5" where the test puts in the real digest. With chunks of 256 KiB, 600 KiB gives 256 +
    // 256 + 88. The exact multiples guard against an extra empty chunk at the end, while an empty
    // file still needs one request to carry its digest.
    void onlyTheLastChunkCarriesTheFileMd5_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("fileMd5s");
        const QString md5 = QStringLiteral("md5");
        QTest::newRow("three chunks") << 600 * kKmpv3BlobsKiB << QStringList({QString(), QString(), md5});
        QTest::newRow("exactly one chunk") << 256 * kKmpv3BlobsKiB << QStringList({md5});
        QTest::newRow("exactly two chunks") << 512 * kKmpv3BlobsKiB << QStringList({QString(), md5});
        QTest::newRow("empty file") << qint64(0) << QStringList({md5});
    }

    void onlyTheLastChunkCarriesTheFileMd5()
    {
        QFETCH(qint64, size);
        QFETCH(QStringList, fileMd5s);
        // The value counts in KiB, so "256" means chunks of 262144 bytes. The row's chunk counts
        // rest on it, and it must be set before the upload starts.
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        const QByteArray data = kmpv3BlobsBytes(size);
        const ATransfer result = put(QStringLiteral("F1"), data);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        const QString hex = QString::fromLatin1(kmpv3BlobsMd5(data).toHex());
        QStringList expected;
        // Null entries stay null, since null stands for an argument that was not sent and must not
        // turn into an empty text.
        for (const QString &value : qAsConst(fileMd5s))
            expected.append(value.isNull() ? QString() : hex);
        const QStringList sent = kmpv3BlobsValues(m_Double.kmpv3Requests(QStringLiteral("putblob")), QStringLiteral("fmd5"));
        QCOMPARE(sent, expected);
        // QCOMPARE treats a null and an empty QString as equal, so an "fmd5" sent without a value
        // would pass the list comparison. This loop tells the two apart; the indexes are valid
        // because the lists were just found equal.
        for (int i = 0; i < sent.size(); ++i)
            QCOMPARE(sent.at(i).isNull(), expected.at(i).isNull());
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/F1")), data);
    }

    // Without an MD5 the client goes ahead with the upload and passes the argument on without a
    // value. The refusal comes from the server, after a single request.
    void emptyMd5IsSentEmptyWithAWarning()
    {
        const QByteArray data = kmpv3BlobsBytes(100);
        // Must exist before the upload, so that the warning is captured.
        CLogCapture log;
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putBlob(spaceId(), localFile(QStringLiteral("N1"), data), m_Url,
            QByteArray(), CHostServerProtocolV3::HostFlags(), 0, false);
        // The double checks a given "fmd5": an empty one does not match.
        QVERIFY(result.hasError());
        QVERIFY(log.contains(QStringLiteral("no MD5 check for this blob")));
        // "K7" is the password of Space 7, which must not show up in the log along with the
        // warning.
        QVERIFY(!log.contains(QStringLiteral("K7")));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putblob"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("fmd5")), QStringLiteral(""));
    }

    // At the 10 MiB chunk size in effect here, 25 MiB go out at offsets 0, 10485760 and 20971520.
    // The first call gets one chunk through and fails in the second; the next call must continue
    // after the first instead of starting over.
    void droppedSecondChunkResumesInTheNextCall()
    {
        const QByteArray data = kmpv3BlobsBytes(25 * kKmpv3BlobsMiB);
        // "skip" lets the first "putblob" pass; after that the connection drops 4096 bytes into
        // the body. A "count" of 5 makes repeated attempts of the same call fail as well.
        QVERIFY(m_Double.addKmpv3Fault({{"command", "putblob"}, {"action", "drop"}, {"afterBodyBytes", 4096},
                    {"skip", 1}, {"count", 5}})
            > 0);
        const ATransfer interrupted = put(QStringLiteral("R1"), data);
        QVERIFY(interrupted.hasError());
        QCOMPARE(interrupted.getJob(), ATransfer::ePutBlob);
        // Faults left over would hit the second call, and requests left over would mix its offsets
        // with those of the first.
        QVERIFY(m_Double.clearKmpv3Faults());
        QVERIFY(m_Double.clearRequests());

        const ATransfer resumed = put(QStringLiteral("R1"), data);
        QVERIFY2(!resumed.hasError(), qPrintable(resumed.toString()));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putblob"));
        // Resuming at 10485760, not at 10489856, shows that the 4096 bytes of the broken chunk
        // were not kept. The last chunk holds the remaining 5 MiB.
        QCOMPARE(kmpv3BlobsValues(puts, QStringLiteral("boff")),
            QStringList({QStringLiteral("10485760"), QStringLiteral("20971520")}));
        // Size and MD5 of the stored blob show that the chunks of both calls fit together without
        // a gap or overlap.
        const QVariantMap blob = blobState(QStringLiteral("R1"));
        QCOMPARE(blob.value(QStringLiteral("size")).toLongLong(), qint64(data.size()));
        QCOMPARE(blob.value(QStringLiteral("md5")).toString(), QString::fromLatin1(kmpv3BlobsMd5(data).toHex()));
        QCOMPARE(blob.value(QStringLiteral("complete")).toBool(), true);
    }

    // A digest mismatch has to stay distinguishable from other server errors, so both isWrongMd5()
    // and the specific error code are checked.
    void wrongChunkMd5IsAWrongMd5Result()
    {
        QVERIFY(m_Double.addKmpv3Fault({{"command", "putblob"}, {"action", "badmd5"}}) > 0);
        const ATransfer result = put(QStringLiteral("M1"), kmpv3BlobsBytes(2000));
        QVERIFY(result.hasError());
        QVERIFY(result.isWrongMd5());
        QCOMPARE(result.getJob(), ATransfer::ePutBlob);
        QCOMPARE(result.getErrorCode(), ATransfer::eHostServerErrorChecksumFailedOnMD5);
    }

    // The path names a file that was not created. The failure must be reported as a problem with
    // the local source, and no chunk may go out for it.
    void unreadableSourceSendsNothing()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putBlob(spaceId(), CPath(m_Kmpv3.filePath(QStringLiteral("none"))),
            m_Url, kmpv3BlobsMd5(QByteArray()), CHostServerProtocolV3::HostFlags(), 0, false);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(result.getJob(), ATransfer::ePutBlob);
        QVERIFY(result.hasError());
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("putblob")).isEmpty());
    }

    // The local file holds the first 4 MiB of 6, so the first "getblob" must ask from 4 * 1024 *
    // 1024 = 4194304. Comparing the whole file afterwards shows that the rest was appended to the
    // existing part.
    void downloadContinuesAtTheFilesEnd()
    {
        const QByteArray data = kmpv3BlobsBytes(6 * kKmpv3BlobsMiB);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/G1"), data));
        const CPath target = localFile(QStringLiteral("G1"), data.left(int(4 * kKmpv3BlobsMiB)));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->getBlob(spaceId(), target, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        const QList<QVariantMap> gets = m_Double.kmpv3Requests(QStringLiteral("getblob"));
        QVERIFY(!gets.isEmpty());
        // Looks at the first request alone, since how many requests fetch the rest is not fixed
        // here.
        QCOMPARE(CHostServerDouble::kmpv3Arg(gets.first(), QStringLiteral("boff")), QStringLiteral("4194304"));
        QCOMPARE(localContent(target), data);
    }

    // The target exists with zero bytes before the call, so the check at the end proves that the
    // client removes it.
    void missingBlobIsAnError()
    {
        const CPath target = localFile(QStringLiteral("G2"), QByteArray());
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->getBlob(spaceId(), target, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        QCOMPARE(result.getErrorCode(), ATransfer::eHostServerErrorFileNotFound);
        // Nothing to resume: the empty file goes.
        QVERIFY(!QFile::exists(target.absolutePathAndName()));
    }

    // A proxy's error page in the middle of a download never enters the blob:
    // the next attempt goes on at the right offset and the blob is whole.
    void errorPageMidStreamStaysOutOfTheBlob()
    {
        // Cuts the 1 MiB blob into four requests of 256 KiB, so that there is a second request for
        // the fault to hit.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256")));
        const QByteArray data = kmpv3BlobsBytes(kKmpv3BlobsMiB);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/G3"), data));
        // The first chunk arrives, the second request gets the HTML page, and "count" 1 lets the
        // following ones succeed.
        QVERIFY(m_Double.addKmpv3Fault({{"command", "getblob"}, {"action", "status"}, {"status", 502}, {"skip", 1},
                    {"count", 1}, {"contentType", "text/html"},
                    {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>"}})
            > 0);
        const CPath target = localFile(QStringLiteral("G3"), QByteArray());
        ATransfer result;
        // Both outcomes of the 502 are accepted: the client may recover within the call, or return
        // an error. In that case a second call with a new client continues from the local file.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<CHostServerProtocolV3> client = newClient();
            result = client->getBlob(spaceId(), target, m_Url, CHostServerProtocolV3::HostFlags(), 0);
            if (!result.hasError())
                break;
        }
        // Comes before the checks because a failing check returns from the function and would
        // leave the small chunk size set.
        CKernel::sSettings()->removeSetting(CSetting::BLOCK_SIZE_V3);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QVERIFY(localContent(target) == data);
    }

    // A cancel while the request waits for its headers ends the download: no
    // chunk is asked for again.
    void cancelBeforeTheHeadersIsNotRetried()
    {
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/G4"), kmpv3BlobsBytes(4096)));
        // A "count" above 1 makes a repeated request stall too, so a wrong retry cannot end in a
        // successful download.
        QVERIFY(m_Double.addKmpv3Fault({{"command", "getblob"}, {"action", "stall"}, {"count", 5}}) > 0);
        const CPath target = localFile(QStringLiteral("G4"), QByteArray());
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        // Declared after the client, so the timer is destroyed first and its callback cannot run
        // on a client that is gone.
        QTimer watch;
        watch.setInterval(20);
        // Polls every 20 ms until the server has seen the request, so the abort falls into the
        // wait for the headers and not before the request. The callback runs from the event loop
        // that turns while getBlob() waits.
        QObject::connect(&watch, &QTimer::timeout, [&]() {
            if (m_Double.kmpv3Requests(QStringLiteral("getblob")).isEmpty())
                return;
            // Stopping first keeps a later tick from aborting a second time.
            watch.stop();
            client->abort();
        });
        watch.start();
        const ATransfer result = client->getBlob(spaceId(), target, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        // Covers a download that returned before the callback stopped the timer.
        watch.stop();
        QVERIFY(result.hasError());
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("getblob")).size(), 1);
        QCOMPARE(localContent(target), QByteArray());
    }

    // A full disk: the short write fails the download, and no partial blob
    // is left for a later attempt.
    void shortWriteFailsAndLeavesNoFile()
    {
        const QByteArray data = kmpv3BlobsBytes(64 * kKmpv3BlobsKiB);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/G5"), data));
        const CPath target = localFile(QStringLiteral("G5"), QByteArray());
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        // The hook answers true for any size, which makes the write of received data fail. It is
        // static, so it would affect later tests; it is taken back right after the download, ahead
        // of the checks that may return early.
        CHTTPImpl::setWriteFaultForTesting([](qint64) { return true; });
        const ATransfer result = client->getBlob(spaceId(), target, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        CHTTPImpl::setWriteFaultForTesting(nullptr);
        QVERIFY(result.hasError());
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolWritingDestination);
        QVERIFY(!QFile::exists(target.absolutePathAndName()));
    }

    // The "ts" argument may be left out just when the host has the flag and the setting is on as
    // well. The other two rows each lack one of these conditions.
    void proxyCaching_data()
    {
        QTest::addColumn<bool>("flag");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("withTs");
        QTest::newRow("flag, setting false") << true << QStringLiteral("false") << true;
        QTest::newRow("flag, setting true") << true << QStringLiteral("true") << false;
        QTest::newRow("no flag, setting true") << false << QStringLiteral("true") << true;
    }

    // Fetches the same blob twice and compares the requests. Without "ts" both must have the same
    // path, since a proxy can answer the second from its cache only if the URLs are equal.
    void proxyCaching()
    {
        QFETCH(bool, flag);
        QFETCH(QString, setting);
        QFETCH(bool, withTs);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_PROXY_CACHING, setting);
        const QByteArray data = kmpv3BlobsBytes(1500);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/P1"), data));
        const CHostServerProtocolV3::HostFlags flags
            = flag ? CHostServerProtocolV3::HostFlags(CDBHostFlag::ProxyCaching) : CHostServerProtocolV3::HostFlags();
        // Two directories give two separate targets. With one target, the second download would
        // find a complete file instead of starting from nothing.
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")}) {
            QVERIFY(QDir(m_Kmpv3.filePath(QString())).mkpath(name));
            const CPath target(m_Kmpv3.filePath(name + QStringLiteral("/P1")));
            std::unique_ptr<CHostServerProtocolV3> client = newClient();
            const ATransfer result = client->getBlob(spaceId(), target, m_Url, flags, 0);
            QVERIFY2(!result.hasError(), qPrintable(result.toString()));
            QCOMPARE(localContent(target), data);
        }
        const QList<QVariantMap> gets = m_Double.kmpv3Requests(QStringLiteral("getblob"));
        QCOMPARE(gets.size(), 2);
        for (const QVariantMap &request : gets)
            QCOMPARE(CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("ts")), withTs);
        if (!withTs)
            QCOMPARE(gets.at(0).value(QStringLiteral("path")), gets.at(1).value(QStringLiteral("path")));
    }

    // An id has 5 + 3 + 60 = 68 characters, so 40 of them need 2720, well above the 1500 allowed
    // per request. The client has to split the list, and the requests together must name each id
    // once and in the given order.
    void longDeletionIsSplitInOrder()
    {
        QVector<QByteArray> ids;
        for (int i = 0; i < 40; ++i) {
            ids.append(QByteArray("blob-") + QByteArray::number(i).rightJustified(3, '0') + QByteArray(60, 'x'));
            QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/") + QString::fromLatin1(ids.last()),
                "content"));
        }
        // A blob outside the list, to show that the deletion touches nothing else.
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/kept"), "content"));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->deleteBlobs(spaceId(), ids, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eDeleteBlob);
        const QList<QVariantMap> deletions = m_Double.kmpv3Requests(QStringLiteral("delblob"));
        QVERIFY(deletions.size() >= 2);
        QStringList sent;
        // The limit applies to the part after the server's base path, so the 5 characters of
        // "/srv/" are subtracted.
        const int base = QStringLiteral("/srv/").size();
        for (const QVariantMap &request : deletions) {
            QVERIFY(request.value(QStringLiteral("path")).toString().size() - base <= 1500);
            // A request repeats "bid" for each blob, so the arguments are walked as a list of name
            // and value pairs.
            for (const QVariant &pair : request.value(QStringLiteral("args")).toList()) {
                if (pair.toList().value(0).toString() == QLatin1String("bid"))
                    sent.append(pair.toList().value(1).toString());
            }
        }
        QStringList expected;
        for (const QByteArray &id : qAsConst(ids))
            expected.append(QString::fromLatin1(id));
        QCOMPARE(sent, expected);
        const QVariantMap blobs = m_Double.kmpv3State()
                                      .value(QStringLiteral("spaces"))
                                      .toMap()
                                      .value(QStringLiteral("7"))
                                      .toMap()
                                      .value(QStringLiteral("blobs"))
                                      .toMap();
        QCOMPARE(blobs.keys(), QStringList({QStringLiteral("kept")}));
    }

    // The 40 ids add up to 2670 characters and need more than one request. Once the first is
    // answered with an error, the rest must not be sent, which the count of 1 shows.
    void failedFirstHalfStopsTheDeletion()
    {
        QVector<QByteArray> ids;
        for (int i = 0; i < 40; ++i)
            ids.append(QByteArray("gone-") + QByteArray::number(i) + QByteArray(60, 'y'));
        QVERIFY(m_Double.addKmpv3Fault({{"command", "delblob"}, {"action", "flags"}, {"stat", 0}, {"err", -25016}}) > 0);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->deleteBlobs(spaceId(), ids, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::eDeleteBlob);
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("delblob")).size(), 1);
    }

    // A single id of 1600 characters exceeds the 1500 limit and cannot be split further, so the
    // client must refuse it locally and send nothing.
    void singleOverlongIdIsRefused()
    {
        const QByteArray id(1600, 'z');
        CLogCapture log;
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->deleteBlob(spaceId(), id, m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::eDeleteBlob);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("delblob")).isEmpty());
        // The critical entry has to name the length, 1600, which is enough to diagnose the
        // refusal.
        bool logged = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            logged = logged || entry.text.contains(QStringLiteral("1600"));
        QVERIFY(logged);
        // Forty characters in a row would appear if the id, or a longer piece of it, had been
        // written to the log.
        QVERIFY(!log.contains(QString::fromLatin1(QByteArray(40, 'z'))));
    }

    // Flags travel as int in the table and are rebuilt through QFlag in the test. The last row
    // sets three flags at once, so one row covers them all.
    void schemeFollowsOnlyHttpsUsedByClients_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("plainHttp");
        QTest::newRow("none") << 0 << true;
        QTest::newRow("https for publishing") << int(CDBHostFlag::UseHttpsForPublish) << true;
        QTest::newRow("proxy caching and prefix")
            << int(CDBHostFlag::ProxyCaching | CDBHostFlag::PublicUrlPrefix | CDBHostFlag::PITSnapshots) << true;
    }

    void schemeFollowsOnlyHttpsUsedByClients()
    {
        QFETCH(int, flags);
        QFETCH(bool, plainHttp);
        const QByteArray data = kmpv3BlobsBytes(300);
        const ATransfer result
            = put(QStringLiteral("H1"), data, false, CHostServerProtocolV3::HostFlags(QFlag(flags)));
        // The double speaks plain HTTP only: these requests kept the scheme.
        QCOMPARE(!result.hasError(), plainHttp);
        // 300 bytes fit into one chunk, hence a single "putblob" when the request stays on plain
        // HTTP.
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("putblob")).size(), plainHttp ? 1 : 0);
    }

    void httpsUsedByClientsSwitchesToTls()
    {
        // A TLS server whose certificate nobody trusts: only a request that
        // went out over "https" fails in the handshake.
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("kmpv3blobs-tls"));
        QVERIFY(certificate.isValid());
        CHttpTestServer server(certificate);
        QVERIFY(server.isTls());
        // Needs its own URL because m_Url leads to the double, which has no TLS. The "kmp" scheme
        // does not say which transport to use; the host flag passed below decides.
        CTransferUrl url;
        url.setUrl(QStringLiteral("kmp://7:K7@127.0.0.1:%1/srv").arg(server.port()));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const QByteArray data = kmpv3BlobsBytes(300);
        const ATransfer result = client->putBlob(spaceId(), localFile(QStringLiteral("T1"), data), url,
            kmpv3BlobsMd5(data), CHostServerProtocolV3::HostFlags(CDBHostFlag::HttpsUsedByClients), 0, false);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::ePutBlob);
        // A plain HTTP request to this port would fail in another way, so this error code proves
        // the switch to TLS.
        QCOMPARE(result.getStatus().error(), QNetworkReply::SslHandshakeFailedError);
        // The handshake comes before any HTTP data, so the server counts no request.
        QCOMPARE(server.requestCount(), 0);
    }

    // A missing field and a null one are both valid and leave the reply's field unset. A negative
    // length, or a list in place of the text, is refused and leaves it unset too.
    void lengthAndLocationFields_data()
    {
        QTest::addColumn<QVariantMap>("object");
        QTest::addColumn<bool>("flenOk");
        QTest::addColumn<QString>("flen");
        QTest::addColumn<bool>("locOk");
        QTest::addColumn<QString>("loc");
        QTest::newRow("both") << QVariantMap({{"flen", qlonglong(42)}, {"loc", "http://h/b"}}) << true
                              << QStringLiteral("42") << true << QStringLiteral("http://h/b");
        QTest::newRow("absent") << QVariantMap() << true << QString() << true << QString();
        QTest::newRow("null") << QVariantMap({{"flen", QVariant()}, {"loc", QVariant()}}) << true << QString() << true
                              << QString();
        QTest::newRow("negative length and a list")
            << QVariantMap({{"flen", qlonglong(-1)}, {"loc", QVariantList({1})}}) << false << QString() << false
            << QString();
    }

    void lengthAndLocationFields()
    {
        QFETCH(QVariantMap, object);
        QFETCH(bool, flenOk);
        QFETCH(QString, flen);
        QFETCH(bool, locOk);
        QFETCH(QString, loc);
        // Each refusal must leave a message in the log, and a valid or missing field must leave
        // none, so the capture starts before the fields are read.
        CLogCapture log;
        COneSpaceReply reply;
        QCOMPARE(reply.fillGetlen(object), flenOk);
        QCOMPARE(reply.fillGetloc(object), locOk);
        // Turns the optional length into text so that one column covers both cases: an unset
        // length is an empty text, while a set length of 0 would read "0".
        QCOMPARE(reply.flen.isSet() ? QString::number(*reply.flen) : QString(), flen);
        QCOMPARE(reply.loc, loc);
        QCOMPARE(log.contains(QStringLiteral("flen is invalid. value:")), !flenOk);
        QCOMPARE(log.contains(QStringLiteral("loc is invalid. value:")), !locOk);
    }
};

// The moc output is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
KM_TEST_MAIN(TestKmpv3Blobs)
#include "tst_kmpv3blobs.moc"
