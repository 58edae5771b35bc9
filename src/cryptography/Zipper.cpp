/*
 * Packs files and folders into zip archives and unpacks them, going through an encrypted-file
 * device for paths in the encrypted area. zip() checks the request, has zipInto() fill a work file
 * source by source through zipSource(), then syncs it and renames it over the target. unzip() vets
 * the whole list of names before it writes the first file. Cancelling rests on one shared flag
 * together with the thread's state and the constructor's callback, asked between files and chunks.
 * A map under a mutex holds source and target pairs, which processZipJobs() feeds to zip().
 */
#include "cryptography/Zipper.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringList>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <quazipnewinfo.h>

#include "cryptography/EncryptedFile.h"
#include "cryptography/SuperPIN.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/FileContentWatch.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// zlib's raw deflate stream as the zip format carries it.
const int kZipperWindowBits = -15;
// zlib's usual memory level; it affects memory use, speed and ratio when packing, not whether a
// reader can unpack the stream.
const int kZipperMemLevel = 8;

// The archive being written, beside its target until it is complete.
const char kZipperWorkSuffix[] = ".~km.~zip";

// Puts the written file on disk before it is renamed over the target.
bool zipperSync(const QString &path, QString &reason)
{
    // The writing device is closed by now. Reading access is enough, because fsync works on the
    // file and not just on what this descriptor wrote.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
        return false;
    }
    if (::fsync(file.handle()) != 0) {
        reason = qt_error_string(errno);
        return false;
    }
    return true;
}

// Buffer size for the copy loops: a file smaller than kChunkSize gets a buffer of its own size,
// larger ones a full chunk. A size of 0 or below also gives kChunkSize, so the loops never read
// into an empty buffer.
qint64 zipperChunkFor(qint64 size)
{
    return (size > 0 && size < CZipper::kChunkSize) ? size : CZipper::kChunkSize;
}

bool zipperIsLink(const QString &path)
{
    // lstat looks at the link itself, where stat would follow it. A path that does not exist
    // counts as no link, so folders that unzip() has yet to create pass.
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The entry name in the target folder's terms: "" when it is absolute or
// leaves the folder ("../x", "a/../../x"), else the cleaned relative name.
QString zipperSafeEntryName(const QString &name)
{
    // A zero character is refused too, because a path handed on as a C string would end there and
    // name another file.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    // cleanPath resolves inner dots first: "a/../b" becomes "b" and passes, "a/../../x" becomes
    // "../x" and is caught by the prefix test. It also strips the trailing slash of a folder
    // entry, so the raw name must be asked for that.
    const QString clean = QDir::cleanPath(name);
    if (clean.isEmpty() || clean == QLatin1String("..")
        || clean.startsWith(QLatin1String("../")) || clean.startsWith(QLatin1Char('/')))
        return QString();
    return clean;
}

// True when no existing step from the target folder down to the path is a
// symbolic link, so a write cannot be diverted outside the target.
bool zipperPathHasNoLink(const QString &targetFolder, const QString &relative)
{
    // The target folder itself may be a link; only the parts below it are tested. For "a/b/c"
    // these are target/a, target/a/b and target/a/b/c, so a link in the last place is refused as
    // well.
    QString path = targetFolder;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        path += QLatin1Char('/') + part;
        if (zipperIsLink(path))
            return false;
    }
    return true;
}

// The current entry's name at its full length (QuaZip's plain name call cuts
// it at 256 bytes).
bool zipperCurrentName(QuaZip &archive, QString *name)
{
    QuaZipFileInfo64 info;
    if (!archive.getCurrentFileInfo(&info))
        return false;
    *name = info.name;
    return true;
}

// Every entry name of an open archive, in central-directory order. False,
// with QuaZip's error in the log, when the central directory cannot be read
// in full: a damaged one otherwise looks like an empty archive.
bool zipperEntryNames(QuaZip &archive, QStringList *names)
{
    names->clear();
    // QuaZip answers with a negative count when it cannot tell the number; the walk is then not
    // started.
    const int expected = archive.getEntriesCount();
    bool readable = expected >= 0;
    for (bool more = readable && archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        QString name;
        if (!zipperCurrentName(archive, &name)) {
            readable = false;
            break;
        }
        names->append(name);
    }
    // An empty archive has no first entry to go to, so the zip error left by that attempt must not
    // be judged below.
    if (expected == 0 && names->isEmpty())
        return true;
    // A walk that stops short counts as damage even without an error code: 5 entries announced and
    // 3 names collected is a failure.
    if (!readable || archive.getZipError() != UNZ_OK || names->size() != expected) {
        KM_CRITICAL << "failed to read the zip central directory:" << archive.getZipName()
                    << "entries" << names->size() << "of" << expected << "zip error"
                    << archive.getZipError();
        return false;
    }
    return true;
}

