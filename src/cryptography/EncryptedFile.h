#pragma once

// CEncryptedFile: a file device that keeps a file's content encrypted under
// the installation's local key while its caller reads and writes plain bytes
// at plain offsets. Plain files pass through unchanged, so callers open every
// file of the locally encrypted folders (offline cache, outgoing transfers,
// import and export data, profile pictures) through it without knowing how
// it is stored. Also converts files and folders in place when the local
// encryption is switched on or off.
//
// Stored layout of an encrypted file:
//
//   0                16-byte header (CSuperPIN::getFileMagic)
//   16 + i*1048598   block i: plain bytes [i MiB, (i+1) MiB) as one
//                    version-2 AES blob (22 bytes longer), key kind 1,
//                    under the file key derived from the header
//
// Every block but the last holds 1 MiB. An empty encrypted file is the header
// alone; stored sizes 1..15 and 17..38 are always plain. The two block
// buffers (2 MiB) are allocated at the first open of a file that is not plain.
//
// How the device works: the QFile base is opened only as a QIODevice
// (unbuffered, always readable) and keeps the caller's plain position; every
// byte on disk goes through a second QFile (m_Raw). One block is cached in
// memory and written back before another block is touched, at flush(),
// close() and destruction. size() counts the cached block.
//
// Conversions write a temporary "<path>.~km.~crypt", move the file to
// "<path>.~km.~bckup", move the temporary file into place and delete the
// backup; every open of the path first repairs what an interrupted conversion
// left (see cleanUpTemporaryFiles()).
//
// One thread at a time; no state is shared between devices.

#include <QRegularExpression>
#include <QString>

#include <vector>

#include "fs/File.h"

class CPath;

class CEncryptedFile : public CFile
{
public:
    enum CryptMode {
        CM_NeverEncrypt = 0,      // new files stay plain
        CM_EncryptNewFiles = 1,   // an empty file is encrypted at its first write
        CM_EncryptPlainFiles = 2, // and an open converts a plain file while unlocked
        CM_DecryptFiles = 3,      // and an open converts an encrypted file while not encrypted
    };

    enum FileState {
        FS_Plain = 0,
        FS_Encrypted = 1,
        FS_NewEmpty = 2,   // decided at the first write
        FS_NoLocalKey = 3, // another installation's header, no local key loaded
        FS_ForeignKey = 4, // another installation's header, local key loaded
    };

    enum ErrorCode {
        ErrResizeNotImplemented = -14026,
        // A file whose blocks this installation cannot write was opened for
        // writing, or a write would leave an earlier block missing.
        ErrWriteRefused = -14027,
    };

    static constexpr qint64 kBlockSize = 1048576;
    static constexpr qint64 kStoredBlockSize = kBlockSize + 22;
    static constexpr qint64 kHeaderSize = 16;

    CEncryptedFile();
    explicit CEncryptedFile(const QString &fileName);
    explicit CEncryptedFile(const CPath &path);
    // Writes a modified cached block back and closes the file.
    ~CEncryptedFile() override;

    // The absolute path of `path` becomes the file name.
    void setFileName(const CPath &path);
    void setFileName(const QString &fileName);

    // Before open().
    void setCryptMode(CryptMode mode) { m_CryptMode = mode; }
    CryptMode cryptMode() const { return m_CryptMode; }
    // Settled by open().
    FileState fileState() const { return m_State; }

    bool open(OpenMode mode) override;
    // Writes a modified cached block back, flushes and closes. A failure
    // there stays readable after the close (closeFailed(), error(),
    // errorString()) until the next open: writers that close through the
    // QIODevice interface (QuaZip) check closeFailed() before they call the
    // file done.
    void close() override;
    // close() that answers whether the final write-back and flush succeeded.
    bool closeChecked();
    bool closeFailed() const { return m_CloseFailed; }
    // Plain size (the stored size of a plain file) including the cached
    // block; closed: measured through a read-only device, -1 when that fails.
    qint64 size() const override;
    // Always fails (ErrResizeNotImplemented).
    bool resize(qint64 size) override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    bool isSequential() const override;
    // Writes the cached block back when modified, then flushes the file.
    bool flush();
    // The descriptor of the file on disk (for an fsync after flush()); -1
    // while closed.
    int storedHandle() const;

