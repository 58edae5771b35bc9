/*
 * Passes each call straight to the system's inotify functions and close(), keeping no state and
 * leaving errno untouched, so that a caller can read the cause of a -1.
 */
#include "InotifyKernel.h"

#include <sys/inotify.h>
#include <unistd.h>

int CLinuxInotifyKernel::createInstance()
{
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int CLinuxInotifyKernel::addWatch(int instance, const QByteArray &localPath, quint32 mask)
{
    return inotify_add_watch(instance, localPath.constData(), mask);
}

int CLinuxInotifyKernel::removeWatch(int instance, int watchDescriptor)
{
    return inotify_rm_watch(instance, watchDescriptor);
}

void CLinuxInotifyKernel::closeInstance(int instance)
{
    ::close(instance);
}
