#pragma once

// The registration-server transport: builds the request envelopes, encrypts
// them to the server's key, posts them and reads the replies. The password
// rules already read the exception element of a reply through it.

#include "RegServerCom/RegResult.h"

class CXMLReader;

// PENDING(RegServerCom): the transport itself (envelopes, encryption, posting) and the mapping of the server's own exception codes; until then only the exception element, its primary code passed on unchanged
class CRegServerAccess
{
public:
    // True when the reply carries a server exception (a non-empty
    // `primarycode`), with its code.
    static bool hasException(CXMLReader *reply, CRegResult::Code &code);
};
