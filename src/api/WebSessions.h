#pragma once

// The web sessions of the HTTP API and their cookies.

#include <QtGlobal>

// PENDING(api): web sessions; there are none
class CWebSessions
{
    Q_DISABLE_COPY(CWebSessions)

public:
    static CWebSessions *instance();

    // True while any web session is still valid.
    bool hasActiveSessions() const;

protected:
    CWebSessions() = default;
    virtual ~CWebSessions() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CWebSessionsSingleton : public CWebSessions
{
public:
    CWebSessionsSingleton() = default;
    ~CWebSessionsSingleton() override = default;
};
