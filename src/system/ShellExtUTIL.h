#pragma once

// The plain conventions the agent shares with the desktop shell extension (a
// file-manager plug-in, a separate client): the socket name, the log file,
// the log switch file and the menu title, plus the extension-side log writer
// and the overlay names. Everything is a byte string written into a buffer
// the caller provides, always cut to fit with its terminating zero.
//
// The file names are fixed below "/tmp" because the plug-in looks there.
// Another local user can plant links at those names, so both files are
// opened without following links and used only when they are regular files
// owned by this user. Any thread.

#include <cstdarg>

enum ShellExtLoggingMsgType {
    MsgNetwork = 0,
    MsgError = 1,
    MsgInfo = 2,
    MsgDebug = 3,
    MsgTrace = 4,
};

enum KMOverlay {
    KM_OVERLAY_NONE = 0,
    KM_OVERLAY_UNSYNCED = 1,
    KM_OVERLAY_SYNCED = 2,
    KM_OVERLAY_WARNNING = 3,
    KM_OVERLAY_TRASHED = 4,
    KM_OVERLAY_PUBLISHED = 5,
    KM_OVERLAY_LOCKED = 6,
    KM_OVERLAY_OLD = 7,
    KM_OVERLAY_DOWNLOAD = 8,
    KM_OVERLAY_READCONF = 9,
    KM_OVERLAY_UNKNOWN = 10,
    KM_MAX_OVERLAY = 11,
};

class ShellExtUTIL
{
public:
    // "kavrimond-<user>-shell-extension"; without a user name from USERNAME,
    // else USER, else "anonymous". The flag has no effect.
    static void getNamedPipe(char *buffer, unsigned size, const char *user, bool flag);
    // Appends the log file's path to the text already in the buffer.
    static void getLogPath(char *buffer, unsigned size);
    static void getMainMenuTitle(char *buffer, unsigned size);
    // 0 off, 1, 2, or 3 for any other number in the switch file.
    static int getLoggingLevel();

    // Desktop services the extension asks for; none on this platform.
    static void copyToClipboard(const char *text);
    static void mailTo(const char *to, const char *subject, const char *body);
    static void setKMPid(int pid);
    static void activateExtension();
    static void deactivateExtension();

    // Test seam: the folder that holds the log and switch files ("/tmp" when
    // empty), and forgetting the level, the path and the rate window that
    // the log writer keeps for the rest of the process.
    static void setBaseFolderForTesting(const char *folder);
    static void resetForTesting();
};

// Writes one line to the shell-extension log when the logging level lets the
// kind through. The flag has no effect.
void logit(bool flag, ShellExtLoggingMsgType type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one line under the given kind name, at most 100 per minute.
void logit_va(bool flag, const char *level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

const char *overlayToString(KMOverlay overlay);
