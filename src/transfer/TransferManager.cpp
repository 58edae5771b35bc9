/*
 * Covers the life of the manager: creation on first use, replacement in tests, wiring to the
 * switchboard and the flag for active transfers. instance() prefers an installed replacement over
 * the process-wide object, while exists() and isDestroyed() look at the latter alone. The
 * constructor registers the ID types, connects the signals and then loads the lists if the Spaces
 * are already there.
 */
#include "transfer/TransferManager.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaType>
#include <QThread>

#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CTransferManagerSingleton, kmTransferManager)

namespace {

// Not owned: whoever installs a manager keeps it alive until it is taken out again.
QAtomicPointer<CTransferManager> transferManagerForTesting;

// The meta-type system's form of the activity ID's text.
QString transferManagerActivityIDText(const CTransferActivityID &id)
{
    return id.toString();
}

} // namespace

CTransferManager *CTransferManager::instance()
{
    // The acquire pairs with the ordered exchange in setInstanceForTesting(), so a thread that
    // sees the pointer also sees the object as built before it was installed.
    if (CTransferManager *replacement = transferManagerForTesting.loadAcquire())
        return replacement;
    if (kmTransferManager.isDestroyed())
        return nullptr;
    return kmTransferManager();
}

CTransferManager *CTransferManager::setInstanceForTesting(CTransferManager *manager)
{
    return transferManagerForTesting.fetchAndStoreOrdered(manager);
}

CTransferManager::CScopedInstanceForTesting::CScopedInstanceForTesting(CTransferManager *manager)
    : m_Previous(setInstanceForTesting(manager))
{
}

// Nested scopes must end in reverse order: with A, then B installed, B's end restores A and A's
// end restores what came before.
CTransferManager::CScopedInstanceForTesting::~CScopedInstanceForTesting()
{
    setInstanceForTesting(m_Previous);
}

// Does not create the manager, so it is false until the first use.
bool CTransferManager::exists()
{
    return kmTransferManager.exists() && !kmTransferManager.isDestroyed();
}

bool CTransferManager::isDestroyed()
{
    return kmTransferManager.isDestroyed();
}

bool CTransferManager::isInitialized()
{
    return exists();
}

CTransferManager::CTransferManager()
    : QObject(nullptr)
    , QMutex(QMutex::Recursive)
{
    // Its slots run on the main thread, whichever thread made it first.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // moveToThread() must be called from the object's current thread, which here is the
        // constructing one.
        if (thread() != app->thread())
            moveToThread(app->thread());
    }

    qRegisterMetaType<CTransferActivityID>("CTransferActivityID");
    qRegisterMetaType<CTransferActivityIDList>("CTransferActivityIDList");
    // Registration is process-wide and a second one fails, so a further manager must skip it.
    if (!QMetaType::hasRegisteredComparators<CTransferActivityID>()) {
        const bool ok = QMetaType::registerComparators<CTransferActivityID>();
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }
    if (!QMetaType::hasRegisteredConverterFunction<CTransferActivityID, QString>()) {
        const bool ok = QMetaType::registerConverter<CTransferActivityID, QString>(transferManagerActivityIDText);
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }

    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        bool connect_result = true;
        // Queued, so the hub's receivers run later from its event loop and not inside the emitting
        // call. The &= makes each connection even when an earlier one failed.
        connect_result &= bool(connect(this, &CTransferManager::versionEntryChanged, hub,
            &CSwitchBoard::versionEntryChanged, Qt::QueuedConnection));
        connect_result &= bool(
            connect(hub, &CSwitchBoard::doSyncStateChanged, this, &CTransferManager::onSyncStateChanged));
        connect_result &= bool(
            connect(hub, &CSwitchBoard::doSpaceManagerInitialized, this, &CTransferManager::initializeForSpaces));
        if (!connect_result)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    }

    // Checked after connecting, so Spaces that finish loading in between are still noticed through
    // the signal.
    if (isSpaceManagerInitialized())
        initialize();
}

CTransferManager::~CTransferManager() = default;

bool CTransferManager::activeTransfers() const
{
    // Locking is a non-const operation of the QMutex base, hence the cast.
    QMutexLocker locker(const_cast<CTransferManager *>(this));
    return m_HasActiveTransfers;
}

void CTransferManager::setHasActiveTransfers()
{
    // A caller that already holds the mutex can lock it again because it is recursive.
    QMutexLocker locker(this);
    // Tests the outer hashes, so a Space whose inner set is empty still counts as active until its
    // key is removed. Uploads found only in m_ActiveUploads do not count.
    m_HasActiveTransfers = !m_ActiveDownloads.isEmpty() || !m_ActiveBlobUploads.isEmpty();
}
