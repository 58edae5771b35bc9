/*
 * Instantiates the snapshot key streamer once, matching the header's extern declaration.
 */
#include "snapshots/SnapshotDataAttribute.h"

#include "misc/StreamerImpl.h"

template class CStreamer<CSnapshotDataAttribute,
    CSnapshotDataAttributeBase::SnapshotDataAttributeKey>;
