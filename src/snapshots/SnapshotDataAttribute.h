#pragma once

// The codec's rules and the streamer instantiated for snapshot data keys.

#include "misc/Streamer.h"
#include "snapshots/SnapshotDataAttributeBase.h"

class CSnapshotDataAttribute : public CStreamingAttribute<CSnapshotDataAttributeBase,
                                   CSnapshotDataAttributeBase::SnapshotDataAttributeKey>
{
};

extern template class CStreamer<CSnapshotDataAttribute,
    CSnapshotDataAttributeBase::SnapshotDataAttributeKey>;
using CSnapshotDataStreamer
    = CStreamer<CSnapshotDataAttribute, CSnapshotDataAttributeBase::SnapshotDataAttributeKey>;
