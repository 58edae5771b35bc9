/*
 * Carries out the transfer jobs of a Space kept on a WebDAV server: reading and writing log
 * messages, moving blobs, and creating or setting aside the Space folder. Each job method records
 * its job through startJob(), checks its input, builds the URLs and hands the request to m_WebDAV.
 * The end comes back through onRequestFinished(), which closes files, judges the results and emits
 * doRequestFinished(). Input refused beforehand emits the same signal from inside the job method.
 * Job, file and log buffer exist once per object, so jobs have to run one after another. The last
 * part writes and reads the text form of a single log message.
 */
#include "transfer/DAV2.h"

#include <QDataStream>
#include <QFile>
#include <QList>
#include <QNetworkReply>
#include <QStringList>
#include <QTemporaryFile>

#include "cryptography/EncryptedFile.h"
#include "db/TransferPath.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "misc/PathComponentCheck.h"
#include "transfer/TempFileHandler.h"
#include "transfer/WebDAV2.h"

namespace {

// Failures found before any request carry network error 99 and no HTTP status.
CHTTPImpl::CStatus dav2NoRequestStatus()
{
    return CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0);
}

// The number of a position text; false for a text that is not the canonical
// decimal form of its number.
bool dav2ParsePosition(const QString &text, qint64 &value)
{
    // An empty text is accepted and leaves the value as the caller set it.
    if (text.isEmpty())
        return true;
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    // Writing the number back and comparing refuses forms such as "+5" or "007", which
    // toLongLong() would accept.
    return ok && QString::number(value) == text;
}

} // namespace

// ---- Log positions ----------------------------------------------------------------

CDAV2::CDAVLogPos::CDAVLogPos()
    : CLogPos(-1, -1)
{
}

// A text that is not a number counts as position 0.
CDAV2::CDAVLogPos::CDAVLogPos(const QString &text, qint64 pageSize)
    : CLogPos(0, 0)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok, 10);
    setFromNumber(ok ? number : 0, pageSize);
}

CDAV2::CDAVLogPos::CDAVLogPos(qint64 position, qint64 pageSize)
    : CLogPos(0, 0)
{
    setFromNumber(position, pageSize);
}

// Splits a running number into page and offset: 1234 with a page size of 100 becomes page 12,
// offset 34. Negative numbers become 0. Without a page size everything stays in the offset, which
// also avoids a division by zero.
void CDAV2::CDAVLogPos::setFromNumber(qint64 number, qint64 pageSize)
{
    m_PageSize = pageSize;
    if (number < 0)
        number = 0;
    if (pageSize > 0) {
        m_Page = number / pageSize;
        m_Offset = number % pageSize;
    } else {
        m_Page = 0;
        m_Offset = number;
    }
}

// The inverse of setFromNumber(): page 12, offset 34 and a page size of 100 give 1234 again.
qint64 CDAV2::CDAVLogPos::getContinuousLogPosition() const
{
    if (m_PageSize > 0)
        return m_Page * m_PageSize + m_Offset;
    return m_Offset;
}

QString CDAV2::CDAVLogPos::toString() const { return QString::number(getContinuousLogPosition()); }

bool CDAV2::CDAVLogPos::shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
    const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const
{
    return isSnapshotDistanceExceeded(deviceID, interval, DefaultSnapshotInterval, lastSnapshotPos);
}

// ---- The protocol -----------------------------------------------------------------

