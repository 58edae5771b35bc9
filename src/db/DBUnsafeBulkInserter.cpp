#include "db/DBUnsafeBulkInserter.h"

#include <QString>

#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"

CDBUnsafeBulkInserter::CDBUnsafeBulkInserter()
{
    CDBConnection::lockDatabase();
    m_Locked = true;
}

CDBUnsafeBulkInserter::~CDBUnsafeBulkInserter()
{
    end();
    delete m_DB;
    m_DB = nullptr;
    if (m_Locked) {
        m_Locked = false;
        CDBConnection::unlockDatabase();
    }
}

bool CDBUnsafeBulkInserter::begin()
{
    if (!m_DB)
        m_DB = new CDBAPI;
    KM_ASSERT_RETURN(isLocked(), false);
    KM_ASSERT_RETURN(!m_Started, false);
    bool ok = false;
    m_DB->pragma(QStringLiteral("synchronous=OFF"), &ok);
    m_Started = ok;
    return m_Started;
}

void CDBUnsafeBulkInserter::end()
{
    if (!m_Started)
        return;
    KM_ASSERT(isLocked());
    KM_ASSERT_RETURN_VOID(m_DB);
    bool ok = false;
    m_DB->pragma(QStringLiteral("synchronous=FULL"), &ok);
    KM_ASSERT(ok);
    const bool restored = ok;
    ok = false;
    m_DB->pragma(QStringLiteral("wal_checkpoint(PASSIVE)"), &ok);
    KM_ASSERT(ok);
    // A connection left without synchronous writes would stay so for the rest
    // of its life: stay begun until the setting is back as well.
    m_Started = !(restored && ok);
}
