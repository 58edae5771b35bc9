#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "events/Event.h"

// Membership events as other members' devices send them, and readers of the
// rows the membership operations leave: activity entries with their metas,
// the queued outgoing events, member columns. For the join, rights, invite
// and leave/kick tests and their child program.
namespace MemberEventTestUtil {

// The time stamp the builders give their events.
QDateTime eventTime();

// An event of the type created by the device, with a header that can be
// stored, as read from the Space log (or of the origin given).
CEvent memberEvent(CEventType::EventType type, const QByteArray &creatorGlobalID,
    CEventType::EventOrigin origin = CEventType::EO_Log);

// A join of the device by the user (its creator is the joining device).
CEvent joinEvent(const QByteArray &deviceGlobalID, const QString &userName, const QString &email,
    quint32 rights, CEventType::EventOrigin origin = CEventType::EO_Log);

// A set-user-data event of the creator device for the user; rights < 0:
// none carried.
CEvent setUserDataEvent(const QByteArray &creatorGlobalID, const QString &userName,
    const QString &email, qint64 rights, CEventType::EventOrigin origin = CEventType::EO_Log);

// The public-secret text the builders put into a person's events, and the
// secret in it.
QString publicSecret(const QString &person);
QString secretOf(const QString &person);

// tbl_log IDs of the Space of a type (0: every type), ascending.
QList<quint32> logIDs(quint32 spaceID, int type = 0);
// A column of a tbl_log row; -1 when there is none.
qint64 logColumn(quint32 logID, const char *column);
// The value of a meta of an entry; -1 when absent.
qint64 logMeta(quint32 logID, int metaType);

// The queued outgoing events of the Space in queue order.
QList<CEvent> eventsOut(quint32 spaceID);
QList<int> eventOutTypes(quint32 spaceID);

// One column of a row by ID; -1 when there is none.
qint64 rowColumn(const char *table, quint32 id, const char *column);

// The rows of a table (optionally matching a condition) on the calling
// thread's connection.
int rowCount(const char *table, const QString &where = QString());

} // namespace MemberEventTestUtil
