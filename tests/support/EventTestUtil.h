#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

#include "events/Event.h"

// Helpers of the event tests: an event that can be stored, round trips
// through the stored forms, and hand-made records for readers.
namespace EventTestUtil {

// An event of the type with a creator, a user name and a time stamp, so
// that every form can be stored.
CEvent storable(CEventType::EventType type);

// The event stored in the database (or web) form and loaded again. A failed
// store or load gives an event of type ET_Corrupted.
CEvent roundTripDB(const CEvent &event);
CEvent roundTripWeb(const CEvent &event);

// A storable event raised through the API, as event generation stamps it:
// origin EO_Gui, the event ID and the event group's global ID.
CEvent guiEvent(CEventType::EventType type, const QByteArray &eventGroupGlobalID, quint32 eventID);

// Bytes from a hex text with blanks ("0D 00 00 00").
QByteArray hex(const char *text);

// What a validity table needs of one view: the types it accepts, its answer
// when built over an event, and the answer of the event's own member view
// (through both isValid overloads).
struct ViewProbe
{
    QList<int> accepted;
    std::function<bool(CEvent *)> isValid;
    std::function<bool(CEvent &)> memberIsValid;
};

template<class View>
ViewProbe viewProbe(const QList<int> &accepted, View CEvent::*member)
{
    return {accepted, [](CEvent *event) { return View().isValid(event); },
        [member](CEvent &event) {
            const CEvent &constEvent = event;
            return (event.*member).isValid(&event) && (event.*member).isValid(&constEvent);
        }};
}

// Every global, local and internal type with the bounds, a number without a
// name, and -1 for a null event.
QList<int> allTypesAndNull();

// The rows of a validity table: every probe against every type of
// allTypesAndNull(), with the columns "view", "type" and "valid".
void addValidityRows(const QMap<QString, ViewProbe> &probes);

// One row of that table: a view over a null event is invalid, over an event
// it answers `valid` through itself and through the event's member view, and
// asking never reports a failed check.
void checkValidity(const ViewProbe &probe, int type, bool valid);

} // namespace EventTestUtil

// Writes records byte by byte, independent of the event writer, so that
// readers can be fed what another device (or damage) produced.
class CEventRecordBuilder
{
public:
    // Type, flags, an 8-byte time stamp (ms as binary64), creator and name.
    CEventRecordBuilder &head(quint32 type, quint32 flags = 0, double msecs = 1.6e12,
        const QByteArray &creator = "AB", const QByteArray &userName = "x");
    // Key (2), flags (1), then the raw bytes of the typed value.
    CEventRecordBuilder &attribute(quint32 key, quint8 flags, const QByteArray &typedValue);
    CEventRecordBuilder &end();
    CEventRecordBuilder &raw(const QByteArray &bytes);
    QByteArray bytes() const { return m_Bytes; }

    static QByteArray le(quint64 value, int width);

private:
    QByteArray m_Bytes;
};
