#include <QtTest>

#include "kernel/Phrase.h"
#include "transfer/HostTransfer.h"
#include "transfer/Transfer.h"
#include "support/TestMain.h"

namespace {

ATransfer transferResult(bool kmpv3, ATransfer::Job job, bool hasFlags, int flags, int code, int network, int http,
    const QString &method = QStringLiteral("GET"), ATransfer::ProtocolError protocol = ATransfer::eProtocolNoError)
{
    return ATransfer(kmpv3, job, hasFlags, ATransfer::HostServerStatus(flags), ATransfer::HostServerErrorCode(code),
        QString(), protocol, CHTTPImpl::CStatus(QNetworkReply::NetworkError(network), http, method));
}

} // namespace

class TestTransferResult : public QObject
{
    Q_OBJECT

private slots:
    void defaultIsSuccessWithoutJob()
    {
        const ATransfer result;
        QVERIFY(!result.hasError());
        QVERIFY(!result.isNetworkError());
        QCOMPARE(result.getJob(), ATransfer::eNoJob);
        QVERIFY(!result.hasStatusFlags());
        QVERIFY(result.toString().isEmpty());
    }

    void hasError_data()
    {
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<int>("job");
        QTest::addColumn<bool>("hasFlags");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("network");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("error");
        const QString get = QStringLiteral("GET");
        QTest::newRow("log page missing") << false << int(ATransfer::eGetLog) << false << 0 << 0 << 203 << get << false;
        QTest::newRow("log put missing") << false << int(ATransfer::ePutLog) << false << 0 << 0 << 203 << get << true;
        QTest::newRow("log fetch by POST") << false << int(ATransfer::eGetLog) << false << 0 << 0 << 203
                                           << QStringLiteral("POST") << true;
        QTest::newRow("log with flags") << false << int(ATransfer::eGetLog) << true << 0x20 << 0 << 0 << get << true;
        QTest::newRow("delete space gone") << false << int(ATransfer::eDeleteSpace) << false << 0 << -25010 << 0
                                           << get << false;
        QTest::newRow("delete space deleted bit") << false << int(ATransfer::eDeleteSpace) << true << 0x4 << -1 << 0
                                                  << get << false;
        QTest::newRow("delete space code") << false << int(ATransfer::eDeleteSpace) << false << 0 << -1 << 0 << get
                                           << true;
        QTest::newRow("delete blob with code") << false << int(ATransfer::eDeleteBlob) << false << 0 << -25015 << 0
                                               << get << false;
        QTest::newRow("delete blob network") << false << int(ATransfer::eDeleteBlob) << false << 0 << 0 << 3 << get
                                             << true;
        QTest::newRow("delete blob network, S3") << false << int(ATransfer::eDeleteBlob) << false << 0 << -4 << 3
                                                 << get << false;
        QTest::newRow("kmpv3 flags only") << true << int(ATransfer::eGetLog) << true << 0x10 << 0 << 0 << get << false;
        QTest::newRow("kmpv3 content not found") << true << int(ATransfer::eGetLog) << false << 0 << 0 << 203 << get
                                                 << true;
        QTest::newRow("statistics flags") << false << int(ATransfer::eStatistic) << true << 0x10 << 0 << 0 << get
                                          << true;
    }

    void hasError()
    {
        QFETCH(bool, kmpv3);
        QFETCH(int, job);
        QFETCH(bool, hasFlags);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(int, network);
        QFETCH(QString, method);
        QFETCH(bool, error);
        QCOMPARE(transferResult(kmpv3, ATransfer::Job(job), hasFlags, flags, code, network, 200, method).hasError(),
            error);
    }

    void redirectIsANetworkError()
    {
        const ATransfer redirected = transferResult(false, ATransfer::eStatistic, false, 0, 0, 0, 301);
        QCOMPARE(redirected.getProtocolError(), ATransfer::eProtocolRedirected);
        QVERIFY(redirected.hasError());
        QVERIFY(redirected.isNetworkError());
        const ATransfer refused = transferResult(false, ATransfer::eStatistic, false, 0, 0, 1, 0);
        QVERIFY(refused.isNetworkError());
        const ATransfer notFound = transferResult(false, ATransfer::eStatistic, false, 0, 0, 203, 404);
        QVERIFY(notFound.hasError());
        QVERIFY(!notFound.isNetworkError());
    }

    void equality()
    {
        const ATransfer a = transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 200);
        QVERIFY(a == transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::eGetLog, false, 0, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::ePutLog, true, 0x20, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 204));
        // Restore details do not count.
        ATransfer::CRestoreStatus restore;
        restore.mRestoreID = 5;
        const ATransfer withRestore(false, ATransfer::eGetLog, true, ATransfer::HostServerStatus(0x20),
            ATransfer::eHostServerErrorNoError, QString(), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::NoError, 200, QStringLiteral("GET")), restore);
        QVERIFY(a == withRestore);
    }

    void statusPhrases_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("deleted before restore") << 0x204 << 206 << false;
        QTest::newRow("restore") << 0x200 << 205 << false;
        QTest::newRow("owner before provider") << 0x102 << 196 << true;
        QTest::newRow("maintenance") << 0x41 << 198 << true;
        QTest::newRow("physical disk before depot") << 0x18 << 201 << false;
        QTest::newRow("traffic") << 0x20 << 203 << false;
        QTest::newRow("host missing") << 0x400 << 200 << false;
        QTest::newRow("none") << 0 << 191 << false;
        QTest::newRow("read-only alone") << 0x80 << 191 << false;
    }

    void statusPhrases()
    {
        QFETCH(int, flags);
        QFETCH(int, phrase);
        QFETCH(bool, disabled);
        bool isDisabled = !disabled;
        QCOMPARE(int(ATransfer::hostServerStatusToPhraseID(ATransfer::HostServerStatus(flags), &isDisabled)), phrase);
        QCOMPARE(isDisabled, disabled);
        QCOMPARE(ATransfer::hostServerStatusToString(ATransfer::HostServerStatus(flags)), CPhrase(phrase).toString());
    }

    void codePhrases_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("phrase");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("verify time-out") << -6 << 0;
        QTest::newRow("redirected to S3") << -25020 << 0;
        QTest::newRow("recovery required") << -25018 << 163;
        QTest::newRow("space disabled") << -25013 << 188;
        QTest::newRow("unlisted") << -7 << 191;
        QTest::newRow("unknown error") << -1 << 191;
    }

    void codePhrases()
    {
        QFETCH(int, code);
        QFETCH(int, phrase);
        const auto value = ATransfer::HostServerErrorCode(code);
        QCOMPARE(int(ATransfer::hostServerErrorCodeToPhraseID(value)), phrase);
        QCOMPARE(ATransfer::hostServerErrorCodeToString(value).isEmpty(), phrase == 0);
    }

    void logPositionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("before");
        QTest::newRow("earlier page") << "3_120" << "4_0" << true;
        QTest::newRow("same page, earlier offset") << "4_1" << "4_2" << true;
        QTest::newRow("equal") << "4_2" << "4_2" << false;
        QTest::newRow("later") << "10_0" << "9_99" << false;
        QTest::newRow("not a position") << "abc" << "4_2" << false;
        QTest::newRow("empty") << "" << "4_2" << false;
    }

    void logPositionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, before);
        QCOMPARE(CHostTransfer::isLogPosBefore(a, b), before);
    }
};

KM_TEST_MAIN(TestTransferResult)
#include "tst_transferresult.moc"
