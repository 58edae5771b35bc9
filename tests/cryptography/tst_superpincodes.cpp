/*
 * Tests the super-PIN text form, recovery codes, PIN hashes, the 16-byte file header, key
 * derivation, and the state and locking of the CSuperPIN singleton. Expected values are mostly
 * rebuilt here with separate helper code, OpenSSL and QCryptographicHash, then compared with what
 * the class returns. The tests share one singleton, which is reset before each test function and
 * data row, so none may count on state left by another. HOME points to a temporary directory
 * before the singleton is first fetched.
 */
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/TestMain.h"

namespace {

// The index of a symbol is its 5-bit value, so there are exactly 32. I, L, O and S are left out;
// the reading tests expect them to be taken as 1, 1, 0 and 5.
const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRTUVWXYZ";

// Repeatable 32-byte test PINs; seed 0 starts with 13, 114, 215, 60. Both factors are odd, so
// modulo 256 the bytes within a PIN all differ, and so do the PINs of different seeds below 256.
QByteArray pinBytes(int seed)
{
    QByteArray bytes(32, '\0');
    for (int i = 0; i < 32; ++i)
        bytes[i] = char((seed * 37 + i * 101 + 13) & 0xff);
    return bytes;
}

// The CRC-8 with polynomial 0x31 and start value 0xFF, written out bit by bit.
int referenceCrc8(const QByteArray &data)
{
    // The highest bit goes in first and nothing is XORed in at the end, so empty data gives 0xFF.
    int crc = 0xff;
    for (const char c : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const int in = (quint8(c) >> bit) & 1;
            const int top = (crc >> 7) & 1;
            crc = (crc << 1) & 0xff;
            if (in ^ top)
                crc ^= 0x31;
        }
    }
    return crc;
}

// Super-PIN text made here from a bit string: 256 key bits, 6 zero bits and
// the CRC, five bits a symbol.
QString referenceText(const QByteArray &pin, int reservedBits = 0)
{
    QString bits;
    for (const char c : pin)
        bits += QStringLiteral("%1").arg(quint8(c), 8, 2, QLatin1Char('0'));
    // The CRC covers only the key bytes. Setting a reserved bit therefore leaves it right, and a
    // reader can refuse such a text only by looking at these bits.
    bits += QStringLiteral("%1").arg(reservedBits, 6, 2, QLatin1Char('0'));
    bits += QStringLiteral("%1").arg(referenceCrc8(pin), 8, 2, QLatin1Char('0'));
    QString text;
    // 256 + 6 + 8 = 270 bits make 54 symbols. A hyphen goes before every sixth one except the
    // first, which gives nine groups and 62 characters.
    for (int k = 0; k < 54; ++k) {
        if (k && k % 6 == 0)
            text += QLatin1Char('-');
        text += QLatin1Char(kAlphabet[bits.mid(k * 5, 5).toInt(nullptr, 2)]);
    }
    return text;
}

// A recovery code issued as the registration service does: CRC / 10 as the
// letter, CRC mod 10 as the check digit.
QString issueRecoveryCode(const QString &nineDigits)
{
    // The CRC runs over the digit values 0 to 9, not over their character codes.
    QByteArray values;
    for (const QChar c : nineDigits)
        values.append(char(c.digitValue()));
    const int crc = referenceCrc8(values);
    // A CRC is at most 255, so crc / 10 is at most 25 and the 26 letters cover it. The digits
    // 123456789 give CRC 140: letter 14 is R and the check digit is 0, hence R-01-2345-6789.
    const char letters[] = "ABCDEFGHJKMNPQRSTUVWXYZILO";
    return QStringLiteral("%1-%2%3-%4-%5")
        .arg(QLatin1Char(letters[crc / 10]))
        .arg(crc % 10)
        .arg(nineDigits.left(1), nineDigits.mid(1, 4), nineDigits.mid(5, 4));
}

