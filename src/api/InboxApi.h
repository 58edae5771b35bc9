#pragma once

// The raw endpoint "/inboxUpload": uploads of visitors into a folder inbox.

#include "api/FilesApi.h"

// PENDING(api): inbox uploads; handleRequest() answers 501
class CInboxApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CInboxApi)

public:
    CInboxApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CInboxApi() override;

    void handleRequest() override;
};
