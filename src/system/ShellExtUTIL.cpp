/*
 * Builds the names a shell extension uses (pipe, log file, menu title) and writes its log, limited
 * in level and in rate. A log call passes the level filter first, then the rate limit, and only
 * then is the file opened, checked, appended to and closed again. One process-wide state, guarded
 * by one non-recursive mutex, keeps the base folder, the level and log path found at first use,
 * and the current rate window. The private helpers that touch this state take no lock themselves;
 * their callers must hold it.
 */
#include "system/ShellExtUTIL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMutex>
#include <QMutexLocker>

#include "misc/Clock.h"

namespace {

const char kShellExtProduct[] = "kavrimond";
const char kShellExtDefaultBase[] = "/tmp";
const char kShellExtLogName[] = "-shell-extension.log";
// A file of this name in the base folder sets the logging level by the number at its start.
const char kShellExtSwitchName[] = "ShellExtDebugMode";
// The plug-in floods the log when something loops; a minute of 100 lines is plenty.
const int kShellExtWindowSeconds = 60;
// The last message of a window that is still written; a note about the overflow follows it.
const int kShellExtWindowMessages = 100;

// Guards every value below: the log writer may be called from any thread.
QMutex &shellExtMutex()
{
    // Created at first use, so logging already works while other static objects are being
    // constructed.
    static QMutex mutex;
    return mutex;
}

struct ShellExtState
{
    // Empty means the default folder.
    char base[512] = {0};
    // Until this is set, level holds no answer from the switch file.
    bool levelRead = false;
    int level = 0;
    bool pathComputed = false;
    char logPath[1024] = {0};
    int pid = 0;
    // Last second, since the epoch, that still belongs to the current window; 0 makes the first
    // message open one.
    qint64 windowEnd = 0;
    // Counts the dropped messages of the window as well.
    int windowCount = 0;
};

ShellExtState &shellExtState()
{
    static ShellExtState state;
    return state;
}

// Appends text to the zero-terminated content of the buffer, cut so that it
// always fits with its terminating zero.
void shellExtAppend(char *buffer, unsigned size, const char *text)
{
    if (!buffer || size == 0)
        return;
    // Bounded by size, so a buffer without a terminating zero is not read past its end; it gets
    // one in its last byte instead.
    size_t used = strnlen(buffer, size);
    if (used >= size) {
        buffer[size - 1] = '\0';
        return;
    }
    // One byte is kept for the zero: with size 8 and "abc" in the buffer there is room for 4, so
    // appending "defgh" gives "abcdefg".
    const size_t room = size - 1 - used;
    const size_t length = text ? strnlen(text, room) : 0;
    if (length > 0)
        memcpy(buffer + used, text, length);
    buffer[used + length] = '\0';
}

// Appends to what the buffer holds, so the buffer must be zero-terminated. The caller holds the
// mutex.
void shellExtBase(char *buffer, unsigned size)
{
    const ShellExtState &state = shellExtState();
    shellExtAppend(buffer, size, state.base[0] ? state.base : kShellExtDefaultBase);
}

// Only a regular file of our own counts: no device, fifo, or another user's file.
bool shellExtIsOwnRegularFile(int fd)
{
    struct stat info;
    // Asks the open descriptor, not the path, so the file tested is the very file then read or
    // written.
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

int shellExtReadLevel()
{
    char path[1024] = {0};
    shellExtBase(path, sizeof(path));
    shellExtAppend(path, sizeof(path), "/");
    shellExtAppend(path, sizeof(path), kShellExtSwitchName);

    // O_NONBLOCK keeps the open from hanging on a fifo before the file type is tested; O_NOFOLLOW
    // refuses a symbolic link in the last part of the path.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    // One byte more than is read, so the text is zero-terminated for strtol.
    char bytes[5] = {0};
    ssize_t got = 0;
    if (shellExtIsOwnRegularFile(fd))
        got = ::read(fd, bytes, 4);
    ::close(fd);
    if (got <= 0 || bytes[0] == '\0')
        return 0;
    // "2" gives 2 and "12" gives 3, as does a negative number; text without a leading number gives
    // 0, the same as a missing or empty file.
    switch (strtol(bytes, nullptr, 10)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return 3;
    }
}

const char *shellExtTypeName(ShellExtLoggingMsgType type)
{
    switch (type) {
    case MsgNetwork:
        return "Network";
    case MsgError:
        return "Error";
    case MsgInfo:
        return "Info";
    case MsgDebug:
        return "Debug";
    case MsgTrace:
        return "Trace";
    }
    return "";
}

// Each level adds to the one below: 0 lets errors and infos through, 1 adds network, 2 debug and 3
// trace messages.
bool shellExtTypeEnabled(ShellExtLoggingMsgType type, int level)
{
    switch (type) {
    case MsgNetwork:
        return level >= 1;
    case MsgError:
    case MsgInfo:
        return true;
    case MsgDebug:
        return level >= 2;
    case MsgTrace:
        return level >= 3;
    }
    return false;
}

void shellExtWriteAll(int fd, const char *data, size_t length)
{
    // A write may take only part of the data, so the loop goes on with the rest; the first one
    // that fails or writes nothing ends it and the rest is dropped.
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= size_t(written);
    }
}

} // namespace

