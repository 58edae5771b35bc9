/*
 * Runs a statement that Qt's SQLite driver has prepared by calling the sqlite3 C API directly, and
 * keeps the whole result in memory. An execution drops the old rows, binds the query's values,
 * steps to the end while copying cells into blocks, and resets the statement. Only then do the
 * moves work, shifting a row position over the cached cells, which are turned into Qt values on
 * reading. Column names and block layout outlive an execution and are rebuilt when the statement
 * or its shape changes. Blocks come from a pool per thread, which every result set on that thread
 * shares.
 */
#include "db/DBResultSet.h"

#include <sqlite3.h>

#include <cstring>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaType>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include "kernel/Global.h"

namespace {

// Reaches the bound values that QSqlResult keeps for its subclasses; the
// query's own bindValue()/addBindValue() fill them, so binding and its text
// forms stay Qt's.
struct SDBResultSetBindings : public QSqlResult
{
    // Naming the protected member through the derived struct is what grants access to it. The
    // pointer's type still belongs to QSqlResult, so it can be called on the driver's own result
    // object, which is not an SDBResultSetBindings. The reference avoids copying the values.
    static const QVector<QVariant> &values(const QSqlResult *result)
    {
        QVector<QVariant> &(QSqlResult::*member)() const = &SDBResultSetBindings::boundValues;
        return (result->*member)();
    }
    static QVariant value(const QSqlResult *result, const QString &placeholder)
    {
        QVariant (QSqlResult::*member)(const QString &) const = &SDBResultSetBindings::boundValue;
        return (result->*member)(placeholder);
    }
};

// The statement that Qt's SQLite driver prepared for the result.
sqlite3_stmt *dbResultSetStatement(const QSqlResult *result)
{
    const QVariant handle = result->handle();
    static const int statementType = QMetaType::type("sqlite3_stmt*");
    // The type is checked before the pointer is read, so a handle of another kind gives null,
    // which run() reports as "No query".
    if (handle.userType() != statementType || statementType == QMetaType::UnknownType)
        return nullptr;
    return *static_cast<sqlite3_stmt *const *>(handle.constData());
}

QString dbResultSetTr(const char *text)
{
    // The driver's own context, so that messages read as they always did.
    return QCoreApplication::translate("QSQLiteResult", text);
}

// SQLite keeps one message per connection, that of its latest call, so the error has to be built
// before anything else runs on db.
QSqlError dbResultSetError(sqlite3 *db, const char *text, QSqlError::ErrorType type, int code)
{
    return QSqlError(dbResultSetTr(text),
        QString(reinterpret_cast<const QChar *>(sqlite3_errmsg16(db))), type,
        QString::number(code));
}

// Tests the high bit of eight bytes at a time and then the rest singly: 11 bytes take one word and
// three single steps. Size 0 reads nothing and gives true, so a null pointer is allowed with it.
// The memcpy allows text at an unaligned address.
bool dbResultSetIsAscii(const unsigned char *text, int size)
{
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, text + i, sizeof(word));
        if (word & Q_UINT64_C(0x8080808080808080))
            return false;
    }
    for (; i < size; ++i) {
        if (text[i] & 0x80)
            return false;
    }
    return true;
}

// The field type the driver gives a declared column type.
QVariant::Type dbResultSetDeclaredType(const QString &declared)
{
    // Whole names are compared, except for the numeric prefix: "NUMERIC(10,2)" gives Double, while
    // "BIGINT" and "VARCHAR(20)" fall through to String. Only the field type in record() depends
    // on this, not how a value is stored or read.
    const QString name = declared.toLower();
    if (name == QLatin1String("integer") || name == QLatin1String("int"))
        return QVariant::Int;
    if (name == QLatin1String("double") || name == QLatin1String("float")
        || name == QLatin1String("real") || name.startsWith(QLatin1String("numeric")))
        return QVariant::Double;
    if (name == QLatin1String("blob"))
        return QVariant::ByteArray;
    if (name == QLatin1String("boolean") || name == QLatin1String("bool"))
        return QVariant::Bool;
    return QVariant::String;
}

