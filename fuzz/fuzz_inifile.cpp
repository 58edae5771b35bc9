// Ini files (the DISTRIBUTOR file, registration data, settings texts of the
// registration server): whatever the reader takes in, writing it and reading
// it again gives the same entries, nothing is refused, and writing is stable.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "IniFile/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const CIniFile first(bytes, CPath("fuzz.ini"), false, false);
    kmFuzzLogClear();
    const QByteArray written = first.getBytes();
    kmFuzzCheck(!kmFuzzLogContains(QStringLiteral("Refused")),
                "every entry the reader gives can be written", QString::fromUtf8(bytes));
    const CIniFile second(written, CPath("fuzz.ini"), false, false);
    kmFuzzCheck(second.getValueList() == first.getValueList(), "read(write(x)) == x",
                QString::fromUtf8(bytes) + QStringLiteral("\n----\n") + QString::fromUtf8(written));
    kmFuzzCheck(second.getBytes() == written, "writing is stable", QString::fromUtf8(written));
    kmFuzzCheck(second.getGroupList() == first.getGroupList(), "groups survive",
                QString::fromUtf8(bytes));
    return 0;
}
