/*
 * Answers server calls from scripted replies and records them, so that code using the transfer
 * facade runs without a server. The queue functions each build a reply and file it under the name
 * of a call; hostTransferCall() later takes the oldest one for that name and turns it into an
 * out-value, a result and a return value. Replies and journal share one mutex, because calls may
 * arrive on another thread than the one that scripts and inspects them.
 */
#include "support/FakeHostCalls.h"

#include <QMutexLocker>

namespace {
ATransfer::Job fakeHostTransferJob(const QString &call)
{
    // Names outside this table, such as "getShortUrl", still work as calls; their generated
    // results just carry eNoJob.
    static const QHash<QString, ATransfer::Job> jobs {
        {QStringLiteral("newMeta"), ATransfer::eNewMeta},
        {QStringLiteral("addMeta"), ATransfer::eAddMeta},
        {QStringLiteral("putMeta"), ATransfer::ePutMeta},
        {QStringLiteral("delMeta"), ATransfer::eDelMeta},
        {QStringLiteral("getMeta"), ATransfer::eGetMeta},
        {QStringLiteral("optMeta"), ATransfer::eOptMeta},
        {QStringLiteral("listChng"), ATransfer::eListChng},
        {QStringLiteral("pubUrl"), ATransfer::ePubUrl},
        {QStringLiteral("listSnap"), ATransfer::eListSnap},
        {QStringLiteral("newSnap"), ATransfer::eNewSnap},
        {QStringLiteral("delSnap"), ATransfer::eDelSnap},
        {QStringLiteral("restSnap"), ATransfer::eRestSnap},
        {QStringLiteral("modiSnap"), ATransfer::eModiSnap},
        {QStringLiteral("initClup"), ATransfer::eInitClup},
        {QStringLiteral("compClup"), ATransfer::eCompClup},
    };
    return jobs.value(call, ATransfer::eNoJob);
}
} // namespace

CFakeHostCalls::CFakeHostCalls()
{
    // Installed in the constructor body, when all members exist, since a call may come in from
    // then on.
    m_Previous = CHostTransfer::setCallDoubleForTesting(this);
}

CFakeHostCalls::~CFakeHostCalls()
{
    // Puts back what was installed before, so nested fakes must go in the reverse order of their
    // creation.
    CHostTransfer::setCallDoubleForTesting(m_Previous);
}

void CFakeHostCalls::queue(const QString &call, const Reply &reply)
{
    // The other queue functions end up here and leave the locking to this one; QMutex is not
    // recursive, so locking there as well would deadlock.
    QMutexLocker locker(&m_Mutex);
    m_Replies[call].enqueue(reply);
}

void CFakeHostCalls::queueMetaReply(
    const QString &call, bool ok, const QList<ATransfer::CSpaceMetaData> &stored)
{
    Reply reply;
    reply.ok = ok;
    // The variant holds exactly this list type, and a reader must ask for the same type to get the
    // records out.
    reply.out = QVariant::fromValue(stored);
    queue(call, reply);
}

void CFakeHostCalls::queueChanges(bool ok, const QList<ATransfer::CSpaceChangesData> &list)
{
    Reply reply;
    reply.ok = ok;
    reply.out = QVariant::fromValue(list);
    queue(QStringLiteral("listChng"), reply);
}

void CFakeHostCalls::queueSnapshots(bool ok, const QList<ATransfer::CSpacePITSnapshotData> &list)
{
    Reply reply;
    reply.ok = ok;
    reply.out = QVariant::fromValue(list);
    queue(QStringLiteral("listSnap"), reply);
}

void CFakeHostCalls::queueNewSnapshot(bool ok, const ATransfer::CSpacePITSnapshotData &created)
{
    Reply reply;
    reply.ok = ok;
    reply.out = QVariant::fromValue(created);
    queue(QStringLiteral("newSnap"), reply);
}

void CFakeHostCalls::queueCleanupStart(bool ok, const QString &messageEnd, const QString &snapshotEnd)
{
    Reply reply;
    reply.ok = ok;
    // The order matters: the message mark is entry 0, the snapshot mark entry 1.
    reply.out = QStringList {messageEnd, snapshotEnd};
    queue(QStringLiteral("initClup"), reply);
}

void CFakeHostCalls::queueAnswer(const QString &call, bool ok, const QVariant &out)
{
    Reply reply;
    reply.ok = ok;
    reply.out = out;
    queue(call, reply);
}

void CFakeHostCalls::queueFailure(const QString &call)
{
    // No result is set, so hostTransferCall() makes up the network error itself.
    Reply reply;
    reply.ok = false;
    queue(call, reply);
}

QList<CFakeHostCalls::Call> CFakeHostCalls::journal() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Journal;
}

QStringList CFakeHostCalls::callNames() const
{
    QMutexLocker locker(&m_Mutex);
    QStringList names;
    for (const Call &call : m_Journal)
        names << call.name;
    return names;
}

QList<CFakeHostCalls::Call> CFakeHostCalls::calls(const QString &name) const
{
    QMutexLocker locker(&m_Mutex);
    QList<Call> found;
    for (const Call &call : m_Journal) {
        if (call.name == name)
            found << call;
    }
    return found;
}

void CFakeHostCalls::clearJournal()
{
    QMutexLocker locker(&m_Mutex);
    // Scripted replies that were not used yet stay queued.
    m_Journal.clear();
}

bool CFakeHostCalls::hostTransferCall(
    const QString &call, const QVariantList &args, QVariant &out, ATransfer &result)
{
    QMutexLocker locker(&m_Mutex);
    // Recorded before a reply is looked for, so calls without a script and failing calls are in
    // the journal too.
    m_Journal << Call {call, args};
    Reply reply;
    QQueue<Reply> &queued = m_Replies[call];
    if (!queued.isEmpty())
        reply = queued.dequeue();
    // Overwritten on failure as well, so no older value of the caller survives.
    out = reply.out;
    const ATransfer::Job job = fakeHostTransferJob(call);
    // An explicit result wins over a generated one, yet the return value still comes from `ok`. A
    // test can therefore pair a failing return with a result of its choice.
    if (reply.hasResult) {
        result = reply.result;
    } else if (reply.ok) {
        result = ATransfer::makeNoError(true, job, 200);
    } else {
        const CHTTPImpl::CStatus status(QNetworkReply::ConnectionRefusedError, 0);
        result = ATransfer::makeNetworkError(true, job, status);
    }
    return reply.ok;
}
