#include "api/InboxApi.h"

#include <functional>
#include <limits>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QVariantList>
#include <QVariantMap>

#include "api/FileView.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBInbox.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/PathComponentCheck.h"
#include "platform/qhttp/QHttpRequest.h"
#include "sync/ArchiveManager.h"
#include "sync/FSDBOperations.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"
#include "sync/WorkingCacheManager.h"

namespace {

// The parts of an inbox upload URL, fully decoded.
struct CInboxApiUrl
{
    QByteArray inboxGlobalID;
    int commentNumber = 0;
    // Everything after the comment number; one plain name when valid.
    QString relativePath;
};

CInboxApiUrl inboxApiDecodeUrl(const QUrl &url)
{
    CInboxApiUrl parts;
    // "/inboxUpload/ID/N/rest": the rest is taken as text, so that a
    // decoded "/" shows up in it.
    const QString text = url.path(QUrl::FullyDecoded);
    const QStringList components = text.split(QLatin1Char('/'));
    // components[0] is empty (the leading "/"), [1] the route word.
    parts.inboxGlobalID = components.value(2).toUtf8();
    parts.commentNumber = components.value(3).toInt(nullptr, 10);
    if (components.size() > 4)
        parts.relativePath = components.mid(4).join(QLatin1Char('/'));
    return parts;
}

// Content-Length as a 64-bit number; 0 when missing or not a number.
qint64 inboxApiContentLength(const qhttp::THeaderHash &headers)
{
    bool ok = false;
    const qint64 length = headers.value(QByteArrayLiteral("content-length")).trimmed().toLongLong(&ok, 10);
    return ok && length > 0 ? length : 0;
}

// What one upload may have received without the disk showing it yet: the
// encrypted file keeps its current block in memory, the file below it a
// write buffer.
constexpr qint64 kInboxApiUnwrittenPerUpload = CEncryptedFile::kBlockSize + 64 * 1024;

// The sum of that over the open inbox uploads. Main thread only.
qint64 g_InboxApiUnwritten = 0;

// A size large enough to read the import's copy factor from without
// rounding.
constexpr qint64 kInboxApiGrowthProbe = 1000000000;

// The room the copies in the version cache need that the imports of the
// open uploads and of those still being applied will make, which the disk
// does not show yet. Main thread only.
qint64 g_InboxApiCopies = 0;

// What the import of a body of `size` bytes needs on the disk for its copy:
// its working-cache reservation, with the spare room the working cache
// wants to see free when it grants one beyond its budget.
qint64 inboxApiCopyNeed(qint64 size)
{
    return CWorkingCacheManager::diskBytesNeeded(CFSDBOperations::importReservationBytes(size));
}

// The most bytes a body may still grow by when `importLeft` bytes are free
// on the volume of the import folder and `cacheLeft` on that of the version
// cache (-1: not bounded), one and the same volume when `shared`: every
// byte is written twice, into the temporary file and by its import.
qint64 inboxApiGrowthRoom(qint64 importLeft, qint64 cacheLeft, bool shared)
{
    // The largest n with need(n) <= left, for a need that grows by about
    // `factor` per byte: the estimate, then corrected for rounding.
    const auto largest = [](qint64 left, double factor, const std::function<qint64(qint64)> &need) {
        qint64 n = qint64(double(left) / factor);
        while (n > 0 && need(n) > left)
            --n;
        while (need(n + 1) <= left)
            ++n;
        return qMax<qint64>(0, n);
    };
    const auto copy = [](qint64 bytes) { return inboxApiCopyNeed(bytes); };
    const double copyFactor = double(copy(kInboxApiGrowthProbe)) / double(kInboxApiGrowthProbe);
    if (shared) {
        if (importLeft < 0)
            return -1;
        return largest(importLeft, 1.0 + copyFactor, [copy](qint64 n) { return n + copy(n); });
    }
    qint64 growth = importLeft;
    if (cacheLeft >= 0) {
        const qint64 copied = largest(cacheLeft, copyFactor, copy);
        growth = growth < 0 ? copied : qMin(growth, copied);
    }
    return growth;
}

} // namespace

CInboxApi::CInboxApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CInboxApi::~CInboxApi()
{
    releaseUnwritten();
    releaseCopy();
}

