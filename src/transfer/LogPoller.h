#pragma once

#include <QSharedPointer>
#include <QtGlobal>

#include "db/TransferTypes.h"
#include "transfer/Transfer.h"

class CSpace;
class CTask;

// Reads one Space's server log of one kind (messages or snapshot messages)
// from the Space's stored log position on, pass after pass, through the
// transfer facade (CHostTransfer), until the server has nothing more. The
// facade's protocol hands every message to the message crypter, which stores
// its events as incoming events and moves the Space's log position past it;
// the poller itself never touches message bytes.
//
// Made on the stack by the task that runs it (CLogPollerTask, the snapshot
// task) and used on that task's thread for one run. Afterwards it tells
// whether the log was read to its end, after how long to poll again and the
// result of its last pass.
class CLogPoller
{
    Q_DISABLE_COPY(CLogPoller)

public:
    // `allowKMPv3`: the facade may use the KMPv3 single-Space log command
    // whenever "enable-kmpv3" is not "false" (else only when it is "true").
    CLogPoller(const QSharedPointer<CSpace> &space, CTask *task, CTransferTypes::Type type, bool allowKMPv3);
    virtual ~CLogPoller();

    // Asked before every pass: the task's verdict, or without a task the
    // Space's.
    virtual bool isRunnable() const;

    // Reads the log; `maxPasses` below 0 means no limit. True when the log
    // was read to its end or to the pass limit; false when the poller
    // stopped being runnable or a pass failed.
    bool process(int maxPasses);

    // After process: whether the run read the log to its end.
    bool isEndOfLog() const { return m_EndOfLogReached; }
    // After process: milliseconds to wait before the next poll (0: at once).
    quint64 getNextPollDelay() const { return quint64(m_PollInterval); }
    // The result of the last pass.
    ATransfer getLastTransfer() const { return m_LastResult; }

private:
    const QSharedPointer<CSpace> m_Space;
    CTask *const m_Task;
    const CTransferTypes::Type m_Type;
    const bool m_AllowKMPv3;

    qint64 m_PollInterval = 0;
    bool m_EndOfLogReached = false;
    ATransfer m_LastResult;
};
