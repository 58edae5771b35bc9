#pragma once

#include <functional>

#include <QString>
#include <QTemporaryDir>

// A fresh SQLite database in a temporary folder for one test: stores the
// default connect options (database file and temporary folder) before any
// connection is made, and ends every connection when it goes out of scope.
class CDBTestDatabase
{
public:
    CDBTestDatabase();
    ~CDBTestDatabase();

    bool isValid() const { return m_Dir.isValid(); }
    QString filePath() const;
    QString tempFolder() const;

    // Runs one plain statement on the calling thread's connection.
    static bool exec(const QString &statement);

private:
    QTemporaryDir m_Dir;
};

// Runs the function on a new thread, ends that thread's connection there and
// waits for it (at most the given time); false when it did not finish.
bool runOnThread(const std::function<void()> &function, int timeoutMs = 10000);
