// Registers the engine's answers to the crypto layer's questions
// (cryptography/CryptoHooks.h) when the library loads.

#include "RegServerCom/RegServer.h"
#include "RegServerCom/SuperPinHost.h"
#include "cryptography/CryptoHooks.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/Snapshot.h"

namespace {

const bool engineHooksCryptoRegistered = [] {
    CCryptoHooks &hooks = CCryptoHooks::get();
    hooks.registeredUserName = [] {
        CRegServer *server = CRegServer::instance();
        return server ? server->getRegUserName() : QString();
    };
    // The managers are asked only when the folders before theirs did not
    // match, so a path in an early folder creates none of them.
    hooks.visitEncryptedAreaFolders = [](const std::function<bool(const CPath &)> &isBelow) {
        if (isBelow(CSnapshot::getSnapshotRootPath()))
            return true;
        if (COfflineArchiveManager *offline = CKernel::sOfflineArchiveManager()) {
            if (isBelow(offline->getLocalOfflineArchivePath()))
                return true;
        }
        if (CArchiveManager *archive = CKernel::sArchiveManager()) {
            if (isBelow(archive->getLocalImportDataFolder(false))
                || isBelow(archive->getLocalExportDataFolder(false)))
                return true;
        }
        return false;
    };
    hooks.superPinHost = []() -> ISuperPinHost * { return CSuperPinHost::instance(); };
    return true;
}();

} // namespace