// Builds the number from the highest byte down, whatever the byte order of the machine: the bytes
// 10 02 00 00 (hex) give 0x210, which is 528. The caller must make sure that four bytes exist from
// the offset on.
quint32 zipperLittle32(const QByteArray &bytes, int at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// True when the central directory ends right where the end record begins
// and the end record (with its comment) ends the file: with bytes before
// the archive, between its parts or behind it the reader makes up the
// difference, but an append writes its offsets off by it, and the result no
// longer reads.
bool zipperArchiveInPlace(QIODevice &device)
{
    const qint64 size = device.size();
    // The end record has 22 fixed bytes and a comment of at most 65535, so it begins within this
    // tail. A file shorter than 22 bytes cannot be an archive.
    const qint64 tail = qMin<qint64>(size, 22 + 65535);
    if (tail < 22 || !device.seek(size - tail))
        return false;
    const QByteArray bytes = device.read(tail);
    // The last signature is taken as the end record. Requiring 22 bytes from there keeps the reads
    // at offsets 10 to 21 inside the buffer.
    const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (bytes.size() != tail || end < 0 || end + 22 > bytes.size())
        return false;
    const quint32 directorySize = zipperLittle32(bytes, end + 12);
    const quint32 directoryOffset = zipperLittle32(bytes, end + 16);
    // Turns the index within the tail into a file position. With 100000 bytes the tail starts at
    // 34443; a signature at index 65535 lies at 99978, which leaves exactly the 22 bytes of a
    // record without a comment.
    const qint64 endAt = size - tail + end;
    const int commentLength = int(quint8(bytes.at(end + 20)) | (quint8(bytes.at(end + 21)) << 8));
    // Archives this large (a zip64 end record) are never appended to; their
    // layout is not checked here.
    if (directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu
        || (end >= 20 && bytes.mid(end - 20, 4) == QByteArray("PK\x06\x07", 4)))
        return false;
    // A directory of 300 bytes at offset 1000 needs its end record at 1300. Ten foreign bytes
    // before the archive move that record to 1310, the sum no longer fits, and the append is
    // refused.
    if (end + 22 + commentLength != bytes.size()
        || qint64(directoryOffset) + qint64(directorySize) != endAt)
        return false;
    // The entries' headers fill the directory exactly: an append copies the
    // directory whole and puts its own header behind it, where a reader,
    // going header by header, would meet whatever else it holds.
    const quint16 count = quint16(quint8(bytes.at(end + 10)) | (quint8(bytes.at(end + 11)) << 8));
    if (!device.seek(directoryOffset))
        return false;
    const QByteArray directory = device.read(directorySize);
    if (directory.size() != int(directorySize))
        return false;
    int at = 0;
    for (int i = 0; i < count; ++i) {
        // The 46 fixed bytes of a header must lie within the directory before its length fields
        // are read.
        if (at + 46 > directory.size() || directory.mid(at, 4) != QByteArray("PK\x01\x02", 4))
            return false;
        const auto field = [&](int offset) {
            return int(quint8(directory.at(at + offset)) | (quint8(directory.at(at + offset + 1)) << 8));
        };
        // The fields at 28, 30 and 32 are the lengths of the name, the extra field and the comment
        // behind the fixed part. A header with a 5-byte name and neither of the others moves the
        // position on by 51.
        at += 46 + field(28) + field(30) + field(32);
    }
    // False both when bytes are left over and when the last header's lengths run past the end of
    // the directory.
    return at == directory.size();
}

// True when an existing archive's central directory reads in full and lies
// where its end record says, so an append does not bury entries no reader
// finds.
bool zipperArchiveReadable(const CPath &path, bool encrypted)
{
    {
        // The offsets in the end record count decrypted bytes, so an encrypted archive is looked
        // at through CEncryptedFile. The block closes this device before the archive is opened
        // again below.
        std::unique_ptr<QIODevice> raw;
        if (encrypted)
            raw.reset(new CEncryptedFile(path));
        else
            raw.reset(new QFile(path.absolutePathAndName()));
        if (!raw->open(QIODevice::ReadOnly) || !zipperArchiveInPlace(*raw)) {
            KM_CRITICAL << "zip archive with data outside its parts:" << path;
            return false;
        }
    }

    // Declared before the archive and so destroyed after it, since QuaZip keeps using the device
    // until it is closed.
    std::unique_ptr<CEncryptedFile> device;
    std::unique_ptr<QuaZip> archive;
    if (encrypted) {
        device.reset(new CEncryptedFile(path));
        archive.reset(new QuaZip(device.get()));
    } else {
        archive.reset(new QuaZip(path.absolutePathAndName()));
    }
    archive->setZip64Enabled(true);
    if (!archive->open(QuaZip::mdUnzip)) {
        KM_CRITICAL << "failed to open zip archive:" << path << archive->getZipError();
        return false;
    }
    QStringList names;
    const bool readable = zipperEntryNames(*archive, &names);
    archive->close();
    return readable;
}

} // namespace

