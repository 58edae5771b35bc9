/*
 * Runs one blob encryption or decryption by lending two devices to the base class engine for the
 * length of the call. The engine calls back into the block methods, which go through the virtual
 * read and write, so a subclass can change how bytes move and keep the error handling. A failed
 * callback stores a device text and hands the engine a number, by which getErrorString later
 * chooses between that text and the engine's own.
 */
#include "cryptography/AESCrypter.h"

#include <QIODevice>

#include "cryptography/KeyAES.h"

namespace {

std::function<bool()> aesCrypterContinue(std::function<bool()> cont)
{
    // Calling an empty std::function throws, so a caller without a callback gets one that lets the
    // engine run on.
    return cont ? cont : [] { return true; };
}

} // namespace

CAESCrypter::CAESCrypter(int version)
    : m_Version(version)
    , m_In(nullptr)
    , m_Out(nullptr)
{
}

CAESCrypter::~CAESCrypter() = default;

int CAESCrypter::aes_read_block(unsigned char *buffer, int length, int *error)
{
    const int got = m_In ? read(*m_In, reinterpret_cast<char *>(buffer), length) : -1;
    if (got < 0) {
        m_ErrorString = QStringLiteral("Read error: %1")
                            .arg(m_In ? m_In->errorString() : QStringLiteral("no device"));
        if (error)
            *error = DeviceError;
        return -1;
    }
    return got;
}

int CAESCrypter::aes_write_block(unsigned char *buffer, int length, int *error)
{
    if (!m_Out || !write(*m_Out, reinterpret_cast<char *>(buffer), length)) {
        m_ErrorString = QStringLiteral("Write error: %1")
                            .arg(m_Out ? m_Out->errorString() : QStringLiteral("no device"));
        if (error)
            *error = DeviceError;
        return -1;
    }
    return length;
}

int CAESCrypter::read(QIODevice &device, char *buffer, int n)
{
    // A device may hand out fewer bytes than asked before its end; the
    // engine reads short pieces only at the end, so fill the piece.
    int total = 0;
    while (total < n) {
        // With n = 16, a device giving 10 and then 6 bytes yields 16; one giving 10 and then 0
        // yields 10. An error after the first 10 yields -1, and the partial count is dropped.
        const qint64 got = device.read(buffer + total, n - total);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        total += int(got);
    }
    return total;
}

bool CAESCrypter::write(QIODevice &device, char *buffer, int n)
{
    return device.write(buffer, n) == n;
}

bool CAESCrypter::encrypt(std::function<bool()> cont, CSAES::CryptType type, const CKeyAES &key,
    QIODevice &in, QIODevice &out)
{
    m_In = &in;
    m_Out = &out;
    const bool ok = aes_encrypt(
        aesCrypterContinue(std::move(cont)), m_Version, type, key.getData(), key.getSize());
    // Cleared so that the object keeps no pointer to a caller's device; a block call after this
    // reports "no device".
    m_In = nullptr;
    m_Out = nullptr;
    return ok;
}

bool CAESCrypter::decrypt(
    std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out)
{
    m_In = &in;
    m_Out = &out;
    const bool ok = aes_decrypt(aesCrypterContinue(std::move(cont)), key.getData(), key.getSize());
    m_In = nullptr;
    m_Out = nullptr;
    return ok;
}

void CAESCrypter::setLateWriteError(const QIODevice &device)
{
    m_ErrorString = QStringLiteral("Write error: %1").arg(device.errorString());
    m_LateWriteError = true;
}

QString CAESCrypter::getErrorString()
{
    // Must come before the engine is asked: it had already finished when this write failed, so its
    // error number does not tell of the failure.
    if (m_LateWriteError)
        return m_ErrorString;
    int code = 0;
    char *message = nullptr;
    aes_get_error(&code, &message);
    if (code == DeviceError)
        return m_ErrorString;
    return QString::fromUtf8(message ? message : "");
}
