#pragma once

// CFilesApi: the base of the raw endpoints ("/files", "/webdav" and the
// endpoints derived from it). The router creates one per request and calls
// run(), which reads the request and writes the reply.

#include "api/ApiResponse.h"

// PENDING(api): downloads, folder listings and uploads; run() answers 501
class CFilesApi : public CApiResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CFilesApi)

public:
    CFilesApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CFilesApi() override;

    virtual void run();
};
