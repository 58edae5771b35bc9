// OLE compound files (office documents the scanner opens to read their save
// times): any file loads or is refused without crashing, looping or reading
// outside its tables.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "fs/OleCompoundFile.h"
#include "misc/Path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 1024 * 1024)
        return 0;
    const QString path
        = kmFuzzWriteFile(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    COleCompoundFile file{CPath(path)};
    if (file.load(false)) {
        file.getRootDirModificationTimeStamp();
        file.getSummaryInformationLastSaveTimeStamp();
    }
    return 0;
}
