#pragma once

// CBackupApi: the raw endpoint "/backup". GET writes a fresh backup of the
// agent's servers and Spaces and downloads it as an attachment, deleting
// the file once the download has completed (an interrupted download leaves
// it); PUT takes an uploaded backup (64 MiB at most) into a temporary file,
// imports it and deletes the file whatever the result. Created by the
// router per request on the main thread; deletes itself when its reply is
// done.
//
// The upload is read, decrypted and parsed on the file line
// (core/FileWork.h). A backup under the super PIN while the super PIN's
// package is not loaded here (and a download that would go under it) has
// the package loaded from the registration server in the registration's
// line first; the request goes on when the answer comes, while its client
// waits:
//
//   PUT: upload --> read (file line) --> [package wanted] load (line)
//        --> read again (file line) --> pings and import (main thread)
//   GET: [package wanted] load (line) --> write --> download

#include "api/FilesApi.h"
#include "core/Backup.h"

class CBackupApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CBackupApi)

public:
    CBackupApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CBackupApi() override;

    void handleRequest() override;

    // An uploaded backup above this size is refused (413).
    static constexpr qint64 kMaxBackupUploadBytes = 64 * 1024 * 1024;

    // Test seam: asked before the downloaded backup file is deleted; true
    // makes the deletion fail. Null for none.
    static void setRemoveFileFaultForTesting(bool (*fault)());

private:
    Cont<Unit> downloadBackup();
    Cont<Unit> importBackup();
    // The upload read on the file line, asking no server.
    Cont<CBackup::ReadBackup> readUpload(const CPath &temp);
    // The import of what was read; the reply.
    Cont<Unit> importRead(const CBackup::ReadBackup &backup);
    // Loads the super PIN's package in the registration's line; whether the
    // super PIN is available then. Past the line's bound: error 60.
    Cont<bool> loadSuperPinInLine();
};
