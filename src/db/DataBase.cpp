#include "db/DataBase.h"

#include <QGlobalStatic>

#include "db/DBConnection.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CDataBaseSingleton, kmDataBase)

CDataBase *CDataBase::instance()
{
    return kmDataBase();
}

bool CDataBase::exists()
{
    return kmDataBase.exists() && !kmDataBase.isDestroyed();
}

bool CDataBase::isDestroyed()
{
    return kmDataBase.isDestroyed();
}

CDataBase::CDataBase() = default;

CDataBase::~CDataBase() = default;

bool CDataBase::startUp()
{
    const CSettings *settings = CKernel::sSettings();
    KM_ASSERT_RETURN(settings, false);
    return startUp(settings->localSQLTempFolder());
}

bool CDataBase::startUp(const CPath &sqlTempFolder)
{
    m_SQLTempFolder = sqlTempFolder;
    CDir dir(m_SQLTempFolder);
    // Leftovers of an earlier run would otherwise pile up: SQLite never
    // reuses another process's temporary files. A folder that still holds
    // files is kept (and the refused removal logged by CDir).
    if (dir.exists())
        dir.rmpath(m_SQLTempFolder);
    dir.mkpath(m_SQLTempFolder);
    return true;
}

bool CDataBase::shutDown(bool force)
{
    Q_UNUSED(force)
    CDBConnection::releaseAll();
    if (!m_SQLTempFolder.isEmpty()) {
        CDir dir(m_SQLTempFolder);
        if (dir.exists())
            dir.rmpath(m_SQLTempFolder);
    }
    return true;
}

bool CDataBase::kill()
{
    return shutDown(true);
}

bool CDataBase::isRunning() const
{
    return true;
}

bool CDataBase::getServerVersion(QString &version) const
{
    version.clear();
    return true;
}

CDataBaseSingleton::~CDataBaseSingleton() = default;
