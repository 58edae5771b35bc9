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

class CRawHttpClient;
class CRegRepoFixture;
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
// The HTTP API itself listens once the test calls CApiTestClient::startApi()
// (this library does not link the API).
//
//     CScenarioFixture f;
//     QVERIFY2(f.setUp(), qPrintable(f.lastError()));
//     QVERIFY(CApiTestClient::startApi());
//     CApiTestClient client;
//     client.postJson("createSpace", {{"spaceName", "Team"}, {"serverId", f.serverID()}});
//     QVERIFY(f.hostSpaceIDs().size() == 1);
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

    // The Host Server double's state through its control route: the KM2
    // Spaces by their ID on the server, with their files and blobs.
    QVariantMap hostSpaces();
    QStringList hostSpaceIDs();

    // Spins the event loop until `done` holds; false at the deadline.
    static bool waitUntil(const std::function<bool()> &done, int timeoutMs = 60000);
    // Waits for the next emission of a signal (SIGNAL() form) of `sender`
    // after `trigger` ran; false at the deadline.
    static bool waitForSignal(QObject *sender, const char *signal, const std::function<void()> &trigger,
        int timeoutMs = 60000);
    // Opens "/sse" of the API on `port` with the session cookie; then waits
    // until a record holding `fragment` arrived.
    static bool openEvents(CRawHttpClient *client, quint16 port, const QByteArray &cookie);
    static bool waitForEvent(CRawHttpClient *client, const QByteArray &fragment, int timeoutMs = 60000);

private:
    bool fail(const QString &reason);
    bool addHostServerRecord();

    QString m_UserName;
    QTemporaryDir m_Folder;
    CRegServerDouble m_Registration;
    CHostServerDouble m_Host;
    std::unique_ptr<CRegRepoFixture> m_Login;
    QString m_KmpsPassword;
    quint32 m_ServerID = 0;
    QString m_LastError;
};
