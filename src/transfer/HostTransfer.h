#pragma once

#include <QObject>
#include <QPointer>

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

private:
    QPointer<QObject> m_KMPv3Protocol;
    QPointer<QObject> m_TransferProtocol;
};
