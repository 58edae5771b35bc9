#include "transfer/KM2Protocol.h"

#include <QRegularExpression>
#include <QStringList>

#include "kernel/Global.h"

CKM2Protocol::CKM2LogPos::CKM2LogPos()
    : CLogPos(-1, -1)
{
}

CKM2Protocol::CKM2LogPos::CKM2LogPos(qint64 page, qint64 offset, qint64 length)
    : CLogPos(page, offset)
    , m_MessageLength(length == 0 ? -1 : length)
{
}

CKM2Protocol::CKM2LogPos::CKM2LogPos(const QString &text)
    : CLogPos(0, 0)
{
    if (text.isEmpty())
        return;
    static const QRegularExpression separators(QStringLiteral(":|_"));
    const QStringList parts = text.split(separators);
    qint64 *const fields[] = {&m_Page, &m_Offset, &m_MessageLength};
    for (int i = 0; i < 3; ++i) {
        *fields[i] = -1;
        if (i >= parts.size())
            continue;
        bool ok = false;
        const qint64 value = parts.at(i).toLongLong(&ok, 10);
        KM_ASSERT(ok);
        if (ok)
            *fields[i] = value;
    }
}

QString CKM2Protocol::CKM2LogPos::toString() const
{
    if (m_Page < 0 || m_Offset < 0) {
        KM_ASSERT(false);
        return QStringLiteral("0_0");
    }
    QString text = QStringLiteral("%1_%2").arg(m_Page).arg(m_Offset);
    if (m_MessageLength >= 0)
        text += QStringLiteral(":%1").arg(m_MessageLength);
    return text;
}

qint64 CKM2Protocol::CKM2LogPos::getContinuousLogPosition() const
{
    return m_Page * ContinuousPageSize + m_Offset;
}

bool CKM2Protocol::CKM2LogPos::shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
    const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const
{
    return isSnapshotDistanceExceeded(deviceID, interval, DefaultSnapshotInterval, lastSnapshotPos);
}
