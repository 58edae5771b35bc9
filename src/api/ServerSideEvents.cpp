/*
 * Turns signals of the hub into JSON records on one open HTTP reply per client. The constructor
 * checks access, registers the stream in a shared set and lets openStream() send the starting
 * state and connect the slots for the chosen kind. Slots build a map and hand it to printEvent(),
 * the one place that writes records, which first checks access and the unsent backlog.
 * closeStream() leaves the set, cuts the hub connections and aborts the socket; two hooks,
 * installed once per process, reach it through the set when a session ends or the API password
 * changes.
 */
#include "api/ServerSideEvents.h"

#include <QCoreApplication>
#include <QSet>
#include <QUrlQuery>

#include "RegServerCom/RegServer.h"
#include "api/ApiResponse.h"
#include "api/FileView.h"
#include "api/VariantConverter.h"
#include "api/WebSessions.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "cryptography/HashSha256.h"
#include "db/DBFlags.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "platform/qhttp/QHttpConnection.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qtjson/QtJson.h"

namespace {

// Only these settings concern the virtual file system's client.
bool sseIsFuseSetting(int id)
{
    return id == CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL || id == CSetting::FUSE_FILESYSTEM_DOWNLOD_TIMEOUT
        || id == CSetting::FUSE_FILESYSTEM_AUTO_DELETE || id == CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED;
}

QSharedPointer<CSpace> sseSpace(quint32 spaceID)
{
    // A null result covers both a missing manager and an unknown Space ID, so callers need just
    // one check.
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

bool sseActive(const QSharedPointer<CSpace> &space)
{
    if (!space)
        return false;
    // Three phases count as active: the normal one, the import from the file system and the
    // recovered one. Slots that use this test stay silent for a Space in any other phase.
    const CSpace::Phase phase = space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS
        || phase == CSpace::P_PIT_RECOVERED;
}

bool sseHas(const CDBFile &file, CDBFileFlag::Flag flag)
{
    return file.getFlags().testFlag(flag);
}

CDBFile sseCachedFile(quint32 fileID)
{
    // Without a cache the result is a default CDBFile, which callers tell from a real entry with
    // isValid(true).
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getFile(fileID, true) : CDBFile();
}

// The owner, group and other bits, as in the stat object.
constexpr int kSseModeMask = 0x7077;

unsigned int sseMode(const CDBFile &file)
{
    // Qt keeps separate bits for the owner (0x7000) and the current user (0x0700); the mask drops
    // the latter. For example 0x6644 becomes 0x6044 before it is turned into a mode.
    return permissionsToMode(QFile::Permissions(int(file.getPermissions()) & kSseModeMask));
}

// Unsent bytes of a stream beyond which its client counts as gone.
const qint64 kSseMaxUnsentBytes = 4 * 1024 * 1024;

// The open streams; main thread.
QSet<CServerSideEvents *> &sseStreams()
{
    static QSet<CServerSideEvents *> streams;
    return streams;
}

// A session may end on another thread (the idle task's): the streams hear
// of it on the main thread.
void sseInstallEndedHook()
{
    // Each accepted stream calls this, so the flag keeps the hook from being added again and one
    // ended session from being reported several times.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    CWebSessions::addSessionEndedHook([](const CWebSessions::CWebSession &session) {
        // The cookie value is copied into the lambda because the queued call runs after this hook
        // has returned, when the session reference may no longer be used.
        const QByteArray value = session.m_CookieValue;
        QMetaObject::invokeMethod(QCoreApplication::instance(),
                                  [value] { CServerSideEvents::onSessionEnded(value); }, Qt::QueuedConnection);
    });
}

// What Basic credentials are checked against now, as a digest: the API
// password when one is set, else the account password's stored hash. A
// stream keeps no secret, and a change of either shows.
QByteArray sseCredentialDigest()
{
    // The prefixes keep the two sources apart: the same string gives different digests as an API
    // password and as an account hash. Setting a first API password therefore changes the digest
    // even though the account stays as it was. With no settings object the account branch is
    // taken.
    CSettings *settings = CKernel::sSettings();
    const QString apiPassword
        = settings ? settings->getSettingAsString(CSetting::HTTP_API_PASSWORD) : QString();
    if (!apiPassword.isEmpty())
        return CHashSha256::hash("api\n" + apiPassword.toUtf8());
    CRegServer *regServer = CRegServer::exists() ? CKernel::sRegServer() : nullptr;
    const QString account = regServer ? regServer->getLocalUserPasswordMD5() : QString();
    return CHashSha256::hash("account\n" + account.toUtf8());
}

