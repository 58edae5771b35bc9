#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Apache httpd (Debian's apache2-bin) with mod_dav and mod_dav_fs as a real
// WebDAV server for tests. It writes its own configuration into a temporary
// folder: one Listen on 127.0.0.1 and a free port, a folder "dav" served with
// "Dav On" and Basic authentication (a password file made at run time with
// htpasswd from apache2-utils), the lock database, the pid file and the error
// log. It runs in the foreground as a child process and is stopped when the
// harness goes. Run as root, the workers run as www-data, and the folders
// they write are handed to that user.
//
//     CApacheDavHarness dav("alice", "secret");
//     QVERIFY2(dav.start(), qPrintable(dav.log()));
//     CTransferUrl url = CTransferUrl::fromEncoded(dav.url("/space/").toUtf8());
class CApacheDavHarness
{
public:
    CApacheDavHarness(const QString &user, const QString &password);
    ~CApacheDavHarness();
    CApacheDavHarness(const CApacheDavHarness &) = delete;
    CApacheDavHarness &operator=(const CApacheDavHarness &) = delete;

    static bool isInstalled();

    // Starts the server and waits until it accepts connections.
    bool start();
    void stop();
    quint16 port() const { return m_Port; }
    // "dav://user:password@127.0.0.1:<port>" followed by the path.
    QString url(const QString &path = QString()) const;
    // The local folder that the server serves (for checks and set-ups made
    // beside the server).
    QString root() const;
    // A file or folder made beside the server is handed to the workers.
    void handOver(const QString &path) const;
    // The error log so far (for failure messages).
    QString log() const;
    // The requests answered so far, one "<method> <path> <status>" each, in
    // the order the workers finished them.
    QStringList requests() const;
    // The connections the answered requests came on: a client that keeps
    // its connections alive opens few.
    int connectionsOpened() const;

private:
    bool writeConfig(quint16 port);
    bool makePasswordFile();
    bool startOnce(quint16 port);

    QString m_User;
    QString m_Password;
    QTemporaryDir m_Dir;
    std::unique_ptr<QProcess> m_Process;
    quint16 m_Port = 0;
};
