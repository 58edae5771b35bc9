#include "transfer/HTTPImpl.h"

#include "kernel/Logging.h"

void CHTTPImpl::releaseNAMPool()
{
    KM_TRACE << "Released the network access managers.";
}
