#pragma once

#include <cmath>
#include <type_traits>

#include <QByteArray>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// Column type markers: empty types whose meta-type ids a record passes to
// copyField() to say how a member is written. Registered on first use.
struct NullStringIfEmpty
{
};
struct EmptyStringIfNull
{
};
struct NullByteArrayIfEmpty
{
};
struct EmptyByteArrayIfNull
{
};

namespace CDBObjectPrivate {
struct EnumAsIntPrivate
{
};
struct FlagsAsIntPrivate
{
};

// The column type a record passes for a marker, registering the marker on
// first use.
template<typename Marker>
inline QMetaType::Type columnType()
{
    return QMetaType::Type(qMetaTypeId<Marker>());
}
} // namespace CDBObjectPrivate

Q_DECLARE_METATYPE(NullStringIfEmpty)
Q_DECLARE_METATYPE(EmptyStringIfNull)
Q_DECLARE_METATYPE(NullByteArrayIfEmpty)
Q_DECLARE_METATYPE(EmptyByteArrayIfNull)
Q_DECLARE_METATYPE(CDBObjectPrivate::EnumAsIntPrivate)
Q_DECLARE_METATYPE(CDBObjectPrivate::FlagsAsIntPrivate)

// The shared data of a record. Copies travel between threads (a record
// handed to another thread's slot, a copy taken and dropped there); the
// writer of a record whose other copies are gone writes the block in place.
// Qt's detach reads the share count relaxed, which does not order another
// thread's reading of its dropped copy before that write: every writing
// access here looks at the count with acquire order first.
template<typename TData>
class CDBRecordDataPointer : public QSharedDataPointer<TData>
{
    using Base = QSharedDataPointer<TData>;

public:
    CDBRecordDataPointer() = default;
    explicit CDBRecordDataPointer(TData *data)
        : Base(data)
    {
    }

    void detach()
    {
        acquireShares();
        Base::detach();
    }
    TData *data()
    {
        acquireShares();
        return Base::data();
    }
    const TData *data() const { return Base::data(); }
    TData *operator->()
    {
        acquireShares();
        return Base::operator->();
    }
    const TData *operator->() const { return Base::operator->(); }
    TData &operator*()
    {
        acquireShares();
        return Base::operator*();
    }
    const TData &operator*() const { return Base::operator*(); }
    operator TData *()
    {
        acquireShares();
        return Base::data();
    }
    operator const TData *() const { return Base::constData(); }

private:
    void acquireShares() const
    {
        if (const TData *shared = Base::constData())
            (void)shared->ref.loadAcquire();
    }
};

// The record template: every table read and written row by row has a record
// class C deriving from CDBObject<C, TData>, where TData is a QSharedData with
// one member per column (and a few cached values that are not stored).
//
// A record is a value. Copies share m_Data until one of them is changed
// through a setter; m_LoadedData is the baseline of the last load or write, so
// a commit of a stored record writes only the columns that differ from it:
//
//     CDBFile f = CDBFile::getEntryByID(7u, &ok);   // loaded: no changes
//     f.setName("b.txt");                           // m_Data detached
//     f.commitDB(CDBFile::CommitAuto);              // UPDATE tbl_file SET Name = ? WHERE ID = ?
//
// A record class supplies the static getTableName() and getIDColumnName(),
// copyFields() calling copyField() once per column with the member, its setter
// and column type, and commitDB(), deleteDB(), isValid() and toString().
// Loading goes through the setters, never straight into the data.
//
// Statements run on the calling thread's connection; the template opens no
// transaction (callers that write several records wrap them in a
// CDBTransactionGuard). One record object is used by one thread at a time;
// copies may travel between threads.
//
// Failures are returned (bool, ok flags, s_Empty) and reported through
// kmPrintAssert with the texts the callers and tests rely on.
template<typename C, typename TData>
class CDBObject
{
public:
    enum CommitMode {
        CommitAuto = 0, // insert when the ID is 0, else update
        CommitInsert = 1,
        CommitUpdate = 2,
    };

    enum CopyMode {
        CopyNone = 0,
        CopyFromDB = 1,
        CopyAllForDB = 2,
        CopyChangedForDB = 3,
    };

    // Member-type tags that pick the conversions.
    template<typename T>
    struct Type
    {
    };
    template<typename T>
    struct EnumType : Type<T>
    {
    };
    template<typename T>
    struct NonEnumType : Type<T>
    {
    };

