/*
 * Hooks SQLite's statement trace on the calling thread's connection and keeps two texts for a
 * statement that starts: as written and with its values filled in. The constructor gets the raw
 * handle from the Qt driver and registers the static callback with this object as its context. The
 * callback appends to one list, which the accessors copy out in run order.
 */
#include "DBStatementRecorder.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include "db/DBConnection.h"

CDBStatementRecorder::CDBStatementRecorder()
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return;
    const QVariant handle = connection->driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    // The QVariant stores the handle itself, so constData() points to a sqlite3* and has to be
    // dereferenced once.
    m_Handle = *static_cast<sqlite3 *const *>(handle.constData());
    if (m_Handle)
        sqlite3_trace_v2(m_Handle, SQLITE_TRACE_STMT, &CDBStatementRecorder::trace, this);
}

// SQLite holds a bare pointer to this object, so the trace is switched off before the object goes.
CDBStatementRecorder::~CDBStatementRecorder()
{
    if (m_Handle)
        sqlite3_trace_v2(m_Handle, 0, nullptr, nullptr);
}

namespace {

// Qt hands SQLite its "?" placeholders renamed (":a", ":bb" ...); write them
// as "?" again, leaving quoted literals alone.
QString dbRecorderPositional(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        // "ID = :bb" becomes "ID = ?", as the inner loop skips both letters. A doubled quote
        // inside a literal flips the flag twice and so leaves it unchanged.
        if (!quoted && c == QLatin1Char(':') && i + 1 < text.size() && text.at(i + 1).isLower()) {
            result += QLatin1Char('?');
            while (i + 1 < text.size() && text.at(i + 1).isLower())
                ++i;
            continue;
        }
        result += c;
    }
    return result;
}

} // namespace

int CDBStatementRecorder::trace(unsigned type, void *context, void *statement, void *text)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    const char *sql = static_cast<const char *>(text);
    // Statements of a trigger arrive as "-- <text>" comments.
    if (sql && sql[0] == '-' && sql[1] == '-')
        return 0;
    Entry entry;
    auto *stmt = static_cast<sqlite3_stmt *>(statement);
    entry.statement = dbRecorderPositional(QString::fromUtf8(sqlite3_sql(stmt)));
    // The expanded text is allocated by SQLite and must be given back with sqlite3_free.
    char *expanded = sqlite3_expanded_sql(stmt);
    entry.expanded = QString::fromUtf8(expanded);
    sqlite3_free(expanded);
    auto *recorder = static_cast<CDBStatementRecorder *>(context);
    // Appended before the callback runs, so statements the callback itself executes are listed
    // after this one.
    recorder->m_Entries.append(entry);
    if (recorder->m_OnStatement)
        recorder->m_OnStatement(entry.statement);
    return 0;
}

QStringList CDBStatementRecorder::statements() const
{
    QStringList list;
    for (const Entry &entry : m_Entries)
        list << entry.statement;
    return list;
}

QStringList CDBStatementRecorder::expanded() const
{
    QStringList list;
    for (const Entry &entry : m_Entries)
        list << entry.expanded;
    return list;
}

QStringList CDBStatementRecorder::statementsStartingWith(const QString &prefix) const
{
    QStringList list;
    for (const Entry &entry : m_Entries) {
        if (entry.statement.startsWith(prefix, Qt::CaseInsensitive))
            list << entry.statement;
    }
    return list;
}
