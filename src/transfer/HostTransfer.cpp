#include "transfer/HostTransfer.h"

#include <QMetaObject>

#include "transfer/KM2Protocol.h"
#include "transfer/TransferUrl.h"

CHostTransfer::CHostTransfer(QObject *parent)
    : QObject(parent)
{
}

CHostTransfer::~CHostTransfer() = default;

void CHostTransfer::setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol)
{
    m_KMPv3Protocol = kmpv3Protocol;
    m_TransferProtocol = transferProtocol;
}

void CHostTransfer::abort()
{
    for (QObject *protocol : {m_KMPv3Protocol.data(), m_TransferProtocol.data()}) {
        if (protocol)
            QMetaObject::invokeMethod(protocol, "abort", Qt::QueuedConnection);
    }
}

ATransferProtocol::CLogPosPtr CHostTransfer::getLogPosition(
    const CTransferUrl &url, const QString &text, int pageSize)
{
    Q_UNUSED(pageSize)
    // Logical types 1 (km2) and 3 (kmp): both Host Server logs.
    const int type = url.logicalProtocol();
    if (type == 1 || type == 3)
        return ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(text));
    return {};
}
