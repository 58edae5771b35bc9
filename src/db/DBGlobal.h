#pragma once

class QSqlError;

// Class-level helpers around SQL text. checkSqlError() is the one place where
// a driver error becomes a log line and a yes/no answer.
// PENDING(db): the LIKE/GLOB pattern and clause builders
class CDBGlobal
{
public:
    // True when the error holds no error; otherwise one Critical line
    // "<type>: [<number>] <text>" and false.
    static bool checkSqlError(const QSqlError &error);
};
