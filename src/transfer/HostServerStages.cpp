// The decision stages of the legacy Host Server protocol and its log poll.

#include "transfer/HostServerStages.h"

#include <QFinalState>
#include <QIODevice>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HostServerSteps.h"

// --- CHostServerCompareLengthStage -------------------------------------------------

CHostServerCompareLengthStage::CHostServerCompareLengthStage(
    CTransferRequestContext *context, QState *parent)
    : CProtocolTransferStage(parent)
    , m_Context(context)
{
}

// Runs the size check in one pass: each path emits exactly one signal, so the stage never waits
// for a reply of its own.
void CHostServerCompareLengthStage::onEntry(QEvent *event)
{
    CProtocolTransferStage::onEntry(event);
    QIODevice *dev = m_Context ? m_Context->getDevice() : nullptr;
    // A missing context takes the same way out as a missing device. The return matters, as the
    // code below uses both pointers.
    if (!dev) {
        emit fatal();
        return;
    }
    const qint64 held = m_Context->getLastExistsResultSize();
    KM_INFO << "Blob Already on S3" << m_Context->path(CHttpProtocol::eSourcePath).last() << held
            << dev->size();
    // Only an exact match passes: 256000 bytes held of a 1000000 byte device gives error(), and so
    // does a server that holds more than the device.
    if (held == dev->size())
        emit succeeded();
    else
        emit error();
}

// --- CHostServerCheckMoveStage -----------------------------------------------------

CHostServerCheckMoveStage::CHostServerCheckMoveStage(CHttpProtocol::ETransferPath pathKind,
    QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context, QState *parent)
    : CProtocolTransferStage(parent)
    , m_Context(context)
{
    auto *check = new QState(this);
    // The two true arguments are needsSession and htmlIsNetworkError, so the rename logs in first
    // when the engine holds no valid session.
    m_Move = new CHostServerMove(std::move(httpImpl), context, this, pathKind, true, true);
    setInitialState(check);
    connect(check, &QState::entered, this, &CHostServerCheckMoveStage::onCheck);

    // Entering one of the two final states emits the stage's own signal; the transitions below
    // only choose which of them is entered.
    auto *done = new QFinalState(this);
    connect(done, &QAbstractState::entered, this, &CHostServerCheckMoveStage::succeeded);
    auto *failed = new QFinalState(this);
    connect(failed, &QAbstractState::entered, this, &CHostServerCheckMoveStage::fatal);

    // onCheck() emits move() while the check state is active, and this transition turns that
    // signal into entry of the rename step.
    bool ok = check->addTransition(this, &CHostServerCheckMoveStage::move, m_Move) != nullptr;
    ok &= m_Move->addTransition(m_Move, &CProtocolTransferStep::succeeded, done) != nullptr;
    // A page that stays too big is renamed by the next upload.
    ok &= m_Move->addTransition(m_Move, &CProtocolTransferStep::error, done) != nullptr;
    ok &= m_Move->addTransition(m_Move, &CProtocolTransferStep::fatal, failed) != nullptr;
    KM_ASSERT(ok);
}

void CHostServerCheckMoveStage::onCheck()
{
    // The limit itself still stays: a start of 8388608 gives succeeded(), 8388609 starts the
    // rename.
    if (quint64(m_Context->getRange().start()) > kMoveThreshold)
        emit move();
    else
        emit succeeded();
}

// --- CHostServerChangeLogPageStage -------------------------------------------------

CHostServerChangeLogPageStage::CHostServerChangeLogPageStage(
    CTransferRequestContext *context, QState *parent)
    : CProtocolTransferStage(parent)
    , m_Context(context)
{
}

void CHostServerChangeLogPageStage::onEntry(QEvent *event)
{
    CProtocolTransferStage::onEntry(event);
    // Set before the signal, so that a log read entered because of succeeded() already finds the
    // flag.
    m_Context->setChangeLogPage(true);
    emit succeeded();
}

// --- CHostServerPollLogStage -------------------------------------------------------

CHostServerPollLogStage::CHostServerPollLogStage(CTransferRequestContext *context, QState *parent)
    : CProtocolTransferStage(parent)
    , m_Context(context)
{
}
