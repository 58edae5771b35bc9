#pragma once

// Server-sent events: the route "/sse", which streams hub events to a browser.

#include "api/HttpResponse.h"

// PENDING(api): the event streams; every request is answered 501
class CServerSideEvents : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerSideEvents)

public:
    CServerSideEvents(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CServerSideEvents() override;
};
