// Request targets of the files endpoint ("/files", "/webdav", "/preview"):
// the URL decoding and the mapping of its path onto a Space folder. No
// crash; a decoded key names a Space (not 0) and a rooted path whose names
// are neither empty, ".", ".." nor hold NUL or a separator; that path
// re-rooted under a Space folder stays inside it.
//
// Input: the bytes of one request target as the client sends it.

#include <cstddef>
#include <cstdint>

#include <QUrl>

#include "FuzzSupport.h"
#include "api/FilesApi.h"
#include "misc/Path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    QByteArray target(reinterpret_cast<const char *>(data), int(size));
    if (!target.startsWith('/'))
        target.prepend('/');
    const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + target);
    uint fileID = 0;
    uint versionID = 0;
    const CSpacePathKey key = CFilesApi::decodeWebdavUrl(url, fileID, versionID);
    const CPath path = key.getPath();
    if (path.isEmpty())
        return 0;
    const QString form = path.absolutePathAndName();
    kmFuzzCheck(key.getSpaceID() != 0, "a decoded key names a Space", form);
    kmFuzzCheck(form.startsWith(QLatin1Char('/')), "the path is rooted", form);
    const QStringList names = path.components(true);
    for (const QString &name : names) {
        kmFuzzCheck(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
                        && !name.contains(QChar(0)) && !name.contains(QLatin1Char('/')),
                    "every name is a plain name", form);
    }

    const CPath root(QStringLiteral("/home/u/Spaces/Docs"));
    CPath local = root;
    local.append(path);
    kmFuzzCheck(local == root || local.isSubPath(root), "the path stays inside its Space folder",
                local.absolutePathAndName());
    return 0;
}
