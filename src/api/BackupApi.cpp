#include "api/BackupApi.h"

#include <memory>

#include <QFile>
#include <QPointer>

#include "RegServerCom/RegExchangeTurn.h"
#include "api/JsonApi.h"
#include "core/FileWork.h"
#include "cryptography/SuperPinCrypter.h"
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
    // A backup under the super PIN whose package is not loaded here waits
    // for it in the registration's line, then is written as ever (under the
    // default key when the load failed, as before).
    const bool wanted = CSuperPinCrypter::packageWantedForEncryption();
    const Cont<bool> ready = wanted ? loadSuperPinInLine() : pure(true);
    return ready >>= [this, wanted](bool) -> Cont<Unit> {
        CPath path;
        if (!CBackup::backupSpacesAndServers(false, CParcelList(), &path, wanted))
            return jsonErrorCont<Unit>(AE_UnknownError, tr("Failed to create backup"));
        return performDownload(path, path.name()) >> [path] {
            const bool fault = g_BackupApiRemoveFault && g_BackupApiRemoveFault();
            if (fault || !QFile::remove(path.absolutePathAndName()))
                KM_WARNING << "Failed to remove temporary backup file. Path:" << path;
            return pure(Unit());
        };
    };
}

Cont<Unit> CBackupApi::importBackup()
{
    // A backup holds keys and records, no file contents: a bounded body.
    request()->setBodyLimit(kMaxBackupUploadBytes);
    return uploadTempFile() >>= [this](CPath temp) -> Cont<Unit> {
        return readUpload(temp) >>= [this, temp](CBackup::ReadBackup backup) -> Cont<Unit> {
            if (!backup.superPinWanted)
                return importRead(backup);
            // Under the super PIN, whose package is not loaded here: it is
            // fetched in the registration's line, and the file read again.
            return loadSuperPinInLine() >>= [this, temp, backup](bool loaded) -> Cont<Unit> {
                if (!loaded)
                    return importRead(backup);
                return readUpload(temp) >>= [this](CBackup::ReadBackup again) { return importRead(again); };
            };
        };
    };
}

Cont<CBackup::ReadBackup> CBackupApi::readUpload(const CPath &temp)
{
    const QPointer<CBackupApi> self(this);
    return runOnFileLine<CBackup::ReadBackup>(
        this,
        [temp](const KmFileProceed &proceed) {
            // Only an encrypted backup is taken: plain XML could be any
            // document.
            return CBackup::readBackupForImport(temp, false, proceed);
        },
        [](const CBackup::ReadBackup &) { KM_INFO << "Dropped the read of an uploaded backup whose client left."; },
        [self] {
            if (self)
                self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, QString()).evalCont();
        });
}

Cont<Unit> CBackupApi::importRead(const CBackup::ReadBackup &backup)
{
    // The servers' version pings are made first, without waiting; the
    // import goes on when they ended, and only while the request lives
    // (the pings go with it).
    const Cont<BackupApiImport> imported
        = Cont<BackupApiImport>(this, [this, backup](Cont<BackupApiImport>::Callback callback) {
              CBackup::importReadBackupThen(backup, false, this, [callback](bool read, CBackup::ImportReport report) {
                  callback(BackupApiImport {read, report});
              });
          });
    const bool superPinMissing = backup.superPinWanted;
    return imported >>= [this, superPinMissing](BackupApiImport outcome) -> Cont<Unit> {
        removeUploadTempFile();
        // Success needs at least one list and no failed importer.
        if (!outcome.read || !outcome.report.succeeded()) {
            // The importers logged their own reasons.
            if (superPinMissing)
                KM_WARNING << "Failed to import uploaded backup. Reason: \"super PIN not available\"";
            else
                KM_WARNING << "Failed to import uploaded backup. Lists found:" << outcome.report.foundLists
                           << "Errors:" << outcome.report.errors.size();
            return jsonErrorCont<Unit>(AE_InternalError, tr("Failed to import backup"));
        }
        QVariantMap reply;
        reply.insert(QStringLiteral("result"), true);
        return writeVariantResult(reply);
    };
}

Cont<bool> CBackupApi::loadSuperPinInLine()
{
    const QPointer<CBackupApi> self(this);
    return Cont<bool>(this, [self](Cont<bool>::Callback callback) {
        if (CLifeGuard::isGone(self.data()))
            return;
        // Written on the exchange thread before `then` is posted, read on
        // the main thread after.
        const std::shared_ptr<bool> loaded = std::make_shared<bool>(false);
        // The load records its outcome in the super PIN's state, whether
        // the client still waits or not.
        const std::function<void()> work = [loaded] { *loaded = CSuperPinCrypter::loadPackage(); };
        const std::function<void()> then = [self, loaded, callback] {
            if (CLifeGuard::isGone(self.data())) {
                KM_INFO << "Dropped the answer of a request whose client left.";
                return;
            }
            callback(*loaded);
        };
        const std::function<void()> busy = [self] {
            if (CLifeGuard::isGone(self.data()))
                return;
            const CLifeGuard::Hold hold(self.data());
            self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, CJsonApi::registrationBusyText()).evalCont();
        };
        CRegExchangeTurn::instance()->queueExchange(self.data(), work, then, busy);
    });
}

void CBackupApi::setRemoveFileFaultForTesting(bool (*fault)())
{
    g_BackupApiRemoveFault = fault;
}
