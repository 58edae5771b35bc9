#include "transfer/TransferManager.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaType>
#include <QThread>

#include "core/SpaceManager.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/SwitchBoard.h"

Q_GLOBAL_STATIC(CTransferManagerSingleton, kmTransferManager)

namespace {

QAtomicPointer<CTransferManager> transferManagerForTesting;

// The meta-type system's form of the activity ID's text.
QString transferManagerActivityIDText(const CTransferActivityID &id)
{
    return id.toString();
}

} // namespace

CTransferManager *CTransferManager::instance()
{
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

CTransferManager::CScopedInstanceForTesting::~CScopedInstanceForTesting()
{
    setInstanceForTesting(m_Previous);
}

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
        if (thread() != app->thread())
            moveToThread(app->thread());
    }

    qRegisterMetaType<CTransferActivityID>("CTransferActivityID");
    qRegisterMetaType<CTransferActivityIDList>("CTransferActivityIDList");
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
        connect_result &= bool(connect(this, &CTransferManager::versionEntryChanged, hub,
            &CSwitchBoard::versionEntryChanged, Qt::QueuedConnection));
        connect_result &= bool(
            connect(hub, &CSwitchBoard::doSyncStateChanged, this, &CTransferManager::onSyncStateChanged));
        connect_result &= bool(
            connect(hub, &CSwitchBoard::doSpaceManagerInitialized, this, &CTransferManager::initialize));
        if (!connect_result)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    }

    if (isSpaceManagerInitialized())
        initialize();
}

CTransferManager::~CTransferManager() = default;

bool CTransferManager::activeTransfers() const
{
    QMutexLocker locker(const_cast<CTransferManager *>(this));
    return m_HasActiveTransfers;
}

void CTransferManager::setHasActiveTransfers()
{
    QMutexLocker locker(this);
    m_HasActiveTransfers = !m_ActiveDownloads.isEmpty() || !m_ActiveBlobUploads.isEmpty();
}

bool CTransferManager::downloadBlob(quint32 spaceID, const QByteArray &resourceID, qint64 size,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow, bool *out)
{
    if (out)
        *out = false;
    {
        QMutexLocker locker(&m_DownloadRequestMutex);
        if (m_DownloadBlobFails || spaceID == 0 || resourceID.isEmpty())
            return false;
        DownloadRequest request;
        request.spaceID = spaceID;
        request.resourceID = resourceID;
        request.size = size;
        request.type = type;
        request.flags = flags;
        request.scheduleNow = scheduleNow;
        m_DownloadRequests.append(request);
    }
    if (out)
        *out = true;
    if (scheduleNow) {
        if (CSpaceManager *spaces = CKernel::sSpaceManager())
            spaces->scheduleDownloaderAsap(spaceID);
    }
    return true;
}

bool CTransferManager::downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &resources,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow)
{
    QSet<QByteArray> seen;
    for (const auto &resource : resources) {
        if (seen.contains(resource.first))
            continue;
        seen.insert(resource.first);
        if (!downloadBlob(spaceID, resource.first, resource.second, type, flags, false, nullptr))
            return false;
    }
    if (scheduleNow && !seen.isEmpty()) {
        if (CSpaceManager *spaces = CKernel::sSpaceManager())
            spaces->scheduleDownloaderAsap(spaceID);
    }
    return true;
}

QList<CTransferManager::DownloadRequest> CTransferManager::getDownloadRequests() const
{
    QMutexLocker locker(&m_DownloadRequestMutex);
    return m_DownloadRequests;
}

void CTransferManager::clearDownloadRequestsForTesting()
{
    QMutexLocker locker(&m_DownloadRequestMutex);
    m_DownloadRequests.clear();
}

void CTransferManager::setDownloadBlobFailsForTesting(bool fails)
{
    QMutexLocker locker(&m_DownloadRequestMutex);
    m_DownloadBlobFails = fails;
}