// A stream opened with the API password ends when that password changes.
void sseInstallPasswordHook()
{
    static bool installed = false;
    // The flag is set only once a hub exists. If there is none yet, the next stream that opens
    // tries again.
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (installed || !hub)
        return;
    installed = true;
    QObject::connect(hub, &CSwitchBoard::settingChanged, QCoreApplication::instance(), [](int id) {
        if (id == CSetting::HTTP_API_PASSWORD)
            CServerSideEvents::onCredentialsChanged();
    });
}

} // namespace

CServerSideEvents::CServerSideEvents(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                                     CHttpApi *api)
    : CHttpResponse(request, response, api)
{
    // The item is fetched still percent-encoded so that it is decoded exactly once. "%2541" thus
    // becomes "%41"; a second decoding would make it "A".
    const QString events = decodeUtf8XWwwFormUrlencoded(
        QUrlQuery(request->url()).queryItemValue(QStringLiteral("events"), QUrl::FullyEncoded));

    // The stream carries Space roots, file names and menu actions: only a
    // client with a session or the API password may open it.
    if (!isAuthorized()) {
        // A refusal is a complete JSON reply. m_Streaming stays false, so onEnd() passes to the
        // base class, and the object neither enters the stream set nor connects to the hub.
        QVariantMap error;
        error.insert(QStringLiteral("result"), false);
        error.insert(QStringLiteral("error"), int(CApiResponse::AE_MissingSession));
        error.insert(QStringLiteral("error_message"), CApiResponse::getDefaultMessage(CApiResponse::AE_MissingSession));
        const quint16 status = CApiResponse::errorToStatusCode(CApiResponse::AE_MissingSession);
        error.insert(QStringLiteral("status_code"), int(status));
        const QByteArray body = QtJson::serialize(error);
        response->addHeader("content-type", "application/json; charset=utf-8");
        setContentLength(body);
        response->setStatusCode(status);
        response->write(body);
        return;
    }

    // This flag and the credentials below must be set before openStream(): printEvent() drops
    // every record while the flag is false, and it checks the credentials before it writes the
    // first one.
    m_Streaming = true;
    m_SessionCookieValue = CWebSessions::instance()->currentSession(
        QString::fromUtf8(request->headers().value("cookie"))).m_CookieValue;
    // An empty cookie value marks a stream opened with Basic credentials. Only such a stream needs
    // the digest, and isStillAuthorized() and both closing functions rely on this split.
    if (m_SessionCookieValue.isEmpty())
        m_CredentialDigest = sseCredentialDigest();
    sseStreams().insert(this);
    sseInstallEndedHook();
    sseInstallPasswordHook();
    response->addHeader("Content-Type", "text/event-stream; charset=utf-8");
    response->addHeader("Cache-Control", "no-cache");
    response->setStatusCode(200);
    // The headers go at once, not with the first event: a client takes the
    // stream as open only when it has them, and a quiet agent may send no
    // event for a long time.
    response->write(QByteArray());
    openStream(events);
    // The stream's life is tied to the response. deleteLater() puts the deletion off to the event
    // loop, so a slot that is still running can finish with its members intact.
    const bool connect_result = connect(response, SIGNAL(destroyed()), this, SLOT(deleteLater()));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CServerSideEvents::~CServerSideEvents()
{
    // Removing an absent entry does nothing, so this also suits a refused request and a stream
    // that closeStream() has already taken out.
    sseStreams().remove(this);
}

bool CServerSideEvents::isAuthorized()
{
    // The session is tried first; the Authorization header counts only when no session is valid.
    return validateSession(QStringLiteral("api"), true) || hasValidAuthorizationHeader();
}

bool CServerSideEvents::isStillAuthorized()
{
    // As the web socket does: no activity update, or an open stream would
    // keep its session alive for ever.
    const QString cookies = QString::fromUtf8(request()->headers().value("cookie"));
    // A stream opened with a session depends on that session alone. Once it is invalid, a valid
    // Authorization header in the same request does not keep the stream open.
    if (!m_SessionCookieValue.isEmpty())
        return CWebSessions::instance()->validateSession(cookies, QStringLiteral("api"), true, false).first;
    // The first Basic check's result is kept for the request: it holds only
    // while what it was checked against is unchanged.
    return m_CredentialDigest == sseCredentialDigest() && hasValidAuthorizationHeader();
}

void CServerSideEvents::closeStream(const char *reason)
{
    // A second call does nothing, so the hooks and printEvent() may both ask for the same stream
    // to be closed.
    if (!m_Streaming)
        return;
    // The flag falls first, so that a slot still called after this point, such as one in the
    // middle of a loop, writes nothing more.
    m_Streaming = false;
    sseStreams().remove(this);
    KM_INFO << "Closed event stream." << "Reason:" << reason;
    CSwitchBoard *hub = CSwitchBoard::instance();
    // This removes every connection from the hub to this object at once, whichever kind of stream
    // openStream() set up.
    if (hub)
        hub->disconnect(this);
    // abort() drops the socket at once, without waiting for unsent bytes, which matters for a
    // client that has stopped reading. The object itself is not deleted here; it goes with the
    // response.
    if (qhttp::server::QHttpConnection *connection = response()->connection())
        connection->abort();
}

void CServerSideEvents::onSessionEnded(const QByteArray &cookieValue)
{
    // The loop runs over a copy because closeStream() removes entries from the shared set, which
    // would upset an iteration over the set itself.
    const QSet<CServerSideEvents *> streams = sseStreams();
    for (CServerSideEvents *stream : streams) {
        // The test for an empty value keeps streams with Basic credentials out of this, even if
        // the cookie value passed in were empty too.
        if (!stream->m_SessionCookieValue.isEmpty() && stream->m_SessionCookieValue == cookieValue)
            stream->closeStream("session ended");
    }
}

void CServerSideEvents::onCredentialsChanged()
{
    // The digest is computed once for all streams, and one whose digest still matches stays open.
    // The hook in this file reacts only to the API password setting; a changed account password is
    // noticed by isStillAuthorized() at the next event at the latest.
    const QByteArray current = sseCredentialDigest();
    const QSet<CServerSideEvents *> streams = sseStreams();
    for (CServerSideEvents *stream : streams) {
        if (stream->m_SessionCookieValue.isEmpty() && stream->m_CredentialDigest != current)
            stream->closeStream("password changed");
    }
}

void CServerSideEvents::connectHub(const char *signal, const char *slot)
{
    // Connections made by SIGNAL and SLOT strings are matched at run time, so a misspelt signature
    // still compiles and shows up only as a false result here. Argument types in both strings must
    // be kept in step with the declarations.
    const bool connect_result = connect(CSwitchBoard::instance(), signal, this, slot);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

void CServerSideEvents::openStream(const QString &events)
{
    // Existing Spaces are announced before the signals are connected, so a client learns the
    // starting state first and changes afterwards. Without a manager it simply starts with no
    // Spaces.
    CSpaceManager *manager = sSpaceManager();
    const QList<quint32> active = manager ? manager->getActiveSpacesInFs() : QList<quint32>();

    // Names are compared exactly, including case: "Overlay" or an empty item falls through to the
    // default stream at the end.
    if (events == QLatin1String("menu") || events == QLatin1String("overlay")) {
        const bool overlay = events == QLatin1String("overlay");
        for (const quint32 id : active)
            onSpaceAdded(id);
        // The overlay stream also starts with the files that have unconfirmed versions or delayed
        // uploads. They follow the "SpaceAdded" records, so the client already knows the Spaces
        // they belong to.
        if (overlay && !active.isEmpty()) {
            CGuiItemCache *cache = CGuiItemCache::instance();
            QList<unsigned int> ids;
            for (const quint32 id : active)
                ids.append(id);
            const QList<CDBFile> files = cache
                ? cache->listFilesWithUnconfirmedVersionsOrDelayedUploads(ids, QStringLiteral("/"), QString(),
                    CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleEntriesNotTrashed, true), true, false)
                : QList<CDBFile>();
            for (const CDBFile &file : files) {
                QVariantMap data = getFileOverlayFromFile(file);
                printEvent("OverlayFileSyncingState", data);
            }
        }
        connectHub(SIGNAL(doSpaceAdded(quint32)), SLOT(onSpaceAdded(quint32)));
        connectHub(SIGNAL(doSpaceDeleted(quint32)), SLOT(onSpaceDeleted(quint32)));
        connectHub(SIGNAL(doSpaceModified(quint32)), SLOT(onSpaceModifiedFiltered(quint32)));
        // A "menu" stream ends its setup here and hears only of Spaces; the file, lock and mount
        // signals serve overlays alone.
        if (overlay) {
            connectHub(SIGNAL(fileEntryChanged(CDBFile)), SLOT(onFileEntryChangedForOverlays(CDBFile)));
            connectHub(SIGNAL(versionEntryChanged(CDBVersion)), SLOT(onVersionEntryChangedForOverlays(CDBVersion)));
            connectHub(SIGNAL(readConfirmationsChanged(quint32, CVersionIDList)),
                       SLOT(onReadConfirmationsChangedForOverlays(quint32, CVersionIDList)));
            connectHub(SIGNAL(mountFileSystemChanged(bool)), SLOT(onMountFileSystemChanged(bool)));
            connectHub(SIGNAL(fuseStarted()), SLOT(onFuseStarted()));
            connectHub(SIGNAL(softLockSet(quint32, CSoftLock)), SLOT(onSoftLockChanged(quint32, CSoftLock)));
            connectHub(SIGNAL(softLockRemoved(quint32, CSoftLock)), SLOT(onSoftLockChanged(quint32, CSoftLock)));
        }
    } else if (events == QLatin1String("FuseFileSystem")) {
        // Only virtual Spaces pass onSpaceAddedForFuse(). The deletion signal below is not
        // filtered that way, so "SpaceDeleted" may name a Space this client was never told of.
        for (const quint32 id : active)
            onSpaceAddedForFuse(id);
        connectHub(SIGNAL(doSpaceAdded(quint32)), SLOT(onSpaceAddedForFuse(quint32)));
        connectHub(SIGNAL(doSpaceDeleted(quint32)), SLOT(onSpaceDeleted(quint32)));
        connectHub(SIGNAL(doSpaceModified(quint32)), SLOT(onSpaceModifiedFilteredForFuse(quint32)));
        connectHub(SIGNAL(fileEntryChanged(CDBFile)), SLOT(onFileEntryChangedForFuse(CDBFile)));
        connectHub(SIGNAL(versionEntryChanged(CDBVersion)), SLOT(onVersionEntryChangedForFuse(CDBVersion)));
        connectHub(SIGNAL(virtualSpaceChanged(quint32, bool)), SLOT(onVirtualSpaceChanged(quint32, bool)));
        connectHub(SIGNAL(menuAction(quint32, quint32, QString)), SLOT(onMenuAction(quint32, quint32, QString)));
        connectHub(SIGNAL(settingChanged(int)), SLOT(onSettingChangedForFuse(int)));
    } else {
        // The default stream sends no starting state, and its Space changes are passed on
        // unfiltered, without the bookkeeping of m_AnnouncedRoots.
        connectHub(SIGNAL(doSpaceModified(quint32)), SLOT(onSpaceModified(quint32)));
        connectHub(SIGNAL(fileEntryChanged(CDBFile)), SLOT(onFileEntryChanged(CDBFile)));
        connectHub(SIGNAL(versionEntryChanged(CDBVersion)), SLOT(onVersionEntryChanged(CDBVersion)));
        connectHub(SIGNAL(fileVersionPublished(CDBPublishedVersion)),
                   SLOT(onFileVersionPublished(CDBPublishedVersion)));
        connectHub(SIGNAL(fileVersionUnpublished(quint32, quint32, quint32)),
                   SLOT(onFileVersionUnpublished(quint32, quint32, quint32)));
        connectHub(SIGNAL(softLockSet(quint32, CSoftLock)), SLOT(onSoftLockChanged(quint32, CSoftLock)));
        connectHub(SIGNAL(softLockRemoved(quint32, CSoftLock)), SLOT(onSoftLockChanged(quint32, CSoftLock)));
    }
}

void CServerSideEvents::onEnd()
{
    // A stream is never ended by the server; a refused request is.
    if (!m_Streaming)
        CHttpResponse::onEnd();
}

void CServerSideEvents::printEvent(const QByteArray &name, QVariantMap &data)
{
    if (!m_Streaming)
        return;
    if (!isStillAuthorized()) {
        closeStream("session no longer valid");
        return;
    }
    // A client that does not read gets no unbounded buffer.
    qhttp::server::QHttpConnection *connection = response()->connection();
    // The limit is tested before writing, so the buffer can pass it by one record: at exactly
    // 4194304 unsent bytes the event is still written, and the next one closes the stream if
    // nothing was sent meanwhile.
    if (connection && connection->bytesToWrite() > kSseMaxUnsentBytes) {
        closeStream("client not reading");
        return;
    }
    // The event name travels inside the JSON, not in an "event:" field, so a browser's EventSource
    // delivers every record as a plain message. A key "event" already in the map is replaced.
    data.insert(QStringLiteral("event"), QString::fromUtf8(name));
    // The blank line ends the record; without it the client would go on waiting and join this
    // record to the next.
    response()->write("data: " + QtJson::serialize(data) + "\n\n");
}

void CServerSideEvents::setPathAndSpaceID(quint32 spaceID, const CPath &path, QVariantMap &data)
{
    // If the Space is unknown the map stays as it was. Callers are not told and still send their
    // event, then without "spaceId" and "path".
    const QSharedPointer<CSpace> space = sseSpace(spaceID);
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << spaceID;
        return;
    }
    // An empty path leaves the root itself, which is how onSpaceAdded() and onSpaceRenamed() use
    // this.
    CPath full = space->getSpaceRoot();
    full.append(path);
    data.insert(QStringLiteral("spaceId"), spaceID);
    data.insert(QStringLiteral("path"), full.toNative(false));
}

