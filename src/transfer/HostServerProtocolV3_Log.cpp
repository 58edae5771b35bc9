/*
 * Appends messages to a Space's log on the server, and polls logs for what is new. A poll runs
 * through getlogInternal, which can ask for several Spaces in one request; getOneLog calls it with
 * a single Space and flattens the answer. handleGetOneLogResult then feeds the data to the Space
 * and moves its stored log position. That order matters: the position moves after the data were
 * taken in, so a failure in between does not skip messages.
 */
#include "transfer/HostServerProtocolV3.h"

#include <QStringList>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/HashMd5.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/KM2Protocol.h"
#include "transfer/V3Args.h"

namespace {
// The log a type selects: the snapshot log, or the message log for every other value.
QString hostServerV3LogPath(CTransferTypes::Type type)
{
    return type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE ? QStringLiteral("/snapshot")
                                                                 : QStringLiteral("/protolog");
}

// The request URL's length as the server sees it, without user information.
int hostServerV3UrlSize(const CTransferUrl &url)
{
    // The encoded form counts percent escapes, so one "é" in the URL adds six bytes ("%C3%A9"),
    // not one.
    return url.getUrl().toEncoded(QUrl::RemoveUserInfo).size();
}
} // namespace

// ---- putlog ---------------------------------------------------------------------

