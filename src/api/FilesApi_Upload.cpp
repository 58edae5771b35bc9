// Uploads through the files endpoint: a PUT stores its body as a new file or
// a new version of the file at the URL's path.
//
//   rights and phase checked (no body byte read yet)
//     --> body streamed into an encrypted file in the import folder
//     --> import event queued; its group applied by the synchronizer
//     --> the version the import made (with "sync": once it is current)
//     --> {"result": true, "file": {...}, "newVersionId": N}

#include "api/FilesApi.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include "api/FileView.h"
#include "core/GlobalIDGenerator.h"
#include "core/GuiItemCache.h"
#include "core/SpaceActionValidator.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/DateTimeHelper.h"
#include "platform/qhttp/QHttpRequest.h"
#include "sync/ArchiveManager.h"
#include "sync/GenerateEvent.h"

namespace {

// 300 s, as long as the wait for the import's event group.
constexpr int kFilesUploadDefaultSyncWaitMs = 300 * 1000;
// Read when waitUntilCurrent() starts its timer, so a changed value applies to waits begun
// afterwards and not to one already running.
int g_FilesUploadSyncWaitMs = kFilesUploadDefaultSyncWaitMs;
// Null means no injected fault. When set, it is asked once for each body piece until a write
// fails, and a true answer makes that piece count as failed without being written.
bool (*g_FilesUploadWriteFault)() = nullptr;

// Free functions have no class translation context of their own, so the texts are looked up under
// "CFilesApi" by name.
QString filesUploadTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CFilesApi", text, disambiguation);
}

// The newest version of the file; 0 when it has none.
unsigned int filesUploadNewestVersionID(unsigned int fileID)
{
    bool ok = false;
    const QList<CDBVersion> versions = CDBVersion::getEntriesDesc(fileID, CDBVersionFlag::AllVersions, &ok);
    unsigned int newest = 0;
    // Takes the largest ID instead of the first entry, so the result does not hang on the order of
    // the list. Since IDs start above 0 here, an empty list leaves 0, which importUploadedFile()
    // reads as "no version".
    for (const CDBVersion &version : versions)
        newest = qMax(newest, version.getID());
    return newest;
}

} // namespace

// Gives the three generic photo names a time stamp, so that one photo does not become a new
// version of the last. The names must match exactly, case included; others come back unchanged. If
// the locale writes the time as 5/3/24 14.07, "image.jpg" becomes "image 5-3-24 14.07.jpg".
QString CFilesApi::iosPhotoName(const QString &name, const QDateTime &localNow)
{
    if (name != QLatin1String("image.jpg") && name != QLatin1String("image.png")
        && name != QLatin1String("image.jpeg"))
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QString when = QLocale::system().toString(
        localNow, CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, false, false));
    // A slash in a file name would act as a path separator.
    when.replace(QLatin1Char('/'), QLatin1Char('-'));
    // The three-argument arg() fills all places in one pass, so a percent sign in an inserted text
    // is not taken for another place.
    return QStringLiteral("%1 %2.%3").arg(name.left(dot), when, name.mid(dot + 1));
}

Cont<Unit> CFilesApi::uploadFile(CSpacePathKey key)
{
    // Comes before the first check, so that the error replies below are covered as well as the
    // success reply.
    setAllowOrigin();
    // The import never makes a trashed file, so such a request would wait
    // for ever.
    if (key.isTrashed())
        return jsonErrorCont<Unit>(AE_InvalidParameter, QString());
    // The key itself is replaced, because the import and the later lookups must all use the new
    // name. For clients not picked out here, "image.jpg" stays and may become a version of an
    // existing file.
    if (guessUserAgent()) {
        const QString name = key.getPath().name();
        const QString renamed = iosPhotoName(name, CClock::instance()->now().toLocalTime());
        if (renamed != name) {
            CPath path = key.getPath();
            path.setLast(renamed);
            key = CSpacePathKey(key.getSpaceID(), path, false);
        }
    }
    // Both checks run before the body limit is lifted, so a refused request never gains an
    // unlimited body.
    const CSpaceActionValidator validator(key.getSpaceID());
    if (!validator.rightFileChange())
        return jsonErrorCont<Unit>(AE_InsufficientRights, QString());
    if (!validator.spacePhaseActive())
        return jsonErrorCont<Unit>(AE_InvalidParameter, filesUploadTr("Space needs to be active", "SPACEFOLDER"));
    // Streamed to disk piece by piece: no size limit.
    request()->setBodyLimit(-1);
    // Only the presence of the item counts: "?sync=0" waits just as "?sync" does.
    const bool sync = QUrlQuery(request()->url()).hasQueryItem(QStringLiteral("sync"));
    // The key is captured by value, as the continuation runs once the body has ended, long after
    // this method returned.
    return uploadTempFile() >>= [this, key, sync](CPath temp) { return importUploadedFile(key, temp, sync); };
}