    // One default-constructed record per class: what failed lookups return
    // and what isValid() compares against.
    static const C s_Empty;

    CDBObject()
        : m_Data(new TData)
        , m_LoadedData(m_Data)
    {
    }
    CDBObject(const CDBObject &other) = default;
    CDBObject &operator=(const CDBObject &other) = default;

    virtual bool commitDB(CommitMode mode) = 0;
    virtual bool deleteDB() = 0;
    virtual bool isValid(bool withID) const = 0;
    virtual QString toString() const = 0;
    virtual ~CDBObject() = default;

    bool operator==(const C &other) const
    {
        const CDBObject &o = other;
        return m_Data.constData() == o.m_Data.constData() || *m_Data == *o.m_Data;
    }
    bool operator!=(const C &other) const { return !(*this == other); }

    // Loads the row the query stands on.
    bool fromQuery(const CDBQuery &query);

    static C getEntry(CDBQuery query, bool *ok = nullptr);
    template<typename T>
    static C getEntryByID(T id, bool *ok = nullptr);
    static QList<C> getList(CDBQuery query, bool *ok = nullptr);

    // Database form of a member's value (var) for the column type.
    template<typename T>
    static QVariant convertForDB(const QVariant &var, QMetaType::Type targetType, NonEnumType<T>);
    template<typename T>
    static QVariant convertForDB(const QVariant &var, QMetaType::Type targetType, EnumType<T>);
    template<typename E>
    static QVariant convertForDB(const QVariant &var, QMetaType::Type targetType, NonEnumType<QFlags<E>>);
    template<typename T>
    static bool canConvertForDB(const QVariant &var, QMetaType::Type targetType, Type<T>);

    template<typename T>
    static bool canConvertFromDB(const QVariant &var);
    template<typename T>
    static T convertFromDB(const QVariant &var);

protected:
    virtual void copyFields() = 0;

    template<typename T>
    bool commitDB(T &idMember, CommitMode mode);
    template<typename T>
    bool deleteDB(T &idMember);

    template<typename T, typename Setter>
    void copyField(const QString &columnName, T TData::*member, Setter setter,
        QMetaType::Type columnType = QMetaType::Type(0));

    // True when the record's data equals that of s_Empty.
    bool isEmptyRecord() const { return *m_Data == *s_Empty.m_Data; }

    CDBRecordDataPointer<TData> m_Data;
    QHash<QString, QVariant> m_UpdatedFieldValues;
    qint32 m_CopyMode = CopyNone;
    CDBRecordDataPointer<TData> m_LoadedData;

private:
    template<typename T>
    using TagOf = typename std::conditional<std::is_enum<T>::value, EnumType<T>, NonEnumType<T>>::type;

    template<typename T>
    static bool isChanged(const T &current, const T &loaded)
    {
        return !(current == loaded);
    }
    static bool isChanged(const double &current, const double &loaded)
    {
        return current != loaded || std::isnan(current) || std::isnan(loaded);
    }

    template<typename T>
    static void ensureFlagsConverter(Type<T>)
    {
    }
    template<typename E>
    static void ensureFlagsConverter(Type<QFlags<E>>)
    {
        if (QMetaType::hasRegisteredConverterFunction<QFlags<E>, unsigned int>())
            return;
        const bool ok = QMetaType::registerConverter<QFlags<E>, unsigned int>(
            [](const QFlags<E> &flags) { return static_cast<unsigned int>(int(flags)); });
        if (!ok && !QMetaType::hasRegisteredConverterFunction<QFlags<E>, unsigned int>())
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }

    template<typename T>
    static T fromDBValue(const QVariant &var, bool *ok, NonEnumType<T>)
    {
        if (var.userType() == qMetaTypeId<T>()) {
            *ok = true;
            return var.value<T>();
        }
        // A missing column reads as an invalid value; SQL NULL as a null one,
        // which is the type's empty value.
        if (var.isValid() && var.isNull()) {
            *ok = true;
            return T();
        }
        *ok = var.isValid() && var.canConvert<T>();
        if (!*ok)
            return T();
        QVariant copy(var);
        *ok = copy.convert(qMetaTypeId<T>());
        return *ok ? copy.value<T>() : T();
    }
    template<typename T>
    static T fromDBValue(const QVariant &var, bool *ok, EnumType<T>)
    {
        const int value = fromDBValue(var, ok, NonEnumType<int>());
        return static_cast<T>(value);
    }
    template<typename E>
    static QFlags<E> fromDBValue(const QVariant &var, bool *ok, NonEnumType<QFlags<E>>)
    {
        const unsigned int value = fromDBValue(var, ok, NonEnumType<unsigned int>());
        return QFlags<E>(QFlag(int(value)));
    }
};

