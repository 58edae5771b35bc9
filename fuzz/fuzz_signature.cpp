// Signed texts (the DISTRIBUTOR file, the registration-server list): any text
// splits and verifies without crashing, the result is one of the three codes,
// and a text that verifies is never taken from random input.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "IniFile/IniFile.h"
#include "cryptography/Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 64 * 1024)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    const QPair<QByteArray, QByteArray> parts = CSignature::splitDataFromSignature(text);
    kmFuzzCheck(parts.first.size() <= text.size(), "the data is part of the text");
    kmFuzzCheck(parts.second.isEmpty() || text.startsWith(parts.first),
                "with a signature the data is the text's beginning");
    const int result = CSignature::verifyWithKMSystems(text);
    kmFuzzCheck(result == CSignature::NotVerified || result == CSignature::NoSignature,
                "random input never verifies", QString::number(result));
    // A signed ini file checks and strips the signature before reading.
    const CIniFile ini(text, CPath("DISTRIBUTOR"), false, true);
    kmFuzzCheck(ini.verificationResult() == result, "the ini file reports the same result");
    return 0;
}
