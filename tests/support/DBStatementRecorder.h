#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QStringList>

struct sqlite3;

// Records every statement that SQLite runs on the calling thread's connection
// while it lives: the text as written (placeholders kept) and, through
// sqlite3_expanded_sql, the same text with the bound values filled in. It
// hooks sqlite3_trace_v2 (SQLITE_TRACE_STMT) on the connection's handle, so
// it sees what really ran, BEGIN and COMMIT included; statements run inside a
// trigger are left out.
//
//     CDBStatementRecorder recorder;                 // opens the connection
//     record.commitDB(CTestRecord::CommitAuto);
//     QCOMPARE(recorder.statements(),
//              QStringList{"UPDATE t SET Name = ? WHERE ID = ?"});
//     QCOMPARE(recorder.expanded().first(), "UPDATE t SET Name = 'b' WHERE ID = 7");
//
// Use it on the test thread only, for one connection at a time: the
// connection must stay open while the recorder lives (do not release it).
// Query methods that hand back their CDBQuery are better checked on the query
// (getStatement(), boundValues(), isPrepared()); the recorder is for writes
// and for proving that nothing ran.
class CDBStatementRecorder
{
public:
    CDBStatementRecorder();
    ~CDBStatementRecorder();

    bool isValid() const { return m_Handle != nullptr; }

    // Statement texts in the order they ran, placeholders written as "?".
    QStringList statements() const;
    // The same statements with their bound values written in.
    QStringList expanded() const;
    // Statements whose text starts with the prefix (any case), e.g. "UPDATE".
    QStringList statementsStartingWith(const QString &prefix) const;
    int count() const { return m_Entries.size(); }
    void clear() { m_Entries.clear(); }
    // Called with each statement's text (as statements() gives it) when it
    // starts, before its first row: lets a test act at an exact point of a
    // multi-statement operation.
    void setOnStatement(std::function<void(const QString &statement)> callback)
    {
        m_OnStatement = std::move(callback);
    }

private:
    struct Entry
    {
        QString statement;
        QString expanded;
    };
    static int trace(unsigned type, void *context, void *statement, void *text);

    sqlite3 *m_Handle = nullptr;
    QList<Entry> m_Entries;
    std::function<void(const QString &)> m_OnStatement;
};
