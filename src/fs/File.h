#pragma once

// CFile: the agent's object for one file of the local file system. A QFile
// opened on the absolute text of a CPath, joined with the file lock (CFSLock)
// and the file information (CFSInfo) of the same path. On top of QFile:
// whole-file reading and writing (plain or through a data crypter) with
// logged failures, removal, copy and rename that release the own lock first
// and can create the target folder, symbolic links, the permission model in
// which the owner bits decide, and case-exact existence tests.
//
// Failures return false and write one "[Critical]" entry with the operating
// system's error text; nothing is retried. Whole files are written whole or
// not at all: a temporary file beside the target, flushed and synced, then
// renamed over it.
//
// What a CFile reads and writes is counted for the main thread's file-content
// warning (kernel/FileContentWatch.h).
//
// One thread at a time; the static operations keep no state and run anywhere.

#include <functional>

#include <QByteArray>
#include <QFile>

#include "fs/FSInfo.h"
#include "fs/FSLock.h"
#include "misc/FileOps.h"

class CPath;
class IEncryption;

class CFile : public QFile, public CFSLock, public CFSInfo
{
public:
    explicit CFile(QObject *parent = nullptr);
    explicit CFile(const CPath &path);
    CFile(const CPath &path, QObject *parent);
    // Releases the own lock; the QFile base closes an open file.
    ~CFile() override;

    // Points the lock and information parts at `path`; the QFile name stays.
    void init(const CPath &path);
    void setFileName(const CPath &path);

    // --- Whole files.
    bool readFile(QByteArray &data);
    // Replaces the content through a temporary file that is renamed over the
    // file once written, flushed and synced; false (and the previous content
    // kept) when any of these steps fails.
    bool writeFile(const QByteArray &data);
    // Accepts the bare crypter output and the same framed with its 32-bit
    // big-endian length (QDataStream's form of a byte array).
    bool readFile(std::function<bool()> abort, QByteArray &data, IEncryption &crypter);
    // Writes the bare crypter output.
    bool writeFile(std::function<bool()> abort, const QByteArray &data, IEncryption &crypter);

    // The steps of writeFile(const QByteArray &) a test can make fail.
    enum WriteStep { WS_Write = 1, WS_Flush = 2, WS_Commit = 3 };
    // Asked before each step of a whole-file write; true makes that step fail
    // as on a full disk. Null (the default) for none. Tests only.
    static void setWriteFaultForTesting(bool (*fault)(WriteStep step));

    // --- Removing, copying, renaming, linking. An existing target is never
    // replaced. With forceTargetFolder the target's folder is created first.
    // The seam lives with the lock-free operations, which the static forms
    // below forward to, so one fault reaches both forms.
    using ChangeStep = CFileOps::ChangeStep;
    static constexpr ChangeStep CS_Remove = CFileOps::CS_Remove;
    static constexpr ChangeStep CS_Rename = CFileOps::CS_Rename;
    // Asked before a removal or rename of the file at `path`; true makes it
    // fail as the operating system refuses a change to a read-only folder
    // (root may change any folder, so tests cannot make one refuse). Null
    // (the default) for none. Tests only.
    static void setChangeFaultForTesting(bool (*fault)(ChangeStep step, const CPath &path));
    bool remove();
    static bool remove(const CPath &path);
    virtual bool copy(const CPath &target, bool forceTargetFolder);
    static bool copy(const CPath &source, const CPath &target);
    // Afterwards the object names the new file (in absolute form).
    bool rename(const CPath &target, bool forceTargetFolder);
    static bool rename(const CPath &source, const CPath &target);
    // A symbolic link at `linkName` pointing to this file.
    bool link(const CPath &linkName);
    static bool link(const CPath &target, const CPath &linkName);
    // True when `folder` exists or could be created with its parents.
    static bool forcePath(const CPath &folder);

    // --- Permissions. Unix keeps one set of bits for the owning user, so the
    // owner bits decide: writing copies them onto the user bits, reading
    // drops the user bits.
    QFileDevice::Permissions permissions() const override;
    static QFileDevice::Permissions permissions(const QString &fileName, int mask);
    bool setPermissions(QFileDevice::Permissions permissions) override;
    static bool setPermissions(const CPath &path, QFileDevice::Permissions permissions);
    static QFileDevice::Permissions defaultFilePermissions();
    static QFileDevice::Permissions defaultDirPermissions();
    // The permissions a setting text stands for: its three octal digits when
    // they form a supported set, else 644 for files and 755 for folders.
    static QFileDevice::Permissions permissionsFromSetting(const QString &text, bool isDir);
    static bool permissionsSupported(QFileDevice::Permissions permissions, bool isDir);

    // --- Existence.
    bool exists() const;
    static bool exists(const CPath &path);
    bool exists(Qt::CaseSensitivity cs) const;
    // Case-aware; listings that decide count files only, the direct
    // case-exact check accepts any kind of entry.
    static bool exists(const CPath &path, Qt::CaseSensitivity cs);

protected:
    // Count what passes for the file-content watch (kernel/FileContentWatch.h):
    // every read and write of a CFile, copies included.
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    Q_DISABLE_COPY(CFile)

    // Stores errno as the last error and returns its text; a failure that
    // Qt decided without an operating-system error gives Qt's own text.
    QString failureReason() const;

    // A copy under way counts its bytes itself.
    bool m_Copying = false;
};

// Three octal digits ("644") as a permission set with the owner bits taken
// from the user digit; anything else gives 0.
QFileDevice::Permissions permissionsFromString(const QString &text);
