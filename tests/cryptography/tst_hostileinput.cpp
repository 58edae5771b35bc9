/*
 * Feeds malformed and borderline input to the decoders for key text, zip archives, events,
 * snapshot records, JSON, encrypted XML and the server PIN package. Accepted input is tested
 * beside refused input, so a decoder that turned everything away would fail as well. initTestCase
 * makes one real 256-bit Diffie-Hellman group, around which the key tests build their texts, and
 * the zip tests patch archives written by makeArchive. For refused input the tests look at the
 * error, the log or the state left behind; accepted input is often written again and compared with
 * what came in.
 */
#include <QtTest>

#include <cmath>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <quazip.h>

#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/HashMd5.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SMd5.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/Zipper.h"
#include "events/Event.h"
#include "misc/MetaData.h"
#include "misc/Path.h"
#include "misc/ValueMap.h"
#include "platform/qtjson/QtJson.h"
#include "snapshots/SnapshotData.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Input as an attacker with a server or a shared Space would send it, one
// table per decoder: each is refused at once, or comes back as it was sent.

namespace {

using HostileB = CEventAttributeBase;

// The callback handed to the key, zip and AES calls. It answers true each time, so a refusal seen
// in a test comes from the input and not from here.
bool hostileInputGoOn()
{
    return true;
}

// A key whose version string the test sets, as the armour would.
class HostileInputKey : public CSAsymKey
{
public:
    // Writes the inherited field directly, so a test can pair a version text with a group that
    // does not fit it. The value is passed as a C string and so ends at the first NUL.
    void setVersionText(const QByteArray &version) { m_Version.setCString(version.constData()); }
    void setInfo(const QByteArray &name, const QByteArray &comment, const QByteArray &device)
    {
        m_Name.setCString(name.constData());
        m_Comment.setCString(comment.constData());
        m_DeviceName.setCString(device.constData());
    }
    QByteArray deviceName() { return QByteArray(m_DeviceName.getCString()); }
    // A public-key armour around the given fields, as another writer might
    // make it, sealed with the package pass phrase.
    QByteArray armourOf(const QByteArray &plainText, const char *packagePass)
    {
        // The package is encrypted under the 16-byte MD5 of the pass phrase. The result goes
        // between the armour lines as Base64, broken at 76 characters.
        CSMd5 md5;
        CSVarbin password = md5.md5_string(packagePass);
        CSVarbin blob = aesEncrypt(&hostileInputGoOn, 1, password, 16,
            reinterpret_cast<const unsigned char *>(plainText.constData()), plainText.size());
        CSVarchar base64 = b64Encode(blob, 76);
        // The armour holds its own copy of the Base64 text, so the three blocks can be given up
        // before it is returned.
        const QByteArray armour = "-----BEGIN HVPG PUBLIC KEY BLOCK-----\r\nVersion: 2.0\r\n\r\n"
            + base64.copyAsByteArray() + "\r\n-----END HVPG PUBLIC KEY BLOCK-----";
        password.setNull(true);
        blob.setNull(true);
        base64.setNull(true);
        return armour;
    }
    QByteArray comment() { return QByteArray(m_Comment.getCString()); }
};

// An odd number of exactly `bits` bits (top bit set).
QByteArray hostileInputNumber(int bits, bool odd = true)
{
    QByteArray bytes((bits + 7) / 8, '\x5a');
    // The number of bits used in the first byte, 1 to 8. For 255 bits, 32 bytes are made and 7
    // bits used: 0x5a & 0x7f with bit 6 set stays 0x5a. For 256 bits all 8 are used and the first
    // byte becomes 0xda.
    const int topBits = bits % 8 == 0 ? 8 : bits % 8;
    bytes[0] = char((0x5a & ((1 << topBits) - 1)) | (1 << (topBits - 1)));
    // The last byte alone decides between odd and even. It is written after the first byte, so a
    // number of a single byte would lose its top bit; the rows here use 200 bits or more.
    bytes[bytes.size() - 1] = char(odd ? 0x5b : 0x5a);
    return bytes;
}

// The prime and the public key are encoded as Base64, but the generator goes in as it stands, so a
// row can pass text that is no number.
QByteArray hostileInputKeyText(
    const QByteArray &prime, const QByteArray &generator, const QByteArray &publicKey)
{
    return "dh-prime-number=" + prime.toBase64() + "\r\ndh-generator=" + generator
        + "\r\ndh-public-key=" + publicKey.toBase64() + "\r\n";
}

// The time stamp is fixed, so the stored bytes can be compared between events. The user name is a
// single letter because receivedCreatorName looks for its length and letter in the stored bytes
// and needs exactly one match.
CEvent hostileInputEvent()
{
    CEvent event(CEventType::ET_CreateDirectory);
    event.setUserGlobalID("AB");
    event.setUserName(QStringLiteral("x"));
    event.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(1600000000000LL, Qt::UTC));
    event.setValue(HostileB::AK_FilePath, QStringLiteral("/d"));
    return event;
}

// The stored bytes of an event that carries one metadata value.
QByteArray hostileInputMetaEvent(const CMetaData &entry)
{
    CEvent event = hostileInputEvent();
    event.setValue(HostileB::AK_FileMetaData, entry);
    return event.storeForDB();
}

// Writes `size` bytes of a pattern into a new file, making its folders.
bool hostileInputWrite(const QString &path, int size)
{
    // Also makes the parent folders, which longEntryNames needs for its nested paths.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + 3);
    return file.write(data) == size;
}

