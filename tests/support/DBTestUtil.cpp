/*
 * Chooses the folder of a test database and makes its file the default for SQLite connections.
 * Both constructors settle the folder first and then store the connect options derived from it, so
 * a test creates this object before it opens a connection.
 */
#include "DBTestUtil.h"

#include <QDir>
#include <QScopedPointer>
#include <QThread>

#include "core/Activities.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"

// m_Dir is declared before m_Folder and so initialised first, which lets m_Folder take its path
// here.
CDBTestDatabase::CDBTestDatabase()
    : m_Dir(new QTemporaryDir)
    , m_Folder(m_Dir->path())
{
    m_Valid = m_Dir->isValid();
    setConnectOptions();
}

CDBTestDatabase::CDBTestDatabase(const QString &keptFolder)
    : m_Folder(keptFolder)
{
    m_Valid = !keptFolder.isEmpty() && QDir().mkpath(keptFolder);
    setConnectOptions();
}

void CDBTestDatabase::setConnectOptions()
{
    QDir(m_Folder).mkpath(QStringLiteral("sqltemp"));
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(filePath(), QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(tempFolder()), 0));
}

CDBTestDatabase::~CDBTestDatabase()
{
    // Activity changes reported against this database would otherwise be
    // refreshed by a queued check after it is gone.
    if (CActivities::exists())
        CActivities::instance()->takeChangedActivityRanges();
    // Members are destroyed after this body, so the connections are released before QTemporaryDir
    // removes the database file.
    CDBConnection::releaseAll();
}

QString CDBTestDatabase::filePath() const
{
    return QDir::toNativeSeparators(QDir(m_Folder).filePath(QStringLiteral("kavrimond.sqlite")));
}

QString CDBTestDatabase::tempFolder() const
{
    return QDir::toNativeSeparators(QDir(m_Folder).filePath(QStringLiteral("sqltemp")));
}

bool CDBTestDatabase::exec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

bool runOnThread(const std::function<void()> &function, int timeoutMs)
{
    // The lambda holds its own copy of the function, because after a timeout the thread can
    // outlive the caller's object.
    QScopedPointer<QThread> thread(QThread::create([function] {
        function();
        CDBConnection::release();
    }));
    thread->start();
    if (!thread->wait(timeoutMs)) {
        // Deleting a running thread would end the whole test run; let the
        // failing test report instead.
        thread.take();
        return false;
    }
    return true;
}
