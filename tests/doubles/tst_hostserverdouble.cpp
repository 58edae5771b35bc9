#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "support/HostServerDouble.h"
#include "support/TestMain.h"

namespace {

const char *const kHostServerDoubleChild = "KM_HOSTSERVERDOUBLE_CHILD";
const int kHostServerDoubleWaitMs = 120000;

// Whether a process is gone: no such process, or only its zombie is left
// (a reaper may be slow or missing in a container).
bool hostServerDoubleProcessGone(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

bool hostServerDoubleWaitGone(qint64 pid)
{
    QDeadlineTimer deadline(kHostServerDoubleWaitMs);
    while (!hostServerDoubleProcessGone(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

struct HostServerDoubleReply
{
    int status = 0;
    QByteArray body;
};

HostServerDoubleReply hostServerDoubleSend(QNetworkAccessManager &manager, const QByteArray &method,
    const QNetworkRequest &request, const QByteArray &body = QByteArray())
{
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(kHostServerDoubleWaitMs);
    HostServerDoubleReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

QByteArray hostServerDoubleElement(const QByteArray &xml, const QByteArray &name)
{
    const int start = xml.indexOf("<" + name + ">");
    const int end = xml.indexOf("</" + name + ">");
    if (start < 0 || end < start)
        return QByteArray();
    return xml.mid(start + name.size() + 2, end - start - name.size() - 2);
}

} // namespace

class TestHostServerDouble : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
    }

    void startAndStop()
    {
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.isRunning());
        QVERIFY(server.port() > 0);
        const qint64 pid = server.processId();
        QCOMPARE(server.state().value(QStringLiteral("base")).toString(), QStringLiteral("/srv"));
        QCOMPARE(server.serverUrl(), QStringLiteral("km2://127.0.0.1:%1/srv").arg(server.port()));
        server.stop();
        QVERIFY(!server.isRunning());
        QVERIFY(hostServerDoubleWaitGone(pid));
    }

    // A test program that dies without its destructors leaves no double
    // behind: the double sees its standard input close and ends.
    void noServerOutlivesItsTest()
    {
        if (qEnvironmentVariableIsSet(kHostServerDoubleChild)) {
            auto *server = new CHostServerDouble;
            if (!server->start())
                ::_exit(2);
            std::printf("DOUBLE_PID %lld\n", static_cast<long long>(server->processId()));
            std::fflush(stdout);
            ::_exit(3);
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHostServerDoubleChild), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
            kmTestSelfArguments({QStringLiteral("noServerOutlivesItsTest")}));
        QVERIFY(child.waitForFinished(kHostServerDoubleWaitMs));
        QCOMPARE(child.exitCode(), 3);
        const QByteArray output = child.readAllStandardOutput();
        const int at = output.indexOf("DOUBLE_PID ");
        QVERIFY2(at >= 0, output.constData());
        const qint64 pid = output.mid(at + 11, output.indexOf('\n', at) - at - 11).toLongLong();
        QVERIFY(pid > 0);
        QVERIFY(hostServerDoubleWaitGone(pid));
    }

    void controlCallsAndFaults()
    {
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY2(server.createSpace(QStringLiteral("SPACE1"), QStringLiteral("0a0b0c0d")), qPrintable(server.lastError()));
        QCOMPARE(server.spaceUrl(QStringLiteral("SPACE1")),
            QStringLiteral("km2://SPACE1:0a0b0c0d@127.0.0.1:%1/srv").arg(server.port()));
        QVERIFY(!server.createSpace(QStringLiteral("SPACE1"), QStringLiteral("0a")));
        QVERIFY(server.lastError().contains(QLatin1String("400")));
        QVERIFY(server.writeFile(QStringLiteral("SPACE1"), QStringLiteral("protolog/2.log"), "0123456789"));
        QVERIFY(server.appendFile(QStringLiteral("SPACE1"), QStringLiteral("protolog/2.log"), "AB"));
        bool exists = false;
        QCOMPARE(server.readFile(QStringLiteral("SPACE1"), QStringLiteral("protolog/2.log"), &exists),
            QByteArray("0123456789AB"));
        QVERIFY(exists);
        QVERIFY(server.setServerVersion(QStringLiteral("3.5.9")));

        QNetworkAccessManager manager;
        QNetworkRequest ping(QUrl(server.httpUrl(QStringLiteral("/hvas/p1_as/p1a/ping.xml"))));
        const HostServerDoubleReply pong = hostServerDoubleSend(manager, "GET", ping);
        QCOMPARE(pong.status, 200);
        QCOMPARE(hostServerDoubleElement(pong.body, "sver"), QByteArray("3.5.9"));

        QNetworkRequest read(QUrl(server.httpUrl(QStringLiteral("/srv/SPACE1/protolog/2.log?SeekPos=4&MaximumLength=3"))));
        read.setRawHeader("Seek-Pos", "4");
        read.setRawHeader("Maximum-Length", "3");
        read.setRawHeader("Redirect", "T");
        QVERIFY(server.failNext(QStringLiteral("getlog"), 503) > 0);
        QCOMPARE(hostServerDoubleSend(manager, "GET", read).status, 503);
        const HostServerDoubleReply block = hostServerDoubleSend(manager, "GET", read);
        QCOMPARE(block.status, 200);
        QCOMPARE(block.body, QByteArray("456"));

        const QVariantList journal = server.requests();
        QCOMPARE(journal.size(), 3);
        const QVariantMap failed = journal.at(1).toMap();
        QCOMPARE(failed.value(QStringLiteral("kind")).toString(), QStringLiteral("getlog"));
        QCOMPARE(failed.value(QStringLiteral("status")).toInt(), 503);
        QCOMPARE(failed.value(QStringLiteral("fault")).toString(), QStringLiteral("status"));
        QCOMPARE(journal.at(2).toMap().value(QStringLiteral("headers")).toMap().value(QStringLiteral("Seek-Pos")).toString(),
            QStringLiteral("4"));
        QVERIFY(server.clearRequests());
        QVERIFY(server.requests().isEmpty());
    }

    // How the connection faults reach a Qt client. Qt sends a request once
    // more when its connection closes before any reply byte, so a drop has to
    // strike the resent request as well to be seen.
    void connectionFaultsSeenByQt()
    {
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.createSpace(QStringLiteral("SPACE1"), QStringLiteral("00")));
        QVERIFY(server.writeFile(QStringLiteral("SPACE1"), QStringLiteral("protolog/1.log"), "0123456789"));
        QNetworkAccessManager manager;
        const QNetworkRequest read(QUrl(server.httpUrl(QStringLiteral("/srv/SPACE1/protolog/1.log"))));

        QVERIFY(server.dropNext(QStringLiteral("getlog"), -1, 3) > 0);
        QCOMPARE(hostServerDoubleSend(manager, "GET", read).status, 0);
        const QVariantList dropped = server.requests();
        QVERIFY(dropped.size() >= 2);
        for (const QVariant &entry : dropped)
            QCOMPARE(entry.toMap().value(QStringLiteral("fault")).toString(), QStringLiteral("drop"));
        QVERIFY(server.clearFaults());
        QVERIFY(server.clearRequests());

        // A stalled request waits until the client gives up, and the double
        // notices the closed connection.
        QVERIFY(server.stall(QStringLiteral("getlog")) > 0);
        QNetworkReply *reply = manager.get(read);
        QDeadlineTimer deadline(kHostServerDoubleWaitMs);
        while (server.requests().isEmpty() && !deadline.hasExpired())
            QTest::qWait(20);
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(!reply->isFinished());
        reply->abort();
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        reply->deleteLater();
        while (!server.requests().value(0).toMap().value(QStringLiteral("closed")).toBool() && !deadline.hasExpired())
            QTest::qWait(20);
        QVERIFY(server.requests().value(0).toMap().value(QStringLiteral("closed")).toBool());
        QCOMPARE(hostServerDoubleSend(manager, "GET", read).body, QByteArray("0123456789"));
    }

