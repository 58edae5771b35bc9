#pragma once

// The raw endpoint "/zip": folders downloaded as zip archives.

#include "api/FilesApi.h"

// PENDING(api): folder downloads as zip; handleRequest() answers 501
class CZipApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CZipApi)

public:
    CZipApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CZipApi() override;

    void handleRequest() override;
};
