#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include "db/DBObject.h"
#include "db/DBPublishedVersionData.h"
#include "db/Publish.h"

class QDebug;

// The record of one tbl_publishedversion row: a version of a file made
// reachable through a public link. Unpublishing keeps the row with a delete
// time; publishing the version again reuses it.
//
// The publish key and the short URL path are stored only as blobs of the
// local crypter of the registered user. The record stores and returns the
// blobs it is given and never encrypts; it decrypts on request with the user
// name the caller passes and keeps the plain forms as caches, as it keeps the
// date-time forms of the times. The caches are filled inside the shared data
// from const getters, so a record and the copies sharing its data are used on
// one thread at a time.
//
// Written by the synchronizer and event generation, read by snapshots, the
// version status cache and the API's views.
class CDBPublishedVersion : public CDBObject<CDBPublishedVersion, CDBPublishedVersionData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_publishedversion"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // Space, file and version set; with checkID a row ID. An invalid record
    // that is not empty logs its text form at Critical level.
    bool isValid(bool checkID) const override;
    QString toString() const override;

    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    unsigned int getFileID() const { return m_Data->FileID; }
    unsigned int getVersionID() const { return m_Data->VersionID; }
    unsigned int getPublisherID() const { return m_Data->PublisherID; }
    CPublish::PFlags getPublishFlags() const { return m_Data->PublishFlags; }
    unsigned int getDeleterID() const { return m_Data->DeleterID; }
    double getPublishTimeDouble() const { return m_Data->PublishTime; }
    double getExpiryTimeDouble() const { return m_Data->ExpiryTime; }
    double getDeleteTimeDouble() const { return m_Data->DeleteTime; }
    // The stored (encrypted) blobs.
    QByteArray getKey() const { return m_Data->Key; }
    QByteArray getShortUrlPath() const { return m_Data->ShortUrlPath; }
    QString getPublishName() const { return m_Data->PublishName; }

    // UTC date-times of the stored times (a stored 0 reads null); a
    // date-time given to a setter is returned unchanged.
    QDateTime getPublishTime() const;
    QDateTime getExpiryTime() const;
    QDateTime getDeleteTime() const;

    // The decrypted key; empty without a stored key (nothing reported) or
    // when decryption fails (reported, and retried on the next call).
    QByteArray getPlainKey(const QString &userName) const;
    // The decrypted short path up to its first zero byte; null without a
    // stored path or when decryption fails.
    QString getPlainShortUrlPath(const QString &userName) const;

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setFileID(unsigned int fileID);
    void setVersionID(unsigned int versionID);
    void setPublisherID(unsigned int publisherID);
    void setDeleterID(unsigned int deleterID);
    void setPublishFlags(CPublish::PFlags flags);
    void setPublishName(QString name);
    // The encrypted blobs; each drops its plain cache.
    void setKey(QByteArray encrypted);
    void setShortUrlPath(QByteArray encrypted);
    // Cache the date-time as given; store its UTC milliseconds (0 when null or invalid).
    void setPublishTime(const QDateTime &time);
    void setExpiryTime(const QDateTime &time);
    void setDeleteTime(const QDateTime &time);
    // An equal value changes nothing; another one drops the cached date-time.
    void setPublishTimeDouble(double msecs);
    void setExpiryTimeDouble(double msecs);
    void setDeleteTimeDouble(double msecs);

    // The publication of the version: only an active one, or any row. No row
    // gives the empty record with ok true; more than one ok false.
    static CDBPublishedVersion getEntryByVersionID(
        unsigned int versionID, bool onlyActive, bool *ok = nullptr);

protected:
    void copyFields() override;
};

Q_DECLARE_METATYPE(CDBPublishedVersion)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBPublishedVersion &version);
