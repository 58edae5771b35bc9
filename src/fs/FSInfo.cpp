#include "fs/FSInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

class CFSInfoPrivate
{
public:
    explicit CFSInfoPrivate(CFSInfo *owner)
        : q(owner)
    {
    }

    // Reports an empty name; the callers then give up.
    bool hasFileName() const
    {
        if (m_FileName.isEmpty()) {
            kmPrintAssert("!m_FileName.isEmpty()", __FILE__, __LINE__, nullptr);
            return false;
        }
        return true;
    }

    // Stores errno as the owner's last error, then logs it with the path.
    void logFailure() const
    {
        const QString error = q->getUpdatedErrorString();
        KM_CRITICAL << error << m_FileName;
    }

    CFSInfo *q;
    CPath m_FileName;
};

CFSInfo::CFSInfo()
    : d(new CFSInfoPrivate(this))
{
}

CFSInfo::CFSInfo(const CPath &fileName)
    : d(new CFSInfoPrivate(this))
{
    d->m_FileName = fileName;
}

CFSInfo::~CFSInfo()
{
    delete d;
}

void CFSInfo::setFileName(const CPath &fileName)
{
    d->m_FileName = fileName;
}

CPath CFSInfo::getFileName() const
{
    return d->m_FileName;
}

CFSInfo::Attributes CFSInfo::attributes() const
{
    if (!d->hasFileName())
        return Attributes();
    // Linux keeps no hidden, read-only or system attribute.
    return Attributes();
}

bool CFSInfo::attribute(Attributes flags) const
{
    return (attributes() & flags) == flags;
}

bool CFSInfo::setAttributes(Attributes)
{
    return true;
}

CFSInfo::Attributes CFSInfo::fromNativeAttributes(unsigned int) const
{
    return Attributes();
}

quint64 CFSInfo::fsID() const
{
    if (!d->hasFileName())
        return 0;
    struct stat info;
    if (::lstat(d->m_FileName.toEncodedPathAndName().constData(), &info) != 0) {
        d->logFailure();
        return 0;
    }
    return quint64(info.st_ino);
}

bool CFSInfo::setTimeStamps(
    const QDateTime &created, const QDateTime &lastModified, const QDateTime &lastRead)
{
    Q_UNUSED(created)
    if (!d->hasFileName())
        return false;
    if (!lastModified.isValid() && !lastRead.isValid())
        return false;

    const QByteArray path = d->m_FileName.toEncodedPathAndName();
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) {
        d->logFailure();
        return false;
    }
    struct utimbuf times;
    times.actime = lastRead.isValid() ? time_t(lastRead.toSecsSinceEpoch()) : info.st_atime;
    times.modtime
        = lastModified.isValid() ? time_t(lastModified.toSecsSinceEpoch()) : info.st_mtime;
    if (times.actime == info.st_atime && times.modtime == info.st_mtime)
        return true;
    if (::utime(path.constData(), &times) != 0) {
        d->logFailure();
        return false;
    }
    return true;
}

bool CFSInfo::setCreated(const QDateTime &created)
{
    return setTimeStamps(created, QDateTime(), QDateTime());
}

bool CFSInfo::setLastModified(const QDateTime &lastModified)
{
    return setTimeStamps(QDateTime(), lastModified, QDateTime());
}

bool CFSInfo::setLastRead(const QDateTime &lastRead)
{
    return setTimeStamps(QDateTime(), QDateTime(), lastRead);
}

bool CFSInfo::existsCS(bool &decided) const
{
    decided = false;
    if (!d->hasFileName())
        return false;

    const QByteArray path = d->m_FileName.toEncodedPathAndName();
    // O_PATH names the entry without opening what it is: a FIFO in a Space
    // folder cannot block us, a device never sees an open, and no read
    // permission is needed. The descriptor still carries the kernel's name.
    const int fd = ::open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        d->logFailure();
        return false;
    }
    struct stat byPath;
    if (::stat(path.constData(), &byPath) != 0) {
        d->logFailure();
        ::close(fd);
        return false;
    }
    const CPath opened
        = CFileInfo(CPath(QStringLiteral("/proc/self/fd/%1").arg(fd)), false).symLinkTarget();
    struct stat byDescriptor;
    if (::fstat(fd, &byDescriptor) != 0) {
        d->logFailure();
        ::close(fd);
        return false;
    }
    // The name counts only when it still belongs to the file we opened.
    decided = !opened.isEmpty() && byPath.st_dev == byDescriptor.st_dev
        && byPath.st_ino == byDescriptor.st_ino;
    ::close(fd);
    if (!decided)
        return false;

    // Names that differ by more than case (a symbolic link on the way) give
    // no answer; the caller falls back to listings.
    if (opened.absolutePathAndName(false, false)
            .compare(d->m_FileName.absolutePathAndName(false, false), Qt::CaseInsensitive)
        != 0) {
        decided = false;
        return false;
    }
    return opened == d->m_FileName;
}

// ---------------------------------------------------------------------------
// CTemporaryAttributeRemover

CTemporaryAttributeRemover::CTemporaryAttributeRemover(CFSInfo *info, CFSInfo::Attributes flags)
    : m_Info(info)
    , m_Owned(false)
{
    remove(flags);
}

CTemporaryAttributeRemover::CTemporaryAttributeRemover(const CPath &path, CFSInfo::Attributes flags)
    : m_Info(new CFSInfo(path))
    , m_Owned(true)
{
    remove(flags);
}

CTemporaryAttributeRemover::~CTemporaryAttributeRemover()
{
    if (m_Changed)
        m_Info->setAttributes(m_Saved);
    if (m_Owned)
        delete m_Info;
}

void CTemporaryAttributeRemover::remove(CFSInfo::Attributes flags)
{
    if (!m_Info || flags == CFSInfo::Attributes())
        return;
    m_Saved = m_Info->attributes();
    if (m_Saved & flags)
        m_Changed = m_Info->setAttributes(m_Saved & ~flags);
}
