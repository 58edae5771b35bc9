#pragma once

#include <QString>

class CDBQuery;

// The query object of the agent: stateless, made on the stack, one method per
// statement, each run on the calling thread's connection.
// PENDING(db): the query families by table; only pragma() so far
class CDBAPI
{
public:
    // Runs "PRAGMA <text>" and returns the executed query for its rows.
    // Without a connection (the application is not running): an empty query,
    // and ok is left as it was.
    CDBQuery pragma(const QString &pragmaText, bool *ok = nullptr);
};
