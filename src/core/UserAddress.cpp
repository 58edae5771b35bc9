/*
 * Fills, names, compares and updates an address book entry: a registered user, or someone known
 * only by e-mail, whose registered name is then empty. Entries come from a database row through
 * setAddressDetails(), which also unpacks the stored profile. setUserPublicSecret() supplies the
 * user ID and secret without which fetchUserProfile() asks nothing; applyUserProfile() then
 * compares the answer with a copy, stores row and activities in one transaction and changes the
 * entry after the commit. For the logged-in user the profile getters read the login object instead
 * of m_Profile.
 */
#include "core/UserAddress.h"

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/UserProfile.h"
#include "misc/VariantHelper.h"

namespace {

// An activity entry of a profile change; `details` false for the picture.
CDBLog userAddressLogEntry(CDBLogType::LogType type, quint32 addressID, const QDateTime &time,
    const QString &oldValue, const QString &newValue, bool details)
{
    CDBLog entry;
    entry.setTimestamp(time);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setAddressID(addressID);
    entry.setType(type);
    entry.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
    if (details) {
        entry.setDetailString(0, oldValue);
        entry.setDetailString(1, newValue);
    }
    return entry;
}

} // namespace

// Copies the entry, then overlays four profile fields. This is meant for entries that have no
// public profile yet: with a non-zero PubModCount the copy keeps the profile it has and the failed
// condition is printed.
CUserAddress::CUserAddress(const CUserAddress &other, const CUserProfile &profile)
    : CUserAddress(other)
{
    if (m_Profile.PubModCount) {
        kmPrintAssert("!m_PubModCount", __FILE__, __LINE__, nullptr);
        return;
    }
    m_Profile.FullName = profile.m_Name;
    m_Profile.ProfileEmail = profile.m_Email;
    m_Profile.Phone = profile.m_Phone;
    m_Profile.Mobile = profile.m_Mobile;
}

QString CUserAddress::iconToString(Icon icon)
{
    switch (icon) {
    case AI_Self:
        return QStringLiteral("self");
    case AI_EmailInvited:
        return QStringLiteral("email_invited");
    case AI_Invited:
        return QStringLiteral("invited");
    case AI_Default:
        break;
    }
    return QStringLiteral("default");
}

// ---- Filling -------------------------------------------------------------------

void CUserAddress::setAddressDetails(quint32 id, const QString &userRegName,
    const QString &regServerName, const QString &regEmail, const QString &minimumClientVersion,
    const AFlags *flags)
{
    m_AddressID = id;
    m_UserRegName = userRegName;
    m_RegServerName = regServerName;
    m_RegEmail = regEmail;
    // An empty version and null flags mean "not given": the values already held stay.
    if (!minimumClientVersion.isEmpty())
        m_MinimumClientVersion = CVersionNumber::readKernelString(minimumClientVersion);
    if (flags)
        m_Flags = *flags;
    // A registered name needs a server, so a missing one becomes the default. An entry known only
    // by e-mail keeps its empty server name.
    if (!m_UserRegName.isEmpty() && m_RegServerName.isEmpty())
        m_RegServerName = defaultRegServerName();
}

void CUserAddress::setAddressDetails(const CDBQuery &row)
{
    const AFlags flags(int(row.valueAsUInt(QStringLiteral("AddressFlags"), nullptr, true)));
    setAddressDetails(row.valueAsUInt(QStringLiteral("ID"), nullptr, true),
        row.valueAsString(QStringLiteral("UserRegName"), nullptr, true),
        row.valueAsString(QStringLiteral("RegServerName"), nullptr, true),
        row.valueAsString(QStringLiteral("RegEmail"), nullptr, true),
        row.valueAsString(QStringLiteral("MinimumClientVersion"), nullptr, true), &flags);
    // Comes after setAddressDetails(), because unpacking the profile takes the m_AddressID set
    // there.
    loadUserProfileFromDB(row.valueAsString(QStringLiteral("UserProfile"), nullptr, true));
}

void CUserAddress::loadUserProfileFromDB(const QString &xml)
{
    m_Profile.load(xml, m_AddressID);
}

QString CUserAddress::packUserProfileForDB() const
{
    QString text;
    // Drops the success result; resealStoredProfile() uses the bool overload because it has to
    // tell a failure apart.
    packUserProfileForDB(text);
    return text;
}

