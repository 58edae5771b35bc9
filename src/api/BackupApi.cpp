#include "api/BackupApi.h"

CBackupApi::CBackupApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CBackupApi::~CBackupApi() = default;

void CBackupApi::handleRequest()
{
    generateReply(501, "Not implemented yet");
}
