#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DistributorTestUtil.h"
#include "support/SandboxRun.h"
#include "support/TestMain.h"
#include "support/TwoAgentRoad.h"

namespace {

// One control route of a double.
QJsonObject sandboxControl(quint16 port, const QString &route)
{
    QNetworkAccessManager network;
    QNetworkReply *reply
        = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/_control/%2").arg(port).arg(route))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(60000);
    const QJsonObject value = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return value;
}

QStringList sandboxRegCommands(quint16 port)
{
    QStringList commands;
    for (const QJsonValue &entry : sandboxControl(port, QStringLiteral("journal")).value(QStringLiteral("requests")).toArray()) {
        const QString command = entry.toObject().value(QStringLiteral("command")).toString();
        if (!command.isEmpty())
            commands.append(command);
    }
    return commands;
}

// Whether the Host Server double was asked about one of its Spaces (KM2
// pages or KMPv3 commands): the agent keeps the Space in step.
bool sandboxHostSawSpaceRequest(quint16 port)
{
    const QStringList spaces = sandboxControl(port, QStringLiteral("state")).value(QStringLiteral("spaces")).toObject().keys();
    for (const QJsonValue &entry : sandboxControl(port, QStringLiteral("journal")).value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("protocol")).toString() == QLatin1String("kmpv3"))
            return true;
        for (const QString &space : spaces) {
            if (request.value(QStringLiteral("path")).toString().contains(QLatin1Char('/') + space + QLatin1Char('/')))
                return true;
        }
    }
    return false;
}

// The names of the Spaces in the database below the sandbox's home.
QStringList sandboxSpaceNames(const QString &home)
{
    QDirIterator it(home, {QStringLiteral("kavrimond.sqlite")}, QDir::Files, QDirIterator::Subdirectories);
    if (!it.hasNext())
        return {};
    const QString file = it.next();
    QStringList names;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sandbox-probe"));
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT OriginalName FROM tbl_space"))) {
                while (query.next())
                    names.append(query.value(0).toString());
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("sandbox-probe"));
    return names;
}

template <typename F>
bool sandboxWaitUntil(F condition, int timeoutMs = 90000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(200);
    }
    return true;
}

// The output split at each boot of the engine ("Version:" of the start-up),
// the text before the first boot left out.
QList<QByteArray> sandboxBoots(const QByteArray &output)
{
    const QByteArray marker("bootApplication(");
    QList<QByteArray> boots;
    int at = output.indexOf(marker);
    while (at >= 0) {
        const int next = output.indexOf(marker, at + marker.size());
        boots.append(output.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return boots;
}

// The console of a run: lines in the agent's format only (no raw context
// marker), and by default no debug-level line. Empty when it is clean, else
// the first offending line.
QByteArray sandboxConsoleFault(const QByteArray &output)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("<@["))
            return line;
        for (const char *tag : {"[Trace]", "[Log]", "[QDebug]"}) {
            if (line.contains(tag))
                return line;
        }
    }
    return QByteArray();
}

// The web GUI address the launcher announced once the agent was up.
QByteArray sandboxAnnouncedUrl(const QByteArray &output)
{
    const QByteArray marker("sandbox: web GUI: ");
    const int at = output.indexOf(marker);
    if (at < 0)
        return QByteArray();
    const int end = output.indexOf('\n', at);
    return output.mid(at + marker.size(), end < 0 ? -1 : end - at - marker.size()).trimmed();
}

