#pragma once

#include <QString>

class QSqlError;

// Class-level helpers around SQL text. checkSqlError() is the one place where
// a driver error becomes a log line and a yes/no answer. The pattern helpers
// build name searches: case-insensitive ones with LIKE and the escape
// character "^", case-sensitive ones with GLOB, whose special characters are
// written as one-character classes.
//
//     text 50%_off, Contains:  LIKE "%50^%^_off%"   GLOB "*50%_off*"
//     text a*b?c,   Exact:     LIKE "a*b?c"          GLOB "a[*]b[?]c"
//     text it's,    Exact, written into the statement:  LIKE "it''s"
//
// A pattern is either bound as a value (the clause holds "?") or written into
// the statement (the clause holds it quoted, its single quotes doubled).
class CDBGlobal
{
public:
    // Row limit of list queries: 1 or more adds a LIMIT clause, 0 or less
    // means no limit.
    using Limit = qint32;

    // Where the search text must match inside the column value.
    enum Location {
        Exact = 0,
        StartsWith = 1,
        EndsWith = 2,
        Contains = 3,
    };

    // True when the error holds no error; otherwise one Critical line
    // "<type>: [<number>] <text>" and false.
    static bool checkSqlError(const QSqlError &error);

    static QString escapeForLike(const QString &text, Location location, bool bound);
    static QString escapeForGlob(const QString &text, Location location, bool bound);
    // GLOB pattern for a case-sensitive search, else LIKE pattern.
    static QString escapeLikePattern(
        const QString &text, Location location, bool bound, Qt::CaseSensitivity cs);

    // " Name LIKE ? ESCAPE '^' " or " Name GLOB ? " (negated: NOT LIKE, NOT
    // GLOB); bind escapeLikePattern(..., true, cs) to the "?".
    static QString makeBindedLike(const QString &column, bool negate, Qt::CaseSensitivity cs);
    // The same clause with the escaped pattern written in single quotes.
    static QString makeUnbindedLike(const QString &column, const QString &pattern,
        Location location, bool negate, Qt::CaseSensitivity cs);
};
