#include "transfer/HttpBlobPut.h"

#include <sys/socket.h>

#include <http_parser.h>

#include <QCoreApplication>
#include <QIODevice>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTimer>

#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// The network error Qt's HTTP client gives a reply of this status, so that
// both paths report a refused request alike.
QNetworkReply::NetworkError blobPutErrorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        break;
    }
    if (status > 500)
        return QNetworkReply::UnknownServerError;
    if (status >= 400)
        return QNetworkReply::UnknownContentError;
    return QNetworkReply::NoError;
}

} // namespace

CHttpBlobPut::CHttpBlobPut(QObject *parent)
    : QObject(parent)
    , m_Parser(new http_parser)
{
    reset();
}

CHttpBlobPut::~CHttpBlobPut()
{
    dropSocket();
}

void CHttpBlobPut::reset()
{
    dropSocket();
    m_Running = false;
    m_Failed = false;
    m_HeadWritten = false;
    m_Device = nullptr;
    http_parser_init(m_Parser.get(), HTTP_RESPONSE);
    m_Parser->data = this;
    // A response may name a length beside the chunked coding; the coding
    // decides, as HTTP/1.1 says.
    m_Parser->allow_chunked_length = 1;
    m_HeadBytes = 0;
    m_HeadTooLarge = false;
    m_BadHead = false;
    m_HeadersDone = false;
    m_LastWasValue = false;
    m_Field.clear();
    m_Value.clear();
    m_AnswerDone = false;
    m_Status = 0;
    m_Reason.clear();
    m_Headers.clear();
    m_Body.clear();
    m_Error = QNetworkReply::NoError;
    m_ErrorString.clear();
    m_BodyRead = 0;
    m_BodySent = 0;
}

void CHttpBlobPut::start(const QUrl &url, const QByteArray &target, const THeaders &headers, QIODevice *body,
    qint64 length, const QSslConfiguration &tls)
{
    reset();
    KM_ASSERT(body && body->isOpen() && length >= 0);
    m_Url = url;
    m_Device = body;
    m_Length = length;
    m_Head = QByteArrayLiteral("PUT ") + target + QByteArrayLiteral(" HTTP/1.1\r\n");
    for (const QPair<QByteArray, QByteArray> &header : headers)
        m_Head += header.first + QByteArrayLiteral(": ") + header.second + QByteArrayLiteral("\r\n");
    m_Head += QByteArrayLiteral("\r\n");
    m_HeadLeft = m_Head.size();
    m_Tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    m_Running = true;

    m_Socket = new QSslSocket(this);
    // The caller sends only uploads no proxy applies to.
    m_Socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    bool ok = true;
    ok &= bool(connect(m_Socket, &QAbstractSocket::bytesWritten, this, &CHttpBlobPut::onBytesWritten));
    ok &= bool(connect(m_Socket, &QSslSocket::encryptedBytesWritten, this, &CHttpBlobPut::onBytesWritten));
    ok &= bool(connect(m_Socket, &QIODevice::readyRead, this, &CHttpBlobPut::onReadyRead));
    ok &= bool(connect(m_Socket, &QAbstractSocket::disconnected, this, &CHttpBlobPut::onDisconnected));
    ok &= bool(connect(m_Socket, &QAbstractSocket::errorOccurred, this, &CHttpBlobPut::onSocketError));
    if (m_Tls) {
        ok &= bool(connect(m_Socket, &QSslSocket::encrypted, this, &CHttpBlobPut::onConnected));
        ok &= bool(connect(m_Socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &CHttpBlobPut::onSslErrors));
    } else {
        ok &= bool(connect(m_Socket, &QAbstractSocket::connected, this, &CHttpBlobPut::onConnected));
    }
    KM_ASSERT(ok);
    const quint16 port = quint16(url.port(m_Tls ? 443 : 80));
    if (m_Tls)
        m_Socket->setSslConfiguration(tls);
    // Connected from the event loop: a socket may report an immediate
    // failure inside connectToHost, and the caller expects no end of the
    // request before start() returned (as with Qt's manager). With the socket
    // as context the call is dropped when the request ended first.
    QSslSocket *socket = m_Socket;
    const QString host = url.host();
    QTimer::singleShot(0, socket, [socket, host, port, this]() {
        if (m_Tls)
            socket->connectToHostEncrypted(host, port);
        else
            socket->connectToHost(host, port);
    });
}

