// The space manager's lookups: each walks every Space of the space map in
// ascending ID, taking the lock named and releasing it before the next step.
// No index but the ID maps exists.

#include "core/SpaceManager.h"

#include "core/NotificationManager.h"
#include "core/Space.h"
#include "misc/Path.h"

namespace {

// Finds Spaces by global ID, name, server or path, or filters them by phase, by scanning the map.
// The three phase tests feed the filters: the file system set contains the active one, and the
// pre-active set shares no phase with either. Two walks hold each Space's read lock while looking
// at it; the others take no Space lock, so a Space may change while they run. No match shows as 0,
// false, null or an empty container.
bool spaceLookupIsActive(CSpace::Phase phase)
{
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// A phase not listed falls to the default and counts as not pre-active, so a new joining or
// recovering phase has to be added here by hand.
bool spaceLookupIsPreActive(CSpace::Phase phase)
{
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_UNPURGE_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
        return true;
    default:
        return false;
    }
}

// Active for the file system: also a Space recovered to a point in time.
bool spaceLookupIsActiveInFs(CSpace::Phase phase)
{
    // P_PIT_RECOVERED fails the plain active test, so such a Space can appear in
    // getActiveSpacesInFs but not in getActiveSpaces.
    return spaceLookupIsActive(phase) || phase == CSpace::P_PIT_RECOVERED;
}

} // namespace

int CSpaceManager::getSpaceCount() const
{
    QMutexLocker locker(&m_RegistryMutex);
    return m_Spaces.size();
}

QSet<quint32> CSpaceManager::getAllSpaceIDs() const
{
    // Kept in one local list because begin and end must come from the same container.
    const QList<quint32> keys = spaceMapKeys();
    return QSet<quint32>(keys.begin(), keys.end());
}

quint32 CSpaceManager::getFirstSpaceID() const
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    // A single step is enough: IDs ascend, so the first Space has the lowest one. 0 means there is
    // no Space.
    return KM_NEXT_SPACE(it, space, CSpace::LK_None) ? space->getSpaceID() : 0;
}

// If two Spaces share a global ID, the later insert wins: with IDs 3 and 7 the hash holds 7, while
// getSpaceIDByGlobalID stops at 3.
QHash<QByteArray, quint32> CSpaceManager::getAllSpaceGlobalIDsAndIDs()
{
    QHash<QByteArray, quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        CSpaceUnlocker unlocker(space, space.data());
        ids.insert(space->getGlobalSpaceID(), space->getSpaceID());
    }
    return ids;
}

quint32 CSpaceManager::getSpaceIDByGlobalID(const QString &globalID)
{
    const QByteArray wanted = globalID.toLatin1();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        // Scoped to the loop body, so the lock also ends on the early return, after the ID to
        // return has been read.
        CSpaceUnlocker unlocker(space, space.data());
        if (space->getGlobalSpaceID() == wanted)
            return space->getSpaceID();
    }
    return 0;
}

// Leaves spaceID untouched when nothing matches, so callers must check the result before using it.
bool CSpaceManager::getSpaceIDByGlobalID(const QString &globalID, quint32 &spaceID) const
{
    const QByteArray wanted = globalID.toLatin1();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getGlobalSpaceID() == wanted) {
            spaceID = space->getSpaceID();
            return true;
        }
    }
    return false;
}

// The Space comes back without a lock. The shared pointer keeps the object alive, but a caller
// that needs a stable state must lock it.
QSharedPointer<CSpace> CSpaceManager::getSpaceByGlobalID(const QString &globalID)
{
    const QByteArray wanted = globalID.toLatin1();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getGlobalSpaceID() == wanted)
            return space;
    }
    return {};
}

// Local names need not be unique, hence a list; the match is exact and case-sensitive.
QList<quint32> CSpaceManager::getSpaceIDByLocalName(const QString &localName) const
{
    QList<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getLocalName() == localName)
            ids.append(space->getSpaceID());
    }
    return ids;
}

QList<quint32> CSpaceManager::getSpaceIDByName(const QString &name) const
{
    QList<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getSpaceName() == name)
            ids.append(space->getSpaceID());
    }
    return ids;
}

