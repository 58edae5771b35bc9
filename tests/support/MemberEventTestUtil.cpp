/*
 * Builds membership events with fixed, predictable contents and reads back database rows for
 * comparison. The join and user-data builders start from memberEvent(), which fills the common
 * header, and then fill their own part of the event. The readers run plain SQL; those that return
 * one number share memberEventTestScalar(), whose -1 covers both a failed query and a missing row.
 * Lists come back empty when their query fails, so an empty list alone does not prove that there
 * are no rows.
 */
#include "MemberEventTestUtil.h"

#include "core/UserAddress.h"
#include "db/DBQuery.h"

namespace {

qint64 memberEventTestScalar(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute() && query.next() ? query.value(0).toLongLong() : -1;
}

} // namespace

namespace MemberEventTestUtil {

QDateTime eventTime()
{
    // A constant instead of the current time lets tests compare for equality. It is a whole
    // second, so cutting off the milliseconds does not change it.
    return QDateTime::fromMSecsSinceEpoch(1760000000000LL, Qt::UTC);
}

CEvent memberEvent(
    CEventType::EventType type, const QByteArray &creatorGlobalID, CEventType::EventOrigin origin)
{
    CEvent event(type);
    event.setUserGlobalID(creatorGlobalID);
    event.setUserName(QStringLiteral("sender"));
    event.setEventTimeStamp(eventTime());
    event.m_Header.setEventOrigin(origin);
    return event;
}

CEvent joinEvent(const QByteArray &deviceGlobalID, const QString &userName, const QString &email,
    quint32 rights, CEventType::EventOrigin origin)
{
    // The same device ID goes into the header as creator and, below, into the join data; the two
    // must agree for a device that joins by itself.
    CEvent event = memberEvent(CEventType::ET_JoinSpace, deviceGlobalID, origin);
    CJoinSpaceEvent &join = event.m_JoinSpaceEvent;
    join.setUserGlobalID(deviceGlobalID);
    join.setJoinSpaceTime(eventTime());
    join.setUserName(userName);
    join.setRegServerName(QStringLiteral("reg.example.org"));
    join.setRegistrationEmail(email);
    join.setRegDeviceID(4711);
    join.setDeviceCatagory(1);
    join.setDeviceName(QStringLiteral("laptop"));
    join.setDeviceType(QStringLiteral("LinD1"));
    join.setUserRights(CRightMap::ERightFlags(int(rights)));
    return event;
}

CEvent setUserDataEvent(const QByteArray &creatorGlobalID, const QString &userName,
    const QString &email, qint64 rights, CEventType::EventOrigin origin)
{
    CEvent event = memberEvent(CEventType::ET_SetUserData, creatorGlobalID, origin);
    CSetUserDataEvent &data = event.m_SetUserDataEvent;
    // An empty name or email is left unset rather than set to an empty text.
    if (!userName.isEmpty())
        data.setUserName(userName);
    if (!email.isEmpty())
        data.setRegistrationEmail(email);
    data.setRegServerName(QStringLiteral("reg.example.org"));
    // The secret is tied to the name, or to the email when no name is given. A test must pass the
    // same text to publicSecret() or secretOf() to get the expected value.
    data.setUserPublicSecret(publicSecret(userName.isEmpty() ? email : userName));
    // Rights of 0 are carried in the event; only a negative number leaves them out.
    if (rights >= 0)
        data.setUserRights(CRightMap::ERightFlags(int(rights)));
    return event;
}

QString publicSecret(const QString &person)
{
    // For "anna" the packed secret is "secret-of-anna"; the two numbers are the same for every
    // person.
    return CUserAddress::packUserPublicSecret(3, 42, secretOf(person));
}

QString secretOf(const QString &person)
{
    return QStringLiteral("secret-of-") + person;
}

QList<quint32> logIDs(quint32 spaceID, int type)
{
    QString statement = QStringLiteral("SELECT ID FROM tbl_log WHERE SpaceID = %1").arg(spaceID);
    // With Space 7 and type 3 the statement ends in "WHERE SpaceID = 7 AND Type = 3 ORDER BY ID";
    // type 0 leaves out the middle condition.
    if (type != 0)
        statement += QStringLiteral(" AND Type = %1").arg(type);
    statement += QStringLiteral(" ORDER BY ID");
    CDBQuery query = CDBQuery::mkQuery(statement);
    QList<quint32> ids;
    if (!query.execute())
        return ids;
    while (query.next())
        ids.append(query.value(0).toUInt());
    return ids;
}

qint64 logColumn(quint32 logID, const char *column)
{
    return rowColumn("tbl_log", logID, column);
}

qint64 logMeta(quint32 logID, int metaType)
{
    return memberEventTestScalar(
        QStringLiteral("SELECT Value FROM tbl_logmeta WHERE LogID = %1 AND Type = %2").arg(logID).arg(metaType));
}

QList<CEvent> eventsOut(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = %1 ORDER BY ID").arg(spaceID));
    QList<CEvent> events;
    if (!query.execute())
        return events;
    while (query.next()) {
        CEvent event;
        // Each row is unpacked from its stored bytes, so the list shows what was queued and not an
        // object still in memory.
        event.loadEvent(query.value(0).toByteArray());
        events.append(event);
    }
    return events;
}

QList<int> eventOutTypes(quint32 spaceID)
{
    QList<int> types;
    for (const CEvent &event : eventsOut(spaceID))
        types.append(int(event.getEventType()));
    return types;
}

qint64 rowColumn(const char *table, quint32 id, const char *column)
{
    // Table and column names become part of the statement text, because SQL placeholders can stand
    // only for values.
    return memberEventTestScalar(QStringLiteral("SELECT %1 FROM %2 WHERE ID = %3")
                                     .arg(QLatin1String(column), QLatin1String(table))
                                     .arg(id));
}

// The condition is raw SQL without the word WHERE. A failed query gives -1, so a result of 0 does
// mean that the table was read and nothing matched.
int rowCount(const char *table, const QString &where)
{
    QString statement = QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table));
    if (!where.isEmpty())
        statement += QStringLiteral(" WHERE ") + where;
    return int(memberEventTestScalar(statement));
}

} // namespace MemberEventTestUtil
