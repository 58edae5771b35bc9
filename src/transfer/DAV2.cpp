#include "transfer/DAV2.h"

#include <QList>
#include <QStringList>

#include "kernel/Logging.h"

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

// ---- Message files ----------------------------------------------------------------

QByteArray CDavLogMessage::serialize(const QByteArray &globalID, const QByteArray &data)
{
    if (data.isEmpty()) {
        KM_CRITICAL << "data is empty" << globalID;
        return QByteArray();
    }
    if (globalID.size() < 30) {
        KM_CRITICAL << "globalID.size() < 30" << globalID;
        return QByteArray();
    }
    return QByteArray("1.0") + ',' + QByteArray("XX") + ',' + globalID + ';' + data;
}

bool CDavLogMessage::fill(const QByteArray &message, quint32 index)
{
    if (message.isEmpty()) {
        KM_CRITICAL << "corrupted log: empty message" << index;
        return false;
    }
    const int separator = message.indexOf(';');
    if (separator <= 0 || separator == message.size() - 1) {
        KM_CRITICAL << "corrupted log: invalid message" << separator << message.size() << index;
        return false;
    }
    const QList<QByteArray> header = message.left(separator).split(',');
    if (header.size() != 3) {
        QStringList parts;
        for (const QByteArray &part : header)
            parts << QString::fromLatin1(part);
        KM_CRITICAL << "corrupted log: invalid header" << QStringLiteral("(%1)").arg(parts.join(QStringLiteral(", ")))
                    << index;
        return false;
    }
    m_Version = header.at(0);
    m_Checksum = header.at(1);
    m_ID = header.at(2);
    m_Data = message.mid(separator + 1);
    return true;
}
