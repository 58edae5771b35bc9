/*
 * Builds log events with fixed header values, stores and reads them in the event queue tables, and
 * turns hub signals into comparable texts. The builders start from logEvent() and fill in the part
 * of the event that belongs to their type. queueIncoming() writes such an event as a row, while
 * loadDelayed() turns a row from delayedRows() back into an event. CHubDelaySignals listens from
 * its construction on and delivers queued calls before it reads or clears.
 */
#include "support/DelayedEventTestUtil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <QVariant>

#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"

namespace DelayedEventTestUtil {

// The sender and the UTC time are constants, so tests depend on neither the clock nor the local
// time zone.
CEvent logEvent(CEventType::EventType type)
{
    CEvent event(type);
    event.setUserGlobalID("PEER-DEVICE");
    event.setUserName(QStringLiteral("peer"));
    event.setEventTimeStamp(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC));
    event.m_Header.setEventOrigin(CEventType::EO_Log);
    return event;
}

CEvent createVersion(CEventType::EventType type, const QByteArray &fileGlobalID, const QByteArray &versionGlobalID,
    const QString &path, const QString &name, bool trashed)
{
    CEvent event = logEvent(type);
    // The view is a reference into the event, so the setters below change the event that is
    // returned.
    CCreateFileVersionEvent &view = event.m_CreateFileVersionEvent;
    view.setFileGlobalID(fileGlobalID);
    view.setVersionGlobalID(versionGlobalID);
    view.setPath(path);
    view.setName(name);
    view.setTrashed(trashed);
    view.setSize(3);
    return event;
}

CEvent moveFile(const QByteArray &fileGlobalID, const QString &newPath, const QString &newName, bool sourceTrashed,
    bool targetTrashed)
{
    CEvent event = logEvent(CEventType::ET_MoveFile);
    CMoveFileEvent &view = event.m_MoveFileEvent;
    view.setFileGlobalID(fileGlobalID);
    // An empty argument skips its setter: moveFile(id, "", "b.txt") sets only the new name, which
    // describes a rename within the same folder.
    if (!newPath.isEmpty())
        view.setNewPath(newPath);
    if (!newName.isEmpty())
        view.setNewName(newName);
    view.setSourceTrashed(sourceTrashed);
    view.setTargetTrashed(targetTrashed);
    return event;
}

CEvent deleteVersion(const QByteArray &versionGlobalID)
{
    CEvent event = logEvent(CEventType::ET_DeleteFileVersion);
    event.m_DeleteFileVersionEvent.setVersionGlobalID(versionGlobalID);
    return event;
}

CEvent setCurrentVersion(const QByteArray &versionGlobalID)
{
    CEvent event = logEvent(CEventType::ET_SetCurrentFileVersion);
    event.m_SetCurrentFileVersionEvent.setVersionGlobalID(versionGlobalID);
    return event;
}

CEvent setFileData(const QByteArray &fileGlobalID)
{
    CEvent event = logEvent(CEventType::ET_SetFileData);
    event.m_SetFileDataEvent.setFileGlobalID(fileGlobalID);
    return event;
}

CEvent createDirectory(const QString &path, const QString &name, bool trashed)
{
    CEvent event = logEvent(CEventType::ET_CreateDirectory);
    CCreateDirectoryEvent &view = event.m_CreateDirectoryEvent;
    view.setPath(path);
    view.setName(name);
    view.setTrashed(trashed);
    return event;
}

CEvent moveDirectory(const QString &path, const QString &name, const QString &newPath, const QString &newName,
    bool sourceTrashed, bool targetTrashed)
{
    CEvent event = logEvent(CEventType::ET_MoveDirectory);
    CMoveDirectoryEvent &view = event.m_MoveDirectoryEvent;
    view.setPath(path);
    view.setName(name);
    // path and name are set in every case, the new pair only where given. With "/", "a", "", "b"
    // the event carries the new name "b" and no new path.
    if (!newPath.isEmpty())
        view.setNewPath(newPath);
    if (!newName.isEmpty())
        view.setNewName(newName);
    view.setSourceTrashed(sourceTrashed);
    view.setTargetTrashed(targetTrashed);
    return event;
}

