#include "support/FakeHostTransfer.h"

#include <QMutexLocker>

namespace {
ATransfer::Job fakeHostTransferJob(const QString &call)
{
    static const QHash<QString, ATransfer::Job> jobs {
        {QStringLiteral("newMeta"), ATransfer::eNewMeta},
        {QStringLiteral("addMeta"), ATransfer::eAddMeta},
        {QStringLiteral("putMeta"), ATransfer::ePutMeta},
        {QStringLiteral("delMeta"), ATransfer::eDelMeta},
        {QStringLiteral("getMeta"), ATransfer::eGetMeta},
        {QStringLiteral("optMeta"), ATransfer::eOptMeta},
        {QStringLiteral("listChng"), ATransfer::eListChng},
    };
    return jobs.value(call, ATransfer::eNoJob);
}
} // namespace

CFakeHostTransfer::CFakeHostTransfer()
{
    m_Previous = CHostTransfer::setDoubleForTesting(this);
}

CFakeHostTransfer::~CFakeHostTransfer()
{
    CHostTransfer::setDoubleForTesting(m_Previous);
}

void CFakeHostTransfer::queue(const QString &call, const Reply &reply)
{
    QMutexLocker locker(&m_Mutex);
    m_Replies[call].enqueue(reply);
}

void CFakeHostTransfer::queueMetaReply(
    const QString &call, bool ok, const QList<ATransfer::CSpaceMetaData> &stored)
{
    Reply reply;
    reply.ok = ok;
    reply.out = QVariant::fromValue(stored);
    queue(call, reply);
}

void CFakeHostTransfer::queueChanges(bool ok, const QList<ATransfer::CSpaceChangesData> &list)
{
    Reply reply;
    reply.ok = ok;
    reply.out = QVariant::fromValue(list);
    queue(QStringLiteral("listChng"), reply);
}

void CFakeHostTransfer::queueFailure(const QString &call)
{
    Reply reply;
    reply.ok = false;
    queue(call, reply);
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::journal() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Journal;
}

QStringList CFakeHostTransfer::callNames() const
{
    QMutexLocker locker(&m_Mutex);
    QStringList names;
    for (const Call &call : m_Journal)
        names << call.name;
    return names;
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::calls(const QString &name) const
{
    QMutexLocker locker(&m_Mutex);
    QList<Call> found;
    for (const Call &call : m_Journal) {
        if (call.name == name)
            found << call;
    }
    return found;
}

void CFakeHostTransfer::clearJournal()
{
    QMutexLocker locker(&m_Mutex);
    m_Journal.clear();
}

bool CFakeHostTransfer::hostTransferCall(
    const QString &call, const QVariantList &args, QVariant &out, ATransfer &result)
{
    QMutexLocker locker(&m_Mutex);
    m_Journal << Call {call, args};
    Reply reply;
    QQueue<Reply> &queued = m_Replies[call];
    if (!queued.isEmpty())
        reply = queued.dequeue();
    out = reply.out;
    const ATransfer::Job job = fakeHostTransferJob(call);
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
