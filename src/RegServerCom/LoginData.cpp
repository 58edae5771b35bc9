/*
 * Keeps one user's registration: account state, server identity, secrets and profile. Getters read
 * from the block that record() returns, while setters change it through update() or, where the old
 * value decides, through writeBlock under a CSetterLock. packLoginData turns the block into an
 * encrypted XML document and unpackLoginData reads it back. The super PIN status decides whether
 * the secrets are separate elements or one encrypted package, which unpackSecureData opens once
 * the PIN is unlocked. Changes the server must learn about are marked in the block and scheduled
 * with CRegServer after the lock is released.
 */
#include "RegServerCom/LoginData.h"

#include <QDataStream>
#include <QRecursiveMutex>
#include <QVariantMap>

#include "IniFile/IniFile.h"
#include "IniFile/IniFileSettings.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/SuperPIN.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"

namespace {
// Goes up by one for each CSetterLock taken on this thread, nested ones included, and is not
// lowered on release. It is a running total, not the number of locks held now.
thread_local int t_LoginDataMutexLocks = 0;
// "Failed to read registration information." / "...or decrypt..."
const quint32 kLoginDataUnreadablePhrase = 8;
// Reports both a document that cannot be decrypted and a secure package that cannot be opened;
// only the log tells the two apart.
const quint32 kLoginDataUndecryptablePhrase = 9;
// "Super PIN may not be used as a password"
const quint32 kLoginDataSuperPinPasswordPhrase = 156;

// Keys of the secure data package.
const char kLoginDataPkgPasswordHash[] = "user-pwd-md5";
// These names are part of the stored format: packLoginData writes them and unpackSecureData looks
// them up. After a rename, the value in an existing package would no longer be found and would
// read as empty or 0.
const char kLoginDataPkgSharedSecret[] = "user-s-secret";
const char kLoginDataPkgAltSecret[] = "alt-s-secret";
const char kLoginDataPkgPublicKeyID[] = "public-key-id";
const char kLoginDataPkgKeyGlobalID[] = "key-global-id";
const char kLoginDataPkgAuthCode[] = "auth-code";
const char kLoginDataPkgShadowKey[] = "shadow-key";
const char kLoginDataPkgPubDataSecret[] = "pub-data-secret";

// The counterpart of loginDataReadFlag, which accepts the exact word "true"; a different spelling
// here would read back as unset.
QString loginDataFlagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Cut to `length` characters, every line feed and carriage return a blank.
QString loginDataOneLine(QString text, int length)
{
    // Cutting first is fine because each replacement swaps one character for one. With length 5,
    // "ab\r\ncd" is cut to "ab\r\nc" and becomes "ab", two blanks and "c".
    if (text.size() > length)
        text.truncate(length);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// Exact "true" only: older documents wrote nothing else for a set flag.
bool loginDataReadFlag(const CXMLReader &reader, const QString &tag, bool missing)
{
    bool present = false;
    const QString text = reader.getValueDefNull(tag, &present);
    // The default counts only for an absent tag. A tag that is present with another text, such as
    // "1", gives false even where missing is true.
    return present ? text == QLatin1String("true") : missing;
}

// An absent tag gives a null string, which the callers' number conversions turn into 0.
QString loginDataReadText(const CXMLReader &reader, const QString &tag)
{
    bool present = false;
    const QString text = reader.getValueDefNull(tag, &present);
    return present ? text : QString();
}

quint64 loginDataReadNumber(const CXMLReader &reader, const QString &tag)
{
    // Text that is no unsigned number gives 0, just like an absent tag: "42" reads as 42, "abc" as
    // 0.
    return loginDataReadText(reader, tag).toULongLong();
}
} // namespace

// The lock must be recursive: readRegistrationFile holds one while readFile calls unpackLoginData,
// which takes it again and then calls unpackSecureData, which takes it a third time on the same
// thread.
CLoginData::CSetterLock::CSetterLock(const CLoginData *data)
    : m_Lock(data->transactionLock())
{
    m_Lock->lock();
    ++t_LoginDataMutexLocks;
}

CLoginData::CSetterLock::~CSetterLock()
{
    m_Lock->unlock();
}

CLoginData::CLoginData() = default;

// The base is built afresh and only the block of values is taken over, not the other object's
// transaction state.
CLoginData::CLoginData(const CLoginData &other)
    : CTransactionData<CLoginSharedData>()
{
    replaceBlock(*other.record());
}

CLoginData &CLoginData::operator=(const CLoginData &other)
{
    if (this == &other)
        return *this;
    // Taken before this object's lock, so that the other object is not accessed while the lock is
    // held. Two threads assigning two objects to each other therefore cannot wait for one another
    // here.
    const QSharedDataPointer<CLoginSharedData> taken = other.record();
    CSetterLock locker(this);
    replaceBlock(*taken);
    return *this;
}

CLoginData::~CLoginData() = default;

// With the answer false, setClientSettings stores a received text but does not apply it.
bool CLoginData::isRegistrationBooted() const
{
    return false;
}

int CLoginData::mutexLocksOnThisThreadForTesting()
{
    return t_LoginDataMutexLocks;
}

// ---- Getters with a rule ----------------------------------------------------

QString CLoginData::getDistributor() const
{
    // A code that belongs to the registration wins over the one in the settings; with neither a
    // code nor settings the result is a null string.
    const QString code = getRegDistributor();
    if (!code.isEmpty())
        return code;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

QString CLoginData::getRegServerName() const
{
    const QString name = record()->m_RegServerName;
    if (!name.isEmpty())
        return name;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerName() : QString();
}

QString CLoginData::getRegServerHvpgID() const
{
    // Uses the stored name alone, without the fallback to the settings that getRegServerName has.
    // A registration without its own server name therefore has no ID here, even when
    // getRegServerName returns a name.
    const QString name = record()->m_RegServerName;
    if (name.isEmpty())
        return QString();
    return QStringLiteral("regserver::%1").arg(name);
}

QString CLoginData::getRegEmail(QString *confirmedEmail) const
{
    const QSharedDataPointer<CLoginSharedData> data = record();
    if (confirmedEmail)
        *confirmedEmail = data->m_RegEmail;
    return data->m_NewRegEmail.isEmpty() ? data->m_RegEmail : data->m_NewRegEmail;
}

QString CLoginData::getLoginName() const
{
    // One block serves both the test and the result, so name and e-mail belong to the same state.
    // A magic name is replaced by the e-mail only if there is one; otherwise the name itself is
    // returned.
    const QSharedDataPointer<CLoginSharedData> data = record();
    if (CUserAddress::isMagicName(data->m_RegUserName) && !data->m_RegEmail.isEmpty())
        return data->m_RegEmail;
    return data->m_RegUserName;
}

QString CLoginData::getDisplayName(bool useFullName) const
{
    // The full name is wanted if either the caller or the setting asks for it. An empty full name
    // falls through to the login name, so the display name is empty only when that is empty too.
    CSettings *settings = CKernel::sSettings();
    if (useFullName || (settings && settings->getSettingAsBool(CSetting::DISPLAY_FULL_NAME))) {
        const QString fullName = getFullName();
        if (!fullName.isEmpty())
            return fullName;
    }
    return getLoginName();
}

QString CLoginData::getUserPublicSecret() const
{
    // All three values come from one block, so the counter, user ID and secret that are packed
    // together belong to the same state even if a setter runs meanwhile.
    const QSharedDataPointer<CLoginSharedData> data = record();
    return CUserAddress::packUserPublicSecret(data->m_PrivModCount, data->m_RegServerUserID, data->m_PubDataSecret);
}

QString CLoginData::getRegistrationSession()
{
    // The common case needs no setter lock. Only a missing session takes it, and the second test
    // under the lock makes sure that two threads arriving together end up with the same ID.
    const QString session = record()->m_RegSession;
    if (!session.isEmpty())
        return session;
    CSetterLock locker(this);
    // Another thread may have made one while this one waited.
    if (record()->m_RegSession.isEmpty()) {
        const QString made = QString::fromLatin1(CGlobalIDGenerator::instance()->createGlobalID());
        writeBlock([&](CLoginSharedData &r) { r.m_RegSession = made; });
    }
    // Read again from the block, so the caller gets the stored session whether this thread or
    // another one made it.
    return record()->m_RegSession;
}

QString CLoginData::getProfileEmail() const
{
    // The fallback goes through getRegEmail, so a pending new address also counts here.
    const QString email = record()->m_ProfileEmail;
    return email.isEmpty() ? getRegEmail() : email;
}

CUserProfile CLoginData::getUserProfile() const
{
    // Returns the stored profile e-mail as it is, without the fallback of getProfileEmail; an
    // empty field therefore shows that the user has set none.
    const QSharedDataPointer<CLoginSharedData> data = record();
    CUserProfile profile;
    profile.m_Name = data->m_FullName;
    profile.m_Email = data->m_ProfileEmail;
    profile.m_Phone = data->m_Phone;
    profile.m_Mobile = data->m_Mobile;
    profile.m_Notes = data->m_ProfileNotes;
    return profile;
}

bool CLoginData::isMasterUser() const
{
    // No registration, no master user: an unset setting must not match an
    // unset user name.
    const QString name = getRegUserName();
    CSettings *settings = CKernel::sSettings();
    return !name.isEmpty() && settings && name == settings->getSettingAsString(CSetting::MASTER_USER);
}

bool CLoginData::isInboxUser() const
{
    // As in isMasterUser, an empty user name never matches, so an unset INBOX_USER does not make
    // an unregistered installation the inbox user.
    const QString name = getRegUserName();
    CSettings *settings = CKernel::sSettings();
    return !name.isEmpty() && settings && name == settings->getSettingAsString(CSetting::INBOX_USER);
}

// ---- Plain setters -------------------------------------------------------------

void CLoginData::setDefaultToLogin(bool value)
{
    update([&](CLoginSharedData &r) { r.m_DefaultToLogin = value; });
}

void CLoginData::setAccountActive(bool value)
{
    update([&](CLoginSharedData &r) { r.m_AccountActive = value; });
}

void CLoginData::setLoginExpired(bool value)
{
    update([&](CLoginSharedData &r) { r.m_LoginExpired = value; });
}

void CLoginData::setUserDisabled(bool disabled)
{
    update([&](CLoginSharedData &r) { r.m_UserDisabled = disabled; });
}

void CLoginData::setDeviceWipedOut(bool wipedOut)
{
    update([&](CLoginSharedData &r) { r.m_DeviceWipedOut = wipedOut; });
}

void CLoginData::setUseAuthService(bool value)
{
    update([&](CLoginSharedData &r) { r.m_UseAuthService = value; });
}

void CLoginData::setRegServerUserID(quint64 id)
{
    update([&](CLoginSharedData &r) { r.m_RegServerUserID = id; });
}

void CLoginData::setRegServerDeviceID(quint64 id)
{
    update([&](CLoginSharedData &r) { r.m_RegServerDeviceID = id; });
}

void CLoginData::setPrivModCount(quint64 count)
{
    update([&](CLoginSharedData &r) { r.m_PrivModCount = count; });
}

void CLoginData::setPubModCount(quint64 count)
{
    update([&](CLoginSharedData &r) { r.m_PubModCount = count; });
}

void CLoginData::incPubModCount()
{
    update([&](CLoginSharedData &r) { ++r.m_PubModCount; });
}

void CLoginData::setExternalCookie(const QString &cookie)
{
    update([&](CLoginSharedData &r) { r.m_ExtCookie = cookie; });
}

void CLoginData::setRegServerName(const QString &name)
{
    update([&](CLoginSharedData &r) { r.m_RegServerName = name; });
}

void CLoginData::setRegUserName(const QString &name)
{
    update([&](CLoginSharedData &r) { r.m_RegUserName = name; });
}

void CLoginData::setAuthenticationCode(const QString &code)
{
    update([&](CLoginSharedData &r) { r.m_AuthenticationCode = code; });
}

void CLoginData::setShadowKey(const QString &key)
{
    update([&](CLoginSharedData &r) { r.m_ShadowKey = key; });
}

void CLoginData::setDistributorsAllowed(const QString &codes)
{
    update([&](CLoginSharedData &r) { r.m_DistributorsAllowed = codes; });
}

void CLoginData::setPreLoginSettings(const QString &settings)
{
    update([&](CLoginSharedData &r) { r.m_PreLoginSettings = settings; });
}

void CLoginData::setSecretChanged(bool changed)
{
    update([&](CLoginSharedData &r) { r.m_SecretChanged = changed; });
}

void CLoginData::setDistributor(const QString &code)
{
    // Comparison and write share one lock, so no other setter can change the code between them,
    // and an unchanged code causes no write.
    CSetterLock locker(this);
    if (record()->m_Distributor != code)
        writeBlock([&](CLoginSharedData &r) { r.m_Distributor = code; });
}

// ---- Setters with a rule ------------------------------------------------------

void CLoginData::setPasswordWrong(bool wrong, const QString &shadowKey)
{
    // A null shadowKey means "leave the stored key alone", while an empty string that is not null
    // overwrites it. Callers that only want to change the flag must pass a null string.
    update([&](CLoginSharedData &r) {
        r.m_PasswordWrong = wrong;
        if (!shadowKey.isNull())
            r.m_ShadowKey = shadowKey;
    });
}

void CLoginData::setRegEmail(const QString &email)
{
    // Storing a confirmed address also ends a pending change. If the new address stayed,
    // getRegEmail would go on returning it instead of the one set here.
    update([&](CLoginSharedData &r) {
        r.m_RegEmail = email;
        r.m_NewRegEmail = QString();
    });
}

// Returns true only if the pending address really changed. It leaves m_RegEmail alone, so the
// confirmed address remains available until setRegEmail replaces it.
bool CLoginData::setNewUserEmail(const QString &email)
{
    CSetterLock locker(this);
    if (record()->m_NewRegEmail == email)
        return false;
    writeBlock([&](CLoginSharedData &r) { r.m_NewRegEmail = email; });
    return true;
}

bool CLoginData::setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase)
{
    // The super PIN test runs only for callers that pass a phrase to receive the reason. With a
    // null phrase the hash is stored without this test and the result is true.
    if (phrase && CSuperPIN::isSuperPinHash(hash)) {
        KM_CRITICAL << "May not set password to super pin!";
        *phrase = CPhrase(kLoginDataSuperPinPasswordPhrase);
        return false;
    }
    update([&](CLoginSharedData &r) { r.m_LocalUserPasswordMD5 = hash; });
    return true;
}

// Sets changed only when one known key replaces another: 0 to 7 does not count, 7 to 9 does, 9 to
// 0 does not. It never sets changed to false, so the caller must initialise it and can collect the
// outcome of several calls in one variable.
void CLoginData::setUserPublicKeyID(quint64 id, bool &changed)
{
    update([&](CLoginSharedData &r) {
        if (r.m_UserPublicKeyID != 0 && id != 0 && r.m_UserPublicKeyID != id)
            changed = true;
        r.m_UserPublicKeyID = id;
    });
}

// Follows the rule of setUserPublicKeyID, with an empty ID in the place of 0: a first ID or a
// cleared one is stored without being reported as a change.
void CLoginData::setUserKeyGlobalID(const QString &id, bool &changed)
{
    update([&](CLoginSharedData &r) {
        if (!r.m_UserKeyGlobalID.isEmpty() && !id.isEmpty() && r.m_UserKeyGlobalID != id)
            changed = true;
        r.m_UserKeyGlobalID = id;
    });
}

void CLoginData::setServerLanguage(QString language)
{
    language = loginDataOneLine(language, MaxServerLanguageLength);
    CSettings *settings = CKernel::sSettings();
    // The language is also a client setting and is written there only if it differs. This happens
    // before the block is updated; without settings only the block gets the value.
    if (settings && settings->getSettingAsString(CSetting::LANGUAGE) != language)
        settings->setSetting(CSetting::LANGUAGE, language);
    update([&](CLoginSharedData &r) { r.m_ServerLanguage = language; });
}

void CLoginData::setPubDataSecret(QString secret)
{
    secret = loginDataOneLine(secret, MaxPubDataSecretLength);
    update([&](CLoginSharedData &r) { r.m_PubDataSecret = secret; });
}

void CLoginData::setUserSharedSecret(const CKeyAES &secret)
{
    // Decided under the lock but acted on after it, so the result has to outlive the inner block.
    bool schedule = false;
    {
        CSetterLock locker(this);
        const QSharedDataPointer<CLoginSharedData> data = record();
        if (!data->m_UserSharedSecret.equals(secret)) {
            // A first secret is not a change. Only replacing an existing secret by a different one
            // sets m_SecretChanged, which is stored with the login data and so survives a restart.
            const bool replaced = !data->m_UserSharedSecret.isEmpty();
            writeBlock([&](CLoginSharedData &r) {
                if (replaced)
                    r.m_SecretChanged = true;
                r.m_UserSharedSecret = secret;
            });
        }
        // Asks record() again because data was taken before the write. The flag may also be left
        // from an earlier replacement, so setting the same secret once more still schedules the
        // task while the change is pending.
        schedule = record()->m_SecretChanged;
    }
    // Outside the lock: scheduling takes the task scheduler's locks.
    if (schedule && CRegServer::exists())
        CRegServer::instance()->scheduleRegRepoAsap();
}

void CLoginData::setAltUserSecret(const CKeyAES &secret)
{
    bool schedule = false;
    {
        CSetterLock locker(this);
        const QSharedDataPointer<CLoginSharedData> data = record();
        // Clearing always works and schedules nothing, since there is no new secret to work with.
        if (secret.isEmpty()) {
            writeBlock([&](CLoginSharedData &r) { r.m_AltUserSecret = secret; });
            return;
        }
        // A new alternative secret is taken only if none is stored or the stored one equals the
        // shared secret. Any other stored value is kept and the call has no effect, so a caller
        // that must replace it has to clear it first.
        if (data->m_AltUserSecret.isEmpty() || data->m_AltUserSecret.equals(data->m_UserSharedSecret)) {
            writeBlock([&](CLoginSharedData &r) { r.m_AltUserSecret = secret; });
            schedule = true;
        }
    }
    if (schedule && CRegServer::exists())
        CRegServer::instance()->scheduleRegRepoAsap();
}

// ---- Profile parts --------------------------------------------------------------

void CLoginData::setChanged(Changed part, QString value, bool fromServer)
{
    // The switch picks the field and its length limit, so that the cut, the comparison and the
    // write below are the same code for every part. A part without a case leaves the pointer null
    // and ends in the assertion without a change.
    QString CLoginSharedData::*member = nullptr;
    int max = 0;
    switch (part) {
    case CH_ProfilePictureID:
        member = &CLoginSharedData::m_ProfilePictureID;
        max = MaxProfilePictureIDLength;
        break;
    case CH_Initials:
        member = &CLoginSharedData::m_Initials;
        max = MaxInitialsLength;
        break;
    case CH_FullName:
        member = &CLoginSharedData::m_FullName;
        max = MaxFullNameLength;
        break;
    case CH_ProfileEmail:
        member = &CLoginSharedData::m_ProfileEmail;
        max = MaxProfileEmailLength;
        break;
    case CH_Phone:
        member = &CLoginSharedData::m_Phone;
        max = MaxPhoneLength;
        break;
    case CH_Mobile:
        member = &CLoginSharedData::m_Mobile;
        max = MaxMobileLength;
        break;
    }
    if (!member || max == 0) {
        kmPrintAssert("member && (max)", __FILE__, __LINE__, nullptr);
        return;
    }
    // Cleaned before the comparison, so that a value differing only beyond the limit or in its
    // line breaks does not count as a change.
    value = loginDataOneLine(value, max);
    bool schedule = false;
    {
        CSetterLock locker(this);
        const bool differs = record().constData()->*member != value;
        // A value from the server ends the part's pending state, while a differing local one marks
        // it as pending and asks for an upload. A local value equal to the stored one leaves the
        // bit as it was, so an upload that is still due is not forgotten.
        writeBlock([&](CLoginSharedData &r) {
            if (fromServer) {
                r.m_DataChanged &= ~int(part);
            } else if (differs) {
                r.m_DataChanged |= int(part);
                schedule = true;
            }
            r.*member = value;
        });
    }
    // Scheduled after the lock is released, as in setUserSharedSecret. Without a registration
    // service the bit in m_DataChanged still records that the part is due.
    if (schedule && CRegServer::exists())
        CRegServer::instance()->scheduleSetUserInfoAsap();
}

int CLoginData::updatePublicUserData(const CPublicUserData &data, bool fromServer)
{
    // Pairs each part's bit with its incoming value. Null and empty differ here: a null value
    // means the part was not supplied and is skipped, while an empty one can clear the stored
    // text.
    const QPair<Changed, QString> parts[] = {
        {CH_ProfilePictureID, data.getProfilePic()},
        {CH_Initials, data.getInitials()},
        {CH_FullName, data.getFullName()},
        {CH_ProfileEmail, data.getProfileEmail()},
        {CH_Phone, data.getPhone()},
        {CH_Mobile, data.getMobile()},
    };
    int result = 0;
    for (const auto &part : parts) {
        if (part.second.isNull())
            continue;
        // Fetched anew for each part, because setChanged may have written the block in the pass
        // before.
        const QSharedDataPointer<CLoginSharedData> current = record();
        // A part with a local change still pending keeps its local value. If a full name edited
        // here has not been uploaded yet, the server's older name does not overwrite it and is not
        // reported in the result.
        if ((current->m_DataChanged & part.first) != 0)
            continue;
        QString stored;
        switch (part.first) {
        case CH_ProfilePictureID: stored = current->m_ProfilePictureID; break;
        case CH_Initials: stored = current->m_Initials; break;
        case CH_FullName: stored = current->m_FullName; break;
        case CH_ProfileEmail: stored = current->m_ProfileEmail; break;
        case CH_Phone: stored = current->m_Phone; break;
        case CH_Mobile: stored = current->m_Mobile; break;
        }
        if (stored == part.second)
            continue;
        // The result collects the bits of the parts passed on to setChanged; 0 means that nothing
        // was taken over.
        result |= part.first;
        setChanged(part.first, part.second, fromServer);
    }
    return result;
}

void CLoginData::setProfile(const CUserProfile &profile)
{
    // Empty fields are skipped, so this method can fill in or replace profile parts but cannot
    // clear them.
    if (!profile.m_Name.isEmpty())
        setFullName(profile.m_Name, false);
    if (!profile.m_Email.isEmpty()) {
        const QString email = loginDataOneLine(profile.m_Email, MaxProfileEmailLength);
        // Written directly instead of through setChanged, so this step neither sets the
        // CH_ProfileEmail bit nor schedules an upload.
        update([&](CLoginSharedData &r) { r.m_ProfileEmail = email; });
    }
    if (!profile.m_Phone.isEmpty())
        setPhone(profile.m_Phone, false);
    if (!profile.m_Mobile.isEmpty())
        setMobile(profile.m_Mobile, false);
    if (!profile.m_Notes.isEmpty()) {
        // Notes are only cut to their limit and keep their line breaks, unlike the single-line
        // parts. setChanged has no case for them, so they carry no pending bit.
        const QString notes = profile.m_Notes.left(MaxProfileNotesLength);
        update([&](CLoginSharedData &r) { r.m_ProfileNotes = notes; });
    }
}

// ---- Client settings ----------------------------------------------------------

QString CLoginData::withoutTransportSettings(const QString &settings)
{
    CSettings *store = CKernel::sSettings();
    // Without the settings store, names cannot be matched to settings, so the text is returned as
    // it came.
    if (!store || settings.isEmpty())
        return settings;
    QStringList kept;
    bool dropped = false;
    const QStringList lines = settings.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const int equals = line.indexOf(QLatin1Char('='));
        // The key is the trimmed text before the first equals sign, reduced to what follows its
        // last slash: "Group/Name = 1" gives "Name". Without a slash lastIndexOf returns -1 and
        // the whole key stays. Lines without an equals sign give an empty key and are kept.
        QString key = equals < 0 ? QString() : line.left(equals).trimmed();
        // A grouped key names the setting after its group.
        key = key.mid(key.lastIndexOf(QLatin1Char('/')) + 1);
        if (!key.isEmpty() && CSetting::isTransportSecurity(int(store->getSettingID(key)))) {
            KM_WARNING << "Refused a transport security setting from the server. Setting:" << qUtf8Printable(key);
            dropped = true;
            continue;
        }
        kept.append(line);
    }
    // If nothing was dropped, the original string is returned, so callers can compare input and
    // result to see whether a line was removed.
    return dropped ? kept.join(QLatin1Char('\n')) : settings;
}

