/*
 * Ties a transaction of the object to the guard's lifetime, with m_Started and m_Completed
 * deciding which calls reach the object.
 */
#include "misc/TransactionGuard.h"

#include "kernel/Global.h"

CTransactionGuard::CTransactionGuard(CTransactional *object)
    : m_Object(object)
{
    KM_ASSERT(m_Object);
}

CTransactionGuard::CTransactionGuard(CTransactional *object, UncheckedObject)
    : m_Object(object)
{
}

CTransactionGuard::~CTransactionGuard()
{
    // Does nothing after a successful commit or rollback, since both clear m_Started.
    rollback();
}

bool CTransactionGuard::begin()
{
    // Transactions do not nest: a second begin() joins the open one.
    if (m_Started)
        return true;
    if (!m_Object)
        return false;
    m_Started = m_Object->beginTransaction();
    if (m_Started)
        m_Completed = false;
    return m_Started;
}

bool CTransactionGuard::commit()
{
    KM_ASSERT_RETURN((m_Started && !m_Completed), false);
    // A failed commit leaves m_Started set, so the destructor still rolls back.
    if (!m_Object || !m_Object->commitTransaction())
        return false;
    m_Started = false;
    m_Completed = true;
    return true;
}

bool CTransactionGuard::rollback()
{
    if (!m_Started || m_Completed || !m_Object)
        return false;
    if (!m_Object->rollbackTransaction())
        return false;
    m_Started = false;
    m_Completed = true;
    return true;
}

bool CTransactionGuard::commitAndBegin()
{
    return commit() && begin();
}

bool CTransactionGuard::rollbackAndBegin()
{
    return rollback() && begin();
}

bool CTransactionGuard::isTransactionRunning() const
{
    // Asks the object, so a transaction begun elsewhere counts too.
    return m_Object && m_Object->isTransactionRunning();
}