// The HTTP status of a GET, 0 without an answer.
int sandboxGetStatus(const QUrl &url)
{
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(60000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// The pin the DISTRIBUTOR file below the sandbox folder gives a key ID;
// empty when it names none.
QString sandboxDistributorPin(const QString &folder, const QString &keyId)
{
    QFile file(folder + QStringLiteral("/bin/DISTRIBUTOR"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray prefix("server-key-pins=");
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        for (const QByteArray &item : line.mid(prefix.size()).split(',')) {
            const int equals = item.lastIndexOf('=');
            if (equals > 0 && QString::fromUtf8(item.left(equals)) == keyId)
                return QString::fromUtf8(item.mid(equals + 1)).trimmed();
        }
    }
    return QString();
}

bool sandboxPortClosed(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return !socket.waitForConnected(5000);
}

} // namespace

class TestSandbox : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

    QString folder() const { return m_Root.filePath(QStringLiteral("sandbox")); }
    QString home() const { return m_Root.filePath(QStringLiteral("sandbox/home")); }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY(m_Root.isValid());
    }

    // The first run registers the user, creates the Space and runs the
    // agent, which keeps it in step; SIGTERM ends everything.
    void firstRun()
    {
        CSandboxRun run(m_Root.path(), folder());
        run.write("sandy\nsandy@example.org\nsandbox-Password-1\n");
        quint16 regPort = 0;
        quint16 hostPort = 0;
        QVERIFY2(run.ports(regPort, hostPort), run.output().constData());
        QVERIFY2(sandboxWaitUntil([&] { return sandboxSpaceNames(home()) == QStringList {QStringLiteral("Sandbox")}; }),
            run.output().constData());
        QVERIFY2(sandboxWaitUntil([&] { return sandboxHostSawSpaceRequest(hostPort); }), run.output().constData());

        const QStringList commands = sandboxRegCommands(regPort);
        for (const char *command : {"register", "isActivated", "getrepository"})
            QVERIFY2(commands.contains(QLatin1String(command)), qPrintable(commands.join(QLatin1Char(' '))));
        QCOMPARE(sandboxControl(hostPort, QStringLiteral("state")).value(QStringLiteral("spaces")).toObject().size(), 1);

        // Once the agent is up the launcher says where the web GUI is and
        // who logs in; the address answers.
        QVERIFY2(run.waitFor("log in as sandy "), run.output().constData());
        const QByteArray url = sandboxAnnouncedUrl(run.output());
        QVERIFY2(url.startsWith("http://127.0.0.1:"), run.output().constData());
        QCOMPARE(sandboxGetStatus(QUrl(QString::fromLatin1(url + "api/about"))), 200);

        // The tail of what the launcher and its programs wrote says why.
        const int stopped = run.stop();
        QVERIFY2(stopped == 0, run.output().right(6000).constData());
        QVERIFY(sandboxPortClosed(regPort));
        QVERIFY(sandboxPortClosed(hostPort));
        // The console: the agent's line format only, [Info] and above.
        const QByteArray fault = sandboxConsoleFault(run.output());
        QVERIFY2(fault.isEmpty(), fault.constData());
        // The account program and then the agent: each boots once, loads
        // the transfer lists once, and the account step, which succeeded,
        // logs no failure.
        const QList<QByteArray> boots = sandboxBoots(run.output());
        QCOMPARE(boots.size(), 2);
        for (const QByteArray &boot : boots)
            QCOMPARE(boot.count("Initialised the transfer manager."), 1);
        QVERIFY2(!boots.first().contains("[Critical]"), boots.first().constData());
        // The password went to no file of the sandbox.
        QDirIterator files(folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("sandbox-Password-1"), qPrintable(file.fileName()));
        }
    }

    // A second run in the same folder skips the account step and boots
    // the same user and Space.
    void secondRun()
    {
        CSandboxRun run(m_Root.path(), folder());
        run.write(QByteArray());
        quint16 regPort = 0;
        quint16 hostPort = 0;
        QVERIFY2(run.ports(regPort, hostPort), run.output().constData());
        QVERIFY2(sandboxWaitUntil([&] { return sandboxHostSawSpaceRequest(hostPort); }), run.output().constData());
        QVERIFY(!sandboxRegCommands(regPort).contains(QStringLiteral("register")));
        QCOMPARE(sandboxSpaceNames(home()), QStringList {QStringLiteral("Sandbox")});
        QCOMPARE(sandboxControl(hostPort, QStringLiteral("state")).value(QStringLiteral("spaces")).toObject().size(), 1);
        // The account made earlier is the one to log in with.
        QVERIFY2(run.waitFor("log in as sandy "), run.output().constData());
        QVERIFY2(sandboxAnnouncedUrl(run.output()).startsWith("http://127.0.0.1:"), run.output().constData());
        // The tail of what the launcher and its programs wrote says why.
        const int stopped = run.stop();
        QVERIFY2(stopped == 0, run.output().right(6000).constData());
        QVERIFY(sandboxPortClosed(regPort));
        QVERIFY(sandboxPortClosed(hostPort));
    }

    // The multi-agent mode started again on the same folder: the Host
    // Server double answers with the hosting key the agents stored in the
    // first run (the same pin), so a Space made after the restart is made.
    void multiAgentRestart()
    {
        const QString root = m_Root.filePath(QStringLiteral("restart"));
        QVERIFY(QDir().mkpath(root));
        const QString keyId = QStringLiteral("sandbox-hosting");
        QString pin;
        QString publicKey;
        for (const QString &space : {QStringLiteral("Team"), QStringLiteral("After restart")}) {
            CTwoAgentRoad road(root);
            QVERIFY2(road.start(CTwoAgentRoad::testLauncherOptions()), qPrintable(road.lastError()));
            const QString runPin = sandboxDistributorPin(root + QStringLiteral("/sandbox"), keyId);
            const QString runKey = sandboxControl(road.hostServerPort(), QStringLiteral("hosting/key"))
                                       .value(QStringLiteral("publickey"))
                                       .toString();
            QVERIFY2(!runPin.isEmpty(), qPrintable(road.run().output()));
            QVERIFY(!runKey.isEmpty());
            if (pin.isEmpty()) {
                pin = runPin;
                publicKey = runKey;
            } else {
                QCOMPARE(runPin, pin);
                QCOMPARE(runKey, publicKey);
            }
            // The agent takes the hosting key in the first run and uses
            // the stored one after the restart.
            const quint32 serverId = road.aliceServerId([&](const QJsonObject &server) {
                return server.value(QStringLiteral("url")).toString().contains(
                    QStringLiteral(":%1/").arg(road.hostServerPort()));
            });
            QVERIFY2(serverId != 0, qPrintable(road.alice().call(QStringLiteral("getServers")).describe()));
            QVERIFY2(road.createSpace(serverId, space), qPrintable(road.lastError()));
            const int stopped = road.run().stop();
            QVERIFY2(stopped == 0, road.run().output().right(6000).constData());
        }
    }

    // An agent's report of work its main thread must not do while it
    // serves requests fails the run: a nested event loop, or a file's
    // content read or written in bulk. The launcher repeats the line at the
    // agent's stop and ends with exit code 1, though every agent stopped in
    // order. (The line is written into the log here as the agent writes it:
    // no site of the agent is meant to make it.)
    void mainThreadReportFailsTheRun_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("said");
        QTest::addColumn<QByteArray>("where");
        QTest::newRow("nested loop")
            << QByteArray("<@[2026-12-18 02:00:00.000]|[Warning]|LockWatch.cpp|checkBeforeNestedLoop|158|"
                          "Started a nested event loop on the main thread while it dispatches an event. "
                          "Where: CHttpRequest::download\n")
            << QByteArray("sandbox: bob reported a nested event loop: ") << QByteArray("Where: CHttpRequest::download");
        QTest::newRow("file read")
            << QByteArray("<@[2026-12-18 02:00:00.000]|[Warning]|FileContentWatch.cpp|report|142|"
                          "Read a file's content on the main thread while it dispatches an event. "
                          "Where: CFile::read File: \"/home/bob/Spaces/Big.iso\" Bytes: 4210688\n")
            << QByteArray("sandbox: bob reported file content on the main thread: ")
            << QByteArray("Where: CFile::read File: \"/home/bob/Spaces/Big.iso\"");
        QTest::newRow("file write")
            << QByteArray("<@[2026-12-18 02:00:00.000]|[Warning]|FileContentWatch.cpp|report|139|"
                          "Wrote a file's content on the main thread while it dispatches an event. "
                          "Where: CFile::writeFile File: \"/home/bob/x.bin\" Bytes: 5000000\n")
            << QByteArray("sandbox: bob reported file content on the main thread: ")
            << QByteArray("Where: CFile::writeFile File: \"/home/bob/x.bin\"");
    }
    void mainThreadReportFailsTheRun()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, said);
        QFETCH(QByteArray, where);
        CSandboxRun run(m_Root.path(),
            m_Root.filePath(QStringLiteral("reported-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))),
            {QStringLiteral("alice"), QStringLiteral("bob")});
        run.write("Alice-Password-1\nBob-Password-1\n", false);
        QVERIFY2(run.waitForAgents(), run.output().constData());
        QVERIFY2(sandboxWaitUntil([&] {
            return sandboxGetStatus(run.agentUrl(QStringLiteral("bob")).resolved(QUrl(QStringLiteral("api/about"))))
                == 200;
        }),
            run.output().right(6000).constData());
        QVERIFY(run.mainThreadReports(QStringLiteral("alice")).isEmpty());
        QVERIFY(run.mainThreadReports(QStringLiteral("bob")).isEmpty());
        QFile log(run.agentFolder(QStringLiteral("bob")) + QStringLiteral("/agent.log"));
        QVERIFY(log.open(QIODevice::Append));
        QCOMPARE(log.write(line), qint64(line.size()));
        log.close();
        QCOMPARE(run.mainThreadReports(QStringLiteral("bob")).size(), 1);
        QString code;
        QVERIFY2(run.stopAgent(QStringLiteral("bob"), 120000, &code), qPrintable(code));
        QVERIFY2(run.waitFor(said), run.output().constData());
        QVERIFY(run.output().contains(where));
        const int stopped = run.stop();
        QVERIFY2(stopped == 1, run.output().right(6000).constData());
        // Said once, at bob's own stop; alice said nothing.
        QCOMPARE(run.output().count("sandbox: bob reported "), 1);
        QCOMPARE(run.output().count("sandbox: alice reported "), 0);
    }

    // Another process takes the port the launcher chose for an agent
    // before the agent can bind it: the agent says so, and the launcher
    // starts it again on other ports, in both modes.
    void takenAgentPort_data()
    {
        QTest::addColumn<QStringList>("agents");
        QTest::newRow("one agent") << QStringList();
        QTest::newRow("several agents") << QStringList {QStringLiteral("alice"), QStringLiteral("bob")};
    }

    void takenAgentPort()
    {
        QFETCH(QStringList, agents);
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const quint16 taken = other.serverPort();
        // The launcher's first choice for the API, as though it had been
        // free when chosen and was taken just after.
        qputenv("KM_TEST_SANDBOX_PORTS", QByteArray::number(taken));
        CSandboxRun run(m_Root.path(), m_Root.filePath(QStringLiteral("taken-%1").arg(agents.size())), agents);
        qunsetenv("KM_TEST_SANDBOX_PORTS");
        QUrl url;
        if (agents.isEmpty()) {
            run.write("taker\ntaker@example.org\ntaker-Password-1\n");
            QVERIFY2(run.waitFor("log in as taker "), run.output().constData());
            url = QUrl(QString::fromLatin1(sandboxAnnouncedUrl(run.output())));
        } else {
            run.write("Alice-Password-1\nBob-Password-1\n", false);
            QVERIFY2(run.waitForAgents(), run.output().constData());
            url = run.agentUrl(QStringLiteral("alice"));
        }
        const QByteArray retried = "could not listen on its ports (api " + QByteArray::number(taken) + ", ";
        QVERIFY2(run.output().contains(retried), run.output().constData());
        QVERIFY2(url.port() > 0 && url.port() != taken, qPrintable(url.toString()));
        // The announced address is the agent's.
        QVERIFY2(sandboxWaitUntil([&] { return sandboxGetStatus(url.resolved(QUrl(QStringLiteral("api/about")))) == 200; }),
            run.output().right(6000).constData());
        QVERIFY(other.isListening());
        const int stopped = run.stop();
        QVERIFY2(stopped == 0, run.output().right(6000).constData());
    }
};

KM_TEST_MAIN(TestSandbox)
#include "tst_sandbox.moc"