unsigned int queueIncoming(unsigned int spaceID, CEvent &ev)
{
    // An event that gives no bytes is not queued, and ev keeps the event ID it had.
    const QByteArray stored = ev.storeForDB();
    if (stored.isEmpty())
        return 0;
    // The Type column gets 1 whatever the event's own type is.
    const unsigned int id
        = CDBFixture::insertRow(QStringLiteral("tbl_eventin"), {{"SpaceID", spaceID}, {"Type", 1}, {"Event", stored}});
    // The ID is known only after the insert, so the stored bytes were made without it; only the
    // caller's event receives it.
    ev.m_Header.setEventID(id);
    return id;
}

QList<DelayedRow> delayedRows(unsigned int spaceID)
{
    QList<DelayedRow> rows;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT ID, OriginalEventID, DelayGroupID, Event FROM tbl_eventdelayed WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    // An empty list stands for a failed query as well as for a Space without rows.
    if (!query.execute())
        return rows;
    while (query.next()) {
        DelayedRow row;
        // The value indexes follow the order of the columns in the SELECT above.
        row.id = query.value(0).toUInt();
        row.originalEventID = query.value(1).toUInt();
        row.delayGroupID = query.value(2).toUInt();
        row.event = query.value(3).toByteArray();
        rows << row;
    }
    return rows;
}

QList<unsigned int> incomingIDs(unsigned int spaceID)
{
    QList<unsigned int> ids;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT ID FROM tbl_eventin WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute())
        return ids;
    while (query.next())
        ids << query.value(0).toUInt();
    return ids;
}

QByteArray incomingEvent(unsigned int id)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT Event FROM tbl_eventin WHERE ID = ?"));
    query.bindValue(0, QVariant(id));
    // next() has to step onto the row before value() can read it. A failed query and an unknown ID
    // both give an empty array.
    if (!query.execute() || !query.next())
        return QByteArray();
    return query.value(0).toByteArray();
}

CEvent loadDelayed(const DelayedRow &row)
{
    CEvent event;
    // Bytes that do not load give an ET_Corrupted event, which does not get the row's ID.
    if (!event.loadEvent(row.event))
        return CEvent(CEventType::ET_Corrupted);
    event.m_Header.setEventID(row.id);
    return event;
}

namespace {

// Gives one text for each recorded signal, its arguments joined by "|" in signal order. Space 3,
// path "/a/", name "x.txt", isDir false, trashed true and type 2 become "3|/a/|x.txt|0|1|2".
QStringList delayedEventTestTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy) {
        QStringList parts;
        for (const QVariant &argument : arguments) {
            // The enum is written as its number and a bool as 1 or 0, since QVariant's own text
            // for a bool would be "true" or "false".
            if (argument.userType() == qMetaTypeId<CDelayedEventManager::FileDelayType>())
                parts << QString::number(int(argument.value<CDelayedEventManager::FileDelayType>()));
            else if (argument.userType() == QMetaType::Bool)
                parts << (argument.toBool() ? QStringLiteral("1") : QStringLiteral("0"));
            else
                parts << argument.toString();
        }
        texts << parts.join(QLatin1Char('|'));
    }
    return texts;
}

} // namespace

CHubDelaySignals::CHubDelaySignals()
    : m_Delayed(new QSignalSpy(CSwitchBoard::instance(), &CSwitchBoard::fileDelayed))
    , m_Undelayed(new QSignalSpy(CSwitchBoard::instance(), &CSwitchBoard::fileUndelayed))
    , m_AllUndelayed(new QSignalSpy(CSwitchBoard::instance(), &CSwitchBoard::fileAllUndelayed))
{
}

// Defined here because the header only forward-declares QSignalSpy, and unique_ptr needs the
// complete type to delete it.
CHubDelaySignals::~CHubDelaySignals() = default;

void CHubDelaySignals::flush()
{
    // The null receiver means every object of this thread. Only MetaCall events, which carry
    // queued signals, are delivered; other posted events stay in the queue.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

QStringList CHubDelaySignals::delayed()
{
    // Reading does not empty the spy, so a later call returns these signals again until clear() is
    // called.
    flush();
    return delayedEventTestTexts(*m_Delayed);
}

QStringList CHubDelaySignals::undelayed()
{
    flush();
    return delayedEventTestTexts(*m_Undelayed);
}

QStringList CHubDelaySignals::allUndelayed()
{
    flush();
    return delayedEventTestTexts(*m_AllUndelayed);
}

void CHubDelaySignals::clear()
{
    // Without this flush, a signal still queued would arrive after the clearing and be counted in
    // the test's next step.
    flush();
    m_Delayed->clear();
    m_Undelayed->clear();
    m_AllUndelayed->clear();
}

} // namespace DelayedEventTestUtil
