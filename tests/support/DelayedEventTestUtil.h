#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "events/Event.h"

class QSignalSpy;

// Helpers of the delayed-event tests: incoming events of the types that can
// be held back, their queue rows, and what the signal hub heard of delayed
// places.
namespace DelayedEventTestUtil {

// A log event (origin EO_Log) of the type, storable in every form.
CEvent logEvent(CEventType::EventType type);
// Types 6 and 7.
CEvent createVersion(CEventType::EventType type, const QByteArray &fileGlobalID, const QByteArray &versionGlobalID,
    const QString &path, const QString &name, bool trashed = false);
// An empty new path or name: unchanged.
CEvent moveFile(const QByteArray &fileGlobalID, const QString &newPath, const QString &newName,
    bool sourceTrashed = false, bool targetTrashed = false);
CEvent deleteVersion(const QByteArray &versionGlobalID);
CEvent setCurrentVersion(const QByteArray &versionGlobalID);
CEvent setFileData(const QByteArray &fileGlobalID);
CEvent createDirectory(const QString &path, const QString &name, bool trashed = false);
CEvent moveDirectory(const QString &path, const QString &name, const QString &newPath, const QString &newName,
    bool sourceTrashed = false, bool targetTrashed = false);

// Writes the event into tbl_eventin as the log poller would and gives it the
// row's ID as its event ID; 0 on failure.
unsigned int queueIncoming(unsigned int spaceID, CEvent &ev);

struct DelayedRow
{
    unsigned int id = 0;
    unsigned int originalEventID = 0;
    unsigned int delayGroupID = 0;
    QByteArray event;
};
// The Space's tbl_eventdelayed rows by ID.
QList<DelayedRow> delayedRows(unsigned int spaceID);
// The IDs of the Space's tbl_eventin rows, ascending.
QList<unsigned int> incomingIDs(unsigned int spaceID);
// The stored event of a tbl_eventin row; empty when there is none.
QByteArray incomingEvent(unsigned int id);
// A held-back event as the delayed task loads it: from its row, with the
// row's ID as its event ID.
CEvent loadDelayed(const DelayedRow &row);

// The three delay signals of the signal hub, as texts
// "<space>|<path>|<name>|<isDir>|<trashed>|<type>" and "<space>|<type>".
// Queued signals arrive once flush() delivered them.
class CHubDelaySignals
{
public:
    CHubDelaySignals();
    ~CHubDelaySignals();

    // Delivers what was queued to the hub on this thread.
    static void flush();
    QStringList delayed();
    QStringList undelayed();
    QStringList allUndelayed();
    void clear();

private:
    std::unique_ptr<QSignalSpy> m_Delayed;
    std::unique_ptr<QSignalSpy> m_Undelayed;
    std::unique_ptr<QSignalSpy> m_AllUndelayed;
};

} // namespace DelayedEventTestUtil
