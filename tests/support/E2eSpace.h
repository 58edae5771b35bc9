#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "support/HostServerDouble.h"

class CPeerProcess;

// The ground the two-agent programs share: the Host Server double speaking
// KMPv3, with one Space that both peers (CPeerProcess) join, the pin of its
// hosting key for the peers' DISTRIBUTOR file, and the checks the programs
// make on the peers and the double. start() resets the double, makes the
// Space and names the double's hosting service after the loopback host, so
// that the peers' statistics requests verify.
//
//     CE2eSpace space(31, QStringLiteral("K31-shared"));
//     QVERIFY2(space.start(), qPrintable(space.lastError()));
//     QVERIFY(space.startPeer(a, b));
//     QVERIFY(space.reported(space.waitForFile(b, "report.bin", md5), {&a, &b}));
//
// One thread; the peers belong to the caller.
class CE2eSpace
{
public:
    CE2eSpace(qint64 spid, const QString &key);
    CE2eSpace(const CE2eSpace &) = delete;
    CE2eSpace &operator=(const CE2eSpace &) = delete;

    // Crossing a file means a scan, an upload, a log poll and a download on a
    // loaded machine: minutes are a safety net, not an expectation.
    static constexpr int kFileMs = 120000;

    bool start();
    void stop() { m_Double.stop(); }
    QString lastError() const { return m_LastError; }
    CHostServerDouble &server() { return m_Double; }
    qint64 spid() const { return m_Spid; }
    // km2://<spid>:<key>@127.0.0.1:<port>/srv: a host version of 3.5.4 or
    // later, so the peers speak KMPv3 to it.
    QString url() const { return m_Url; }

    // Starts the peer (or starts it again on its own folder) in the Space;
    // on failure its error output goes to the test's output.
    bool startPeer(CPeerProcess &peer, const CPeerProcess &other, int timeoutMs = 180000);
    // Starts both peers (again) with this "block-size-v3" (empty for the
    // default), then empties the journal.
    bool startPair(CPeerProcess &a, CPeerProcess &b, const QString &blockSize = QString());

    // One line per request the double received: method, path or KMPv3
    // command, status and fault.
    QStringList journal();
    QSet<QString> commands();
    int count(const QString &command) { return m_Double.kmpv3Requests(command).size(); }
    // The commands of KMPv3 requests naming a Space whose signature failed.
    QStringList unsignedRequests();
    // The record IDs of the Space's message log on the double, in order.
    QStringList logIds();
    // The blobs the double holds whole.
    QSet<QString> completeBlobs();

    // Passes `ok` on; when false, the peers' error output and the double's
    // journal go to the test's output first.
    bool reported(bool ok, const QList<const CPeerProcess *> &peers);

    // Waits until the peer's Space holds the file with this MD5.
    static bool waitForFile(const CPeerProcess &peer, const QString &relative, const QByteArray &md5,
        int timeoutMs = kFileMs);
    // ... every file of the map (Space-relative path -> MD5).
    static bool waitForFiles(const CPeerProcess &peer, const QMap<QString, QByteArray> &md5s, int timeoutMs);

    // The end of every two-agent case: both peers idle, their Space
    // folders equal (paths and contents), both stopped in order, and their
    // databases holding the same current version of each file, one per file
    // on disk. Empty when all of that holds, else what failed; the peers'
    // error output and the journal then go to the test's output.
    QString compareAndStop(CPeerProcess &a, CPeerProcess &b);

private:
    CHostServerDouble m_Double;
    qint64 m_Spid;
    QString m_Key;
    QString m_Url;
    QString m_KeyPin;
    QString m_LastError;
};

// Incompressible bytes from a seed.
QByteArray e2eContent(int size, quint32 seed);
// Checks the condition every 50 ms until it holds or the deadline passes:
// hashing files and reading the double's journal cost too much to repeat
// without a pause on a machine the peers share.
bool e2eWaitFor(const std::function<bool()> &condition, int timeoutMs);
QByteArray e2eMd5(const QByteArray &bytes);
// The MD5 of a file, or an empty value when it cannot be read.
QByteArray e2eFileMd5(const QString &path);
// Writes a file whole into a peer's Space: made beside the Space folder and
// moved in, so that the peer never sees half of it; an existing file is
// replaced in one step (an edit, not a delete). With a valid `modified` the
// file carries that modification time from the start.
bool e2eWriteInto(const CPeerProcess &peer, const QString &relative, const QByteArray &content,
    const QDateTime &modified = QDateTime());

// What a peer's database holds of one Space-relative path that is not a
// folder: its file rows (trashed or not) and their version rows.
struct E2eFileRows
{
    int files = 0;
    int versions = 0;
};
// Read through a connection of its own; read it only while the peer is
// stopped.
// Space-relative path -> global ID of the current version, of every visible
// file.
QMap<QString, QString> e2eCurrentVersions(const QString &databaseFile);
// Space-relative path -> its rows.
QMap<QString, E2eFileRows> e2eFileRows(const QString &databaseFile);
// The rows of any query (values bound in order), one list of column values
// per row.
QList<QVariantList> e2eRows(const QString &databaseFile, const QString &sql, const QVariantList &values = {});
