#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DistributorTestUtil.h"
#include "support/LockHolder.h"
#include "support/TestMain.h"
#include "support/TwoAgentRoad.h"

namespace {

const QString kAgentStopUser = QStringLiteral("alice");
// The registration double's name in the sandbox: the server of every
// sandbox account.
const QString kAgentStopRegServer = QStringLiteral("Sandbox");

// The lines of the agent's log from `offset` on.
QList<QByteArray> agentStopLogLines(const QString &logPath, qint64 offset)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return {};
    return log.readAll().split('\n');
}

// The lines among them that say a stop was not orderly: a server wait or a
// task thread that outlived the stop's bound (the agent then leaves its
// database as it is and ends at once, with the same exit code).
QStringList agentStopDisorderly(const QList<QByteArray> &lines)
{
    QStringList found;
    for (const QByteArray &line : lines) {
        if (line.contains("Server waits did not end with the stop")
            || line.contains("Skipped the database shut-down") || line.contains("SIGINT before start-up")
            || line.contains("SIGTERM before start-up"))
            found << QString::fromUtf8(line);
    }
    return found;
}

// The assertion reports among them: work that met a service the stop had
// already taken away (a read of the registration after the database went).
QStringList agentStopAsserts(const QList<QByteArray> &lines)
{
    QStringList found;
    for (const QByteArray &line : lines) {
        if (line.contains("[Assert]"))
            found << QString::fromUtf8(line);
    }
    return found;
}

// Critical lines about the database.
QStringList agentStopDatabaseCriticals(const QList<QByteArray> &lines)
{
    QStringList found;
    for (const QByteArray &line : lines) {
        const QByteArray lower = line.toLower();
        if (line.contains("[Critical]")
            && (lower.contains("database") || lower.contains("sqlite") || lower.contains("backup")
                || line.contains("DB")))
            found << QString::fromUtf8(line);
    }
    return found;
}

// A device message as the registration server hands it over: the armoured
// document around the hex of its body.
QString agentStopArmour(const QString &body)
{
    const QString lineEnd = QStringLiteral("\\r\\n");
    return QStringLiteral("-----BEGIN INVITATION DOCUMENT-----") + lineEnd + QStringLiteral("Version: 1.0") + lineEnd
        + lineEnd + QString::fromLatin1(body.toUtf8().toHex()) + lineEnd
        + QStringLiteral("-----END INVITATION DOCUMENT-----") + lineEnd;
}

} // namespace

