#pragma once

// The codec's rules and the streamer instantiated for event keys.

#include "events/EventAttributeBase.h"
#include "misc/Streamer.h"

class CEventAttribute
    : public CStreamingAttribute<CEventAttributeBase, CEventAttributeBase::EventAttributeKey>
{
};

extern template class CStreamer<CEventAttribute, CEventAttributeBase::EventAttributeKey>;
using CEventStreamer = CStreamer<CEventAttribute, CEventAttributeBase::EventAttributeKey>;
