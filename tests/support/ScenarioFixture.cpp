/*
 * Runs the agent's core inside the test process against local doubles of the registration server
 * and the Host Server, and follows file changes from the Space folder to the host. setUp() starts
 * the doubles, logs the test user in and adds the server record; after that Spaces can be made,
 * and startEngine() sets their tasks going. The upload, version and poll helpers need the engine:
 * they note the state before, cause the change, and process events until the local state and the
 * double both show the result. Many steps report through fail(), which leaves its reason in
 * m_LastError.
 */
#include "support/ScenarioFixture.h"

#include <cstdio>

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/HVPG.h"
#include "db/DBConnection.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "support/DBFixture.h"
#include "support/LocalRoadRun.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/RegRepoFixture.h"
#include "support/RegRequestFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/MessageCrypter.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/NetworkSettings.h"
#include "transfer/TransferManager.h"

namespace {

// The registration double's device of the test user.
constexpr quint64 kScenarioDeviceID = 4101;
const char kScenarioKmpsPassword[] = "scenarioKmps1";
// A whole agent polls once a minute; a test waits seconds.
const qint64 kScenarioPollMs = 1000;
// Handed with the poll interval to the shared log poll task in startEngine(), before the engine
// starts.
const qint64 kScenarioBackoffMs = 2000;

} // namespace

CScenarioFixture::CScenarioFixture(const QString &userName)
    : m_UserName(userName)
{
}

// Takes things down in the reverse order of their start: the tasks end while the login and the
// doubles still exist, then the login goes, then the doubles. The exists() check covers a setUp()
// that failed before the registration object was made.
CScenarioFixture::~CScenarioFixture()
{
    stopEngine();
    if (CRegServer::exists())
        CRegServer::instance()->setCurrentLoginID(0);
    m_Login.reset();
    m_Host.stop();
    m_Registration.stop();
}

// Returns false so that a caller can record the reason and leave in one statement, also as the
// right side of an || as in installHostKey().
bool CScenarioFixture::fail(const QString &reason)
{
    m_LastError = reason;
    return false;
}

// Needs the login that setUp() makes, as m_Login is dereferenced unchecked. manager() gives null
// before that point instead.
CSpaceFixture &CScenarioFixture::spaces()
{
    return m_Login->spaces();
}

CSpaceManager *CScenarioFixture::manager()
{
    return m_Login ? m_Login->spaces().manager() : nullptr;
}

CPath CScenarioFixture::spacesPath()
{
    return CKernel::sSettings()->getSpacesPath();
}

// Stops at the first step that fails and leaves the earlier ones running; the destructor ends
// them. The order matters: the login is described from the running registration double, and the
// server record needs the Host Server double's port and password.
bool CScenarioFixture::setUp()
{
    if (!m_Folder.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!m_Registration.start())
        return fail(QStringLiteral("registration double: ") + m_Registration.lastError());
    // The Spaces it makes are KMPv3 Spaces on plain HTTP, as a sandbox's
    // agent uses them: the double speaks no TLS.
    if (!m_Host.start(60000, {QStringLiteral("--kmpv3-spaces")}))
        return fail(QStringLiteral("Host Server double: ") + m_Host.lastError());
    m_KmpsPassword = QLatin1String(kScenarioKmpsPassword);
    // Has to come before addHostServerRecord(), which puts the same password into the server's
    // URL.
    if (!m_Host.setKmpsPassword(m_KmpsPassword))
        return fail(QStringLiteral("Host Server double: ") + m_Host.lastError());

    m_Login.reset(new CRegRepoFixture(
        m_Folder.filePath(QStringLiteral("agent")), CRegRepoFixture::describe(m_Registration), kScenarioDeviceID,
        m_UserName));
    if (!m_Login->setUp())
        return fail(QStringLiteral("login: ") + m_Login->lastError());
    CRegServer::instance()->setCurrentLoginID(m_Login->spaces().registrationID());
    LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
    // The status helper names a device of its own; the double knows this
    // login's device only, which authorized requests must name.
    CRegServer::instance()->setRegServerDeviceID(kScenarioDeviceID);
    // m_MarkDaemon is read here, so a test has to set it before it calls setUp().
    if (m_MarkDaemon)
        CKernel::sSettings()->setIsDaemon();
    // A headless agent has no icons to put on folders.
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    CTask::setApplicationState(CTask::AppStateRunning);
    // What the start-up controller loads after a login.
    CUserManager::instance()->initAddressBook();
    manager()->initSpaces();
    return addHostServerRecord();
}

