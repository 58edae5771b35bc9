/*
 * Keeps the registration server list, the server URL and the distributor current, and schedules
 * its own next run. A run first refreshes the list; only if that succeeds does it ask for the
 * balanced server, take over the URL and distributor from the answer and, when logged in, renew
 * the registration info. A failed refresh brings an early retry, while later failures keep the
 * long interval. The start time of the last refresh is shared between callers under m_ListMutex,
 * which is not held during requests.
 */
#include "RegServerCom/RebalanceTask.h"

#include <QMutexLocker>

#include "IniFile/XMLReader.h"
#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerData.h"
#include "RegServerCom/Registration.h"
#include "cryptography/SAES.h"
#include "kernel/DistributorData.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/TransactionGuard.h"

namespace {

// A refresh started this recently answers at once: a second caller (a
// request that found its server moved) need not fetch the list again.
constexpr qint64 kRebalanceListRefreshGuardSecs = 300;
constexpr qint64 kRebalanceMinuteMs = 60000;
// After a failed refresh: 10 to 29 minutes; otherwise 60 to 239 minutes.
constexpr quint32 kRebalanceRetrySpread = 20;
constexpr quint32 kRebalanceRetryBase = 10;
constexpr quint32 kRebalanceNextSpread = 180;
constexpr quint32 kRebalanceNextBase = 60;

// While this is null, randomMinutes draws from CSAES.
std::atomic<quint32 (*)()> g_RebalanceRandomSource {nullptr};

} // namespace

CRebalanceTask::CRebalanceTask(CRegServer *owner)
    : CRegServerTask(TaskRebalance, QStringLiteral("CRebalanceTask"), owner)
{
}

CRebalanceTask::~CRebalanceTask() = default;

bool CRebalanceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!CTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!getOwner()) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The owner has the last word, after the general task conditions have passed.
    return getOwner()->isRebalancerRunnable();
}

void CRebalanceTask::setRandomSourceForTesting(quint32 (*source)())
{
    g_RebalanceRandomSource.store(source);
}

qint64 CRebalanceTask::randomMinutes(quint32 spread, quint32 base)
{
    quint32 (*source)() = g_RebalanceRandomSource.load();
    const quint32 r = source ? source() : CSAES::aes_get_rand();
    // The remainder runs from 0 to spread - 1, so spread must not be zero. With spread 20 and base
    // 10, r = 47 gives 7 + 10 = 17 minutes, or 1020000 ms.
    return qint64(r % spread + base) * kRebalanceMinuteMs;
}

void CRebalanceTask::scheduleNextRun(qint64 delayMs)
{
    m_LastDelayMs.store(delayMs);
    schedule(quint64(delayMs));
}

QDateTime CRebalanceTask::lastListRefreshForTesting() const
{
    QMutexLocker locker(&m_ListMutex);
    return m_LastListRefresh;
}

void CRebalanceTask::setLastListRefreshForTesting(const QDateTime &when)
{
    QMutexLocker locker(&m_ListMutex);
    m_LastListRefresh = when;
}

void CRebalanceTask::performTask()
{
    CRegServer *rs = getOwner();
    if (!rs) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return;
    }
    // A refresh skipped because another began shortly before also counts as success, so the run
    // goes on to the balance request.
    if (!getNewRegServerList()) {
        scheduleNextRun(randomMinutes(kRebalanceRetrySpread, kRebalanceRetryBase));
        return;
    }

    QString url;
    QString distributor;
    bool distributorChange = false;
    // Without a usable answer the run continues with the present URL and distributor, and still
    // ends with the long delay.
    if (getBalancedRegServerURL(url, distributor)) {
        if (!url.isEmpty())
            rs->setRegServerUrl(url);
        distributorChange = !distributor.isEmpty() && distributor != rs->getDistributor();
    }
    if (distributorChange) {
        // The cloud server of the new distributor, even when one is known.
        if (rs->getMyCloudServer(m_CloudServerRequests.load(), true)) {
            m_CloudServerRequests.fetch_add(1);
            // Saved only once the cloud server request has succeeded. After a failed request this
            // step is skipped, so a later run that gets the same answer can see the change again
            // and repeat the request.
            if (!saveDistributor(distributor))
                KM_CRITICAL << "Failed to save the new distributor" << distributor;
        } else {
            KM_CRITICAL << "Failed to get new cloud server for" << distributor;
        }
        if (rs->hasRegistrationStatus(CRegServer::StatusLoggedIn))
            rs->getRegistrationInfo();
    } else if (rs->hasRegistrationStatus(CRegServer::StatusLoggedIn)) {
        // The counter goes along with each request and advances only on success, so a failed
        // request is repeated with the same number.
        if (rs->getMyCloudServer(m_CloudServerRequests.load(), false))
            m_CloudServerRequests.fetch_add(1);
        rs->getRegistrationInfo();
    }
    scheduleNextRun(randomMinutes(kRebalanceNextSpread, kRebalanceNextBase));
}

