/*
 * Runs the message builder for one Space: each round asks whether a message is due and then builds
 * one, until the queue is empty, a build fails or the task may no longer run.
 */
#include "transfer/MessageBuilderTask.h"

#include "core/Space.h"
#include "kernel/Global.h"
#include "transfer/MessageBuilder.h"

namespace {
constexpr quint64 messageBuilderTaskIdleMs = 180000;
constexpr quint64 messageBuilderTaskFailureMs = 30000;
} // namespace

CMessageBuilderTask::CMessageBuilderTask(quint32 spaceID)
    : CSpaceTask(TaskMessageBuilder, spaceID, QStringLiteral("CMessageBuilderTask"), QString(), -1)
{
}

CMessageBuilderTask::~CMessageBuilderTask() = default;

bool CMessageBuilderTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!CSpaceTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_TaskSpace->isMessageBuilderRunnable() && !m_TaskSpace->isSnapshotInProgress();
}

void CMessageBuilderTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    CMessageBuilder builder(m_TaskSpace.data(), this, CTransferTypes::DB_TRANSFERIN_MESSAGE);
    bool more = true;
    bool ok = true;
    while (isRunnable(false, true)) {
        // shouldPrepareTransfer() has already set the next run, so scheduling here as well would
        // interfere with its shorter waits.
        if (!builder.shouldPrepareTransfer())
            return;
        ok = builder.process(more);
        // A failure leaves the loop too; retrying at once would likely meet the same obstacle, so
        // the retry comes after 30 seconds.
        if (!more || !ok)
            break;
    }
    if (!isRunnable(false, true))
        return;
    schedule(ok ? messageBuilderTaskIdleMs : messageBuilderTaskFailureMs);
}
