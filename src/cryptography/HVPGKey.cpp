/*
 * Turns Diffie-Hellman keys into text and back, and encrypts message bodies under a secret shared
 * between two such keys. A loaded key is in one of three states: a recipient's public key with a
 * one-time pair beside it (m_PeerPublicKey set), an own key whose private part is still encrypted
 * (m_EncryptedPrivateKey set), or an own key ready for use (both empty). hvpgImportKey picks the
 * state, hvpgSetPassPhrase turns the second into the third, and export, encryption and decryption
 * test for the state they need. The version string has to be read before the key text, because it
 * fixes the prime size and the AES key length.
 */
#include "HVPGKey.h"

#include <cstdlib>
#include <cstring>

#include <QByteArray>

#include "cryptography/SMd5.h"

namespace {

// The largest group, in bits, that hvpgCheckVersion accepts; it caps the arithmetic a received key
// can ask for.
constexpr int HvpgMaxDhBits = 5120;

// The digits of [from, to) as a number; false unless there is at least one
// digit and nothing else.
bool hvpgNumber(const char *from, const char *to, int *out)
{
    // At most nine digits keep the value at or below 999999999, so the sum in n cannot overflow an
    // int.
    if (!from || !to || to <= from || to - from > 9)
        return false;
    int n = 0;
    for (const char *c = from; c < to; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        n = n * 10 + (*c - '0');
    }
    *out = n;
    return true;
}

// The length is compared first, so a mere prefix such as "D" does not pass for "DH". The range has
// no terminating null of its own, which rules out a plain strcmp.
bool hvpgSegmentIs(const char *from, const char *to, const char *expected)
{
    return from && to && to - from == static_cast<long>(std::strlen(expected))
        && std::strncmp(from, expected, static_cast<size_t>(to - from)) == 0;
}

// The bit length of a big-endian unsigned number; leading zero bytes do not
// count.
int hvpgBitLength(const QByteArray &bytes)
{
    int i = 0;
    while (i < bytes.size() && bytes.at(i) == '\0')
        ++i;
    if (i == bytes.size())
        return 0;
    // Bytes below the top one count 8 bits each, and the loop adds the bits in use in the top
    // byte: 01 00 gives 8 + 1 = 9.
    int bits = (bytes.size() - i - 1) * 8;
    for (unsigned char top = static_cast<unsigned char>(bytes.at(i)); top; top >>= 1)
        ++bits;
    return bits;
}

// A generator as written by an export: decimal digits only, 2 or more and
// small enough for the engine's generator word. Any such number lies below
// p - 1, as the prime has at least 128 bits.
bool hvpgGenerator(const char *text, int *out)
{
    if (!text || !*text || std::strlen(text) > 9)
        return false;
    int n = 0;
    // With a generator of 0 or 1 every private key would lead to the same public key, so counting
    // starts at 2.
    if (!hvpgNumber(text, text + std::strlen(text), &n) || n < 2)
        return false;
    *out = n;
    return true;
}

// A failed copy comes back as a null buffer. Each caller here pairs the result with a
// CSBufferRelease.
CSVarbin hvpgBytes(const QByteArray &bytes)
{
    CSVarbin result;
    if (!result.copyFromByteArray(bytes))
        result.setNull(false);
    return result;
}

QByteArray hvpgByteArray(const CSVarbin &buffer)
{
    return buffer.copyAsByteArray();
}

// A Diffie-Hellman public value of the group: 2 <= y <= p - 2. Zero, one
// and p - 1 (or anything outside the group) give a shared secret an
// eavesdropper knows or a key that cannot be exported again.
bool hvpgPublicKeyInGroup(const QByteArray &publicKey, const QByteArray &prime)
{
    int from = 0;
    while (from < publicKey.size() && publicKey.at(from) == '\0')
        ++from;
    // Leading zero bytes are dropped from both numbers, so that their sizes can be compared before
    // their bytes.
    const QByteArray y = publicKey.mid(from);
    if (y.isEmpty() || (y.size() == 1 && quint8(y.at(0)) < 2))
        return false;
    QByteArray limit = prime;
    int start = 0;
    while (start < limit.size() && limit.at(start) == '\0')
        ++start;
    limit = limit.mid(start);
    // The prime is odd: p - 1 only clears its lowest bit, no borrow.
    if (limit.isEmpty())
        return false;
    // For the prime 23 (0x17) the limit becomes 22 (0x16): 21 is accepted and 22 is refused.
    limit[limit.size() - 1] = char(quint8(limit.at(limit.size() - 1)) & 0xFE);
    if (y.size() != limit.size())
        return y.size() < limit.size();
    // The first differing byte, from the top, decides. The comparison goes through quint8 because
    // a signed char would rank 0x80 and above below zero.
    for (int i = 0; i < y.size(); ++i) {
        if (y.at(i) != limit.at(i))
            return quint8(y.at(i)) < quint8(limit.at(i));
    }
    return false; // equal to p - 1
}

} // namespace

