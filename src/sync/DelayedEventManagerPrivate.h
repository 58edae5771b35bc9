#pragma once

// The model of a Space's held-back incoming events: which files (by global
// ID) and which places (by path key) have events waiting in
// tbl_eventdelayed, in which delay groups, and how many events reference
// each. Owned by CDelayedEventManager and used only under its mutex.
//
// A held-back event joins one group per thing it touches; every group adds
// one reference to the place it stands for, and a place is announced
// delayed on its first reference and undelayed when its last one goes:
//
//   event 7 (new version of F at /a/x)   global-ID group 1 (F, key /a/x)
//                                         path group 2 (key /a/x)
//   -> delay info /a/x refCount 2, fileDelayed(/a/x) once
//   event 9 (move of F to /b/y)           global-ID group 1 again (count 2)
//                                         path group 3 (key /b/y)
//   -> delay info /a/x refCount 3, /b/y refCount 1

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

#include "core/SpaceLink.h"

class CDelayedEventManager;
class CSpace;

// The place of a file or folder in a Space. An entry in the trash and one at
// the same path outside it are different places.
struct CPathKey
{
    QString path;
    QString name;
    bool trashed = false;

    CPathKey() = default;
    CPathKey(const QString &p, const QString &n, bool t)
        : path(p)
        , name(n)
        , trashed(t)
    {
    }

    bool isValid() const { return !path.isEmpty() && !name.isEmpty(); }
    bool operator==(const CPathKey &other) const
    {
        return trashed == other.trashed && path == other.path && name == other.name;
    }
    bool operator!=(const CPathKey &other) const { return !(*this == other); }
};

inline uint qHash(const CPathKey &key, uint seed = 0)
{
    Q_UNUSED(seed)
    return ::qHash(key.path, 0) ^ ::qHash(key.name, 0) ^ (uint(key.trashed) << 17);
}

// The delay group of a place. ID 0: no group.
struct CPathGroup
{
    unsigned int delayGroupID = 0;
    unsigned int refCount = 0;

    bool isValid() const { return delayGroupID != 0; }
};

// The delay group of a file global ID, with the place of the file, which
// follows the file when it moves.
struct CGlobalIDGroup
{
    unsigned int delayGroupID = 0;
    unsigned int refCount = 0;
    CPathKey pathKey;

    bool isValid() const { return delayGroupID != 0 && pathKey.isValid(); }
};

// What the user is told of a delayed place.
struct CDelayInfo
{
    bool isDir = false;
    QString reason;
    unsigned int refCount = 0;
};

// Every operation returns false after logging the check that failed, and
// leaves the model as it was up to that point.
class CDelayedEventManagerPrivate
{
    Q_DISABLE_COPY(CDelayedEventManagerPrivate)

public:
    CDelayedEventManagerPrivate(CDelayedEventManager *manager, CSpace *space);

    unsigned int mkPathGroup();
    CGlobalIDGroup mkGlobalIDGroup(const CPathKey &pathKey);
    // The stored group, or a new one (not stored yet).
    CPathGroup getPathGroup(const CPathKey &pathKey);
    // The stored group with pathKey set to its key, or a new one made from
    // pathKey (not stored yet).
    CGlobalIDGroup getGlobalIDGroup(const QByteArray &globalID, CPathKey &pathKey);

    bool isDelayed(const QByteArray &globalID, CGlobalIDGroup *group) const;
    bool isDelayed(const CPathKey &pathKey, CPathGroup *group) const;
    CPathKey getPathKeyByGlobalID(const QByteArray &globalID) const;
    QByteArray getFileGlobalID(const QByteArray &versionGlobalID) const;

    bool refGlobalIDGroup(const QByteArray &globalID, const CGlobalIDGroup &group, const CDelayInfo &info);
    bool refGlobalIDGroups(const QHash<QByteArray, CGlobalIDGroup> &groups,
        const QHash<QByteArray, QByteArray> &versionLookUps, const CDelayInfo &info);
    bool derefGlobalIDGroup(const QByteArray &globalID);
    bool updateGlobalIDGroup(const QByteArray &globalID, const CPathKey &pathKey, const CDelayInfo &info);

    bool refPathGroup(const CPathKey &pathKey, const CPathGroup &group, const CDelayInfo &info);
    bool refPathGroups(const QHash<CPathKey, CPathGroup> &groups, const CDelayInfo &info);
    bool derefPathGroup(const CPathKey &pathKey);

    bool refDelayInfo(const CPathKey &pathKey, const CDelayInfo &info);
    bool derefDelayInfo(const CPathKey &pathKey);
    bool updateDelayInfo(const CPathKey &pathKey, const CDelayInfo &info);

    bool addVersionLookUp(const QByteArray &versionGlobalID, const QByteArray &fileGlobalID);
    bool addVersionLookUps(const QHash<QByteArray, QByteArray> &lookUps);
    bool removeVersionLookUp(const QByteArray &fileGlobalID);

    bool derefDelayGroups(const QList<unsigned int> &delayGroupIDs);
    void reset();

    bool isEmpty() const;

    CDelayedEventManager *const q;
    unsigned int m_NextDelayGroupID = 1;
    // Not owned; the manager may outlive it, so signals use the ID taken at
    // construction.
    // The Space, through a link it cuts as it goes.
    CSpaceLink m_Space;
    const quint32 m_SpaceID;
    QHash<QByteArray, CGlobalIDGroup> m_GlobalIDGroups;
    QHash<CPathKey, CPathGroup> m_PathGroups;
    QHash<CPathKey, CDelayInfo> m_DelayInfos;
    QMap<unsigned int, QByteArray> m_GroupGlobalIDs;
    QMap<unsigned int, CPathKey> m_GroupPathKeys;
    QHash<QByteArray, QByteArray> m_VersionLookUps;

private:
    bool signalDelayed(const CPathKey &pathKey, const CDelayInfo &info, bool delayed);
};
