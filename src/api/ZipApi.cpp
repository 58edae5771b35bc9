#include "api/ZipApi.h"

CZipApi::CZipApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CZipApi::~CZipApi() = default;

void CZipApi::handleRequest()
{
    generateReply(501, "Not implemented yet");
}
