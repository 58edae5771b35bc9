/*
 * Provides the process-wide address book manager, lets a test put another in its place, and
 * connects the manager's signals to the signal hub. Callers reach it through instance(), which
 * prefers a test's manager over the global one.
 */
#include "core/UserManager.h"

#include <atomic>

#include <QGlobalStatic>

#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CUserManagerSingleton, kmUserManager)

namespace {

// Null means no test manager. The releasing writes pair with the acquiring loads, so a thread that
// sees the pointer also sees the manager as it was built before.
std::atomic<CUserManager *> g_UserManagerForTesting {nullptr};

} // namespace

CUserManager *CUserManager::instance()
{
    if (CUserManager *manager = g_UserManagerForTesting.load(std::memory_order_acquire))
        return manager;
    // The first call creates the manager; once it has been destroyed at exit, this gives null.
    return kmUserManager();
}

bool CUserManager::exists()
{
    return g_UserManagerForTesting.load(std::memory_order_acquire)
        || (kmUserManager.exists() && !kmUserManager.isDestroyed());
}

bool CUserManager::isDestroyed()
{
    return kmUserManager.isDestroyed();
}

// Scopes must end in reverse order, since each puts back what it found: with B installed over A,
// ending B restores A.
CUserManager::CScopedInstanceForTesting::CScopedInstanceForTesting(CUserManager *manager)
    : m_Previous(g_UserManagerForTesting.exchange(manager, std::memory_order_acq_rel))
{
}

CUserManager::CScopedInstanceForTesting::~CScopedInstanceForTesting()
{
    g_UserManagerForTesting.store(m_Previous, std::memory_order_release);
}

CUserManager::CUserManager()
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    // Starts false without a hub, so the check at the end reports that as well as a failed
    // connection.
    bool connect_result = hub != nullptr;
    if (hub) {
        connect_result &= bool(connect(this, &CUserManager::doUserAdded, hub,
            &CSwitchBoard::doUserAdded, Qt::QueuedConnection));
        connect_result &= bool(connect(this, &CUserManager::doUserRemoved, hub,
            &CSwitchBoard::doUserRemoved, Qt::QueuedConnection));
        connect_result &= bool(connect(this, &CUserManager::doAddressAdded, hub,
            &CSwitchBoard::doAddressAdded, Qt::QueuedConnection));
        connect_result &= bool(connect(this, &CUserManager::doAddressUpdated, hub,
            &CSwitchBoard::doAddressUpdated, Qt::QueuedConnection));
    }
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CUserManager::~CUserManager() = default;

void CUserManager::clearForTesting()
{
    QMutexLocker locker(&m_Mutex);
    m_AddressBook.clear();
}