// hvpgImportKey moves data into these two buffers with take(), beyond the reach of its release
// guards, so the object has to let go of them itself.
HVPGKey::~HVPGKey()
{
    m_EncryptedPrivateKey.setNull(false);
    m_PeerPublicKey.setNull(false);
}

// The engine reports into an error buffer of its own, while callers read m_Error of this object.
void HVPGKey::copyDHError()
{
    m_Error = *m_DiffieHellman.getError();
}

// Reports the first test that fails. Version 1 with 1024 and 256 bits passes; 128 and 256 fails,
// as the group needs at least as many bits as the AES key; 1001 and 256 fails because sizes are
// handled in whole bytes.
bool HVPGKey::hvpgCheckVersion(int major, int dhBits, int aesBits)
{
    const char *problem = nullptr;
    if (major != 1 && major != 2)
        problem = "Unknown encryption version";
    else if (aesBits != 128 && aesBits != 256)
        problem = "AES key length must be 128 or 256 bits";
    else if (dhBits < aesBits || dhBits > HvpgMaxDhBits)
        problem = "Unsupported DH key length";
    else if (dhBits % 8 != 0)
        problem = "Key length must be divisible by 8";
    if (problem) {
        m_Error.setError(ErrIncompatibleVersion, problem);
        return false;
    }
    return true;
}

// The bit counts are divided by 8 unchecked, so they should be values that hvpgCheckVersion
// accepts.
bool HVPGKey::hvpgGenerate(int major, int dhBits, int aesBits)
{
    m_MajorVersion = major;
    m_AESKeyBytes = aesBits / 8;
    if (!m_DiffieHellman.generateParameters(dhBits / 8) || !m_DiffieHellman.generateKeys()) {
        copyDHError();
        return false;
    }
    // The new pair replaces whatever was imported before. With both buffers empty the object
    // counts as an own key with a usable private part.
    m_EncryptedPrivateKey.setNull(true);
    m_PeerPublicKey.setNull(false);
    return true;
}

// Works from byte counts: a key size of 128 and m_AESKeyBytes of 16 give "1.0/DH-1024/AES-128".
CSVarchar HVPGKey::hvpgGetVersionString()
{
    CSVarchar result;
    if (!result.setCString("") || !result.append(m_MajorVersion) || !result.append(".0/DH-")
        || !result.append(m_DiffieHellman.getKeySize() * 8) || !result.append("/AES-")
        || !result.append(m_AESKeyBytes * 8)) {
        // A partly built string is dropped, so that a null result is the sign of failure.
        result.setNull(false);
        m_Error.setOutOfMemory("HVPG");
    }
    return result;
}

// The size members change only after both the parsing and the range check have succeeded; a
// refused version leaves them as they were.
bool HVPGKey::hvpgLoadVersionString(CSVarchar version)
{
    const char *v = version.getCString();
    int major = 0;
    int dhBits = 0;
    int aesBits = 0;
    bool ok = false;
    if (v) {
        // <major>.<anything>/DH-<bits>/AES-<bits>
        const char *dot = std::strchr(v, '.');
        const char *slash1 = dot ? std::strchr(dot + 1, '/') : nullptr;
        const char *dash1 = slash1 ? std::strchr(slash1 + 1, '-') : nullptr;
        const char *slash2 = dash1 ? std::strchr(dash1 + 1, '/') : nullptr;
        const char *dash2 = slash2 ? std::strchr(slash2 + 1, '-') : nullptr;
        // Each separator is searched for behind the one before, and a missing one makes all later
        // pointers null, so testing dash2 vouches for all five. In "2.0/DH-1024/AES-256" the parts
        // read are 2, DH, 1024, AES and 256; the text between the dot and the first slash is
        // ignored.
        ok = dash2 && hvpgNumber(v, dot, &major) && (major == 1 || major == 2)
            && hvpgSegmentIs(slash1 + 1, dash1, "DH") && hvpgNumber(dash1 + 1, slash2, &dhBits)
            && hvpgSegmentIs(slash2 + 1, dash2, "AES")
            && hvpgNumber(dash2 + 1, dash2 + 1 + std::strlen(dash2 + 1), &aesBits);
    }
    if (!ok) {
        m_Error.setError(
            ErrIncompatibleVersion, "Incompatible version '%s', upgrade required", v ? v : "");
        return false;
    }
    if (!hvpgCheckVersion(major, dhBits, aesBits))
        return false;
    m_MajorVersion = major;
    m_DHBits = dhBits;
    m_AESKeyBytes = aesBits / 8;
    return true;
}