QByteArray hostileInputRead(const QString &path)
{
    // A file that cannot be opened gives an empty array, just as an empty file does.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHostileInput : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Dir;
    // The group and public value that initTestCase creates, with the numbers as bytes from the
    // highest down. The tests only read them; a changed value is made in a copy.
    QByteArray m_Prime;
    QByteArray m_PublicKey;
    int m_Generator = 0;

    // A zip of three files made by CZipper; its path.
    QString makeArchive(const QString &name)
    {
        // Each name has its own source folder and archive, so patching one archive does not
        // disturb another test. The zipped folder is "logs", which gives a folder entry besides
        // the three files.
        const QString source = m_Dir.filePath(name + QStringLiteral("-src/logs"));
        if (!hostileInputWrite(source + QStringLiteral("/a.log"), 100)
            || !hostileInputWrite(source + QStringLiteral("/b.log"), 200)
            || !hostileInputWrite(source + QStringLiteral("/c.log"), 300))
            return QString();
        const QString archive = m_Dir.filePath(name + QStringLiteral(".zip"));
        CZipper zipper(&hostileInputGoOn);
        // The archive has to stay plain, since the tests search its bytes for zip signatures and
        // change them.
        zipper.neverCrypt();
        // The false starts a new archive, where the append tests pass true. A failure returns an
        // empty path, which callers check before they go on.
        return zipper.zip(CPath(source), CPath(archive), false, QString(), CPath()) ? archive
                                                                                  : QString();
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        kmRegisterValueTypes();
        QVERIFY(m_Dir.isValid());
        qputenv("HOME", QFile::encodeName(m_Dir.path()));
        // A real group of the smallest size, for the rows that must import.
        HostileInputKey key;
        // Generated once for the whole run, and at the smallest size, because the rows share it.
        QVERIFY(key.generate(CSAsymKey::KT_DH, 256, QStringLiteral("17#"), QStringLiteral("d")));
        const QByteArray text = key.exportPublicKey(&hostileInputGoOn, "package");
        HostileInputKey reader;
        // Opening the exported package again gives the plain field text, from which the prime,
        // generator and public key are taken.
        CSVarchar plain = reader.unpackKey(&hostileInputGoOn, "package", text.constData());
        QVERIFY(plain.getData());
        const QByteArray all = plain.copyAsByteArray();
        plain.setNull(true);
        // Returns the text between "name=" and the next line break. For "dh-generator" the value
        // starts 13 characters after the match: 12 for the name and 1 for the equals sign.
        const auto field = [&all](const QByteArray &name) {
            const int from = all.indexOf(name + "=") + name.size() + 1;
            return all.mid(from, all.indexOf("\r\n", from) - from);
        };
        m_Prime = QByteArray::fromBase64(field("dh-prime-number"));
        m_PublicKey = QByteArray::fromBase64(field("dh-public-key"));
        m_Generator = field("dh-generator").toInt();
        // 256 bits are 32 bytes. This also catches a field that was not found or not decoded,
        // before the tables build on it.
        QCOMPARE(m_Prime.size(), 32);
        QVERIFY(m_Generator >= 2);
    }

    // --- HVPG key text ------------------------------------------------------

    void dhKeyText_data()
    {
        // An empty prime stands for the real one, and a null generator, QByteArray(), for the real
        // generator, while QByteArray("") stays an empty generator. An empty error column means
        // that no message is compared.
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("prime");
        QTest::addColumn<QByteArray>("generator");
        QTest::addColumn<QByteArray>("error");
        const QByteArray v256("1.0/DH-256/AES-256");
        const QByteArray mismatch("DH prime does not match the key version");
        const QByteArray badGenerator("Invalid DH generator");
        // Key generation in such a group would take hours: the test's
        // deadline shows that none was made.
        QTest::newRow("prime of 64 KiB under DH-5120")
            << QByteArray("1.0/DH-5120/AES-256") << hostileInputNumber(65536 * 8) << QByteArray("2")
            << mismatch;
        QTest::newRow("prime of 4 KiB under DH-256")
            << v256 << hostileInputNumber(4096 * 8) << QByteArray("2") << mismatch;
        // 5128 bits is a single byte more than the version text allows, so a check that only
        // caught gross differences would let it pass.
        QTest::newRow("prime of 5128 bits under DH-5120")
            << QByteArray("1.0/DH-5120/AES-256") << hostileInputNumber(5128) << QByteArray("5")
            << mismatch;
        QTest::newRow("prime of 255 bits under DH-256")
            << v256 << hostileInputNumber(255) << QByteArray("2") << mismatch;
        QTest::newRow("prime of 256 bits under DH-512")
            << QByteArray("2.0/DH-512/AES-128") << hostileInputNumber(256) << QByteArray("2")
            << mismatch;
        // The number is 40 + 25 = 65 bytes long but has only 200 significant bits. Its size must
        // be judged by the bits, not by the length of the array.
        QTest::newRow("leading zero bytes do not count")
            << v256 << QByteArray(40, '\0') + hostileInputNumber(200) << QByteArray("2") << mismatch;
        QTest::newRow("even prime") << v256 << hostileInputNumber(256, false) << QByteArray("2")
                                    << mismatch;
        QTest::newRow("generator 0") << v256 << QByteArray() << QByteArray("0") << badGenerator;
        QTest::newRow("generator 1") << v256 << QByteArray() << QByteArray("1") << badGenerator;
        QTest::newRow("generator not a number")
            << v256 << QByteArray() << QByteArray("two") << badGenerator;
        QTest::newRow("generator with a sign")
            << v256 << QByteArray() << QByteArray("-2") << badGenerator;
        QTest::newRow("generator after digits")
            << v256 << QByteArray() << QByteArray("2x") << badGenerator;
        // Twenty nines are more than 18446744073709551615, the largest 64-bit number, so the
        // parser must notice the overflow instead of wrapping round to a value that looks valid.
        QTest::newRow("generator beyond a word")
            << v256 << QByteArray() << QByteArray("99999999999999999999") << badGenerator;
        // This row is refused too, although its error column is empty; the test works that out
        // from the empty generator.
        QTest::newRow("generator empty") << v256 << QByteArray() << QByteArray("") << QByteArray();
        QTest::newRow("the real group imports")
            << v256 << QByteArray() << QByteArray() << QByteArray();
    }

    void dhKeyText()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, prime);
        QFETCH(QByteArray, generator);
        QFETCH(QByteArray, error);
        // Fills in the real group where the row leaves it open. The generator is tested with
        // isNull, not isEmpty, so that the row with an empty generator keeps it.
        if (prime.isEmpty())
            prime = m_Prime;
        if (generator.isNull())
            generator = QByteArray::number(m_Generator);
        HostileInputKey key;
        key.setVersionText(version);
        const QByteArray keyText = hostileInputKeyText(prime, generator, m_PublicKey);
        CSVarchar text;
        QVERIFY(text.setData(keyText.constData(), keyText.size()));
        const bool imported = key.hvpgImportKey(text, true);
        text.setNull(true);
        // Import is expected only when no error is named and there is a generator. The row
        // "generator empty" fails the second condition and so expects a refusal.
        const bool expected = error.isEmpty() && !generator.isEmpty();
        QCOMPARE(imported, expected);
        if (!error.isEmpty())
            QCOMPARE(QByteArray(key.getError()->getMessage()), error);
        if (imported) {
            // A key that was taken exports again.
            CSVarchar again = key.hvpgExportKey(&hostileInputGoOn, nullptr);
            QVERIFY(again.getData());
            again.setNull(true);
        }
    }

    // A key's own fields travel as "<name>=<value>" lines in its package:
    // a value naming another field neither hides nor replaces it, and a line
    // break inside a value is refused before anything is written.
    void armourFields_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<bool>("exports");
        QTest::newRow("plain fields") << QByteArray() << QByteArray("note") << true;
        // The version line comes before the device name in the text, so a plain search for the
        // field name would hit the version value first.
        QTest::newRow("version text holding a field name")
            << QByteArray("2.0devicename/DH-256/AES-256") << QByteArray("note") << true;
        QTest::newRow("comment holding another field")
            << QByteArray() << QByteArray("see devicename=evil") << true;
        QTest::newRow("comment holding a public key field")
            << QByteArray() << QByteArray("x dh-public-key=AAAA") << true;
        // Here the value would open a line of its own in the package, and a reader would take the
        // rest for a real devicename field.
        QTest::newRow("comment with a line break")
            << QByteArray() << QByteArray("a\r\ndevicename=evil") << false;
    }

    void armourFields()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, comment);
        QFETCH(bool, exports);
        HostileInputKey key;
        QVERIFY(key.generate(CSAsymKey::KT_DH, 256, QStringLiteral("17#"), QStringLiteral("d")));
        key.setInfo("Key 17#", comment, "device-A");
        // Must come after generate, which sets a version of its own.
        if (!version.isEmpty())
            key.setVersionText(version);
        const QByteArray armour = key.exportPublicKey(&hostileInputGoOn, "package");
        // A refused export shows as an empty armour, and such a row ends here because there is
        // nothing to import.
        QCOMPARE(!armour.isEmpty(), exports);
        if (!exports)
            return;
        HostileInputKey again;
        QVERIFY(again.importKey(&hostileInputGoOn, "package", armour, true, QByteArray()));
        // With the comment "see devicename=evil" the device must still be "device-A", and the
        // comment must come back whole.
        QCOMPARE(again.deviceName(), QByteArray("device-A"));
        QCOMPARE(again.comment(), comment);
        // The group and public key are the exported ones: a second export
        // carries the same key text.
        const QByteArray second = again.exportPublicKey(&hostileInputGoOn, "package");
        HostileInputKey reader;
        CSVarchar first = reader.unpackKey(&hostileInputGoOn, "package", armour.constData());
        const QByteArray firstText = first.copyAsByteArray();
        first.setNull(true);
        CSVarchar next = reader.unpackKey(&hostileInputGoOn, "package", second.constData());
        const QByteArray nextText = next.copyAsByteArray();
        next.setNull(true);
        // Drops the fields before the prime, so that only the group and key lines are compared.
        // The leading line break ties the match to the start of a line and keeps it out of a
        // value.
        const auto keyPart = [](const QByteArray &all) { return all.mid(all.indexOf("\r\ndh-prime-number=")); };
        QVERIFY(!keyPart(firstText).isEmpty());
        QCOMPARE(keyPart(nextText), keyPart(firstText));
    }

    // The public value must lie inside the group: a degenerate one would
    // give a secret anyone knows, or a key that does not export again.
    void dhPublicKey_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<bool>("imports");
        // The prime minus a small number, borrowing across bytes.
        const auto minus = [this](int amount) {
            QByteArray value = m_Prime;
            // Subtracts from the last byte upwards and stops once nothing is left to borrow. With
            // a last byte of 0x01, taking off 2 gives -1, which is stored as 0xFF, and 1 is then
            // taken from the byte before.
            for (int i = value.size() - 1; i >= 0 && amount > 0; --i) {
                const int byte = quint8(value.at(i)) - amount;
                value[i] = char(byte & 0xFF);
                amount = byte < 0 ? 1 : 0;
            }
            return value;
        };
        const QByteArray pMinusOne = minus(1);
        const QByteArray pMinusTwo = minus(2);
        // Zero, one and p - 1 lead nowhere: powers of 1 are 1, and powers of p - 1 are only 1 or p
        // - 1 modulo p. The values accepted below start at 2 and end at p - 2.
        QTest::newRow("zero") << QByteArray(1, '\0') << false;
        QTest::newRow("one") << QByteArray(1, '\1') << false;
        // The length is given because the text starts with NUL bytes, at which a C string would
        // end.
        QTest::newRow("one with leading zeros") << QByteArray("\0\0\1", 3) << false;
        QTest::newRow("p - 1") << pMinusOne << false;
        QTest::newRow("p") << m_Prime << false;
        // A leading byte of 1 makes the number one byte longer than the prime, so comparing only
        // the last 32 bytes would mistake it for p.
        QTest::newRow("longer than p") << QByteArray(1, '\1') + m_Prime << false;
        QTest::newRow("two") << QByteArray(1, '\2') << true;
        QTest::newRow("p - 2") << pMinusTwo << true;
        QTest::newRow("the real key") << m_PublicKey << true;
    }

    void dhPublicKey()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(bool, imports);
        // The same value goes through the public-only import and the import with a private key,
        // since both have to check the range.
        for (const bool publicOnly : {true, false}) {
            HostileInputKey key;
            key.setVersionText("1.0/DH-256/AES-256");
            QByteArray keyText = hostileInputKeyText(m_Prime, QByteArray::number(m_Generator), publicKey);
            // The private part is only a placeholder text, so a good public value is not expected
            // to import along this path.
            if (!publicOnly)
                keyText += "dh-private-key=" + QByteArray("blob").toBase64() + "\r\n";
            CSVarchar text;
            QVERIFY(text.setData(keyText.constData(), keyText.size()));
            const bool imported = key.hvpgImportKey(text, publicOnly);
            text.setNull(true);
            if (imports) {
                // The private path also checks the value against the group;
                // whether it then matches the private key is another step.
                if (publicOnly)
                    QVERIFY(imported);
                continue;
            }
            QVERIFY(!imported);
            // The message must name the public key in both passes, which shows that the
            // placeholder private key is not what caused the refusal.
            QCOMPARE(QByteArray(key.getError()->getMessage()), QByteArray("Invalid DH public key"));
        }
    }

    // A lone CR or LF inside a field of a received armour is refused on
    // reading, since such a key could never be written out again.
    void armourLineBreakRefusedOnRead_data()
    {
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<bool>("imports");
        QTest::newRow("plain") << QByteArray("note") << true;
        QTest::newRow("lone CR") << QByteArray("a\rb") << false;
        QTest::newRow("lone LF") << QByteArray("a\nb") << false;
    }

    void armourLineBreakRefusedOnRead()
    {
        QFETCH(QByteArray, comment);
        QFETCH(bool, imports);
        HostileInputKey writer;
        // The fields are put together by hand, because exportPublicKey refuses a line break in the
        // comment and could not produce this text.
        const QByteArray plain = "version=1.0/DH-256/AES-256\r\nkey-code=17#\r\nname=Key\r\ncomment="
            + comment + "\r\ndevicename=device-A\r\n"
            + hostileInputKeyText(m_Prime, QByteArray::number(m_Generator), m_PublicKey);
        const QByteArray armour = writer.armourOf(plain, "package");
        HostileInputKey key;
        QCOMPARE(key.importKey(&hostileInputGoOn, "package", armour, true, QByteArray()), imports);
        // The refusal must come from the line break itself. In the plain row the comment has to
        // survive, which proves that the handmade armour is well formed.
        if (!imports)
            QCOMPARE(QByteArray(key.getError()->getMessage()), QByteArray("Key information holds a line break"));
        else
            QCOMPARE(key.comment(), comment);
    }

    // --- Zip reading ------------------------------------------------------------

    void damagedCentralDirectory_data()
    {
        QTest::addColumn<int>("header");
        // Zero picks the first header; any other value picks the last one found in the archive.
        QTest::newRow("first central header") << 0;
        QTest::newRow("last central header") << 2;
    }

    void damagedCentralDirectory()
    {
        QFETCH(int, header);
        // The flag is 1 for the row whose name starts with f and 0 for the other, so the two rows
        // work on different archives.
        const QString archive
            = makeArchive(QStringLiteral("damaged%1").arg(QTest::currentDataTag()[0] == 'f'));
        QVERIFY(!archive.isEmpty());
        QByteArray bytes = hostileInputRead(archive);
        // The central headers of the three files (folder entries come first).
        QList<int> headers;
        // Collects the position of each central header signature, going on 4 bytes behind the last
        // match.
        for (int at = bytes.indexOf("PK\x01\x02"); at >= 0; at = bytes.indexOf("PK\x01\x02", at + 4))
            headers << at;
        // One header for the folder and three for the files. A different count would mean that the
        // search hit other bytes or missed an entry.
        QCOMPARE(headers.size(), 4);
        // Changes the fourth byte of the signature from 0x02 to 0x09, so the reader no longer
        // finds a header at that place.
        bytes[headers.at(header == 0 ? 0 : headers.size() - 1) + 3] = '\x09';
        {
            QFile file(archive);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }

        CLogCapture capture;
        CZipper zipper(&hostileInputGoOn);
        zipper.neverCrypt();
        // Each refused call must report exactly one error, so the count is 1 after unzip and 2
        // after the append.
        QSignalSpy errors(&zipper, &CZipper::error);
        const QString target = m_Dir.filePath(QStringLiteral("out-%1").arg(header));
        QVERIFY(!zipper.unzip(CPath(archive), CPath(target)));
        QCOMPARE(errors.size(), 1);
        // Nothing may be unpacked even when only the last header is damaged, so the directory has
        // to be read to its end before the first file is written. A target folder that was not
        // made at all also counts as empty.
        QVERIFY(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(capture.contains(QStringLiteral("failed to read the zip central directory")));
        QVERIFY(capture.contains(QStringLiteral("zip error -103")));

        // The log backup appends to its archive: not to a damaged one.
        const QString more = m_Dir.filePath(QStringLiteral("more-%1.log").arg(header));
        QVERIFY(hostileInputWrite(more, 50));
        QVERIFY(!zipper.zip(CPath(more), CPath(archive), true, QString(), CPath()));
        QCOMPARE(errors.size(), 2);
        // A refused append must leave the archive byte for byte as it was.
        QCOMPARE(hostileInputRead(archive), bytes);
        QVERIFY(capture.contains(QStringLiteral("refused to append to a damaged zip archive")));
    }

    void appendToShiftedArchive_data()
    {
        QTest::addColumn<bool>("slack");
        QTest::newRow("bytes before the archive") << false;
        QTest::newRow("bytes behind the last central header") << true;
    }

    void appendToShiftedArchive()
    {
        // Such an archive reads (the reader makes up the shift, or stops
        // after the last header), but an append would write its offsets off
        // by the bytes, or its header behind them.
        QFETCH(bool, slack);
        const QString archive = makeArchive(QStringLiteral("shifted%1").arg(slack));
        QVERIFY(!archive.isEmpty());
        QByteArray shifted = hostileInputRead(archive);
        if (slack) {
            // The end record follows the central directory, so bytes inserted at its signature
            // land behind the last central header.
            const int end = shifted.lastIndexOf(QByteArray("PK\x05\x06", 4));
            QVERIFY(end > 0);
            shifted.insert(end, QByteArray(10, '\0'));
            // In the zip format, the size of the central directory stands 12 bytes into the end
            // record, which has itself moved by 10. Raising its low byte by 10 makes the size
            // cover the inserted bytes, so the record stays consistent.
            shifted[end + 10 + 12] = char(quint8(shifted.at(end + 10 + 12)) + 10);
        } else {
            // These are 13 characters, so the real positions in the file lie 13 bytes behind the
            // offsets stored in the archive.
            shifted.prepend("thirteen byte");
        }
        {
            QFile file(archive);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(shifted), qint64(shifted.size()));
        }
        CLogCapture capture;
        CZipper zipper(&hostileInputGoOn);
        zipper.neverCrypt();
        // Reading must still work, which shows that the refusal below concerns appending only.
        QVERIFY(zipper.unzip(CPath(archive), CPath(archive + QStringLiteral("-out"))));
        const QString more = m_Dir.filePath(QStringLiteral("shifted-more.log"));
        QVERIFY(hostileInputWrite(more, 50));
        QVERIFY(!zipper.zip(CPath(more), CPath(archive), true, QString(), CPath()));
        QCOMPARE(hostileInputRead(archive), shifted);
        QVERIFY(capture.contains(QStringLiteral("zip archive with data outside its parts")));
    }

    void appendToSoundArchive()
    {
        const QString archive = makeArchive(QStringLiteral("sound"));
        QVERIFY(!archive.isEmpty());
        const QString more = m_Dir.filePath(QStringLiteral("sound-more.log"));
        QVERIFY(hostileInputWrite(more, 50));
        CZipper zipper(&hostileInputGoOn);
        zipper.neverCrypt();
        // The counterpart of the two refusals: an archive straight from makeArchive accepts the
        // same kind of append.
        QVERIFY(zipper.zip(CPath(more), CPath(archive), true, QString(), CPath()));
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        // Four entries from makeArchive, one folder and three files, plus the appended log.
        QCOMPARE(zip.getEntriesCount(), 5);
        zip.close();
    }

    void longEntryNames_data()
    {
        QTest::addColumn<int>("length");
        // The rows lie on both sides of 255, the largest number that fits in one byte, and well
        // beyond it.
        QTest::newRow("255 bytes") << 255;
        QTest::newRow("256 bytes") << 256;
        QTest::newRow("300 bytes") << 300;
        QTest::newRow("1000 bytes") << 1000;
    }

    void longEntryNames()
    {
        QFETCH(int, length);
        // "deep/<names of at most 200 bytes>/.../<file>": an entry name of
        // `length` bytes below the zipped folder.
        const QString root = m_Dir.filePath(QStringLiteral("long%1").arg(length));
        QString relative = QStringLiteral("deep");
        // Adds folders of 200 letters while enough length remains for a file name. For 300, "deep"
        // grows to 205 and the file gets 300 - 205 - 1 = 94 letters. For 1000, four folders give
        // 808 and the file gets 191. No single name grows past 210 letters, below the usual limit
        // of 255.
        while (relative.size() + 1 + 200 < length - 10)
            relative += QLatin1Char('/') + QString(200, QLatin1Char('n'));
        relative += QLatin1Char('/') + QString(length - relative.size() - 1, QLatin1Char('f'));
        QCOMPARE(relative.size(), length);
        QVERIFY(hostileInputWrite(root + QLatin1Char('/') + relative, 1234));
        const QString archive = root + QStringLiteral(".zip");
        CZipper zipper(&hostileInputGoOn);
        zipper.neverCrypt();
        QVERIFY(zipper.zip(CPath(root + QStringLiteral("/deep")), CPath(archive), false, QString(),
            CPath()));
        const QString target = root + QStringLiteral("-out");
        QVERIFY(zipper.unzip(CPath(archive), CPath(target)));
        // Compares the content under the full relative path, so a name that was cut short on
        // either way would leave nothing to read here.
        QCOMPARE(hostileInputRead(target + QLatin1Char('/') + relative),
            hostileInputRead(root + QLatin1Char('/') + relative));
    }

    // --- Events and snapshot records --------------------------------------------

    void eventOrigin_data()
    {
        QTest::addColumn<uint>("stored");
        QTest::addColumn<int>("origin");
        QTest::newRow("log") << 1u << int(CEventType::EO_Log);
        QTest::newRow("internal") << 4u << int(CEventType::EO_Internal);
        // Numbers that stand for no known origin are expected to load as 0, up to the largest
        // 32-bit value.
        QTest::newRow("5") << 5u << 0;
        QTest::newRow("8") << 8u << 0;
        QTest::newRow("77") << 77u << 0;
        QTest::newRow("4294967295") << 4294967295u << 0;
    }

    void eventOrigin()
    {
        QFETCH(uint, stored);
        QFETCH(int, origin);
        CEvent event = hostileInputEvent();
        // Stores the raw number, so the event carries it whether or not it names an origin.
        event.setValue(HostileB::AK_EventOrigin, stored);
        CEvent loaded;
        // The load itself succeeds for an unknown origin; only the origin is replaced, and the
        // event is not refused.
        QVERIFY(loaded.loadEvent(event.storeForDB()));
        QCOMPARE(int(loaded.m_Header.getEventOrigin()), origin);
        QCOMPARE(loaded.m_Header.isLogEvent(), origin == CEventType::EO_Log);
        // The trailing space belongs to the comparison: without it, "Origin:0" would also match a
        // longer number that starts with 0.
        const QString expected = origin == 0
            ? QStringLiteral("Origin:0 ")
            : QStringLiteral("Origin:") + CEventType::eventOriginToString(CEventType::EventOrigin(origin))
                + QLatin1Char(' ');
        QVERIFY2(loaded.toString().contains(expected), qPrintable(loaded.toString()));
    }

    void metadataValues_data()
    {
        QTest::addColumn<QVariant>("value");
        const auto meta = [](const QString &name, const QVariant &value) {
            return QVariant::fromValue(CMetaData(name, value));
        };
        // These values look empty or false but are legal inside metadata, so a check for "nothing
        // set" must not catch them. metadataRefusedOnRead_data holds the ones that are refused.
        QTest::newRow("empty text") << meta(QStringLiteral("n"), QVariant(QStringLiteral("")));
        QTest::newRow("empty bytes") << meta(QStringLiteral("n"), QVariant(QByteArray("")));
        QTest::newRow("false") << meta(QStringLiteral("n"), QVariant(false));
        QTest::newRow("the epoch")
            << meta(QStringLiteral("n"), QVariant(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)));
        // NaN is not equal to itself, which is one reason why the test compares stored bytes and
        // types and not the values.
        QTest::newRow("not a number") << meta(QStringLiteral("n"), QVariant(std::nan("")));
        QTest::newRow("unsigned 1") << meta(QStringLiteral("n"), QVariant(1u));
        QTest::newRow("nested, 1")
            << meta(QStringLiteral("outer"), meta(QStringLiteral("n"), QVariant(1u)));
    }

    // What the reader takes inside metadata the writer stores, byte for byte.
    void metadataValues()
    {
        QFETCH(QVariant, value);
        const CMetaData entry = value.value<CMetaData>();
        // For the nested row this becomes the metadata inside the outer one; otherwise it stays
        // the entry itself.
        CMetaData inner = entry;
        if (inner.value().userType() == qMetaTypeId<CMetaData>())
            inner = inner.value().value<CMetaData>();

        CEvent event = hostileInputEvent();
        event.setValue(HostileB::AK_FileMetaData, entry);
        const QByteArray bytes = event.storeForDB();
        QVERIFY(!bytes.isEmpty());
        CEvent loaded;
        QVERIFY(loaded.loadEvent(bytes));
        // Storing the loaded event must give the same bytes, and the same hash, or the event would
        // change just by passing through.
        QCOMPARE(loaded.storeForDB(), bytes);
        QCOMPARE(loaded.hashEvent(), event.hashEvent());
        CMetaData read = loaded.value(HostileB::AK_FileMetaData).value<CMetaData>();
        // If the reader hands back the outer metadata of the nested row, one level is taken off,
        // so that the innermost name and type are compared.
        if (read.name() != inner.name())
            read = read.value().value<CMetaData>();
        QCOMPARE(read.name(), inner.name());
        QCOMPARE(read.value().userType(), inner.value().userType());

        CSnapshotData record(CSnapshotDataType::SDT_SpaceMetaData);
        record.setValue(CSnapshotDataAttributeBase::SDAK_SpaceMetaData, entry);
        QByteArray recordBytes = record.storeData();
        QVERIFY(!recordBytes.isEmpty());
        // Begins with a different record type, so the type has to come from the loaded bytes for
        // the comparison to hold.
        CSnapshotData again(CSnapshotDataType::SDT_EndOfStream);
        QVERIFY(again.loadData(recordBytes));
        QCOMPARE(again.storeData(), recordBytes);
    }

    void metadataRefusedOnRead_data()
    {
        QTest::addColumn<QByteArray>("value");
        // Type byte and value bytes of the metadata's value: each a value the
        // writer refuses inside metadata.
        QTest::newRow("0 in one byte") << QByteArray("\x03\x00", 2);
        QTest::newRow("0 in four bytes") << QByteArray("\x05\x00\x00\x00\x00", 5);
        QTest::newRow("0 in eight bytes") << QByteArray("\x06", 1) + QByteArray(8, '\0');
        QTest::newRow("0.0") << QByteArray("\x07", 1) + QByteArray(8, '\0');
        // The sign bit sits in the last of the eight bytes, as the number is stored lowest byte
        // first. Apart from that bit it is the same as 0.0.
        QTest::newRow("-0.0") << QByteArray("\x07\x00\x00\x00\x00\x00\x00\x00\x80", 9);
        QTest::newRow("empty number list") << QByteArray("\x0f\x00\x00\x00\x00", 5);
        QTest::newRow("empty text list") << QByteArray("\x10\x00\x00\x00\x00", 5);
        QTest::newRow("empty byte list") << QByteArray("\x11\x00\x00\x00\x00", 5);
        // Metadata whose name has length 0, with the one-byte number 5 as its value: the number is
        // fine, the missing name is not.
        QTest::newRow("unnamed metadata") << QByteArray("\x12\x0c\x00\x03\x05", 5);
        // The inner metadata has the name "m" but holds a 0, so the rule must also be applied one
        // level down.
        QTest::newRow("metadata holding 0") << QByteArray("\x12\x0c\x01m\x03\x00", 6);
    }

    void metadataRefusedOnRead()
    {
        QFETCH(QByteArray, value);
        // The stored form of a metadata name and value: type 0x0c with length 1 and the letter n,
        // then type 0x03 with the one-byte number 7.
        const QByteArray seven = QByteArray("\x0c\x01n\x03\x07", 5);
        // Keeps the name and puts the row's bytes in place of the type and number. If the pattern
        // does not occur exactly once it returns an empty array, so the test stops instead of
        // patching the wrong place.
        const auto replaced = [&](const QByteArray &bytes) {
            QByteArray hostile = bytes;
            return bytes.count(seven) == 1
                ? hostile.replace(seven, QByteArray("\x0c\x01n", 3) + value)
                : QByteArray();
        };
        CLogCapture capture;
        // In an event: corrupted, where it once read and then hashed as MD5
        // of nothing.
        const QByteArray bytes
            = hostileInputMetaEvent(CMetaData(QStringLiteral("n"), QVariant(7u)));
        const QByteArray hostile = replaced(bytes);
        QVERIFY(!hostile.isEmpty());
        CEvent loaded;
        QVERIFY(!loaded.loadEvent(hostile));
        QCOMPARE(loaded.getEventType(), CEventType::ET_Corrupted);
        QVERIFY(capture.contains(QStringLiteral("Unstorable value inside metadata")));
        // The same object then loads the unpatched bytes, so a refused load must not leave it
        // unusable.
        QVERIFY(loaded.loadEvent(bytes));

        // In a snapshot record: corrupted too.
        CSnapshotData record(CSnapshotDataType::SDT_SpaceMetaData);
        record.setValue(CSnapshotDataAttributeBase::SDAK_SpaceMetaData,
            CMetaData(QStringLiteral("n"), QVariant(7u)));
        QByteArray recordBytes = replaced(record.storeData());
        QVERIFY(!recordBytes.isEmpty());
        CSnapshotData again(CSnapshotDataType::SDT_EndOfStream);
        QVERIFY(!again.loadData(recordBytes));
        QCOMPARE(again.getSnapshotDataType(), CSnapshotDataType::SDT_Corrupted);
    }

    void receivedCreatorName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe-x", 4);
        QTest::newRow("a cut character") << QByteArray("ab\xc3", 3);
        // The long rows use the length byte up to its limit of 255, with bytes that are not valid
        // UTF-8 on their own.
        QTest::newRow("100 invalid bytes") << QByteArray(100, '\x80');
        QTest::newRow("255 invalid bytes") << QByteArray(255, '\xc0');
        QTest::newRow("NUL inside") << QByteArray("a\0b", 3);
    }

    void receivedCreatorName()
    {
        QFETCH(QByteArray, name);
        const QByteArray sound = hostileInputEvent().storeForDB();
        // The stored name: a length byte of 1 and the letter x. The count check ensures that the
        // replacement below changes this one place only.
        const QByteArray field = QByteArray("\x01x", 2);
        QCOMPARE(sound.count(field), 1);
        QByteArray received = sound;
        // The length byte is written afresh for the new name, and as the rows stay within 255
        // bytes it does not wrap.
        received.replace(field, char(name.size()) + name);
        CEvent event;
        QVERIFY(event.loadEvent(received));
        const QByteArray hash = event.hashEvent();
        // The hash as the sender computed it: over the received bytes
        // without the time stamp.
        QByteArray hashForm = received;
        // The time stamp takes up bytes 8 to 15 of the stored event.
        hashForm.remove(8, 8);
        QCOMPARE(hash, CHashMd5::hash(hashForm));
        const QByteArray stored = event.storeForDB();
        // A text made from invalid UTF-8 cannot be turned back into the original bytes, so the
        // event has to keep what it received for the bytes and the hash to match.
        QCOMPARE(stored, received);
        CEvent again;
        QVERIFY(again.loadEvent(stored));
        QCOMPARE(again.hashEvent(), hash);
        QCOMPARE(again.getUserName(), event.getUserName());
        // A name set here is written as its UTF-8.
        again.setUserName(QStringLiteral("y"));
        QCOMPARE(again.storeForDB(), sound.left(sound.indexOf(field)) + QByteArray("\x01y", 2)
                + sound.mid(sound.indexOf(field) + 2));
    }

    // --- JSON -------------------------------------------------------------------

    void jsonTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("emoji") << QStringLiteral("a\U0001F600b");
        QTest::newRow("emoji only") << QStringLiteral("\U0001F600");
        QTest::newRow("highest character") << QStringLiteral("\U0010FFFF");
        // Half of a surrogate pair has no valid UTF-8 form, so these texts come through only if
        // the writer escapes them.
        QTest::newRow("lone high surrogate") << QString(QChar(0xd83d)) + QStringLiteral("x");
        QTest::newRow("lone low surrogate at the end") << QStringLiteral("x") + QChar(0xde00);
        // Both halves are there but in the wrong order, so they must not be joined into one
        // character.
        QTest::newRow("low before high")
            << QString(QChar(0xde00)) + QChar(0xd83d);
        QTest::newRow("control characters") << QStringLiteral("\x01\x1f\"\\/");
        QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("a");
        QTest::newRow("byte-order mark") << QString(QChar(0xfeff));
        QTest::newRow("byte-order mark after an escape")
            << QString(QChar(0)) + QChar(0xfeff) + QStringLiteral("x");
    }

    void jsonTexts()
    {
        QFETCH(QString, text);
        QVariantMap map;
        // The text serves as a key and as a value, and as a list item below, so each place where a
        // string is written gets tested.
        map.insert(text, text);
        map.insert(QStringLiteral("list"), QVariantList {text, 1});
        bool ok = false;
        const QByteArray json = QtJson::serialize(map, ok);
        QVERIFY(ok);
        QVERIFY2(!json.contains('?'), json.constData());
        const QVariant back = QtJson::parse(json, ok);
        QVERIFY(ok);
        QCOMPARE(back.toMap().value(text).toString(), text);
        QCOMPARE(back.toMap().value(QStringLiteral("list")).toList().value(0).toString(), text);
        // Writing the parsed value again must give the same bytes, so the output stays stable over
        // repeated passes.
        QCOMPARE(QtJson::serialize(back), json);
    }

    void jsonEscapedPairReadsAsOneCharacter()
    {
        bool ok = false;
        // The pair joins as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600.
        const QVariant value = QtJson::parse(QByteArray("\"\\ud83d\\ude00\""), ok);
        QVERIFY(ok);
        QCOMPARE(value.toString(), QStringLiteral("\U0001F600"));
        // On output the character is written as its four UTF-8 bytes and not as the two escapes it
        // was read from.
        QCOMPARE(QtJson::serialize(value), QByteArray("\"\xf0\x9f\x98\x80\""));
    }

    void jsonNumbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        // A double ends near 1.8e308, so this would turn into infinity, for which JSON has no
        // notation.
        QTest::newRow("1e999") << QByteArray("1e999") << false;
        QTest::newRow("-1e999") << QByteArray("-1e999") << false;
        QTest::newRow("in a list") << QByteArray("[1, 1e999]") << false;
        QTest::newRow("in an object") << QByteArray("{\"a\": 2E+400}") << false;
        // A 1 followed by 400 zeros is 1e400: too large without any exponent in the text, so a
        // check of the exponent alone would miss it.
        QTest::newRow("400 digits") << QByteArray("1" + QByteArray(400, '0')) << false;
        QTest::newRow("1e308") << QByteArray("1e308") << true;
        QTest::newRow("largest double") << QByteArray("1.7976931348623157e308") << true;
        // This is 2 to the power 64, minus 1, the largest unsigned 64-bit number; the next row
        // goes beyond any 64-bit integer and still has to be read.
        QTest::newRow("20 digits") << QByteArray("18446744073709551615") << true;
        QTest::newRow("21 digits") << QByteArray("184467440737095516150") << true;
    }

    void jsonNumbers()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        // Starts as the opposite of the expected answer, so a parser that did not set it would
        // fail the comparison.
        bool ok = !accepted;
        const QVariant value = QtJson::parse(json, ok);
        QCOMPARE(ok, accepted);
        if (!accepted) {
            QVERIFY(!value.isValid());
            return;
        }
        // What was read is written again, and reads as the same.
        bool written = false;
        const QByteArray again = QtJson::serialize(value, written);
        QVERIFY(written);
        // Values are compared, not text, as a number may be written differently from how it came
        // in.
        QCOMPARE(QtJson::parse(again, ok), value);
    }

    // --- Encrypted XML ----------------------------------------------------------

    void xmlTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("written");
        // XML 1.0 has no way to hold these characters, not even as references, so the writer must
        // refuse them and not produce a document that cannot be read.
        QTest::newRow("control character") << QStringLiteral("a\x01z") << false;
        QTest::newRow("vertical tab") << QStringLiteral("\v") << false;
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << false;
        QTest::newRow("NUL") << QString(QChar(0)) << false;
        // A carriage return is refused when the rest of the text is only white space, yet accepted
        // next to other text, as the row "carriage returns" shows.
        QTest::newRow("white space with a carriage return") << QStringLiteral(" \r ") << false;
        QTest::newRow("U+FFFE") << QString(QChar(0xfffe)) << false;
        QTest::newRow("carriage returns") << QStringLiteral("a\rb\r\nc\r") << true;
        // Text made only of white space is easily dropped or trimmed by an XML reader, so the rows
        // from here on require it to come back unchanged.
        QTest::newRow("one space") << QStringLiteral(" ") << true;
        QTest::newRow("spaces and tabs") << QStringLiteral("  \t \t") << true;
        QTest::newRow("line breaks") << QStringLiteral("\n \n") << true;
        QTest::newRow("no-break space") << QStringLiteral("\u00a0") << true;
        QTest::newRow("text with outer spaces") << QStringLiteral("  a  ") << true;
        QTest::newRow("emoji") << QStringLiteral("\U0001F600") << true;
    }

    void xmlTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, written);
        CLogCapture capture;
        CEncryptedXMLWriter writer;
        writer.writeStartDocument();
        writer.writeStartElement(QStringLiteral("doc"));
        writer.writeTextElement(QStringLiteral("v"), text);
        // A second element after the tested one shows that the text did not upset the part of the
        // document that follows.
        writer.writeTextElement(QStringLiteral("w"), QStringLiteral("after"));
        writer.writeEndElement();
        writer.writeEndDocument();
        CStaticMasterCrypter crypter;
        QByteArray encrypted;
        const CPath path(m_Dir.filePath(QStringLiteral("xml-%1.xml").arg(QTest::currentDataTag())));
        // Written once to memory and once to a file, since both ways must come to the same
        // decision.
        QCOMPARE(writer.writeEncrypted(nullptr, encrypted, crypter), written);
        QCOMPARE(writer.writeEncrypted(nullptr, path, crypter), written);
        QCOMPARE(QFile::exists(path.absolutePathAndName(false, false)), written);
        if (!written) {
            QVERIFY(encrypted.isEmpty());
            // One critical message for each of the two refused writes. The file must not exist
            // either, as the check above demands.
            QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 2);
            return;
        }
        // Form 0 reads the bytes from memory and form 1 the file, both with the crypter used for
        // writing.
        for (int form = 0; form < 2; ++form) {
            CEncryptedXMLReader reader;
            QVERIFY(form == 0 ? reader.readEncrypted(nullptr, encrypted, crypter, false)
                              : reader.readEncrypted(nullptr, path, crypter));
            QCOMPARE(reader.getStringValue(QStringLiteral("v")), text);
            QCOMPARE(reader.getStringValue(QStringLiteral("w")), QStringLiteral("after"));
        }
    }

    // --- Server super-PIN package -------------------------------------------------

    void innerSuperPinSize_data()
    {
        QTest::addColumn<int>("size");
        // The sizes just below and just above the accepted one show that the length must match
        // exactly; neither cutting nor filling up is allowed.
        QTest::newRow("31 bytes") << 31;
        QTest::newRow("33 bytes") << 33;
        QTest::newRow("1 byte") << 1;
        QTest::newRow("32 bytes") << 32;
    }

    void innerSuperPinSize()
    {
        QFETCH(int, size);
        CSuperPIN *pin = CSuperPIN::instance();
        // The PIN holder is shared by the whole process, and a failed check returns early without
        // reaching the reset at the end, so each row starts with its own.
        pin->resetForTesting();
        const QString password = QStringLiteral("hostile password");
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        // A sound package, whose inner super PIN is then replaced as a
        // server could: under the same password key.
        const QString sound = pin->createSuperPinPackage(CKeyAES::fromString(password),
            CKeyAES::fromByteArray(QByteArray(CSuperPIN::SuperPinSize, '\x3c')), reason);
        QVERIFY(!sound.isEmpty());
        bool ok = false;
        QVariantMap map = QtJson::parse(sound, ok).toMap();
        QVERIFY(ok);
        // Salt and iteration count are taken from the sound package, so the same password leads to
        // the same key.
        const CKeyAES salt
            = CKeyAES::fromBase64(map.value(QStringLiteral("p-phrase-salt")).toString());
        const int iterations = map.value(QStringLiteral("p-phrase-iter")).toInt();
        QVariantMap inner;
        inner.insert(QStringLiteral("s-pin"),
            CKeyAES::fromByteArray(QByteArray(size, '\x3c')).toBase64());
        // The replaced blob decrypts without trouble under that key, which leaves the size of the
        // inner PIN as the only difference from a sound package.
        const CKeyAES blob = CKeyAES::encrypt(&hostileInputGoOn,
            CKeyAES::pbkdf(CKeyAES::fromString(password), salt, iterations),
            CKeyAES::fromByteArray(QtJson::serialize(inner)));
        QVERIFY(!blob.isEmpty());
        map.insert(QStringLiteral("enc-s-pin-pkg"), blob.toBase64());
        const QString package = QString::fromUtf8(QtJson::serialize(map));
        // Forgets the PIN from createSuperPinPackage, so that the state checked below comes from
        // loading the package alone.
        pin->resetForTesting();
        CLogCapture capture;
        CKeyAES credential = CKeyAES::fromString(password);
        CRegResult::Code code = CRegResult::Failed;
        const CSuperPIN::EncryptionStatus status
            = pin->loadServerPinPackage(credential, true, reason, code, 0, package);
        // Only a PIN of exactly SuperPinSize bytes unlocks. With any other size the state stays
        // locked, the reason is R_Corrupt and no PIN may be kept, not even in part.
        if (size == CSuperPIN::SuperPinSize) {
            QCOMPARE(int(status), int(CSuperPIN::ES_EncryptedUnlocked));
            QCOMPARE(pin->getSuperPin().getSize(), size);
        } else {
            QCOMPARE(int(status), int(CSuperPIN::ES_EncryptedLocked));
            QCOMPARE(int(reason), int(CSuperPIN::R_Corrupt));
            QVERIFY(pin->getSuperPin().isEmpty());
            QVERIFY(capture.contains(QStringLiteral("Cannot get super pin out of server PIN package")));
        }
        pin->resetForTesting();
    }
};

// The class uses Q_OBJECT inside a source file, so the moc output has to be included below it,
// after the full class definition.
KM_TEST_MAIN(TestHostileInput)
#include "tst_hostileinput.moc"