CZipper::CZipper(std::function<bool()> continueCallback, QObject *parent)
    : QObject(parent)
    , m_ContinueCallback(std::move(continueCallback))
{
    // The callback is required: isAborted() takes an empty one as a wish to stop, so packing and
    // unpacking would end at their first check.
    KM_ASSERT(m_ContinueCallback);
}

CZipper::~CZipper() = default;

void CZipper::neverCrypt()
{
    // Affects archives and source files alike, and each operation asks it several times, so it
    // belongs before the first zip() or unzip().
    m_NeverCrypt = true;
}

void CZipper::abort()
{
    // Only leaves a request; the running work notices it at its next check, which may be a whole
    // chunk later.
    m_Aborted = true;
}

void CZipper::setAborted(bool aborted)
{
    m_Aborted = aborted;
}

void CZipper::reset()
{
    m_Aborted = false;
}

bool CZipper::isAborted() const
{
    // Asks without clearing the flag, so code that ends its work on this answer has to clear it,
    // as unzip() and processZipJobs() do. The callback comes last and runs on the working thread,
    // once per chunk, so it should be quick.
    return m_Aborted || isCurrentThreadRunningInteruptRequested() || isCurrentThreadFinished()
        || !m_ContinueCallback || !m_ContinueCallback();
}

// True means go on, the reverse of isAborted(). Reporting the abort uses up the flag, so the same
// object can start new work afterwards without reset().
bool CZipper::checkAborted()
{
    if (!isAborted())
        return true;
    KM_CRITICAL << "aborting ...";
    m_Aborted = false;
    emit error(0);
    return false;
}

bool CZipper::zip(const CPath &source, const CPath &target, bool append, const QString &password,
                  const CPath &prefix)
{
    return zip(QList<CPath> {source}, target, append, password, prefix);
}

void CZipper::failZip(QuaZip &archive)
{
    // Signals first, then closes. What the close still writes goes into the work file, which zip()
    // deletes after the failure.
    emit error(0);
    archive.close();
}