// What has been taken over before a failing step, such as the sizes or the group, is not rolled
// back, so a failed import leaves the object unfit for further use.
bool HVPGKey::hvpgImportKey(CSVarchar text, bool publicOnly)
{
    // The version first: it bounds the group, and a key from outside is held
    // to it before anything costly is done with the group.
    if (!hvpgLoadVersionString(m_Version))
        return false;
    CSVarbin prime = getKey(text, "dh-prime-number", true);
    CSBufferRelease releasePrime(prime);
    if (!prime.getData())
        return false;
    // An empty prime has 0 bits and so fails the size test below before its last byte is looked
    // at.
    const QByteArray primeBytes = hvpgByteArray(prime);
    // Key generation costs the cube of the prime's size: a prime of any
    // other size than the version names, or an even one, is refused here.
    if (hvpgBitLength(primeBytes) != m_DHBits || (primeBytes.at(primeBytes.size() - 1) & 1) == 0) {
        m_Error.setError(ErrIncompatibleVersion, "DH prime does not match the key version");
        return false;
    }
    CSVarchar generatorText = getValue(text, "dh-generator", true);
    CSBufferRelease releaseGenerator(generatorText);
    if (!generatorText.getData())
        return false;
    int generator = 0;
    if (!hvpgGenerator(generatorText.getCString(), &generator)) {
        m_Error.setError(ErrIncompatibleVersion, "Invalid DH generator");
        return false;
    }
    if (!m_DiffieHellman.setGeneratorAndPrimeNumber(generator, primeBytes)) {
        copyDHError();
        return false;
    }

    // Asked for as optional: a text without a private key is no error but leads to the recipient
    // branch below.
    CSVarbin privateBlob = getKey(text, "dh-private-key", false);
    CSBufferRelease releaseBlob(privateBlob);
    CSVarbin publicKey = getKey(text, "dh-public-key", true);
    CSBufferRelease releasePublic(publicKey);
    if (!publicKey.getData())
        return false;
    if (!hvpgPublicKeyInGroup(hvpgByteArray(publicKey), primeBytes)) {
        m_Error.setError(ErrIncompatibleVersion, "Invalid DH public key");
        return false;
    }

    // State from an earlier import goes first, since these two buffers decide what the other
    // methods allow.
    m_EncryptedPrivateKey.setNull(true);
    m_PeerPublicKey.setNull(false);
    if (!privateBlob.getData() || publicOnly) {
        // The key of a recipient: make our one-time pair in its group.
        if (!m_DiffieHellman.generateKeys()) {
            copyDHError();
            return false;
        }
        // Stored only once the one-time pair exists, so a set m_PeerPublicKey also means that
        // hvpgEncrypt has a private key to work with.
        m_PeerPublicKey = publicKey.take();
        return true;
    }
    if (!m_DiffieHellman.setPublicKey(hvpgByteArray(publicKey))) {
        copyDHError();
        return false;
    }
    // The blob is kept as it came. hvpgDecrypt refuses to work until hvpgSetPassPhrase has opened
    // it.
    m_EncryptedPrivateKey = privateBlob.take();
    return true;
}