ATransfer CHostServerProtocolV3::putLog(unsigned spaceId, const QByteArray &messageId, const QByteArray &data,
    CTransferUrl url, HostFlags hostFlags, quint64 rid, CTransferTypes::Type type,
    QSharedPointer<ATransferProtocol::CLogPos> &newLogPos)
{
    // An empty record means that there is nothing to send. The call ends before any request is
    // made, and newLogPos keeps its old value.
    const QByteArray record = CLogMessage::serialize(messageId, data);
    if (record.isEmpty()) {
        return ATransfer::makeProtocolError(true, ATransfer::ePutLog, ATransfer::eProtocolReadingSource,
            CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    CV3Args args = d->newArgs("putlog");
    args.addPath(hostServerV3LogPath(type));
    args.addSpidRid(url, qint64(rid));
    // Length and hash describe the serialized record, which is what gets posted, not the bare
    // data.
    args.addArg("dlen", qint64(record.size()));
    args.addArg("bmd5", CHashMd5::hash(record).toHex());
    args.addAuthArg(url, true);
    // Replies name a Space by its user name on the server; this map leads from there to the local
    // id.
    QMap<QString, KMID> lookupId;
    lookupId.insert(url.getUserName(), KMID(KMID::Space, spaceId));
    d->sendAndRecieve_(args.getUrl(url), true, [&record](CHTTPImpl *impl) { impl->post(record); });
    COneSpaceReply reply = d->readOneSpaceReply(ATransfer::ePutLog, args.getAuthCode(), lookupId);
    // The server's end of the log, whatever the result.
    if (!reply.npos.isEmpty())
        newLogPos.reset(new CKM2Protocol::CKM2LogPos(reply.npos));
    reply.transfer.setJob(ATransfer::ePutLog);
    return reply.transfer;
}

// ---- getlog ---------------------------------------------------------------------

void CHostServerProtocolV3Private::getlogInternal(CTransferTypes::Type type, QFlags<CDBHostFlag::Flag> hostFlags,
    const QVector<CSpaceInfo> &spaces, CSpacesReply &reply, QByteArray &data, bool &urlTooLong,
    QMap<QString, KMID> &lookupId, int *requestSize)
{
    // The host to ask comes from the first Space, so an empty list has no request to build. The
    // output parameters stay as the caller set them.
    if (spaces.isEmpty()) {
        kmPrintAssert("!spaces.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    lookupId.clear();
    CV3Args args = newArgs("getlog");
    args.addPath(hostServerV3LogPath(type));
    QByteArray keys;
    // One request goes to one host: the first Space's URL supplies it, and the other URLs
    // contribute just user name and password. The Spaces of one call therefore have to share a
    // host.
    CTransferUrl base = spaces.first().url;
    useHttps(base, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    // The arguments of a Space follow its own "spid", and the passwords are joined in the same
    // order: "ab" and "cd" sign the request with the key "abcd". Reordering one without the other
    // would break the signature.
    for (const CSpaceInfo &space : spaces) {
        args.addSpidRid(space.url, space.rid);
        args.addArg("lpos", space.logPos.toUtf8());
        if (space.mmod)
            args.addArg("mmod", *space.mmod);
        keys += space.url.getPassword().toUtf8();
        lookupId.insert(space.url.getUserName(), KMID(KMID::Space, space.spaceId));
    }
    args.addAuthArg(keys, true);
    // Reported before the limit is checked, so the caller learns the size of a request that was
    // too long as well.
    if (requestSize)
        *requestSize = args.size();
    // Nothing has been sent yet, so the caller can retry with fewer Spaces. The flag is set here
    // but never cleared, so it has to be false on entry.
    if (args.size() > s_MaxGetlogRequestSize) {
        urlTooLong = true;
        return;
    }
    QStringList ids;
    for (const KMID &id : lookupId)
        ids << QStringLiteral("%1 %2").arg(int(id.m_Kind)).arg(id.m_ID);
    KM_TRACE << "polling" << QStringLiteral("(%1)").arg(ids.join(QStringLiteral(", ")));

    const CTransferUrl requestUrl = args.getUrl(base);
    sendAndRecieve_(requestUrl, true, [](CHTTPImpl *impl) { impl->get(CHTTPImpl::CDownloadRange::ALL, nullptr); });
    // A 502 for a very long URL is taken as a sign of its length, and the caller is told to split
    // the request. With one Space there is nothing to split, so the 502 is handled below like
    // other failed replies.
    if (getLastStatusCode() == 502 && hostServerV3UrlSize(requestUrl) > s_MaxGetlogUrlSize) {
        if (spaces.size() >= 2) {
            urlTooLong = true;
            return;
        }
        kmPrintAssert("spaces.size() >= 2", __FILE__, __LINE__, nullptr);
    }
    QByteArray head;
    QByteArray content;
    bool hasContent = false;
    splitBody(m_Impl->getData(), head, content, hasContent);
    reply = parseAndHandleSpacesReply(head, getLastStatus(), args.getAuthCode(), lookupId);
    reply.transfer.setJob(ATransfer::eGetLog);
    // getOneLog passes on the transfer of a single Space, so these need the right job as well.
    for (COneSpaceReply &space : reply.slist)
        space.transfer.setJob(ATransfer::eGetLog);
    // The head announces length and hash of the data behind it. If they do not match, the whole
    // reply counts as damaged, even though the head itself could be read.
    if (!reply.transfer.hasError() && !contentMatchesHead(reply.verified, true, reply.dlen, reply.bmd5, content)) {
        // No Space of the reply moves: its positions came with other data.
        reply.slist.clear();
        reply.transfer = damagedReply(getLastStatus());
        reply.transfer.setJob(ATransfer::eGetLog);
    }
    // On an error data is not assigned, so the caller's buffer keeps its content.
    if (reply.transfer.hasError()) {
        KM_WARNING << "getLog failed" << CV3Args::toLogString(base) << reply.transfer;
        return;
    }
    data = content;
    // With one Space, the data belong to it alone and must be as long as its "rlen"; a missing
    // "rlen" counts as 0. So 120 bytes with an "rlen" of 100 are reported, yet still handed out.
    // With several Spaces this check is skipped.
    if (reply.slist.size() == 1 && !data.isEmpty()) {
        const COptional<quint64> &rlen = reply.slist.first().rlen;
        if (quint64(data.size()) != rlen.valueOr(0)) {
            KM_CRITICAL << "getLog: data length" << data.size() << "rlen"
                        << (rlen ? QString::number(*rlen) : QStringLiteral("null")) << data.toHex();
            kmPrintAssert("qint64(data.size()) == qint64(jsonHeader.slist.first().rlen.getOrDefault(0))", __FILE__,
                __LINE__, nullptr);
        }
    }
}

// Errors are looked at from the outside in: first the request as a whole, then the Space's own
// entry in the reply. Data and the new position are filled in when both are free of errors.
CHostServerProtocolV3::GetOneLogResult CHostServerProtocolV3::getOneLog(unsigned spaceId, CTransferUrl url,
    const QString &logPos, const CPath &path, HostFlags hostFlags, quint64 rid, quint64 mmod,
    CTransferTypes::Type type)
{
    Q_UNUSED(path)
    GetOneLogResult result;
    if (logPos.isEmpty()) {
        kmPrintAssert("!logPos.isEmpty()", __FILE__, __LINE__, nullptr);
        return result;
    }
    CHostServerProtocolV3Private::CSpaceInfo info;
    info.spaceId = spaceId;
    info.url = url;
    info.logPos = logPos;
    info.rid = qint64(rid);
    info.mmod = mmod;
    CSpacesReply reply;
    QByteArray data;
    bool urlTooLong = false;
    QMap<QString, KMID> lookupId;
    d->getlogInternal(type, hostFlags, {info}, reply, data, urlTooLong, lookupId);
    // For one Space this can come from the size limit alone, since the 502 case needs at least
    // two.
    if (urlTooLong) {
        kmPrintAssert("!urlTooLong", __FILE__, __LINE__, nullptr);
        return result;
    }
    result.transfer = reply.transfer;
    if (result.transfer.hasError())
        return result;
    if (!reply.slist.isEmpty() && reply.slist.first().transfer.hasError()) {
        result.transfer = reply.slist.first().transfer;
        return result;
    }
    result.data = data;
    // Without a position from the server newLogPos stays unset, which makes handleGetOneLogResult
    // return at once.
    if (!reply.slist.isEmpty() && !reply.slist.first().npos.isEmpty())
        result.newLogPos = reply.slist.first().npos;
    return result;
}

// Returns false when the result could not be applied. True does not mean that something changed;
// logPosModified tells whether the position moved.
bool CHostServerProtocolV3::handleGetOneLogResult(const GetOneLogResult &result, unsigned spaceId,
    const CPath &path, CTransferTypes::Type type, bool &logPosModified)
{
    logPosModified = false;
    if (!result.newLogPos)
        return true;
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceId, CSpace::LK_None) : QSharedPointer<CSpace>();
    // A missing manager and an unknown Space both end here.
    if (!space) {
        KM_CRITICAL << "handleGetOneLogResult: no Space" << result.transfer << spaceId;
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CSpace::Phase phase = space->getPhase();
    const bool fromSnapshot = phase == CSpace::P_JOINING_FROM_SNAPSHOT || phase == CSpace::P_RECOVERING_FROM_SNAPSHOT;
    if (type == CTransferTypes::DB_TRANSFERIN_MESSAGE && space->useKMPv3() && !fromSnapshot) {
        // The message log of such a Space belongs to the multi-Space poller.
        KM_CRITICAL << "This should not happen. Either CLogPollerTask or CMultiGetLogTask. Not both!" << spaceId
                    << path << int(type);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool changed = false;
    space->setLastResult(result.transfer, changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
    // While a Space is being built from a snapshot, its message log is polled but not applied: the
    // result is recorded, and the position stays where it was.
    if (type == CTransferTypes::DB_TRANSFERIN_MESSAGE && fromSnapshot)
        return true;
    const QString &newLogPos = *result.newLogPos;
    const QByteArray data = result.data.valueOr(QByteArray());
    bool modified = false;
    if (!data.isEmpty()) {
        // The data end at the new position: they start that many bytes before it.
        const CKM2Protocol::CKM2LogPos end(newLogPos);
        // With 120 bytes of data and an end at offset 500, the data start at offset 380 of the
        // same page.
        const CKM2Protocol::CKM2LogPos start(end.getLogPage(), end.getLogOffset() - data.size(), 0);
        // A result of 0 or 1 lets the position move on. From 2 upwards the old position is kept.
        if (CKM2Protocol::simpleDeserialize(space, data, type, start) >= 2)
            return false;
        if (!space->setLogPosition(type, newLogPos, true, &modified)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (modified) {
            KM_INFO << spaceId << "logpos was modified to" << newLogPos;
            logPosModified = true;
        }
        return true;
    }
    // Even without data the server may name a new position, and it is stored here.
    if (!space->setLogPosition(type, newLogPos, true, &modified))
        return false;
    logPosModified = modified;
    return true;
}