// Both text forms map back to SQLITE_TEXT, since ASCII or UTF-16 is only a matter of how the cell
// is kept here.
int dbResultSetStorageClass(CDBResultSet::CellType type)
{
    switch (type) {
    case CDBResultSet::CellInteger:
        return SQLITE_INTEGER;
    case CDBResultSet::CellFloat:
        return SQLITE_FLOAT;
    case CDBResultSet::CellAscii:
    case CDBResultSet::CellUtf16:
        return SQLITE_TEXT;
    case CDBResultSet::CellBlob:
        return SQLITE_BLOB;
    case CDBResultSet::CellNull:
        break;
    }
    return SQLITE_NULL;
}

// Small enough that an idle cached statement holding a row or two costs
// little; the thread's pool keeps up to 16 MB of free blocks, which holds a
// read of 100,000 file rows.
const size_t kDBResultSetBlockBytes = 16 * 1024;
const size_t kDBResultSetPooledBlocks = 1024;

// Free blocks of one thread. Results are made and dropped on their
// connection's thread; a block given back elsewhere (a cache cleared at shut
// down) simply joins that thread's pool.
struct SDBResultSetPool
{
    std::vector<void *> blocks;
    ~SDBResultSetPool();
};
// A plain bool has no destructor, so it can still be read after the pool of the same thread is
// destroyed. Result sets that end later on that thread then bypass the pool.
thread_local bool t_DBResultSetPoolGone = false;
thread_local SDBResultSetPool t_DBResultSetPool;

SDBResultSetPool::~SDBResultSetPool()
{
    // Set before the blocks are freed, so that from here on taking and giving go straight to
    // operator new and delete.
    t_DBResultSetPoolGone = true;
    for (void *block : blocks)
        ::operator delete(block);
    blocks.clear();
}

// Hands out the block returned last, the one most likely still in the processor's cache. Its
// contents are whatever was left there, so callers must write a cell before reading it.
void *dbResultSetTakeBlock()
{
    if (!t_DBResultSetPoolGone && !t_DBResultSetPool.blocks.empty()) {
        void *block = t_DBResultSetPool.blocks.back();
        t_DBResultSetPool.blocks.pop_back();
        return block;
    }
    return ::operator new(kDBResultSetBlockBytes);
}

// Takes only blocks of exactly kDBResultSetBlockBytes, because dbResultSetTakeBlock() hands them
// out again without knowing their size.
void dbResultSetGiveBlock(void *block)
{
    if (!t_DBResultSetPoolGone && t_DBResultSetPool.blocks.size() < kDBResultSetPooledBlocks)
        t_DBResultSetPool.blocks.push_back(block);
    else
        ::operator delete(block);
}

// Zero-length values point here: they use no block space, and their data pointer is still not
// null.
const char kDBResultSetEmptyText[] = "";

} // namespace

CDBResultSet::CDBResultSet() = default;
// The cell and data blocks are held as raw pointers, so they must be given back here; the large
// values free themselves.
CDBResultSet::~CDBResultSet()
{
    freeBlocks(0);
}

void CDBResultSet::reset()
{
    // Back to the pool, which hands the same warm blocks to the next
    // execution of this or any other statement of the thread.
    freeBlocks(0);
    m_LargeData.clear();
    m_DataBlock = 0;
    m_DataUsed = 0;
    m_Rows = 0;
    // Qt's before-first and after-last positions are negative (-1 and -2), which is why isValid()
    // and cell() only have to test the sign.
    m_At = QSql::BeforeFirstRow;
    m_Active = false;
    m_Select = false;
    m_RowsAffected = 0;
    m_LastInsertId = 0;
    m_Error = QSqlError();
}

// Releases blocks from the back until the given number is left. m_BlockCells must still be the
// value the cell blocks were allocated with, as it decides between the pool and operator delete;
// change it only after the blocks are gone.
void CDBResultSet::freeBlocks(size_t kept)
{
    // A row wider than a block has cell blocks of its own size.
    const bool pooledCells = m_BlockCells * sizeof(SCell) <= kDBResultSetBlockBytes;
    while (m_CellBlocks.size() > kept) {
        if (pooledCells)
            dbResultSetGiveBlock(m_CellBlocks.back());
        else
            ::operator delete(m_CellBlocks.back());
        m_CellBlocks.pop_back();
    }
    while (m_DataBlocks.size() > kept) {
        dbResultSetGiveBlock(m_DataBlocks.back());
        m_DataBlocks.pop_back();
    }
}