bool CUserAddress::packUserProfileForDB(QString &text) const
{
    return m_Profile.pack(text, m_AddressID);
}

// Loads the stored text into a temporary entry and packs it again. The output differs from the
// input only with RS_Resealed; with the other results it holds the stored text, so the caller can
// keep using it.
CUserAddress::ResealResult CUserAddress::resealStoredProfile(
    quint32 addressID, const QString &stored, QString &resealed)
{
    resealed = stored;
    if (!CDBAddressProfile::hasSealedSecret(stored))
        return RS_NothingSealed;
    CUserAddress entry;
    // Set before loading, since both loading and packing take the address ID.
    entry.m_AddressID = addressID;
    entry.loadUserProfileFromDB(stored);
    // A sealed text left over after loading, or no plain secret, means the secret was not opened.
    // Packing is not tried then, and the stored text stays as it is.
    if (!entry.m_Profile.SealedPubDataSecret.isEmpty() || entry.m_Profile.PubDataSecret.isEmpty())
        return RS_Unreadable;
    if (!entry.packUserProfileForDB(resealed)) {
        // The failed packing may have written to the output already, so the stored text is put
        // back.
        resealed = stored;
        return RS_Failed;
    }
    return RS_Resealed;
}

void CUserAddress::clearUserProfile()
{
    m_Profile.clear();
}

// Takes "counter:userID:secret" and returns true if the user ID or the secret changed. The two are
// judged apart: a different user ID is adopted with any non-zero counter, while the secret also
// needs a counter above PrivModCount. Text that is no number reads as 0, and a zero counter
// changes nothing.
bool CUserAddress::setUserPublicSecret(const QString &text)
{
    if (!text.contains(QLatin1Char(':')))
        return false;
    // Empty parts keep the positions fixed: "7::abc" gives counter 7, user ID 0 and secret "abc",
    // so the known user ID stays and the secret is taken if PrivModCount is below 7.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    const quint64 counter = parts.value(0).toULongLong();
    const quint64 userID = parts.value(1).toULongLong();
    const QString secret = parts.value(2);
    bool result = false;
    if (counter && userID && userID != m_Profile.UserID) {
        m_Profile.UserID = userID;
        result = true;
    }
    if (m_Profile.PrivModCount < counter && !secret.isEmpty() && secret != m_Profile.PubDataSecret) {
        m_Profile.PrivModCount = counter;
        m_Profile.PubDataSecret = secret;
        // The sealed form belonged to the replaced secret and must not outlive it.
        m_Profile.SealedPubDataSecret.clear();
        result = true;
    }
    return result;
}

// Builds the text that setUserPublicSecret() reads, for example "7:42:abc". The reader splits at
// colons, so the secret must not contain one. Without a secret or with counter 0 the result is
// null, as the reader would take no secret from it.
QString CUserAddress::packUserPublicSecret(quint64 secretCounter, quint64 userID, const QString &secret)
{
    if (secret.isEmpty() || secretCounter == 0)
        return QString();
    return QStringLiteral("%1:%2:%3").arg(secretCounter).arg(userID).arg(secret);
}

// ---- Identity ------------------------------------------------------------------

bool CUserAddress::isSelf() const
{
    // An entry known only by e-mail is nobody's own, not even before login.
    const CRegServer *login = CKernel::sRegServer();
    return login && !m_UserRegName.isEmpty() && m_UserRegName == login->getRegUserName();
}

bool CUserAddress::isMasterUser() const
{
    // The test for an empty name comes first: otherwise an entry known only by e-mail would match
    // a setting that is empty. isInboxUser() does the same.
    return !m_UserRegName.isEmpty() && CKernel::sSettings()
        && m_UserRegName == CKernel::sSettings()->getSettingAsString(CSetting::MASTER_USER);
}

bool CUserAddress::isInboxUser() const
{
    return !m_UserRegName.isEmpty() && CKernel::sSettings()
        && m_UserRegName == CKernel::sSettings()->getSettingAsString(CSetting::INBOX_USER);
}

bool CUserAddress::isMagicName(const QString &name)
{
    // The shortest match is 10 characters, as in "$AB12-3456": the dollar sign, four capitals or
    // digits, a dash and four digits. The size test below thus spares shorter names the expression
    // without changing the result.
    static const QRegularExpression magic(QStringLiteral("^\\$[0-9A-Z]{4,}-[0-9]{4,}$"));
    return name.size() >= 10 && magic.match(name).hasMatch();
}

