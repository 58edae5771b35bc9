#pragma once

#include <QString>

#include "misc/Path.h"

class QDebug;

// One Space root the file-system watcher keeps a watch on: the Space's local
// ID, its absolute root folder, and whether the folders below it are watched
// too (the watcher always asks for that). Valid when the root is not empty.
class CWatchDescriptor
{
public:
    CWatchDescriptor() = default;
    CWatchDescriptor(quint32 spaceID, const CPath &root, bool recursive);

    bool operator==(const CWatchDescriptor &other) const;
    bool operator!=(const CWatchDescriptor &other) const { return !(*this == other); }
    bool isValid() const { return !m_Root.isEmpty(); }

    quint32 getSpaceID() const { return m_SpaceID; }
    const CPath &getRoot() const { return m_Root; }
    bool isRecursive() const { return m_Recursive; }

    // [3] "/data/space" (recursive) -- with one blank at the end.
    QString toString() const;

private:
    quint32 m_SpaceID = 0;
    CPath m_Root;
    bool m_Recursive = false;
};

QDebug operator<<(QDebug debug, const CWatchDescriptor &wd);
