#pragma once

#include <memory>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include "support/AgentApiClient.h"
#include "support/SandboxRun.h"

// The road two users take through their own agents' HTTP API, shared by the
// two-agent end-to-end programs: the multi-agent sandbox (the registration
// and Host Server doubles, the agents "alice" and "bob"), one API client per
// agent, and the steps and waits of the road (log in, create a Space,
// invite and join, wait for a file in a listing or on disk, wait until an
// agent is idle). Every wait has a deadline and asks the API, the event
// stream or the files again; nothing sleeps a fixed time.
//
//     CTwoAgentRoad road(m_Root.path());
//     QVERIFY2(road.start({"--poll-interval", "20"}), qPrintable(road.lastError()));
//     QVERIFY2(road.createSpace(road.cloudServerId()), qPrintable(road.lastError()));
//     QVERIFY2(road.inviteAndJoin(), qPrintable(road.lastError()));
//
// A failed step leaves its reason in lastError() together with the end of
// both agents' logs. One thread.
class CTwoAgentRoad
{
    Q_DISABLE_COPY(CTwoAgentRoad)

public:
    // A file crossing from one agent to the other waits for a poll of the
    // server log (a minute for KMPv3 unless shortened), a download and an
    // import on a loaded machine: minutes are a safety net, not an
    // expectation.
    static constexpr int kStepMs = 300000;
    // The polls the tests give both agents: an agent polls the Host
    // Server's KMPv3 log once a minute (the launcher's "--kmpv3-poll-ms"
    // shortens it), and the registration server and a Space's own log (a
    // WebDAV Space's) at "poll-interval", never below 20 s (the launcher's
    // "--poll-floor" lowers that floor). A road of several crossings would
    // spend most of its time waiting for them.
    static constexpr int kKMPv3PollMs = 5000;
    static constexpr int kPollS = 5;
    // The launcher options of a road with those polls.
    static QStringList testLauncherOptions();

    explicit CTwoAgentRoad(const QString &root);
    ~CTwoAgentRoad();

    QString lastError() const { return m_LastError; }
    // The agents' reports of a nested event loop or of a file's content
    // moved in bulk on their main thread ("alice: <line>") that this call
    // has not returned before: a test fails the step that caused them.
    QStringList newMainThreadReports();
    // Keeps `what` with the end of both agents' logs as lastError();
    // fail() returns false, failure() the text.
    bool fail(const QString &what);
    QString failure(const QString &what);

    // Starts the sandbox with both agents and logs both users in; opens
    // both event streams.
    bool start(const QStringList &launcherOptions, const QStringList &agentOptions = QStringList());
    CSandboxRun &run() { return *m_Run; }
    quint16 regServerPort() const { return m_RegPort; }
    quint16 hostServerPort() const { return m_HostPort; }
    CAgentApiClient &alice() { return *m_Alice; }
    CAgentApiClient &bob() { return *m_Bob; }
    static QString password(const QString &user);
    bool login(CAgentApiClient &client, const QString &user);

    // The "id" of Alice's server whose entry meets the test ("getServers");
    // 0 when none does.
    quint32 aliceServerId(const std::function<bool(const QJsonObject &)> &test);
    // "addServer" on Alice's agent: the WebDAV server on this loopback
    // port; its "id", 0 on failure (lastError()).
    quint32 addDavServer(quint16 port, const QString &user, const QString &password,
        const QString &name = QStringLiteral("Team DAV"));
    // "createSpace" on Alice's agent with this server; waits until
    // "getSpaces" lists it as "active".
    bool createSpace(quint32 serverId, const QString &name = QStringLiteral("Team"));
    // "inviteMember" with write rights; Bob waits for the invitation in
    // his "getSpaces", accepts it with "joinSpace" and waits until the
    // Space is active with its folder created.
    bool inviteAndJoin();

    quint32 aliceSpace() const { return m_AliceSpace; }
    quint32 bobSpace() const { return m_BobSpace; }
    QString aliceRoot() const { return m_AliceRoot; }
    QString bobRoot() const { return m_BobRoot; }

