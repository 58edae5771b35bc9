/*
 * Wipes out whole registrations, one for each ID on a list guarded by a mutex. A run goes through
 * a copy of the list: processWipeOut() clears the database, has the Spaces' folders removed and,
 * once all Spaces are finished, removes the registration and takes its ID off the list. IDs that
 * remain lead to another run, which starts again at the first step and passes over finished
 * Spaces. Export data and log files go last, after a run without failures has left the list empty.
 */
#include "RegServerCom/WipeOutTask.h"

#include <QMutexLocker>
#include <QSet>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegistrationData.h"
#include "RegServerCom/WipeOutFSHelper.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/TaskManager.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "sync/ArchiveManager.h"

namespace {
// Every unfinished step is tried again after 10 s.
constexpr quint64 kWipeOutRetryMs = 10000;
} // namespace

CWipeOutTask::CWipeOutTask(CRegServer *owner)
    : CTask(TaskWipeOut, QStringLiteral("CWipeOutTask"), QString(), -1)
    , m_Owner(owner)
{
    // Queued, so the switch board's slot runs from the event loop of its own thread and not inside
    // the task that emits the signal.
    const bool connect_result = bool(connect(this, &CWipeOutTask::doDeviceWipeOutFinished, CSwitchBoard::instance(),
        &CSwitchBoard::doDeviceWipeOutFinished, Qt::QueuedConnection));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CWipeOutTask::~CWipeOutTask() = default;

void CWipeOutTask::addRegID(quint32 registrationID)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_RegIDs.contains(registrationID))
        m_RegIDs.append(registrationID);
}

void CWipeOutTask::removeRegID(quint32 registrationID)
{
    QMutexLocker locker(&m_Mutex);
    m_RegIDs.removeAll(registrationID);
}

bool CWipeOutTask::hasRegIDs() const
{
    QMutexLocker locker(&m_Mutex);
    return !m_RegIDs.isEmpty();
}

// Returns a copy, so performTask() can loop over it while processWipeOut() takes IDs off the list
// and other threads add some.
QList<quint32> CWipeOutTask::getRegIDs() const
{
    QMutexLocker locker(&m_Mutex);
    return m_RegIDs;
}

void CWipeOutTask::requestAsap()
{
    m_AsapRequests.fetch_add(1);
    CTask::scheduleAsap(false);
}

void CWipeOutTask::performTask()
{
    if (!hasRegIDs() || !mayGoOn())
        return;
    bool failed = false;
    const QList<quint32> ids = getRegIDs();
    for (quint32 id : ids) {
        if (!mayGoOn())
            return;
        if (!processWipeOut(id))
            failed = true;
    }
    // The second test catches what `failed` does not show: a registration with unfinished Spaces
    // reports no failure but stays on the list, and an ID may have been added during the loop.
    if (failed || hasRegIDs()) {
        if (mayGoOn())
            schedule(kWipeOutRetryMs);
        return;
    }
    removeExportDataAndLogs();
}

void CWipeOutTask::removeExportDataAndLogs()
{
    // Logging stops before its folder is deleted, so that no log file is being written meanwhile.
    CLog *log = sLogger();
    CArchiveManager *archive = sArchiveManager();
    if (log)
        log->stopLogging();
    // Without an archive manager the path is empty, which counts as removed. The log folder is
    // tried only after this succeeded, so a failure here leaves the logs in place.
    bool removed = CWipeOutFSHelper::removeFolder(archive ? archive->getLocalExportDataFolder(false) : CPath());
    if (removed && log)
        removed = CWipeOutFSHelper::removeFolder(log->getLoggingDir());
    // Logging resumes whatever the outcome, and before the warning below, which would otherwise
    // have no log to go to.
    if (log)
        log->reinitializeLogging();
    if (!removed) {
        KM_WARNING << "Failed to remove the export data or the log files after the wipe-out.";
        if (mayGoOn())
            schedule(kWipeOutRetryMs);
    }
}

