#pragma once

#include <functional>

#include <QHash>
#include <QObject>
#include <QString>

#include "core/Task.h"
#include "db/DBHost.h"
#include "transfer/Transfer.h"

class CXMLReader;

// The working record of one run for one server (keyed by the encoded
// server string): its host record and the Spaces to ask for, remote Space
// ID -> local Space ID.
struct ExtendedHostInfo
{
    CDBHost host;
    QHash<quint64, unsigned int> spaces;
};

// 1 for exactly "true", 0 for exactly "false", -1 for anything else.
int boolStringToInt(const QString &text);

// Keeps the host records of the Host Servers and the server-side statistics
// of the Spaces current: each run asks every due server, once for all its
// Spaces that want statistics, and reads the reply into the host table
// (CSpaceManager::setHostInfo) and the Spaces. Created and scheduled by the
// space manager, which owns it; runs on a task thread. A changed host
// record leaves through hostInfoChanged(), queued to the signal hub.
class CStatisticsPollerTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CStatisticsPollerTask)

public:
    CStatisticsPollerTask();
    ~CStatisticsPollerTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool checkRunning) const override;

    // Reads a statistics reply into the host record and the listed Spaces.
    // 0 when read, -1006 when the reply lacks its host or its Space list.
    // The reply's host values (and `polled`, what the poll itself learnt)
    // are applied to the table's entry as it is then
    // (CSpaceManager::updateHostInfo); `host`, the poll's copy, receives
    // what was stored.
    int evaluateStatistics(CXMLReader &reader, const QHash<quint64, unsigned int> &spaces, CDBHost &host,
        ATransfer result, const std::function<void(CDBHost &)> &polled = std::function<void(CDBHost &)>());

    // The poll interval of a host: PollFrequency × StatisticFactor, at
    // least 120000 ms.
    static qint64 hostInterval(const CDBHost &host);

signals:
    void hostInfoChanged();
};
