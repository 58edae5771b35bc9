#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One agent of a two-agent test: the child program tests/helpers/e2epeer in
// a temporary folder of its own, which holds its home, data folder and
// Space folder and which it keeps across restarts, so that a stopped peer
// starts again on the same data. HOME, XDG_RUNTIME_DIR and TMPDIR point into
// that folder; its standard error goes to "stderr.log" there.
//
//     CPeerProcess a(QStringLiteral("alice"), QStringLiteral("DEVICEA"));
//     QVERIFY(a.start(QStringLiteral("bob"), QStringLiteral("DEVICEB"), url));
//     QVERIFY(a.waitForLine(QRegularExpression("^IDLE$")));
//     QVERIFY(a.stop());
//
// Waits read the peer's lines with a deadline; nothing sleeps. One thread.
class CPeerProcess
{
    Q_DISABLE_COPY(CPeerProcess)

public:
    CPeerProcess(const QString &user, const QString &device);
    ~CPeerProcess();

    bool isValid() const { return m_Folder.isValid(); }
    QString user() const { return m_User; }
    QString device() const { return m_Device; }
    // The peer's own folder; its Space folder once it printed READY.
    QString folder() const { return m_Folder.path(); }
    QString spaceFolder() const { return m_SpaceFolder; }
    // Its database file (read it only while the peer is stopped).
    QString databasePath() const { return m_DatabasePath; }
    qint64 processId() const { return m_Process.processId(); }
    bool isRunning() const { return m_Process.state() != QProcess::NotRunning; }
    QString lastError() const { return m_LastError; }

    // "block-size-v3" of the next start; empty for the default.
    void setBlockSize(const QString &blockSize) { m_BlockSize = blockSize; }
    // Starts the peer and waits for its READY line; false (see lastError())
    // when it did not get there.
    // `keyPin` is the DISTRIBUTOR file's pin of the Host Server's hosting
    // key: "<key ID>=<SHA-256 hex>".
    bool start(const QString &otherUser, const QString &otherDevice, const QString &spaceUrl,
        const QString &keyPin, int timeoutMs = 180000);
    // Waits for the next line (after those already matched) that matches;
    // false when the peer ended or the time is up.
    bool waitForLine(const QRegularExpression &pattern, int timeoutMs = 120000, QString *line = nullptr);
    // Waits until the last of the peer's "IDLE"/"BUSY" lines is "IDLE".
    bool waitUntilIdle(int timeoutMs = 120000);
    // Forgets the lines read so far, so that a wait sees only later ones.
    void skipLines();
    // SIGTERM and wait: true when the peer stopped in order (exit 0).
    bool stop(int timeoutMs = 60000);
    // SIGKILL and wait.
    void kill();

    // The last lines of the peer's standard error, for a failure message.
    QString errorTail(int lines = 40) const;

private:
    bool readLines(int timeoutMs);

    QString m_User;
    QString m_Device;
    QString m_BlockSize;
    QTemporaryDir m_Folder;
    QProcess m_Process;
    QStringList m_Lines;
    int m_Next = 0;
    QByteArray m_Partial;
    QString m_SpaceFolder;
    QString m_DatabasePath;
    QString m_LastError;
};