void CLoginData::setClientSettings(const QString &received)
{
    // Filtered before the comparison, so a text that differs from the stored one only by refused
    // lines causes neither a write nor a new application.
    const QString settings = withoutTransportSettings(received);
    bool apply = false;
    {
        CSetterLock locker(this);
        if (record()->m_ClientSettings != settings) {
            writeBlock([&](CLoginSharedData &r) { r.m_ClientSettings = settings; });
            // Only noted here; the settings are applied after the lock is released.
            apply = isRegistrationBooted();
        }
    }
    if (apply)
        setRegistrationSettings();
}

void CLoginData::setRegistrationSettings()
{
    // Stored by an older version, or before the rule: cleaned before use.
    const QString stored = getClientSettings();
    const QString settings = withoutTransportSettings(stored);
    // The cleaned text is written back, so the refused lines are gone from the block and will not
    // be stored again by the next packLoginData.
    if (settings != stored) {
        CSetterLock locker(this);
        writeBlock([&](CLoginSharedData &r) { r.m_ClientSettings = settings; });
    }
    CIniFile ini(settings.toUtf8(), CPath(), false, false);
    const QList<CIniValue> values = ini.getValueList(QString(QLatin1String("")));
    if (values.isEmpty())
        return;
    KM_LOG << "SERVER SETTINGS:";
    CSettings *store = CKernel::sSettings();
    for (const CIniValue &value : values) {
        // A server may set a credential (the API password, a PIN salt): its value stays out of the log.
        const bool secret = store && CSetting::isSecret(store->getSettingID(value.m_Key));
        KM_LOG << value.m_Key << "=" << (secret ? QStringLiteral("(hidden)") : value.m_Value);
    }
    KM_LOG << "---";
    // Passes the source along with the values, so the store knows that they come from the
    // registration server and not from the user.
    if (store)
        store->setFromIniValues(values, CSetting::RegistrationServer);
}

