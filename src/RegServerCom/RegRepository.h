#pragma once

// The key repository client: the registration server keeps the parcels a new
// or reinstalled device needs (the user's keys and the key of every Space).
// Other subsystems record pending parcel changes here; the repository task
// carries them out on the server later. One instance, a base of the
// registration-server singleton (CKernel::sRegServer()), any thread.
//
// Lock order: the process-wide database lock, then m_Mutex.
// PENDING(RegServerCom): the rest of the repository (flags, notifications, parcels, stored to-do state)

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

// State of a parcel on the server; 0 in a recorded change keeps the recorded status.
enum ParcelStatus {
    PS_None = 0,
    PS_Active = 1,
    PS_Archived = 2,
    PS_Removed = 3,
};

// What a recorded change does to a parcel.
enum ParcelAction {
    PA_Insert = 0,
    PA_UpdateStatus = 1,
    PA_Delete = 2,
    PA_UpdateContent = 3,
};

// One pending change of a parcel.
struct CParcelChange
{
    QString globalID;
    ParcelAction action = PA_Insert;
    ParcelStatus status = PS_None;
    // Tell the user's other devices once the parcel is written.
    bool notify = false;
};

// At most one pending change per parcel, ordered by global ID.
using CParcelChangeMap = QMap<QString, CParcelChange>;

// One parcel of the repository.
// PENDING(RegServerCom): the parcel's kind, status and content
struct CParcel
{
    QString globalID;
};
using CParcelList = QList<CParcel>;

class CRegRepository
{
    Q_DISABLE_COPY(CRegRepository)

public:
    CRegRepository() = default;
    virtual ~CRegRepository();

    // Records a pending change of the parcel, merged with one already
    // recorded for it: a status other than 0 replaces the recorded one, a
    // recorded notify flag stays set, and the actions combine (an insert
    // followed by a delete cancels both). Nothing is recorded while a full
    // synchronisation is pending, which rewrites every parcel anyway.
    void setParcelChange(QString globalID, ParcelAction action, ParcelStatus status, bool notify);

    // The pending changes, for the repository task.
    CParcelChangeMap getParcelChanges() const;
    // A full synchronisation of every Space parcel is pending.
    bool isSynchronizePending() const;
    void setSynchronizePending(bool pending);

    // The stored form of a new registration's to-do state (a full
    // synchronisation pending), for the new registration row.
    // PENDING(RegServerCom): the stored to-do state; until then a null form, and the calls are counted
    QByteArray getInitRegRepoData();
    // Takes the stored form of a loaded registration row; without one a full
    // synchronisation becomes pending.
    // PENDING(RegServerCom): loading the stored to-do state; until then the forms handed in are recorded
    void regDataLoaded(const QByteArray &data);
    int initRegRepoDataCountForTesting() const;
    QList<QByteArray> loadedRegRepoDataForTesting() const;

private:
    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    bool m_Synchronize = false;
    CParcelChangeMap m_ParcelsChanged;
    int m_InitRegRepoDataCount = 0;
    QList<QByteArray> m_LoadedRegRepoData;
};