// Makes two records: the server itself, whose ID createSpace() uses later, and a host entry whose
// URL column holds the encrypted encoded form of that same server.
bool CScenarioFixture::addHostServerRecord()
{
    CSpaceFixture::ServerOptions options;
    options.name = QStringLiteral("Host Server double");
    // The password goes into the URL unescaped, so it must hold no character with a meaning there,
    // such as "@", "/" or ":".
    options.url = QStringLiteral("kmp://admin:%1@127.0.0.1:%2/srv").arg(m_KmpsPassword).arg(m_Host.port());
    const QSharedPointer<CServer> server = spaces().addServer(options);
    if (!server)
        return fail(QStringLiteral("no server record"));
    m_ServerID = server->getServerID();
    // The host entry a probe of the server leaves.
    const QString key = server->getEncodedServerString();
    if (CDBFixture::insertRow(QStringLiteral("tbl_host"),
            {{"RegistrationID", spaces().registrationID()}, {"HostName", "127.0.0.1"},
                {"URL", CSpaceFixture::encrypted(key.toUtf8())}, {"ServerVersion", "3.7.5"}})
        == 0)
        return fail(QStringLiteral("no host entry"));
    // The row was inserted straight into the database, past the manager, which has to read it
    // again to know the host.
    manager()->refreshHostInfosFromDB();
    return true;
}

// Takes the manager's own way of making a Space on the server record from setUp(). Returns 0 on
// failure, with the manager's error text in m_LastError; the network error flag isn't passed on.
quint32 CScenarioFixture::createSpace(const QString &name)
{
    QString errorText;
    bool networkError = false;
    quint32 spaceID = 0;
    if (!manager()->createSpace(name, CPath(), m_ServerID, false, false, 0, CSpace::WA_Default, CSpace::JM_None, 0,
            false, false, COptional<bool>(), COptional<bool>(), errorText, networkError, spaceID)) {
        m_LastError = errorText;
        return 0;
    }
    return spaceID;
}

bool CScenarioFixture::installHostKey()
{
    bool named = false;
    // The double gets its name before the key is fetched, and the same name is the key's ID in the
    // local key store below. `named` tells whether this call worked, and it is checked together
    // with the key.
    m_Host.control(QStringLiteral("hosting/settings"), {{QStringLiteral("name"), QStringLiteral("127.0.0.1")}}, &named);
    const QVariantMap key = m_Host.control(QStringLiteral("hosting/key"));
    const QByteArray first = key.value(QStringLiteral("publickey")).toString().toUtf8();
    const QByteArray second = key.value(QStringLiteral("publickey2")).toString().toUtf8();
    if (!named || first.isEmpty())
        return fail(QStringLiteral("no hosting key of the Host Server double"));
    // What a pin of the DISTRIBUTOR file would have let the agent install.
    const QString keyID = QStringLiteral("127.0.0.1");
    HVPG hvpg;
    CDBConnection::lockDatabase();
    // A key already stored under this ID is deleted first, so a second Space on the same host can
    // go through here again. The chain stops at the first failure, and the second key is optional.
    // The database lock spans the whole chain, so no return may be put between lock and unlock.
    const bool ok = (!hvpg.keyExist(keyID, 0) || hvpg.deleteKey(keyID))
        && hvpg.importKey([] { return true; }, keyID, first)
        && (second.isEmpty() || hvpg.importKey([] { return true; }, keyID, second));
    CDBConnection::unlockDatabase();
    return ok || fail(QStringLiteral("hosting key not installed"));
}

