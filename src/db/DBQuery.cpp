/*
 * Runs SQL statements through a CDBConnection and reads their rows from memory. Qt's QSqlQuery
 * base prepares the statement and holds the bound values, while execution, position, rows and
 * errors of a run belong to the CDBResultSet in m_Result. A caller gets a query from one of the mk
 * methods, binds values if it is prepared, calls execute(), which goes through the connection, and
 * then checks the row count and reads values. The count in m_RowCount is kept until the next
 * execute(). The text forms, used in failure lines, parse the statement to decide which bound
 * values may be printed.
 */
#include "db/DBQuery.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlResult>

#include "db/CreateDatabase.h"
#include "db/DBConnection.h"
#include "db/DBGlobal.h"
#include "db/DBResultSet.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/VariantHelper.h"

CDBQuery::CDBQuery() = default;

// Only stores the text; preparing is left to the caller or, for a plain statement, to run(). The
// connection is kept as a bare pointer, so it has to outlive the query.
CDBQuery::CDBQuery(CDBConnection &connection, const QString &statement)
    : QSqlQuery(static_cast<QSqlDatabase &>(connection))
    , m_Statement(statement)
    , m_QueryConnection(&connection)
    , m_Result(new CDBResultSet)
{
}

// A copy shares Qt's statement and the result set with its source, so running or moving one
// affects the rows and position the other sees. prepare() and clear() end that sharing.
CDBQuery::CDBQuery(const CDBQuery &other) = default;
CDBQuery &CDBQuery::operator=(const CDBQuery &other) = default;
CDBQuery::~CDBQuery() = default;

bool CDBQuery::refusedByStop()
{
    // execute() makes the same test first, so a caller can use this to tell a stop from a real
    // failure.
    return !CDBConnection::mayRunStatements();
}

CDBQuery CDBQuery::mkQuery(const QString &statement, bool *ok)
{
    // The mk methods differ only in what they pass on: false here and true in the prepared ones,
    // together with the mode for update handling.
    return CDBConnection::makeQuery(statement, false, CDBConnection::AutoForUpdate, ok);
}

CDBQuery CDBQuery::mkQueryForUpdate(const QString &statement, bool *ok)
{
    return CDBConnection::makeQuery(statement, false, CDBConnection::ForceForUpdate, ok);
}

CDBQuery CDBQuery::mkPrepared(const QString &statement, bool *ok)
{
    return CDBConnection::makeQuery(statement, true, CDBConnection::AutoForUpdate, ok);
}

CDBQuery CDBQuery::mkPreparedForUpdate(const QString &statement, bool *ok)
{
    return CDBConnection::makeQuery(statement, true, CDBConnection::ForceForUpdate, ok);
}

CDBQuery CDBQuery::mkPreparedNoForUpdate(const QString &statement, bool *ok)
{
    return CDBConnection::makeQuery(statement, true, CDBConnection::NoForUpdate, ok);
}

// ---- binding ---------------------------------------------------------------

namespace {
QVariant nullable(const QByteArray &value)
{
    // A null array becomes a null variant that still carries its type, while an empty but non-null
    // array stays an ordinary empty value. The overloads for date-times and strings do the same.
    return value.isNull() ? QVariant(QVariant::ByteArray) : QVariant(value);
}
QVariant nullable(const QDateTime &value)
{
    return value.isNull() ? QVariant(QVariant::DateTime) : QVariant(value);
}
QVariant nullable(const QString &value)
{
    return value.isNull() ? QVariant(QVariant::String) : QVariant(value);
}
} // namespace

void CDBQuery::bindValue(const QString &placeholder, const QVariant &value, QSql::ParamType type)
{
    // On a plain statement the binding is dropped without a word, since run() prepares the text
    // anew for every execution. The other binding methods follow the same rule.
    if (m_Prepared)
        QSqlQuery::bindValue(placeholder, value, type);
}

void CDBQuery::bindValue(const QString &placeholder, const QByteArray &value, QSql::ParamType type)
{
    bindValue(placeholder, nullable(value), type);
}

void CDBQuery::bindValue(const QString &placeholder, const QDateTime &value, QSql::ParamType type)
{
    bindValue(placeholder, nullable(value), type);
}

void CDBQuery::bindValue(const QString &placeholder, const QString &value, QSql::ParamType type)
{
    bindValue(placeholder, nullable(value), type);
}

namespace {
// QSqlResult's positional values, which its subclasses reach through
// boundValues(): the same vector QSqlResult::bindValue() fills.
struct SDBQueryBoundValues : public QSqlResult
{
    static QVector<QVariant> &values(const QSqlResult *result)
    {
        // boundValues() is protected in QSqlResult. Naming it through the derived struct is
        // allowed and yields a pointer to a member of QSqlResult itself, so it can be applied to
        // any result without casting the object to a type it does not have.
        QVector<QVariant> &(QSqlResult::*member)() const = &SDBQueryBoundValues::boundValues;
        return (result->*member)();
    }
};
} // namespace

