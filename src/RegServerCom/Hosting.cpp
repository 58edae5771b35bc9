#include "RegServerCom/Hosting.h"

#include <QMutex>
#include <QMutexLocker>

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
