#pragma once

// CBackupApi: the raw endpoint "/backup". GET writes a fresh backup of the
// agent's servers and Spaces and downloads it as an attachment, deleting
// the file once the download has completed (an interrupted download leaves
// it); PUT takes an uploaded backup (64 MiB at most) into a temporary file,
// imports it and deletes the file whatever the result. Created by the
// router per request on the main thread; deletes itself when its reply is
// done.

#include "api/FilesApi.h"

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
};
