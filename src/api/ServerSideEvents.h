#pragma once

// CServerSideEvents: the route "/sse", one long-lived event-stream reply
// through which hub events reach a browser as they happen. The router
// creates one per request; the object lives on the main thread (hub signals
// from task threads arrive queued), writes one "data: <json>\n\n" record per
// event, never ends the reply and goes when the kit's response is destroyed.
// Before each event it checks the session again; a session that ended, a
// client that stops reading (4 MiB unsent) drop the stream's connection.
// The query item "events" picks the stream: "menu", "overlay",
// "FuseFileSystem" or (anything else) the default stream.

#include <QMap>
#include <QString>
#include <QVariantMap>

#include "api/HttpResponse.h"
#include "core/SoftLock.h"
#include "core/SwitchBoard.h"
#include "db/DBFile.h"
#include "db/DBPublishedVersion.h"
#include "db/DBVersion.h"

class CPath;

class CServerSideEvents : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerSideEvents)

public:
    CServerSideEvents(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CServerSideEvents() override;

    // Writes one record; puts "event" into `data`.
    void printEvent(const QByteArray &name, QVariantMap &data);
    // "spaceId" and "path" (the Space's root with `path` appended).
    void setPathAndSpaceID(quint32 spaceID, const CPath &path, QVariantMap &data);
    // "fileId", "spaceId" and "path" of the folder that holds the file.
    void setPathAndFileID(quint32 fileID, QVariantMap &data);

public slots:
    void onEnd() override;
    void onFileEntryChanged(CDBFile fileEntry);
    void onVersionEntryChanged(CDBVersion versionEntry);
    void onFileEntryChangedForOverlays(CDBFile file);
    void onVersionEntryChangedForOverlays(CDBVersion version);
    void onReadConfirmationsChangedForOverlays(quint32 spaceID, CVersionIDList versionIDs);
    void onFileEntryChangedForFuse(CDBFile file);
    void onMountFileSystemChanged(bool mounted);
    void onVirtualSpaceChanged(quint32 spaceID, bool isVirtual);
    void onFuseStarted();
    void onSettingChangedForFuse(int settingId);
    void onVersionEntryChangedForFuse(CDBVersion version);
    void onMenuAction(quint32 spaceID, quint32 fileID, QString action);
    void onFileVersionPublished(CDBPublishedVersion publishedVersion);
    void onFileVersionUnpublished(quint32 spaceID, quint32 fileID, quint32 versionID);
    void onSpaceModified(quint32 spaceID);
    void onSpaceChangedForOverlays(quint32 spaceID);
    void onSpaceModifiedFilteredVirtual(quint32 spaceID, bool virtualOnly);
    void onSpaceModifiedFiltered(quint32 spaceID);
    void onSpaceModifiedFilteredForFuse(quint32 spaceID);
    void onSpaceAdded(quint32 spaceID);
    void onSpaceAddedForFuse(quint32 spaceID);
    void onSpaceDeleted(quint32 spaceID);
    void onSpaceRenamed(quint32 spaceID);
    void onSoftLockChanged(quint32 spaceID, CSoftLock lock);

    // Closes the streams of the session a cookie value names. Main thread.
    static void onSessionEnded(const QByteArray &cookieValue);
    // Closes the streams opened with Basic credentials whose password (the
    // API password, or the account password when none is set) is no longer
    // the one in force. Main thread.
    static void onCredentialsChanged();

private:
    bool isAuthorized();
    // Checked before each event: the session (without an activity update)
    // or the Basic credentials still hold.
    bool isStillAuthorized();
    // Ends the stream by dropping its connection.
    void closeStream(const char *reason);
    void connectHub(const char *signal, const char *slot);
    void openStream(const QString &events);

    // False while the request was refused: onEnd() then ends the reply.
    bool m_Streaming = false;
    // The session the stream was opened with; empty for Basic credentials.
    QByteArray m_SessionCookieValue;
    // For Basic credentials: the digest of what they were checked against
    // (the check itself is kept for the request).
    QByteArray m_CredentialDigest;
    // Space ID -> native root this stream last announced (empty after
    // "SpaceDeleted").
    QMap<quint32, QString> m_AnnouncedRoots;
};