// Unlike createSpace(), this makes the Space on the double first and then adds a local row for it
// through the Space fixture. The number is used up even when a later step fails, so another call
// doesn't ask the double for the same Space. Returns 0 on failure.
quint32 CScenarioFixture::addKmpv3Space(const QString &name)
{
    const qint64 spid = m_NextSpid++;
    const QString key = QStringLiteral("K%1-scenario").arg(spid);
    if (!m_Host.setServerVersion(QStringLiteral("3.7.5")) || !m_Host.createSpace(spid, key)) {
        m_LastError = m_Host.lastError();
        return 0;
    }
    // The Space's statistics come from the host with the device key the
    // registration names.
    const CRegServer *login = CRegServer::instance();
    QString publicKey;
    QString publicKey2;
    // The key is named after the device ID and server name of the current login, joined by "::",
    // so the login must be set up by now.
    if (!CRegRequestFixture::makeKey(
            QStringLiteral("%1::%2").arg(login->getRegServerDeviceID()).arg(login->getRegServerName()), publicKey,
            publicKey2)) {
        m_LastError = QStringLiteral("no device key for the host");
        return 0;
    }
    if (!installHostKey())
        return 0;
    CSpaceFixture::SpaceOptions options;
    options.name = name;
    options.url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv").arg(spid).arg(key).arg(m_Host.port());
    options.hostServerVersion = QStringLiteral("3.7.5");
    // Zeros fill the text up to 32 characters: for 7, the 14 characters "SCENARIODEPOT7" are
    // followed by 18 zeros.
    options.columns.insert(
        QStringLiteral("DepotGlobalID"), QStringLiteral("SCENARIODEPOT%1").arg(spid).leftJustified(32, QLatin1Char('0')));
    const QSharedPointer<CSpace> space = spaces().addSpace(options);
    if (!space) {
        m_LastError = QStringLiteral("no Space row for ") + name;
        return 0;
    }
    return space->getSpaceID();
}

// Asks the double for its state on each call, so a kept result doesn't follow later changes. The
// keys of the map are the Space IDs on the host.
QVariantMap CScenarioFixture::hostSpaces()
{
    return m_Host.state().value(QStringLiteral("spaces")).toMap();
}

QStringList CScenarioFixture::hostSpaceIDs()
{
    return hostSpaces().keys();
}

QList<CEvent> CScenarioFixture::hostLogEvents(const QString &hostSpaceID, const CKeyAES &spaceKey)
{
    QStringList pages;
    // Collects the numbered pages until one is missing, and last.log after them. Page 0 may be
    // missing without ending the search: if pages 1 and 2 exist, 0 is passed over, 3 ends the
    // loop, and the list is 1, 2, last.
    for (int page = 0;; ++page) {
        bool exists = false;
        m_Host.readFile(hostSpaceID, QStringLiteral("protolog/%1.log").arg(page), &exists);
        if (exists)
            pages << QStringLiteral("protolog/%1.log").arg(page);
        else if (page > 0)
            break;
    }
    pages << QStringLiteral("protolog/last.log");
    QList<CEvent> events;
    for (const QString &page : qAsConst(pages)) {
        for (const QVariant &piece : m_Host.records(hostSpaceID, page)) {
            const QVariantMap record = piece.toMap();
            if (record.value(QStringLiteral("kind")).toString() != QLatin1String("record"))
                continue;
            QByteArray data = QByteArray::fromBase64(record.value(QStringLiteral("data")).toByteArray());
            QBuffer device(&data);
            device.open(QIODevice::ReadOnly);
            QByteArray plain;
            // A record that doesn't decrypt is skipped without an error, so a wrong key shows as
            // an empty list or missing events.
            if (CMessageCrypter::decryptAndReadMessage([] { return true; }, spaceKey, &device, plain,
                    record.value(QStringLiteral("idHex")).toString())
                != CMessageCrypter::OK)
                continue;
            QBuffer input(&plain);
            input.open(QIODevice::ReadOnly);
            QDataStream stream(&input);
            for (;;) {
                CEvent event;
                const qint64 before = input.pos();
                event.load(stream);
                // Reading a record ends at its end marker, at a stream error, or when load()
                // consumed nothing; without the last check such a load would repeat forever. An
                // invalid event that did consume bytes is left out, and reading goes on behind it.
                if (event.getEventType() == CEventType::ET_EndOfStream || stream.status() != QDataStream::Ok
                    || input.pos() == before)
                    break;
                if (event.isValid())
                    events << event;
            }
        }
    }
    return events;
}

// Keeps this thread's event loop turning, so queued signals and timers are handled during the
// wait. `done` runs before the first time check and again after each round of events, so it must
// bear being called often. A condition that already holds succeeds even with a timeout of 0. The
// limit can be overrun by the length of one call of `done` or one round.
bool CScenarioFixture::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

