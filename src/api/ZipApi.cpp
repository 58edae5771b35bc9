#include "api/ZipApi.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include "api/WebSessions.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/HashMd5.h"
#include "db/DBFile.h"
#include "db/TransferPath.h"
#include "kernel/Logging.h"
#include "platform/qhttp/QHttpRequest.h"
#include "sync/DirZipJob.h"

namespace {

QString zipApiTr(const char *text)
{
    return QCoreApplication::translate("CZipApi", text);
}

// Jobs alive now, by the address the sessions keep: a session never hands
// back a job that is gone.
QHash<qint64, QPointer<CDirZipJob>> &zipApiJobs()
{
    static QHash<qint64, QPointer<CDirZipJob>> jobs;
    return jobs;
}

// Ends the jobs a session kept; main thread.
void zipApiDisposeJobs(const QVariantList &addresses)
{
    for (const QVariant &address : addresses) {
        if (CDirZipJob *job = zipApiJobs().value(address.toLongLong()).data())
            job->dispose();
    }
}

// A session that ends takes its jobs with it: nothing could fetch or cancel
// them any more, and their archives would stay in the export folder.
void zipApiOnSessionEnded(const CWebSessions::CWebSession &session)
{
    const QVariantList addresses = session.m_Values.value(CWebSessions::ZipProgress).toMap().values();
    if (addresses.isEmpty() || !qApp)
        return;
    if (QThread::currentThread() == qApp->thread()) {
        zipApiDisposeJobs(addresses);
        return;
    }
    QMetaObject::invokeMethod(qApp, [addresses] { zipApiDisposeJobs(addresses); }, Qt::QueuedConnection);
}

} // namespace

CZipApi::CZipApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CZipApi::~CZipApi() = default;

QString CZipApi::jobKey(const CDBFile &folder)
{
    const QString text = folder.getPath() + folder.getName() + QString::number(folder.getSpaceID());
    return QString::fromLatin1(CHashMd5::hash(text.toUtf8()).toHex().toLower());
}

CDirZipJob *CZipApi::jobOf(const QString &key) const
{
    const qint64 address = m_JobMap.value(key).toLongLong();
    if (address == 0)
        return nullptr;
    return zipApiJobs().value(address).data();
}

void CZipApi::handleRequest()
{
    const QString action = CTransferPath(request()->url().path(QUrl::FullyDecoded)).first();
    uint fileID = 0;
    uint versionID = 0;
    const CSpacePathKey key = decodeWebdavUrl(request()->url(), fileID, versionID);
    CSpaceManager *manager = sSpaceManager();
    if (key.getPath().isEmpty() || !manager || !KM_GET_SPACE(manager, key.getSpaceID(), CSpace::LK_None)) {
        jsonErrorCont<Unit>(AE_UnknownSpace, QString()).evalCont();
        return;
    }
    CGuiItemCache *cache = CGuiItemCache::instance();
    CDBFile folder;
    if (fileID != 0) {
        folder = cache->getFile(fileID, true);
        // Only a folder of the URL's Space.
        if (folder.getID() == 0 || folder.getSpaceID() != key.getSpaceID()) {
            jsonErrorCont<Unit>(AE_ResourceNotFound, zipApiTr("File not found")).evalCont();
            return;
        }
    } else {
        const QList<CDBFile> entries = cache->getFiles(key);
        if (entries.size() != 1) {
            jsonErrorCont<Unit>(AE_InvalidFileKey, zipApiTr("File not found")).evalCont();
            return;
        }
        folder = entries.first();
    }
    const qhttp::THttpMethod method = request()->method();
    if (method == qhttp::THttpMethod::Options) {
        writeDevelopmentOptionsReply();
        return;
    }
    m_JobMap = getSessionValue(CWebSessions::ZipProgress).toMap();
    m_JobKey = jobKey(folder);
    CDirZipJob *job = jobOf(m_JobKey);
    Cont<Unit> reply;
    switch (method) {
    case qhttp::THttpMethod::Post:
        cancelZipJob(job);
        reply = startZipJob(folder, action == QLatin1String("zipRecursive"));
        break;
    case qhttp::THttpMethod::Get:
        if (!job) {
            reply = jsonErrorCont<Unit>(AE_ResourceNotFound,
                zipApiTr("No archive found for path %1").arg(folder.getPath() + folder.getName()));
        } else if (action == QLatin1String("zipProgress")) {
            reply = writeVariantResult(getProgress(job));
        } else {
            reply = downloadArchive(job);
        }
        break;
    case qhttp::THttpMethod::Delete:
        cancelZipJob(job);
        reply = writeVariantResult(QVariantMap{{QStringLiteral("result"), true}});
        break;
    default:
        reply = jsonErrorCont<Unit>(AE_MethodNotAllowed, QString());
        break;
    }
    // Without a web session (Basic authorization) nothing is kept.
    setSessionValue(CWebSessions::ZipProgress, m_JobMap);
    if (method == qhttp::THttpMethod::Post) {
        // A job no session keeps can never be fetched or cancelled: end it
        // now, or its thread and its archive would stay for good.
        const QVariant kept = getSessionValue(CWebSessions::ZipProgress).toMap().value(m_JobKey);
        if (kept != m_JobMap.value(m_JobKey)) {
            if (CDirZipJob *started = jobOf(m_JobKey))
                started->dispose();
        }
    }
    reply.evalCont();
}

Cont<Unit> CZipApi::startZipJob(const CDBFile &folder, bool recursive)
{
    static const bool hookInstalled = [] {
        CWebSessions::setSessionEndedHook(zipApiOnSessionEnded);
        return true;
    }();
    Q_UNUSED(hookInstalled);
    CDirZipJob *job = new CDirZipJob(folder, recursive);
    const qint64 address = qint64(reinterpret_cast<quintptr>(job));
    zipApiJobs().insert(address, QPointer<CDirZipJob>(job));
    QObject::connect(job, &QObject::destroyed, [address] { zipApiJobs().remove(address); });
    job->startThread();
    m_JobMap.insert(m_JobKey, address);
    return writeVariantResult(getProgress(job));
}

int CZipApi::liveJobCount()
{
    int count = 0;
    for (const QPointer<CDirZipJob> &job : qAsConst(zipApiJobs())) {
        if (job)
            ++count;
    }
    return count;
}

QVariantMap CZipApi::getProgress(CDirZipJob *job)
{
    QString error;
    const QVariantMap progress = job->getProgress(error);
    if (error.isEmpty())
        return progress;
    // Content that nothing on this agent will fetch: the download's answer.
    return jsonError(job->isContentUnavailable() ? AE_ResourceNotFound : AE_InternalError, error);
}

void CZipApi::cancelZipJob(CDirZipJob *job)
{
    m_JobMap.remove(m_JobKey);
    if (!job)
        return;
    job->dispose();
}

Cont<Unit> CZipApi::downloadArchive(CDirZipJob *job)
{
    // A refused job keeps no archive: its refusal is the answer.
    if (job->isContentUnavailable())
        return writtenErrorCont<Unit>(getProgress(job));
    // A job counts as finished a little before its archive is closed: only
    // a closed archive is complete.
    if (!job->isFinished() || !job->isClosed())
        return jsonErrorCont<Unit>(AE_ResourceNotFound, zipApiTr("Archive isn't finished yet"));
    return performDownload(job->getArchive(), job->getFolderName() + QStringLiteral(".zip"));
}