CSVarchar HVPGKey::hvpgExportKey(std::function<bool()> abort, const char *passPhrase)
{
    CSVarchar result;
    // After a recipient import the engine's private key is the one-time key, which does not belong
    // to the public key exported below, so a private export is refused.
    if (passPhrase && m_PeerPublicKey.getData()) {
        m_Error.setError(ErrPrivateKeyRequired, "Private key required");
        return result;
    }
    const QByteArray prime = m_DiffieHellman.getPrimeNumber();
    const unsigned long generator = m_DiffieHellman.getGenerator();
    // A key imported for sending exports the recipient's key it was given,
    // not the one-time key made for it.
    const QByteArray publicKey = m_PeerPublicKey.getData() ? hvpgByteArray(m_PeerPublicKey)
                                                           : m_DiffieHellman.getPublicKey();
    if (prime.isEmpty() || generator == 0 || publicKey.isEmpty()) {
        copyDHError();
        return result;
    }

    CSVarbin privateBlob;
    CSBufferRelease releaseBlob(privateBlob);
    if (passPhrase) {
        if (m_EncryptedPrivateKey.getData()) {
            // A copy, because releaseBlob lets go of privateBlob while the member has to keep its
            // data. The given pass phrase is not tried on it: the blob leaves under the one it was
            // imported with.
            privateBlob = m_EncryptedPrivateKey.copy();
        } else {
            QByteArray privateKey = m_DiffieHellman.getPrivateKey();
            if (privateKey.isEmpty()) {
                copyDHError();
                return result;
            }
            // The derivation must match hvpgSetPassPhrase: the 16-byte MD5 of the pass phrase is
            // the AES key, whatever m_AESKeyBytes says. The blob format is likewise fixed at 1 and
            // does not follow m_MajorVersion.
            CSMd5 md5;
            CSVarbin password = md5.md5_string(passPhrase);
            CSBufferRelease releasePassword(password, true);
            privateBlob = aesEncrypt(std::move(abort), 1, password, 16,
                reinterpret_cast<const unsigned char *>(privateKey.constData()), privateKey.size());
            // Overwritten before the result is tested, so that the failure path does it as well.
            privateKey.fill('\0');
            if (!privateBlob.getData())
                return result;
        }
        if (!privateBlob.getData()) {
            m_Error.setOutOfMemory("HVPG");
            return result;
        }
    }

    CSVarbin primeBytes = hvpgBytes(prime);
    CSBufferRelease releasePrime(primeBytes);
    CSVarbin publicBytes = hvpgBytes(publicKey);
    CSBufferRelease releasePublicBytes(publicBytes);
    CSVarchar primeText = b64Encode(primeBytes, 0);
    CSBufferRelease releasePrimeText(primeText);
    CSVarchar publicText = b64Encode(publicBytes, 0);
    CSBufferRelease releasePublicText(publicText);
    CSVarchar blobText;
    CSBufferRelease releaseBlobText(blobText);
    if (passPhrase)
        blobText = b64Encode(privateBlob, 0);
    // For a public export blobText is null on purpose, so it counts as a failure only when there
    // is a pass phrase.
    if (!primeText.getData() || !publicText.getData() || (passPhrase && !blobText.getData())) {
        m_Error.setOutOfMemory("HVPG");
        return result;
    }
    bool ok = result.setCString("dh-prime-number=") && result.append(primeText)
        && result.append("\r\ndh-generator=")
        && result.append(QByteArray::number(quint64(generator)).constData())
        && result.append("\r\ndh-public-key=") && result.append(publicText)
        && result.append("\r\n");
    if (ok && passPhrase)
        ok = result.append("dh-private-key=") && result.append(blobText) && result.append("\r\n");
    if (!ok) {
        result.setNull(false);
        m_Error.setOutOfMemory("HVPG");
    }
    return result;
}

// Three cases end before any decryption. A recipient's key needs no pass phrase, so even null
// succeeds; for an own key null is an error; and a private key already in the clear gives true
// without testing the pass phrase, so true does not prove that it was the right one.
bool HVPGKey::hvpgSetPassPhrase(std::function<bool()> abort, const char *passPhrase)
{
    if (m_PeerPublicKey.getData())
        return true;
    if (!passPhrase) {
        m_Error.setError(ErrPrivateKeyRequired, "Pass phrase required");
        return false;
    }
    if (!m_EncryptedPrivateKey.getData())
        return true;
    CSMd5 md5;
    CSVarbin password = md5.md5_string(passPhrase);
    CSBufferRelease releasePassword(password, true);
    CSVarchar privateKey = aesDecrypt(std::move(abort), password, 16, m_EncryptedPrivateKey);
    CSBufferRelease releasePrivate(privateKey, true);
    if (!privateKey.getData())
        return false;
    QByteArray bytes = hvpgByteArray(privateKey);
    const bool ok = m_DiffieHellman.setPrivateKey(bytes);
    bytes.fill('\0');
    if (!ok) {
        copyDHError();
        return false;
    }
    // Cleared only after the engine has accepted the key. Until then the object still counts as
    // locked and another pass phrase can be tried.
    m_EncryptedPrivateKey.setNull(true);
    return true;
}