bool CInboxApi::validate()
{
    const CInboxApiUrl url = inboxApiDecodeUrl(request()->url());
    const CDBInbox inbox = CDBInbox::getEntryByGlobalID(url.inboxGlobalID);
    if (!inbox.isValid(true)) {
        jsonErrorCont<Unit>(AE_UnknownError, tr("Invalid inbox")).evalCont();
        return false;
    }
    return validateInboxSession(inbox) || request()->method() == qhttp::THttpMethod::Options;
}

qint64 CInboxApi::uploadLimit(const CDBInbox &inbox, quint64 depotLimit, quint64 depotUsed)
{
    const quint64 depotLeft = depotUsed < depotLimit ? depotLimit - depotUsed : 0;
    qint64 limit = qint64(qMin<quint64>(depotLeft, quint64(std::numeric_limits<qint64>::max())));
    if (inbox.getMaxFileSize() > 0)
        limit = qMin(limit, inbox.getMaxFileSize());
    if (inbox.getMaxSize() > 0)
        limit = qMin(limit, qMax<qint64>(0, inbox.getMaxSize() - inbox.getUploadSize()));
    return limit;
}

QString CInboxApi::declaredSizeRefusal(const CDBInbox &inbox, qint64 size)
{
    // The texts the inbox import answers for the same limits.
    if (inbox.getMaxFileSize() > 0 && size > inbox.getMaxFileSize())
        return QObject::tr("File too large");
    if (inbox.getMaxSize() > 0 && size > qMax<qint64>(0, inbox.getMaxSize() - inbox.getUploadSize()))
        return QObject::tr("Inbox size limit reached");
    return QString();
}

void CInboxApi::findDiskRooms()
{
    CArchiveManager *archive = sArchiveManager();
    m_DiskRoom = CDiskRoom(archive ? archive->getLocalImportDataFolder(true) : CPath());
    CPath cache = archive ? archive->getVersionCacheFolder() : CPath();
    // Made with the first entry: until then its files land on the volume of
    // the folder that holds it.
    if (!cache.isEmpty() && !QFileInfo(cache.absolutePathAndName()).isDir())
        cache = cache.parent();
    m_CacheRoom = CDiskRoom(cache);
    m_SharedVolume = m_DiskRoom.sameVolumeAs(m_CacheRoom);
}

qint64 CInboxApi::diskRoomLeft()
{
    qint64 importLeft = m_DiskRoom.bytesLeft();
    if (importLeft >= 0)
        importLeft = qMax<qint64>(0, importLeft - g_InboxApiUnwritten - (m_SharedVolume ? g_InboxApiCopies : 0));
    qint64 cacheLeft = -1;
    if (!m_SharedVolume) {
        cacheLeft = m_CacheRoom.bytesLeft();
        if (cacheLeft >= 0)
            cacheLeft = qMax<qint64>(0, cacheLeft - g_InboxApiCopies);
    }
    return inboxApiGrowthRoom(importLeft, cacheLeft, m_SharedVolume);
}

void CInboxApi::followDiskRoom(qint64 piece)
{
    m_Received += piece;
    const qint64 unwritten = qMin(m_Received, kInboxApiUnwrittenPerUpload);
    g_InboxApiUnwritten += unwritten - m_Unwritten;
    m_Unwritten = unwritten;
    claimCopy(m_Received);
    const qint64 room = diskRoomLeft();
    if (room < 0)
        return;
    const qint64 limit = qMin(m_QuotaLimit, m_Received + room);
    // The server kit cuts off (413) the piece that passes it, or at once a
    // body that already has.
    if (limit != request()->bodyLimit())
        request()->setBodyLimit(limit);
}

void CInboxApi::releaseUnwritten()
{
    g_InboxApiUnwritten -= m_Unwritten;
    m_Unwritten = 0;
}

void CInboxApi::claimCopy(qint64 size)
{
    const qint64 copy = size > 0 ? inboxApiCopyNeed(size) : 0;
    g_InboxApiCopies += copy - m_Copy;
    m_Copy = copy;
}

void CInboxApi::releaseCopy()
{
    g_InboxApiCopies -= m_Copy;
    m_Copy = 0;
}

void CInboxApi::handCopyToGroup(const QByteArray &group)
{
    const qint64 copy = m_Copy;
    m_Copy = 0;
    if (copy == 0)
        return;
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub) {
        g_InboxApiCopies -= copy;
        return;
    }
    // On the main thread, as the claims are: the hub lives there.
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(hub, &CSwitchBoard::doGuiEventGroupProcessingFinished, hub,
        [group, copy, connection](const QByteArray &finished, bool) {
            if (finished != group)
                return;
            g_InboxApiCopies -= copy;
            QObject::disconnect(*connection);
        });
}

