#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>
#include <QString>

#include "db/Publish.h"

// The values of one tbl_publishedversion row (record CDBPublishedVersion).
// Key and ShortUrlPath are stored locally encrypted; their plain forms and the
// date-time forms of the times are caches: not stored, not compared.
class CDBPublishedVersionData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int FileID = 0;
    unsigned int VersionID = 0;
    unsigned int PublisherID = 0;
    CPublish::PFlags PublishFlags;
    unsigned int DeleterID = 0;
    double PublishTime = 0;
    QDateTime PublishTimeCache;
    double ExpiryTime = 0;
    QDateTime ExpiryTimeCache;
    double DeleteTime = 0;
    QDateTime DeleteTimeCache;
    QByteArray Key;
    QByteArray PlainKey;
    QByteArray ShortUrlPath;
    QString PlainShortUrlPath;
    QString PublishName;

    bool operator==(const CDBPublishedVersionData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && FileID == other.FileID
            && VersionID == other.VersionID && PublisherID == other.PublisherID
            && PublishFlags == other.PublishFlags && DeleterID == other.DeleterID
            && PublishTime == other.PublishTime && ExpiryTime == other.ExpiryTime
            && DeleteTime == other.DeleteTime && Key == other.Key
            && ShortUrlPath == other.ShortUrlPath && PublishName == other.PublishName;
    }
    bool operator!=(const CDBPublishedVersionData &other) const { return !(*this == other); }
};
