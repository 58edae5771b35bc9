#include "api/FilesApi.h"

#include <memory>

#include <QCoreApplication>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "core/FileWork.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "db/TransferPath.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "platform/qhttp/QHttpConnection.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "sync/ArchiveManager.h"
#include "sync/FileDigestCache.h"
#include "sync/FileRecord.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// 10 s of an unchanged socket backlog: the client has stopped reading.
constexpr qint64 kFilesApiDefaultStallMs = 10 * 1000;
// 600 s: fetching a version from the server for the offline archive may take
// a while, but a request must not hang for ever.
constexpr int kFilesApiDefaultOfflineWaitMs = 600 * 1000;
// One read per pass of the event loop, so that other requests keep moving.
constexpr qint64 kFilesApiReadBytes = 4 * 1024 * 1024;
// No further read while this much waits in the socket.
constexpr qint64 kFilesApiBacklogLimit = 104857600;

qint64 g_FilesApiStallMs = kFilesApiDefaultStallMs;
int g_FilesApiOfflineWaitMs = kFilesApiDefaultOfflineWaitMs;

QString filesApiTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CFilesApi", text, disambiguation);
}

bool filesApiParseNumber(const QString &text, uint &out)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    // toUInt takes a sign and blanks; only plain digits are a number here.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    if (!ok || value == 0)
        return false;
    out = value;
    return true;
}

// Every byte but letters, digits and "-._~" as %XX.
QByteArray filesApiEncodeFileName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArray(), QByteArray(), '%');
}

// Types a browser would run on the API's origin when shown inline.
bool filesApiIsActiveType(const QString &fileName)
{
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!mime.isValid() || mime.isDefault())
        return true;
    if (fileName.endsWith(QLatin1String(".html"), Qt::CaseInsensitive)
        || fileName.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive))
        return true;
    const QString name = mime.name();
    return mime.inherits(QStringLiteral("text/html")) || mime.inherits(QStringLiteral("application/xml"))
        || mime.inherits(QStringLiteral("application/xhtml+xml")) || mime.inherits(QStringLiteral("image/svg+xml"))
        || name.contains(QLatin1String("xml")) || name.contains(QLatin1String("javascript"))
        || name.contains(QLatin1String("ecmascript")) || name.contains(QLatin1String("html"));
}

// The state of one streamed download, shared by its timer handler.
struct CFilesApiStream
{
    QPointer<CFilesApi> response;
    std::unique_ptr<CFile> file;
    QTimer *timer = nullptr;
    qint64 lastBacklog = 0;
    qint64 lastChangeMs = -1;
    bool finished = false;
    // The last chunk has left the socket's buffer while connected.
    bool flushed = false;
    bool done = false;
    std::function<void(Unit)> callback;
};

void filesApiStreamTick(const std::shared_ptr<CFilesApiStream> &s)
{
    if (s->done)
        return;
    qhttp::server::QHttpResponse *reply = s->response ? s->response->response() : nullptr;
    qhttp::server::QHttpConnection *connection = reply ? reply->connection() : nullptr;
    QTcpSocket *socket = connection ? connection->tcpSocket() : nullptr;
    if (socket && socket->isOpen() && socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 now = CClock::instance()->elapsedMSecs();
        const qint64 backlog = connection->bytesToWrite();
        if (backlog != s->lastBacklog || s->lastChangeMs < 0) {
            s->lastBacklog = backlog;
            s->lastChangeMs = now;
        }
        if (now - s->lastChangeMs > g_FilesApiStallMs) {
            KM_WARNING << "Waited for > 10s for client to read from socket, ending response. Bytes waiting for read:"
                       << backlog;
            connection->abort();
        } else if (!s->finished) {
            if (s->file->atEnd()) {
                reply->write(QByteArrayLiteral("0\r\n\r\n"));
                s->finished = true;
            } else if (backlog < kFilesApiBacklogLimit) {
                const QByteArray data = s->file->read(kFilesApiReadBytes);
                if (!data.isEmpty()) {
                    reply->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
                    // Progress counts as a change, even when the backlog
                    // happens to be the same size again.
                    s->lastBacklog = connection->bytesToWrite();
                    s->lastChangeMs = now;
                } else if (s->file->error() != QFileDevice::NoError) {
                    KM_ERROR << "Failed to read file for download. Reason:" << s->file->errorString();
                    connection->abort();
                    return;
                }
            }
            return;
        } else if (backlog > 0) {
            return;
        } else {
            s->flushed = true;
        }
    }
    s->done = true;
    s->timer->stop();
    s->timer->deleteLater();
    s->file->close();
    if (s->response)
        s->response->response()->end(QByteArray());
    // A client gone with the last bytes still waiting did not get the file.
    if (s->flushed) {
        if (s->callback)
            s->callback(Unit());
    } else {
        KM_WARNING << "Connection interrupted while the requested file was being written to the http response!";
    }
}

} // namespace

