#pragma once

// The raw endpoint "/preview": the files endpoint with downloads shown in the
// browser rather than saved (active types still go out as attachments).

#include "api/FilesApi.h"

class CPreviewApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CPreviewApi)

public:
    CPreviewApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CPreviewApi() override;

    bool downloadAsAttachment() const override;
};
