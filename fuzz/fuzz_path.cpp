// CPath from outside text (server names, event paths, API arguments): every
// path reads back from its text form, a rooted path holds no "." or "..",
// and re-rooting under a base never leaves the base unless the path itself
// starts with "..".

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "misc/Path.h"

namespace {

void fuzzPathCheck(const QString &text)
{
    const CPath path(text);
    const QString form = path.absolutePathAndName();
    const CPath again(form);
    kmFuzzCheck(again == path, "a path reads back from its text form", text + " -> " + form);
    kmFuzzCheck(again.absolutePathAndName() == form, "the text form is stable", form);

    const QStringList names = path.components(true);
    for (const QString &name : names)
        kmFuzzCheck(!name.isEmpty() && !name.contains(QLatin1Char('/')),
                    "names are never empty and hold no separator", form);
    if (!path.root().isEmpty())
        kmFuzzCheck(!names.contains(QStringLiteral("..")) && !names.contains(QStringLiteral(".")),
                    "no \".\" or \"..\" below a root", form);

    const CPath base(QStringLiteral("/home/u/Space"));
    const CPath rebased = path.absoluteTo(base);
    const bool climbs = path.root().isEmpty() && !names.isEmpty()
        && names.first() == QStringLiteral("..");
    // A drive or UNC path under a folder is kept as it is, visibly elsewhere.
    const bool keptAside = rebased == path
        && (path.root().startsWith(QStringLiteral("//")) || path.root().size() == 2);
    if (!climbs && !keptAside)
        kmFuzzCheck(rebased.isSubPath(base), "absoluteTo stays inside its base",
                    form + " -> " + rebased.absolutePathAndName());

    // The other forms must not crash or hang on any path.
    path.dbPath();
    path.dbPathAndName();
    path.decomposed(true);
    path.decomposed(false, true, true);
    path.relativeTo(base);
    path.isInvalid(true);
    path.isTooLong();
    path.parent();
    path.baseName();
    path.completeSuffix();
    qHash(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 64 * 1024)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    fuzzPathCheck(QString::fromUtf8(bytes, int(size)));
    // Raw UTF-16 reaches lone surrogates and characters UTF-8 decoding never gives.
    fuzzPathCheck(QString::fromUtf16(reinterpret_cast<const char16_t *>(data), int(size / 2)));
    return 0;
}