void CInboxApi::handleRequest()
{
    const CInboxApiUrl url = inboxApiDecodeUrl(request()->url());
    const CDBInbox inbox = CDBInbox::getEntryByGlobalID(url.inboxGlobalID);

    if (!acceptMethods({qhttp::THttpMethod::Put}))
        return;

    // The name comes from an anonymous visitor: one plain name, and the
    // target must stay inside the inbox folder.
    const CPath inboxPath(inbox.getPath());
    const bool plain = CPathComponentCheck::isPlainName(url.relativePath);
    const CSpacePathKey key = plain ? CSpacePathKey(inbox.getSpaceID(), inboxPath, CPath(url.relativePath), false)
                                    : CSpacePathKey();
    if (!plain || !key.getPath().isSubPath(inboxPath) || key.getPath().name() != url.relativePath) {
        KM_WARNING << "Refused inbox upload with invalid file name. Inbox:" << inbox.getID();
        jsonErrorCont<Unit>(AE_InvalidParameter, QString()).evalCont();
        return;
    }

    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, inbox.getSpaceID(), CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << inbox.getSpaceID();
        jsonErrorCont<Unit>(AE_ResourceNotFound, QString()).evalCont();
        return;
    }

    const qint64 size = inboxApiContentLength(request()->headers());
    // Only a limit the server reported blocks an upload. A server that
    // reports none (WebDAV, or statistics not read yet) gets the upload and
    // refuses it itself when it does not fit.
    const CSpaceStatistics statistics = space->getStatistics();
    const bool depotReported = statistics.has(CSpaceStatistics::DepotDiskLimit);
    const quint64 depotLimit = depotReported
        ? quint64(statistics.get<unsigned long long>(CSpaceStatistics::DepotDiskLimit, 0ULL))
        : std::numeric_limits<quint64>::max();
    const quint64 depotUsed
        = depotReported ? quint64(statistics.get<unsigned long long>(CSpaceStatistics::DepotDiskUsed, 0ULL)) : 0;
    // Compared without overflow: used + size > limit.
    if (depotUsed > depotLimit || quint64(size) > depotLimit - depotUsed) {
        KM_WARNING << "blocking inbox upload to space id" << inbox.getSpaceID()
                   << "-> not enough space for file of size:" << size;
        jsonErrorCont<Unit>(AE_InvalidParameter, tr("Not enough space left in depot", "OTHER")).evalCont();
        return;
    }

    // A declared size the inbox cannot take gets the import's own refusal
    // at once, not the bare 413 of the body limit below: the visitor's page
    // shows why the file was refused.
    const QString tooLarge = declaredSizeRefusal(inbox, size);
    if (!tooLarge.isEmpty()) {
        KM_INFO << "Refused inbox upload above the inbox's limits. Inbox:" << inbox.getID() << "Size:" << size;
        jsonErrorCont<Unit>(AE_InvalidParameter, tooLarge).evalCont();
        return;
    }

    // Whatever the inbox and the depot allow (a WebDAV server reports no
    // depot at all), a visitor's body takes no more than the disk holds
    // before the agent calls it full: twice, as its import copies it into
    // the version cache before the temporary file goes.
    findDiskRooms();
    const qint64 room = diskRoomLeft();
    if (room >= 0 && size > room) {
        KM_WARNING << "Refused inbox upload larger than the free disk space. Inbox:" << inbox.getID()
                   << "Size:" << size << "Room:" << room;
        jsonErrorCont<Unit>(AE_InvalidParameter, CFSDBOperations::noDiskRoomText()).evalCont();
        return;
    }

    QString comment;
    if (url.commentNumber != -1) {
        const QString number = QString::number(url.commentNumber);
        QVariantMap comments = getSessionValue(CWebSessions::InboxComments).toMap();
        if (!comments.contains(number)) {
            jsonErrorCont<Unit>(AE_UnknownError, tr("Unable to get file comment, unknown id %1").arg(url.commentNumber))
                .evalCont();
            return;
        }
        comment = comments.value(number).toString();
        comments.remove(number);
        setSessionValue(CWebSessions::InboxComments, comments);
    }

    // A declared or streamed body beyond what the inbox, the depot and the
    // disk can take is cut off by the server kit (413).
    m_QuotaLimit = uploadLimit(inbox, depotLimit, depotUsed);
    request()->setBodyLimit(room < 0 ? m_QuotaLimit : qMin(m_QuotaLimit, room));
    const Cont<CPath> received = uploadTempFile();
    // Connected after the writer of the temporary file: each piece is in
    // the file when the room is read again.
    connect(request(), &qhttp::server::QHttpRequest::data, this,
            [this](const QByteArray &piece) { followDiskRoom(piece.size()); });
    (received >>= [this, inbox, key, comment](CPath temp) -> Cont<Unit> {
        // Closed: the disk shows all of it now, but not yet its import's
        // copy. Other writers may have taken the room since the last piece.
        releaseUnwritten();
        claimCopy(m_Received);
        if (!copyStillFits(temp)) {
            removeUploadTempFile();
            KM_WARNING << "Refused inbox upload whose import no longer fits the free disk space. Inbox:"
                       << inbox.getID() << "Size:" << m_Received;
            return jsonErrorCont<Unit>(AE_InvalidParameter, CFSDBOperations::noDiskRoomText());
        }
        return addFile(inbox, key, temp, comment);
    }).evalCont();
}

