#include "transfer/HostTransfer.h"

#include <QAtomicPointer>
#include <QMetaObject>
#include <QStringList>
#include <QUrl>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Hosting.h"
#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "transfer/DAV2.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferUrl.h"

CHostTransfer::CHostTransfer(QObject *parent)
    : QObject(parent)
{
}

CHostTransfer::CHostTransfer(QFlags<ProgressFlag> progressFlags, QObject *parent)
    : QObject(parent)
    , m_ProgressFlags(progressFlags)
{
}

CHostTransfer::~CHostTransfer() = default;

namespace {
QAtomicPointer<IHostTransferDouble> hostTransferDouble;

// What a call nobody answers gives: no request was made.
ATransfer hostTransferUnanswered()
{
    return ATransfer::makeProtocolError(false, ATransfer::eNoJob, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
}
} // namespace

bool IHostTransferDouble::pingServer(
    const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result)
{
    Q_UNUSED(url)
    Q_UNUSED(hostFlags)
    Q_UNUSED(reply)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::createSpace(unsigned long long deviceID, const CTransferUrl &serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL, ATransfer &result)
{
    Q_UNUSED(deviceID)
    Q_UNUSED(serverURL)
    Q_UNUSED(hostFlags)
    Q_UNUSED(repositoryID)
    Q_UNUSED(contractNumber)
    Q_UNUSED(spaceName)
    Q_UNUSED(reserved)
    Q_UNUSED(publicKeyID)
    Q_UNUSED(userName)
    Q_UNUSED(eMail)
    Q_UNUSED(languageCode)
    Q_UNUSED(regServerUserID)
    Q_UNUSED(dataRetention)
    Q_UNUSED(newSpaceURL)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID, const QString &userName, ATransfer &result)
{
    Q_UNUSED(spaceURL)
    Q_UNUSED(serverFlags)
    Q_UNUSED(spaceID)
    Q_UNUSED(userName)
    result = hostTransferUnanswered();
    return false;
}

bool CHostTransfer::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID,
    const QString &userName)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->deleteSpace(spaceURL, serverFlags, spaceID, userName, m_LastResult);
    m_LastResult = hostTransferUnanswered();
    return false;
}

int IHostTransferDouble::getStatistics(const CTransferUrl &hostURL, QString &hostName,
    QFlags<CDBHostFlag::Flag> hostFlags, const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply,
    ATransfer &result)
{
    Q_UNUSED(hostURL)
    Q_UNUSED(hostName)
    Q_UNUSED(hostFlags)
    Q_UNUSED(spaceIDs)
    Q_UNUSED(metaTypes)
    Q_UNUSED(reply)
    result = hostTransferUnanswered();
    return -2000;
}

int CHostTransfer::getStatistics(const CTransferUrl &hostURL, QString &hostName,
    QFlags<CDBHostFlag::Flag> hostFlags, const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->getStatistics(hostURL, hostName, hostFlags, spaceIDs, metaTypes, reply, m_LastResult);
    const CRegServer *server = CKernel::sRegServer();
    const quint64 deviceID = server ? server->getRegServerDeviceID() : 0;
    return CHosting::getSpaceStatistic(deviceID, hostName, hostURL, spaceIDs, metaTypes, reply, m_LastResult);
}

IHostTransferDouble *CHostTransfer::setDoubleForTesting(IHostTransferDouble *fake)
{
    return hostTransferDouble.fetchAndStoreOrdered(fake);
}

IHostTransferDouble *CHostTransfer::doubleForTesting()
{
    return hostTransferDouble.loadAcquire();
}

bool CHostTransfer::pingServer(const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->pingServer(url, hostFlags, reply, m_LastResult);
    m_LastResult = hostTransferUnanswered();
    return false;
}

bool CHostTransfer::createSpace(unsigned long long deviceID, CTransferUrl serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL)
{
    if (serverURL.logicalProtocol() == CTransferUrl::eKM2 && hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients)
        && serverURL.getScheme() == QLatin1String("http"))
        serverURL.setScheme(QStringLiteral("km2s"));
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->createSpace(deviceID, serverURL, hostFlags, repositoryID, contractNumber, spaceName, reserved,
            publicKeyID, userName, eMail, languageCode, regServerUserID, dataRetention, newSpaceURL, m_LastResult);
    m_LastResult = hostTransferUnanswered();
    return false;
}

void CHostTransfer::setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol)
{
    m_KMPv3Protocol = kmpv3Protocol;
    m_TransferProtocol = transferProtocol;
}

void CHostTransfer::abort()
{
    for (QObject *protocol : {m_KMPv3Protocol.data(), m_TransferProtocol.data()}) {
        if (protocol)
            QMetaObject::invokeMethod(protocol, "abort", Qt::QueuedConnection);
    }
}

ATransferProtocol::CLogPosPtr CHostTransfer::getLogPosition(
    const CTransferUrl &url, const QString &text, int pageSize)
{
    // Logical types 1 (km2) and 3 (kmp): both Host Server logs.
    const int type = url.logicalProtocol();
    if (type == 1 || type == 3)
        return ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(text));
    if (type == 2)
        return ATransferProtocol::CLogPosPtr(new CDAV2::CDAVLogPos(text, pageSize));
    return {};
}

namespace {
// "page_offset" into its two numbers; false for any other text.
bool hostTransferSplitLogPos(const QString &text, qint64 &page, qint64 &offset)
{
    const QStringList parts = text.split(QLatin1Char('_'));
    if (parts.size() != 2)
        return false;
    bool pageOk = false;
    bool offsetOk = false;
    page = parts.at(0).toLongLong(&pageOk);
    offset = parts.at(1).toLongLong(&offsetOk);
    return pageOk && offsetOk;
}
} // namespace

bool CHostTransfer::isLogPosBefore(const QString &a, const QString &b)
{
    qint64 pageA = 0;
    qint64 offsetA = 0;
    qint64 pageB = 0;
    qint64 offsetB = 0;
    if (!hostTransferSplitLogPos(a, pageA, offsetA) || !hostTransferSplitLogPos(b, pageB, offsetB))
        return false;
    if (pageA != pageB)
        return pageA < pageB;
    return offsetA < offsetB;
}
