#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include "db/DBFlags.h"
#include "db/DBObject.h"
#include "db/DBVersionData.h"

class QDebug;

// The record of one tbl_version row: one stored state of a file of a Space.
// Loaded, changed and committed by the file operations, the synchronizer, the
// archive and the local API; its finders take their statements from CDBAPI.
//
// A value on the record template: copies share the data until a setter
// changes one of them. Times are kept as milliseconds since 1970 UTC and read
// as UTC date-times computed on each read, or as the date-time a setter was
// given; a const call writes nothing into the shared data, so copies may be
// read on several threads.
class CDBVersion : public CDBObject<CDBVersion, CDBVersionData>
{
public:
    // The extra condition of the version listings.
    enum FilterCondition {
        FC_None = 0,
        FC_Current = 1,
        FC_NotCurrent = 2,
        FC_Numbered = 3,
        FC_Unnumbered = 4,
    };

    static QString getTableName() { return QStringLiteral("tbl_version"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // The empty record is invalid without a log line; any other invalid
    // record is logged at [Critical] with its text form.
    bool isValid(bool withID) const override;
    QString toString() const override;

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    unsigned int getFileID() const { return m_Data->FileID; }
    unsigned int getParentVersionID() const { return m_Data->ParentVersionID; }
    unsigned int getResolvingVersionID() const { return m_Data->ResolvingVersionID; }
    unsigned int getCreatorID() const { return m_Data->CreatorID; }
    unsigned int getDeleterID() const { return m_Data->DeleterID; }
    double getCreateTimeDouble() const { return m_Data->CreateTime; }
    double getDeleteTimeDouble() const { return m_Data->DeleteTime; }
    double getArchiveTimeDouble() const { return m_Data->ArchiveTime; }
    double getAddedToSpaceTimeDouble() const { return m_Data->AddedToSpaceTime; }
    double getOpenTimeDouble() const { return m_Data->OpenTime; }
    // A stored 0 reads as 1970-01-01T00:00:00.000Z.
    QDateTime getCreateTime() const;
    // A stored 0 reads as a null date-time.
    QDateTime getDeleteTime() const;
    QDateTime getArchiveTime() const;
    QDateTime getAddedToSpaceTime() const;
    QDateTime getOpenTime() const;
    qint64 getSize() const { return m_Data->Size; }
    unsigned int getVersionNo() const { return m_Data->VersionNo; }
    CDBVersionFlag::Flags getFlags() const { return m_Data->Flags; }
    bool testFlag(CDBVersionFlag::Flag flag) const { return m_Data->Flags.testFlag(flag); }
    QByteArray getFingerprint() const { return m_Data->Fingerprint; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    QByteArray getResourceID() const { return m_Data->ResourceID; }
    const CDBVersionData &data() const { return *m_Data; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setFileID(unsigned int fileID);
    void setParentVersionID(unsigned int versionID);
    void setResolvingVersionID(unsigned int versionID);
    void setCreatorID(unsigned int creatorID);
    void setDeleterID(unsigned int deleterID);
    // Keeps the date-time as given; stores its milliseconds (0 when null or invalid).
    void setCreateTime(const QDateTime &time);
    void setDeleteTime(const QDateTime &time);
    void setArchiveTime(const QDateTime &time);
    void setAddedToSpaceTime(const QDateTime &time);
    void setOpenTime(const QDateTime &time);
    // Stores the milliseconds and drops a date-time given before; the same value
    // changes nothing.
    void setCreateTimeDouble(double msecs);
    void setDeleteTimeDouble(double msecs);
    void setArchiveTimeDouble(double msecs);
    void setAddedToSpaceTimeDouble(double msecs);
    void setOpenTimeDouble(double msecs);
    void setSize(qint64 size);
    void setVersionNo(unsigned int versionNo);
    void setFlags(CDBVersionFlag::Flags flags);
    void setFlag(CDBVersionFlag::Flag flag, bool on);
    void setFingerprint(QByteArray fingerprint);
    void setGlobalID(QByteArray globalID);
    void setResourceID(QByteArray resourceID);

    // ---- finders -----------------------------------------------------------

    // The file's versions whose flags the filter admits, by ID.
    static QList<CDBVersion> getEntries(
        unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok = nullptr);
    static QList<CDBVersion> getEntriesDesc(
        unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok = nullptr);
    // Version ID to number of getEntries(); unconfirmed versions get
    // provisional numbers.
    static QMap<unsigned int, unsigned int> getVersionNumbers(
        unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok = nullptr);
    // Version ID to number: a confirmed version keeps its number, an
    // unconfirmed one (number 0) gets the next after the highest seen before
    // it in list order.
    //     numbers 1, 2, 0, 0  ->  1, 2, 3, 4
    static QMap<unsigned int, unsigned int> getVersionNumbers(QList<CDBVersion> &versions);
    static CDBVersion getEntryByGlobalID(const QByteArray &globalID, bool *ok = nullptr);
    // The file's current version whatever its flags, or else its newest one
    // that is neither deleted nor being deleted. ok must be given.
    static CDBVersion getNewestVersion(unsigned int fileID, bool *ok);
    static QList<CDBVersion> getUnconfirmedVersions(unsigned int fileID, bool *ok = nullptr);
    static QList<CDBVersion> getAllEntriesForSpace(unsigned int spaceID,
        CDBFileFlag::Filter fileFilter, CDBVersionFlag::Filter versionFilter,
        FilterCondition condition, bool *ok = nullptr);
    // Ready value lists; an empty one filters nothing.
    static QList<CDBVersion> getAllEntriesForSpace(unsigned int spaceID,
        const QString &fileFlagsList, const QString &versionFlagsList, FilterCondition condition,
        bool *ok = nullptr);
    static QList<CDBVersion> getEntriesByIDList(const QList<unsigned int> &ids, bool *ok = nullptr);

protected:
    void copyFields() override;
};

using CDBVersionList = QList<CDBVersion>;

Q_DECLARE_METATYPE(CDBVersion)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBVersion &version);
