#include <QtTest>

#include <limits>

#include "db/DBFlags.h"
#include "transfer/KM2Protocol.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using Km2LogPos = CKM2Protocol::CKM2LogPos;

// The protocol's operations come later; the URL and position services
// need an object only for the overrides.
class Km2LogPosProtocol : public CKM2Protocol
{
public:
    void getLog(const QSharedPointer<CSpace> &, const CTransferUrl &, const QSharedPointer<ATransferProtocol::CLogPos> &,
        const CPath &, CTransferTypes::Type) override
    {
    }
    void putLog(const QByteArray &, const QByteArray &, const CTransferUrl &,
        const QSharedPointer<ATransferProtocol::CLogPos> &, CTransferTypes::Type) override
    {
    }
    void getBlob(const CTransferUrl &, const QString &, const CPath &, unsigned int) override { }
    void putBlob(const CPath &, const CTransferUrl &, const QString &, const QByteArray &, ATransferProtocol::BlobType,
        unsigned int) override
    {
    }
    void deleteBlob(const CTransferUrl &, const QString &, ATransferProtocol::BlobType, unsigned int) override { }
    void createSpace(unsigned long long, CTransferUrl, unsigned int, const QString &, const QString &, unsigned int,
        const QString &, const QString &, const QString &, const QString &, unsigned int, bool) override
    {
    }
    void deleteSpace(const CTransferUrl &) override { }
    bool isRequestFinished() override { return true; }
    void abort() override { }
    int deserializeNextMessage2(QString &, QByteArray &, QString &, QByteArray &) override { return 1; }
};

CTransferUrl km2LogPosSpaceUrl(const QString &path = QStringLiteral("/srv"))
{
    return CTransferUrl(CTransferUrl::eKM2,
        QStringLiteral("km2://SPACE1:access@127.0.0.1:8080%1?P1RID=4").arg(path));
}

} // namespace

