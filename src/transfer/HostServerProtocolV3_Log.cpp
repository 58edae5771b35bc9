#include "transfer/HostServerProtocolV3.h"

#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/TransferUrl.h"

namespace {
// What a log command answers until it is built: no request was made.
ATransfer hostServerV3LogUnanswered(ATransfer::Job job)
{
    return ATransfer::makeProtocolError(
        true, job, ATransfer::eProtocolNoData, CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
}
} // namespace

ATransfer CHostServerProtocolV3::putLog(unsigned spaceId, const QByteArray &messageId, const QByteArray &data,
    CTransferUrl url, HostFlags hostFlags, quint64 rid, CTransferTypes::Type type,
    QSharedPointer<ATransferProtocol::CLogPos> &newLogPos)
{
    Q_UNUSED(spaceId)
    Q_UNUSED(messageId)
    Q_UNUSED(data)
    Q_UNUSED(url)
    Q_UNUSED(hostFlags)
    Q_UNUSED(rid)
    Q_UNUSED(type)
    Q_UNUSED(newLogPos)
    return hostServerV3LogUnanswered(ATransfer::ePutLog);
}

CHostServerProtocolV3::GetOneLogResult CHostServerProtocolV3::getOneLog(unsigned spaceId, CTransferUrl url,
    const QString &logPos, const CPath &path, HostFlags hostFlags, quint64 rid, quint64 mmod,
    CTransferTypes::Type type)
{
    Q_UNUSED(spaceId)
    Q_UNUSED(url)
    Q_UNUSED(logPos)
    Q_UNUSED(path)
    Q_UNUSED(hostFlags)
    Q_UNUSED(rid)
    Q_UNUSED(mmod)
    Q_UNUSED(type)
    GetOneLogResult result;
    result.transfer = hostServerV3LogUnanswered(ATransfer::eGetLog);
    return result;
}

bool CHostServerProtocolV3::handleGetOneLogResult(const GetOneLogResult &result, unsigned spaceId,
    const CPath &path, CTransferTypes::Type type, bool &logPosModified)
{
    Q_UNUSED(spaceId)
    Q_UNUSED(path)
    Q_UNUSED(type)
    logPosModified = false;
    return !result.transfer.hasError() && !result.newLogPos;
}