void CServerSideEvents::setPathAndFileID(quint32 fileID, QVariantMap &data)
{
    // For an invalid file nothing is added, so "VersionEntryChanged", for example, then carries
    // only its "versionId".
    const CDBFile file = sseCachedFile(fileID);
    if (!file.isValid(true)) {
        KM_CRITICAL << "invalid file" << fileID;
        return;
    }
    data.insert(QStringLiteral("fileId"), fileID);
    setPathAndSpaceID(file.getSpaceID(), CPath(file.getPath()), data);
}

void CServerSideEvents::onFileEntryChanged(CDBFile fileEntry)
{
    // Changes in an unknown or inactive Space are dropped without a log entry.
    if (!sseActive(sseSpace(fileEntry.getSpaceID())))
        return;
    QVariantMap data = fileToFileStateVariantM(fileEntry);
    // This comes after the conversion, so its native path and Space ID replace values the
    // converter may have put under the same keys.
    setPathAndSpaceID(fileEntry.getSpaceID(), CPath(fileEntry.getPath()), data);
    printEvent("FileEntryChanged", data);
}

void CServerSideEvents::onVersionEntryChanged(CDBVersion versionEntry)
{
    QVariantMap data;
    data.insert(QStringLiteral("versionId"), versionEntry.getID());
    setPathAndFileID(versionEntry.getFileID(), data);
    printEvent("VersionEntryChanged", data);
}

