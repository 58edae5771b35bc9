#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QHash>
#include <QSharedData>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

class CDBConnection;
class CDBResultSet;
class QSqlError;
class QSqlRecord;

// The one query object of the agent: every statement is built, bound,
// executed and read through it.
//
//     bool ok = false;
//     CDBQuery q = CDBQuery::mkPrepared("SELECT ID, Name FROM tbl_file WHERE SpaceID = ?", &ok);
//     q.bindValue(0, spaceId);
//     if (ok && q.execute()) {
//         while (q.next())
//             names << q.valueAsString("Name");
//     }
//
// A query belongs to the thread that made it (it runs on that thread's
// connection). execute() takes the database lock and reads a SELECT to its end
// before releasing it, so the row count is known at once and rows are read
// from memory afterwards. Copies of one query share its statement, bound
// values and result.
//
// Qt prepares the statement and keeps the bound values; the execution and the
// rows are the query's own (CDBResultSet), so the moves, readers and status
// calls below stand in for QSqlQuery's of the same name. Call them on a
// CDBQuery, not through a QSqlQuery reference.
class CDBQuery : public QSqlQuery
{
public:
    // A fixed underlying type: a value outside the table stays a valid
    // Quantifier that quantifierToString() and checkRows() refuse.
    enum Quantifier : int {
        Zero = 0,
        One = 1,
        ZeroOrOne = 2,
        ZeroOrMore = 3,
        OneOrMore = 4,
    };

    // An empty query: no connection, not prepared; executing it fails.
    CDBQuery();
    // A query on a copy of the connection's handle, neither prepared nor executed.
    CDBQuery(CDBConnection &connection, const QString &statement);
    CDBQuery(const CDBQuery &other);
    CDBQuery &operator=(const CDBQuery &other);
    ~CDBQuery();

    // Once the application's stop has begun no statement runs on this thread
    // (CDBConnection::mayRunStatements()): a query that did not run then is
    // the stop's refusal, not a fault of its caller, and is not reported.
    static bool refusedByStop();
    static CDBQuery mkQuery(const QString &statement, bool *ok = nullptr);
    static CDBQuery mkQueryForUpdate(const QString &statement, bool *ok = nullptr);
    static CDBQuery mkPrepared(const QString &statement, bool *ok = nullptr);
    static CDBQuery mkPreparedForUpdate(const QString &statement, bool *ok = nullptr);
    static CDBQuery mkPreparedNoForUpdate(const QString &statement, bool *ok = nullptr);

    // Binding works only on a prepared query. The QByteArray, QDateTime and
    // QString forms bind a null of their type for a null value.
    void bindValue(
        const QString &placeholder, const QVariant &value, QSql::ParamType type = QSql::In);
    void bindValue(
        const QString &placeholder, const QByteArray &value, QSql::ParamType type = QSql::In);
    void bindValue(
        const QString &placeholder, const QDateTime &value, QSql::ParamType type = QSql::In);
    void bindValue(
        const QString &placeholder, const QString &value, QSql::ParamType type = QSql::In);
    void bindValue(int position, const QVariant &value, QSql::ParamType type = QSql::In);
    void bindValue(int position, const QByteArray &value, QSql::ParamType type = QSql::In);
    void bindValue(int position, const QDateTime &value, QSql::ParamType type = QSql::In);
    void bindValue(int position, const QString &value, QSql::ParamType type = QSql::In);
    void addBindValue(const QVariant &value, QSql::ParamType type = QSql::In);
    void addBindValue(const QByteArray &value, QSql::ParamType type = QSql::In);
    void addBindValue(const QDateTime &value, QSql::ParamType type = QSql::In);
    void addBindValue(const QString &value, QSql::ParamType type = QSql::In);
    template<typename T>
    void bindNull(int position, QSql::ParamType type = QSql::In)
    {
        bindValue(position, QVariant(QVariant::Type(qMetaTypeId<T>())), type);
    }
    QVariant boundValue(const QString &placeholder) const;
    QVariant boundValue(int position) const;
    QMap<QString, QVariant> boundValues() const;

    // Prepares the statement through Qt's driver; a copy that still shares
    // the earlier result keeps it.
    bool prepare(const QString &statement);
    bool execute(int *rows = nullptr, bool *constraint = nullptr);
    bool executeAndGetLastInsertID(unsigned &id, int *rows = nullptr, bool *constraint = nullptr);

    int getRows();
    int rowCount();
    int rowsAffected();
    bool fetchAll();
    bool checkRows(Quantifier quantifier);
    static QString quantifierToString(Quantifier quantifier);

    bool getLastInsertID(QVariant &id);
    bool getLastInsertID(unsigned &id);
    bool getLastInsertID(int &id);
    bool getLastInsertID(qulonglong &id);
    bool getLastInsertID(qlonglong &id);

    // Over the rows of the last execution, with QSqlQuery's positions.
    bool next();
    bool previous();
    bool first();
    bool last();
    bool seek(int index, bool relative = false);
    int at() const;
    bool isValid() const;
    bool isActive() const;
    QSqlError lastError() const;
    QSqlRecord record() const;
    int numRowsAffected() const;
    QVariant lastInsertId() const;

    QVariant value(int column) const;
    QVariant value(int row, int column);
    QVariant value(const QString &name) const;
    QVariant value(int row, const QString &name);
    int index(const QString &name) const;
    bool isNull(int column) const;
    bool isNull(const QString &name) const;

