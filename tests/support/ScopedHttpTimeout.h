#pragma once

#include "transfer/HTTPImpl.h"

// Shortens every time-out of the HTTP engine while it lives: `baseMs` takes
// the place of the "http-timeout" rule (a first reply must come within a
// quarter of it, each later pause within all of it). Puts the previous base
// back when it goes, so a protocol test can wait for a time-out without
// waiting minutes.
class CScopedHttpTimeout
{
public:
    explicit CScopedHttpTimeout(int baseMs)
        : m_Previous(CHTTPImpl::setTimeoutBaseForTesting(baseMs))
    {
    }
    ~CScopedHttpTimeout() { CHTTPImpl::setTimeoutBaseForTesting(m_Previous); }
    CScopedHttpTimeout(const CScopedHttpTimeout &) = delete;
    CScopedHttpTimeout &operator=(const CScopedHttpTimeout &) = delete;

private:
    int m_Previous;
};
