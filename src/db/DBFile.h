#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include "db/DBFileData.h"
#include "db/DBGlobal.h"
#include "db/DBObject.h"

class QDebug;

// The record of one tbl_file row: a file or folder of a Space, the Space's
// root entry ("/" with an empty Path), an entry in the trash or a purged
// (virtual) entry. Every change of an entry that reaches the database is made
// on a CDBFile and written with commitDB().
//
// A value on the record template: copies share the data until a setter
// changes one of them. Times are kept as milliseconds since 1970 UTC and read
// as UTC date-times computed on each read, or as the date-time a setter was
// given; a const call writes nothing into the shared data, so copies may be
// read on several threads.
//
// Path is the database form of the parent folder with a trailing "/"; the
// name never contains "/" (except the root's "/") or a backslash, which
// commitDB() enforces before any statement.
class CDBFile : public CDBObject<CDBFile, CDBFileData>
{
public:
    // The extra condition of the folder listings (CDBAPI::listFilesWithDetails).
    enum FilterCondition {
        FC_None = 0,
        FC_InFS = 1,        // the current version is in the file system
        FC_NotInFS = 2,     // it is not
        FC_Confirmed = 3,   // VersionNo > 0
        FC_Unconfirmed = 4, // VersionNo = 0
        FC_Commented = 5,   // once per comment that is not deleted
        FC_Published = 6,   // once per publication neither deleted nor expired
    };

    // ---- finders --------------------------------------------------------
    // Each runs one query on the calling thread's connection and loads its
    // rows with the record template: ok (may be null) is false when the query
    // failed; a list holds only valid records, and one invalid row empties it
    // (ok false, as the template reports it). A single finder with no row
    // gives the empty record with ok true. Filters are taken as their valid
    // flag values.

    // The entries at the place whose flags match the filter.
    static QList<CDBFile> getEntries(unsigned int spaceID, const QString &path, const QString &name,
        CDBFileFlag::Filter filter, bool *ok = nullptr);
    // The entries of the folder path (direct children, or every entry below
    // it when recursive), by Path ascending (or descending), then by Name
    // ascending without regard to case.
    static QList<CDBFile> listEntriesAsc(unsigned int spaceID, const QString &path,
        CDBFileFlag::Filter filter, bool recursive, FilterCondition condition, bool *ok = nullptr);
    static QList<CDBFile> listEntriesDesc(unsigned int spaceID, const QString &path,
        CDBFileFlag::Filter filter, bool recursive, FilterCondition condition, bool *ok = nullptr);
    // The same for the folder parentPath/name, keeping only entries whose
    // Name matches the search text (none when it is empty).
    static QList<CDBFile> listEntriesAsc(unsigned int spaceID, const QString &parentPath,
        const QString &name, CDBFileFlag::Filter filter, bool recursive, FilterCondition condition,
        const QString &search, CDBGlobal::Location location, Qt::CaseSensitivity cs, bool *ok = nullptr);
    static QList<CDBFile> listEntriesDesc(unsigned int spaceID, const QString &parentPath,
        const QString &name, CDBFileFlag::Filter filter, bool recursive, FilterCondition condition,
        const QString &search, CDBGlobal::Location location, Qt::CaseSensitivity cs, bool *ok = nullptr);
    // Trashed folders trashed before the time or below the path (exactly one
    // given; else an empty list with ok false), deepest first.
    static QList<CDBFile> listTrashedDirs(
        unsigned int spaceID, const QDateTime &before, const QString &path, bool *ok = nullptr);
    static QList<CDBFile> getFileEntriesByMinimumVersionNo(
        unsigned int spaceID, unsigned int count, bool *ok = nullptr);
    static CDBFile getEntryByGlobalID(const QByteArray &globalID, bool *ok = nullptr);
    static CDBFile getEntryByVersionID(unsigned int versionID, bool *ok = nullptr);
    static CDBFile getEntryByVersionGlobalID(const QByteArray &versionGlobalID, bool *ok = nullptr);
    // Each entry with a version in the resource, once.
    static QList<CDBFile> getEntriesByResourceID(const QByteArray &resourceID, bool *ok = nullptr);

