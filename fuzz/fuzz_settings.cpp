// Settings from outside (texts of the registration server, the DISTRIBUTOR
// file, the ini file): any ini text goes through setFromIniValues(), and then
// every typed read of every setting stays fast (no runaway @-name expansion)
// and never crashes.

#include <cstddef>
#include <cstdint>

#include <ctime>

#include "FuzzSupport.h"
#include "IniFile/IniFile.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

// CPU time of this thread: wall time on a shared machine measures the load,
// not the reads.
qint64 fuzzSettingsCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 128 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const CIniFile ini(bytes, CPath("settings.ini"), false, false);
    // The first byte picks the origin, which decides what may be set.
    const CSetting::Origin origins[] = {CSetting::RegistrationServer, CSetting::DistributorFile,
                                        CSetting::IniFile, CSetting::ProgramArgs};
    const CSetting::Origin origin = origins[size ? data[0] % 4 : 0];

    CSettings store;
    store.setFromIniValues(ini.getValueList(), origin);
    const qint64 started = fuzzSettingsCpuMs();
    for (int id = 0; id < CSetting::SETTING_COUNT; ++id) {
        const CSetting::ID setting = CSetting::ID(id);
        store.getSettingAsString(setting);
        store.getSettingAsInt(setting);
        store.getSettingAsBool(setting);
        store.getSettingAsReal(setting);
        store.getSettingAsCPath(setting);
    }
    store.getDataPath();
    store.getSpacesPath();
    store.getKMHome();
    const qint64 used = fuzzSettingsCpuMs() - started;
    kmFuzzCheck(used < 2000, "every typed read stays fast",
                QString::number(used) + QStringLiteral(" ms of CPU time"));
    return 0;
}