bool CRebalanceTask::saveDistributor(const QString &distributor)
{
    CRegServer *rs = getOwner();
    CTransactionGuard guard(static_cast<CLoginData *>(rs));
    if (!guard.begin())
        return false;
    // Set only after the guard has begun, so that a rollback returns to the old distributor.
    rs->setDistributor(distributor);
    // A failed save or commit leaves the guard to roll the login data back.
    return rs->saveRegistrationData(false) && guard.commit();
}

bool CRebalanceTask::getNewRegServerList()
{
    m_NewListCount.fetch_add(1);
    CRegServer *rs = getOwner();
    if (!rs) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    {
        // Claimed under the lock, fetched without it: a caller within 300 s
        // of the start answers at once instead of waiting for the server.
        CWatchedMutexLocker locker(&m_ListMutex, "rebalance list");
        const QDateTime now = CClock::instance()->now();
        // For a refresh begun at 12:00:00, a call at 12:04:59 returns true without a request and
        // one at 12:05:00 fetches again. The start time stays in place after a failure too; the
        // scheduled retry comes after at least 10 minutes, outside this window.
        if (m_LastListRefresh.isValid() && now < m_LastListRefresh.addSecs(kRebalanceListRefreshGuardSecs))
            return true;
        m_LastListRefresh = now;
    }

    const QString own = rs->getRegServerName();
    if (!own.isEmpty()) {
        CRegServerData record = rs->getRegServerByName(own);
        if (record.isValid()) {
            // Stays true while every try ends in InvalidUrl, and also when the record has no URL
            // at all; only then is the default server tried. InvalidUrl followed by Failed returns
            // false instead.
            bool onlyUnknown = true;
            const int tries = record.getRegServerUrlCount();
            // Each try takes the record's next URL.
            for (int i = 0; i < tries; ++i) {
                const CRegResult::Code code = loadAndSaveRegServerList(&record);
                if (code == CRegResult::Success)
                    return true;
                if (code != CRegResult::InvalidUrl)
                    onlyUnknown = false;
            }
            if (!onlyUnknown)
                return false;
        }
    }

    // The list service does not know the own server: the distributor's default server.
    CRegServerData fallback;
    CSettings *settings = CKernel::sSettings();
    if (settings)
        fallback.setDefaultIfRequired(settings->getDistributorData());
    const int tries = fallback.getRegServerUrlCount();
    // One try for each URL of the default server; here the kind of error makes no difference.
    for (int i = 0; i < tries; ++i) {
        if (loadAndSaveRegServerList(&fallback) == CRegResult::Success)
            return true;
    }
    return false;
}

CRegResult::Code CRebalanceTask::loadAndSaveRegServerList(CRegServerData *record)
{
    CRegServer *rs = getOwner();
    if (!rs || !record) {
        kmPrintAssert("m_RegServer && record", __FILE__, __LINE__, nullptr);
        return CRegResult::Failed;
    }
    QByteArray list;
    const CRegResult::Code code = rs->getRegServerList(record, list);
    if (code != CRegResult::Success)
        return code;
    // An empty list is not passed on, even though the request succeeded. As Failed is not
    // InvalidUrl, such a reply from the own server also rules out the default server.
    if (list.isEmpty())
        return CRegResult::Failed;
    // The two names differ when the list came from the default server rather than the own one.
    return rs->newRegServerList(list, rs->getRegServerName(), record->getRegServerName()) ? CRegResult::Success
                                                                                          : CRegResult::Failed;
}

bool CRebalanceTask::getBalancedRegServerURL(QString &url, QString &distributor)
{
    CRegServer *rs = getOwner();
    if (!rs) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    CRegistration registration(rs->getRegServerName());
    CRegResult::Code code = CRegResult::Success;
    const QString answer = registration.getBalanceServer(code);
    // The empty answer decides the failure; the code is only logged.
    if (answer.isEmpty()) {
        KM_CRITICAL << "Failed to getBalanceServer" << int(code);
        return false;
    }
    CXMLReader reader;
    if (!reader.loadInXMLByString(answer)) {
        KM_CRITICAL << "Failed to parse XML";
        return false;
    }
    // True says only that the answer was parsed. Either value may be empty, which performTask
    // takes as no change.
    url = reader.getStringValue(QStringLiteral("url"));
    distributor = reader.getStringValue(QStringLiteral("distributor"));
    return true;
}
