#pragma once

// The package log of one Space's version cache: a small file beside the
// package folders ("package-log") that names the package being filled and,
// while an entry is added, holds a byte copy of that package as it was
// before. A start after a crash writes the copy back when its flag is set.
//
// Layout, little-endian:
//   0  4  magic 0x9208AB00
//   4  2  data offset of the copy (128)
//   6  2  header length (56)
//   8  1  backup flag: 1 while the file holds a complete copy to restore
//   9  7  zero
//   16 8  length of the copy
//   24 32 the package's resource ID (zeros unless exactly 32 characters)
//   56 8  zero
//   64 32 batch mark: the name of the first entry of a group of entries
//         added under this copy (zeros when none): a start after a crash
//         keeps the package when the database names that entry in it, since
//         the group's rows were committed, and writes the copy back otherwise
//   ... copy at the data offset; left-overs of a longer copy may follow.
//
// Used only by CVersionCache, under its mutex.

#include <QByteArray>
#include <QtGlobal>

#include "fs/File.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

class CPackageLogHeader
{
public:
    static const int kHeaderLength = 56;
    static const quint32 kMagic = 0x9208AB00u;

    CPackageLogHeader();

    // The little-endian value of `length` bytes at `position`; 0 for a
    // length of 0 or less.
    quint64 getValue(int position, int length) const;
    // Stores the low `length` bytes of value little-endian at `position`.
    void setValue(int position, int length, quint64 value);

    QByteArray &bytes() { return m_Buffer; }
    const QByteArray &bytes() const { return m_Buffer; }

private:
    QByteArray m_Buffer;
};

class CPackageLog : public CKernel
{
    Q_DISABLE_COPY(CPackageLog)

public:
    static const int kDefaultDataOffset = 128;
    static constexpr qint64 kKeptCopyLength = 2097152;
    static const qint64 kIdleMSecs = 600000;

    CPackageLog();
    virtual ~CPackageLog();

    // The log file of a Space: the version-cache folder, the Space's global
    // ID upper-cased, "package-log". Empty for a global ID that may not
    // become a path component.
    static CPath logPath(const QByteArray &spaceGlobalID);

    // Opens the file (made with its folder when missing) and reads the
    // header unless it was open already; true when the file is open.
    bool openPackageLog(const QByteArray &spaceGlobalID);
    // One write at offset 0 of the header and the batch mark, and a flush;
    // cuts an overlong file back.
    bool writeHeader();
    // Puts what was written on disk.
    bool sync();
    // writeHeader(), then sync().
    bool writeHeaderDurably() { return writeHeader() && sync(); }
    // Whether the disk is known to hold a header with the backup flag clear:
    // a header without the flag was written and synced since the file was
    // opened, and none with the flag after it. Unknown counts as set.
    bool flagDurablyClear() const { return m_FlagDurablyClear; }
    void closePackageLog();
    // Deletes the file and forgets the logged package.
    void removePackageLog();
    void updateLastAccessTime();
    // Whether the file may be deleted: not naming `resourceID`, and unused
    // for more than ten minutes.
    bool removable(const QByteArray &resourceID) const;

    // The header the members describe.
    CPackageLogHeader makeHeader() const;

    CPath path;
    CFile file;
    QByteArray resourceID;
    // Exactly 32 characters or empty; written with the header.
    QByteArray batchMark;
    bool containsBackup = false;
    qint32 dataOffset = 0;
    qint64 packageSize = 0;
    qint64 lastAccessTime = 0;

private:
    void forgetDiskState();

    bool m_LastHeaderClear = false;
    bool m_FlagDurablyClear = false;
};
