// Zip archives from outside (Space exports, support packages): the input is
// written as an archive and unpacked into a fresh folder, then appended to.
// Whatever the input, nothing lands outside the target folder; an unpack
// that succeeds leaves every entry of the archive there; and an append that
// succeeds leaves an archive whose whole list of entries reads, one more
// than before.

#include <cstddef>
#include <cstdint>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfileinfo.h>

#include "FuzzSupport.h"
#include "cryptography/Zipper.h"
#include "misc/Path.h"

namespace {

bool fuzzZipGoOn()
{
    return true;
}

// The full entry names, or false when the central directory does not read.
bool fuzzZipNames(const QString &path, QStringList *names)
{
    QuaZip zip(path);
    zip.setZip64Enabled(true);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    const int expected = zip.getEntriesCount();
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            break;
        names->append(info.name);
    }
    const bool whole = zip.getZipError() == UNZ_OK && names->size() == expected;
    zip.close();
    return whole || (expected == 0 && names->isEmpty());
}

QStringList fuzzZipTree(const QString &folder)
{
    QStringList all;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        all << it.next();
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString archive = kmFuzzWriteFile(bytes);
    const QString base = QFileInfo(archive).path() + QStringLiteral("/zipfuzz");
    QDir(base).removeRecursively();
    const QString target = base + QStringLiteral("/target");
    const QString extra = base + QStringLiteral("/extra.log");
    QDir().mkpath(target);
    {
        QFile file(extra);
        file.open(QIODevice::WriteOnly);
        file.write("one more entry");
    }

    CZipper zipper(&fuzzZipGoOn);
    zipper.neverCrypt();
    const bool unpacked = zipper.unzip(CPath(archive), CPath(target));
    // Only the target folder and the extra file lie in the base folder.
    QStringList top = QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    top.sort();
    kmFuzzCheck(top == QStringList({QStringLiteral("extra.log"), QStringLiteral("target")}),
        "nothing is written outside the target folder", top.join(QLatin1Char(' ')));
    for (const QString &path : fuzzZipTree(target))
        kmFuzzCheck(!QFileInfo(path).isSymLink(), "no link is made", path);

    QStringList names;
    const bool readable = fuzzZipNames(archive, &names);
    if (unpacked) {
        kmFuzzCheck(readable, "an archive that unpacks has a readable list of entries");
        for (const QString &name : qAsConst(names)) {
            const QString clean = QDir::cleanPath(name);
            kmFuzzCheck(QFileInfo::exists(target + QLatin1Char('/') + clean),
                "every entry is unpacked", name);
        }
    }

    const bool appended = zipper.zip(CPath(extra), CPath(archive), true, QString(), CPath());
    if (appended) {
        kmFuzzCheck(readable, "only a readable archive is appended to");
        QStringList after;
        kmFuzzCheck(fuzzZipNames(archive, &after), "an archive appended to reads whole");
        kmFuzzCheck(after.size() == names.size() + 1, "the append adds one entry",
            QString::number(after.size()) + QLatin1Char('/') + QString::number(names.size()));
    }
    return 0;
}
