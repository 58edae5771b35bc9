#include "RegServerCom/RegServer.h"

#include <atomic>

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaObject>
#include <QSysInfo>
#include <QThread>

#include "app/StartUp.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

#include "RegServerCom/DistributorData.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServerMessage.h"
#include "cryptography/HVPG.h"
#include "cryptography/HashMd5.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CRegServerSingleton, kmRegServer)

CRegServer::~CRegServer() = default;

CRegServer *CRegServer::instance()
{
    return kmRegServer();
}

bool CRegServer::exists()
{
    return kmRegServer.exists() && !kmRegServer.isDestroyed();
}

bool CRegServer::isDestroyed()
{
    return kmRegServer.isDestroyed();
}

QString CRegServer::getMD6Hash(const QString &text, bool *isSuperPin) const
{
    if (text.trimmed().size() > 53) {
        CSuperPIN *superPin = CSuperPIN::instance();
        const QString hash
            = superPin ? superPin->getServerSuperPinHash(text, QString(), nullptr) : QString();
        if (!hash.isEmpty()) {
            if (isSuperPin)
                *isSuperPin = true;
            return hash;
        }
    }
    if (isSuperPin)
        *isSuperPin = false;
    CSettings *settings = CKernel::sSettings();
    const QString salt
        = settings ? settings->getSettingAsString(CSetting::PASSWORD_HASH_SALT) : QString();
    CHashMd5 md5;
    md5.addData(text.toUtf8());
    md5.addData(salt.toUtf8());
    return QString::fromLatin1(md5.digest().toHex());
}

bool CRegServer::importHVPGKeyFromFile()
{
    // Sets the key store's application pass phrase even without a file, so
    // it is in place before the task threads and the login start.
    CSettings *settings = CKernel::sSettings();
    const QString path = settings->resolveAtVariables(QStringLiteral("@kavrimond_home/HVPG.Keys"));
    if (!HVPG::importHVPGKeyFromFile(HVPG::applicationPassPhrase(), path)) {
        KM_CRITICAL << "Unable to initialize HVPG";
        return false;
    }
    return true;
}

bool CRegServer::hasRegistrationStatus(Status status) const
{
    return getRegistrationStatus() == status;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3) const
{
    const Status status = getRegistrationStatus();
    return status == s1 || status == s2 || status == s3;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3, Status s4) const
{
    return hasRegistrationStatus(s1, s2, s3) || getRegistrationStatus() == s4;
}

bool CRegServer::updatePreLoginSettings()
{
    // PENDING(RegServerCom): the pre-login exchange with the registration server
    return hasRegistrationStatus(StatusNoValidDevice);
}

bool CRegServer::isLoginRequired(bool requireProfile) const
{
    Q_UNUSED(requireProfile)
    return !hasRegistrationStatus(StatusUserDisabled, StatusDeviceWipedOut, StatusLoggedIn);
}

void CRegServer::setCurrentLogin()
{
    // PENDING(RegServerCom): marking the registration current and applying its settings
    KM_TRACE << "Set the current login.";
}

void CRegServer::initRegServer()
{
    // PENDING(RegServerCom): the poller task and the stored invitations
    KM_TRACE << "Initialised the registration-server work.";
}

void CRegServer::startBackgroundTasks()
{
    CTask::setTasksMayStart(true);
    loginStatusChanged();
}

void CRegServer::loginStatusChanged()
{
    CStartUp *controller = CKernel::startUp();
    if (!controller)
        return;
    if (QThread::currentThread() == controller->thread()) {
        controller->loginStatusChanged();
        return;
    }
    const bool ok = QMetaObject::invokeMethod(
        controller, "loginStatusChanged", Qt::BlockingQueuedConnection);
    KM_ASSERT(ok);
}

bool CRegServer::isRegistrationBooted() const
{
    CStartUp *controller = CKernel::startUp();
    return controller && controller->isRegistrationBooted();
}

