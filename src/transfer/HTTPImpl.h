#pragma once

// The HTTP engine with one network access manager per thread.

// PENDING(transfer): HTTP engine; only the release of the manager pool, which holds none yet
class CHTTPImpl
{
public:
    // Releases every network access manager of the pool (stop sequence).
    static void releaseNAMPool();
};
