#pragma once

#include <QDebug>
#include <QList>
#include <QSet>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

class CDBQuery;

class CDBLogDetailData : public QSharedData
{
public:
    bool operator==(const CDBLogDetailData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && DetailHash == other.DetailHash
            && Detail == other.Detail;
    }

    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    // FNV-1a of the UTF-8 text, or 0 while not computed.
    unsigned int DetailHash = 0;
    QString Detail;
};

// One detail text of the activity log (a row of tbl_logdetail). A text is
// stored once per Space and shared by every entry slot that holds it; entries
// find it again by its hash. An implicitly shared value: copy freely, use
// one copy per thread. Reads run on the calling thread's connection.
class CDBLogDetail
{
public:
    CDBLogDetail();

    // The empty detail the finders hand out on failure; never changed.
    static const CDBLogDetail s_Empty;

    unsigned int getID() const { return d->ID; }
    void setID(unsigned int id) { d->ID = id; }
    unsigned int getSpaceID() const { return d->SpaceID; }
    void setSpaceID(unsigned int spaceID) { d->SpaceID = spaceID; }
    const QString &getDetail() const { return d->Detail; }
    // Sets the text and its hash.
    void setDetail(const QString &detail);
    // All four fields as given; the hash is not recomputed.
    void set(unsigned int id, unsigned int spaceID, unsigned int hash, const QString &detail);
    // A different hash drops the text: the two must never disagree.
    void setHash(unsigned int hash);
    // The hash held, or, when it is 0 and there is a text, the text's hash
    // computed on the spot (not stored).
    unsigned int getHash() const;
    // The detail hash of a text: FNV-1a over its UTF-8 bytes.
    static unsigned int hashOf(const QString &detail);

    // Equal to s_Empty (by shared data, then by content).
    bool isEmpty() const;
    // A text, and with withID an ID. Never logs.
    bool isValid(bool withID) const;
    QString toString() const;
    bool operator==(const CDBLogDetail &other) const;
    bool operator!=(const CDBLogDetail &other) const { return !(*this == other); }

    // Reads ID, SpaceID, DetailHash and Detail; the hash ends up recomputed
    // from the text. False when the query is not on a row.
    bool fromQuery(const CDBQuery &query);
    // Zero or one row: the detail (a default one for no row) and ok true;
    // two or more rows: s_Empty and ok false.
    static CDBLogDetail getEntry(CDBQuery query, bool *ok = nullptr);
    // Every row; an unreadable or invalid row gives an empty list and ok false.
    static QList<CDBLogDetail> getList(CDBQuery query, bool *ok = nullptr);
    static CDBLogDetail getEntryByID(unsigned int id, bool *ok = nullptr);
    // No statement for an empty set (an empty list, ok true).
    static QList<CDBLogDetail> getEntriesByHashes(
        unsigned int spaceID, const QSet<unsigned int> &hashes, bool *ok = nullptr);
    // No statement for an empty list (an empty list, ok true).
    static QList<CDBLogDetail> getEntriesByIDs(const QList<unsigned int> &ids, bool *ok = nullptr);

    // Stores SpaceID, text and getHash() as a new row and takes its ID.
    bool insert();

private:
    QSharedDataPointer<CDBLogDetailData> d;
};

QDebug operator<<(QDebug debug, const CDBLogDetail &detail);
