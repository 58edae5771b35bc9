// The CKernel accessors of the storage tier's services (see kernel/Kernel.h).
#include "kernel/Kernel.h"

#include "fs/FSFilter.h"

CFSFilter *CKernel::sFsFilter()
{
    return CFSFilter::instance();
}
