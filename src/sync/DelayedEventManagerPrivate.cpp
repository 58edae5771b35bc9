/*
 * Keeps the in-memory model of what is held back: counted groups for files, found by global ID,
 * and counted groups for places, found by path key. Taking a reference on either kind also takes
 * one on the delay info of the place, and that info decides when listeners hear of a change. A
 * caller first gets a group, whose ID can be stored with the event, then references it;
 * derefDelayGroups() later releases by those IDs alone. Nothing here locks, so callers must hold
 * the manager's mutex.
 */
#include "sync/DelayedEventManagerPrivate.h"

#include "core/Space.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/DelayedEventManager.h"

CDelayedEventManagerPrivate::CDelayedEventManagerPrivate(CDelayedEventManager *manager, CSpace *space)
    : q(manager)
    , m_Space(space)
    , m_SpaceID(space ? space->getSpaceID() : 0)
{
}

// ---- groups -----------------------------------------------------------------

unsigned int CDelayedEventManagerPrivate::mkPathGroup()
{
    // Both kinds of group draw from this one counter, so an ID names either a file group or a
    // place group. After a reset, a place group may get 1 and the next file group 2.
    return m_NextDelayGroupID++;
}

// Builds the group without storing it; it enters the model when refGlobalIDGroup() is called with
// it.
CGlobalIDGroup CDelayedEventManagerPrivate::mkGlobalIDGroup(const CPathKey &pathKey)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return CGlobalIDGroup();
    }
    CGlobalIDGroup group;
    group.delayGroupID = m_NextDelayGroupID++;
    group.pathKey = pathKey;
    return group;
}

CPathGroup CDelayedEventManagerPrivate::getPathGroup(const CPathKey &pathKey)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return CPathGroup();
    }
    const auto it = m_PathGroups.constFind(pathKey);
    if (it != m_PathGroups.constEnd())
        return it.value();
    // Not stored yet: asking twice for an unknown place before refPathGroup() gives two different
    // IDs, say 5 and then 6, so the caller must keep the group it was given.
    CPathGroup group;
    group.delayGroupID = mkPathGroup();
    return group;
}

CGlobalIDGroup CDelayedEventManagerPrivate::getGlobalIDGroup(const QByteArray &globalID, CPathKey &pathKey)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CGlobalIDGroup();
    }
    const auto it = m_GlobalIDGroups.constFind(globalID);
    if (it != m_GlobalIDGroups.constEnd()) {
        // The key is also an output: for a file already held back, the place in the model replaces
        // the one the caller passed in.
        pathKey = it.value().pathKey;
        return it.value();
    }
    // mkGlobalIDGroup reports an invalid key.
    return mkGlobalIDGroup(pathKey);
}

// On false the caller's group is left untouched; pass null when just the answer matters.
bool CDelayedEventManagerPrivate::isDelayed(const QByteArray &globalID, CGlobalIDGroup *group) const
{
    const auto it = m_GlobalIDGroups.constFind(globalID);
    if (it == m_GlobalIDGroups.constEnd())
        return false;
    if (group)
        *group = it.value();
    return true;
}

bool CDelayedEventManagerPrivate::isDelayed(const CPathKey &pathKey, CPathGroup *group) const
{
    const auto it = m_PathGroups.constFind(pathKey);
    if (it == m_PathGroups.constEnd())
        return false;
    if (group)
        *group = it.value();
    return true;
}

CPathKey CDelayedEventManagerPrivate::getPathKeyByGlobalID(const QByteArray &globalID) const
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPathKey();
    }
    // An unknown file yields the key of a default-made group, and the lookup adds no entry.
    return m_GlobalIDGroups.value(globalID).pathKey;
}

QByteArray CDelayedEventManagerPrivate::getFileGlobalID(const QByteArray &versionGlobalID) const
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    // Empty when no file is recorded for this version.
    return m_VersionLookUps.value(versionGlobalID);
}