bool CUserAddress::isEmailAddress(const QString &text)
{
    static const QRegularExpression email(
        QStringLiteral("^.+@.+\\..+$"), QRegularExpression::CaseInsensitiveOption);
    return text.contains(QLatin1Char('@')) && email.match(text).hasMatch();
}

// ---- Names ---------------------------------------------------------------------

QString CUserAddress::getQualifiedName(QString name, QString email)
{
    if (email.isEmpty())
        return name;
    if (name.isEmpty())
        return email;
    if (isMagicName(name) || name.compare(email, Qt::CaseInsensitive) == 0)
        return email;
    return QStringLiteral("%1 <%2>").arg(name, email);
}

QString CUserAddress::getQualifiedName() const
{
    // Has to start as false: getDisplayName() leaves it unwritten when it returns the full name.
    bool isEmail = false;
    const QString name = getDisplayName(&isEmail);
    if (isEmail)
        return name;
    return getQualifiedName(name, m_RegEmail);
}

// Tries in turn the e-mail of an unregistered entry, the full name if the setting asks for it, the
// e-mail in place of a generated name, and the registered name. A caller that passes isEmail must
// initialise it, as the full name path does not set it.
QString CUserAddress::getDisplayName(bool *isEmail) const
{
    if (m_UserRegName.isEmpty()) {
        if (isEmail)
            *isEmail = true;
        return m_RegEmail;
    }
    if (CKernel::sSettings() && CKernel::sSettings()->getSettingAsBool(CSetting::DISPLAY_FULL_NAME)) {
        const QString fullName = getFullName();
        if (!fullName.isEmpty())
            return fullName;
    }
    if (!m_RegEmail.isEmpty() && isMagicName(m_UserRegName)) {
        if (isEmail)
            *isEmail = true;
        if (m_Flags.testFlag(A_DupEmail)) {
            const QString middle = m_UserRegName.mid(1).section(QLatin1Char('-'), 0, 0);
            return QStringLiteral("%1 <%2>").arg(middle, m_RegEmail);
        }
        return m_RegEmail;
    }
    if (isEmail)
        *isEmail = false;
    return m_UserRegName;
}

// ---- Profile -------------------------------------------------------------------

QString CUserAddress::getFullName() const
{
    // isSelf() is true only with a login object present, so the pointer needs no test of its own
    // here or in the getters below.
    return isSelf() ? CKernel::sRegServer()->getFullName() : m_Profile.FullName;
}

QString CUserAddress::getProfileEmail() const
{
    const QString email = isSelf() ? CKernel::sRegServer()->getProfileEmail() : m_Profile.ProfileEmail;
    // Falls back to the registration e-mail, so the result is empty only if both are.
    return email.isEmpty() ? m_RegEmail : email;
}

QString CUserAddress::getPhone() const
{
    return isSelf() ? CKernel::sRegServer()->getPhone() : m_Profile.Phone;
}

QString CUserAddress::getMobile() const
{
    return isSelf() ? CKernel::sRegServer()->getMobile() : m_Profile.Mobile;
}

QString CUserAddress::getProfilePicureID() const
{
    return isSelf() ? CKernel::sRegServer()->getProfilePicureID() : m_Profile.ProfilePic;
}

// ---- Pictures ------------------------------------------------------------------

QUrl CUserAddress::getProfilePictureUrl() const
{
    return CPublicUserData::getProfilePictureUrl(getProfilePicureID());
}

QByteArray CUserAddress::getProfilePicture()
{
    bool refused = false;
    const QByteArray picture = CPublicUserData::getProfilePicture(
        getProfilePicureID(), m_RegServerName, m_Profile.PubDataSecret, refused);
    // A refused secret is dropped, and fetchUserProfile() then returns false until
    // setUserPublicSecret() brings another. PrivModCount stays, so the refused secret is not taken
    // again with its old counter. This changes the entry in memory only.
    if (picture.isEmpty() && refused)
        m_Profile.PubDataSecret.clear();
    return picture;
}

void CUserAddress::downloadProfilePicture()
{
    bool refused = false;
    // A failure without refusal keeps the secret, so a later attempt can use it.
    if (!CPublicUserData::downloadProfilePicture(getProfilePicureID(), m_RegServerName, m_Profile.PubDataSecret, refused)
        && refused)
        m_Profile.PubDataSecret.clear();
}

// ---- Versions ------------------------------------------------------------------

