#include "transfer/HttpBlobPut.h"

#include <sys/socket.h>

#include <QCoreApplication>
#include <QIODevice>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTimer>

#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Longest chunk-size or trailer line of a chunked answer.
constexpr int kBlobPutMaximumLineSize = 4096;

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

bool blobPutIsToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c <= ' ' || c >= 127 || c == ':')
            return false;
    }
    return true;
}

} // namespace

CHttpBlobPut::CHttpBlobPut(QObject *parent)
    : QObject(parent)
{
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
    m_In.clear();
    m_ReadState = EReadState::eHead;
    m_BodyLeft = 0;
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
    m_In += m_Socket->readAll();
    emit responseProgress();
    if (!m_Running)
        return;
    if (parse())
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
    // An answer may have come just before the server closed.
    m_In += m_Socket->readAll();
    if (parse()) {
        complete();
        return;
    }
    if (!m_Running)
        return;
    if (m_ReadState == EReadState::eBodyToClose) {
        complete();
        return;
    }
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

bool CHttpBlobPut::parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    QByteArray statusLine = lines.first();
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    // "HTTP/1.1 201 Created"
    const int firstSpace = statusLine.indexOf(' ');
    const int secondSpace = statusLine.indexOf(' ', firstSpace + 1);
    const QByteArray version = statusLine.left(firstSpace);
    const QByteArray code = statusLine.mid(firstSpace + 1, secondSpace < 0 ? -1 : secondSpace - firstSpace - 1);
    bool ok = false;
    const int status = code.toInt(&ok);
    if (firstSpace < 0 || !version.startsWith("HTTP/1.") || code.size() != 3 || !ok || status < 100 || status > 599) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed status line"));
        return false;
    }
    m_Status = status;
    m_Reason = secondSpace < 0 ? QByteArray() : statusLine.mid(secondSpace + 1);
    m_Headers.clear();
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const int colon = line.indexOf(':');
        const QByteArray name = colon < 0 ? QByteArray() : line.left(colon);
        if (!blobPutIsToken(name)) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed header line"));
            return false;
        }
        m_Headers.append(qMakePair(name, line.mid(colon + 1).trimmed()));
    }
    return true;
}

void CHttpBlobPut::keepBody(const char *data, qint64 size)
{
    const qint64 room = qMax<qint64>(0, kMaximumKeptBodySize - m_Body.size());
    m_Body.append(data, int(qMin(room, size)));
}

bool CHttpBlobPut::parse()
{
    for (;;) {
        if (!m_Running)
            return false;
        switch (m_ReadState) {
        case EReadState::eHead: {
            const int end = m_In.indexOf("\r\n\r\n");
            if (end < 0 || end > kMaximumHeadSize) {
                if (end > kMaximumHeadSize || m_In.size() > kMaximumHeadSize + 4)
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Response head too large"));
                return false;
            }
            const QByteArray head = m_In.left(end);
            m_In.remove(0, end + 4);
            if (!parseHead(head))
                return false;
            // An interim answer (100 Continue) is followed by the real one.
            if (m_Status < 200) {
                m_Status = 0;
                m_Headers.clear();
                continue;
            }
            const QByteArray encoding = rawHeader("Transfer-Encoding").toLower();
            const QList<QByteArray> lengths = rawHeaders("Content-Length");
            if (m_Status == 204 || m_Status == 304) {
                m_ReadState = EReadState::eDone;
            } else if (!encoding.isEmpty()) {
                if (!encoding.trimmed().endsWith("chunked")) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Unsupported transfer encoding"));
                    return false;
                }
                m_ReadState = EReadState::eChunkSize;
            } else if (!lengths.isEmpty()) {
                bool ok = false;
                const qint64 length = lengths.first().toLongLong(&ok, 10);
                bool agree = true;
                for (const QByteArray &other : lengths)
                    agree = agree && other == lengths.first();
                if (!ok || length < 0 || !agree) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed Content-Length"));
                    return false;
                }
                m_BodyLeft = length;
                m_ReadState = length == 0 ? EReadState::eDone : EReadState::eFixedBody;
            } else {
                m_ReadState = EReadState::eBodyToClose;
            }
            continue;
        }
        case EReadState::eFixedBody:
        case EReadState::eChunkData: {
            const qint64 take = qMin<qint64>(m_BodyLeft, m_In.size());
            keepBody(m_In.constData(), take);
            m_In.remove(0, int(take));
            m_BodyLeft -= take;
            if (m_BodyLeft > 0)
                return false;
            m_ReadState = m_ReadState == EReadState::eFixedBody ? EReadState::eDone : EReadState::eChunkDataEnd;
            continue;
        }
        case EReadState::eChunkSize: {
            const int end = m_In.indexOf("\r\n");
            if (end < 0 || end > kBlobPutMaximumLineSize) {
                if (end > kBlobPutMaximumLineSize || m_In.size() > kBlobPutMaximumLineSize)
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed chunk size"));
                return false;
            }
            QByteArray line = m_In.left(end);
            m_In.remove(0, end + 2);
            const int extension = line.indexOf(';');
            if (extension >= 0)
                line.truncate(extension);
            line = line.trimmed();
            bool ok = false;
            const qint64 size = line.toLongLong(&ok, 16);
            if (!ok || size < 0 || line.size() > 15) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed chunk size"));
                return false;
            }
            m_BodyLeft = size;
            m_ReadState = size == 0 ? EReadState::eTrailer : EReadState::eChunkData;
            continue;
        }
        case EReadState::eChunkDataEnd:
            if (m_In.size() < 2)
                return false;
            if (!m_In.startsWith("\r\n")) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed chunk end"));
                return false;
            }
            m_In.remove(0, 2);
            m_ReadState = EReadState::eChunkSize;
            continue;
        case EReadState::eTrailer: {
            const int end = m_In.indexOf("\r\n");
            if (end < 0 || end > kBlobPutMaximumLineSize) {
                if (end > kBlobPutMaximumLineSize || m_In.size() > kBlobPutMaximumLineSize)
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed trailer"));
                return false;
            }
            m_In.remove(0, end + 2);
            if (end == 0)
                m_ReadState = EReadState::eDone;
            continue;
        }
        case EReadState::eBodyToClose:
            keepBody(m_In.constData(), m_In.size());
            m_In.clear();
            return false;
        case EReadState::eDone:
            return true;
        }
    }
}

// --- The end -------------------------------------------------------------------------

void CHttpBlobPut::complete()
{
    if (!m_Running)
        return;
    m_ReadState = EReadState::eDone;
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
