/*
 * Hands out temporary files from the transfer folder named by the settings, through one lazily
 * built handler that an atomic test pointer can override. Constructing a handler empties that
 * folder, so a second one built later would delete files still in use. The path is read anew for
 * each file, so later files follow a changed setting.
 */
#include "transfer/TempFileHandler.h"

#include <atomic>

#include <QGlobalStatic>
#include <QTemporaryFile>

#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

Q_GLOBAL_STATIC(CTempFileHandlerSingleton, kmTempFileHandler)

namespace {

std::atomic<CTempFileHandler *> s_TempFileHandlerTestInstance {nullptr};

CPath tempFileHandlerFolder()
{
    CSettings *settings = CKernel::sSettings();
    // Without settings the path is empty, which both callers treat as failure before touching the
    // disk.
    return settings ? settings->getLocalTransferInTmpFolder() : CPath();
}

} // namespace

CTempFileHandler *CTempFileHandler::instance()
{
    if (CTempFileHandler *handler = s_TempFileHandlerTestInstance.load(std::memory_order_acquire))
        return handler;
    return kmTempFileHandler();
}

bool CTempFileHandler::exists()
{
    // Ignores a test handler: with only that installed, this is false although instance() returns
    // it.
    return kmTempFileHandler.exists() && !kmTempFileHandler.isDestroyed();
}

bool CTempFileHandler::isDestroyed()
{
    return kmTempFileHandler.isDestroyed();
}

CTempFileHandler *CTempFileHandler::setInstanceForTesting(CTempFileHandler *handler)
{
    return s_TempFileHandlerTestInstance.exchange(handler, std::memory_order_acq_rel);
}

CTempFileHandler::CTempFileHandler()
{
    const CPath folder = tempFileHandlerFolder();
    CDir dir(folder);
    const bool ok = !folder.isEmpty() && (dir.exists() ? dir.mkempty(folder) : dir.mkpath(folder));
    KM_ASSERT(ok);
}

CTempFileHandler::~CTempFileHandler() = default;

QTemporaryFile *CTempFileHandler::newTempFile()
{
    const CPath folder = tempFileHandlerFolder();
    CDir dir(folder);
    const bool ok = !folder.isEmpty() && (dir.exists() || dir.mkpath(folder));
    KM_ASSERT(ok);
    if (!ok)
        return nullptr;
    return new QTemporaryFile(folder.absolutePathAndName() + QStringLiteral("/km2_protocol_temp.XXXXXX"));
}
