#pragma once

// CDBHVPGCacheEntry: one row of the key store (tbl_hvpgkey): an armoured
// HVPG key block under its key ID (Device) and key version, stored as text
// or, while the local encryption is unlocked, as a local-key blob (crypt
// type 1). Rows of the temporary key and of the registration server's keys
// ("regserver::…") always stay plain: they are needed before an unlock.
//
// Used by HVPG on the caller's thread; a value like every record.

#include <QByteArray>
#include <QString>

#include "db/DBHVPGCacheEntryData.h"
#include "db/DBObject.h"

class QDebug;

class CDBHVPGCacheEntry : public CDBObject<CDBHVPGCacheEntry, CDBHVPGCacheEntryData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_hvpgkey"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    // The key ID of the temporary key, and the prefix of the registration
    // server's key IDs; both never locally encrypted.
    static const QString s_TemporaryKeyID;
    static const QString s_RegServerKeyPrefix;

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    bool isValid(bool checkID) const override;
    QString toString() const override;

    // Equal to the empty record in all four columns: no row.
    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getVersion() const { return m_Data->Version; }
    QString getDevice() const { return m_Data->Device; }
    QByteArray getData() const { return m_Data->Data; }

    // The stored bytes up to the first CR LF CR LF; null when there is none.
    QByteArray getHeader() const;
    bool isPublicKey() const;
    bool isPrivateKey() const;

    // The key block text (decrypted when it is a local-key blob; as stored
    // when the local key is not loaded; empty when the decryption fails).
    QByteArray getDecryptedData() const;
    // Stores a key block text, under the local key when the status is 3 and
    // the row may be encrypted. False (Data unchanged) when that encryption
    // fails.
    bool setEncryptedData(const QByteArray &text);
    // Whether rows of this key ID are locally encrypted at all.
    static bool mayEncrypt(const QString &device);

    // The newest row: the highest Version among 1000 and 2000 and above.
    static CDBHVPGCacheEntry getMaxEntryByDevice(const QString &device, bool *ok = nullptr);
    // Version 0: any row; 2: a row of a version other than 1000; else exact.
    static CDBHVPGCacheEntry getEntryByDevice(
        const QString &device, unsigned int version, bool *ok = nullptr);

    void setID(unsigned int id);
    void setVersion(unsigned int version);
    void setDevice(QString device);
    void setData(QByteArray data);

protected:
    void copyFields() override;

private:
    bool hasBeginLine(const char *label) const;
};

QDebug operator<<(QDebug debug, const CDBHVPGCacheEntry &entry);
