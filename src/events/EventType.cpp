/*
 * Turns event types, flags and origins into their enumerator names for logs.
 */
#include "events/EventType.h"

#include "misc/EnumToString.h"

QString CEventType::eventTypeToString(EventType type)
{
    // Numbers without a place in the ranges get the fallback text: 29 ends as "... 29".
    if (isKnownEventType(type) || isInternalEventType(type))
        return enumToString<CEventType>(type, "EventType", false, true);
    return QStringLiteral("Unknown Type - (CEventType::EventType) %1").arg(quint32(type));
}

QString CEventType::eventFlagToString(EventFlag flag)
{
    return enumToString<CEventType>(flag, "EventFlag", false, true);
}

QString CEventType::eventOriginToString(EventOrigin origin)
{
    return enumToString<CEventType>(origin, "EventOrigin", false, true);
}
