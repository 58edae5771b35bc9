#include "support/ApiHttpTestUtil.h"

#include <QDir>

#include "IniFile/IniFileSettings.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace ApiHttpTestUtil {

void prepareAgent(const QString &home)
{
    CSettings *settings = CKernel::sSettings();
    settings->saved()->setFile(CPath(QDir(home).filePath(QStringLiteral("kavrimond.settings"))));
    settings->setIsDaemon();
    CTask::setApplicationState(CTask::AppStateRunning);
}

bool request(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &extraHeaders,
             CRawHttpReply *reply, const QByteArray &body)
{
    CRawHttpClient client;
    if (!client.connectTcp(port))
        return false;
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\n";
    if (!extraHeaders.toLower().startsWith("host:") && !extraHeaders.toLower().contains("\r\nhost:"))
        bytes += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    bytes += extraHeaders;
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    client.send(bytes);
    return client.readReply(reply);
}

} // namespace ApiHttpTestUtil
