#include "transfer/TransferProtocol.h"

#include <cmath>

#include "kernel/Global.h"

qint64 ATransferProtocol::CLogPos::getDeviceSnapshotOffset(qint64 interval, const QByteArray &deviceID) const
{
    if (deviceID.isEmpty()) {
        kmPrintAssert("!deviceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return 0;
    }
    qint64 sum = 0;
    for (const char byte : deviceID)
        sum += qint64(static_cast<signed char>(byte));
    // The sum as an unsigned number, so that every ID lands in 0..40.
    const quint64 remainder = quint64(sum) % 41u;
    const double factor = (double(remainder) - 20.0) * 0.01;
    return interval + qint64(std::trunc(factor * double(interval)));
}

bool ATransferProtocol::CLogPos::isSnapshotDistanceExceeded(const QByteArray &deviceID, qint64 interval,
    qint64 defaultInterval, const QSharedPointer<CLogPos> &lastSnapshotPos) const
{
    if (deviceID.isEmpty()) {
        kmPrintAssert("!deviceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const qint64 distance = getDeviceSnapshotOffset(interval < 1 ? defaultInterval : interval, deviceID);
    const qint64 start = lastSnapshotPos ? lastSnapshotPos->getContinuousLogPosition() : 0;
    return start + distance < getContinuousLogPosition();
}
