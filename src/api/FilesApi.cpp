#include "api/FilesApi.h"

CFilesApi::CFilesApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                     CHttpApi *api)
    : CApiResponse(request, response, api, false)
{
}

CFilesApi::~CFilesApi() = default;

void CFilesApi::run()
{
    generateReply(501, "Not implemented yet");
}
