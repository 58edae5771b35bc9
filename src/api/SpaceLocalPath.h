#pragma once

// Where a path that a caller names relative to a Space lies on this device.
// The local API joins such paths to the Space root before it hands them to
// the desktop or the file system, so the join must never leave the root.

class CPath;

// The Space root joined with `relative` ("/" or no root at all; "." and ".."
// resolved) when the result lies inside the root, the root itself included.
// False, with `local` untouched, for an empty root, a path with another root
// (UNC, drive), a NUL character or a result outside the root.
bool spaceLocalPath(const CPath &spaceRoot, const CPath &relative, CPath *local);
