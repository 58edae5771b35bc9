#pragma once

// The raw endpoint "/preview": a file version shown inline.

#include "api/FilesApi.h"

// PENDING(api): inline previews; run() answers 501
class CPreviewApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CPreviewApi)

public:
    CPreviewApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CPreviewApi() override;
};
