#include "api/ServerSideEvents.h"

CServerSideEvents::CServerSideEvents(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CHttpResponse(request, response, api)
{
    generateReply(501, "Not implemented yet");
}

CServerSideEvents::~CServerSideEvents() = default;
