/*
 * Keeps asymmetric keys as database rows and generates, imports, exports and applies them. A row
 * holds a key ID (its device), a version and the exported key block, which passes through the
 * row's local encryption on the way in and out. To use a key, a method picks a row by row ID, by
 * version or as the newest of its key ID, and builds a short-lived CSAsymKey from the block with
 * applicationPass and a pass phrase. Failures of that object are copied into m_Error, while the
 * caller sees false or an empty result. A key ID can own a version-1000 row and newer ones side by
 * side, so several methods treat the two separately.
 */
#include "cryptography/HVPG.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include "cryptography/DBHVPGCacheEntry.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

// One value shared by the whole process. The CSAsymKey imports and exports below use whatever it
// holds at that moment, so importHVPGKeyFromFile(), which sets it, belongs before any work with
// keys.
QByteArray HVPG::applicationPass;

namespace {

// Holds the process-wide database write lock for one scope, so that the
// existence check and the insert of an import cannot interleave.
class CHvpgDatabaseLock
{
public:
    CHvpgDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CHvpgDatabaseLock() { CDBConnection::unlockDatabase(); }
    // A copy would release the database lock a second time when it is destroyed.
    Q_DISABLE_COPY(CHvpgDatabaseLock)
};

QByteArray hvpgUtf8(const QString &text)
{
    return text.toUtf8();
}

} // namespace

HVPG::HVPG() = default;

// A missing key can be reported by more than one code: methods here set ErrKeyNotFound, while
// copyError() can bring in codes of CSAsymKey. Callers should ask here instead of comparing with
// one constant.
bool HVPG::keyNotFound(int code)
{
    return code == -18123 || code == -18109 || code == ErrKeyNotFound;
}

QByteArray HVPG::applicationPassPhrase()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::HVPG_APPLICATION_PASS_PHRASE).toLatin1()
                    : QByteArray();
}

// Returns an empty pass phrase when there are no settings. The Latin-1 conversion is part of the
// key protection: "ä" gives the single byte E4, in UTF-8 it would give C3 A4, and a key protected
// with one form does not open with the other.
QByteArray HVPG::defaultKeyPassPhrase()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::HVPG_KEY_PASS_PHRASE).toLatin1()
                    : QByteArray();
}

// The value is static and outlives every HVPG object, so a test has to clear it explicitly to
// start from an empty one.
void HVPG::resetApplicationPassForTesting()
{
    applicationPass.clear();
}

void HVPG::copyError(CSAsymKey &key)
{
    // Copied by value because the key is a local object of the calling method and is gone by the
    // time the error is read.
    m_Error = *key.getError();
}

bool HVPG::keyExist(const QString &keyID, unsigned int version)
{
    // Looks for exactly this version, so a key ID that has only a version-1000 row still accepts a
    // newer key, and the other way round.
    return !CDBHVPGCacheEntry::getEntryByDevice(keyID, version).isEmpty();
}

bool HVPG::deleteKey(const QString &keyID)
{
    return CDBAPI().deleteHVPGEntryByDevice(keyID);
}

