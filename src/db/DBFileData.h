#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMetaType>
#include <QSharedData>
#include <QString>

#include "db/DBFlags.h"
#include "fs/FSInfo.h"

// Stored in the file records' Permissions column through a QVariant.
Q_DECLARE_METATYPE(QFile::Permissions)

// The values of one tbl_file row (record CDBFile). Times are milliseconds
// since 1970 UTC, 0 = not set; the date-time forms beside them hold what a
// setter was given (null otherwise) and are neither stored nor compared.
class CDBFileData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int CurrentVersionID = 0;
    unsigned int CurrentVersionIDInFS = 0;
    unsigned int CreatorID = 0;
    unsigned int TrasherID = 0;
    double CreateTime = 0;
    double TrashTime = 0;
    QDateTime CreateTimeCache;
    QDateTime TrashTimeCache;
    unsigned int DocumentMonth = 0;
    unsigned int DocumentYear = 0;
    CDBFileFlag::Flags Flags;
    qint64 FSID = 0;
    unsigned int VersionNo = 0;
    CFSInfo::Attributes Attributes;
    QFile::Permissions Permissions;
    QByteArray GlobalID;
    QString Path;
    QString Name;

    bool operator==(const CDBFileData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID
            && CurrentVersionID == other.CurrentVersionID
            && CurrentVersionIDInFS == other.CurrentVersionIDInFS && CreatorID == other.CreatorID
            && TrasherID == other.TrasherID && CreateTime == other.CreateTime
            && TrashTime == other.TrashTime && DocumentMonth == other.DocumentMonth
            && DocumentYear == other.DocumentYear && Flags == other.Flags && FSID == other.FSID
            && VersionNo == other.VersionNo && Attributes == other.Attributes
            && Permissions == other.Permissions && GlobalID == other.GlobalID
            && Path == other.Path && Name == other.Name;
    }
    bool operator!=(const CDBFileData &other) const { return !(*this == other); }
};