bool CScenarioFixture::waitForSignal(
    QObject *sender, const char *signal, const std::function<void()> &trigger, int timeoutMs)
{
    // The spy is connected before the trigger runs, so a signal sent from within the trigger is
    // recorded. wait() alone would miss it, since it looks for signals sent after it began; that
    // is why isEmpty() is asked first. A signal the sender doesn't have makes the spy invalid and
    // the result false.
    QSignalSpy spy(sender, signal);
    if (!spy.isValid())
        return false;
    if (trigger)
        trigger();
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

// Sends the request by hand and leaves the connection open for waitForEvent(). `events` goes into
// the query as given, so it must already be fit for a URL. With a timeout of 0 or less it returns
// right after sending, without waiting for an answer.
bool CScenarioFixture::openEvents(
    CRawHttpClient *client, quint16 port, const QByteArray &cookie, const QByteArray &events, int timeoutMs)
{
    if (!client->connectTcp(port))
        return false;
    const QByteArray target = events.isEmpty() ? QByteArray("/sse") : "/sse?events=" + events;
    client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nCookie: " + cookie
        + "\r\n\r\n");
    return timeoutMs <= 0 ? true : client->waitForReceived(1, timeoutMs);
}

bool CScenarioFixture::waitForEvent(CRawHttpClient *client, const QByteArray &fragment, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Searches what the client has buffered, so an event that came before this call counts too.
    // Each round asks for one more than was received so far and therefore wakes on new data. The
    // time left is worked out anew, so a steady flow of other events can't stretch the wait.
    while (!client->buffered().contains(fragment)) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !client->waitForReceived(client->receivedCount() + 1, int(left)))
            return false;
    }
    return true;
}

// A call while the engine exists returns true at once, so Spaces added after the first call are
// not waited for here.
bool CScenarioFixture::startEngine(int timeoutMs)
{
    if (m_Road)
        return true;
    m_Tasks.reset(new CScopedTaskManager(true));
    // Set before the tasks start, so that the first poll already uses the short intervals.
    manager()->getMultiGetLogTask()->setIntervalsForTesting(kScenarioPollMs, kScenarioBackoffMs);
    // What the start-up controller readies before the Spaces' tasks run.
    CNetworkSettings::instance()->reinit();
    CNetworkState::instance();
    CTransferManager::instance()->initialize();
    m_Road.reset(new CLocalRoadRun(spaces(), *m_Tasks));
    m_Road->start(false);
    // Waits for the Spaces one after the other, each with the full timeoutMs, so several slow ones
    // add up.
    for (const quint32 spaceID : manager()->getAllSpaceIDs()) {
        if (!m_Road->waitForWatch(spaceID, timeoutMs))
            return fail(QStringLiteral("Space %1 not watched").arg(spaceID));
    }
    return true;
}

// Does nothing when no engine exists, so a test may call it and leave the second call to the
// destructor. The transfers are stopped first, then the road run; it goes before the task manager
// it was built with.
void CScenarioFixture::stopEngine()
{
    if (!m_Road)
        return;
    if (CTransferManager::isInitialized())
        CTransferManager::instance()->stopCurrentTransfers();
    m_Road->stop();
    m_Road.reset();
    m_Tasks.reset();
}

// Sums over the Spaces on the host, not one of them, so callers compare the values before and
// after a change. Both pointers are written without a check and must not be null.
void CScenarioFixture::hostFootprint(int *blobs, qint64 *logBytes)
{
    *blobs = 0;
    *logBytes = 0;
    const QVariantMap spaces = hostSpaces();
    for (const QVariant &space : spaces) {
        const QVariantMap files = space.toMap().value(QStringLiteral("files")).toMap();
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            // Files below data/ are counted, and those below protolog/ add their size: two data
            // files and a log of 300 bytes give 2 and 300.
            if (it.key().startsWith(QLatin1String("data/")))
                ++*blobs;
            else if (it.key().startsWith(QLatin1String("protolog/")))
                *logBytes += it.value().toMap().value(QStringLiteral("size")).toLongLong();
        }
    }
}

