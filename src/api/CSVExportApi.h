#pragma once

// CCSVExportApi: the raw endpoint "/csvexport/<Space ID>": the activities of
// the whole life of a Space as a CSV file, downloaded as an attachment named
// "<Space name>_<yyyyMMdd_hhmmss>.csv". The file is written under a fixed
// name into a temporary folder of its own, which this object holds until
// the download is over and removes with its content when it is deleted.
// Created by the router per request on the main thread; deletes itself when
// its reply is done.

#include <memory>

#include "api/FilesApi.h"

class QTemporaryDir;

class CCSVExportApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CCSVExportApi)

public:
    CCSVExportApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CCSVExportApi() override;

    void handleRequest() override;

    // The name the download is offered under.
    static QString downloadName(const QString &spaceName, const QDateTime &localNow);

private:
    Cont<Unit> exportActivities();

    std::unique_ptr<QTemporaryDir> m_TempDir;
};
