#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "support/TestCertificate.h"

// A scripted HTTP/1.1 server on 127.0.0.1 and a port the system picks, for
// tests of the HTTP engine and the protocols above it. It runs on a thread
// of its own, so a test may block or wait on its own event loop.
//
// Every request is recorded in the journal (method, path, query, headers and
// body) and answered by the next scripted reply, or by the default reply when
// the script is empty. A reply gives status, headers and a body sent in
// pieces (with a delay between them), or stalls (the request is read and
// never answered), or drops the connection after a number of bytes.
//
//     CHttpTestServer server;
//     server.enqueue(CHttpTestServer::Reply(200, "hello").header("P1Length", "5"));
//     engine.setRequestURL(server.url("/file"));  ...
//     QCOMPARE(server.requests().first().header("Range"), QByteArray("bytes=100-149"));
//
// With a certificate it serves TLS only; setCertificate() changes the
// certificate of later connections. A plain server with a certificate also
// acts as the end of a proxy tunnel: it answers CONNECT and serves TLS with
// that certificate inside, so a test sees the requests an engine sends
// through an HTTP proxy to any https host and port.
class CHttpTestServer
{
public:
    struct Reply
    {
        Reply(int status = 200, const QByteArray &body = QByteArray());

        Reply &header(const QByteArray &name, const QByteArray &value);
        // The body in these pieces, `delayMs` apart (replaces the body).
        Reply &inPieces(const QList<QByteArray> &pieces, int delayMs);

        // No "Content-Length": the body goes in chunked transfer encoding,
        // one chunk per piece, so no size reaches the client and the
        // connection stays open. (A body that ends where the connection does
        // is no use here: Qt's HTTP client at times sends the request once
        // more after such a reply ended, and the journal shows it twice.)
        Reply &chunked();

        int status;
        QList<QPair<QByteArray, QByteArray>> headers;
        QList<QByteArray> pieces;
        int pieceDelayMs = 0;
        // Read the request, answer nothing, keep the connection open.
        bool stall = false;
        // Close the connection once this many bytes of the answer (status
        // line and headers included) went out; -1 for never.
        qint64 dropAfter = -1;
        bool chunkedBody = false;

        static Reply stalled();
        static Reply droppedAfter(qint64 bytes, int status = 200, const QByteArray &body = QByteArray());
    };

    struct Request
    {
        QByteArray method;
        QByteArray path; // as sent, percent-encoded
        QByteArray query; // without "?"; empty when none
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // The first header of the name (case-insensitive); null when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
        // The decoded value of a query item; null when absent.
        QString queryItem(const QString &key) const;
        bool hasQueryItem(const QString &key) const;
    };

    // With a valid certificate: TLS from the first byte of every connection.
    explicit CHttpTestServer(const CTestCertificate &certificate = CTestCertificate());
    ~CHttpTestServer();
    CHttpTestServer(const CHttpTestServer &) = delete;
    CHttpTestServer &operator=(const CHttpTestServer &) = delete;

    bool isListening() const { return m_Port != 0; }
    quint16 port() const { return m_Port; }
    bool isTls() const { return m_Tls; }
    // "http[s]://127.0.0.1:<port>" followed by the path.
    QString url(const QString &path = QString()) const;

    void enqueue(const Reply &reply);
    void setDefaultReply(const Reply &reply);
    void setCertificate(const CTestCertificate &certificate);

    QList<Request> requests() const;
    int requestCount() const;
    void clearRequests();
    // Waits (without an event loop of the caller's) until `count` requests
    // were recorded; the deadline is a safety net only.
    bool waitForRequests(int count, int timeoutMs = 60000) const;

    struct State;

private:
    std::shared_ptr<State> m_State;
    class Thread;
    std::unique_ptr<Thread> m_Thread;
    quint16 m_Port = 0;
    bool m_Tls = false;
};
