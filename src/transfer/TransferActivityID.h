#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include "db/TransferTypes.h"

class QDebug;

class CTransferActivityIDData : public QSharedData
{
public:
    CTransferTypes::Direction Type = CTransferTypes::None;
    unsigned int SpaceID = 0;
    QByteArray GlobalID;
    unsigned int TransferID = 0;
};

// The name of a transfer activity: a group (all uploads or all downloads of
// a Space: empty global ID, transfer ID 0, version ID 0), one queued transfer
// (its global ID and row ID) or one version carried by a transfer. The
// transfer manager keys its progress signal and its list of watched
// activities by it; the display of transfers keys its records by it. A value,
// implicitly shared; usable from any thread. Its text form is
// "<direction>_<space>_<global ID>_<transfer ID>_<version ID>".
class CTransferActivityID
{
public:
    CTransferActivityID();
    CTransferActivityID(CTransferTypes::Direction type, unsigned int spaceID, const QByteArray &globalID,
        unsigned int transferID, unsigned int versionID);
    // Parses the text form; a text that does not parse gives the invalid ID.
    explicit CTransferActivityID(const QString &text);

    CTransferTypes::Direction getType() const { return m_Data->Type; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    unsigned int getTransferID() const { return m_Data->TransferID; }
    unsigned int getVersionID() const { return m_VersionID; }

    bool isValid() const;
    bool isGroup() const;

    QString toString() const;

    // False, with the failed condition reported, for a text that names no
    // transfer or version (a group's text does not parse either).
    static bool splitTransferActivityID(const QString &id, CTransferTypes::Direction &type,
        unsigned int &spaceID, QByteArray &globalID, unsigned int &transferID, unsigned int &versionID);

    bool operator==(const CTransferActivityID &other) const;
    bool operator!=(const CTransferActivityID &other) const { return !(*this == other); }
    // By direction, Space, transfer ID, global ID, then version ID.
    bool operator<(const CTransferActivityID &other) const;

private:
    QSharedDataPointer<CTransferActivityIDData> m_Data;
    unsigned int m_VersionID = 0;
};

using CTransferActivityIDList = QList<CTransferActivityID>;

uint qHash(const CTransferActivityID &id, uint seed = 0);
// Writes the text form as a string.
QDebug operator<<(QDebug debug, const CTransferActivityID &id);

Q_DECLARE_METATYPE(CTransferActivityID)
Q_DECLARE_METATYPE(CTransferActivityIDList)
