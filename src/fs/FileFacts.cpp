/*
 * Turns a stat result into SFileFacts for an open descriptor or a path, both through one helper so
 * that their values can be compared.
 */
#include "fs/FileFacts.h"

#include <sys/stat.h>

#include <QByteArray>

namespace {

bool fileFactsFromStat(const struct stat &info, SFileFacts &facts)
{
    // Tested before any field is written, so a refusal leaves the caller's facts unchanged.
    if (!S_ISREG(info.st_mode))
        return false;
    facts.device = quint64(info.st_dev);
    facts.inode = quint64(info.st_ino);
    facts.size = qint64(info.st_size);
    // Widened before multiplying to stay in 64 bits: 2 s and 5 ns give 2000000005.
    facts.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    facts.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

} // namespace

bool SFileFacts::ofDescriptor(int descriptor, SFileFacts &facts)
{
    struct stat info;
    return ::fstat(descriptor, &info) == 0 && fileFactsFromStat(info, facts);
}

bool SFileFacts::ofPath(const QByteArray &encodedPath, SFileFacts &facts)
{
    struct stat info;
    return ::lstat(encodedPath.constData(), &info) == 0 && fileFactsFromStat(info, facts);
}
