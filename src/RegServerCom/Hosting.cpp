#include "RegServerCom/Hosting.h"

#include <QMutex>
#include <QMutexLocker>

#include "IniFile/XMLReader.h"
#include "transfer/TransferUrl.h"

namespace {

// Guards the answer a test set: the protocols run on task threads.
QMutex s_HostingMutex;
ATransfer::HostServerErrorCode s_HostingCode = ATransfer::eHostServerErrorCommServiceNotAvailable;
QString s_HostingReply;
QString s_HostingLastTitle;
int s_HostingStatisticCode = -1;
QString s_HostingStatisticServer;
QString s_HostingStatisticReply;
int s_HostingStatisticCalls = 0;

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

int CHosting::getSpaceStatistic(quint64, QString &serverName, CTransferUrl, const QString &, const QString &,
    CXMLReader &reply, ATransfer &result)
{
    QMutexLocker locker(&s_HostingMutex);
    ++s_HostingStatisticCalls;
    if (s_HostingStatisticCode != 0) {
        result.setProtocolError(ATransfer::eProtocolNoData);
        return s_HostingStatisticCode;
    }
    serverName = s_HostingStatisticServer;
    if (!s_HostingStatisticReply.isEmpty())
        reply.loadInXMLByString(s_HostingStatisticReply);
    return 0;
}

void CHosting::setSpaceStatisticAnswerForTesting(int code, const QString &serverName, const QString &reply)
{
    QMutexLocker locker(&s_HostingMutex);
    s_HostingStatisticCode = code;
    s_HostingStatisticServer = serverName;
    s_HostingStatisticReply = reply;
}

int CHosting::spaceStatisticCallsForTesting()
{
    QMutexLocker locker(&s_HostingMutex);
    return s_HostingStatisticCalls;
}
