#include "fs/DirStream.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

DIR *kmOpenDirStream(const char *path)
{
    // The flags opendir() uses; O_NONBLOCK keeps a FIFO from blocking the
    // open before O_DIRECTORY refuses it.
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    DIR *dir = ::fdopendir(descriptor);
    if (!dir) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
    }
    return dir;
}
