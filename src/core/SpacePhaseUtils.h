#pragma once

class CPath;

// Helpers of the Space phases that work on a Space folder.
// PENDING(core): Space phase helpers; only removing the decoration of a Space folder exists
class CSpacePhaseUtils
{
public:
    // Removes the Space decoration from a Space folder; false on failure.
    static bool disconnectSpaceFolder(const CPath &folder);
    // Test seam: a replacement for disconnectSpaceFolder; null restores it.
    using DisconnectFunction = bool (*)(const CPath &folder);
    static void setDisconnectSpaceFolderForTesting(DisconnectFunction function);
};
