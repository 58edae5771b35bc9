/*
 * Holds the process-wide default connection parameters, one set per driver type, in a map behind a
 * mutex. A set is either stored by setDefault() or built by makeDefault() when it is first needed,
 * and then stays until it is replaced. makeDefault() runs with the mutex held, so nothing it calls
 * may come back to setDefault(), getDefault() or setDefaultSocket(): the mutex is not recursive
 * and the thread would block itself.
 */
#include "db/DBConnectOptions.h"

#include <QMap>
#include <QMutex>

#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {
// Never destroyed, like the connection pool: a thread still ending while the
// process exits closes its connection, whose names share the strings kept
// here, and a late first connection still reads them.
QMutex &s_ConnectOptionsMutex()
{
    static auto *mutex = new QMutex;
    return *mutex;
}
// Guarded by s_ConnectOptionsMutex():
QMap<CDBConnection::Type, CDBConnectOptions> &s_DefaultOptionsMap()
{
    static auto *options = new QMap<CDBConnection::Type, CDBConnectOptions>;
    return *options;
}
} // namespace

CDBConnectOptions::CDBConnectOptions(const QString &databaseName, const QString &hostName,
    const QString &userName, const QString &password, const QString &connectOptions, int port)
    : m_DatabaseName(databaseName)
    , m_HostName(hostName)
    , m_UserName(userName)
    , m_Password(password)
    , m_ConnectOptions(connectOptions)
    , m_Port(port)
{
}

void CDBConnectOptions::setDefault(CDBConnection::Type type, const CDBConnectOptions &options)
{
    QMutexLocker locker(&s_ConnectOptionsMutex());
    // Replaces the whole set, including a socket that setDefaultSocket() added before.
    s_DefaultOptionsMap().insert(type, options);
}

CDBConnectOptions CDBConnectOptions::getDefault(CDBConnection::Type type)
{
    QMutexLocker locker(&s_ConnectOptionsMutex());
    QMap<CDBConnection::Type, CDBConnectOptions> &defaults = s_DefaultOptionsMap();
    auto it = defaults.find(type);
    // The built set is kept, so later changes to the settings do not reach it.
    if (it == defaults.end())
        it = defaults.insert(type, makeDefault(type));
    // The copy is made before the locker releases the mutex, so the caller's set is independent of
    // later changes to the map.
    return it.value();
}

CDBConnectOptions CDBConnectOptions::makeDefault(CDBConnection::Type type)
{
    switch (type) {
    case CDBConnection::QSQLITE:
    case CDBConnection::QSQLITE2: {
        // Without a settings object the temporary folder is passed on as an empty text.
        const CSettings *settings = CKernel::sSettings();
        const QString tempFolder = settings
            ? settings->localSQLTempFolder().absolutePathAndName(false, true)
            : QString();
        return CDBConnectOptions(CSettings::getSQLiteFileName(), QString(), QString(), QString(),
            sqliteConnectOptions(tempFolder), -1);
    }
    // These types have no built-in parameters: they get the empty set below, without the message
    // logged for unsupported types.
    case CDBConnection::QMYSQL:
    case CDBConnection::QMARIADB:
        break;
    default:
        KM_CRITICAL
            << QStringLiteral("%1 not supported ...").arg(CDBConnection::typeToString(type));
        break;
    }
    return CDBConnectOptions(QString(), QString(), QString(), QString(), QString(), -1);
}

void CDBConnectOptions::setDefaultSocket(CDBConnection::Type type, const QString &socket)
{
    if (socket.isEmpty())
        return;
    if (type == CDBConnection::QMYSQL || type == CDBConnection::QMARIADB) {
        QMutexLocker locker(&s_ConnectOptionsMutex());
        QMap<CDBConnection::Type, CDBConnectOptions> &defaults = s_DefaultOptionsMap();
        auto it = defaults.find(type);
        if (it == defaults.end())
            it = defaults.insert(type, makeDefault(type));
        // A reference into the map, so the stored default itself changes. Options are separated by
        // semicolons: "A=1" with socket /tmp/s becomes "A=1;UNIX_SOCKET=/tmp/s". A second call
        // appends another entry and does not replace the first.
        QString &options = it.value().m_ConnectOptions;
        if (!options.isEmpty())
            options += QLatin1Char(';');
        options += QStringLiteral("UNIX_SOCKET=%1").arg(socket);
        return;
    }
    KM_WARNING
        << QStringLiteral("socket not supported for %1").arg(CDBConnection::typeToString(type));
}

QString CDBConnectOptions::sqliteConnectOptions(const QString &tempFolder)
{
    return CSettings::sqliteConnectOptions(tempFolder);
}
