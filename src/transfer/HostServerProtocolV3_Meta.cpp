/*
 * Sends the commands for a Space's metadata, snapshots, log clean-up, change list and deletion.
 * Commands without a body mostly go through metaCommand, which adds the common arguments and lets
 * a lambda add the rest. Commands with a body wrap the bytes in a QBuffer and use sendFile, the
 * same path as file uploads. Results such as records or snapshots are copied from the reply into
 * output parameters whether or not the command succeeded, so callers have to look at the returned
 * transfer first.
 */
#include "transfer/HostServerProtocolV3.h"

#include <QBuffer>

#include <functional>

#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/V3Args.h"

namespace {

// The URL alphabet without padding keeps "+", "/" and "=" out of the query, where they have a
// meaning of their own. "Jo" becomes "Sm8" instead of "Sm8=".
QByteArray metaUser(const QString &usr)
{
    return usr.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Flags travel as the numbers 1 and 0, through the same numeric arguments as the other values.
qint64 metaBool(bool value)
{
    return value ? 1 : 0;
}

KMID metaSpace(unsigned spaceId)
{
    return KMID(KMID::Space, spaceId);
}

// An empty user leaves the argument out altogether. compClup does not use this helper, because
// there "usr" has to be present.
void metaAddUser(CV3Args &args, const QString &usr)
{
    if (!usr.isEmpty())
        args.addArg("usr", metaUser(usr));
}

// A one-request command of a Space: its path, "spid" and "rid", its own
// arguments (`addArgs`), signed with "ts".
COneSpaceReply metaCommand(CHostServerProtocolV3Private &p, ATransfer::Job job, const QByteArray &cmd,
    unsigned spaceId, CTransferUrl url, QFlags<CDBHostFlag::Flag> hostFlags, quint64 rid,
    const std::function<void(CV3Args &)> &addArgs = nullptr, const QString &path = QString())
{
    // url is a copy, so the switch to HTTPS does not reach the caller's URL.
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    CV3Args args = p.newArgs(cmd);
    // An empty segment would be dropped from the URL anyway.
    if (!path.isEmpty())
        args.addPath(QStringLiteral("/") + path);
    args.addSpidRid(url, qint64(rid));
    // A command without arguments of its own passes no function, and an empty std::function must
    // not be called.
    if (addArgs)
        addArgs(args);
    // The signature comes after addArgs, so the command's own arguments are already in place when
    // it is made.
    args.addAuthArg(url, true);
    return p.runCommand(job, url, args, metaSpace(spaceId));
}

} // namespace

// The common body of addMeta, putMeta and newMeta. The job selects the command and also labels the
// result, so the two cannot drift apart.
ATransfer CHostServerProtocolV3::setMeta(ATransfer::Job job, unsigned spaceId, CTransferUrl url,
    const QString &globalID, const QByteArray &data, HostFlags hostFlags, quint64 rid, qint64 mtyp,
    QList<ATransfer::CSpaceMetaData> &records)
{
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    // A job other than eAddMeta and eNewMeta is sent as "putmeta".
    const QByteArray command = job == ATransfer::eAddMeta ? QByteArrayLiteral("addmeta")
        : job == ATransfer::eNewMeta                     ? QByteArrayLiteral("newmeta")
                                                         : QByteArrayLiteral("putmeta");
    QBuffer buffer;
    // QBuffer ignores setData() once it is open, so the data go in first.
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    CHostServerProtocolV3Private *p = d.get();
    // The offset is ignored because the command has no "boff" to place a chunk with. The data
    // therefore have to travel as one chunk, and "dlen" is their full length.
    const auto makeChunk = [&](qint64, qint64 length, const QByteArray &md5) {
        CV3Args args = p->newArgs(command);
        args.addPath(QStringLiteral("/") + globalID);
        args.addSpidRid(url, qint64(rid));
        args.addArg("mtyp", mtyp);
        args.addArg("dlen", length);
        args.addArg("bmd5", md5.toHex());
        args.addAuthArg(url, true);
        return args;
    };
    // The last argument turns the length query off, so empty arguments are enough for it: there is
    // no partial upload to resume.
    COneSpaceReply reply = d->sendFile(job, url, makeChunk, CV3Args(), &buffer, spaceId, true);
    reply.transfer.setJob(job);
    records = reply.meta;
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::addMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID,
    const QByteArray &data, HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records)
{
    return setMeta(ATransfer::eAddMeta, spaceId, url, globalID, data, hostFlags, rid, mtyp, records);
}

ATransfer CHostServerProtocolV3::putMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID,
    const QByteArray &data, HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records)
{
    return setMeta(ATransfer::ePutMeta, spaceId, url, globalID, data, hostFlags, rid, mtyp, records);
}

