#include <QtTest>

#include <QCryptographicHash>
#include <QSet>

#include <memory>

#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/SpacesReply.h"
#include "db/TransferUrl.h"
#include "support/HostServerDouble.h"
#include "support/Kmpv3TestSpace.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

constexpr qint64 kKmpv3PublishKiB = 1024;

QByteArray kmpv3PublishBytes(qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 97 + i / 313) & 0xff);
    return data;
}

QByteArray kmpv3PublishMd5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

CTransferUrl kmpv3PublishUrl(const QString &text)
{
    CTransferUrl url;
    url.setUrl(text);
    return url;
}

// The URL as a test reads it: scheme, host, port, path and query, no user.
QString kmpv3PublishText(const CTransferUrl &url)
{
    QUrl plain = url.getUrl();
    plain.setUserInfo(QString());
    return plain.toString(QUrl::FullyDecoded);
}

} // namespace

class TestKmpv3Publish : public QObject
{
    Q_OBJECT

private:
    CHostServerDouble m_Double;
    CKmpv3TestSpace m_Kmpv3;
    CTransferUrl m_Url;
    CLog::_Log_Level_ m_LogLevel = CLog::LogLevelDebug;

    static std::unique_ptr<CHostServerProtocolV3> newClient() { return CKmpv3TestSpace::newClient(); }
    unsigned spaceId() const { return m_Kmpv3.spaceId(); }
    CPath localFile(const QString &name, const QByteArray &content) { return m_Kmpv3.writeFile(name, content); }

    QVariantMap publicState(const QString &path)
    {
        return m_Double.kmpv3State()
            .value(QStringLiteral("spaces"))
            .toMap()
            .value(QStringLiteral("7"))
            .toMap()
            .value(QStringLiteral("public"))
            .toMap()
            .value(path)
            .toMap();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        m_LogLevel = CLog::instance()->getLogLevel();
    }

    void init()
    {
        QVERIFY2(m_Kmpv3.reset(m_Double, QStringLiteral("Publish")), qPrintable(m_Kmpv3.lastError()));
        m_Url = m_Kmpv3.url();
    }

    void cleanup()
    {
        CLog::instance()->setLogLevel(m_LogLevel);
        m_Kmpv3.clear();
    }

    void prefixOfKnownSpids_data()
    {
        QTest::addColumn<QString>("spid");
        QTest::addColumn<QString>("path");
        QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("/bbwcjggn");
        QTest::newRow("1") << QStringLiteral("1") << QStringLiteral("/dhjqsvzs");
    }

    void prefixOfKnownSpids()
    {
        QFETCH(QString, spid);
        QFETCH(QString, path);
        const CTransferUrl url = kmpv3PublishUrl(QStringLiteral("kmps://%1:key@host.example:8443/srv/deep").arg(spid));
        const CTransferUrl prefixed = CHostServerProtocolV3::applyPublishPrefix(url);
        QCOMPARE(prefixed.getUrl().path(), path);
        QCOMPARE(prefixed.getHost(), QStringLiteral("host.example"));
        QCOMPARE(prefixed.getPort(), 8443);
        QCOMPARE(prefixed.getUserName(), spid);
        QCOMPARE(prefixed.getPassword(), QStringLiteral("key"));
        QCOMPARE(prefixed.getScheme(), url.getScheme());
    }

    void everySpidGivesEightConsonants()
    {
        const QRegularExpression consonants(QStringLiteral("^/[bcdfghjklmnpqrstvwxyz]{8}$"));
        QSet<QString> seen;
        const QList<quint32> spids = {0, 1, 2, 3, 41, 1000, 65535, 123456789, 4294967294u, 4294967295u};
        for (quint32 spid : spids) {
            const QString path = CHostServerProtocolV3::applyPublishPrefix(
                kmpv3PublishUrl(QStringLiteral("kmp://%1:k@127.0.0.1:1/srv").arg(spid)))
                                     .getUrl()
                                     .path();
            QVERIFY2(consonants.match(path).hasMatch(), qPrintable(path));
            seen.insert(path);
        }
        QCOMPARE(seen.size(), spids.size());
    }

