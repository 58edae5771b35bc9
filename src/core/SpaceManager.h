#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSharedPointer>

#include "core/Space.h"
#include "db/DBHost.h"

// The process-wide registry of the Spaces of the logged-in user; every other
// component reaches a Space through it. Any thread.
// PENDING(core): space manager; only the lookup of a Space by ID, the iteration, the local device IDs and the start and stop calls of the controller exist
class CSpaceManager
{
    Q_DISABLE_COPY(CSpaceManager)

public:
    static CSpaceManager *instance();
    static bool exists();
    static bool isDestroyed();

    // The Space with that ID, or null for ID 0 and unknown IDs. The lock type
    // and the caller's position are accepted for the lock diagnostics.
    QSharedPointer<CSpace> debug_getSpace(
        quint32 spaceID, CSpace::LockType lockType, const char *file, quint32 line) const;

    // The Spaces with the given IDs, or every Space for an empty list, in ID
    // order; no lock is taken.
    QList<QSharedPointer<CSpace>> getSpaceIterator(const QList<quint32> &spaceIDs) const;

    // Login-dependent start (main thread).
    void initSpaces();
    void initSpaceTasks();
    void toggleSpaceTasks();
    // Stop sequence (main thread).
    void shutdownWatcher(bool wait);
    void closeVersionCaches();

    // This device's global ID in the Space, as text; empty for an unknown Space.
    // PENDING(core): read from the Space's own device record
    QString getLocalDeviceGlobalID(unsigned int spaceID) const;
    void setLocalDeviceGlobalIDForTesting(unsigned int spaceID, const QString &deviceGlobalID);

    // The Space's global ID; empty with ok false when the manager does not
    // hold the Space.
    // PENDING(core): read from the Space itself; until then the ID set for testing
    QByteArray getGlobalIDForSpace(unsigned int spaceID, bool *ok) const;
    void setGlobalIDForSpaceForTesting(unsigned int spaceID, const QByteArray &globalID);

    // Re-encrypts the Spaces' database fields for the current local encryption.
    // PENDING(core): the Space database fields; nothing to re-encrypt yet
    bool reencryptDatabase();
    static void setReencryptDatabaseFailsForTesting(bool fails);
    // Rewrites the backup file of the Spaces and servers.
    // PENDING(core): backup file writing; does nothing until then
    void writeBackupFile();

    // A copy of the host information of the server named by its encoded
    // server string (CSpace::getEncodedServerString()); the empty record for
    // an unknown server.
    // PENDING(core): the host table read from tbl_host; until then the entries set for testing
    CDBHost getHostInfo(const QString &encodedServerString) const;
    void setHostInfoForTesting(const QString &encodedServerString, const CDBHost &host);

    void addSpaceForTesting(const QSharedPointer<CSpace> &space);
    void removeSpaceForTesting(quint32 spaceID);

protected:
    CSpaceManager() = default;
    virtual ~CSpaceManager() = default;

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QHash<quint32, QSharedPointer<CSpace>> m_Spaces;
    QHash<quint32, QString> m_LocalDeviceGlobalIDs;
    QHash<quint32, QByteArray> m_SpaceGlobalIDs;

    mutable QMutex m_HostInfoMutex;
    // Guarded by m_HostInfoMutex:
    QHash<QString, CDBHost> m_HostInfos;
};

// The type kept in the process-wide holder; adds nothing.
class CSpaceManagerSingleton : public CSpaceManager
{
public:
    CSpaceManagerSingleton() = default;
    ~CSpaceManagerSingleton() override = default;
};