// ---- Stored form ----------------------------------------------------------------

QByteArray CLoginData::packLoginData()
{
    // Held to the end, because the block is read at the start and m_SecureData may be written
    // further down. Every failure returns an empty array, so callers must check for that before
    // they replace a stored document.
    CSetterLock locker(this);
    const QSharedDataPointer<CLoginSharedData> data = record();
    const CSuperPIN::EncryptionStatus status = CSuperPIN::exists()
        ? CSuperPIN::instance()->getEncryptionStatus()
        : CSuperPIN::ES_Undetermined;

    CEncryptedXMLWriter writer;
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("Settings"));
    writer.writeTextElement(QStringLiteral("DefaultToLogin"), loginDataFlagText(data->m_DefaultToLogin));
    writer.writeTextElement(QStringLiteral("Activated"), loginDataFlagText(data->m_AccountActive));
    writer.writeTextElement(QStringLiteral("PasswordWrong"), loginDataFlagText(data->m_PasswordWrong));
    // Written only when set; unpackLoginData takes an absent element as false, so nothing is lost.
    if (data->m_LoginExpired)
        writer.writeTextElement(QStringLiteral("LoginExpired"), loginDataFlagText(true));
    writer.writeTextElement(QStringLiteral("UserDisabled"), loginDataFlagText(data->m_UserDisabled));
    writer.writeTextElement(QStringLiteral("DeviceWipedOut"), loginDataFlagText(data->m_DeviceWipedOut));
    writer.writeTextElement(QStringLiteral("UseAuthService"), loginDataFlagText(data->m_UseAuthService));
    writer.writeTextElement(QStringLiteral("LoginReq"), QString::number(data->m_LoginReq));
    writer.writeTextElement(QStringLiteral("Distributor"), data->m_Distributor);
    writer.writeTextElement(QStringLiteral("RegServerName"), data->m_RegServerName);
    writer.writeTextElement(QStringLiteral("UserID"), QString::number(data->m_RegServerUserID));
    writer.writeTextElement(QStringLiteral("DeviceID"), QString::number(data->m_RegServerDeviceID));
    writer.writeTextElement(QStringLiteral("UserName"), data->m_RegUserName);
    writer.writeTextElement(QStringLiteral("UserEmail"), data->m_RegEmail);
    writer.writeTextElement(QStringLiteral("NewUserEmail"), data->m_NewRegEmail);
    writer.writeTextElement(QStringLiteral("PreLoginSettings"), data->m_PreLoginSettings);
    writer.writeTextElement(QStringLiteral("SecretChanged"), loginDataFlagText(data->m_SecretChanged));
    writer.writeTextElement(QStringLiteral("ClientSettings"), data->m_ClientSettings);
    writer.writeTextElement(QStringLiteral("DistributorsAllowed"), data->m_DistributorsAllowed);
    writer.writeTextElement(QStringLiteral("AuthServiceCookie"), data->m_ExtCookie);
    writer.writeTextElement(QStringLiteral("RegistrationSession"), data->m_RegSession);
    writer.writeTextElement(QStringLiteral("PrivMod"), QString::number(data->m_PrivModCount));
    writer.writeTextElement(QStringLiteral("Language"), data->m_ServerLanguage);
    writer.writeTextElement(QStringLiteral("PubMod"), QString::number(data->m_PubModCount));
    writer.writeTextElement(QStringLiteral("Initials"), data->m_Initials);
    writer.writeTextElement(QStringLiteral("ProfilePic"), data->m_ProfilePictureID);
    // The pending bits are stored too, so profile changes that were not uploaded before a shutdown
    // are still known as pending afterwards.
    writer.writeTextElement(QStringLiteral("Changed"), QString::number(data->m_DataChanged));
    // Written even for a null name: unpackLoginData takes the presence of this element as the sign
    // that the whole profile is in the document.
    writer.writeTextElement(QStringLiteral("ProfileName"),
        data->m_FullName.isNull() ? QString(QLatin1String("")) : data->m_FullName);
    writer.writeTextElement(QStringLiteral("ProfileEmail"), data->m_ProfileEmail);
    writer.writeTextElement(QStringLiteral("ProfilePhone"), data->m_Phone);
    writer.writeTextElement(QStringLiteral("ProfileMobile"), data->m_Mobile);
    writer.writeTextElement(QStringLiteral("ProfileNotes"), data->m_ProfileNotes);

    // Three forms of the secrets are possible. Unlocked, they are packed anew into one encrypted
    // package; locked, the package in memory is written again unchanged; in every other state,
    // including an undetermined one, they become separate elements. The document as a whole is
    // encrypted in each case.
    if (status == CSuperPIN::ES_EncryptedUnlocked) {
        QVariantMap package;
        package.insert(QLatin1String(kLoginDataPkgPasswordHash), data->m_LocalUserPasswordMD5);
        package.insert(QLatin1String(kLoginDataPkgSharedSecret), data->m_UserSharedSecret.toBase64());
        package.insert(QLatin1String(kLoginDataPkgAltSecret), data->m_AltUserSecret.toBase64());
        package.insert(QLatin1String(kLoginDataPkgPublicKeyID), QVariant(data->m_UserPublicKeyID));
        package.insert(QLatin1String(kLoginDataPkgKeyGlobalID), data->m_UserKeyGlobalID);
        package.insert(QLatin1String(kLoginDataPkgAuthCode), data->m_AuthenticationCode);
        package.insert(QLatin1String(kLoginDataPkgShadowKey), data->m_ShadowKey);
        package.insert(QLatin1String(kLoginDataPkgPubDataSecret), data->m_PubDataSecret);
        bool serialised = false;
        const QByteArray json = QtJson::serialize(package, serialised);
        // CKeyAES serves as a container for the JSON bytes here. A failed serialisation gives an
        // empty one, so it ends in the same error as a failed encryption, and no document without
        // its secrets is returned.
        const CKeyAES encrypted
            = serialised ? CKeyAES::localEncrypt(CKeyAES::fromByteArray(json)) : CKeyAES();
        if (encrypted.isEmpty()) {
            KM_CRITICAL << "Cannot write user login data to database, failed to encrypt super pin package";
            return QByteArray();
        }
        writer.writeTextElement(QStringLiteral("SecureData"),
            QString::fromLatin1(encrypted.toByteArray().toBase64()));
        // Keeps the new package in memory, because a later call in the locked state can only write
        // out what is stored here.
        writeBlock([&](CLoginSharedData &r) { r.m_SecureData = encrypted; });
    } else if (status == CSuperPIN::ES_EncryptedLocked) {
        // While the PIN is locked no new package is built, so changes to the fields that belong in
        // it are not part of the document written now.
        writer.writeTextElement(QStringLiteral("SecureData"),
            QString::fromLatin1(data->m_SecureData.toByteArray().toBase64()));
    } else {
        writer.writeTextElement(QStringLiteral("MD5PassWd"), data->m_LocalUserPasswordMD5);
        writer.writeTextElement(QStringLiteral("SHA256PassWd"), data->m_UserSharedSecret.toHex());
        writer.writeTextElement(QStringLiteral("AltUserSecret"), data->m_AltUserSecret.toHex());
        writer.writeTextElement(QStringLiteral("UserPublicKeyID"), QString::number(data->m_UserPublicKeyID));
        writer.writeTextElement(QStringLiteral("UserKeyGlobalID"), data->m_UserKeyGlobalID);
        writer.writeTextElement(QStringLiteral("AuthenticationCode"), data->m_AuthenticationCode);
        writer.writeTextElement(QStringLiteral("ShadowKey"), data->m_ShadowKey);
        writer.writeTextElement(QStringLiteral("PubDataSecret"), data->m_PubDataSecret);
        // The stored form holds no package any more: neither does memory.
        if (!data->m_SecureData.isEmpty())
            writeBlock([&](CLoginSharedData &r) { r.m_SecureData = CKeyAES(); });
    }
    writer.writeEndElement();
    writer.writeEndDocument();

    CStaticMasterCrypter crypter;
    QByteArray packed;
    // An empty result counts as a failure even if the writer reports success, so a returned array
    // that is not empty always holds a document.
    if (!writer.writeEncrypted(&CTask::isApplicationRunning, packed, crypter) || packed.isEmpty()) {
        KM_CRITICAL << "Failed to write user login data to database";
        return QByteArray();
    }
    return packed;
}

