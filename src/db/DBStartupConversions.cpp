/*
 * Runs the numbered data conversions around a schema upgrade. Both runners walk their steps in
 * ascending order, let stepApplies choose by the stored version, announce a step before its work
 * and stop at the first one that reports failure. Values read by steps 1 to 4 travel in SCarried
 * to steps 13 to 16, so the caller must pass the same object and the same stored version to both
 * halves. Spaces found inconsistent are gathered in the result and do not stop the run.
 */
#include "db/DBStartupConversions.h"

#include "db/DBAPI.h"
#include "db/DBHooks.h"
#include "db/TransferTypes.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Shared by the whole process; null means that steps are only traced.
CDBStartupConversions::StepHook g_StartupConversionsStepHook = nullptr;

// Called before a step touches the database, so the last trace line names the step under way if
// the process stops there.
void startupConversionsAnnounce(int step)
{
    KM_TRACE << "Running start-up data conversion. Step:" << step;
    if (g_StartupConversionsStepHook)
        g_StartupConversionsStepHook(step);
}

void startupConversionsFailed(int step)
{
    KM_CRITICAL << "Failed start-up data conversion. Step:" << step;
}

} // namespace

void CDBStartupConversions::setStepHookForTesting(StepHook hook)
{
    g_StartupConversionsStepHook = hook;
}

// The bounds of a reading step and its consumer end at the same version: 1 and 13 at 37, 2 and 14
// at 40, 3 and 15 at 42, 4 and 16 at 44. Change them together, or values are read for nothing or
// missing later. Stored version 40 selects 2, 3 and 4 before the upgrade and 14 to 17 after it;
// from 51 on nothing applies.
bool CDBStartupConversions::stepApplies(int step, int v)
{
    switch (step) {
    case 1:
        return v < 38;
    case 2:
        return v < 41;
    case 3:
        return 21 <= v && v <= 42;
    case 4:
        return 9 <= v && v <= 44;
    case 5:
        return 44 <= v && v <= 47;
    case 6:
        return v < 6;
    case 7:
        return v < 11;
    case 8:
        return v < 15;
    case 9:
        return v < 21;
    case 10:
        return v < 28;
    case 11:
        return 33 <= v && v <= 35;
    case 12:
        return v < 35;
    case 13:
        return v < 38;
    case 14:
        return v < 41;
    case 15:
        return v < 43;
    case 16:
        return v < 45;
    case 17:
        return v < 51;
    default:
        return false;
    }
}

bool CDBStartupConversions::runBeforeUpgrade(int storedVersion, SCarried &carried, int *failedStep)
{
    // Cleared first, so that 0 after the call means no step failed.
    if (failedStep)
        *failedStep = 0;
    auto fail = [failedStep](int step) {
        startupConversionsFailed(step);
        if (failedStep)
            *failedStep = step;
        return false;
    };

    for (int step = 1; step <= 5; ++step) {
        if (!stepApplies(step, storedVersion))
            continue;
        startupConversionsAnnounce(step);
        CDBAPI api;
        bool ok = false;
        switch (step) {
        case 1:
            carried.profilesByAddress = api.getLastInsertedSpaceUserProfiles(&ok);
            break;
        case 2:
            carried.readInvitations = api.getServerMessageIDsMarkedAsRead(&ok);
            break;
        case 3:
            carried.newSnapshotEvents = api.getNewSnapshotEvents(ok);
            break;
        case 4:
            carried.spaceStatistics = api.getSpaceServerFlagsAndPollInterval(ok);
            break;
        case 5:
            // Duplicates are removed only once the conversion has succeeded.
            ok = api.convertTblReadConfirmationDB44_47()
                && api.removeDuplicatesTblReadConfirmationDB44_47();
            break;
        default:
            break;
        }
        // Values carried by earlier steps stay in place, but the set is incomplete.
        if (!ok)
            return fail(step);
    }
    return true;
}

