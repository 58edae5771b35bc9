/*
 * Runs a helper program, gathers its "key value" output lines and opens the database it names.
 * run() has to succeed before scalar() can return data, and value() reads the lines that run()
 * collected. The database lies in the child's world, so it is opened only after the child has been
 * waited for.
 */
#include "MemberProbeRunner.h"

#include <atomic>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <QtDebug>

#include "support/TestPaths.h"

namespace {

// Qt keeps connections by name for the whole process; the number gives each run its own, so that
// one does not replace another.
std::atomic<int> g_MemberProbeRunSerial {0};

} // namespace

CMemberProbeRun::CMemberProbeRun() = default;

CMemberProbeRun::~CMemberProbeRun()
{
    // Runs before the members are destroyed, so the connection is closed before m_Home deletes its
    // folder. The name must be free of open users when it is removed.
    if (!m_Connection.isEmpty()) {
        QSqlDatabase::database(m_Connection, false).close();
        QSqlDatabase::removeDatabase(m_Connection);
    }
}

bool CMemberProbeRun::run(const QString &mode, const QString &blockTable)
{
    if (!m_Home.isValid())
        return false;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_Home.path());
    child.setProcessEnvironment(env);
    child.start(testHelperPath(QStringLiteral("memberprobe")),
        {mode, blockTable.isEmpty() ? QStringLiteral("-") : blockTable});
    if (!child.waitForStarted(10000))
        return false;
    const QByteArray waitFor = blockTable.isEmpty() ? QByteArray("DONE") : QByteArray("BLOCKED");
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Ends on the marker, on the child's exit or after 120 seconds; a single second without output
    // is no failure.
    while (!out.contains(waitFor) && timer.elapsed() < 120000) {
        if (!child.waitForReadyRead(1000) && child.state() == QProcess::NotRunning)
            break;
        out += child.readAllStandardOutput();
    }
    // Must come before the wait below, since a blocked child would not end by itself.
    if (!blockTable.isEmpty())
        child.kill();
    child.waitForFinished(30000);
    out += child.readAllStandardOutput();
    m_Lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Checked again on the complete output, as a child that exits quickly may have its marker read
    // only after the loop.
    if (!out.contains(waitFor)) {
        qWarning() << "memberprobe output:" << out << child.readAllStandardError();
        return false;
    }
    const QString database = value("DB");
    if (database.isEmpty() || !QFileInfo::exists(database))
        return false;
    m_Connection = QStringLiteral("memberprobe-%1").arg(g_MemberProbeRunSerial.fetch_add(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_Connection);
    db.setDatabaseName(database);
    return db.open();
}

QString CMemberProbeRun::value(const char *key) const
{
    // The space belongs to the prefix, so key "DB" does not match a line starting with "DBX". From
    // "USER 5" the key "USER" gives "5", and the first matching line wins.
    const QString prefix = QLatin1String(key) + QLatin1Char(' ');
    for (const QString &line : m_Lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return QString();
}

qint64 CMemberProbeRun::scalar(const QString &statement) const
{
    if (m_Connection.isEmpty())
        return -1;
    QSqlQuery query(QSqlDatabase::database(m_Connection, false));
    return query.exec(statement) && query.next() ? query.value(0).toLongLong() : -1;
}
