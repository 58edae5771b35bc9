#pragma once

// CQRCodeApi: the raw endpoint "/qrcode?text=...": the QR code of the text
// as a BMP image, shown inline. Created by the router per request on the
// main thread; deletes itself when its reply is done.

#include <QByteArray>
#include <QString>

#include "api/FilesApi.h"

// The QR code of `text` (UTF-8; smallest version, level H) as a 24-bit BMP
// stored top-down, each module 8 x 8 pixels, no quiet zone; light modules
// white, dark ones in the colour given. Empty when no symbol can be made.
QByteArray createQRCode(const QString &text, uchar red, uchar green, uchar blue);

class CQRCodeApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CQRCodeApi)

public:
    CQRCodeApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CQRCodeApi() override;

    void handleRequest() override;
    bool downloadAsAttachment() const override;
};
