#pragma once

#include <QString>

#include "db/DBConnection.h"

// The parameters a database connection opens with: database name, host, user,
// password, driver options and port. The class keeps one default set per
// driver type for the whole process; a new CDBConnection copies the default of
// its type once, when it is constructed, so start-up stores its set before the
// first connection exists. Any thread may use the class operations.
class CDBConnectOptions
{
public:
    CDBConnectOptions() = default;
    CDBConnectOptions(const QString &databaseName, const QString &hostName, const QString &userName,
        const QString &password, const QString &connectOptions, int port);
    virtual ~CDBConnectOptions() = default;

    CDBConnectOptions(const CDBConnectOptions &) = default;
    CDBConnectOptions &operator=(const CDBConnectOptions &) = default;

    const QString &getDatabaseName() const { return m_DatabaseName; }
    const QString &getHostName() const { return m_HostName; }
    const QString &getUserName() const { return m_UserName; }
    const QString &getPassword() const { return m_Password; }
    const QString &getConnectOptions() const { return m_ConnectOptions; }
    int getPort() const { return m_Port; }

    static void setDefault(CDBConnection::Type type, const CDBConnectOptions &options);
    static CDBConnectOptions getDefault(CDBConnection::Type type);
    static CDBConnectOptions makeDefault(CDBConnection::Type type);
    static void setDefaultSocket(CDBConnection::Type type, const QString &socket);

    // The SQLite driver options: open without SQLite's per-connection mutex
    // (a handle is only ever used by its own thread) and put temporary files
    // into the given folder (absolute, native separators, no trailing one).
    static QString sqliteConnectOptions(const QString &tempFolder);

private:
    QString m_DatabaseName;
    QString m_HostName;
    QString m_UserName;
    QString m_Password;
    QString m_ConnectOptions;
    // Applied to a connection only when greater than 0.
    int m_Port = -1;
};