    // Typed readers. ok (may be null) tells whether the stored value has
    // exactly the reader's type, or with convert set, whether it converts.
    // The result is the converted value, or the type's default.
    bool valueAsBool(int column, bool *ok = nullptr, bool convert = false) const;
    bool valueAsBool(int row, int column, bool *ok = nullptr, bool convert = false);
    bool valueAsBool(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    bool valueAsBool(const QString &name, bool *ok = nullptr, bool convert = false) const;

    int valueAsInt(int column, bool *ok = nullptr, bool convert = false) const;
    int valueAsInt(int row, int column, bool *ok = nullptr, bool convert = false);
    int valueAsInt(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    int valueAsInt(const QString &name, bool *ok = nullptr, bool convert = false) const;

    uint valueAsUInt(int column, bool *ok = nullptr, bool convert = false) const;
    uint valueAsUInt(int row, int column, bool *ok = nullptr, bool convert = false);
    uint valueAsUInt(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    uint valueAsUInt(const QString &name, bool *ok = nullptr, bool convert = false) const;

    qlonglong valueAsLongLong(int column, bool *ok = nullptr, bool convert = false) const;
    qlonglong valueAsLongLong(int row, int column, bool *ok = nullptr, bool convert = false);
    qlonglong valueAsLongLong(
        int row, const QString &name, bool *ok = nullptr, bool convert = false);
    qlonglong valueAsLongLong(const QString &name, bool *ok = nullptr, bool convert = false) const;

    qulonglong valueAsULongLong(int column, bool *ok = nullptr, bool convert = false) const;
    qulonglong valueAsULongLong(int row, int column, bool *ok = nullptr, bool convert = false);
    qulonglong valueAsULongLong(
        int row, const QString &name, bool *ok = nullptr, bool convert = false);
    qulonglong valueAsULongLong(
        const QString &name, bool *ok = nullptr, bool convert = false) const;

    float valueAsFloat(int column, bool *ok = nullptr, bool convert = false) const;
    float valueAsFloat(int row, int column, bool *ok = nullptr, bool convert = false);
    float valueAsFloat(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    float valueAsFloat(const QString &name, bool *ok = nullptr, bool convert = false) const;

    double valueAsDouble(int column, bool *ok = nullptr, bool convert = false) const;
    double valueAsDouble(int row, int column, bool *ok = nullptr, bool convert = false);
    double valueAsDouble(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    double valueAsDouble(const QString &name, bool *ok = nullptr, bool convert = false) const;

    QByteArray valueAsByteArray(int column, bool *ok = nullptr, bool convert = false) const;
    QByteArray valueAsByteArray(int row, int column, bool *ok = nullptr, bool convert = false);
    QByteArray valueAsByteArray(
        int row, const QString &name, bool *ok = nullptr, bool convert = false);
    QByteArray valueAsByteArray(
        const QString &name, bool *ok = nullptr, bool convert = false) const;

    QString valueAsString(int column, bool *ok = nullptr, bool convert = false) const;
    QString valueAsString(int row, int column, bool *ok = nullptr, bool convert = false);
    QString valueAsString(int row, const QString &name, bool *ok = nullptr, bool convert = false);
    QString valueAsString(const QString &name, bool *ok = nullptr, bool convert = false) const;

    QDateTime valueAsDateTime(int column, bool *ok = nullptr, bool convert = false) const;
    QDateTime valueAsDateTime(int row, int column, bool *ok = nullptr, bool convert = false);
    QDateTime valueAsDateTime(
        int row, const QString &name, bool *ok = nullptr, bool convert = false);
    QDateTime valueAsDateTime(const QString &name, bool *ok = nullptr, bool convert = false) const;

    int getColumns() const;
    QString getColumnName(int column) const;
    QStringList getColumnNames(const QString &qualifier = QString()) const;

    const QString &getStatement() const { return m_Statement; }
    QString toString() const;
    QString posBoundValsToString() const;
    QString nameBoundValsToString() const;

    // True when the statement begins with "SELECT" (any case), or Qt saw a
    // result set at an earlier execution.
    bool isSelect() const;
    bool isPrepared() const { return m_Prepared; }
    void setPrepared(bool prepared) { m_Prepared = prepared; }
    CDBConnection *connection() const { return m_QueryConnection; }
    void clear();

    // A query handed out by the statement cache carries the cache entry's
    // lease; copies share it. The cache hands a stored statement out again
    // only while nobody but the cache holds its lease, so re-running a
    // statement text never replaces rows that another copy is still reading.
    class CLease : public QSharedData
    {
    };
    using CLeasePtr = QExplicitlySharedDataPointer<CLease>;
    const CLeasePtr &lease() const { return m_Lease; }
    void setLease(const CLeasePtr &lease) { m_Lease = lease; }

private:
    friend class CDBConnection;

    void setRowCount(int rows) { m_RowCount = rows; }
    // Runs the statement (a plain one is prepared first); CDBConnection
    // calls it inside the database lock.
    bool run();
    QVariant fetchValue(int column) const;
    QVariant fetchValue(int row, int column);
    template<typename T>
    T readValue(int column, int variantType, bool *ok, bool convert) const;
    template<typename T>
    static T convertValue(const QVariant &value, int variantType, bool *ok, bool convert);

    QString m_Statement;
    bool m_Prepared = false;
    // Rows of a SELECT or rows affected by another statement; -1 until counted.
    int m_RowCount = -1;
    CDBConnection *m_QueryConnection = nullptr;
    // Shared by the copies, as Qt shares the statement: rows, position,
    // status and the statement's column map.
    QExplicitlySharedDataPointer<CDBResultSet> m_Result;
    CLeasePtr m_Lease;
};