// A logged-in agent with a Space on the Host Server double, as a user runs
// it, stopped from outside: by SIGINT (Ctrl-C in its terminal) or SIGTERM
// while a registration exchange and a request in its Host Server's line wait
// at the doubles, and after the registration server told it of storage
// servers. Each stop ends in order with exit code 0, and the agent comes up
// again on the same folder with its Space. The sandbox runs a second agent
// that only stands by.
class TestAgentStop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CTwoAgentRoad> m_Road;
    quint32 m_Space = 0;

    CTwoAgentRoad &road() { return *m_Road; }
    QString logPath() { return road().run().agentFolder(kAgentStopUser) + QStringLiteral("/agent.log"); }
    QString home() { return road().run().agentFolder(kAgentStopUser) + QStringLiteral("/home"); }
    qint64 logSize() { return QFileInfo(logPath()).size(); }

    // Stops the agent (SIGINT or SIGTERM) and checks that it ended in order:
    // exit code 0, no line of a wait or thread that outlived the stop, no
    // assertion report, its data-folder lock released.
    void stopInOrder(bool interrupt, qint64 logOffset)
    {
        QString code;
        QElapsedTimer took;
        took.start();
        const bool stopped = road().run().stopAgent(kAgentStopUser, 120000, &code, interrupt);
        // A figure for whoever reads the output, not a bound.
        qInfo("%s stopped the agent after %lld ms with exit code %s", interrupt ? "SIGINT" : "SIGTERM",
            took.elapsed(), qPrintable(code));
        QVERIFY2(stopped,
            qPrintable(QStringLiteral("exit %1\n%2").arg(code, QString::fromUtf8(road().run().agentLogTail(kAgentStopUser)))));
        const QList<QByteArray> lines = agentStopLogLines(logPath(), logOffset);
        const QStringList disorderly = agentStopDisorderly(lines);
        QVERIFY2(disorderly.isEmpty(), qPrintable(disorderly.join(QLatin1Char('\n'))));
        const QStringList asserts = agentStopAsserts(lines);
        QVERIFY2(asserts.isEmpty(), qPrintable(asserts.join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/.lock")));
    }

    // Starts the stopped agent again on its folder, logs in and waits until
    // its Space is listed as active; nothing critical about the database.
    void startAgain()
    {
        const qint64 offset = logSize();
        QVERIFY(road().run().restartAgent(kAgentStopUser));
        road().alice().setBase(road().run().agentUrl(kAgentStopUser));
        QVERIFY2(road().login(road().alice(), kAgentStopUser), qPrintable(road().lastError()));
        QJsonObject entry;
        if (!CAgentApiClient::spinUntil(
                [&] {
                    entry = road().spaceEntry(road().alice(), m_Space);
                    return entry.value(QStringLiteral("status")).toString() == QLatin1String("active");
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the Space is not listed again: ")
                + QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)))));
        QCOMPARE(CLockHolder::probe(home() + QStringLiteral("/.lock")), QByteArray("BUSY"));
        const QStringList criticals = agentStopDatabaseCriticals(agentStopLogLines(logPath(), offset));
        QVERIFY2(criticals.isEmpty(), qPrintable(criticals.join(QLatin1Char('\n'))));
    }

    // getServers, and getServer of each listed record, answered: name -> URL.
    QMap<QString, QString> listedServers()
    {
        QMap<QString, QString> urls;
        const CAgentApiReply all = road().alice().call(QStringLiteral("getServers"), {}, 60000);
        if (!all.ok())
            return {{QStringLiteral("<getServers>"), all.describe()}};
        for (const QJsonValue &server : all.array()) {
            const qint64 id = qint64(server.toObject().value(QStringLiteral("id")).toDouble());
            const CAgentApiReply own = road().alice().call(QStringLiteral("getServer"), {{QStringLiteral("id"), id}}, 60000);
            if (!own.ok() || own.object().value(QStringLiteral("name")) != server.toObject().value(QStringLiteral("name")))
                return {{QStringLiteral("<getServer>"), own.describe()}};
            urls.insert(own.object().value(QStringLiteral("name")).toString(),
                own.object().value(QStringLiteral("url")).toString());
        }
        return urls;
    }

    // Queues the message for every device of the user at the registration
    // double, handed out through the agent's next poll.
    bool queueMessage(const QString &body, const QJsonObject &origin)
    {
        QJsonObject args = origin;
        args.insert(QStringLiteral("user"), kAgentStopUser);
        args.insert(QStringLiteral("message"), agentStopArmour(body));
        args.insert(QStringLiteral("mtype"), QStringLiteral("depot-changed"));
        const QJsonObject queued = e2eDoubleControl(road().regServerPort(), QStringLiteral("usermessage"), args);
        return !queued.value(QStringLiteral("messages")).toArray().isEmpty();
    }

