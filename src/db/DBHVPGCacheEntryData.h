#pragma once

#include <QByteArray>
#include <QSharedData>
#include <QString>

// The values of one tbl_hvpgkey row (record CDBHVPGCacheEntry): one key of
// the key store, identified by Device.
class CDBHVPGCacheEntryData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int Version = 0;
    QString Device;
    QByteArray Data;

    bool operator==(const CDBHVPGCacheEntryData &other) const
    {
        return ID == other.ID && Version == other.Version && Device == other.Device
            && Data == other.Data;
    }
    bool operator!=(const CDBHVPGCacheEntryData &other) const { return !(*this == other); }
};