void CHttpBlobPut::abort()
{
    if (!m_Running)
        return;
    fail(QNetworkReply::OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void CHttpBlobPut::ignoreSslErrors(const QList<QSslError> &errors)
{
    if (m_Socket)
        m_Socket->ignoreSslErrors(errors);
}

void CHttpBlobPut::ignoreAllSslErrors()
{
    if (m_Socket)
        m_Socket->ignoreSslErrors();
}

QSslCertificate CHttpBlobPut::peerCertificate() const
{
    return m_Socket ? m_Socket->peerCertificate() : QSslCertificate();
}

bool CHttpBlobPut::hasRawHeader(const QByteArray &name) const
{
    for (const QPair<QByteArray, QByteArray> &header : m_Headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray CHttpBlobPut::rawHeader(const QByteArray &name) const
{
    const QList<QByteArray> values = rawHeaders(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

QList<QByteArray> CHttpBlobPut::rawHeaders(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const QPair<QByteArray, QByteArray> &header : m_Headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

// --- Sending -------------------------------------------------------------------------

void CHttpBlobPut::onConnected()
{
    if (!m_Running || !m_Socket)
        return;
    m_Socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_HeadWritten = true;
    if (m_Socket->write(m_Head) != m_Head.size()) {
        fail(QNetworkReply::UnknownNetworkError, m_Socket->errorString());
        return;
    }
    feed();
}

void CHttpBlobPut::feed()
{
    // The TLS handshake writes too: no body byte may go before the head.
    if (!m_Running || !m_Socket || !m_HeadWritten)
        return;
    // One buffer for the pieces: the socket copies what it is given.
    static thread_local QByteArray piece;
    while (m_BodyRead < m_Length
        && m_Socket->bytesToWrite() + (m_Tls ? m_Socket->encryptedBytesToWrite() : 0) < kLowMark) {
        const qint64 want = qMin(kPieceSize, m_Length - m_BodyRead);
        if (piece.size() < want)
            piece.resize(int(want));
        const qint64 got = m_Device->read(piece.data(), want);
        if (got <= 0) {
            KM_WARNING << "Failed to read upload body." << "Offset:" << m_BodyRead
                       << "Reason:" << m_Device->errorString();
            fail(QNetworkReply::UnknownNetworkError, QStringLiteral("Failed to read the request body"));
            return;
        }
        m_BodyRead += got;
        if (m_Socket->write(piece.constData(), got) != got) {
            fail(QNetworkReply::UnknownNetworkError, m_Socket->errorString());
            return;
        }
    }
}

void CHttpBlobPut::onBytesWritten()
{
    if (!m_Running || !m_Socket || !m_HeadWritten)
        return;
    // What the socket has handed on: the head first, then the body.
    const qint64 handedOn
        = m_HeadLeft + m_BodyRead - m_Socket->bytesToWrite() - (m_Tls ? m_Socket->encryptedBytesToWrite() : 0);
    const qint64 body = qBound<qint64>(0, handedOn - m_HeadLeft, m_Length);
    if (body > m_BodySent) {
        m_BodySent = body;
        emit uploadProgress(m_BodySent, m_Length);
        // A slot of the signal may have aborted the request.
        if (!m_Running)
            return;
    }
    feed();
}

// --- The answer ----------------------------------------------------------------------

void CHttpBlobPut::onReadyRead()
{
    if (!m_Running || !m_Socket)
        return;
    const QByteArray data = m_Socket->readAll();
    emit responseProgress();
    if (!m_Running)
        return;
    if (parse(data))
        complete();
}

void CHttpBlobPut::onDisconnected()
{
    onSocketError();
}

void CHttpBlobPut::onSocketError()
{
    if (!m_Running || !m_Socket)
        return;
    // An answer may have come just before the server closed, and one
    // without a length ends with the connection.
    if (parse(m_Socket->readAll()) || (m_Running && parseEnd())) {
        complete();
        return;
    }
    if (!m_Running)
        return;
    const QAbstractSocket::SocketError socketError = m_Socket->error();
    switch (socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(QNetworkReply::ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        fail(QNetworkReply::HostNotFoundError,
            QCoreApplication::translate("QHttp", "Host %1 not found").arg(m_Url.host()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        fail(QNetworkReply::TimeoutError, m_Socket->errorString());
        return;
    case QAbstractSocket::SslHandshakeFailedError:
        fail(QNetworkReply::SslHandshakeFailedError, QCoreApplication::translate("QHttp", "SSL handshake failed"));
        return;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError:
        fail(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
        return;
    default:
        fail(QNetworkReply::UnknownNetworkError, m_Socket->errorString());
        return;
    }
}

void CHttpBlobPut::onSslErrors(const QList<QSslError> &errors)
{
    emit sslErrors(errors);
}

const http_parser_settings &CHttpBlobPut::parserSettings()
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = &CHttpBlobPut::onMessageBegin;
        s.on_status = &CHttpBlobPut::onStatus;
        s.on_header_field = &CHttpBlobPut::onHeaderField;
        s.on_header_value = &CHttpBlobPut::onHeaderValue;
        s.on_headers_complete = &CHttpBlobPut::onHeadersComplete;
        s.on_body = &CHttpBlobPut::onBody;
        s.on_message_complete = &CHttpBlobPut::onMessageComplete;
        return s;
    }();
    return settings;
}

bool CHttpBlobPut::parse(const QByteArray &data)
{
    if (!m_Running || data.isEmpty())
        return false;
    http_parser_execute(m_Parser.get(), &parserSettings(), data.constData(), size_t(data.size()));
    return afterParse();
}

bool CHttpBlobPut::parseEnd()
{
    if (!m_Running || m_AnswerDone)
        return m_AnswerDone;
    // The end of the input: completes an answer read to the close; any
    // other unfinished answer was cut off (an error the caller reports as
    // the closed connection).
    http_parser_execute(m_Parser.get(), &parserSettings(), nullptr, 0);
    if (m_AnswerDone)
        return true;
    if (HTTP_PARSER_ERRNO(m_Parser.get()) == HPE_INVALID_EOF_STATE)
        return false;
    return afterParse();
}

bool CHttpBlobPut::afterParse()
{
    if (m_AnswerDone)
        return true;
    const http_errno error = HTTP_PARSER_ERRNO(m_Parser.get());
    if (m_HeadTooLarge || error == HPE_HEADER_OVERFLOW) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("Response head too large"));
        return false;
    }
    if (error != HPE_OK) {
        fail(QNetworkReply::ProtocolFailure,
            QStringLiteral("Malformed answer: %1").arg(QString::fromLatin1(http_errno_description(error))));
        return false;
    }
    // An answer to a PUT cannot switch protocols.
    if (m_Parser->upgrade) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("Unexpected protocol switch"));
        return false;
    }
    return false;
}

bool CHttpBlobPut::countHead(size_t length)
{
    m_HeadBytes += int(qMin<size_t>(length, size_t(kMaximumHeadSize) + 1));
    if (m_HeadBytes <= kMaximumHeadSize)
        return true;
    m_HeadTooLarge = true;
    return false;
}

void CHttpBlobPut::keepBody(const char *data, qint64 size)
{
    const qint64 room = qMax<qint64>(0, kMaximumKeptBodySize - m_Body.size());
    m_Body.append(data, int(qMin(room, size)));
}

void CHttpBlobPut::commitHeader()
{
    if (!m_Field.isEmpty())
        m_Headers.append(qMakePair(m_Field, m_Value.trimmed()));
    m_Field.clear();
    m_Value.clear();
    m_LastWasValue = false;
}

int CHttpBlobPut::onMessageBegin(http_parser *parser)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    self->m_Status = 0;
    self->m_Reason.clear();
    self->m_Headers.clear();
    self->m_Field.clear();
    self->m_Value.clear();
    self->m_LastWasValue = false;
    self->m_HeadersDone = false;
    self->m_HeadBytes = 0;
    return 0;
}

int CHttpBlobPut::onStatus(http_parser *parser, const char *at, size_t length)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    if (!self->countHead(length))
        return -1;
    self->m_Reason.append(at, int(length));
    return 0;
}

int CHttpBlobPut::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    if (!self->countHead(length))
        return -1;
    // Trailers of a chunked answer are read past, not kept.
    if (self->m_HeadersDone)
        return 0;
    if (self->m_LastWasValue)
        self->commitHeader();
    self->m_Field.append(at, int(length));
    return 0;
}

int CHttpBlobPut::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    if (!self->countHead(length))
        return -1;
    if (self->m_HeadersDone)
        return 0;
    self->m_Value.append(at, int(length));
    self->m_LastWasValue = true;
    return 0;
}

int CHttpBlobPut::onHeadersComplete(http_parser *parser)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    self->commitHeader();
    self->m_HeadersDone = true;
    const int status = int(parser->status_code);
    // HTTP/1.x only, and a status Qt's client would take too.
    if (parser->http_major != 1 || status < 100 || status > 599)
        return -1;
    // Only chunked bodies are decoded: another transfer coding is refused
    // rather than read undecoded.
    const QByteArray encoding = self->rawHeader("Transfer-Encoding");
    if (!encoding.isEmpty() && !(parser->flags & F_CHUNKED))
        return -1;
    self->m_Status = status;
    return 0;
}