// Combines the one-time private key with the recipient's public key. The recipient reaches the
// same secret from the own private key and the one-time public key sent in front of the blob. The
// pair dates from the import, so two calls on one object send the same public key.
CSVarchar HVPGKey::hvpgEncrypt(std::function<bool()> abort, const unsigned char *data, int length)
{
    CSVarchar result;
    if (!m_PeerPublicKey.getData()) {
        m_Error.setError(ErrPublicKeyRequired, "Public key required");
        return result;
    }
    QByteArray secret = m_DiffieHellman.getSharedSecret(hvpgByteArray(m_PeerPublicKey));
    if (secret.isEmpty()) {
        copyDHError();
        return result;
    }
    CSVarbin password = hvpgBytes(secret);
    // The password buffer holds its own copy by now, so the first one can be overwritten at once.
    secret.fill('\0');
    CSBufferRelease releasePassword(password, true);
    CSVarbin ownPublic = hvpgBytes(m_DiffieHellman.getPublicKey());
    CSBufferRelease releaseOwn(ownPublic);
    if (!ownPublic.getData()) {
        copyDHError();
        return result;
    }
    CSVarchar ownText = b64Encode(ownPublic, 0);
    CSBufferRelease releaseOwnText(ownText);
    if (!password.getData() || !ownText.getData()) {
        m_Error.setOutOfMemory("HVPG");
        return result;
    }
    CSVarbin blob
        = aesEncrypt(std::move(abort), m_MajorVersion, password, m_AESKeyBytes, data, length);
    CSBufferRelease releaseBlob(blob);
    if (!blob.getData())
        return result;
    // The blob is binary and may contain zero bytes, so it is appended by size and not as a C
    // string.
    if (!result.setCString("public-key=") || !result.append(ownText) || !result.append("\r\n\r\n")
        || !result.appendData(blob.getData(), blob.getSize())) {
        result.setNull(false);
        m_Error.setOutOfMemory("HVPG");
    }
    return result;
}

CSVarchar HVPGKey::hvpgDecrypt(std::function<bool()> abort, CSVarchar text)
{
    CSVarchar result;
    const char *all = text.getCString();
    if (!all)
        return result;
    if (m_PeerPublicKey.getData()) {
        m_Error.setError(ErrPrivateKeyRequired, "Private key required");
        return result;
    }
    if (m_EncryptedPrivateKey.getData()) {
        m_Error.setError(ErrPrivateKeyRequired, "Private key must be decrypted");
        return result;
    }
    CSVarbin sender = getKey(text, "public-key", true);
    CSBufferRelease releaseSender(sender);
    if (!sender.getData())
        return result;
    // The first empty line ends the header; the same four bytes inside the binary blob do not
    // matter. With "public-key=QUJD" the gap is at 15 and the blob starts at 19.
    const char *gap = std::strstr(all, "\r\n\r\n");
    // Without an empty line the offset equals the text size, which leaves an empty blob for
    // aesDecrypt to judge.
    const int offset = gap ? static_cast<int>(gap - all) + 4 : text.getSize();
    CSVarbin blob;
    CSBufferRelease releaseBlob(blob);
    if (!blob.setData(text.getData() + offset, text.getSize() - offset)) {
        m_Error.setOutOfMemory("HVPG");
        return result;
    }
    QByteArray secret = m_DiffieHellman.getSharedSecret(hvpgByteArray(sender));
    if (secret.isEmpty()) {
        copyDHError();
        return result;
    }
    CSVarbin password = hvpgBytes(secret);
    secret.fill('\0');
    CSBufferRelease releasePassword(password, true);
    if (!password.getData()) {
        m_Error.setOutOfMemory("HVPG");
        return result;
    }
    // The key length must be the one the sender used; both sides take it from the version string
    // of the same key.
    return aesDecrypt(std::move(abort), password, m_AESKeyBytes, blob);
}
