#include "transfer/DAV2.h"

CDAV2::CDAVLogPos::CDAVLogPos()
    : CLogPos(-1, -1)
{
}

CDAV2::CDAVLogPos::CDAVLogPos(const QString &text, qint64 pageSize)
    : CLogPos(0, 0)
    , m_PageSize(pageSize)
{
    bool ok = false;
    qint64 number = text.toLongLong(&ok, 10);
    if (!ok || number < 0)
        number = 0;
    if (pageSize > 0) {
        m_Page = number / pageSize;
        m_Offset = number % pageSize;
    } else {
        m_Offset = number;
    }
}

qint64 CDAV2::CDAVLogPos::getContinuousLogPosition() const
{
    if (m_PageSize > 0)
        return m_Page * m_PageSize + m_Offset;
    return m_Offset;
}

QString CDAV2::CDAVLogPos::toString() const { return QString::number(getContinuousLogPosition()); }

bool CDAV2::CDAVLogPos::shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
    const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const
{
    return isSnapshotDistanceExceeded(deviceID, interval, DefaultSnapshotInterval, lastSnapshotPos);
}
