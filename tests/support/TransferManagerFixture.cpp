/*
 * Sets up Spaces for a test together with a transfer manager that manager() creates and installs
 * on its first call. addSpace() collects the IDs of the Spaces it made, and the destructor uses
 * them to clear the item cache before the Spaces go.
 */
#include "support/TransferManagerFixture.h"

#include "core/GuiItemCache.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"

// The manager's constructor and destructor are for subclasses only.
class CTransferManagerFixtureManager : public CTransferManager
{
public:
    CTransferManagerFixtureManager() = default;
    ~CTransferManagerFixtureManager() override = default;
};

CTransferManagerFixture::CTransferManagerFixture()
    : m_Spaces(new CSpaceFixture)
{
}

CTransferManagerFixture::~CTransferManagerFixture()
{
    // The installation was given a raw pointer to the manager, so it ends before the manager is
    // deleted.
    m_Installed.reset();
    m_Manager.reset();
    if (CGuiItemCache *cache = CGuiItemCache::instance()) {
        for (quint32 spaceID : qAsConst(m_SpaceIDs))
            cache->invalidateSpace(spaceID);
    }
    if (CUserManager *users = CKernel::sUserManager())
        users->clearForTesting();
    m_Spaces.reset();
}

bool CTransferManagerFixture::isValid() const
{
    return m_Spaces->isValid();
}

CDBFixture &CTransferManagerFixture::db() const
{
    return m_Spaces->db();
}

QSharedPointer<CSpace> CTransferManagerFixture::addSpace(const QString &name, QFlags<CSpace::SpaceFlag> flags)
{
    CSpaceFixture::SpaceOptions options;
    options.name = name;
    options.flags = flags;
    QSharedPointer<CSpace> space = m_Spaces->addSpace(options);
    // A failed creation leaves no ID behind and reaches the caller as a null pointer.
    if (space) {
        m_SpaceIDs << space->getSpaceID();
        space->setTransferEnabled(true);
    }
    return space;
}

CTransferManager &CTransferManagerFixture::manager()
{
    // Later calls return the same manager, installed once.
    if (!m_Manager) {
        m_Manager.reset(new CTransferManagerFixtureManager);
        m_Installed.reset(new CTransferManager::CScopedInstanceForTesting(m_Manager.get()));
    }
    return *m_Manager;
}
