#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include "db/DBFlags.h"
#include "db/DBHostData.h"
#include "db/DBObject.h"
#include "db/TransferUrl.h"

class QDebug;

// The record of one tbl_host row: a storage host of the local registration
// with its URL (stored only encrypted with the local crypter of the
// registered user), the server version it reports, its polling and
// statistics parameters, the default maximum ages it prescribes and its
// capability flags. Beside the columns it carries the decrypted URL, the
// split server version, the time difference to the host's clock and two
// values of the statistics poller, none of which is stored.
//
// The space manager loads every host of the registration and decrypts each
// URL once under its own mutex before it hands out copies; the statistics
// poller and the KMPv3 client write into copies and commit them. A record is
// a value used on one thread at a time; the URL cache is filled in the shared
// data in place, so a first getUrl() must not run on two threads for the
// same data.
//
// The text form never holds the URL.
class CDBHost : public CDBObject<CDBHost, CDBHostData>
{
public:
    using HostFlags = CDBHostFlag::Flags;

    static QString getTableName() { return QStringLiteral("tbl_host"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // Registration ID and encrypted URL set; with checkID a row ID. An
    // invalid record that is not empty logs its text form at Critical level.
    bool isValid(bool checkID) const override;
    QString toString() const override;

    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getRegistrationID() const { return m_Data->RegistrationID; }
    QString getHostName() const { return m_Data->HostName; }
    QString getServerVersion() const { return m_Data->ServerVersion; }
    int getServerVersionMajor() const { return m_Data->ServerVersionMajor; }
    int getServerVersionMinor() const { return m_Data->ServerVersionMinor; }
    int getServerVersionPatch() const { return m_Data->ServerVersionPatch; }
    qint64 getPollFrequency() const { return m_Data->PollFrequency; }
    qint64 getStatisticFactor() const { return m_Data->StatisticFactor; }
    qint64 getSnapshotThreshold() const { return m_Data->SnapshotThreshold; }
    qint64 getDefaultReadConfirmationMaxAge() const { return m_Data->DefaultReadConfirmationMaxAge; }
    qint64 getDefaultSoftLockMaxAge() const { return m_Data->DefaultSoftLockMaxAge; }
    QByteArray getEncryptedUrl() const { return m_Data->URL; }
    qint64 getLastStatisticPollTime() const { return m_Data->LastStatisticPollTime; }
    bool getStatisticPollFlag() const { return m_Data->StatisticPollFlag; }
    // Seconds, host clock minus local clock.
    qint64 getTimeDiffFromServerTime() const { return m_Data->TimeDiffFromServer; }

    // The flags as stored (and committed).
    HostFlags getStoredFlags() const { return m_Data->Flags; }
    // The stored flags with both https bits forced on by the setting
    // enable-https-hostserver "true" and off by "false"; the stored flags
    // never change through this.
    HostFlags getFlags() const;

    // The URL from the cache, decrypted first with the local crypter of the
    // registered user `key` when the cache is empty. An empty key then
    // asserts and gives an empty URL; a failed decryption gives an empty URL
    // and is retried on the next call.
    CTransferUrl getUrl(const QString &key) const;
    // A Host Server URL (km2) of version 3.5.4 or later, the first that
    // speaks KMPv3; `key` as for getUrl().
    bool supportsKMPv3(const QString &key) const;
    // Caches the URL and stores it encrypted for `key`; an empty key asserts
    // and changes nothing.
    void setUrl(const CTransferUrl &url, const QString &key);
    // The stored form (loading). Other bytes than the stored ones drop the
    // URL cache; equal bytes keep it.
    void setEncryptedUrl(QByteArray encryptedUrl);

    void setID(unsigned int id);
    void setRegistrationID(unsigned int registrationID);
    void setHostName(QString hostName);
    // Keeps the text and splits it into major, minor and patch (all 0 when
    // a part is not a number).
    void setServerVersion(QString serverVersion);
    void setPollFrequency(qint64 pollFrequency);
    void setStatisticFactor(qint64 statisticFactor);
    void setSnapshotThreshold(qint64 snapshotThreshold);
    void setDefaultReadConfirmationMaxAge(qint64 maxAge);
    void setDefaultSoftLockMaxAge(qint64 maxAge);
    void setFlags(HostFlags flags);
    void setFlag(CDBHostFlag::Flag flag, bool on);
    void setLastStatisticPollTime(qint64 msecs);
    void setStatisticPollFlag(bool flag);
    // serverTime: the host's time in seconds since 1970; stores its
    // difference to the local clock and logs it as a warning.
    void setTimeDiffFromServerTime(qint64 serverTime);

protected:
    void copyFields() override;
};

Q_DECLARE_METATYPE(CDBHost)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBHost &host);