void CServerSideEvents::onFileEntryChangedForOverlays(CDBFile file)
{
    if (!sseActive(sseSpace(file.getSpaceID())))
        return;
    QVariantMap data = getFileOverlayFromFile(file);
    printEvent("OverlayUpdate", data);
}

void CServerSideEvents::onVersionEntryChangedForOverlays(CDBVersion version)
{
    // The signal brings only the version; name, path and flags come from the cached file. "path"
    // is the stored one here, not joined to the Space root as in setPathAndSpaceID().
    const CDBFile file = sseCachedFile(version.getFileID());
    QVariantMap data;
    data.insert(QStringLiteral("name"), file.getName());
    data.insert(QStringLiteral("path"), file.getPath());
    data.insert(QStringLiteral("spaceId"), file.getSpaceID());
    data.insert(QStringLiteral("fileId"), file.getID());
    data.insert(QStringLiteral("isDir"), sseHas(file, CDBFileFlag::Directory));

    const QSharedPointer<CSpace> space = sseSpace(file.getSpaceID());
    // True when the newest version is also the one on disk. With current version 12 and version 9
    // on disk it is false, and the overlay shows a download or a file that is not local.
    const bool inFs = file.getCurrentVersionID() == file.getCurrentVersionIDInFS();
    const int download = isDownloading(file) ? OS_Downloading : OS_NotLocal;
    // A lambda, so that the status cache is asked only in the branches that need it. It looks up
    // the version on disk, and without a cache the file counts as in sync.
    auto publishTest = [&file]() {
        CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
        return status && status->isVersionPublished(file.getSpaceID(), file.getID(), file.getCurrentVersionIDInFS())
            ? OS_Published
            : OS_InSync;
    };
    // The first match wins, so the order is the priority: conflict, upload, soft lock, unread,
    // then published or in sync. A locked file with a conflict therefore shows the error.
    int overlay;
    if (sseHas(file, CDBFileFlag::VersionConflict) || sseHas(file, CDBFileFlag::NameConflict)) {
        overlay = OS_Error;
    } else if (version.getVersionNo() == 0) {
        overlay = OS_Uploading;
    } else if (space && space->isKMPv3Compatible() && !sseHas(file, CDBFileFlag::Directory)
               && !file.getGlobalID().isEmpty()
               && space->getFileLock(file.getGlobalID()).getFileGlobalID() == file.getGlobalID()) {
        overlay = inFs ? OS_SoftLocked : download;
    } else if (space && space->isReadConfirmationEnabled()) {
        if (!inFs) {
            overlay = download;
        } else {
            CGuiItemCache *cache = CGuiItemCache::instance();
            const CDBVersion recent = cache ? cache->getRecentVersion(file, true) : CDBVersion();
            // An open time of 0 marks the recent version as unread. Any other time, or no valid
            // recent version, leads on to the published test.
            overlay = recent.isValid(true) && recent.getOpenTimeDouble() == 0 ? OS_Unread : publishTest();
        }
    } else {
        overlay = inFs ? publishTest() : download;
    }
    data.insert(QStringLiteral("overlay"), overlay);
    printEvent("OverlayVersionUpdate", data);
}