CFilesApi::CFilesApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                     CHttpApi *api)
    : CApiResponse(request, response, api, false)
{
}

CFilesApi::~CFilesApi()
{
    // A download that did not complete still holds its pin.
    if (m_PinnedForDownload)
        unpinDownloadVersion(m_PinnedVersionID);
    removeUploadTempFile();
}

void CFilesApi::run()
{
    noCache();
    if (validate()) {
        handleRequest();
        return;
    }
    // A refusal that validate() answered itself gets no second reply.
    if (!isError())
        jsonErrorCont<Unit>(AE_MissingSession, QString()).evalCont();
}

bool CFilesApi::validate()
{
    return hasSessionOrAuthorization(QStringLiteral("api")) || request()->method() == qhttp::THttpMethod::Options;
}

bool CFilesApi::downloadAsAttachment() const
{
    return true;
}

CSpacePathKey CFilesApi::decodeWebdavUrl(const QUrl &url, uint &fileID, uint &versionID)
{
    const QString text = url.path(QUrl::FullyDecoded);
    CTransferPath path(text);
    // The route word.
    path = path.rest();
    bool trash = false;
    if (path.first() == QLatin1String("trash")) {
        trash = true;
        path = path.rest();
    }
    if (path.first() == QLatin1String("id")) {
        path = path.rest();
        if (!filesApiParseNumber(path.first(), fileID))
            return CSpacePathKey();
        path = path.rest();
    }
    if (path.first() == QLatin1String("version")) {
        path = path.rest();
        if (!filesApiParseNumber(path.first(), versionID))
            return CSpacePathKey();
        path = path.rest();
    }
    uint spaceID = 0;
    if (!filesApiParseNumber(path.first(), spaceID))
        return CSpacePathKey();
    path = path.rest();
    // A path built from "." or ".." would leave its folder.
    QStringList names;
    // A path marked as a folder ("/3/") stays non-empty once its names are
    // taken: at most one name per separator.
    const int bound = text.count(QLatin1Char('/')) + 1;
    for (int i = 0; i < bound && !path.isEmpty(); ++i, path = path.rest()) {
        const QString name = path.first();
        if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
            return CSpacePathKey();
        if (!name.isEmpty())
            names << name;
    }
    return CSpacePathKey(spaceID, CPath(QStringLiteral("/") + names.join(QLatin1Char('/'))), trash);
}

void CFilesApi::handleRequest()
{
    uint fileID = 0;
    uint versionID = 0;
    const CSpacePathKey key = decodeWebdavUrl(request()->url(), fileID, versionID);
    if (key.getPath().isEmpty()) {
        jsonErrorCont<Unit>(AE_UnknownSpace, QString()).evalCont();
        return;
    }
    CSpaceManager *manager = sSpaceManager();
    if (!manager || !KM_GET_SPACE(manager, key.getSpaceID(), CSpace::LK_None)) {
        jsonErrorCont<Unit>(AE_UnknownSpace, QString()).evalCont();
        return;
    }
    Cont<Unit> step;
    switch (request()->method()) {
    case qhttp::THttpMethod::Put:
        step = uploadFile(key);
        break;
    case qhttp::THttpMethod::Get:
        step = waitForOnEnd() >> [this, key, fileID, versionID] { return downloadFile(key, fileID, versionID); };
        break;
    case qhttp::THttpMethod::Options:
        writeDevelopmentOptionsReply();
        return;
    default:
        step = jsonErrorCont<Unit>(AE_MethodNotAllowed, QString());
        break;
    }
    step.evalCont();
}

