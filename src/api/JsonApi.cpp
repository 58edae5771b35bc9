#include "api/JsonApi.h"

CJsonApi::CJsonApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api,
                   const QString &root, int apiType, bool shellExtension)
    : CApiResponse(request, response, api, shellExtension)
    , m_Root(root)
    , m_ApiType(apiType)
{
    generateReply(501, "Not implemented yet");
}

CJsonApi::~CJsonApi() = default;