bool HVPG::storeBlock(const QString &keyID, unsigned int version, const QByteArray &block,
    unsigned int expectedID)
{
    CDBHVPGCacheEntry entry;
    entry.setVersion(version);
    entry.setDevice(keyID);
    // A block that cannot be encrypted is not stored at all: a row without
    // its block would be lost silently.
    if (!entry.setEncryptedData(block)) {
        m_Error.setError(ErrDatabase, "Local encryption of key '%s' failed", hvpgUtf8(keyID).constData());
        return false;
    }
    if (!entry.commitDB(CDBHVPGCacheEntry::CommitAuto)) {
        m_Error.setError(ErrDatabase, "DB error");
        return false;
    }
    // A generated block already carries its row number in the key code, and decrypt() finds the
    // row by that number. A row stored under another ID could not be found from its messages, so
    // generateAKey() then leaves without committing. Zero means that no particular ID is expected.
    if (expectedID != 0 && entry.getID() != expectedID) {
        kmPrintAssert("entry.getID() == ID", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

// --- Generation -------------------------------------------------------------

bool HVPG::generateAKey(std::function<bool()> abort, CSAsymKey::KeyType type, int size,
    const QString &keyID, const QByteArray &passPhrase)
{
    // Begun before the ID is fetched, so that the predicted ID, the existence check and the insert
    // belong to one transaction. The early returns below leave it uncommitted.
    CDBTransactionGuard transaction;
    if (!transaction.begin()) {
        m_Error.setError(ErrDatabase, "DB error");
        return false;
    }
    const unsigned int id = CDBAPI().getNextID(CDBHVPGCacheEntry::getTableName());
    // For row 42 the key code is "42#". decrypt() reads the number between "Key-Code: " and '#'
    // and loads that row, so the format here and the parsing there must change together.
    const QString keyCode = QString::number(id) + QLatin1Char('#');
    CSAsymKey key;
    if (!key.generate(type, size, keyCode, keyID)) {
        copyError(key);
        return false;
    }
    const QByteArray block = key.exportPrivateKey(abort, applicationPass, passPhrase);
    if (block.isNull() || block.isEmpty()) {
        copyError(key);
        return false;
    }
    // The version is read from the finished block, which is why the duplicate check can only
    // follow the generation.
    const unsigned int version = CSAsymKey::getKeyVersion(block.constData());
    if (keyExist(keyID, version)) {
        m_Error.setError(ErrKeyExists, "Key '%s', version %d, already exists",
            hvpgUtf8(keyID).constData(), version);
        return false;
    }
    if (!storeBlock(keyID, version, block, id))
        return false;
    if (!transaction.commit()) {
        m_Error.setError(ErrDatabase, "DB error");
        return false;
    }
    return true;
}

bool HVPG::generateNewKey(
    std::function<bool()> abort, const QString &keyID, const QByteArray &passPhrase)
{
    const int bits = keyID == CDBHVPGCacheEntry::s_TemporaryKeyID ? 1024 : 3072;
    return generateAKey(abort, CSAsymKey::KT_RSA, bits, keyID, passPhrase);
}

bool HVPG::generateKey(
    std::function<bool()> abort, const QString &keyID, const QByteArray &passPhrase)
{
    // The two keys are stored in separate transactions. If the second step fails, the
    // Diffie-Hellman row is already committed and stays; generateNewKey() can then add the RSA key
    // alone.
    if (!generateAKey(abort, CSAsymKey::KT_DH, 256, keyID, passPhrase))
        return false;
    return generateNewKey(abort, keyID, passPhrase);
}

// --- Export -----------------------------------------------------------------

bool HVPG::exportPublicKey(std::function<bool()> abort, const QString &keyID,
    const QByteArray &passPhrase, QByteArray &publicKey1000, QByteArray &publicKeyNewest)
{
    // A missing version-1000 row is no error: publicKey1000 is left untouched and the newest key
    // decides the result. As publicKey1000 may be filled before a later step fails, the outputs
    // count only when the method returns true.
    const CDBHVPGCacheEntry dh = CDBHVPGCacheEntry::getEntryByDevice(keyID, 1000);
    if (!dh.isEmpty()) {
        CSAsymKey key;
        if (!key.importKey(abort, applicationPass, dh.getDecryptedData(), false, passPhrase)) {
            copyError(key);
            return false;
        }
        const QByteArray exported = key.exportPublicKey(abort, applicationPass);
        if (exported.isEmpty()) {
            copyError(key);
            return false;
        }
        publicKey1000 = exported;
    }
    const CDBHVPGCacheEntry newest = CDBHVPGCacheEntry::getMaxEntryByDevice(keyID);
    if (newest.isEmpty()) {
        m_Error.setError(ErrKeyNotFound, "Key '%s' not found", hvpgUtf8(keyID).constData());
        return false;
    }
    // The version-1000 key is the only one here and was exported above. publicKeyNewest stays as
    // the caller passed it, so the same key is not delivered twice.
    if (newest.getVersion() == 1000)
        return true;
    CSAsymKey key;
    if (!key.importKey(abort, applicationPass, newest.getDecryptedData(), false, passPhrase)) {
        copyError(key);
        return false;
    }
    const QByteArray exported = key.exportPublicKey(abort, applicationPass);
    if (exported.isEmpty()) {
        copyError(key);
        return false;
    }
    publicKeyNewest = exported;
    return true;
}

bool HVPG::exportPrivateKey(
    const QString &keyID, QByteArray &privateKey1000, QByteArray &privateKeyNewest)
{
    // Hands out the stored blocks with just the local encryption removed. No CSAsymKey is built,
    // so no pass phrase is asked for or checked, and whoever imports a block needs the one it was
    // exported with.
    const CDBHVPGCacheEntry dh = CDBHVPGCacheEntry::getEntryByDevice(keyID, 1000);
    if (!dh.isEmpty())
        privateKey1000 = dh.getDecryptedData();
    const CDBHVPGCacheEntry newest = CDBHVPGCacheEntry::getMaxEntryByDevice(keyID);
    if (newest.isEmpty()) {
        m_Error.setError(ErrKeyNotFound, "Key '%s' not found", hvpgUtf8(keyID).constData());
        return false;
    }
    if (newest.getVersion() != 1000)
        privateKeyNewest = newest.getDecryptedData();
    return true;
}

// --- Import -----------------------------------------------------------------

bool HVPG::importKey(std::function<bool()> abort, const QString &keyID, const QByteArray &keyBlock)
{
    // Reading a key can make a one-time key pair in its group, which takes
    // long: it happens before the database lock, which only covers the
    // existence check and the insert.
    CSAsymKey key;
    if (!key.importKey(abort, applicationPass, keyBlock, true, QByteArray())) {
        copyError(key);
        return false;
    }
    const QString device = key.getDeviceID();
    if (device.isEmpty()) {
        m_Error.setError(ErrNoDevice, "Key has no device");
        return false;
    }
    // The block names its own device. Storing it under a different key ID would make later lookups
    // by that ID use another device's key.
    if (device != keyID) {
        m_Error.setError(ErrNoDevice, "Install error: '%s' != '%s'", hvpgUtf8(keyID).constData(),
            hvpgUtf8(device).constData());
        return false;
    }
    const unsigned int version = CSAsymKey::getKeyVersion(keyBlock.constData());
    CHvpgDatabaseLock lock;
    if (keyExist(keyID, version)) {
        m_Error.setError(ErrKeyExists, "Key '%s', version %d, already exists",
            hvpgUtf8(keyID).constData(), version);
        return false;
    }
    // Zero turns off the ID comparison: the block was finished before this row existed, so its row
    // number cannot be foretold.
    return storeBlock(keyID, version, keyBlock, 0);
}

QString HVPG::importPrivateKey(
    std::function<bool()> abort, const QByteArray &keyBlock, const QByteArray &passPhrase)
{
    CSAsymKey key;
    if (!key.importKey(abort, applicationPass, keyBlock, false, passPhrase)) {
        copyError(key);
        return QString();
    }
    // The key ID comes from the block itself, since the caller does not name one. An empty return
    // value means failure.
    const QString keyID = key.getDeviceID();
    if (keyID.isEmpty()) {
        m_Error.setError(ErrNoDevice, "Key has no device");
        return QString();
    }
    const unsigned int version = CSAsymKey::getKeyVersion(keyBlock.constData());
    CHvpgDatabaseLock lock;
    if (keyExist(keyID, version)) {
        m_Error.setError(ErrKeyExists, "Key '%s', version %d, already exists",
            hvpgUtf8(keyID).constData(), version);
        // A key that is already stored still yields its ID, as a fresh import does; ErrKeyExists
        // in m_Error tells the two cases apart.
        return keyID;
    }
    if (!storeBlock(keyID, version, keyBlock, 0))
        return QString();
    return keyID;
}

// --- Encryption -------------------------------------------------------------

QByteArray HVPG::encrypt(std::function<bool()> abort, const QByteArray &data, const QString &keyID,
    const QByteArray &passPhrase)
{
    // The newest row whatever the length: the RSA key whenever there is
    // one. The version-1000 key (a 256-bit Diffie-Hellman group) is used
    // only by key IDs that have nothing else; every peer reads both kinds.
    const CDBHVPGCacheEntry entry = CDBHVPGCacheEntry::getMaxEntryByDevice(keyID);
    if (entry.isEmpty()) {
        m_Error.setError(ErrKeyNotFound, "Key '%s' not found", hvpgUtf8(keyID).constData());
        return QByteArray();
    }
    CSAsymKey key;
    if (!key.importKey(abort, applicationPass, entry.getDecryptedData(), true, passPhrase)) {
        copyError(key);
        return QByteArray();
    }
    const QByteArray message = key.encrypt(abort, data);
    // An empty message is the sign of failure, and only then is the key's error taken over.
    if (message.isEmpty())
        copyError(key);
    return message;
}

QByteArray HVPG::encrypt(std::function<bool()> abort, const QByteArray &data, const QString &keyID)
{
    return encrypt(abort, data, keyID, defaultKeyPassPhrase());
}

QByteArray HVPG::decrypt(std::function<bool()> abort, const QByteArray &message,
    const QString &keyID, const QByteArray &passPhrase)
{
    CDBHVPGCacheEntry entry;
    // Without a key ID the message itself names the row through its key code. With one, the code
    // in the message is ignored and the newest row is used, so a message made for an older key of
    // the same ID has to come in with an empty key ID.
    if (keyID.isEmpty()) {
        static const QByteArray marker("Key-Code: ");
        const int at = message.indexOf(marker);
        if (at < 0) {
            m_Error.setError(ErrKeyNotFound, "Private key code not found");
            return QByteArray();
        }
        // For a message starting "Key-Code: 42#", the marker is 10 bytes long, start is 10, end is
        // 12 and the code is "42". Without a '#' the rest of the message is taken, cut to 100
        // bytes, which also bounds the error text below.
        const int start = at + marker.size();
        int end = message.indexOf('#', start);
        if (end < 0)
            end = message.size();
        const QByteArray code = message.mid(start, qMin(end - start, 100));
        bool ok = false;
        const unsigned int id = code.toUInt(&ok);
        // Zero is never accepted as a row number, in line with storeBlock(), where it stands for
        // no expected ID, and loadKeyFile(), which skips it.
        if (!ok || id == 0) {
            m_Error.setError(ErrKeyNotFound, "Private key with code '%s' invalid", code.constData());
            return QByteArray();
        }
        entry = CDBHVPGCacheEntry::getEntryByID(id);
        if (entry.isEmpty()) {
            m_Error.setError(ErrKeyNotFound, "Private key with code '%s' not found", code.constData());
            return QByteArray();
        }
    } else {
        entry = CDBHVPGCacheEntry::getMaxEntryByDevice(keyID);
        if (entry.isEmpty()) {
            m_Error.setError(ErrKeyNotFound, "Key '%s' not found", hvpgUtf8(keyID).constData());
            return QByteArray();
        }
    }
    CSAsymKey key;
    if (!key.importKey(abort, applicationPass, entry.getDecryptedData(), false, passPhrase)) {
        copyError(key);
        return QByteArray();
    }
    const QByteArray plain = key.decrypt(abort, message);
    // Empty plain text counts as a failure too, so callers cannot distinguish it from an error by
    // the return value alone.
    if (plain.isEmpty())
        copyError(key);
    return plain;
}

QByteArray HVPG::decrypt(
    std::function<bool()> abort, const QByteArray &message, const QByteArray &passPhrase)
{
    // The empty key ID selects the lookup by the key code in the message.
    return decrypt(abort, message, QString(), passPhrase);
}

QByteArray HVPG::decrypt(std::function<bool()> abort, const QByteArray &message)
{
    return decrypt(abort, message, QString(), defaultKeyPassPhrase());
}

// --- Re-encryption and the key file ----------------------------------------

bool HVPG::reencryptHVPGKeys()
{
    // Brings the rows to the current form of local encryption. No transaction is opened here, so a
    // failed write does not undo rows this method has already saved elsewhere in the loop, and
    // skipped rows do not make the result false.
    QList<CDBHVPGCacheEntry> entries = CDBHVPGCacheEntry::getList(CDBAPI::getAllHVPGEntries());
    for (CDBHVPGCacheEntry &entry : entries) {
        const QByteArray stored = entry.getData();
        // Needed to interpret text == stored below. For a row without local encryption equal bytes
        // are the genuine block; for a locally encrypted one they mean nothing was decrypted, and
        // going on would encrypt the encrypted bytes once more.
        const bool wasLocal = CSAESWrapper::getCryptType(stored) == CSAES::CT_HashedSuperPin;
        const QByteArray text = entry.getDecryptedData();
        // Not decryptable (no local key, or a failure): leave the row alone.
        if (text.isEmpty() || (wasLocal && text == stored))
            continue;
        if (!entry.setEncryptedData(text))
            continue;
        // An unchanged or empty result is not written, so a repeated run does not touch rows that
        // come out the same.
        const QByteArray now = entry.getData();
        if (now.isEmpty() || now == stored)
            continue;
        if (!entry.commitDB(CDBHVPGCacheEntry::CommitAuto)) {
            KM_CRITICAL << "Failed to encrypt HVPT key, database write failed";
            return false;
        }
    }
    return true;
}

bool HVPG::loadKeyFile(const QString &path)
{
    QFile file(path);
    // A missing file is the normal state once its keys were taken over, so it counts as success.
    if (!file.exists())
        return true;
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // Text mode turns CRLF into LF. The pattern below expects the line to end right after the last
    // semicolon, and a remaining carriage return would prevent the match.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QString text = QTextStream(&file).readAll();
    file.close();

    // The line "7;dev;x;QUJD;" gives ID 7, key ID "dev" and a block that decodes to "ABC". The
    // third field must not be empty but is otherwise ignored; the fourth may be empty, and such a
    // line is skipped below.
    static const QRegularExpression line(QStringLiteral("^(\\d+);([^;]+);[^;]+;([^;]*);$"),
        QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = line.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        // On failure toUInt() returns 0, for instance for 4294967296, which exceeds 32 bits, so
        // the test for id == 0 below skips the line.
        const unsigned int id = match.captured(1).toUInt(&ok);
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        const QString keyID = match.captured(2);
        const QString base64 = match.captured(3);
        if (id == 0 || keyID.isEmpty() || base64.isEmpty())
            continue;
        const QByteArray block = QByteArray::fromBase64(base64.toLatin1());
        if (block.isEmpty()) {
            kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
            continue;
        }
        // Only the ID is compared: an existing row wins over the file, whatever its device or
        // version.
        if (!CDBHVPGCacheEntry::getEntryByID(id).isEmpty())
            continue;
        CDBHVPGCacheEntry entry;
        // The ID from the file is kept instead of a new one, because messages refer to their key
        // by row number.
        entry.setID(id);
        entry.setVersion(CSAsymKey::getKeyVersion(block.constData()));
        entry.setDevice(keyID);
        // One failed row ends the whole import before the commit. The file is still there, so a
        // later call can start over.
        if (!entry.setEncryptedData(block) || !entry.commitDB(CDBHVPGCacheEntry::CommitInsert))
            return false;
    }
    // Committed before the file goes: a file deleted before a failed commit
    // would lose its keys, while a file left after the commit is skipped
    // row by row at the next start.
    if (!transaction.commit())
        return false;
    // The keys are committed by now, so a file that cannot be removed does not turn the result
    // into a failure.
    if (!QFile::remove(path))
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return true;
}

bool HVPG::importHVPGKeyFromFile(const QByteArray &passPhrase, const QString &path)
{
    // Set before the file is looked at, and it stays in force for later key operations even when
    // the file is missing or loading fails.
    applicationPass = passPhrase;
    return loadKeyFile(path);
}