bool CInboxApi::copyStillFits(const CPath &temp)
{
    qint64 left = m_SharedVolume ? m_DiskRoom.bytesLeft() : m_CacheRoom.bytesLeft();
    if (left < 0)
        return true;
    // The room counted the body's bytes, not what the encryption of the
    // temporary file adds to them.
    if (m_SharedVolume)
        left += qMax<qint64>(0, QFileInfo(temp.absolutePathAndName()).size() - m_Received);
    // Every claim, this one's copy included, against the room now.
    return left - (m_SharedVolume ? g_InboxApiUnwritten : 0) - g_InboxApiCopies >= 0;
}

Cont<Unit> CInboxApi::addFile(CDBInbox inbox, CSpacePathKey key, CPath tempFile, QString comment)
{
    const CPath path = key.getPath();
    const QString name = path.name();
    CGenerateEvent generator;
    QString errorText;
    if (!generator.importToInbox(inbox.getID(), inbox.getPasswordHash(), tempFile, name, comment, true, errorText)) {
        removeUploadTempFile();
        KM_WARNING << "Failed to import inbox upload. Inbox:" << inbox.getID() << "Reason:" << errorText;
        return jsonErrorCont<Unit>(AE_InternalError, errorText);
    }
    const QByteArray groupID = generator.getEventGroupGlobalID();
    // Writes the error at once when nothing could be queued.
    const Cont<QByteArray> applied = queueEventsAndWait(generator);
    if (isError()) {
        removeUploadTempFile();
        return applied >> [] { return pure(Unit()); };
    }
    // The queued import owns the file now, and removes it when it does not
    // take it in; the room for its copy stays claimed until its group ends,
    // also when the visitor leaves before.
    releaseUploadTempFile();
    handCopyToGroup(groupID);
    const quint32 spaceID = inbox.getSpaceID();
    const Cont<CDBFile> imported = applied >>= [this, key, spaceID](QByteArray group) -> Cont<CDBFile> {
        CSpaceManager *manager = sSpaceManager();
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        const QSharedPointer<CGuiEventManager> queue
            = space ? space->getGuiEventManager() : QSharedPointer<CGuiEventManager>();
        const QString failure = queue ? queue->takeFailure(group) : QString();
        // Taken in only when the queue that held it applied it: a Space that
        // went (or was loaded again) took its queue with it.
        const bool failed = !queue || !failure.isEmpty() || queue->getProcessResult(group) != 2;
        if (!failed)
            return getFileByFileKeyCont(key);
        KM_WARNING << "Inbox upload not imported. Reason:" << failure;
        if (failure == CFSDBOperations::noDiskRoomText())
            return jsonErrorCont<CDBFile>(AE_InvalidParameter, failure);
        return jsonErrorCont<CDBFile>(
            AE_InternalError, failure.isEmpty() ? tr("Failed to import the file") : failure);
    };
    return imported >>= [this, comment](CDBFile file) {
        const QVariant view = filetoWebVariant(file);
        QVariantMap entry = view.toMap();
        entry.insert(QStringLiteral("comment"), comment);
        QVariantList uploaded = getSessionValue(CWebSessions::InboxUploadedFiles).toList();
        uploaded.append(entry);
        setSessionValue(CWebSessions::InboxUploadedFiles, uploaded);
        QVariantMap reply;
        reply.insert(QStringLiteral("result"), true);
        reply.insert(QStringLiteral("file"), view);
        return writeVariantResult(reply);
    };
}
