#pragma once

// CCreateNewSpace: the space creator. Every new Space of this device comes
// through it: one created here on a server, a folder made into a Space, a
// Space joined through an invitation and a Space imported from a backup
// element. Made on the stack of the caller for one operation.

#include <QFlags>
#include <QObject>

#include "core/Space.h"
#include "kernel/Kernel.h"

class CCreateNewSpace : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CCreateNewSpace)

public:
    // The SpaceFlag bits a default join mode stands for on this agent:
    // nothing on a web portal; JM_None follows "default-join-mode"; an
    // offline-available Space never for the inbox user.
    static QFlags<CSpace::SpaceFlag> getFlagsByDefaultJoinMode(CSpace::DefaultJoinMode joinMode);
    // The mode and flags of an automatically accepted invitation, from
    // "auto-accept-invitation-mode".
    static void getModeAndFlagsForAutoAccept(CSpace::Mode &mode, QFlags<CSpace::SpaceFlag> &flags);
};
