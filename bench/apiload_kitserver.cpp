// The baseline server of bench/apiload.sh: the HTTP server kit alone, with
// no router, no sessions and no JSON, answering every request with the
// bytes of one file (read once at start). It listens on 127.0.0.1, prints
// "PORT <n>" on its first line and runs until it is terminated.
//
//   apiload_kitserver <file> [content type]

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: apiload_kitserver <file> [content type]\n");
        return 2;
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 2;
    }
    const QByteArray body = file.readAll();
    const QByteArray type = args.size() > 2 ? args.at(2).toUtf8() : QByteArray("application/json; charset=utf-8");

    qhttp::server::QHttpServer server;
    QObject::connect(&server, &qhttp::server::QHttpServer::newRequest,
                     [&body, &type](qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response) {
                         response->addHeader("content-type", type);
                         response->addHeader("content-length", QByteArray::number(body.size()));
                         response->setStatusCode(200);
                         response->write(body);
                         // Ended once the request is complete, as the agent's
                         // responses do.
                         if (request->isBodyComplete())
                             response->end();
                         else
                             QObject::connect(request, &qhttp::server::QHttpRequest::end, response,
                                              [response] { response->end(); });
                     });
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("PORT %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
