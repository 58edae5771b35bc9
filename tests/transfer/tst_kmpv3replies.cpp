#include <QtTest>

#include <QCryptographicHash>

#include <memory>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBHost.h"
#include "kernel/Log.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/KM2Protocol.h"
#include "transfer/SpacesReply.h"
#include "transfer/V3Args.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const QByteArray kKmpv3RepliesAuth("AUTHCODEabcdefghijklmnopqrstuvwxyz012345678");

// The trailer as this test reads the protocol: unpadded Base64url SHA-256
// of the JSON text followed by the keys.
QByteArray kmpv3RepliesTrailer(const QByteArray &json, const QByteArray &keys)
{
    return QCryptographicHash::hash(json + keys, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray kmpv3RepliesSigned(const QByteArray &json, const QByteArray &keys)
{
    return json + "\n" + kmpv3RepliesTrailer(json, keys);
}

CHTTPImpl::CStatus kmpv3RepliesOk()
{
    return CHTTPImpl::CStatus(QNetworkReply::NoError, 200, QStringLiteral("GET"));
}

} // namespace

class TestKmpv3Replies : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_A;
    QSharedPointer<CSpace> m_B;
    QMap<QString, KMID> m_Lookup;
    std::unique_ptr<CHostServerProtocolV3> m_Client;

    CHostServerProtocolV3Private *client() const { return m_Client->d_func(); }

    qint64 nowSeconds() const { return m_Clock->currentMSecsSinceEpoch() / 1000; }

    qint64 timeDiff() const
    {
        return m_Fixture->manager()->getHostInfo(m_A->getEncodedServerString()).getTimeDiffFromServerTime();
    }

    QSharedPointer<CSpace> addSpace(const QString &name, const QString &url)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = url;
        return m_Fixture->addSpace(options);
    }

    // Space 9 (key "K9") of the server that answers over loopback.
    QSharedPointer<CSpace> addWireSpace(const CHttpTestServer &server)
    {
        return addSpace(QStringLiteral("Wire"), QStringLiteral("km2://9:K9@127.0.0.1:%1/srv").arg(server.port()));
    }

