#pragma once

// CFilesApi: the base of the raw endpoints ("/files", "/webdav" and the
// endpoints derived from it). The router creates one per request and calls
// run(), which reads the request and writes the reply.

#include "api/HttpResponse.h"

// PENDING(api): downloads, folder listings and uploads; built on CApiResponse; run() answers 501
class CFilesApi : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CFilesApi)

public:
    CFilesApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CFilesApi() override;

    virtual void run();
};
