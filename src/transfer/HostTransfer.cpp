#include "transfer/HostTransfer.h"

#include <QMetaObject>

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
