#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "support/DoubleProcess.h"

// The Host Server double (tests/doubles/hostserver, Python) as a child process
// serving HTTP on a loopback port, plus the calls of its control route.
//
// The double keeps Spaces with their log pages and blobs, KM2 sessions, the
// KMPS password and server version, a fault table and a journal of the
// requests it received. Its Space paths lie below a base path ("/srv"), so a
// Space URL is km2://<id>:<key>@127.0.0.1:<port>/srv.
//
// The double ends when its standard input closes: stop() and the destructor
// close it (and kill the process if it does not end), and when the test
// program dies the system closes the pipe, so no server outlives its test.
//
// One thread uses an object. Control calls are blocking HTTP requests on a
// socket of their own; they run no event loop.
class CHostServerDouble
{
public:
    CHostServerDouble();
    ~CHostServerDouble();
    CHostServerDouble(const CHostServerDouble &) = delete;
    CHostServerDouble &operator=(const CHostServerDouble &) = delete;

    // Starts the double and reads the port it bound; false (see lastError())
    // when it did not come up within the deadline. `options`: its command
    // line ("--kmpv3-spaces": "newspace" makes KMPv3 Spaces on plain HTTP).
    bool start(int timeoutMs = 60000, const QStringList &options = QStringList());
    void stop();
    bool isRunning() const;
    qint64 processId() const;
    quint16 port() const { return m_Port; }
    QString lastError() const { return m_LastError; }

    // "km2://127.0.0.1:<port>/srv" (the server URL of the base path).
    QString serverUrl(const QString &scheme = QStringLiteral("km2")) const;
    // "km2://<id>:<key>@127.0.0.1:<port>/srv"; empty for an unknown Space.
    QString spaceUrl(const QString &id, const QString &scheme = QStringLiteral("km2"));
    // "http://127.0.0.1:<port><path>" for requests built by a test.
    QString httpUrl(const QString &path) const;

    // State. Every call returns false (or an empty value) when the double
    // refused it; lastError() says why.
    bool reset();
    bool setBasePath(const QString &path);
    bool setKmpsPassword(const QString &password);
    bool setServerVersion(const QString &version);
    // The next codes the following logins and writes hand out (hex), before
    // random ones again.
    bool setNextCodes(const QStringList &hexCodes);
    // The seed of the random faults; printed, so that a failing run can be
    // repeated.
    bool setRandomSeed(quint32 seed);
    bool createSpace(const QString &id, const QString &hexKey);
    QString spaceKey(const QString &id);
    bool setSpaceFlags(const QString &id, quint32 flags);
    // Ends every KM2 session the double holds: the next write gets a 403.
    bool dropSessions();
    // Files of a Space by their path below its folder: "protolog/3.log",
    // "snapshot/last.log", "data/<name>", "public/<folder>/<name>". Raw bytes,
    // so a test can write junk or damaged records.
    bool writeFile(const QString &id, const QString &path, const QByteArray &data);
    bool appendFile(const QString &id, const QString &path, const QByteArray &data);
    QByteArray readFile(const QString &id, const QString &path, bool *exists = nullptr);
    bool removeFile(const QString &id, const QString &path);
    // The pieces of a log page as the double reads them: maps with "kind"
    // ("record", "damaged", "junk") and "offset"; records also "length",
    // "id", "idHex", "data" (Base64) and "checksum"; damaged ones "reason".
    QVariantList records(const QString &id, const QString &path);
    // A blob "data/<name>" held in the store is redirected to /plain/<id>/<name>.
    bool setHeldInStore(const QString &id, const QString &name, bool held = true);

