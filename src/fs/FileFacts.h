#pragma once

#include <QtGlobal>

class QByteArray;

// What tells one state of a regular file from another: a rewrite moves the
// change time (and mostly size and modification time), a replacement the
// inode. Used to take bytes read or copied earlier only while the file they
// came from is still the same, unchanged file.
struct SFileFacts
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    // The facts of the open descriptor; false unless it is a regular file.
    static bool ofDescriptor(int descriptor, SFileFacts &facts);
    // The facts of the path itself (a link is not followed); false unless it
    // names a regular file.
    static bool ofPath(const QByteArray &encodedPath, SFileFacts &facts);

    bool sameFile(const SFileFacts &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};
