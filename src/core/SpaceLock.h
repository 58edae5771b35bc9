#pragma once

#include <QSharedPointer>
#include <QtGlobal>

#include "core/SpaceRef.h"

// The lock guards of a Space. They need only its name: what a caller keeps
// for a Space fetched locked can be passed on without the full class.

// Unlocks a Space once when it goes; may release early. Holds a shared
// pointer that keeps the Space alive (may be null).
class CSpaceUnlocker
{
    Q_DISABLE_COPY(CSpaceUnlocker)

public:
    CSpaceUnlocker(const QSharedPointer<CSpace> &keep, const CSpace *space);
    virtual ~CSpaceUnlocker();
    // Unlocks now; the destructor then unlocks nothing.
    void unlock();

protected:
    QSharedPointer<CSpace> m_Keep;
    const CSpace *m_Space;
};

// The scope guard inside CSpace operations: locks on construction (nothing
// for a null Space), unlocks on destruction.
class CSpaceLocker : public CSpaceUnlocker
{
public:
    CSpaceLocker(const CSpace *space, CSpaceEnums::LockType lockType, const char *file, quint32 line);
    ~CSpaceLocker() override = default;
};

#define KM_SPACE_LOCKER(name, space, lockType) \
    CSpaceLocker name((space), (lockType), __FILE__, __LINE__)

// What a caller keeps for a Space fetched locked: copies share one unlocker,
// and the Space is unlocked once when the last copy goes. Takes no lock.
class CSpaceUnlockingPointer
{
public:
    CSpaceUnlockingPointer() = default;
    explicit CSpaceUnlockingPointer(const QSharedPointer<CSpace> &space);

    CSpace *operator->() const { return m_Space.data(); }
    CSpace *data() const { return m_Space.data(); }
    const QSharedPointer<CSpace> &get() const { return m_Space; }
    bool isNull() const { return m_Space.isNull(); }
    explicit operator bool() const { return !m_Space.isNull(); }
    // Unlocks now for every copy.
    void unlock();

private:
    QSharedPointer<CSpace> m_Space;
    QSharedPointer<CSpaceUnlocker> m_Unlocker;
};
