/*
 * Checks the generator of 32-character global IDs from its parts to the finished text. toBytes and
 * toBase32 are compared with fixed vectors, and decode(), written separately, turns an ID back
 * into five 32-bit numbers so that the tests can examine them: a random number, the low half of
 * the device ID, the time in two halves and a counter. A fixed random source makes the random
 * parts predictable for one test. The last test draws IDs in several threads to show that the
 * shared counter does not repeat.
 */
#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "cryptography/SAES.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A character's position is its digit value. X, Y and Z stand at 18, 21 and 24 where I, L and O
// would follow in order. decode() relies on this matching the characters that toBase32 writes.
const QString kAlphabet = QStringLiteral("0123456789ABCDEFGHXJKYMNZPQRSTUV");

// A generator of its own, with a counter that starts at 0 like the process's.
class CFreshGenerator : public CGlobalIDGenerator
{
public:
    // Public, so that a test can build a generator on the stack instead of using instance(), whose
    // counter other tests may already have moved.
    CFreshGenerator() = default;
};

// Every random byte the engine hands out is 0x5A.
void fixedRandom(unsigned char *buffer, int length)
{
    for (int i = 0; i < length; ++i)
        buffer[i] = 0x5a;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Independent reading of an ID: the five numbers it carries.
QList<quint32> decode(const QByteArray &id)
{
    // Works in groups of 8 characters: 8 digits of 5 bits are 40 bits, or 5 bytes. A 32-character
    // ID thus gives 4 groups, 20 bytes and 5 numbers. Characters after the last full group are
    // ignored.
    QByteArray bytes;
    for (int group = 0; group + 8 <= id.size(); group += 8) {
        quint64 number = 0;
        for (int i = 0; i < 8; ++i) {
            const int digit = kAlphabet.indexOf(QLatin1Char(id.at(group + i)));
            // A character outside the alphabet makes the whole result empty, which the callers
            // notice by its size.
            if (digit < 0)
                return {};
            number = (number << 5) | quint64(digit);
        }
        // Takes the 40 bits out from the top, so the bytes keep their big-endian order.
        for (int shift = 32; shift >= 0; shift -= 8)
            bytes += char((number >> shift) & 0xff);
    }
    // The casts through quint8 keep a byte of 0x80 or more from being sign-extended where char is
    // signed, which would spoil the higher bits of the number.
    QList<quint32> numbers;
    for (int i = 0; i + 4 <= bytes.size(); i += 4)
        numbers << (quint32(quint8(bytes[i])) << 24 | quint32(quint8(bytes[i + 1])) << 16
            | quint32(quint8(bytes[i + 2])) << 8 | quint32(quint8(bytes[i + 3])));
    return numbers;
}

} // namespace