void CDBQuery::bindValue(int position, const QVariant &value, QSql::ParamType type)
{
    if (!m_Prepared)
        return;
    // Output parameters, negative positions and a query without a result take Qt's own path, which
    // records more than the value.
    if (type != QSql::In || position < 0 || !result()) {
        QSqlQuery::bindValue(position, value, type);
        return;
    }
    // An input value by position goes straight into the values, without the
    // placeholder name QSqlResult makes up (and hashes) for every call; the
    // execution reads them by position, and their text forms name them as
    // before.
    QVector<QVariant> &values = SDBQueryBoundValues::values(result());
    // Positions may be bound in any order: binding position 2 first grows an empty vector to three
    // entries and leaves 0 and 1 as invalid variants until they are bound.
    if (values.size() <= position)
        values.resize(position + 1);
    values[position] = value;
}

void CDBQuery::bindValue(int position, const QByteArray &value, QSql::ParamType type)
{
    bindValue(position, nullable(value), type);
}

void CDBQuery::bindValue(int position, const QDateTime &value, QSql::ParamType type)
{
    bindValue(position, nullable(value), type);
}

void CDBQuery::bindValue(int position, const QString &value, QSql::ParamType type)
{
    bindValue(position, nullable(value), type);
}

void CDBQuery::addBindValue(const QVariant &value, QSql::ParamType type)
{
    // Qt counts these calls to find the next position. bindValue() by position does not advance
    // that counter, and run() sets it back to zero.
    if (m_Prepared)
        QSqlQuery::addBindValue(value, type);
}

void CDBQuery::addBindValue(const QByteArray &value, QSql::ParamType type)
{
    addBindValue(nullable(value), type);
}

void CDBQuery::addBindValue(const QDateTime &value, QSql::ParamType type)
{
    addBindValue(nullable(value), type);
}

void CDBQuery::addBindValue(const QString &value, QSql::ParamType type)
{
    addBindValue(nullable(value), type);
}

QVariant CDBQuery::boundValue(const QString &placeholder) const
{
    // Mirrors the binding side: a plain statement has no values, so reading one gives an invalid
    // variant.
    return m_Prepared ? QSqlQuery::boundValue(placeholder) : QVariant();
}

QVariant CDBQuery::boundValue(int position) const
{
    return m_Prepared ? QSqlQuery::boundValue(position) : QVariant();
}

QMap<QString, QVariant> CDBQuery::boundValues() const
{
    return m_Prepared ? QSqlQuery::boundValues() : QMap<QString, QVariant>();
}

// ---- execution -------------------------------------------------------------

bool CDBQuery::prepare(const QString &statement)
{
    // Neither m_Statement nor m_Prepared changes here. Whoever wants the statement to stay
    // prepared calls setPrepared(true) after success, as the statement cache does; otherwise the
    // next run() prepares again.
    const bool prepared = QSqlQuery::prepare(statement);
    // A new statement: its columns are read again. Qt gave a copy sharing
    // the old one a statement of its own; the rows follow suit.
    if (!m_Result || m_Result->ref.loadRelaxed() > 1)
        m_Result = new CDBResultSet;
    else
        m_Result->forgetStatement();
    return prepared;
}

bool CDBQuery::execute(int *rows, bool *constraint)
{
    // A count left from an earlier run would otherwise be returned by rowCount() or rowsAffected()
    // for this one.
    m_RowCount = -1;
    // A stop returns false without a log line and before *constraint is written, as do the
    // assertions below, so a caller should initialize that flag itself.
    if (!CDBConnection::mayRunStatements())
        return false;
    KM_ASSERT_RETURN(m_QueryConnection, false);
    KM_ASSERT_RETURN(m_QueryConnection->isValid(), false);
    bool refused = false;
    const bool done = m_QueryConnection->execute(*this, rows, &refused);
    if (constraint)
        *constraint = refused;
    // A refusal has had its one line from the connection.
    if (!done && !refused)
        KM_CRITICAL << "execute failed:" << toString();
    return done;
}

namespace {
// Reaches QSqlResult's bind counter, which QSqlQuery::exec() would reset.
struct SDBQueryBindCount : public QSqlResult
{
    static void reset(const QSqlResult *result)
    {
        // The same member pointer technique as for the bound values. The method is not const and
        // result() hands out a const pointer, hence the cast.
        void (QSqlResult::*member)() = &SDBQueryBindCount::resetBindCount;
        (const_cast<QSqlResult *>(result)->*member)();
    }
};
} // namespace

bool CDBQuery::run()
{
    // For a plain statement m_Prepared stays false after this prepare(), so the next run comes
    // through here again.
    if (!m_Prepared) {
        // A plain statement is prepared for every execution, as
        // QSqlQuery::exec(text) does.
        if (!prepare(m_Statement))
            return false;
    }
    if (!m_Result)
        m_Result = new CDBResultSet;
    // The next addBindValue() starts at the first placeholder again.
    SDBQueryBindCount::reset(result());
    // The result set executes the statement held by Qt's result. QSqlQuery::exec() is not called,
    // so Qt's own position and row methods know nothing of this run.
    return m_Result->run(result());
}

bool CDBQuery::executeAndGetLastInsertID(unsigned &id, int *rows, bool *constraint)
{
    id = 0;
    // The order matters: the ID is read only after a run that affected exactly one row. An INSERT
    // that adds two rows has been executed, but this returns false and id stays 0.
    return execute(rows, constraint) && checkRows(One) && getLastInsertID(id);
}