bool CDelayedEventManagerPrivate::refGlobalIDGroup(
    const QByteArray &globalID, const CGlobalIDGroup &group, const CDelayInfo &info)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!group.isValid()) {
        kmPrintAssert("group.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The passed group counts just for the first reference. Later ones use the stored group, so
    // its ID and place win over what the caller brings.
    auto it = m_GlobalIDGroups.find(globalID);
    if (it == m_GlobalIDGroups.end())
        it = m_GlobalIDGroups.insert(globalID, group);
    CGlobalIDGroup &stored = it.value();
    ++stored.refCount;
    // The way back from group ID to file, which derefDelayGroups() needs because it is given
    // nothing but IDs.
    m_GroupGlobalIDs.insert(stored.delayGroupID, globalID);
    // Counts at the stored place and not at group.pathKey, since derefGlobalIDGroup() will release
    // at the stored one.
    const bool ok = refDelayInfo(stored.pathKey, info);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CDelayedEventManagerPrivate::refGlobalIDGroups(const QHash<QByteArray, CGlobalIDGroup> &groups,
    const QHash<QByteArray, QByteArray> &versionLookUps, const CDelayInfo &info)
{
    bool all = true;
    // The call stands before && so that the remaining groups are still referenced after one has
    // failed.
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it)
        all = refGlobalIDGroup(it.key(), it.value(), info) && all;
    if (!all)
        return false;
    // Reached when all groups were referenced; after a failure no version is recorded.
    return addVersionLookUps(versionLookUps);
}

bool CDelayedEventManagerPrivate::derefGlobalIDGroup(const QByteArray &globalID)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const auto it = m_GlobalIDGroups.find(globalID);
    if (it == m_GlobalIDGroups.end()) {
        kmPrintAssert("m_GlobalIDGroups.contains(globalID)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CGlobalIDGroup &group = it.value();
    if (group.refCount > 0)
        --group.refCount;
    // The place loses one reference for each release, not just for the last, mirroring
    // refGlobalIDGroup(). With two references, the first release leaves the file at 1 and the
    // second removes it.
    const bool ok = derefDelayInfo(group.pathKey);
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    if (group.refCount == 0) {
        // The group is a reference into the hash entry, so its ID has to be read before the erase
        // below.
        m_GroupGlobalIDs.remove(group.delayGroupID);
        m_GlobalIDGroups.erase(it);
        // Must follow the erase, because removeVersionLookUp() refuses a file that still has a
        // group.
        removeVersionLookUp(globalID);
    }
    return ok;
}

bool CDelayedEventManagerPrivate::updateGlobalIDGroup(
    const QByteArray &globalID, const CPathKey &pathKey, const CDelayInfo &info)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const auto it = m_GlobalIDGroups.find(globalID);
    if (it == m_GlobalIDGroups.end()) {
        kmPrintAssert("m_GlobalIDGroups.contains(globalID)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CGlobalIDGroup &group = it.value();
    // Same place: the counts stay as they are and at most the reason or the directory flag
    // changes.
    if (group.pathKey == pathKey)
        return updateDelayInfo(pathKey, info);
    // The file moved: its references go with it.
    const CPathKey old = group.pathKey;
    group.pathKey = pathKey;
    return derefDelayInfo(old) && refDelayInfo(pathKey, info);
}

bool CDelayedEventManagerPrivate::refPathGroup(
    const CPathKey &pathKey, const CPathGroup &group, const CDelayInfo &info)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!group.isValid()) {
        kmPrintAssert("group.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    auto it = m_PathGroups.find(pathKey);
    if (it == m_PathGroups.end())
        it = m_PathGroups.insert(pathKey, group);
    ++it.value().refCount;
    m_GroupPathKeys.insert(it.value().delayGroupID, pathKey);
    // File groups and place groups share this count. Two references from a file and one from a
    // place group at the same path key make 3, and the place stays shown as held until all three
    // are released.
    const bool ok = refDelayInfo(pathKey, info);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CDelayedEventManagerPrivate::refPathGroups(const QHash<CPathKey, CPathGroup> &groups, const CDelayInfo &info)
{
    bool all = true;
    // As with the file groups, a failure does not stop the loop; it just makes the result false.
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it)
        all = refPathGroup(it.key(), it.value(), info) && all;
    return all;
}

bool CDelayedEventManagerPrivate::derefPathGroup(const CPathKey &pathKey)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const auto it = m_PathGroups.find(pathKey);
    if (it == m_PathGroups.end()) {
        kmPrintAssert("m_PathGroups.contains(pathKey)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CPathGroup &group = it.value();
    if (group.refCount > 0)
        --group.refCount;
    const bool ok = derefDelayInfo(pathKey);
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    // Unlike a file group, a place group has no version lookups to clear.
    if (group.refCount == 0) {
        m_GroupPathKeys.remove(group.delayGroupID);
        m_PathGroups.erase(it);
    }
    return ok;
}

// ---- delay infos ------------------------------------------------------------

bool CDelayedEventManagerPrivate::signalDelayed(const CPathKey &pathKey, const CDelayInfo &info, bool delayed)
{
    // Callers change the model before they get here, so false means that no signal went out, not
    // that their counts were taken back.
    if (!m_Space.isAttached()) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (delayed)
        emit q->fileDelayed(m_SpaceID, pathKey.path, pathKey.name, info.isDir, pathKey.trashed,
            CDelayedEventManager::FDT_Delayed);
    else
        emit q->fileUndelayed(m_SpaceID, pathKey.path, pathKey.name, info.isDir, pathKey.trashed,
            CDelayedEventManager::FDT_Delayed);
    return true;
}

bool CDelayedEventManagerPrivate::refDelayInfo(const CPathKey &pathKey, const CDelayInfo &info)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    auto it = m_DelayInfos.find(pathKey);
    if (it == m_DelayInfos.end()) {
        CDelayInfo copy = info;
        // The caller's info may carry a count of its own; counting for this place has to start at
        // 0.
        copy.refCount = 0;
        it = m_DelayInfos.insert(pathKey, copy);
    }
    CDelayInfo &stored = it.value();
    // Read before the increment, as the first reference must signal even though the new entry
    // already equals the info passed in.
    const bool wasReferenced = stored.refCount != 0;
    ++stored.refCount;
    // Silent while nothing visible changes. Three events with the same reason give one signal; if
    // the third has another reason, it gives a second one and its reason replaces the old.
    if (wasReferenced && stored.isDir == info.isDir && stored.reason == info.reason)
        return true;
    stored.isDir = info.isDir;
    stored.reason = info.reason;
    return signalDelayed(pathKey, stored, true);
}

bool CDelayedEventManagerPrivate::derefDelayInfo(const CPathKey &pathKey)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const auto it = m_DelayInfos.find(pathKey);
    if (it == m_DelayInfos.end()) {
        kmPrintAssert("m_DelayInfos.contains(pathKey)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A count of 0 must not reach the decrement below. Such an entry is dropped without a signal.
    if (it.value().refCount == 0) {
        m_DelayInfos.erase(it);
        return true;
    }
    if (--it.value().refCount > 0)
        return true;
    // Copied because the signal still needs the directory flag once the entry is erased. Going
    // from 2 to 1 returns above in silence; going from 1 to 0 ends here.
    const CDelayInfo gone = it.value();
    m_DelayInfos.erase(it);
    return signalDelayed(pathKey, gone, false);
}

bool CDelayedEventManagerPrivate::updateDelayInfo(const CPathKey &pathKey, const CDelayInfo &info)
{
    if (!pathKey.isValid()) {
        kmPrintAssert("pathKey.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const auto it = m_DelayInfos.find(pathKey);
    if (it == m_DelayInfos.end()) {
        kmPrintAssert("m_DelayInfos.contains(pathKey)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The count is not touched: this changes what is shown about a place, not how many references
    // hold it.
    CDelayInfo &stored = it.value();
    if (stored.isDir == info.isDir && stored.reason == info.reason)
        return true;
    stored.isDir = info.isDir;
    stored.reason = info.reason;
    return signalDelayed(pathKey, stored, true);
}

// ---- version lookups --------------------------------------------------------

bool CDelayedEventManagerPrivate::addVersionLookUp(const QByteArray &versionGlobalID, const QByteArray &fileGlobalID)
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (fileGlobalID.isEmpty()) {
        kmPrintAssert("!fileGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The first file named for a version stays.
    if (!m_VersionLookUps.contains(versionGlobalID))
        m_VersionLookUps.insert(versionGlobalID, fileGlobalID);
    // Also true when the version was already recorded for another file, so success does not prove
    // that this pair was stored.
    return true;
}

bool CDelayedEventManagerPrivate::addVersionLookUps(const QHash<QByteArray, QByteArray> &lookUps)
{
    bool all = true;
    for (auto it = lookUps.constBegin(); it != lookUps.constEnd(); ++it)
        all = addVersionLookUp(it.key(), it.value()) && all;
    return all;
}

bool CDelayedEventManagerPrivate::removeVersionLookUp(const QByteArray &fileGlobalID)
{
    if (fileGlobalID.isEmpty()) {
        kmPrintAssert("!fileGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // While the file has a group, its versions must still lead to it, so the group has to go
    // first.
    if (m_GlobalIDGroups.contains(fileGlobalID)) {
        kmPrintAssert("!m_GlobalIDGroups.contains(fileGlobalID)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The table is keyed by version, so finding a file's entries takes a full pass. Several
    // versions may name the same file; erase() returns the next position, which keeps the loop
    // valid.
    for (auto it = m_VersionLookUps.begin(); it != m_VersionLookUps.end();) {
        if (it.value() == fileGlobalID)
            it = m_VersionLookUps.erase(it);
        else
            ++it;
    }
    return true;
}

// ---- release and reset ------------------------------------------------------

bool CDelayedEventManagerPrivate::derefDelayGroups(const QList<unsigned int> &delayGroupIDs)
{
    bool all = true;
    // One reference is released per occurrence: an ID listed twice releases twice, and the second
    // finds nothing if the first was the last reference.
    for (const unsigned int id : delayGroupIDs) {
        bool released = false;
        if (m_GroupGlobalIDs.contains(id)) {
            // value() returns a copy, which stays usable while the callee removes the very entry
            // it came from. The same holds for the path key below.
            released = derefGlobalIDGroup(m_GroupGlobalIDs.value(id));
        } else if (m_GroupPathKeys.contains(id)) {
            released = derefPathGroup(m_GroupPathKeys.value(id));
        } else {
            // An ID in neither table is reported and skipped; it does not make the result false.
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (!released) {
            KM_CRITICAL;
            all = false;
        }
    }
    return all;
}

void CDelayedEventManagerPrivate::reset()
{
    // Numbering can restart because initialize() has by then deleted the Space's rows in
    // tbl_eventdelayed, so no stored row still carries an old ID.
    m_NextDelayGroupID = 1;
    m_GlobalIDGroups.clear();
    m_PathGroups.clear();
    m_DelayInfos.clear();
    m_GroupGlobalIDs.clear();
    m_GroupPathKeys.clear();
    m_VersionLookUps.clear();
}

bool CDelayedEventManagerPrivate::isEmpty() const
{
    // Checks the reverse tables, delay infos and lookups as well as the groups, so a leftover in
    // one of them shows. The ID counter is not considered.
    return m_GlobalIDGroups.isEmpty() && m_PathGroups.isEmpty() && m_DelayInfos.isEmpty()
        && m_GroupGlobalIDs.isEmpty() && m_GroupPathKeys.isEmpty() && m_VersionLookUps.isEmpty();
}
