#pragma once

// CApiTestClient: a client of the agent's own JSON API over loopback, for
// the table tests of src/api. It holds a real "api" web session made by
// CWebSessions (the cookie the real store validates on every request),
// sends GET and POST requests to functions under "/api/" or "/web/" with
// JSON, form or query parameters, and hands back status, headers and the
// parsed body. Header-only, like ApiProbeServer.h: the support library does
// not link the API library.
//
//   QVERIFY(CApiTestClient::startAgent(home.path()));  // initTestCase
//   CApiLoginFixture login;                            // init: DB, logged in
//   QVERIFY(login.isValid());
//   CApiTestClient client;
//   const CApiTestReply reply = client.postJson("getSpace", {{"id", 3}});
//   QCOMPARE(reply.status, 200);
//
// Main thread; the server runs in the same thread, so every request spins
// the event loop until its reply is complete.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/WebSessions.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DBFixture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"

struct CApiTestReply
{
    // False when no complete reply arrived.
    bool received = false;
    int status = 0;
    // Lower-case names.
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
    // The body parsed as JSON; invalid when it is none.
    QVariant json;

    QVariantMap map() const { return json.toMap(); }
    int error() const { return map().value(QStringLiteral("error")).toInt(); }
    QString errorMessage() const { return map().value(QStringLiteral("error_message")).toString(); }
};

class CApiTestClient
{
public:
    enum Root {
        ApiRoot, // "/api/": the local API
        WebRoot, // "/web/": the web API
    };

    // Makes the process's HTTP API listen on 127.0.0.1, port 0, unless it
    // already listens. Call after ApiHttpTestUtil::prepareAgent().
    static bool startApi()
    {
        CHttpApi *api = CHttpApi::instance();
        if (api->serverPort() != 0)
            return true;
        CHttpApi::setAllowPortZeroForTesting(true);
        if (!CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")))
            return false;
        return api->listen(false) && api->serverPort() != 0;
    }

    // The process as the agent runs its API (ApiHttpTestUtil::prepareAgent
    // with its settings in `home`), listening.
    static bool startAgent(const QString &home)
    {
        ApiHttpTestUtil::prepareAgent(home);
        return startApi();
    }

    // A current registration of `userName`, logged in, so that functions
    // that need a session pass the login check. Needs the database of a
    // fixture (CDBFixture, CSpaceFixture) on this thread; undo with logOut().
    static bool logIn(const QString &userName)
    {
        const unsigned int regId = LoginTestUtil::storeCurrentRegistration(userName);
        if (regId == 0)
            return false;
        CRegServer::instance()->setCurrentLoginID(regId);
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        return !CRegServer::instance()->isLoginRequired(false);
    }
    static void logOut()
    {
        LoginTestUtil::dropRegistration();
        CRegServer::instance()->setCurrentLoginID(0);
    }

    // Opens the session; it lives while the client does.
    CApiTestClient()
    {
        const QString setCookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
            QStringLiteral("CApiTestClient"), CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID");
        m_Cookie = setCookie.section(QLatin1Char(';'), 0, 0).toUtf8();
    }
    ~CApiTestClient()
    {
        if (!m_Cookie.isEmpty() && CWebSessions::exists())
            CWebSessions::instance()->invalidateCurrentSession(QString::fromUtf8(m_Cookie));
    }
    Q_DISABLE_COPY(CApiTestClient)

    // "SessionID=<value>"; empty when no session could be made.
    QByteArray cookie() const { return m_Cookie; }
    bool hasSession() const { return m_Cookie.startsWith("SessionID="); }
    // While false, requests go without the session cookie.
    void setSendSession(bool send) { m_SendSession = send; }

    static quint16 port() { return CHttpApi::instance()->serverPort(); }

    // GET <root><function>?<query>; `query` is sent as it is (encode it).
    CApiTestReply get(const QString &function, const QByteArray &query = QByteArray(), Root root = ApiRoot) const
    {
        QByteArray target = path(function, root);
        if (!query.isEmpty())
            target += '?' + query;
        return request("GET", target, QByteArray(), QByteArray());
    }

    // POST with a JSON body: the text as it is, or an object serialised.
    CApiTestReply postJson(const QString &function, const QByteArray &json, const QByteArray &urlQuery = QByteArray(),
                           Root root = ApiRoot) const
    {
        return request("POST", withQuery(path(function, root), urlQuery), "Content-Type: application/json\r\n", json);
    }
    CApiTestReply postJson(const QString &function, const QVariantMap &object, Root root = ApiRoot) const
    {
        return postJson(function, QtJson::serialize(object), QByteArray(), root);
    }

    // POST with a form body ("a=1&b=x").
    CApiTestReply postForm(const QString &function, const QByteArray &form, const QByteArray &urlQuery = QByteArray(),
                           Root root = ApiRoot) const
    {
        return request("POST", withQuery(path(function, root), urlQuery),
                       "Content-Type: application/x-www-form-urlencoded\r\n", form);
    }

    // Any request; `headers` are whole lines ended by "\r\n". The session
    // cookie is added unless switched off.
    CApiTestReply request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                          const QByteArray &body) const
    {
        QByteArray all = headers;
        if (m_SendSession && hasSession())
            all += "Cookie: " + m_Cookie + "\r\n";
        CRawHttpReply raw;
        const bool received = ApiHttpTestUtil::request(port(), method, target, all, &raw, body);
        return fromRaw(raw, received);
    }

