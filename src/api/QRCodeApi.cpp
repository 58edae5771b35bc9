/*
 * Turns the "text" query parameter of a GET into a QR code picture and sends it inline.
 * createQRCode() encodes the text with libqrencode and paints the modules into an uncompressed
 * 24-bit BMP built by hand in one QByteArray. handleRequest() then derives the content type from
 * those bytes and writes them through the inherited compressAndWrite().
 */
#include "api/QRCodeApi.h"

#include <cstring>
#include <memory>

#include <QMimeDatabase>
#include <QMimeType>
#include <QUrlQuery>

#include <qrencode.h>

#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

// Pixels per module side.
constexpr int kQRCodeModulePixels = 8;
constexpr int kQRCodeHeaderBytes = 54;

void qrCodePut16(QByteArray &data, int offset, quint16 value)
{
    data[offset] = char(value & 0xff);
    data[offset + 1] = char((value >> 8) & 0xff);
}

void qrCodePut32(QByteArray &data, int offset, qint32 value)
{
    // Unsigned, so the negative height shifts cleanly: -168 is stored as 58 ff ff ff.
    const quint32 bits = quint32(value);
    for (int i = 0; i < 4; ++i)
        data[offset + i] = char((bits >> (8 * i)) & 0xff);
}

struct CQRCodeFree
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

QByteArray createQRCode(const QString &text, uchar red, uchar green, uchar blue)
{
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits; text too long for level H
    // gives null, hence an empty result.
    std::unique_ptr<QRcode, CQRCodeFree> code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
    if (!code || code->width <= 0)
        return QByteArray();
    const int width = code->width;
    const int pixels = kQRCodeModulePixels * width;
    // BMP rows must be multiples of 4 bytes; 24 bytes per module ensures that without padding,
    // e.g. 21 modules give 504.
    const int rowBytes = 3 * pixels;
    const int imageBytes = rowBytes * pixels;
    QByteArray bmp(kQRCodeHeaderBytes + imageBytes, char(0));
    bmp[0] = 'B';
    bmp[1] = 'M';
    qrCodePut32(bmp, 2, kQRCodeHeaderBytes + imageBytes);
    qrCodePut32(bmp, 10, kQRCodeHeaderBytes);
    qrCodePut32(bmp, 14, 40);
    qrCodePut32(bmp, 18, pixels);
    // Negative height: rows stored top-down.
    qrCodePut32(bmp, 22, -pixels);
    qrCodePut16(bmp, 26, 1);
    qrCodePut16(bmp, 28, 24);
    char *image = bmp.data() + kQRCodeHeaderBytes;
    // All white first, so the loop paints only dark modules, whose lowest bit is set.
    std::memset(image, 0xff, size_t(imageBytes));
    for (int r = 0; r < width; ++r) {
        for (int c = 0; c < width; ++c) {
            if (!(code->data[r * width + c] & 1))
                continue;
            for (int y = 0; y < kQRCodeModulePixels; ++y) {
                char *px = image + (r * kQRCodeModulePixels + y) * rowBytes + c * kQRCodeModulePixels * 3;
                for (int x = 0; x < kQRCodeModulePixels; ++x) {
                    // BMP stores pixels as blue, green, red.
                    px[3 * x] = char(blue);
                    px[3 * x + 1] = char(green);
                    px[3 * x + 2] = char(red);
                }
            }
        }
    }
    return bmp;
}

CQRCodeApi::CQRCodeApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CQRCodeApi::~CQRCodeApi() = default;

bool CQRCodeApi::downloadAsAttachment() const
{
    return false;
}

void CQRCodeApi::handleRequest()
{
    if (!acceptMethods({qhttp::THttpMethod::Get}))
        return;
    // Percent escapes are decoded, but a "+" stays a plus.
    const QString text = QUrlQuery(request()->url()).queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded);
    const QByteArray image = createQRCode(text, 0, 0, 0);
    response()->addHeader("content-type", QMimeDatabase().mimeTypeForData(image).name().toLatin1());
    compressAndWrite(image).evalCont();
}
