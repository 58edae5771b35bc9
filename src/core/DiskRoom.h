#pragma once

// CDiskRoom: what may still be written to the volume that holds the files
// of a folder before CDiskFreeSpaceCheck judges it full: its free size less
// the "full" threshold of that volume (the data folder's rule where the data
// folder lives, else a Space's). For writers of input that nothing else
// bounds, as a visitor's upload to an inbox, whose body is limited by it and
// which asks again as the body arrives, because other writers take from the
// same room meanwhile.
//
// Only the threshold is held back, not the working cache's unused budget
// that the data folder's check also counts as taken: such a writer may take
// room the cache could grow into, never the last of the disk.
//
// A value. Building one finds the volume (stat calls and the mount table);
// bytesLeft() then reads the free size again with one statvfs call. One
// object is used by one thread at a time.

#include <QtGlobal>

#include "fs/FSVolumeInfo.h"

class CPath;

class CDiskRoom
{
public:
    // No volume: bytesLeft() is -1.
    CDiskRoom() = default;
    // The volume of the files in `folder`, which must exist.
    explicit CDiskRoom(const CPath &folder);

    // Bytes, never negative; -1 when there is no volume or it reports no
    // sizes (then nothing is known to bound).
    qint64 bytesLeft();
    // Both found one and the same volume.
    bool sameVolumeAs(const CDiskRoom &other) const;

private:
    CFSVolumeInfo m_Volume;
    bool m_AppDataVolume = false;
};
