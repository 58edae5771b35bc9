#include "core/SpacePhaseUtils.h"

#include <atomic>

#include "misc/Path.h"
#include "system/FolderDecoration.h"

namespace {
std::atomic<CSpacePhaseUtils::DisconnectFunction> g_SpacePhaseUtilsDisconnect {nullptr};
} // namespace

bool CSpacePhaseUtils::disconnectSpaceFolder(const CPath &folder)
{
    if (const DisconnectFunction function = g_SpacePhaseUtilsDisconnect.load())
        return function(folder);
    return CFolderDecoration::resetDecoration(folder);
}

void CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(DisconnectFunction function)
{
    g_SpacePhaseUtilsDisconnect.store(function);
}
