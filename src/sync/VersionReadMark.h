#pragma once

// CVersionReadMark: records that the local user opened a version, for the
// Space's read confirmations: sets the version's open time, commits it,
// refreshes the item cache, tells the signal hub (versionEntryChanged) and
// asks for the Space's read-confirmation task (CReadConfirmationTask) as soon
// as possible, which reports the opening to the other members. Called by the
// HTTP API on the main thread: a download or a file opened through the API
// (which ask the Space whether it confirms automatically), an explicit
// confirmation by the user (which does not ask).

class CDBVersion;

class CVersionReadMark
{
public:
    enum Result {
        RM_Marked = 0,
        // Not a stored version (no ID, or a record that does not check out):
        // nothing may be written for it, above all no new row.
        RM_InvalidVersion,
        RM_AlreadyOpened,
        // The version's Space is not (or no longer) known.
        RM_UnknownSpace,
        // Asked, the Space does not confirm automatically.
        RM_NotAutomatic,
        RM_CommitFailed,
    };

    // Marks `version` opened now. With `askSpaceMode`, only in a Space with
    // read confirmations on and in automatic mode. Anything but RM_Marked
    // leaves the version, its row and the item cache as they were.
    static Result markOpened(CDBVersion &version, bool askSpaceMode);
};
