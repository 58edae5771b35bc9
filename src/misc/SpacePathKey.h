#pragma once

// One item of a Space: the Space ID, the item's "/"-rooted path in the Space
// (database form of folder path and name) and whether it is the trashed item
// at that path (a trashed and a live item may share a path). The key of the
// Space path locks, the item caches and the JSON API. A value; copy freely.

#include <utility>

#include <QtGlobal>

#include "misc/Path.h"

class QDebug;

class CSpacePathKey
{
public:
    CSpacePathKey();
    CSpacePathKey(unsigned int spaceID, const CPath &path, bool trashed);
    // The path is the folder with the name appended.
    CSpacePathKey(unsigned int spaceID, const CPath &folder, const CPath &name, bool trashed);
    // The entry's Space, its folder and name joined, and its Trashed flag.
    // Any row with those getters (the database's file entry); a template, so
    // this value type names no database class.
    template<typename FileRow, typename = decltype(std::declval<const FileRow &>().getName()),
        typename = decltype(std::declval<const FileRow &>().isTrashed())>
    explicit CSpacePathKey(const FileRow &file)
        : CSpacePathKey(
            file.getSpaceID(), CPath(file.getPath()), CPath(file.getName()), file.isTrashed())
    {
    }

    unsigned int getSpaceID() const { return m_SpaceID; }
    const CPath &getPath() const { return m_Path; }
    bool isTrashed() const { return m_Trashed; }
    // A Space and a path (a root or at least one component).
    bool isValid() const { return m_SpaceID != 0 && !m_Path.isEmpty(); }

    // Same Space and trashed flag, and this path's text starts with the
    // other's, ignoring case. A plain text prefix: "/ab" starts with "/a".
    bool startsWith(const CSpacePathKey &other) const;

    // Case-sensitive on the path.
    bool operator==(const CSpacePathKey &other) const
    {
        return m_SpaceID == other.m_SpaceID && m_Trashed == other.m_Trashed
            && m_Path == other.m_Path;
    }
    bool operator!=(const CSpacePathKey &other) const { return !(*this == other); }

private:
    unsigned int m_SpaceID;
    CPath m_Path;
    bool m_Trashed;
};

uint qHash(const CSpacePathKey &key);
// "CSpacePathKey(7 "/a/b" trashed)"
QDebug operator<<(QDebug debug, const CSpacePathKey &key);