CVersionNumber CUserAddress::getRegServerVersionNumber() const
{
    // 0.0.0 stands for an unknown version; hasToFetchMinimumClientVersionNumber() then answers
    // false, since it is below 4.0.0.
    KM_ASSERT_RETURN(!m_RegServerName.isEmpty(), CVersionNumber(0, 0, 0));
    const CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return CVersionNumber(0, 0, 0);
    return regServer->getRegServerVersionByName(m_RegServerName);
}

bool CUserAddress::hasToFetchMinimumClientVersionNumber() const
{
    if (m_MinimumClientVersion.toInt() != 0)
        return false;
    const CVersionNumber server = getRegServerVersionNumber();
    // Lists compare element by element from the front, so 3.9.9 is below 4.0.0 and 4.0.1 is not.
    // Servers from 4.0.0 on are asked, and only while no minimum version is known.
    const QList<uint> have {server.getMajorNo(), server.getMinorNo(), server.getPatchNo()};
    const QList<uint> first {4, 0, 0};
    return !(have < first);
}

void CUserAddress::scheduleCheckForRemoteUpdates() const
{
    if (getProfilePictureUrl().isEmpty() && m_Flags.testFlag(A_CheckForModification)) {
        if (CRegServer *regServer = CKernel::sRegServer())
            regServer->downloadSetUserInfoAsap();
    }
}

// ---- Flags ---------------------------------------------------------------------

CUserAddress::AFlags CUserAddress::applyPolicy(AFlags flags, VisibilityChangePolicy policy, bool existing)
{
    switch (policy) {
    case VP_MakeVisible:
        return flags & ~AFlags(A_Invisible);
    case VP_MakeInvisible:
        return flags | A_Invisible;
    // The two "keep" policies leave an existing entry as it is and decide the visibility of new
    // ones only.
    case VP_KeepNewVisible:
        return existing ? flags : (flags & ~AFlags(A_Invisible));
    case VP_KeepNewInvisible:
        return existing ? flags : (flags | A_Invisible);
    }
    return flags;
}

// Takes the complete new set of flags, not bits to add. False means either that nothing differed
// or that the write failed; in both cases m_Flags is unchanged. Memory follows the database, so a
// failed write does not leave it ahead of the row.
bool CUserAddress::updateAddressFlag(AFlags flags, bool writeToDatabase)
{
    if (flags == m_Flags)
        return false;
    if (writeToDatabase && !CDBAPI().updateAddressFlags(m_AddressID, flags)) {
        KM_CRITICAL << "Unabled to set user flags" << "Address:" << m_AddressID;
        return false;
    }
    m_Flags = flags;
    return true;
}

CUserAddress::Icon CUserAddress::getIcon() const
{
    if (m_UserRegName.isEmpty())
        return AI_EmailInvited;
    if (isSelf())
        return AI_Self;
    // Collects the different kinds of membership found across the Spaces; a kind found twice
    // counts once.
    QSet<int> icons;
    const CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return AI_Default;
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        // One Space at a time, released before the next.
        CSpaceUnlocker unlocker(space, space.data());
        const QSharedPointer<CSpaceUser> user = space->getUserByAddressID(m_AddressID);
        if (!user)
            continue;
        switch (user->getStatus()) {
        // These states say nothing about an invitation or a membership, so they do not influence
        // the icon.
        case CSpaceUser::U_INACTIVE:
        case CSpaceUser::U_KICKED:
        case CSpaceUser::U_NOT_IN_SPACE:
            break;
        case CSpaceUser::U_INVITED_NOT_REGISTERED:
            icons.insert(AI_EmailInvited);
            break;
        case CSpaceUser::U_INVITED:
            icons.insert(AI_Invited);
            break;
        default:
            icons.insert(AI_Default);
            break;
        }
    }
    // An invitation icon needs agreement: invited in two Spaces gives AI_Invited, but invited in
    // one and a member of another gives two kinds and thus the default. No kind at all gives the
    // default too.
    return icons.size() == 1 ? Icon(*icons.constBegin()) : AI_Default;
}

// ---- Public profile --------------------------------------------------------------

bool CUserAddress::loadUserProfile(bool &changed)
{
    changed = false;
    CPublicProfileAnswer answer;
    bool downloadPicture = false;
    // Fetching leaves the entry unchanged, and applying runs only after a successful fetch.
    if (!fetchUserProfile(answer) || !applyUserProfile(answer, changed, downloadPicture))
        return false;
    // Runs after the commit, when m_Profile already holds the new picture ID. A failed download
    // does not change the result, as the profile itself is stored.
    if (downloadPicture)
        downloadProfilePicture();
    return true;
}

