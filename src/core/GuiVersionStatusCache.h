#pragma once

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>

#include "db/DBPublishedVersion.h"
#include "misc/ReadWriteLock.h"

// Which file versions of each Space carry comments and which are published,
// so that the local API can answer without a database query. Filled per
// Space from the database (at creation for all Spaces, again for a Space at
// its "doSpaceModified"), kept current by the hub's comment and publication
// signals; publications whose expiry time has passed are dropped by the next
// publication query.
//
// A process-wide singleton (instance()) that lives in the application's main
// thread whoever creates it, so that the hub's signals always reach it. Any
// thread may query. Lock order: the database lock, then m_Lock.
class CGuiVersionStatusCache : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiVersionStatusCache)

public:
    // One version of one file of one Space.
    struct CSpaceFileVersionID
    {
        quint32 spaceID = 0;
        quint32 fileID = 0;
        quint32 versionID = 0;
        bool operator==(const CSpaceFileVersionID &other) const
        {
            return spaceID == other.spaceID && fileID == other.fileID
                && versionID == other.versionID;
        }
    };

    static CGuiVersionStatusCache *instance();
    static bool exists();
    static bool isDestroyed();

    // Comments; those on the Space itself have file and version 0.
    bool hasSpaceComments(quint32 spaceID) const;
    bool hasCommentedVersion(quint32 spaceID, quint32 fileID) const;
    bool isVersionCommented(quint32 spaceID, quint32 fileID, quint32 versionID) const;
    // Publications; each first drops the expired ones.
    bool hasPublishedVersions(quint32 spaceID);
    bool hasPublishedVersion(quint32 spaceID, quint32 fileID);
    int getPublishedVersionCount(quint32 spaceID, quint32 fileID);
    bool isVersionPublished(quint32 spaceID, quint32 fileID, quint32 versionID);
    // The cached record with its key and short URL path decrypted; the empty
    // record when the version is not published.
    CDBPublishedVersion getPublishedVersionInfo(quint32 spaceID, quint32 fileID, quint32 versionID);

    // Reloads the Spaces from the database; nothing while the application is
    // not running.
    void refreshPublishedAndCommentedInfos(const QSet<quint32> &spaceIDs);
    // Unpublishes, in memory, every publication whose expiry time is not
    // later than now.
    void checkPublishExpiryTimes();
    // Drops the one expiry entry of the version at that time.
    void removeFromPublishExpiryTimes(
        quint32 spaceID, quint32 fileID, quint32 versionID, const QDateTime &expiryTime);

protected:
    CGuiVersionStatusCache();
    ~CGuiVersionStatusCache() override;

private slots:
    void onSpaceChanged(quint32 spaceID);
    void onFileVersionCommented(
        quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void onFileVersionUncomment(
        quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void onFileCommentsDeleted(quint32 spaceID, quint32 fileID);
    void onSpaceCommented(quint32 spaceID, quint32 commentID);
    void onSpaceUncommented(quint32 spaceID, quint32 commentID);
    void onSpaceCommentsDeleted(quint32 spaceID);
    void onFileVersionPublished(CDBPublishedVersion publishedVersion);
    void onFileVersionPublishMetaChanged(CDBPublishedVersion publishedVersion);
    void onFileVersionUnpublished(
        quint32 spaceID, quint32 fileID, quint32 versionID, bool removeExpiryTime = true);

private:
    using CVersionComments = QHash<quint32, QSet<quint32>>;
    using CFileComments = QHash<quint32, CVersionComments>;
    using CVersionPublications = QHash<quint32, CDBPublishedVersion>;
    using CFilePublications = QHash<quint32, CVersionPublications>;

    // With m_Lock held for writing.
    void addExpiryTime(const CDBPublishedVersion &publishedVersion);
    void removeComment(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void removeFileComments(quint32 spaceID, quint32 fileID);

    // Guarded by m_Lock:
    QHash<quint32, CFileComments> m_Comments;
    QHash<quint32, CFilePublications> m_Published;
    // Several publications may share one time.
    QMultiMap<QDateTime, CSpaceFileVersionID> m_PublishExpiryTimes;
    // Re-entrant for the writing thread: the slots call each other.
    CReadWriteLock m_Lock {"version status cache"};
};

// The type kept in the process-wide holder; adds only its destructor.
class CGuiVersionStatusCacheSingleton : public CGuiVersionStatusCache
{
public:
    CGuiVersionStatusCacheSingleton() = default;
    ~CGuiVersionStatusCacheSingleton() override = default;
};