void CServerSideEvents::onReadConfirmationsChangedForOverlays(quint32 spaceID, CVersionIDList versionIDs)
{
    Q_UNUSED(spaceID)
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (versionIDs.isEmpty() || !cache)
        return;
    QList<unsigned int> ids;
    for (const quint32 id : versionIDs)
        ids.append(id);
    // Each version found gives a full "OverlayVersionUpdate" of its own, so a long list means as
    // many records.
    const QList<CDBVersion> versions = cache->getVersionsByIdList(ids);
    for (const CDBVersion &version : versions)
        onVersionEntryChangedForOverlays(version);
}

void CServerSideEvents::onFileEntryChangedForFuse(CDBFile file)
{
    const QSharedPointer<CSpace> space = sseSpace(file.getSpaceID());
    if (!space || !space->isVirtualSpace() || !sseActive(space))
        return;
    CGuiItemCache *cache = CGuiItemCache::instance();
    // The entry is read again by ID, since a queued signal carries a copy made when it was
    // emitted. The event thus describes the cached state at the time of sending.
    const CDBFile e = sseCachedFile(file.getID());
    if (!cache || !e.isValid(true)) {
        KM_CRITICAL << "Event: onFileEntryChangedForFuse file ID not found: " << file.getName();
        return;
    }
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), e.getSpaceID());
    data.insert(QStringLiteral("fileId"), e.getID());
    data.insert(QStringLiteral("isDir"), sseHas(e, CDBFileFlag::Directory));
    data.insert(QStringLiteral("isTrashed"), sseHas(e, CDBFileFlag::Trashed));
    data.insert(QStringLiteral("name"), e.getName());
    data.insert(QStringLiteral("path"), e.getPath());

    if (sseHas(e, CDBFileFlag::Trashed)) {
        if (sseHas(e, CDBFileFlag::Directory)) {
            CPath full(e.getPath());
            full.append(CPath(e.getName()));
            // While the cache still returns files for the folder's own path, "FileDeleted" is held
            // back, so the client does not drop a folder that is still in use.
            if (!cache->getFiles(CSpacePathKey(e.getSpaceID(), full, false)).isEmpty()) {
                KM_CRITICAL << "Event: onFileEntryChangedForFuse the folder was not trashed: " << file.getName();
                return;
            }
        }
        printEvent("FileDeleted", data);
        return;
    }

    data.insert(QStringLiteral("isVisible"), sseHas(e, CDBFileFlag::Visible));
    data.insert(QStringLiteral("isVirtual"), sseHas(e, CDBFileFlag::Virtual));
    data.insert(QStringLiteral("permissions"), sseMode(e));
    // Folders never get a version, so like files without a valid one they are sent with size 0,
    // not cached, and with the entry's own creation time.
    const CDBVersion version = sseHas(e, CDBFileFlag::Directory) ? CDBVersion() : cache->getRecentVersion(e, true);
    if (version.isValid(true)) {
        data.insert(QStringLiteral("creationDate"), version.getCreateTimeDouble());
        data.insert(QStringLiteral("size"), version.getSize());
        data.insert(QStringLiteral("isCached"), sseHas(e, CDBFileFlag::OfflineAvailable));
    } else {
        data.insert(QStringLiteral("isCached"), false);
        data.insert(QStringLiteral("size"), 0);
        data.insert(QStringLiteral("creationDate"), e.getCreateTimeDouble());
    }
    printEvent("FileChanged", data);
}