private slots:
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_A = addSpace(QStringLiteral("A"), QStringLiteral("km2://7:K7@127.0.0.1:8443/srv"));
        m_B = addSpace(QStringLiteral("B"), QStringLiteral("km2://8:K8@127.0.0.1:8443/srv"));
        QVERIFY(m_A && m_B);
        QVERIFY(m_A->isKMPv3Compatible() && m_B->isKMPv3Compatible());
        QVERIFY(!m_Fixture->manager()->getHostInfo(m_A->getEncodedServerString()).isEmpty());
        m_Lookup.clear();
        m_Lookup.insert(QStringLiteral("7"), KMID(KMID::Space, m_A->getSpaceID()));
        m_Lookup.insert(QStringLiteral("8"), KMID(KMID::Space, m_B->getSpaceID()));
        m_Client.reset(new CHostServerProtocolV3(std::make_tuple(3, 7, 2), 0));
    }

    void cleanup()
    {
        m_Client.reset();
        m_A.clear();
        m_B.clear();
        m_Fixture.reset();
        m_Clock.reset();
    }

    void checks_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<int>("protocolError");
        QTest::addColumn<int>("spaces");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("notLogged");
        const QByteArray auth = kKmpv3RepliesAuth;
        const QByteArray both = "{\"type\":\"spaces\",\"cont\":\"getlog/data\",\"auth\":\"" + auth
            + "\",\"slist\":[{\"spid\":7,\"npos\":\"1_0\"},{\"spid\":8,\"rlen\":3}]}";
        QTest::newRow("signed, two Spaces") << kmpv3RepliesSigned(both, "K7K8") << 0 << 0 << 2 << QString()
                                            << "Authorization failed";
        QTest::newRow("padded trailer and blanks")
            << both + " \r\n " + kmpv3RepliesTrailer(both, "K7K8") + "= \n" << 0 << 0 << 2 << QString()
            << "Authorization failed";
        QTest::newRow("keys in the wrong order") << kmpv3RepliesSigned(both, "K8K7") << 0 << 7 << 2
                                                 << "does not match" << QString();
        QTest::newRow("unsigned exception -25010")
            << QByteArray("{\"type\":\"exception\",\"err\":-25010,\"msg\":\"no such space\"}") << -25010 << 0 << 0
            << "KMPv3 Exception: (" << "Authorization failed";
        QTest::newRow("unsigned exception with stat")
            << QByteArray("{\"type\":\"exception\",\"err\":-25010,\"msg\":\"no such space\",\"stat\":0}") << 0 << 7
            << 0 << "Exception contains status?" << QString();
        QTest::newRow("missing trailer, no error")
            << QByteArray("{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":[{\"spid\":7}]}") << 0 << 7 << 1
            << "no remote authorisation hash sent" << QString();
        const QByteArray otherCase = "{\"type\":\"spaces\",\"auth\":\"" + auth.toLower() + "\",\"slist\":[]}";
        QTest::newRow("auth echo in another case") << kmpv3RepliesSigned(otherCase, "") << 0 << 7 << 0
                                                   << "auth code mismatch" << QString();
        QTest::newRow("one character after the last brace")
            << QByteArray("{\"type\":\"exception\",\"err\":-25016}x") << 0 << 4 << 0 << "failed to parse reply"
            << QString();
        const QByteArray noType = "{\"auth\":\"" + auth + "\",\"slist\":[]}";
        QTest::newRow("no type") << kmpv3RepliesSigned(noType, "") << 0 << 4 << 0 << "Invalid reply type:"
                                 << QString();
        const QByteArray capital = "{\"type\":\"Spaces\",\"auth\":\"" + auth + "\",\"slist\":[]}";
        QTest::newRow("type Spaces") << kmpv3RepliesSigned(capital, "") << 0 << 4 << 0 << "Invalid reply type:"
                                     << QString();
        const QByteArray slistObject = "{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":{\"spid\":7}}";
        QTest::newRow("slist object") << kmpv3RepliesSigned(slistObject, "K7K8") << 0 << 0 << 0 << QString()
                                      << "Authorization failed";
        const QByteArray spidZero = "{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":[{\"spid\":0}]}";
        QTest::newRow("spid 0") << kmpv3RepliesSigned(spidZero, "") << 0 << 4 << 0 << "failed to parse reply"
                                << QString();
        const QByteArray spidNull = "{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":[{\"spid\":null}]}";
        QTest::newRow("spid null") << kmpv3RepliesSigned(spidNull, "") << 0 << 4 << 0 << "is invalid. value:"
                                   << QString();
        const QByteArray spidText = "{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":[{\"spid\":\"1234\"}]}";
        QTest::newRow("spid as text") << kmpv3RepliesSigned(spidText, "") << 0 << 7 << 0
                                      << "Refused a reply for a Space the request did not name. Space: 1234"
                                      << "failed to parse reply";
        const QByteArray spidSeven = "{\"type\":\"spaces\",\"auth\":\"" + auth + "\",\"slist\":[{\"spid\":\"7\"}]}";
        QTest::newRow("spid 7 as text") << kmpv3RepliesSigned(spidSeven, "K7") << 0 << 0 << 1 << QString()
                                        << "failed to parse reply";
        QTest::newRow("checksum lines first") << "#pib=10\n#pib=20\n" + kmpv3RepliesSigned(both, "K7K8") << 0 << 0
                                              << 2 << QString() << "failed";
        QTest::newRow("checksum line unfinished") << QByteArray("#pib=10") << 0 << 4 << 0
                                                  << "failed to remove checksum progress" << QString();
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << 0 << 4 << 0 << "invalid json reply"
                                  << QString();
    }

    void checks()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, errorCode);
        QFETCH(int, protocolError);
        QFETCH(int, spaces);
        QFETCH(QString, logged);
        QFETCH(QString, notLogged);
        CLogCapture log;
        const CSpacesReply reply
            = client()->parseAndHandleSpacesReply(body, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(int(reply.transfer.getErrorCode()), errorCode);
        QCOMPARE(int(reply.transfer.getProtocolError()), protocolError);
        QCOMPARE(reply.slist.size(), spaces);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.texts().join(QLatin1Char('\n'))));
        if (!notLogged.isEmpty())
            QVERIFY(!log.contains(notLogged));
        QVERIFY(m_A->isKMPv3Compatible() && m_B->isKMPv3Compatible());
        QVERIFY(!log.contains(QStringLiteral("K7")) && !log.contains(QStringLiteral("K8")));
        // Neither the request's signature nor a MAC reaches the log.
        QVERIFY(!log.contains(QString::fromLatin1(kKmpv3RepliesAuth)));
        QVERIFY(!log.contains(QString::fromLatin1(kKmpv3RepliesAuth).toLower()));
        QVERIFY(!log.contains(QStringLiteral("remote:")));
    }

    void networkFailures_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("http");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("damaged");
        QTest::newRow("no answer") << int(QNetworkReply::ConnectionRefusedError) << 0 << QByteArray("{}") << false;
        QTest::newRow("time-out") << int(QNetworkReply::TimeoutError) << 200 << QByteArray("{}") << false;
        QTest::newRow("empty body, 503") << int(QNetworkReply::ServiceUnavailableError) << 503 << QByteArray()
                                         << false;
        // Every command expects an envelope: an empty success is a damaged
        // reply, never the command's success.
        QTest::newRow("empty body, 200") << int(QNetworkReply::NoError) << 200 << QByteArray() << true;
        QTest::newRow("empty body, 204") << int(QNetworkReply::NoError) << 204 << QByteArray() << true;
    }

    void networkFailures()
    {
        QFETCH(int, error);
        QFETCH(int, http);
        QFETCH(QByteArray, body);
        QFETCH(bool, damaged);
        const CHTTPImpl::CStatus status(QNetworkReply::NetworkError(error), http);
        const CSpacesReply reply = client()->parseAndHandleSpacesReply(body, status, kKmpv3RepliesAuth, m_Lookup);
        const ATransfer expected = damaged
            ? ATransfer::makeProtocolError(true, ATransfer::eNoJob, ATransfer::eProtocolUnexpectedHTMLPage, status)
            : ATransfer::makeNetworkError(true, ATransfer::eNoJob, status);
        QCOMPARE(reply.transfer, expected);
        QVERIFY(reply.transfer.hasError());
        const COneSpaceReply one
            = client()->parseAndHandleOneSpaceReply(body, status, kKmpv3RepliesAuth, m_Lookup);
        QVERIFY(one.hasError(ATransfer::ePutLog));
    }

    void exactBigNumbers()
    {
        const QByteArray json = "{\"type\":\"spaces\",\"auth\":\"" + kKmpv3RepliesAuth
            + "\",\"dlen\":9223372036854775807,\"slist\":[{\"spid\":9223372036854775807,"
              "\"mmod\":18446744073709551615,\"rlen\":18446744073709551615,\"flen\":\"18446744073709551615\"}]}";
        m_Lookup.insert(QStringLiteral("9223372036854775807"), KMID(KMID::Space, m_A->getSpaceID()));
        const CSpacesReply reply = client()->parseAndHandleSpacesReply(
            kmpv3RepliesSigned(json, "K7"), kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QVERIFY(!reply.transfer.hasError());
        QCOMPARE(reply.slist.size(), 1);
        const COneSpaceReply &one = reply.slist.first();
        QCOMPARE(one.spid, QStringLiteral("9223372036854775807"));
        QVERIFY(one.mmod.isSet() && one.rlen.isSet() && one.flen.isSet());
        QCOMPARE(*one.mmod, Q_UINT64_C(18446744073709551615));
        QCOMPARE(*one.rlen, Q_UINT64_C(18446744073709551615));
        QCOMPARE(*one.flen, Q_UINT64_C(18446744073709551615));
        QCOMPARE(*reply.dlen, Q_INT64_C(9223372036854775807));
    }

    // Whether a getlog object stated its meta records: an empty list does,
    // a missing or null "meta" does not.
    void metaPresence_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QVariant>("meta");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<int>("records");
        const QVariantMap record {{QStringLiteral("mid"), 4}, {QStringLiteral("gid"), QStringLiteral("G1FileLock")},
            {QStringLiteral("mtyp"), 1}, {QStringLiteral("data"), QStringLiteral("AAAA")}};
        QTest::newRow("missing") << false << QVariant() << false << 0;
        // The JSON reader's null.
        QTest::newRow("null") << true << QVariant() << false << 0;
        QTest::newRow("empty list") << true << QVariant(QVariantList()) << true << 0;
        QTest::newRow("one record") << true << QVariant(QVariantList {record}) << true << 1;
    }

    void metaPresence()
    {
        QFETCH(bool, present);
        QFETCH(QVariant, meta);
        QFETCH(bool, sent);
        QFETCH(int, records);
        QVariantMap object {{QStringLiteral("rlen"), 0}, {QStringLiteral("npos"), QStringLiteral("0_0")},
            {QStringLiteral("mmod"), 5}};
        if (present)
            object.insert(QStringLiteral("meta"), meta);
        COneSpaceReply one;
        QVERIFY(one.fillGetlog(object));
        QCOMPARE(*one.mmod, quint64(5));
        QCOMPARE(one.metaSent, sent);
        QCOMPARE(one.meta.size(), records);
    }

    void unknownSpaceSwitchedOffOnlyWhenSigned_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("withTrailer");
        QTest::addColumn<bool>("switchedOff");
        QTest::newRow("signed with the other key") << QByteArray("K8") << true << true;
        QTest::newRow("signed with both keys") << QByteArray("K7K8") << true << false;
        QTest::newRow("unsigned") << QByteArray() << false << false;
    }

    void unknownSpaceSwitchedOffOnlyWhenSigned()
    {
        QFETCH(QByteArray, keys);
        QFETCH(bool, withTrailer);
        QFETCH(bool, switchedOff);
        const QByteArray json = "{\"type\":\"spaces\",\"auth\":\"" + kKmpv3RepliesAuth
            + "\",\"slist\":[{\"spid\":7,\"err\":-25010},{\"spid\":8,\"rlen\":0}]}";
        const QByteArray body = withTrailer ? kmpv3RepliesSigned(json, keys) : json;
        CLogCapture log;
        const CSpacesReply reply
            = client()->parseAndHandleSpacesReply(body, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(reply.transfer.hasError(), !switchedOff);
        QCOMPARE(m_A->isKMPv3Compatible(), !switchedOff);
        QVERIFY(m_B->isKMPv3Compatible());
        QCOMPARE(log.contains(QStringLiteral("disabling KMPv3 for")), switchedOff);
    }

    void timeLapse_data()
    {
        QTest::addColumn<qint64>("ahead");
        QTest::addColumn<bool>("signedReply");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("signed +1000 s") << qint64(1000) << true << qint64(1000) << QByteArray("K7K8");
        QTest::newRow("unsigned +1000 s") << qint64(1000) << false << qint64(1000) << QByteArray();
        QTest::newRow("unsigned -3000 s") << qint64(-3000) << false << qint64(-3000) << QByteArray();
        QTest::newRow("unsigned +100000 s") << qint64(100000) << false << qint64(0) << QByteArray();
        QTest::newRow("signed +100000 s") << qint64(100000) << true << qint64(100000) << QByteArray("K7K8");
        // An exception lists no Space: its hash must hold the keys of the
        // request's Spaces, or anybody could have made it.
        QTest::newRow("signed without keys, 3 days") << qint64(3 * 86400) << true << qint64(0) << QByteArray();
        QTest::newRow("signed with one key of two, 3 days") << qint64(3 * 86400) << true << qint64(0) << QByteArray("K7");
    }

    void timeLapse()
    {
        QFETCH(qint64, ahead);
        QFETCH(bool, signedReply);
        QFETCH(qint64, stored);
        QFETCH(QByteArray, keys);
        QCOMPARE(timeDiff(), qint64(0));
        const QByteArray json
            = "{\"type\":\"exception\",\"err\":-25019,\"ts\":" + QByteArray::number(nowSeconds() + ahead) + "}";
        CLogCapture log;
        const CSpacesReply reply = client()->parseAndHandleSpacesReply(
            signedReply ? kmpv3RepliesSigned(json, keys) : json, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(reply.transfer.getErrorCode(), ATransfer::eHostServerErrorTimeLapse);
        QCOMPARE(timeDiff(), stored);
        QCOMPARE(log.contains(QStringLiteral("unable to set time lapse")), stored == 0);
    }

    void timeLapseWithoutTs()
    {
        CLogCapture log;
        const CSpacesReply reply = client()->parseAndHandleSpacesReply(
            "{\"type\":\"exception\",\"err\":-25019}", kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(reply.transfer.getErrorCode(), ATransfer::eHostServerErrorTimeLapse);
        QVERIFY(log.contains(QStringLiteral("unable to set time lapse")));
        QCOMPARE(timeDiff(), qint64(0));
    }

    void restoreDataOnlyFromSignedReplies_data()
    {
        QTest::addColumn<bool>("signedReply");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("taken");
        QTest::newRow("unsigned") << false << QByteArray() << false;
        QTest::newRow("signed") << true << QByteArray("K7K8") << true;
        QTest::newRow("signed without keys") << true << QByteArray() << false;
    }

    void restoreDataOnlyFromSignedReplies()
    {
        QFETCH(bool, signedReply);
        QFETCH(QByteArray, keys);
        QFETCH(bool, taken);
        const QByteArray json = "{\"type\":\"exception\",\"err\":-25016,\"msg\":\"restore\",\"rid\":5,"
                                "\"rpos\":\"3_0\",\"rson\":{\"snid\":2}}";
        const QByteArray body = signedReply ? kmpv3RepliesSigned(json, keys) : json;
        signedReply = taken;
        const COneSpaceReply reply
            = client()->parseAndHandleOneSpaceReply(body, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(int(reply.transfer.getErrorCode()), -25016);
        const ATransfer::CRestoreStatus &restore = reply.transfer.getRestoreStatus();
        QCOMPARE(restore.mRestoreID, quint64(signedReply ? 5 : 0));
        QCOMPARE(restore.mLogPosition, signedReply ? QStringLiteral("3_0") : QString());
        QCOMPARE(restore.mHasSnapshot, signedReply);
    }

    // What somebody between agent and server can make without a Space key:
    // replies hashed over the JSON text alone, or over the keys of the
    // Spaces it lists when none of them was asked for. None changes a thing.
    void forgedWithoutASpaceKey_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<int>("protocolError");
        const QByteArray head = "{\"type\":\"spaces\",\"auth\":\"" + kKmpv3RepliesAuth + "\",";
        const int refused = int(ATransfer::eProtocolAuthenticationError);
        QTest::newRow("empty list") << head + "\"stat\":0,\"slist\":[]}" << QByteArray() << 0 << refused;
        QTest::newRow("empty list, no stat") << head + "\"slist\":[]}" << QByteArray() << 0 << refused;
        QTest::newRow("another Space with a position")
            << head + "\"slist\":[{\"spid\":99,\"loc\":\"https://evil.invalid/x\",\"npos\":\"9_0\",\"rid\":5}]}"
            << QByteArray() << 0 << refused;
        QTest::newRow("another Space beside a requested one")
            << head + "\"slist\":[{\"spid\":7},{\"spid\":99,\"rid\":5,\"rpos\":\"1_0\"}]}" << QByteArray("K7") << 0
            << refused;
        // Handed on as an unsigned exception is, reduced to the error.
        QTest::newRow("requested Spaces unknown on the server")
            << head + "\"slist\":[{\"spid\":7,\"err\":-25010,\"npos\":\"9_0\",\"rid\":4}]}"
            << QByteArray() << 0 << 0;
        QTest::newRow("restore data in a Space object")
            << head + "\"slist\":[{\"spid\":7,\"err\":-25016,\"rid\":5,\"rpos\":\"3_0\",\"rson\":{\"snid\":2}}]}"
            << QByteArray() << 0 << refused;
        QTest::newRow("exception with restore data")
            << QByteArray("{\"type\":\"exception\",\"err\":-25016,\"rid\":5,\"rpos\":\"3_0\"}") << QByteArray()
            << -25016 << 0;
        // "NOW" stands for the clock's time when the row runs.
        QTest::newRow("time lapse of three days")
            << QByteArray("{\"type\":\"exception\",\"err\":-25019,\"ts\":NOW+259200}") << QByteArray() << -25019 << 0;
        QTest::newRow("time lapse hashed with the key of another Space")
            << QByteArray("{\"type\":\"exception\",\"err\":-25019,\"ts\":NOW+259200}") << QByteArray("K9") << -25019
            << 0;
    }

    void forgedWithoutASpaceKey()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, keys);
        QFETCH(int, errorCode);
        QFETCH(int, protocolError);
        const auto hasRestore = [](const ATransfer &transfer) {
            const ATransfer::CRestoreStatus &restore = transfer.getRestoreStatus();
            return restore.mRestoreID != 0 || !restore.mLogPosition.isEmpty() || restore.mHasSnapshot;
        };
        if (json.contains("NOW+259200"))
            json.replace("NOW+259200", QByteArray::number(nowSeconds() + 259200));
        CLogCapture log;
        const QByteArray body = kmpv3RepliesSigned(json, keys);
        const CSpacesReply reply
            = client()->parseAndHandleSpacesReply(body, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(int(reply.transfer.getErrorCode()), errorCode);
        QCOMPARE(int(reply.transfer.getProtocolError()), protocolError);
        QVERIFY(!hasRestore(reply.transfer));
        for (const COneSpaceReply &one : reply.slist) {
            QVERIFY(!hasRestore(one.transfer));
            QVERIFY(m_Lookup.contains(one.spid));
            // What passes unsigned is only "does not exist", without values.
            if (!reply.transfer.hasError()) {
                QCOMPARE(one.transfer.getErrorCode(), ATransfer::eHostServerErrorSpaceDoesNotExist);
                QVERIFY(one.npos.isEmpty() && one.loc.isEmpty());
            }
        }
        const COneSpaceReply one
            = client()->parseAndHandleOneSpaceReply(body, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QVERIFY(one.hasError(ATransfer::eNoJob));
        QVERIFY(one.spid.isEmpty() || m_Lookup.contains(one.spid));
        QVERIFY(one.loc.isEmpty());
        QVERIFY(!hasRestore(one.transfer));
        // Nothing changed: both Spaces keep KMPv3, the host its clock.
        QVERIFY(m_A->isKMPv3Compatible() && m_B->isKMPv3Compatible());
        QCOMPARE(timeDiff(), qint64(0));
        QVERIFY(!log.contains(QStringLiteral("disabling KMPv3 for")));
    }

    void envelopeErrorWinsOverCleanSpace_data()
    {
        QTest::addColumn<bool>("signedReply");
        QTest::newRow("unsigned") << false;
        QTest::newRow("signed") << true;
    }

    void envelopeErrorWinsOverCleanSpace()
    {
        QFETCH(bool, signedReply);
        const QByteArray json = "{\"type\":\"spaces\",\"cont\":\"lenblob\",\"auth\":\"" + kKmpv3RepliesAuth
            + "\",\"slist\":[{\"spid\":7,\"flen\":5,\"rid\":9}]}";
        const COneSpaceReply reply = client()->parseAndHandleOneSpaceReply(
            signedReply ? kmpv3RepliesSigned(json, "K7") : json, kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QCOMPARE(reply.cmd, QStringLiteral("lenblob"));
        QCOMPARE(reply.auth, QString::fromLatin1(kKmpv3RepliesAuth));
        if (signedReply) {
            QVERIFY(!reply.hasError(ATransfer::eNoJob));
            QCOMPARE(*reply.flen, quint64(5));
            QCOMPARE(reply.spid, QStringLiteral("7"));
            QCOMPARE(reply.transfer.getRestoreStatus().mRestoreID, quint64(9));
        } else {
            QCOMPARE(reply.transfer.getProtocolError(), ATransfer::eProtocolAuthenticationError);
            QVERIFY(!reply.flen.isSet());
            QCOMPARE(reply.transfer.getRestoreStatus().mRestoreID, quint64(0));
        }
    }

    // What passes unsigned is one "does not exist" for the one Space asked
    // for; anything else for a one-Space command is an authentication error.
    void unsignedDoesNotExistForOneSpace_data()
    {
        QTest::addColumn<QByteArray>("slist");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<int>("protocolError");
        QTest::newRow("once") << QByteArray("[{\"spid\":7,\"err\":-25010}]") << -25010 << 0;
        QTest::newRow("twice for the same Space")
            << QByteArray("[{\"spid\":7,\"err\":-25010},{\"spid\":7,\"err\":-25010}]") << 0
            << int(ATransfer::eProtocolAuthenticationError);
        QTest::newRow("for both Spaces")
            << QByteArray("[{\"spid\":7,\"err\":-25010},{\"spid\":8,\"err\":-25010}]") << 0
            << int(ATransfer::eProtocolAuthenticationError);
    }

    void unsignedDoesNotExistForOneSpace()
    {
        QFETCH(QByteArray, slist);
        QFETCH(int, errorCode);
        QFETCH(int, protocolError);
        QMap<QString, KMID> lookup;
        lookup.insert(QStringLiteral("7"), KMID(KMID::Space, m_A->getSpaceID()));
        if (slist.contains("\"spid\":8"))
            lookup = m_Lookup;
        const QByteArray json = "{\"type\":\"spaces\",\"cont\":\"putlog\",\"auth\":\"" + kKmpv3RepliesAuth
            + "\",\"slist\":" + slist + "}";
        const COneSpaceReply reply
            = client()->parseAndHandleOneSpaceReply(json, kmpv3RepliesOk(), kKmpv3RepliesAuth, lookup);
        QVERIFY(reply.hasError(ATransfer::ePutLog));
        QCOMPARE(int(reply.transfer.getErrorCode()), errorCode);
        QCOMPARE(int(reply.transfer.getProtocolError()), protocolError);
        QVERIFY(reply.npos.isEmpty());
        QVERIFY(m_A->isKMPv3Compatible() && m_B->isKMPv3Compatible());
    }

    void twoSpacesForOneSpaceCommand()
    {
        const QByteArray json = "{\"type\":\"spaces\",\"auth\":\"" + kKmpv3RepliesAuth
            + "\",\"slist\":[{\"spid\":7},{\"spid\":8}]}";
        CLogCapture log;
        const COneSpaceReply reply = client()->parseAndHandleOneSpaceReply(
            kmpv3RepliesSigned(json, "K7K8"), kmpv3RepliesOk(), kKmpv3RepliesAuth, m_Lookup);
        QVERIFY(reply.spid.isEmpty());
        QVERIFY(!reply.hasError(ATransfer::eNoJob));
        QVERIFY(log.contains(QStringLiteral("parseAndHandleOneSpaceReply: incorrect space count")));
    }

    void contentOverTheWire_data()
    {
        QTest::addColumn<int>("minor");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("cont");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("records");
        QTest::addColumn<QString>("assertion");
        const QByteArray two = "[{\"mid\":1,\"gid\":\"g1\",\"mtyp\":1,\"data\":\"AAE=\"},"
                               "{\"mid\":2,\"gid\":\"g2\",\"mtyp\":2,\"data\":\"AAI=\"}]";
        QTest::newRow("3.7 with content type") << 7 << QByteArray("application/json") << QByteArray("getmeta/json")
                                               << two << 2 << QString();
        QTest::newRow("3.7 single record") << 7 << QByteArray("application/json; charset=utf-8")
                                           << QByteArray("getmeta/json")
                                           << QByteArray("{\"mid\":3,\"gid\":\"g3\",\"mtyp\":1}") << 1 << QString();
        QTest::newRow("3.6 without content type") << 6 << QByteArray("text/plain") << QByteArray("getmeta") << two
                                                  << 2 << QString();
        QTest::newRow("3.7 without content type") << 7 << QByteArray("text/plain") << QByteArray("getmeta/json")
                                                  << two << 0 << "ok";
        QTest::newRow("3.7 content of another command")
            << 7 << QByteArray("application/json") << QByteArray("listsnap/json") << two << 0
            << "(reply.cmd == QLatin1String(\"addmeta\")) || (reply.cmd == QLatin1String(\"putmeta\")) || "
               "(reply.cmd == QLatin1String(\"newmeta\")) || (reply.cmd == QLatin1String(\"getmeta\"))";
        QTest::newRow("content no JSON") << 7 << QByteArray("application/json") << QByteArray("getmeta/json")
                                         << QByteArray("[{\"mid\":1,") << 0 << QString();
    }

    void contentOverTheWire()
    {
        QFETCH(int, minor);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, cont);
        QFETCH(QByteArray, content);
        QFETCH(int, records);
        QFETCH(QString, assertion);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        const QSharedPointer<CSpace> space = addWireSpace(server);
        QVERIFY(space);
        const CTransferUrl url = space->getSpaceURL();
        CV3Args args(true, 0, "getmeta");
        args.addSpidRid(url, 0);
        args.addArg("mtyp", qint64(1));
        args.addAuthArg(url, true);
        const QByteArray json = "{\"type\":\"spaces\",\"cont\":\"" + cont + "\",\"auth\":\"" + args.getAuthCode()
            + "\",\"dlen\":" + QByteArray::number(content.size()) + ",\"bmd5\":\""
            + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex() + "\",\"slist\":[{\"spid\":9}]}";
        server.setDefaultReply(CHttpTestServer::Reply(200, kmpv3RepliesSigned(json, "K9") + "\n\n" + content)
                                   .header("Content-Type", contentType));
        CHostServerProtocolV3 client(std::make_tuple(3, minor, 2), 0);
        CLogCapture log;
        const COneSpaceReply reply = client.d_func()->getOneSpace(
            ATransfer::eGetMeta, args.getUrl(url), args.getAuthCode(), KMID(KMID::Space, space->getSpaceID()));
        QVERIFY(!reply.hasError(ATransfer::eGetMeta));
        QCOMPARE(reply.meta.size(), records);
        if (records > 0)
            QCOMPARE(reply.meta.first().mGid, records == 1 ? QStringLiteral("g3") : QStringLiteral("g1"));
        QCOMPARE(log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList({assertion}));
        // Neither the space key nor the user information travelled.
        const CHttpTestServer::Request request = server.requests().first();
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(request.path.startsWith("/srv/getmeta/spid~9/rid~0/mtyp~1/pv~2/ts~"));
    }

    // A stated length ("dlen", "bmd5") binds a content part only where the
    // command answers with content: an upload's reply may state the length
    // it took and carry nothing, while log data cut off on the way are
    // still refused.
    void statedLengthWithoutContent_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("stated");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("taken");
        const QByteArray record = CLogMessage::serialize("M1", "message body");
        const QByteArray length = "\"dlen\":" + QByteArray::number(record.size()) + ",";
        const QByteArray md5 = "\"bmd5\":\"" + QCryptographicHash::hash(record, QCryptographicHash::Md5).toHex() + "\",";
        QTest::newRow("putlog, the record's length, no content") << "putlog" << length << QByteArray() << true;
        QTest::newRow("putlog, the record's length and MD5, no content")
            << "putlog" << length + md5 << QByteArray() << true;
        QTest::newRow("putlog, the record's length, other content")
            << "putlog" << length + md5 << QByteArray("{}") << false;
        QTest::newRow("compclup, the upload's length, no content") << "compclup" << length << QByteArray() << true;
        QTest::newRow("getlog, the data's length, data cut off") << "getlog" << length + md5 << QByteArray() << false;
        QTest::newRow("getlog, length 0, no data") << "getlog" << QByteArray("\"dlen\":0,") << QByteArray() << true;
    }

    void statedLengthWithoutContent()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, stated);
        QFETCH(QByteArray, content);
        QFETCH(bool, taken);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        const QSharedPointer<CSpace> space = addWireSpace(server);
        QVERIFY(space);
        const CTransferUrl url = space->getSpaceURL();
        // No "auth" echo: the client's signature is made inside the command.
        const QByteArray json = "{\"type\":\"spaces\",\"cont\":\"" + command.toLatin1() + "\"," + stated
            + "\"slist\":[{\"spid\":9,\"npos\":\"0_100\",\"rlen\":0}]}";
        // Log data follow a blank line, which stays when the data are cut
        // off; an upload's reply has none unless it carries content.
        const bool blankLine = command == QLatin1String("getlog") || !content.isEmpty();
        server.setDefaultReply(
            CHttpTestServer::Reply(200, kmpv3RepliesSigned(json, "K9") + (blankLine ? "\n\n" + content : QByteArray()))
                .header("Content-Type", "application/json"));
        CHostServerProtocolV3 client(std::make_tuple(3, 7, 2), 0);
        CLogCapture log;
        ATransfer result;
        QString position;
        if (command == QLatin1String("putlog")) {
            ATransferProtocol::CLogPosPtr next;
            result = client.putLog(space->getSpaceID(), "M1", "message body", url, {}, 0,
                CTransferTypes::DB_TRANSFERIN_MESSAGE, next);
            position = next ? next->toString() : QString();
        } else if (command == QLatin1String("compclup")) {
            result = client.compClup(space->getSpaceID(), url, {}, 0, QString(), "clean-up record");
        } else {
            const CHostServerProtocolV3::GetOneLogResult got = client.getOneLog(space->getSpaceID(), url,
                QStringLiteral("0_0"), CPath(), {}, 0, 0, CTransferTypes::DB_TRANSFERIN_MESSAGE);
            result = got.transfer;
            position = got.newLogPos.valueOr(QString());
        }
        QCOMPARE(server.requests().size(), 1);
        QVERIFY2(result.hasError() != taken, qPrintable(result.toString()));
        QCOMPARE(log.contains(QStringLiteral("Refused reply content")), !taken);
        if (!taken)
            QCOMPARE(result.getProtocolError(), ATransfer::eProtocolUnexpectedHTMLPage);
        // Only a reply that was taken moves the log.
        if (command != QLatin1String("compclup"))
            QCOMPARE(position, taken ? QStringLiteral("0_100") : QString());
    }

    void loggedUrlHoldsNoSecrets()
    {
        CHttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultReply(CHttpTestServer::Reply(503, "busy"));
        const QSharedPointer<CSpace> space
            = addSpace(QStringLiteral("Log"), QStringLiteral("km2://9:K9secret@127.0.0.1:%1/srv").arg(server.port()));
        QVERIFY(space);
        const CTransferUrl url = space->getSpaceURL();
        CV3Args args(true, 0, "putpub");
        args.addPath("/folder/name");
        args.addSpidRid(url, 0);
        args.addArg("k", QByteArray("publishkeyvalue"));
        args.addArg("u_p", QByteArray("publishpassword"));
        args.addAuthArg(url, true);
        // The failed command's line is written at debug level.
        const CLog::_Log_Level_ previous = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        const COneSpaceReply reply = m_Client->d_func()->getOneSpace(
            ATransfer::ePutPublic, args.getUrl(url), args.getAuthCode(), KMID(KMID::Space, space->getSpaceID()));
        CLog::instance()->setLogLevel(previous);
        QVERIFY(reply.hasError(ATransfer::eNoJob));
        const QString all = log.texts().join(QLatin1Char('\n'));
        QVERIFY2(all.contains(QStringLiteral("/k~***/u_p~***/")), qPrintable(all));
        QVERIFY(all.contains(QStringLiteral("auth~***")));
        for (const QString &secret : {QStringLiteral("K9secret"), QStringLiteral("publishkeyvalue"),
                 QStringLiteral("publishpassword"), QString::fromLatin1(args.getAuthCode())})
            QVERIFY2(!all.contains(secret), qPrintable(secret));
    }
};

KM_TEST_MAIN(TestKmpv3Replies)
#include "tst_kmpv3replies.moc"
