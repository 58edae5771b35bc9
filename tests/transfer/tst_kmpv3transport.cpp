#include <QtTest>

#include <QBuffer>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <thread>

#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/HostTransfer.h"
#include "transfer/V3Args.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

constexpr qint64 kKmpv3TransportKiB = 1024;
constexpr qint64 kKmpv3TransportMiB = 1024 * 1024;

// Bytes that differ at every position, so a misplaced chunk shows.
QByteArray kmpv3TransportBytes(qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 131 + i / 251) & 0xff);
    return data;
}

QString kmpv3TransportArg(const QVariantMap &request, const QString &name)
{
    for (const QVariant &pair : request.value(QStringLiteral("args")).toList()) {
        const QVariantList kv = pair.toList();
        if (kv.size() == 2 && kv.at(0).toString() == name)
            return kv.at(1).toString();
    }
    return QString();
}

QList<QVariantMap> kmpv3TransportRequests(CHostServerDouble &server, const QString &command)
{
    QList<QVariantMap> out;
    for (const QVariant &entry : server.kmpv3Requests()) {
        if (entry.toMap().value(QStringLiteral("command")).toString() == command)
            out.append(entry.toMap());
    }
    return out;
}

QList<qint64> kmpv3TransportBodySizes(const QList<QVariantMap> &requests)
{
    QList<qint64> sizes;
    for (const QVariantMap &request : requests)
        sizes.append(request.value(QStringLiteral("bodySize")).toLongLong());
    return sizes;
}

} // namespace

class TestKmpv3Transport : public QObject
{
    Q_OBJECT

private:
    CHostServerDouble m_Double;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    CTransferUrl m_Url;
    QString m_BlockSize;

    std::unique_ptr<CHostServerProtocolV3> newClient()
    {
        return std::unique_ptr<CHostServerProtocolV3>(new CHostServerProtocolV3(std::make_tuple(3, 7, 2), 0));
    }

    CV3Args lengthArgs(const QString &name)
    {
        CV3Args args(true, 0, "lenblob");
        args.addPath(QStringLiteral("/") + name);
        args.addSpidRid(m_Url, 0);
        args.addAuthArg(m_Url, true);
        return args;
    }

    std::function<CV3Args(qint64, qint64, const QByteArray &)> putChunks(const QString &name, const QByteArray &file)
    {
        const CTransferUrl url = m_Url;
        return [url, name, file](qint64 offset, qint64 length, const QByteArray &md5) {
            CV3Args args(true, 0, "putblob");
            args.addPath(QStringLiteral("/") + name);
            args.addSpidRid(url, 0);
            args.addArg("boff", offset);
            args.addArg("dlen", length);
            args.addArg("bmd5", md5.toHex());
            if (offset + length == file.size())
                args.addArg("fmd5", QCryptographicHash::hash(file, QCryptographicHash::Md5).toHex());
            args.addAuthArg(url, true);
            return args;
        };
    }

    std::function<CV3Args(qint64, qint64)> getChunks(const QString &name)
    {
        const CTransferUrl url = m_Url;
        return [url, name](qint64 offset, qint64 length) {
            CV3Args args(true, 0, "getblob");
            args.addPath(QStringLiteral("/") + name);
            args.addSpidRid(url, 0);
            args.addArg("boff", offset);
            args.addArg("dlen", length);
            args.addAuthArg(url, true);
            return args;
        };
    }

    COneSpaceReply upload(CHostServerProtocolV3 &client, const QString &name, const QByteArray &data,
        const std::function<CV3Args(qint64, qint64, const QByteArray &)> &chunks = nullptr)
    {
        QBuffer device;
        device.setData(data);
        device.open(QIODevice::ReadOnly);
        return client.d_func()->sendFile(ATransfer::ePutBlob, m_Url, chunks ? chunks : putChunks(name, data),
            lengthArgs(name), &device, m_Space->getSpaceID(), false);
    }

