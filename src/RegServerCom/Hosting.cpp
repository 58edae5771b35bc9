#include "RegServerCom/Hosting.h"

#include <QMutex>
#include <QMutexLocker>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServerAccess.h"
#include "transfer/TransferUrl.h"

namespace {

// Guards the answer a test set: the protocols run on task threads.
QMutex s_HostingMutex;
ATransfer::HostServerErrorCode s_HostingCode = ATransfer::eHostServerErrorCommServiceNotAvailable;
QString s_HostingReply;
QString s_HostingLastTitle;

} // namespace

ATransfer::HostServerErrorCode CHosting::newSpace(quint64, CTransferUrl, unsigned int, QString, QString,
    QString title, unsigned int, QString, QString, QString, QString, unsigned int, bool, QString *reply,
    COptional<QString>)
{
    QMutexLocker locker(&s_HostingMutex);
    s_HostingLastTitle = title;
    if (reply)
        *reply = s_HostingReply;
    return s_HostingCode;
}

void CHosting::setNewSpaceAnswerForTesting(ATransfer::HostServerErrorCode code, const QString &reply)
{
    QMutexLocker locker(&s_HostingMutex);
    s_HostingCode = code;
    s_HostingReply = reply;
}

QString CHosting::lastNewSpaceTitleForTesting()
{
    QMutexLocker locker(&s_HostingMutex);
    return s_HostingLastTitle;
}

CRegResult::Code CHosting::getSpaceStatistic(quint64 deviceId, QString &serverName, CTransferUrl url,
    const QString &list, const QString &meta, CXMLReader &reader, ATransfer &transfer)
{
    Q_UNUSED(deviceId)
    Q_UNUSED(serverName)
    Q_UNUSED(meta)
    const CTransferUrl::TLogicalProtocolType type = url.logicalProtocol();
    if (type == CTransferUrl::eKMP) {
        // A KMPv3 host answers at its root, without encryption.
        url.setPath(QString());
        CRegServerAccess access;
        access.setup(QString(), QString(), url, QString());
        const QByteArray body = QByteArrayLiteral("<space><version>")
            + CVersionNumber().toKernelString().toUtf8() + QByteArrayLiteral("</version><list>") + list.toUtf8()
            + QByteArrayLiteral("</list></space>");
        const CRegResult::Code code
            = access.sendPlainRequest(QString(), "GetSpaceStatistik", body, nullptr, &reader, 0);
        transfer = access.getLastTransfer();
        return code;
    }
    if (type == CTransferUrl::eKM2) {
        transfer = ATransfer::makeProtocolError(
            false, ATransfer::eStatistic, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
        return CRegResult::ConnectionFailed;
    }
    return CRegResult::Success;
}