QString CRegServer::getGotoUrl(GotoUrl page, int width, int height, QString regServerName,
    QString distributor, QString cookie) const
{
    // PENDING(RegServerCom): the redirector of the named server from the server list, the language
    // of the translations, "&req=ro" by the registration status and the items of the other pages
    if (regServerName.isEmpty())
        regServerName = getRegServerName();
    if (distributor.isEmpty())
        distributor = getDistributor();
    if (cookie.isEmpty())
        cookie = getExternalCookie();
    CSettings *settings = CKernel::sSettings();
    QString redirector;
    QString language;
    QString platform;
    if (settings) {
        redirector = settings->getDistributorData().redirectorUrl.section(QLatin1Char('|'), 0, 0);
        language = settings->getSettingAsString(CSetting::LANGUAGE);
        platform = settings->getPlatform();
    }
    QString link = QStringLiteral("%1?lang=%2&distr=%3&platf=%4")
                       .arg(redirector, language, distributor, platform);
    if (width != 0 && height != 0)
        link += QStringLiteral("&size=%1x%2").arg(width).arg(height);
    if (!cookie.isEmpty())
        link += QStringLiteral("&cookie=%1").arg(cookie);
    if (page == GU_Recovery) {
        link += QStringLiteral("&p=recovery&u=")
            + QString::fromLatin1(getRegUserName().toUtf8().toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    return link;
}

namespace {
std::atomic<bool> g_RegServerReencryptFails {false};
} // namespace

void CRegServer::addWipeOutRegistration(quint32 registrationID)
{
    QMutexLocker locker(&m_QueueMutex);
    if (!m_WipeOutRegistrations.contains(registrationID))
        m_WipeOutRegistrations.append(registrationID);
}

QList<quint32> CRegServer::wipeOutRegistrationsForTesting() const
{
    QMutexLocker locker(&m_QueueMutex);
    return m_WipeOutRegistrations;
}

void CRegServer::downloadSetUserInfoAsap()
{
    ++m_DownloadSetUserInfoCount;
}

bool CRegServer::reencryptInvitations()
{
    return !g_RegServerReencryptFails.load();
}

void CRegServer::setReencryptInvitationsFailsForTesting(bool fails)
{
    g_RegServerReencryptFails.store(fails);
}

bool CRegServer::addInvitationJob(QSharedPointer<CRegServerMessage> job, bool scheduleNow)
{
    Q_UNUSED(scheduleNow)
    if (!job) {
        kmPrintAssert("job", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (job->getMessageType() == CRegServerMessage::MT_Invitation && job->getSpaceID() == 0) {
        KM_CRITICAL << "Missing SpaceID in invitation message";
        return false;
    }
    QMutexLocker locker(&m_QueueMutex);
    if (job->getMessageType() == CRegServerMessage::MT_Invitation) {
        const auto *invitation = dynamic_cast<const CInvitationMessage *>(job.data());
        if (invitation && m_RefusedInvitees.contains(invitation->invUserName))
            return false;
    }
    m_QueuedMessages.append(job);
    return true;
}

QList<QSharedPointer<CRegServerMessage>> CRegServer::queuedMessagesForTesting() const
{
    QMutexLocker locker(&m_QueueMutex);
    return m_QueuedMessages;
}

void CRegServer::clearQueuedMessagesForTesting()
{
    QMutexLocker locker(&m_QueueMutex);
    m_QueuedMessages.clear();
    m_RefusedInvitees.clear();
}

void CRegServer::setRefusedInvitationsForTesting(const QStringList &userNames)
{
    QMutexLocker locker(&m_QueueMutex);
    m_RefusedInvitees = userNames;
}

void CRegServer::getLocalDeviceDetails(CSettings::DevCat &category, QString &name, QString &type) const
{
    category = CSettings::DevCatComputer;
    type = QString();
    if (CSettings *settings = CKernel::sSettings())
        type = settings->getPlatform(nullptr, &category);
    name = QSysInfo::machineHostName();
}