    // Faults; each returns the fault's number, or -1. Kinds: "login",
    // "putlog", "putblob", "getlog", "getblob", "store", "remove", "delete",
    // "rename", "post", "ping", "kmps", or the groups "put", "get", "write",
    // "any". addFault takes the whole entry (see tests/doubles/hostserver/store.py:
    // "path" glob, "space", "skip", "when": "after", "probability" with "max").
    int addFault(const QVariantMap &fault);
    // The next `count` requests of the kind get this HTTP status, unapplied.
    int failNext(const QString &kind, int httpStatus, int count = 1);
    // ... or a status reply with this error code.
    int failNextWithCode(const QString &kind, int errorCode, int httpStatus = 200, int count = 1);
    // ... lose their connection before they are applied; reads after
    // `afterBytes` body bytes when that is 0 or more. Qt sends a request once
    // more when its connection closes before any reply byte: a client sees a
    // drop only when the resent request is dropped too (count 2 or more).
    int dropNext(const QString &kind, qint64 afterBytes = -1, int count = 1);
    // ... wait until the client closes the connection and are never applied.
    int stall(const QString &kind, int count = 1);
    // ... wait, unapplied, until release() (then they are answered as
    // without the fault) or until the client closes the connection.
    int hold(const QString &kind, int count = 1);
    // Lets every held request go on; how many there were, or -1.
    int release();
    // The requests held now, or -1.
    int heldCount();
    bool clearFaults();

    // KMPv3 (the same process and Space store). A KMPv3 Space has a numeric
    // spid and a key of any text; its URL is kmp://<spid>:<key>@127.0.0.1:<port>/srv.
    // The host version of setServerVersion() holds for both protocols.
    bool createSpace(qint64 spid, const QString &key, qint64 rid = 0);
    QString spaceUrl(qint64 spid);
    // "clockOffset", "skew", "pageSize", "getlogLimit", "host" (the host
    // values of the statistics reply).
    bool setKmpv3Settings(const QVariantMap &settings);
    // Faults by KMPv3 command ("*" for all): "action" one of "status",
    // "redirect", "delay", "wait" (unapplied until release(), counted by
    // heldCount()), "stall", "drop", "pib", "putverify", "wrongauth",
    // "trailer", "exception", "flags", "restore", "loc", with its
    // parameters (tests/doubles/hostserver/hostserver.py); the fault's
    // number, or -1.
    int addKmpv3Fault(const QVariantMap &fault);
    // Removes the KMPv3 faults (clearFaults() removes the others).
    bool clearKmpv3Faults();
    // The next `count` requests of the command get an unsigned exception.
    int failNextKmpv3(const QString &command, int errorCode, int count = 1);
    // ... wait until the client closes the connection.
    int stallKmpv3(const QString &command, int count = 1);
    // The KMPv3 requests of the journal: "method", "command", "spids",
    // "args", "auth", "ts", "pv", "bodySize", "bodyMd5", "status", "err",
    // "fault".
    QVariantList kmpv3Requests();
    // ... of one command only, in the order received.
    QList<QVariantMap> kmpv3Requests(const QString &command);
    // The value of a request's argument ("boff"), or a null string when the
    // request has none.
    static QString kmpv3Arg(const QVariantMap &request, const QString &name);
    // The argument names of a request, in order.
    static QStringList kmpv3ArgNames(const QVariantMap &request);
    // The number the next meta record written to the Space gets ("mid").
    bool setKmpv3NextMetaId(qint64 spid, qint64 mid);
    // The KMPv3 Spaces ("spaces": logs, blobs, public files, meta records,
    // snapshots) and the double's "now" and "cpuSeconds".
    QVariantMap kmpv3State();
    // The port of the listener on 127.0.0.2 (started on first use).
    quint16 secondListenerPort();

    // The journal: maps with "method", "path", "query", "headers", "bodySize",
    // "kind", "space", "status", "fault", "applied" and "closed".
    QVariantList requests();
    bool clearRequests();
    QVariantMap state();

    // One control call: POST (GET for "state" and "journal") of `args` as
    // JSON to /_control/<route>; the JSON reply.
    QVariantMap control(const QString &route, const QVariantMap &args = QVariantMap(), bool *ok = nullptr);

private:
    CDoubleProcess m_Process;
    quint16 m_Port = 0;
    QString m_BasePath = QStringLiteral("/srv");
    QString m_LastError;
};
