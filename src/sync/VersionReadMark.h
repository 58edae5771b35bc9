#pragma once

// CVersionReadMark: records that the local user opened a version, for the
// Space's read confirmations: sets the version's open time, commits it,
// refreshes the item cache, tells the signal hub (versionEntryChanged) and
// asks for the Space's read-confirmation task (CReadConfirmationTask) as soon
// as possible, which reports the opening to the other members. Called by the
// HTTP API on the main thread (a download, a file opened through the API);
// the callers check that the version is loaded and not opened yet.

class CDBVersion;

class CVersionReadMark
{
public:
    // False when nothing was recorded: no such Space, read confirmations off,
    // with `automaticModeOnly` a Space whose mode is not automatic, or a
    // commit that failed (reported; nothing else happens then).
    static bool markOpened(CDBVersion &version, bool automaticModeOnly);
};
