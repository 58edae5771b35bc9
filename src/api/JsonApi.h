#pragma once

// CJsonApi: the JSON functions of the HTTP API under a root ("/api/", "/web/"
// or "/"). The router creates one per request; it does its work from its
// constructor.

#include <QString>

#include "api/ApiResponse.h"

// PENDING(api): the function table, its dispatch and the request parameters; every request is answered 501
class CJsonApi : public CApiResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CJsonApi)

public:
    // `apiType` 1 for the web-portal API, else 0.
    CJsonApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api,
             const QString &root, int apiType, bool shellExtension);
    ~CJsonApi() override;

    QString root() const { return m_Root; }
    int apiType() const { return m_ApiType; }

private:
    const QString m_Root;
    const int m_ApiType;
};