    void userNameThatIsNoNumberGetsNoPrefix_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("letters") << QStringLiteral("abc");
        QTest::newRow("sign") << QStringLiteral("+5");
        QTest::newRow("beyond 32 bits") << QStringLiteral("4294967296");
    }

    void userNameThatIsNoNumberGetsNoPrefix()
    {
        QFETCH(QString, user);
        const CTransferUrl url = kmpv3PublishUrl(QStringLiteral("kmp://%1:k@127.0.0.1:1/srv").arg(user));
        CLogCapture log;
        QVERIFY(CHostServerProtocolV3::applyPublishPrefix(url) == url);
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("ok")}));
    }

    void shortUrls_data()
    {
        QTest::addColumn<QString>("shortPath");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("expected");
        const int prefix = int(CDBHostFlag::PublicUrlPrefix);
        const int https = int(CDBHostFlag::UseHttpsForPublish);
        QTest::newRow("own path") << QStringLiteral("/s/abc") << 0 << QStringLiteral("http://127.0.0.1:81/srv/s/abc");
        QTest::newRow("own path, empty segments dropped")
            << QStringLiteral("//s//abc") << 0 << QStringLiteral("http://127.0.0.1:81/srv/s/abc");
        QTest::newRow("below public") << QStringLiteral("abc") << 0 << QStringLiteral("http://127.0.0.1:81/srv/public/abc");
        QTest::newRow("below public, prefix")
            << QStringLiteral("abc") << prefix << QStringLiteral("http://127.0.0.1:81/bbwcjggn/public/abc");
        QTest::newRow("own path, prefix, https")
            << QStringLiteral("/s/abc") << (prefix | https) << QStringLiteral("https://127.0.0.1:81/bbwcjggn/s/abc");
        QTest::newRow("https used by clients keeps http")
            << QStringLiteral("abc") << int(CDBHostFlag::HttpsUsedByClients)
            << QStringLiteral("http://127.0.0.1:81/srv/public/abc");
    }

    void shortUrls()
    {
        QFETCH(QString, shortPath);
        QFETCH(int, flags);
        QFETCH(QString, expected);
        CTransferUrl base = kmpv3PublishUrl(QStringLiteral("kmp://0:key@127.0.0.1:81/srv"));
        base.setRestoreID(12);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const CTransferUrl url = client->getShortUrl(base, shortPath, CHostServerProtocolV3::HostFlags(QFlag(flags)));
        QCOMPARE(kmpv3PublishText(url), expected);
        QCOMPARE(url.getRestoreID(), 0LL);
    }

    void publicUrls_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("expected");
        QTest::newRow("space path") << 0 << QStringLiteral("http://127.0.0.1:81/srv/public/0/F1/report q1.pdf");
        QTest::newRow("prefix") << int(CDBHostFlag::PublicUrlPrefix)
                                << QStringLiteral("http://127.0.0.1:81/bbwcjggn/public/0/F1/report q1.pdf");
        QTest::newRow("https") << int(CDBHostFlag::UseHttpsForPublish)
                               << QStringLiteral("https://127.0.0.1:81/srv/public/0/F1/report q1.pdf");
    }

    void publicUrls()
    {
        QFETCH(int, flags);
        QFETCH(QString, expected);
        CTransferUrl base = kmpv3PublishUrl(QStringLiteral("kmp://0:key@127.0.0.1:81/srv"));
        base.setRestoreID(9);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const CTransferUrl url = client->getPublishUrl(
            base, "F1", QStringLiteral("report q1.pdf"), CHostServerProtocolV3::HostFlags(QFlag(flags)));
        QCOMPARE(kmpv3PublishText(url), expected);
        QCOMPARE(url.getRestoreID(), 0LL);
        QVERIFY(m_Double.kmpv3Requests().isEmpty());
    }

    void missingNamesGiveEmptyUrls()
    {
        const CTransferUrl base = kmpv3PublishUrl(QStringLiteral("kmp://0:key@127.0.0.1:81/srv"));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        CLogCapture log;
        QVERIFY(client->getPublishUrl(base, QByteArray(), QStringLiteral("n"), {}).isEmpty());
        QVERIFY(client->getPublishUrl(base, "F1", QString(), {}).isEmpty());
        QVERIFY(client->getShortUrl(base, QString(), {}).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("!fileID.isEmpty()"),
                                             QStringLiteral("!fileName.isEmpty()"),
                                             QStringLiteral("!shortUrlPath.isEmpty()")}));
    }

    void setPublicMetaArguments_data()
    {
        QTest::addColumn<bool>("hasPassword");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("hasExpiry");
        QTest::addColumn<QDateTime>("expiry");
        QTest::addColumn<QString>("expi");
        QTest::addColumn<QString>("up");
        const QDateTime valid(QDate(2031, 5, 4), QTime(3, 2, 1), Qt::UTC);
        QTest::newRow("nothing given") << false << QString() << false << QDateTime() << QString() << QString();
        QTest::newRow("invalid expiry") << false << QString() << true << QDateTime() << QStringLiteral("") << QString();
        QTest::newRow("valid expiry") << false << QString() << true << valid
                                      << QString::number(valid.toSecsSinceEpoch()) << QString();
        QTest::newRow("empty password") << true << QString() << false << QDateTime() << QString()
                                        << QStringLiteral("Og");
        QTest::newRow("password") << true << QStringLiteral("pw") << false << QDateTime() << QString()
                                  << QStringLiteral("OnB3");
    }

    void setPublicMetaArguments()
    {
        QFETCH(bool, hasPassword);
        QFETCH(QString, password);
        QFETCH(bool, hasExpiry);
        QFETCH(QDateTime, expiry);
        QFETCH(QString, expi);
        QFETCH(QString, up);
        COptional<QString> givenPassword;
        if (hasPassword)
            givenPassword.reset(password);
        COptional<QDateTime> givenExpiry;
        if (hasExpiry)
            givenExpiry.reset(expiry);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->setPublicMeta(spaceId(), m_Url, "B1", QStringLiteral("name.txt"),
            CHostServerProtocolV3::HostFlags(), givenPassword, givenExpiry, 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eSetPublicMeta);
        const QList<QVariantMap> requests = m_Double.kmpv3Requests(QStringLiteral("setpub"));
        QCOMPARE(requests.size(), 1);
        // A null expectation means: no such argument at all.
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.first(), QStringLiteral("expi")), expi);
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.first(), QStringLiteral("expi")).isNull(), expi.isNull());
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.first(), QStringLiteral("u_p")), up);
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.first(), QStringLiteral("u_p")).isNull(), up.isNull());
        QVERIFY(requests.first().value(QStringLiteral("auth")).toBool());
    }

    void multiChunkPublishing_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("key") << QByteArray("\x01\xfe\xff key bytes", 13);
        QTest::newRow("no key") << QByteArray();
    }

    void multiChunkPublishing()
    {
        QFETCH(QByteArray, key);
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        const QByteArray data = kmpv3PublishBytes(600 * kKmpv3PublishKiB);
        const QDateTime expiry(QDate(2032, 1, 2), QTime(3, 4, 5), Qt::UTC);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putPublic(spaceId(), localFile(QStringLiteral("src.bin"), data),
            m_Url, QStringLiteral("Report.pdf"), kmpv3PublishMd5(data), CHostServerProtocolV3::HostFlags(),
            QStringLiteral("pass word"), expiry, key, 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::ePutPublic);
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("lenpub")).size(), 1);
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putpub"));
        QCOMPARE(puts.size(), 3);
        const QString k = QString::fromLatin1(
            key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        for (const QVariantMap &request : puts) {
            QCOMPARE(CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("k")), !key.isEmpty());
            QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("k")), key.isEmpty() ? QString() : k);
        }
        const QVariantMap published = publicState(QStringLiteral("public/src.bin/Report.pdf"));
        QCOMPARE(published.value(QStringLiteral("size")).toLongLong(), qint64(data.size()));
        QCOMPARE(published.value(QStringLiteral("complete")).toBool(), true);
        const QVariantList chunks = published.value(QStringLiteral("chunks")).toList();
        QCOMPARE(chunks.size(), 3);
        const QString seconds = QString::number(expiry.toSecsSinceEpoch());
        for (int i = 0; i < chunks.size(); ++i) {
            const QVariantMap chunk = chunks.at(i).toMap();
            const bool carries = i == 0 || i == chunks.size() - 1;
            QCOMPARE(chunk.value(QStringLiteral("expi")).toString(), carries ? seconds : QString());
            QCOMPARE(chunk.value(QStringLiteral("u_p")).toString(), carries ? QStringLiteral(":pass word") : QString());
        }
    }

    void publishingWithoutPasswordOrExpiry()
    {
        const QByteArray data = kmpv3PublishBytes(100);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putPublic(spaceId(), localFile(QStringLiteral("one.bin"), data),
            m_Url, QStringLiteral("One"), kmpv3PublishMd5(data), CHostServerProtocolV3::HostFlags(), QString(),
            QDateTime(), QByteArray(), 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putpub"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(puts.first()),
            QStringList({QStringLiteral("spid"), QStringLiteral("rid"), QStringLiteral("boff"), QStringLiteral("dlen"),
                QStringLiteral("bmd5"), QStringLiteral("fmd5"), QStringLiteral("pv"), QStringLiteral("ts")}));
    }

    void missingNamesSendNothing()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        CLogCapture log;
        const CPath file = localFile(QStringLiteral("x.bin"), "x");
        const ATransfer noName = client->putPublic(spaceId(), file, m_Url, QString(), QByteArray(),
            CHostServerProtocolV3::HostFlags(), QString(), QDateTime(), QByteArray(), 0);
        QCOMPARE(noName.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(noName.getJob(), ATransfer::ePutPublic);
        QString url;
        const ATransfer noId = client->pubUrl(spaceId(), m_Url, QByteArray(), QStringLiteral("n"), {}, {},
            {}, 0, url);
        QCOMPARE(noId.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(noId.getJob(), ATransfer::ePubUrl);
        const ATransfer noFile
            = client->deletePublic(spaceId(), "F1", QByteArray(), m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QCOMPARE(noFile.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(noFile.getJob(), ATransfer::eDeletePublic);
        const ATransfer noBlob = client->setPublicMeta(
            spaceId(), m_Url, QByteArray(), QStringLiteral("n"), {}, {}, {}, 0);
        QCOMPARE(noBlob.getJob(), ATransfer::eSetPublicMeta);
        QCOMPARE(log.assertConditions(),
            QStringList({QStringLiteral("!blobName.isEmpty()"), QStringLiteral("!blobID.isEmpty()"),
                QStringLiteral("!fileName.isEmpty()"), QStringLiteral("!blobID.isEmpty()")}));
        QVERIFY(m_Double.kmpv3Requests().isEmpty());
    }

    void pubUrlReturnsTheServersShortPath()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QString publicUrl;
        const ATransfer result = client->pubUrl(spaceId(), m_Url, "B7", QStringLiteral("Name.txt"),
            CHostServerProtocolV3::HostFlags(), COptional<QString>(QStringLiteral("pw")), COptional<QDateTime>(), 0,
            publicUrl);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::ePubUrl);
        // The server answers a short path of its own, which the client later
        // puts below "public" (getShortUrl), not a whole URL.
        const QVariantMap shortPaths = m_Double.kmpv3State()
                                           .value(QStringLiteral("spaces"))
                                           .toMap()
                                           .value(QStringLiteral("7"))
                                           .toMap()
                                           .value(QStringLiteral("shortPaths"))
                                           .toMap();
        QCOMPARE(shortPaths.size(), 1);
        QCOMPARE(shortPaths.value(publicUrl).toString(), QStringLiteral("public/B7/Name.txt"));
        const QList<QVariantMap> requests = m_Double.kmpv3Requests(QStringLiteral("puburl"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.first(), QStringLiteral("u_p")), QStringLiteral("OnB3"));
    }

    void withdrawingRemovesThePublication()
    {
        const QByteArray data = kmpv3PublishBytes(500);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QVERIFY(!client->putPublic(spaceId(), localFile(QStringLiteral("w.bin"), data), m_Url,
                    QStringLiteral("W"), kmpv3PublishMd5(data), CHostServerProtocolV3::HostFlags(), QString(),
                    QDateTime(), QByteArray(), 0)
                     .hasError());
        QVERIFY(!publicState(QStringLiteral("public/w.bin/W")).isEmpty());
        const ATransfer result
            = client->deletePublic(spaceId(), "w.bin", "W", m_Url, CHostServerProtocolV3::HostFlags(), 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eDeletePublic);
        QVERIFY(publicState(QStringLiteral("public/w.bin/W")).isEmpty());
    }

    void failingPublishingLogsNoSecrets()
    {
        const QByteArray data = kmpv3PublishBytes(700);
        const QByteArray key("publish-key-bytes");
        const QString password = QStringLiteral("Very Secret Password");
        QVERIFY(m_Double.addKmpv3Fault({{"command", "putpub"}, {"action", "flags"}, {"stat", 0}, {"err", -25016}}) > 0);
        // Every line, so that a secret cannot hide below the level.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putPublic(spaceId(), localFile(QStringLiteral("s.bin"), data),
            m_Url, QStringLiteral("S"), QByteArray(), CHostServerProtocolV3::HostFlags(), password,
            QDateTime(QDate(2033, 1, 1), QTime(0, 0), Qt::UTC), key, 0);
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::ePutPublic);
        // The failure and the missing MD5 were logged, with the request's URL.
        QVERIFY(log.contains(QStringLiteral("no MD5 check for this blob")));
        QVERIFY(log.contains(QStringLiteral("u_p~***")));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putpub"));
        QCOMPARE(puts.size(), 1);
        const QStringList secrets = {CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("u_p")),
            CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("k")), password, QString::fromLatin1(key),
            QStringLiteral("K7")};
        for (const QString &secret : secrets) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!log.contains(secret), qPrintable(secret));
        }
    }

    void redirectedPublishingLogsNoSecrets()
    {
        const QByteArray data = kmpv3PublishBytes(300);
        const QByteArray key("redirect-key-bytes");
        const QString password = QStringLiteral("Redirect Password");
        QVERIFY(m_Double.addKmpv3Fault({{"command", "putpub"}, {"action", "redirect"}}) > 0);
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer result = client->putPublic(spaceId(), localFile(QStringLiteral("r.bin"), data),
            m_Url, QStringLiteral("R"), kmpv3PublishMd5(data), CHostServerProtocolV3::HostFlags(), password,
            QDateTime(), key, 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QVERIFY(log.contains(QStringLiteral("redirected to")));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putpub"));
        QCOMPARE(puts.size(), 2);
        for (const QString &secret : {CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("u_p")),
                 CHostServerDouble::kmpv3Arg(puts.first(), QStringLiteral("k")),
                 puts.first().value(QStringLiteral("path")).toString().section(QStringLiteral("/auth~"), 1),
                 password}) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!log.contains(secret), qPrintable(secret));
        }
    }

    void publicUrlField_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("url");
        QTest::newRow("text") << QVariant(QStringLiteral("https://h/p")) << true << QStringLiteral("https://h/p");
        QTest::newRow("null") << QVariant() << true << QString();
        QTest::newRow("object") << QVariant(QVariantMap({{"a", 1}})) << false << QString();
    }

    void publicUrlField()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, ok);
        QFETCH(QString, url);
        CLogCapture log;
        COneSpaceReply reply;
        QCOMPARE(reply.fillPubUrl(QVariantMap({{QStringLiteral("url"), value}})), ok);
        QCOMPARE(reply.url, url);
        QCOMPARE(log.contains(QStringLiteral("url is invalid. value:")), !ok);
    }
};

KM_TEST_MAIN(TestKmpv3Publish)
#include "tst_kmpv3publish.moc"
