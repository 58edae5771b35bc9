// Version texts (the registration server's minimum version, other devices'
// versions, settings key conditions): a text that reads gives a version whose
// extended form (which keeps the patch number, not its letter) reads back to it, and the order stays irreflexive and
// antisymmetric. Two texts per input, separated by the first line break.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "IniFile/VersionNumber.h"
#include "misc/ServerVersionNumber.h"

namespace {

QString fuzzVersionText(const CVersionNumber &v)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(v.getMajorNo())
        .arg(v.getMinorNo())
        .arg(v.getPatchNo())
        .arg(v.getBuildNo());
}

bool fuzzVersionRead(const QString &text, CVersionNumber *version)
{
    bool ok = false;
    *version = CVersionNumber::readKernelString(text, &ok);
    if (!ok) {
        kmFuzzCheck(version->toInt() == 0, "an unread version is the empty one", text);
        return false;
    }
    bool again = false;
    const CVersionNumber back = CVersionNumber::readKernelString(version->toExtendedKernelString(), &again);
    kmFuzzCheck(again && fuzzVersionText(back) == fuzzVersionText(*version),
                "the extended form reads back", text + " -> " + version->toExtendedKernelString());
    version->toGuiString(true);
    version->toRegServerString();
    version->toKernelString();
    version->toInt();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 4096)
        return 0;
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const int lineBreak = input.indexOf(QLatin1Char('\n'));
    const QString first = lineBreak < 0 ? input : input.left(lineBreak);
    const QString second = lineBreak < 0 ? QString() : input.mid(lineBreak + 1);

    CVersionNumber a;
    CVersionNumber b;
    const bool readA = fuzzVersionRead(first, &a);
    const bool readB = fuzzVersionRead(second, &b);
    if (readA && readB) {
        kmFuzzCheck(!(a < a), "the order is irreflexive", first);
        kmFuzzCheck(!(a < b && b < a), "the order is antisymmetric", input);
    }
    CVersionNumber::extractPatchNo(first);

    bool ok = false;
    serverVersionNumberFromString(first, &ok);
    int major = 0;
    int minor = 0;
    int patch = 0;
    splitVersionNumber(first, major, minor, patch);
    return 0;
}