bool CZipper::zip(const QList<CPath> &sources, const CPath &target, bool append,
                  const QString &password, const CPath &prefix)
{
    // Leaves before any signal, so listeners see neither a start nor an error for an empty list.
    if (sources.isEmpty())
        return false;

    const QFileInfo targetFile(target.absolutePathAndName());
    if (targetFile.isDir()) {
        KM_WARNING << "targetFile.isDir()";
        emit error(0);
        return false;
    }
    // The caller must know the state of the target: append needs an existing file, creating needs
    // none. This keeps a plain zip() from replacing an archive unasked.
    if (targetFile.exists() != append) {
        if (targetFile.exists()) {
            KM_WARNING << target << " targetFile.exists()";
        } else {
            KM_WARNING << "targetFile.exists()";
        }
        emit error(0);
        return false;
    }

    // From here on a failure sends error(0) and no zipFinished, which is kept for an archive that
    // has reached its final name.
    emit zipStarted();

    // The choice between encrypted and plain device has to match the one in zipInto(), or the
    // check would look at other bytes than the append continues.
    if (append
        && !zipperArchiveReadable(
            target, !m_NeverCrypt && CEncryptedFile::isInEncryptedArea(target))) {
        KM_CRITICAL << "refused to append to a damaged zip archive:" << target;
        emit error(0);
        return false;
    }

    // The archive is written beside the target (an append starts from a copy
    // of the previous archive) and renamed over it only once complete and on
    // disk: a failure anywhere leaves the previous archive, or none.
    // A target that is a symbolic link is written where it points, as an
    // archive opened at its path would be.
    QString finalPath = target.absolutePathAndName();
    if (targetFile.isSymLink())
        finalPath = targetFile.symLinkTarget();
    const QString workPath = finalPath + QLatin1String(kZipperWorkSuffix);
    // Removes what an interrupted run may have left: QFile::copy does not overwrite, so an append
    // would fail on it.
    QFile::remove(workPath);
    if (append && !QFile::copy(finalPath, workPath)) {
        KM_CRITICAL << "Failed to write zip archive. Reason: the previous archive could not be copied."
                    << "Path:" << target;
        QFile::remove(workPath);
        emit error(0);
        return false;
    }
    // Both paths are needed: the work file is the one opened, while the target decides on
    // encryption and is named in the log.
    if (!zipInto(sources, CPath(workPath), target, append, password, prefix)) {
        QFile::remove(workPath);
        return false;
    }
    QString reason;
    // The order matters. The rename replaces the target in one step, so the content must be on
    // disk before it, or a crash could leave the final name on an incomplete archive. Both paths
    // share a folder, which keeps the rename within one file system.
    if (!zipperSync(workPath, reason)
        || ::rename(QFile::encodeName(workPath).constData(), QFile::encodeName(finalPath).constData())
            != 0) {
        // zipperSync gives a reason when it fails; an empty one means that the rename failed, and
        // errno tells why.
        if (reason.isEmpty())
            reason = qt_error_string(errno);
        KM_CRITICAL << "Failed to write zip archive. Reason:" << reason << "Path:" << target;
        QFile::remove(workPath);
        emit error(0);
        return false;
    }
    emit zipFinished();
    return true;
}

bool CZipper::zipInto(const QList<CPath> &sources, const CPath &work, const CPath &target,
                      bool append, const QString &password, const CPath &prefix)
{
    // The device outlives the archive. QuaZip closes it without looking at
    // the result, so the final flush is checked on the device itself.
    std::unique_ptr<QIODevice> device;
    std::unique_ptr<QuaZip> archive;
    CEncryptedFile *encryptedDevice = nullptr;
    QFile *plainDevice = nullptr;
    if (!m_NeverCrypt && CEncryptedFile::isInEncryptedArea(target)) {
        // The archive arrives with its device already attached; both are owned here from now on,
        // in two pointers, so that the device can still be asked after the archive is closed.
        archive.reset(CSuperPIN::instance()->newZipFile(work.absolutePathAndName()));
        device.reset(archive->getIoDevice());
        encryptedDevice = dynamic_cast<CEncryptedFile *>(device.get());
    } else {
        plainDevice = new QFile(work.absolutePathAndName());
        device.reset(plainDevice);
        archive.reset(new QuaZip(plainDevice));
    }
    archive->setZip64Enabled(true);
    // Without descriptors the sizes and the checksum go into each entry's local header, which is
    // completed after the data, so the device must be able to seek back.
    archive->setDataDescriptorWritingEnabled(false);
    // mdAdd keeps the entries of the copied archive and puts new ones behind them, mdCreate starts
    // an empty one.
    if (!archive->open(append ? QuaZip::mdAdd : QuaZip::mdCreate)) {
        KM_CRITICAL << QStringLiteral("failed to %1 zip target:")
                           .arg(append ? QStringLiteral("open") : QStringLiteral("create"))
                    << target << " " << archive->getZipError();
        emit error(0);
        return false;
    }

    // Entry names use slashes, so the parts "a" and "b" become "a/b". An empty prefix stays empty
    // and adds nothing to the names.
    const QString prefixText = prefix.components(true).join(QLatin1Char('/'));
    for (const CPath &source : sources) {
        // A root alone is refused, because entry names begin with the source's own name and a root
        // has none.
        const bool bareRoot = !source.root().isEmpty() && source.components(true).isEmpty();
        const bool missing = !QFileInfo::exists(source.absolutePathAndName());
        if (bareRoot || missing || !checkAborted()) {
            const bool aborted = !checkAborted();
            KM_WARNING << source << " " << bareRoot << " " << missing << " " << aborted;
            failZip(*archive);
            return false;
        }
        if (!zipSource(*archive, source, password, prefixText))
            return false;
    }

    // The central directory is written here, so a full disk may show only now, after all entries
    // went through.
    archive->close();
    if (archive->getZipError() != 0) {
        KM_CRITICAL << "Failed to write zip archive. Path:" << target
                    << "Reason: zip error" << archive->getZipError();
        emit error(0);
        return false;
    }
    bool written = true;
    QString reason;
    if (encryptedDevice) {
        // The archive may have closed the device already. If it is still open, the close is done
        // and checked here; if not, the device is asked how its close went.
        written = encryptedDevice->isOpen() ? encryptedDevice->closeChecked()
                                            : !encryptedDevice->closeFailed();
        reason = encryptedDevice->errorString();
    } else if (plainDevice) {
        // QFileDevice keeps the error of the flush inside close().
        if (plainDevice->isOpen() && !plainDevice->flush())
            written = false;
        // The text must be fetched before close(), which clears it.
        reason = plainDevice->errorString();
        plainDevice->close();
        written = written && plainDevice->error() == QFileDevice::NoError;
    }
    if (!written) {
        KM_CRITICAL << "Failed to write zip archive. Reason:" << reason << "Path:" << target;
        emit error(0);
        return false;
    }
    return true;
}