// Gives -1 for an unknown name; the match is case-sensitive. The address of a static string picks
// one of 16 slots: 0x1040 and 0x1140 both land in slot 4, and the later one simply replaces the
// earlier. A miss is remembered too. The slots are written from a const call, so even lookups
// belong on one thread.
int CDBResultSet::index(const QString &name) const
{
    const QString::DataPtr data = const_cast<QString &>(name).data_ptr();
    if (!data->ref.isStatic())
        return m_ColumnIndexMap.value(name, -1);
    SNameSlot &slot = m_NameSlots[(quintptr(data) >> 4) % (sizeof(m_NameSlots) / sizeof(m_NameSlots[0]))];
    if (slot.name != data) {
        slot.name = data;
        slot.index = m_ColumnIndexMap.value(name, -1);
    }
    return slot.index;
}

// Needed when the query is prepared anew, because a new statement can get the address of a
// finalized one and takeColumns() could then take the two for the same. It also clears the name
// slots, which may hold -1 from a lookup made before the first execution.
void CDBResultSet::forgetStatement()
{
    reset();
    // Cell blocks are cut to the column count.
    freeBlocks(0);
    for (SNameSlot &slot : m_NameSlots)
        slot = SNameSlot();
    m_Statement = nullptr;
    m_Reprepared = -1;
    m_Columns = 0;
    m_Names.clear();
    m_DeclTypes.clear();
    m_Tables.clear();
    m_ColumnIndexMap.clear();
}

bool CDBResultSet::run(const QSqlResult *result)
{
    reset();
    sqlite3_stmt *stmt = result ? dbResultSetStatement(result) : nullptr;
    if (!stmt) {
        m_Error = QSqlError(dbResultSetTr("Unable to fetch row"), dbResultSetTr("No query"),
            QSqlError::ConnectionError);
        m_At = QSql::AfterLastRow;
        return false;
    }
    sqlite3 *db = sqlite3_db_handle(stmt);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before bind().
    int res = sqlite3_reset(stmt);
    if (res != SQLITE_OK) {
        m_Error = dbResultSetError(db, "Unable to reset statement", QSqlError::StatementError, res);
        return false;
    }
    if (!bind(stmt, result))
        return false;

    // The first step comes before the columns are read, since SQLite may prepare the statement
    // again inside it after a schema change, and the column count can then differ.
    res = sqlite3_step(stmt);
    const int columns = sqlite3_column_count(stmt);
    if (columns > 0)
        takeColumns(stmt);
    while (res == SQLITE_ROW && columns > 0) {
        appendRow(stmt);
        res = sqlite3_step(stmt);
    }
    if (res != SQLITE_DONE && res != SQLITE_ROW) {
        // As the driver does: a generic error gets its specific code from the
        // reset, any other keeps the step's.
        QSqlError error;
        if (res == SQLITE_ERROR) {
            res = sqlite3_reset(stmt);
            error = dbResultSetError(db, "Unable to fetch row", QSqlError::ConnectionError, res);
        } else {
            error = dbResultSetError(db, "Unable to fetch row", QSqlError::ConnectionError, res);
            sqlite3_reset(stmt);
        }
        // Rows read before the failure are dropped, so a failed run never shows a partial result.
        // The error waits in a local because reset() clears m_Error.
        reset();
        m_Error = error;
        m_At = QSql::AfterLastRow;
        return false;
    }
    // Both numbers belong to the connection, not to this statement: after a SELECT they still tell
    // of the latest write. They are read here before another statement can change them.
    m_RowsAffected = sqlite3_changes(db);
    m_LastInsertId = sqlite3_last_insert_rowid(db);
    // Reset at once: a statement left stepping would keep its read snapshot
    // of the write-ahead log open.
    sqlite3_reset(stmt);
    m_Select = columns > 0;
    m_Active = true;
    // Without rows the position starts after the last row, where next() gives false at once.
    m_At = m_Rows > 0 ? int(QSql::BeforeFirstRow) : int(QSql::AfterLastRow);
    return true;
}