QList<quint32> CSpaceManager::getSpaceIDsByServerGlobalID(const QString &serverGlobalID) const
{
    const QByteArray wanted = serverGlobalID.toLatin1();
    QList<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getGlobalServerID() == wanted)
            ids.append(space->getSpaceID());
    }
    return ids;
}

QStringList CSpaceManager::getSpaceNamesByID(const QList<quint32> &spaceIDs) const
{
    QStringList names;
    // Unknown IDs are skipped, so positions can shift: for {4, 9, 5} without a Space 9, the second
    // name belongs to 5.
    for (quint32 id : spaceIDs) {
        if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, id, CSpace::LK_None))
            names.append(space->getLocalName());
    }
    return names;
}

QSet<quint32> CSpaceManager::getAllNonArchivedSpaceIDs() const
{
    QSet<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->getPhase() != CSpace::P_ARCHIVED)
            ids.insert(space->getSpaceID());
    }
    return ids;
}

QSet<quint32> CSpaceManager::getNotificationEnabledSpaceIDs() const
{
    QSet<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (CNotificationManager::isNotificationEnabledPhase(space->getPhase()))
            ids.insert(space->getSpaceID());
    }
    return ids;
}

QList<quint32> CSpaceManager::getActiveSpaces(bool transferEnabledOnly, bool favouritesOnly) const
{
    QList<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (!spaceLookupIsActive(space->getPhase()))
            continue;
        if (transferEnabledOnly && !space->getTransferEnabled(true))
            continue;
        if (favouritesOnly && !space->getSpaceFlags().testFlag(CSpace::SF_Favorite))
            continue;
        ids.append(space->getSpaceID());
    }
    return ids;
}

QList<quint32> CSpaceManager::getActiveSpacesInFs() const
{
    QList<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        // Transfer must be enabled here, whereas getActiveSpaces leaves that to its caller.
        if (spaceLookupIsActiveInFs(space->getPhase()) && space->getTransferEnabled(true))
            ids.append(space->getSpaceID());
    }
    return ids;
}

QSet<quint32> CSpaceManager::getActiveOrPreActiveSpaces(
    QSet<quint32> excluded, const COptional<bool> &isVirtual) const
{
    QSet<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (excluded.contains(space->getSpaceID()))
            continue;
        // An unset option keeps virtual and other Spaces alike.
        if (isVirtual.isSet() && space->isVirtualSpace() != isVirtual.get())
            continue;
        // Read once for both tests. With two reads and no lock, a Space going from P_JOINING to
        // P_ACTIVE in between could fail both and be missed.
        const CSpace::Phase phase = space->getPhase();
        if (spaceLookupIsActive(phase) || spaceLookupIsPreActive(phase))
            ids.insert(space->getSpaceID());
    }
    return ids;
}

QSet<quint32> CSpaceManager::getActiveOrPreActiveSpacesInPath(const CPath &path, bool isVirtual) const
{
    QSet<quint32> ids;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->isVirtualSpace() != isVirtual)
            continue;
        const CSpace::Phase phase = space->getPhase();
        if (!spaceLookupIsActive(phase) && !spaceLookupIsPreActive(phase))
            continue;
        // The Space's root must lie inside the path, the reverse of getSpaceIDByFileSystemPath. An
        // empty path sets no limit.
        if (!path.isEmpty() && !space->getSpaceRoot().isSubPath(path, Qt::CaseSensitive))
            continue;
        ids.insert(space->getSpaceID());
    }
    return ids;
}

// Prefers the active Space with the lowest ID whose root contains the path. Failing that, the last
// containing Space of another phase is returned: if inactive 2 and 5 and active 8 all contain it,
// the answer is 8, and without 8 it is 5.
quint32 CSpaceManager::getSpaceIDByFileSystemPath(const CPath &path)
{
    quint32 lastContaining = 0;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        const CPath root = space->getSpaceRoot();
        // An empty root would contain every relative path.
        if (root.isEmpty() || !path.isSubPath(root, Qt::CaseInsensitive))
            continue;
        if (spaceLookupIsActiveInFs(space->getPhase()))
            return space->getSpaceID();
        lastContaining = space->getSpaceID();
    }
    return lastContaining;
}
