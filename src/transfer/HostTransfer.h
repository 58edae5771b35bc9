#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "transfer/TransferProtocol.h"

class CTransferUrl;

// The protocol facade that carries one running transfer. Queue records hold it
// in a QPointer, which reads as null once the transfer is over and the object
// destroyed. Lives in the thread of its protocol objects.
// PENDING(transfer): protocol facade; only the two protocol objects and their abort exist
class CHostTransfer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostTransfer)

public:
    explicit CHostTransfer(QObject *parent = nullptr);
    ~CHostTransfer() override;

    // The KMPv3 protocol object and the transfer protocol object; either may be null.
    void setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol);

    // Asks each protocol object present to stop through a queued call of its
    // slot "abort", so that it stops in its own thread; returns at once.
    void abort();

    // The position object of a log position text for a server URL: a KM2
    // position for Host Server URLs (km2 and kmp), null for other kinds.
    // PENDING(transfer): WebDAV log positions with their page size
    static ATransferProtocol::CLogPosPtr getLogPosition(
        const CTransferUrl &url, const QString &text, int pageSize);

private:
    QPointer<QObject> m_KMPv3Protocol;
    QPointer<QObject> m_TransferProtocol;
};