    // The device's error when it has one, else the own code; 0 for none.
    int error() const;
    QString errorString() const;
    void unsetError();

    // True when the file lies in the encrypted area and the installation's
    // encryption status is 0, 1 or 3; canDecrypt only for 3.
    bool isEncrypted(bool *canDecrypt) const;
    static bool isInEncryptedArea(const QString &path);
    static bool isInEncryptedArea(const CPath &path);

    // Copies the plain content to target (encrypted there when target lies
    // in the encrypted area and the file key is available), through
    // "<target>.~km.~crypt" renamed over the target once written, synced and
    // closed: a failure leaves the target as it was.
    bool copy(const CPath &target, bool createFolder) override;
    static bool copy(const CPath &source, const CPath &target);

    // A whole file written over an existing one: openReplacing() opens
    // "<target>.~km.~crypt" for writing (WriteOnly | Truncate), and
    // commitReplacing() writes the last block back, syncs, closes and renames
    // the temporary over the target. A failure of any step, or
    // abandonReplacing(), removes the temporary and leaves the target as it
    // was; a temporary left by a crash goes at the next open of the target.
    bool openReplacing(const CPath &target);
    bool commitReplacing();
    void abandonReplacing();

    // Converts this file in place to encrypted (true) or plain (false).
    bool reencryptFile(bool encrypt);
    // Converts the files below folder that match filter (crypt mode 2 or 3
    // at open); symbolic links are neither converted nor followed.
    static void reencryptDirectory(
        bool encrypt, const CPath &folder, const QRegularExpression &filter);

    // Plain size held by a stored size, and the stored size of a plain size.
    static qint64 plainSizeOf(qint64 storedSize);
    static qint64 storedSizeOf(qint64 plainSize);

    // Called after each step of a conversion (1 temporary file written and
    // synced, 2 file moved to its backup, 3 temporary file moved into place,
    // 4 backup deleted); null for none. Crash tests stop the process there.
    static void setConversionHookForTesting(void (*hook)(int step));
    // Asked before a stored block is written to disk; true makes that write
    // fail as on a full disk. Null (the default) for none. Tests only.
    static void setBlockWriteFaultForTesting(bool (*fault)(qint64 block));

protected:
    // The plain bytes the caller moves are counted as CFile counts them.
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;
    qint64 readLineData(char *data, qint64 maxSize) override;

private:
    Q_DISABLE_COPY(CEncryptedFile)

    qint64 readPlain(char *data, qint64 maxSize);
    qint64 writePlain(const char *data, qint64 maxSize);

    static void cleanUpTemporaryFiles(const QString &path);
    bool allocateBuffers();
    void resetCache();
    // Steps 2 to 5 of open; conversion only when allowConversion.
    bool openFile(OpenMode mode, bool allowConversion);
    // Converts and leaves the device closed.
    bool convert(bool encrypt);
    bool copyTo(const CPath &target);
    void closeRaw();

    bool makeCached(qint64 block, bool readOld);
    bool writeBack();
    qint64 cachedEnd() const;
    qint64 readBlocks(char *data, qint64 maxSize);
    qint64 writeBlocks(const char *data, qint64 maxSize);
    bool writeHeader();

    void setOwnError(int code, const QString &text);
    // Records a failure of m_Raw: its code, `what` and its text.
    void setRawError(const QString &what);
    void setEngineError(int code, const char *message);

    CryptMode m_CryptMode = CM_EncryptNewFiles;
    std::vector<unsigned char> m_PlainBlock;
    std::vector<unsigned char> m_StoredBlock;
    bool m_Modified = false;
    qint64 m_BlockIndex = -1;
    qint64 m_BlockLength = 0;
    FileState m_State = FS_Plain;
    unsigned char m_FileKey[32] = {};
    int m_ErrorCode = 0;
    QString m_ErrorText;
    // The last close() could not write back or flush; cleared by open().
    bool m_CloseFailed = false;
    // Every byte on disk goes through this file.
    QFile m_Raw;
    // The target of openReplacing(); empty otherwise.
    QString m_ReplaceTarget;
};
