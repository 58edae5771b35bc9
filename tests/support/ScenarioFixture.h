#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include "misc/Path.h"
#include "support/HostServerDouble.h"
#include "support/RegServerDouble.h"

class CEvent;
class CKeyAES;

class CLocalRoadRun;
class CRawHttpClient;
class CRegRepoFixture;
class CScopedTaskManager;
class CSpace;
class CSpaceFixture;
class CSpaceManager;

// One agent in the test process against the loopback doubles, for the
// end-to-end tests of the JSON API: the registration-server double and the
// Host Server double run as child processes (their C++ wrappers), the
// agent's services run here on a temporary home (settings, DISTRIBUTOR file
// that names and pins the registration double, real database and Spaces
// folder through CSpaceFixture), the test user is logged in against the
// registration double (CRegRepoFixture: its device and key known there, the
// double's key in the key store), and the Host Server double has a server
// record (a KMPS server with the double's password) with its host entry.
// The Host Server double makes KMPv3 Spaces on plain HTTP. The engine's
// task threads, transfers and log polls run only between startEngine() and
// stopEngine(). The HTTP API itself listens once the test calls
// CApiTestClient::startApi() (this library does not link the API).
//
//     CScenarioFixture f;
//     QVERIFY2(f.setUp(), qPrintable(f.lastError()));
//     QVERIFY(CApiTestClient::startApi());
//     CApiTestClient client;
//     client.postJson("createSpace", {{"spaceName", "Team"}, {"serverId", f.serverID()}});
//     QVERIFY(f.hostSpaceIDs().size() == 1);
//     QVERIFY(f.startEngine());
//     QVERIFY(f.writeAndUpload(spaceID, "a.txt", "content"));
//     QVERIFY(f.pollAndSync(spaceID));
//
// Waits take deadlines and spin the event loop; nothing sleeps. One per
// process at a time, main thread.
class CScenarioFixture
{
public:
    explicit CScenarioFixture(const QString &userName = QStringLiteral("scenario"));
    ~CScenarioFixture();
    CScenarioFixture(const CScenarioFixture &) = delete;
    CScenarioFixture &operator=(const CScenarioFixture &) = delete;

    // Everything above; false with the reason in lastError().
    bool setUp();
    // setUp() then leaves the settings' run flags as the test set them;
    // otherwise it marks the process as the daemon the agent always is.
    void keepRunFlags() { m_MarkDaemon = false; }
    QString lastError() const { return m_LastError; }

    CRegServerDouble &registration() { return m_Registration; }
    CHostServerDouble &host() { return m_Host; }
    CSpaceFixture &spaces();
    CSpaceManager *manager();
    QString userName() const { return m_UserName; }
    // The server record of the Host Server double.
    quint32 serverID() const { return m_ServerID; }
    CPath spacesPath();

    // Creates a Space on the Host Server double through the space manager
    // (the engine's road, without the API); its ID, 0 on failure (the
    // creation's text in lastError()).
    quint32 createSpace(const QString &name);
    // A Space that speaks the version 3 protocol with the Host Server double
    // (a km2 URL of a KMPv3 Space there, host version 3.7.5), as a Space
    // joined on such a host is recorded; soft locks and publication options
    // act only on such Spaces. Its ID, 0 on failure. Call before
    // startEngine().
    quint32 addKmpv3Space(const QString &name);

    // The Host Server double's state through its control route: the KM2
    // Spaces by their ID on the server, with their files and blobs.
    QVariantMap hostSpaces();
    QStringList hostSpaceIDs();
    // Every event of a Space's log on the double (the numbered pages, then
    // "last.log"), decrypted with the Space's key, in log order; records
    // that do not decrypt are left out.
    QList<CEvent> hostLogEvents(const QString &hostSpaceID, const CKeyAES &spaceKey);

    // Starts the agent's engine as a login does, on real time: the task
    // threads, the network state and the transfer manager, then the watcher
    // and every Space's tasks (CLocalRoadRun), with the Spaces' log poll
    // shortened to seconds. False when a Space's folder is not watched by
    // the deadline. stopEngine() and the destructor stop it again.
    bool startEngine(int timeoutMs = 60000);
    void stopEngine();
    // Writes a file whole into the Space's folder (made beside it and moved
    // in) and waits until it is archived and uploaded: a visible file row
    // with an archived version, nothing left on the Space's roads, and the
    // double holding a blob more and a longer log than before. False at the
    // deadline, with what was missing in lastError().
    bool writeAndUpload(quint32 spaceID, const QString &relative, const QByteArray &content,
        int timeoutMs = 180000);
    // Writes new content into a file that may exist already and waits until
    // the file has one archived version more, nothing is left on the
    // Space's roads and the double's log grew. Small versions share package
    // blobs, so the number of blobs on the double is no sign here.
    bool writeVersion(quint32 spaceID, const QString &relative, const QByteArray &content,
        int timeoutMs = 180000);
    // Asks for one poll of the Space's server log now and waits until the
    // double answered a log request and the poll task ended, and what it
    // brought is applied (nothing left on the Space's roads).
    bool pollAndSync(quint32 spaceID, int timeoutMs = 120000);

    // Spins the event loop until `done` holds; false at the deadline.
    static bool waitUntil(const std::function<bool()> &done, int timeoutMs = 60000);
    // Waits for the next emission of a signal (SIGNAL() form) of `sender`
    // after `trigger` ran; false at the deadline.
    static bool waitForSignal(QObject *sender, const char *signal, const std::function<void()> &trigger,
        int timeoutMs = 60000);
    // Opens "/sse" of the API on `port` with the session cookie (with
    // `events`, the stream "/sse?events=<events>") and waits for its first
    // bytes (not at all with `timeoutMs` 0: a stream may stay silent until
    // its first event); waitForEvent then waits until a record holding
    // `fragment` arrived.
    static bool openEvents(CRawHttpClient *client, quint16 port, const QByteArray &cookie,
        const QByteArray &events = QByteArray(), int timeoutMs = 60000);
    static bool waitForEvent(CRawHttpClient *client, const QByteArray &fragment, int timeoutMs = 60000);

private:
    bool fail(const QString &reason);
    // Writes the file beside the Space's folder and moves it in whole.
    bool placeFile(CSpace &space, const QString &relative, const QByteArray &content);
    bool addHostServerRecord();
    // The double's hosting key in the key store, trusted as a pinned one.
    bool installHostKey();
    // Blobs, and log bytes, of all the double's Spaces.
    void hostFootprint(int *blobs, qint64 *logBytes);
    int hostLogRequests();
    // The rows left on the roads and the double's last requests, for a
    // failure's text.
    QString describeRoads(CSpace &space);

    QString m_UserName;
    QTemporaryDir m_Folder;
    CRegServerDouble m_Registration;
    CHostServerDouble m_Host;
    std::unique_ptr<CRegRepoFixture> m_Login;
    QString m_KmpsPassword;
    quint32 m_ServerID = 0;
    // The spid of the next KMPv3 Space on the double.
    qint64 m_NextSpid = 7101;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CLocalRoadRun> m_Road;
    QString m_LastError;
    bool m_MarkDaemon = true;
};
