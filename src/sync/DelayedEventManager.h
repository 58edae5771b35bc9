#pragma once

#include <memory>

#include <QMetaType>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include "kernel/Kernel.h"

class CDelayedEventManagerPrivate;
class CEvent;
class CSpace;

// The incoming events of a Space held back until what they wait for is
// there, so that the events of one file or place are applied in log order.
//
//   synchronizer task:  hasToBeDelayed(ev)? / handler said Delay -> add(ev)
//                       tbl_eventin row -> one tbl_eventdelayed row per group
//   delayed task:       update(ev) before replaying, remove(ev) after it
//   Space reset:        initialize(): every held-back event back into
//                       tbl_eventin under its former ID, model emptied
//
// One per Space, made and destroyed with the Space's private data and
// handed out shared. Called from the Space's synchronizer and delayed
// synchronizer tasks (never at the same time) and from whoever resets the
// Space. Every public operation holds the recursive mutex for its whole run,
// database work and signals included. Lock order: the database lock (which
// reset holds already and a transaction takes), then the mutex; so the
// database lock is taken first, even for the operations that only read.
// The three signals reach the signal hub through queued connections, so
// they are delivered outside the mutex. The model lives in memory only; it
// is rebuilt from nothing at every reset.
class CDelayedEventManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDelayedEventManager)

public:
    // Why a place is shown as held; carried by the delay signals of this
    // manager (always FDT_Delayed) and of the file and database operations.
    enum FileDelayType {
        FDT_None = 0,
        FDT_Locked = 1,
        FDT_InProcess = 2,
        FDT_Delayed = 4,
    };

    explicit CDelayedEventManager(CSpace *space);
    ~CDelayedEventManager() override;
    // Called by the Space as it goes: later uses fail as without a Space.
    void detachSpace();

    // Moves every held-back event of the Space back to the incoming queue
    // under its former ID in one transaction and empties the model; false,
    // with both tables and the model unchanged, when a step fails.
    bool initialize();

    // True when the event touches a file or place with held-back events and
    // must queue behind them. Changes nothing.
    bool hasToBeDelayed(CEvent &ev);
    // Moves the event (its event ID: its tbl_eventin row) into
    // tbl_eventdelayed, one row per delay group, then records the groups.
    // An event held back already only loses its incoming row.
    bool add(CEvent &ev);
    // Before a held-back event is replayed: the model follows the file's
    // current place and the current reason. Writes nothing.
    bool update(CEvent &ev);
    // After a held-back event was applied (its event ID: a tbl_eventdelayed
    // row): all its rows go and all its groups are released. The days of
    // its own activity entries written on another day are added to
    // changedDays (Julian day numbers).
    bool remove(CEvent &ev, QSet<long long> &changedDays);

    // Tests only: the model, to be read or changed under lockForTesting().
    CDelayedEventManagerPrivate &dataForTesting() { return *d; }
    QRecursiveMutex &lockForTesting() { return m_Mutex; }

signals:
    void fileDelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                     CDelayedEventManager::FileDelayType delayType);
    void fileUndelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                       CDelayedEventManager::FileDelayType delayType);
    void fileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType);

private:
    QRecursiveMutex m_Mutex;
    const std::unique_ptr<CDelayedEventManagerPrivate> d;

    friend class CDelayedEventManagerPrivate;
};

Q_DECLARE_METATYPE(CDelayedEventManager::FileDelayType)
