#pragma once

// QtSingleCoreApplication: a QCoreApplication that knows whether another
// process of the same user already runs with the same id, and can hand that
// process a text message.
//
// Per user: a QLockFile and a QLocalServer socket in the user's runtime
// folder (QStandardPaths::RuntimeLocation), the socket reachable by this
// user only. The first process takes the lock and listens; a later one finds
// the lock held and counts as a second instance. The lock of a process that
// died is taken over (the lock file names its process). Nothing is printed.
//
// Message channel: the sender writes the UTF-8 text with a 32-bit length in
// front and waits for one acknowledgement byte, which the running instance
// writes after it emitted messageReceived(). Main thread.

#include <QCoreApplication>
#include <QScopedPointer>
#include <QString>

class QLocalServer;
class QLockFile;

class QtSingleCoreApplication : public QCoreApplication
{
    Q_OBJECT

public:
    QtSingleCoreApplication(const QString &id, int &argc, char **argv);
    ~QtSingleCoreApplication() override;

    QString id() const { return m_Id; }
    // Another instance with this id ran when this object was made.
    bool isRunning() const { return m_Running; }
    // That instance's process id as its lock file names it; 0 when unknown
    // (or no other instance runs).
    qint64 runningPid() const { return m_RunningPid; }
    // True only when the running instance acknowledged the message within
    // `timeout` ms; false in the first instance.
    bool sendMessage(const QString &message, int timeout = 5000);

    // Every event is one event of the file-content watch
    // (kernel/FileContentWatch.h): what its handler reads of a file on the
    // main thread is counted apart from the events before and after it.
    bool notify(QObject *receiver, QEvent *event) override;

signals:
    void messageReceived(const QString &message);

private slots:
    void acceptConnection();

private:
    const QString m_Id;
    QString m_SocketPath;
    QScopedPointer<QLockFile> m_Lock;
    QLocalServer *m_Server = nullptr;
    bool m_Running = false;
    qint64 m_RunningPid = 0;
};
