#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

class QIODevice;
class QSslSocket;
struct http_parser;
struct http_parser_settings;

// One HTTP/1.1 PUT of a large body over a connection of its own, written
// from the thread that owns the object.
//
// Why: Qt 5.15's network access manager hands a request body to its HTTP
// thread 16 KiB at a time, with a wake-up of the user thread and one of the
// HTTP thread for every piece. For a blob of hundreds of MiB the upload then
// runs at the pace of thread wake-ups, not of the network. Here the socket
// lives on the caller's thread, and the body goes into it in pieces of
// kPieceSize whenever what the socket still holds drops below kLowMark: the
// file is read once, and no thread hand-over happens per piece.
//
//   start --connect (TLS: handshake, sslErrors)--> head + body pieces
//       --bytesWritten--> uploadProgress, next pieces
//       --readyRead--> http-parser (status line, headers, body by length,
//       chunked or to the close) --> finished()
//
// The caller (CHTTPImpl) builds the request head: the writer adds nothing but
// what it is given. The response is read whole; an answer that arrives
// before the body is sent ends the request there. The connection is closed
// after every request. The outcome reads like a QNetworkReply's: error()
// maps the HTTP status and socket errors as Qt's HTTP client does, so the
// layers above see the same results on either path. Proxies are not
// supported: the caller keeps such uploads on Qt's path.
//
// finished() comes exactly once per start(), also from abort(), which
// reports it at once. Used only on the thread that created it.
class CHttpBlobPut : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpBlobPut)

public:
    using THeaders = QList<QPair<QByteArray, QByteArray>>;

    // Bodies from this size on take this path (CHTTPImpl::put): below it a
    // body costs Qt's client only a few round trips, and small requests
    // keep its kept-alive connections.
    static constexpr qint64 kMinimumBodySize = 8 * 1024 * 1024;
    // Body bytes read from the device at once.
    static constexpr qint64 kPieceSize = 1024 * 1024;
    // More of the body goes in while the socket holds less than this.
    static constexpr qint64 kLowMark = 2 * kPieceSize;
    // The most of the reason phrase, header names and values (trailers
    // included) accepted: a server's malformed answer must not grow without
    // end.
    static constexpr int kMaximumHeadSize = 64 * 1024;
    // The most of a response body kept (the rest is read and dropped).
    static constexpr int kMaximumKeptBodySize = 1024 * 1024;

    explicit CHttpBlobPut(QObject *parent = nullptr);
    ~CHttpBlobPut() override;

    // Sends "PUT" to `url` (http or https, no user information) with
    // `target` as the request target and `headers` in their order, then
    // `length` bytes of `body` from its current position. `body` must stay
    // open until finished(). `tls` is used for https.
    void start(const QUrl &url, const QByteArray &target, const THeaders &headers, QIODevice *body,
        qint64 length, const QSslConfiguration &tls);
    // Ends a running request at once as cancelled (finished() before it
    // returns); nothing when none runs.
    void abort();
    // Drops a running request without any signal.
    void reset();

    // Only from a slot of sslErrors(): these errors do not fail the handshake.
    void ignoreSslErrors(const QList<QSslError> &errors);
    void ignoreAllSslErrors();

    bool isRunning() const { return m_Running; }
    QUrl url() const { return m_Url; }
    QNetworkReply::NetworkError error() const { return m_Error; }
    QString errorString() const { return m_ErrorString; }
    // 0 until a whole status line was read.
    int statusCode() const { return m_Status; }
    QByteArray reasonPhrase() const { return m_Reason; }
    bool hasRawHeader(const QByteArray &name) const;
    // The first header of the name (case-insensitive); empty when absent.
    QByteArray rawHeader(const QByteArray &name) const;
    // Every value of the headers of the name, in order.
    QList<QByteArray> rawHeaders(const QByteArray &name) const;
    QByteArray body() const { return m_Body; }
    // The server's certificate (https), also while sslErrors() is handled.
    QSslCertificate peerCertificate() const;
    qint64 bodyBytesSent() const { return m_BodySent; }

signals:
    void uploadProgress(qint64 sent, qint64 total);
    // Bytes of the response arrived (keeps a caller's time-out from firing).
    void responseProgress();
    // TLS errors of the handshake; a directly connected slot may ignore them.
    void sslErrors(const QList<QSslError> &errors);
    void finished();

private slots:
    void onConnected();
    void onBytesWritten();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void onSslErrors(const QList<QSslError> &errors);

private:
    void feed();
    // Parses what arrived (nothing: the connection ended); true once the
    // final answer is complete. Sets a protocol failure (and returns false)
    // on a malformed answer.
    bool parse(const QByteArray &data);
    bool parseEnd();
    bool afterParse();
    void keepBody(const char *data, qint64 size);
    bool countHead(size_t length);
    void commitHeader();

    static const http_parser_settings &parserSettings();
    static int onMessageBegin(http_parser *parser);
    static int onStatus(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);
    void fail(QNetworkReply::NetworkError error, const QString &text);
    void complete();
    void finish();
    void dropSocket();

    QSslSocket *m_Socket = nullptr;
    QUrl m_Url;
    QByteArray m_Head;
    QIODevice *m_Device = nullptr;
    qint64 m_Length = 0;
    qint64 m_BodyRead = 0;
    qint64 m_BodySent = 0;
    qint64 m_HeadLeft = 0;
    bool m_Tls = false;
    bool m_Running = false;
    bool m_Failed = false;
    // Set once the connection is up (TLS: encrypted) and the head went in.
    bool m_HeadWritten = false;

    std::unique_ptr<http_parser> m_Parser;
    // Of the answer being parsed (an interim 1xx one is dropped at its end).
    int m_HeadBytes = 0;
    bool m_HeadTooLarge = false;
    bool m_BadHead = false;
    bool m_HeadersDone = false;
    bool m_LastWasValue = false;
    QByteArray m_Field;
    QByteArray m_Value;
    // The final answer is complete; the parser is paused after it.
    bool m_AnswerDone = false;
    int m_Status = 0;
    QByteArray m_Reason;
    THeaders m_Headers;
    QByteArray m_Body;
    QNetworkReply::NetworkError m_Error = QNetworkReply::NoError;
    QString m_ErrorString;
};
