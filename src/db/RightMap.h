#pragma once

#include <QFlags>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include "misc/Optional.h"

// The named rights of Space members. A member's rights are a 12-bit flag
// word; this table gives such words names (six fixed standard rights and the
// custom rights of the setting "custom-user-rights"), converts them to and
// from the permission-level texts of the local API and to short names, and
// offers the static predicates every permission check uses.
//
// One process-wide instance, built lazily on the first instance() call and
// reached from the main thread (local API) and from task threads (activity
// texts). The standard rights are fixed after construction and read without
// locking; the custom rights are guarded by m_CustomLock. The static
// predicates touch no state.
//
// The map never writes the setting by itself: custom rights made up by
// getRightNameByFlags() live in memory until a caller stores them with
// writeRightSettings().
class CRightMap
{
    Q_DISABLE_COPY(CRightMap)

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

    // Builds the standard rights under their translated names and reads the
    // custom rights from the setting once. Normally reached through
    // instance(); tests build their own from chosen setting values.
    CRightMap();
    ~CRightMap() = default;

    static CRightMap *instance();
    static bool exists();
    static bool isDestroyed();
    // Makes instance() return `map` (null restores the process-wide one);
    // returns the map installed before.
    static CRightMap *setInstanceForTesting(CRightMap *map);

    static bool isAdmin(ERightFlags flags);
    static bool isSuperuser(ERightFlags flags);
    static bool isReadWrite(ERightFlags flags);
    static bool isReadOnlyAnonymous(ERightFlags flags);
    static bool isMasterUser(ERightFlags flags);
    // True when every bit of `flags` is set in `mask`; never for a
    // Master-User word.
    static bool isSubOrEqualMask(ERightFlags mask, ERightFlags flags);

    // "none" ... "masterUser" for the six standard words; any other word
    // reports an assertion and gives an empty text.
    static QString rightFlagsToPermissionLevel(ERightFlags flags);
    // The reverse, case-sensitive; empty for an unknown text.
    static COptional<ERightFlags> permissionLevelToRightFlags(const QString &level);

    QString getShortNameForFlags(ERightFlags flags) const;
    // Standard and custom rights together, in key order.
    QMap<QString, ERightFlags> allRights() const;
    bool contains(const QString &name) const;
    bool isStandardRight(const QString &name) const;
    // 0 for an unknown name.
    ERightFlags getFlags(const QString &name) const;
    int getRightCount() const;
    // Standard names in key order, then custom names in key order; sorted by
    // sortRightsByFlagsDesc when `sortByFlags` is set.
    QStringList getAllRightNames(bool sortByFlags) const;
    QStringList getAllRightNamesSubOrEqualMask(ERightFlags mask, bool sortByFlags) const;
    QList<ERightFlags> getAllRightsSubOrEqualMask(ERightFlags mask, bool sortByFlags) const;
    // The first name in key order with exactly these flags; otherwise a new
    // in-memory custom right "Custom Role <n>" with the first free number.
    QString getRightNameByFlags(ERightFlags flags);
    // The standard flag words from the smallest set to the largest.
    QList<ERightFlags> getDefaultRightFlags() const;

    // In memory only; overwrites the flags of a custom right of that name.
    void addCustomRight(const QString &name, ERightFlags flags);
    // Standard rights are never removed.
    bool deleteCustomRight(const QString &name);
    // Stores the custom rights in the setting "custom-user-rights".
    bool writeRightSettings() const;

private:
    bool containsUnlocked(const QString &name) const;
    QMap<QString, ERightFlags> allRightsUnlocked() const;

    // Set in the constructor, read without locking:
    QMap<QString, ERightFlags> m_StandardRights;
    // Guarded by m_CustomLock:
    mutable QReadWriteLock m_CustomLock;
    QMap<QString, ERightFlags> m_CustomRights;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CRightMap::ERightFlags)
Q_DECLARE_METATYPE(CRightMap::ERightFlags)

// True when the flags of right `a` exceed those of right `b` (unsigned), both
// looked up in CRightMap::instance().
bool sortRightsByFlagsDesc(const QString &a, const QString &b);