    // The Space's entry in the agent's "getSpaces"; empty when none.
    QJsonObject spaceEntry(CAgentApiClient &client, quint32 spaceId);
    // "getFullFolderContent" of the Space's root (or its trash view).
    QJsonArray rootContent(CAgentApiClient &client, quint32 spaceId, bool trashed = false);
    // The listed entry of that name; empty when none.
    static QJsonObject entryNamed(const QJsonArray &content, const QString &name);
    // Waits until the listing holds (or no longer holds) the name.
    bool waitForListing(CAgentApiClient &client, quint32 spaceId, const QString &name, bool present = true,
        bool trashed = false, int timeoutMs = kStepMs);
    // Waits until GET "/files" answers the bytes with this MD5.
    bool waitForDownload(CAgentApiClient &client, quint32 spaceId, const QString &name, const QByteArray &md5,
        int timeoutMs = kStepMs);
    // Waits until "getFilesWithUnconfirmedVersionsOrDelayedUploads" of the
    // Space's root is empty and the Space is "active".
    bool waitUntilIdle(CAgentApiClient &client, quint32 spaceId, int timeoutMs = kStepMs);

    // Files of the Space root that Alice uploads through "/files", one
    // after another: the caller fills names and contents, crossFiles() the
    // times.
    struct SCrossing
    {
        QStringList names;
        QVector<QByteArray> contents;
        // Per file, from the start of the uploads: Alice's reply, and the
        // first listing of Bob's root that named it (-1 until then).
        QVector<qint64> replied;
        QVector<qint64> seen;
        // Per file, seen - replied, sorted; with the median of them.
        QVector<qint64> sortedLatencies() const;
        qint64 medianLatency() const;
    };
    // Uploads the files and waits until Bob's listing names each; his
    // listing is read between the uploads as well. False (lastError()) on a
    // refused upload or at the deadline.
    bool crossFiles(SCrossing &crossing, int timeoutMs = kStepMs);
    // Waits until Bob's folder holds each file with Alice's bytes.
    bool waitForBobsBytes(const SCrossing &crossing, int timeoutMs = kStepMs);

    // Space-relative path -> MD5 of every file below the folder, hidden ones
    // too, but the agent's file cache (".tmp$").
    static QMap<QString, QByteArray> folderTree(const QString &folder);
    // The paths in which two trees differ, one line each, for a failure.
    static QString treeDiff(const QMap<QString, QByteArray> &alice, const QMap<QString, QByteArray> &bob);
    // Reads both Space folders until they agree or the deadline passes:
    // idle speaks of uploads, and a file Bob already lists may still be on
    // its way into his folder. The last readings stay in `alices`/`bobs`.
    bool waitForEqualFolders(QMap<QString, QByteArray> &alices, QMap<QString, QByteArray> &bobs,
        int timeoutMs = kStepMs);
    // A file written whole into a Space folder: made beside it and moved
    // in, so that the agent never sees half of it.
    static bool writeInto(const QString &spaceRoot, const QString &relative, const QByteArray &content);
    // The agent's database (read it only while the agent is stopped).
    QString databasePath(const QString &agent) const;

private:
    std::unique_ptr<CSandboxRun> m_Run;
    std::unique_ptr<CAgentApiClient> m_Alice;
    std::unique_ptr<CAgentApiClient> m_Bob;
    QString m_Root;
    QString m_LastError;
    quint16 m_RegPort = 0;
    quint16 m_HostPort = 0;
    quint32 m_AliceSpace = 0;
    quint32 m_BobSpace = 0;
    QMap<QString, int> m_MainThreadReportsSeen;
    QString m_AliceRoot;
    QString m_BobRoot;
};

// One route of a double's control ("/_control/<route>"): GET without
// arguments, else a POST of them as JSON. Empty on failure.
QJsonObject e2eDoubleControl(quint16 port, const QString &route, const QJsonObject &post = QJsonObject(),
    bool isPost = false);
