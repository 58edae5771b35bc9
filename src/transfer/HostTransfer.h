#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "transfer/TransferProtocol.h"

class CTransferUrl;

// The protocol facade that carries one running transfer. Queue records hold it
// in a QPointer, which reads as null once the transfer is over and the object
// destroyed. Lives in the thread of its protocol objects.
// PENDING(transfer): protocol facade; only the two protocol objects, their abort and the log-position order exist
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

    // Whether log position `a` lies before `b`: the page first, then the
    // offset ("3_120" lies before "4_0"). False when either is no
    // "page_offset" text.
    static bool isLogPosBefore(const QString &a, const QString &b);

private:
    QPointer<QObject> m_KMPv3Protocol;
    QPointer<QObject> m_TransferProtocol;
};
