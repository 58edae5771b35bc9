#pragma once

// The stages of the legacy Host Server protocol: decisions between requests
// (compare an upload's sizes, rename "last.log" once it grew past its limit,
// move a poll on to the next log page) and the log poll that the protocol
// fills with its steps. Each holds the run's context; built by the Host
// Server protocol on its thread and owned by its state machine. A stage built
// without a parent state is a child of the machine.

#include <QSharedPointer>

#include "transfer/HttpProtocol_p.h"

class CHostServerMove;

// On entry: the size the server holds against the device's size; equal
// sizes give succeeded(), others error(), no device fatal().
class CHostServerCompareLengthStage : public CProtocolTransferStage
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerCompareLengthStage)

public:
    CHostServerCompareLengthStage(CTransferRequestContext *context, QState *parent);

protected:
    void onEntry(QEvent *event) override;

private:
    CTransferRequestContext *m_Context;
};

// Renames the step's page to the destination page name when the log offset
// (the context range's start) is above 8 MiB; else ends at once with
// succeeded(). A rename that ends in error() also ends the stage with
// succeeded(): the next upload tries again.
class CHostServerCheckMoveStage : public CProtocolTransferStage
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerCheckMoveStage)

public:
    // A log page stays where it is up to this offset.
    static const quint64 kMoveThreshold = 8388608;

    CHostServerCheckMoveStage(CHttpProtocol::ETransferPath pathKind,
        QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context, QState *parent);

    CHostServerMove *moveStep() const { return m_Move; }

signals:
    void move();

protected slots:
    void onCheck();

private:
    CTransferRequestContext *m_Context;
    CHostServerMove *m_Move;
};

// On entry: the change-log-page flag is set, then succeeded().
class CHostServerChangeLogPageStage : public CProtocolTransferStage
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerChangeLogPageStage)

public:
    CHostServerChangeLogPageStage(CTransferRequestContext *context, QState *parent);

protected:
    void onEntry(QEvent *event) override;

private:
    CTransferRequestContext *m_Context;
};

// The log poll of one page: its inner steps and stages (reads of the page
// and of last.log, the rename check, the page change) are built into it by
// CHostServerProtocol, whose final states inside it emit succeeded(),
// fatal() or pageChanged().
class CHostServerPollLogStage : public CProtocolTransferStage
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerPollLogStage)

public:
    CHostServerPollLogStage(CTransferRequestContext *context, QState *parent);
    CTransferRequestContext *context() const { return m_Context; }

signals:
    void pageChanged();

private:
    CTransferRequestContext *m_Context;
};
