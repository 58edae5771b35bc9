/*
 * Puts the process-wide settings, registration service and super PIN into the state a test needs.
 * A test normally begins with initSettingsIn(), as the other helpers work on the objects the
 * kernel hands out. storeCurrentRegistration() writes the service's data to the database and reads
 * it back through loadRegistration(), while setRegistrationStatus() changes only the objects in
 * memory. Most helpers check for a missing service and then fail or do nothing.
 */
#include "support/LoginTestUtil.h"

#include <QDir>
#include <QFile>

#include "RegServerCom/RegServer.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace LoginTestUtil {

QString initSettingsIn(const QString &root)
{
    const QString home = QDir(root).filePath(QStringLiteral("home"));
    if (!QDir().mkpath(home))
        return QString();
    // This changes HOME for the whole process, and nothing here sets it back.
    qputenv("HOME", QFile::encodeName(home));
    CSettings::setProgramDirectoryForTesting(CPath(QDir(root).filePath(QStringLiteral("program"))));
    CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
    return home;
}

bool setInboxUser(bool inbox)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return false;
    // Removing the setting needs no user name, so this branch succeeds even without a
    // registration.
    if (!inbox) {
        settings->removeSetting(CSetting::INBOX_USER);
        return true;
    }
    const CRegServer *login = CKernel::sRegServer();
    const QString name = login ? login->getRegUserName() : QString();
    return !name.isEmpty() && settings->setSetting(CSetting::INBOX_USER, name);
}

unsigned int storeCurrentRegistration(const QString &userName)
{
    CRegServer *login = CKernel::sRegServer();
    if (!login)
        return 0;
    // An empty name keeps the one the service already has.
    if (!userName.isEmpty())
        login->setRegUserName(userName);
    // The packed form is encrypted: the agent seeds the random source at start-up.
    CSAES::aes_sead_openssl(0);
    unsigned int id = 0;
    // The order matters: the insert supplies the ID that the next two calls use, and the first
    // failure skips the rest and gives 0.
    if (!CDBAPI().insertRegistration(id, login->getRegUserName(), login->getRegEmail(), CLoginData::CurrentLogin,
            login->packLoginData(), login->packRegServerList(), QByteArray())
        || !CDBAPI().setCurrentLogin(id) || !loadRegistration(id))
        return 0;
    // A row without stored repository state asks for a full synchronisation
    // of the key repository; the stored registration of the tests is in
    // step, so that the parcel changes they make are kept.
    login->setSynchronizePending(false);
    return id;
}

bool loadRegistration(unsigned int id)
{
    CRegServer *login = CKernel::sRegServer();
    CDBQuery row = CDBAPI().getRegistration(id);
    CPhrase reason;
    return login && row.next() && login->loadRegDataFromQuery(row, reason);
}

void dropRegistration()
{
    if (CRegServer *login = CKernel::sRegServer())
        login->resetPreLoginRegData();
}

// The status is not stored as such but follows from several flags. Each call sets them all from
// comparisons with the wanted status, so that nothing of an earlier status remains: after
// StatusUserDisabled, a call with StatusLoggedIn clears the disabled flag again.
void setRegistrationStatus(int status)
{
    CRegServer *login = CKernel::sRegServer();
    if (!login)
        return;
    login->setRegServerDeviceID(status == CRegServer::StatusNoValidDevice ? 0 : 1);
    if (login->getLocalUserPasswordMD5().isEmpty() && login->getSecureDataLen() == 0)
        login->setLocalUserPasswordMD5(QStringLiteral("0123456789abcdef0123456789abcdef"), nullptr);
    login->setAccountActive(status != CRegServer::StatusAccountNotActive);
    login->setPasswordWrong(status == CRegServer::StatusLoginExpired, QString());
    login->setLoginExpired(false);
    login->setUserDisabled(status == CRegServer::StatusUserDisabled);
    login->setDeviceWipedOut(status == CRegServer::StatusDeviceWipedOut);
    CSuperPIN *superPin = CSuperPIN::instance();
    // Only the locked state is taken back for other statuses; any other encryption state of the
    // super PIN stays as it is.
    if (status == CRegServer::StatusEncryptionPending)
        superPin->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
    else if (superPin->getEncryptionStatus() == CSuperPIN::ES_EncryptedLocked)
        superPin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    const bool onceOff = status == CRegServer::StatusOnceOffLogin;
    // Writes the flags only when the pending state really changes. From not pending to
    // StatusOnceOffLogin the sides are true and false, so 8 is set; a second such call compares
    // true with true and writes nothing.
    if (onceOff != ((login->getOnceOffLogin() & CRegServer::OnceOffLoginPendingMask) != 0))
        login->setOnceOffLogin(onceOff ? 8 : 0);
}

void logInRegistration(unsigned int registrationID)
{
    if (CRegServer *login = CKernel::sRegServer())
        login->setCurrentLoginID(registrationID);
    setRegistrationStatus(CRegServer::StatusLoggedIn);
}

// Finds a valid code by trial instead of computing the check digit, so it follows whatever rule
// isRecoveryCode() applies. The first candidate is "A-01-2345-6789", then "A-11-2345-6789"; at
// most 26 letters times 10 digits are tried. An empty result means that none was accepted.
QString recoveryCode()
{
    const QByteArray letters("ABCDEFGHJKMNPQRSTUVWXYZILO");
    for (const char letter : letters) {
        for (int check = 0; check < 10; ++check) {
            const QString code = QStringLiteral("%1-%2%3-%4-%5")
                                     .arg(QLatin1Char(letter))
                                     .arg(check)
                                     .arg(QStringLiteral("1"), QStringLiteral("2345"), QStringLiteral("6789"));
            if (CSuperPIN::isRecoveryCode(code))
                return code;
        }
    }
    return QString();
}

} // namespace LoginTestUtil
