/*
 * Emits the event streamer's code that EventAttribute.h declares as extern.
 */
#include "events/EventAttribute.h"

#include "misc/StreamerImpl.h"

template class CStreamer<CEventAttribute, CEventAttributeBase::EventAttributeKey>;