bool CZipper::zipSource(QuaZip &archive, const CPath &source, const QString &password,
                        const QString &prefix)
{
    const QString sourceText = source.absolutePathAndName();
    QString parentText = source.parent().absolutePathAndName();
    // The parent "/" already ends in a slash. A second one would make the prefix one character too
    // long, and "/docs" would be stored as "ocs".
    if (!parentText.endsWith(QLatin1Char('/')))
        parentText += QLatin1Char('/');
    // Names are relative to the source's parent, so the source keeps its own name: "/home/u/docs"
    // with the prefix "bak" gives "bak/docs/" for the folder and "bak/docs/a.txt" for a file in
    // it. The trailing slash is what marks a folder, for unzip() too.
    const auto entryName = [&](const QString &absolute, bool folder) {
        QString name = absolute.mid(parentText.size());
        if (!prefix.isEmpty())
            name = prefix + QLatin1Char('/') + name;
        if (folder)
            name += QLatin1Char('/');
        return name;
    };

    QList<CFileInfo> folders;
    QList<CFileInfo> files;
    const QFileInfo sourceInfo(sourceText);
    // A source that is a symbolic link is not walked as a folder but takes the branch for a single
    // file; links below a folder are left out by the filter.
    if (sourceInfo.isDir() && !sourceInfo.isSymLink()) {
        // Added by hand, since the walk covers only what lies beneath the folder.
        folders.append(CFileInfo(sourceInfo));
        CDirIterator iterator(source,
                              QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                  | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                              QDirIterator::Subdirectories);
        iterator.iterate(folders, files);
    } else {
        files.append(CFileInfo(sourceInfo));
    }

    if (!checkAborted()) {
        failZip(archive);
        return false;
    }

    // Progress counts within one source: with several sources, total and actual start anew for
    // each.
    const quint32 total = quint32(folders.size() + files.size());
    quint32 actual = 0;
    // Folders go in before files, so that empty ones are kept and a reader going in order meets a
    // folder before its content.
    for (const CFileInfo &folder : folders) {
        QuaZipNewInfo info(entryName(folder.absoluteFilePath(), true), folder.absoluteFilePath());
        // Replaces the rights that QuaZipNewInfo took from the folder on disk; its modification
        // time stays.
        info.setPermissions(CFile::defaultDirPermissions());
        if (!writeDir(&archive, &info)) {
            failZip(archive);
            return false;
        }
        emit zipProgress(total, ++actual, 0, folder.fileName());
    }

    for (const CFileInfo &file : files) {
        const QString path = file.absoluteFilePath();
        std::unique_ptr<CFile> input;
        // Decided for each source file, apart from the device of the archive. The entry gets the
        // content as CEncryptedFile reads it or, after neverCrypt(), the bytes as they lie on
        // disk.
        if (!m_NeverCrypt && CEncryptedFile::isInEncryptedArea(path))
            input.reset(new CEncryptedFile(path));
        else
            input.reset(new CFile(CPath(path)));
        QuaZipNewInfo info(entryName(path, false), path);
        info.setPermissions(CFile::defaultFilePermissions());
        QuaZipFile entry(&archive);
        if (!writeFile([this] { return checkAborted(); }, *input, entry, info, password)) {
            failZip(archive);
            return false;
        }
        emit zipProgress(total, ++actual, input->size(), input->fileName());
    }
    return true;
}