void ShellExtUTIL::getNamedPipe(char *buffer, unsigned size, const char *user, bool)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    const char *name = user;
    // Only a null user is looked up in the environment; an empty string is used as it is. The user
    // "u1" gives "kavrimond-u1-shell-extension", cut to fit a smaller buffer.
    if (!name) {
        name = getenv("USERNAME");
        if (!name)
            name = getenv("USER");
        if (!name)
            name = "anonymous";
    }
    shellExtAppend(buffer, size, kShellExtProduct);
    shellExtAppend(buffer, size, "-");
    shellExtAppend(buffer, size, name);
    shellExtAppend(buffer, size, "-shell-extension");
}

void ShellExtUTIL::getLogPath(char *buffer, unsigned size)
{
    {
        // Only the base folder is shared state; the parts appended afterwards are constants and
        // need no lock.
        QMutexLocker lock(&shellExtMutex());
        shellExtBase(buffer, size);
    }
    shellExtAppend(buffer, size, "/");
    shellExtAppend(buffer, size, kShellExtProduct);
    shellExtAppend(buffer, size, kShellExtLogName);
}

void ShellExtUTIL::getMainMenuTitle(char *buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    shellExtAppend(buffer, size, kShellExtProduct);
}

int ShellExtUTIL::getLoggingLevel()
{
    QMutexLocker lock(&shellExtMutex());
    // Reads the switch file on every call and leaves the level cached for logit untouched.
    return shellExtReadLevel();
}

void ShellExtUTIL::copyToClipboard(const char *)
{
}

void ShellExtUTIL::mailTo(const char *, const char *, const char *)
{
}

void ShellExtUTIL::setKMPid(int)
{
}

void ShellExtUTIL::activateExtension()
{
}

void ShellExtUTIL::deactivateExtension()
{
}

// A log path already computed keeps the old folder until resetForTesting() is called. Null or an
// empty string brings the default folder back.
void ShellExtUTIL::setBaseFolderForTesting(const char *folder)
{
    QMutexLocker lock(&shellExtMutex());
    ShellExtState &state = shellExtState();
    state.base[0] = '\0';
    shellExtAppend(state.base, sizeof(state.base), folder);
}

// Makes the next log call read the level and build the path again, and opens a new rate window.
// The base folder stays.
void ShellExtUTIL::resetForTesting()
{
    QMutexLocker lock(&shellExtMutex());
    ShellExtState &state = shellExtState();
    state.levelRead = false;
    state.level = 0;
    state.pathComputed = false;
    state.logPath[0] = '\0';
    state.windowEnd = 0;
    state.windowCount = 0;
}

void logit(bool flag, ShellExtLoggingMsgType type, const char *format, ...)
{
    int level = 0;
    {
        // The lock must end with this block: logit_va takes the same mutex, and locking it twice
        // on one thread would deadlock.
        QMutexLocker lock(&shellExtMutex());
        ShellExtState &state = shellExtState();
        if (!state.levelRead) {
            state.level = shellExtReadLevel();
            state.levelRead = true;
        }
        level = state.level;
    }
    if (!shellExtTypeEnabled(type, level))
        return;
    va_list args;
    va_start(args, format);
    logit_va(flag, shellExtTypeName(type), format, args);
    va_end(args);
}

