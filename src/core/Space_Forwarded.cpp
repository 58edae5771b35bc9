// The operations of a Space that the space manager forwards to, in the least
// form their callers need so far; their own concerns complete them.

#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "sync/GuiEventManager.h"

quint32 CSpace::getTrashExpiry(bool *fromSharedSetting) const
{
    const int stored = d->m_TrashExpiry;
    if (fromSharedSetting)
        *fromSharedSetting = stored < 0;
    return quint32(stored < 0 ? -qint64(stored) : qint64(stored));
}