    bool putBlob(const QString &name, const QByteArray &data)
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        return !upload(*client, name, data).hasError(ATransfer::ePutBlob);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        m_BlockSize = CKernel::sSettings()->getSettingAsString(CSetting::BLOCK_SIZE_V3);
    }

    void init()
    {
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.2")));
        QVERIFY(m_Double.createSpace(qint64(7), QStringLiteral("K7"), 0));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Transport");
        options.url = m_Double.spaceUrl(qint64(7));
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Url = m_Space->getSpaceURL();
        QCOMPARE(m_Url.getPassword(), QStringLiteral("K7"));
        QVERIFY(m_Double.clearRequests());
    }

    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, m_BlockSize);
        m_Space.clear();
        m_Fixture.reset();
    }

    void emptyFileIsOneChunk()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const COneSpaceReply reply = upload(*client, QStringLiteral("E1"), QByteArray());
        QVERIFY(!reply.hasError(ATransfer::ePutBlob));
        const QList<QVariantMap> puts = kmpv3TransportRequests(m_Double, QStringLiteral("putblob"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("boff")), QStringLiteral("0"));
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("dlen")), QStringLiteral("0"));
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("bmd5")),
            QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("fmd5")),
            QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
        bool exists = false;
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/E1"), &exists), QByteArray());
        QVERIFY(exists);
    }

    void serverHoldsMoreThanTheFile()
    {
        QVERIFY(putBlob(QStringLiteral("L1"), kmpv3TransportBytes(20)));
        QVERIFY(m_Double.clearRequests());
        CLogCapture log;
        const QByteArray data = kmpv3TransportBytes(10);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const COneSpaceReply reply = upload(*client, QStringLiteral("L1"), data);
        QVERIFY(!reply.hasError(ATransfer::ePutBlob));
        QVERIFY(log.contains(QStringLiteral("pos > len 20 10")));
        const QList<QVariantMap> puts = kmpv3TransportRequests(m_Double, QStringLiteral("putblob"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("boff")), QStringLiteral("0"));
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/L1")), data);
    }

    void uploadContinuesAtTheServersLength()
    {
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        const QByteArray data = kmpv3TransportBytes(300 * kKmpv3TransportKiB);
        QVERIFY(m_Double.writeFile(QStringLiteral("7"), QStringLiteral("data/C1"), data.left(100)));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QVERIFY(!upload(*client, QStringLiteral("C1"), data).hasError(ATransfer::ePutBlob));
        const QList<QVariantMap> puts = kmpv3TransportRequests(m_Double, QStringLiteral("putblob"));
        QCOMPARE(kmpv3TransportBodySizes(puts), QList<qint64>({262144, 300 * kKmpv3TransportKiB - 100 - 262144}));
        QCOMPARE(kmpv3TransportArg(puts.first(), QStringLiteral("boff")), QStringLiteral("100"));
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/C1")), data);
    }

    void tooLargeHalvesTheChunk_data()
    {
        QTest::addColumn<QString>("blockSize");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<int>("faults");
        QTest::addColumn<QList<qint64>>("bodies");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("four 413 end the upload")
            << QStringLiteral("10240") << 12 * kKmpv3TransportMiB << 4
            << QList<qint64>({10 * kKmpv3TransportMiB, 5 * kKmpv3TransportMiB, 5 * kKmpv3TransportMiB / 2,
                   5 * kKmpv3TransportMiB / 4})
            << false;
        QTest::newRow("three 413 and the fourth try passes")
            << QStringLiteral("256") << 600 * kKmpv3TransportKiB << 3
            << QList<qint64>({262144, 262144, 262144, 262144, 262144, 90112}) << true;
        QTest::newRow("block size 100 is 256 KiB and stays") << QStringLiteral("100") << 600 * kKmpv3TransportKiB << 1
                                                           << QList<qint64>({262144, 262144, 262144, 90112}) << true;
    }

    void tooLargeHalvesTheChunk()
    {
        QFETCH(QString, blockSize);
        QFETCH(qint64, fileSize);
        QFETCH(int, faults);
        QFETCH(QList<qint64>, bodies);
        QFETCH(bool, succeeds);
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, blockSize);
        QVERIFY(m_Double.addKmpv3Fault({{"command", "putblob"}, {"action", "status"}, {"status", 413},
                    {"count", faults}})
            > 0);
        const QByteArray data = kmpv3TransportBytes(fileSize);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const COneSpaceReply reply = upload(*client, QStringLiteral("T1"), data);
        QCOMPARE(kmpv3TransportBodySizes(kmpv3TransportRequests(m_Double, QStringLiteral("putblob"))), bodies);
        QCOMPARE(reply.hasError(ATransfer::ePutBlob), !succeeds);
        if (succeeds)
            QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/T1")), data);
        else
            QCOMPARE(reply.transfer.getStatus().getHttpStatusCode(), 413);
    }

    void putVerifyTimeoutGoesOn()
    {
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        const QByteArray data = kmpv3TransportBytes(600 * kKmpv3TransportKiB);
        const auto chunks = putChunks(QStringLiteral("V1"), data);
        CHostServerDouble &server = m_Double;
        const auto faultOnMiddle = [&server, chunks](qint64 offset, qint64 length, const QByteArray &md5) {
            if (offset == 262144)
                server.addKmpv3Fault({{"command", "putblob"}, {"action", "putverify"}});
            return chunks(offset, length, md5);
        };
        CLogCapture log;
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const COneSpaceReply reply = upload(*client, QStringLiteral("V1"), data, faultOnMiddle);
        QVERIFY(!reply.hasError(ATransfer::ePutBlob));
        const QList<QVariantMap> puts = kmpv3TransportRequests(m_Double, QStringLiteral("putblob"));
        QCOMPARE(kmpv3TransportBodySizes(puts), QList<qint64>({262144, 262144, 90112}));
        QCOMPARE(puts.at(1).value(QStringLiteral("err")).toInt(), -6);
        QCOMPARE(m_Double.readFile(QStringLiteral("7"), QStringLiteral("data/V1")), data);
    }

    void uploadProgressRisesToTheLength()
    {
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        const QByteArray data = kmpv3TransportBytes(600 * kKmpv3TransportKiB);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QSignalSpy progress(client.get(), &CHostServerProtocolV3::doUploadProgress);
        QVERIFY(!upload(*client, QStringLiteral("P1"), data).hasError(ATransfer::ePutBlob));
        qint64 last = -1;
        int whole = 0;
        for (const QList<QVariant> &signal : qAsConst(progress)) {
            if (signal.at(1).toLongLong() != data.size())
                continue;
            ++whole;
            QVERIFY(signal.at(0).toLongLong() >= last);
            last = signal.at(0).toLongLong();
        }
        QVERIFY(whole >= 3);
        QCOMPARE(last, qint64(data.size()));
    }

    void signedDownload_data()
    {
        QTest::addColumn<QString>("blockSize");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("requests");
        QTest::newRow("default chunks") << QStringLiteral("10240") << 300 * kKmpv3TransportKiB << 1;
        QTest::newRow("256 KiB chunks") << QStringLiteral("256") << 600 * kKmpv3TransportKiB << 3;
        QTest::newRow("exact chunks") << QStringLiteral("256") << 512 * kKmpv3TransportKiB << 2;
    }

    void signedDownload()
    {
        QFETCH(QString, blockSize);
        QFETCH(qint64, size);
        QFETCH(int, requests);
        const QByteArray data = kmpv3TransportBytes(size);
        QVERIFY(putBlob(QStringLiteral("D1"), data));
        QVERIFY(m_Double.clearRequests());
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, blockSize);
        QBuffer device;
        device.open(QIODevice::ReadWrite);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QSignalSpy progress(client.get(), &CHostServerProtocolV3::doDownloadProgress);
        const ATransfer result
            = client->d_func()->downloadFileUsingKMPv3(m_Url, getChunks(QStringLiteral("D1")), &device, 1);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(device.data(), data);
        const QList<QVariantMap> gets = kmpv3TransportRequests(m_Double, QStringLiteral("getblob"));
        QCOMPARE(gets.size(), requests);
        const qint64 chunk = CHostServerProtocolV3Private::chunkSize();
        for (int i = 0; i < gets.size(); ++i) {
            const QVariantMap &request = gets.at(i);
            QCOMPARE(request.value(QStringLiteral("auth")).toBool(), true);
            QCOMPARE(request.value(QStringLiteral("ts")).toBool(), true);
            QCOMPARE(request.value(QStringLiteral("pv")).toBool(), true);
            const QString path = request.value(QStringLiteral("path")).toString();
            const QRegularExpression form(QStringLiteral(
                "^/srv/getblob/D1/spid~7/rid~0/boff~(\\d+)/dlen~(\\d+)/pv~2/ts~\\d+/auth~[A-Za-z0-9_-]{43}$"));
            const QRegularExpressionMatch match = form.match(path);
            QVERIFY2(match.hasMatch(), qPrintable(path));
            QCOMPARE(match.captured(1).toLongLong(), i * chunk);
            QCOMPARE(match.captured(2).toLongLong(), chunk);
        }
        // The engine's own reports (bytes of one request) come beside the
        // whole-file ones; only the latter pass the chunk size.
        qint64 most = 0;
        for (const QList<QVariant> &signal : qAsConst(progress)) {
            QCOMPARE(signal.at(1).toLongLong(), size);
            QVERIFY(signal.at(0).toLongLong() <= size);
            most = qMax(most, signal.at(0).toLongLong());
        }
        QCOMPARE(most, size);
    }

    void locationContinuesTheFile()
    {
        const QByteArray data = kmpv3TransportBytes(3000);
        QVERIFY(putBlob(QStringLiteral("H1"), data));
        QVERIFY(m_Double.clearRequests());
        QVERIFY(m_Double.addKmpv3Fault({{"command", "getblob"}, {"action", "loc"}}) > 0);
        QBuffer device;
        device.open(QIODevice::ReadWrite);
        device.write(data.left(1000));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->d_func()->downloadFileUsingKMPv3(
            m_Url, getChunks(QStringLiteral("H1")), &device, m_Space->getSpaceID());
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(device.data(), data);
        bool ranged = false;
        for (const QVariant &entry : m_Double.requests()) {
            const QVariantMap request = entry.toMap();
            if (!request.value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/plain/")))
                continue;
            const QVariantMap headers = request.value(QStringLiteral("headers")).toMap();
            for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
                if (it.key().compare(QStringLiteral("Range"), Qt::CaseInsensitive) == 0)
                    ranged = it.value().toString().startsWith(QStringLiteral("bytes=1000-"));
            }
        }
        QVERIFY(ranged);
    }

    void locationNotFoundIsForbidden()
    {
        QVERIFY(m_Double.addKmpv3Fault({{"command", "getblob"}, {"action", "loc"}}) > 0);
        QBuffer device;
        device.open(QIODevice::ReadWrite);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->d_func()->downloadFileUsingKMPv3(
            m_Url, getChunks(QStringLiteral("Missing")), &device, m_Space->getSpaceID());
        QVERIFY(result.hasError());
        QCOMPARE(result.getStatus().getHttpStatusCode(), 403);
        QCOMPARE(result.getStatus().error(), QNetworkReply::ContentOperationNotPermittedError);
        QVERIFY(!result.isResourceNotFound());
    }

    void locationOfAnotherSchemeIsRefused_data()
    {
        QTest::addColumn<QString>("location");
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("ftp") << "ftp://127.0.0.1/blob";
    }

    void locationOfAnotherSchemeIsRefused()
    {
        QFETCH(QString, location);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Scripted");
        options.url = QStringLiteral("kmp://8:K8@127.0.0.1:%1/srv").arg(server.port());
        const QSharedPointer<CSpace> scripted = m_Fixture->addSpace(options);
        QVERIFY(scripted);
        const CTransferUrl url = scripted->getSpaceURL();
        // Without "ts" the request is known before it is sent.
        const auto chunks = [url](qint64 offset, qint64 length) {
            CV3Args args(true, 0, "getblob");
            args.addPath("/B1");
            args.addSpidRid(url, 0);
            args.addArg("boff", offset);
            args.addArg("dlen", length);
            args.addAuthArg(url, false);
            return args;
        };
        const QByteArray auth = chunks(0, CHostServerProtocolV3Private::chunkSize()).getAuthCode();
        const QByteArray json = "{\"type\":\"spaces\",\"cont\":\"getblob\",\"auth\":\"" + auth
            + "\",\"slist\":[{\"spid\":8,\"loc\":\"" + location.toUtf8() + "\"}]}";
        const QByteArray trailer = QCryptographicHash::hash(json + "K8", QCryptographicHash::Sha256)
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        server.setDefaultReply(
            CHttpTestServer::Reply(200, json + "\n" + trailer).header("Content-Type", "application/json"));
        CLogCapture log;
        QBuffer device;
        device.open(QIODevice::ReadWrite);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result
            = client->d_func()->downloadFileUsingKMPv3(url, chunks, &device, scripted->getSpaceID());
        QVERIFY(result.hasError());
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolRedirected);
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(device.data().isEmpty());
        QVERIFY(log.contains(QStringLiteral("Refused download location")));
        QVERIFY(log.contains(QUrl(location).scheme()));
    }

    void rangeNotSatisfiableFetchesTheWhole()
    {
        const QByteArray data = kmpv3TransportBytes(1000);
        QVERIFY(putBlob(QStringLiteral("R1"), data));
        QVERIFY(m_Double.setHeldInStore(QStringLiteral("7"), QStringLiteral("R1")));
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("R1")));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(kmpv3TransportBytes(2000)), qint64(2000));
        CTransferUrl plain;
        plain.setUrl(QUrl(m_Double.httpUrl(QStringLiteral("/plain/7/R1"))));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->d_func()->downloadFile(plain, &file);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), data);
    }

    void redirects_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("two") << 2 << true;
        QTest::newRow("three") << 3 << false;
    }

    void redirects()
    {
        QFETCH(int, count);
        QFETCH(bool, succeeds);
        QVERIFY(putBlob(QStringLiteral("X1"), kmpv3TransportBytes(77)));
        QVERIFY(m_Double.addKmpv3Fault({{"command", "lenblob"}, {"action", "redirect"}, {"count", count}}) > 0);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const CV3Args args = lengthArgs(QStringLiteral("X1"));
        const COneSpaceReply reply = client->d_func()->getOneSpace(
            ATransfer::eNoJob, args.getUrl(m_Url), args.getAuthCode(), KMID(KMID::Space, m_Space->getSpaceID()));
        QCOMPARE(!reply.hasError(ATransfer::eNoJob), succeeds);
        QCOMPARE(client->d_func()->m_LastRequestOk, succeeds);
        if (succeeds) {
            QVERIFY(reply.flen.isSet());
            QCOMPARE(*reply.flen, quint64(77));
        } else {
            QCOMPARE(client->d_func()->getLastStatus().errorString(), QStringLiteral("Too many Redirects"));
            QCOMPARE(client->d_func()->getLastStatus().error(), QNetworkReply::TooManyRedirectsError);
            QCOMPARE(client->d_func()->getLastStatusCode(), 0);
        }
    }

    void checksumProgressLinesOverTheWire()
    {
        QVERIFY(putBlob(QStringLiteral("Q1"), kmpv3TransportBytes(5)));
        QVERIFY(m_Double.addKmpv3Fault({{"command", "lenblob"}, {"action", "pib"}, {"lines", 3}}) > 0);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const CV3Args args = lengthArgs(QStringLiteral("Q1"));
        const COneSpaceReply reply = client->d_func()->getOneSpace(
            ATransfer::eNoJob, args.getUrl(m_Url), args.getAuthCode(), KMID(KMID::Space, m_Space->getSpaceID()));
        QVERIFY(!reply.hasError(ATransfer::eNoJob));
        QCOMPARE(*reply.flen, quint64(5));
    }

    void eatChecksumProgress_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("two lines") << QByteArray("#pib=1\n#pib=2\n{\"a\":1}") << true << QByteArray("{\"a\":1}");
        QTest::newRow("unfinished") << QByteArray("#pib=1\n#pib=2") << false << QByteArray("#pib=1\n#pib=2");
        QTest::newRow("other # line") << QByteArray("#pib=1\n#xyz\n{}") << false << QByteArray("#pib=1\n#xyz\n{}");
        QTest::newRow("no # line") << QByteArray("{}\n#pib=1\n") << true << QByteArray("{}\n#pib=1\n");
        QTest::newRow("short #") << QByteArray("#pi") << false << QByteArray("#pi");
        QTest::newRow("empty") << QByteArray() << true << QByteArray();
    }

    void eatChecksumProgress()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, ok);
        QFETCH(QByteArray, rest);
        QCOMPARE(CHostServerProtocolV3Private::eatChecksumProgress(data), ok);
        QCOMPARE(data, rest);
    }

    void abortThroughTheFacadeFromAnotherThread()
    {
        QVERIFY(m_Double.stallKmpv3(QStringLiteral("lenblob")) > 0);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        CHostTransfer facade;
        facade.setProtocols(client.get(), nullptr);
        std::thread aborter;
        // Once the request waits in its loop, another thread asks the facade to stop it.
        QTimer::singleShot(0, client.get(), [&facade, &aborter]() { aborter = std::thread([&facade]() { facade.abort(); }); });
        const CV3Args args = lengthArgs(QStringLiteral("S1"));
        const COneSpaceReply reply = client->d_func()->getOneSpace(
            ATransfer::eNoJob, args.getUrl(m_Url), args.getAuthCode(), KMID(KMID::Space, m_Space->getSpaceID()));
        if (aborter.joinable())
            aborter.join();
        QVERIFY(reply.hasError(ATransfer::eNoJob));
        QCOMPARE(reply.transfer.getStatus().error(), QNetworkReply::OperationCanceledError);
    }
};

KM_TEST_MAIN(TestKmpv3Transport)
#include "tst_kmpv3transport.moc"