// True means that no step failed, not that the registration is gone: while Spaces are unfinished
// it returns true and the ID stays listed. In a completed wipe-out the ID is removed last, so a
// run cut short at an earlier step finds it again.
bool CWipeOutTask::processWipeOut(quint32 registrationID)
{
    if (registrationID == 0) {
        kmPrintAssert("regID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!mayGoOn())
        return false;

    CDBAPI db;
    CRegistrationData registration;
    {
        CDBQuery row = db.getRegistration(registrationID);
        // A failed query says nothing about the row, so the ID stays listed. Only a query that
        // worked and found no row drops it.
        if (!row.isActive())
            return false;
        if (!row.next()) {
            // The last step deletes the row: nothing of the registration is left.
            KM_WARNING << "Dropped a wipe-out without a registration row. Registration:" << registrationID;
            removeRegID(registrationID);
            return false;
        }
        CPhrase reason;
        // The ID is dropped only if the row could be read and does not ask for a wipe-out. An
        // unreadable row is no proof of that, so the wipe-out goes on.
        if (registration.loadRegDataFromQuery(row, reason) && !registration.isDeviceWipedOut()) {
            KM_WARNING << "Dropped a wipe-out the registration no longer asks for. Registration:" << registrationID;
            removeRegID(registrationID);
            return false;
        }
    }

    const bool own = registrationID == m_Owner->getRegistrationID();
    if (own) {
        CSpaceManager *manager = sSpaceManager();
        // This run ends after asking the watcher to shut down; a later one sees whether it has
        // stopped.
        if (manager && manager->isWatcherRunning()) {
            manager->shutdownWatcher(false);
            return false;
        }
        CTaskManager *tasks = sTaskManager();
        // Other tasks may still be using the data of the own registration, so the run waits for
        // them. The listed types do not count; this task is one of them and would otherwise block
        // itself.
        if (tasks && !tasks->getRunningTaskTypes({TaskWipeOut, TaskWipeOutSpace, TaskRegServerPoller}).isEmpty())
            return false;
    }

    if (!db.wipeOutByRegistrationID(registrationID, true))
        return false;
    bool allWiped = false;
    if (!wipeOutSpaces(registrationID, allWiped))
        return false;
    // Not a failure: the registration must outlast its Spaces, so its removal waits for a later
    // run.
    if (!allWiped)
        return true;

    // The own registration is removed through the live client, another one by the data read from
    // its row above. The second database pass, now with false, follows only if that worked.
    const bool removed = own ? m_Owner->removeRegistration(true) : m_Owner->removeRegistration(&registration);
    if (!removed || !db.wipeOutByRegistrationID(registrationID, false))
        return false;
    removeRegID(registrationID);
    KM_LOG << "Wiped out a registration. Registration:" << registrationID;
    if (own)
        emit doDeviceWipeOutFinished();
    return true;
}

// The return value tells whether the steps worked, `allWiped` whether every Space is finished. In
// the loop over rows a failure clears both; the Space manager may report success with Spaces still
// open.
bool CWipeOutTask::wipeOutSpaces(quint32 registrationID, bool &allWiped)
{
    allWiped = false;
    if (registrationID == 0) {
        kmPrintAssert("regID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!mayGoOn())
        return false;
    CSpaceManager *manager = sSpaceManager();
    // Without a Space manager even the own Spaces are handled by their rows below.
    if (manager && registrationID == m_Owner->getRegistrationID())
        return manager->wipeOutSpaces(allWiped);

    // Another registration stored on this device: its Spaces are known only
    // by their rows.
    allWiped = true;
    bool result = true;
    CDBAPI db;
    CDBQuery rows = db.getAllSpacesAsc(registrationID);
    if (!rows.isActive()) {
        allWiped = false;
        return false;
    }
    while (rows.next()) {
        if (!mayGoOn()) {
            allWiped = false;
            return false;
        }
        CSpace::Phase phase = CSpace::P_ACTIVE;
        QFlags<CSpace::PhaseOption> options;
        CSpace::decodePhase(rows.valueAsUInt(QStringLiteral("Phase"), nullptr, true), phase, options);
        const quint32 spaceID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        // Finished by an earlier run. If the second of three Spaces fails, the next run skips the
        // first and third and works on the second alone.
        if (phase == CSpace::P_WIPED_OUT)
            continue;
        // A Space already in P_WIPEING_OUT goes straight to its folders. If the database step
        // fails for another, its folders stay untouched and the loop moves on.
        if (phase != CSpace::P_WIPEING_OUT && !db.wipeOutSpace(spaceID)) {
            result = false;
            allWiped = false;
            continue;
        }
        CWipeOutFSHelper helper(this, spaceID, rows.valueAsByteArray(QStringLiteral("GlobalID"), nullptr, true),
            CPath(rows.valueAsString(QStringLiteral("SpaceRoot"), nullptr, true)),
            CPath(rows.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true)),
            CPath(rows.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true)));
        // The phase is written only once the folders are dealt with, together with the options
        // decoded from the old value, so these survive. If the write fails, the next run finds the
        // folders missing, which counts as removed, and tries the write again.
        if (!helper.wipeOutInFS() || !db.updateSpacePhase(spaceID, CSpace::P_WIPED_OUT, options)) {
            result = false;
            allWiped = false;
        }
    }
    return result;
}
