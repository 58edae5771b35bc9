#pragma once

// The server statistics of one Space: traffic and storage as the server
// last reported them. Held in the Space's private data.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QtGlobal>

// PENDING(core): statistics loaded from and stored as space meta, their names and their poll
class CSpaceStatistics
{
public:
    using Values = QMap<QString, quint64>;

    explicit CSpaceStatistics(quint32 spaceID)
        : m_SpaceID(spaceID)
    {
    }

    // Reads the stored statistics; true when nothing failed.
    bool initFromDB() { return true; }
    Values getValues() const { return m_Values; }
    void updateStats(const Values &values) { m_Values = values; }
    void clear() { m_Values.clear(); m_SetTime = QDateTime(); }
    QDateTime getSetTime() const { return m_SetTime; }
    void setSetTime(const QDateTime &time) { m_SetTime = time; }
    bool isRequestedAsap() const { return m_RequestedAsap; }
    void setRequestedAsap(bool asap) { m_RequestedAsap = asap; }
    quint32 getSpaceID() const { return m_SpaceID; }

private:
    quint32 m_SpaceID;
    Values m_Values;
    QDateTime m_SetTime;
    bool m_RequestedAsap = false;
};
