#include "core/ReadConfirmations.h"

#include <QFile>
#include <QGlobalStatic>

#include "core/RightMap.h"
#include "core/SpaceManager.h"

namespace {

// Gives the global static access to the protected constructor.
class CReadConfirmationsSingleton : public CReadConfirmations
{
public:
    CReadConfirmationsSingleton() = default;
};

} // namespace

Q_GLOBAL_STATIC(CReadConfirmationsSingleton, kmReadConfirmations)

CReadConfirmations *CReadConfirmations::instance()
{
    return kmReadConfirmations();
}

bool CReadConfirmations::exists()
{
    return kmReadConfirmations.exists() && !kmReadConfirmations.isDestroyed();
}

bool CReadConfirmations::isDestroyed()
{
    return kmReadConfirmations.isDestroyed();
}

bool CReadConfirmations::exportReadConfirmations(unsigned int spaceID, const QString &filePath)
{
    if (spaceID == 0 || filePath.isEmpty())
        return false;
    QFlags<CRightMap::ERightFlag> rights;
    CSpaceManager *manager = CSpaceManager::instance();
    if (!manager || !manager->getLocalUserRights(spaceID, rights, true) || !CRightMap::isAdmin(rights))
        return false;
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray header = QByteArrayLiteral("Date,Time,User,File,Version\r\n");
    return file.write(header) == header.size();
}
