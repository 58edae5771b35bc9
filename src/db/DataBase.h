#pragma once

#include <QObject>
#include <QString>

#include "kernel/Kernel.h"
#include "misc/Path.h"

// The process-wide database service. It prepares the folder that SQLite uses
// for its temporary files before the database is first used, and ends every
// database connection of the process at shut-down.
//
// The start-up controller starts it at database start and shuts it down at
// process end; the schema engine shuts it down before it deletes the database
// file and starts it again for the new one. startUp() and shutDown() run on
// the main thread while no other thread uses the database; instance() may be
// called anywhere. Lives in a global static until process exit; instance()
// is null afterwards.
class CDataBase : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDataBase)

public:
    static CDataBase *instance();
    static bool exists();
    static bool isDestroyed();

    CDataBase();
    ~CDataBase() override;

    // Empties SQLite's temporary folder by removing it (only when empty) and
    // creating it again. Always true: a folder that still holds files stays
    // and its removal is logged by the folder layer.
    // The folder is the settings' "@data_path/sqltemp"; false without a
    // settings store.
    bool startUp();
    bool startUp(const CPath &sqlTempFolder);
    // Ends the connections of all threads, then removes the temporary folder
    // kept by startUp() when it is empty. The flag is not used. Always true.
    bool shutDown(bool force);
    bool kill();
    bool isRunning() const;
    // SQLite has no server: always true with an empty version.
    bool getServerVersion(QString &version) const;

    // Empty until startUp().
    CPath sqlTempFolder() const { return m_SQLTempFolder; }

private:
    // Main thread only.
    CPath m_SQLTempFolder;
};

// The type kept in the process-wide holder; adds nothing.
class CDataBaseSingleton : public CDataBase
{
    Q_OBJECT

public:
    CDataBaseSingleton() = default;
    ~CDataBaseSingleton() override;
};
