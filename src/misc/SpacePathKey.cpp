/*
 * Builds, prefix-matches, hashes and prints a key made of Space, path and trashed flag, where the
 * prefix match ignores case but the hash takes the path text as it is.
 */
#include "misc/SpacePathKey.h"

#include <QDebug>
#include <QHash>

CSpacePathKey::CSpacePathKey()
    : m_SpaceID(0)
    , m_Trashed(false)
{
}

CSpacePathKey::CSpacePathKey(unsigned int spaceID, const CPath &path, bool trashed)
    : m_SpaceID(spaceID)
    , m_Path(path)
    , m_Trashed(trashed)
{
}

CSpacePathKey::CSpacePathKey(
    unsigned int spaceID, const CPath &folder, const CPath &name, bool trashed)
    : m_SpaceID(spaceID)
    , m_Path(folder)
    , m_Trashed(trashed)
{
    m_Path.append(name);
}

bool CSpacePathKey::startsWith(const CSpacePathKey &other) const
{
    return m_SpaceID == other.m_SpaceID && m_Trashed == other.m_Trashed
        && m_Path.absolutePathAndName(false, false)
               .startsWith(other.m_Path.absolutePathAndName(false, false), Qt::CaseInsensitive);
}

uint qHash(const CSpacePathKey &key)
{
    // Different keys may share a hash: Space 1 trashed mixes in 131072 ^ 262144 = 393216, the same
    // as Space 3 live. QHash then tells them apart with operator==.
    return qHash(key.getPath().absolutePathAndName(false, false), 0) ^ (key.getSpaceID() << 17)
        ^ (uint(key.isTrashed()) << 18);
}

QDebug operator<<(QDebug debug, const CSpacePathKey &key)
{
    // Puts the caller's spacing back on return, since nospace() changes the stream.
    QDebugStateSaver saver(debug);
    debug.nospace() << "CSpacePathKey(" << key.getSpaceID() << ' ' << key.getPath();
    if (key.isTrashed())
        debug << " trashed";
    debug << ')';
    return debug;
}