int CHttpBlobPut::onBody(http_parser *parser, const char *at, size_t length)
{
    static_cast<CHttpBlobPut *>(parser->data)->keepBody(at, qint64(length));
    return 0;
}

int CHttpBlobPut::onMessageComplete(http_parser *parser)
{
    CHttpBlobPut *self = static_cast<CHttpBlobPut *>(parser->data);
    // An interim answer (100 Continue) is followed by the real one.
    if (self->m_Status < 200) {
        self->m_Status = 0;
        self->m_Reason.clear();
        self->m_Headers.clear();
        return 0;
    }
    self->m_AnswerDone = true;
    // Nothing after the answer is parsed: the connection ends with it.
    http_parser_pause(parser, 1);
    return 0;
}

// --- The end -------------------------------------------------------------------------

void CHttpBlobPut::complete()
{
    if (!m_Running)
        return;
    m_Error = blobPutErrorOfStatus(m_Status);
    if (m_Error != QNetworkReply::NoError)
        m_ErrorString = QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                            .arg(m_Url.toString(), QString::fromLatin1(m_Reason));
    const qint64 unsent = m_Length - m_BodyRead
        + (m_Socket ? m_Socket->bytesToWrite() + (m_Tls ? m_Socket->encryptedBytesToWrite() : 0) : 0);
    if (unsent > 0 && m_Error == QNetworkReply::NoError) {
        // A server cannot have stored a body it did not get whole: such an
        // answer is no success.
        KM_WARNING << "Server answered before the whole upload body." << "Status:" << m_Status
                   << "Unsent:" << unsent << "Size:" << m_Length;
        m_Error = QNetworkReply::ProtocolFailure;
        m_ErrorString = QStringLiteral("Server answered before the whole request body was sent");
        m_Status = 0;
    }
    finish();
}

void CHttpBlobPut::fail(QNetworkReply::NetworkError error, const QString &text)
{
    if (!m_Running)
        return;
    m_Failed = true;
    m_Error = error;
    m_ErrorString = text;
    // A failed request never carries a success status a caller could take
    // for "stored" (a 2xx head whose body was cut off).
    if (m_Status >= 200 && m_Status <= 299)
        m_Status = 0;
    // Closed with a reset: body bytes still queued in the kernel would
    // otherwise go out after an abort, and could complete the upload.
    if (m_Socket && m_Socket->socketDescriptor() >= 0) {
        const linger reset {1, 0};
        setsockopt(int(m_Socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    finish();
}

void CHttpBlobPut::finish()
{
    m_Running = false;
    m_Device = nullptr;
    dropSocket();
    emit finished();
}

void CHttpBlobPut::dropSocket()
{
    if (!m_Socket)
        return;
    disconnect(m_Socket, nullptr, this, nullptr);
    // Closed at once: an answer that came early leaves body bytes unsent,
    // and a finished request leaves nothing to say.
    m_Socket->abort();
    m_Socket->deleteLater();
    m_Socket = nullptr;
}
