#include <signal.h>

#include <algorithm>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DistributorTestUtil.h"
#include "support/E2eSpace.h"
#include "support/TestMain.h"
#include "support/TwoAgentRoad.h"

namespace {

const QString kTwoAgentsReport = QStringLiteral("report.bin");
const QString kTwoAgentsBig = QStringLiteral("twenty.bin");
const QString kTwoAgentsRefused = QStringLiteral("refused.txt");

QJsonObject twoAgentsHeldGetblob(quint16 hostPort)
{
    const QJsonObject journal = e2eDoubleControl(hostPort, QStringLiteral("journal"));
    for (const QJsonValue &entry : journal.value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("command")).toString() == QLatin1String("getblob")
            && request.value(QStringLiteral("held")).toBool() && request.value(QStringLiteral("status")).toInt() == 200)
            return request;
    }
    return QJsonObject();
}

// The getlog requests that sent the last modification number of the
// journal back, and that number.
int twoAgentsPollsWithLastNumber(quint16 hostPort, QString *number)
{
    QStringList numbers;
    const QJsonObject journal = e2eDoubleControl(hostPort, QStringLiteral("journal"));
    for (const QJsonValue &entry : journal.value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("command")).toString() != QLatin1String("getlog"))
            continue;
        for (const QJsonValue &pair : request.value(QStringLiteral("args")).toArray()) {
            const QJsonArray kv = pair.toArray();
            if (kv.size() == 2 && kv.at(0).toString() == QLatin1String("mmod"))
                numbers << kv.at(1).toString();
        }
    }
    *number = numbers.isEmpty() ? QString() : numbers.last();
    return numbers.isEmpty() ? 0 : int(numbers.count(numbers.last()));
}

// The server's modification number of its only Space (the state is
// costly to read: it hashes every blob).
QString twoAgentsServerNumber(quint16 hostPort)
{
    const QJsonObject spaces
        = e2eDoubleControl(hostPort, QStringLiteral("kmpv3/state")).value(QStringLiteral("spaces")).toObject();
    return spaces.size() == 1
        ? QString::number(qint64(spaces.constBegin().value().toObject().value(QStringLiteral("mmod")).toDouble()))
        : QString();
}

} // namespace

// Two users, each with their own agent, share a Space on the KMPv3 Host
// Server double, and everything they do goes through the agents' HTTP API
// as the web GUI does: create, invite and join, upload and download,
// changes on disk, the trash, lowered rights, an agent killed in the middle
// of a download, and fifty small files in a row. The test functions are the
// steps of one road and run in order.
class TestTwoAgents : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CTwoAgentRoad> m_Road;
    QElapsedTimer m_Wall;
    QByteArray m_Report;
    QByteArray m_BobsReport;
    QByteArray m_Big;

    CTwoAgentRoad &road() { return *m_Road; }

