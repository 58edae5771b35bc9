#pragma once

// A loopback HTTP client that runs as another user of this machine: a child
// `/usr/bin/python3` under `setpriv --reuid=nobody`, for the tests that ask
// what the local API grants a local user who is not the agent's. The test
// process keeps running its event loop while the child works (the server
// under test is in the test's thread), so every wait spins it.
//
// The child opens `connections` connections to the port, sends `request`
// on each, and after a short settling time prints one line per connection:
// "closed" when the server had closed it (having answered or not), else
// "open"; then the first reply's status line. It holds the open connections
// until release() (or its standard input closes).

#include <QByteArray>
#include <QProcess>
#include <QString>

class COtherUidClient
{
public:
    COtherUidClient() = default;
    ~COtherUidClient();
    Q_DISABLE_COPY(COtherUidClient)

    // Empty when a child can run as another uid; else why not (QSKIP text).
    static QString unavailableReason();
    // The uid the child runs as.
    static qint64 otherUid();

    bool start(quint16 port, const QByteArray &request, int connections = 1);
    // Waits until the child reported; false on a deadline or a failure.
    bool waitForReport();
    int openCount() const { return m_Open; }
    int closedCount() const { return m_Closed; }
    QByteArray firstStatusLine() const { return m_StatusLine; }
    QByteArray errorOutput() const { return m_Error; }
    // Lets the child close its connections and end.
    void release();

private:
    QProcess m_Process;
    int m_Open = 0;
    int m_Closed = 0;
    QByteArray m_StatusLine;
    QByteArray m_Error;
};