bool CLoginData::unpackLoginData(const QByteArray &packed, CPhrase &phrase)
{
    CSetterLock locker(this);
    CEncryptedXMLReader reader;
    CStaticMasterCrypter crypter;
    // A document that cannot be read leaves the block untouched, since nothing has been changed up
    // to this point.
    if (!reader.readEncrypted(&CTask::isApplicationRunning, packed, crypter, true)) {
        KM_CRITICAL << "Failed to read encrypted reg data";
        phrase = CPhrase(kLoginDataUndecryptablePhrase);
        return false;
    }

    // Starts from the current block and is stored in one step at the end, so readers do not see a
    // half-read registration. Fields without a line below keep their present values.
    CLoginSharedData block(*record());
    block.m_DefaultToLogin = loginDataReadFlag(reader, QStringLiteral("DefaultToLogin"), true);
    block.m_AccountActive = loginDataReadFlag(reader, QStringLiteral("Activated"), false);
    block.m_PasswordWrong = loginDataReadFlag(reader, QStringLiteral("PasswordWrong"), false);
    block.m_LoginExpired = loginDataReadFlag(reader, QStringLiteral("LoginExpired"), false);
    block.m_UserDisabled = loginDataReadFlag(reader, QStringLiteral("UserDisabled"), false);
    block.m_DeviceWipedOut = loginDataReadFlag(reader, QStringLiteral("DeviceWipedOut"), false);
    block.m_UseAuthService = loginDataReadFlag(reader, QStringLiteral("UseAuthService"), false);
    block.m_LoginReq = loginDataReadText(reader, QStringLiteral("LoginReq")).toInt();
    block.m_Distributor = loginDataReadText(reader, QStringLiteral("Distributor"));
    block.m_RegServerName = loginDataReadText(reader, QStringLiteral("RegServerName"));
    block.m_RegServerUserID = loginDataReadNumber(reader, QStringLiteral("UserID"));
    block.m_RegServerDeviceID = loginDataReadNumber(reader, QStringLiteral("DeviceID"));
    block.m_RegUserName = loginDataReadText(reader, QStringLiteral("UserName"));
    block.m_RegEmail = loginDataReadText(reader, QStringLiteral("UserEmail"));
    block.m_NewRegEmail = loginDataReadText(reader, QStringLiteral("NewUserEmail"));
    block.m_PreLoginSettings = loginDataReadText(reader, QStringLiteral("PreLoginSettings"));
    // A stored "0" stands for no settings and is turned into a null string.
    if (block.m_PreLoginSettings == QLatin1String("0"))
        block.m_PreLoginSettings = QString();
    block.m_SecretChanged = loginDataReadFlag(reader, QStringLiteral("SecretChanged"), false);
    block.m_ClientSettings = loginDataReadText(reader, QStringLiteral("ClientSettings"));
    block.m_DistributorsAllowed = loginDataReadText(reader, QStringLiteral("DistributorsAllowed"));
    block.m_ExtCookie = loginDataReadText(reader, QStringLiteral("AuthServiceCookie"));
    block.m_RegSession = loginDataReadText(reader, QStringLiteral("RegistrationSession"));
    block.m_PrivModCount = loginDataReadNumber(reader, QStringLiteral("PrivMod"));
    block.m_ServerLanguage = loginDataReadText(reader, QStringLiteral("Language"));
    block.m_PubModCount = loginDataReadNumber(reader, QStringLiteral("PubMod"));
    block.m_Initials = loginDataReadText(reader, QStringLiteral("Initials"));
    block.m_ProfilePictureID = loginDataReadText(reader, QStringLiteral("ProfilePic"));

    // This one element decides for all five profile fields: if it is present, the settings file is
    // not consulted, even for fields that are empty in the document.
    if (reader.hasValue(QStringLiteral("ProfileName"))) {
        block.m_FullName = loginDataReadText(reader, QStringLiteral("ProfileName"));
        block.m_ProfileEmail = loginDataReadText(reader, QStringLiteral("ProfileEmail"));
        block.m_Phone = loginDataReadText(reader, QStringLiteral("ProfilePhone"));
        block.m_Mobile = loginDataReadText(reader, QStringLiteral("ProfileMobile"));
        block.m_ProfileNotes = loginDataReadText(reader, QStringLiteral("ProfileNotes"));
    } else {
        // Written by an older version: the profile lived in the settings file.
        CSettings *settings = CKernel::sSettings();
        const CUserProfile profile = settings ? settings->saved()->readUserProfile() : CUserProfile();
        block.m_FullName = profile.m_Name;
        block.m_ProfileEmail = profile.m_Email;
        block.m_Phone = profile.m_Phone;
        block.m_Mobile = profile.m_Mobile;
        block.m_ProfileNotes = profile.m_Notes;
    }
    if (reader.hasValue(QStringLiteral("Changed"))) {
        // The stored bits are taken as they are; an empty or unreadable number gives 0, so nothing
        // is pending.
        block.m_DataChanged = loginDataReadText(reader, QStringLiteral("Changed")).toInt();
    } else {
        // So that a migrated profile is uploaded once.
        block.m_DataChanged = (block.m_FullName.isEmpty() ? 0 : int(CH_FullName))
            | (block.m_ProfileEmail.isEmpty() ? 0 : int(CH_ProfileEmail))
            | (block.m_Phone.isEmpty() ? 0 : int(CH_Phone)) | (block.m_Mobile.isEmpty() ? 0 : int(CH_Mobile));
    }

    // A document holds either the package or the separate elements. With a package the elements
    // below are absent, which leaves the password hash empty, and that is how unpackSecureData
    // recognises a package still to be opened.
    const QString secure = loginDataReadText(reader, QStringLiteral("SecureData"));
    block.m_SecureData = CKeyAES::fromByteArray(QByteArray::fromBase64(secure.toLatin1()));
    block.m_LocalUserPasswordMD5 = loginDataReadText(reader, QStringLiteral("MD5PassWd"));
    block.m_UserSharedSecret = CKeyAES::fromHex(loginDataReadText(reader, QStringLiteral("SHA256PassWd")));
    block.m_AltUserSecret = CKeyAES::fromHex(loginDataReadText(reader, QStringLiteral("AltUserSecret")));
    block.m_UserPublicKeyID = loginDataReadNumber(reader, QStringLiteral("UserPublicKeyID"));
    block.m_UserKeyGlobalID = loginDataReadText(reader, QStringLiteral("UserKeyGlobalID"));
    block.m_AuthenticationCode = loginDataReadText(reader, QStringLiteral("AuthenticationCode"));
    block.m_ShadowKey = loginDataReadText(reader, QStringLiteral("ShadowKey"));
    block.m_PubDataSecret = loginDataReadText(reader, QStringLiteral("PubDataSecret"));
    // Must come before unpackSecureData, which works on the stored block. If the package then
    // cannot be opened, the method returns false although the rest of the document has already
    // been taken over.
    replaceBlock(block);

    if (!unpackSecureData()) {
        phrase = CPhrase(kLoginDataUndecryptablePhrase);
        return false;
    }
    return true;
}