void logit_va(bool, const char *level, const char *format, va_list args)
{
    // Held to the end, because a line is written in several pieces that other threads' lines must
    // not split.
    QMutexLocker lock(&shellExtMutex());
    ShellExtState &state = shellExtState();
    if (!state.pathComputed) {
        state.logPath[0] = '\0';
        shellExtBase(state.logPath, sizeof(state.logPath));
        shellExtAppend(state.logPath, sizeof(state.logPath), "/");
        shellExtAppend(state.logPath, sizeof(state.logPath), kShellExtProduct);
        shellExtAppend(state.logPath, sizeof(state.logPath), kShellExtLogName);
        state.pid = int(getpid());
        state.pathComputed = true;
    }

    const qint64 nowMs = CClock::instance()->currentMSecsSinceEpoch();
    const qint64 nowSeconds = nowMs / 1000;
    // A window opened at second 1000 ends with second 1060; a message at 1060 still counts in it,
    // one at 1061 opens the next.
    if (nowSeconds > state.windowEnd) {
        state.windowEnd = nowSeconds + kShellExtWindowSeconds;
        state.windowCount = 1;
    } else {
        ++state.windowCount;
    }
    if (state.windowCount > kShellExtWindowMessages)
        return;

    // Opened anew for each message, so a log file deleted in between is created again, readable
    // and writable by its owner alone.
    const int fd = ::open(state.logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC
                              | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    if (!shellExtIsOwnRegularFile(fd)) {
        ::close(fd);
        return;
    }

    const time_t seconds = time_t(nowSeconds);
    struct tm local;
    localtime_r(&seconds, &local);
    char prefix[256];
    // tm_year counts from 1900, so 2024 arrives as 124 and is printed as 24.
    const int prefixLength = snprintf(prefix, sizeof(prefix), "%d(%d-%02d-%02d %02d:%02d:%02d %s):",
                                      state.pid, local.tm_year % 100, local.tm_mon + 1,
                                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                      level ? level : "");
    // snprintf returns the length it would have needed; a result of 300 is cut to the 255
    // characters really in the buffer.
    if (prefixLength > 0)
        shellExtWriteAll(fd, prefix, qMin(size_t(prefixLength), sizeof(prefix) - 1));

    va_list copy;
    // Formatting uses up the list it is given, so it works on a copy and the caller's stays
    // usable.
    va_copy(copy, args);
    char *message = nullptr;
    const int messageLength = vasprintf(&message, format ? format : "", copy);
    va_end(copy);
    // When the text is empty or formatting fails, the line consists of the prefix alone.
    if (messageLength > 0 && message)
        shellExtWriteAll(fd, message, size_t(messageLength));
    free(message);
    shellExtWriteAll(fd, "\n", 1);

    // True once in a window, since the count moves on past the limit with the messages dropped.
    if (state.windowCount == kShellExtWindowMessages) {
        static const char overflow[] =
            "Log overflow: detected excesive logging, messages being ignored.\n..\n..\n..\n";
        shellExtWriteAll(fd, overflow, sizeof(overflow) - 1);
    }
    ::close(fd);
}

// Returns string literals, which the caller must not free. The switch has no default, so a
// compiler can warn about an enumerator added without a name here; a value outside the enum gives
// "unknown".
const char *overlayToString(KMOverlay overlay)
{
    switch (overlay) {
    case KM_OVERLAY_NONE:
        return "KM_OVERLAY_NONE";
    case KM_OVERLAY_UNSYNCED:
        return "KM_OVERLAY_UNSYNCED";
    case KM_OVERLAY_SYNCED:
        return "KM_OVERLAY_SYNCED";
    case KM_OVERLAY_WARNNING:
        return "KM_OVERLAY_WARNNING";
    case KM_OVERLAY_TRASHED:
        return "KM_OVERLAY_TRASHED";
    case KM_OVERLAY_PUBLISHED:
        return "KM_OVERLAY_PUBLISHED";
    case KM_OVERLAY_LOCKED:
        return "KM_OVERLAY_LOCKED";
    case KM_OVERLAY_OLD:
        return "KM_OVERLAY_OLD";
    case KM_OVERLAY_DOWNLOAD:
        return "KM_OVERLAY_DOWNLOAD";
    case KM_OVERLAY_READCONF:
        return "KM_OVERLAY_READCONF";
    case KM_OVERLAY_UNKNOWN:
        return "KM_OVERLAY_UNKNOWN";
    case KM_MAX_OVERLAY:
        return "KM_MAX_OVERLAY";
    }
    return "unknown";
}