template<typename C, typename TData>
const C CDBObject<C, TData>::s_Empty;

// ---- conversions -----------------------------------------------------------

template<typename C, typename TData>
template<typename T>
QVariant CDBObject<C, TData>::convertForDB(
    const QVariant &var, QMetaType::Type targetType, NonEnumType<T>)
{
    const int type = int(targetType);
    if (type == 0)
        return var;
    if (type == qMetaTypeId<NullStringIfEmpty>())
        return var.toString().isEmpty() ? QVariant(QVariant::String) : var;
    if (type == qMetaTypeId<EmptyStringIfNull>())
        return var.toString().isNull() ? QVariant(QString(QLatin1String(""))) : var;
    if (type == qMetaTypeId<NullByteArrayIfEmpty>())
        return var.toByteArray().isEmpty() ? QVariant(QVariant::ByteArray) : var;
    if (type == qMetaTypeId<EmptyByteArrayIfNull>())
        return var.toByteArray().isNull() ? QVariant(QByteArray("")) : var;
    if (type == qMetaTypeId<CDBObjectPrivate::EnumAsIntPrivate>()) {
        if (var.userType() == QMetaType::Int)
            return var;
        bool ok = false;
        const int value = var.toInt(&ok);
        return QVariant(ok ? value : 0);
    }
    if (type == qMetaTypeId<CDBObjectPrivate::FlagsAsIntPrivate>())
        return QVariant(var.toUInt());
    QVariant converted(var);
    converted.convert(type);
    return converted;
}

template<typename C, typename TData>
template<typename T>
QVariant CDBObject<C, TData>::convertForDB(
    const QVariant &var, QMetaType::Type targetType, EnumType<T>)
{
    if (int(targetType) == qMetaTypeId<CDBObjectPrivate::EnumAsIntPrivate>()) {
        if (var.userType() == QMetaType::Int)
            return var;
        if (var.userType() == qMetaTypeId<T>())
            return QVariant(int(var.value<T>()));
        bool ok = false;
        const int value = var.toInt(&ok);
        return QVariant(ok ? value : 0);
    }
    return convertForDB<int>(var, targetType, NonEnumType<int>());
}

template<typename C, typename TData>
template<typename E>
QVariant CDBObject<C, TData>::convertForDB(
    const QVariant &var, QMetaType::Type targetType, NonEnumType<QFlags<E>>)
{
    if (int(targetType) == qMetaTypeId<CDBObjectPrivate::FlagsAsIntPrivate>()) {
        if (var.userType() == qMetaTypeId<QFlags<E>>())
            return QVariant(static_cast<unsigned int>(int(var.value<QFlags<E>>())));
        return QVariant(var.toUInt());
    }
    return convertForDB<unsigned int>(var, targetType, NonEnumType<unsigned int>());
}

template<typename C, typename TData>
template<typename T>
bool CDBObject<C, TData>::canConvertForDB(
    const QVariant &var, QMetaType::Type targetType, Type<T>)
{
    const int type = int(targetType);
    if (type == 0)
        return true;
    if (type == qMetaTypeId<NullStringIfEmpty>() || type == qMetaTypeId<EmptyStringIfNull>())
        return var.userType() == QMetaType::QString;
    if (type == qMetaTypeId<NullByteArrayIfEmpty>() || type == qMetaTypeId<EmptyByteArrayIfNull>())
        return var.userType() == QMetaType::QByteArray;
    if (type == qMetaTypeId<CDBObjectPrivate::EnumAsIntPrivate>()
        || type == qMetaTypeId<CDBObjectPrivate::FlagsAsIntPrivate>())
        return var.userType() >= QMetaType::User;
    return var.canConvert(type);
}

template<typename C, typename TData>
template<typename T>
bool CDBObject<C, TData>::canConvertFromDB(const QVariant &var)
{
    bool ok = false;
    fromDBValue(var, &ok, TagOf<T>());
    return ok;
}

template<typename C, typename TData>
template<typename T>
T CDBObject<C, TData>::convertFromDB(const QVariant &var)
{
    bool ok = false;
    const T value = fromDBValue(var, &ok, TagOf<T>());
    if (!ok)
        kmPrintAssert("canConvertFromDB<T>(var)", __FILE__, __LINE__, nullptr);
    return value;
}

