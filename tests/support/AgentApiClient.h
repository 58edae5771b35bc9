#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QNetworkRequest;

struct CAgentApiReply
{
    // False when no complete reply arrived in time.
    bool received = false;
    int status = 0;
    QByteArray body;
    // The body parsed as JSON; null when it is none.
    QJsonValue json;

    QJsonObject object() const { return json.toObject(); }
    QJsonArray array() const { return json.toArray(); }
    // The API's error reply: its "error" code, 0 for none.
    int error() const { return object().value(QStringLiteral("error")).toInt(); }
    bool ok() const { return received && status == 200 && error() == 0; }
    // For a failure message: status and the start of the body.
    QString describe() const;
};

// A client of one running agent's HTTP API, as the web GUI uses it: one
// QNetworkAccessManager with a cookie jar of its own (the agent's session
// cookie from "login" goes with every later request), JSON POST to
// "/api/<function>", GET and PUT on "/files/<spaceId>/<path>", and a reader
// of the "/sse" stream that keeps every event it received.
//
//     CAgentApiClient alice(run.agentUrl("alice"));
//     QVERIFY(alice.call("login", {{"username", "alice"}, {"password", pw}}).ok());
//     QVERIFY(alice.openEvents());
//     const CAgentApiReply spaces = alice.call("getSpaces");
//
// Every request spins a local event loop until its reply is complete or its
// deadline passed; the SSE stream is read during those loops and in
// waitForEvent(). Main thread only.
class CAgentApiClient
{
    Q_DISABLE_COPY(CAgentApiClient)

public:
    explicit CAgentApiClient(const QUrl &base);
    ~CAgentApiClient();

    // The API base ("http://127.0.0.1:P/"); an agent started again keeps
    // its port, so the session cookie is the only thing it forgets.
    QUrl base() const { return m_Base; }
    void setBase(const QUrl &base) { m_Base = base; }

    CAgentApiReply call(const QString &function, const QJsonObject &parameters = QJsonObject(),
        int timeoutMs = 120000);
    // The same request left running: for a call the test keeps waiting
    // at a server while it does something else. The caller deletes the
    // reply (before the client goes).
    QNetworkReply *startCall(const QString &function, const QJsonObject &parameters = QJsonObject());
    // GET "/files/<spaceId>/<path>" (`path` Space-relative, without a
    // leading "/").
    CAgentApiReply getFile(qint64 spaceId, const QString &path, int timeoutMs = 120000);
    // PUT "/files/<spaceId>/<path>" with `content` as the body.
    CAgentApiReply putFile(qint64 spaceId, const QString &path, const QByteArray &content, int timeoutMs = 120000);

    // Opens the "/sse" stream with the session's cookie.
    bool openEvents(int timeoutMs = 60000);
    void closeEvents();
    // The events received so far (each record's JSON object).
    QList<QJsonObject> events() const { return m_Events; }
    // Waits until an event received from `from` on (an index into events())
    // meets the test; its index, or -1 when the deadline passed.
    int waitForEvent(const std::function<bool(const QJsonObject &)> &test, int from = 0, int timeoutMs = 120000);

    // Runs the event loop for up to `ms` or until `condition` holds
    // (checked every 100 ms); whether it held.
    static bool spinUntil(const std::function<bool()> &condition, int timeoutMs);

private:
    CAgentApiReply finish(QNetworkReply *reply, int timeoutMs);
    QNetworkRequest request(const QString &path) const;
    void readEvents();

    QUrl m_Base;
    QNetworkAccessManager m_Network;
    QPointer<QNetworkReply> m_EventStream;
    QByteArray m_EventBuffer;
    QList<QJsonObject> m_Events;
};