bool CFilesApi::acceptMethods(std::initializer_list<qhttp::THttpMethod> served)
{
    const qhttp::THttpMethod method = request()->method();
    for (const qhttp::THttpMethod accepted : served) {
        if (method == accepted)
            return true;
    }
    if (method == qhttp::THttpMethod::Options)
        writeDevelopmentOptionsReply();
    else
        jsonErrorCont<Unit>(AE_MethodNotAllowed, QString()).evalCont();
    return false;
}

Cont<Unit> CFilesApi::downloadFile(CSpacePathKey key, uint fileID, uint versionID)
{
    setAllowOrigin();
    CGuiItemCache *cache = CGuiItemCache::instance();
    CDBFile file;
    if (fileID != 0) {
        file = cache->getFile(fileID, true);
        // The ID must name an entry of the URL's Space, or a request could
        // reach any Space through a Space it may see.
        if (file.getID() == 0 || file.getSpaceID() != key.getSpaceID())
            return jsonErrorCont<Unit>(AE_ResourceNotFound, filesApiTr("File not found"));
    } else {
        const QList<CDBFile> files = cache->getFiles(key);
        if (files.size() != 1)
            return jsonErrorCont<Unit>(AE_InvalidFileKey, filesApiTr("File not found"));
        file = files.first();
    }
    if (file.getFlags().testFlag(CDBFileFlag::Directory))
        return compressAndWrite(mkDirList(file));
    if (versionID != 0) {
        const CDBVersion version = cache->getVersion(versionID, true);
        if (version.getID() == 0 || version.getFileID() != file.getID())
            return jsonErrorCont<Unit>(AE_ResourceNotFound, filesApiTr("File not found"));
    }
    return getLocalPathToFile(file, versionID) >>= [this, file, versionID](CPath path) -> Cont<Unit> {
        if (path.isEmpty())
            return neverCont<Unit>();
        return performDownload(path, file.getName(), true) >> [this, file, versionID] {
            CGuiItemCache *itemCache = CGuiItemCache::instance();
            const CDBVersion version = versionID != 0 ? itemCache->getVersion(versionID, true)
                                                      : itemCache->getRecentVersion(file, true);
            markFileRead(version);
            if (m_PinnedForDownload) {
                m_PinnedForDownload = false;
                unpinDownloadVersion(m_PinnedVersionID);
            }
            return pure(Unit());
        };
    };
}

void CFilesApi::unpinDownloadVersion(unsigned int versionID)
{
    COfflineArchiveManager *offline = sOfflineArchiveManager();
    const bool ok = offline
        && offline->setVersionsTemporaryPinned({versionID}, CDBVersionFlag::TPH_Api, false, true);
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
}

namespace {

// What the cheap checks tell of the file in the Space folder: it holds the
// version's bytes, it does not, or only its content can tell.
enum FilesApiDiskAnswer {
    FilesApiDiskHolds,
    FilesApiDiskDiffers,
    FilesApiDiskUnknown,
};

// Whether the file in the Space folder holds this version's bytes: the
// database's word that the version is on disk is not enough (a write of the
// same second, an edit not archived yet). The size decides first, then the
// scanner's remembered digest of an unchanged file; without one the content
// has to be hashed, which is the file line's work.
FilesApiDiskAnswer filesApiDiskCheck(
    const CPath &local, quint32 spaceID, const CDBVersion &version, CFileRecordStat &stat)
{
    if (version.getFingerprint().isEmpty())
        return FilesApiDiskDiffers;
    if (!CFileRecord::statDiskEntry(local.toEncodedPathAndName(), stat) || stat.isDirectory
        || stat.size != version.getSize())
        return FilesApiDiskDiffers;
    QByteArray digest;
    if (!CFileDigestCache::instance()->lookup(spaceID, stat, digest))
        return FilesApiDiskUnknown;
    return digest == version.getFingerprint() ? FilesApiDiskHolds : FilesApiDiskDiffers;
}

} // namespace

