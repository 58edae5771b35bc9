// Child program for the lock-holder tests: opens one file and keeps it open
// until its standard input is closed.
//   fileholder r|w|rw <path>
// Prints READY once the file is open; exits 2 when it cannot open it.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/TestMain.h"

static int fileholderMain(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    int flags = O_RDONLY;
    if (std::strcmp(argv[1], "w") == 0)
        flags = O_WRONLY;
    else if (std::strcmp(argv[1], "rw") == 0)
        flags = O_RDWR;
    const int fd = ::open(argv[2], flags);
    if (fd < 0)
        return 2;
    std::printf("READY\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) { }
    ::close(fd);
    return 0;
}
KM_HELPER_MAIN(fileholderMain)
