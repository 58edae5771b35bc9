#include "core/GlobalIDGenerator.h"

#include <QDateTime>
#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "cryptography/SAES.h"
#include "kernel/Global.h"

namespace {
// The digits and the letters A to V with I, L and O replaced by X, Y and Z,
// which cannot be mistaken for 1 and 0 when an ID is read aloud or typed.
const char kAlphabet[] = "0123456789ABCDEFGHXJKYMNZPQRSTUV";

// Five 32-bit numbers: random, device, time high, time low, counter.
constexpr int kGlobalIDBytes = 20;

// Big-endian, into four bytes.
void globalIDPutNumber(unsigned char *bytes, quint32 value)
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

// Eight alphabet characters for every five bytes (a short last group is
// padded with zero bytes) into `text`, which has room for all of them.
void globalIDEncode(const unsigned char *bits, int length, char *text)
{
    for (int group = 0; group < length; group += 5) {
        quint64 number = 0;
        for (int i = 0; i < 5; ++i) {
            const int index = group + i;
            number = (number << 8) | (index < length ? bits[index] : 0u);
        }
        for (int shift = 35; shift >= 0; shift -= 5)
            *text++ = kAlphabet[(number >> shift) & 0x1f];
    }
}
} // namespace

Q_GLOBAL_STATIC(CGlobalIDGeneratorSingleton, kmGlobalIDGenerator)

CGlobalIDGenerator *CGlobalIDGenerator::instance()
{
    return kmGlobalIDGenerator();
}

bool CGlobalIDGenerator::exists()
{
    return kmGlobalIDGenerator.exists() && !kmGlobalIDGenerator.isDestroyed();
}

bool CGlobalIDGenerator::isDestroyed()
{
    return kmGlobalIDGenerator.isDestroyed();
}

CGlobalIDGenerator::CGlobalIDGenerator() = default;

CGlobalIDGenerator::~CGlobalIDGenerator() = default;

quint32 CGlobalIDGenerator::nextCounter()
{
    // A counter at 0 (first ID of the process, or wrapped round) starts again
    // at a random value, so that separate runs do not repeat each other's counts.
    quint32 current = m_Counter.load(std::memory_order_relaxed);
    quint32 start = 0;
    bool drawn = false;
    quint32 counter;
    do {
        if (current == 0 && !drawn) {
            start = CSAES::aes_get_rand();
            drawn = true;
        }
        counter = current ? current : start;
    } while (!m_Counter.compare_exchange_weak(current, counter + 1u, std::memory_order_relaxed));
    return counter;
}

QByteArray CGlobalIDGenerator::createGlobalID()
{
    const quint32 random = CSAES::aes_get_rand();
    const quint32 counter = nextCounter();
    const CRegServer *regServer = sRegServer();
    const quint64 deviceID = regServer ? regServer->getRegServerDeviceID() : 0;
    const quint64 micros = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000u;

    unsigned char bits[kGlobalIDBytes];
    globalIDPutNumber(bits, random);
    globalIDPutNumber(bits + 4, quint32(deviceID));
    globalIDPutNumber(bits + 8, quint32(micros >> 32));
    globalIDPutNumber(bits + 12, quint32(micros));
    globalIDPutNumber(bits + 16, counter);

    QByteArray id(kGlobalIDBytes / 5 * 8, Qt::Uninitialized);
    globalIDEncode(bits, kGlobalIDBytes, id.data());
    return id;
}

QByteArray CGlobalIDGenerator::toBytes(unsigned int value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    globalIDPutNumber(reinterpret_cast<unsigned char *>(bytes.data()), value);
    return bytes;
}

QString CGlobalIDGenerator::toBase32(const QByteArray &bits)
{
    KM_ASSERT((bits.length() % 5) == 0);
    QByteArray text((bits.length() + 4) / 5 * 8, Qt::Uninitialized);
    globalIDEncode(
        reinterpret_cast<const unsigned char *>(bits.constData()), bits.length(), text.data());
    return QString::fromLatin1(text);
}
