/*
 * Runs a host command handed in as a callback and turns its ATransfer into m_Result plus a success
 * flag. A process-wide double, when set, takes the call before any protocol is initialized;
 * otherwise the callback runs on the KMPv3 client. The shorter overload supplies a Space target
 * and the eKMPv3HostVersion mode.
 */
#include "transfer/HostTransfer.h"

#include <atomic>

#include "kernel/Global.h"
#include "transfer/HostServerProtocolV3.h"

namespace {
std::atomic<IHostTransferCallDouble *> g_HostTransferCallDouble {nullptr};
} // namespace

IHostTransferCallDouble *CHostTransfer::setCallDoubleForTesting(IHostTransferCallDouble *testDouble)
{
    // The previous double is handed back, so a test can restore it afterwards; nullptr switches
    // back to real calls.
    return g_HostTransferCallDouble.exchange(testDouble);
}

IHostTransferCallDouble *CHostTransfer::callDoubleForTesting()
{
    return g_HostTransferCallDouble.load();
}

bool CHostTransfer::callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
    const CTransferUrl &url, const KMID &id, KMPv3 mode, bool assertWithoutClient,
    const std::function<ATransfer(CHostServerProtocolV3 &)> &command)
{
    Q_UNUSED(spaceID)
    if (IHostTransferCallDouble *testDouble = g_HostTransferCallDouble.load()) {
        // Cleared first so the double doesn't start from the previous call's result.
        m_Result = ATransfer();
        return testDouble->hostTransferCall(call, args, out, m_Result);
    }
    if (!initializeProtocol(url, id, mode) && !m_KMPv3)
        return false;
    CHostServerProtocolV3 *client = kmpv3Client();
    if (!client) {
        // Only KMPv3 hosts know the command: nothing to ask, the last result stays.
        if (assertWithoutClient)
            kmPrintAssert("m_KMPv3", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_Result = command(*client);
    return !m_Result.hasError();
}

bool CHostTransfer::callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
    const CTransferUrl &url, const std::function<ATransfer(CHostServerProtocolV3 &)> &command)
{
    return callServer(
        call, args, out, spaceID, url, KMID(KMID::Space, spaceID), eKMPv3HostVersion, false, command);
}
