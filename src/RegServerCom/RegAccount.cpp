/*
 * Passes account and profile requests on to the registration server object held by CKernel. A
 * public call here runs one protected virtual step, and that step looks the server up anew, so no
 * pointer to it is kept between calls. While there is no server, the steps answer with
 * InternalError, false or an empty picture, depending on what they return.
 */
#include "RegServerCom/RegAccount.h"

#include <atomic>

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

namespace {

// Null selects the process-wide object. The pointer is not owned: nothing here deletes the
// account.
std::atomic<CRegAccount *> g_RegAccountForTesting {nullptr};

} // namespace

CRegAccount *CRegAccount::instance()
{
    if (CRegAccount *replacement = g_RegAccountForTesting.load(std::memory_order_acquire))
        return replacement;
    static CRegAccount processWide;
    return &processWide;
}

// The exchange installs the new account and remembers the old one in one step. Nested scopes must
// end in reverse order, because each destructor puts back what its own constructor found.
CRegAccount::CScopedInstanceForTesting::CScopedInstanceForTesting(CRegAccount *account)
    : m_Previous(g_RegAccountForTesting.exchange(account, std::memory_order_acq_rel))
{
}

CRegAccount::CScopedInstanceForTesting::~CScopedInstanceForTesting()
{
    g_RegAccountForTesting.store(m_Previous, std::memory_order_release);
}

CRegResult::Code CRegAccount::requestResetPassword(const QString &userName, CPhrase &phrase)
{
    return sendTemporaryPasswordRequest(userName, phrase);
}

bool CRegAccount::requestActivationEmail(CRegResult::Code &code)
{
    code = CRegResult::Success;
    return sendActivationEmail(code);
}

CRegResult::Code CRegAccount::setAccountEmail(const QString &email, CPhrase &phrase)
{
    return sendNewEmail(email, phrase);
}

bool CRegAccount::setProfilePicture(const QByteArray &picture)
{
    return storeProfilePicture(picture);
}

bool CRegAccount::saveProfile(const CUserProfile &profile)
{
    return storeProfile(profile);
}

QByteArray CRegAccount::ownProfilePicture(QDateTime *modified)
{
    // The step writes through its pointer unchecked once a server exists, so it gets a local here
    // and callers may pass null for `modified`. Without a server the local stays a null time.
    QDateTime time;
    const QByteArray picture = loadOwnProfilePicture(&time);
    if (modified)
        *modified = time;
    return picture;
}

CRegResult::Code CRegAccount::sendTemporaryPasswordRequest(const QString &userName, CPhrase &phrase)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return CRegResult::InternalError;
    // Only fills the parameter; the URL is dropped on return.
    QString url;
    return regServer->requestTemporarPassword(userName, url, phrase, nullptr);
}

bool CRegAccount::sendActivationEmail(CRegResult::Code &code)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer) {
        code = CRegResult::InternalError;
        return false;
    }
    return regServer->requestActivationEmail(&code);
}

CRegResult::Code CRegAccount::sendNewEmail(const QString &email, CPhrase &phrase)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return CRegResult::InternalError;
    return regServer->sendNewEmail(email, regServer->getRegUserName(), phrase);
}

bool CRegAccount::storeProfilePicture(const QByteArray &picture)
{
    CRegServer *regServer = CKernel::sRegServer();
    // The check comes first, so a missing server gives false without a call.
    return regServer && regServer->setProfilePicture(picture);
}

bool CRegAccount::storeProfile(const CUserProfile &profile)
{
    CRegServer *regServer = CKernel::sRegServer();
    return regServer && regServer->saveProfileData(profile);
}

QByteArray CRegAccount::loadOwnProfilePicture(QDateTime *modified)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return QByteArray();
    const QByteArray picture = regServer->getProfilePicture();
    // Read after the picture: a missing one is fetched into the file first.
    *modified = regServer->getProfilePictureModified();
    return picture;
}
