/*
 * Moves detail texts between rows of tbl_logdetail and implicitly shared values, keeping a text
 * together with the hash used to look it up. The finders get a query from CDBAPI and hand it to
 * getEntry() or getList(), which step through it with the helpers of DBLogRows.h and call
 * fromQuery() on the current row. Writing needs the text and the SpaceID set first; insert() then
 * supplies the ID.
 */
#include "db/DBLogDetail.h"

#include "db/DBAPI.h"
#include "db/DBLogRows.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"

const CDBLogDetail CDBLogDetail::s_Empty;

CDBLogDetail::CDBLogDetail()
    : d(new CDBLogDetailData)
{
}

void CDBLogDetail::setDetail(const QString &detail)
{
    d->Detail = detail;
    d->DetailHash = hashOf(detail);
}

void CDBLogDetail::set(unsigned int id, unsigned int spaceID, unsigned int hash, const QString &detail)
{
    d->ID = id;
    d->SpaceID = spaceID;
    d->DetailHash = hash;
    d->Detail = detail;
}

void CDBLogDetail::setHash(unsigned int hash)
{
    // The same hash keeps the text: with 5 held, setHash(5) changes nothing, while setHash(7)
    // clears the text.
    if (hash == d->DetailHash)
        return;
    d->DetailHash = hash;
    d->Detail = QString();
}

unsigned int CDBLogDetail::getHash() const
{
    // set() can leave a text with hash 0, so that pair is the one case computed here.
    if (d->DetailHash != 0 || d->Detail.isEmpty())
        return d->DetailHash;
    return hashOf(d->Detail);
}

unsigned int CDBLogDetail::hashOf(const QString &detail)
{
    const QByteArray bytes = detail.toUtf8();
    return CStringHelper::fnv1aHash(bytes.constData(), bytes.size());
}

bool CDBLogDetail::isEmpty() const
{
    // A default-constructed detail has its own data block, so the pointer test alone would miss
    // it; the content test catches it.
    return d == s_Empty.d || *d == *s_Empty.d;
}

bool CDBLogDetail::isValid(bool withID) const
{
    if (isEmpty())
        return false;
    return !d->Detail.isEmpty() && (!withID || d->ID != 0);
}

QString CDBLogDetail::toString() const
{
    if (isEmpty())
        return QStringLiteral("empty CDBLogDetail");
    // The text goes in last: a "%1" inside it would otherwise be replaced by a later arg().
    return QStringLiteral("ID: %1 SpaceID: %2 Hash: %3 Detail: %4")
        .arg(d->ID)
        .arg(d->SpaceID)
        .arg(getHash())
        .arg(d->Detail);
}

bool CDBLogDetail::operator==(const CDBLogDetail &other) const
{
    return d == other.d || *d == *other.d;
}

bool CDBLogDetail::fromQuery(const CDBQuery &query)
{
    if (!query.isActive()) {
        kmPrintAssert("query.isActive()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!query.isValid()) {
        kmPrintAssert("query.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    setID(query.valueAsUInt(QStringLiteral("ID"), nullptr, true));
    setSpaceID(query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true));
    // Must come before setDetail(): a differing hash clears the text.
    setHash(query.valueAsUInt(QStringLiteral("DetailHash"), nullptr, true));
    // The hash held is the text's own, whatever the column says.
    setDetail(query.valueAsString(QStringLiteral("Detail"), nullptr, true));
    return true;
}

CDBLogDetail CDBLogDetail::getEntry(CDBQuery query, bool *ok)
{
    // The lambda captures this function's own query, the same object the helper moves to the row.
    return dbLogReadEntry<CDBLogDetail>(query, ok, s_Empty, [&](CDBLogDetail &entry) {
        return entry.fromQuery(query);
    });
}

QList<CDBLogDetail> CDBLogDetail::getList(CDBQuery query, bool *ok)
{
    return dbLogReadList<CDBLogDetail>(query, ok, [&](CDBLogDetail &entry) {
        return entry.fromQuery(query);
    });
}

CDBLogDetail CDBLogDetail::getEntryByID(unsigned int id, bool *ok)
{
    return getEntry(CDBAPI().getLogDetailByID(id), ok);
}

QList<CDBLogDetail> CDBLogDetail::getEntriesByHashes(
    unsigned int spaceID, const QSet<unsigned int> &hashes, bool *ok)
{
    if (hashes.isEmpty()) {
        if (ok)
            *ok = true;
        return QList<CDBLogDetail>();
    }
    // Different texts can share a 32-bit hash, so a caller has to compare the text as well.
    return getList(CDBAPI().getLogDetailsByHashes(spaceID, hashes), ok);
}

QList<CDBLogDetail> CDBLogDetail::getEntriesByIDs(const QList<unsigned int> &ids, bool *ok)
{
    if (ids.isEmpty()) {
        if (ok)
            *ok = true;
        return QList<CDBLogDetail>();
    }
    return getList(CDBAPI().getLogDetailsByIDs(ids), ok);
}

bool CDBLogDetail::insert()
{
    unsigned int id = 0;
    // getHash() rather than the field, so a hash not yet computed is not stored as 0. On failure
    // the ID held stays unchanged.
    if (!CDBAPI().insertLogDetail(d->SpaceID, d->Detail, getHash(), id))
        return false;
    d->ID = id;
    return true;
}

QDebug operator<<(QDebug debug, const CDBLogDetail &detail)
{
    debug.nospace().noquote() << detail.toString();
    return debug;
}