// Copies one source into one new entry and closes both on success. The source is opened first, so
// an unreadable file fails before an entry is begun. After a failure the entry may be half
// written; zipSource() then gives up the whole archive.
bool CZipper::writeFile(std::function<bool()> continueCallback, CFile &source, QuaZipFile &entry,
                        const QuaZipNewInfo &info, const QString &password)
{
    if (!continueCallback())
        return false;
    if (!source.isOpen() && !source.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "failed to open file:" << source.fileName() << source.errorString();
        return false;
    }
    // Has to live through the open() below, which gets a pointer into it. An empty password is
    // passed as null, which stores the entry unencrypted.
    const QByteArray secret = password.toLatin1();
    if (!entry.open(QIODevice::WriteOnly, info, password.isEmpty() ? nullptr : secret.constData(),
                    0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, kZipperWindowBits,
                    kZipperMemLevel, Z_DEFAULT_STRATEGY)) {
        KM_CRITICAL << "failed to open zip" << entry.getZipError();
        return false;
    }
    const qint64 chunk = zipperChunkFor(source.size());
    QByteArray buffer;
    while (!source.atEnd()) {
        if (!continueCallback())
            return false;
        buffer.resize(int(chunk));
        const qint64 got = source.read(buffer.data(), chunk);
        if (got < 0) {
            KM_CRITICAL << "failed to read:" << source.fileName();
            return false;
        }
        // Ends the loop when nothing more comes although atEnd() has not said so; otherwise it
        // would spin.
        if (got == 0)
            break;
        if (entry.write(buffer.constData(), got) != got) {
            KM_CRITICAL << "failed to write:" << info.name;
            return false;
        }
    }
    if (entry.getZipError() != 0) {
        KM_CRITICAL << "error zipping file:" << entry.getZipError();
        return false;
    }
    // The entry's last compressed bytes and its header are written at close.
    entry.close();
    source.close();
    if (entry.getZipError() != 0) {
        KM_CRITICAL << "Failed to close zip entry. Name:" << info.name
                    << "Reason: zip error" << entry.getZipError();
        return false;
    }
    return true;
}

bool CZipper::writeDir(QuaZip *zip, QuaZipNewInfo *info)
{
    if (!zip || !info || !checkAborted())
        return false;
    // A folder is an entry without data: it is opened and closed at once, and the name ending in a
    // slash carries the meaning. It never gets a password.
    QuaZipFile entry(zip);
    if (!entry.open(QIODevice::WriteOnly, *info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                    false, kZipperWindowBits, kZipperMemLevel, Z_DEFAULT_STRATEGY)) {
        KM_CRITICAL << "failed to open zip" << entry.getZipError();
    }
    if (entry.getZipError() != 0) {
        KM_CRITICAL << "error writing dir info:" << entry.getZipError();
        return false;
    }
    entry.close();
    if (entry.getZipError() != 0) {
        KM_CRITICAL << "Failed to close zip entry. Name:" << info->name
                    << "Reason: zip error" << entry.getZipError();
        return false;
    }
    return true;
}

