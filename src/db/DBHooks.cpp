#include "db/DBHooks.h"

CDBHooks &CDBHooks::get()
{
    // Function-local: safe whatever order the libraries' statics start in.
    static CDBHooks hooks;
    return hooks;
}
