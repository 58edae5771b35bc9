/*
 * Joins a relative path to a Space root and hands out the result only if it still lies inside that
 * root.
 */
#include "api/SpaceLocalPath.h"

#include <QChar>
#include <QString>

#include "misc/Path.h"

bool spaceLocalPath(const CPath &spaceRoot, const CPath &relative, CPath *local)
{
    if (spaceRoot.isEmpty() || spaceRoot.root().isEmpty())
        return false;
    const QString root = relative.root();
    if (!root.isEmpty() && root != QLatin1String("/"))
        return false;
    if (relative.absolutePathAndName().contains(QChar(0)))
        return false;
    CPath joined = spaceRoot;
    joined.append(relative);
    // Tested after the join, because a ".." part can only be judged against the root.
    if (!joined.isSubPath(spaceRoot))
        return false;
    *local = joined;
    return true;
}
