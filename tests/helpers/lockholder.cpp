// Child program for the record-lock tests: takes an fcntl lock on a whole
// file, as another agent would on its data-folder lock.
//   lockholder <path> r|w hold   creates the file if needed, waits for the
//                                lock, prints LOCKED and keeps it until its
//                                standard input is closed
//   lockholder <path> r|w try    prints LOCKED or BUSY at once and exits
// Exits 2 when the file cannot be opened.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/TestMain.h"

static int lockholderMain(int argc, char **argv)
{
    if (argc != 4)
        return 1;
    const int fd = ::open(argv[1], O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return 2;
    struct flock request;
    std::memset(&request, 0, sizeof(request));
    request.l_type = std::strcmp(argv[2], "r") == 0 ? F_RDLCK : F_WRLCK;
    request.l_whence = SEEK_SET;
    const bool hold = std::strcmp(argv[3], "hold") == 0;
    const bool locked = ::fcntl(fd, hold ? F_SETLKW : F_SETLK, &request) == 0;
    std::printf(locked ? "LOCKED\n" : "BUSY\n");
    std::fflush(stdout);
    if (hold) {
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) { }
    }
    ::close(fd);
    return 0;
}
KM_HELPER_MAIN(lockholderMain)