bool CDBQuery::isSelect() const
{
    if (m_Statement.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive))
        return true;
    return m_Result && m_Result->isSelect();
}

void CDBQuery::clear()
{
    QSqlQuery::clear();
    // A new result set, instead of emptying the old one, leaves the rows of copies in place.
    m_Result = new CDBResultSet;
}

// ---- position and status ---------------------------------------------------

bool CDBQuery::next()
{
    // The QSqlQuery methods of these names are not virtual. A call through a QSqlQuery reference
    // would reach Qt's position instead of the rows held here.
    return m_Result && m_Result->next();
}

bool CDBQuery::previous()
{
    return m_Result && m_Result->previous();
}

bool CDBQuery::first()
{
    return m_Result && m_Result->first();
}

bool CDBQuery::last()
{
    return m_Result && m_Result->last();
}

bool CDBQuery::seek(int index, bool relative)
{
    return m_Result && m_Result->seek(index, relative);
}

int CDBQuery::at() const
{
    // Without a result set the position is the one before the first row, the same as that of a
    // fresh query.
    return m_Result ? m_Result->at() : int(QSql::BeforeFirstRow);
}

bool CDBQuery::isValid() const
{
    return m_Result && m_Result->isValid();
}

bool CDBQuery::isActive() const
{
    return m_Result && m_Result->isActive();
}

QSqlError CDBQuery::lastError() const
{
    // Our own execution's error; before it, Qt's (a failed prepare).
    if (m_Result && m_Result->lastError().isValid())
        return m_Result->lastError();
    return QSqlQuery::lastError();
}

QSqlRecord CDBQuery::record() const
{
    return m_Result ? m_Result->record() : QSqlRecord();
}

int CDBQuery::numRowsAffected() const
{
    // -1 means there is no active run to ask, which is different from a run that affected 0 rows.
    return m_Result && m_Result->isActive() ? int(m_Result->rowsAffected()) : -1;
}

QVariant CDBQuery::lastInsertId() const
{
    return m_Result ? m_Result->lastInsertId() : QVariant();
}

// ---- row counts ------------------------------------------------------------

bool CDBQuery::fetchAll()
{
    KM_ASSERT_RETURN(isSelect(), false);
    KM_ASSERT_RETURN(m_QueryConnection, false);
    // Returns true only for the first count after an execution: a second call, or one that follows
    // rowCount(), finds the count known and returns false.
    if (m_RowCount >= 0)
        return false;
    m_RowCount = -1;
    if (!driver() || !isActive()) {
        CDBGlobal::checkSqlError(lastError());
        return false;
    }
    // The execution read every row already, inside the database lock.
    m_RowCount = m_Result->rows();
    return true;
}

int CDBQuery::rowCount()
{
    // The rows are in memory already, so counting does not move the current position. A negative
    // result means the statement is no SELECT, has no connection or has not run successfully.
    KM_ASSERT_RETURN(isSelect(), -1);
    KM_ASSERT_RETURN(m_QueryConnection, -1);
    if (m_RowCount >= 0)
        return m_RowCount;
    const int position = at();
    if (!driver() || !isActive()) {
        CDBGlobal::checkSqlError(lastError());
        return -1;
    }
    Q_UNUSED(position)
    m_RowCount = m_Result->rows();
    return m_RowCount;
}

int CDBQuery::rowsAffected()
{
    KM_ASSERT_RETURN(!isSelect(), -1);
    // m_RowCount serves rowCount() as well; isSelect() decides which of the two meanings it has,
    // and each method asserts its own kind.
    if (m_RowCount >= 0)
        return m_RowCount;
    if (driver() && isActive()) {
        m_RowCount = numRowsAffected();
        return m_RowCount;
    }
    CDBGlobal::checkSqlError(lastError());
    return -1;
}

int CDBQuery::getRows()
{
    return isSelect() ? rowCount() : rowsAffected();
}

namespace {
// A count of -1, the sign of a failed count, satisfies none of the quantifiers, not even
// ZeroOrMore.
bool quantifierHolds(CDBQuery::Quantifier quantifier, int n)
{
    switch (quantifier) {
    case CDBQuery::Zero:
        return n == 0;
    case CDBQuery::One:
        return n == 1;
    case CDBQuery::ZeroOrOne:
        return n == 0 || n == 1;
    case CDBQuery::ZeroOrMore:
        return n >= 0;
    case CDBQuery::OneOrMore:
        return n > 0;
    }
    return false;
}
} // namespace

bool CDBQuery::checkRows(Quantifier quantifier)
{
    const int n = getRows();
    if (quantifierHolds(quantifier, n))
        return true;
    // For One and a SELECT with two rows the line ends in "unexpected rowCount expected: 1
    // retrieved: 2"; a negative count is called invalid instead of unexpected.
    KM_CRITICAL << toString()
                << QStringLiteral("%1 %2 expected: %3 retrieved: %4")
                       .arg(n < 0 ? QStringLiteral("invalid") : QStringLiteral("unexpected"),
                           isSelect() ? QStringLiteral("rowCount") : QStringLiteral("rowsAffected"),
                           quantifierToString(quantifier), QString::number(n));
    return false;
}

