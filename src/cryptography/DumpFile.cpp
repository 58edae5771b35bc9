/*
 * Reads or writes one file in a single step and turns each failure into a code and text in the
 * caller's error holder. The public overloads only convert between containers; the private read
 * and write do the file work, and setError builds the message for failures of the open file. The
 * path must be set before the first call.
 */
#include "DumpFile.h"

#include <QFileInfo>

#include "fs/File.h"
#include "misc/SErrorBuffer.h"
#include "misc/SVarbin.h"

CSRWFile::~CSRWFile() = default;

bool DumpFile::readFile(CSVarbin *data, CSErrorBuffer &err)
{
    QByteArray bytes;
    if (!read(&bytes, err))
        return false;
    // Reached only after the whole file was read, so a failed read leaves the caller's `data`
    // untouched.
    if (!data->setData(bytes.constData(), bytes.size())) {
        err.setOutOfMemory("DumpFile::readFile");
        return false;
    }
    return true;
}

QByteArray DumpFile::readFile(CSErrorBuffer &err)
{
    QByteArray bytes;
    if (!read(&bytes, err))
        return QByteArray();
    return bytes;
}

bool DumpFile::writeFile(CSVarbin data, CSErrorBuffer &err)
{
    return write(reinterpret_cast<const char *>(data.getData()), data.getSize(), err);
}

bool DumpFile::writeFile(const QByteArray &data, CSErrorBuffer &err)
{
    return write(data.constData(), data.size(), err);
}

bool DumpFile::read(QByteArray *bytes, CSErrorBuffer &err)
{
    // Tested before opening so that a missing file gets its own code and not the general -1 of a
    // failed open.
    if (!QFileInfo::exists(m_Path.toNative())) {
        err.setFileNotFound();
        return false;
    }
    CFile file(m_Path);
    if (!file.open(QIODevice::ReadOnly))
        return setError(file, err, QStringLiteral("Open failed"), false);
    *bytes = file.readAll();
    // A failed read must not pass for a short file.
    if (file.error() != QFileDevice::NoError) {
        bytes->clear();
        return setError(file, err, QStringLiteral("Read failed"), true);
    }
    file.close();
    return true;
}

bool DumpFile::write(const char *data, qint64 size, CSErrorBuffer &err)
{
    CFile file(m_Path);
    // Unbuffered, so a short write is seen by the write itself.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return setError(file, err, QStringLiteral("Open failed"), false);
    // Size 0 skips the write and leaves an empty file. Opening has already truncated the old
    // content, so a failure from here on does not bring it back.
    if (size > 0 && file.write(data, size) != size)
        return setError(file, err, QStringLiteral("Write failed"), true);
    if (!file.resize(size))
        return setError(file, err, QStringLiteral("Resize failed"), true);
    if (!file.flush())
        return setError(file, err, QStringLiteral("Flush failed"), true);
    file.close();
    return true;
}

bool DumpFile::setError(CFile &file, CSErrorBuffer &err, const QString &fallback, bool close)
{
    // Taken before the file is closed, since closing can clear the error. A short write may set no
    // error at all; then the fallback names the failed step.
    const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : fallback;
    const QByteArray text = reason.toLocal8Bit();
    const QByteArray path = QFileInfo(file.fileName()).absoluteFilePath().toLocal8Bit();
    // The path goes in as an argument, so a percent sign in a file name is not read as a format.
    err.setError(-1, "%s: %s", text.constData(), path.constData());
    if (close)
        file.close();
    return false;
}
