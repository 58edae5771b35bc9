/*
 * Keeps the process-wide state of local encryption behind one mutex: two status values, the keys,
 * the export mark and the 8-byte file tag. setFileMagic folds a salt into the tag, getFileMagic
 * puts the tag into a 16-byte file header, and verifyFileMagic compares such a header with it;
 * getSaltedKey derives the key for one salt from the hashed super-PIN. Apart from that state, the
 * code turns a super-PIN into typed text and back, checks recovery codes and hashes PINs. The
 * state setters release the mutex before they emit superPinStateChanged.
 */
#include "cryptography/SuperPIN.h"

#include <cctype>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QGlobalStatic>
#include <QMutexLocker>

#include <quazip/quazip.h>

#include "cryptography/EncryptedFile.h"
#include "cryptography/HashMd5.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/SignalHub.h"

namespace {

// Digits, then the letters without I, L, O and S.
const char s_SuperPinAlphabet[] = "0123456789ABCDEFGHJKMNPQRTUVWXYZ";
// The recovery code's letter table: CRC / 10 picks the letter.
const char s_RecoveryLetters[] = "ABCDEFGHJKMNPQRSTUVWXYZILO";
// 32 super-PIN bytes, 6 zero bits and the CRC-8: 270 bits in 35 bytes.
constexpr int kSuperPinBufferSize = 35;
// 32 bytes are bits 0 to 255 and the six zero bits are 256 to 261, so the CRC starts at 262 and
// ends at 269: 270 bits, or 54 symbols of 5 bits.
constexpr int kSuperPinCrcBit = 262;
constexpr int kSuperPinHashIterationsExponent = 14;

// The value of a super-PIN symbol byte, -1 when it is none; -2 for a byte
// that is skipped (hyphen, white space).
int superPinSymbolValue(unsigned char c)
{
    if (c == '-' || std::isspace(c))
        return -2;
    if (c >= 0x80)
        return -1;
    c = static_cast<unsigned char>(std::toupper(c));
    // Letters missing from the alphabet are read as the digits they resemble, so a typed "l"
    // becomes "L", then "1", and gives the value 1.
    if (c == 'I' || c == 'L')
        c = '1';
    else if (c == 'O')
        c = '0';
    else if (c == 'S')
        c = '5';
    const char *p = std::strchr(s_SuperPinAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte has to be refused
    // separately; it would otherwise yield 32, which does not fit in 5 bits.
    if (!p || c == 0)
        return -1;
    return int(p - s_SuperPinAlphabet);
}

} // namespace

const char CSuperPIN::s_SuperPinHashPrefix[] = "~spin#~";

// Created by the first instance() call; after its destruction at exit instance() returns null.
// exists() and isDestroyed() do not create it.
Q_GLOBAL_STATIC(CSuperPINSingleton, kmSuperPin)

CSuperPIN *CSuperPIN::instance()
{
    return kmSuperPin();
}

bool CSuperPIN::exists()
{
    return kmSuperPin.exists() && !kmSuperPin.isDestroyed();
}

bool CSuperPIN::isDestroyed()
{
    return kmSuperPin.isDestroyed();
}

CSuperPIN::CSuperPIN()
    : m_EncryptionStatus(ES_Undetermined)
    , m_SuperPinStatus(ES_Undetermined)
    , m_SuperPinExported(-1)
{
    std::memset(m_FileMagic, 0, sizeof(m_FileMagic));
    if (CSignalHub *hub = CSignalHub::instance()) {
        // Queued, so the hub's signal is emitted from the event loop of the hub's thread,
        // whichever thread changed the state.
        const bool connect_result = connect(this, SIGNAL(superPinStateChanged()), hub,
            SIGNAL(superPinStateChanged()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

CSuperPIN::~CSuperPIN()
{
    // The CKeyAES members wipe themselves; the tag and the package too.
    OPENSSL_cleanse(m_FileMagic, sizeof(m_FileMagic));
    m_SuperPinData.fill('\0');
}

// --- State ---------------------------------------------------------------------

CSuperPIN::EncryptionStatus CSuperPIN::getEncryptionStatus() const
{
    QMutexLocker locker(&m_Mutex);
    return m_EncryptionStatus;
}

// The inner block ends the lock before the signal goes out, so a directly connected slot can call
// the getters, which take the same mutex. Setting the current value again emits nothing. The other
// setters follow the same pattern.
void CSuperPIN::setEncryptionStatus(EncryptionStatus status)
{
    {
        QMutexLocker locker(&m_Mutex);
        if (m_EncryptionStatus == status)
            return;
        m_EncryptionStatus = status;
    }
    emit superPinStateChanged();
}

CSuperPIN::EncryptionStatus CSuperPIN::getSuperPinStatus() const
{
    QMutexLocker locker(&m_Mutex);
    return m_SuperPinStatus;
}

void CSuperPIN::setSuperPinStatus(EncryptionStatus status)
{
    {
        QMutexLocker locker(&m_Mutex);
        if (m_SuperPinStatus == status)
            return;
        m_SuperPinStatus = status;
    }
    emit superPinStateChanged();
}

void CSuperPIN::resetSuperPinStatus()
{
    {
        QMutexLocker locker(&m_Mutex);
        // Only the unlocked state steps back to locked; an undetermined or unencrypted status
        // stays as it is. Test and change share one lock, so no other setter can slip in between.
        if (m_SuperPinStatus != ES_EncryptedUnlocked)
            return;
        m_SuperPinStatus = ES_EncryptedLocked;
    }
    emit superPinStateChanged();
}

int CSuperPIN::getSuperPinExported() const
{
    QMutexLocker locker(&m_Mutex);
    return m_SuperPinExported;
}

void CSuperPIN::setSuperPinExported(int exported)
{
    {
        QMutexLocker locker(&m_Mutex);
        if (m_SuperPinExported == exported)
            return;
        m_SuperPinExported = exported;
    }
    emit superPinStateChanged();
}

CKeyAES CSuperPIN::getSuperPin() const
{
    QMutexLocker locker(&m_Mutex);
    return m_SuperPin;
}

CKeyAES CSuperPIN::getHashedSuperPin() const
{
    QMutexLocker locker(&m_Mutex);
    return m_HashedSuperPin;
}

CKeyAES CSuperPIN::getTempPassPhrase() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TempPassPhrase;
}

bool CSuperPIN::setTempPassPhrase(const CKeyAES &passPhrase)
{
    // Copied outside the lock; only the swap happens under it.
    CKeyAES copy;
    // When the copy fails, the previous pass phrase stays in place.
    if (!copy.setData(passPhrase.getData(), passPhrase.getSize()))
        return false;
    QMutexLocker locker(&m_Mutex);
    // Afterwards copy holds the old pass phrase. It was declared before locker and is therefore
    // destroyed after the mutex has been released.
    std::swap(m_TempPassPhrase, copy);
    return true;
}

int CSuperPIN::getPinLength()
{
    CSettings *settings = CKernel::sSettings();
    const QString text
        = settings ? settings->getSettingAsString(CSetting::SCREEN_LOCK_PIN) : QString();
    // At most three digits are accepted, so toInt cannot overflow: "6" gives 6, while an empty
    // text, "12a" and "1000" each give the default of 4.
    if (text.isEmpty() || text.size() > 3)
        return 4;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 4;
    }
    return text.toInt();
}

// --- Codes ---------------------------------------------------------------------

unsigned char CSuperPIN::crc_8(const unsigned char *data, int size)
{
    // Starts at 0xFF, works from the highest bit down with polynomial 0x31 and has no final XOR. A
    // single byte 0x00 gives 0xAC, and empty data gives 0xFF. Super-PIN texts, recovery codes and
    // file headers all depend on this exact variant.
    unsigned char crc = 0xFF;
    for (int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<unsigned char>((crc & 0x80) ? (crc << 1) ^ 0x31 : (crc << 1));
    }
    return crc;
}

// Writes 8 bits at any bit position, highest bit first. Bits before bitPos are kept, but the rest
// of the second byte is cleared, so values must be written in ascending order. Example: value 0xF8
// at bit 5 puts 111 into the low bits of byte 0 and makes byte 1 0xC0.
bool CSuperPIN::set_bits(int size, unsigned char *buffer, int bitPos, unsigned char value)
{
    if (!buffer || bitPos < 0)
        return false;
    const int byte = bitPos / 8;
    const int shift = bitPos % 8;
    if (byte >= size)
        return false;
    if (shift == 0) {
        buffer[byte] = value;
        return true;
    }
    // An unaligned value needs the following byte as well. The last of 54 symbols starts at bit
    // 265 and touches bytes 33 and 34, which is why the buffer has 35 bytes although 270 bits
    // would fit into 34.
    if (byte + 1 >= size)
        return false;
    const unsigned char keep = static_cast<unsigned char>(0xFF << (8 - shift));
    buffer[byte] = static_cast<unsigned char>((buffer[byte] & keep) | (value >> shift));
    buffer[byte + 1] = static_cast<unsigned char>(value << (8 - shift));
    return true;
}

// Reads 8 bits through a 16-bit window; beyond the end of the buffer the bits count as zero. Bytes
// 07 C0 read at bit 5 give 0x07C0 >> 3 = 0xF8. A bad position returns 0, which cannot be told from
// a real zero.
unsigned CSuperPIN::get_bits(int size, const unsigned char *buffer, int bitPos)
{
    if (!buffer || bitPos < 0)
        return 0;
    const int byte = bitPos / 8;
    const int shift = bitPos % 8;
    if (byte >= size)
        return 0;
    unsigned word = unsigned(buffer[byte]) << 8;
    if (byte + 1 < size)
        word |= buffer[byte + 1];
    return (word >> (8 - shift)) & 0xFFu;
}

CKeyAES CSuperPIN::stringToSuperPin(const CKeyAES &text) const
{
    const unsigned char *data = text.getData();
    int begin = 0;
    int end = text.getSize();
    if (!data)
        return CKeyAES();
    while (begin < end && std::isspace(data[begin]))
        ++begin;
    while (end > begin && std::isspace(data[end - 1]))
        --end;
    // Each symbol takes one byte, so a shorter text cannot be complete. Separators make the text
    // longer, so the exact count is checked after the loop.
    if (end - begin < SuperPinTextSymbols)
        return CKeyAES();

    unsigned char buffer[kSuperPinBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    int symbols = 0;
    bool ok = true;
    for (int i = begin; i < end && ok; ++i) {
        const int value = superPinSymbolValue(data[i]);
        if (value == -2)
            continue;
        if (value < 0 || symbols >= SuperPinTextSymbols) {
            ok = false;
            break;
        }
        // The shift by 3 moves the 5-bit value to the top of the byte that set_bits writes. The
        // three zero bits behind it are overwritten by the next symbol, 5 bits further on.
        ok = set_bits(
            kSuperPinBufferSize, buffer, symbols * 5, static_cast<unsigned char>(value << 3));
        ++symbols;
    }
    // Stays empty for a wrong symbol, a wrong count, a set filler bit or a CRC mismatch; the
    // caller cannot tell these apart.
    CKeyAES result;
    // Bits 256-261 stay zero; 262-269 carry the CRC of the 32 bytes.
    if (ok && symbols == SuperPinTextSymbols
        && (get_bits(kSuperPinBufferSize, buffer, 256) >> 2) == 0
        && get_bits(kSuperPinBufferSize, buffer, kSuperPinCrcBit) == crc_8(buffer, SuperPinSize))
        result.setData(buffer, SuperPinSize);
    // The buffer holds the super-PIN in the clear, so it is wiped on success and failure alike;
    // unlike memset, this call is not optimised away.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return result;
}

QString CSuperPIN::superPintoString(const CKeyAES &superPin)
{
    unsigned char buffer[kSuperPinBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    // A shorter key is padded with zeros and a longer one cut to SuperPinSize, so the result has
    // the full length even for an empty key.
    if (superPin.getData())
        std::memcpy(buffer, superPin.getData(), size_t(qMin(superPin.getSize(), SuperPinSize)));
    set_bits(kSuperPinBufferSize, buffer, kSuperPinCrcBit, crc_8(buffer, SuperPinSize));
    QString text;
    text.reserve(62);
    for (int k = 0; k < SuperPinTextSymbols; ++k) {
        // Takes the top 5 of the 8 bits read. A key starting with the bytes FF 00 gives 0xFF >> 3
        // = 31 and 0xE0 >> 3 = 28, so its text starts with "ZW".
        const unsigned symbol = get_bits(kSuperPinBufferSize, buffer, k * 5) >> 3;
        text.append(QLatin1Char(s_SuperPinAlphabet[symbol]));
        // A hyphen follows every sixth symbol except the last: 54 symbols and 8 hyphens make the
        // 62 characters reserved above.
        if (k % 6 == 5 && k != SuperPinTextSymbols - 1)
            text.append(QLatin1Char('-'));
    }
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return text;
}

bool CSuperPIN::isSuperPin(const QString &text) const
{
    return !stringToSuperPin(CKeyAES::fromString(text.trimmed())).isEmpty();
}

// The shape is a letter, a hyphen, two digits, a hyphen, four digits, a hyphen and four digits.
// The letter and the first digit carry the CRC of the other nine digits: a CRC of 137 is letter 13
// of the table, Q, and digit 7, so the code starts with "Q-7".
bool CSuperPIN::isRecoveryCode(const QString &text)
{
    if (text.size() != 14)
        return false;
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    const auto at = [&text](int position) { return text.at(position - 1).unicode(); };
    const auto isDigit = [](ushort c) { return c >= '0' && c <= '9'; };
    if (at(1) < 'A' || at(1) > 'Z')
        return false;
    if (at(2) != '-' || at(5) != '-' || at(10) != '-')
        return false;
    static const int digitPositions[] = {4, 6, 7, 8, 9, 11, 12, 13, 14};
    if (!isDigit(at(3)))
        return false;
    unsigned char digits[9];
    for (int i = 0; i < 9; ++i) {
        const ushort c = at(digitPositions[i]);
        if (!isDigit(c))
            return false;
        // The CRC runs over the digit values 0 to 9, not over their character codes.
        digits[i] = static_cast<unsigned char>(c - '0');
    }
    const char *letter = std::strchr(s_RecoveryLetters, char(at(1)));
    if (!letter)
        return false;
    const int j = int(letter - s_RecoveryLetters);
    const int check = at(3) - '0';
    return ((10 * j + check) % 256) == crc_8(digits, 9);
}

// superPin must point to SuperPinSize readable bytes. Salt and iteration exponent both enter the
// result, so a change to either makes stored hashes stop matching. A null pointer or a failed
// derivation gives a null string.
QString CSuperPIN::superPinHash(const unsigned char *superPin) const
{
    if (!superPin)
        return QString();
    const CKeyAES hash = CKeyAES::pbkdf(
        CKeyAES(superPin, SuperPinSize), superPinHashSalt(), kSuperPinHashIterationsExponent);
    if (hash.isEmpty())
        return QString();
    return QLatin1String(s_SuperPinHashPrefix) + hash.toBase64();
}

bool CSuperPIN::isSuperPinHash(const QString &text)
{
    return text.startsWith(QLatin1String(s_SuperPinHashPrefix), Qt::CaseSensitive);
}

QString CSuperPIN::legacyPinHash(const QString &pin) const
{
    CKeyAES input = CKeyAES::fromByteArray(legacyPinHashSalt());
    // The salt comes before the PIN; the order is part of the hash.
    input.appendData(pin.toUtf8());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char nothing = 0;
    if (EVP_Digest(input.getData() ? input.getData() : &nothing, size_t(input.getSize()), digest,
            &length, EVP_sha512(), nullptr)
        != 1) {
        KM_CRITICAL << "Failed to hash lock PIN.";
        return QString();
    }
    // The digest is treated as a C string: it ends at its first zero byte and is then decoded as
    // UTF-8, so bytes 41 42 00 give "AB". Invalid sequences become replacement characters, so the
    // text can be compared but not turned back into the digest. Both steps are part of the format.
    int cut = 0;
    while (cut < int(length) && digest[cut] != 0)
        ++cut;
    const QString result = QString::fromUtf8(reinterpret_cast<const char *>(digest), cut);
    OPENSSL_cleanse(digest, sizeof(digest));
    return result;
}

CKeyAES CSuperPIN::superPinHashSalt()
{
    CSettings *settings = CKernel::sSettings();
    return CKeyAES::fromHex(
        settings ? settings->getSettingAsString(CSetting::SUPER_PIN_HASH_SALT) : QString());
}

QByteArray CSuperPIN::legacyPinHashSalt()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::LEGACY_PIN_HASH_SALT).toUtf8()
                    : QByteArray();
}

// --- Local key -----------------------------------------------------------------

void CSuperPIN::setFileMagic(const CKeyAES &salt)
{
    // Folds the 16-byte MD5 of the salt into 8 bytes by XOR of its halves: 0x12 in byte 0 and 0x34
    // in byte 8 give tag byte 0x26. If hashing fails, the tag is all zeros. The work is done
    // before the lock is taken.
    const QByteArray digest = CHashMd5::hash(salt.toByteArray());
    unsigned char tag[8];
    std::memset(tag, 0, sizeof(tag));
    if (digest.size() == 16) {
        for (int i = 0; i < 8; ++i)
            tag[i] = static_cast<unsigned char>(digest.at(i) ^ digest.at(i + 8));
    }
    QMutexLocker locker(&m_Mutex);
    std::memcpy(m_FileMagic, tag, sizeof(tag));
}

// Layout: four fixed bytes, the tag in bytes 4 to 11, the version in 12, the CRC-8 of the tag in
// 13 and two fixed bytes. verifyFileMagic tests the same positions, so both must change together.
void CSuperPIN::getFileMagic(unsigned char (&header)[16]) const
{
    header[0] = 'K';
    header[1] = 'M';
    header[2] = 0x01;
    header[3] = 0x02;
    {
        QMutexLocker locker(&m_Mutex);
        std::memcpy(header + 4, m_FileMagic, 8);
    }
    header[12] = 2;
    header[13] = crc_8(header + 4, 8);
    header[14] = 0x05;
    header[15] = 0x06;
}

int CSuperPIN::verifyFileMagic(const unsigned char (&header)[16], unsigned char *version) const
{
    if (header[0] != 'K' || header[1] != 'M' || header[2] != 0x01 || header[3] != 0x02)
        return FM_Plain;
    const unsigned char v = header[12];
    // Set as soon as the first four bytes match, so the caller can receive a version even when the
    // result is FM_Plain.
    if (version)
        *version = v;

    unsigned char tag[8];
    EncryptionStatus status;
    {
        // Tag and status are copied under one lock, so neither can change between the two reads.
        QMutexLocker locker(&m_Mutex);
        std::memcpy(tag, m_FileMagic, sizeof(tag));
        status = m_EncryptionStatus;
    }
    const bool sameTag = std::memcmp(header + 4, tag, sizeof(tag)) == 0;
    // Version 1 has no CRC over the tag; byte 13 is the XOR of bytes 14 and 15. A header with
    // another tag is therefore reported as plain, not as a foreign key.
    if (v == 1)
        return (header[13] == (header[14] ^ header[15]) && sameTag) ? FM_LocalKey : FM_Plain;
    if (v == 0 || v > 100 || header[14] != 0x05 || header[15] != 0x06
        || header[13] != crc_8(header + 4, 8))
        return FM_Plain;
    // Versions 3 to 100 with an intact frame are reported as newer before the tag is compared, so
    // even a matching tag does not make them FM_LocalKey.
    if (v > 2)
        return FM_NewerFormat;
    if (sameTag)
        return FM_LocalKey;
    // The tag differs: without local encryption there is no key to compare with, otherwise the
    // file belongs to another key.
    if (status == ES_Undetermined || status == ES_NotEncrypted)
        return FM_NoLocalKey;
    return FM_ForeignKey;
}

// key must have room for 32 bytes and is left untouched when the result is false. The same hashed
// super-PIN and salt give the same key again, so a file can be reopened from its salt.
bool CSuperPIN::getSaltedKey(const unsigned char (&salt)[16], unsigned char *key) const
{
    const CKeyAES hashed = getHashedSuperPin();
    if (hashed.isEmpty() || !key)
        return false;
    const CKeyAES fileKey = CKeyAES::hmac(hashed, CKeyAES(salt, 16));
    if (fileKey.getSize() != 32)
        return false;
    std::memcpy(key, fileKey.getData(), 32);
    return true;
}

QuaZip *CSuperPIN::newZipFile(const QString &path)
{
    // QuaZip is no QObject and cannot own the device: the caller deletes it
    // after the archive.
    CEncryptedFile *device = new CEncryptedFile(path);
    // The status is read once, here: locking or unlocking later does not change the mode of a
    // device already created.
    device->setCryptMode(getEncryptionStatus() == ES_EncryptedUnlocked
            ? CEncryptedFile::CM_EncryptPlainFiles
            : CEncryptedFile::CM_NeverEncrypt);
    return new QuaZip(device);
}

// --- Tests ---------------------------------------------------------------------

void CSuperPIN::resetForTesting()
{
    // Returns the state to that of a new object under a single lock, without emitting
    // superPinStateChanged.
    QMutexLocker locker(&m_Mutex);
    m_SuperPinData.fill('\0');
    m_SuperPinData.clear();
    m_Pin.setNull();
    m_PassPhrase.setNull();
    m_EncryptionStatus = ES_Undetermined;
    m_HashedSuperPin.setNull();
    std::memset(m_FileMagic, 0, sizeof(m_FileMagic));
    m_SuperPinStatus = ES_Undetermined;
    m_SuperPin.setNull();
    m_SuperPinExported = -1;
    m_TempPassPhrase.setNull();
}

void CSuperPIN::installLocalKeyForTesting(const CKeyAES &superPin, const CKeyAES &hashSalt)
{
    CKeyAES hashed = CKeyAES::hmac(superPin, hashSalt);
    // Takes the mutex itself, so it has to be called outside the locked block below.
    setFileMagic(hashSalt);
    {
        QMutexLocker locker(&m_Mutex);
        std::swap(m_HashedSuperPin, hashed);
    }
    // Comes last, so that whoever reacts to the unlocked status already finds the tag and the
    // hashed super-PIN in place.
    setEncryptionStatus(ES_EncryptedUnlocked);
}

void CSuperPIN::installSuperPinForTesting(const CKeyAES &superPin)
{
    CKeyAES copy(superPin);
    {
        QMutexLocker locker(&m_Mutex);
        std::swap(m_SuperPin, copy);
    }
    // Set after the key, so the unlocked status is not visible before the super-PIN is there.
    setSuperPinStatus(ES_EncryptedUnlocked);
}
