#pragma once

#include <dirent.h>

// opendir() by way of an explicit open() and fdopendir(): the same stream
// with the same flags, but the descriptor comes from an ordinary open(). The
// thread-sanitizer build tracks a descriptor from its open() to its close()
// and does not see opendir() make one; a stream that got the number of a
// descriptor Qt had opened and closed unseen would carry that file's history
// into closedir() and be reported as racing with it.
// Null with errno set when the folder cannot be opened.
DIR *kmOpenDirStream(const char *path);