bool CZipper::unzip(const CPath &archivePath, const CPath &targetFolder)
{
    const QFileInfo archiveInfo(archivePath.absolutePathAndName());
    if (!archiveInfo.exists() || archiveInfo.isDir()) {
        emit error(0);
        return false;
    }
    const QString target = targetFolder.absolutePathAndName();
    if (!QFileInfo(target).isDir() && !QDir().mkpath(target)) {
        KM_CRITICAL << "failed to create folder:" << targetFolder;
        emit error(0);
        return false;
    }
    emit unzipStarted();

    // Archives in the encrypted folders are read through the encrypted-file
    // device (which reads plain files unchanged); the device outlives them.
    std::unique_ptr<CEncryptedFile> device;
    std::unique_ptr<QuaZip> archiveHolder;
    if (!m_NeverCrypt && CEncryptedFile::isInEncryptedArea(archivePath)) {
        device.reset(new CEncryptedFile(archivePath));
        archiveHolder.reset(new QuaZip(device.get()));
    } else {
        archiveHolder.reset(new QuaZip(archivePath.absolutePathAndName()));
    }
    QuaZip &archive = *archiveHolder;
    archive.setZip64Enabled(true);
    if (!archive.open(QuaZip::mdUnzip)) {
        KM_CRITICAL << "failed to create zip target:" << targetFolder << " " << archive.getZipError();
        emit error(0);
        return false;
    }

    // Every name is checked before anything is written: an archive that
    // reaches outside the target folder, or whose list of entries cannot be
    // read, is refused as a whole.
    QStringList names;
    if (!zipperEntryNames(archive, &names)) {
        archive.close();
        emit error(0);
        return false;
    }
    for (const QString &name : qAsConst(names)) {
        const QString clean = zipperSafeEntryName(name);
        if (clean.isEmpty() || !zipperPathHasNoLink(target, clean)) {
            KM_CRITICAL << "refused zip entry outside the target folder:" << name;
            archive.close();
            emit error(0);
            return false;
        }
    }

    // Serves the progress signals and, after the walk, the test that every entry was met.
    const quint32 total = quint32(archive.getEntriesCount());
    quint32 actual = 0;
    bool aborted = false;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        ++actual;
        // Uses isAborted() and not checkAborted(), so that the flag survives until the end of the
        // function, where the abort is reported once.
        if (isAborted()) {
            aborted = true;
            break;
        }
        QString name;
        if (!zipperCurrentName(archive, &name)) {
            KM_CRITICAL << "failed to read zip entry:" << archive.getZipError();
            emit error(0);
            return false;
        }
        // The returns inside this loop leave the closing to the destructors: first the entry, then
        // the archive, then its device. Files unpacked before the failure stay in the target
        // folder.
        QuaZipFile entry(&archive);
        if (!entry.open(QIODevice::ReadOnly)) {
            KM_CRITICAL << "failed to open" << entry.getZipError();
            emit error(0);
            return false;
        }
        // The path written comes from the same cleaning as the path checked: "a/./b.txt" goes to
        // a/b.txt below the target.
        const QString clean = zipperSafeEntryName(name);
        const QString output = target + QLatin1Char('/') + clean;
        // Checked again at the write: earlier entries may have created folders.
        if (clean.isEmpty() || !zipperPathHasNoLink(target, clean)) {
            KM_CRITICAL << "refused zip entry outside the target folder:" << name;
            emit error(0);
            return false;
        }
        // Asks the raw name, because the cleaned one has lost its trailing slash.
        if (name.endsWith(QLatin1Char('/'))) {
            if (!QFileInfo(output).isDir())
                QDir().mkpath(output);
            entry.close();
            emit unzipProgress(total, actual, 0, name);
            continue;
        }
        // An archive need not hold entries for its folders, so a missing parent is created when a
        // file needs it.
        const QString parent = QFileInfo(output).path();
        if (!QFileInfo(parent).isDir())
            QDir().mkpath(parent);
        QFile out(output);
        // An existing file is replaced; without Truncate a shorter new content would keep the tail
        // of the old one.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            KM_CRITICAL << "failed to create target:" << output << out.errorString();
            emit error(0);
            return false;
        }
        const qint64 chunk = zipperChunkFor(entry.usize());
        QByteArray buffer;
        qint64 written = 0;
        while (!entry.atEnd()) {
            // Leaves only the inner loop: the partial file is still flushed and closed, and the
            // check at the end of the body then stops the walk.
            if (isAborted()) {
                aborted = true;
                break;
            }
            buffer.resize(int(chunk));
            const qint64 got = entry.read(buffer.data(), chunk);
            if (got < 0) {
                KM_CRITICAL << "failed to read:" << name;
                emit error(0);
                return false;
            }
            CFileContentWatch::noteRead(&entry, got, "CZipper::unzip",
                [&archivePath, &name] { return archivePath.absolutePathAndName() + QLatin1Char('/') + name; });
            if (got == 0)
                break;
            if (out.write(buffer.constData(), got) != got) {
                KM_CRITICAL << "failed to write:" << output << out.errorString();
                emit error(0);
                return false;
            }
            written += got;
        }
        // A read that broke off with an error shows here; without this test a shortened file would
        // pass as complete.
        if (entry.getZipError() != 0) {
            KM_CRITICAL << "error zipping file:" << output << entry.getZipError();
            emit error(0);
            return false;
        }
        // QFile buffers: a full disk may show only at the last flush.
        if (!out.flush()) {
            KM_CRITICAL << "failed to write:" << output << out.errorString();
            emit error(0);
            return false;
        }
        emit unzipProgress(total, actual, written, name);
        entry.close();
        out.close();
        if (aborted)
            break;
    }

    // The walk ends early when an entry header cannot be read.
    const bool complete = aborted || (archive.getZipError() == UNZ_OK && actual == total);
    archive.close();
    // When 10 entries were counted and the step after the seventh failed, actual is 7 and the call
    // fails, although each file taken alone was fine. An abort is exempt, as it is handled next.
    if (!complete) {
        KM_CRITICAL << "failed to read zip archive:" << archivePath << "entries" << actual << "of"
                    << total;
        emit error(0);
        return false;
    }
    // Asked once more, so that an abort arriving after the last entry still makes the call fail.
    if (aborted || isAborted()) {
        KM_CRITICAL << "aborting ...";
        m_Aborted = false;
        // An interrupted unzip leaves the target incomplete: a failure.
        emit error(0);
        emit unzipFinished();
        return false;
    }
    emit unzipFinished();
    // Errors of the walk have returned above, so this is the result of closing the archive.
    return archive.getZipError() == 0;
}

