// WebDAV replies from outside: PROPFIND multistatus documents as the engine
// lists page folders, and the slot names in them. No crash; a listing that
// parses gives entries that are never empty; written again as a multistatus
// of percent-encoded hrefs below the same folder, it reads the same; a slot
// name that reads as a number is exactly that number followed by its letter;
// the next free slot is never taken and never below the start.

#include <cstddef>
#include <cstdint>

#include <QList>
#include <QUrl>

#include "FuzzSupport.h"
#include "transfer/TransferPath.h"
#include "transfer/WebDAV2.h"

namespace {

QByteArray fuzzWebdavListing(const QList<CTransferPath> &entries)
{
    QByteArray body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">"
                      "<D:response><D:href>/f/</D:href></D:response>";
    for (const CTransferPath &entry : entries)
        body += "<D:response><D:href>/f/" + QUrl::toPercentEncoding(entry.toString(), "/")
            + "</D:href></D:response>";
    return body + "</D:multistatus>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QList<CTransferPath> entries;
    if (CWebDAV2::parseListDirContent(bytes, entries)) {
        for (const CTransferPath &entry : entries)
            kmFuzzCheck(!entry.isEmpty(), "a listed entry is not empty", QString::fromUtf8(bytes));
        QList<CTransferPath> again;
        const QByteArray written = fuzzWebdavListing(entries);
        kmFuzzCheck(CWebDAV2::parseListDirContent(written, again), "a written listing parses",
            QString::fromUtf8(written));
        QStringList before;
        QStringList after;
        for (const CTransferPath &entry : entries)
            before.append(entry.toString());
        for (const CTransferPath &entry : again)
            after.append(entry.toString());
        kmFuzzCheck(before == after, "a written listing reads the same",
            before.join(QLatin1Char('|')) + QStringLiteral(" != ") + after.join(QLatin1Char('|')));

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

    bool ok = false;
    const QString text = QString::fromUtf8(bytes.left(64));
    const quint32 value = CWebDAV2::logOrMessagePosToInt(text, &ok);
    kmFuzzCheck(ok || value == 0, "a name that does not parse gives 0", text);
    return 0;
}
