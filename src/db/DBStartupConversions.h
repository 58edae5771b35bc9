#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>

#include "misc/UserProfile.h"

// The start-up data conversions in their fixed order, each only for the
// stored schema versions it belongs to. The database start runs them around
// the schema upgrade:
//
//   runBeforeUpgrade  steps 1-5: read old tables and columns into SCarried
//                     (4 reads, 1 rewrite of the read confirmations)
//   (schema upgrade: old columns and tables are gone)
//   runAfterUpgrade   steps 6-17 with the carried values; collects the
//                     Spaces whose data proved inconsistent
//
//   step  stored versions  call(s)
//    1    v < 38           getLastInsertedSpaceUserProfiles
//    2    v < 41           getServerMessageIDsMarkedAsRead
//    3    21 <= v <= 42    getNewSnapshotEvents
//    4    9 <= v <= 44     getSpaceServerFlagsAndPollInterval
//    5    44 <= v <= 47    convertTblReadConfirmationDB44_47, removeDuplicates...
//    6    v < 6            getSpacesWithMixedCaseFilePaths    (consistency check)
//    7    v < 11           convertStringToBlobInSpaceServerAndTransferTables
//    8    v < 15           deleteOldEntriesInNotificationMessageTable
//    9    v < 21           convertFileGlobalIDsToNULL,
//                          findSpacesWithDuplicateGlobalIDs   (consistency check)
//   10    v < 28           convertSpaceModeAndSetOfflineAvailableFlags
//   11    33 <= v <= 35    fixDuplicateTransferOutBlobsDB33_35(false), (true)
//   12    v < 35           CMessageCrypter::convertFromOldTransferIn
//   13    v < 38 + profiles       updateAddressBookWithSpaceUserProfilesDB38 (reports only)
//   14    v < 41 + invitations    markInvitationsAsReadByServerMessageIDs   (reports only)
//   15    v < 43           convertTransferOutDelayed, convertTransferDelete,
//                          the new snapshot events into tbl_eventout
//   16    v < 45           createHostsFromStatistics
//   17    v < 51           clearBrokenHostEntries
//
// A step of several calls stops at the first that fails, and a failed step
// (but 13 and 14) ends the run. Runs on the thread of the database start,
// with its connection; keeps no state.
class CDBStartupConversions
{
public:
    // Values read before the upgrade and used after it.
    struct SCarried
    {
        QMap<unsigned int, CUserProfile> profilesByAddress;
        QList<unsigned int> readInvitations;
        // Space ID to the event of a snapshot not yet sent.
        QMap<unsigned int, QByteArray> newSnapshotEvents;
        // Space ID to (space server flags, poll interval in milliseconds).
        QHash<unsigned int, QPair<unsigned int, qint64>> spaceStatistics;
    };

    struct SResult
    {
        bool ok = true;
        // The step that failed; 0 when none did.
        int failedStep = 0;
        // The failed step was a consistency check (6 or 9).
        bool consistencyCheckFailed = false;
        QSet<unsigned int> spacesToRepair;
    };

    // True when the step belongs to the stored version (the data conditions
    // of steps 13 and 14 aside).
    static bool stepApplies(int step, int storedVersion);
    static bool isConsistencyCheck(int step) { return step == 6 || step == 9; }

    // Steps 1 to 5. False when one failed, with its number in failedStep.
    static bool runBeforeUpgrade(int storedVersion, SCarried &carried, int *failedStep = nullptr);
    // Steps 6 to 17. beforeConsistencyCheck (may be empty) is called before
    // each consistency check that runs.
    static SResult runAfterUpgrade(int storedVersion, const SCarried &carried,
        const std::function<void()> &beforeConsistencyCheck = std::function<void()>());

    // Test seam: called before every step that runs, with its number, so a
    // test program can stop there. Null (the default) calls nothing.
    using StepHook = void (*)(int step);
    static void setStepHookForTesting(StepHook hook);
};
