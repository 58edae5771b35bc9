#pragma once

// CWebGuiZip: the route "/webguizip" of a web-portal agent; answers with the
// whole web application as one gzipped tar archive. Writes its whole reply in
// its constructor.

#include "api/HttpResponse.h"

class CWebGuiZip : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebGuiZip)

public:
    CWebGuiZip(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CWebGuiZip() override;
};
