#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>
#include <QString>

// The values of one tbl_readconfirmation row (record CDBReadConfirmation).
// The time is milliseconds since 1970 UTC, 0 = none; its date-time cache is
// neither stored nor compared.
class CDBReadConfirmationData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    // Local file and version (0 until looked up from the version global ID).
    unsigned int FileID = 0;
    unsigned int VersionID = 0;
    // Local member (0 until looked up from the registration name).
    unsigned int UserID = 0;
    // The server's identifier of the confirmation.
    quint64 RemoteID = 0;
    double ConfirmationTime = 0;
    // Filled by the getter from a const call, on the thread that reads.
    mutable QDateTime ConfirmationTimeCache;
    QByteArray VersionGlobalID;
    // Registration name of the confirming member (column UserRegName).
    QString UserName;

    bool operator==(const CDBReadConfirmationData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && FileID == other.FileID
            && VersionID == other.VersionID && UserID == other.UserID
            && RemoteID == other.RemoteID && ConfirmationTime == other.ConfirmationTime
            && VersionGlobalID == other.VersionGlobalID && UserName == other.UserName;
    }
    bool operator!=(const CDBReadConfirmationData &other) const { return !(*this == other); }
};