QString CDBQuery::quantifierToString(Quantifier quantifier)
{
    switch (quantifier) {
    case Zero:
        return QStringLiteral("0");
    case One:
        return QStringLiteral("1");
    case ZeroOrOne:
        return QStringLiteral("{0,1}");
    case ZeroOrMore:
        return QStringLiteral("0+");
    case OneOrMore:
        return QStringLiteral("1+");
    }
    return QString();
}

// ---- last insert id --------------------------------------------------------

bool CDBQuery::getLastInsertID(QVariant &id)
{
    KM_ASSERT_RETURN(!isSelect(), false);
    if (driver() && isActive()) {
        // A driver without support for insert IDs yields an invalid variant, and so false, without
        // an error being reported.
        id = driver()->hasFeature(QSqlDriver::LastInsertId) ? lastInsertId() : QVariant();
        return id.isValid();
    }
    CDBGlobal::checkSqlError(lastError());
    return false;
}

bool CDBQuery::getLastInsertID(unsigned &id)
{
    id = 0;
    QVariant v;
    if (!getLastInsertID(v))
        return false;
    // Both 64-bit types are accepted besides UInt. The overloads below take only the exact type of
    // their argument. When the type does not fit, id keeps the 0 set above.
    KM_ASSERT_RETURN((QVariant::UInt == v.type() || QVariant::ULongLong == v.type()
                         || QVariant::LongLong == v.type()),
        false);
    bool ok = false;
    id = v.toUInt(&ok);
    return ok;
}

bool CDBQuery::getLastInsertID(int &id)
{
    id = 0;
    QVariant v;
    if (!getLastInsertID(v))
        return false;
    // A 64-bit ID fails this test even when its value would fit into an int.
    KM_ASSERT_RETURN((QVariant::Int == v.type()), false);
    bool ok = false;
    id = v.toInt(&ok);
    return ok;
}

bool CDBQuery::getLastInsertID(qulonglong &id)
{
    id = 0;
    QVariant v;
    if (!getLastInsertID(v))
        return false;
    KM_ASSERT_RETURN((QVariant::ULongLong == v.type()), false);
    bool ok = false;
    id = v.toULongLong(&ok);
    return ok;
}

bool CDBQuery::getLastInsertID(qlonglong &id)
{
    id = 0;
    QVariant v;
    if (!getLastInsertID(v))
        return false;
    KM_ASSERT_RETURN((QVariant::LongLong == v.type()), false);
    bool ok = false;
    id = v.toLongLong(&ok);
    return ok;
}

// ---- reading values --------------------------------------------------------

QVariant CDBQuery::fetchValue(int column) const
{
    // Off a row, or a column beyond the record: an invalid value, quietly.
    const CDBResultSet::SCell *cell = m_Result ? m_Result->cell(column) : nullptr;
    return cell ? m_Result->variant(*cell) : QVariant();
}

QVariant CDBQuery::fetchValue(int row, int column)
{
    // Moves the query to that row and leaves it there, so later reads by column alone refer to it.
    // The other readers that take a row do the same.
    if (!seek(row))
        return QVariant();
    return fetchValue(column);
}

QVariant CDBQuery::value(int column) const
{
    return fetchValue(column);
}

QVariant CDBQuery::value(int row, int column)
{
    return fetchValue(row, column);
}

QVariant CDBQuery::value(const QString &name) const
{
    // The name is resolved to a column number first; without a result set that number is -1 and no
    // cell is found.
    return fetchValue(index(name));
}

QVariant CDBQuery::value(int row, const QString &name)
{
    return fetchValue(row, index(name));
}

int CDBQuery::index(const QString &name) const
{
    return m_Result ? m_Result->index(name) : -1;
}

bool CDBQuery::isNull(int column) const
{
    const CDBResultSet::SCell *cell = m_Result ? m_Result->cell(column) : nullptr;
    // Being off a row, or asking for a column that does not exist, counts as null, so true does
    // not prove that a row was read.
    if (!cell)
        return true;
    // An empty blob reads as a null byte array.
    return cell->type == CDBResultSet::CellNull
        || (cell->type == CDBResultSet::CellBlob && cell->size == 0);
}

bool CDBQuery::isNull(const QString &name) const
{
    return isNull(index(name));
}

template<typename T>
T CDBQuery::convertValue(const QVariant &value, int variantType, bool *ok, bool convert)
{
    // ok speaks of types, not of the outcome. With convert, the text "abc" read as an int sets ok
    // to true because text can convert to int in principle, yet the value is 0. Without convert,
    // the stored integer 5 read as an int returns 5 and sets ok to false, because its type is
    // qlonglong.
    if (ok)
        *ok = convert ? value.canConvert(variantType) : int(value.type()) == variantType;
    QVariant converted = value;
    if (!converted.convert(qMetaTypeId<T>()))
        return T();
    return converted.value<T>();
}

