/*
 * Taking the lock file in the constructor settles a process's role for the object's whole life.
 * The lock holder listens on a local socket; a process that finds the lock held keeps no server
 * and may only send. sendMessage() writes one framed text and blocks for the reply, while
 * acceptConnection() reassembles that frame from the event loop, so the first instance answers
 * only while its loop runs.
 */
#include "platform/singleapplication/QtSingleCoreApplication.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include "kernel/FileContentWatch.h"

namespace {

const char kSingleAppAck = 'A';
const quint32 kSingleAppMaxMessage = 65536;

// A file name for the id: its readable characters and a hash of the whole.
QString singleAppBaseName(const QString &id)
{
    QString readable;
    for (const QChar c : id) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            readable.append(c);
    }
    // Hashing the full id keeps apart ids whose readable parts agree: "my app" and "myapp" both
    // read "myapp".
    const QByteArray hash = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("qtsingleapp-%1-%2").arg(readable.left(40), QString::fromLatin1(hash.left(12)));
}

} // namespace

QtSingleCoreApplication::QtSingleCoreApplication(const QString &id, int &argc, char **argv)
    : QCoreApplication(argc, argv)
    , m_Id(id)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QDir().mkpath(folder);
    const QString base = QDir(folder).filePath(singleAppBaseName(id));
    m_SocketPath = base + QStringLiteral(".socket");
    m_Lock.reset(new QLockFile(base + QStringLiteral(".lock")));
    // Only a dead owner makes a lock stale, never its age.
    m_Lock->setStaleLockTime(0);
    if (!m_Lock->tryLock(0)) {
        m_Running = true;
        qint64 pid = 0;
        QString host;
        QString application;
        if (m_Lock->getLockInfo(&pid, &host, &application) && pid > 0)
            m_RunningPid = pid;
        return;
    }
    // Only the lock holder gets here, so the removal below cannot take the socket of a live
    // instance.
    m_Server = new QLocalServer(this);
    m_Server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by an instance that died.
    QLocalServer::removeServer(m_SocketPath);
    if (m_Server->listen(m_SocketPath))
        connect(m_Server, &QLocalServer::newConnection, this, &QtSingleCoreApplication::acceptConnection);
}

bool QtSingleCoreApplication::notify(QObject *receiver, QEvent *event)
{
    const CFileContentEvent counted;
    return QCoreApplication::notify(receiver, event);
}

QtSingleCoreApplication::~QtSingleCoreApplication()
{
    // Null in a second instance. Closing here comes before m_Lock is destroyed; left to the child
    // clean-up in QObject's destructor, it would come after the lock was free and could hit a
    // successor's socket.
    if (m_Server)
        m_Server->close();
}

bool QtSingleCoreApplication::sendMessage(const QString &message, int timeout)
{
    if (!m_Running)
        return false;
    // One deadline covers connecting, writing and the reply together. A negative timeout becomes
    // 0, since QDeadlineTimer would take -1 as for ever.
    QDeadlineTimer deadline(qMax(0, timeout));
    QLocalSocket socket;
    // The first instance may still be on its way to listening.
    forever {
        socket.connectToServer(m_SocketPath);
        if (socket.waitForConnected(int(qMax<qint64>(0, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    const QByteArray text = message.toUtf8();
    QByteArray frame;
    {
        QDataStream stream(&frame, QIODevice::WriteOnly);
        // The length counts UTF-8 bytes, big-endian by QDataStream's default: "é" gives 00 00 00
        // 02.
        stream << quint32(text.size());
    }
    frame += text;
    socket.write(frame);
    if (!socket.waitForBytesWritten(int(qMax<qint64>(0, deadline.remainingTime()))))
        return false;
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired()
            || !socket.waitForReadyRead(int(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kSingleAppAck;
}

void QtSingleCoreApplication::acceptConnection()
{
    while (QLocalSocket *socket = m_Server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A frame may arrive in pieces. Peeking leaves the length in place, so each readyRead
            // starts over until all is there: 9 bytes for a 5-byte text.
            if (socket->bytesAvailable() < 4)
                return;
            QDataStream stream(socket->peek(4));
            quint32 length = 0;
            stream >> length;
            // Messages are short words; anything huge is not ours.
            if (length > kSingleAppMaxMessage) {
                socket->abort();
                return;
            }
            // The limit check above must come first: it keeps the 32-bit sum 4 + length from
            // wrapping.
            if (socket->bytesAvailable() < qint64(4 + length))
                return;
            socket->read(4);
            const QString message = QString::fromUtf8(socket->read(length));
            // Directly connected slots finish before the acknowledgement is written, so a slow one
            // uses up the sender's timeout.
            emit messageReceived(message);
            socket->write(&kSingleAppAck, 1);
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}
