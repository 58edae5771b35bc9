/*
 * Reads a prebuilt archive from the program's resources whole into memory and sends it as a named
 * download, or answers 403 with the file name when it cannot be opened.
 */
#include "api/WebGuiZip.h"

#include <QFile>

#include "api/WebGui.h"
#include "platform/qhttp/QHttpResponse.h"

CWebGuiZip::CWebGuiZip(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                       CHttpApi *api)
    : CHttpResponse(request, response, api)
{
    const QString name = QStringLiteral("webgui.tar.gz");
    // Has to come before the open: resources linked into a library are found only once registered.
    CWebGui::initResources();
    QFile file(CWebGui::resourceRoot() + QStringLiteral("zip/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        generateReply(403, "Unable to load " + name.toUtf8());
        return;
    }
    const QByteArray archive = file.readAll();
    setContentTypeByFileName(name);
    setContentLength(archive);
    response->addHeader("content-disposition", "attachment; filename=\"" + name.toUtf8() + '"');
    response->setStatusCode(200);
    response->write(archive);
}

CWebGuiZip::~CWebGuiZip() = default;
