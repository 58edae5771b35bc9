/*
 * Runs a small Python script under another uid and turns its printed report into counts and a
 * status line. The calls go in order: unavailableReason(), start(), waitForReport(), then
 * release(), which the destructor repeats if needed. The script stays alive after reporting, so
 * its open connections remain open while the test examines the server.
 */
#include "support/OtherUidClient.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

namespace {

// argv: port, request (hex), connections.
const char kOtherUidClientScript[] = R"PY(
import select, socket, sys, time
port, request, count = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(request)
    except OSError:
        pass
    socks.append(s)
first = b""
closed = set()
deadline = time.time() + 3.0
while time.time() < deadline and len(closed) < len(socks):
    ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.2)
    for s in ready:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data and not first:
            first = data
        if not data:
            closed.add(s)
for s in socks:
    print("closed" if s in closed else "open")
print("STATUS " + first.split(b"\r\n", 1)[0].decode("latin-1"))
print("END", flush=True)
sys.stdin.readline()
)PY";

// Far above the three seconds the script spends watching its connections, so it only ends a wait
// that has gone wrong.
const int kOtherUidClientWaitMs = 120 * 1000;

} // namespace

COtherUidClient::~COtherUidClient()
{
    release();
}

// Returns the first need that is not met. start() does not check them again, so a test asks here
// first.
QString COtherUidClient::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is missing: no child can run as another uid");
    if (::geteuid() != 0)
        return QStringLiteral("not root: setpriv cannot switch to another uid");
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3 is missing");
    return QString();
}

qint64 COtherUidClient::otherUid()
{
    return 65534;
}

bool COtherUidClient::start(quint16 port, const QByteArray &request, int connections)
{
    m_Process.setProgram(QStandardPaths::findExecutable(QStringLiteral("setpriv")));
    // Clearing the groups keeps the child from inheriting the supplementary groups of root. The
    // request travels as hex because a program argument cannot carry a zero byte.
    m_Process.setArguments({QStringLiteral("--reuid=%1").arg(otherUid()), QStringLiteral("--regid=%1").arg(otherUid()),
                            QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                            QStringLiteral("-B"), QStringLiteral("-c"), QString::fromUtf8(kOtherUidClientScript),
                            QString::number(port), QString::fromLatin1(request.toHex()),
                            QString::number(connections)});
    // Somewhere "nobody" may stand.
    m_Process.setWorkingDirectory(QStringLiteral("/"));
    m_Process.start();
    return m_Process.waitForStarted(kOtherUidClientWaitMs);
}

bool COtherUidClient::waitForReport()
{
    QByteArray out;
    // Spins the event loop instead of blocking on the process, since a server in this thread could
    // not answer otherwise.
    const bool done = QTest::qWaitFor(
        [&] {
            out += m_Process.readAllStandardOutput();
            m_Error += m_Process.readAllStandardError();
            return out.contains("END\n") || m_Process.state() == QProcess::NotRunning;
        },
        kOtherUidClientWaitMs);
    out += m_Process.readAllStandardOutput();
    m_Error += m_Process.readAllStandardError();
    // END is printed last, so without it the counts could be partial and none are taken over.
    if (!done || !out.contains("END\n"))
        return false;
    for (const QByteArray &line : out.split('\n')) {
        if (line == "open")
            ++m_Open;
        else if (line == "closed")
            ++m_Closed;
        else if (line.startsWith("STATUS "))
            m_StatusLine = line.mid(7);
    }
    return true;
}

void COtherUidClient::release()
{
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // The script blocks reading one line from its input; either the newline or the closed channel
    // lets it finish.
    m_Process.write("\n");
    m_Process.closeWriteChannel();
    if (!QTest::qWaitFor([this] { return m_Process.state() == QProcess::NotRunning; }, 10 * 1000)) {
        m_Process.kill();
        m_Process.waitForFinished(10 * 1000);
    }
}
