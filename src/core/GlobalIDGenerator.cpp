#include "core/GlobalIDGenerator.h"

#include <QDateTime>
#include <QGlobalStatic>
#include <QMutexLocker>

#include "RegServerCom/RegServer.h"
#include "cryptography/SAES.h"
#include "kernel/Global.h"

namespace {
// The digits and the letters A to V with I, L and O replaced by X, Y and Z,
// which cannot be mistaken for 1 and 0 when an ID is read aloud or typed.
const char kAlphabet[] = "0123456789ABCDEFGHXJKYMNZPQRSTUV";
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

QByteArray CGlobalIDGenerator::createGlobalID()
{
    QMutexLocker locker(&m_Mutex);

    const quint32 random = CSAES::aes_get_rand();
    const CRegServer *regServer = sRegServer();
    const quint64 deviceID = regServer ? regServer->getRegServerDeviceID() : 0;
    const quint64 micros = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000u;

    // A counter at 0 (first ID of the process, or wrapped round) starts again
    // at a random value, so that separate runs do not repeat each other's counts.
    const quint32 counter = m_Counter ? m_Counter : CSAES::aes_get_rand();
    m_Counter = counter + 1u;

    QByteArray bits;
    bits.reserve(20);
    bits += toBytes(random);
    bits += toBytes(quint32(deviceID));
    bits += toBytes(quint32(micros >> 32));
    bits += toBytes(quint32(micros));
    bits += toBytes(counter);

    const QString global_id = toBase32(bits);
    KM_ASSERT_RETURN(global_id.size() == 32, QByteArray());
    return global_id.toLatin1();
}

QByteArray CGlobalIDGenerator::toBytes(unsigned int value)
{
    QByteArray bytes(4, '\0');
    bytes[0] = char(value >> 24);
    bytes[1] = char(value >> 16);
    bytes[2] = char(value >> 8);
    bytes[3] = char(value);
    return bytes;
}

QString CGlobalIDGenerator::toBase32(const QByteArray &bits)
{
    KM_ASSERT((bits.length() % 5) == 0);
    QString text;
    text.reserve((bits.length() + 4) / 5 * 8);
    for (int group = 0; group < bits.length(); group += 5) {
        quint64 number = 0;
        for (int i = 0; i < 5; ++i) {
            const int index = group + i;
            const quint8 byte = index < bits.length() ? quint8(bits.at(index)) : 0;
            number = (number << 8) | byte;
        }
        for (int shift = 35; shift >= 0; shift -= 5)
            text += QLatin1Char(kAlphabet[(number >> shift) & 0x1f]);
    }
    return text;
}
