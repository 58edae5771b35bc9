#pragma once

// The raw endpoint "/csvexport": activities and read confirmations as CSV files.

#include "api/FilesApi.h"

// PENDING(api): CSV exports; handleRequest() answers 501
class CCSVExportApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CCSVExportApi)

public:
    CCSVExportApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CCSVExportApi() override;

    void handleRequest() override;
};
