#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One declared table or index of the local database: what it is, its name,
// the table it belongs to, its complete CREATE statement and whether the
// schema still uses it. CCreateDatabase declares one per object; the schema
// engine compares their texts with the ones a database file holds. A plain
// value, copied freely and read from any thread.
class CDBDefinition
{
public:
    // Stored as an unsigned 32-bit number.
    enum Kind : quint32 { NoKind = 0, TableKind = 1, IndexKind = 2 };

    CDBDefinition() = default;
    CDBDefinition(quint32 kind, const QString &name, const QString &tableName, const QString &sql,
        bool deprecated);

    quint32 kind() const { return m_Kind; }
    QString name() const { return m_Name; }
    // The table itself for a table, the indexed table for an index.
    QString tableName() const { return m_TableName; }
    // The complete CREATE statement, simplified (single blanks, trimmed).
    QString sql() const { return m_SQL; }
    bool isDeprecated() const { return m_Deprecated; }

    bool isTable() const { return m_Kind == TableKind; }
    bool isIndex() const { return m_Kind == IndexKind; }
    // A table names itself as its table, an index names another one; both
    // need a statement. Every other kind is invalid.
    bool isValid() const;
    bool isNull() const;

private:
    quint32 m_Kind = NoKind;
    QString m_Name;
    QString m_TableName;
    QString m_SQL;
    bool m_Deprecated = false;
};

Q_DECLARE_TYPEINFO(CDBDefinition, Q_MOVABLE_TYPE);

// Definitions keyed by the name of their table or index.
using CDBDefinitionMap = QHash<QString, CDBDefinition>;

// What a comparison of two definition maps found, name by name. The engine
// passes the declared definitions as left and those read from the file as
// right.
class CDBCompareResult
{
public:
    // Declared but missing from the file.
    QList<CDBDefinition> leftOnly;
    // In the file but not declared.
    QList<CDBDefinition> rightOnly;
    // On both sides and equal (one of the two).
    QList<CDBDefinition> equal;
    // On both sides with different texts: (left, right).
    QList<QPair<CDBDefinition, CDBDefinition>> changed;
};

// One table as the file holds it: its CREATE TABLE text (empty when the
// table does not exist) and the CREATE INDEX texts of its indices.
using CDBTableInfo = QPair<QString, QStringList>;
