#include "transfer/TcpLowDelay.h"

#include <atomic>
#include <cstdlib>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QElapsedTimer>

#include "fs/DirStream.h"

namespace {

// Milliseconds of a monotonic clock at the last pass; 0 before the first.
std::atomic<qint64> s_TcpLowDelayLastPassMs {0};

qint64 tcpLowDelayNowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    // Offset by one so that the first pass is never mistaken for "none yet".
    return clock.elapsed() + 1;
}

} // namespace

int CTcpLowDelay::apply()
{
    const qint64 now = tcpLowDelayNowMs();
    qint64 last = s_TcpLowDelayLastPassMs.load();
    if (last != 0 && now - last < kMinIntervalMs)
        return 0;
    // One thread does the pass; the others go on at once.
    if (!s_TcpLowDelayLastPassMs.compare_exchange_strong(last, now))
        return 0;
    return applyNow();
}

int CTcpLowDelay::applyNow()
{
    DIR *dir = kmOpenDirStream("/proc/self/fd");
    if (!dir)
        return 0;
    const int own = dirfd(dir);
    int changed = 0;
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        // A descriptor closed or reused meanwhile fails these checks or is
        // another TCP socket of the process, for which the option is as good.
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage address {};
        length = sizeof(address);
        if (getsockname(int(fd), reinterpret_cast<sockaddr *>(&address), &length) != 0
            || (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            continue;
        int on = 0;
        length = sizeof(on);
        if (getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0 || on)
            continue;
        on = 1;
        if (setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0)
            ++changed;
    }
    closedir(dir);
    return changed;
}