public:
    TestTwoAgents()
    {
        // The steps are one road whose waits for the other agent add up to
        // minutes; QtTest's watchdog (read when the run starts) would end it
        // after five. Each wait has its own deadline.
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("1500000"));
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY(m_Root.isValid());
        m_Wall.start();
        m_Road.reset(new CTwoAgentRoad(m_Root.path()));
        // The registration server and the Host Server's log are polled
        // every few seconds instead of every 20 s and every minute.
        QVERIFY2(road().start(CTwoAgentRoad::testLauncherOptions()), qPrintable(road().lastError()));
        qInfo("Both agents logged in after %lld ms", m_Wall.elapsed());
    }

    // An agent that reports a nested event loop on its main thread (it
    // waited for a server inside another request) or a file's content moved
    // in bulk there fails the step that made it; the first step also
    // answers for the logins before it.
    void cleanup()
    {
        if (!m_Road)
            return;
        const QStringList reported = road().newMainThreadReports();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        m_Road.reset();
        qInfo("Wall time: %lld ms", m_Wall.elapsed());
    }

    void createAndJoin()
    {
        const CAgentApiReply information = road().alice().call(QStringLiteral("getLoginInformation"));
        QVERIFY2(information.ok(), qPrintable(information.describe()));
        const quint32 serverId = road().aliceServerId([&](const QJsonObject &server) {
            return server.value(QStringLiteral("url")).toString().contains(
                QStringLiteral(":%1/").arg(road().hostServerPort()));
        });
        QVERIFY2(serverId != 0, qPrintable(road().alice().call(QStringLiteral("getServers")).describe()));
        QVERIFY2(road().createSpace(serverId), qPrintable(road().lastError()));
        QVERIFY2(road().inviteAndJoin(), qPrintable(road().lastError()));
        QCOMPARE(road().spaceEntry(road().bob(), road().bobSpace()).value(QStringLiteral("name")).toString(),
            QStringLiteral("Team"));

        // The registration double saw Alice's agent send the invitation to
        // Bob's device, and Bob's agent take it from its queue, before he
        // joined.
        const QJsonObject devices
            = e2eDoubleControl(road().regServerPort(), QStringLiteral("state")).value(QStringLiteral("devices")).toObject();
        QString aliceDevice;
        QString bobDevice;
        for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
            const QString user = it.value().toObject().value(QStringLiteral("user")).toString();
            (user == QLatin1String("alice") ? aliceDevice : bobDevice) = it.key();
        }
        const QJsonArray journal
            = e2eDoubleControl(road().regServerPort(), QStringLiteral("journal")).value(QStringLiteral("requests")).toArray();
        int sent = -1;
        int taken = -1;
        QString messageType;
        for (int i = 0; i < journal.size(); ++i) {
            const QJsonObject entry = journal.at(i).toObject();
            const QString command = entry.value(QStringLiteral("command")).toString();
            const QString identity = entry.value(QStringLiteral("identity")).toString();
            const QString request = entry.value(QStringLiteral("request")).toString();
            const QRegularExpressionMatch target
                = QRegularExpression(QStringLiteral("<device>\\s*<id>(\\d+)</id>")).match(request);
            if (sent < 0 && command == QLatin1String("send") && identity == aliceDevice && target.hasMatch()
                && target.captured(1) == bobDevice) {
                sent = i;
                messageType = QRegularExpression(QStringLiteral("<mtype>([^<]*)</mtype>")).match(request).captured(1);
            }
            if (sent >= 0 && taken < 0 && command == QLatin1String("deleteMessage") && identity == bobDevice)
                taken = i;
        }
        QVERIFY2(sent >= 0 && taken > sent,
            qPrintable(QStringLiteral("alice %1, bob %2: sent at %3, taken at %4").arg(aliceDevice, bobDevice).arg(sent).arg(taken)));
        qInfo("Alice's agent sent the invitation (message type \"%s\"); Bob's agent took it", qPrintable(messageType));
        qInfo("Space created and joined after %lld ms", m_Wall.elapsed());
    }

    void uploadReachesBob()
    {
        QVERIFY(road().bobSpace() != 0);
        m_Report = e2eContent(200 * 1000, 247);
        const int eventsBefore = road().bob().events().size();
        const CAgentApiReply put = road().alice().putFile(road().aliceSpace(), kTwoAgentsReport, m_Report);
        QVERIFY2(put.ok(), qPrintable(put.describe()));
        const int event = road().bob().waitForEvent(
            [&](const QJsonObject &data) {
                return data.value(QStringLiteral("event")).toString() == QLatin1String("FileEntryChanged")
                    && quint32(data.value(QStringLiteral("spaceId")).toDouble()) == road().bobSpace()
                    && QJsonDocument(data).toJson().contains(kTwoAgentsReport.toUtf8());
            },
            eventsBefore, CTwoAgentRoad::kStepMs);
        if (event < 0)
            QFAIL(qPrintable(road().failure(QStringLiteral("no event on Bob's stream"))));
        QVERIFY2(road().waitForListing(road().bob(), road().bobSpace(), kTwoAgentsReport), qPrintable(road().lastError()));
        QVERIFY2(road().waitForDownload(road().bob(), road().bobSpace(), kTwoAgentsReport, e2eMd5(m_Report)),
            qPrintable(road().lastError()));
        qInfo("200 KB file crossed after %lld ms", m_Wall.elapsed());
    }

    void bobsChangeReachesAlice()
    {
        QVERIFY(!m_Report.isEmpty());
        m_BobsReport = e2eContent(120 * 1000, 248);
        // Bob's agent has the file on disk before he edits it.
        const QString bobsFile = QDir(road().bobRoot()).filePath(kTwoAgentsReport);
        QVERIFY(e2eWaitFor([&] { return e2eFileMd5(bobsFile) == e2eMd5(m_Report); }, CTwoAgentRoad::kStepMs));
        QVERIFY(CTwoAgentRoad::writeInto(road().bobRoot(), kTwoAgentsReport, m_BobsReport));

        const qint64 fileId
            = qint64(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsReport)
                         .value(QStringLiteral("id"))
                         .toDouble());
        QVERIFY(fileId != 0);
        QJsonArray versions;
        const QString alicesFile = QDir(road().aliceRoot()).filePath(kTwoAgentsReport);
        if (!CAgentApiClient::spinUntil(
                [&] {
                    versions = road().alice().call(QStringLiteral("getVersions"), {{QStringLiteral("fileId"), fileId}}).array();
                    return versions.size() == 2 && e2eFileMd5(alicesFile) == e2eMd5(m_BobsReport);
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QString::fromUtf8(QJsonDocument(versions).toJson(QJsonDocument::Compact)))));
        // The newer version is Bob's: another creator than the first.
        QJsonObject older = versions.at(0).toObject();
        QJsonObject newer = versions.at(1).toObject();
        if (older.value(QStringLiteral("versionNumber")).toInt() > newer.value(QStringLiteral("versionNumber")).toInt())
            std::swap(older, newer);
        QVERIFY2(newer.value(QStringLiteral("creatorAddressId")) != older.value(QStringLiteral("creatorAddressId")),
            QJsonDocument(versions).toJson(QJsonDocument::Compact).constData());
        QCOMPARE(qint64(newer.value(QStringLiteral("size")).toDouble()), qint64(m_BobsReport.size()));
        qInfo("Bob's change crossed after %lld ms", m_Wall.elapsed());
    }

    void trashReachesBob()
    {
        const qint64 fileId
            = qint64(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsReport)
                         .value(QStringLiteral("id"))
                         .toDouble());
        QVERIFY(fileId != 0);
        const CAgentApiReply trashed = road().alice().call(
            QStringLiteral("setTrashed"), {{QStringLiteral("fileId"), fileId}, {QStringLiteral("inTrash"), true}});
        QVERIFY2(trashed.ok(), qPrintable(trashed.describe()));
        const QString bobsFile = QDir(road().bobRoot()).filePath(kTwoAgentsReport);
        if (!CAgentApiClient::spinUntil([&] { return !QFileInfo::exists(bobsFile); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the file stayed in Bob's folder"))));
        QVERIFY2(road().waitForListing(road().bob(), road().bobSpace(), kTwoAgentsReport, true, true),
            qPrintable(road().lastError()));
        QVERIFY(CTwoAgentRoad::entryNamed(road().rootContent(road().bob(), road().bobSpace()), kTwoAgentsReport).isEmpty());
        qInfo("Trash crossed after %lld ms", m_Wall.elapsed());
    }

    void readRightsRefuseBobsUpload()
    {
        const CAgentApiReply members
            = road().alice().call(QStringLiteral("getSpaceMembers"), {{QStringLiteral("spaceId"), qint64(road().aliceSpace())}});
        QVERIFY2(members.ok(), qPrintable(members.describe()));
        qint64 bobsAddress = 0;
        for (const QJsonValue &member : members.array()) {
            if (member.toObject().value(QStringLiteral("permissionLevel")).toString() == QLatin1String("readWrite"))
                bobsAddress = qint64(member.toObject().value(QStringLiteral("addressId")).toDouble());
        }
        QVERIFY2(bobsAddress != 0, qPrintable(members.describe()));
        const CAgentApiReply lowered = road().alice().call(QStringLiteral("setMemberPermissionLevel"),
            {{QStringLiteral("spaceId"), qint64(road().aliceSpace())}, {QStringLiteral("addressId"), bobsAddress},
                {QStringLiteral("permissionLevel"), QStringLiteral("read")}});
        QVERIFY2(lowered.ok(), qPrintable(lowered.describe()));

        if (!CAgentApiClient::spinUntil(
                [&] {
                    return road().spaceEntry(road().bob(), road().bobSpace()).value(QStringLiteral("permissionLevel")).toString()
                        == QLatin1String("read");
                },
                CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("Bob's rights never became read"))));
        const CAgentApiReply refused
            = road().bob().putFile(road().bobSpace(), kTwoAgentsRefused, QByteArrayLiteral("not for Alice\n"));
        QVERIFY2(refused.received && !refused.ok(), qPrintable(refused.describe()));
        QVERIFY2(refused.error() != 0, qPrintable(refused.describe()));
        qInfo("Bob's upload refused with: %s", qPrintable(refused.describe()));
    }

    void bobKilledWhileDownloading()
    {
        const quint16 hostPort = road().hostServerPort();
        // The double answers Bob's first chunk of the file and holds its
        // reply to the second until Bob's agent goes away.
        const QJsonObject fault = e2eDoubleControl(hostPort, QStringLiteral("kmpv3/fault"),
            {{QStringLiteral("command"), QStringLiteral("getblob")}, {QStringLiteral("action"), QStringLiteral("hold")},
                {QStringLiteral("skip"), 1}, {QStringLiteral("count"), 1}});
        QVERIFY2(fault.contains(QStringLiteral("id")), QJsonDocument(fault).toJson().constData());

        m_Big = e2eContent(20 * 1024 * 1024, 249);
        const CAgentApiReply put = road().alice().putFile(road().aliceSpace(), kTwoAgentsBig, m_Big, CTwoAgentRoad::kStepMs);
        QVERIFY2(put.ok(), qPrintable(put.describe()));
        if (!CAgentApiClient::spinUntil([&] { return !twoAgentsHeldGetblob(hostPort).isEmpty(); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("Bob fetched no chunk"))));
        const qint64 pid = road().run().agentPid(QStringLiteral("bob"));
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        // The launcher reaps the killed agent before it may start it again.
        QString end;
        road().run().stopAgent(QStringLiteral("bob"), CTwoAgentRoad::kStepMs, &end);
        QVERIFY2(!end.isEmpty() && end != QLatin1String("0"), qPrintable(end));
        e2eDoubleControl(hostPort, QStringLiteral("kmpv3/faults/clear"), {}, true);
        qInfo("Bob killed during the download after %lld ms", m_Wall.elapsed());

        QVERIFY(road().run().restartAgent(QStringLiteral("bob")));
        road().bob().setBase(road().run().agentUrl(QStringLiteral("bob")));
        QVERIFY2(road().login(road().bob(), QStringLiteral("bob")), qPrintable(road().lastError()));
        QVERIFY(road().bob().openEvents());
        QVERIFY2(road().waitForDownload(road().bob(), road().bobSpace(), kTwoAgentsBig, e2eMd5(m_Big)),
            qPrintable(road().lastError()));
        QVERIFY(e2eWaitFor([&] { return e2eFileMd5(QDir(road().bobRoot()).filePath(kTwoAgentsBig)) == e2eMd5(m_Big); },
            CTwoAgentRoad::kStepMs));
        qInfo("Bob converged after the restart after %lld ms", m_Wall.elapsed());
    }

    // Fifty small files uploaded one after another through Alice's
    // "/files" all reach Bob: his listing names each, and his folder holds
    // the bytes Alice wrote. How long they take is a figure of
    // bench_twoagents, not a bound here; the figure is printed all the same.
    void fiftyFilesReachBob()
    {
        CTwoAgentRoad::SCrossing crossing;
        for (int i = 0; i < 50; ++i) {
            crossing.names << QStringLiteral("small-%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            crossing.contents << e2eContent(4096, quint32(1000 + i));
        }
        QVERIFY2(road().crossFiles(crossing), qPrintable(road().lastError()));
        // Listed is not yet written: the download into his folder may still run.
        QVERIFY2(road().waitForBobsBytes(crossing), qPrintable(road().lastError()));
        qInfo("Latency of %d files of 4 KiB: median %lld ms, largest %lld ms, KMPv3 poll interval %d ms, uploads "
              "took %lld ms",
            crossing.names.size(), crossing.medianLatency(), crossing.sortedLatencies().last(),
            CTwoAgentRoad::kKMPv3PollMs, crossing.replied.last());
    }

    // A lock Alice takes is shown on both agents and stays so over polls
    // whose modification number is unchanged (the server then sends no
    // meta records), until she releases it.
    void lockStaysShownOnBoth()
    {
        const qint64 aliceFile = qint64(
            CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsBig)
                .value(QStringLiteral("id"))
                .toDouble());
        const qint64 bobFile = qint64(
            CTwoAgentRoad::entryNamed(road().rootContent(road().bob(), road().bobSpace()), kTwoAgentsBig)
                .value(QStringLiteral("id"))
                .toDouble());
        QVERIFY(aliceFile != 0 && bobFile != 0);
        const CAgentApiReply locked
            = road().alice().call(QStringLiteral("lockFile"), {{QStringLiteral("fileId"), aliceFile}});
        QVERIFY2(locked.ok() && locked.object().value(QStringLiteral("result")).toBool(),
            qPrintable(locked.describe()));

        QString seen;
        const auto shown = [&](bool expected) {
            const QJsonObject alices
                = road().alice().call(QStringLiteral("getFile"), {{QStringLiteral("id"), aliceFile}}).object();
            const QJsonObject bobs
                = road().bob().call(QStringLiteral("getFile"), {{QStringLiteral("id"), bobFile}}).object();
            seen = QStringLiteral("alice isLockedByMe %1, bob isLockedByOther %2")
                       .arg(alices.value(QStringLiteral("isLockedByMe")).toBool())
                       .arg(bobs.value(QStringLiteral("isLockedByOther")).toBool());
            return alices.value(QStringLiteral("isLockedByMe")).toBool() == expected
                && bobs.value(QStringLiteral("isLockedByOther")).toBool() == expected;
        };
        if (!CAgentApiClient::spinUntil([&] { return shown(true); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the lock was never shown on both: ") + seen)));

        // Several quiet polls of each agent (both poll at the same pace),
        // counted in a fresh journal that stays small.
        const quint16 hostPort = road().hostServerPort();
        e2eDoubleControl(hostPort, QStringLiteral("journal/clear"), {}, true);
        bool kept = true;
        const bool polled = CAgentApiClient::spinUntil(
            [&] {
                kept = kept && shown(true);
                if (!kept)
                    return true;
                // Polls that sent the server's own number back: it answered
                // them without meta records.
                QString number;
                return twoAgentsPollsWithLastNumber(hostPort, &number) >= 8
                    && number == twoAgentsServerNumber(hostPort);
            },
            CTwoAgentRoad::kStepMs);
        QVERIFY2(polled, "the agents made no quiet polls");
        if (!kept)
            QFAIL(qPrintable(road().failure(QStringLiteral("the lock vanished after a poll: ") + seen)));

        const CAgentApiReply unlocked
            = road().alice().call(QStringLiteral("unlockFile"), {{QStringLiteral("fileId"), aliceFile}});
        QVERIFY2(unlocked.ok() && unlocked.object().value(QStringLiteral("result")).toBool(),
            qPrintable(unlocked.describe()));
        if (!CAgentApiClient::spinUntil([&] { return shown(false); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the released lock stayed: ") + seen)));
        qInfo("Lock shown on both over quiet polls and released after %lld ms", m_Wall.elapsed());
    }

    void bothIdleAndEqual()
    {
        QVERIFY2(road().waitUntilIdle(road().alice(), road().aliceSpace()), qPrintable(road().lastError()));
        QVERIFY2(road().waitUntilIdle(road().bob(), road().bobSpace()), qPrintable(road().lastError()));
        // The refused upload reached neither folder nor Alice's listing.
        QVERIFY(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsRefused).isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(road().aliceRoot()).filePath(kTwoAgentsRefused)));
        QMap<QString, QByteArray> alices;
        QMap<QString, QByteArray> bobs;
        QVERIFY2(road().waitForEqualFolders(alices, bobs), qPrintable(CTwoAgentRoad::treeDiff(alices, bobs)));
        QCOMPARE(alices.value(kTwoAgentsBig), e2eMd5(m_Big));
        QVERIFY(!alices.contains(kTwoAgentsReport));

        for (CAgentApiClient *client : {&road().alice(), &road().bob()}) {
            const CAgentApiReply out = client->call(QStringLiteral("logout"));
            QVERIFY2(out.ok(), qPrintable(out.describe()));
        }

        // Bob's database, read while his agent is stopped: one file row and
        // one version per file, but the edited report (two versions), and
        // the same current versions as Alice's.
        for (const QString &name : {QStringLiteral("bob"), QStringLiteral("alice")}) {
            // A sanitizer report makes the agent's exit code non-zero; its
            // log (with stderr) ends with the report.
            QString code;
            const bool stopped = road().run().stopAgent(name, 120000, &code);
            if (!stopped) {
                // The sanitizer reports of the whole log (a report is written
                // when found, the exit code only at the end), line by line: a
                // failure message is cut short.
                QFile log(road().run().agentFolder(name) + QStringLiteral("/agent.log"));
                bool report = false;
                if (log.open(QIODevice::ReadOnly)) {
                    while (!log.atEnd()) {
                        const QByteArray line = log.readLine().trimmed();
                        report = report || line.contains("WARNING: ThreadSanitizer")
                            || line.contains("ERROR: AddressSanitizer") || line.contains("ERROR: LeakSanitizer")
                            || line.contains("runtime error");
                        if (report)
                            qWarning().noquote() << name << QString::fromUtf8(line);
                        if (line.startsWith("SUMMARY:"))
                            report = false;
                    }
                }
            }
            QVERIFY2(stopped, qPrintable(QStringLiteral("%1 exited with %2").arg(name, code)));
        }
        const QMap<QString, E2eFileRows> rows = e2eFileRows(road().databasePath(QStringLiteral("bob")));
        for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
            const int versions = it.key().endsWith(kTwoAgentsReport) ? 2 : 1;
            QVERIFY2(it.value().files == 1 && it.value().versions == versions,
                qPrintable(QStringLiteral("%1: %2 file row(s), %3 version(s)").arg(it.key()).arg(it.value().files).arg(it.value().versions)));
        }
        QVERIFY(rows.contains(QLatin1Char('/') + kTwoAgentsBig));
        QVERIFY(!rows.contains(QLatin1Char('/') + kTwoAgentsRefused));
        QCOMPARE(e2eCurrentVersions(road().databasePath(QStringLiteral("bob"))),
            e2eCurrentVersions(road().databasePath(QStringLiteral("alice"))));
    }
};

KM_TEST_MAIN(TestTwoAgents)
#include "tst_twoagents.moc"
