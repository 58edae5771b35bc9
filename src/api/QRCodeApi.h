#pragma once

// The raw endpoint "/qrcode": QR code images.

#include "api/FilesApi.h"

// PENDING(api): QR codes; handleRequest() answers 501
class CQRCodeApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CQRCodeApi)

public:
    CQRCodeApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CQRCodeApi() override;

    void handleRequest() override;
};