// ---- one column ------------------------------------------------------------

template<typename C, typename TData>
template<typename T, typename Setter>
void CDBObject<C, TData>::copyField(
    const QString &columnName, T TData::*member, Setter setter, QMetaType::Type columnType)
{
    ensureFlagsConverter(Type<T>());
    if (columnName.isEmpty()) {
        kmPrintAssert("!columnName.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!member) {
        kmPrintAssert("member", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!setter) {
        kmPrintAssert("setter", __FILE__, __LINE__, nullptr);
        return;
    }
    switch (m_CopyMode) {
    case CopyFromDB: {
        C *derivedThis = dynamic_cast<C *>(this);
        if (!derivedThis) {
            kmPrintAssert("derivedThis", __FILE__, __LINE__, nullptr);
            return;
        }
        const QVariant value = m_UpdatedFieldValues.value(columnName);
        if (!canConvertFromDB<T>(value))
            kmPrintAssert("canConvertFromDB<T>(m_UpdatedFieldValues[columnName])", __FILE__,
                __LINE__, nullptr);
        (derivedThis->*setter)(convertFromDB<T>(value));
        return;
    }
    case CopyAllForDB:
    case CopyChangedForDB: {
        const T &current = m_Data.constData()->*member;
        if (m_CopyMode == CopyChangedForDB && !isChanged(current, m_LoadedData.constData()->*member))
            return;
        const QVariant varValue = QVariant::fromValue(current);
        if (!canConvertForDB(varValue, columnType, Type<T>()))
            kmPrintAssert("canConvertForDB<T>(varValue, columnType)", __FILE__, __LINE__, nullptr);
        if (m_UpdatedFieldValues.contains(columnName))
            kmPrintAssert("!m_UpdatedFieldValues.contains(columnName)", __FILE__, __LINE__, nullptr);
        if (canConvertForDB(varValue, columnType, Type<T>())) {
            m_UpdatedFieldValues.insert(columnName, convertForDB(varValue, columnType, TagOf<T>()));
        } else {
            kmPrintAssert("canConvertForDB<T>(var, targetType)", __FILE__, __LINE__, nullptr);
            m_UpdatedFieldValues.insert(columnName, varValue);
        }
        return;
    }
    default:
        return;
    }
}

// ---- commit and delete -----------------------------------------------------

template<typename C, typename TData>
template<typename T>
bool CDBObject<C, TData>::commitDB(T &idMember, CommitMode mode)
{
    m_UpdatedFieldValues.clear();
    if (mode == CommitAuto)
        mode = idMember ? CommitUpdate : CommitInsert;
    const bool insert = mode == CommitInsert;
    m_CopyMode = insert ? CopyAllForDB : CopyChangedForDB;
    copyFields();
    m_CopyMode = CopyNone;

    const QString idColumn = C::getIDColumnName();
    if (idMember && m_UpdatedFieldValues.contains(idColumn)
        && !(idMember == m_UpdatedFieldValues[idColumn].template value<T>())) {
        kmPrintAssert("!idMember || !m_UpdatedFieldValues.contains(C::getIDColumnName()) || "
                      "(idMember == m_UpdatedFieldValues[C::getIDColumnName()].template value<T>())",
            __FILE__, __LINE__, nullptr);
        m_UpdatedFieldValues.clear();
        return false;
    }
    if (!insert || !idMember)
        m_UpdatedFieldValues.remove(idColumn);
    if (m_UpdatedFieldValues.isEmpty())
        return true;

    QStringList columns;
    QVariantList values;
    for (auto it = m_UpdatedFieldValues.constBegin(); it != m_UpdatedFieldValues.constEnd(); ++it) {
        columns << (insert ? it.key() : QStringLiteral("%1 = ?").arg(it.key()));
        values << it.value();
    }
    m_UpdatedFieldValues.clear();

    QString statement;
    if (insert) {
        statement = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                        .arg(C::getTableName(), columns.join(QStringLiteral(", ")),
                            QStringLiteral("?, ").repeated(values.size() - 1)
                                + QStringLiteral("?"));
    } else {
        statement = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                        .arg(C::getTableName(), columns.join(QStringLiteral(", ")), idColumn);
    }
    bool prepared = false;
    CDBQuery query = CDBQuery::mkPrepared(statement, &prepared);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    if (!insert)
        query.bindValue(values.size(), QVariant::fromValue(idMember));

    int rowsAffected = 0;
    bool duplicateKeyError = false;
    bool ok = false;
    if (insert && !idMember) {
        unsigned int newID = 0;
        ok = prepared && query.executeAndGetLastInsertID(newID, &rowsAffected, &duplicateKeyError);
        if (ok)
            idMember = T(newID);
    } else {
        ok = prepared && query.execute(&rowsAffected, &duplicateKeyError);
    }
    // A statement the stop refused is no fault of this record.
    const bool refused = !ok && CDBQuery::refusedByStop();
    if (!ok && !refused)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    if (rowsAffected != 1 && !refused)
        kmPrintAssert("rowsAffected == 1", __FILE__, __LINE__, nullptr);
    if (duplicateKeyError)
        kmPrintAssert("!duplicateKeyError", __FILE__, __LINE__, nullptr);

    // Only a statement that wrote exactly this row counts as stored: a
    // constraint hit or a vanished row keeps the baseline, so the next commit
    // tries the same change again instead of losing it.
    const bool stored = ok && !duplicateKeyError && rowsAffected == 1;
    if (stored)
        m_LoadedData = m_Data;
    return stored;
}

template<typename C, typename TData>
template<typename T>
bool CDBObject<C, TData>::deleteDB(T &idMember)
{
    if (!idMember) {
        kmPrintAssert("idMember", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool prepared = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(C::getTableName(), C::getIDColumnName()),
        &prepared);
    query.bindValue(0, QVariant::fromValue(idMember));
    int rows = 0;
    if (!prepared || !query.execute(&rows))
        return false;
    // A row already gone (removed by another path, a stale copy) is no
    // delete this object did: it keeps its ID so the caller sees the miss.
    if (rows != 1) {
        KM_WARNING << "Database statement changed an unexpected number of rows. Statement:"
                   << query.getStatement() << "Expected: one Changed:" << rows;
        return false;
    }
    idMember = 0;
    m_LoadedData = m_Data;
    return true;
}

// ---- loading ---------------------------------------------------------------

template<typename C, typename TData>
bool CDBObject<C, TData>::fromQuery(const CDBQuery &query)
{
    if (!query.isActive()) {
        kmPrintAssert("query.isActive()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!query.isValid()) {
        kmPrintAssert("query.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_UpdatedFieldValues.clear();
    // By position: the names come from the statement's column list, and a
    // later column of the same name wins, as in the query's name lookup.
    const int columns = query.getColumns();
    for (int column = 0; column < columns; ++column)
        m_UpdatedFieldValues.insert(query.getColumnName(column), query.value(column));
    m_CopyMode = CopyFromDB;
    copyFields();
    m_CopyMode = CopyNone;
    m_UpdatedFieldValues.clear();
    m_LoadedData = m_Data;
    return true;
}

template<typename C, typename TData>
C CDBObject<C, TData>::getEntry(CDBQuery query, bool *ok)
{
    bool localOk = false;
    if (!ok)
        ok = &localOk;
    *ok = false;
    if (!query.isActive() || !query.isSelect()) {
        if (!CDBQuery::refusedByStop())
            kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return s_Empty;
    }
    *ok = query.checkRows(CDBQuery::ZeroOrOne);
    if (!*ok) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return s_Empty;
    }
    C entry;
    if (query.first())
        *ok = entry.fromQuery(query);
    return entry;
}

template<typename C, typename TData>
template<typename T>
C CDBObject<C, TData>::getEntryByID(T id, bool *ok)
{
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(C::getTableName(), C::getIDColumnName()));
    query.bindValue(0, QVariant::fromValue(id));
    query.execute();
    return getEntry(query, ok);
}

template<typename C, typename TData>
QList<C> CDBObject<C, TData>::getList(CDBQuery query, bool *ok)
{
    bool localOk = false;
    if (!ok)
        ok = &localOk;
    *ok = false;
    QList<C> list;
    if (!query.isActive() || !query.isSelect()) {
        if (!CDBQuery::refusedByStop())
            kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return list;
    }
    *ok = true;
    const int rows = query.getRows();
    if (rows > 0)
        list.reserve(rows);
    C entry;
    while (query.next()) {
        if (!entry.fromQuery(query)) {
            *ok = false;
            return QList<C>();
        }
        if (!entry.isValid(true)) {
            kmPrintAssert("entry.isValid()", __FILE__, __LINE__, nullptr);
            *ok = false;
            return QList<C>();
        }
        list.append(entry);
    }
    *ok = true;
    return list;
}