void CServerSideEvents::onMountFileSystemChanged(bool mounted)
{
    QVariantMap data;
    data.insert(QStringLiteral("mounted"), mounted);
    printEvent("MountFileSystemChanged", data);
}

void CServerSideEvents::onVirtualSpaceChanged(quint32 spaceID, bool isVirtual)
{
    // To this stream a Space that becomes virtual appears and one that stops being virtual
    // disappears, so the client needs no separate event for the switch.
    if (isVirtual)
        onSpaceAdded(spaceID);
    else
        onSpaceDeleted(spaceID);
}

void CServerSideEvents::onFuseStarted()
{
    QVariantMap data = boolToVariant(true).toMap();
    printEvent("FuseStarted", data);
}

void CServerSideEvents::onSettingChangedForFuse(int settingId)
{
    CSettings *settings = sSettings();
    if (!settings || !sseIsFuseSetting(settingId))
        return;
    QVariantMap data;
    // A change of any one of the four settings sends all values, so the client can replace its
    // whole set.
    data.insert(QStringLiteral("loggingLevel"), settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL));
    data.insert(QStringLiteral("downloadTimeout"),
                settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_DOWNLOD_TIMEOUT));
    // 0 stands for switched off: a stored value of 30 is sent as 30 while the switch is on and as
    // 0 while it is off.
    const quint32 autoDelete = settings->getSettingAsBool(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED)
        ? quint32(settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_AUTO_DELETE))
        : 0;
    data.insert(QStringLiteral("autoDelete"), autoDelete);
    printEvent("UpdateSettings", data);
}