// Opens the temporary file, writes each piece as it arrives and yields the path once the body has
// ended and the file is closed. On failure the chain stops with a JSON error and does not reach
// importUploadedFile().
Cont<CPath> CFilesApi::uploadTempFile()
{
    CArchiveManager *archive = sArchiveManager();
    // A missing archive manager and a missing import folder both end as an empty path and share
    // one error.
    const CPath folder = archive ? archive->getLocalImportDataFolder(true) : CPath();
    if (folder.isEmpty()) {
        kmPrintAssert("!path.isEmpty()", __FILE__, __LINE__, nullptr);
        return jsonErrorCont<CPath>(AE_InternalError, QString());
    }
    CPath path = folder;
    // A fresh global ID as the name keeps uploads running side by side apart and keeps the
    // client's file name out of the disk path.
    path.append(CPath(QString::fromLatin1(CGlobalIDGenerator::instance()->createGlobalID())));
    auto file = std::make_shared<CEncryptedFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_ERROR << "Failed to open upload file. Reason:" << file->errorString() << "Path:" << path;
        return jsonErrorCont<CPath>(AE_InternalError, filesUploadTr("Unable to open file"));
    }
    // Held in members, since the data slot and removeUploadTempFile() need them between events.
    // They are set only after the open succeeded.
    m_UploadFile = file;
    m_UploadTempPath = path;
    // Connected before the wait for the end begins, so that no piece arriving meanwhile is lost.
    // After a failed write further pieces are dropped, but the body is still read to its end and
    // the error is sent then.
    connect(request(), &qhttp::server::QHttpRequest::data, this, [this](QByteArray piece) {
        if (m_UploadWriteFailed || !m_UploadFile)
            return;
        const bool fault = g_FilesUploadWriteFault && g_FilesUploadWriteFault();
        // A short write counts as a failure too: 4096 bytes offered and 1000 written would leave a
        // hole in the file.
        if (fault || m_UploadFile->write(piece) != piece.size()) {
            m_UploadWriteFailed = true;
            KM_ERROR << "Failed to write upload file. Reason:" << (fault ? QStringLiteral("test fault") : m_UploadFile->errorString());
        }
    });
    return waitForOnEnd() >>= [this, path](Unit) -> Cont<CPath> {
        bool ok = !m_UploadWriteFailed;
        if (m_UploadFile) {
            // closeChecked() stands left of the && so that it runs even after a failed write; its
            // own failure turns an otherwise good upload into an error.
            ok = m_UploadFile->closeChecked() && ok;
            m_UploadFile.reset();
        }
        if (!ok) {
            removeUploadTempFile();
            return jsonErrorCont<CPath>(AE_InternalError, filesUploadTr("Unable to write file"));
        }
        return pure(path);
    };
}

// Closes before removing, because some platforms refuse to delete an open file. Both members are
// cleared, so a repeated call does nothing.
void CFilesApi::removeUploadTempFile()
{
    if (m_UploadFile) {
        m_UploadFile->close();
        m_UploadFile.reset();
    }
    if (!m_UploadTempPath.isEmpty()) {
        QFile::remove(m_UploadTempPath.absolutePathAndName());
        m_UploadTempPath = CPath();
    }
}

