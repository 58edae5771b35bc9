#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "db/DBFlags.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

class CTransferUrl;
class CXMLReader;

// What a test puts in place of the servers behind the facade: while one is
// installed (CHostTransfer::setDoubleForTesting), every facade call below
// goes to it instead of a protocol. Each call fills the result the facade
// keeps; a call a double does not answer fails as unscripted.
class IHostTransferDouble
{
public:
    virtual ~IHostTransferDouble() = default;
    virtual bool pingServer(
        const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result);
};

// The protocol facade that carries one running transfer. Queue records hold it
// in a QPointer, which reads as null once the transfer is over and the object
// destroyed. Lives in the thread of its protocol objects.
// PENDING(transfer): protocol facade; only the two protocol objects, their abort and the log-position order exist
class CHostTransfer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostTransfer)

public:
    enum ProgressFlag {
        PF_None = 0x0,
        PF_ReportProgress = 0x1,
        PF_ReportSpeed = 0x2,
    };
    Q_DECLARE_FLAGS(ProgressFlags, ProgressFlag)

    explicit CHostTransfer(QObject *parent = nullptr);
    explicit CHostTransfer(QFlags<ProgressFlag> progressFlags, QObject *parent = nullptr);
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

    // ---- Synchronous server calls; each keeps its result (getLastResult) ----

    // Fetches the host's ping document and loads it into `reply`.
    // PENDING(transfer): the ping request itself; without a double it fails with a protocol error
    bool pingServer(const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply);

    ATransfer getLastResult() const { return m_LastResult; }

    // Installs a double for every facade of the process (null removes it);
    // returns the one installed before. Tests use a scoped guard.
    static IHostTransferDouble *setDoubleForTesting(IHostTransferDouble *fake);
    static IHostTransferDouble *doubleForTesting();

private:
    ATransfer m_LastResult;
    QFlags<ProgressFlag> m_ProgressFlags;
    QPointer<QObject> m_KMPv3Protocol;
    QPointer<QObject> m_TransferProtocol;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CHostTransfer::ProgressFlags)
