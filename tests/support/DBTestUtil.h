#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QTemporaryDir>

// A fresh SQLite database in a temporary folder for one test: stores the
// default connect options (database file and temporary folder) before any
// connection is made, and ends every connection when it goes out of scope.
// Given a folder, the database lives there instead and stays when this
// object goes (crash tests whose child and parent take turns on one file).
class CDBTestDatabase
{
public:
    CDBTestDatabase();
    explicit CDBTestDatabase(const QString &keptFolder);
    ~CDBTestDatabase();

    bool isValid() const { return m_Valid; }
    QString filePath() const;
    QString tempFolder() const;

    // Runs one plain statement on the calling thread's connection.
    static bool exec(const QString &statement);

private:
    void setConnectOptions();

    // Null for a kept folder.
    std::unique_ptr<QTemporaryDir> m_Dir;
    QString m_Folder;
    bool m_Valid = false;
};

// Runs the function on a new thread, ends that thread's connection there and
// waits for it (at most the given time); false when it did not finish.
bool runOnThread(const std::function<void()> &function, int timeoutMs = 60000);
