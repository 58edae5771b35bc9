#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include "db/DBFlags.h"
#include "db/DBInboxData.h"
#include "db/DBObject.h"
#include "misc/DateTimeHelper.h"

class QDebug;

// The record of one tbl_inbox row: an upload drop box on a folder of a Space,
// through which people who are not members upload files, within limits and
// until an expiry time. The same inbox exists on every member's device under
// one global ID; its definition travels in events and snapshots.
//
// Written by event generation and the synchronizer (which also count uploads
// and restart the counters), read by the HTTP API and its inbox pages. A
// record is a value used on one thread at a time; copies may be read on
// several threads (the date-time caches fill under a lock). Times are
// milliseconds since 1970 UTC, 0 = not set, read as cached UTC date-times.
//
// The text form never holds the password hash, only whether one is set: it
// goes into log lines, which leave the machine with support requests.
class CDBInbox : public CDBObject<CDBInbox, CDBInboxData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_inbox"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // Space, global ID and creator set; a deleter exactly when a delete time;
    // with withID a row ID. An invalid record that is not empty logs its text
    // form at Critical level.
    bool isValid(bool withID) const override;
    QString toString() const override;

    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    CDBInboxFlag::Flags getFlags() const { return m_Data->Flags; }
    bool isDeleted() const { return m_Data->Flags.testFlag(CDBInboxFlag::Deleted); }
    // Local IDs (tbl_device) of the devices whose events created and removed the inbox.
    unsigned int getCreatorID() const { return m_Data->CreatorID; }
    unsigned int getDeleterID() const { return m_Data->DeleterID; }
    unsigned int getMaxFileCount() const { return m_Data->MaxFileCount; }
    CDateTimeHelper::DateInterval getMaxFileCountInterval() const
    {
        return m_Data->MaxFileCountInterval;
    }
    unsigned int getUploadCount() const { return m_Data->UploadCount; }
    qint64 getLastResetDate() const { return m_Data->LastResetDate; }
    qint64 getMaxFileSize() const { return m_Data->MaxFileSize; }
    qint64 getMaxSize() const { return m_Data->MaxSize; }
    qint64 getUploadSize() const { return m_Data->UploadSize; }
    double getCreateTimeDouble() const { return m_Data->CreateTime; }
    double getDeleteTimeDouble() const { return m_Data->DeleteTime; }
    double getExpiryTimeDouble() const { return m_Data->ExpiryTime; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    QByteArray getPasswordHash() const { return m_Data->PasswordHash; }
    QString getPath() const { return m_Data->Path; }
    QString getDescription() const { return m_Data->Description; }
    // Whether the MD5 digest of the password's UTF-8 bytes is the stored
    // hash, compared in constant time; true for an inbox without password.
    bool passwordMatches(const QString &password) const;

    // UTC date-times of the stored times; an unset delete or expiry time
    // reads as a null date-time.
    QDateTime getCreateTime() const;
    QDateTime getDeleteTime() const;
    QDateTime getExpiryTime() const;

    // "<inbox-url>/inbox/<Space global ID>/<inbox global ID>"; empty when
    // the setting is empty or the space manager does not hold the Space.
    QUrl getUrl() const;

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setFlags(CDBInboxFlag::Flags flags);
    // Sets the flag's bits when on, else clears them; the other bits stay.
    void setFlag(CDBInboxFlag::Flag flag, bool on);
    void setCreatorID(unsigned int creatorID);
    void setDeleterID(unsigned int deleterID);
    void setMaxFileCount(unsigned int maxFileCount);
    void setMaxFileCountInterval(CDateTimeHelper::DateInterval interval);
    void setUploadCount(unsigned int uploadCount);
    void setLastResetDate(qint64 julianDay);
    void setMaxFileSize(qint64 maxFileSize);
    void setMaxSize(qint64 maxSize);
    void setUploadSize(qint64 uploadSize);
    void setPasswordHash(QByteArray passwordHash);
    void setGlobalID(QByteArray globalID);
    void setPath(QString path);
    void setDescription(QString description);
    // Cache the date-time as given; store its UTC milliseconds (0 when null or invalid).
    void setCreateTime(const QDateTime &time);
    void setDeleteTime(const QDateTime &time);
    void setExpiryTime(const QDateTime &time);
    // An equal value changes nothing; another one drops the cached date-time.
    void setCreateTimeDouble(double msecs);
    void setDeleteTimeDouble(double msecs);
    void setExpiryTimeDouble(double msecs);

    // Zero or one inbox; no row gives an empty record with ok true, more than
    // one an empty record with ok false.
    static CDBInbox getEntryByGlobalID(const QByteArray &globalID, bool *ok = nullptr);
    // Every inbox of the Space (or of the folder path, with its trailing "/")
    // that the filter admits. A row that fails isValid(true) empties the list
    // and sets ok false.
    static QList<CDBInbox> getEntriesBySpaceID(
        unsigned int spaceID, CDBInboxFlag::Filter filter, bool *ok = nullptr);
    static QList<CDBInbox> getEntriesByPath(unsigned int spaceID, const QString &path,
        CDBInboxFlag::Filter filter, bool *ok = nullptr);
    // Inbox ID -> ID of the inbox's visible, untrashed folder row.
    static QHash<unsigned int, unsigned int> lookupInboxDirs(
        unsigned int spaceID, CDBInboxFlag::Filter filter);

protected:
    void copyFields() override;
};

Q_DECLARE_METATYPE(CDBInbox)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBInbox &inbox);
