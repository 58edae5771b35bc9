#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "db/DBDefinition.h"

// The schema engine of the local SQLite database. The schema is declared in
// code, not kept as SQL files: initDBDefinitions() declares every table and
// index, in catalogue order, through createColumn(), defineTable() and
// defineIndex(), which compose the exact CREATE statements. The engine later
// compares those texts with the ones SQLite keeps in sqlite_master, so one
// blank or a letter's case in a declaration decides whether a table is
// rebuilt at every start.
//
// One object per database start, created on the stack on the main thread
// during boot. The definitions are filled once by the constructor and only
// read afterwards.
class CCreateDatabase
{
public:
    // What a column holds; its SQLite type text follows from this alone.
    enum DBType {
        DBT_UInt = 0,
        DBT_Int = 1,
        DBT_UDouble = 2, // points in time: ms since 1970 UTC
        DBT_Latin1 = 3, // global IDs, log positions, version strings
        DBT_Latin1CI = 4,
        DBT_Unicode = 5,
        DBT_UnicodeCI = 6,
        DBT_Blob = 7,
        DBT_MediumText = 8,
        DBT_MediumTextCI = 9,
        DBT_Text = 10, // file paths and names
        DBT_TextCI = 11,
        DBT_VarBinary = 12, // digests, keys, URLs
        DBT_UInt64 = 13,
        DBT_Int64 = 14
    };

    enum DBDefault {
        DBD_None = 0,
        DBD_Zero = 1,
        DBD_ZeroReal = 2,
        DBD_CurrentTimestamp = 3,
        DBD_1024 = 4,
        DBD_3600 = 5,
        DBD_One = 6,
        DBD_MinusOne = 7,
        DBD_UIntMax = 8,
        DBD_EmptyString = 9
    };

    // Schema version of the declared schema, recorded in tbl_control.
    static constexpr int CURRENT_DATABASE_VERSION = 51;

    CCreateDatabase();
    // PENDING(db): start-up constructor (start-up controller, connection check) and the engine operations

    // The column's SQL text: name, type, nullability, primary key, default.
    // The width is the declared maximum length of a bounded string; SQLite
    // neither stores nor enforces it, so it is not part of the text.
    static QString createColumn(const QString &name, DBType type, int width, bool nullable,
        bool primaryKey, DBDefault defaultValue);
    // Columns and table constraints in declaration order. A name already
    // declared keeps its first definition.
    void defineTable(
        const QString &name, const QStringList &columnsAndConstraints, bool deprecated);
    // A partial index passes its condition ("WHERE ...") as the last argument.
    void defineIndex(const QString &name, const QString &tableName, const QStringList &columns,
        bool unique, bool deprecated, const QString &whereClause = QString());
    // Declares the whole schema. Reads nothing from a database.
    void initDBDefinitions();

    const QHash<QString, CDBDefinition> &tableDefinitions() const { return m_TableDefinitions; }
    const QHash<QString, CDBDefinition> &indexDefinitions() const { return m_IndexDefinitions; }
    // Every definition in the order of declaration (each table followed by
    // its indices); the maps themselves carry no order.
    QList<CDBDefinition> definitionsInOrder() const;

private:
    Q_DISABLE_COPY(CCreateDatabase)

    QHash<QString, CDBDefinition> m_TableDefinitions;
    QHash<QString, CDBDefinition> m_IndexDefinitions;
    // Kind and name of each stored definition, in declaration order.
    QList<QPair<quint32, QString>> m_DeclarationOrder;
};
