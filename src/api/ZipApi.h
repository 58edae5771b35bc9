#pragma once

// CZipApi: the raw endpoint "/zip": a folder of a Space downloaded as one zip
// archive, in three steps of the web GUI: POST starts a job (CDirZipJob,
// "zipRecursive" for the whole tree), GET "zipProgress" polls it, GET with
// any other action word downloads the finished archive; DELETE cancels it.
//
//   POST /zipRecursive/<Space ID>/Docs    -> progress of the new job
//   GET  /zipProgress/<Space ID>/Docs     -> progress
//   GET  /zip/<Space ID>/Docs             -> Docs.zip
//
// Jobs outlive requests: each web session keeps its jobs in its value
// ZipProgress, from the folder's job key to the job. A request authorised by
// Basic authorization has no session and keeps nothing. Main thread, one
// object per request.

#include <QString>
#include <QVariantMap>

#include "api/FilesApi.h"

class CDirZipJob;

class CZipApi : public CFilesApi
{
    Q_OBJECT
    Q_DISABLE_COPY(CZipApi)

public:
    CZipApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CZipApi() override;

    void handleRequest() override;

    Cont<Unit> startZipJob(const CDBFile &folder, bool recursive);
    // The job's progress object, or the error object of its error text.
    QVariantMap getProgress(CDirZipJob *job);
    void cancelZipJob(CDirZipJob *job);
    Cont<Unit> downloadArchive(CDirZipJob *job);

    // Lower-case hexadecimal MD5 of the folder's Path, Name and Space ID.
    static QString jobKey(const CDBFile &folder);
    // The zip jobs alive now, of every session; main thread.
    static int liveJobCount();

private:
    // The live job held under the key; null for none (or one gone).
    CDirZipJob *jobOf(const QString &key) const;

    QString m_JobKey;
    QVariantMap m_JobMap;
};