Cont<CPath> CFilesApi::getLocalPathToFile(const CDBFile &file, uint versionID)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBVersion version
        = versionID != 0 ? cache->getVersion(versionID, true) : cache->getRecentVersion(file, true);
    CSpaceManager *manager = sSpaceManager();
    if (version.getID() != 0 && version.getID() == file.getCurrentVersionIDInFS() && manager) {
        const CPath root = manager->getSpaceRoot(file.getSpaceID());
        if (!root.isEmpty()) {
            CPath local = root;
            local.append(CPath(file.getPath())).append(CPath(file.getName()));
            CFileRecordStat stat;
            const FilesApiDiskAnswer answer = local.isSubPath(root) && QFileInfo(local.absolutePathAndName()).isFile()
                ? filesApiDiskCheck(local, file.getSpaceID(), version, stat)
                : FilesApiDiskDiffers;
            if (answer == FilesApiDiskHolds)
                return pure(local);
            if (answer == FilesApiDiskUnknown) {
                const unsigned int wantedID = version.getID();
                return hashDiskFile(file, root, stat, version.getFingerprint()) >>=
                    [this, file, local, wantedID](bool holds) -> Cont<CPath> {
                        if (holds)
                            return pure(local);
                        // Read again: the hash took a while.
                        return getArchivedPathToFile(file, CGuiItemCache::instance()->getVersion(wantedID, true));
                    };
            }
        }
    }
    return getArchivedPathToFile(file, version);
}

Cont<bool> CFilesApi::hashDiskFile(
    const CDBFile &file, const CPath &root, const CFileRecordStat &stat, const QByteArray &expected)
{
    const QString path = file.getPath();
    const QString name = file.getName();
    const quint32 spaceID = file.getSpaceID();
    const unsigned int fileID = file.getID();
    const QPointer<CFilesApi> self(this);
    return runOnFileLine<bool>(
        this,
        [path, name, root, stat, spaceID, expected](const KmFileProceed &proceed) {
            // Made here: a record belongs to the thread that computes its
            // digest. The digest is remembered for the next download.
            const CFileRecord disk(path, name, stat, root, nullptr, spaceID);
            bool ok = false;
            const QByteArray digest = disk.getFingerprint(&ok, proceed);
            return ok && digest == expected;
        },
        [fileID](const bool &) { KM_INFO << "Dropped a disk check whose client left. File:" << fileID; },
        [self] {
            if (self)
                self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, QString()).evalCont();
        });
}

Cont<CPath> CFilesApi::getArchivedPathToFile(const CDBFile &file, CDBVersion version)
{
    COfflineArchiveManager *offline = sOfflineArchiveManager();
    if (!offline || version.getID() == 0)
        return jsonErrorCont<CPath>(AE_ResourceNotFound, filesApiTr("File not found"));
    if (!version.getFlags().testFlag(CDBVersionFlag::OfflineArchived)) {
        CDBVersion taken;
        if (offline->takeOfflineArchived(version.getID(), file.getName(), taken))
            version = taken;
        else if (offline->checkVersionArchived(version))
            return copyFromVersionCache(file, version);
    }
    return getStoredPathToFile(file, version);
}

Cont<CPath> CFilesApi::copyFromVersionCache(const CDBFile &file, const CDBVersion &version)
{
    const unsigned int versionID = version.getID();
    const QString name = file.getName();
    // Main thread, whether the client waits or not: a copy made is
    // recorded, so that it is neither made again nor left unaccounted.
    const auto record = [versionID, name] {
        CDBVersion fresh;
        if (COfflineArchiveManager *offline = COfflineArchiveManager::instance())
            offline->takeOfflineArchived(versionID, name, fresh);
        return fresh;
    };
    const QPointer<CFilesApi> self(this);
    return runOnFileLine<bool>(
        this,
        [version, name](const KmFileProceed &proceed) {
            COfflineArchiveManager *offline = COfflineArchiveManager::instance();
            if (!offline)
                return false;
            // A download of the same version ahead in the line may have
            // made the copy already.
            CDBVersion seen = version;
            return offline->checkVersionOfflineArchived(seen, name)
                || offline->copyFromVersionCache(version, name, proceed);
        },
        [record, versionID](const bool &) {
            record();
            KM_INFO << "Dropped a copy out of the version cache whose client left. Version:" << versionID;
        },
        [self] {
            if (self)
                self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, QString()).evalCont();
        })
        >>= [this, file, versionID, record](bool) -> Cont<CPath> {
            CDBVersion fresh = record();
            if (fresh.getID() == 0)
                fresh = CGuiItemCache::instance()->getVersion(versionID, true);
            return getStoredPathToFile(file, fresh);
        };
}

