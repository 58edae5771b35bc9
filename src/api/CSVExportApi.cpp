#include "api/CSVExportApi.h"

CCSVExportApi::CCSVExportApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CCSVExportApi::~CCSVExportApi() = default;

void CCSVExportApi::handleRequest()
{
    generateReply(501, "Not implemented yet");
}
