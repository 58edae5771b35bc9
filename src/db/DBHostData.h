#pragma once

#include <QByteArray>
#include <QSharedData>
#include <QString>

#include "db/DBFlags.h"
#include "db/TransferUrl.h"

// The values of one tbl_host row (record CDBHost) and what the host keeps
// beside them. URL holds the locally encrypted URL; Url is its decrypted form,
// which takes part in equality (two records of one row differ once only one
// of them has decrypted it). The split server version is a cache of
// ServerVersion and is not compared; the statistics-poll values and the time
// difference to the server are not stored but are compared.
class CDBHostData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int RegistrationID = 0;
    QString HostName;
    QString ServerVersion;
    int ServerVersionMajor = 0;
    int ServerVersionMinor = 0;
    int ServerVersionPatch = 0;
    qint64 PollFrequency = 60000;
    qint64 StatisticFactor = 5;
    qint64 SnapshotThreshold = 0;
    qint64 DefaultReadConfirmationMaxAge = 0;
    qint64 DefaultSoftLockMaxAge = 0;
    QByteArray URL;
    CTransferUrl Url;
    CDBHostFlag::Flags Flags;
    // Kept by the host-statistics poll task.
    qint64 LastStatisticPollTime = 0;
    bool StatisticPollFlag = false;
    // Server time minus local UTC time, in seconds.
    qint64 TimeDiffFromServer = 0;

    bool operator==(const CDBHostData &other) const
    {
        return ID == other.ID && RegistrationID == other.RegistrationID
            && HostName == other.HostName && ServerVersion == other.ServerVersion
            && PollFrequency == other.PollFrequency && StatisticFactor == other.StatisticFactor
            && SnapshotThreshold == other.SnapshotThreshold
            && DefaultReadConfirmationMaxAge == other.DefaultReadConfirmationMaxAge
            && DefaultSoftLockMaxAge == other.DefaultSoftLockMaxAge && URL == other.URL
            && Url == other.Url && Flags == other.Flags
            && LastStatisticPollTime == other.LastStatisticPollTime
            && StatisticPollFlag == other.StatisticPollFlag
            && TimeDiffFromServer == other.TimeDiffFromServer;
    }
    bool operator!=(const CDBHostData &other) const { return !(*this == other); }
};
