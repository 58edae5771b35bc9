#include "api/BackupApi.h"

#include <QFile>

#include "core/Backup.h"
#include "kernel/Logging.h"
#include "platform/qhttp/QHttpRequest.h"

namespace {
bool (*g_BackupApiRemoveFault)() = nullptr;

// How the import of an uploaded backup ended.
struct BackupApiImport
{
    bool read = false;
    CBackup::ImportReport report;
};
} // namespace

CBackupApi::CBackupApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CBackupApi::~CBackupApi() = default;

void CBackupApi::handleRequest()
{
    if (!acceptMethods({qhttp::THttpMethod::Get, qhttp::THttpMethod::Put}))
        return;
    if (request()->method() == qhttp::THttpMethod::Get)
        (waitForOnEnd() >> [this] { return downloadBackup(); }).evalCont();
    else
        importBackup().evalCont();
}

Cont<Unit> CBackupApi::downloadBackup()
{
    CPath path;
    if (!CBackup::backupSpacesAndServers(false, CParcelList(), &path))
        return jsonErrorCont<Unit>(AE_UnknownError, tr("Failed to create backup"));
    return performDownload(path, path.name()) >> [path] {
        const bool fault = g_BackupApiRemoveFault && g_BackupApiRemoveFault();
        if (fault || !QFile::remove(path.absolutePathAndName()))
            KM_WARNING << "Failed to remove temporary backup file. Path:" << path;
        return pure(Unit());
    };
}

Cont<Unit> CBackupApi::importBackup()
{
    // A backup holds keys and records, no file contents: a bounded body.
    request()->setBodyLimit(kMaxBackupUploadBytes);
    return uploadTempFile() >>= [this](CPath temp) -> Cont<Unit> {
        // The servers' version pings are made first, without waiting; the
        // import goes on when they ended, and only while the request lives
        // (the pings go with it).
        const Cont<BackupApiImport> imported
            = Cont<BackupApiImport>(this, [this, temp](Cont<BackupApiImport>::Callback callback) {
                  CBackup::importSpacesAndServersThen(
                      temp, false, false, this, [callback](bool read, CBackup::ImportReport report) {
                          callback(BackupApiImport {read, report});
                      });
              });
        return imported >>= [this](BackupApiImport outcome) -> Cont<Unit> {
            removeUploadTempFile();
            // Only an encrypted backup is taken (plain XML could be any
            // document), and success needs at least one list and no failed
            // importer.
            if (!outcome.read || !outcome.report.succeeded()) {
                // The importers logged their own reasons.
                KM_WARNING << "Failed to import uploaded backup. Lists found:" << outcome.report.foundLists
                           << "Errors:" << outcome.report.errors.size();
                return jsonErrorCont<Unit>(AE_InternalError, tr("Failed to import backup"));
            }
            QVariantMap reply;
            reply.insert(QStringLiteral("result"), true);
            return writeVariantResult(reply);
        };
    };
}

void CBackupApi::setRemoveFileFaultForTesting(bool (*fault)())
{
    g_BackupApiRemoveFault = fault;
}
