// The CKernel accessor of the registration client (see kernel/Kernel.h).
#include "kernel/Kernel.h"

#include "RegServerCom/RegServer.h"

CRegServer *CKernel::sRegServer()
{
    return CRegServer::instance();
}