    // ---- path components -----------------------------------------------
    // Maps with "SpaceID", "FileID", "Path" and "Name" from the Space's root
    // down to the entry, for the API's breadcrumbs:
    //   /a/b/c/x.txt -> ("", "/"), ("/", "a"), ("/a/", "b"), ("/a/b/", "c"), ("/a/b/c/", "x.txt")
    // Empty when the query fails or finds nothing.
    static QList<QVariant> getPathComponents(
        unsigned int spaceID, unsigned int fileID, const QString &path, bool trashed);
    // The root's and the entry's maps of an entry directly in the root.
    static QList<QVariant> mkTargetFileComponent(
        unsigned int spaceID, unsigned int rootFileID, unsigned int fileID, const QString &name);

    static QString getTableName() { return QStringLiteral("tbl_file"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // The empty record is invalid without a log line; a record breaking the
    // rules below is logged at [Critical] with its text form.
    bool isValid(bool withID) const override;
    QString toString() const override;

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    unsigned int getCurrentVersionID() const { return m_Data->CurrentVersionID; }
    unsigned int getCurrentVersionIDInFS() const { return m_Data->CurrentVersionIDInFS; }
    unsigned int getCreatorID() const { return m_Data->CreatorID; }
    unsigned int getTrasherID() const { return m_Data->TrasherID; }
    double getCreateTimeDouble() const { return m_Data->CreateTime; }
    double getTrashTimeDouble() const { return m_Data->TrashTime; }
    // A stored 0 reads as 1970-01-01T00:00:00.000Z.
    QDateTime getCreateTime() const;
    // A stored 0 reads as a null date-time (not trashed).
    QDateTime getTrashTime() const;
    unsigned int getDocumentMonth() const { return m_Data->DocumentMonth; }
    unsigned int getDocumentYear() const { return m_Data->DocumentYear; }
    CDBFileFlag::Flags getFlags() const { return m_Data->Flags; }
    bool testFlag(CDBFileFlag::Flag flag) const { return m_Data->Flags.testFlag(flag); }
    bool isDirectory() const { return testFlag(CDBFileFlag::Directory); }
    bool isTrashed() const { return testFlag(CDBFileFlag::Trashed); }
    qint64 getFSID() const { return m_Data->FSID; }
    unsigned int getVersionNo() const { return m_Data->VersionNo; }
    CFSInfo::Attributes getAttributes() const { return m_Data->Attributes; }
    QFile::Permissions getPermissions() const { return m_Data->Permissions; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    QString getPath() const { return m_Data->Path; }
    QString getName() const { return m_Data->Name; }
    const CDBFileData &data() const { return *m_Data; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setCurrentVersionID(unsigned int versionID);
    void setCurrentVersionIDInFS(unsigned int versionID);
    void setCreatorID(unsigned int creatorID);
    void setTrasherID(unsigned int trasherID);
    // Keeps the date-time as given; stores its milliseconds (0 when null or invalid).
    void setCreateTime(const QDateTime &time);
    void setTrashTime(const QDateTime &time);
    // Stores the milliseconds and drops a date-time given before.
    void setCreateTimeDouble(double msecs);
    void setTrashTimeDouble(double msecs);
    // 0 to 12; a larger month is refused and the field keeps its value.
    void setDocumentMonth(unsigned int month);
    void setDocumentYear(unsigned int year);
    void setFlags(CDBFileFlag::Flags flags);
    void setFlag(CDBFileFlag::Flag flag, bool on);
    void setFSID(qint64 fsid);
    void setVersionNo(unsigned int versionNo);
    void setAttributes(CFSInfo::Attributes attributes);
    // The user bits become a copy of the owner bits.
    void setPermissions(QFile::Permissions permissions);
    void setGlobalID(QByteArray globalID);
    void setPath(QString path);
    void setName(QString name);

protected:
    void copyFields() override;
};

// A list of file records that can drop entries by ID.
class CDBFileList : public QList<CDBFile>
{
public:
    CDBFileList() = default;
    CDBFileList(const QList<CDBFile> &other)
        : QList<CDBFile>(other)
    {
    }
    CDBFileList(std::initializer_list<CDBFile> entries)
        : QList<CDBFile>(entries)
    {
    }

    // Removes every record with the ID, keeping the others' order; returns
    // how many were removed.
    int removeAll(unsigned int id);
};

Q_DECLARE_METATYPE(CDBFile)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBFile &file);
uint qHash(const CDBFile &file);
