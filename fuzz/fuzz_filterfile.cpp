// Ignore-filter files: any file loads or is refused line by line, and the
// patterns it gives match paths without crashing or running away.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "fs/FSFilter.h"
#include "fs/FSFilterFile.h"
#include "misc/Path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 64 * 1024)
        return 0;
    const QString path
        = kmFuzzWriteFile(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    CFSFilterFile file;
    if (!file.load(CPath(path)))
        return 0;
    const QList<QRegularExpression> expressions = file.getFilter();
    for (const QRegularExpression &expression : expressions)
        kmFuzzCheck(expression.isValid(), "only valid expressions are loaded", expression.pattern());

    // One list for the process: building one compiles the built-in patterns.
    static CFSFilter filter;
    filter.clear();
    filter.addFilter(expressions);
    const QStringList samples{QStringLiteral("/home/u/Space/a/b.bak"), QStringLiteral("/"),
                              QStringLiteral("/home/u/Space/build/x/y/z.o"),
                              QStringLiteral("relative/name"),
                              QString(200, QLatin1Char('a')) + QStringLiteral("/b")};
    for (const QString &sample : samples)
        filter.isFiltered(CPath(sample));
    return 0;
}