class TestKm2LogPos : public QObject
{
    Q_OBJECT

private slots:
    void defaultPrintsStartWithAssertion()
    {
        CLogCapture log;
        const Km2LogPos position;
        QCOMPARE(position.getLogPage(), qint64(-1));
        QCOMPARE(position.getLogOffset(), qint64(-1));
        QCOMPARE(position.getMessageLength(), qint64(-1));
        QCOMPARE(position.toString(), QStringLiteral("0_0"));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("false")});
    }

    void atOrAfter_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("atOrAfter");
        QTest::newRow("next page, smaller offset") << "3_0" << "2_9999999" << true;
        QTest::newRow("same page, earlier offset") << "3_0" << "3_1" << false;
        QTest::newRow("same place") << "3_1" << "3_1" << true;
        QTest::newRow("length ignored") << "3_5:10" << "3_5:99" << true;
        QTest::newRow("earlier page") << "2_100" << "3_0" << false;
    }

    void atOrAfter()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, atOrAfter);
        QCOMPARE(Km2LogPos(a) >= Km2LogPos(b), atOrAfter);
    }

    void differentCountsTheLength_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("different");
        QTest::newRow("length against none") << "3_5:10" << "3_5" << true;
        QTest::newRow("two lengths") << "3_5:10" << "3_5:11" << true;
        QTest::newRow("same") << "3_5:10" << "3_5:10" << false;
        QTest::newRow("no lengths") << "3_5" << "3_5" << false;
        QTest::newRow("offset") << "3_5" << "3_6" << true;
        QTest::newRow("page") << "4_5" << "3_5" << true;
    }

    void differentCountsTheLength()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, different);
        QCOMPARE(Km2LogPos(a) != Km2LogPos(b), different);
        // The base's equality stays with page and offset.
        const ATransferProtocol::CLogPos &baseA = Km2LogPos(a);
        QCOMPARE(baseA == Km2LogPos(b), Km2LogPos(a).getLogPage() == Km2LogPos(b).getLogPage()
                && Km2LogPos(a).getLogOffset() == Km2LogPos(b).getLogOffset());
    }

    void continuousValue_data()
    {
        QTest::addColumn<qint64>("page");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("value");
        QTest::newRow("second page") << qint64(1) << qint64(0) << qint64(8388608);
        QTest::newRow("end of the first page") << qint64(0) << qint64(8388607) << qint64(8388607);
        QTest::newRow("start") << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("page 12, offset 4096") << qint64(12) << qint64(4096) << qint64(100667392);
        // Texts from a server may name any page: the value stays at the end
        // of the range instead of wrapping around.
        QTest::newRow("page beyond the range") << (qint64(1) << 62) << qint64(0)
                                               << std::numeric_limits<qint64>::max();
        QTest::newRow("offset beyond the range") << qint64(1099511627775) << std::numeric_limits<qint64>::max()
                                                 << std::numeric_limits<qint64>::max();
    }

    void continuousValue()
    {
        QFETCH(qint64, page);
        QFETCH(qint64, offset);
        QFETCH(qint64, value);
        QCOMPARE(Km2LogPos(page, offset, 0).getContinuousLogPosition(), value);
    }

    void snapshotDefaultInterval_data()
    {
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("should");
        // The byte 20 keeps the interval as it is (20 mod 41 - 20 = 0).
        QTest::newRow("interval 0, at the distance") << qint64(0) << qint64(393216) << QString() << false;
        QTest::newRow("interval 0, one beyond") << qint64(0) << qint64(393217) << QString() << true;
        QTest::newRow("negative interval") << qint64(-5) << qint64(393217) << QString() << true;
        QTest::newRow("interval 1000") << qint64(1000) << qint64(1001) << QString() << true;
        QTest::newRow("interval 0 after a snapshot") << qint64(0) << qint64(393316) << QStringLiteral("0_100")
                                                     << false;
        QTest::newRow("interval 0 beyond a snapshot") << qint64(0) << qint64(393317) << QStringLiteral("0_100")
                                                      << true;
    }

    void snapshotDefaultInterval()
    {
        QFETCH(qint64, interval);
        QFETCH(qint64, value);
        QFETCH(QString, last);
        QFETCH(bool, should);
        const Km2LogPos position(value / Km2LogPos::ContinuousPageSize, value % Km2LogPos::ContinuousPageSize, 0);
        QSharedPointer<ATransferProtocol::CLogPos> lastSnapshot;
        if (!last.isEmpty())
            lastSnapshot.reset(new Km2LogPos(last));
        QCOMPARE(position.shouldCreateSnapshot(QByteArray(1, char(20)), interval, lastSnapshot), should);
    }

    void snapshotAfterAPositionAtTheEnd()
    {
        // The last snapshot's value at the end of the range: no later
        // position lies beyond it.
        const QSharedPointer<ATransferProtocol::CLogPos> last(new Km2LogPos(QStringLiteral("9223372036854775807_0")));
        QCOMPARE(last->getContinuousLogPosition(), std::numeric_limits<qint64>::max());
        const Km2LogPos position(QStringLiteral("5_0"));
        QVERIFY(!position.shouldCreateSnapshot(QByteArray("A"), 1000, last));
    }

    void spaceRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("path") << QStringLiteral("/srv");
        QTest::newRow("path with slash") << QStringLiteral("/srv/");
    }

    void spaceRoot()
    {
        QFETCH(QString, path);
        const CTransferUrl url = km2LogPosSpaceUrl(path);
        const CTransferUrl root = CKM2Protocol::createValidSpaceRoot(url);
        QCOMPARE(root.getPath().toString(), QStringLiteral("/srv/SPACE1/"));
        QCOMPARE(root.getUserName(), QStringLiteral("SPACE1"));
        QCOMPARE(root.getPassword(), QStringLiteral("access"));
        QCOMPARE(root.getHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(root.getPort(), 8080);
        QCOMPARE(root.getQueryItem(QStringLiteral("P1RID")).second, QStringLiteral("4"));
        QCOMPARE(root.logicalProtocol(), CTransferUrl::eKM2);
    }

    void blobUrls_data()
    {
        QTest::addColumn<int>("blobType");
        QTest::addColumn<uint>("hostFlags");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("scheme");
        const uint https = CDBHostFlag::UseHttpsForPublish;
        QTest::newRow("data") << int(ATransferProtocol::eBlobData) << 0u << "/srv/SPACE1/data/abc" << "http";
        QTest::newRow("data, HTTPS asked") << int(ATransferProtocol::eBlobData) << https << "/srv/SPACE1/data/abc"
                                           << "http";
        QTest::newRow("public") << int(ATransferProtocol::eBlobPublic) << 0u << "/srv/SPACE1/public/abc" << "http";
        QTest::newRow("public over HTTPS") << int(ATransferProtocol::eBlobPublic) << https
                                           << "/srv/SPACE1/public/abc" << "https";
        QTest::newRow("public, other flags") << int(ATransferProtocol::eBlobPublic)
                                             << uint(CDBHostFlag::HttpsUsedByClients) << "/srv/SPACE1/public/abc"
                                             << "http";
    }

    void blobUrls()
    {
        QFETCH(int, blobType);
        QFETCH(uint, hostFlags);
        QFETCH(QString, path);
        QFETCH(QString, scheme);
        const CTransferUrl url
            = CKM2Protocol::createBlobUrl(km2LogPosSpaceUrl(), QStringLiteral("abc"), ATransferProtocol::BlobType(blobType),
                hostFlags);
        QCOMPARE(url.getPath().toString(), path);
        QCOMPARE(url.getScheme(), scheme);
        QCOMPARE(url.logicalProtocol(), CTransferUrl::eKM2);
        QCOMPARE(url.getPassword(), QStringLiteral("access"));

        Km2LogPosProtocol protocol;
        QVERIFY(protocol.getBlobUrl(km2LogPosSpaceUrl(), QStringLiteral("abc"), ATransferProtocol::BlobType(blobType),
                    hostFlags)
            == url);
    }

    void publicOverHttpsOnlyForKm2()
    {
        const CTransferUrl dav(CTransferUrl::eDAV, QStringLiteral("dav://SPACE1:access@127.0.0.1:8080/srv"));
        const CTransferUrl url = CKM2Protocol::createBlobUrl(
            dav, QStringLiteral("abc"), ATransferProtocol::eBlobPublic, CDBHostFlag::UseHttpsForPublish);
        QCOMPARE(url.getScheme(), QStringLiteral("http"));
    }

    void emptyBlobNameIsAsserted()
    {
        CLogCapture log;
        const CTransferUrl url
            = CKM2Protocol::createBlobUrl(km2LogPosSpaceUrl(), QString(), ATransferProtocol::eBlobData, 0);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!file_path.isEmpty()")});
        // Built all the same.
        QVERIFY(url.getPath().toString().startsWith(QStringLiteral("/srv/SPACE1/data")));
    }

    void logUrls_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<bool>("lastLog");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("path");
        QTest::newRow("snapshot page") << "12_0" << false << int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
                                       << "/srv/SPACE1/snapshot/12.log";
        QTest::newRow("message page") << "3_1024:580" << false << int(CTransferTypes::DB_TRANSFERIN_MESSAGE)
                                      << "/srv/SPACE1/protolog/3.log";
        QTest::newRow("message page being written") << "3_0" << true << int(CTransferTypes::DB_TRANSFERIN_MESSAGE)
                                                    << "/srv/SPACE1/protolog/last.log";
        QTest::newRow("snapshot page being written")
            << "7_0" << true << int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE) << "/srv/SPACE1/snapshot/last.log";
    }

    void logUrls()
    {
        QFETCH(QString, position);
        QFETCH(bool, lastLog);
        QFETCH(int, type);
        QFETCH(QString, path);
        const CTransferUrl url = CKM2Protocol::createLogUrl(
            km2LogPosSpaceUrl(), Km2LogPos(position), lastLog, CTransferTypes::Type(type));
        QCOMPARE(url.getPath().toString(), path);
        QCOMPARE(url.getUserName(), QStringLiteral("SPACE1"));
    }

    void parseLogPosition()
    {
        Km2LogPosProtocol protocol;
        const QSharedPointer<ATransferProtocol::CLogPos> position
            = protocol.parseLogPosition(QStringLiteral("7_4096:128"), 3);
        QVERIFY(position.dynamicCast<Km2LogPos>());
        QCOMPARE(position->toString(), QStringLiteral("7_4096:128"));
        QCOMPARE(position->getContinuousLogPosition(), qint64(7 * 8388608 + 4096));
    }
};

KM_TEST_MAIN(TestKm2LogPos)
#include "tst_km2logpos.moc"