// The last step of the hashes checked here: SHA-256 over the data and one added zero byte. Without
// that byte the results would not match.
QByteArray sha256Finish(const unsigned char *data, int length)
{
    return QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char *>(data), length) + QByteArray(1, '\0'),
        QCryptographicHash::Sha256);
}

// Taking the array by reference makes the compiler refuse a buffer that is not 16 bytes long.
QByteArray headerBytes(const unsigned char (&header)[16])
{
    return QByteArray(reinterpret_cast<const char *>(header), 16);
}

} // namespace

// Calls CSuperPIN directly and uses its ForTesting methods to put keys in place without the steps
// a user would go through.
class TestSuperPinCodes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // Must come before the first call of instance(), so that a home directory looked up from
        // then on is the temporary one.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        QVERIFY(CSuperPIN::instance());
        QVERIFY(CSuperPIN::exists());
        QVERIFY(!CSuperPIN::isDestroyed());
    }

    // QtTest calls this before each test function and again before each data row.
    void init() { CSuperPIN::instance()->resetForTesting(); }

    void crc8()
    {
        const QByteArray check("123456789");
        // 0xF7 is the published check value for this polynomial and start value over the text
        // 123456789. It ties the CRC to a known constant, while the loop below compares it with
        // the reference.
        QCOMPARE(int(CSuperPIN::crc_8(
                     reinterpret_cast<const unsigned char *>(check.constData()), check.size())),
            0xF7);
        for (int seed = 0; seed < 20; ++seed) {
            const QByteArray bytes = pinBytes(seed);
            QCOMPARE(int(CSuperPIN::crc_8(
                         reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size())),
                referenceCrc8(bytes));
        }
    }

    void zeroSuperPinText()
    {
        const CKeyAES zeros = CKeyAES::fromByteArray(QByteArray(32, '\0'));
        const QString text = CSuperPIN::superPintoString(zeros);
        // With a zero key only the CRC shows. The last two symbols, 5 and F, are 00101 and 01111;
        // their low eight bits are 10101111, so the CRC of 32 zero bytes is 0xAF.
        QCOMPARE(
            text, QStringLiteral("000000-000000-000000-000000-000000-000000-000000-000000-00005F"));
        QCOMPARE(text, referenceText(QByteArray(32, '\0')));
        const CKeyAES back = CSuperPIN::instance()->stringToSuperPin(CKeyAES::fromString(text));
        QCOMPARE(back.toByteArray(), QByteArray(32, '\0'));
    }

    void textRoundTrip()
    {
        for (int seed = 0; seed < 50; ++seed) {
            const QByteArray pin = pinBytes(seed);
            const QString text = CSuperPIN::superPintoString(CKeyAES::fromByteArray(pin));
            // 54 symbols and 8 hyphens.
            QCOMPARE(text.size(), 62);
            QCOMPARE(text, referenceText(pin));
            QCOMPARE(
                CSuperPIN::instance()->stringToSuperPin(CKeyAES::fromString(text)).toByteArray(),
                pin);
            QVERIFY(CSuperPIN::instance()->isSuperPin(text));
        }
    }

    void readingLeniencies_data()
    {
        QTest::addColumn<QString>("text");
        // Symbols 0, 1 and 5 all occur in this PIN's text.
        const QString canonical = referenceText(QByteArray(32, '\x42'));
        // The look-alikes are put in after the canonical text is made, so they must be read back
        // as the symbols they replace.
        QString withLetters = canonical;
        withLetters.replace(QLatin1Char('0'), QLatin1Char('O'));
        withLetters.replace(QLatin1Char('5'), QLatin1Char('S'));
        QString withI = canonical;
        withI.replace(QLatin1Char('1'), QLatin1Char('I'));
        QString withL = canonical;
        withL.replace(QLatin1Char('1'), QLatin1Char('l'));
        QTest::newRow("canonical") << canonical;
        QTest::newRow("lower case") << canonical.toLower();
        QTest::newRow("no hyphens") << QString(canonical).remove(QLatin1Char('-'));
        QTest::newRow("spaces between groups")
            << QString(canonical).replace(QLatin1Char('-'), QLatin1Char(' '));
        QTest::newRow("tabs and hyphens")
            << QString(canonical).replace(QLatin1String("-"), QLatin1String("\t-"));
        QTest::newRow("O for 0, S for 5") << withLetters;
        QTest::newRow("I for 1") << withI;
        QTest::newRow("l for 1") << withL;
        QTest::newRow("white space around")
            << QStringLiteral(" \n") + canonical + QStringLiteral("  ");
    }

    void readingLeniencies()
    {
        QFETCH(QString, text);
        const QString canonical = referenceText(QByteArray(32, '\x42'));
        // Without these symbols the replacement rows would equal the canonical text and test
        // nothing.
        QVERIFY(canonical.contains(QLatin1Char('0')));
        QVERIFY(canonical.contains(QLatin1Char('1')));
        QVERIFY(canonical.contains(QLatin1Char('5')));
        const CKeyAES pin = CSuperPIN::instance()->stringToSuperPin(CKeyAES::fromString(text));
        QCOMPARE(pin.toByteArray(), QByteArray(32, '\x42'));
    }

    void notSuperPins_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QString canonical = referenceText(pinBytes(3));
        const QString bare = QString(canonical).remove(QLatin1Char('-'));

        QTest::newRow("53 symbols") << bare.left(53).toUtf8();
        QTest::newRow("55 symbols") << (bare + QLatin1Char('0')).toUtf8();
        QString changed = canonical;
        // Picks 8 if the symbol is already 7, so the text always changes. The change lies within
        // five neighbouring bits, which an 8-bit CRC always detects.
        changed[10] = changed.at(10) == QLatin1Char('7') ? QLatin1Char('8') : QLatin1Char('7');
        QTest::newRow("one changed symbol") << changed.toUtf8();
        // 0x20 is the first of the six reserved bits, right after the 256 key bits, and 0x01 in
        // the next row is the last. The CRC is right in both.
        QTest::newRow("reserved bit 256") << referenceText(pinBytes(3), 0x20).toUtf8();
        QTest::newRow("reserved bit 261") << referenceText(pinBytes(3), 0x01).toUtf8();
        QByteArray nonAscii = canonical.toUtf8();
        // Position 6 is a hyphen, so the 54 symbols stay whole and only the two strange bytes can
        // cause the refusal. The plus sign below replaces the same hyphen.
        nonAscii.replace(6, 1, "\xc3\xa9");
        QTest::newRow("non-ASCII byte") << nonAscii;
        QTest::newRow("foreign symbol")
            << QString(canonical).replace(6, 1, QLatin1Char('+')).toUtf8();
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("short") << QByteArray("ABC-DEF");
    }

    void notSuperPins()
    {
        QFETCH(QByteArray, text);
        // The bytes go in unconverted, so the non-ASCII row reaches the parser just as written.
        QVERIFY(CSuperPIN::instance()->stringToSuperPin(CKeyAES::fromByteArray(text)).isEmpty());
        QVERIFY(!CSuperPIN::instance()->isSuperPin(QString::fromUtf8(text)));
    }

    void bits()
    {
        unsigned char buffer[3] = {0, 0, 0};
        QVERIFY(CSuperPIN::set_bits(3, buffer, 0, 0xA0));
        // Eight bits written at position 3 span two bytes: 11111 fills the rest of byte 0 after
        // 101, giving 10111111 or 0xBF, and 000 goes to the top of byte 1.
        QVERIFY(CSuperPIN::set_bits(3, buffer, 3, 0xF8));
        QCOMPARE(int(buffer[0]), 0xBF);
        QCOMPARE(int(buffer[1]), 0x00);
        QCOMPARE(CSuperPIN::get_bits(3, buffer, 3), 0xF8u);
        QCOMPARE(CSuperPIN::get_bits(3, buffer, 0), 0xBFu);
        // A position inside the last byte needs the byte after it.
        QVERIFY(!CSuperPIN::set_bits(3, buffer, 17, 0xFF));
        // Position 16 is the start of the last byte, so the value fits without a byte after it.
        QVERIFY(CSuperPIN::set_bits(3, buffer, 16, 0x81));
        QVERIFY(!CSuperPIN::set_bits(3, buffer, 24, 0xFF));
        // Bits past the end read as 0; a position outside gives 0.
        QCOMPARE(CSuperPIN::get_bits(3, buffer, 20), 0x10u);
        QCOMPARE(CSuperPIN::get_bits(3, buffer, 24), 0u);
        QCOMPARE(CSuperPIN::get_bits(3, buffer, 1000), 0u);
    }

    void recoveryCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("valid");
        QTest::newRow("example") << "R-01-2345-6789" << true;
        QTest::newRow("lower-case letter") << "r-01-2345-6789" << false;
        QTest::newRow("13 characters") << "R-01-2345-678" << false;
        QTest::newRow("15 characters") << "R-01-2345-67890" << false;
        // The check digit 1 would stand for CRC 141, but these digits have 140.
        QTest::newRow("wrong check digit") << "R-11-2345-6789" << false;
        // S is the next letter in the table, so it would stand for CRC 150.
        QTest::newRow("wrong letter") << "S-01-2345-6789" << false;
        // The character code lies above 255, so it must not be cut to one byte or used as an index
        // into a letter table.
        QTest::newRow("letter beyond the table") << "\u0100-01-2345-6789" << false;
        QTest::newRow("space for hyphen") << "R 01-2345-6789" << false;
        QTest::newRow("letter for digit") << "R-0A-2345-6789" << false;
        // Indexes of the nine data digits. Index 2 is the check digit, and 1, 4 and 9 are hyphens.
        const int positions[] = {3, 5, 6, 7, 8, 10, 11, 12, 13};
        for (const int p : positions) {
            QString code = QStringLiteral("R-01-2345-6789");
            // Adds one to the digit, and 9 wraps to 0. A change within a single byte always alters
            // the CRC, so every such code must be refused.
            code[p] = QChar('0' + (code.at(p).digitValue() + 1) % 10);
            QTest::addRow("data digit at %d changed", p + 1) << code << false;
        }
        const char *samples[] = {"000000000", "999999999", "123456789", "504218337", "271828182"};
        for (const char *digits : samples)
            QTest::addRow("issued for %s", digits)
                << issueRecoveryCode(QString::fromLatin1(digits)) << true;
    }

    void recoveryCodes()
    {
        QFETCH(QString, code);
        QFETCH(bool, valid);
        QCOMPARE(CSuperPIN::isRecoveryCode(code), valid);
    }

    void superPinHash()
    {
        const QByteArray pin = pinBytes(7);
        const QString hash = CSuperPIN::instance()->superPinHash(
            reinterpret_cast<const unsigned char *>(pin.constData()));
        // The prefix has 7 characters, and 32 hash bytes make 43 Base64 characters without
        // padding.
        QCOMPARE(hash.size(), 50);
        QVERIFY(hash.startsWith(QLatin1String("~spin#~")));
        QVERIFY(!hash.contains(QLatin1Char('=')));

        // PBKDF2-HMAC-SHA512, 16385 rounds over the built-in salt, finished
        // with SHA-256 of 64 bytes and a zero byte, URL-safe Base64.
        const QByteArray salt = QByteArray::fromHex(
            CKernel::sSettings()->getSettingAsString(CSetting::SUPER_PIN_HASH_SALT).toLatin1());
        // The setting holds the salt as 32 hex digits, and the hash uses the decoded bytes.
        QCOMPARE(salt.size(), 16);
        unsigned char out[64];
        QCOMPARE(PKCS5_PBKDF2_HMAC(pin.constData(), pin.size(),
                     reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), 16385,
                     EVP_sha512(), 64, out),
            1);
        const QByteArray expected = sha256Finish(out, 64).toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QCOMPARE(hash, QStringLiteral("~spin#~") + QString::fromLatin1(expected));
    }

    void superPinHashPrefix_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isHash");
        QTest::newRow("hash") << "~spin#~abc" << true;
        QTest::newRow("upper-case prefix") << "~SPIN#~abc" << false;
        QTest::newRow("prefix later") << " ~spin#~abc" << false;
        QTest::newRow("empty") << "" << false;
    }

    void superPinHashPrefix()
    {
        QFETCH(QString, text);
        QFETCH(bool, isHash);
        QCOMPARE(CSuperPIN::isSuperPinHash(text), isHash);
    }

    void legacyPinHash()
    {
        const QByteArray salt
            = CKernel::sSettings()->getSettingAsString(CSetting::LEGACY_PIN_HASH_SALT).toUtf8();
        // Unlike the salt of the super-PIN hash, this one is used as text and not decoded from
        // hex.
        QCOMPARE(salt.size(), 17);
        // The pins cover plain digits, characters of two UTF-8 bytes and a null string, for which
        // the salt alone is hashed.
        for (const QString &pin :
            {QStringLiteral("1234"), QStringLiteral("\u00e4\u00f6\u00fc9"), QString()}) {
            QByteArray digest
                = QCryptographicHash::hash(salt + pin.toUtf8(), QCryptographicHash::Sha512);
            // The expected hash is the raw digest cut at its first zero byte, then read as UTF-8.
            // Bytes that are not valid UTF-8 become replacement characters, so the conversion
            // belongs to the comparison.
            const int zero = digest.indexOf('\0');
            if (zero >= 0)
                digest.truncate(zero);
            QCOMPARE(CSuperPIN::instance()->legacyPinHash(pin), QString::fromUtf8(digest));
        }
    }

    void pinLength_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("length");
        QTest::newRow("empty") << "" << 4;
        QTest::newRow("six") << "6" << 6;
        // Three digits are still read as a length, while the four characters in the next row are
        // not and give the default of 4.
        QTest::newRow("three digits") << "123" << 123;
        QTest::newRow("four characters") << "1234" << 4;
        QTest::newRow("not a number") << "ab" << 4;
        QTest::newRow("legacy hash")
            << CSuperPIN::instance()->legacyPinHash(QStringLiteral("1234")) << 4;
    }

    void pinLength()
    {
        QFETCH(QString, stored);
        QFETCH(int, length);
        // The stored value is put in first because getPinLength takes no argument and reads the
        // setting. It is removed again below so that it does not reach later tests.
        QVERIFY(CKernel::sSettings()->initSetting(
            CSetting::SCREEN_LOCK_PIN, true, stored, false, false));
        QCOMPARE(CSuperPIN::getPinLength(), length);
        CKernel::sSettings()->removeSetting(CSetting::SCREEN_LOCK_PIN);
    }

    void fileMagicHeader()
    {
        const CKeyAES salt = CKeyAES::fromByteArray(QByteArray(32, '\x5a'));
        CSuperPIN::instance()->setFileMagic(salt);
        unsigned char header[16];
        CSuperPIN::instance()->getFileMagic(header);

        const QByteArray md5
            = QCryptographicHash::hash(QByteArray(32, '\x5a'), QCryptographicHash::Md5);
        QByteArray tag(8, '\0');
        // Folds the 16 MD5 bytes of the salt into an 8-byte tag by XORing the two halves.
        for (int i = 0; i < 8; ++i)
            tag[i] = char(md5.at(i) ^ md5.at(i + 8));
        QByteArray expected("KM\x01\x02", 4);
        expected += tag;
        // The 16 bytes are four fixed ones, the 8-byte tag, the format version 2, the CRC of the
        // tag, and the closing bytes 5 and 6.
        expected += char(2);
        expected += char(referenceCrc8(tag));
        expected += QByteArray("\x05\x06", 2);
        QCOMPARE(headerBytes(header), expected);
    }

    void verifyFileMagic_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("version");

        // The own header of the local key made from this salt.
        const QByteArray md5
            = QCryptographicHash::hash(QByteArray(32, '\x11'), QCryptographicHash::Md5);
        QByteArray tag(8, '\0');
        for (int i = 0; i < 8; ++i)
            tag[i] = char(md5.at(i) ^ md5.at(i + 8));
        const QByteArray foreignTag("ABCDEFGH");
        // Builds a header field by field, so that a row can spoil one field and leave the others
        // right.
        auto make = [](const QByteArray &tagBytes, int v, int crc, int b14, int b15) {
            QByteArray h("KM\x01\x02", 4);
            h += tagBytes;
            h += char(v);
            h += char(crc);
            h += char(b14);
            h += char(b15);
            return h;
        };
        const int own = referenceCrc8(tag);
        const int foreign = referenceCrc8(foreignTag);

        // The numbers after the header are the encryption status, the expected result and the
        // expected version. Result 2 means the tag belongs to the installed key, 1 that the header
        // is not accepted, and 0 that the format is newer. A foreign tag gives 3 or 4, depending
        // on the status.
        QTest::newRow("own key") << make(tag, 2, own, 5, 6) << 3 << 2 << 2;
        QTest::newRow("own key, not encrypted") << make(tag, 2, own, 5, 6) << 2 << 2 << 2;
        // Exactly 16 characters, as the test copies that many bytes. The version -1 says that the
        // version output must stay untouched.
        QTest::newRow("plain file") << QByteArray("plain text file!") << 3 << 1 << -1;
        QTest::newRow("KM but other byte 3")
            << QByteArray("KM\x01\x03", 4) + make(tag, 2, own, 5, 6).mid(4) << 3 << 1 << -1;
        QTest::newRow("newer format") << make(tag, 3, own, 5, 6) << 3 << 0 << 3;
        // Versions 3 to 100 count as newer formats, whatever the tag. 101 is refused, though its
        // number is still reported.
        QTest::newRow("newest format") << make(foreignTag, 100, foreign, 5, 6) << 2 << 0 << 100;
        QTest::newRow("version above 100") << make(tag, 101, own, 5, 6) << 3 << 1 << 101;
        QTest::newRow("version 0") << make(tag, 0, own, 5, 6) << 3 << 1 << 0;
        QTest::newRow("byte 15 is 7") << make(tag, 3, own, 5, 7) << 3 << 1 << 3;
        QTest::newRow("byte 14 is 4") << make(tag, 2, own, 4, 6) << 3 << 1 << 2;
        QTest::newRow("wrong CRC") << make(tag, 2, own ^ 1, 5, 6) << 3 << 1 << 2;
        // With a foreign tag, the status undetermined (0) or not encrypted (2) gives 3, while
        // locked (1) or unlocked (3) gives 4.
        QTest::newRow("foreign key, undetermined")
            << make(foreignTag, 2, foreign, 5, 6) << 0 << 3 << 2;
        QTest::newRow("foreign key, not encrypted")
            << make(foreignTag, 2, foreign, 5, 6) << 2 << 3 << 2;
        QTest::newRow("foreign key, locked") << make(foreignTag, 2, foreign, 5, 6) << 1 << 4 << 2;
        QTest::newRow("foreign key, unlocked") << make(foreignTag, 2, foreign, 5, 6) << 3 << 4 << 2;
        // In version 1 the check byte is byte 14 XOR byte 15 and not a CRC: 5 ^ 6 = 3 here and
        // 0x10 ^ 0x22 = 0x32 in the next row. Those two bytes are then free to vary.
        QTest::newRow("version 1, own key") << make(tag, 1, 5 ^ 6, 5, 6) << 3 << 2 << 1;
        QTest::newRow("version 1, own key, other bytes 14 and 15")
            << make(tag, 1, 0x10 ^ 0x22, 0x10, 0x22) << 3 << 2 << 1;
        QTest::newRow("version 1, bad check byte") << make(tag, 1, 4, 5, 6) << 3 << 1 << 1;
        // Differs from version 2, where a foreign tag gives 3 or 4: here it is simply not
        // accepted.
        QTest::newRow("version 1, foreign key") << make(foreignTag, 1, 5 ^ 6, 5, 6) << 3 << 1 << 1;
    }

    void verifyFileMagic()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, status);
        QFETCH(int, result);
        QFETCH(int, version);
        CSuperPIN *superPin = CSuperPIN::instance();
        // The salt must be the one the tags in the data rows were made from, or no row would count
        // as the own key.
        superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, 'p')),
            CKeyAES::fromByteArray(QByteArray(32, '\x11')));
        // Set after the key is installed, so that the status of the row is the one in force during
        // the check.
        superPin->setEncryptionStatus(CSuperPIN::EncryptionStatus(status));
        unsigned char bytes[16];
        std::memcpy(bytes, header.constData(), 16);
        // A marker that no row uses as a version, which shows whether verifyFileMagic wrote to the
        // output.
        unsigned char stored = 0xEE;
        QCOMPARE(superPin->verifyFileMagic(bytes, &stored), result);
        QCOMPARE(int(stored), version < 0 ? 0xEE : version);
    }

    void saltedKey()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        unsigned char header[16];
        superPin->getFileMagic(header);
        unsigned char key[32];
        std::memset(key, 0x77, sizeof(key));
        // After the reset there is no local key, so the call must fail and leave the caller's
        // buffer as it was.
        QVERIFY(!superPin->getSaltedKey(header, key));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(key), 32), QByteArray(32, '\x77'));

        const QByteArray pin(32, 'p');
        const QByteArray salt(32, '\x11');
        superPin->installLocalKeyForTesting(
            CKeyAES::fromByteArray(pin), CKeyAES::fromByteArray(salt));
        superPin->getFileMagic(header);
        QVERIFY(superPin->getSaltedKey(header, key));

        unsigned char mac[64];
        unsigned int length = 0;
        // First step: the PIN is the HMAC key and the salt the message, and the result is finished
        // with SHA-256.
        QVERIFY(HMAC(EVP_sha512(), pin.constData(), pin.size(),
            reinterpret_cast<const unsigned char *>(salt.constData()), size_t(salt.size()), mac,
            &length));
        const QByteArray hashed = sha256Finish(mac, 64);
        // Second step: the first result is the HMAC key and the 16 header bytes are the message. A
        // header that differs in a single byte therefore leads to another key.
        QVERIFY(HMAC(EVP_sha512(), hashed.constData(), hashed.size(), header, 16, mac, &length));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(key), 32), sha256Finish(mac, 64));
    }

    void signalOnlyOnChange()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        // Changes of earlier tests still queued for the hub go first.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QSignalSpy own(superPin, SIGNAL(superPinStateChanged()));
        QSignalSpy hub(CSwitchBoard::instance(), SIGNAL(superPinStateChanged()));

        // These are the values a reset leaves, so setting them again must not send a signal.
        superPin->setEncryptionStatus(CSuperPIN::ES_Undetermined);
        superPin->setSuperPinStatus(CSuperPIN::ES_Undetermined);
        superPin->setSuperPinExported(-1);
        superPin->resetSuperPinStatus();
        QCOMPARE(own.count(), 0);

        superPin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QCOMPARE(own.count(), 1);
        superPin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        superPin->setSuperPinStatus(CSuperPIN::ES_EncryptedUnlocked);
        superPin->setSuperPinExported(1);
        // One signal came from the encryption status, one from the super-PIN status and one from
        // the exported flag; the repeated call added none.
        QCOMPARE(own.count(), 3);
        superPin->resetSuperPinStatus();
        // The reset turns unlocked into locked, which is a change and sends the fourth signal. The
        // second reset finds it locked already and sends nothing.
        QCOMPARE(superPin->getSuperPinStatus(), CSuperPIN::ES_EncryptedLocked);
        QCOMPARE(own.count(), 4);
        superPin->resetSuperPinStatus();
        QCOMPARE(own.count(), 4);

        // Queued: the hub hears them in its event loop.
        QTRY_COMPARE_WITH_TIMEOUT(hub.count(), 4, 60000);
    }

    void accessorsCopy()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        QCOMPARE(superPin->getSuperPinExported(), -1);
        QVERIFY(superPin->getSuperPin().isEmpty());
        QVERIFY(superPin->setTempPassPhrase(CKeyAES::fromString(QStringLiteral("pw"))));
        CKeyAES copy = superPin->getTempPassPhrase();
        // Writes into the returned key's own memory. If the getter shared its block, the stored
        // pass phrase would change too.
        copy.getData()[0] = 'X';
        QCOMPARE(superPin->getTempPassPhrase().toString(), QStringLiteral("pw"));
        superPin->installSuperPinForTesting(CKeyAES::fromByteArray(pinBytes(1)));
        QCOMPARE(superPin->getSuperPin().toByteArray(), pinBytes(1));
        QCOMPARE(superPin->getSuperPinStatus(), CSuperPIN::ES_EncryptedUnlocked);
    }

    // One thread replaces the keys while others copy them: every copy is
    // one whole key, never a mixture or a freed block.
    void concurrentReplaceAndCopy()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        const CKeyAES pinA = CKeyAES::fromByteArray(QByteArray(32, 'a'));
        const CKeyAES pinB = CKeyAES::fromByteArray(QByteArray(32, 'b'));
        const CKeyAES salt = CKeyAES::fromByteArray(QByteArray(32, 's'));
        // Both accepted results are worked out before the threads start, so the readers only
        // compare.
        const QByteArray hashedA = CKeyAES::hmac(pinA, salt).toByteArray();
        const QByteArray hashedB = CKeyAES::hmac(pinB, salt).toByteArray();
        superPin->installLocalKeyForTesting(pinA, salt);
        superPin->installSuperPinForTesting(pinA);

        std::atomic<bool> stop {false};
        // Readers count failures instead of using QCOMPARE, which would merely return from the
        // lambda and let the loop in the main thread run on.
        std::atomic<int> bad {0};
        std::atomic<int> reads {0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    // The two getters are separate calls, and the writer may come between them.
                    // One value can belong to pinA and the other to pinB, so each is checked by
                    // itself.
                    const QByteArray hashed = superPin->getHashedSuperPin().toByteArray();
                    const QByteArray pin = superPin->getSuperPin().toByteArray();
                    if (hashed != hashedA && hashed != hashedB)
                        ++bad;
                    if (pin != pinA.toByteArray() && pin != pinB.toByteArray())
                        ++bad;
                    ++reads;
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            // Starts with pinB, since pinA is already installed, and then alternates, so every
            // round really replaces the keys.
            const CKeyAES &pin = (i % 2) ? pinA : pinB;
            superPin->installLocalKeyForTesting(pin, salt);
            superPin->installSuperPinForTesting(pin);
            superPin->setTempPassPhrase(pin);
        }
        // The threads must be joined before any check that can return, because destroying a
        // std::thread that is still joinable ends the program.
        stop.store(true);
        for (std::thread &t : readers)
            t.join();
        QCOMPARE(bad.load(), 0);
        // Shows that the readers did run; otherwise a zero failure count would mean nothing.
        QVERIFY(reads.load() > 0);
    }

private:
    // Lives as long as the test object, so the directory behind HOME exists through all tests and
    // is deleted afterwards.
    QTemporaryDir m_Home;
};

KM_TEST_MAIN(TestSuperPinCodes)
#include "tst_superpincodes.moc"
