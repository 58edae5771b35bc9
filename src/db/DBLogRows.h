#pragma once

#include <QList>

#include "db/DBQuery.h"
#include "kernel/Global.h"

// The read frame shared by the activity-log records, which are shared values
// rather than CDBObject records: `load(entry)` fills one entry from the
// query's current row.

// At most one row; `empty` for an unusable query or more than one row.
template<typename C, typename Load>
C dbLogReadEntry(CDBQuery &query, bool *ok, const C &empty, Load load)
{
    bool localOk = false;
    if (!ok)
        ok = &localOk;
    *ok = false;
    if (!query.isActive() || !query.isSelect()) {
        if (!CDBQuery::refusedByStop())
            kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return empty;
    }
    *ok = query.checkRows(CDBQuery::ZeroOrOne);
    if (!*ok) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return empty;
    }
    C entry;
    if (query.first())
        *ok = load(entry);
    return entry;
}

// Every row. A broken row fails the whole read, so callers can tell a broken
// page from an empty one.
template<typename C, typename Load>
QList<C> dbLogReadList(CDBQuery &query, bool *ok, Load load)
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
    const int rows = query.getRows();
    if (rows > 0)
        list.reserve(rows);
    C entry;
    while (query.next()) {
        if (!load(entry))
            return QList<C>();
        if (!entry.isValid(true)) {
            kmPrintAssert("entry.isValid()", __FILE__, __LINE__, nullptr);
            return QList<C>();
        }
        list.append(entry);
    }
    *ok = true;
    return list;
}
