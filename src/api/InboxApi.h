#pragma once

// CInboxApi: the raw endpoint "/inboxUpload", through which visitors of a
// folder inbox (people without an account, in an inbox web session) drop
// files into the inbox's folder. Created by the router per request on the
// main thread and started with run(); deletes itself when its reply is done.
//
//   /inboxUpload/<inbox global ID>/<comment number, -1 for none>/<file name>
//
//   inbox, session, method, name, Space, depot (a limit the server
//   reported), declared size and comment checked
//   (no body byte read yet; the body limit then set to what the inbox and
//   the depot can still take)
//     --> body streamed into a temporary file in the import folder
//     --> importToInbox (the inbox's own rules), its event group applied
//     --> {"result": true, "file": {...}}; the file, with its comment, added
//         to the session's InboxUploadedFiles

#include "api/FilesApi.h"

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
};