void CServerSideEvents::onVersionEntryChangedForFuse(CDBVersion version)
{
    const QSharedPointer<CSpace> space = sseSpace(version.getSpaceID());
    if (!space || !space->isVirtualSpace() || !sseActive(space))
        return;
    const CDBFile e = sseCachedFile(version.getFileID());
    // Only the current version and the one on disk matter to the client. With 12 current and 9 on
    // disk, a change of version 10 is ignored.
    if (!e.isValid(true)
        || (version.getID() != e.getCurrentVersionID() && version.getID() != e.getCurrentVersionIDInFS()))
        return;
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), e.getSpaceID());
    data.insert(QStringLiteral("fileId"), e.getID());
    data.insert(QStringLiteral("isCached"), sseHas(e, CDBFileFlag::OfflineAvailable));
    // Time and size come from the version in the signal, while name, permissions and the cached
    // flag come from the file entry.
    data.insert(QStringLiteral("creationDate"), version.getCreateTimeDouble());
    data.insert(QStringLiteral("permissions"), sseMode(e));
    data.insert(QStringLiteral("size"), version.getSize());
    data.insert(QStringLiteral("name"), e.getName());
    data.insert(QStringLiteral("path"), e.getPath());
    printEvent("FileUpdated", data);
}

void CServerSideEvents::onMenuAction(quint32 spaceID, quint32 fileID, QString action)
{
    KM_CRITICAL << "processing onMenuAction";
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceID);
    data.insert(QStringLiteral("fileId"), fileID);
    data.insert(QStringLiteral("action"), action);
    printEvent("MenuAction", data);
}

void CServerSideEvents::onFileVersionPublished(CDBPublishedVersion publishedVersion)
{
    QVariantMap data;
    data.insert(QStringLiteral("versionId"), publishedVersion.getVersionID());
    setPathAndFileID(publishedVersion.getFileID(), data);
    printEvent("FileVersionPublished", data);
}

