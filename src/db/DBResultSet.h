#pragma once

#include <memory>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QSharedData>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSqlRecord;
class QSqlResult;
struct sqlite3_stmt;

// The execution and the rows of one CDBQuery, shared by its copies.
//
// Qt's SQLite driver prepares the statement and owns it (it finalizes it when
// the query is prepared anew, destroyed, or its connection closes); run()
// takes that statement through the result's handle() and drives it with the
// sqlite3 C API: it binds the values the query holds (with the driver's type
// rules), steps to the end, resets the statement and keeps every row here.
// So the driver's per-execution row cache and record rebuild, and its copy of
// each value into a QVariant, are skipped, while prepare errors, bound values
// and the statement's identity stay Qt's.
//
// Rows are kept compactly: one 16-byte cell per value, in blocks of 16 KB that
// never move, and texts and blobs in byte blocks of the same size (a value
// larger than a quarter block gets a block of its own). Blocks come from a
// pool of the thread and go back to it (up to a cap) when the statement runs
// again or the query ends, so that reading large results again and again
// reuses warm memory instead of faulting in fresh pages for every execution.
// A text of plain ASCII is kept as its UTF-8 bytes; any other text is kept as
// SQLite's own UTF-16 form of it, so a reader gets exactly the characters the
// driver would have returned.
//
// The column names and their index map belong to the prepared statement: they
// are built on its first execution and rebuilt only when SQLite prepared it
// again (a schema change).
//
// Used on the thread of the query's connection only; CDBConnection::execute()
// calls run() inside the database lock.
class CDBResultSet : public QSharedData
{
    CDBResultSet(const CDBResultSet &) = delete;
    CDBResultSet &operator=(const CDBResultSet &) = delete;

public:
    enum CellType : quint8 {
        CellNull,
        CellInteger,
        CellFloat,
        CellAscii,
        CellUtf16,
        CellBlob,
    };
    struct SCell
    {
        union {
            qint64 integer;
            double real;
            const char *data;
        };
        int size;
        CellType type;
    };

    CDBResultSet();
    ~CDBResultSet();

    // Binds the result's values, runs its statement to the end and keeps the
    // rows; false with lastError() set when it failed.
    bool run(const QSqlResult *result);
    // Forgets the rows and the last execution (not the statement's columns).
    void reset();
    // Forgets the statement too: the query was prepared anew.
    void forgetStatement();

    bool isActive() const { return m_Active; }
    bool isSelect() const { return m_Select; }
    const QSqlError &lastError() const { return m_Error; }
    int rows() const { return m_Rows; }
    int columns() const { return m_Columns; }
    qint64 rowsAffected() const { return m_RowsAffected; }
    QVariant lastInsertId() const;

    // The row position, with Qt's values for before the first and after the
    // last row, and Qt's moves over a scrollable result.
    int at() const { return m_At; }
    bool isValid() const { return m_At >= 0; }
    bool next();
    bool previous();
    bool first();
    bool last();
    bool seek(int index, bool relative);

    int index(const QString &name) const;
    const QStringList &columnNames() const { return m_Names; }
    const QHash<QString, int> &columnIndexMap() const { return m_ColumnIndexMap; }
    // Names and types as the driver's record gives them, with the current
    // row's values.
    QSqlRecord record() const;

    // The cell of the current row; null when there is none.
    const SCell *cell(int column) const
    {
        if (m_At < 0 || column < 0 || column >= m_Columns)
            return nullptr;
        return rowCells(m_At) + column;
    }
    // The value as the driver would have handed it out.
    QVariant variant(const SCell &cell) const;
    QString text(const SCell &cell) const;
    QByteArray bytes(const SCell &cell) const;

private:
    bool bind(sqlite3_stmt *stmt, const QSqlResult *result);
    void takeColumns(sqlite3_stmt *stmt);
    void appendRow(sqlite3_stmt *stmt);
    SCell *rowCells(int row) const
    {
        return m_CellBlocks[size_t(row) >> m_RowShift]
            + (size_t(row) & m_RowMask) * size_t(m_Columns);
    }
    const char *store(const char *bytes, int size, bool wide);
    void freeBlocks(size_t kept);
    bool fetch(int row);

    // Per prepared statement:
    sqlite3_stmt *m_Statement = nullptr;
    int m_Reprepared = -1;
    int m_Columns = 0;
    QStringList m_Names;
    QStringList m_DeclTypes;
    QStringList m_Tables;
    QHash<QString, int> m_ColumnIndexMap;
    // Names that are literals (QStringLiteral: static, never freed or
    // changed) are looked up by their address after the first time.
    struct SNameSlot
    {
        const void *name = nullptr;
        int index = -1;
    };
    mutable SNameSlot m_NameSlots[16];
    // Rows per cell block: 1 << m_RowShift.
    int m_RowShift = 0;
    size_t m_RowMask = 0;
    size_t m_BlockCells = 0;
    // Per execution (blocks reused):
    // From the thread's block pool; back to it when no longer kept.
    std::vector<SCell *> m_CellBlocks;
    std::vector<char *> m_DataBlocks;
    std::vector<std::unique_ptr<char[]>> m_LargeData;
    size_t m_DataBlock = 0;
    size_t m_DataUsed = 0;
    int m_Rows = 0;
    int m_At = -1;
    bool m_Active = false;
    bool m_Select = false;
    qint64 m_RowsAffected = 0;
    qint64 m_LastInsertId = 0;
    QSqlError m_Error;
};