    // The double's own reading of the AES blob agrees with the agent's
    // engine: commands of every length are read, and its replies decrypt.
    void encryptedCommandsAgreeWithTheEngine()
    {
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        const QString password = QStringLiteral("pass wörd");
        QVERIFY(server.setKmpsPassword(password));
        QNetworkAccessManager manager;
        QNetworkRequest post(QUrl(server.httpUrl(QStringLiteral("/srv"))));
        post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
        const auto cont = []() { return true; };
        const QByteArray ping = "<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version>"
                                "<command>ping</command><requesttime>2026-01-02 03:04:05.678</requesttime></kavrimond>";
        // Long forms with every length of the partial last block.
        for (int padding = 0; padding < 20; ++padding) {
            QByteArray blob;
            QVERIFY(CSAESWrapper::encryptForKMPS(cont, ping + QByteArray(padding, ' '), password, &blob));
            const HostServerDoubleReply reply = hostServerDoubleSend(manager, "POST", post, blob);
            QCOMPARE(reply.status, 200);
            QByteArray plain;
            QVERIFY2(CSAESWrapper::decryptFromKMPS(cont, reply.body, password, &plain), reply.body.constData());
            QCOMPARE(hostServerDoubleElement(plain, "intresult"), QByteArray("0"));
        }
        // Short forms: the double decrypts them and then finds no XML.
        for (int size = 0; size < 12; ++size) {
            QByteArray blob;
            QVERIFY(CSAESWrapper::encryptForKMPS(cont, QByteArray(size, 'x'), password, &blob));
            const HostServerDoubleReply reply = hostServerDoubleSend(manager, "POST", post, blob);
            QCOMPARE(reply.status, 200);
            QCOMPARE(hostServerDoubleElement(reply.body, "errorcode"), QByteArray("-25201"));
        }
        QByteArray wrong;
        QVERIFY(CSAESWrapper::encryptForKMPS(cont, ping, QStringLiteral("other"), &wrong));
        QCOMPARE(hostServerDoubleElement(hostServerDoubleSend(manager, "POST", post, wrong).body, "errorcode"),
            QByteArray("-25104"));
    }

