#pragma once

// The raw endpoint "/backup": the backup of the agent's data.

#include "api/FilesApi.h"

// PENDING(api): backups; handleRequest() answers 501
class CBackupApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CBackupApi)

public:
    CBackupApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CBackupApi() override;

    void handleRequest() override;
};