void CServerSideEvents::onFileVersionUnpublished(quint32 spaceID, quint32 fileID, quint32 versionID)
{
    // The Space sent is the one in the cached file entry, found through the file ID.
    Q_UNUSED(spaceID)
    QVariantMap data;
    data.insert(QStringLiteral("versionId"), versionID);
    setPathAndFileID(fileID, data);
    printEvent("FileVersionUnpublished", data);
}

void CServerSideEvents::onSpaceModified(quint32 spaceID)
{
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceID);
    printEvent("SpaceModified", data);
}

void CServerSideEvents::onSpaceChangedForOverlays(quint32 spaceID)
{
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceID);
    data.insert(QStringLiteral("overlay"), getSpaceOverlay(spaceID));
    printEvent("SpaceOverlayUpdate", data);
}

void CServerSideEvents::onSpaceModifiedFilteredVirtual(quint32 spaceID, bool virtualOnly)
{
    // An empty root means not announced, whether the Space was never seen or was reported as
    // deleted. The value is a copy, so later inserts into the map do not change it.
    const QString known = m_AnnouncedRoots.value(spaceID);
    const bool announced = !known.isEmpty();
    const QSharedPointer<CSpace> space = sseSpace(spaceID);
    // A Space is shown when its transfer is enabled, it is active and, for the virtual file
    // system's stream, it is virtual.
    const bool shown = space && space->getTransferEnabled(true) && sseActive(space)
        && (space->isVirtualSpace() || !virtualOnly);
    if (!shown) {
        // "SpaceDeleted" goes out once, on the change from shown to hidden; further changes of a
        // hidden Space are silent. Storing the empty root lets a later return be sent as
        // "SpaceAdded".
        if (announced) {
            onSpaceDeleted(spaceID);
            m_AnnouncedRoots.insert(spaceID, QString());
        }
        return;
    }
    const CPath rootPath = space->getSpaceRoot();
    const QString root = rootPath.toNative(false);
    // A root is announced only once it exists on disk. Example: "/a/X" first gives "SpaceAdded", a
    // move to "/a/Y" gives "SpaceRenamed", and a further change with the same root falls through
    // to the overlay update.
    if (CFile::exists(rootPath) && root != known) {
        if (announced)
            onSpaceRenamed(spaceID);
        else
            onSpaceAdded(spaceID);
        m_AnnouncedRoots.insert(spaceID, root);
        return;
    }
    onSpaceChangedForOverlays(spaceID);
}

void CServerSideEvents::onSpaceModifiedFiltered(quint32 spaceID)
{
    onSpaceModifiedFilteredVirtual(spaceID, false);
}

void CServerSideEvents::onSpaceModifiedFilteredForFuse(quint32 spaceID)
{
    onSpaceModifiedFilteredVirtual(spaceID, true);
}

void CServerSideEvents::onSpaceAdded(quint32 spaceID)
{
    QVariantMap data;
    setPathAndSpaceID(spaceID, CPath(), data);
    printEvent("SpaceAdded", data);
}

void CServerSideEvents::onSpaceAddedForFuse(quint32 spaceID)
{
    const QSharedPointer<CSpace> space = sseSpace(spaceID);
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << spaceID;
        return;
    }
    if (space->isVirtualSpace())
        onSpaceAdded(spaceID);
}

void CServerSideEvents::onSpaceDeleted(quint32 spaceID)
{
    // Only the ID is sent, because the Space may already be gone and its root could not be looked
    // up.
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceID);
    printEvent("SpaceDeleted", data);
}

void CServerSideEvents::onSpaceRenamed(quint32 spaceID)
{
    // The record carries the new root but not the old one; the client has to find its entry by
    // "spaceId".
    QVariantMap data;
    setPathAndSpaceID(spaceID, CPath(), data);
    printEvent("SpaceRenamed", data);
}

void CServerSideEvents::onSoftLockChanged(quint32 spaceID, CSoftLock lock)
{
    Q_UNUSED(spaceID)
    const CDBFile file = CDBFile::getEntryByGlobalID(lock.getFileGlobalID());
    if (!file.isValid(true))
        return;
    // Both forms are sent whichever kind of stream is open, so the default and the overlay stream
    // each get "FileEntryChanged" and "OverlayUpdate" for one lock change. Each slot checks on its
    // own that the Space is active.
    onFileEntryChanged(file);
    onFileEntryChangedForOverlays(file);
}