bool CLoginData::unpackSecureData()
{
    CSetterLock locker(this);
    const QSharedDataPointer<CLoginSharedData> data = record();
    // No package means that the secrets came as separate elements or that there are none, and that
    // is no error.
    if (data->m_SecureData.isEmpty())
        return true;
    const bool unlocked = CSuperPIN::exists()
        && CSuperPIN::instance()->getEncryptionStatus() == CSuperPIN::ES_EncryptedUnlocked;
    // A password hash already in memory means that the secrets are there, and opening the package
    // again could overwrite newer values. While the PIN is locked the result is also true, with
    // the secrets still empty; a later call after unlocking fills them in.
    if (!data->m_LocalUserPasswordMD5.isEmpty() || !unlocked)
        return true;
    const CKeyAES plain = CKeyAES::localDecrypt(data->m_SecureData);
    if (plain.isNull()) {
        KM_CRITICAL << "Unabled to decrypt super PIN package in user login data";
        return false;
    }
    bool parsed = false;
    const QVariant json = QtJson::parse(plain.toByteArray(), parsed);
    // Anything but a JSON object is refused before the block is touched, so a damaged package
    // changes none of the secrets.
    if (!parsed || json.type() != QVariant::Map) {
        KM_CRITICAL << "Failed to JSON parse super PIN package in user login data";
        return false;
    }
    const QVariantMap package = json.toMap();
    // All eight values go in together. A name missing from the package gives an empty text or 0
    // instead of an error, so packages without some of the entries can still be read.
    writeBlock([&](CLoginSharedData &r) {
        r.m_LocalUserPasswordMD5 = package.value(QLatin1String(kLoginDataPkgPasswordHash)).toString();
        r.m_UserSharedSecret
            = CKeyAES::fromBase64(package.value(QLatin1String(kLoginDataPkgSharedSecret)).toString());
        r.m_AltUserSecret = CKeyAES::fromBase64(package.value(QLatin1String(kLoginDataPkgAltSecret)).toString());
        r.m_UserPublicKeyID = package.value(QLatin1String(kLoginDataPkgPublicKeyID)).toULongLong();
        r.m_UserKeyGlobalID = package.value(QLatin1String(kLoginDataPkgKeyGlobalID)).toString();
        r.m_AuthenticationCode = package.value(QLatin1String(kLoginDataPkgAuthCode)).toString();
        r.m_ShadowKey = package.value(QLatin1String(kLoginDataPkgShadowKey)).toString();
        r.m_PubDataSecret = package.value(QLatin1String(kLoginDataPkgPubDataSecret)).toString();
    });
    return true;
}

