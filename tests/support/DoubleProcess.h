#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A loopback double of an outside server (tests/doubles, Python) as a child
// process: started with Debian's interpreter, it prints the port(s) it bound
// on its first line and ends when its standard input closes. stop() and the
// destructor close it (and kill the process if it does not end); when the
// test program dies the system closes the pipe, so no double outlives its
// test. The wrappers of the single doubles (CHostServerDouble,
// CRegServerDouble) hold one.
//
// One thread uses an object. Control calls are blocking HTTP requests on a
// socket of their own; they run no event loop.
class CDoubleProcess
{
public:
    CDoubleProcess() = default;
    ~CDoubleProcess();
    CDoubleProcess(const CDoubleProcess &) = delete;
    CDoubleProcess &operator=(const CDoubleProcess &) = delete;

    // Starts `/usr/bin/python3 -B <script> <arguments>` and reads the ports
    // of its first line; false (see lastError()) when it did not come up
    // within the deadline.
    bool start(const QString &script, const QStringList &arguments, int timeoutMs);
    void stop();
    bool isRunning() const;
    qint64 processId() const;
    // The ports the double printed, in its order; empty when not running.
    QList<quint16> ports() const { return m_Ports; }
    QString lastError() const { return m_LastError; }

    // One control call on `host:port` (the first port by default): GET for
    // "state" and "journal" (and routes the caller names so), else POST of
    // `args` as JSON to /_control/<route>; the JSON reply. ok is false and
    // lastError() says why when the double refused it.
    QVariantMap control(const QString &route, const QVariantMap &args, bool *ok,
        const QString &host = QStringLiteral("127.0.0.1"), quint16 port = 0);

private:
    QProcess m_Process;
    QList<quint16> m_Ports;
    QString m_LastError;
};
