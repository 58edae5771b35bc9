#include "core/CreateNewSpace.h"

#include "RegServerCom/RegServer.h"
#include "kernel/Settings.h"

QFlags<CSpace::SpaceFlag> CCreateNewSpace::getFlagsByDefaultJoinMode(CSpace::DefaultJoinMode joinMode)
{
    const CSettings *settings = sSettings();
    if (!settings || settings->isWebportalAgent())
        return QFlags<CSpace::SpaceFlag>();
    if (joinMode == CSpace::JM_None)
        joinMode = CSpace::DefaultJoinMode(settings->getSettingAsInt(CSetting::DEFAULT_JOIN_MODE));
    switch (joinMode) {
    case CSpace::JM_NonOfflineAvailable:
        return QFlags<CSpace::SpaceFlag>();
    case CSpace::JM_Virtual:
        return settings->canMountFileSystem() ? QFlags<CSpace::SpaceFlag>(CSpace::SF_Virtual)
                                              : QFlags<CSpace::SpaceFlag>();
    default:
        break;
    }
    const CRegServer *login = sRegServer();
    if (login && login->iAmInboxUser())
        return QFlags<CSpace::SpaceFlag>();
    return QFlags<CSpace::SpaceFlag>(CSpace::SF_OfflineAvailable);
}

void CCreateNewSpace::getModeAndFlagsForAutoAccept(CSpace::Mode &mode, QFlags<CSpace::SpaceFlag> &flags)
{
    mode = CSpace::M_Normal;
    flags = QFlags<CSpace::SpaceFlag>();
    const CSettings *settings = sSettings();
    if (!settings)
        return;
    const qint64 value = settings->getSettingAsInt(CSetting::AUTO_ACCEPT_INVITATION_MODE);
    const CRegServer *login = sRegServer();
    if (login && login->iAmInboxUser() && value < CSpace::AAIM_NonOfflineAvailable)
        return;
    if (settings->isWebportalAgent()) {
        if (value == CSpace::AAIM_Archived)
            mode = CSpace::M_Archived;
        return;
    }
    switch (value) {
    case CSpace::AAIM_OfflineAvailable:
        flags |= CSpace::SF_OfflineAvailable;
        break;
    case CSpace::AAIM_Archived:
        mode = CSpace::M_Archived;
        break;
    case CSpace::AAIM_Virtual:
        if (settings->canMountFileSystem())
            flags |= CSpace::SF_Virtual;
        break;
    default:
        break;
    }
}
