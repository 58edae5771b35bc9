#pragma once

#include <QFlags>

// The rights of the members of a Space: a 12-bit flag word per member, with
// the named standard rights built from it. Stateless so far; any thread.
// PENDING(core): rights map (named rights, permission levels, predicates); only the right bits exist
class CRightMap
{
public:
    enum ERightFlag {
        eMemberVisible = 0x001,
        eMemberInvite = 0x002,
        eMemberRemove = 0x004,
        eMemberChangeRights = 0x008,
        eSpaceRename = 0x010,
        eSpaceDeleteFinally = 0x020,
        eFilePublishVersion = 0x040,
        eFileDeleteFinally = 0x080,
        eFileRename = 0x100,
        eFileRestoreFromTrash = 0x200,
        eFileChange = 0x400,
        // Only the Master-User right holds it.
        eMasterUser = 0x800,
    };
    Q_DECLARE_FLAGS(ERightFlags, ERightFlag)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CRightMap::ERightFlags)