bool CZipper::addZipJob(const CPath &source, const CPath &target)
{
    QMutexLocker lock(&m_Mutex);
    const auto it = m_ZipJobs.find(source);
    // The source is the key, so each has one target. Adding the same pair again is refused, while
    // a new target replaces the old: after a to x and a to y only a to y is left.
    if (it != m_ZipJobs.end() && it->second == target) {
        KM_CRITICAL << "job already exists:" << source << " " << target;
        return false;
    }
    m_ZipJobs[source] = target;
    return true;
}

bool CZipper::removeZipJob(const CPath &source, const CPath &target)
{
    QMutexLocker lock(&m_Mutex);
    const auto it = m_ZipJobs.find(source);
    // The target must match too, so that a job given another target in the meantime is not removed
    // by mistake.
    if (it == m_ZipJobs.end() || it->second != target)
        return false;
    m_ZipJobs.erase(it);
    return true;
}

void CZipper::resetZipJobs()
{
    QMutexLocker lock(&m_Mutex);
    m_ZipJobs.clear();
}

void CZipper::processZipJobs()
{
    // Held for the whole run, so adding, removing or resetting jobs from another thread waits
    // until the run ends. abort() takes no lock and can still stop it.
    QMutexLocker lock(&m_Mutex);
    emit jobsStarted();
    if (m_ZipJobs.empty()) {
        KM_WARNING << "nothing to do ..";
        emit jobsFinished();
        return;
    }
    for (auto it = m_ZipJobs.begin(); it != m_ZipJobs.end();) {
        if (isAborted()) {
            // Clears the request so that a later run can start. This exit sends no jobsFinished,
            // and the jobs still in the map stay there.
            m_Aborted = false;
            KM_CRITICAL << "aborting ...";
            return;
        }
        const CPath source = it->first;
        const CPath target = it->second;
        if (!QFileInfo::exists(source.absolutePathAndName())) {
            // The source is gone, so the job is dropped. erase() returns the next job, which is
            // why the step at the end of the body is skipped.
            it = m_ZipJobs.erase(it);
            continue;
        }
        // zip() insists that append matches the state of the target, so it is determined right
        // before each call. Two sources with the same new target thus share an archive: the first
        // creates it, the second is appended.
        const bool append = QFileInfo::exists(target.absolutePathAndName());
        // A failure is logged and the next job still gets its turn. Done or failed, the job stays
        // in the map until removeZipJob() or resetZipJobs() takes it out.
        if (!zip(source, target, append, QString(), CPath())) {
            KM_CRITICAL << "failed to zip:" << source << " " << target;
        }
        ++it;
    }
    emit jobsFinished();
}