// Gathers the text for a timeout message: row counts of the Space's queue tables, its state flags,
// and the latest requests the double noted.
QString CScenarioFixture::describeRoads(CSpace &space)
{
    QStringList parts;
    for (const char *table : {"tbl_eventfs", "tbl_eventout", "tbl_eventin", "tbl_transferout", "tbl_transferload"})
        parts << QStringLiteral("%1 %2")
                     .arg(QLatin1String(table))
                     .arg(CDBFixture::count(
                         QLatin1String(table), QStringLiteral("SpaceID = %1").arg(space.getSpaceID())));
    parts << QStringLiteral("KMPv3 %1, phase %2, message builder runnable %3, snapshot in progress %4, "
                            "statistics %5, upload runnable %6, errors %7 %8")
                 .arg(space.useKMPv3())
                 .arg(int(space.getPhase()))
                 .arg(space.isMessageBuilderRunnable())
                 .arg(space.isSnapshotInProgress())
                 .arg(space.hasStatisticsRetrievedFromServer())
                 .arg(space.isTransferOutRunnable())
                 .arg(int(space.getSpaceErrors()), 0, 16)
                 .arg(space.getSpaceErrorMessage());
    QStringList requests;
    for (const QVariant &value : m_Host.requests()) {
        const QVariantMap entry = value.toMap();
        // The form of arg() with several strings fills the places in one pass, so a "%2" inside a
        // path is left as it is.
        requests << QStringLiteral("%1 %2 %3").arg(entry.value(QStringLiteral("method")).toString(),
            entry.value(QStringLiteral("path")).toString(), entry.value(QStringLiteral("status")).toString());
    }
    for (const QVariant &value : m_Host.kmpv3Requests()) {
        const QVariantMap entry = value.toMap();
        requests << QStringLiteral("kmpv3 %1 %2 %3").arg(entry.value(QStringLiteral("command")).toString(),
            entry.value(QStringLiteral("status")).toString(), entry.value(QStringLiteral("err")).toString());
    }
    // Keeps the last 12 entries of the joined list, in which the KMPv3 requests follow the others.
    // With 5 plain and 10 KMPv3 requests, the first 3 plain ones are dropped; with 12 or more
    // KMPv3 requests no plain one is shown.
    parts << QStringLiteral("requests: ") + requests.mid(qMax(0, requests.size() - 12)).join(QStringLiteral("; "));
    return parts.join(QStringLiteral(", "));
}

// Adds up log requests of both protocols, so pollAndSync() can use one number whichever the Space
// speaks.
int CScenarioFixture::hostLogRequests()
{
    int count = m_Host.kmpv3Requests(QStringLiteral("getlog")).size();
    for (const QVariant &request : m_Host.requests()) {
        if (request.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("getlog"))
            ++count;
    }
    return count;
}

bool CScenarioFixture::placeFile(CSpace &space, const QString &relative, const QByteArray &content)
{
    // Made beside the Space folder and moved in: the watcher never sees
    // half of it.
    const QString draft = m_Folder.filePath(QStringLiteral("draft"));
    QFile file(draft);
    // Flushing before the result is judged makes a write error show here, before the file is
    // moved.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
        return fail(QStringLiteral("draft not written"));
    file.close();
    // rename() needs the draft and the target on one file system. It also replaces an existing
    // target, which writeVersion() relies on to put new content in place of the old; QFile's own
    // rename would refuse that.
    const QString target = QDir(space.getSpaceRoot().absolutePathAndName()).filePath(relative);
    if (!QDir().mkpath(QFileInfo(target).path())
        || std::rename(QFile::encodeName(draft).constData(), QFile::encodeName(target).constData()) != 0)
        return fail(QStringLiteral("not moved into the Space folder: ") + target);
    return true;
}

// Meant for a path without an archived version: the check asks for more than 0 versions, which an
// existing file meets before its new content is handled. writeVersion() compares with the earlier
// number instead.
bool CScenarioFixture::writeAndUpload(
    quint32 spaceID, const QString &relative, const QByteArray &content, int timeoutMs)
{
    if (!m_Road)
        return fail(QStringLiteral("engine not started"));
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
    if (!space)
        return fail(QStringLiteral("no Space %1").arg(spaceID));
    int blobsBefore = 0;
    qint64 logBefore = 0;
    // Taken before the file is placed, since the engine may pick it up at once and the growth
    // would then be part of the starting value.
    hostFootprint(&blobsBefore, &logBefore);

    if (!placeFile(*space, relative, content))
        return false;

    // Brings the path into the form of the visible file list: "docs//a.txt" becomes "/docs/a.txt".
    const QString path = QLatin1Char('/') + QDir::cleanPath(relative);
    bool archived = false;
    bool idle = false;
    int blobs = 0;
    qint64 log = 0;
    const bool done = waitUntil(
        [&] {
            const CLocalRoadState state = CLocalRoadState::read(spaceID);
            const int index = state.visibleFiles.indexOf(path);
            archived = index >= 0 && state.archivedVersions.value(index) > 0;
            idle = archived && CLocalRoadRun::idle(*space);
            // The host is asked once the local side is finished, which spares the double a state
            // request in each earlier round. If that point isn't reached, the failure message
            // shows 0 for the new blob and log values, because they were not read.
            if (!idle)
                return false;
            hostFootprint(&blobs, &log);
            // Both have to grow: a new blob shows that content arrived, and a longer log that the
            // host was told of it.
            return blobs > blobsBefore && log > logBefore;
        },
        timeoutMs);
    if (!done)
        return fail(QStringLiteral("upload of %1 not seen: archived %2, roads idle %3, blobs %4 -> %5, log %6 -> %7; "
                                   "%8")
                        .arg(path)
                        .arg(archived)
                        .arg(idle)
                        .arg(blobsBefore)
                        .arg(blobs)
                        .arg(logBefore)
                        .arg(log)
                        .arg(describeRoads(*space)));
    return true;
}

