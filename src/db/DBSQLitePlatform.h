#pragma once

#include <QString>

class QSqlDatabase;

// What the agent needs of SQLite beyond Qt's stock driver, applied to the
// driver's own handle (QSqlDriver::handle(), the same libsqlite3 we link):
//
//   - the collations "UTF16" (case-sensitive) and "UTF16CI" (case-insensitive)
//     that the schema's text columns use;
//   - "QSQLITE_TEMP_DIRECTORY=<folder>" from the connect options: SQLite's
//     temporary files go into that folder;
//   - "QSQLITE_OPEN_NOMUTEX" is accepted and changes nothing: Qt opens the
//     handle itself, and each handle is used by one thread anyway;
//   - SQLite's process-wide soft heap limit (32 MiB), which bounds the page
//     caches of all connections together.
//
// Called by CDBConnection right after it opened a handle, on that handle's
// thread.
class CDBSQLitePlatform
{
public:
    // False (with a Critical line) when the collations could not be
    // registered; a temporary folder that cannot be used only logs a warning.
    static bool setUpHandle(const QSqlDatabase &db, const QString &connectOptions);

    // The orders of the two collations, exposed for tests. UTF16 compares
    // UTF-16 code units; UTF16CI compares the simple case folding of each code
    // point, so two texts are equal exactly when their foldings are equal and
    // the order is consistent with that equality (unique indices stay sound).
    static int compareUtf16(const QString &a, const QString &b);
    static int compareUtf16CI(const QString &a, const QString &b);

    // The temporary folder named in the connect options, or an empty text.
    static QString tempDirectoryOption(const QString &connectOptions);
};
