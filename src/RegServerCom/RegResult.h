#pragma once

// Result codes of registration-server exchanges: 0 success, negative
// failures. Only the codes the super-PIN exchange interprets are named.

// PENDING(RegServerCom): the full table of result codes and their user phrases
class CRegResult
{
public:
    enum Code : int {
        Success = 0,
        WrongCredential = -3,
        Failed = -1001,
        SuperPinNotSupported = -1014,
    };
};
