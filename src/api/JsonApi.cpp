#include "api/JsonApi.h"

CJsonApi::CJsonApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api,
                   const QString &root, int apiType, bool shellExtension)
    : CHttpResponse(request, response, api)
    , m_Root(root)
    , m_ApiType(apiType)
{
    Q_UNUSED(shellExtension)
    generateReply(501, "Not implemented yet");
}

CJsonApi::~CJsonApi() = default;
