#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "kernel/Kernel.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/KMID.h"
#include "transfer/V3Args.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// 2023-11-14 22:13:20 UTC: the second the golden signatures were made at.
constexpr qint64 kKmpv3RequestsGoldenSecond = 1700000000;

// The code as this test reads the protocol: unpadded Base64url SHA-256 of
// the signed text and the key.
QByteArray kmpv3RequestsSign(const QByteArray &signedText, const QByteArray &key)
{
    return QCryptographicHash::hash(signedText + key, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The request of the double's golden getblob.
CV3Args kmpv3RequestsGetblob(bool pv)
{
    CV3Args args(pv, 0, "getblob");
    args.addPath("/B1");
    args.addArg("spid", QByteArray("7"));
    args.addArg("rid", qint64(0));
    args.addArg("boff", qint64(0));
    args.addArg("dlen", qint64(10485760));
    return args;
}

} // namespace

class TestKmpv3Requests : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;

private slots:
    void init() { m_Clock.reset(new CFakeClock(kKmpv3RequestsGoldenSecond * 1000 + 250)); }
    void cleanup() { m_Clock.reset(); }

    void signing_data()
    {
        QTest::addColumn<bool>("pv");
        QTest::addColumn<bool>("withTs");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("rid");
        QTest::addColumn<QByteArray>("signedText");
        QTest::newRow("no ts, no pv") << false << false << qint64(0) << qint64(3)
                                      << QByteArray("getmeta/gid1/spid~7/rid~3");
        QTest::newRow("no ts, pv") << true << false << qint64(0) << qint64(3)
                                   << QByteArray("getmeta/gid1/spid~7/rid~3/pv~2");
        QTest::newRow("ts, no pv") << false << true << qint64(0) << qint64(3)
                                   << QByteArray("getmeta/gid1/spid~7/rid~3/ts~1700000000");
        QTest::newRow("pv directly before ts") << true << true << qint64(0) << qint64(3)
                                               << QByteArray("getmeta/gid1/spid~7/rid~3/pv~2/ts~1700000000");
        QTest::newRow("server offset") << true << true << qint64(-40) << qint64(3)
                                       << QByteArray("getmeta/gid1/spid~7/rid~3/pv~2/ts~1699999960");
        QTest::newRow("negative rid") << false << false << qint64(0) << qint64(-12)
                                      << QByteArray("getmeta/gid1/spid~7/rid~-12");
    }

    void signing()
    {
        QFETCH(bool, pv);
        QFETCH(bool, withTs);
        QFETCH(qint64, offset);
        QFETCH(qint64, rid);
        QFETCH(QByteArray, signedText);
        CV3Args args(pv, offset, "getmeta");
        args.addPath(QStringLiteral("/gid1"));
        args.addSpidRid(CTransferUrl::fromEncoded(QByteArray("kmp://7:spacekey@127.0.0.1:8443/srv")), rid);
        args.addAuthArg(QByteArray("spacekey"), withTs);

        // The command is signed without the "/" that starts its URL path.
        const QByteArray auth = kmpv3RequestsSign(signedText, "spacekey");
        QCOMPARE(args.getAuthCode(), auth);
        const CTransferUrl url = args.getUrl(CTransferUrl::fromEncoded(QByteArray("kmp://127.0.0.1:8443/srv")));
        QCOMPARE(url.getPath().toString(), QString::fromUtf8("/srv/" + signedText + "/auth~" + auth));
        QCOMPARE(args.size(), signedText.size() + int(qstrlen("/auth~")) + auth.size());
    }

    void sameSecondSameUrl()
    {
        const CTransferUrl base = CTransferUrl::fromEncoded(QByteArray("kmp://7:K@127.0.0.1:8443/srv"));
        CV3Args first = kmpv3RequestsGetblob(true);
        first.addAuthArg(base, true);
        m_Clock->advance(700);
        CV3Args second = kmpv3RequestsGetblob(true);
        second.addAuthArg(base, true);
        QCOMPARE(second.getUrl(base), first.getUrl(base));

        m_Clock->advance(1000);
        CV3Args later = kmpv3RequestsGetblob(true);
        later.addAuthArg(base, true);
        QVERIFY(later.getAuthCode() != first.getAuthCode());
        QVERIFY(later.getUrl(base).getPath().toString().contains(QStringLiteral("/ts~1700000001/")));

        // Without "ts" the URL never changes.
        CV3Args untimed = kmpv3RequestsGetblob(true);
        untimed.addAuthArg(base, false);
        m_Clock->advance(60000);
        CV3Args untimedLater = kmpv3RequestsGetblob(true);
        untimedLater.addAuthArg(base, false);
        QCOMPARE(untimedLater.getUrl(base), untimed.getUrl(base));
        QVERIFY(!untimed.getUrl(base).getPath().toString().contains(QStringLiteral("ts~")));
    }

    void goldenSignatures()
    {
        CV3Args timed = kmpv3RequestsGetblob(true);
        timed.addAuthArg(QByteArray("K"), true);
        QCOMPARE(timed.getAuthCode(), QByteArray("bAdzIwobG24MuNOZyihKNXGrJ3pjWbWCJRMRNj4zOBk"));

        CV3Args untimed = kmpv3RequestsGetblob(true);
        untimed.addAuthArg(QByteArray("K"), false);
        QCOMPARE(untimed.getAuthCode(), QByteArray("lyKKsgpfNREAzsTRnLCC0dwAoNvhpJ3u3eOMTrrM6no"));

        CV3Args getlog(true, 0, "getlog");
        getlog.addPath("/protolog");
        getlog.addArg("spid", QByteArray("7"));
        getlog.addArg("rid", qint64(0));
        getlog.addArg("lpos", QByteArray("0_0"));
        getlog.addArg("mmod", quint64(0));
        getlog.addArg("spid", QByteArray("8"));
        getlog.addArg("rid", qint64(-1));
        getlog.addArg("lpos", QByteArray("3_1024"));
        getlog.addAuthArg(QByteArray("K7K8"), true);
        QCOMPARE(getlog.getAuthCode(), QByteArray("aHmr62mA0MX_0rGPwfna_fEjX8QbMVsYJUjwn7-MR-w"));
    }

    void authAlphabet_data()
    {
        QTest::addColumn<QByteArray>("key");
        for (int i = 0; i < 24; ++i)
            QTest::newRow(qPrintable(QStringLiteral("key %1").arg(i))) << QByteArray::number(i * 7919) + "\xff?/+=";
    }

    void authAlphabet()
    {
        QFETCH(QByteArray, key);
        CV3Args args(true, 0, "lenblob");
        args.addPath("/x");
        args.addAuthArg(key, true);
        const QByteArray auth = args.getAuthCode();
        QCOMPARE(auth.size(), 43);
        for (const char c : auth)
            QVERIFY2(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_").contains(c),
                auth.constData());
    }

    void urlDropsRestoreIdKeepsUserInfo()
    {
        CTransferUrl base = CTransferUrl::fromEncoded(QByteArray("km2://7:K@127.0.0.1:8443/srv"));
        base.setRestoreID(42);
        QVERIFY(base.getRestoreID() == 42);
        CV3Args args(false, 0, "lenblob");
        args.addPath("/B1");
        args.addAuthArg(base, true);
        const CTransferUrl url = args.getUrl(base);
        QVERIFY(url.getRestoreID() != 42);
        QVERIFY(!url.getUrl().query().contains(QStringLiteral("42")));
        QCOMPARE(url.getUserName(), QStringLiteral("7"));
        QCOMPARE(url.getPassword(), QStringLiteral("K"));
        QCOMPARE(url.getHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url.getPort(), 8443);
    }

    void getblobPathSegments()
    {
        const CTransferUrl base = CTransferUrl::fromEncoded(QByteArray("kmp://7:K@127.0.0.1:8443/srv"));
        CV3Args args = kmpv3RequestsGetblob(true);
        args.addAuthArg(base, true);
        const QStringList segments
            = args.getUrl(base).getPath().toString().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QCOMPARE(segments.mid(0, 10),
            QStringList({"srv", "getblob", "B1", "spid~7", "rid~0", "boff~0", "dlen~10485760", "pv~2",
                "ts~1700000000", "auth~bAdzIwobG24MuNOZyihKNXGrJ3pjWbWCJRMRNj4zOBk"}));
        QCOMPARE(segments.size(), 10);
    }

    void withoutCommand()
    {
        CV3Args args(false, 0, "public");
        args.addPath("/abc/file.txt");
        const CTransferUrl url = args.getUrl(CTransferUrl::fromEncoded(QByteArray("https://127.0.0.1:8443/p")), true);
        QCOMPARE(url.getPath().toString(), QStringLiteral("/p/abc/file.txt"));
    }

    void misuseIsReportedAndGoesOn()
    {
        CLogCapture log;
        CV3Args args(false, 0, "lenblob");
        QVERIFY(log.assertConditions().isEmpty());
        args.getUrl(CTransferUrl::fromEncoded(QByteArray("kmp://127.0.0.1:1/srv")));
        args.getAuthCode();
        args.addAuthArg(QByteArray("K"), false);
        args.addArg("late", qint64(1));
        CV3Args empty(false, 0, QByteArray());
        QCOMPARE(log.assertConditions(),
            QStringList({"!m_Auth.isEmpty() || m_Cmd.startsWith(\"public\")", "!m_Auth.isEmpty()",
                "m_Auth.isEmpty()", "!m_Cmd.isEmpty()"}));
        // The late argument was appended all the same.
        QVERIFY(args.getUrl(CTransferUrl::fromEncoded(QByteArray("kmp://127.0.0.1:1/srv")))
                    .getPath()
                    .toString()
                    .endsWith(QStringLiteral("/late~1")));
        QVERIFY(CV3Args().isPlaceholder());
    }

    void logFormHidesSecrets_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("auth") << "kmp://7:spacekey@127.0.0.1:8443/srv/lenblob/B1/spid~7/auth~abc"
                              << "kmp://127.0.0.1:8443/srv/lenblob/B1/spid~7/auth~***";
        QTest::newRow("k and u_p") << "kmp://7:spacekey@127.0.0.1:8443/srv/putpub/a/b/spid~7/k~secret/u_p~pw/auth~x"
                                   << "kmp://127.0.0.1:8443/srv/putpub/a/b/spid~7/k~***/u_p~***/auth~***";
        QTest::newRow("kk is no k") << "kmp://127.0.0.1:8443/srv/x/kk~1/ok~2"
                                    << "kmp://127.0.0.1:8443/srv/x/kk~1/ok~2";
    }

    void logFormHidesSecrets()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        const QString text = CV3Args::toLogString(CTransferUrl::fromEncoded(url.toUtf8()));
        QCOMPARE(text, expected);
        QVERIFY(!text.contains(QStringLiteral("spacekey")));
    }

    void timeTypes()
    {
        CLogCapture log;
        QCOMPARE(CKMPv3TimeDiff::oneSecond.toMsec(), qint64(1000));
        QCOMPARE(CKMPv3TimeDiff::oneMinute.toMsec(), qint64(60000));
        QCOMPARE((3 * CKMPv3TimeDiff::oneSecond + CKMPv3TimeDiff::oneMinute).toMsec(), qint64(63000));
        QVERIFY(CKMPv3TimeDiff::oneSecond < CKMPv3TimeDiff::oneMinute);
        QVERIFY(CKMPv3TimeDiff::oneMinute > CKMPv3TimeDiff::oneSecond);
        QVERIFY(CKMPv3TimeDiff().isZero());
        QCOMPARE((CKMPv3Time::now() + CKMPv3TimeDiff::oneSecond).getMsSinceEpoch(),
            kKmpv3RequestsGoldenSecond * 1000 + 1250);
        QVERIFY(log.assertConditions().isEmpty());
        QCOMPARE(CKMPv3TimeDiff(-5).toMsec(), qint64(0));
        QCOMPARE(log.assertConditions(), QStringList({"m_MsDiff >= 0"}));
    }

    void protocolVersionGates_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<bool>("pv");
        QTest::addColumn<bool>("content");
        QTest::newRow("3.6.1") << 3 << 6 << 1 << false << false;
        QTest::newRow("3.6.2") << 3 << 6 << 2 << true << false;
        QTest::newRow("3.6.9") << 3 << 6 << 9 << true << false;
        QTest::newRow("3.7.0") << 3 << 7 << 0 << true << true;
        QTest::newRow("3.5.9") << 3 << 5 << 9 << false << false;
        QTest::newRow("4.0.0") << 4 << 0 << 0 << true << true;
    }

    void protocolVersionGates()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(bool, pv);
        QFETCH(bool, content);
        CHostServerProtocolV3Private client(nullptr, std::make_tuple(major, minor, patch), 0);
        QCOMPARE(client.supportsProtocolVersion(), pv);
        QCOMPARE(client.supportsContentInformation(), content);
    }

    void spaceKeyAndServerString_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("disable");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("compatibleAfter");
        QTest::addColumn<QString>("logged");
        QTest::newRow("space") << 1 << false << true << QByteArray("spacekey") << "km2://127.0.0.1:8443" << true
                               << QString();
        QTest::newRow("space, disable") << 1 << true << true << QByteArray("before") << "km2://127.0.0.1:8443"
                                        << false << "disabling KMPv3 for";
        QTest::newRow("invitation") << 8 << false << true << QByteArray("invitekey") << "kmp://127.0.0.1:9443"
                                    << true << QString();
        QTest::newRow("missing space") << -1 << false << false << QByteArray("before") << QString() << true
                                       << "unable to get SpaceEntry for space";
        QTest::newRow("missing invitation") << -8 << false << false << QByteArray("before") << QString() << true
                                            << "unable to get Invitation";
        QTest::newRow("number 0") << 0 << false << false << QByteArray("before") << QString() << true << QString();
        QTest::newRow("other kind") << 3 << false << false << QByteArray("before") << QString() << true
                                    << QString();
    }

    void spaceKeyAndServerString()
    {
        QFETCH(int, kind);
        QFETCH(bool, disable);
        QFETCH(bool, found);
        QFETCH(QByteArray, key);
        QFETCH(QString, server);
        QFETCH(bool, compatibleAfter);
        QFETCH(QString, logged);
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Keys");
        options.url = QStringLiteral("km2://7:spacekey@127.0.0.1:8443/srv");
        const QSharedPointer<CSpace> space = fixture.addSpace(options);
        QVERIFY(space);
        QVERIFY(space->isKMPv3Compatible());
        const QSharedPointer<CInvitation> invitation = InvitationTestUtil::invitation(
            QStringLiteral("kmp://9:invitekey@127.0.0.1:9443/srv"), QStringLiteral("a2V5"), QStringLiteral("1"),
            {}, 31);
        QVERIFY(invitation);
        CKernel::sRegServer()->setInvitationsForTesting({invitation});

        KMID id;
        switch (kind) {
        case 1:
            id = KMID(KMID::Space, space->getSpaceID());
            break;
        case -1:
            id = KMID(KMID::Space, space->getSpaceID() + 100);
            break;
        case 8:
            id = KMID(KMID::Invitation, 31);
            break;
        case -8:
            id = KMID(KMID::Invitation, 32);
            break;
        case 0:
            id = KMID(KMID::Space, 0);
            break;
        default:
            id = KMID(KMID::Kind(kind), 1);
            break;
        }
        CLogCapture log;
        QByteArray gotKey("before");
        QString gotServer;
        QCOMPARE(CHostServerProtocolV3Private::getSpaceKeyAndEncodedServerString(id, gotKey, gotServer, disable),
            found);
        QCOMPARE(gotKey, key);
        QCOMPARE(gotServer, server);
        QCOMPARE(space->isKMPv3Compatible(), compatibleAfter);
        if (!logged.isEmpty())
            QVERIFY(log.contains(logged));
        QVERIFY(!log.contains(QStringLiteral("spacekey")));
        CKernel::sRegServer()->setInvitationsForTesting({});
    }
};

KM_TEST_MAIN(TestKmpv3Requests)
#include "tst_kmpv3requests.moc"
