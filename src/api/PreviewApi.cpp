/*
 * Reuses the files endpoint's handling unchanged, answering only the attachment question with no.
 */
#include "api/PreviewApi.h"

CPreviewApi::CPreviewApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CPreviewApi::~CPreviewApi() = default;

bool CPreviewApi::downloadAsAttachment() const
{
    return false;
}