ATransfer CHostServerProtocolV3::newMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID,
    const QByteArray &data, HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records)
{
    return setMeta(ATransfer::eNewMeta, spaceId, url, globalID, data, hostFlags, rid, mtyp, records);
}

ATransfer CHostServerProtocolV3::getMeta(KMID id, CTransferUrl url, const QString &globalID, HostFlags hostFlags,
    quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records, const COptional<qint64> &mid,
    const COptional<qint64> &mlim)
{
    // A limit is expected only together with a record number. A call that breaks this is reported,
    // but the request still goes out.
    if (mlim && !mid)
        kmPrintAssert("mlim.isNull() || !mid.isNull()", __FILE__, __LINE__, nullptr);
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    CV3Args args = d->newArgs("getmeta");
    // Without an ID the path is left out, and the request is narrowed by "mtyp" alone.
    if (!globalID.isEmpty())
        args.addPath(QStringLiteral("/") + globalID);
    args.addSpidRid(url, qint64(rid));
    args.addArg("mtyp", mtyp);
    // Record numbers and limits are understood from 3.7.2 on.
    if (d->m_HostVersion >= std::make_tuple(3, 7, 2)) {
        // For an older host both values are dropped without an error, so the answer may hold more
        // than was asked for. Versions compare part by part: 3.10.0 passes, 3.7.1 does not.
        if (mid)
            args.addArg("mid", *mid);
        if (mlim)
            args.addArg("mlim", *mlim);
    }
    args.addAuthArg(url, true);
    // The caller supplies the complete id here, while the other commands build one of kind Space
    // from a number.
    const COneSpaceReply reply = d->runCommand(ATransfer::eGetMeta, url, args, id);
    records = reply.meta;
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::delMeta(
    unsigned spaceId, CTransferUrl url, const QString &globalID, HostFlags hostFlags, quint64 rid)
{
    // metaCommand leaves out an empty path, so without this rule the request would go out naming
    // no entry to delete.
    KM_ASSERT(!globalID.isEmpty());
    return metaCommand(*d, ATransfer::eDelMeta, "delmeta", spaceId, url, hostFlags, rid, nullptr, globalID).transfer;
}

// Reads or writes, depending on the input. With mq and mage both unset it asks the server and
// fills them in; with at least one set it sends what is set and leaves the caller's values alone.
ATransfer CHostServerProtocolV3::optMeta(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, qint64 mtyp,
    COptional<bool> &mq, COptional<qint64> &mage, const QString &usr)
{
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    const bool asking = !mq && !mage;
    CV3Args args = d->newArgs("optmeta");
    // This command carries "spid" without a "rid", so addSpidRid and with it metaCommand do not
    // fit.
    args.addArg("spid", url.getUserName().toUtf8());
    args.addArg("mtyp", mtyp);
    if (mq)
        args.addArg("mq", metaBool(*mq));
    if (mage)
        args.addArg("mage", *mage);
    metaAddUser(args, usr);
    args.addAuthArg(url, true);
    const COneSpaceReply reply = d->runCommand(ATransfer::eOptMeta, url, args, metaSpace(spaceId));
    if (asking) {
        mq = reply.mq;
        mage = reply.mage;
    }
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::listSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
    QList<ATransfer::CSpacePITSnapshotData> &snapshots)
{
    const COneSpaceReply reply = metaCommand(*d, ATransfer::eListSnap, "listsnap", spaceId, url, hostFlags, rid);
    snapshots = reply.snapshots;
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::restSnap(
    unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, unsigned snid, const QString &usr)
{
    // The lambda can hold snid and usr by reference because metaCommand runs it before it returns.
    return metaCommand(*d, ATransfer::eRestSnap, "restsnap", spaceId, url, hostFlags, rid, [&](CV3Args &args) {
        args.addArg("snid", quint64(snid));
        metaAddUser(args, usr);
    }).transfer;
}

ATransfer CHostServerProtocolV3::modiSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
    const QString &usr, const COptional<bool> &snq, const COptional<qint64> &snfreq, const COptional<qint64> &snmage)
{
    return metaCommand(*d, ATransfer::eModiSnap, "modisnap", spaceId, url, hostFlags, rid, [&](CV3Args &args) {
        // The tests ask whether a value was given, not what it is: an snq of false is sent as 0,
        // while an unset one is left out of the request.
        if (snq)
            args.addArg("snq", metaBool(*snq));
        if (snfreq)
            args.addArg("snfreq", *snfreq);
        if (snmage)
            args.addArg("snmage", *snmage);
        metaAddUser(args, usr);
    }).transfer;
}

ATransfer CHostServerProtocolV3::newSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
    ATransfer::CSpacePITSnapshotData &snapshot)
{
    const COneSpaceReply reply = metaCommand(*d, ATransfer::eNewSnap, "newsnap", spaceId, url, hostFlags, rid);
    // A failed command may bring no snapshot, and first() must not be called on an empty list. The
    // caller then gets a default entry instead of a stale one.
    snapshot = reply.snapshots.isEmpty() ? ATransfer::CSpacePITSnapshotData() : reply.snapshots.first();
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::delSnap(
    unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, unsigned snid, const QString &usr)
{
    return metaCommand(*d, ATransfer::eDelSnap, "delsnap", spaceId, url, hostFlags, rid, [&](CV3Args &args) {
        args.addArg("snid", quint64(snid));
        metaAddUser(args, usr);
    }).transfer;
}

ATransfer CHostServerProtocolV3::initClup(
    unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, QPair<QString, QString> &positions)
{
    const COneSpaceReply reply = metaCommand(*d, ATransfer::eInitClup, "initclup", spaceId, url, hostFlags, rid);
    // The pair holds "logp" first and "slogp" second; both are strings, so swapping them would go
    // unnoticed by the compiler.
    positions = qMakePair(reply.logp, reply.slogp);
    return reply.transfer;
}

// Sends a body, so it follows the pattern of setMeta rather than metaCommand: a buffer, one chunk
// without an offset and no length query. Unlike setMeta it has no path.
ATransfer CHostServerProtocolV3::compClup(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
    const QString &usr, const QByteArray &data)
{
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    CHostServerProtocolV3Private *p = d.get();
    const auto makeChunk = [&](qint64, qint64 length, const QByteArray &md5) {
        CV3Args args = p->newArgs("compclup");
        args.addSpidRid(url, qint64(rid));
        args.addArg("dlen", length);
        args.addArg("bmd5", md5.toHex());
        // The server records who completed the clean-up, so the user goes
        // along even when empty.
        args.addArg("usr", metaUser(usr));
        args.addAuthArg(url, true);
        return args;
    };
    COneSpaceReply reply = d->sendFile(ATransfer::eCompClup, url, makeChunk, CV3Args(), &buffer, spaceId, true);
    reply.transfer.setJob(ATransfer::eCompClup);
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::listChng(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
    QList<ATransfer::CSpaceChangesData> &changes)
{
    const COneSpaceReply reply = metaCommand(*d, ATransfer::eListChng, "listchng", spaceId, url, hostFlags, rid);
    changes = reply.changes;
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::deleteSpace(
    unsigned spaceId, CTransferUrl url, HostFlags hostFlags, const QString &usr, quint64 rid)
{
    // The Space to delete is named by the user name in url, while spaceId just labels the reply on
    // this side. The two have to belong together.
    return metaCommand(*d, ATransfer::eDeleteSpace, "delspace", spaceId, url, hostFlags, rid,
        [&](CV3Args &args) { metaAddUser(args, usr); })
        .transfer;
}
