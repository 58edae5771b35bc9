/*
 * Creates folder trees on disk and reads them back as sorted text lists, so a test can compare an
 * expected tree with the real one. Tree creation goes through the file writer, which makes missing
 * parent folders. Listing and mode queries look at symbolic links themselves rather than their
 * targets.
 */
#include "FsTestUtil.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

// Seven names make nine entries, since sub/ and sub/deeper/ arise as parents. The name lengths 5 +
// 5 + 5 + 7 + 9 + 16 give the 47 bytes; the header's constants must change with this list.
const QStringList kFsSampleTree
    = {"a.txt", "b.txt", "c.txt", ".hidden", "sub/d.txt", "sub/deeper/e.txt", "empty/"};

bool fsWriteFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// An empty result means either an empty file or one that could not be opened.
QByteArray fsReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Stops at the first failure and leaves the entries already created.
bool fsMakeTree(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + QLatin1Char('/') + entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
        } else if (!fsWriteFile(path, entry.toUtf8())) {
            return false;
        }
    }
    return true;
}

static void listInto(const QString &root, const QString &folder, QStringList &out)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString relative = QDir(root).relativeFilePath(entry.absoluteFilePath());
        // Tested before isDir(), which follows links: a link to a folder would otherwise be
        // descended into, possibly without end.
        if (entry.isSymLink()) {
            char text[PATH_MAX];
            // readlink() adds no terminator, so the returned length bounds the text; a failure
            // (-1) is listed as an empty target.
            const ssize_t length = ::readlink(
                QFile::encodeName(entry.absoluteFilePath()).constData(), text, sizeof(text) - 1);
            out.append(relative + QStringLiteral(" -> ")
                + QFile::decodeName(QByteArray(text, int(qMax<ssize_t>(length, 0)))));
        } else if (entry.isDir()) {
            out.append(relative + QLatin1Char('/'));
            listInto(root, entry.absoluteFilePath(), out);
        } else {
            out.append(relative);
        }
    }
}

QStringList fsListTree(const QString &root)
{
    QStringList out;
    listInto(root, root, out);
    out.sort();
    return out;
}

int fsModeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Folders are named t1, t2 and so on; the serial is never reused within one object.
QString CFsScratch::fresh()
{
    const QString folder = m_Temp.filePath(QStringLiteral("t%1").arg(++m_Serial));
    QDir().mkpath(folder);
    return folder;
}
