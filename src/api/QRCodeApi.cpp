#include "api/QRCodeApi.h"

CQRCodeApi::CQRCodeApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CQRCodeApi::~CQRCodeApi() = default;

void CQRCodeApi::handleRequest()
{
    generateReply(501, "Not implemented yet");
}