Cont<CPath> CFilesApi::getStoredPathToFile(const CDBFile &file, const CDBVersion &version)
{
    const QString name = file.getName();
    COfflineArchiveManager *offline = sOfflineArchiveManager();
    if (!offline || version.getID() == 0)
        return jsonErrorCont<CPath>(AE_ResourceNotFound, filesApiTr("File not found"));
    if (version.getFlags().testFlag(CDBVersionFlag::OfflineArchived)) {
        const CPath archived = offline->getOfflineArchiveFile(file.getSpaceID(), version.getGlobalID(), name, false);
        if (!archived.isEmpty() && QFileInfo(archived.absolutePathAndName()).isFile())
            return pure(archived);
    }
    CArchiveManager *archive = sArchiveManager();
    const CPath exportFolder = archive ? archive->getLocalExportDataFolder(true) : CPath();
    const QString exportName = QString::fromLatin1(version.getGlobalID());
    if (!exportFolder.isEmpty() && CPathComponentCheck::isPathID(exportName)) {
        CPath exported = exportFolder;
        exported.append(CPath(exportName));
        if (QFileInfo(exported.absolutePathAndName()).isFile())
            return pure(exported);
    }

    // Not local anywhere: pin it, so that the offline-available task fetches
    // it, and wait for the offline archive to report it. Where that task
    // will not fetch it (the inbox user's agent, a disabled Space...), the
    // wait would only end at its time-out: refused at once.
    const unsigned int wantedID = version.getID();
    const quint32 spaceID = file.getSpaceID();
    const QByteArray globalID = version.getGlobalID();
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space || !space->willFetchPinnedVersions()) {
        KM_INFO << "Refused a download that nothing on this agent will fetch. Space:" << spaceID
                << "Version:" << wantedID;
        return jsonErrorCont<CPath>(
            AE_ResourceNotFound, filesApiTr("The file is not available on this agent"));
    }
    if (!version.getFlags().testFlag(CDBVersionFlag::TemporaryPinned)) {
        if (!offline->setVersionsTemporaryPinned({wantedID}, CDBVersionFlag::TPH_Api, true, true)) {
            kmPrintAssert("m_PinnedForDownload", __FILE__, __LINE__, nullptr);
            return jsonErrorCont<CPath>(AE_InternalError, filesApiTr("Unable to open file"));
        }
        m_PinnedForDownload = true;
        m_PinnedVersionID = wantedID;
    }
    const QPointer<CFilesApi> self(this);
    return Cont<CPath>(this, [self, wantedID, spaceID, globalID, name](Cont<CPath>::Callback callback) {
        if (!self)
            return;
        // Lives with the request: a request that goes away stops waiting,
        // and its destructor removes the pin.
        QObject *receiver = new QObject(self);
        QTimer *timeout = new QTimer(receiver);
        timeout->setSingleShot(true);
        const bool ok = QObject::connect(CSwitchBoard::instance(), &CSwitchBoard::versionOfflineArchivedChanged,
            receiver, [receiver, wantedID, spaceID, globalID, name, callback](CDBVersion changed) {
                if (changed.getID() != wantedID || !changed.getFlags().testFlag(CDBVersionFlag::OfflineArchived))
                    return;
                COfflineArchiveManager *manager = COfflineArchiveManager::instance();
                const CPath path = manager->getOfflineArchiveFile(spaceID, globalID, name, false);
                QObject::disconnect(CSwitchBoard::instance(), nullptr, receiver, nullptr);
                receiver->deleteLater();
                callback(path);
            });
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        QObject::connect(timeout, &QTimer::timeout, receiver, [self, receiver, wantedID]() {
            QObject::disconnect(CSwitchBoard::instance(), nullptr, receiver, nullptr);
            receiver->deleteLater();
            if (!self)
                return;
            KM_WARNING << "Failed to get version for download in time. Version:" << wantedID;
            if (self->m_PinnedForDownload) {
                self->m_PinnedForDownload = false;
                self->unpinDownloadVersion(self->m_PinnedVersionID);
            }
            self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, QString()).evalCont();
        });
        timeout->start(g_FilesApiOfflineWaitMs);
    });
}