CDBStartupConversions::SResult CDBStartupConversions::runAfterUpgrade(
    int storedVersion, const SCarried &carried, const std::function<void()> &beforeConsistencyCheck)
{
    SResult result;
    for (int step = 6; step <= 17; ++step) {
        if (!stepApplies(step, storedVersion))
            continue;
        // Tested before the announcement: with nothing carried, the step is neither traced nor
        // passed to the hook.
        if (step == 13 && carried.profilesByAddress.isEmpty())
            continue;
        if (step == 14 && carried.readInvitations.isEmpty())
            continue;
        startupConversionsAnnounce(step);
        if (isConsistencyCheck(step) && beforeConsistencyCheck)
            beforeConsistencyCheck();

        CDBAPI api;
        bool ok = false;
        switch (step) {
        case 6: {
            const QSet<unsigned int> found = api.getSpacesWithMixedCaseFilePaths(&ok);
            if (ok && !found.isEmpty()) {
                // Finding Spaces leaves ok true; consistencyCheckFailed therefore means that the
                // check itself did not complete, not that it found something.
                KM_CRITICAL << "found spaces with mixed case paths" << found;
                result.spacesToRepair += found;
            }
            break;
        }
        case 7:
            ok = api.convertStringToBlobInSpaceServerAndTransferTables();
            break;
        case 8:
            ok = api.deleteOldEntriesInNotificationMessageTable();
            break;
        case 9: {
            // Leaves ok false, so a failed conversion ends the run without searching for
            // duplicates.
            if (!api.convertFileGlobalIDsToNULL())
                break;
            const QSet<unsigned int> found = api.findSpacesWithDuplicateGlobalIDs(false, &ok);
            if (ok && !found.isEmpty()) {
                KM_CRITICAL << "found spaces with duplicate global ids" << found;
                result.spacesToRepair += found;
            }
            break;
        }
        case 10:
            ok = api.convertSpaceModeAndSetOfflineAvailableFlags();
            break;
        case 11:
            ok = api.fixDuplicateTransferOutBlobsDB33_35(false)
                && api.fixDuplicateTransferOutBlobsDB33_35(true);
            break;
        case 12: {
            const auto &convertOldTransferIn = CDBHooks::get().convertOldTransferIn;
            // Without a registered hook the pair starts with false and the step fails, rather than
            // passing over unconverted transfers.
            const QPair<bool, QSet<unsigned int>> converted = convertOldTransferIn
                ? convertOldTransferIn()
                : qMakePair(false, QSet<unsigned int>());
            ok = converted.first;
            if (ok)
                result.spacesToRepair += converted.second;
            break;
        }
        case 13:
            if (!api.updateAddressBookWithSpaceUserProfilesDB38(carried.profilesByAddress))
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            // Set whatever the call returned, so a failure here is reported and the later steps
            // still run.
            ok = true;
            break;
        case 14:
            if (!api.markInvitationsAsReadByServerMessageIDs(carried.readInvitations))
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            ok = true;
            break;
        case 15: {
            // ok is also the loop condition below: no event is queued after a failed conversion,
            // and the first failed insert ends the loop.
            ok = api.convertTransferOutDelayed() && api.convertTransferDelete();
            // Snapshot events belong in the queue of snapshot messages.
            for (auto it = carried.newSnapshotEvents.cbegin(); ok && it != carried.newSnapshotEvents.cend();
                 ++it)
                ok = api.insertEventOut(it.key(), it.value(), CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE);
            break;
        }
        case 16:
            ok = api.createHostsFromStatistics(carried.spaceStatistics);
            break;
        case 17:
            ok = api.clearBrokenHostEntries();
            break;
        default:
            break;
        }
        // The result keeps the Spaces collected by earlier steps even when a later one fails.
        if (!ok) {
            startupConversionsFailed(step);
            result.ok = false;
            result.failedStep = step;
            result.consistencyCheckFailed = isConsistencyCheck(step);
            return result;
        }
    }
    return result;
}