    // The KMPv3 side of the same process: a Space with a text key, a signed
    // request, a fault and the journal.
    void kmpv3Calls()
    {
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY2(server.createSpace(7, QStringLiteral("K 1")), qPrintable(server.lastError()));
        QCOMPARE(server.spaceUrl(7), QStringLiteral("kmp://7:K%201@127.0.0.1:%1/srv").arg(server.port()));
        QVERIFY(server.spaceUrl(8).isEmpty());
        QVERIFY(server.setServerVersion(QStringLiteral("3.7.2")));

        const auto signedUrl = [&server]() {
            const QByteArray text = "lenblob/B1/spid~7/rid~0/pv~2/ts~"
                + QByteArray::number(QDateTime::currentSecsSinceEpoch());
            const QByteArray auth = QCryptographicHash::hash(text + "K 1", QCryptographicHash::Sha256)
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            return QUrl(server.httpUrl(QStringLiteral("/srv/") + QString::fromLatin1(text + "/auth~" + auth)));
        };
        QNetworkAccessManager manager;
        HostServerDoubleReply reply = hostServerDoubleSend(manager, "GET", QNetworkRequest(signedUrl()));
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.body.startsWith("{\"type\":\"spaces\",\"cont\":\"lenblob\""), reply.body.constData());
        QVERIFY(reply.body.contains("\"flen\":0"));
        const QVariantMap entry = server.kmpv3Requests().value(0).toMap();
        QCOMPARE(entry.value(QStringLiteral("command")).toString(), QStringLiteral("lenblob"));
        QCOMPARE(entry.value(QStringLiteral("auth")).toBool(), true);
        QCOMPARE(entry.value(QStringLiteral("ts")).toBool(), true);
        QCOMPARE(entry.value(QStringLiteral("pv")).toBool(), true);

        QVERIFY(server.failNextKmpv3(QStringLiteral("lenblob"), -25016) > 0);
        reply = hostServerDoubleSend(manager, "GET", QNetworkRequest(signedUrl()));
        QVERIFY2(reply.body.startsWith("{\"type\":\"exception\",\"err\":-25016"), reply.body.constData());
        QCOMPARE(server.addKmpv3Fault({{QStringLiteral("action"), QStringLiteral("nonsense")}}), -1);
        QVERIFY(server.stallKmpv3(QStringLiteral("getlog")) > 0);
        QVERIFY(server.setKmpv3Settings({{QStringLiteral("skew"), 60}}));
        QVERIFY(server.secondListenerPort() > 0);
        QVERIFY(server.kmpv3State().contains(QStringLiteral("cpuSeconds")));
    }
};

KM_TEST_MAIN(TestHostServerDouble)
#include "tst_hostserverdouble.moc"
