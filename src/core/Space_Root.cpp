/*
 * Looks for the root folder of a Space and sets or clears E_PathNotFound to match, so that the
 * return value and the stored error agree.
 */
#include "core/Space.h"

#include "fs/Dir.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

bool CSpace::checkSpaceRoot(bool unused, bool decorate)
{
    Q_UNUSED(unused)
    Q_UNUSED(decorate)
    const CSettings *settings = sSettings();
    // A null settings object counts as no support: there is nothing to check, and an old error
    // goes away.
    if (!settings || !settings->isSyncToFileSystemSupported()) {
        unsetSpaceError(E_PathNotFound, true);
        return true;
    }
    // Only these phases have a Space folder to look for.
    switch (int(getPhase())) {
    case 2:
    case 3:
    case 5:
    case 23:
    case 24:
    case 26:
    case 28:
    case 29:
        break;
    default:
        unsetSpaceError(E_PathNotFound, true);
        return true;
    }
    if (CDir(getSpaceRoot()).exists(Qt::CaseSensitive)) {
        if (hasSpaceError(E_PathNotFound))
            unsetSpaceError(E_PathNotFound, true);
        return true;
    }
    setSpaceError(E_PathNotFound, true);
    return false;
}