public:
    TestAgentStop()
    {
        // Logins, a Space and several stops and starts on a loaded machine:
        // each wait has its own deadline.
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("1500000"));
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY(m_Root.isValid());
        m_Road.reset(new CTwoAgentRoad(m_Root.path()));
        QVERIFY2(road().start(CTwoAgentRoad::testLauncherOptions()), qPrintable(road().lastError()));
        const quint32 serverId = road().aliceServerId([&](const QJsonObject &server) {
            return server.value(QStringLiteral("url")).toString().contains(
                QStringLiteral(":%1/").arg(road().hostServerPort()));
        });
        QVERIFY2(serverId != 0, qPrintable(road().alice().call(QStringLiteral("getServers")).describe()));
        QVERIFY2(road().createSpace(serverId), qPrintable(road().lastError()));
        m_Space = road().aliceSpace();
        QCOMPARE(CLockHolder::probe(home() + QStringLiteral("/.lock")), QByteArray("BUSY"));
    }

    void cleanup()
    {
        if (!m_Road)
            return;
        const QStringList reported = road().newMainThreadReports();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase() { m_Road.reset(); }

    // The registration server holds the poll's exchange and the Host Server
    // the snapshot listing a Space's statistics wait for in the host's line;
    // Ctrl-C or SIGTERM ends both waits and stops the agent in order.
    void stopWithServerWaitsHeld_data()
    {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("SIGINT") << true;
        QTest::newRow("SIGTERM") << false;
    }

    void stopWithServerWaitsHeld()
    {
        QFETCH(bool, interrupt);
        QVERIFY(m_Space != 0);
        const quint16 regPort = road().regServerPort();
        const quint16 hostPort = road().hostServerPort();
        const qint64 offset = logSize();
        const QJsonObject exchange = e2eDoubleControl(regPort, QStringLiteral("fault"),
            {{QStringLiteral("command"), QStringLiteral("getMessage")}, {QStringLiteral("action"), QStringLiteral("hold")},
                {QStringLiteral("count"), 1}});
        QVERIFY2(exchange.contains(QStringLiteral("id")), QJsonDocument(exchange).toJson().constData());
        const QJsonObject listing = e2eDoubleControl(hostPort, QStringLiteral("kmpv3/fault"),
            {{QStringLiteral("command"), QStringLiteral("listsnap")}, {QStringLiteral("action"), QStringLiteral("wait")},
                {QStringLiteral("count"), 1}});
        QVERIFY2(listing.contains(QStringLiteral("id")), QJsonDocument(listing).toJson().constData());

        std::unique_ptr<QNetworkReply> statistics(
            road().alice().startCall(QStringLiteral("getSpaceStatistics"), {{QStringLiteral("id"), qint64(m_Space)}}));
        int regHeld = 0;
        int hostHeld = 0;
        if (!CAgentApiClient::spinUntil(
                [&] {
                    regHeld = e2eDoubleControl(regPort, QStringLiteral("state")).value(QStringLiteral("held")).toInt();
                    hostHeld = e2eDoubleControl(hostPort, QStringLiteral("state")).value(QStringLiteral("held")).toInt();
                    return regHeld == 1 && hostHeld == 1;
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(
                QStringLiteral("held at the registration double %1, at the Host Server double %2").arg(regHeld).arg(hostHeld))));
        // The held listing is the one the statistics wait for.
        QVERIFY(!statistics->isFinished());

        stopInOrder(interrupt, offset);
        statistics.reset();
        if (QTest::currentTestFailed())
            return;
        e2eDoubleControl(regPort, QStringLiteral("faults/clear"), {}, true);
        e2eDoubleControl(regPort, QStringLiteral("release"), {}, true);
        e2eDoubleControl(hostPort, QStringLiteral("kmpv3/faults/clear"), {}, true);
        e2eDoubleControl(hostPort, QStringLiteral("release"), {}, true);

        startAgain();
        if (QTest::currentTestFailed())
            return;
        // The statistics answer again, their snapshot listing included.
        const CAgentApiReply counted = road().alice().call(
            QStringLiteral("getSpaceStatistics"), {{QStringLiteral("id"), qint64(m_Space)}}, CTwoAgentRoad::kStepMs);
        QVERIFY2(counted.ok() && counted.object().contains(QStringLiteral("pointInTimeSnapshotCount")),
            qPrintable(counted.describe()));
    }

    // The registration server tells the agent of a new storage server of
    // the user (109), of its new address (107, from the owner's device) and
    // of its removal (110); after each, getServers and the record's own
    // getServer answer with the change, and the agent then stops in order.
    void storageMessagesThenStop()
    {
        QVERIFY(m_Space != 0);
        const quint16 hostPort = road().hostServerPort();
        const QString storageUrl = QStringLiteral("kmp://127.0.0.1:%1/srv").arg(hostPort);
        const QString movedUrl = QStringLiteral("kmp://127.0.0.1:%1/moved").arg(hostPort);
        // The API shows a server's address with the web scheme.
        const auto shows = [](const QString &listedUrl, const QString &url) {
            return listedUrl.section(QLatin1Char(':'), 1) == url.section(QLatin1Char(':'), 1);
        };
        const QMap<QString, QString> before = listedServers();
        QVERIFY2(!before.isEmpty() && !before.firstKey().startsWith(QLatin1Char('<')),
            qPrintable(QStringList(before.values()).join(QLatin1Char('\n'))));
        QVERIFY(!before.contains(QStringLiteral("New storage")));

        const QString depot = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document>"
                                             "<RepositoryName>New storage</RepositoryName>"
                                             "<HostUrl>%1</HostUrl><OwnerName>%2</OwnerName><RepositoryID>77</RepositoryID>"
                                             "<globalDepotID>SRV-NEW-STORAGE</globalDepotID></document>")
                                  .arg(storageUrl, kAgentStopUser);
        const QJsonObject fromRegServer {{QStringLiteral("senderkind"), QStringLiteral("regserver")}};
        QVERIFY(queueMessage(QStringLiteral("<Command>109</Command><UserName>%1</UserName><File>%2</File>"
                                            "<IsCloud>false</IsCloud>")
                                 .arg(kAgentStopUser, QString::fromLatin1(depot.toUtf8().toBase64())),
            fromRegServer));
        QMap<QString, QString> listed;
        if (!CAgentApiClient::spinUntil(
                [&] {
                    listed = listedServers();
                    return shows(listed.value(QStringLiteral("New storage")), storageUrl);
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("no new storage server listed: ")
                + QStringList(listed.keys()).join(QLatin1Char(',')) + QLatin1Char(' ')
                + QStringList(listed.values()).join(QLatin1Char(',')))));

        // The owner's own device moves the record.
        QString ownDevice;
        const QJsonObject devices
            = e2eDoubleControl(road().regServerPort(), QStringLiteral("state")).value(QStringLiteral("devices")).toObject();
        for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
            if (it.value().toObject().value(QStringLiteral("user")).toString() == kAgentStopUser)
                ownDevice = it.key();
        }
        QVERIFY(!ownDevice.isEmpty());
        QVERIFY(queueMessage(QStringLiteral("<Command>107</Command><GlobalServerID>SRV-NEW-STORAGE</GlobalServerID>"
                                            "<ServerURL>%1</ServerURL><LogPageSize>0</LogPageSize>"
                                            "<GlobalSpaceIds></GlobalSpaceIds>")
                                 .arg(movedUrl),
            {{QStringLiteral("senderkind"), QStringLiteral("device")}, {QStringLiteral("senderusername"), kAgentStopUser},
                {QStringLiteral("senderregserver"), kAgentStopRegServer},
                {QStringLiteral("senderdeviceid"), ownDevice}}));
        if (!CAgentApiClient::spinUntil(
                [&] {
                    listed = listedServers();
                    return shows(listed.value(QStringLiteral("New storage")), movedUrl);
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the storage server did not move: ")
                + QStringList(listed.values()).join(QLatin1Char(',')))));

        QVERIFY(queueMessage(QStringLiteral("<Command>110</Command><UserName>%1</UserName><DepotID>77</DepotID>"
                                            "<HostUrl>%2</HostUrl>")
                                 .arg(kAgentStopUser, movedUrl),
            fromRegServer));
        if (!CAgentApiClient::spinUntil(
                [&] {
                    listed = listedServers();
                    return !listed.isEmpty() && !listed.firstKey().startsWith(QLatin1Char('<'))
                        && !listed.contains(QStringLiteral("New storage"));
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the storage server stayed: ")
                + QStringList(listed.keys()).join(QLatin1Char(',')))));
        QCOMPARE(listed, before);

        stopInOrder(false, logSize());
        if (QTest::currentTestFailed())
            return;
        startAgain();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(listedServers(), before);
    }
};

KM_TEST_MAIN(TestAgentStop)
#include "tst_agentstop.moc"