CDAV2::CDAV2(QObject *parent, int sleepBaseMs)
    : ATransferProtocol(parent)
    , m_WebDAV(new CWebDAV2(nullptr, sleepBaseMs))
{
    // Progress goes straight on to the base class. Only the end of a run passes through this
    // class, because files and results have to be dealt with before anyone is told.
    bool ok = bool(connect(m_WebDAV, &CHttpProtocol::uploadProgress, this, &ATransferProtocol::doUploadProgress));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    ok = bool(connect(m_WebDAV, &CHttpProtocol::downloadProgress, this, &ATransferProtocol::doDownloadProgress));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    ok = bool(connect(m_WebDAV, &CHttpProtocol::requestFinished, this, &CDAV2::onRequestFinished));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CDAV2::~CDAV2()
{
    // No end of an aborted run may reach a half-destroyed protocol.
    disconnect(m_WebDAV, nullptr, this, nullptr);
    // The run is stopped before the file and the log buffer are released, since m_WebDAV was given
    // pointers to both and may still be using them.
    m_WebDAV->abort();
    if (m_File)
        m_File->deleteLater();
    m_File = nullptr;
    delete m_GetLogBuffer;
    m_GetLogBuffer = nullptr;
    delete m_WebDAV;
    m_WebDAV = nullptr;
}

// Appends folder, page and message number to the Space's path: page 12, message 34 becomes
// "/log/12L/34M". Every type other than DB_TRANSFERIN_MESSAGE goes below "/snapshot". getLog() and
// putLog() both build their URLs here, which keeps reader and writer on the same layout.
CTransferUrl CDAV2::createLogUrl(const CTransferUrl &url, const CDAVLogPos &position, CTransferTypes::Type type)
{
    CTransferUrl result(url);
    CTransferPath path = url.getPath();
    path.append(CTransferPath(QStringLiteral("/%1/%2L/%3M")
                                  .arg(type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? QStringLiteral("log")
                                                                                     : QStringLiteral("snapshot"))
                                  .arg(position.getPage())
                                  .arg(position.getMessage())));
    result.setPath(path);
    return result;
}

CTransferUrl CDAV2::createBlobUrl(const CTransferUrl &url, const QString &name)
{
    CTransferUrl result(url);
    CTransferPath path = url.getPath();
    path.append(CTransferPath(QStringLiteral("/data/") + name));
    result.setPath(path);
    return result;
}

// Has to come first in every job method, because reportProtocolError() and onRequestFinished()
// read m_Job.
void CDAV2::startJob(ATransfer::Job job)
{
    m_Job = job;
    // The file of the previous job is kept until now and must have been closed when that job
    // ended.
    if (m_File) {
        KM_ASSERT(!m_File->isOpen());
        m_File->close();
        delete m_File;
        m_File = nullptr;
    }
}

// The signal is emitted before the job method that called this returns, so a directly connected
// receiver runs inside that call. The caller must return right after it.
void CDAV2::reportProtocolError(ATransfer::ProtocolError error)
{
    emit doRequestFinished(ATransfer::makeProtocolError(false, m_Job, error, dav2NoRequestStatus()));
}

// Gives null for a position of another protocol's type as well as for one without a page size.
// Both callers turn that into eProtocolReadingSource.
QSharedPointer<CDAV2::CDAVLogPos> CDAV2::requestPosition(
    const QSharedPointer<ATransferProtocol::CLogPos> &position) const
{
    const QSharedPointer<CDAVLogPos> webdavPos = position.dynamicCast<CDAVLogPos>();
    if (webdavPos.isNull()) {
        kmPrintAssert("!webdavPos.isNull()", __FILE__, __LINE__, nullptr);
        return {};
    }
    // Without a page size no page folder can be named.
    if (webdavPos->getPageSize() <= 0) {
        kmPrintAssert("webdavPos->getPageSize() > 0", __FILE__, __LINE__, nullptr);
        return {};
    }
    return webdavPos;
}

// Downloads messages from the given position on into a temporary file. Nothing is parsed here:
// completeGetLog() reads the file once the run has ended.
void CDAV2::getLog(const QSharedPointer<CSpace> &space, const CTransferUrl &url,
    const QSharedPointer<ATransferProtocol::CLogPos> &position, const CPath &file, CTransferTypes::Type type)
{
    Q_UNUSED(file)
    startJob(ATransfer::eGetLog);
    initGetLog(space, type);
    const QSharedPointer<CDAVLogPos> webdavPos = requestPosition(position);
    if (!webdavPos) {
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    // This object owns the buffer and drops the one of the previous run. A missing temp file
    // handler is treated like a file that cannot be opened.
    delete m_GetLogBuffer;
    m_GetLogBuffer = CTempFileHandler::instance() ? CTempFileHandler::instance()->newTempFile() : nullptr;
    if (m_GetLogBuffer)
        KM_ASSERT(!m_GetLogBuffer->isOpen());
    if (!m_GetLogBuffer || !m_GetLogBuffer->open()) {
        KM_CRITICAL << "unable to open temp file";
        reportProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    // Kept because completeGetLog() has to number the records it reads, starting from the place
    // where the download began.
    m_ReadPos = webdavPos->getContinuousLogPosition();
    m_WebDAV->downloadMessages(
        createLogUrl(url, *webdavPos, type), m_GetLogBuffer, unsigned(webdavPos->getPageSize()));
}

// Wraps the data in a message record and uploads it towards the slot the position names. Empty
// data, an unusable position or an ID that serialize() refuses ends the job before any request is
// sent.
void CDAV2::putLog(const QByteArray &globalID, const QByteArray &data, const CTransferUrl &url,
    const QSharedPointer<ATransferProtocol::CLogPos> &position, CTransferTypes::Type type)
{
    startJob(ATransfer::ePutLog);
    if (data.isEmpty()) {
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    const QSharedPointer<CDAVLogPos> webdavPos = requestPosition(position);
    if (!webdavPos) {
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    const QByteArray record = CDavLogMessage::serialize(globalID, data);
    if (record.isEmpty()) {
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    const CTransferUrl target = createLogUrl(url, *webdavPos, type);
    // The upload waits under the message's own name in the page folder
    // until it is moved onto a free slot.
    CTransferUrl temporary(target);
    CTransferPath temporaryPath = target.getPath();
    // An ID that carries a zero byte is cut there, so the temporary name holds only the text
    // before it. Only the last path part is replaced: ".../log/12L/34M" becomes ".../log/12L/"
    // plus the ID.
    const int end = globalID.indexOf('\0');
    temporaryPath.lastRef() = QString::fromLatin1(end < 0 ? globalID : globalID.left(end));
    temporary.setPath(temporaryPath);
    m_WebDAV->uploadMessage(record, target, temporary, unsigned(webdavPos->getPageSize()));
}

void CDAV2::getBlob(const CTransferUrl &url, const QString &name, const CPath &folder, unsigned int hostFlags)
{
    Q_UNUSED(hostFlags)
    startJob(ATransfer::eGetBlob);
    // The name comes from another member's event: it becomes a local file
    // name only as a global ID, which cannot leave the folder.
    if (!isValidBlobName(name)) {
        KM_WARNING << "Refused blob name." << "Name:" << name;
        reportProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    CPath local(folder);
    local.append(CPath(name));
    CFile *file = createNewFileForWriting(local);
    if (!file) {
        reportProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    // The member keeps the file alive during the download. onRequestFinished() finishes it, and
    // the next startJob() deletes it.
    m_File = file;
    m_WebDAV->download(createBlobUrl(url, name), m_File);
}

void CDAV2::putBlob(const CPath &file, const CTransferUrl &url, const QString &name, const QByteArray &md5,
    ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    Q_UNUSED(md5)
    Q_UNUSED(type)
    Q_UNUSED(hostFlags)
    startJob(ATransfer::ePutBlob);
    CFile *source = createNewFileForReading(file);
    // A source that cannot be opened ends the job here, before the server sees a request.
    if (!source) {
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    m_File = source;
    m_WebDAV->uploadBlob(m_File, createBlobUrl(url, name));
}

void CDAV2::deleteBlob(
    const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    Q_UNUSED(type)
    Q_UNUSED(hostFlags)
    startJob(ATransfer::eDeleteBlob);
    m_WebDAV->del(createBlobUrl(url, name));
}

// Creates one folder named after the Space below the path of the given URL. The remaining
// parameters belong to the common interface and are not used here.
void CDAV2::createSpace(unsigned long long spaceID, CTransferUrl url, unsigned int quota, const QString &contract,
    const QString &spaceName, unsigned int flags, const QString &ownerEmail, const QString &language,
    const QString &password, const QString &spaceGlobalID, unsigned int deviceID, bool kmpv3)
{
    Q_UNUSED(spaceID)
    Q_UNUSED(quota)
    Q_UNUSED(contract)
    Q_UNUSED(flags)
    Q_UNUSED(ownerEmail)
    Q_UNUSED(language)
    Q_UNUSED(password)
    Q_UNUSED(spaceGlobalID)
    Q_UNUSED(deviceID)
    Q_UNUSED(kmpv3)
    startJob(ATransfer::eCreateSpace);
    // The name becomes one folder below the server's: a name with a "/" or
    // a "." or ".." would put the Space somewhere else.
    if (!CPathComponentCheck::isPlainName(spaceName)) {
        KM_WARNING << "Refused Space folder name." << "Name:" << spaceName;
        reportProtocolError(ATransfer::eProtocolReadingSource);
        return;
    }
    CTransferUrl spaceUrl(url.getUrl(), CTransferUrl::eDAV);
    CTransferPath path = url.getPath();
    path.appendDir(CTransferPath(QStringLiteral("/") + spaceName));
    spaceUrl.setPath(path);
    // The new address is stored before the request starts, so it is already in place when the end
    // of the run is reported.
    setCreateSpaceNewUrl(spaceUrl);
    m_WebDAV->createSpace(spaceUrl);
}

// Renames the folder instead of removing it: ".../Alpha" is moved to ".../Alpha_deleted", so its
// content stays on the server.
void CDAV2::deleteSpace(const CTransferUrl &url)
{
    startJob(ATransfer::eDeleteSpace);
    CTransferUrl target(url);
    CTransferPath path = url.getPath();
    path.lastRef() += QStringLiteral("_deleted");
    target.setPath(path);
    // Kept so that onRequestFinished() can name the target in its warning.
    m_WebDAVTarget = target;
    m_WebDAV->move(url, target);
}

// Types other than eBlobData and eBlobPublic have no address of their own here and get an empty
// URL.
CTransferUrl CDAV2::getBlobUrl(
    const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    Q_UNUSED(hostFlags)
    if (type != ATransferProtocol::eBlobData && type != ATransferProtocol::eBlobPublic)
        return CTransferUrl();
    return createBlobUrl(url, name);
}

// The second argument is used as the page size, whatever its name says. With 0 the position still
// parses, but requestPosition() refuses it later.
QSharedPointer<ATransferProtocol::CLogPos> CDAV2::parseLogPosition(const QString &text, int kind)
{
    return QSharedPointer<ATransferProtocol::CLogPos>(new CDAVLogPos(text, kind));
}

// False before the first job. After a job that was refused before any request it is true at once,
// as nothing is running.
bool CDAV2::isRequestFinished() { return m_Job != ATransfer::eNoJob && !m_WebDAV->isRunning(); }

void CDAV2::abort() { m_WebDAV->abort(); }

// Picks the last result of the run as the one to report, then corrects it where the transfer alone
// does not tell the whole outcome. A local write failure or a Space folder that did not move
// becomes a protocol error.
void CDAV2::onRequestFinished(bool error)
{
    QList<ATransfer> results = m_WebDAV->getLastResults(m_Job);
    // A run that left no result counts as a success with HTTP status 200, so that last() below
    // always has an element.
    if (results.isEmpty())
        results.append(ATransfer::makeNoError(false, m_Job, 200));
    ATransfer last = results.last();
    if (m_Job == ATransfer::eGetBlob) {
        // A missing blob may show as HTTP status 404 or as Qt's own error code, so both are
        // checked.
        const bool notFound = last.getStatus().getHttpStatusCode() == 404
            || last.getStatus().error() == QNetworkReply::ContentNotFoundError;
        // The server may have delivered everything while the local file could not be completed.
        // Reporting the server's success would then pass off a bad file as a good one.
        if (!finishDownloadedFile(m_File, m_WebDAV->hasWriteFailed(), notFound)) {
            last = ATransfer::makeProtocolError(
                false, m_Job, ATransfer::eProtocolWritingDestination, m_WebDAV->getLastStatus());
            error = true;
        }
    } else if (m_File) {
        m_File->close();
    }
    // completeGetLog() emits the final signal itself. Going on from here would report the job a
    // second time.
    if (m_Job == ATransfer::eGetLog) {
        completeGetLog(results);
        return;
    }
    // A Space folder that could not be moved aside (its "_deleted" name is
    // taken) is still in use: the result rules let a refused move of a
    // delete pass, so the failure is made plain here. A Space that is gone
    // already counts as deleted.
    if (error && m_Job == ATransfer::eDeleteSpace && !last.hasError()
        && last.getStatus().error() != QNetworkReply::ContentNotFoundError) {
        KM_WARNING << "Failed to move Space folder aside." << "Url:" << m_WebDAVTarget.toLogString()
                   << "Reason:" << last.getStatus().getHttpStatusCode();
        last = ATransfer::makeProtocolError(false, m_Job, ATransfer::eProtocolWritingDestination, last.getStatus());
    }
    if (!error && !last.hasError()) {
        // Only writes log lines: the result emitted below is the same in every case. eGetLog has
        // already returned above, so it needs no case.
        switch (m_Job) {
        case ATransfer::eGetBlob:
            if (m_File && m_File->size() == 0)
                KM_WARNING << "dest file is empty" << m_File->fileName();
            break;
        case ATransfer::ePutLog:
        case ATransfer::ePutBlob:
        case ATransfer::eCreateSpace:
        case ATransfer::eDeleteSpace:
        case ATransfer::eDeleteBlob:
            break;
        default:
            KM_CRITICAL << "unkown jobtype" << m_Job;
            break;
        }
    }
    emit doRequestFinished(last);
}

// Chooses the result that stands for the whole run, feeds the downloaded records to the base class
// and turns its code into the protocol error that is reported.
void CDAV2::completeGetLog(const QList<ATransfer> &results)
{
    // A later message that was not there ends the run; the messages fetched
    // before it count.
    ATransfer chosen = results.last();
    // Takes the first successful GET. For 200, 200, 404 that is the first 200, so the two messages
    // are read. If the very first GET gives 404, the last result stays chosen and is reported
    // without reading the buffer.
    for (const ATransfer &result : results) {
        const int status = result.getStatus().getHttpStatusCode();
        if (!result.hasError() && result.getStatus().getMethod() == QLatin1String("GET") && status >= 200
            && status <= 299) {
            chosen = result;
            break;
        }
    }
    if (chosen.hasError() || chosen.getStatus().error() == QNetworkReply::ContentNotFoundError) {
        emit doRequestFinished(chosen);
        return;
    }
    // The records can be read only after the buffer has been reopened. A failed write during the
    // download ends the job here, so an incomplete buffer is not taken for the log.
    if (!reopenDownloadedLogBuffer(m_GetLogBuffer, m_WebDAV->hasWriteFailed())) {
        emit doRequestFinished(ATransfer::makeProtocolError(
            false, m_Job, ATransfer::eProtocolWritingDestination, chosen.getStatus()));
        return;
    }
    QByteArray messageID;
    // One is subtracted because deserializeNextMessage() counts up before it reads. A run that
    // began at 1234 passes 1233, and its first record is numbered 1234.
    int code = deserializeAndInsertMessages(QString::number(m_ReadPos - 1), messageID);
    // Running out of records after at least one message is the normal end of a log. Without a
    // message ID it stays eProtocolNoData.
    if (code == ATransfer::eProtocolNoData && !messageID.isEmpty())
        code = ATransfer::eProtocolNoError;
    ATransfer::ProtocolError protocolError = ATransfer::eProtocolNoError;
    // The numbers are the return codes of deserializeNextMessage(): 0 for a message, 1 for damaged
    // records up to the end, 5 for nothing left. Anything else, such as its 2 for a closed buffer,
    // is reported as a failed write.
    switch (code) {
    case 0:
        protocolError = ATransfer::eProtocolNoError;
        break;
    case 1:
        protocolError = ATransfer::eProtocolJunkAtEndOfLog;
        break;
    case 5:
        protocolError = ATransfer::eProtocolNoData;
        break;
    default:
        protocolError = ATransfer::eProtocolWritingDestination;
        break;
    }
    // Copies the chosen result field by field and replaces only the protocol error, so the HTTP
    // status and texts of the request reach the receiver.
    emit doRequestFinished(ATransfer(chosen.isKMPv3Result(), chosen.getJob(), chosen.hasStatusFlags(),
        chosen.getStatusFlags(), chosen.getErrorCode(), chosen.getText(), protocolError, chosen.getStatus(),
        chosen.getRestoreStatus()));
}

// The same step with positions as text. A text that is not canonical gives code 2 and leaves all
// four arguments untouched; otherwise both positions are written back, whatever the code.
int CDAV2::deserializeNextMessage2(
    QString &messageLogPos, QByteArray &messageID, QString &nextLogPos, QByteArray &data)
{
    qint64 position = 0;
    qint64 next = 0;
    if (!dav2ParsePosition(messageLogPos, position) || !dav2ParsePosition(nextLogPos, next)) {
        kmPrintAssert("canonical log position", __FILE__, __LINE__, nullptr);
        return 2;
    }
    const int code = deserializeNextMessage(position, messageID, next, data);
    messageLogPos = QString::number(position);
    nextLogPos = QString::number(next);
    return code;
}

// Reads the next usable record and numbers it. The incoming position is that of the record before,
// so it is raised first. Damaged records are skipped but still use up a number, as each one fills
// a slot in the log. Coming in with 1233 and finding one damaged record before a good one, it
// returns 0 with position 1235 and next position 1236.
int CDAV2::deserializeNextMessage(
    qint64 &messageLogPos, QByteArray &messageID, qint64 &nextLogPos, QByteArray &data)
{
    if (!m_GetLogBuffer || !m_GetLogBuffer->isOpen()) {
        kmPrintAssert("m_GetLogBuffer->isOpen()", __FILE__, __LINE__, nullptr);
        return 2;
    }
    ++messageLogPos;
    // A new stream for each call is enough, because the place reached is kept by the buffer itself
    // and the stream reads ahead nothing.
    QDataStream stream(m_GetLogBuffer);
    CDavLogMessage message;
    bool found = false;
    bool skipped = false;
    while (!m_GetLogBuffer->atEnd() && stream.status() == QDataStream::Ok) {
        QByteArray record;
        // Records are stored as QByteArrays with their length in front. A record cut short comes
        // out empty and sets the stream's status, so it is counted as damaged and the loop ends.
        stream >> record;
        nextLogPos = messageLogPos + 1;
        // A record without an ID counts as damaged too: taken as the end of
        // the log it would hold the reader at its place for good.
        if (message.fill(record, quint32(messageLogPos)) && !message.getID().isEmpty()) {
            found = true;
            break;
        }
        KM_WARNING << "corrupt log at" << messageLogPos;
        skipped = true;
        ++messageLogPos;
    }
    if (found) {
        messageID = message.getID();
        data = message.getData();
        return 0;
    }
    // Reached only when no good record followed the damaged ones. Damage before a good record is
    // logged, but the call still returns 0.
    if (skipped) {
        KM_WARNING << "junk at end of log" << messageLogPos << m_ReadPos << m_GetLogBuffer->size();
        return 1;
    }
    return 5;
}

// ---- Message files ----------------------------------------------------------------

QByteArray CDavLogMessage::serialize(const QByteArray &globalID, const QByteArray &data)
{
    // An empty return value means "refused", which putLog() checks. Data must not be empty because
    // fill() rejects a record that ends at its ";".
    if (data.isEmpty()) {
        KM_CRITICAL << "data is empty" << globalID;
        return QByteArray();
    }
    if (globalID.size() < 30) {
        KM_CRITICAL << "globalID.size() < 30" << globalID;
        return QByteArray();
    }
    // The layout is "1.0,XX,<ID>;<data>". The ID must contain neither "," nor ";", because fill()
    // ends the header at the first ";" and expects exactly three parts in it.
    return QByteArray("1.0") + ',' + QByteArray("XX") + ',' + globalID + ';' + data;
}

// Takes a record apart again. The fields are set only after all checks have passed, so a refused
// record leaves the object as it was. The index serves only the log lines.
bool CDavLogMessage::fill(const QByteArray &message, quint32 index)
{
    if (message.isEmpty()) {
        KM_CRITICAL << "corrupted log: empty message" << index;
        return false;
    }
    // Only the first ";" counts, so the data may contain more of them. A value of 0 or less means
    // an empty header or no separator, and one at the last byte means there is no data.
    const int separator = message.indexOf(';');
    if (separator <= 0 || separator == message.size() - 1) {
        KM_CRITICAL << "corrupted log: invalid message" << separator << message.size() << index;
        return false;
    }
    const QList<QByteArray> header = message.left(separator).split(',');
    // "1.0,XX,<ID>" splits into three parts. An empty ID still gives three and passes here, which
    // is why deserializeNextMessage() tests the ID separately.
    if (header.size() != 3) {
        QStringList parts;
        for (const QByteArray &part : header)
            parts << QString::fromLatin1(part);
        KM_CRITICAL << "corrupted log: invalid header" << QStringLiteral("(%1)").arg(parts.join(QStringLiteral(", ")))
                    << index;
        return false;
    }
    m_Version = header.at(0);
    m_Checksum = header.at(1);
    m_ID = header.at(2);
    m_Data = message.mid(separator + 1);
    return true;
}
