// HVPG keys from outside (a member's public key, an imported key block): the
// first line of the input is the version string, the rest the key text. The
// text goes straight to the Diffie-Hellman reader and, packaged as another
// device would, through the armour reader. Whatever the input, nothing
// costly is done with a group the version does not name, and a key that was
// taken exports and imports again.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "cryptography/SAsymKey.h"

namespace {

class CFuzzHvpgKey : public CSAsymKey
{
public:
    void setFields(const QByteArray &version)
    {
        m_Version.setCString(version.constData());
        m_KeyCode.setCString("17#");
        m_Name.setCString("Kavrimond Key 17#");
        m_Comment.setCString("fuzz");
        m_DeviceName.setCString("device-A");
    }
    int declaredBits() const { return m_DHBits; }
    QByteArray prime() { return m_DiffieHellman.getPrimeNumber(); }
    unsigned long generator() { return m_DiffieHellman.getGenerator(); }
};

bool fuzzHvpgGoOn()
{
    return true;
}

int fuzzHvpgBits(const QByteArray &number)
{
    int i = 0;
    while (i < number.size() && number.at(i) == '\0')
        ++i;
    if (i == number.size())
        return 0;
    int bits = (number.size() - i - 1) * 8;
    for (unsigned char top = static_cast<unsigned char>(number.at(i)); top; top >>= 1)
        ++bits;
    return bits;
}

const char kFuzzHvpgPackagePass[] = "package pass phrase";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 2 || size > 64 * 1024)
        return 0;
    const bool publicOnly = data[0] & 1;
    const bool throughArmour = data[0] & 2;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const int lineEnd = input.indexOf('\n');
    if (lineEnd < 0)
        return 0;
    const QByteArray version = input.left(lineEnd);
    const QByteArray keyText = input.mid(lineEnd + 1);
    // The armour's reader takes no version with a NUL or a line break.
    if (version.contains('\0') || version.contains('\r') || version.contains('\n'))
        return 0;

    CFuzzHvpgKey key;
    bool imported = false;
    if (throughArmour) {
        CFuzzHvpgKey maker;
        maker.setFields(version);
        CSVarchar text;
        if (!text.setData(keyText.constData(), keyText.size()))
            return 0;
        CSVarchar armour = maker.packageKey(&fuzzHvpgGoOn, kFuzzHvpgPackagePass, text, publicOnly);
        text.setNull(true);
        const QByteArray armourBytes = armour.copyAsByteArray();
        armour.setNull(true);
        if (armourBytes.isEmpty())
            return 0;
        imported = key.importKey(
            &fuzzHvpgGoOn, kFuzzHvpgPackagePass, armourBytes, publicOnly, QByteArray("pass"));
    } else {
        key.setFields(version);
        CSVarchar text;
        if (!text.setData(keyText.constData(), keyText.size()))
            return 0;
        imported = key.hvpgImportKey(text, publicOnly);
        text.setNull(true);
    }
    if (!imported || key.getKeyType() != CSAsymKey::KT_DH)
        return 0;

    // A group that was taken is the one its version names.
    const QByteArray prime = key.prime();
    kmFuzzCheck(fuzzHvpgBits(prime) == key.declaredBits(), "the prime has the declared size",
        QString::fromLatin1(version));
    kmFuzzCheck((prime.at(prime.size() - 1) & 1) == 1, "the prime is odd");
    kmFuzzCheck(key.generator() >= 2, "the generator is 2 or more");

    const QByteArray exported = key.exportPublicKey(&fuzzHvpgGoOn, kFuzzHvpgPackagePass);
    kmFuzzCheck(!exported.isEmpty(), "a key that was taken exports",
        QString::fromLatin1(keyText.toHex()) + QStringLiteral("\nerror: ")
            + QString::fromUtf8(key.getError()->getMessage()));
    CSAsymKey again;
    kmFuzzCheck(again.importKey(&fuzzHvpgGoOn, kFuzzHvpgPackagePass, exported, true, QByteArray()),
        "an exported key imports again", QString::fromLatin1(exported));
    return 0;
}
