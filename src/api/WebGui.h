#pragma once

// CWebGui: answers every request that no other route claims with a file of
// the single-page web application in the program's resources (below
// "webgui/dist"), or with its start page for a path it does not know, so
// that the application's own routes load directly. Created by the router on
// the main thread; writes its whole reply in its constructor.

#include <QString>

#include "api/HttpResponse.h"

class CWebGui : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebGui)

public:
    CWebGui(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CWebGui() override;

    // Sends the resource `name` (relative to the resource root); false when
    // it cannot be opened, and nothing is written then.
    bool qrc(const QString &name);

    // The resource root, ":/" unless a test points it elsewhere; an empty
    // text restores it.
    static QString resourceRoot();
    static void setResourceRootForTesting(const QString &root);
    // Registers the web GUI's resources of this library.
    static void initResources();
};
