#pragma once

#include <QString>
#include <QStringList>

#include "db/CreateDatabase.h"

// The schema engine as a database start drives it, with what tests need to
// watch it: the progress texts it shows and a free-space figure of their
// choosing (negative: ask the file system).
class CTestCreateDatabase : public CCreateDatabase
{
public:
    CTestCreateDatabase();

    void showStartupMessage(const QString &text) override;
    QStringList messages() const { return m_Messages; }
    void setBytesAvailable(qint64 bytes) { m_BytesAvailable = bytes; }

protected:
    qint64 bytesAvailable(const QString &filePath) const override;

private:
    QStringList m_Messages;
    qint64 m_BytesAvailable = -1;
};

// The engine's part of a database start for a file that is new or of
// version 2 and later, in the order the start-up controller calls it:
// table count, restore, createTables, version, update (a failure asks for a
// recovery at the next start), current version row, createIndices,
// removeDeprecated. The stored version is reported when reached.
bool runEngineStart(CCreateDatabase &engine, int *storedVersion = nullptr);

// Every current table and index of the declared schema, created the way a
// new database is made, on the calling thread's connection.
bool createDeclaredSchema();

// Runs one statement on the calling thread's connection.
bool execSql(const QString &statement);
// The first column of the statement's first row; invalid when it failed.
QVariant sqlScalar(const QString &statement);
// The first column of every row.
QStringList sqlColumn(const QString &statement);
// The text SQLite keeps for the named table or index; empty when missing.
QString storedSql(const QString &name);
