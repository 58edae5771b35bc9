#pragma once

// What the foundation (kernel, settings, the settings file) asks of the tiers
// above it, without naming them. Each hook is filled at library load by the
// library that answers it, through a file-local static registrar:
//   settingsCipher       cryptography/SettingsCipher.cpp
//   loginInfo,
//   minimumClientVersionOfSpace  core/EngineHooks_Foundation.cpp
//   makeSignalHub        core/SwitchBoard.cpp
// A hook nobody set gives the answer the old code gave once the service
// above was gone at exit (see each member). Registrars only assign; nothing
// here creates a service, so services are still created lazily where they
// were. get() is a function-local static, safe from any static-init order.

#include <functional>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"

class CPath;
class CSignalHub;

// Seals and opens the installation data that needs no user (secret settings,
// encrypted ini files, the proxy password, the registration file of another
// installation) and checks the maker's signature of the DISTRIBUTOR file.
// Stateless; any thread.
class ISettingsCipher
{
public:
    virtual ~ISettingsCipher() = default;

    // Under the installation's master key; mayContinue is polled in long work.
    virtual bool seal(std::function<bool()> mayContinue, const QByteArray &plain,
                      QByteArray &sealed) const = 0;
    virtual bool unseal(std::function<bool()> mayContinue, const QByteArray &sealed,
                        QByteArray &plain) const = 0;
    // The bytes could be a sealed blob (long enough, a known format version).
    virtual bool looksSealed(const QByteArray &bytes) const = 0;
    // The result of the maker's signature check (a CSignature::Result value).
    virtual int verifyMakerSignature(const QByteArray &signedText) const = 0;
    // The signed text without its signature.
    virtual QByteArray withoutSignature(const QByteArray &signedText) const = 0;
    // Opens a sealed XML file (a registration file) and reads one value;
    // false when the file could not be read or opened.
    virtual bool readSealedXmlValue(std::function<bool()> mayContinue, const CPath &file,
                                    const QString &key, QString &value) const = 0;
};

// The current login, as the settings need it.
class ILoginInfo
{
public:
    virtual ~ILoginInfo() = default;

    // The distributor of the login.
    virtual QString distributor() const = 0;
    // Logged in as an inbox user (and not as a master user).
    virtual bool isInboxUser() const = 0;
};

class CFoundationHooks
{
public:
    static CFoundationHooks &get();

    // Unset: nothing can be sealed or opened, and a signature never verifies,
    // as when the crypto failed; an assertion reports the missing hook.
    const ISettingsCipher *settingsCipher = nullptr;
    // The login data, or null when there is none (unset: none); the pointer
    // is good for the calling statement only.
    std::function<const ILoginInfo *()> loginInfo;
    // The lowest client version of a Space's active devices; an empty
    // version when the Space is unknown (unset: empty).
    std::function<CVersionNumber(quint32 spaceID)> minimumClientVersionOfSpace;
    // Creates the one hub object (unset: a plain CSignalHub).
    std::function<CSignalHub *()> makeSignalHub;

    // The settings cipher; null, with an assertion, when no library set it.
    static const ISettingsCipher *cipher();
};