// The common cases straight from the cell: a stored value of the reader's
// own kind, and an integer for the integer readers. They give what
// convertValue() gives on the driver's value (an integer is a qlonglong there,
// so only the qlonglong reader has its exact type); everything else goes
// through convertValue().
namespace {
using SDBQueryCell = CDBResultSet::SCell;

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, qlonglong *out)
{
    if (cell.type != CDBResultSet::CellInteger)
        return false;
    *out = cell.integer;
    // The stored type is exactly the reader's, so ok is true with or without convert.
    if (ok)
        *ok = true;
    return true;
}

template<typename T>
bool dbQueryFastInteger(const SDBQueryCell &cell, bool convert, bool *ok, T *out)
{
    // A false return means "not handled" and leaves *out and *ok alone, so readValue() can fall
    // back to convertValue(). This holds for the other fast readers too.
    if (cell.type != CDBResultSet::CellInteger)
        return false;
    *out = T(cell.integer);
    // An integer can always convert to T but never has that exact type, so the answer
    // convertValue() would give is convert itself.
    if (ok)
        *ok = convert;
    return true;
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, int *out)
{
    return dbQueryFastInteger(cell, convert, ok, out);
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, uint *out)
{
    return dbQueryFastInteger(cell, convert, ok, out);
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, qulonglong *out)
{
    return dbQueryFastInteger(cell, convert, ok, out);
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, bool *out)
{
    // Any nonzero integer reads as true: 2 gives true, 0 gives false.
    if (cell.type != CDBResultSet::CellInteger)
        return false;
    *out = cell.integer != 0;
    if (ok)
        *ok = convert;
    return true;
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, double *out)
{
    // A floating-point cell has the exact type of this reader, whereas an integer cell goes
    // through the helper and gets ok only with convert.
    if (cell.type == CDBResultSet::CellFloat) {
        *out = cell.real;
        if (ok)
            *ok = true;
        return true;
    }
    return dbQueryFastInteger(cell, convert, ok, out);
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &cell, bool convert, bool *ok, float *out)
{
    if (cell.type == CDBResultSet::CellFloat) {
        *out = float(cell.real);
        if (ok)
            *ok = true;
        return true;
    }
    return dbQueryFastInteger(cell, convert, ok, out);
}

bool dbQueryFastRead(const CDBResultSet &rows, const SDBQueryCell &cell, bool convert, bool *ok, QString *out)
{
    // Text is held in two cell kinds, and rows.text() gives a QString for either. Numbers read as
    // text take the slower path.
    if (cell.type != CDBResultSet::CellAscii && cell.type != CDBResultSet::CellUtf16)
        return false;
    *out = rows.text(cell);
    if (ok)
        *ok = true;
    return true;
}

bool dbQueryFastRead(const CDBResultSet &rows, const SDBQueryCell &cell, bool convert, bool *ok, QByteArray *out)
{
    // An empty blob is left to convertValue(), so that it reads as a null byte array, in keeping
    // with isNull().
    if (cell.type != CDBResultSet::CellBlob || cell.size == 0)
        return false;
    *out = rows.bytes(cell);
    if (ok)
        *ok = true;
    return true;
}

bool dbQueryFastRead(const CDBResultSet &, const SDBQueryCell &, bool, bool *, QDateTime *)
{
    // No cell kind holds a date-time, so each one goes through the variant conversion.
    return false;
}
} // namespace

template<typename T>
T CDBQuery::readValue(int column, int variantType, bool *ok, bool convert) const
{
    const CDBResultSet::SCell *cell = m_Result ? m_Result->cell(column) : nullptr;
    // The missing cell still passes through convertValue(), so *ok is written and the caller gets
    // a default value.
    if (!cell)
        return convertValue<T>(QVariant(), variantType, ok, convert);
    T value;
    // The type of &value selects the overload, so a new reader type needs its own
    // dbQueryFastRead(), if only one that returns false.
    if (dbQueryFastRead(*m_Result, *cell, convert, ok, &value))
        return value;
    return convertValue<T>(m_Result->variant(*cell), variantType, ok, convert);
}

// Generates the four forms of a reader: by column or by name, each with or without a row. When
// seek() fails, the row forms answer as for a missing value and do not read whatever row is
// current. Q is the type tested for ok.
#define KM_DBQUERY_READER_IMPL(Name, T, Q)                                                         \
    T CDBQuery::Name(int column, bool *ok, bool convert) const                                     \
    {                                                                                              \
        return readValue<T>(column, Q, ok, convert);                                               \
    }                                                                                              \
    T CDBQuery::Name(int row, int column, bool *ok, bool convert)                                  \
    {                                                                                              \
        if (!seek(row))                                                                            \
            return convertValue<T>(QVariant(), Q, ok, convert);                                    \
        return readValue<T>(column, Q, ok, convert);                                               \
    }                                                                                              \
    T CDBQuery::Name(int row, const QString &name, bool *ok, bool convert)                         \
    {                                                                                              \
        if (!seek(row))                                                                            \
            return convertValue<T>(QVariant(), Q, ok, convert);                                    \
        return readValue<T>(index(name), Q, ok, convert);                                          \
    }                                                                                              \
    T CDBQuery::Name(const QString &name, bool *ok, bool convert) const                            \
    {                                                                                              \
        return readValue<T>(index(name), Q, ok, convert);                                          \
    }