bool CDBResultSet::bind(sqlite3_stmt *stmt, const QSqlResult *result)
{
    const QVector<QVariant> &bound = SDBResultSetBindings::values(result);
    const int count = sqlite3_bind_parameter_count(stmt);
    const QVector<QVariant> *values = &bound;
    QVector<QVariant> byName;
    // Equal counts bind by position. For "a = :v OR b = :v" the query holds two values and SQLite
    // counts one parameter, so the values are fetched again by name. Too few values, or values for
    // a statement without parameters, fail.
    bool countMatches = count == bound.size();
    if (count >= 1 && count < bound.size()) {
        // A named placeholder used more than once has one value per use;
        // SQLite wants it once.
        countMatches = true;
        for (int i = 1; i <= count; ++i) {
            const char *name = sqlite3_bind_parameter_name(stmt, i);
            if (!name) {
                countMatches = false;
                break;
            }
            byName << SDBResultSetBindings::value(result, QString::fromUtf8(name));
        }
        // The copies share their string and byte buffers with the query's own values through Qt's
        // implicit sharing.
        values = &byName;
    }
    if (!countMatches) {
        m_Error = QSqlError(
            dbResultSetTr("Parameter count mismatch"), QString(), QSqlError::StatementError);
        return false;
    }
    // Each parameter is bound on every run, to a value or to NULL, so none keeps its value from
    // the previous execution. SQLite numbers parameters from 1, hence i + 1 below.
    for (int i = 0; i < count; ++i) {
        const QVariant &value = values->at(i);
        int res = SQLITE_OK;
        // A null QString or QByteArray inside the variant counts as null too and is stored as
        // NULL, while an empty one that is not null is stored as an empty text or blob.
        if (value.isNull()) {
            res = sqlite3_bind_null(stmt, i + 1);
        } else {
            // The driver's rules: these types bind natively, anything else as
            // its text (a qulonglong and a float too).
            switch (value.userType()) {
            case QMetaType::QByteArray: {
                const auto *bytes = static_cast<const QByteArray *>(value.constData());
                res = sqlite3_bind_blob(
                    stmt, i + 1, bytes->constData(), bytes->size(), SQLITE_STATIC);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                res = sqlite3_bind_int(stmt, i + 1, value.toInt());
                break;
            case QMetaType::Double:
                res = sqlite3_bind_double(stmt, i + 1, value.toDouble());
                break;
            // An unsigned int needs the 64-bit call: 4000000000 would turn into -294967296 as an
            // int.
            case QMetaType::UInt:
            case QMetaType::LongLong:
                res = sqlite3_bind_int64(stmt, i + 1, value.toLongLong());
                break;
            case QMetaType::QDateTime: {
                const QString text = value.toDateTime().toString(Qt::ISODateWithMs);
                // The length is in bytes, two per QChar. SQLITE_TRANSIENT makes SQLite copy the
                // text, which is needed because the local string ends with this case, before the
                // statement is stepped.
                res = sqlite3_bind_text16(stmt, i + 1, text.utf16(),
                    int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QTime: {
                const QString text = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"));
                res = sqlite3_bind_text16(stmt, i + 1, text.utf16(),
                    int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QString: {
                // The value lives in the query's bound values while it runs.
                const auto *text = static_cast<const QString *>(value.constData());
                res = sqlite3_bind_text16(stmt, i + 1, text->utf16(),
                    int(text->size() * sizeof(QChar)), SQLITE_STATIC);
                break;
            }
            default: {
                const QString text = value.toString();
                res = sqlite3_bind_text16(stmt, i + 1, text.utf16(),
                    int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
                break;
            }
            }
        }
        if (res != SQLITE_OK) {
            m_Error = dbResultSetError(sqlite3_db_handle(stmt), "Unable to bind parameters",
                QSqlError::StatementError, res);
            return false;
        }
    }
    return true;
}

// Decides whether the cached names and block layout still fit. SQLite counts its own
// re-preparations of a statement; the final 0 reads that counter without clearing it.
void CDBResultSet::takeColumns(sqlite3_stmt *stmt)
{
    const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    const int columns = sqlite3_column_count(stmt);
    if (stmt == m_Statement && reprepared == m_Reprepared && columns == m_Columns)
        return;
    // This also drops rows and gives back the blocks, so it has to come before the first
    // appendRow() and before m_BlockCells changes.
    forgetStatement();
    m_Statement = stmt;
    m_Reprepared = reprepared;
    m_Columns = columns;
    // As many rows per block as fit, a power of two so that finding a row
    // is a shift and a mask.
    const size_t perBlock = kDBResultSetBlockBytes / sizeof(SCell) / size_t(qMax(columns, 1));
    // With 16-byte cells a block holds 1024 of them. Ten columns give perBlock 102, rounded down
    // to 64 rows: shift 6, mask 63, 640 cells. Row 130 is then in block 2 at row 2. Above 1024
    // columns perBlock is 0 and the shift stays 0, so each block holds a single row.
    m_RowShift = 0;
    while ((size_t(2) << m_RowShift) <= perBlock)
        ++m_RowShift;
    m_RowMask = (size_t(1) << m_RowShift) - 1;
    m_BlockCells = (size_t(1) << m_RowShift) * size_t(qMax(columns, 1));
    for (int i = 0; i < columns; ++i) {
        // The driver drops double quotes from column names.
        const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i)).remove(QLatin1Char('"'));
        m_Names << name;
        // An expression such as COUNT(*) has no declared type, which leaves an empty string here;
        // record() then goes by the stored value.
        m_DeclTypes << QString::fromUtf8(sqlite3_column_decltype(stmt, i));
        m_Tables << QString::fromUtf8(sqlite3_column_table_name(stmt, i)).remove(QLatin1Char('"'));
        KM_ASSERT(!name.isEmpty());
        // Two columns of one name: the later one wins.
        KM_ASSERT(!m_ColumnIndexMap.contains(name));
        m_ColumnIndexMap.insert(name, i);
    }
}

// Copies the bytes, because SQLite's pointers last only until the next step or conversion. The
// returned address holds until the blocks are freed, as blocks are added but never moved.
const char *CDBResultSet::store(const char *bytes, int size, bool wide)
{
    if (size == 0)
        return kDBResultSetEmptyText;
    const size_t needed = size_t(size);
    // Up to 4096 bytes go into the shared blocks and 4097 get an array of their own, which limits
    // the space wasted at a block's end. Growing the vector moves the owning pointers, not the
    // arrays.
    if (needed > kDBResultSetBlockBytes / 4) {
        m_LargeData.emplace_back(new char[needed]);
        std::memcpy(m_LargeData.back().get(), bytes, needed);
        return m_LargeData.back().get();
    }
    // UTF-16 starts on an even byte (blocks themselves are aligned).
    if (wide)
        m_DataUsed = (m_DataUsed + 1) & ~size_t(1);
    // A value is never split: with 16380 bytes used, 10 more do not fit in 16384, so the last 4
    // stay unused and the next block begins. For the very first value there is no block yet, so
    // the index stays 0.
    if (m_DataBlock >= m_DataBlocks.size() || m_DataUsed + needed > kDBResultSetBlockBytes) {
        if (m_DataBlock < m_DataBlocks.size())
            ++m_DataBlock;
        if (m_DataBlock >= m_DataBlocks.size())
            m_DataBlocks.push_back(static_cast<char *>(dbResultSetTakeBlock()));
        m_DataUsed = 0;
    }
    char *target = m_DataBlocks[m_DataBlock] + m_DataUsed;
    std::memcpy(target, bytes, needed);
    m_DataUsed += needed;
    return target;
}

// Writes the row at index m_Rows and counts it only at the end. A new cell block is needed each
// time the index passes a multiple of the rows per block.
void CDBResultSet::appendRow(sqlite3_stmt *stmt)
{
    const size_t block = size_t(m_Rows) >> m_RowShift;
    if (block >= m_CellBlocks.size()) {
        const size_t bytes = m_BlockCells * sizeof(SCell);
        m_CellBlocks.push_back(static_cast<SCell *>(
            bytes <= kDBResultSetBlockBytes ? dbResultSetTakeBlock() : ::operator new(bytes)));
    }
    SCell *row = rowCells(m_Rows);
    for (int i = 0; i < m_Columns; ++i) {
        SCell &cell = row[i];
        cell.size = 0;
        // The type is asked first, because SQLite leaves it undefined once a column's value has
        // been converted.
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            cell.type = CellInteger;
            cell.integer = sqlite3_column_int64(stmt, i);
            break;
        case SQLITE_FLOAT:
            cell.type = CellFloat;
            cell.real = sqlite3_column_double(stmt, i);
            break;
        case SQLITE_NULL:
            cell.type = CellNull;
            cell.integer = 0;
            break;
        case SQLITE_BLOB: {
            const auto *bytes = static_cast<const char *>(sqlite3_column_blob(stmt, i));
            // SQLite returns a null pointer for a zero-length blob. The size is asked after the
            // pointer, here and for both text forms, so that it belongs to the form just fetched.
            const int size = bytes ? sqlite3_column_bytes(stmt, i) : 0;
            cell.type = CellBlob;
            cell.size = size;
            cell.data = store(bytes, size, false);
            break;
        }
        default: {
            const unsigned char *text = sqlite3_column_text(stmt, i);
            const int size = text ? sqlite3_column_bytes(stmt, i) : 0;
            if (dbResultSetIsAscii(text, size)) {
                cell.type = CellAscii;
                cell.size = size;
                cell.data = store(reinterpret_cast<const char *>(text), size, false);
                break;
            }
            // Beyond ASCII, SQLite's own conversion decides the characters
            // (it replaces what is not valid UTF-8 its own way).
            const auto *wide = static_cast<const char *>(sqlite3_column_text16(stmt, i));
            const int bytes = wide ? sqlite3_column_bytes16(stmt, i) : 0;
            cell.type = CellUtf16;
            // The size counts characters for UTF-16 but bytes for ASCII and blobs: "é" is two
            // bytes here and has size 1.
            cell.size = bytes / int(sizeof(QChar));
            cell.data = store(wide, bytes, true);
            break;
        }
        }
    }
    ++m_Rows;
}

QVariant CDBResultSet::lastInsertId() const
{
    // As the driver: none while inactive, and rowid 0 means none.
    if (!m_Active || m_LastInsertId == 0)
        return QVariant();
    return QVariant(qlonglong(m_LastInsertId));
}

// text() and bytes() pass other cell types to variant(), which calls back only for the type each
// handles itself, so the calls cannot loop. A number comes out as its decimal text and NULL as a
// null string.
QString CDBResultSet::text(const SCell &cell) const
{
    // An empty text points at a static "", so it reads as empty, not null.
    if (cell.type == CellAscii)
        return QString::fromLatin1(cell.data, cell.size);
    if (cell.type == CellUtf16)
        return QString(reinterpret_cast<const QChar *>(cell.data), cell.size);
    return variant(cell).toString();
}

QByteArray CDBResultSet::bytes(const SCell &cell) const
{
    // A text cell becomes its UTF-8 bytes and a number the bytes of its decimal text.
    if (cell.type != CellBlob)
        return variant(cell).toByteArray();
    // The driver reads an empty blob as a null byte array.
    if (cell.size == 0)
        return QByteArray();
    return QByteArray(cell.data, cell.size);
}

QVariant CDBResultSet::variant(const SCell &cell) const
{
    switch (cell.type) {
    case CellInteger:
        return QVariant(qlonglong(cell.integer));
    case CellFloat:
        return QVariant(cell.real);
    case CellAscii:
    case CellUtf16:
        return QVariant(text(cell));
    case CellBlob:
        return QVariant(bytes(cell));
    case CellNull:
        break;
    }
    // NULL is a null variant of string type, so isNull() is true and toInt() gives 0.
    return QVariant(QVariant::String);
}

QSqlRecord CDBResultSet::record() const
{
    QSqlRecord record;
    for (int i = 0; i < m_Columns; ++i) {
        // The first row decides, not the current one, so field types stay the same while the
        // position moves. -1 means no rows. A column without a declared type whose first value is
        // NULL stays Invalid.
        const int storage = m_Rows > 0 ? dbResultSetStorageClass(rowCells(0)[i].type) : -1;
        QVariant::Type type = QVariant::Invalid;
        if (!m_DeclTypes.at(i).isEmpty()) {
            type = dbResultSetDeclaredType(m_DeclTypes.at(i));
        } else {
            switch (storage) {
            case SQLITE_INTEGER:
                type = QVariant::Int;
                break;
            case SQLITE_FLOAT:
                type = QVariant::Double;
                break;
            case SQLITE_BLOB:
                type = QVariant::ByteArray;
                break;
            case SQLITE_TEXT:
                type = QVariant::String;
                break;
            default:
                break;
            }
        }
        QSqlField field(m_Names.at(i), type, m_Tables.at(i));
        field.setSqlType(storage);
        record.append(field);
    }
    // Off a row, the record still carries names and types, but its values stay null.
    if (isValid()) {
        for (int i = 0; i < m_Columns; ++i)
            record.setValue(i, variant(*cell(i)));
    }
    return record;
}

// ---- moving over the rows -------------------------------------------------------
// The moves and positions of Qt's scrollable query over cached rows.

bool CDBResultSet::fetch(int row)
{
    // The only range check of the moves. On failure the position is left alone, and the caller
    // decides which end it moves to.
    if (row < 0 || row >= m_Rows)
        return false;
    m_At = row;
    return true;
}

bool CDBResultSet::next()
{
    if (!m_Select || !m_Active)
        return false;
    switch (m_At) {
    case QSql::BeforeFirstRow:
        return fetch(0);
    case QSql::AfterLastRow:
        return false;
    default:
        // Stepping past the last row parks the position after it, so further calls keep giving
        // false until another move.
        if (!fetch(m_At + 1)) {
            m_At = QSql::AfterLastRow;
            return false;
        }
        return true;
    }
}

bool CDBResultSet::previous()
{
    if (!m_Select || !m_Active)
        return false;
    switch (m_At) {
    case QSql::BeforeFirstRow:
        return false;
    case QSql::AfterLastRow:
        // Coming from the end, the last row is the previous one. Without rows this asks for row
        // -1, which fails and leaves the position where it was.
        return fetch(m_Rows - 1);
    default:
        if (!fetch(m_At - 1)) {
            m_At = QSql::BeforeFirstRow;
            return false;
        }
        return true;
    }
}

bool CDBResultSet::first()
{
    if (!m_Select || !m_Active)
        return false;
    return fetch(0);
}

bool CDBResultSet::last()
{
    if (!m_Select || !m_Active)
        return false;
    return fetch(m_Rows - 1);
}

// Moves to an absolute row or by an offset from the current position; false means no row is
// current or, for an offset leading away from the rows, that nothing moved.
bool CDBResultSet::seek(int index, bool relative)
{
    if (!m_Select || !m_Active)
        return false;
    int target = index;
    if (!relative) {
        if (index < 0) {
            m_At = QSql::BeforeFirstRow;
            return false;
        }
    } else {
        switch (m_At) {
        case QSql::BeforeFirstRow:
            if (index <= 0)
                return false;
            // Before the first row counts as -1, so an offset of 3 leads to row 2.
            target = index - 1;
            break;
        case QSql::AfterLastRow:
            if (index >= 0)
                return false;
            // Offsets from the end are counted from the last row, which becomes current first:
            // with 5 rows, -1 gives 4 - 1 + 1 = 4, the last row, and -2 gives row 3.
            fetch(m_Rows - 1);
            target = m_At + index + 1;
            break;
        default:
            if (m_At + index < 0) {
                m_At = QSql::BeforeFirstRow;
                return false;
            }
            target = m_At + index;
            break;
        }
    }
    // A failed single step back ends before the first row, other failed targets below end after
    // the last. With one row and the position after it, an offset of -2 gives target -1 and so
    // ends before the first row.
    if (target == m_At - 1) {
        if (!fetch(target)) {
            m_At = QSql::BeforeFirstRow;
            return false;
        }
        return true;
    }
    if (!fetch(target)) {
        m_At = QSql::AfterLastRow;
        return false;
    }
    return true;
}
