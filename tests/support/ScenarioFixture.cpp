#include "support/ScenarioFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "support/DBFixture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/RegRepoFixture.h"
#include "support/SpaceFixture.h"

namespace {

// The registration double's device of the test user.
constexpr quint64 kScenarioDeviceID = 4101;
const char kScenarioKmpsPassword[] = "scenarioKmps1";

} // namespace

CScenarioFixture::CScenarioFixture(const QString &userName)
    : m_UserName(userName)
{
}

CScenarioFixture::~CScenarioFixture()
{
    if (CRegServer::exists())
        CRegServer::instance()->setCurrentLoginID(0);
    m_Login.reset();
    m_Host.stop();
    m_Registration.stop();
}

bool CScenarioFixture::fail(const QString &reason)
{
    m_LastError = reason;
    return false;
}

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

bool CScenarioFixture::setUp()
{
    if (!m_Folder.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!m_Registration.start())
        return fail(QStringLiteral("registration double: ") + m_Registration.lastError());
    if (!m_Host.start())
        return fail(QStringLiteral("Host Server double: ") + m_Host.lastError());
    m_KmpsPassword = QLatin1String(kScenarioKmpsPassword);
    if (!m_Host.setKmpsPassword(m_KmpsPassword))
        return fail(QStringLiteral("Host Server double: ") + m_Host.lastError());

    m_Login.reset(new CRegRepoFixture(
        m_Folder.filePath(QStringLiteral("agent")), CRegRepoFixture::describe(m_Registration), kScenarioDeviceID,
        m_UserName));
    if (!m_Login->setUp())
        return fail(QStringLiteral("login: ") + m_Login->lastError());
    CRegServer::instance()->setCurrentLoginID(m_Login->spaces().registrationID());
    LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
    CKernel::sSettings()->setIsDaemon();
    // A headless agent has no icons to put on folders.
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    CTask::setApplicationState(CTask::AppStateRunning);
    // What the start-up controller loads after a login.
    CUserManager::instance()->initAddressBook();
    manager()->initSpaces();
    return addHostServerRecord();
}

bool CScenarioFixture::addHostServerRecord()
{
    CSpaceFixture::ServerOptions options;
    options.name = QStringLiteral("Host Server double");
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
    manager()->refreshHostInfosFromDB();
    return true;
}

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

QVariantMap CScenarioFixture::hostSpaces()
{
    return m_Host.state().value(QStringLiteral("spaces")).toMap();
}

QStringList CScenarioFixture::hostSpaceIDs()
{
    return hostSpaces().keys();
}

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
    QSignalSpy spy(sender, signal);
    if (!spy.isValid())
        return false;
    if (trigger)
        trigger();
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

bool CScenarioFixture::openEvents(CRawHttpClient *client, quint16 port, const QByteArray &cookie)
{
    if (!client->connectTcp(port))
        return false;
    client->send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nCookie: " + cookie
        + "\r\n\r\n");
    return client->waitForReceived(1);
}

bool CScenarioFixture::waitForEvent(CRawHttpClient *client, const QByteArray &fragment, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!client->buffered().contains(fragment)) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !client->waitForReceived(client->receivedCount() + 1, int(left)))
            return false;
    }
    return true;
}