// The tested type is the variant type of the reader's type; a float is
// tested as a double.
KM_DBQUERY_READER_IMPL(valueAsBool, bool, QVariant::Bool)
KM_DBQUERY_READER_IMPL(valueAsInt, int, QVariant::Int)
KM_DBQUERY_READER_IMPL(valueAsUInt, uint, QVariant::UInt)
KM_DBQUERY_READER_IMPL(valueAsLongLong, qlonglong, QVariant::LongLong)
KM_DBQUERY_READER_IMPL(valueAsULongLong, qulonglong, QVariant::ULongLong)
KM_DBQUERY_READER_IMPL(valueAsFloat, float, QVariant::Double)
KM_DBQUERY_READER_IMPL(valueAsDouble, double, QVariant::Double)
KM_DBQUERY_READER_IMPL(valueAsByteArray, QByteArray, QVariant::ByteArray)
KM_DBQUERY_READER_IMPL(valueAsString, QString, QVariant::String)
KM_DBQUERY_READER_IMPL(valueAsDateTime, QDateTime, QVariant::DateTime)
#undef KM_DBQUERY_READER_IMPL

// ---- columns ---------------------------------------------------------------

int CDBQuery::getColumns() const
{
    KM_ASSERT_RETURN(isSelect(), -1);
    KM_ASSERT_RETURN(isActive(), -1);
    // The assertion on isActive() also guards the pointer: isActive() is false when m_Result is
    // null.
    return m_Result->columns();
}

QString CDBQuery::getColumnName(int column) const
{
    KM_ASSERT_RETURN(isSelect(), QString());
    KM_ASSERT_RETURN(isActive(), QString());
    const QStringList &names = m_Result->columnNames();
    // A column outside the range gives an empty name without an assertion, unlike a query that is
    // not active.
    return column >= 0 && column < names.size() ? names.at(column) : QString();
}

QStringList CDBQuery::getColumnNames(const QString &qualifier) const
{
    KM_ASSERT_RETURN(isSelect(), QStringList());
    KM_ASSERT_RETURN(isActive(), QStringList());
    const QHash<QString, int> &columns = m_Result->columnIndexMap();
    KM_ASSERT_RETURN(!columns.isEmpty(), QStringList());
    QString prefix = qualifier;
    // The qualifiers "t" and "t." both turn the column ID into "t.ID"; an empty qualifier adds
    // nothing.
    if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('.')))
        prefix += QLatin1Char('.');
    QStringList names;
    // The names come in the order of the hash, which is not the order of the columns. Use
    // getColumnName() where the position matters.
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        names << prefix + it.key();
    return names;
}

// ---- text forms ------------------------------------------------------------

QString CDBQuery::toString() const
{
    const QString last = lastQuery();
    QString text;
    // The text last given to Qt is preferred when it differs from m_Statement, so the line shows
    // what was really prepared.
    if (last == m_Statement || last.isEmpty())
        text = m_Statement;
    else
        text = last;
    if (m_Prepared)
        text += QLatin1Char('\n') + posBoundValsToString();
    return text;
}

