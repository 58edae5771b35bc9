#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>

// Whether each Space's trash holds anything, so that the JSON view of a Space
// can report it without a database query each time. An answer is loaded on
// first demand and forgotten at every change of the Space or of its trash.
//
// A process-wide singleton (instance()) that lives in the application's main
// thread whoever creates it, so that the hub's change signals always reach
// it. Any thread may ask. Lock order: the database lock, then m_Mutex (which
// is released before the database lock is requested).
class CTrashStatusCache : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CTrashStatusCache)

public:
    // Values of getTrashStatus().
    enum TrashStatus {
        TS_Unknown = 0,
        TS_Empty = 1,
        TS_HasEntries = 2,
    };

    static CTrashStatusCache *instance();
    static bool exists();
    static bool isDestroyed();

    // The cached status; with load an unknown Space is read from the
    // database (not while the application is stopping).
    int getTrashStatus(quint32 spaceID, bool load);

signals:
    void trashStatusChanged(quint32 spaceID);

protected:
    CTrashStatusCache();
    ~CTrashStatusCache() override;

protected slots:
    void onTrashContentChanged(quint32 spaceID);

private:
    QMutex m_Mutex;
    // Guarded by m_Mutex: true when the trash holds at least one visible entry.
    QHash<quint32, bool> m_TrashStatus;
};

// The type kept in the process-wide holder; adds only its destructor.
class CTrashStatusCacheSingleton : public CTrashStatusCache
{
public:
    CTrashStatusCacheSingleton() = default;
    ~CTrashStatusCacheSingleton() override = default;
};
