#include "db/DBQuery.h"

#include <limits>

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlResult>

#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DBGlobal.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CDBQuery::CDBQuery() = default;

CDBQuery::CDBQuery(CDBConnection &connection, const QString &statement)
    : QSqlQuery(static_cast<QSqlDatabase &>(connection))
    , m_Statement(statement)
    , m_QueryConnection(&connection)
{
}

CDBQuery::CDBQuery(const CDBQuery &other) = default;
CDBQuery &CDBQuery::operator=(const CDBQuery &other) = default;
CDBQuery::~CDBQuery() = default;

CDBQuery CDBQuery::mkQuery(const QString &statement, bool *ok)
{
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

void CDBQuery::bindValue(int position, const QVariant &value, QSql::ParamType type)
{
    if (m_Prepared)
        QSqlQuery::bindValue(position, value, type);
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

bool CDBQuery::execute(int *rows, bool *constraint)
{
    m_RowCount = -1;
    m_ColumnIndexMap.clear();
    if (!CTask::isApplicationRunning())
        return false;
    KM_ASSERT_RETURN(m_QueryConnection, false);
    KM_ASSERT_RETURN(m_QueryConnection->isValid(), false);
    if (!m_QueryConnection->execute(*this, rows, constraint)) {
        KM_CRITICAL << "execute failed:" << toString();
        return false;
    }
    if (isSelect())
        buildColumnIndexMap();
    return true;
}

bool CDBQuery::executeAndGetLastInsertID(unsigned &id, int *rows, bool *constraint)
{
    id = 0;
    return execute(rows, constraint) && checkRows(One) && getLastInsertID(id);
}

void CDBQuery::buildColumnIndexMap()
{
    KM_ASSERT_RETURN_VOID(isSelect());
    KM_ASSERT_RETURN_VOID(isActive());
    KM_ASSERT_RETURN_VOID(m_ColumnIndexMap.isEmpty());
    const QSqlRecord rec = record();
    for (int i = 0; i < rec.count(); ++i) {
        const QString name = rec.fieldName(i);
        KM_ASSERT_RETURN_VOID(!name.isEmpty());
        // Two columns of one name: the later one wins.
        KM_ASSERT(!m_ColumnIndexMap.contains(name));
        m_ColumnIndexMap.insert(name, i);
    }
}

bool CDBQuery::isSelect() const
{
    if (m_Statement.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive))
        return true;
    return QSqlQuery::isSelect();
}

void CDBQuery::clear()
{
    m_ColumnIndexMap.clear();
    QSqlQuery::clear();
}

// ---- row counts ------------------------------------------------------------

bool CDBQuery::fetchAll()
{
    KM_ASSERT_RETURN(isSelect(), false);
    KM_ASSERT_RETURN(m_QueryConnection, false);
    if (m_RowCount >= 0)
        return false;
    m_RowCount = -1;
    if (!driver() || !isActive()) {
        CDBGlobal::checkSqlError(lastError());
        return false;
    }
    if (!afterLast())
        return false;
    return beforeFirst();
}

bool CDBQuery::afterLast()
{
    int n = 0;
    if (last()) {
        n = at() + 1;
        if (at() != std::numeric_limits<int>::max()) {
            KM_ASSERT_RETURN(QSqlQuery::isValid(), false);
            next();
        }
    }
    m_RowCount = n;
    // A result without rows never leaves the position before its first row;
    // there is nothing further to read then either.
    return at() == QSql::AfterLastRow || (n == 0 && at() == QSql::BeforeFirstRow);
}

bool CDBQuery::beforeFirst()
{
    first();
    previous();
    return at() == QSql::BeforeFirstRow || at() == QSql::AfterLastRow;
}

int CDBQuery::rowCount()
{
    KM_ASSERT_RETURN(isSelect(), -1);
    KM_ASSERT_RETURN(m_QueryConnection, -1);
    if (m_RowCount >= 0)
        return m_RowCount;
    const int position = at();
    if (!driver() || !isActive()) {
        CDBGlobal::checkSqlError(lastError());
        return -1;
    }
    int count = 0;
    if (driver()->hasFeature(QSqlDriver::QuerySize)) {
        count = size();
    } else if (last()) {
        count = at() + 1;
    }
    if (position == QSql::BeforeFirstRow) {
        beforeFirst();
    } else if (position == QSql::AfterLastRow) {
        afterLast();
    } else if (position != at()) {
        seek(position);
    }
    m_RowCount = count;
    return count;
}

int CDBQuery::rowsAffected()
{
    KM_ASSERT_RETURN(!isSelect(), -1);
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
    // QSqlQuery::value() warns when not on a row; a reader stays quiet. A
    // column beyond the record gives an invalid value without a warning.
    if (column < 0 || !isActive() || !QSqlQuery::isValid())
        return QVariant();
    return QSqlQuery::value(column);
}

QVariant CDBQuery::fetchValue(int row, int column)
{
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
    return fetchValue(index(name));
}

QVariant CDBQuery::value(int row, const QString &name)
{
    return fetchValue(row, index(name));
}

int CDBQuery::index(const QString &name) const
{
    return m_ColumnIndexMap.value(name, -1);
}

bool CDBQuery::isNull(int column) const
{
    return fetchValue(column).isNull();
}

bool CDBQuery::isNull(const QString &name) const
{
    return fetchValue(index(name)).isNull();
}

template<typename T>
T CDBQuery::convertValue(const QVariant &value, int variantType, bool *ok, bool convert)
{
    if (ok)
        *ok = convert ? value.canConvert(variantType) : int(value.type()) == variantType;
    QVariant converted = value;
    if (!converted.convert(qMetaTypeId<T>()))
        return T();
    return converted.value<T>();
}

#define KM_DBQUERY_READER_IMPL(Name, T, Q)                                                         \
    T CDBQuery::Name(int column, bool *ok, bool convert) const                                     \
    {                                                                                              \
        return convertValue<T>(fetchValue(column), Q, ok, convert);                                \
    }                                                                                              \
    T CDBQuery::Name(int row, int column, bool *ok, bool convert)                                  \
    {                                                                                              \
        return convertValue<T>(fetchValue(row, column), Q, ok, convert);                           \
    }                                                                                              \
    T CDBQuery::Name(int row, const QString &name, bool *ok, bool convert)                         \
    {                                                                                              \
        return convertValue<T>(fetchValue(row, index(name)), Q, ok, convert);                      \
    }                                                                                              \
    T CDBQuery::Name(const QString &name, bool *ok, bool convert) const                            \
    {                                                                                              \
        return convertValue<T>(fetchValue(index(name)), Q, ok, convert);                           \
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
    return record().count();
}

QString CDBQuery::getColumnName(int column) const
{
    KM_ASSERT_RETURN(isSelect(), QString());
    KM_ASSERT_RETURN(isActive(), QString());
    return record().fieldName(column);
}

QStringList CDBQuery::getColumnNames(const QString &qualifier) const
{
    KM_ASSERT_RETURN(isSelect(), QStringList());
    KM_ASSERT_RETURN(isActive(), QStringList());
    KM_ASSERT_RETURN(!m_ColumnIndexMap.isEmpty(), QStringList());
    QString prefix = qualifier;
    if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('.')))
        prefix += QLatin1Char('.');
    QStringList names;
    for (auto it = m_ColumnIndexMap.constBegin(); it != m_ColumnIndexMap.constEnd(); ++it)
        names << prefix + it.key();
    return names;
}

// ---- text forms ------------------------------------------------------------

QString CDBQuery::toString() const
{
    const QString last = lastQuery();
    QString text;
    if (last == m_Statement || last.isEmpty())
        text = m_Statement;
    else
        text = last;
    if (m_Prepared)
        text += QLatin1Char('\n') + posBoundValsToString();
    return text;
}

QString CDBQuery::posBoundValsToString() const
{
    const int count = boundValues().size();
    if (count == 0)
        return QStringLiteral("- no bound values");
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << QStringLiteral("%1 : %2").arg(i).arg(boundValue(i).toString());
    return lines.join(QLatin1Char('\n'));
}

QString CDBQuery::nameBoundValsToString() const
{
    const QMap<QString, QVariant> values = boundValues();
    if (values.isEmpty())
        return QStringLiteral("- no bound values");
    QStringList lines;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        lines << QStringLiteral("%1 : %2").arg(it.key(), it.value().toString());
    return lines.join(QLatin1Char('\n'));
}