void CFilesApi::setDownloadHeaders(const QString &fileName)
{
    const bool attachment = downloadAsAttachment() || filesApiIsActiveType(fileName);
    const QByteArray encoded = filesApiEncodeFileName(fileName);
    response()->addHeader("content-disposition",
        (attachment ? QByteArrayLiteral("attachment; filename*=UTF-8''") : QByteArrayLiteral("filename*=UTF-8''"))
            + encoded);
    // Member content is served on the API's own origin: it must never be
    // sniffed into or run as a page there.
    response()->addHeader("x-content-type-options", "nosniff");
    response()->addHeader("content-security-policy", "sandbox");
}

Cont<Unit> CFilesApi::performDownload(const CPath &localPath, const QString &fileName, bool lastModified)
{
    std::unique_ptr<CFile> file;
    if (CEncryptedFile::isInEncryptedArea(localPath))
        file.reset(new CEncryptedFile(localPath));
    else
        file.reset(new CFile(localPath));
    if (!file->open(QIODevice::ReadOnly)) {
        KM_ERROR << "Unable to open file:" << localPath;
        return jsonErrorCont<Unit>(AE_InternalError, filesApiTr("Unable to open file"));
    }
    setContentTypeByFileName(fileName);
    response()->setStatusCode(200);
    response()->addHeader("transfer-encoding", "chunked");
    setDownloadHeaders(fileName);
    if (lastModified)
        setLastModified(QFileInfo(localPath.absolutePathAndName()).lastModified().toUTC());

    auto stream = std::make_shared<CFilesApiStream>();
    stream->response = this;
    stream->file = std::move(file);
    return Cont<Unit>(this, [stream](Cont<Unit>::Callback callback) {
        if (stream->timer)
            return;
        stream->callback = callback;
        stream->timer = new QTimer();
        stream->timer->setInterval(0);
        QObject::connect(stream->timer, &QTimer::timeout, stream->timer, [stream]() { filesApiStreamTick(stream); });
        stream->timer->start();
    });
}

QByteArray CFilesApi::mkDirList(const CDBFile &folder)
{
    response()->addHeader("content-type", "text/html; charset=utf-8");
    response()->addHeader("x-content-type-options", "nosniff");
    const QList<CDBFile> entries = CGuiItemCache::instance()->getDirContent(CSpacePathKey(folder));
    QString html;
    for (const CDBFile &entry : entries) {
        const bool dir = entry.getFlags().testFlag(CDBFileFlag::Directory);
        const QString shown = entry.getName() + (dir ? QStringLiteral("/") : QString());
        // Names are member input: escaped as text, encoded as a link, so
        // that a name can neither add markup nor leave the attribute.
        QString href = QString::fromLatin1(entry.getName().toUtf8().toPercentEncoding());
        if (dir)
            href += QLatin1Char('/');
        html += QStringLiteral("<a href='") + href + QStringLiteral("'>")
            + shown.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;")) + QStringLiteral("</a><br/>");
    }
    return html.toUtf8();
}

void CFilesApi::setStallTimeoutForTesting(qint64 ms)
{
    g_FilesApiStallMs = ms > 0 ? ms : kFilesApiDefaultStallMs;
}

void CFilesApi::setOfflineWaitTimeoutForTesting(int ms)
{
    g_FilesApiOfflineWaitMs = ms > 0 ? ms : kFilesApiDefaultOfflineWaitMs;
}
