#include "kernel/FoundationHooks.h"

#include "kernel/Global.h"

CFoundationHooks &CFoundationHooks::get()
{
    static CFoundationHooks hooks;
    return hooks;
}

const ISettingsCipher *CFoundationHooks::cipher()
{
    const ISettingsCipher *cipher = get().settingsCipher;
    // Every program that reads sealed settings links the crypto library,
    // which sets the hook at load.
    KM_ASSERT(cipher);
    return cipher;
}
