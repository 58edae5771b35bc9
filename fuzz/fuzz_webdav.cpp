// WebDAV replies from outside: PROPFIND multistatus documents as the engine
// lists page folders, and the slot names in them. No crash; a listing that
// parses gives entries that are never empty; written again as a multistatus
// of percent-encoded hrefs below the same folder, it reads the same; a slot
// name that reads as a number is exactly that number followed by its letter;
// the next free slot is never taken and never below the start. The listing
// is of one folder: every entry is a plain name directly below it, and where
// the folder's own href stands does not change the entries. A size belongs
// to the response that names the resource: a listing of another resource
// only gives none.

#include <cstddef>
#include <cstdint>

#include <QList>
#include <QUrl>

#include "FuzzSupport.h"
#include "db/TransferPath.h"
#include "transfer/WebDAV2.h"

namespace {

// The folder the fuzzed listings are read as: seeds list "/f/".
const char kFuzzWebdavFolder[] = "/f/";

// The entries written back as a listing of "/f/", the folder's own href
// first or last.
QByteArray fuzzWebdavListing(const QList<CTransferPath> &entries, bool folderLast = false)
{
    QByteArray body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    if (!folderLast)
        body += "<D:response><D:href>/f/</D:href></D:response>";
    for (const CTransferPath &entry : entries)
        body += "<D:response><D:href>/f/" + QUrl::toPercentEncoding(entry.toString(), "/")
            + "</D:href></D:response>";
    if (folderLast)
        body += "<D:response><D:href>/f</D:href></D:response>";
    return body + "</D:multistatus>";
}

QStringList fuzzWebdavNames(const QList<CTransferPath> &entries)
{
    QStringList names;
    for (const CTransferPath &entry : entries)
        names.append(entry.toString());
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    const CTransferPath folder(QString::fromLatin1(kFuzzWebdavFolder));
    QList<CTransferPath> entries;
    if (CWebDAV2::parseListDirContent(bytes, folder, entries)) {
        for (const CTransferPath &entry : entries) {
            const QString name = CTransferPath::forceNoLeadingAndTrailingPathSeperators(entry.toString());
            kmFuzzCheck(!entry.isEmpty() && !name.isEmpty(), "a listed entry is not empty",
                QString::fromUtf8(bytes));
            kmFuzzCheck(!name.contains(QLatin1Char('/')) && name != QLatin1String(".")
                    && name != QLatin1String("..") && !name.contains(QChar(0)),
                "a listed entry is a plain name", name);
            bool inside = false;
            const CTransferPath full(QString::fromLatin1(kFuzzWebdavFolder) + entry.toString());
            const CTransferPath rest = folder.relativeTo(full, &inside);
            kmFuzzCheck(inside && rest.toString() == entry.toString(), "a listed entry lies in the folder",
                entry.toString());
        }
        QList<CTransferPath> again;
        const QByteArray written = fuzzWebdavListing(entries);
        kmFuzzCheck(CWebDAV2::parseListDirContent(written, folder, again), "a written listing parses",
            QString::fromUtf8(written));
        const QStringList before = fuzzWebdavNames(entries);
        const QStringList after = fuzzWebdavNames(again);
        kmFuzzCheck(before == after, "a written listing reads the same",
            before.join(QLatin1Char('|')) + QStringLiteral(" != ") + after.join(QLatin1Char('|')));
        QList<CTransferPath> moved;
        const QByteArray folderLast = fuzzWebdavListing(entries, true);
        kmFuzzCheck(CWebDAV2::parseListDirContent(folderLast, folder, moved)
                && fuzzWebdavNames(moved) == before,
            "the place of the folder's own href does not matter", QString::fromUtf8(folderLast));
        const QList<quint32> numbers = CWebDAV2::extractIntsFromLogNames(entries);
        for (const CTransferPath &entry : entries) {
            bool ok = false;
            const QString text = entry.toString();
            const quint32 value = CWebDAV2::logOrMessagePosToInt(text, &ok);
            if (ok)
                kmFuzzCheck(text.left(text.size() - 1) == QString::number(value)
                        || text.left(text.size() - 1).toULongLong() == value,
                    "a slot name is its number", text);
        }
        const quint32 start = numbers.isEmpty() ? 0 : numbers.first();
        const quint32 slot = CWebDAV2::getNextFreeSlot(numbers, start);
        kmFuzzCheck(slot >= start && !numbers.contains(slot), "the next free slot is free",
            QString::number(slot));
    }

    // A size only from the response of the resource asked for.
    const qint64 resourceSize = CWebDAV2::getResourceSize(bytes, CTransferPath(QStringLiteral("/f/b")));
    if (resourceSize >= 0) {
        QList<CWebDAV2::CMultistatusResponse> responses;
        bool named = false;
        if (CWebDAV2::readMultistatus(bytes, &responses)) {
            for (const CWebDAV2::CMultistatusResponse &one : responses) {
                for (const QString &href : one.hrefs) {
                    CTransferPath path;
                    if (!CWebDAV2::hrefPath(href, &path)
                        || CTransferPath::forceNoLeadingAndTrailingPathSeperators(path.toString())
                            != QLatin1String("f/b"))
                        continue;
                    for (const QString &text : one.sizes)
                        named = named || text.toLongLong() == resourceSize;
                }
            }
        }
        kmFuzzCheck(named, "a size comes from the response of the resource", QString::number(resourceSize));
    }

    bool ok = false;
    const QString text = QString::fromUtf8(bytes.left(64));
    const quint32 value = CWebDAV2::logOrMessagePosToInt(text, &ok);
    kmFuzzCheck(ok || value == 0, "a name that does not parse gives 0", text);
    return 0;
}
