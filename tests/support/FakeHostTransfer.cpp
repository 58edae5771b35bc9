#include "support/FakeHostTransfer.h"

#include <QFile>
#include <QMutexLocker>

#include "IniFile/XMLReader.h"
#include "misc/Path.h"
#include "support/TaskTestUtil.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferUrl.h"

void CFakeHostTransfer::script(const QString &kind, bool ok, const ATransfer &result, const QVariantMap &out)
{
    QMutexLocker locker(&m_Mutex);
    Reply reply;
    reply.ok = ok;
    reply.result = result;
    reply.out = out;
    m_Scripts[kind].enqueue(reply);
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::journal() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Journal;
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::calls(const QString &kind) const
{
    QMutexLocker locker(&m_Mutex);
    QList<Call> calls;
    for (const Call &call : m_Journal) {
        if (call.kind == kind)
            calls.append(call);
    }
    return calls;
}

void CFakeHostTransfer::clear()
{
    QMutexLocker locker(&m_Mutex);
    m_Scripts.clear();
    m_Actions.clear();
    m_Journal.clear();
}

void CFakeHostTransfer::onCall(const QString &kind, const std::function<void()> &action)
{
    QMutexLocker locker(&m_Mutex);
    if (action)
        m_Actions.insert(kind, action);
    else
        m_Actions.remove(kind);
}

void CFakeHostTransfer::setOnCall(const std::function<void(const Call &)> &onCall)
{
    QMutexLocker locker(&m_Mutex);
    m_OnCall = onCall;
}

CFakeHostTransfer::Reply CFakeHostTransfer::take(const QString &kind, const QVariantList &arguments)
{
    std::function<void()> action;
    std::function<void(const Call &)> onCall;
    {
        QMutexLocker locker(&m_Mutex);
        action = m_Actions.value(kind);
        onCall = m_OnCall;
    }
    if (action)
        action();
    if (onCall)
        onCall(Call {kind, arguments});
    QMutexLocker locker(&m_Mutex);
    m_Journal.append(Call {kind, arguments});
    QQueue<Reply> &queue = m_Scripts[kind];
    if (!queue.isEmpty())
        return queue.dequeue();
    Reply unscripted;
    unscripted.result = ATransfer::makeProtocolError(
        false, ATransfer::eNoJob, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
    return unscripted;
}

bool CFakeHostTransfer::pingServer(
    const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result)
{
    const Reply scripted
        = take(QStringLiteral("pingServer"), {url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(hostFlags)});
    result = scripted.result;
    if (scripted.out.contains(QStringLiteral("reply")))
        reply.loadInXMLByString(scripted.out.value(QStringLiteral("reply")).toString());
    return scripted.ok;
}

bool CFakeHostTransfer::createSpace(unsigned long long deviceID, const CTransferUrl &serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL, ATransfer &result)
{
    const Reply scripted = take(QStringLiteral("createSpace"),
        {deviceID, serverURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(hostFlags), repositoryID, contractNumber, spaceName, reserved,
            publicKeyID, userName, eMail, languageCode, regServerUserID, dataRetention});
    result = scripted.result;
    if (scripted.out.contains(QStringLiteral("url")))
        newSpaceURL.setEncodedUrl(scripted.out.value(QStringLiteral("url")).toString().toUtf8());
    return scripted.ok;
}

bool CFakeHostTransfer::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID, const QString &userName, ATransfer &result)
{
    const Reply scripted
        = take(QStringLiteral("deleteSpace"), {spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(serverFlags), spaceID, userName});
    result = scripted.result;
    return scripted.ok;
}

CFakeHostTransferGuard::CFakeHostTransferGuard(CFakeHostTransfer *fake)
    : m_Previous(CHostTransfer::setDoubleForTesting(fake))
{
}

CFakeHostTransferGuard::~CFakeHostTransferGuard()
{
    CHostTransfer::setDoubleForTesting(m_Previous);
}

int CFakeHostTransfer::getStatistics(const CTransferUrl &hostURL, QString &hostName,
    QFlags<CDBHostFlag::Flag> hostFlags, const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply,
    ATransfer &result)
{
    const Reply scripted = take(QStringLiteral("getStatistics"),
        {hostURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), hostName, int(hostFlags), spaceIDs,
            metaTypes});
    result = scripted.result;
    if (scripted.out.contains(QStringLiteral("reply")))
        reply.loadInXMLByString(scripted.out.value(QStringLiteral("reply")).toString());
    if (scripted.out.contains(QStringLiteral("hostName")))
        hostName = scripted.out.value(QStringLiteral("hostName")).toString();
    if (scripted.out.contains(QStringLiteral("rc")))
        return scripted.out.value(QStringLiteral("rc")).toInt();
    return scripted.ok ? 0 : -1;
}

bool CFakeHostTransfer::getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url,
    const CPath &folder, QFlags<CDBHostFlag::Flag> flags, uint spaceId, ATransfer &result)
{
    Q_UNUSED(ref)
    const Reply scripted = take(QStringLiteral("getBlob"),
        {name, url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), folder.absolutePathAndName(),
            int(flags), spaceId});
    const qint64 advance = scripted.out.value(QStringLiteral("advanceMs")).toLongLong();
    if (advance > 0) {
        if (CFakeClock *clock = dynamic_cast<CFakeClock *>(CClock::instance()))
            clock->advance(advance);
    }
    result = scripted.result;
    if (scripted.ok && scripted.out.contains(QStringLiteral("content"))) {
        CPath target = folder;
        target.append(CPath(name));
        QFile file(target.absolutePathAndName());
        if (!file.open(QIODevice::WriteOnly)
            || file.write(scripted.out.value(QStringLiteral("content")).toByteArray()) < 0 || !file.flush()) {
            result = ATransfer::makeProtocolError(
                false, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination, CHTTPImpl::CStatus());
            return false;
        }
    }
    return scripted.ok;
}

bool CFakeHostTransfer::uploadCall(const QString &call, const QVariantList &args,
    ATransferProtocol::CLogPosPtr &newPosition, ATransfer &result)
{
    const Reply scripted = take(call, args);
    result = scripted.result;
    if (scripted.ok && call == QLatin1String("putLog") && scripted.out.contains(QStringLiteral("logPos"))) {
        newPosition = ATransferProtocol::CLogPosPtr(
            new CKM2Protocol::CKM2LogPos(scripted.out.value(QStringLiteral("logPos")).toString()));
    }
    return scripted.ok;
}
