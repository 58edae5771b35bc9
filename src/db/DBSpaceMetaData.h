#pragma once

#include <QSharedData>
#include <QString>
#include <QVariant>

#include "db/DBSpaceMetaType.h"

// The values of one tbl_spacemeta row (record CDBSpaceMeta). Value is the
// meta value as a QVariant, a cache beside its text SpaceMetaValue: not stored
// and not compared.
class CDBSpaceMetaData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    QString SpaceMetaName;
    QString SpaceMetaValue;
    CDBSpaceMetaType::Type Type = CDBSpaceMetaType::Undefined;
    QVariant Value;

    bool operator==(const CDBSpaceMetaData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID
            && SpaceMetaName == other.SpaceMetaName && SpaceMetaValue == other.SpaceMetaValue
            && Type == other.Type;
    }
    bool operator!=(const CDBSpaceMetaData &other) const { return !(*this == other); }
};
