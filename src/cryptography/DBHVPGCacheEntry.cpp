/*
 * Stores HVPG key blocks as database records and converts their text between the plain and the
 * locally encrypted form. Writing decides by key ID and by the current encryption status, while
 * reading decides by the crypt type found in the stored bytes, so plain and encrypted rows can
 * stand side by side. The plain getters, the header search and the key kind tests work on the
 * bytes as stored; only getDecryptedData undoes the encryption.
 */
#include "cryptography/DBHVPGCacheEntry.h"

#include <QDebug>

#include "cryptography/SAESWrapper.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

const QString CDBHVPGCacheEntry::s_TemporaryKeyID = QStringLiteral("$temporary-key$");
const QString CDBHVPGCacheEntry::s_RegServerKeyPrefix = QStringLiteral("regserver::");

bool CDBHVPGCacheEntry::commitDB(CommitMode mode)
{
    // Gives this record its own data first, so that the ID passed to the base is not one shared
    // with copies of the record.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBHVPGCacheEntry::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBHVPGCacheEntry::isValid(bool checkID) const
{
    // An empty record is the normal result of a lookup without a match, so it is refused without a
    // log entry; a partly filled one is logged below.
    if (isEmptyRecord())
        return false;
    // checkID is for rows that already have their ID: with Version 1000, a Device, Data and ID 0,
    // the record passes with false and fails with true.
    const bool valid = m_Data->Version != 0 && !m_Data->Device.isEmpty() && !m_Data->Data.isEmpty()
        && (!checkID || m_Data->ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBHVPGCacheEntry::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBHVPGCacheEntry");
    // Leaves Data out and must keep doing so, because isValid and the debug operator write this
    // text to the log.
    return QStringLiteral("ID: %1 V: %2 D: %3").arg(m_Data->ID).arg(m_Data->Version).arg(m_Data->Device);
}

QByteArray CDBHVPGCacheEntry::getHeader() const
{
    if (isEmptyRecord())
        return QByteArray();
    // "A CRLF CRLF B" gives "A". A block with bare LF line ends has no match, so it yields null
    // and counts as neither a public nor a private key.
    const int end = m_Data->Data.indexOf("\r\n\r\n");
    if (end < 0)
        return QByteArray();
    return m_Data->Data.left(end);
}

bool CDBHVPGCacheEntry::hasBeginLine(const char *label) const
{
    // "-----BEGIN HVPG PUBLIC KEY BLOCK-----": from the last hyphen before
    // BEGIN to the first hyphen after the label.
    const QByteArray header = getHeader();
    const QByteArray line = QByteArray("-BEGIN ") + label + '-';
    return !header.isEmpty() && header.contains(line);
}

bool CDBHVPGCacheEntry::isPublicKey() const
{
    return hasBeginLine("HVPG PUBLIC KEY BLOCK");
}

bool CDBHVPGCacheEntry::isPrivateKey() const
{
    return hasBeginLine("HVPG PRIVATE KEY BLOCK");
}

bool CDBHVPGCacheEntry::mayEncrypt(const QString &device)
{
    // The temporary key ID must match whole, the server keys by their start: "regserver::x" stays
    // plain, "x-regserver::" may be encrypted.
    return device != s_TemporaryKeyID && !device.startsWith(s_RegServerKeyPrefix);
}

QByteArray CDBHVPGCacheEntry::getDecryptedData() const
{
    const QByteArray stored = m_Data->Data;
    if (CSAESWrapper::getCryptType(stored) != CSAES::CT_HashedSuperPin)
        return stored;
    const CKeyAES key = CSuperPIN::instance()->getHashedSuperPin();
    // The caller then receives the blob itself, not key text, so a non-empty result alone does not
    // prove that the key is readable.
    if (key.isEmpty()) {
        KM_CRITICAL << "Unabled to decrypt HVPG key because super pin hash is not loaded!";
        return stored;
    }
    QByteArray plain;
    if (!CSAESWrapper::decryptWithKey(&CApplicationState::isRunning, stored, key, &plain)) {
        KM_CRITICAL << "Decryption failed when decrypting HVPG key";
        return QByteArray();
    }
    return plain;
}

bool CDBHVPGCacheEntry::setEncryptedData(const QByteArray &text)
{
    CSuperPIN *superPin = CSuperPIN::instance();
    // Reads Device, so setDevice has to come before this call; with an empty Device, a temporary
    // or server key would be taken for one that may be encrypted. In any status but unlocked the
    // text is stored plain.
    if (!mayEncrypt(m_Data->Device)
        || superPin->getEncryptionStatus() != CSuperPIN::ES_EncryptedUnlocked) {
        m_Data->Data = text;
        return true;
    }
    // Encrypts into a local array so that Data keeps its old value when the encryption fails.
    QByteArray blob;
    if (!CSAESWrapper::encryptWithKey(&CApplicationState::isRunning, 2, CSAES::CT_HashedSuperPin,
            text, superPin->getHashedSuperPin(), &blob)
        || blob.isEmpty()) {
        KM_CRITICAL << "Encryption failed when encrypting HVPG key";
        return false;
    }
    m_Data->Data = blob;
    return true;
}

CDBHVPGCacheEntry CDBHVPGCacheEntry::getMaxEntryByDevice(const QString &device, bool *ok)
{
    return getEntry(CDBAPI().getMaxHVPGEntryByDevice(device, 2000), ok);
}

CDBHVPGCacheEntry CDBHVPGCacheEntry::getEntryByDevice(
    const QString &device, unsigned int version, bool *ok)
{
    return getEntry(CDBAPI().getHVPGEntryByDevice(device, version), ok);
}

void CDBHVPGCacheEntry::setID(unsigned int id) { m_Data->ID = id; }
void CDBHVPGCacheEntry::setVersion(unsigned int version) { m_Data->Version = version; }
void CDBHVPGCacheEntry::setDevice(QString device) { m_Data->Device = device; }
void CDBHVPGCacheEntry::setData(QByteArray data) { m_Data->Data = data; }

// Pairs each column name with its field and setter; a new column needs its own line here.
void CDBHVPGCacheEntry::copyFields()
{
    copyField(QStringLiteral("ID"), &CDBHVPGCacheEntryData::ID, &CDBHVPGCacheEntry::setID);
    copyField(QStringLiteral("Device"), &CDBHVPGCacheEntryData::Device, &CDBHVPGCacheEntry::setDevice);
    copyField(QStringLiteral("Version"), &CDBHVPGCacheEntryData::Version,
        &CDBHVPGCacheEntry::setVersion);
    copyField(QStringLiteral("Data"), &CDBHVPGCacheEntryData::Data, &CDBHVPGCacheEntry::setData);
}

QDebug operator<<(QDebug debug, const CDBHVPGCacheEntry &entry)
{
    debug.noquote().nospace() << entry.toString();
    return debug;
}
