#pragma once

// CInboxApi: the raw endpoint "/inboxUpload", through which visitors of a
// folder inbox (people without an account, in an inbox web session) drop
// files into the inbox's folder. Created by the router per request on the
// main thread and started with run(); deletes itself when its reply is done.
//
//   /inboxUpload/<inbox global ID>/<comment number, -1 for none>/<file name>
//
//   inbox, session, method, name, Space, depot (a limit the server
//   reported), declared size, free disk space and comment checked
//   (no body byte read yet; the body limit then set to what the inbox, the
//   depot and the disk can still take: the disk holds the file twice, in
//   the temporary file and in the version cache)
//     --> body streamed into a temporary file in the import folder; after
//         each piece the limit follows what the disk still holds
//     --> the import's copy checked against the free space now
//     --> importToInbox (the inbox's own rules), its event group applied
//     --> {"result": true, "file": {...}}; the file, with its comment, added
//         to the session's InboxUploadedFiles
//   A failed import answers its reason; the queued import owns the
//   temporary file and removes it when it does not take it in (also when
//   the visitor has gone), and the room claimed for its copy is held until
//   its event group ends.

#include "api/FilesApi.h"
#include "core/DiskRoom.h"

class CDBInbox;

class CInboxApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CInboxApi)

public:
    CInboxApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CInboxApi() override;

    // The inbox of the URL must exist (else error 3 "Invalid inbox", the
    // request's only reply); then its inbox session or an OPTIONS request.
    bool validate() override;
    void handleRequest() override;

    // Imports the received file into the inbox and writes the reply.
    Cont<Unit> addFile(CDBInbox inbox, CSpacePathKey key, CPath tempFile, QString comment);

    // The bytes an upload may still bring: the smallest of the inbox's
    // maximum file size (when limited), what its total size leaves (when
    // limited) and what the depot leaves (the largest value passed as the
    // limit when the server reported none). Never negative.
    static qint64 uploadLimit(const CDBInbox &inbox, quint64 depotLimit, quint64 depotUsed);

    // The refusal text of the inbox import for a declared body of `size`
    // bytes above the inbox's file size or what its total size leaves;
    // empty when the size fits (or is unknown, 0).
    static QString declaredSizeRefusal(const CDBInbox &inbox, qint64 size);

private:
    // Finds the volumes of the import folder and of the version cache.
    void findDiskRooms();
    // How many more bytes a visitor's body may bring: each is written into
    // the temporary file and again by the import into the version cache,
    // against the room of their volumes (CDiskRoom: free size less the
    // "full" threshold) less what the open uploads received but may not
    // have written yet and the copies their imports will make; -1 when the
    // volumes report no sizes.
    qint64 diskRoomLeft();
    // This upload's import copies `size` bytes: counted until its event
    // group ends (handed to the group once queued; released by the upload
    // itself when nothing was queued).
    void claimCopy(qint64 size);
    void releaseCopy();
    void handCopyToGroup(const QByteArray &group);
    // With the body on disk: its import's copy, and every other claim,
    // still fit the room now.
    bool copyStillFits(const CPath &temp);
    // After each piece of the body: counts it and sets the body limit to
    // what is received plus what the disk still holds (within the inbox's
    // and the depot's limit), so that parallel uploads share the room.
    void followDiskRoom(qint64 piece);
    // The body has been written whole, or the upload ends.
    void releaseUnwritten();

    // Main thread:
    CDiskRoom m_DiskRoom;
    CDiskRoom m_CacheRoom;
    bool m_SharedVolume = false;
    // What the inbox and the depot let the body bring.
    qint64 m_QuotaLimit = 0;
    qint64 m_Received = 0;
    // This upload's share of the bytes the disk may not show yet.
    qint64 m_Unwritten = 0;
    // This upload's share of the copies not made yet.
    qint64 m_Copy = 0;
};