bool CUserAddress::fetchUserProfile(CPublicProfileAnswer &answer) const
{
    // The server request needs the user ID, the secret and the server name, and the later store
    // needs a row ID.
    if (m_AddressID == 0 || m_Profile.UserID == 0 || m_Profile.PubDataSecret.isEmpty() || m_RegServerName.isEmpty())
        return false;

    QString serverVersion;
    const int code = CRegistration(m_RegServerName)
                         .getPublicUserData(m_Profile.UserID, m_Profile.PubDataSecret, answer.profileCounter,
                             answer.email, answer.publicData, serverVersion, answer.minimumClientVersion);
    if (code != 0) {
        KM_CRITICAL << "Load user profile failed:" << code << "Address:" << m_AddressID
                    << "User:" << m_Profile.UserID << "Name:" << m_UserRegName
                    << "Server:" << m_RegServerName << "Email:" << m_RegEmail
                    << "Flags:" << int(m_Flags)
                    << "Secret:" << CVariantHelper::redactedText(m_Profile.PubDataSecret)
                    << "PubMod:" << m_Profile.PubModCount << "PrivMod:" << m_Profile.PrivModCount;
        // This one code is let through if the answer still has a counter and a plausible e-mail,
        // so that applyUserProfile() can take over the address. Any other failure ends here.
        if (code != -1004 || answer.profileCounter == 0 || !isEmailAddress(answer.email))
            return false;
        KM_LOG << "Unable to decrypt public data updating email:" << m_UserRegName << answer.email
               << answer.profileCounter;
    }

    if (!serverVersion.isEmpty()) {
        if (CRegServer *regServer = CKernel::sRegServer())
            regServer->setRegServerVersion(m_RegServerName, serverVersion);
    }
    return true;
}

// Compares what decides whose profile is requested and which row it belongs to. The secret is left
// out, so entries that differ only in it still count as the same source.
bool CUserAddress::hasSameProfileSource(const CUserAddress &other) const
{
    return m_AddressID == other.m_AddressID && m_Profile.UserID == other.m_Profile.UserID
        && m_RegServerName == other.m_RegServerName;
}

// Clears the secret only if it is still the refused one; a newer secret set since that request
// survives.
void CUserAddress::forgetPublicDataSecret(const QString &refused)
{
    if (!refused.isEmpty() && m_Profile.PubDataSecret == refused)
        m_Profile.PubDataSecret.clear();
}