namespace {
// One token of a statement, as far as finding the column of a placeholder
// needs it.
struct SDBQueryToken
{
    enum Kind { Word, Placeholder, Punctuation, Literal };
    Kind kind;
    // A word in upper case for keywords, as written for identifiers (the
    // last part of a qualified name); a placeholder's name with its prefix.
    QString text;
};

// Splits a statement just far enough to match placeholders with columns. "WHERE t.Name = ? AND n =
// 'it''s'" becomes WHERE, Name, =, ?, AND, n, = and one literal. Literals keep no text.
QList<SDBQueryToken> dbQueryTokens(const QString &statement)
{
    QList<SDBQueryToken> tokens;
    const int n = statement.size();
    auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
    int i = 0;
    while (i < n) {
        const QChar c = statement.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (c == QLatin1Char('\'')) {
            // A text literal; '' inside it is one quote.
            ++i;
            while (i < n) {
                if (statement.at(i) == QLatin1Char('\'')) {
                    if (i + 1 < n && statement.at(i + 1) == QLatin1Char('\'')) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            // Steps over the closing quote. For an unterminated literal i ends beyond n, which the
            // loop condition copes with.
            ++i;
            tokens.append({SDBQueryToken::Literal, QString()});
        } else if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
            // A quoted name becomes a word without its quotes. In a qualified name with both parts
            // quoted the parts stay separate tokens, and the search backwards from a placeholder
            // still meets the column first.
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            const int start = ++i;
            while (i < n && statement.at(i) != close)
                ++i;
            tokens.append({SDBQueryToken::Word, statement.mid(start, i - start)});
            ++i;
        } else if (c == QLatin1Char('?') || c == QLatin1Char(':') || c == QLatin1Char('@')
            || c == QLatin1Char('$')) {
            // The prefix stays in the text, because Qt uses it in the names of bound values too. A
            // lone question mark is a token of length one.
            const int start = i++;
            while (i < n && isWordChar(statement.at(i)))
                ++i;
            tokens.append({SDBQueryToken::Placeholder, statement.mid(start, i - start)});
        } else if (c.isDigit()) {
            // This test has to come before the one for words, since isWordChar() accepts digits as
            // well. Forms such as 1.5 and 0x1F become one literal.
            while (i < n && (isWordChar(statement.at(i)) || statement.at(i) == QLatin1Char('.')))
                ++i;
            tokens.append({SDBQueryToken::Literal, QString()});
        } else if (isWordChar(c)) {
            int start = i;
            while (i < n && isWordChar(statement.at(i)))
                ++i;
            // "t.Column": the column is the last part.
            while (i + 1 < n && statement.at(i) == QLatin1Char('.')
                && isWordChar(statement.at(i + 1))) {
                start = ++i;
                while (i < n && isWordChar(statement.at(i)))
                    ++i;
            }
            tokens.append({SDBQueryToken::Word, statement.mid(start, i - start)});
        } else {
            static const QStringList kTwoChars
                = {QStringLiteral("<="), QStringLiteral(">="), QStringLiteral("<>"),
                    QStringLiteral("!="), QStringLiteral("=="), QStringLiteral("||")};
            const QString two = statement.mid(i, 2);
            // Split into two tokens, "Col <= ?" would leave "<" where dbQueryComparedColumn()
            // expects the column, and the column would go unfound.
            if (kTwoChars.contains(two)) {
                tokens.append({SDBQueryToken::Punctuation, two});
                i += 2;
            } else {
                tokens.append({SDBQueryToken::Punctuation, QString(c)});
                ++i;
            }
        }
    }
    return tokens;
}

bool dbQueryIsWord(const SDBQueryToken &token, const char *keyword)
{
    // The tokenizer keeps words as they are written, so keywords have to be compared without
    // regard to case.
    return token.kind == SDBQueryToken::Word
        && token.text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

bool dbQueryIsComparison(const SDBQueryToken &token)
{
    static const QStringList kOperators
        = {QStringLiteral("="), QStringLiteral("=="), QStringLiteral("<"), QStringLiteral(">"),
            QStringLiteral("<="), QStringLiteral(">="), QStringLiteral("<>"), QStringLiteral("!=")};
    if (token.kind == SDBQueryToken::Punctuation)
        return kOperators.contains(token.text);
    return dbQueryIsWord(token, "LIKE") || dbQueryIsWord(token, "GLOB")
        || dbQueryIsWord(token, "IN") || dbQueryIsWord(token, "IS")
        || dbQueryIsWord(token, "MATCH");
}

// The column compared with the placeholder at `at` ("Col = ?", "Col IN (?, ?)",
// "? = Col"); empty when the statement does not say.
QString dbQueryComparedColumn(const QList<SDBQueryToken> &tokens, int at)
{
    // For the second placeholder of "Col IN (?, ?)" the walk passes the comma, the first
    // placeholder and the parenthesis, stops at IN and then finds Col. The assignment in "SET Name
    // = ?" is found the same way.
    int j = at - 1;
    // Back over an IN list.
    while (j >= 0
        && ((tokens.at(j).kind == SDBQueryToken::Punctuation
                && (tokens.at(j).text == QLatin1String("(")
                    || tokens.at(j).text == QLatin1String(",")))
            || tokens.at(j).kind == SDBQueryToken::Placeholder
            || tokens.at(j).kind == SDBQueryToken::Literal))
        --j;
    if (j >= 0 && dbQueryIsComparison(tokens.at(j))) {
        --j;
        // Steps over the NOT of "Col NOT IN (?)" and "Col NOT LIKE ?" to reach the column.
        while (j >= 0 && (dbQueryIsWord(tokens.at(j), "NOT") || dbQueryIsWord(tokens.at(j), "IS")))
            --j;
        // An expression such as lower(Col) ends in a parenthesis, not a word, so its column is
        // reported as unknown.
        if (j >= 0 && tokens.at(j).kind == SDBQueryToken::Word)
            return tokens.at(j).text;
        return QString();
    }
    if (at + 2 < tokens.size() && dbQueryIsComparison(tokens.at(at + 1))
        && tokens.at(at + 2).kind == SDBQueryToken::Word)
        return tokens.at(at + 2).text;
    return QString();
}

// What the failure lines need to know of a statement: the column each
// placeholder binds, in the order of the placeholders (empty where the
// statement does not say), the column of each named placeholder, and
// whether the statement names a secret column at all.
struct SDBQueryBindings
{
    // Holds one entry for each placeholder in the text, empty ones included, so that the index
    // equals the position.
    QStringList positionColumns;
    // The keys include the prefix, as in ":id", to match the keys of boundValues().
    QHash<QString, QString> namedColumns;
    bool namesSecretColumn = false;
};

// Walks the tokens once. For "INSERT INTO t (a, b) VALUES (?, ?), (?, ?)" the column list gives a
// and b, and the placeholders get a, b, a, b. Outside VALUES each placeholder is looked up by the
// comparison it stands in.
SDBQueryBindings dbQueryBindings(const QString &statement)
{
    SDBQueryBindings bindings;
    const QList<SDBQueryToken> tokens = dbQueryTokens(statement);
    // INSERT INTO t (a, b) VALUES (?, ?), (?, ?): the column list by index.
    QStringList insertColumns;
    bool inColumnList = false;
    bool inValues = false;
    int depth = 0;
    int valueIndex = 0;
    const bool isInsert = !tokens.isEmpty()
        && (dbQueryIsWord(tokens.first(), "INSERT") || dbQueryIsWord(tokens.first(), "REPLACE"));
    for (int i = 0; i < tokens.size(); ++i) {
        const SDBQueryToken &token = tokens.at(i);
        // Every word is tested, whatever its role in the statement, so a table or alias that bears
        // such a name sets the flag too.
        if (token.kind == SDBQueryToken::Word && CCreateDatabase::isSecretColumn(token.text))
            bindings.namesSecretColumn = true;
        if (token.kind == SDBQueryToken::Punctuation && token.text == QLatin1String("(")) {
            ++depth;
            if (isInsert && depth == 1 && !inValues && insertColumns.isEmpty() && i > 0
                && tokens.at(i - 1).kind == SDBQueryToken::Word
                && !dbQueryIsWord(tokens.at(i - 1), "VALUES"))
                inColumnList = true;
            // Each new group of values starts again at the first column.
            if (inValues && depth == 1)
                valueIndex = 0;
            continue;
        }
        if (token.kind == SDBQueryToken::Punctuation && token.text == QLatin1String(")")) {
            --depth;
            inColumnList = false;
            continue;
        }
        if (inColumnList && depth == 1 && token.kind == SDBQueryToken::Word) {
            insertColumns << token.text;
            continue;
        }
        if (isInsert && dbQueryIsWord(token, "VALUES") && depth == 0) {
            inValues = true;
            continue;
        }
        // In an upsert, placeholders after ON belong to assignments or conditions again: in "ON
        // CONFLICT (a) DO UPDATE SET b = ?" the column is b.
        if (inValues && dbQueryIsWord(token, "ON") && depth == 0)
            inValues = false;
        // Only commas directly inside the group separate values; those between the arguments of a
        // function lie deeper and are not counted.
        if (inValues && depth == 1 && token.kind == SDBQueryToken::Punctuation
            && token.text == QLatin1String(",")) {
            ++valueIndex;
            continue;
        }
        if (token.kind != SDBQueryToken::Placeholder)
            continue;
        QString column;
        if (inValues) {
            // A placeholder inside a function call, or an INSERT without a column list, gets an
            // empty column and falls under the stricter rule for unknown columns.
            if (depth == 1 && valueIndex < insertColumns.size())
                column = insertColumns.at(valueIndex);
        } else {
            column = dbQueryComparedColumn(tokens, i);
        }
        // Positional and named placeholders alike take the values in the
        // order they appear.
        bindings.positionColumns << column;
        // Numbered placeholders such as "?1" are not treated as names. A name used twice keeps the
        // column of its last appearance.
        if (token.text.size() > 1 && !token.text.startsWith(QLatin1Char('?')))
            bindings.namedColumns.insert(token.text, column);
    }
    return bindings;
}

// A bound value is printed only when it is no blob (keys and other secrets
// travel as bytes) and its column is not marked secret; a value whose column
// the statement does not tell is printed only when the statement names no
// secret column at all.
QString dbQueryBoundValueText(const QVariant &value, const QString &column,
    const QString &placeholderName, const SDBQueryBindings &bindings)
{
    bool shown = value.type() != QVariant::ByteArray;
    // A placeholder named after a secret column hides its value even if the column it is compared
    // with is unknown or not secret. mid(1) removes the prefix, so ":id" is tested as "id".
    if (shown && !placeholderName.isEmpty()
        && CCreateDatabase::isSecretColumn(placeholderName.mid(1)))
        shown = false;
    // For "LIMIT ?" no column is found, so the bound 10 is printed only if no word of the
    // statement is a secret column's name.
    if (shown)
        shown = column.isEmpty() ? !bindings.namesSecretColumn
                                 : !CCreateDatabase::isSecretColumn(column);
    return shown ? value.toString() : CVariantHelper::redactedText(value);
}
} // namespace

QString CDBQuery::posBoundValsToString() const
{
    const int count = boundValues().size();
    if (count == 0)
        return QStringLiteral("- no bound values");
    // The statement is parsed each time a text form is requested, so binding and executing do not
    // pay for it.
    const SDBQueryBindings bindings = dbQueryBindings(m_Statement);
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        const QString column
            = i < bindings.positionColumns.size() ? bindings.positionColumns.at(i) : QString();
        // The value is inserted by the last arg() call, so a "%1" within it is printed as it is
        // and not taken for a placeholder.
        lines << QStringLiteral("%1 : %2").arg(i).arg(
            dbQueryBoundValueText(boundValue(i), column, QString(), bindings));
    }
    return lines.join(QLatin1Char('\n'));
}

QString CDBQuery::nameBoundValsToString() const
{
    const QMap<QString, QVariant> values = boundValues();
    if (values.isEmpty())
        return QStringLiteral("- no bound values");
    const SDBQueryBindings bindings = dbQueryBindings(m_Statement);
    QStringList lines;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // Both texts go in with a single arg() call, so percent signs in the name cannot disturb
        // the insertion of the value.
        lines << QStringLiteral("%1 : %2").arg(it.key(),
            dbQueryBoundValueText(
                it.value(), bindings.namedColumns.value(it.key()), it.key(), bindings));
    }
    return lines.join(QLatin1Char('\n'));
}
