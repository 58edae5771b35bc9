#pragma once

// The request side of the HTTP server kit without sockets: http-parser fed
// with the bytes of one connection, one request at a time, with the kit's size
// limits applied. The connection (QHttpConnection) feeds it what it reads; the
// fuzz target feeds it random splits of random input.
//
//     feed(bytes) --> HeadersComplete   request line and headers are in head()
//                 --> body pieces       appended to the caller's list
//                 --> MessageComplete   the body is complete; nothing more is
//                                       parsed until nextRequest()
//                 --> Error             errorStatus(): 400, 431 or 413
//
// feed() stops after each event and returns how many bytes it took; the
// caller keeps the rest and feeds it again. So a pipelined request is never
// parsed before the previous one was answered, and the handlers of a request
// see its head before any of its body. Whether the input comes whole or in
// pieces, the events, the heads and the concatenated body are the same.
//
// Not thread-safe; owned by one connection.

#include <memory>

#include <QByteArray>
#include <QByteArrayList>

#include "platform/qhttp/QHttpTypes.h"

struct http_parser;
struct http_parser_settings;

namespace qhttp {
namespace server {

class QHttpParser
{
public:
    enum class Event { NeedMore, HeadersComplete, MessageComplete, Error };

    // What the request line and headers said.
    struct Head
    {
        THttpMethod method = THttpMethod::Unknown;
        QByteArray methodName;
        QByteArray target;
        // Lower-case names; a repeated header keeps its last value.
        THeaderHash headers;
        int httpMajor = 0;
        int httpMinor = 0;
        bool keepAlive = false;
        bool hasContentLength = false;
        quint64 contentLength = 0;
        bool chunked = false;
        bool expectContinue = false;
        // An upgrade or CONNECT request: the bytes after it are not HTTP.
        bool upgrade = false;
    };

    // A request line and headers of more than `maxHeaderBytes` bytes give
    // the error status 431.
    explicit QHttpParser(int maxHeaderBytes = kDefaultMaxHeaderBytes);
    ~QHttpParser();
    Q_DISABLE_COPY(QHttpParser)

    // Parses from `data` up to the next event. Body bytes beyond `bodyLimit`
    // (-1: none) are not handed out and give the error status 413. Returns
    // the number of bytes taken; 0 once an error or the end of a message
    // holds the parser (until nextRequest()).
    int feed(const char *data, int length, qint64 bodyLimit, QByteArrayList *bodyPieces,
             Event *event);

    // After MessageComplete: starts on the next request of the connection.
    // False after an upgrade request or an error: the connection must close.
    bool nextRequest();

    const Head &head() const { return m_Head; }
    // True from the first byte of a request until its headers are complete.
    bool inHeaderBlock() const { return m_State == State::Headers; }
    bool headersComplete() const { return m_State == State::Body || m_State == State::Done; }
    bool messageComplete() const { return m_State == State::Done; }
    bool failed() const { return m_State == State::Failed; }
    int errorStatus() const { return m_ErrorStatus; }
    // Body bytes handed out for the current request.
    qint64 bodyReceived() const { return m_BodyReceived; }
    int headerBytes() const { return m_HeaderBytes; }

    static constexpr int kDefaultMaxHeaderBytes = 64 * 1024;

private:
    enum class State { Idle, Headers, Body, Done, Failed };

    static const http_parser_settings &settings();
    static int onMessageBegin(http_parser *parser);
    static int onUrl(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);
    void commitHeader();
    void fail(int status);
    void reset();

    const int m_MaxHeaderBytes;
    std::unique_ptr<http_parser> m_Parser;
    State m_State = State::Idle;
    Head m_Head;
    int m_HeaderBytes = 0;
    qint64 m_BodyReceived = 0;
    int m_ErrorStatus = 0;
    // Header name and value being assembled (http-parser may hand either
    // over in several pieces).
    QByteArray m_Field;
    QByteArray m_Value;
    bool m_LastWasValue = false;
    // Set by the callbacks during one feed().
    QByteArrayList *m_Pieces = nullptr;
    bool m_HeadersDone = false;
    bool m_MessageDone = false;
};

} // namespace server
} // namespace qhttp
