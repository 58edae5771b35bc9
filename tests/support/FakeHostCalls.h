#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include "transfer/HostTransfer.h"
#include "transfer/Transfer.h"

// A recording fake of the transfer facade's server calls. While it lives it
// is installed in place of the servers (and the previous double is put back
// when it goes). Per call kind it answers from a queue of scripted replies;
// a call without a scripted reply succeeds with an empty out-value. Every
// call lands in the journal with its arguments. Any thread.
//
//     CFakeHostCalls fake;
//     fake.queueMetaReply("putMeta", true, {stored});
//     ... code under test calls CHostTransfer::putMeta ...
//     QCOMPARE(fake.callNames(), QStringList{"putMeta"});
class CFakeHostCalls : public IHostTransferCallDouble
{
    Q_DISABLE_COPY(CFakeHostCalls)

public:
    struct Call
    {
        QString name;
        QVariantList args;
    };

    struct Reply
    {
        bool ok = true;
        // Empty: makeNoError (or a network error when !ok) of the call's job.
        bool hasResult = false;
        ATransfer result;
        QVariant out;
    };

    CFakeHostCalls();
    ~CFakeHostCalls() override;

    void queue(const QString &call, const Reply &reply);
    // A meta call ("newMeta", "addMeta", "putMeta") answering with these
    // stored records.
    void queueMetaReply(const QString &call, bool ok, const QList<ATransfer::CSpaceMetaData> &stored);
    void queueChanges(bool ok, const QList<ATransfer::CSpaceChangesData> &list);
    // "listSnap" answering with these snapshots, "newSnap" with the created
    // one, "initClup" with the two end marks.
    void queueSnapshots(bool ok, const QList<ATransfer::CSpacePITSnapshotData> &list);
    void queueNewSnapshot(bool ok, const ATransfer::CSpacePITSnapshotData &created);
    void queueCleanupStart(bool ok, const QString &messageEnd, const QString &snapshotEnd);
    // Any call answering with this out-value: "pubUrl" with the short path,
    // "getShortUrl" and "getPublishUrl" with the link (a QUrl or its text).
    void queueAnswer(const QString &call, bool ok, const QVariant &out);
    // Any call failing with a network error.
    void queueFailure(const QString &call);

    QList<Call> journal() const;
    QStringList callNames() const;
    // The calls of one kind, in order.
    QList<Call> calls(const QString &name) const;
    void clearJournal();

    bool hostTransferCall(
        const QString &call, const QVariantList &args, QVariant &out, ATransfer &result) override;

private:
    mutable QMutex m_Mutex;
    QHash<QString, QQueue<Reply>> m_Replies;
    QList<Call> m_Journal;
    IHostTransferCallDouble *m_Previous = nullptr;
};