bool CLoginData::readFile(const CPath &path, CPhrase &phrase)
{
    CFile file;
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open registration file:" << path;
        phrase = CPhrase(kLoginDataUnreadablePhrase);
        return false;
    }
    QByteArray packed;
    QDataStream stream(&file);
    // The file holds a QByteArray in QDataStream form, a 32-bit length followed by the bytes: 5
    // packed bytes make a file of 9. Whoever writes the file must stream the array in the same
    // way, not write its bare bytes.
    stream >> packed;
    file.close();
    return unpackLoginData(packed, phrase);
}

CPath CLoginData::registrationFilePath()
{
    CSettings *settings = CKernel::sSettings();
    CPath path = settings ? settings->getKMHome() : CPath();
    path.append(CPath(QStringLiteral("registration.kavrimond")));
    return path;
}

bool CLoginData::readRegistrationFile(CPhrase &phrase)
{
    // Held over the whole choice between the two files, so no other setter can change the block
    // between a failed first attempt and the second.
    CSetterLock locker(this);
    const CPath main = registrationFilePath();
    const CPath copy(main.absolutePathAndName() + QStringLiteral("-tmp"));
    // A readable main file always wins, and a leftover copy is then deleted. The copy is read only
    // if the main file is absent or unreadable.
    if (CFile::exists(main)) {
        if (readFile(main, phrase)) {
            if (CFile::exists(copy))
                CFile::remove(copy);
            return true;
        }
        if (!CFile::exists(copy))
            return false;
    } else if (!CFile::exists(copy)) {
        // Neither file exists: there is no registration yet, which counts as success and leaves
        // the block as it is.
        return true;
    }
    // If the main file failed before, phrase may still hold its reason even when the copy can be
    // read, so callers must go by the result and not by the phrase.
    if (!readFile(copy, phrase))
        return false;
    // The main file is removed only after the copy has been read successfully, and it has to go
    // first because QFile's rename does not overwrite an existing file.
    if (CFile::exists(main))
        CFile::remove(main);
    CFile::rename(copy, main);
    return true;
}

void CLoginData::removeRegistrationFile()
{
    const CPath main = registrationFilePath();
    if (CFile::exists(main))
        CFile::remove(main);
}

// ---- Tests ------------------------------------------------------------------------

void CLoginData::setRecordForTesting(const CLoginSharedData &record)
{
    // Replaces the whole block at once, bypassing the rules of the single setters: nothing is cut,
    // compared or scheduled.
    CSetterLock locker(this);
    replaceBlock(record);
}