class TestGlobalID : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    // Puts the normal random source back after a test, so the constant bytes cannot leak into the
    // tests that follow.
    void cleanup() { CSAES::setRandomSourceForTesting(nullptr); }

    void toBytesIsBigEndian_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("zero") << 0u << hex("00000000");
        QTest::newRow("one") << 1u << hex("00000001");
        QTest::newRow("mixed") << 0x01234567u << hex("01234567");
        QTest::newRow("max") << 0xffffffffu << hex("ffffffff");
    }

    void toBytesIsBigEndian()
    {
        QFETCH(uint, value);
        QTEST(CGlobalIDGenerator::toBytes(value), "bytes");
    }

    void toBase32Vectors_data()
    {
        QTest::addColumn<QByteArray>("bits");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString();
        // 20 bytes are 160 bits, which make 32 digits, the size of a full ID.
        QTest::newRow("twenty zero bytes") << QByteArray(20, '\0') << QString(32, '0');
        QTest::newRow("twenty FF bytes") << QByteArray(20, '\xff') << QString(32, 'V');
        QTest::newRow("18 is X, not I") << hex("0000000012") << "0000000X";
        QTest::newRow("17 is H") << hex("0000000011") << "0000000H";
        QTest::newRow("21 is Y, not L") << hex("0000000015") << "0000000Y";
        QTest::newRow("24 is Z, not O") << hex("0000000018") << "0000000Z";
        // The 40 bits split into the digits 0, 4, 17, 20, 10, 25, 28 and 9, which the alphabet
        // writes as 0 4 H K A P S 9.
        QTest::newRow("0123456789") << hex("0123456789") << "04HKAPS9";
        // Only the top bit is set, so the first digit is binary 10000 = 16, written G.
        QTest::newRow("first byte most significant") << hex("8000000000") << "G0000000";
        QTest::newRow("groups in order") << hex("00000000010000000002") << "0000000100000002";
        QByteArray five;
        for (quint32 n : {1u, 2u, 3u, 4u, 5u})
            five += CGlobalIDGenerator::toBytes(n);
        // The 32-bit numbers do not line up with 5-bit digits. The 1 ends at the second bit of the
        // seventh digit, giving 01000 = 8, and the 2 shows up as a 4 in the thirteenth.
        QTest::newRow("numbers 1 to 5") << five << "0000008000004000001G00000G000005";
    }

    void toBase32Vectors()
    {
        QFETCH(QByteArray, bits);
        CLogCapture capture;
        QTEST(CGlobalIDGenerator::toBase32(bits), "text");
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void toBase32PadsShortGroup()
    {
        CLogCapture capture;
        // Three bytes are filled up with zero bits to a group of five, so 0x012345 becomes 04HKA
        // and three zeros. In the second input the left-over 0xFF gives 11111 and 11100, written V
        // and S.
        QCOMPARE(CGlobalIDGenerator::toBase32(hex("012345")), QStringLiteral("04HKA000"));
        QCOMPARE(
            CGlobalIDGenerator::toBase32(hex("0123456789ff")), QStringLiteral("04HKAPS9VS000000"));
        const auto asserts = capture.withTag("[Assert]");
        // One assertion is logged for each of the two inputs whose length is no multiple of five;
        // the text is still returned.
        QCOMPARE(asserts.size(), 2);
        QVERIFY2(asserts.first().text.contains("\"(bits.length() % 5) == 0\""),
            qPrintable(asserts.first().text));
    }

    void alphabetCoversEveryDigit()
    {
        // Each of the 32 digit values, one per character, in a 20-byte input.
        QByteArray bits(20, '\0');
        // Packs the values 0 to 31 as 5-bit digits, 160 bits in total, and writes a byte as soon
        // as 8 bits are waiting. Old bits are shifted out of the top of acc, which is harmless
        // since at most the lowest 12 are still in use.
        quint64 acc = 0;
        int filled = 0, byte = 0;
        for (int v = 0; v < 32; ++v) {
            acc = (acc << 5) | quint64(v);
            filled += 5;
            while (filled >= 8) {
                filled -= 8;
                bits[byte++] = char((acc >> filled) & 0xff);
            }
        }
        QCOMPARE(CGlobalIDGenerator::toBase32(bits), kAlphabet);
        for (QChar c : kAlphabet) {
            QVERIFY(c != 'I' && c != 'L' && c != 'O');
        }
    }

    void singleton()
    {
        CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
        QVERIFY(generator);
        QCOMPARE(CGlobalIDGenerator::instance(), generator);
        QVERIFY(CGlobalIDGenerator::exists());
        QVERIFY(!CGlobalIDGenerator::isDestroyed());
    }

    void idCarriesDeviceTimeAndCounter()
    {
        // The two halves differ, so the checks on the second number show that only the low half,
        // 0x87654321, goes into the ID.
        CRegServer::instance()->setRegServerDeviceID(0x1234567887654321ull);
        CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();

        // The time is carried in microseconds but read here in milliseconds, so both limits are
        // multiplied by 1000. Taken before and after the two calls, they enclose the times in the
        // IDs.
        const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000u;
        const QByteArray first = generator->createGlobalID();
        const QByteArray second = generator->createGlobalID();
        const quint64 after = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000u;

        QCOMPARE(first.size(), 32);
        QCOMPARE(second.size(), 32);
        QVERIFY(first != second);
        const QList<quint32> a = decode(first);
        const QList<quint32> b = decode(second);
        QCOMPARE(a.size(), 5);
        QCOMPARE(b.size(), 5);

        QCOMPARE(a[1], 0x87654321u);
        QCOMPARE(b[1], 0x87654321u);
        const quint64 timeA = quint64(a[2]) << 32 | a[3];
        const quint64 timeB = quint64(b[2]) << 32 | b[3];
        QVERIFY(timeA >= before && timeA <= after);
        QVERIFY(timeB >= timeA && timeB <= after);
        // A remainder of 0 shows that the time has millisecond resolution and is only scaled up.
        QCOMPARE(timeA % 1000u, quint64(0));
        // The sum is unsigned 32-bit, so the check also holds when the counter wraps from
        // 0xFFFFFFFF to 0.
        QCOMPARE(b[4], a[4] + 1u);
    }

    void firstCounterIsRandom()
    {
        CRegServer::instance()->setRegServerDeviceID(5);
        // Installed before the generator is made, so its first draw already comes from the fixed
        // source.
        CSAES::setRandomSourceForTesting(fixedRandom);
        CFreshGenerator generator;
        const QList<quint32> first = decode(generator.createGlobalID());
        const QList<quint32> second = decode(generator.createGlobalID());
        QCOMPARE(first.size(), 5);
        QCOMPARE(second.size(), 5);
        QCOMPARE(first[0], 0x5a5a5a5au);
        QCOMPARE(first[1], 5u);
        QCOMPARE(first[4], 0x5a5a5a5au);
        QCOMPARE(second[0], 0x5a5a5a5au);
        // The counter starts at the random value and goes up by one, from 0x5A5A5A5A to
        // 0x5A5A5A5B, while the first number is drawn again and stays the same.
        QCOMPARE(second[4], 0x5a5a5a5bu);
    }

    void idUsesOnlyTheAlphabet()
    {
        const QByteArray id = CGlobalIDGenerator::instance()->createGlobalID();
        QCOMPARE(id.size(), 32);
        for (char c : id) {
            QVERIFY2(kAlphabet.contains(QLatin1Char(c)), id.constData());
            QVERIFY(c != 'I' && c != 'L' && c != 'O');
        }
    }

    void idsFromManyThreadsAreDistinct()
    {
        const int threadCount = 8;
        const int perThread = 10000;
        QList<QByteArray> results[threadCount];
        QList<QThread *> threads;
        for (int t = 0; t < threadCount; ++t) {
            // The lambda copies this pointer, so a thread appends only to its own list and no lock
            // is needed; the lists are read after the threads have ended.
            QList<QByteArray> *out = &results[t];
            threads << QThread::create([out] {
                out->reserve(perThread);
                for (int i = 0; i < perThread; ++i)
                    out->append(CGlobalIDGenerator::instance()->createGlobalID());
            });
        }
        for (QThread *thread : threads)
            thread->start();
        // wait() has to succeed before the delete, as a QThread must not be destroyed while it
        // runs.
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }

        QSet<QByteArray> all;
        QSet<quint32> counters;
        for (const auto &list : results) {
            QCOMPARE(list.size(), perThread);
            for (const QByteArray &id : list) {
                QCOMPARE(id.size(), 32);
                all.insert(id);
                // value(4) gives 0 for an ID that failed to decode, instead of reading out of
                // range. Several such IDs would then fall together and lower the count.
                counters.insert(decode(id).value(4));
            }
        }
        QCOMPARE(all.size(), threadCount * perThread);
        // The shared counter hands every ID its own value.
        QCOMPARE(counters.size(), threadCount * perThread);
    }
};

KM_TEST_MAIN(TestGlobalID)
#include "tst_globalid.moc"