bool CScenarioFixture::pollAndSync(quint32 spaceID, int timeoutMs)
{
    if (!m_Road)
        return fail(QStringLiteral("engine not started"));
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
    if (!space)
        return fail(QStringLiteral("no Space %1").arg(spaceID));
    // KMPv3 Spaces share one poll per host; the others poll alone.
    const CTask *poll = space->useKMPv3() ? static_cast<const CTask *>(manager()->getMultiGetLogTask())
                                          : CSpaceTestAccess::task(*space, CTask::TaskLogPoller);
    if (!poll)
        return fail(QStringLiteral("no log poll task"));
    // Has to be read before the poll is scheduled, or a quick request would be part of the
    // starting value and go unnoticed.
    const int before = hostLogRequests();
    space->scheduleLogPollerAsap();
    // The double notes a request when it arrives, while the poll task
    // still waits for the answer: a poll task out of its run after that
    // has handled the answer.
    bool asked = false;
    const bool done = waitUntil(
        [&] {
            // Once true it stays true, and the double isn't asked again. Without this step an idle
            // Space would pass at once, before its poll had begun.
            asked = asked || hostLogRequests() > before;
            return asked && !poll->isInPerform() && CLocalRoadRun::idle(*space);
        },
        timeoutMs);
    if (!done)
        return fail(QStringLiteral("poll of Space %1 not finished: log requested %2; %3")
                        .arg(spaceID)
                        .arg(asked)
                        .arg(describeRoads(*space)));
    return true;
}

bool CScenarioFixture::writeVersion(
    quint32 spaceID, const QString &relative, const QByteArray &content, int timeoutMs)
{
    if (!m_Road)
        return fail(QStringLiteral("engine not started"));
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
    if (!space)
        return fail(QStringLiteral("no Space %1").arg(spaceID));
    const QString path = QLatin1Char('/') + QDir::cleanPath(relative);
    const CLocalRoadState before = CLocalRoadState::read(spaceID);
    // For a path not yet visible, indexOf() gives -1 and value() falls back to 0, so a first
    // version counts as a step from 0 to 1.
    const int archivedBefore = before.archivedVersions.value(before.visibleFiles.indexOf(path));
    int blobs = 0;
    qint64 logBefore = 0;
    hostFootprint(&blobs, &logBefore);
    if (!placeFile(*space, relative, content))
        return false;

    int archived = 0;
    bool idle = false;
    qint64 log = 0;
    const bool done = waitUntil(
        [&] {
            const CLocalRoadState state = CLocalRoadState::read(spaceID);
            archived = state.archivedVersions.value(state.visibleFiles.indexOf(path));
            // Asks for more versions than before, so with 2 archived ones the wait goes on until a
            // third is there and the roads are idle.
            idle = archived > archivedBefore && CLocalRoadRun::idle(*space);
            if (!idle)
                return false;
            hostFootprint(&blobs, &log);
            // Growth of the log is enough here; the blob count is fetched because hostFootprint()
            // fills both, but it has no part in the result.
            return log > logBefore;
        },
        timeoutMs);
    if (!done)
        return fail(QStringLiteral("version of %1 not seen: archived %2 -> %3, roads idle %4, log %5 -> %6; %7")
                        .arg(path)
                        .arg(archivedBefore)
                        .arg(archived)
                        .arg(idle)
                        .arg(logBefore)
                        .arg(log)
                        .arg(describeRoads(*space)));
    return true;
}
