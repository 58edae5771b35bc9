#pragma once

// Watches the free space of the data and Space volumes.

#include <QtGlobal>

// PENDING(core): disk free-space check; schedules nothing and always finds enough space
class CDiskFreeSpaceCheck
{
    Q_DISABLE_COPY(CDiskFreeSpaceCheck)

public:
    static CDiskFreeSpaceCheck *instance();
    static bool exists();
    static bool isDestroyed();

    // Schedules the periodic check.
    void initialize();
    // Checks the free space now and updates the warnings; true when there is enough.
    bool check();

protected:
    CDiskFreeSpaceCheck() = default;
    virtual ~CDiskFreeSpaceCheck() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CDiskFreeSpaceCheckSingleton : public CDiskFreeSpaceCheck
{
public:
    CDiskFreeSpaceCheckSingleton() = default;
    ~CDiskFreeSpaceCheckSingleton() override = default;
};
