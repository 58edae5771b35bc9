#include "transfer/HostTransfer.h"

#include <atomic>
#include <tuple>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/HostServerProtocolV3.h"

namespace {
std::atomic<IHostTransferCallDouble *> g_HostTransferCallDouble {nullptr};
} // namespace

IHostTransferCallDouble *CHostTransfer::setCallDoubleForTesting(IHostTransferCallDouble *testDouble)
{
    return g_HostTransferCallDouble.exchange(testDouble);
}

bool CHostTransfer::callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
    const std::function<ATransfer(CHostServerProtocolV3 &)> &command)
{
    if (IHostTransferCallDouble *testDouble = g_HostTransferCallDouble.load()) {
        m_LastResult = ATransfer();
        return testDouble->hostTransferCall(call, args, out, m_LastResult);
    }
    CHostServerProtocolV3 *client = kmpv3Client(spaceID);
    if (!client)
        return false;
    m_LastResult = command(*client);
    return !m_LastResult.hasError();
}

CHostServerProtocolV3 *CHostTransfer::kmpv3Client(quint32 spaceID)
{
    if (CHostServerProtocolV3 *client = qobject_cast<CHostServerProtocolV3 *>(m_KMPv3Protocol.data()))
        return client;
    // Another object stands in its place (abort tests): nothing to talk to.
    if (m_KMPv3Protocol)
        return nullptr;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (spaceID == 0 || !manager)
        return nullptr;
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
    if (!space || !space->isKMPv3Compatible())
        return nullptr;
    const CSettings *settings = CKernel::sSettings();
    if (settings && settings->getSettingAsString(CSetting::ENABLE_KMPV3) == QLatin1String("false"))
        return nullptr;
    const CDBHost host = manager->getHostInfo(space->getEncodedServerString());
    if (host.isEmpty())
        return nullptr;
    CHostServerProtocolV3 *client = new CHostServerProtocolV3(
        std::make_tuple(host.getServerVersionMajor(), host.getServerVersionMinor(), host.getServerVersionPatch()),
        host.getTimeDiffFromServerTime(), this);
    m_KMPv3Protocol = client;
    return client;
}
