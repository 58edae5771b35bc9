#include "api/InboxApi.h"

CInboxApi::CInboxApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CInboxApi::~CInboxApi() = default;

void CInboxApi::handleRequest()
{
    generateReply(501, "Not implemented yet");
}
