#pragma once

// CTransactional is what an object offers whose changes can be grouped into a
// transaction (the registration data is one). CTransactionGuard begins,
// commits or rolls back such transactions and rolls back, when it leaves
// scope, one it began and did not complete. A guard belongs to one thread.
//
//     idle --begin--> open --commit/rollback--> completed --begin--> open ...

#include <QtGlobal>

class CTransactional
{
public:
    virtual ~CTransactional() = default;

    virtual bool beginTransaction() = 0;
    virtual bool commitTransaction() = 0;
    virtual bool rollbackTransaction() = 0;
    virtual bool isTransactionRunning() const = 0;
};

class CTransactionGuard
{
    Q_DISABLE_COPY(CTransactionGuard)

public:
    explicit CTransactionGuard(CTransactional *object);
    ~CTransactionGuard();

    bool begin();
    bool commit();
    bool rollback();
    bool commitAndBegin();
    bool rollbackAndBegin();
    bool isTransactionRunning() const;

protected:
    // For a guard that checks and reports its object under its own name.
    enum UncheckedObject { Unchecked };
    CTransactionGuard(CTransactional *object, UncheckedObject);

private:
    bool m_Started = false;
    bool m_Completed = false;
    CTransactional *const m_Object;
};
