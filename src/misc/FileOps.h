#pragma once

// CFileOps: the file operations that need no file object: existence,
// removal, rename, reading a whole file and creating folders, each on the
// absolute text of a CPath. They keep no lock and no per-object error state,
// so the logger and the settings store use them below the file-system layer;
// CFile's and CDir's static forms forward here. A failure returns false and
// writes one "[Critical]" entry with the operating system's error text.
//
// Stateless and safe from any thread; only the test seam is global.

#include <QByteArray>
#include <QFileDevice>

class CPath;
class QFile;

class CFileOps
{
public:
    // The changes a test can make fail (see setChangeFaultForTesting).
    enum ChangeStep { CS_Remove = 1, CS_Rename = 2 };
    using ChangeFault = bool (*)(ChangeStep step, const CPath &path);
    // Asked before a removal or rename of the entry at `path`; true makes it
    // fail as the operating system refuses a change to a read-only folder
    // (root may change any folder, so tests cannot make one refuse). Null
    // (the default) for none. Tests only.
    static void setChangeFaultForTesting(ChangeFault fault);
    // True when a test fault refuses the change; callers log and fail.
    static bool changeRefusedForTesting(ChangeStep step, const CPath &path);

    // Any entry at exactly this path (case-exact, as the file system spells it).
    static bool exists(const CPath &path);
    // Removes a file (or a link); an existing target is never followed.
    static bool remove(const CPath &path);
    // Renames a file or a folder; an existing target is never replaced.
    static bool rename(const CPath &source, const CPath &target);
    // The whole content of an unopened file; the file is closed afterwards.
    static bool readFile(QFile &file, QByteArray &data);
    static bool readFile(const CPath &path, QByteArray &data);

    // --- Folders.
    static bool mkdir(const CPath &folder);
    // Creates the folder with its missing parents.
    static bool mkpath(const CPath &folder);
    // True when `folder` exists or could be created with its parents.
    static bool forcePath(const CPath &folder);

    // Sets permissions with the owner bits deciding: Unix keeps one set of
    // bits for the owning user, so the user bits become a copy of them.
    static QFileDevice::Permissions mirrorOwnerBits(QFileDevice::Permissions permissions);
    static bool setPermissions(QFile &file, QFileDevice::Permissions permissions);

private:
    CFileOps() = delete;
};