// Adds a version when a visible, untrashed file has the path, else makes a new file. The finished
// event group alone does not prove success; a version ID above the newest one seen before does.
Cont<Unit> CFilesApi::importUploadedFile(CSpacePathKey key, CPath temp, bool sync)
{
    const CPath target = key.getPath();
    bool ok = false;
    const QList<CDBFile> entries = CDBFile::getEntries(
        key.getSpaceID(), target.dbPath(), target.dbName(), CDBFileFlag::VisibleEntriesNotTrashed, &ok);
    if (!ok) {
        removeUploadTempFile();
        return jsonErrorCont<Unit>(AE_InternalError, filesUploadTr("Failed to check for existing file"));
    }
    // With 41 as the newest version before, only 42 or higher counts as imported. For a new file
    // the mark is 0, so its first version passes.
    const unsigned int newestBefore = entries.isEmpty() ? 0 : filesUploadNewestVersionID(entries.first().getID());
    CGenerateEvent generator;
    if (entries.isEmpty())
        generator.importFileVersion(key.getSpaceID(), target, temp, true);
    else
        generator.importFileVersion(entries.first().getID(), temp, true);
    // Writes the error at once when nothing could be queued.
    const Cont<QByteArray> applied = queueEventsAndWait(generator);
    // Tells an error already written from a wait under way. Nothing was queued in that case, so
    // the temporary file still belongs to this request and must go.
    if (isError()) {
        removeUploadTempFile();
        return applied >> [] { return pure(Unit()); };
    }
    // The queued import owns the file now.
    releaseUploadTempFile();
    // The file is looked up again, because an import into a free path creates the entry and its ID
    // was not known before.
    return applied >>= [this, key, temp, newestBefore, sync](QByteArray) -> Cont<Unit> {
        const CPath path = key.getPath();
        bool found = false;
        const QList<CDBFile> files = CDBFile::getEntries(
            key.getSpaceID(), path.dbPath(), path.dbName(), CDBFileFlag::VisibleEntriesNotTrashed, &found);
        const unsigned int fileID = found && !files.isEmpty() ? files.first().getID() : 0;
        const unsigned int newest = fileID != 0 ? filesUploadNewestVersionID(fileID) : 0;
        // A failed query, a missing file and a file without versions all arrive here as 0.
        if (newest == 0 || newest <= newestBefore) {
            // The group finished without this import's version.
            if (QFile::exists(temp.absolutePathAndName()))
                QFile::remove(temp.absolutePathAndName());
            KM_ERROR << "Failed to import uploaded file. Space:" << key.getSpaceID() << "Path:" << path;
            return jsonErrorCont<Unit>(AE_InternalError, filesUploadTr("Failed to import file"));
        }
        const CDBVersion version = CDBVersion::getEntryByID(newest);
        const CDBFile file = CDBFile::getEntryByID(fileID);
        // The wait is skipped when the version is already current: its change signal may have
        // passed, and waiting for it would end in the time-out.
        const Cont<CDBVersion> ready
            = sync && file.getCurrentVersionID() != newest ? waitUntilCurrent(key, version) : pure(version);
        return ready >>= [this](CDBVersion done) {
            // Fetched anew by file ID, since the entry read before the wait may not show the new
            // current version.
            const CDBFile current = CGuiItemCache::instance()->getFile(done.getFileID(), true);
            QVariantMap reply;
            reply.insert(QStringLiteral("result"), true);
            reply.insert(QStringLiteral("file"), filetoWebVariant(current));
            reply.insert(QStringLiteral("newVersionId"), done.getID());
            return writeVariantResult(reply);
        };
    };
}

// Waits for the signal that makes the version current, or for the time-out. One helper object
// carries both, and whichever comes first disconnects it and schedules its deletion, so there is a
// single outcome.
Cont<CDBVersion> CFilesApi::waitUntilCurrent(const CSpacePathKey &key, const CDBVersion &version)
{
    const QPointer<CFilesApi> self(this);
    return Cont<CDBVersion>(this, [self, key, version](Cont<CDBVersion>::Callback callback) {
        if (!self)
            return;
        // A child of the request's handler: if the request goes, the timer and the signal
        // connection go with it.
        QObject *receiver = new QObject(self);
        QTimer *timeout = new QTimer(receiver);
        timeout->setSingleShot(true);
        const unsigned int versionID = version.getID();
        const bool ok = QObject::connect(CSwitchBoard::instance(), &CSwitchBoard::fileEntryChanged, receiver,
            [receiver, key, version, versionID, callback](CDBFile file) {
                // Passes over changes of other files and changes of this one that leave another
                // version current.
                if (CSpacePathKey(file) != key || file.getCurrentVersionID() != versionID)
                    return;
                // deleteLater() acts only back in the event loop, so without this a second signal
                // in between would run the callback twice.
                QObject::disconnect(CSwitchBoard::instance(), nullptr, receiver, nullptr);
                receiver->deleteLater();
                callback(version);
            });
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        // The callback is not called here, so the chain ends; the error reply is therefore run
        // directly through evalCont().
        QObject::connect(timeout, &QTimer::timeout, receiver, [self, receiver, versionID]() {
            QObject::disconnect(CSwitchBoard::instance(), nullptr, receiver, nullptr);
            receiver->deleteLater();
            if (!self)
                return;
            KM_WARNING << "Failed to see uploaded version become current in time. Version:" << versionID;
            self->jsonErrorCont<Unit>(AE_TemporarilyUnavailable, QString()).evalCont();
        });
        timeout->start(g_FilesUploadSyncWaitMs);
    });
}

void CFilesApi::setSyncWaitTimeoutForTesting(int ms)
{
    // Zero or a negative value restores the 300 s default.
    g_FilesUploadSyncWaitMs = ms > 0 ? ms : kFilesUploadDefaultSyncWaitMs;
}

void CFilesApi::setTempFileWriteFaultForTesting(bool (*fault)())
{
    // Null switches the fault off again. The pointer is shared by all uploads, so a test has to
    // reset it.
    g_FilesUploadWriteFault = fault;
}