    // A GET with the session over a connection the test keeps, to watch it
    // after the reply; read the reply with readReply().
    bool sendGet(CRawHttpClient *connection, const QString &function, Root root = ApiRoot) const
    {
        if (!connection->connectTcp(port()))
            return false;
        connection->send("GET " + path(function, root) + " HTTP/1.1\r\nHost: 127.0.0.1:"
                         + QByteArray::number(port()) + "\r\nCookie: " + m_Cookie + "\r\n\r\n");
        return true;
    }
    // The same for a POST of a JSON object.
    bool sendPostJson(CRawHttpClient *connection, const QString &function, const QVariantMap &object) const
    {
        if (!connection->connectTcp(port()))
            return false;
        const QByteArray body = QtJson::serialize(object);
        connection->send("POST " + path(function, ApiRoot) + " HTTP/1.1\r\nHost: 127.0.0.1:"
                         + QByteArray::number(port()) + "\r\nCookie: " + m_Cookie
                         + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                         + "\r\n\r\n" + body);
        return true;
    }
    static CApiTestReply readReply(CRawHttpClient *connection)
    {
        CRawHttpReply raw;
        const bool received = connection->readReply(&raw);
        return fromRaw(raw, received);
    }

private:
    static CApiTestReply fromRaw(const CRawHttpReply &raw, bool received)
    {
        CApiTestReply reply;
        reply.received = received;
        reply.status = raw.status;
        reply.headers = raw.headers;
        reply.body = raw.body;
        bool ok = false;
        const QVariant parsed = QtJson::parse(raw.body, ok);
        if (ok)
            reply.json = parsed;
        return reply;
    }
    static QByteArray path(const QString &function, Root root)
    {
        return (root == WebRoot ? QByteArray("/web/") : QByteArray("/api/")) + function.toUtf8();
    }
    static QByteArray withQuery(const QByteArray &target, const QByteArray &query)
    {
        return query.isEmpty() ? target : target + '?' + query;
    }

    QByteArray m_Cookie;
    bool m_SendSession = true;
};

// The set-up of one test function that calls functions behind the session
// check: a database of its own and a logged-in registration; logged out and
// gone with the fixture.
class CApiLoginFixture
{
public:
    explicit CApiLoginFixture(const QString &userName = QStringLiteral("alice"))
        : m_Valid(m_Db.isValid() && CApiTestClient::logIn(userName))
    {
    }
    ~CApiLoginFixture() { CApiTestClient::logOut(); }
    Q_DISABLE_COPY(CApiLoginFixture)

    bool isValid() const { return m_Valid; }
    CDBFixture &db() { return m_Db; }

private:
    CDBFixture m_Db;
    const bool m_Valid;
};