// Returns false only if storing failed. changed becomes true for the caller only after the commit,
// while downloadPicture is set during the comparison and so counts only when the result is true.
bool CUserAddress::applyUserProfile(const CPublicProfileAnswer &answer, bool &changed, bool &downloadPicture)
{
    changed = false;
    downloadPicture = false;
    const quint64 profileCounter = answer.profileCounter;
    const QString &email = answer.email;
    const QString &publicData = answer.publicData;
    const QString &minimumClientVersion = answer.minimumClientVersion;

    // Changes are gathered in the copy. The entry keeps its old values until the commit, and its
    // old PubModCount is still needed below to recognise a first load.
    CUserAddress copy(*this);
    const QDateTime now = CClock::instance()->now();
    QList<CDBLog> entries;
    const auto note = [&](CDBLogType::LogType type, const QString &oldValue, const QString &newValue,
                          bool details) {
        entries.append(userAddressLogEntry(type, m_AddressID, now, oldValue, newValue, details));
    };

    if (!email.isEmpty() && email != copy.m_RegEmail) {
        note(CDBLogType::LT_UserRegEmailChanged, copy.m_RegEmail, email, true);
        copy.m_RegEmail = email;
        changed = true;
    }

    QString oldPicture;
    if (profileCounter != 0 && !publicData.isEmpty()) {
        CPublicUserData data;
        data.unpackPublicUserData(publicData);
        // Any different counter counts as a change, even a lower one or one without a changed
        // field; the row is then written without a profile activity.
        if (profileCounter != copy.m_Profile.PubModCount) {
            copy.m_Profile.PubModCount = profileCounter;
            changed = true;
        }
        struct Field {
            QString value;
            QString *field;
            CDBLogType::LogType type;
        };
        // Each row pairs a received value with its place in the copy. A field added here must also
        // be copied to the entry after the commit, or it would reach the database but not memory.
        const Field fields[] = {
            {data.getInitials(), &copy.m_Profile.Initials, CDBLogType::LT_UserProfileInitialsChanged},
            {data.getProfilePic(), &copy.m_Profile.ProfilePic, CDBLogType::LT_UserProfilePictureChanged},
            {data.getFullName(), &copy.m_Profile.FullName, CDBLogType::LT_UserProfileUserNameChanged},
            {data.getProfileEmail(), &copy.m_Profile.ProfileEmail, CDBLogType::LT_UserProfileEmailChanged},
            {data.getPhone(), &copy.m_Profile.Phone, CDBLogType::LT_UserProfilePhoneChanged},
            {data.getMobile(), &copy.m_Profile.Mobile, CDBLogType::LT_UserProfileMobileChanged},
        };
        for (const Field &field : fields) {
            // Null means the field was not sent, while an empty value clears it: with "123" stored
            // as the phone, null keeps "123" and "" removes it and records the change.
            if (field.value.isNull() || field.value == *field.field)
                continue;
            const bool picture = field.field == &copy.m_Profile.ProfilePic;
            if (picture) {
                // The old ID is kept for deletion after the commit. A picture that was removed
                // leaves nothing to download.
                oldPicture = *field.field;
                downloadPicture = !field.value.isEmpty();
            }
            note(field.type, *field.field, field.value, !picture);
            *field.field = field.value;
            changed = true;
        }
    }

    if (!minimumClientVersion.isEmpty()) {
        const CVersionNumber version = CVersionNumber::readKernelString(minimumClientVersion);
        // The build number alone decides whether the version counts as new.
        if (version.getBuildNo() != copy.m_MinimumClientVersion.getBuildNo()) {
            copy.m_MinimumClientVersion = version;
            changed = true;
        }
    }

    if (!changed) {
        // Only the request for a check is settled here, and no write happens if the flag is
        // already clear. The result is ignored: a failed write leaves the flag set.
        updateAddressFlag(m_Flags & ~AFlags(A_CheckForModification), true);
        return true;
    }

    copy.m_Flags &= ~AFlags(A_CheckForModification);
    QString profile = copy.packUserProfileForDB();
    // Reset until the commit, so a failed store reports no change.
    changed = false;
    // A first load records no activities: nothing was known to change.
    if (m_Profile.PubModCount == 0)
        entries.clear();

    CDBTransactionGuard guard;
    bool ok = guard.begin();
    if (ok) {
        // An unknown version is stored as empty text, which setAddressDetails() skips when the row
        // is read back.
        const QString version = copy.m_MinimumClientVersion.toInt() == 0
            ? QString()
            : copy.m_MinimumClientVersion.toRegServerString();
        ok = CDBAPI().updateAddress(m_AddressID, m_UserRegName, m_RegServerName, copy.m_RegEmail,
            version, &copy.m_Flags, &profile);
        KM_ASSERT(ok);
    }
    // Stops at the first failed insert; without the commit, neither the row nor the earlier
    // activities are kept.
    for (int i = 0; ok && i < entries.size(); ++i) {
        ok = entries[i].insert();
        KM_ASSERT(ok);
    }
    if (ok)
        ok = guard.commit();
    if (!ok) {
        // Rolled back: the entry stays as it is in memory and in the row.
        KM_ERROR << "Failed to store the user profile." << "Address:" << m_AddressID;
        return false;
    }

    m_RegEmail = copy.m_RegEmail;
    m_Flags = copy.m_Flags;
    m_Profile.PubModCount = copy.m_Profile.PubModCount;
    m_Profile.Initials = copy.m_Profile.Initials;
    m_Profile.ProfilePic = copy.m_Profile.ProfilePic;
    m_Profile.FullName = copy.m_Profile.FullName;
    m_Profile.ProfileEmail = copy.m_Profile.ProfileEmail;
    m_Profile.Phone = copy.m_Profile.Phone;
    m_Profile.Mobile = copy.m_Profile.Mobile;
    m_MinimumClientVersion = copy.m_MinimumClientVersion;
    // Deleted last, because after a failed store the row would still refer to the old picture.
    if (!oldPicture.isEmpty())
        CPublicUserData::deleteProfilePicture(oldPicture);
    changed = true;
    return true;
}
