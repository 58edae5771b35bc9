/*
 * Builds the description of one table or index and tests whether its kind, names and statement fit
 * together.
 */
#include "db/DBDefinition.h"

CDBDefinition::CDBDefinition(quint32 kind, const QString &name, const QString &tableName,
    const QString &sql, bool deprecated)
    : m_Kind(kind)
    , m_Name(name)
    , m_TableName(tableName)
    , m_SQL(sql)
    , m_Deprecated(deprecated)
{
}

bool CDBDefinition::isValid() const
{
    if (m_SQL.isEmpty())
        return false;
    if (isTable())
        return m_Name == m_TableName;
    if (isIndex())
        return m_Name != m_TableName;
    return false;
}

bool CDBDefinition::isNull() const
{
    // The deprecated mark does not count: a definition with only that set is still null.
    return m_Kind == NoKind && m_Name.isEmpty() && m_TableName.isEmpty() && m_SQL.isEmpty();
}
